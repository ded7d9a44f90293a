"""Running agents in the zoo environments and summing up the runs."""

from __future__ import annotations

import csv
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Protocol, Sequence, TextIO

import numpy as np
import numpy.typing as npt

import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]
from zoolab.agents import Agent, Observation, make_agent

CONCEPTS: tuple[str, ...] = ("shellfish", "mammal", "vertebrate", "pet")
MODES: tuple[str, ...] = ("complete", "incomplete")
DEFAULT_AGENTS: tuple[str, ...] = ("elimination", "halving", "random")
DEFAULT_STEPS = 5000
WINDOW = 1000
CSV_COLUMNS: tuple[str, ...] = ("concept", "mode", "agent", "step", "action", "reward", "animal")

#: Called with a number of steps just done.
Progress = Callable[[int], None]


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
    def steps_per_second(self) -> float:
        return self.steps / self.seconds if self.seconds > 0 else float("inf")

    def cumulative_mistakes(self) -> npt.NDArray[np.int64]:
        counts: npt.NDArray[np.int64] = np.cumsum(self.rewards == -1, dtype=np.int64)
        return counts


def run_agent(
    env: Environment, agent: Agent, steps: int, progress: Optional[Progress] = None
) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int8], list[str]]:
    """Play ``steps`` answers of ``agent`` in ``env``.

    The first call of ``action`` only shows the first animal and is not a step.
    Returns the actions, the rewards and the name of the animal of each step.
    """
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
    if progress is not None and steps % every:
        progress(steps % every)
    return actions, rewards, animals


def run_one(
    concept: str,
    mode: str,
    agent: str,
    steps: int,
    seed: int,
    monsters: bool = False,
    progress: Optional[Progress] = None,
) -> Run:
    """Seed numpy's global generator, build the environment and run ``agent`` in it."""
    np.random.seed(seed)
    world = zoo.MonsterZoo if monsters else zoo.Zoo
    env = world(concept, mode == "complete")
    learner = make_agent(agent, seed)
    start = time.perf_counter()
    actions, rewards, animals = run_agent(env, learner, steps, progress)
    seconds = time.perf_counter() - start
    return Run(
        concept,
        mode,
        learner.name,
        actions,
        rewards,
        animals,
        seconds,
        "monsters" if monsters else "animals",
    )


def run_study(
    concepts: Sequence[str] = CONCEPTS,
    modes: Sequence[str] = MODES,
    agents: Sequence[str] = DEFAULT_AGENTS,
    steps: int = DEFAULT_STEPS,
    seed: int = 0,
    monsters: bool = False,
    progress: Optional[Progress] = None,
    started: Optional[Callable[[str, str, str], None]] = None,
) -> list[Run]:
    """One run per concept, mode and agent, each from the same seed.

    The global generator is seeded before each environment is built, so all
    agents meet the same animals as far as their answers allow. Its state from
    before the study is restored afterwards.
    """
    state = np.random.get_state()
    runs: list[Run] = []
    try:
        for concept in concepts:
            for mode in modes:
                for agent in agents:
                    if started is not None:
                        started(concept, mode, agent)
                    runs.append(run_one(concept, mode, agent, steps, seed, monsters, progress))
    finally:
        np.random.set_state(state)
    return runs


def summary_table(runs: Iterable[Run], window: int = WINDOW) -> str:
    """The runs as a plain-text table, one line per run."""
    header = (
        "concept",
        "mode",
        "agent",
        "mistakes",
        f"rate last {window}",
        "last mistake",
        "steps/s",
    )
    lines = [header]
    for run in runs:
        last = run.last_mistake
        lines.append(
            (
                run.concept,
                run.mode,
                run.agent,
                str(run.mistakes),
                f"{run.recent_rate(window):.4f}",
                "-" if last is None else str(last),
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
