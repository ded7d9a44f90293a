"""The zoo environments as one stable-baselines3 VecEnv, stepped by zoolab.gym's vector env.

``ZooVecEnv(8, concept="mammal")`` gives what ``DummyVecEnv`` gives over eight environments made
by ``gymnasium.make("zoo/Zoo-v0", concept="mammal")``, step for step: the same observations,
float32 rewards, dones and infos (with ``TimeLimit.truncated`` and ``terminal_observation``),
seeded alike by ``seed()`` and ``set_options()``; but the eight are stepped in one native call.

Every episode starts at ``reset()`` and is truncated after ``max_episode_steps`` steps (a zoo
episode never terminates), so all of them end on the same step; the VecEnv then resets them all
at once, from their own generators, as DummyVecEnv resets each one.
"""

from __future__ import annotations

import warnings
from collections import OrderedDict
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import gymnasium
    from gymnasium.spaces import Dict

    # Checked against SB3's own types where it is installed; Any where it is not.
    from stable_baselines3.common.vec_env import VecEnv  # type: ignore[import-not-found, unused-ignore]
    from stable_baselines3.common.vec_env.base_vec_env import (  # type: ignore[import-not-found, unused-ignore]
        VecEnvIndices,
        VecEnvObs,
        VecEnvStepReturn,
    )
except ImportError as exc:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "zoolab.sb3 needs stable-baselines3 and gymnasium; install torch first, then the "
        "extras with: pip install 'zoo[gym,sb3]'"
    ) from exc

from zoolab import gym as zgym

__all__ = ["ZooVecEnv"]

# What get_attr answers, alike for every environment: the single environment's own attributes.
SHARED = (
    "action_space",
    "attributes",
    "complete",
    "infos",
    "metadata",
    "monsters",
    "observation_space",
    "render_mode",
    "repeat_flag",
)
# The wrappers that gymnasium.make puts around the registered ids' environments; TimeLimit only
# when the episodes are limited.
MADE_WRAPPERS: tuple[type[gymnasium.Wrapper[Any, Any, Any, Any]], ...] = (
    gymnasium.wrappers.OrderEnforcing,
    gymnasium.wrappers.PassiveEnvChecker,
)


def _split(merged: dict[str, Any], num_envs: int) -> list[dict[str, Any]]:
    """One info per environment from a vector env's merged ``infos``: each key where its
    ``_key`` mask is set, its value as the environment's own info holds it."""
    rows: list[dict[str, Any]] = [{} for _ in range(num_envs)]
    for key, value in merged.items():
        if key.startswith("_"):
            continue
        mask = merged["_" + key].tolist()
        items = _split(value, num_envs) if isinstance(value, dict) else value.tolist()
        for row, item, present in zip(rows, items, mask, strict=True):
            if present:
                row[key] = item
    return rows


class ZooVecEnv(VecEnv):  # type: ignore[misc, unused-ignore]  # VecEnv is Any without SB3's types
    """``num_envs`` zoo environments as a stable-baselines3 ``VecEnv``.

    The keyword arguments are ``ZooEnv``'s (``concept``, ``complete``, ``monsters``,
    ``render_mode``, ``repeat_flag``, ``infos``), ``flat=True`` for ``FlatZooEnv``'s one-row
    ``Box`` observation (which ``VecNormalize`` and ``VecFrameStack`` take) and
    ``max_episode_steps`` (None: episodes without end); environment ``i`` is the environment
    that ``gymnasium.make`` makes of them, seeded with ``seed + i`` after ``seed(seed)``.
    ``infos=()`` leaves each step's info with ``TimeLimit.truncated`` alone (and
    ``terminal_observation`` at an episode's end), which saves making a dict per
    environment's name and attributes at each step.

    ``get_attr`` answers the single environment's attributes that every environment shares
    (``SHARED`` and ``concept``); ``env_method`` calls ``render`` (any environments) and
    ``reset`` (all of them at once). The environments are stepped together, with no object
    per environment, so other attributes and methods raise an AttributeError naming what is
    answered, and the options of ``set_options`` must be the same for every environment.
    ``set_attr`` does as ``DummyVecEnv`` does over ``gymnasium.make``'s environments, which
    sets the attribute on the outermost wrapper: ``get_attr`` answers it after, and nothing
    else changes.
    """

    def __init__(
        self,
        num_envs: int = 1,
        max_episode_steps: int | None = zgym.MAX_EPISODE_STEPS,
        flat: bool = False,
        **env_kwargs: Any,
    ) -> None:
        if max_episode_steps is not None and max_episode_steps < 1:
            raise ValueError(
                f"max_episode_steps must be at least 1 or None, not {max_episode_steps}"
            )
        # The environment's own arguments, refused here as it refuses them; the vector env's
        # limit stays off: this VecEnv ends the episodes itself, all on one step, and resets
        # them at once.
        self._single = (zgym.FlatZooEnv if flat else zgym.ZooEnv)(**env_kwargs)
        vector_type = zgym.FlatZooVectorEnv if flat else zgym.ZooVectorEnv
        self._vector: zgym._ZooVectorBase[Any] = vector_type(
            num_envs, max_episode_steps=None, **env_kwargs
        )
        self.max_episode_steps = max_episode_steps
        self._elapsed = 0
        self._actions: npt.NDArray[Any] | None = None
        self._set: list[dict[str, Any]] = [{} for _ in range(num_envs)]
        space = self._single.observation_space
        self._keys: list[str] | None = list(space.keys()) if isinstance(space, Dict) else None
        super().__init__(num_envs, self._single.observation_space, self._single.action_space)
        self.metadata = self._single.metadata

    def _obs(self, obs: Any) -> VecEnvObs:
        if self._keys is None:
            flat: npt.NDArray[Any] = obs
            return flat
        return OrderedDict((key, obs[key]) for key in self._keys)

    def _row(self, obs: Any, i: int) -> Any:
        """Environment ``i``'s observation, a copy of its own."""
        if self._keys is None:
            return obs[i].copy()
        return {key: obs[key][i].copy() for key in self._keys}

    def _reset_all(
        self, seeds: list[int | None], options: dict[str, Any] | None
    ) -> tuple[Any, list[dict[str, Any]]]:
        obs, merged = self._vector.reset(seed=seeds, options=options)
        self._elapsed = 0
        return obs, _split(merged, self.num_envs)

    def _same_options(self) -> dict[str, Any] | None:
        first = self._options[0]
        if any(options != first for options in self._options[1:]):
            raise ValueError(
                "ZooVecEnv resets its environments together: set_options takes the same "
                "options for every environment"
            )
        return first or None

    def reset(self) -> VecEnvObs:
        obs, self.reset_infos = self._reset_all(list(self._seeds), self._same_options())
        self._reset_seeds()
        self._reset_options()
        return self._obs(obs)

    def step_async(self, actions: npt.NDArray[Any]) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("call step_async(actions) before step_wait()")
        actions, self._actions = self._actions, None
        obs, rewards, terminated, _, merged = self._vector.step(np.asarray(actions))
        if terminated.any():  # pragma: no cover - zoo's episodes never terminate
            raise RuntimeError("a zoo episode terminated; ZooVecEnv truncates them only")
        self._elapsed += 1
        infos = _split(merged, self.num_envs) if merged else [{} for _ in range(self.num_envs)]
        limit = self.max_episode_steps
        done = limit is not None and self._elapsed >= limit
        for info in infos:
            info["TimeLimit.truncated"] = done
        if done:
            for i, info in enumerate(infos):
                info["terminal_observation"] = self._row(obs, i)
            obs, self.reset_infos = self._reset_all([None] * self.num_envs, None)
        dones = np.full(self.num_envs, done, dtype=np.bool_)
        return self._obs(obs), rewards.astype(np.float32), dones, infos

    def close(self) -> None:
        self._vector.close()

    def _answered(self, name: str) -> str:
        return (
            f"ZooVecEnv steps its environments together, with no object per environment: "
            f"{name!r} is not among what it answers for each ({', '.join(SHARED)}, concept; "
            f"methods: render, reset)"
        )

    def _attr(self, name: str, i: int) -> Any:
        if name in self._set[i]:
            return self._set[i][name]
        if name == "concept":
            return self._vector.concept
        if name in SHARED:
            return getattr(self._single, name)
        raise AttributeError(self._answered(name))

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        return [self._attr(attr_name, i) for i in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        for i in self._get_indices(indices):
            self._set[i][attr_name] = value

    def env_method(
        self,
        method_name: str,
        *method_args: Any,
        indices: VecEnvIndices = None,
        **method_kwargs: Any,
    ) -> list[Any]:
        chosen = list(self._get_indices(indices))
        if method_name == "render":
            if method_args or method_kwargs:
                raise TypeError("render() takes no arguments")
            frames = self._vector.render()
            return [None if frames is None else frames[i] for i in chosen]
        if method_name == "reset":
            return self._reset_method(chosen, *method_args, **method_kwargs)
        raise AttributeError(self._answered(method_name))

    def _reset_method(
        self,
        chosen: list[int],
        *,
        seed: int | None = None,
        options: dict[str, Any] | None = None,
    ) -> list[Any]:
        """Each environment's reset(seed=seed, options=options), as env_method calls it: with
        one seed for all. Only all of them at once, so that their episodes end together."""
        if sorted(chosen) != list(range(self.num_envs)):
            raise ValueError(
                "ZooVecEnv resets its environments together: env_method('reset') takes "
                "indices=None (every environment)"
            )
        obs, infos = self._reset_all([seed] * self.num_envs, options)
        return [(self._row(obs, i), infos[i]) for i in chosen]

    def env_is_wrapped(
        self,
        wrapper_class: type[gymnasium.Wrapper[Any, Any, Any, Any]],
        indices: VecEnvIndices = None,
    ) -> list[bool]:
        made = MADE_WRAPPERS
        if self.max_episode_steps is not None:
            made += (gymnasium.wrappers.TimeLimit,)
        wrapped = any(issubclass(kind, wrapper_class) for kind in made)
        return [wrapped for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[npt.NDArray[Any] | None]:
        if self.render_mode != "rgb_array":
            warnings.warn(
                f"The render mode is {self.render_mode}, but this method assumes it is "
                "`rgb_array` to obtain images.",
                stacklevel=2,
            )
            return [None for _ in range(self.num_envs)]
        frames = self._vector.render()
        assert frames is not None  # a render mode is set
        return list(frames)
