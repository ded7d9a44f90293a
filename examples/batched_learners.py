"""Learners over many runs at once: numpy over the N seeds of a cell in every call.

``BatchedElimination`` keeps, for every run, the features shared by all the members it
was shown, as one N x 42 boolean array, and answers 1 where an animal shows all of its
run's features: zoolab's Elimination, one row per run. ``BatchedRandom`` shows how a
learner with randomness keeps each run apart: one generator per seed, as zoolab's Random.

    zoolab run --agent batched_learners:BatchedElimination --seeds 0-63   # examples/ on PYTHONPATH
    python examples/batched_learners.py                                 # the same, from here
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from zoolab.batched import BatchedAgent, true_labels


class BatchedElimination(BatchedAgent):
    """The conjunction learner that eliminates features, for every run at once."""

    name = "BatchedElimination"

    def __init__(self, seeds: Sequence[int]) -> None:
        super().__init__(seeds)
        self.remaining = np.ones((len(self.seeds), 42), dtype=np.bool_)

    def act_many(self, features: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
        unsatisfied = (self.remaining & ~features).any(axis=1)
        return np.asarray(~unsatisfied, dtype=np.bool_)

    def learn_many(
        self,
        features: npt.NDArray[np.bool_],
        actions: npt.NDArray[np.int8],
        rewards: npt.NDArray[np.int8],
    ) -> None:
        labels, known = true_labels(features, actions, rewards)
        members = known & (labels == 1)
        self.remaining[members] &= features[members]


class BatchedRandom(BatchedAgent):
    """Answers 0 or 1 with equal chance, each run from its own generator of its seed."""

    name = "BatchedRandom"

    def __init__(self, seeds: Sequence[int]) -> None:
        super().__init__(seeds)
        self.generators = [np.random.default_rng(seed) for seed in self.seeds]

    def act_many(self, features: npt.NDArray[np.bool_]) -> list[int]:
        return [int(generator.integers(2)) for generator in self.generators]


def main() -> None:
    from zoolab import study

    runs = study.run_study(
        concepts=("mammal", "pet"),
        agents=("batched_learners:BatchedElimination",),
        seeds=range(64),
    )
    print(study.summary_table(runs))


if __name__ == "__main__":
    main()
