"""Learners over many runs at once: one learner answers the N seeds of a cell in one call.

A ``BatchedAgent`` is made for the seeds of the runs, ``Learner(seeds=(0, 1, ...))``, and
sees all of them at each step: ``act_many(features)`` answers an N x 42 boolean matrix
(row i is run i's observation as the 42 features of ``zoolab.agents``) with N labels, and
``learn_many(features, actions, rewards)`` takes what they earned. Row i's answers must
depend on run i alone (its seed, its observations and outcomes), and no learner draws from
numpy's global generator; then the runs are exactly the runs that the same learner makes
one seed at a time (``OneRun``, what the one-run interface plays).

The runner steps the N runs of a cell over the batched core of ``zoolab._fast``, whose
animal generators reproduce zoo's draws from ``np.random.seed(seed)``, one per run. The
held-out accuracy is measured as the one-run path measures it: a copy of the learner is
asked every held-out animal in turn, as N equal rows.
"""

from __future__ import annotations

import copy
import time
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

from zoolab import _fast
from zoolab.agents import AGENTS, RIVER, Agent, Observation, _load, parse_spec
from zoolab.study import (
    MEASURING,
    AgentFailed,
    Run,
    StudyError,
    Tallies,
    Tally,
    Task,
    _held_out,
    checkpoints,
    run_task,
    seeds_text,
    versions,
)
from zoolab.worlds import native_world

__all__ = [
    "MOST_RUNS",
    "BatchedAgent",
    "OneRun",
    "features_of",
    "learner_class",
    "run_cell",
    "split",
    "together",
    "true_labels",
]

ATTRIBUTES: tuple[str, ...] = tuple(zoo.ZooData.attributes)
FEATURES = 2 * len(ATTRIBUTES)
#: Most runs stepped together: what one call keeps grows with its runs times their steps.
MOST_RUNS = 256
#: Steps whose rewards are counted into the tallies at once.
BLOCK = 4096
#: The infos that a step makes: the names of the animals shown.
_NAMES = 1
_INDEX = {name: 2 * i for i, name in enumerate(ATTRIBUTES)}

Features = npt.NDArray[np.bool_]
Labels = npt.NDArray[np.int8]


class BatchedAgent(ABC):
    """A learner of N runs at once, made for their seeds (``seeds=``), in their order.

    Subclasses take their settings by name after ``seeds``; ``name`` (by default the
    class's name) names the runs in the tables.
    """

    def __init__(self, seeds: Sequence[int]) -> None:
        self.seeds: tuple[int, ...] = tuple(seeds)

    @abstractmethod
    def act_many(self, features: Features) -> npt.ArrayLike:
        """One label (0 or 1) per row of the N x 42 ``features``."""

    def learn_many(  # noqa: B027
        self, features: Features, actions: Labels, rewards: Labels
    ) -> None:
        """Take the rewards (0 or -1) that ``actions`` earned on ``features`` (by default:
        nothing). A row without features (every attribute hidden) is not scored: 0."""


def true_labels(features: Features, actions: Labels, rewards: Labels) -> tuple[Labels, Features]:
    """The labels that the rewards reveal, row by row, and where they reveal one (not on a
    row without features, which the environments do not score); as ``true_label``."""
    labels: Labels = np.where(rewards == 0, actions, 1 - actions).astype(np.int8)
    known = np.asarray(features.any(axis=1), dtype=np.bool_)
    return labels, known


def features_of(observations: Iterable[Observation]) -> Features:
    """Observations as the rows of a feature matrix: feature 2i+v is attribute i shown as v."""
    rows = list(observations)
    out = np.zeros((len(rows), FEATURES), dtype=np.bool_)
    for row, observation in enumerate(rows):
        for key, value in observation.items():
            i = _INDEX.get(key)
            if i is not None and value in (0, 1):
                out[row, i + int(value)] = True
    return out


class BadAnswers(ValueError):
    """Answers that are not one label per run: ``row`` is the first wrong one, or None when
    the shape is wrong."""

    def __init__(self, message: str, row: int | None) -> None:
        super().__init__(message)
        self.row = row


def _answers(raw: npt.ArrayLike, n: int) -> Labels:
    """``raw`` as N labels; BadAnswers for anything that the environments would refuse."""
    answers = np.asarray(raw)
    if answers.shape != (n,) or answers.dtype.kind not in "biuf":
        raise BadAnswers(
            f"act_many answered {answers.dtype} of shape {answers.shape}, not {n} labels", None
        )
    if answers.dtype != np.bool_:
        wrong = (answers != 0) & (answers != 1)
        if wrong.any():
            row = int(np.argmax(wrong))
            message = f"act_many answered {answers[row].item()!r}, not 1 or 0"
            raise BadAnswers(message, row)
    return answers.astype(np.int8)


def _name(learner: BatchedAgent) -> str:
    return str(getattr(learner, "name", type(learner).__name__))


class OneRun(Agent):
    """A ``BatchedAgent`` of one seed as an agent of the one-run interface."""

    def __init__(self, learner: BatchedAgent) -> None:
        self.learner = learner
        self.name = _name(learner)

    def act(self, observation: Observation) -> int:
        return int(_answers(self.learner.act_many(features_of([observation])), 1)[0])

    def learn(self, observation: Observation, action: int, reward: int) -> None:
        self.learner.learn_many(
            features_of([observation]),
            np.array([action], dtype=np.int8),
            np.array([reward], dtype=np.int8),
        )


def learner_class(spec: str) -> type[BatchedAgent] | None:
    """The ``BatchedAgent`` class that ``spec`` (``MODULE:NAME``) names, or None for any other
    agent. ``spec`` has been checked (``agent_factory`` made an agent of it)."""
    target = parse_spec(spec).target
    module, _, path = target.partition(":")
    if target in AGENTS or target.startswith(RIVER) or not path:
        return None
    found = _load(module, path, spec)
    return found if isinstance(found, type) and issubclass(found, BatchedAgent) else None


def make(target: type[BatchedAgent], seeds: Sequence[int], spec: str) -> BatchedAgent:
    """A learner of ``target`` for ``seeds``, with the settings of ``spec``."""
    try:
        return target(seeds=tuple(seeds), **dict(parse_spec(spec).settings))
    except Exception as err:
        raise ValueError(f"agent {spec!r} could not be made: {err!r}") from None


def _cell(task: Task) -> tuple[Any, ...]:
    return (
        task.concept,
        task.mode,
        task.agent,
        task.label,
        task.steps,
        task.monsters,
        task.heldout,
    )


def together(spec: str) -> bool:
    """Whether the runs of ``spec`` step together: its agent is a batched learner, the loop
    chosen is not ``python`` (``ZOOLAB_LOOP``) and zoo draws from numpy's own global
    generator. Otherwise the one-run path plays them, one seed at a time (``OneRun``)."""
    from zoolab import native  # which imports zoolab.study, as this module does

    if native.chosen_loop() == "python" or not native._genuine_draws():
        return False
    return learner_class(spec) is not None


def split(tasks: Sequence[Task]) -> tuple[list[list[Task]], list[Task]]:
    """The tasks whose runs step ``together``, grouped by cell (at most ``MOST_RUNS`` a group),
    and the others."""
    groups: dict[tuple[Any, ...], list[list[Task]]] = {}
    others: list[Task] = []
    for task in tasks:
        if not together(task.agent):
            others.append(task)
            continue
        chunks = groups.setdefault(_cell(task), [[]])
        if len(chunks[-1]) == MOST_RUNS:
            chunks.append([])
        chunks[-1].append(task)
    return [chunk for chunks in groups.values() for chunk in chunks], others


def _failed(tasks: Sequence[Task], rows: Sequence[int], err: AgentFailed) -> StudyError:
    """``err`` of the runs at ``rows`` as run_task words it for one run."""
    task = tasks[0]
    seeds = seeds_text(sorted(tasks[row].seed for row in rows))
    noun = "seed" if len(rows) == 1 else "seeds"
    where = f"{task.concept} {task.mode}, {noun} {seeds}, step {err.step}"
    name = task.label or task.agent
    spec = "" if task.label in ("", task.agent) else f" ({task.agent})"
    return StudyError(f"agent {name}{spec} on {where}: {err.message}", err.trace)


class _Cell:
    """The N runs of one cell as they step."""

    def __init__(self, tasks: Sequence[Task], learner: BatchedAgent) -> None:
        first = tasks[0]
        self.tasks, self.learner, self.n = tasks, learner, len(tasks)
        self.points = checkpoints(first.steps) if first.heldout else np.zeros(0, np.intp)
        self.accuracy = np.zeros((len(self.points), self.n))
        self.measured = 0
        self.measuring = 0.0
        if first.heldout:
            tests = _held_out(first.concept, first.monsters)
            self.tests: tuple[Features, Labels] = (features_of(tests.animals), tests.labels)

    def measure(self, step: int) -> None:
        """The held-out accuracy of every run after ``step``, asked of a copy."""
        begin = time.perf_counter()
        try:
            probe = copy.deepcopy(self.learner)
        except Exception:  # a learner holding something that cannot be copied
            probe = self.learner
        animals, labels = self.tests
        answers = np.zeros((len(animals), self.n), dtype=np.int8)
        for j, animal in enumerate(animals):
            rows = np.repeat(animal[None, :], self.n, axis=0)
            answers[j] = self.answers(probe, rows, step, MEASURING)
        right = answers == labels[:, None]
        self.accuracy[self.measured] = np.mean(right, axis=0)
        self.measured += 1
        self.measuring += time.perf_counter() - begin

    def answers(self, learner: BatchedAgent, rows: Features, step: int, doing: str = "") -> Labels:
        note = f" ({doing})" if doing else ""
        try:
            raw = learner.act_many(rows)
        except Exception as err:
            failed = AgentFailed.of(step, "act_many", err)
            failed.message += note
            raise _failed(self.tasks, range(self.n), failed) from None
        try:
            return _answers(raw, self.n)
        except BadAnswers as err:
            rows_of = range(self.n) if err.row is None else [err.row]
            raise _failed(self.tasks, rows_of, AgentFailed(step, f"{err}{note}")) from None

    def play(self, world: _fast.World, progress: Callable[[int], None] | None) -> list[Run]:
        first = self.tasks[0]
        steps, n = first.steps, self.n
        batch = _fast.Batch(n, ATTRIBUTES, False, _NAMES, True, None)
        obs, info = batch.reset(world, [task.seed for task in self.tasks], direct=True)
        keep = any(task.keep_steps for task in self.tasks)
        kept = steps if keep else 0
        actions = np.zeros((kept, n), dtype=np.int8)
        rewards = np.zeros((kept, n), dtype=np.int8)
        names = np.empty((kept, n), dtype=object)
        tallies = Tallies(steps, n)
        block = np.zeros((min(steps, BLOCK), n), dtype=np.int8)  # the rewards not yet counted
        start = time.perf_counter()  # measuring is left out, as the one-run path leaves it out
        pending = self.points.tolist()[::-1]  # popped from the end, soonest first
        if pending and pending[-1] == 0:
            self.measure(pending.pop())
        every = max(1, 250 // n)
        width = len(ATTRIBUTES)
        for t in range(steps):
            if keep:
                names[t] = info["name"]
            shown, values = obs[:, :width], obs[:, width:]
            features = np.empty((n, FEATURES), dtype=np.bool_)
            np.greater(shown, values, out=features[:, 0::2])
            np.logical_and(shown, values, out=features[:, 1::2])
            answered = self.answers(self.learner, features, t + 1)
            obs, reward, _, _, info = batch.step(answered)
            earned = reward.astype(np.int8)
            if keep:
                actions[t], rewards[t] = answered, earned
            block[t % BLOCK] = earned
            if t % BLOCK == BLOCK - 1 or t + 1 == steps:
                tallies.add(block[: t % BLOCK + 1])
            try:
                # a copy, as a run of one seed makes the features anew for learn
                self.learner.learn_many(features.copy(), answered, earned)
            except Exception as err:
                raise _failed(
                    self.tasks, range(n), AgentFailed.of(t + 1, "learn_many", err)
                ) from None
            if pending and pending[-1] == t + 1:
                self.measure(pending.pop())
            if progress is not None and (t + 1) % every == 0:
                progress(every * n)
        if progress is not None and steps % every:
            progress(steps % every * n)
        seconds = (time.perf_counter() - start - self.measuring) / n
        last = batch.generator_state(n - 1)
        np.random.set_state(last)  # where the one-run path leaves it after the last seed
        counted = tallies.tallies()
        return [self.run(i, counted[i], (actions, rewards, names), seconds) for i in range(n)]

    def run(
        self,
        i: int,
        tally: Tally,
        kept: tuple[npt.NDArray[np.int8], npt.NDArray[np.int8], npt.NDArray[np.object_]],
        seconds: float,
    ) -> Run:
        task = self.tasks[i]
        actions, rewards, names = kept
        run = Run(
            task.concept,
            task.mode,
            _name(self.learner),
            np.ascontiguousarray(actions[:, i]) if task.keep_steps else None,
            np.ascontiguousarray(rewards[:, i]) if task.keep_steps else None,
            names[:, i].tolist() if task.keep_steps else None,  # zoo's names, as str
            seconds,
            "monsters" if task.monsters else "animals",
            self.points.copy(),
            self.accuracy[:, i].copy(),
            task.seed,
            tally=tally,
        )
        if task.label:
            run.agent = task.label
        run.spec = task.agent
        run.versions = versions()
        return run


def run_cell(tasks: Sequence[Task], progress: Callable[[int], None] | None = None) -> list[Run]:
    """The runs of ``tasks``, the seeds of one cell of a batched learner, stepped together:
    the runs that ``run_task`` makes of each, one seed at a time (and does make, in a world
    whose classes are not zoo's own any more). ``progress`` is told of the steps done (over
    all runs). StudyError as ``run_task`` raises it."""
    if not tasks:
        return []
    first = tasks[0]
    if any(_cell(task) != _cell(first) for task in tasks):
        raise ValueError("the tasks of a batched run are the seeds of one cell")
    target = learner_class(first.agent)
    if target is None:
        raise ValueError(f"agent {first.agent!r} is not a batched learner")
    world = (zoo.MonsterZoo if first.monsters else zoo.Zoo)(first.concept, first.mode == "complete")
    read = native_world(world, first.monsters, ATTRIBUTES)
    if read is None:  # zoo's classes changed: only zoo's own code draws their animals
        return [run_task(task, progress) for task in tasks]
    try:
        learner = make(target, [task.seed for task in tasks], first.agent)
    except ValueError as err:
        raise StudyError(str(err)) from None
    return _Cell(tasks, learner).play(read, progress)
