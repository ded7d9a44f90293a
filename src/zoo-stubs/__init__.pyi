"""Types of the extension module ``zoo``.

An animal is a dict from attribute names (``ZooData.attributes``, 21 of them)
to 0 or 1. Observations of incomplete environments hold only the shown keys.
``Zoo`` shows Python ints; ``MonsterZoo`` makes up its flags with
``np.random.choice`` and so shows numpy integers for them, which is why it
types its maps apart.
"""

from typing import Any, ClassVar, TypeAlias

import numpy

# The module binds numpy under this name and draws through it at each use.
np = numpy

# One raw row of the animal table: the name, twelve flags, the leg count,
# three more flags and the class number.
_Row: TypeAlias = list[str | int]
_AttributeMap: TypeAlias = dict[str, int]
_Definition: TypeAlias = dict[str, int]
_MonsterValue: TypeAlias = int | numpy.integer[Any]
_MonsterMap: TypeAlias = dict[str, _MonsterValue]
# What action accepts: 0 and 1 as ints, bools or floats, or numpy scalars of those.
_Label: TypeAlias = float | numpy.integer[Any] | numpy.floating[Any] | numpy.bool_

__test__: dict[str, Any]

class ZooData:
    attributes: ClassVar[list[str]]
    _orig_data: list[_Row]
    def __init__(self) -> None: ...
    def _convert(self, sample: list[Any]) -> _AttributeMap: ...
    def sample(self) -> tuple[str, _AttributeMap]: ...

class Zoo:
    Y: ClassVar[set[int]]
    _vertebrate: ClassVar[_Definition]
    _shellfish: ClassVar[_Definition]
    _pet: ClassVar[_Definition]
    _mammal: ClassVar[_Definition]
    _concept_def: ClassVar[dict[str, _Definition]]
    # Class defaults None until the first animal is shown.
    _last_x: _AttributeMap | None
    _last_name: str | None
    concepts: list[str]
    concept: str
    complete: bool
    _orig_data: ZooData
    attributes: list[str]
    def __init__(self, concept: str, complete: bool = True) -> None: ...
    def action(self, y: _Label) -> tuple[int, _AttributeMap]: ...
    def name(self) -> str | None: ...
    # None only for a repeat (r == -1) before any animal was shown.
    def _observation(self, r: int) -> _AttributeMap | None: ...
    def _sample_animal(self) -> tuple[str, _AttributeMap]: ...

# The overrides widen the map values to numpy integers; dicts are invariant,
# so mypy sees them as incompatible with Zoo's and they are ignored here.
class MonsterZoo(Zoo):
    _last_x: _MonsterMap | None  # type: ignore[assignment]
    def action(self, y: _Label) -> tuple[int, _MonsterMap]: ...  # type: ignore[override]
    def _observation(self, r: int) -> _MonsterMap | None: ...  # type: ignore[override]
    def _sample_animal(self) -> tuple[str, _MonsterMap]: ...  # type: ignore[override]
