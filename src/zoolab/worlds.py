"""Whether a zoo environment is one that the compiled steps reproduce, and what they read of it.

Shared by ``zoolab.gym`` and the native run loop of ``zoolab.native``.
"""

from __future__ import annotations

import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

from zoolab import _fast

# What the native step reproduces: zoo's classes as zoo defines them, read when this module
# is imported. A world whose classes differ from these takes the general path.
_ZOO_OWN = [
    (vars(cls), name, vars(cls).get(name))
    for cls, names in (
        (zoo.Zoo, ("__init__", "action", "_observation", "_sample_animal", "name", "Y")),
        (zoo.Zoo, ("_concept_def", "__getattribute__", "__getattr__")),
        (zoo.MonsterZoo, ("_sample_animal", "__getattribute__", "__getattr__")),
        (zoo.ZooData, ("__init__", "_convert", "sample", "attributes", "__getattribute__")),
    )
    for name in names
]
_WORLD_STATE = {"concepts", "concept", "complete", "_orig_data", "attributes"}


def native_world(world: zoo.Zoo, monsters: bool, attributes: tuple[str, ...]) -> _fast.World | None:
    """What a Batch steps of ``world``, or None when the world takes the general path: it is
    not a built-in world, its classes are not zoo's own any more, or it holds what the native
    step does not reproduce."""
    if type(world) is not (zoo.MonsterZoo if monsters else zoo.Zoo):
        return None
    for namespace, name, value in _ZOO_OWN:
        if namespace.get(name) is not value:
            return None
    if zoo.Zoo.Y != {0, 1} or vars(world).keys() != _WORLD_STATE:
        return None
    if not monsters and type(world._orig_data) is not zoo.ZooData:
        return None
    return _fast.read_world(world, monsters, attributes)
