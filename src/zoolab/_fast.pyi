"""Types of zoolab._fast, the compiled steps of zoolab.gym."""

from typing import Any, Mapping, Optional, Sequence, Union, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Self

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
    def __setstate__(self, state: tuple[Optional[dict[str, Any]], bool, int], /) -> None: ...
    @property
    def world(self) -> Any: ...
    @property
    def generator(self) -> Any: ...
    @property
    def attributes(self) -> tuple[str, ...]: ...
    @property
    def shown(self) -> Optional[Mapping[str, Any]]: ...
    @property
    def repeat_flag(self) -> bool: ...
    @property
    def flat(self) -> bool: ...
    @property
    def infos(self) -> int: ...
    @property
    def repeated(self) -> bool: ...
    @property
    def last_reward(self) -> Optional[float]: ...
    def start(self) -> tuple[Any, dict[str, Any]]: ...
    def step(self, action: object, /) -> tuple[Any, float, bool, bool, dict[str, Any]]: ...

def step_many(
    cores: tuple[Core, ...],
    actions: Union[npt.ArrayLike, Sequence[int]],
    skip: Optional[npt.NDArray[np.bool_]] = ...,
    /,
) -> tuple[
    npt.NDArray[np.int8],
    npt.NDArray[np.int8],
    Optional[npt.NDArray[np.int8]],
    npt.NDArray[np.float64],
    npt.NDArray[np.bool_],
    npt.NDArray[np.bool_],
    npt.NDArray[np.object_],
    Optional[dict[str, Any]],
]: ...
