"""Two agents compared seed by seed: the paired differences of their runs.

On the same seed two agents meet the same animals as far as their answers
allow, so their runs pair up. For each concept and mode the table gives the
mean difference A - B over the seeds that both ran, its 95% interval and the
p-value of a paired t-test, for the mistakes and for the final held-out
accuracy. The statistics are scipy's (the ``stats`` extra).
"""

from __future__ import annotations

import csv
import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from zoolab.store import MAGIC, Store, StoreError
from zoolab.study import LEVEL, _layout

SCIPY_MISSING = 'zoolab compare needs scipy: pip install ".[stats]" in the checkout of zoo'


@dataclass(frozen=True)
class Record:
    """What a comparison needs of a run."""

    concept: str
    mode: str
    label: str
    seed: int
    mistakes: int
    accuracy: float | None


def scipy_stats() -> Any:
    """scipy.stats; ValueError naming the extra without it."""
    try:
        import scipy.stats  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise ValueError(SCIPY_MISSING) from None
    return scipy.stats


def load(source: str) -> list[Record]:
    """The runs of a study store or of a summary CSV file; ValueError for anything else."""
    try:
        with open(source, "rb") as stream:
            head = stream.read(len(MAGIC))
    except OSError as err:
        raise ValueError(f"cannot read {source}: {err.strerror or err}") from None
    if head == MAGIC:
        try:
            with Store.existing(source) as store:
                return [
                    Record(
                        run.concept, run.mode, run.agent, run.seed, run.mistakes, run.final_accuracy
                    )
                    for run in store.runs()
                ]
        except StoreError as err:
            raise ValueError(str(err)) from None
    return _from_csv(source)


def _from_csv(source: str) -> list[Record]:
    try:
        with open(source, newline="", encoding="utf-8") as stream:
            rows = list(csv.DictReader(stream))
    except (OSError, UnicodeDecodeError, csv.Error) as err:
        raise ValueError(f"cannot read {source}: {err}") from None
    needed = {"concept", "mode", "agent", "seed", "mistakes"}
    if not rows or not needed <= set(rows[0]):
        raise ValueError(
            f"{source} is neither a study store nor a summary CSV (from --summary-csv)"
        )
    records = []
    for number, row in enumerate(rows, 2):
        try:
            accuracy = row.get("accuracy") or None
            records.append(
                Record(
                    row["concept"],
                    row["mode"],
                    row["agent"],
                    int(row["seed"]),
                    int(row["mistakes"]),
                    None if accuracy is None else float(accuracy),
                )
            )
        except (TypeError, ValueError):
            raise ValueError(f"{source}, line {number}: not a row of a summary CSV") from None
    return records


def _paired(stats: Any, a: Sequence[float], b: Sequence[float]) -> tuple[str, str, str]:
    """Mean difference a - b, its interval and the p-value of the paired t-test, as text."""
    diff = np.subtract(a, b, dtype=np.float64)
    mean = f"{diff.mean():+.3f}" if len(diff) else "-"
    if len(diff) < 2:
        return mean, "-", "-"
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # no spread (all differences equal): no test
        result = stats.ttest_rel(a, b)
        low, high = result.confidence_interval(LEVEL)
    p = float(result.pvalue)
    if math.isnan(p):
        same = bool(np.all(diff == diff[0]))
        return mean, (f"{diff[0]:+.3f}..{diff[0]:+.3f}" if same else "-"), "-"
    return mean, f"{low:+.3f}..{high:+.3f}", f"{p:.3g}"


def _label(given: str, labels: Sequence[str]) -> str:
    """The label of ``labels`` that ``given`` names: itself, or the one equal but for case."""
    if given in labels:
        return given
    alike = [label for label in labels if label.casefold() == given.casefold()]
    if len(alike) == 1:
        return alike[0]
    raise ValueError(f"no agent labelled {given} (labels: {', '.join(labels)})")


def table(records: Sequence[Record], first: str, second: str, stats: Any) -> str:
    """The comparison of the agents labelled ``first`` and ``second``, cell by cell."""
    labels = list(dict.fromkeys(record.label for record in records))
    first, second = _label(first, labels), _label(second, labels)
    if first == second:
        raise ValueError("compare two different agents")
    runs: dict[tuple[str, str, str], dict[int, Record]] = {}
    for record in records:
        runs.setdefault((record.concept, record.mode, record.label), {})[record.seed] = record
    cells = list(dict.fromkeys((r.concept, r.mode) for r in records))
    interval = f"{LEVEL:.0%} interval"
    lines: list[tuple[str, ...]] = [
        (
            "concept",
            "mode",
            "seeds",
            f"mistakes {first}",
            f"mistakes {second}",
            "difference",
            interval,
            "p",
            "accuracy difference",
            interval,
            "p",
        )
    ]
    for concept, mode in cells:
        a_runs = runs.get((concept, mode, first), {})
        b_runs = runs.get((concept, mode, second), {})
        seeds = [seed for seed in a_runs if seed in b_runs]
        if not seeds:
            continue
        a = [a_runs[s].mistakes for s in seeds]
        b = [b_runs[s].mistakes for s in seeds]
        accuracy = [(a_runs[s].accuracy, b_runs[s].accuracy) for s in seeds]
        if all(x is not None and y is not None for x, y in accuracy):
            acc = _paired(stats, [x for x, _ in accuracy], [y for _, y in accuracy])  # type: ignore[misc]
        else:
            acc = ("-", "-", "-")
        lines.append(
            (
                concept,
                mode,
                str(len(seeds)),
                f"{np.mean(a):.1f}",
                f"{np.mean(b):.1f}",
                *_paired(stats, a, b),
                *acc,
            )
        )
    if len(lines) == 1:
        raise ValueError(f"{first} and {second} share no seed of any concept and mode")
    title = f"{first} - {second}, paired over the seeds that both ran (p: paired t-test)"
    return title + "\n" + _layout(lines, 2)
