"""Running agents in the zoo environments and summing up the runs."""

from __future__ import annotations

import codecs
import contextlib
import csv
import ctypes
import functools
import importlib.metadata
import io
import math
import platform
import random
import reprlib
import signal
import tempfile
import threading
import time
import traceback
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, Any, Protocol, TextIO

import numpy as np
import numpy.typing as npt
import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

from zoolab.agents import Agent, Observation, agent_factory
from zoolab.heldout import BadAnswer, HeldOut

# The concepts zoo defines, in its order: zoo is their one home.
CONCEPTS: tuple[str, ...] = tuple(zoo.Zoo._concept_def)
MODES: tuple[str, ...] = ("complete", "incomplete")
DEFAULT_AGENTS: tuple[str, ...] = ("elimination", "halving", "random")
DEFAULT_STEPS = 5000
WINDOW = 1000
CSV_COLUMNS: tuple[str, ...] = (
    "concept",
    "mode",
    "agent",
    "seed",
    "step",
    "action",
    "reward",
    "animal",
    "spec",
)
SUMMARY_COLUMNS: tuple[str, ...] = (
    "concept",
    "mode",
    "agent",
    "seed",
    "mistakes",
    "last_mistake",
    "steps",
    "seconds",
    "rate_window",
    "rate",
    "accuracy",
    "spec",
)
ACCURACY_COLUMNS: tuple[str, ...] = ("concept", "mode", "agent", "seed", "step", "accuracy", "spec")
MEASURING = "measuring the held-out accuracy"
#: Most steps of one run.
MAX_STEPS = 1_000_000_000
#: Steps up to which the mistake curve of a run has a point at every step; beyond, each
#: doubling of the steps adds CURVE_POINTS points, evenly spaced, as a log scale shows them.
CURVE_POINTS = 4096
#: Largest seed of numpy's global generator.
MAX_SEED = 2**32 - 1
#: Most seeds in one study (each one a run of every cell).
MAX_SEEDS = 100_000
#: Coverage of the intervals over seeds.
LEVEL = 0.95

#: What an agent's ``act`` or ``learn`` may raise that ends its run, not the study:
#: ``sys.exit`` in an agent is the agent's failure. In a worker process, where Ctrl-C is
#: ignored, a KeyboardInterrupt can only be the agent's own too (``in_worker``).
AGENT_ERRORS: tuple[type[BaseException], ...] = (Exception, SystemExit)

#: Called with a number of steps just done.
Progress = Callable[[int], None]
#: Makes a new agent from the seed of the run.
AgentFactory = Callable[[int], Agent]


class Environment(Protocol):
    """What a run needs of an environment."""

    def action(self, y: int) -> tuple[int, Observation]: ...

    def name(self) -> str | None: ...


def curve_steps(steps: int) -> npt.NDArray[np.int64]:
    """The steps (from 1) after which a run keeps its count of mistakes, ``steps`` the last.

    Every step up to ``2 * CURVE_POINTS``; beyond, ``CURVE_POINTS`` evenly spaced steps per
    doubling: as many points as the log-scaled plots can show, whatever the length.
    """
    parts = [np.arange(1, min(steps, 2 * CURVE_POINTS) + 1, dtype=np.int64)]
    low = 2 * CURVE_POINTS
    while low < steps:
        spacing = low // CURVE_POINTS
        parts.append(np.arange(low + spacing, min(2 * low, steps) + 1, spacing, dtype=np.int64))
        low *= 2
    points = np.concatenate(parts)
    if len(points) and points[-1] != steps:
        points = np.append(points, np.int64(steps))
    return points


@dataclass(frozen=True)
class Tally:
    """What a run keeps of its steps, however many they are.

    ``curve`` is the count of mistakes after each step of ``curve_steps(steps)``, ``tail``
    the rewards of the last ``min(steps, WINDOW)`` steps.
    """

    steps: int
    mistakes: int
    last_mistake: int | None
    curve: npt.NDArray[np.int64]
    tail: npt.NDArray[np.int8]

    @classmethod
    def of(cls, rewards: npt.NDArray[np.int8]) -> Tally:
        """The tally of the rewards of every step."""
        counting = Tallies(len(rewards), 1)
        counting.add(np.asarray(rewards, dtype=np.int8)[:, None])
        return counting.tallies()[0]


class Tallies:
    """The tallies of N runs of ``steps`` steps, counted from blocks of their rewards (steps x
    runs) as they come, so that no run keeps its steps."""

    def __init__(self, steps: int, runs: int) -> None:
        self.steps, self.done = steps, 0
        self.points = curve_steps(steps)
        self.mistakes = np.zeros(runs, dtype=np.int64)
        self.last = np.zeros(runs, dtype=np.int64)  # 0: no mistake yet
        self.curve = np.zeros((len(self.points), runs), dtype=np.int64)
        self.tail = np.zeros((min(steps, WINDOW), runs), dtype=np.int8)

    def add(self, rewards: npt.NDArray[np.int8]) -> None:
        """Counts the rewards of the next ``len(rewards)`` steps of every run."""
        begin, end = self.done, self.done + len(rewards)
        wrong = rewards == -1
        counts = self.mistakes + np.cumsum(wrong, axis=0)
        due = np.flatnonzero((self.points > begin) & (self.points <= end))
        self.curve[due] = counts[self.points[due] - begin - 1]
        latest = len(rewards) - np.argmax(wrong[::-1], axis=0)  # from 1 within the block
        self.last = np.where(wrong.any(axis=0), begin + latest, self.last)
        tail_from = self.steps - len(self.tail)
        if end > tail_from:
            low = max(begin, tail_from)
            self.tail[low - tail_from : end - tail_from] = rewards[low - begin :]
        if len(rewards):
            self.mistakes = counts[-1]
        self.done = end

    def tallies(self) -> list[Tally]:
        """The tally of each run, once every step is counted."""
        return [
            Tally(
                self.steps,
                int(self.mistakes[i]),
                int(self.last[i]) or None,
                self.curve[:, i].copy(),
                self.tail[:, i].copy(),
            )
            for i in range(len(self.mistakes))
        ]


@dataclass
class Run:
    """One agent's run in one environment: its tally, and what it answered and earned per
    step when those were kept (a per-step CSV asks for them), else None."""

    concept: str
    mode: str
    agent: str
    actions: npt.NDArray[np.int8] | None = None
    rewards: npt.NDArray[np.int8] | None = None
    animals: list[str] | None = None
    seconds: float = 0.0
    world: str = "animals"
    #: Steps after which the held-out accuracy was measured (0: before the first).
    checkpoints: npt.NDArray[np.intp] = field(default_factory=lambda: np.zeros(0, np.intp))
    accuracy: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    seed: int = 0
    #: The agent's spec, without its label; the label is ``agent``.
    spec: str = ""
    #: Versions of zoo, zoolab, numpy and Python where the run was made.
    versions: Mapping[str, str] = field(default_factory=dict)
    #: Made from ``rewards`` when not given.
    tally: Tally = None  # type: ignore[assignment]

    def __post_init__(self) -> None:
        if self.tally is None:
            if self.rewards is None:
                raise ValueError("a run needs its rewards or its tally")
            self.tally = Tally.of(self.rewards)

    @property
    def steps(self) -> int:
        return self.tally.steps

    @property
    def mistakes(self) -> int:
        """Number of rewards of -1."""
        return self.tally.mistakes

    def recent_rate(self, window: int = WINDOW) -> float:
        """Share of mistakes among the last ``window`` steps (at most ``WINDOW`` are kept)."""
        tail = self.tally.tail
        if window > len(tail) and len(tail) < self.steps:
            raise ValueError(f"a run keeps the rewards of its last {len(tail)} steps only")
        tail = tail[-window:]
        return float(np.mean(tail == -1)) if len(tail) else 0.0

    @property
    def last_mistake(self) -> int | None:
        """Step (counted from 1) of the last mistake, None without mistakes."""
        return self.tally.last_mistake

    @property
    def final_accuracy(self) -> float | None:
        """Held-out accuracy at the end of the run, None if it was not measured."""
        return float(self.accuracy[-1]) if len(self.accuracy) else None

    @property
    def steps_per_second(self) -> float:
        return self.steps / self.seconds if self.seconds > 0 else float("inf")

    def mistake_curve(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """The steps of ``curve_steps`` and the count of mistakes after each."""
        return curve_steps(self.steps), self.tally.curve

    def cumulative_mistakes(self) -> npt.NDArray[np.int64]:
        """The count of mistakes after every step; only for a run that kept its steps."""
        if self.rewards is None:
            raise ValueError("the run kept no steps: see mistake_curve()")
        counts: npt.NDArray[np.int64] = np.cumsum(self.rewards == -1, dtype=np.int64)
        return counts


def checkpoints(steps: int) -> npt.NDArray[np.intp]:
    """0 (before the first step), then 1, 2, 5, 10, 20, 50, ... below ``steps``, and ``steps``.

    Spaced evenly on a log scale, where learning curves are read: most of a
    learner's progress comes in its first hundred steps.
    """
    points = [0]
    scale = 1
    while scale < steps:
        points += [m * scale for m in (1, 2, 5) if m * scale < steps]
        scale *= 10
    return np.array(points + [steps], dtype=np.intp)


def run_agent(
    env: Environment, agent: Agent, steps: int, progress: Progress | None = None, **measuring: Any
) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int8], list[str]]:
    """Play ``steps`` answers of ``agent`` in ``env``, as ``play`` does, keeping every step.

    ``measuring`` is ``at`` and ``checkpoint`` of ``play``. Returns the actions, the
    rewards and the name of the animal of each step.
    """
    _, kept = play(env, agent, steps, progress, keep_steps=True, **measuring)
    assert kept is not None
    return kept


def play(
    env: Environment,
    agent: Agent,
    steps: int,
    progress: Progress | None = None,
    at: Sequence[int] = (),
    checkpoint: Callable[[int], None] | None = None,
    keep_steps: bool = False,
) -> tuple[Tally, tuple[npt.NDArray[np.int8], npt.NDArray[np.int8], list[str]] | None]:
    """Play ``steps`` answers of ``agent`` in ``env``.

    The first call of ``action`` only shows the first animal and is not a step.
    An answer that is not a label, or an exception of the agent's ``act`` or
    ``learn``, raises ``AgentFailed`` with the step.
    ``checkpoint(t)`` is called after step ``t`` for each ``t`` of ``at`` (0:
    before the first step). Returns the run's tally and, with ``keep_steps``,
    the actions, the rewards and the name of the animal of each step.
    """
    pending = sorted(at)[::-1]  # popped from the end, soonest first
    if checkpoint is not None and pending and pending[-1] == 0:
        checkpoint(pending.pop())
    kept = steps if keep_steps else 0
    actions = np.zeros(kept, dtype=np.int8)
    rewards = np.zeros(kept, dtype=np.int8)
    animals: list[str] = []
    points = curve_steps(steps)
    curve = np.zeros(len(points), dtype=np.int64)
    point, next_point = 0, int(points[0]) if len(points) else 0
    tail_from = max(0, steps - WINDOW)
    tail = np.zeros(steps - tail_from, dtype=np.int8)
    mistakes, last = 0, None
    _, x = env.action(0)
    every = 250
    for t in range(steps):
        if keep_steps:
            animals.append(str(env.name()))
        try:
            a = agent.act(x)
        except AGENT_ERRORS as err:
            raise AgentFailed.of(t + 1, "act", err) from None
        try:
            r, shown = env.action(a)
        except (ValueError, TypeError):
            raise AgentFailed(t + 1, f"act answered {reprlib.repr(a)}, not 1 or 0") from None
        try:
            agent.learn(x, a, r)
        except AGENT_ERRORS as err:
            raise AgentFailed.of(t + 1, "learn", err) from None
        if keep_steps:
            actions[t] = a
            rewards[t] = r
        if r == -1:
            mistakes, last = mistakes + 1, t + 1
        if t + 1 == next_point:
            curve[point] = mistakes
            point += 1
            next_point = int(points[point]) if point < len(points) else 0
        if t >= tail_from:
            tail[t - tail_from] = r
        x = shown
        if progress is not None and (t + 1) % every == 0:
            progress(every)
        if pending and pending[-1] == t + 1 and checkpoint is not None:
            checkpoint(pending.pop())
    if progress is not None and steps % every:
        progress(steps % every)
    tally = Tally(steps, mistakes, last, curve, tail)
    return tally, (actions, rewards, animals) if keep_steps else None


def run_one(
    concept: str,
    mode: str,
    agent: str | AgentFactory,
    steps: int,
    seed: int,
    monsters: bool = False,
    progress: Progress | None = None,
    heldout: HeldOut | None = None,
    keep_steps: bool = False,
) -> Run:
    """Seed numpy's global generator, build the environment and run ``agent`` in it.

    With ``keep_steps`` the run keeps every step's action, reward and animal.

    ``agent`` is a spec for ``agent_factory`` or a factory. With ``heldout``
    the agent's accuracy on it is measured at ``checkpoints(steps)``; the
    time that takes is left out of the run's seconds, and numpy's and
    Python's global generators are put back after each measurement, so that
    the run goes on as it would unmeasured.
    """
    np.random.seed(seed)
    world = zoo.MonsterZoo if monsters else zoo.Zoo
    env = world(concept, mode == "complete")
    learner = (agent_factory(agent) if isinstance(agent, str) else agent)(seed)
    points = checkpoints(steps) if heldout is not None else np.zeros(0, np.intp)
    accuracy: list[float] = []
    measuring = 0.0

    def measure(step: int) -> None:
        nonlocal measuring
        begin = time.perf_counter()
        if heldout is not None:
            # an agent may draw from the global generators while it answers: the
            # environment's draws that follow must not see the measuring
            state, own = np.random.get_state(), random.getstate()
            try:
                accuracy.append(heldout.accuracy(learner))
            except BadAnswer as err:
                raise AgentFailed(
                    step, f"act answered {reprlib.repr(err.answer)}, not 1 or 0 ({MEASURING})"
                ) from None
            except AGENT_ERRORS as err:
                failed = AgentFailed.of(step, "act", err)
                failed.message += f" ({MEASURING})"
                raise failed from None
            finally:
                np.random.set_state(state)
                random.setstate(own)
        measuring += time.perf_counter() - begin

    start = time.perf_counter()
    tally, kept = play(env, learner, steps, progress, points.tolist(), measure, keep_steps)
    seconds = time.perf_counter() - start - measuring
    actions, rewards, animals = kept if kept is not None else (None, None, None)
    return Run(
        concept,
        mode,
        str(getattr(learner, "name", type(learner).__name__)),
        actions,
        rewards,
        animals,
        seconds,
        "monsters" if monsters else "animals",
        points,
        np.array(accuracy, dtype=np.float64),
        seed,
        tally=tally,
    )


def parse_seeds(spec: str) -> list[int]:
    """The seeds of ``spec``: a seed (``7``), a list (``0,3,7``), a range (``0-99``) or a mix.

    ValueError, with the reason, for anything else: an empty item, a reversed
    range, a seed outside 0 to 2**32 - 1, or a seed given twice.
    """
    ranges: list[range] = []
    for item in spec.split(","):
        first, dash, last = item.strip().partition("-")
        try:
            low = int(first, 10)
            high = int(last, 10) if dash else low
        except ValueError:
            raise ValueError(
                f"{item.strip()!r} is not a seed or a range of seeds (such as 7, 0,3,7 or 0-99)"
            ) from None
        for seed in (low, high):
            if not 0 <= seed <= MAX_SEED:
                raise ValueError(f"seed {seed} is not between 0 and 2**32 - 1")
        if high < low:
            raise ValueError(f"the range {item.strip()} runs backwards")
        ranges.append(range(low, high + 1))
    if sum(map(len, ranges)) > MAX_SEEDS:
        raise ValueError(f"more than {MAX_SEEDS:,} seeds")
    seeds: list[int] = []
    seen: set[int] = set()
    for seed in (seed for each in ranges for seed in each):
        if seed in seen:
            raise ValueError(f"seed {seed} is given twice")
        seen.add(seed)
        seeds.append(seed)
    return seeds


def seeds_text(seeds: Sequence[int]) -> str:
    """``seeds`` the short way: ``0-29``, ``0,3,7``, ``0-9,20``."""
    parts: list[str] = []
    start = 0
    for i in range(1, len(seeds) + 1):
        if i == len(seeds) or seeds[i] != seeds[i - 1] + 1:
            low, high = seeds[start], seeds[i - 1]
            joint = "," if high == low + 1 else "-"
            parts.append(str(low) if low == high else f"{low}{joint}{high}")
            start = i
    return ",".join(parts)


@dataclass(frozen=True)
class Task:
    """One run of a study, by names only, so that it can be sent to another process.

    ``agent`` is a spec for ``agent_factory``: a worker makes the agent from
    it, importing the agent's module by its name. ``label`` names the agent
    in the tables (by default the agent's own name).
    """

    concept: str
    mode: str
    agent: str
    seed: int
    steps: int = DEFAULT_STEPS
    monsters: bool = False
    heldout: bool = True
    label: str = ""
    #: Whether the run keeps every step (for a per-step CSV).
    keep_steps: bool = False
    #: Seconds the run may take in the Python loop before it is given up, None: no limit.
    timeout: float | None = None

    @property
    def key(self) -> tuple[str, str, str, int]:
        """What tells this run from the others of its study: concept, mode, label, seed."""
        return (self.concept, self.mode, self.label, self.seed)

    def where(self) -> str:
        """The run in words: its agent, cell and seed."""
        name = self.label or self.agent
        spec = "" if self.label in ("", self.agent) else f" ({self.agent})"
        return f"{name}{spec} on {self.concept} {self.mode}, seed {self.seed}"


def plan(
    concepts: Sequence[str] = CONCEPTS,
    modes: Sequence[str] = MODES,
    agents: Sequence[str] | Mapping[str, str] = DEFAULT_AGENTS,
    seeds: Sequence[int] = (0,),
    steps: int = DEFAULT_STEPS,
    monsters: bool = False,
    heldout: bool = True,
    keep_steps: bool = False,
    timeout: float | None = None,
) -> list[Task]:
    """The runs of a study: every seed of every agent, mode and concept, in that nesting.

    ``agents`` are specs, or specs by their labels; with ``keep_steps`` every run keeps
    every step; ``timeout`` is each run's limit in seconds.
    """
    labelled = dict(agents) if isinstance(agents, Mapping) else {spec: spec for spec in agents}
    return [
        Task(concept, mode, spec, seed, steps, monsters, heldout, label, keep_steps, timeout)
        for concept in concepts
        for mode in modes
        for label, spec in labelled.items()
        for seed in seeds
    ]


@functools.cache
def _factory(spec: str) -> AgentFactory:
    return agent_factory(spec)


@functools.cache
def _held_out(concept: str, monsters: bool) -> HeldOut:
    return HeldOut(concept, monsters)


@functools.cache
def versions() -> dict[str, str]:
    """The versions of zoo, zoolab, numpy and Python in this process."""
    try:
        mine = importlib.metadata.version("zoo")
    except importlib.metadata.PackageNotFoundError:  # run from a source tree
        mine = "unknown"
    return {
        "zoo": mine,
        "zoolab": mine,
        "numpy": np.__version__,
        "python": platform.python_version(),
    }


class StudyError(Exception):
    """A run could not be done where it was sent: an agent whose module is missing there, or
    an agent that failed in its run.

    ``str()`` is one line; ``trace`` is the agent's own traceback, if any.
    Made of strings only, so that it comes back whole from a worker process.
    """

    def __init__(self, message: str, trace: str = "") -> None:
        super().__init__(message, trace)

    @property
    def trace(self) -> str:
        return str(self.args[1])

    def __str__(self) -> str:
        return str(self.args[0])


class AgentFailed(Exception):
    """An agent's answer was no label, or its ``act`` or ``learn`` raised, at ``step``."""

    def __init__(self, step: int, message: str, trace: str = "") -> None:
        super().__init__(step, message, trace)
        self.step, self.message, self.trace = step, message, trace

    @classmethod
    def of(cls, step: int, method: str, err: BaseException) -> AgentFailed:
        """The failure of ``err``, raised by the agent's ``method``, with the agent's frames."""
        tb = err.__traceback__
        own = tb.tb_next if tb is not None else None  # without the frame of the loop
        trace = "".join(traceback.format_exception(type(err), err, own))
        return cls(step, f"{method} raised {type(err).__name__}: {err}", trace)


# A run owns numpy's global generator from its seed to its end. Workers that run
# tasks on several threads of one process (as a Dask worker may) take turns here.
_GENERATOR = threading.Lock()


def in_worker() -> None:
    """Marks this process as a worker: an agent's KeyboardInterrupt fails its run only."""
    global AGENT_ERRORS
    AGENT_ERRORS = (Exception, SystemExit, KeyboardInterrupt)


class _TimedOut(BaseException):
    """Raised into a run that is past its time limit (no agent's ``except Exception``)."""


@contextlib.contextmanager
def _time_limit(seconds: float | None) -> Iterator[None]:
    """``_TimedOut`` raised in the block once it has taken ``seconds``.

    On the main thread an alarm signal does it, which also ends a sleep; on
    another thread (a cluster worker's) the exception is set on that thread,
    and lands at its next Python instruction.
    """
    if seconds is None:
        yield
        return
    if threading.current_thread() is threading.main_thread() and hasattr(signal, "setitimer"):

        def alarm(signum: int, frame: object) -> None:
            raise _TimedOut

        before = signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, before)
        return
    ident, lock, over = ctypes.c_ulong(threading.get_ident()), threading.Lock(), [False]

    def fire() -> None:
        with lock:
            if not over[0]:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ident, ctypes.py_object(_TimedOut))

    timer = threading.Timer(seconds, fire)
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        with lock:
            over[0] = True
            timer.cancel()
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ident, None)  # one not yet landed


def run_task(task: Task, progress: Progress | None = None) -> Run:
    """Run ``task`` in this process; the work that a worker process does.

    StudyError, naming the agent, cell, seed and step, when the agent cannot
    be made here or fails in its run, or naming the run when it took longer
    than ``task.timeout`` in the Python loop.
    """
    try:
        factory = _factory(task.agent)
    except ValueError as err:
        raise StudyError(str(err)) from None
    from zoolab import native  # which imports this module

    made = native.plan(task) if native.chosen_loop() != "python" else None
    if made is not None:
        with _GENERATOR:
            return native.run_one(task, made)
    tests = _held_out(task.concept, task.monsters) if task.heldout else None
    with _GENERATOR:
        try:
            with _time_limit(task.timeout):
                run = run_one(
                    task.concept,
                    task.mode,
                    factory,
                    task.steps,
                    task.seed,
                    task.monsters,
                    progress,
                    tests,
                    task.keep_steps,
                )
        except _TimedOut:
            raise StudyError(
                f"the run of {task.where()} took longer than its limit of {task.timeout:g} "
                f"second{'' if task.timeout == 1 else 's'} (--run-timeout)"
            ) from None
        except AgentFailed as err:
            where = f"{task.where()}, step {err.step}"
            raise StudyError(f"agent {where}: {err.message}", err.trace) from None
        except ValueError as err:  # the agent could not be made for this seed
            raise StudyError(str(err)) from None
    if task.label:
        run.agent = task.label
    run.spec = task.agent
    run.versions = versions()
    return run


def run_study(
    concepts: Sequence[str] = CONCEPTS,
    modes: Sequence[str] = MODES,
    agents: Sequence[str] | Mapping[str, AgentFactory] = DEFAULT_AGENTS,
    steps: int = DEFAULT_STEPS,
    seeds: Sequence[int] = (0,),
    monsters: bool = False,
    progress: Progress | None = None,
    started: Callable[[str, str, str], None] | None = None,
    heldout: bool = True,
    keep_steps: bool = False,
) -> list[Run]:
    """One run per concept, mode, agent and seed, in this process.

    ``agents`` are specs for ``agent_factory``, or factories by the name that
    ``started`` is told. The global generator is seeded before each
    environment is built, so all agents meet the same animals as far as their
    answers allow. ``seeds`` are the seeds of each cell. The generator's
    state from before the study is restored afterwards.
    With ``heldout`` every run measures the agent's held-out accuracy; with ``keep_steps``
    every run keeps every step. The seeds of a batched learner's spec (``zoolab.batched``)
    step together, giving the same runs.
    """
    factories = (
        dict(agents)
        if isinstance(agents, Mapping)
        else {spec: agent_factory(spec) for spec in agents}
    )
    seeds = list(seeds)
    from zoolab import batched  # which imports this module

    together = set() if isinstance(agents, Mapping) else set(filter(batched.together, agents))
    state = np.random.get_state()
    runs: list[Run] = []
    try:
        for concept in concepts:
            tests = _held_out(concept, monsters) if heldout else None
            for mode in modes:
                for label, factory in factories.items():
                    if label in together:  # a batched learner: the cell's seeds step together
                        if started is not None:
                            started(concept, mode, label)
                        cell = [
                            Task(concept, mode, label, s, steps, monsters, heldout) for s in seeds
                        ]
                        runs += batched.run_cell(cell, progress)
                        continue
                    for each in seeds:
                        if started is not None:
                            seed_note = f" seed {each}" if len(seeds) > 1 else ""
                            started(concept, mode, label + seed_note)
                        runs.append(
                            run_one(
                                concept,
                                mode,
                                factory,
                                steps,
                                each,
                                monsters,
                                progress,
                                tests,
                                keep_steps,
                            )
                        )
    finally:
        np.random.set_state(state)
    return runs


@functools.cache
def t_quantile(p: float, df: int) -> float:
    """The ``p`` quantile of Student's t distribution with ``df`` degrees of freedom."""
    if not 0.0 < p < 1.0 or df < 1:
        raise ValueError("need 0 < p < 1 and df >= 1")
    if p < 0.5:
        return -t_quantile(1.0 - p, df)
    low, high = 0.0, 1.0
    while _t_cdf(high, df) < p:
        low, high = high, 2.0 * high
    for _ in range(200):  # bisection to the last bit
        middle = 0.5 * (low + high)
        if middle in (low, high):
            break
        if _t_cdf(middle, df) < p:
            low = middle
        else:
            high = middle
    return 0.5 * (low + high)


def _t_cdf(t: float, df: int) -> float:
    """P(T <= t) for t >= 0: 1 - I_x(df/2, 1/2) / 2 with x = df / (df + t**2)."""
    return 1.0 - 0.5 * _beta_regularized(df / (df + t * t), 0.5 * df, 0.5)


def _beta_regularized(x: float, a: float, b: float) -> float:
    """The regularized incomplete beta function I_x(a, b), by its continued fraction."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    if x > (a + 1.0) / (a + b + 2.0):  # the fraction converges fast on this side only
        return 1.0 - _beta_regularized(1.0 - x, b, a)
    log_front = a * math.log(x) + b * math.log1p(-x) - math.lgamma(a) - math.lgamma(b)
    front = math.exp(log_front + math.lgamma(a + b)) / a
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    result = d
    for m in range(1, 500):  # modified Lentz
        for numerator in (
            m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
            -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1)),
        ):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            result *= c * d
        if abs(c * d - 1.0) < 1e-16:
            break
    return front * result


def mean_interval(values: Sequence[float], level: float = LEVEL) -> tuple[float, float, float]:
    """The mean of ``values`` and its ``level`` confidence interval (Student's t).

    mean -/+ t * s / sqrt(n), with s the sample standard deviation and t the
    quantile of the t distribution with n - 1 degrees of freedom. With a
    single value the interval is not defined: both ends are NaN.
    """
    n = len(values)
    if n == 0:
        raise ValueError("no values")
    mean = math.fsum(values) / n
    if n == 1:
        return mean, math.nan, math.nan
    s = math.sqrt(math.fsum((v - mean) ** 2 for v in values) / (n - 1))
    half = t_quantile(0.5 + level / 2.0, n - 1) * s / math.sqrt(n)
    return mean, mean - half, mean + half


def band(
    curves: Sequence[npt.NDArray[Any]], level: float = LEVEL
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The mean of equally long ``curves`` at each point, and its interval as ``mean_interval``."""
    stack = np.asarray(curves, dtype=np.float64)
    mean: npt.NDArray[np.float64] = stack.mean(axis=0)
    n = len(stack)
    if n < 2:
        return mean, mean.copy(), mean.copy()
    half = t_quantile(0.5 + level / 2.0, n - 1) * stack.std(axis=0, ddof=1) / math.sqrt(n)
    return mean, mean - half, mean + half


def cells(runs: Iterable[Run]) -> list[list[Run]]:
    """The runs grouped by concept, mode and agent, in their order of appearance."""
    groups: dict[tuple[str, str, str], list[Run]] = {}
    for run in runs:
        groups.setdefault((run.concept, run.mode, run.agent), []).append(run)
    return list(groups.values())


def _layout(lines: Sequence[Sequence[str]], left: int) -> str:
    """Lines of cells in columns: the first ``left`` left-aligned, the rest right-aligned."""
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    out = []
    for line in lines:
        cells = [
            cell.ljust(w) if i < left else cell.rjust(w)
            for i, (cell, w) in enumerate(zip(line, widths, strict=True))
        ]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def summary_table(runs: Iterable[Run], window: int = WINDOW) -> str:
    """The runs as a plain-text table: one line per run, or per cell over several seeds.

    The rate is taken over the last ``window`` steps, or over all steps of the
    shortest run when that is shorter, and the header says which. "accuracy"
    is the final held-out accuracy. When a cell (concept, mode, agent) has
    runs from more than one seed, every line is a cell: see ``seeds_table``.
    """
    runs = list(runs)
    window = min([window] + [run.steps for run in runs if run.steps])
    groups = cells(runs)
    if any(len(group) > 1 for group in groups):
        return seeds_table(groups, window)
    header = (
        "concept",
        "mode",
        "agent",
        "mistakes",
        f"rate last {window}",
        "last mistake",
        "accuracy",
        "steps/s",
    )
    lines = [header]
    for run in runs:
        last = run.last_mistake
        accuracy = run.final_accuracy
        lines.append(
            (
                run.concept,
                run.mode,
                run.agent,
                str(run.mistakes),
                f"{run.recent_rate(window):.4f}",
                "-" if last is None else str(last),
                "-" if accuracy is None else f"{accuracy:.3f}",
                f"{run.steps_per_second:,.0f}",
            )
        )
    return _layout(lines, 3)


def _interval(values: Sequence[float], digits: int, low: float, high: float) -> str:
    """The 95% interval of the mean of ``values`` as ``low..high``, cut to [low, high]."""
    _, start, end = mean_interval(values)
    if math.isnan(start):
        return "-"
    return f"{max(start, low):.{digits}f}..{min(end, high):.{digits}f}"


def seeds_table(groups: Sequence[Sequence[Run]], window: int = WINDOW) -> str:
    """One line per cell of runs from several seeds.

    "mistakes" is the mean over the seeds and the "95% interval" after it its
    interval (``mean_interval``, the lower end no less than 0, "-" for a
    single seed); "rate" and "accuracy" are means too, each followed by its
    interval (cut to 0..1); "last mistake" is the latest of any seed and
    steps/s is the cell's steps over its seconds.
    """
    interval = f"{LEVEL:.0%} interval"
    header = (
        "concept",
        "mode",
        "agent",
        "seeds",
        "mistakes",
        interval,
        f"rate last {window}",
        interval,
        "last mistake",
        "accuracy",
        interval,
        "steps/s",
    )
    lines = [header]
    for group in groups:
        first = group[0]
        mistakes = [float(run.mistakes) for run in group]
        rates = [run.recent_rate(window) for run in group]
        lasts = [run.last_mistake for run in group if run.last_mistake is not None]
        accuracies = [a for a in (run.final_accuracy for run in group) if a is not None]
        seconds = math.fsum(run.seconds for run in group)
        steps = sum(run.steps for run in group)
        lines.append(
            (
                first.concept,
                first.mode,
                first.agent,
                str(len(group)),
                f"{math.fsum(mistakes) / len(mistakes):.1f}",
                _interval(mistakes, 1, 0.0, math.inf),
                f"{np.mean(rates):.4f}",
                _interval(rates, 4, 0.0, 1.0),
                str(max(lasts)) if lasts else "-",
                f"{np.mean(accuracies):.3f}" if accuracies else "-",
                _interval(accuracies, 3, 0.0, 1.0) if accuracies else "-",
                f"{steps / seconds if seconds > 0 else float('inf'):,.0f}",
            )
        )
    return _layout(lines, 3)


def write_csv(runs: Iterable[Run], stream: TextIO) -> None:
    """One row per step of every run, under a header of ``CSV_COLUMNS``.

    ValueError for a run that kept no steps.
    """
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for run in runs:
        writer.writerows(_step_rows(run))


def _step_rows(run: Run) -> Iterator[tuple[Any, ...]]:
    if run.actions is None or run.rewards is None or run.animals is None:
        raise ValueError(f"{run.concept} {run.mode} {run.agent} seed {run.seed} kept no steps")
    steps = zip(run.actions.tolist(), run.rewards.tolist(), run.animals, strict=True)
    for t, (a, r, animal) in enumerate(steps, 1):
        yield (run.concept, run.mode, run.agent, run.seed, t, a, r, animal, run.spec)


RunKey = tuple[str, str, str, int]


class StepRows:
    """A per-step CSV of runs in a fixed order, written as the runs come in any order.

    A run's rows are written as soon as every run before it is written; a run
    that comes early waits in a spool file, not in memory, so a caller may let
    go of each run's steps once ``add`` returns. The stream ends with
    ``finish``, which writes the rest in order, asking ``fetch(key)`` for the
    runs that never came (made by another study into a store).
    """

    def __init__(
        self,
        stream: TextIO,
        order: Sequence[RunKey],
        fetch: Callable[[RunKey], Run] | None = None,
        spool_dir: str | None = None,
    ) -> None:
        self._stream = stream
        self._writer = csv.writer(stream, lineterminator="\n")
        self._order = list(order)
        self._next = 0
        self.fetch = fetch
        self._finishing = False
        self._spool_dir = spool_dir
        self._spool: IO[bytes] | None = None
        self._spooled: dict[RunKey, tuple[int, int]] = {}  # key: (offset, length in bytes)
        self._waiting = set(self._order)
        self._writer.writerow(CSV_COLUMNS)
        self._catch_up()

    def add(self, run: Run) -> None:
        key = (run.concept, run.mode, run.agent, run.seed)
        if key not in self._waiting:
            return
        if key == self._order[self._next]:
            self._writer.writerows(_step_rows(run))
            self._waiting.discard(key)
            self._next += 1
            self._catch_up()
        elif key not in self._spooled:
            self._hold(key, run)

    def finish(self) -> None:
        """Writes every run not yet written, in order, and ends the stream's use here."""
        self._finishing = True
        self._catch_up()
        self.close()

    def close(self) -> None:
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def _hold(self, key: RunKey, run: Run) -> None:
        if self._spool is None:
            self._spool = tempfile.TemporaryFile(dir=self._spool_dir)
        self._spool.seek(0, io.SEEK_END)
        start = self._spool.tell()
        text = io.TextIOWrapper(self._spool, encoding="utf-8", newline="")
        try:
            csv.writer(text, lineterminator="\n").writerows(_step_rows(run))
            text.flush()
        finally:
            text.detach()
        self._spooled[key] = (start, self._spool.tell() - start)

    def _catch_up(self) -> None:
        while self._next < len(self._order):
            key = self._order[self._next]
            held = self._spooled.pop(key, None)
            if held is not None:
                self._copy(*held)
            elif self._finishing and self.fetch is not None:
                self._writer.writerows(_step_rows(self.fetch(key)))
            else:
                return
            self._waiting.discard(key)
            self._next += 1

    def _copy(self, start: int, length: int) -> None:
        assert self._spool is not None
        self._spool.seek(start)
        text = codecs.getincrementaldecoder("utf-8")()
        while length > 0:
            chunk = self._spool.read(min(length, 1 << 20))
            length -= len(chunk)
            self._stream.write(text.decode(chunk, final=length <= 0 or not chunk))
            if not chunk:
                break


def write_summary_csv(runs: Iterable[Run], stream: TextIO, window: int = WINDOW) -> None:
    """One row per run, under a header of ``SUMMARY_COLUMNS``.

    No last mistake, or no accuracy measured, is empty. The rate is taken
    over the last ``rate_window`` steps, as in ``summary_table``; accuracy is
    the final held-out accuracy, to the last bit.
    """
    runs = list(runs)
    window = min([window] + [run.steps for run in runs if run.steps])
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(SUMMARY_COLUMNS)
    for run in runs:
        last = run.last_mistake
        accuracy = run.final_accuracy
        writer.writerow(
            (
                run.concept,
                run.mode,
                run.agent,
                run.seed,
                run.mistakes,
                "" if last is None else last,
                run.steps,
                f"{run.seconds:.6f}",
                window,
                repr(run.recent_rate(window)),
                "" if accuracy is None else repr(accuracy),
                run.spec,
            )
        )


def write_accuracy_csv(runs: Iterable[Run], stream: TextIO) -> None:
    """One row per checkpoint of every run: the held-out accuracy after that step."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(ACCURACY_COLUMNS)
    for run in runs:
        for step, accuracy in zip(run.checkpoints.tolist(), run.accuracy.tolist(), strict=True):
            writer.writerow(
                (run.concept, run.mode, run.agent, run.seed, step, repr(accuracy), run.spec)
            )
