"""Running agents in the zoo environments and summing up the runs."""

from __future__ import annotations

import csv
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Mapping, Optional, Protocol, Sequence, TextIO, Union

import numpy as np
import numpy.typing as npt

import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]
from zoolab.agents import Agent, Observation, agent_factory
from zoolab.heldout import HeldOut

CONCEPTS: tuple[str, ...] = ("shellfish", "mammal", "vertebrate", "pet")
MODES: tuple[str, ...] = ("complete", "incomplete")
DEFAULT_AGENTS: tuple[str, ...] = ("elimination", "halving", "random")
DEFAULT_STEPS = 5000
WINDOW = 1000
CSV_COLUMNS: tuple[str, ...] = ("concept", "mode", "agent", "step", "action", "reward", "animal")

#: Called with a number of steps just done.
Progress = Callable[[int], None]
#: Makes a new agent from the seed of the run.
AgentFactory = Callable[[int], Agent]


class Environment(Protocol):
    """What a run needs of an environment."""

    def action(self, y: int) -> tuple[int, Observation]: ...

    def name(self) -> Optional[str]: ...


@dataclass
class Run:
    """One agent's run in one environment: what it answered and earned per step."""

    concept: str
    mode: str
    agent: str
    actions: npt.NDArray[np.int8]
    rewards: npt.NDArray[np.int8]
    animals: list[str]
    seconds: float = 0.0
    world: str = "animals"
    #: Steps after which the held-out accuracy was measured (0: before the first).
    checkpoints: npt.NDArray[np.intp] = field(default_factory=lambda: np.zeros(0, np.intp))
    accuracy: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    mistake_steps: npt.NDArray[np.intp] = field(init=False, repr=False)

    def __post_init__(self) -> None:
        self.mistake_steps = np.flatnonzero(self.rewards == -1) + 1

    @property
    def steps(self) -> int:
        return len(self.rewards)

    @property
    def mistakes(self) -> int:
        """Number of rewards of -1."""
        return len(self.mistake_steps)

    def recent_rate(self, window: int = WINDOW) -> float:
        """Share of mistakes among the last ``window`` steps."""
        tail = self.rewards[-window:]
        return float(np.mean(tail == -1)) if len(tail) else 0.0

    @property
    def last_mistake(self) -> Optional[int]:
        """Step (counted from 1) of the last mistake, None without mistakes."""
        return int(self.mistake_steps[-1]) if self.mistakes else None

    @property
    def final_accuracy(self) -> Optional[float]:
        """Held-out accuracy at the end of the run, None if it was not measured."""
        return float(self.accuracy[-1]) if len(self.accuracy) else None

    @property
    def steps_per_second(self) -> float:
        return self.steps / self.seconds if self.seconds > 0 else float("inf")

    def cumulative_mistakes(self) -> npt.NDArray[np.int64]:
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
    env: Environment,
    agent: Agent,
    steps: int,
    progress: Optional[Progress] = None,
    at: Sequence[int] = (),
    checkpoint: Optional[Callable[[int], None]] = None,
) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int8], list[str]]:
    """Play ``steps`` answers of ``agent`` in ``env``.

    The first call of ``action`` only shows the first animal and is not a step.
    ``checkpoint(t)`` is called after step ``t`` for each ``t`` of ``at`` (0:
    before the first step). Returns the actions, the rewards and the name of
    the animal of each step.
    """
    pending = sorted(at)[::-1]  # popped from the end, soonest first
    if checkpoint is not None and pending and pending[-1] == 0:
        checkpoint(pending.pop())
    actions = np.zeros(steps, dtype=np.int8)
    rewards = np.zeros(steps, dtype=np.int8)
    animals: list[str] = []
    _, x = env.action(0)
    every = 250
    for t in range(steps):
        animals.append(str(env.name()))
        a = agent.act(x)
        r, shown = env.action(a)
        agent.learn(x, a, r)
        actions[t] = a
        rewards[t] = r
        x = shown
        if progress is not None and (t + 1) % every == 0:
            progress(every)
        if pending and pending[-1] == t + 1 and checkpoint is not None:
            checkpoint(pending.pop())
    if progress is not None and steps % every:
        progress(steps % every)
    return actions, rewards, animals


def run_one(
    concept: str,
    mode: str,
    agent: Union[str, AgentFactory],
    steps: int,
    seed: int,
    monsters: bool = False,
    progress: Optional[Progress] = None,
    heldout: Optional[HeldOut] = None,
) -> Run:
    """Seed numpy's global generator, build the environment and run ``agent`` in it.

    ``agent`` is a spec for ``agent_factory`` or a factory. With ``heldout``
    the agent's accuracy on it is measured at ``checkpoints(steps)``; the
    time that takes is left out of the run's seconds.
    """
    np.random.seed(seed)
    world = zoo.MonsterZoo if monsters else zoo.Zoo
    env = world(concept, mode == "complete")
    learner = (agent_factory(agent) if isinstance(agent, str) else agent)(seed)
    points = checkpoints(steps) if heldout is not None else np.zeros(0, np.intp)
    accuracy: list[float] = []
    measuring = 0.0

    def measure(_: int) -> None:
        nonlocal measuring
        begin = time.perf_counter()
        if heldout is not None:
            accuracy.append(heldout.accuracy(learner))
        measuring += time.perf_counter() - begin

    start = time.perf_counter()
    actions, rewards, animals = run_agent(env, learner, steps, progress, points.tolist(), measure)
    seconds = time.perf_counter() - start - measuring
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
    )


def run_study(
    concepts: Sequence[str] = CONCEPTS,
    modes: Sequence[str] = MODES,
    agents: Union[Sequence[str], Mapping[str, AgentFactory]] = DEFAULT_AGENTS,
    steps: int = DEFAULT_STEPS,
    seed: int = 0,
    monsters: bool = False,
    progress: Optional[Progress] = None,
    started: Optional[Callable[[str, str, str], None]] = None,
    heldout: bool = True,
) -> list[Run]:
    """One run per concept, mode and agent, each from the same seed.

    ``agents`` are specs for ``agent_factory``, or factories by the name that
    ``started`` is told. The global generator is seeded before each
    environment is built, so all agents meet the same animals as far as their
    answers allow. Its state from before the study is restored afterwards.
    With ``heldout`` every run measures the agent's held-out accuracy.
    """
    factories = dict(agents) if isinstance(agents, Mapping) else {
        spec: agent_factory(spec) for spec in agents
    }
    state = np.random.get_state()
    runs: list[Run] = []
    try:
        for concept in concepts:
            tests = HeldOut(concept, monsters) if heldout else None
            for mode in modes:
                for label, factory in factories.items():
                    if started is not None:
                        started(concept, mode, label)
                    runs.append(
                        run_one(concept, mode, factory, steps, seed, monsters, progress, tests)
                    )
    finally:
        np.random.set_state(state)
    return runs


def summary_table(runs: Iterable[Run], window: int = WINDOW) -> str:
    """The runs as a plain-text table, one line per run.

    The rate is taken over the last ``window`` steps, or over all steps of the
    shortest run when that is shorter, and the header says which. "accuracy"
    is the final held-out accuracy.
    """
    runs = list(runs)
    window = min([window] + [run.steps for run in runs if run.steps])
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
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    left = 3  # text columns are left-aligned, numbers right-aligned
    out = []
    for line in lines:
        cells = [
            cell.ljust(w) if i < left else cell.rjust(w)
            for i, (cell, w) in enumerate(zip(line, widths))
        ]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def write_csv(runs: Iterable[Run], stream: TextIO) -> None:
    """One row per step of every run, under a header of ``CSV_COLUMNS``."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for run in runs:
        for t, (a, r, animal) in enumerate(zip(run.actions, run.rewards, run.animals), 1):
            writer.writerow((run.concept, run.mode, run.agent, t, int(a), int(r), animal))
