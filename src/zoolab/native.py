"""The native run loop: whole runs of a built-in agent in a built-in world, stepped in C++.

A run is native when its agent is one of the built-in learners with settings that the
compiled twins take, its world is zoo's own ``Zoo`` or ``MonsterZoo``, and zoo draws from
numpy's own global generator: the run then makes, step for step, the answers, rewards,
animals and held-out accuracies that the Python path makes, and many runs go on at once
on threads. Every other run takes the Python path. ``ZOOLAB_LOOP`` (or ``zoolab run
--loop``) chooses: ``auto`` (the default), ``native`` (every run native, refusing a study
that has a run which cannot be) or ``python`` (every run in Python).
"""

from __future__ import annotations

import concurrent.futures
import functools
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

from zoolab import _fast
from zoolab.agents import AGENTS, parse_spec
from zoolab.study import WINDOW, Run, Tally, Task, _held_out, checkpoints, curve_steps, versions
from zoolab.worlds import native_world

LOOP_VARIABLE = "ZOOLAB_LOOP"
LOOPS: tuple[str, ...] = ("auto", "native", "python")
#: The learners by their kind in the compiled module, with the names the Python classes give.
KINDS = {"elimination": 0, "halving": 1, "winnow": 2, "random": 3, "constant": 4}
NAMES = ("Elimination", "Halving", "Winnow", "Random", "Constant")
#: Runs per call of the compiled loop, per thread: what a call holds before its runs are made.
RUNS_PER_THREAD = 4

_ATTRIBUTES = tuple(zoo.ZooData.attributes)
_FEATURES = 2 * len(_ATTRIBUTES)


def chosen_loop() -> str:
    """The loop that ``ZOOLAB_LOOP`` chooses; ValueError for a value that names none."""
    value = os.environ.get(LOOP_VARIABLE, "").strip().lower() or "auto"
    if value not in LOOPS:
        raise ValueError(f"{LOOP_VARIABLE}={value!r}: choose from {', '.join(LOOPS)}")
    return value


def _number(value: Any) -> bool:
    return type(value) in (int, float)


def learner(spec: str) -> tuple[int, int, float, float, int] | None:
    """The compiled twin of the agent of ``spec`` (kind, k, alpha, threshold, label), or None.

    ``spec`` has been checked (``agent_factory`` made an agent of it).
    """
    parsed = parse_spec(spec)
    if parsed.target not in AGENTS:
        return None
    settings = dict(parsed.settings)
    kind = KINDS[parsed.target]
    allowed = {"halving": {"k"}, "winnow": {"alpha", "threshold"}, "constant": {"label"}}
    if not settings.keys() <= allowed.get(parsed.target, set()):
        return None
    k = settings.get("k", 3)
    if type(k) is not int or not 0 <= k:
        return None
    alpha = settings.get("alpha", 2.0)
    threshold = settings.get("threshold")
    threshold = _FEATURES if threshold is None else threshold
    label = settings.get("label", 0)
    if not (_number(alpha) and _number(threshold) and type(label) in (int, bool, float)):
        return None
    return kind, k, float(alpha), float(threshold), int(label)


def _genuine_draws() -> bool:
    """Whether zoo draws from numpy's own global RandomState on an MT19937."""
    state = getattr(np.random.mtrand, "_rand", None)
    if zoo.np is not np or type(state) is not np.random.RandomState:
        return False
    if type(state._bit_generator) is not np.random.MT19937:
        return False
    if getattr(np.random, "seed", None) is not getattr(np.random.mtrand, "seed", None):
        return False
    return all(
        getattr(np.random, name, None) == getattr(state, name) for name in ("choice", "random")
    )


@functools.cache
def _heldout(concept: str, monsters: bool) -> tuple[bytes, bytes]:
    """The held-out animals as feature masks (uint64) and their labels (int8), as bytes."""
    tests = _held_out(concept, monsters)
    index = {name: 2 * i for i, name in enumerate(_ATTRIBUTES)}
    masks = np.zeros(len(tests.animals), dtype=np.uint64)
    for row, animal in enumerate(tests.animals):
        mask = 0
        for key, value in animal.items():
            if key in index and value in (0, 1):
                mask |= 1 << (index[key] + int(value))
        masks[row] = mask
    return masks.tobytes(), np.ascontiguousarray(tests.labels, np.int8).tobytes()


def plan(task: Task) -> tuple[Any, ...] | None:
    """What the compiled loop takes for ``task``, or None when it takes the Python path."""
    twin = learner(task.agent)
    if twin is None or not _genuine_draws() or not 0 <= task.seed <= 2**32 - 1:
        return None
    world = (zoo.MonsterZoo if task.monsters else zoo.Zoo)(task.concept, task.mode == "complete")
    read = native_world(world, task.monsters, _ATTRIBUTES)
    if read is None:
        return None
    points = tuple(checkpoints(task.steps).tolist()) if task.heldout else ()
    features, labels = _heldout(task.concept, task.monsters) if task.heldout else (None, None)
    curve, keep = _curve(task.steps), task.keep_steps
    return (read, *twin, task.seed, task.steps, points, features, labels, curve, WINDOW, keep)


@functools.lru_cache(maxsize=16)
def _curve(steps: int) -> bytes:
    """The steps of the mistake curve, as bytes of int64, for the compiled loop."""
    return np.ascontiguousarray(curve_steps(steps), "=i8").tobytes()


def split(tasks: Sequence[Task]) -> tuple[list[tuple[Task, tuple[Any, ...]]], list[Task]]:
    """The tasks that run natively (each with its plan) and the others, as the loop chosen says.

    ValueError when ``native`` is chosen and a task cannot run natively.
    """
    loop = chosen_loop()
    if loop == "python":
        return [], list(tasks)
    native: list[tuple[Task, tuple[Any, ...]]] = []
    others: list[Task] = []
    for task in tasks:
        made = plan(task)
        if made is None:
            if loop == "native":
                raise ValueError(
                    f"{LOOP_VARIABLE}=native: agent {task.agent!r} on {task.concept} {task.mode} "
                    "has no native run (only the built-in agents in the built-in worlds do)"
                )
            others.append(task)
        else:
            native.append((task, made))
    return native, others


def _run(task: Task, record: tuple[Any, ...]) -> Run:
    mistakes, last, curve, tail, accuracy, seconds, _, actions, rewards, animals = record
    kind = KINDS[parse_spec(task.agent).target]
    tally = Tally(
        task.steps,
        mistakes,
        last,
        np.frombuffer(curve, "=i8").astype(np.int64),
        np.frombuffer(tail, np.int8).copy(),
    )
    run = Run(
        task.concept,
        task.mode,
        task.label or NAMES[kind],
        None if actions is None else np.frombuffer(actions, np.int8).copy(),
        None if rewards is None else np.frombuffer(rewards, np.int8).copy(),
        animals,
        seconds,
        "monsters" if task.monsters else "animals",
        checkpoints(task.steps) if task.heldout else np.zeros(0, np.intp),
        np.array(accuracy, dtype=np.float64),
        task.seed,
        tally=tally,
    )
    run.spec = task.agent
    run.versions = versions()
    return run


def run_one(task: Task, made: tuple[Any, ...]) -> Run:
    """``task`` run natively, leaving numpy's global generator as the Python path leaves it."""
    record = _fast.run_many([made], 1)[0]
    key, pos = record[6]
    np.random.set_state(("MT19937", np.frombuffer(key, np.uint32), pos, 0, 0.0))
    return _run(task, record)


def run_all(
    native: Sequence[tuple[Task, tuple[Any, ...]]], threads: int, finished: Callable[[Run], None]
) -> None:
    """Every native task on ``threads`` threads of this process; ``finished`` told of each run.

    The runs go in groups: while one group's runs are made into ``Run`` objects here, the
    next group steps on the threads (the GIL let go).
    """
    size = max(1, threads) * RUNS_PER_THREAD
    groups = [native[start : start + size] for start in range(0, len(native), size)]
    if not groups:
        return

    def step(group: Sequence[tuple[Task, tuple[Any, ...]]]) -> Any:
        return ahead.submit(_fast.run_many, [made for _, made in group], threads)

    with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="zoolab-native") as ahead:
        pending = step(groups[0])
        for i, group in enumerate(groups):
            records = pending.result()
            if i + 1 < len(groups):
                pending = step(groups[i + 1])
            for (task, _), record in zip(group, records, strict=True):
                finished(_run(task, record))
