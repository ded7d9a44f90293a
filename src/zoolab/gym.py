"""The zoo environments as Gymnasium environments.

Importing this module registers two environment ids::

    zoo/Zoo-v0          real animals (``zoo.Zoo``)
    zoo/MonsterZoo-v0   made-up animals (``zoo.MonsterZoo``)

both limited to 1000 steps per episode, so that::

    env = gymnasium.make("zoolab.gym:zoo/Zoo-v0", concept="mammal", complete=False)

works without importing this module first.

Randomness: the zoo module draws every animal, and every hidden attribute,
from numpy's global generator (``np.random``). ``ZooEnv.reset`` seeds that
generator from the environment's own ``np_random``, so a seeded reset gives a
repeatable episode only while nothing else draws from ``np.random`` between
the steps. Agents must therefore keep their own generator
(``numpy.random.default_rng(seed)``) and never call ``np.random.*``. Several
environments in one process share the global generator: they stay repeatable
when stepped in a fixed order (as ``SyncVectorEnv`` does), but are not
independent of each other.
"""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional, SupportsFloat, Tuple, Union, cast

import numpy as np
import numpy.typing as npt

try:
    import gymnasium
    from gymnasium import spaces
except ImportError as exc:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "zoolab.gym needs gymnasium, which is not installed; "
        "install the extra with: pip install 'zoo[gym]'"
    ) from exc

import zoo

__all__ = ["ENV_IDS", "Action", "Observation", "ZooEnv"]

#: The ids registered on import, with the keyword arguments that select the world.
ENV_IDS: Dict[str, Dict[str, Any]] = {
    "zoo/Zoo-v0": {"monsters": False},
    "zoo/MonsterZoo-v0": {"monsters": True},
}
MAX_EPISODE_STEPS = 1000

Observation = Dict[str, npt.NDArray[np.int8]]
#: What ``step`` accepts: 0 or 1 as an int, a numpy integer or a 0-d array.
Action = Union[int, "np.integer[Any]", "np.bool_", npt.NDArray[Any]]
# MonsterZoo shows numpy integers for most attributes, Zoo shows ints.
_Map = Mapping[str, Union[int, "np.integer[Any]"]]


def _as_label(action: object) -> int:
    """The answer 0 or 1 in ``action``; ValueError for anything else."""
    value: object = action
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (int, np.integer, np.bool_)) and value in (0, 1):
        return int(value)
    raise ValueError(f"invalid action {action!r}: the valid actions are 0 and 1 (Discrete(2))")


class ZooEnv(gymnasium.Env[Observation, np.int64]):
    """A zoo environment (``zoo.Zoo``, or ``zoo.MonsterZoo`` with ``monsters=True``).

    Each step shows one animal. Action 1 claims that it belongs to the hidden
    ``concept``, action 0 that it does not. A right answer earns 0.0 and a new
    animal; a wrong one earns -1.0 and the very same observation again. An
    episode never terminates; the registered ids truncate it after 1000 steps.

    The observation is a dict of two int8 arrays over the attributes, in the
    order of ``zoo.ZooData.attributes``: ``mask`` is 1 where the attribute is
    shown and ``x`` holds its value, 0 where it is hidden. With
    ``complete=False`` each attribute of each new animal is hidden with
    probability one half; with ``complete=True`` the mask is all ones.

    ``info`` holds ``name`` (the animal shown now) and ``attributes`` (a copy
    of the attribute dict that the zoo environment returned: only the shown
    attributes, with zoo's values). After a step it also holds ``correct`` (the answer earned
    0; an animal with every attribute hidden accepts either answer) and
    ``new_animal`` (a new animal is shown).

    ``reset(seed=..., options={"concept": ...})`` seeds numpy's global
    generator from ``self.np_random`` and builds a fresh zoo environment,
    switching to another concept when the option is given. The zoo module
    draws from that global generator, so agents must use a generator of their
    own and leave ``np.random`` alone (see the module notes).
    """

    metadata = {"render_modes": ["ansi"], "render_fps": 4}

    def __init__(
        self,
        concept: str = "mammal",
        complete: bool = True,
        monsters: bool = False,
        render_mode: Optional[str] = None,
    ) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"unknown render_mode {render_mode!r}; choose one of {self.metadata['render_modes']}"
            )
        self.monsters = bool(monsters)
        self.complete = complete
        self.render_mode = render_mode
        self.attributes: Tuple[str, ...] = tuple(zoo.ZooData.attributes)
        n = len(self.attributes)
        self.action_space = spaces.Discrete(2)
        # gymnasium types a Dict space as holding dicts of spaces; its elements are dicts of arrays.
        self.observation_space = cast(
            "spaces.Space[Observation]",
            spaces.Dict({"x": spaces.MultiBinary(n), "mask": spaces.MultiBinary(n)}),
        )
        self._zoo = self._make(concept)  # refuses an unknown concept here, not at the first reset
        self.concept = concept
        self._shown: Optional[_Map] = None

    def _make(self, concept: str) -> zoo.Zoo:
        world = zoo.MonsterZoo if self.monsters else zoo.Zoo
        return world(concept, complete=self.complete)

    def _observation(self, shown: _Map) -> Observation:
        x = np.zeros(len(self.attributes), dtype=np.int8)
        mask = np.zeros(len(self.attributes), dtype=np.int8)
        for i, name in enumerate(self.attributes):
            if name in shown:
                mask[i] = 1
                x[i] = int(shown[name])
        return {"x": x, "mask": mask}

    def _info(self, shown: _Map) -> Dict[str, Any]:
        # A copy: after a wrong answer zoo hands back the very same dict, and a change
        # made by the caller would otherwise change how the next answer is scored.
        return {"name": self._zoo.name(), "attributes": dict(shown)}

    def reset(
        self,
        *,
        seed: Optional[int] = None,
        options: Optional[Dict[str, Any]] = None,
    ) -> Tuple[Observation, Dict[str, Any]]:
        super().reset(seed=seed)
        concept = self.concept
        if options is not None and "concept" in options:
            concept = options["concept"]
        np.random.seed(int(self.np_random.integers(2**32)))
        self._zoo = self._make(concept)
        self.concept = concept
        reward, shown = self._zoo.action(0)  # nothing shown yet: reward 0, first animal
        self._shown = shown
        return self._observation(shown), self._info(shown)

    def step(self, action: Action) -> Tuple[Observation, SupportsFloat, bool, bool, Dict[str, Any]]:
        label = _as_label(action)
        if self._shown is None:
            raise RuntimeError("call reset() before step()")
        before = self._shown
        reward, shown = self._zoo.action(label)
        self._shown = shown
        info = self._info(shown)
        info["correct"] = reward == 0
        info["new_animal"] = shown is not before
        return self._observation(shown), float(reward), False, False, info

    def render(self) -> Optional[str]:
        if self.render_mode != "ansi":
            return None
        if self._shown is None:
            return "(no animal yet: call reset())\n"
        world = "MonsterZoo" if self.monsters else "Zoo"
        mode = "complete" if self.complete else "incomplete"
        lines = [f"{self._zoo.name()}  [{world}, concept {self.concept!r}, {mode}]"]
        width = max(len(a) for a in self.attributes)
        for name in self.attributes:
            value = str(int(self._shown[name])) if name in self._shown else "?"
            lines.append(f"  {name:<{width}}  {value}")
        return "\n".join(lines) + "\n"


def _register() -> None:
    for env_id, kwargs in ENV_IDS.items():
        if env_id not in gymnasium.registry:  # importing again (or reloading) must not register twice
            gymnasium.register(
                id=env_id,
                entry_point="zoolab.gym:ZooEnv",
                kwargs=dict(kwargs),
                max_episode_steps=MAX_EPISODE_STEPS,
            )


_register()
