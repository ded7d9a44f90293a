"""What a study store holds, in words: its cells and their seeds, what made it, and when.

``describe`` is the text of ``zoolab info STORE``: the study's settings and the
file's size; each cell (concept, mode, agent) with the seeds it holds and the
seeds that other cells of the study hold and it does not, and its runs'
seconds; each agent's spec and the hash of its code; and each command that
added to the store, with its start, end, host, versions and runs.
"""

from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from typing import Any

from zoolab.store import Store
from zoolab.study import _layout, seeds_text


def _when(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def _versions(found: Mapping[str, str]) -> str:
    names = {"zoolab": "zoolab", "zoo": "zoo", "numpy": "numpy", "python": "Python"}
    names |= {"river": "river"}
    return ", ".join(f"{names.get(k, k)} {v}" for k, v in found.items())


def _cells(store: Store) -> tuple[list[tuple[str, ...]], set[int], float]:
    """A line per cell (concept, mode, agent, seeds, missing, runs, seconds), all the seeds
    of the study, and the seconds of all its runs."""
    cells: dict[tuple[str, str, str], dict[int, float]] = {}
    for run in store.runs():
        cells.setdefault((run.concept, run.mode, run.agent), {})[run.seed] = run.seconds
    seeds = {seed for done in cells.values() for seed in done}
    lines: list[tuple[str, ...]] = [
        ("concept", "mode", "agent", "seeds", "missing", "runs", "seconds")
    ]
    for (concept, mode, agent), done in cells.items():
        missing = sorted(seeds - set(done))
        lines.append(
            (
                concept,
                mode,
                agent,
                seeds_text(sorted(done)),
                seeds_text(missing) if missing else "-",
                str(len(done)),
                f"{sum(done.values()):.2f}",
            )
        )
    return lines, seeds, sum(sum(done.values()) for done in cells.values())


def _sessions(sessions: Sequence[Mapping[str, Any]]) -> list[str]:
    lines = []
    for session in sessions:
        ended = session["ended"]
        took = "not ended" if ended is None else f"{ended - session['started']:.1f} s"
        lines.append(
            f"  {_when(session['started'])} ({took}) on {session['host']}, "
            f"{session['runs']} runs: {session['command']}"
        )
        lines.append(f"    {_versions(session['versions'])}")
    return lines


def describe(store: Store) -> str:
    """The text of ``zoolab info`` for ``store``."""
    settings = store.settings()
    world = "monsters" if settings.get("world") == "monsters" else "real animals"
    measuring = "measured" if settings.get("heldout") != "no" else "not measured"
    size = sum(
        os.path.getsize(store.path + end)
        for end in ("", "-wal")
        if os.path.exists(store.path + end)
    )
    lines, seeds, seconds = _cells(store)
    sessions = store.sessions()
    runs = sum(int(line[5]) for line in lines[1:])
    out = [
        f"{store.path}: {size:,} bytes, {runs} runs of {len(lines) - 1} cells over "
        f"{len(seeds)} seeds",
        f"{world}, {settings.get('steps')} steps per run, held-out accuracy {measuring}",
    ]
    if len(lines) > 1:
        out.append(_layout(lines, 5))
    out.append("agents (label, spec, code):")
    agents = [(f"  {label}", spec, code or "-") for label, spec, code in store.agents()]
    if agents:
        out.append(_layout(agents, 3))
    commands = sum(s["ended"] - s["started"] for s in sessions if s["ended"] is not None)
    out.append(f"time spent: {seconds:.2f} s in runs, {commands:.1f} s in {len(sessions)} commands")
    if sessions:
        out.append("commands:")
        out += _sessions(sessions)
    return "\n".join(out)
