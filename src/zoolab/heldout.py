"""What an agent has understood: its answers on animals it is not taught about.

The held-out set is every real animal with complete observations, or for the
monster environments a fixed sample of monsters made from a generator of this
module's own. Neither touches numpy's global generator, and measuring an agent
only asks for its answers.
"""

from __future__ import annotations

import copy
import functools
from collections.abc import Mapping, Sequence

import numpy as np
import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

from zoolab.agents import Agent, Observation

#: Monsters in the held-out sample, and the seed of the generator that makes them.
MONSTERS = 500
MONSTER_SEED = 2026


def concept_label(concept: str, animal: Observation) -> int:
    """1 if ``animal`` belongs to ``concept`` as the environments score it, else 0.

    An animal belongs when it shows every value of the concept's definition; a
    hidden (absent) attribute satisfies none.
    """
    definition: Mapping[str, int] = zoo.Zoo._concept_def[concept]
    return int(all(key in animal and animal[key] == value for key, value in definition.items()))


def real_animals() -> list[dict[str, int]]:
    """Every animal of the built-in table as a complete observation."""
    data = zoo.ZooData()
    return [data._convert(row) for row in data._orig_data]


def monsters(count: int = MONSTERS, seed: int = MONSTER_SEED) -> list[dict[str, int]]:
    """``count`` monsters made as the monster environments make them, from ``seed``.

    Twelve yes/no flags, one leg count out of 0, 2, 4, 5 and 6 (never 8), and
    three more flags, in the order of ``zoo.ZooData.attributes``.
    """
    names = list(zoo.ZooData.attributes)
    lead, legs, tail = names[:12], names[12:18], names[18:]
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        animal = dict(zip(lead, rng.integers(2, size=len(lead)).tolist(), strict=True))
        leg = int(rng.integers(5))  # the first five leg keys: no, 2, 4, 5 and 6 legs
        animal.update((name, int(i == leg)) for i, name in enumerate(legs))
        animal.update(zip(tail, rng.integers(2, size=len(tail)).tolist(), strict=True))
        out.append(animal)
    return out


class HeldOut:
    """A held-out set with its true labels under one concept."""

    def __init__(self, concept: str, monsters_: bool = False) -> None:
        self.concept = concept
        self.animals: Sequence[Observation] = monsters() if monsters_ else real_animals()
        self.labels = np.array([concept_label(concept, a) for a in self.animals], dtype=np.int8)

    def accuracy(self, agent: Agent) -> float:
        """Share of the held-out animals that ``agent`` labels right.

        Asks a copy of the agent where it can be copied, so that an agent whose
        answers draw from its own generator, or change what it keeps, goes on
        in its run exactly as it would unmeasured. BadAnswer for an answer that
        is no label.
        """
        try:
            probe = copy.deepcopy(agent)
        except Exception:  # an agent holding something that cannot be copied
            probe = agent
        answers = [probe.act(animal) for animal in self.animals]
        for answer in answers:
            if not _is_label(answer):
                raise BadAnswer(answer)
        return float(np.mean(np.array(answers, dtype=np.int8) == self.labels))


@functools.cache
def majority(concept: str, monsters_: bool = False) -> tuple[int, float]:
    """The label that most held-out animals have under ``concept``, and the accuracy of an
    agent that always answers it: what an agent must beat to have learnt anything."""
    labels = HeldOut(concept, monsters_).labels
    ones = float(np.mean(labels == 1))
    return (1, ones) if ones > 0.5 else (0, 1.0 - ones)


class BadAnswer(ValueError):
    """An answer that is no label 0 or 1."""

    def __init__(self, answer: object) -> None:
        super().__init__(f"answered {answer!r}, not 1 or 0")
        self.answer = answer


def _is_label(answer: object) -> bool:
    """Whether the environments take ``answer`` as a label: 0 or 1 as a bool, int or float."""
    kinds = (bool, int, float, np.bool_, np.integer, np.floating)
    return isinstance(answer, kinds) and answer in (0, 1)
