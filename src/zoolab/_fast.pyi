"""Types of zoolab._fast, the compiled steps of zoolab.gym."""

from collections.abc import Mapping, Sequence
from typing import Any, Self, final

import numpy as np
import numpy.typing as npt

@final
class Core:
    def __new__(
        cls,
        world: Any,
        generator: Any,
        attributes: tuple[str, ...],
        repeat_flag: bool = ...,
        infos: int = ...,
        flat: bool = ...,
    ) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[dict[str, Any] | None, bool, int], /) -> None: ...
    @property
    def world(self) -> Any: ...
    @property
    def generator(self) -> Any: ...
    @property
    def attributes(self) -> tuple[str, ...]: ...
    @property
    def shown(self) -> Mapping[str, Any] | None: ...
    @property
    def repeat_flag(self) -> bool: ...
    @property
    def flat(self) -> bool: ...
    @property
    def infos(self) -> int: ...
    @property
    def repeated(self) -> bool: ...
    @property
    def last_reward(self) -> float | None: ...
    def start(self) -> tuple[Any, dict[str, Any]]: ...
    def step(self, action: object, /) -> tuple[Any, float, bool, bool, dict[str, Any]]: ...

def step_many(
    cores: tuple[Core, ...],
    actions: npt.ArrayLike | Sequence[int],
    skip: npt.NDArray[np.bool_] | None = ...,
    /,
) -> tuple[
    npt.NDArray[np.int8],
    npt.NDArray[np.int8],
    npt.NDArray[np.int8] | None,
    npt.NDArray[np.float64],
    npt.NDArray[np.bool_],
    npt.NDArray[np.bool_],
    npt.NDArray[np.object_],
    dict[str, Any] | None,
]: ...

@final
class World:
    """What a Batch steps of a zoo environment, read by read_world()."""

    @property
    def monsters(self) -> bool: ...
    @property
    def complete(self) -> bool: ...

def read_world(world: Any, monsters: bool, attributes: tuple[str, ...], /) -> World | None: ...

@final
class Batch:
    def __new__(
        cls,
        num_envs: int,
        attributes: tuple[str, ...],
        repeat_flag: bool = ...,
        infos: int = ...,
        flat: bool = ...,
        max_episode_steps: int | None = ...,
        single: bool = ...,
        num_threads: int = ...,
    ) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...
    @property
    def num_envs(self) -> int: ...
    @property
    def attributes(self) -> tuple[str, ...]: ...
    @property
    def repeat_flag(self) -> bool: ...
    @property
    def flat(self) -> bool: ...
    @property
    def single(self) -> bool: ...
    @property
    def infos(self) -> int: ...
    @property
    def max_episode_steps(self) -> int | None: ...
    @property
    def pending(self) -> bool: ...
    @property
    def num_threads(self) -> int: ...
    def reset(
        self,
        world: World,
        seeds: Sequence[int | None] | None = ...,
        direct: bool = ...,
        mask: bytes | None = ...,
    ) -> tuple[Any, dict[str, Any]]: ...
    def step(
        self, actions: Any, world: World | None = ..., /
    ) -> tuple[Any, Any, Any, Any, dict[str, Any]]: ...
    def seeder_states(self) -> list[tuple[int, int, int, int] | None]: ...
    def set_seeder_states(self, states: Sequence[tuple[int, int, int, int] | None], /) -> None: ...
    def view(self, i: int, /) -> tuple[dict[str, Any] | None, str | None, float | None, bool]: ...
    def generator_state(self, i: int, /) -> tuple[str, npt.NDArray[np.uint32], int, int, float]: ...

def _stream_draws(
    words: Sequence[int], count: int, bounds: Sequence[int] = ..., /
) -> tuple[Any, ...]:
    """For the tests: draws of the native generators, to replay against numpy."""

def _wide_paths() -> dict[int, bool]:
    """For the tests: {width: agrees} for each wide path of MT19937's refill the processor has."""

def run_many(
    runs: Sequence[
        tuple[
            World,
            int,
            int,
            float,
            float,
            int,
            int,
            int,
            tuple[int, ...],
            bytes | None,
            bytes | None,
            bytes,
            int,
            bool,
        ]
    ],
    threads: int,
    /,
) -> list[
    tuple[
        int,
        int | None,
        bytes,
        bytes,
        list[float],
        float,
        tuple[bytes, int],
        bytes | None,
        bytes | None,
        list[str] | None,
    ]
]:
    """Whole runs of built-in learners in built-in worlds, on threads, without the GIL."""
