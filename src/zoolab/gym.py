"""The zoo environments as Gymnasium environments.

Importing this module registers two environment ids::

    zoo/Zoo-v0          real animals (``zoo.Zoo``)
    zoo/MonsterZoo-v0   made-up animals (``zoo.MonsterZoo``)

both limited to 1000 steps per episode, so that::

    env = gymnasium.make("zoolab.gym:zoo/Zoo-v0", concept="mammal", complete=False)
    envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=64, vectorization_mode="vector_entry_point")

work without importing this module first.

Randomness: every environment owns its randomness. Each reset seeds the
environment's animal generator from its ``np_random`` (``int(np_random.integers(2**32))``),
in place: the same stream as a new ``numpy.random.RandomState`` of that seed. The
built-in worlds (``zoo.Zoo`` and ``zoo.MonsterZoo``, as zoo defines them) are stepped
natively: at each reset the environment reads the world that ``_make`` returns (its table,
its concept's definition, whether it hides attributes) and then draws from a native copy
of that generator, as zoo draws from a ``RandomState``, with no Python object per
environment per step. A change to zoo's table or definitions takes effect at the next
reset. Any other world (a ``_make`` override returning a subclass of ``zoo.Zoo``, or a
zoo class changed at run time) takes the general path: zoo's own ``action``, drawing from
a ``RandomState`` bound behind ``zoo.np`` for the length of each call (``zoo.np`` is put
back after it; a process-wide lock keeps environments stepped in different threads apart).
Nothing here seeds numpy's global generator or draws from it, and a seeded reset gives the
same episode whatever else draws from ``np.random``.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Mapping, Sequence
from typing import (
    TYPE_CHECKING,
    Any,
    ClassVar,
    SupportsFloat,
    TypeVar,
    Union,
    cast,
)

import numpy as np
import numpy.typing as npt

try:
    import gymnasium
    from gymnasium import spaces
    from gymnasium.vector import AutoresetMode, VectorEnv
    from gymnasium.vector.utils import batch_space
except ImportError as exc:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "zoolab.gym needs gymnasium, which is not installed; "
        "install the extra with: pip install 'zoo[gym]'"
    ) from exc

import zoo

from zoolab import _fast
from zoolab.worlds import native_world as _native_world

__all__ = [
    "ENV_IDS",
    "INFOS",
    "SHARED_ATTRS",
    "default_threads",
    "Action",
    "FlatObservation",
    "FlatZooEnv",
    "FlatZooVectorEnv",
    "Observation",
    "ZooEnv",
    "ZooVectorEnv",
]

#: The ids registered on import, with the keyword arguments that select the world.
ENV_IDS: dict[str, dict[str, Any]] = {
    "zoo/Zoo-v0": {"monsters": False},
    "zoo/MonsterZoo-v0": {"monsters": True},
}
MAX_EPISODE_STEPS = 1000

#: What every environment of a vector env holds alike, which ``get_attr`` answers on either path.
SHARED_ATTRS: frozenset[str] = frozenset(
    ("concept", "complete", "monsters", "render_mode", "repeat_flag", "infos", "attributes")
    + ("observation_space", "action_space", "metadata")
)

#: The keys an info may hold, in the order they are added; ``infos=`` chooses among them.
INFOS: tuple[str, ...] = ("name", "attributes", "correct", "new_animal")

#: ``mask`` and ``x`` (and ``repeat`` with ``repeat_flag=True``): int8 arrays.
Observation = dict[str, npt.NDArray[np.int8]]
#: The same in one int8 row, laid out as FlattenObservation lays them: mask, [repeat,] x.
FlatObservation = npt.NDArray[np.int8]
ObsT = TypeVar("ObsT", Observation, FlatObservation)
#: What ``step`` accepts: 0 or 1 as an int, a bool, a numpy integer or bool, or a 0-d array of one.
Action = Union[int, bool, "np.integer[Any]", "np.bool_", npt.NDArray[Any]]
#: What a vector step accepts: one action per environment.
Actions = npt.NDArray[Any] | Sequence[int]

# The picture of render_mode "rgb_array": one cell per attribute, a bar for the outcome.
_CELL = 8
_BAR = 4
_COLOURS = np.array(
    [
        [96, 96, 96],  # attribute hidden
        [16, 16, 16],  # shown, value 0
        [240, 240, 240],  # shown, value 1
        [128, 128, 128],  # outcome: none yet (the first animal)
        [40, 170, 60],  # outcome: right, a new animal
        [200, 40, 40],  # outcome: wrong, the same animal again
    ],
    dtype=np.uint8,
)


def _info_names(infos: Sequence[str] | None) -> tuple[str, ...]:
    """The keys of ``infos`` in INFOS' order; all of them for None."""
    if infos is None:
        return INFOS
    if isinstance(infos, str):
        raise TypeError(f"infos takes a collection of names such as ({infos!r},), not a str")
    unknown = sorted(set(infos) - set(INFOS))
    if unknown:
        raise ValueError(f"unknown infos {unknown}; choose among {list(INFOS)}")
    return tuple(name for name in INFOS if name in infos)


def _count(name: str, value: Any) -> int:
    """``value`` as a count of at least 1, or a one-line error naming ``name``."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return int(value)


def default_threads(num_envs: int) -> int:
    """The threads a vector env of ``num_envs`` steps on by default: one per 1024
    environments, at most one per core this process may run on."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this system
        cores = os.cpu_count() or 1
    return max(1, min(cores, num_envs // 1024))


def _spaces(n: int, repeat_flag: bool) -> spaces.Dict:
    parts: dict[str, spaces.Space[Any]] = {
        "x": spaces.MultiBinary(n),
        "mask": spaces.MultiBinary(n),
    }
    if repeat_flag:
        parts["repeat"] = spaces.MultiBinary(1)
    return spaces.Dict(parts)  # sorts its keys: mask, [repeat,] x


def _generator_of(state: tuple[int, int, int, int]) -> np.random.Generator:
    """A Generator whose PCG64 has ``state`` (state, inc, has_uint32, uinteger)."""
    generator = np.random.Generator(np.random.PCG64())
    value, inc, has_uint32, uinteger = state
    generator.bit_generator.state = {
        "bit_generator": "PCG64",
        "state": {"state": value, "inc": inc},
        "has_uint32": has_uint32,
        "uinteger": uinteger,
    }
    return generator


def _pcg64_state(generator: np.random.Generator | None) -> tuple[int, int, int, int] | None:
    """What _generator_of makes again of ``generator``; None for none, or for a generator of
    another kind, which a native environment cannot go on from."""
    if generator is None or not isinstance(generator.bit_generator, np.random.PCG64):
        return None
    state = generator.bit_generator.state
    inner = state["state"]
    return (inner["state"], inner["inc"], state["has_uint32"], state["uinteger"])


def _heading(monsters: bool, complete: Any, concept: str) -> str:
    world = "MonsterZoo" if monsters else "Zoo"
    mode = "complete" if complete else "incomplete"
    return f"{world}, concept {concept!r}, {mode}"


def _render_text(
    shown: Mapping[str, Any] | None,
    name: Any,
    attributes: tuple[str, ...],
    heading: str,
) -> str:
    if shown is None:
        return "(no animal yet: call reset())\n"
    lines = [f"{name}  [{heading}]"]
    width = max(len(a) for a in attributes)
    for attribute in attributes:
        value = str(int(shown[attribute])) if attribute in shown else "?"
        lines.append(f"  {attribute:<{width}}  {value}")
    return "\n".join(lines) + "\n"


def _render_picture(
    shown: Mapping[str, Any] | None, reward: float | None, attributes: tuple[str, ...]
) -> npt.NDArray[np.uint8]:
    """A row of cells, one per attribute (grey hidden, black 0, white 1), over a bar
    for the last outcome (grey none yet, green right, red wrong); (12, 168, 3) uint8."""
    shown = shown or {}
    cells = np.array([1 + int(shown[a]) if a in shown else 0 for a in attributes], dtype=np.intp)
    outcome = 3 if reward is None else (4 if reward == 0.0 else 5)
    row = np.repeat(np.repeat(_COLOURS[cells][None, :, :], _CELL, axis=0), _CELL, axis=1)
    bar = np.broadcast_to(_COLOURS[outcome], (_BAR, row.shape[1], 3))
    picture: npt.NDArray[np.uint8] = np.ascontiguousarray(np.concatenate([row, bar]))
    return picture


class _ZooEnvBase(gymnasium.Env[ObsT, Action]):
    """What ZooEnv and FlatZooEnv share: all but the shape of an observation."""

    metadata = {"render_modes": ["ansi", "rgb_array"], "render_fps": 4}
    _flat: ClassVar[bool]
    _core: _fast.Batch | _fast.Core

    def __init__(
        self,
        concept: str = "mammal",
        complete: bool = True,
        monsters: bool = False,
        render_mode: str | None = None,
        repeat_flag: bool = False,
        infos: Sequence[str] | None = None,
    ) -> None:
        self.infos = _info_names(infos)
        self._info_bits = sum(1 << INFOS.index(name) for name in self.infos)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"unknown render_mode {render_mode!r}; "
                f"choose one of {self.metadata['render_modes']}"
            )
        self.monsters = bool(monsters)
        self.complete = complete
        self.render_mode = render_mode
        self.repeat_flag = bool(repeat_flag)
        self.attributes: tuple[str, ...] = tuple(zoo.ZooData.attributes)
        self.action_space = spaces.Discrete(2)
        space: Any = _spaces(len(self.attributes), self.repeat_flag)
        if self._flat:
            space = spaces.flatten_space(
                space
            )  # Box(0, 1, (2n [+ 1],), int8), as FlattenObservation's
        self.observation_space = space
        self._spare: np.random.RandomState | None = None  # what the general path seeds next
        # Refuses an unknown concept here, not at the first reset. Not started: step()
        # needs reset().
        world = self._make(concept)
        self._read = world  # the world that the native episode was read from
        if _native_world(world, self.monsters, self.attributes) is not None:
            self._use(self._new_batch())
        else:
            self._use(self._new_core(world, np.random.RandomState(0)))
        self.concept = concept

    def _use(self, core: _fast.Batch | _fast.Core) -> None:
        self._core = core

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_spare"] = None  # its state does not matter; the copy's first reset makes one
        core = state.pop("_core")
        if isinstance(core, _fast.Batch):
            state["_batch"] = core  # copies itself, reading its worlds again
            return state
        # A Core goes as what it was made from and what it has shown, and is made again by
        # _new_core, so that a copy's rows are read by the attribute names zoo itself uses.
        state["_core_state"] = (core.world, core.generator, core.__reduce__()[2])
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        batch = state.pop("_batch", None)
        core_state = state.pop("_core_state", None)
        self.__dict__.update(state)
        names = tuple(zoo.ZooData.attributes)
        if self.attributes == names:
            self.attributes = names
        if batch is not None:
            self._use(batch)
            return
        world, generator, shown = core_state
        core = self._new_core(world, generator)
        core.__setstate__(shown)
        self._use(core)

    def _make(self, concept: str) -> zoo.Zoo:
        world = zoo.MonsterZoo if self.monsters else zoo.Zoo
        return world(concept, complete=self.complete)

    def _new_batch(self) -> _fast.Batch:
        return _fast.Batch(
            1, self.attributes, self.repeat_flag, self._info_bits, self._flat, None, True
        )

    def _new_core(self, world: zoo.Zoo, random: np.random.RandomState) -> _fast.Core:
        return _fast.Core(
            world, random, self.attributes, self.repeat_flag, self._info_bits, self._flat
        )

    @property
    def _zoo(self) -> zoo.Zoo:
        """The zoo environment that the current episode was read from (native), or that it
        runs (general path)."""
        core = self._core
        world: zoo.Zoo = self._read if isinstance(core, _fast.Batch) else core.world
        return world

    @property
    def generator(self) -> np.random.RandomState:
        """The generator that this episode's animals are drawn from: a copy of its state
        when stepped natively, the generator itself on the general path."""
        core = self._core
        if isinstance(core, _fast.Batch):
            random = np.random.RandomState()
            random.set_state(core.generator_state(0))
            return random
        generator: np.random.RandomState = core.generator
        return generator

    def reset(
        self,
        *,
        seed: int | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[ObsT, dict[str, Any]]:
        concept = self.concept
        if options is not None and "concept" in options:
            concept = options["concept"]
        world = self._make(concept)  # an unknown concept fails here, before anything changed
        native = _native_world(world, self.monsters, self.attributes)
        saved = (self._np_random, self._np_random_seed)
        state = None if self._np_random is None else self._np_random.bit_generator.state
        try:
            super().reset(seed=seed)
            animal_seed = int(self.np_random.integers(2**32))
            if native is not None:
                batch = self._core if isinstance(self._core, _fast.Batch) else self._new_batch()
                obs, info = batch.reset(native, (animal_seed,), direct=True)
                core: _fast.Batch | _fast.Core = batch
            else:
                # Seeded in place, the spare rather than the generator in use, so that a
                # reset that fails leaves the episode's generator as it was.
                spare = self._spare
                if spare is None:
                    spare = self._spare = np.random.RandomState(0)
                spare.seed(animal_seed)
                core = self._new_core(world, spare)
                obs, info = core.start()
        except BaseException:
            self._np_random, self._np_random_seed = saved
            if saved[0] is not None and state is not None:
                saved[0].bit_generator.state = state
            raise
        old = self._core
        self._use(core)
        # The generator the general path seeds next: never the one now in use.
        self._spare = old.generator if isinstance(old, _fast.Core) else None
        self._read = world
        self.concept = concept
        return obs, info

    if TYPE_CHECKING:

        def step(
            self, action: Action
        ) -> tuple[ObsT, SupportsFloat, bool, bool, dict[str, Any]]: ...

    else:
        # The compiled step of this episode's core, found through C alone (no Python frame
        # between env.step(a) and it); a subclass's own step method comes first, as usual.
        step = property(
            operator.attrgetter("_core.step"),
            doc="step(action): (observation, reward, terminated, truncated, info) of one answer.",
        )

    def _view(self) -> tuple[Mapping[str, Any] | None, Any, float | None]:
        """The attributes shown, the animal's name and the last reward (Nones before reset)."""
        core = self._core
        if isinstance(core, _fast.Batch):
            shown, name, reward, _ = core.view(0)
            return shown, name, reward
        if core.shown is None:
            return None, None, None
        return core.shown, core.world.name(), core.last_reward

    def render(self) -> Any:
        """The text (``"ansi"``) or picture (``"rgb_array"``) of what is shown.

        None without a render mode."""
        if self.render_mode is None:
            return None
        shown, name, reward = self._view()
        if self.render_mode == "ansi":
            heading = _heading(self.monsters, self.complete, self.concept)
            return _render_text(shown, name, self.attributes, heading)
        return _render_picture(shown, reward, self.attributes)


class ZooEnv(_ZooEnvBase[Observation]):
    """A zoo environment (``zoo.Zoo``, or ``zoo.MonsterZoo`` with ``monsters=True``).

    Description
    -----------
    Each step shows one animal, and the agent says whether it belongs to the
    hidden ``concept``. ``reset(seed=..., options={"concept": ...})`` builds a
    fresh zoo environment, switching to another concept when the option is
    given, reads it (see the module notes), and seeds the generator of its
    animals from ``self.np_random``; ``generator`` returns a copy of that
    generator's state (the generator itself on the general path). A reset that
    fails changes nothing.

    ``render_mode`` ``"ansi"`` renders a text table of the attributes;
    ``"rgb_array"`` a (12, 168, 3) uint8 picture, one 8-pixel cell per
    attribute (grey hidden, black 0, white 1) over a bar for the last outcome
    (grey none yet, green right, red wrong).

    Action Space
    ------------
    ``Discrete(2)``: action 1 claims that the animal belongs to the hidden
    ``concept``, action 0 that it does not.

    Observation Space
    -----------------
    The observation is a dict of int8 arrays over the attributes, in the order
    of ``zoo.ZooData.attributes``: ``mask`` is 1 where the attribute is shown
    and ``x`` holds its value, 0 where it is hidden. With ``complete=False``
    each attribute of each new animal is hidden with probability one half;
    with ``complete=True`` the mask is all ones. With ``repeat_flag=True`` it
    also holds ``repeat``, one int8 that is 1 when the observation is shown
    again after a wrong answer: without it a deterministic policy that answers
    wrongly sees the same observation, answers the same, and never gets past
    that animal, so evaluate deterministic policies with the flag on.

    ``info`` holds ``name`` (the animal shown now) and ``attributes`` (a copy
    of the attribute dict that the zoo environment returned: only the shown
    attributes, with zoo's values). After a step it also holds ``correct``
    (the answer earned 0; an animal with every attribute hidden accepts either
    answer) and ``new_animal`` (a new animal is shown). ``infos=`` names the
    keys to keep, among ``INFOS``: ``infos=()`` makes every info empty, which
    saves the name look-up and the copy of the attribute dict at every step.

    Rewards
    -------
    A right answer earns 0.0 and a new animal; a wrong one earns -1.0 and the
    very same observation again.

    Episode End
    -----------
    An episode never terminates; the registered ids truncate it after 1000
    steps.

    Arguments
    ---------
    concept : str
        ``"shellfish"``, ``"mammal"``, ``"vertebrate"`` or ``"pet"``.
    complete : bool
        Every attribute shown (True), or each hidden with probability one half.
    monsters : bool
        Made-up animals (``zoo.MonsterZoo``) instead of the 101 real ones.
    render_mode : str or None
        ``"ansi"``, ``"rgb_array"`` or None.
    repeat_flag : bool
        The observation also holds ``repeat``.
    infos : sequence of str or None
        The keys of ``info`` to keep, among ``INFOS``; None keeps them all.
    """

    _flat = False
    # gymnasium types a Dict space as one whose elements are dicts of spaces (they are dicts of
    # arrays), so Env's Space[Observation] does not take it; spaces.Dict is what it is.
    observation_space: spaces.Dict  # type: ignore[assignment]


class FlatZooEnv(_ZooEnvBase[FlatObservation]):
    """A ``ZooEnv`` whose observation is one int8 row, a ``Box`` of 0s and 1s: ``mask``,
    ``repeat`` (with ``repeat_flag=True``) and ``x`` end to end, as ``FlattenObservation``
    lays out the ``ZooEnv`` observation, made in the compiled step. Libraries that take only
    a ``Box`` (SB3's ``VecNormalize`` and ``VecFrameStack``) take it with their defaults.
    ``gymnasium.make(id, flat=True)`` makes one for the registered ids."""

    _flat = True
    # gymnasium types Box elements as floating or integer arrays, which Space[int8 rows] does
    # not take.
    observation_space: spaces.Box  # type: ignore[assignment]


class _ZooVectorBase(VectorEnv[ObsT, Actions, npt.NDArray[Any]]):
    """What ZooVectorEnv and FlatZooVectorEnv share: all but the shape of an observation.

    The built-in worlds are stepped by one native Batch; any other world takes the general
    path, one environment of ``_env_type`` per sub-environment, stepped together."""

    metadata = {
        "render_modes": ["ansi", "rgb_array"],
        "render_fps": 4,
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }
    _env_type: ClassVar[type[_ZooEnvBase[Any]]]

    def __init__(
        self,
        num_envs: int = 1,
        concept: str = "mammal",
        complete: bool = True,
        monsters: bool = False,
        render_mode: str | None = None,
        repeat_flag: bool = False,
        max_episode_steps: int | None = MAX_EPISODE_STEPS,
        infos: Sequence[str] | None = None,
        num_threads: int | None = None,
    ) -> None:
        num_envs = _count("num_envs", num_envs)
        self.num_threads = (
            default_threads(num_envs) if num_threads is None else _count("num_threads", num_threads)
        )
        if max_episode_steps is not None and max_episode_steps < 1:
            raise ValueError(
                f"max_episode_steps must be at least 1 or None, not {max_episode_steps}"
            )
        # Refuses an unknown concept, and is how this vector env makes its worlds.
        first = self._env_type(concept, complete, monsters, render_mode, repeat_flag, infos)
        self._first = first
        self._flat = self._env_type._flat
        self.num_envs = num_envs
        self.render_mode = render_mode
        self.max_episode_steps = max_episode_steps
        self.concept = concept
        self._batch: _fast.Batch | None = None
        self.envs: list[_ZooEnvBase[ObsT]] = []
        if isinstance(first._core, _fast.Batch):
            self._batch = self._new_batch()  # first: it refuses a count beyond the memory
        else:
            self._general(self._general_envs(concept))
        self.single_observation_space = first.observation_space
        self.single_action_space = first.action_space
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._started = False

    def _new_batch(self) -> _fast.Batch:
        first = self._first
        return _fast.Batch(
            self.num_envs,
            first.attributes,
            first.repeat_flag,
            first._info_bits,
            self._flat,
            self.max_episode_steps,
            False,
            self.num_threads,
        )

    def _world(self, concept: str) -> tuple[zoo.Zoo, _fast.World | None]:
        """A world of ``concept`` as the environments make them, and what a Batch steps of it."""
        first = self._first
        world = first._make(concept)
        return world, _native_world(world, first.monsters, first.attributes)

    def _general_envs(self, concept: str) -> list[_ZooEnvBase[ObsT]]:
        """The general path's environments: one of ``_env_type`` of ``concept`` per
        sub-environment, whose np_random goes on from the native one's, if any."""
        first = self._first
        args = (concept, first.complete, first.monsters, self.render_mode)
        envs = [self._env_type(*args, first.repeat_flag, first.infos) for _ in range(self.num_envs)]
        if self._batch is not None:
            for env, state in zip(envs, self._batch.seeder_states(), strict=True):
                if state is not None:
                    env._np_random = _generator_of(state)
        return envs

    def _general(self, envs: list[_ZooEnvBase[ObsT]]) -> None:
        """The general path taken, on ``envs``."""
        self.envs = envs
        self._batch = None
        self._cores = self._general_cores()
        # Environment i's episode has taken self._clock - self._begun[i] steps; a step that
        # resets nothing only moves the clock on.
        self._clock = 0
        self._begun = np.zeros(self.num_envs, dtype=np.int64)
        self._oldest = 0  # the longest episode's steps so far
        self._autoreset = np.zeros(self.num_envs, dtype=np.bool_)
        self._any_autoreset = False

    def _general_cores(self) -> tuple[_fast.Core, ...]:
        """The Cores of the general path's environments, which their worlds put on that path."""
        cores = tuple(env._core for env in self.envs)
        if not all(isinstance(core, _fast.Core) for core in cores):
            raise RuntimeError(
                "zoo's classes changed while the environments were reset; reset again"
            )
        return cast(tuple[_fast.Core, ...], cores)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("_cores", None)  # the environments' own, which their copies make anew
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        if self._batch is None:
            self._cores = self._general_cores()

    def _seeds(self, seed: int | Sequence[int | None] | None) -> list[int | None]:
        """One seed per environment, each checked as Gymnasium checks an environment's seed."""
        if seed is None:
            return [None] * self.num_envs
        if isinstance(seed, (int, np.integer)) and not isinstance(seed, (bool, np.bool_)):
            seeds: list[int | None] = [int(seed) + i for i in range(self.num_envs)]
        elif isinstance(seed, (str, bytes, bool, np.bool_)) or not isinstance(
            seed, (Sequence, np.ndarray)
        ):
            raise TypeError(
                f"seed must be an int, None or a list of one int or None per environment, "
                f"not {seed!r}"
            )
        else:
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(f"seed: {len(seeds)} seeds for {self.num_envs} environments")
        for s in seeds:
            if s is not None and not (isinstance(s, int) and s >= 0):
                if not isinstance(s, int):
                    raise gymnasium.error.Error(
                        f"Seed must be a python integer, actual type: {type(s)}"
                    )
                raise gymnasium.error.Error(
                    f"Seed must be greater or equal to zero, actual value: {s}"
                )
        return seeds

    def reset(
        self,
        *,
        seed: int | Sequence[int | None] | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[ObsT, dict[str, Any]]:
        seeds = self._seeds(seed)
        mask = None
        if options is not None and "reset_mask" in options:
            options = dict(options)  # the sub-environments' options: all but the mask
            mask = self._reset_mask(options.pop("reset_mask"))
        concept = self.concept
        if options is not None and "concept" in options:
            concept = options["concept"]
        if mask is not None and concept != self.concept:
            raise ValueError(
                "options 'concept' with a 'reset_mask' that leaves some environments out: "
                "reset every environment to change the concept"
            )
        world, native = self._world(concept)  # refuses an unknown concept before any reset
        if mask is not None:
            return self._masked_reset(mask, seeds, options, native)
        if native is not None:
            batch = self._batch
            if batch is None:  # from the general path: np_random goes on from its
                batch = self._new_batch()
                batch.set_seeder_states([_pcg64_state(env._np_random) for env in self.envs])
            obs, infos = batch.reset(native, seeds)
            self._batch, self.envs = batch, []
            self.concept = concept
            self._started = True
            return obs, infos
        # Leaving the native path, the new environments are reset before they replace it,
        # so that a reset that fails leaves the native episodes as they were.
        envs = self.envs if self._batch is None else self._general_envs(concept)
        results = [env.reset(seed=s, options=options) for env, s in zip(envs, seeds, strict=True)]
        if envs is not self.envs:
            self._general(envs)
        return self._general_reset(results, concept)

    def _reset_mask(self, mask: Any) -> npt.NDArray[np.bool_] | None:
        """``mask`` checked as SyncVectorEnv checks it; None where it picks every environment,
        which is a reset of them all."""
        where = "`options['reset_mask']`"
        if not isinstance(mask, np.ndarray):
            raise TypeError(f"{where} must be a numpy array, got {type(mask)}")
        if mask.shape != (self.num_envs,):
            raise ValueError(f"{where} must have shape `({self.num_envs},)`, got {mask.shape}")
        if mask.dtype != np.bool_:
            raise TypeError(f"{where} must have `dtype=np.bool_`, got {mask.dtype}")
        if not mask.any():
            raise ValueError(
                f"{where} must contain a boolean array with at least one True value, "
                f"got reset_mask={mask}"
            )
        if mask.all():
            return None
        if not self._started:
            raise RuntimeError("call reset() without reset_mask first")
        return mask.copy()

    def _masked_reset(
        self,
        mask: npt.NDArray[np.bool_],
        seeds: list[int | None],
        options: dict[str, Any] | None,
        native: _fast.World | None,
    ) -> tuple[ObsT, dict[str, Any]]:
        """The environments that ``mask`` picks reset, the others untouched: the observations
        of all (the others' as their last step left them), the infos of those reset."""
        batch = self._batch
        if (batch is None) != (native is None):
            if batch is not None:
                # What zoo itself refuses is refused first, as the sync env's first masked
                # environment would refuse it; a new environment tried, nothing of these changed.
                picked = int(np.flatnonzero(mask)[0])
                made = self._first
                args = (self.concept, made.complete, made.monsters, self.render_mode)
                trial = self._env_type(*args, made.repeat_flag, made.infos)
                trial.reset(seed=seeds[picked], options=options)
            raise RuntimeError(
                "zoo's classes changed since the environments were reset: "
                "reset every environment, without reset_mask"
            )
        if batch is not None:
            assert native is not None
            obs, every = batch.reset(native, seeds, mask=mask.tobytes())
            return obs, _masked_infos(every, mask)
        obs = self._copy_obs()
        infos: dict[str, Any] = {}
        for i in np.flatnonzero(mask):
            first: Any
            first, info = self.envs[i].reset(seed=seeds[i], options=options)
            if self._flat:
                obs[i] = first
            else:
                for key, row in first.items():
                    obs[key][i] = row
            infos = self._add_info(infos, info, int(i))
        self._cores = self._general_cores()
        self._begun[mask] = self._clock
        self._oldest = self._clock - int(self._begun.min())
        self._autoreset[mask] = False
        self._any_autoreset = bool(self._autoreset.any())
        self._obs = obs
        return self._copy_obs(), infos

    def _copy_obs(self) -> Any:
        obs: Any = self._obs
        return obs.copy() if self._flat else {key: rows.copy() for key, rows in obs.items()}

    def step(
        self, actions: Actions
    ) -> tuple[ObsT, npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], dict[str, Any]]:
        if type(actions) is not np.ndarray or actions.dtype == object:
            actions = self._labels(actions)
        batch = self._batch
        if batch is not None:
            # The environments that start a new episode read a new world, made once for all.
            world = self._world(self.concept)[1] if batch.pending else None
            return batch.step(actions, world)
        return self._general_step(actions)

    def _general_reset(
        self, results: list[tuple[Any, dict[str, Any]]], concept: str
    ) -> tuple[ObsT, dict[str, Any]]:
        """What the general path's environments' resets gave, as a vector's reset."""
        self.concept = concept
        self._cores = self._general_cores()
        self._clock = 0
        self._begun[:] = 0
        self._oldest = 0
        self._autoreset[:] = False
        self._any_autoreset = False
        self._started = True
        obs: Any
        rows: list[Any] = [o for o, _ in results]
        if self._flat:
            obs = np.stack(rows)
        else:
            obs = {key: np.stack([o[key] for o in rows]) for key in rows[0]}
        infos: dict[str, Any] = {}
        for i, (_, info) in enumerate(results):
            infos = self._add_info(infos, info, i)
        self._obs = obs
        return self._copy_obs(), infos

    def _general_step(
        self, actions: npt.NDArray[Any]
    ) -> tuple[ObsT, npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], dict[str, Any]]:
        if not self._started:
            raise RuntimeError("call reset() before step()")
        resets = self._autoreset.copy() if self._any_autoreset else None
        mask, x, repeat, rewards, correct, new_animal, names, merged = _fast.step_many(
            self._cores, actions, resets
        )
        obs: Any
        if self._flat:
            obs = np.concatenate((mask, x) if repeat is None else (mask, repeat, x), axis=1)
        elif repeat is None:
            obs = {"mask": mask, "x": x}
        else:
            obs = {"mask": mask, "repeat": repeat, "x": x}
        self._clock += 1
        if resets is None:
            self._oldest += 1
            assert merged is not None  # made by the compiled step when every environment stepped
            infos = merged
        else:
            infos = self._autoreset_rows(resets, obs, names, correct, new_animal)
            self._cores = self._general_cores()
            self._begun[resets] = self._clock  # reset, not stepped: 0 steps
            self._oldest = self._clock - int(self._begun.min())
        self._obs = obs
        obs = self._copy_obs()  # what a masked reset shows of the environments left out
        terminated = np.zeros(self.num_envs, dtype=np.bool_)
        # No episode is truncated before the oldest one is long enough.
        limit = self.max_episode_steps
        self._any_autoreset = limit is not None and self._oldest >= limit
        if limit is not None and self._any_autoreset:
            truncated = self._clock - self._begun >= limit
            self._autoreset = truncated.copy()  # never terminated
        else:
            truncated = np.zeros(self.num_envs, dtype=np.bool_)
            # What the last step truncated it has reset: a masked reset must not read it.
            self._autoreset[:] = False
        return obs, rewards, terminated, truncated, infos

    def _labels(self, actions: Any) -> npt.NDArray[np.int64]:
        """Actions other than an array of integers or bools, taken as SyncVectorEnv takes
        them: one item per environment as its iteration gives them, each an action that
        ``ZooEnv.step`` takes."""
        try:
            items = list(actions)
        except TypeError:
            raise TypeError(
                f"invalid actions {actions!r}: not one action per environment"
            ) from None
        if len(items) != self.num_envs:
            raise ValueError(
                f"invalid actions {actions!r}: "
                f"{len(items)} actions for {self.num_envs} environments"
            )
        labels = np.empty(self.num_envs, dtype=np.int64)
        for i, item in enumerate(items):
            value = item[()] if isinstance(item, np.ndarray) and item.ndim == 0 else item
            if not isinstance(value, (int, np.integer, np.bool_)) or value not in (0, 1):
                raise ValueError(
                    f"invalid actions {actions!r}: the valid actions are 0 and 1, not {item!r}"
                )
            labels[i] = int(value)
        return labels

    def _autoreset_rows(
        self,
        resets: npt.NDArray[np.bool_],
        obs: Any,
        names: npt.NDArray[np.object_],
        correct: npt.NDArray[np.bool_],
        new_animal: npt.NDArray[np.bool_],
    ) -> dict[str, Any]:
        """Resets the environments flagged in ``resets``, writes their first observations into
        ``obs``, and merges every environment's info as the sync vector env does: the reset
        ones hold only ``name`` and ``attributes``. Merged by column, not by environment."""
        chosen = self.envs[0].infos
        for i in np.flatnonzero(resets):
            env = self.envs[i]
            first: Any
            first, _ = env.reset()
            if self._flat:
                obs[i] = first
            else:
                for key, row in first.items():
                    obs[key][i] = row
            if "name" in chosen:
                names[i] = env._zoo.name()
        width = len(self.envs[0].attributes)
        if self._flat:
            shown, values = obs[:, :width], obs[:, -width:]
        else:
            shown, values = obs["mask"], obs["x"]
        every = np.ones(self.num_envs, dtype=np.bool_)
        stepped = ~resets
        infos: dict[str, Any] = {}
        if "name" in chosen:
            infos["name"], infos["_name"] = names, every
        if "attributes" in chosen:
            attributes: dict[str, Any] = {}
            for j, name in enumerate(self.envs[0].attributes):
                where = shown[:, j] != 0
                if where.any():
                    attributes[name] = values[:, j].astype(np.int64)
                    attributes["_" + name] = where
            infos["attributes"], infos["_attributes"] = attributes, every
        if stepped.any():
            if "correct" in chosen:
                infos["correct"], infos["_correct"] = correct, stepped
            if "new_animal" in chosen:
                infos["new_animal"], infos["_new_animal"] = new_animal, stepped.copy()
        return infos

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """Each environment's ``name`` called with the arguments, or its value where it is not
        callable, as SyncVectorEnv answers it. The native environments answer what they
        share (``SHARED_ATTRS``), ``np_random`` and ``generator`` (copies of their states)
        and ``render``; the general path's answer anything of theirs."""
        if self._batch is None:
            results = []
            for env in self.envs:
                function = env.get_wrapper_attr(name)
                results.append(function(*args, **kwargs) if callable(function) else function)
            return tuple(results)
        if name == "render":
            return self._native_renders()
        if name == "np_random":
            states = self._batch.seeder_states()
            return tuple(np.random.default_rng() if s is None else _generator_of(s) for s in states)
        if name == "generator":
            return tuple(self._native_generator(i) for i in range(self.num_envs))
        if name not in SHARED_ATTRS:
            raise AttributeError(
                f"the natively stepped environments answer {sorted(SHARED_ATTRS)}, "
                f"np_random, generator and render, not {name!r}"
            )
        value = self.concept if name == "concept" else getattr(self._first, name)
        if callable(value):
            return tuple(value(*args, **kwargs) for _ in range(self.num_envs))
        return (value,) * self.num_envs

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """Each environment's ``name``, as ``call(name)`` answers it."""
        return self.call(name)

    def set_attr(self, name: str, values: list[Any] | tuple[Any, ...] | Any) -> None:
        """Sets ``name`` on every environment, one value each from a list or tuple, else the
        same one, as SyncVectorEnv does. ``concept`` (the one that every reset without the
        option takes) is shared: its values must all be the same. The natively stepped
        environments take only ``concept``."""
        if not isinstance(values, (list, tuple)):
            values = [values for _ in range(self.num_envs)]
        if len(values) != self.num_envs:
            raise ValueError(
                "Values must be a list or tuple with length equal to the number of "
                f"environments. Got `{len(values)}` values for {self.num_envs} environments."
            )
        if name == "concept":
            if any(v != values[0] for v in values):
                raise ValueError("set_attr: the environments share one concept; give one value")
            self.concept = values[0]
        elif self._batch is not None:
            raise AttributeError(
                f"the natively stepped environments set concept only, not {name!r}"
            )
        for env, value in zip(self.envs, values, strict=False):  # none when native
            env.set_wrapper_attr(name, value)

    def _native_generator(self, i: int) -> np.random.RandomState:
        """A copy of environment i's animal generator."""
        assert self._batch is not None
        random = np.random.RandomState()
        random.set_state(self._batch.generator_state(i))
        return random

    def render(self) -> tuple[Any, ...] | None:
        """Each environment's render, or None without a render mode."""
        if self.render_mode is None:
            return None
        if self._batch is None:
            return tuple(env.render() for env in self.envs)
        return self._native_renders()

    def _native_renders(self) -> tuple[Any, ...]:
        """Each natively stepped environment's render (Nones without a render mode)."""
        batch = self._batch
        assert batch is not None
        if self.render_mode is None:
            return (None,) * self.num_envs
        first = self._first
        frames: list[Any] = []
        for i in range(self.num_envs):
            shown, name, reward, _ = batch.view(i)
            if self.render_mode == "ansi":
                heading = _heading(first.monsters, first.complete, self.concept)
                frames.append(_render_text(shown, name, first.attributes, heading))
            else:
                frames.append(_render_picture(shown, reward, first.attributes))
        return tuple(frames)


def _masked_infos(infos: dict[str, Any], mask: npt.NDArray[np.bool_]) -> dict[str, Any]:
    """A batch's reset infos cut down to the environments in ``mask``, as the sync vector
    env merges the infos of those alone: None and 0 elsewhere, and ``_key`` masks to match."""
    out: dict[str, Any] = {}
    if "name" in infos:
        names = infos["name"].copy()
        names[~mask] = None
        out["name"], out["_name"] = names, mask.copy()
    if "attributes" in infos:
        every = infos["attributes"]
        attributes: dict[str, Any] = {}
        for key, values in every.items():
            if key.startswith("_"):
                continue
            where = every["_" + key] & mask
            if where.any():
                attributes[key] = np.where(where, values, 0)
                attributes["_" + key] = where
        out["attributes"], out["_attributes"] = attributes, mask.copy()
    return out


class ZooVectorEnv(_ZooVectorBase[Observation]):
    """``num_envs`` zoo environments stepped in one call, with batched arrays.

    Description
    -----------
    Made by ``gymnasium.make_vec(id, num_envs=N, vectorization_mode="vector_entry_point")``
    (and by default for the registered ids). Sub-environment ``i`` is a ``ZooEnv`` with the
    same arguments; seeded with ``seed`` it is seeded with ``seed + i``, as the sync and
    async vector envs do, so it shows the same animals as those.
    ``reset(options={"reset_mask": m})`` resets only the environments that ``m`` picks.
    ``get_attr``, ``set_attr`` and ``call`` answer as the sync vector env's do.

    Action Space
    ------------
    ``MultiDiscrete`` of ``num_envs`` twos: one answer of each environment, 1 claiming
    that its animal belongs to the hidden ``concept``, 0 that it does not.

    Observation Space
    -----------------
    ``ZooEnv``'s dict with a first axis of ``num_envs``: ``mask`` and ``x`` int8 arrays
    of shape (``num_envs``, 21), and ``repeat`` of shape (``num_envs``, 1) with
    ``repeat_flag=True``. ``infos`` holds what the sync vector env would merge from the
    environments' infos: ``name`` and ``attributes`` (a dict of an int64 array and a
    ``_key`` mask per attribute shown), and ``correct`` and ``new_animal`` where a step was
    taken, each with its ``_key`` mask; with ``infos=`` only the keys named (``infos=()``:
    none, and ``infos`` is empty).

    Rewards
    -------
    A float64 array: 0.0 where the answer was right (and a new animal is shown), -1.0
    where it was wrong (and the same observation is shown again), 0.0 on an autoreset.

    Episode End
    -----------
    Nothing terminates. An episode is truncated after ``max_episode_steps`` steps; the next
    step then resets that environment, ignores its action and reports reward 0
    (Gymnasium's next-step autoreset).

    Arguments
    ---------
    num_envs : int
        The environments, at least 1.
    concept, complete, monsters, render_mode, repeat_flag, infos
        As for ``ZooEnv``, the same for every environment.
    max_episode_steps : int or None
        The steps after which an episode is truncated (1000); None never truncates.
    num_threads : int or None
        The native threads a step shares the environments out to, in chunks of 128 that
        each thread takes from its own share first and then from the others' (a batch of
        one chunk steps on the calling thread), the GIL let go meanwhile from 256
        environments. Every result is the same for any count: each environment draws from
        its own generators. None, the default, is ``default_threads(num_envs)``: one per
        1024 environments and at most one per core this process may run on. The threads are
        made at the first step that needs them, kept while the env lives, and made anew in
        a forked child.
    """

    _env_type = ZooEnv
    single_observation_space: spaces.Dict
    observation_space: spaces.Dict


class FlatZooVectorEnv(_ZooVectorBase[FlatObservation]):
    """A ``ZooVectorEnv`` of ``FlatZooEnv``: observations of shape (``num_envs``, 42), or 43
    with ``repeat_flag=True``. ``gymnasium.make_vec(id, num_envs, flat=True)`` makes one."""

    _env_type = FlatZooEnv
    single_observation_space: spaces.Box
    observation_space: spaces.Box


def _make_env(*, flat: bool = False, **kwargs: Any) -> _ZooEnvBase[Any]:
    """The registered ids' entry point: a FlatZooEnv with ``flat=True``, else a ZooEnv."""
    return (FlatZooEnv if flat else ZooEnv)(**kwargs)


def _make_vector_env(*, flat: bool = False, **kwargs: Any) -> _ZooVectorBase[Any]:
    """The registered ids' vector entry point, likewise."""
    return (FlatZooVectorEnv if flat else ZooVectorEnv)(**kwargs)


# gymnasium.make reads the render modes from the entry point. setattr, as the type checkers
# know of no such attribute on a function.
setattr(_make_env, "metadata", ZooEnv.metadata)  # noqa: B010
setattr(_make_vector_env, "metadata", ZooVectorEnv.metadata)  # noqa: B010


def _register() -> None:
    for env_id, kwargs in ENV_IDS.items():
        if (
            env_id not in gymnasium.registry
        ):  # importing again (or reloading) must not register twice
            gymnasium.register(
                id=env_id,
                entry_point="zoolab.gym:_make_env",
                vector_entry_point="zoolab.gym:_make_vector_env",
                kwargs=dict(kwargs),
                max_episode_steps=MAX_EPISODE_STEPS,
            )


_register()
