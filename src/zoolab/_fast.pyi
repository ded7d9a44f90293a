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
def _stream_draws(
    words: Sequence[int], count: int, bounds: Sequence[int] = ..., /
) -> tuple[Any, ...]:
    """For the tests: draws of the native generators, to replay against numpy."""
