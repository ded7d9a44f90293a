"""Types of zoolab._fast, the compiled steps of zoolab.gym."""

from typing import Any, Mapping, Optional, Sequence, Union, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Self

_Observation = dict[str, npt.NDArray[np.int8]]

@final
class Core:
    def __new__(
        cls, world: Any, generator: Any, attributes: tuple[str, ...], repeat_flag: bool = ...
    ) -> Self: ...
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
    def repeated(self) -> bool: ...
    @property
    def last_reward(self) -> Optional[float]: ...
    def start(self) -> tuple[_Observation, dict[str, Any]]: ...
    def step(self, action: object, /) -> tuple[_Observation, float, bool, bool, dict[str, Any]]: ...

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
