"""Agents compared seed by seed: the paired differences of their runs.

On the same seed two agents meet the same animals as far as their answers
allow, so their runs pair up. For each concept and mode the table gives the
mean difference A - B over the seeds that both ran, its 95% interval and the
p-value of a paired t-test (or of Wilcoxon's signed-rank test), for the
mistakes and for the final held-out accuracy. Over more than two agents (all
pairs, or each against a baseline) each line also gives the paired effect size
d_z (the mean difference over the differences' standard deviation) and the
p-value after Holm's correction over the comparisons of its concept and mode.
The statistics are scipy's (the ``stats`` extra).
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


#: The tests that ``--test`` names, and how the tables' titles name them.
TESTS = {"ttest": "paired t-test", "wilcoxon": "Wilcoxon signed-rank test"}


def _p_value(stats: Any, a: Sequence[float], b: Sequence[float], test: str) -> float:
    """The p-value of ``test`` for the pairs; NaN where it has none (no spread, all zero)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if test == "ttest":
            return float(stats.ttest_rel(a, b).pvalue)
        if not np.any(np.subtract(a, b)):
            return math.nan
        # zsplit: the many zero differences of counts are ranked, half on each side
        return float(stats.wilcoxon(a, b, zero_method="zsplit").pvalue)


def _paired(
    stats: Any, a: Sequence[float], b: Sequence[float], test: str = "ttest"
) -> tuple[str, str, str]:
    """Mean difference a - b, its interval and the p-value of ``test``, as text."""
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
    if test != "ttest":
        p = _p_value(stats, a, b, test)
    return mean, f"{low:+.3f}..{high:+.3f}", "-" if math.isnan(p) else f"{p:.3g}"


def effect_size(a: Sequence[float], b: Sequence[float]) -> float:
    """d_z: the mean difference a - b over the standard deviation of the differences (NaN
    for fewer than two pairs or no spread)."""
    diff = np.subtract(a, b, dtype=np.float64)
    if len(diff) < 2:
        return math.nan
    spread = float(np.std(diff, ddof=1))
    return float(diff.mean()) / spread if spread > 0 else math.nan


def holm(pvalues: Sequence[float]) -> list[float]:
    """Holm's step-down adjustment of ``pvalues`` (NaN stays NaN and counts for nothing)."""
    known = sorted((p, i) for i, p in enumerate(pvalues) if not math.isnan(p))
    adjusted = [math.nan] * len(pvalues)
    running = 0.0
    for rank, (p, i) in enumerate(known):
        running = max(running, min(1.0, (len(known) - rank) * p))
        adjusted[i] = running
    return adjusted


def _label(given: str, labels: Sequence[str]) -> str:
    """The label of ``labels`` that ``given`` names: itself, or the one equal but for case."""
    if given in labels:
        return given
    alike = [label for label in labels if label.casefold() == given.casefold()]
    if len(alike) == 1:
        return alike[0]
    raise ValueError(f"no agent labelled {given} (labels: {', '.join(labels)})")


def _by_cell(
    records: Sequence[Record],
) -> tuple[dict[tuple[str, str, str], dict[int, Record]], list[tuple[str, str]]]:
    """The records by concept, mode and label, then seed; and the cells in their order."""
    runs: dict[tuple[str, str, str], dict[int, Record]] = {}
    for record in records:
        runs.setdefault((record.concept, record.mode, record.label), {})[record.seed] = record
    return runs, list(dict.fromkeys((r.concept, r.mode) for r in records))


def table(
    records: Sequence[Record], first: str, second: str, stats: Any, test: str = "ttest"
) -> str:
    """The comparison of the agents labelled ``first`` and ``second``, cell by cell."""
    labels = list(dict.fromkeys(record.label for record in records))
    first, second = _label(first, labels), _label(second, labels)
    if first == second:
        raise ValueError("compare two different agents")
    runs, cells = _by_cell(records)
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
            acc = _paired(stats, [x for x, _ in accuracy], [y for _, y in accuracy], test)  # type: ignore[misc]
        else:
            acc = ("-", "-", "-")
        lines.append(
            (
                concept,
                mode,
                str(len(seeds)),
                f"{np.mean(a):.1f}",
                f"{np.mean(b):.1f}",
                *_paired(stats, a, b, test),
                *acc,
            )
        )
    if len(lines) == 1:
        raise ValueError(f"{first} and {second} share no seed of any concept and mode")
    title = f"{first} - {second}, paired over the seeds that both ran (p: {TESTS[test]})"
    return title + "\n" + _layout(lines, 2)


def _pairs(
    labels: Sequence[str], chosen: Sequence[str], baseline: str | None
) -> list[tuple[str, str]]:
    named = list(dict.fromkeys(_label(given, labels) for given in chosen))
    if baseline is None:
        if len(named) < 2:
            raise ValueError("compare two different agents")
        return [(a, b) for i, a in enumerate(named) for b in named[i + 1 :]]
    base = _label(baseline, labels)
    others = [label for label in named if label != base]
    if not others:
        raise ValueError(f"compare another agent with the baseline {base}")
    return [(label, base) for label in others]


def _formatted(value: float, form: str) -> str:
    return "-" if math.isnan(value) else format(value, form)


def many(
    records: Sequence[Record],
    chosen: Sequence[str],
    stats: Any,
    baseline: str | None = None,
    test: str = "ttest",
) -> str:
    """The comparisons of the agents ``chosen`` (labels), all pairs or each against
    ``baseline``: a line per concept, mode and pair, with d_z and Holm's p-values."""
    labels = list(dict.fromkeys(record.label for record in records))
    pairs = _pairs(labels, chosen, baseline)
    runs, cells = _by_cell(records)
    interval = f"{LEVEL:.0%} interval"
    header = "concept|mode|A|B|seeds|mistakes A|mistakes B|difference|{}|d_z|p|Holm p|"
    header += "accuracy difference|d_z|p|Holm p"
    lines: list[tuple[str, ...]] = [tuple(header.format(interval).split("|"))]
    for concept, mode in cells:
        found = []
        for a_label, b_label in pairs:
            a_runs = runs.get((concept, mode, a_label), {})
            b_runs = runs.get((concept, mode, b_label), {})
            seeds = [seed for seed in a_runs if seed in b_runs]
            if seeds:
                found.append(
                    (a_label, b_label, [a_runs[s] for s in seeds], [b_runs[s] for s in seeds])
                )
        tested = []
        for _, _, a, b in found:
            x, y = [r.mistakes for r in a], [r.mistakes for r in b]
            both = all(r.accuracy is not None for r in (*a, *b))
            u = [float(r.accuracy) for r in a] if both else []  # type: ignore[arg-type]
            v = [float(r.accuracy) for r in b] if both else []  # type: ignore[arg-type]
            tested.append(
                (
                    x,
                    y,
                    u,
                    v,
                    _p_value(stats, x, y, test) if len(x) > 1 else math.nan,
                    _p_value(stats, u, v, test) if len(u) > 1 else math.nan,
                )
            )
        mistakes_holm = holm([t[4] for t in tested])
        accuracy_holm = holm([t[5] for t in tested])
        for (a_label, b_label, _, _), (x, y, u, v, p, q), hp, hq in zip(
            found, tested, mistakes_holm, accuracy_holm, strict=True
        ):
            mean, spread, _ = _paired(stats, x, y)
            lines.append(
                (
                    concept,
                    mode,
                    a_label,
                    b_label,
                    str(len(x)),
                    f"{np.mean(x):.1f}",
                    f"{np.mean(y):.1f}",
                    mean,
                    spread,
                    _formatted(effect_size(x, y), "+.2f"),
                    _formatted(p, ".3g"),
                    _formatted(hp, ".3g"),
                    _paired(stats, u, v)[0] if u else "-",
                    _formatted(effect_size(u, v), "+.2f") if u else "-",
                    _formatted(q, ".3g"),
                    _formatted(hq, ".3g"),
                )
            )
    if len(lines) == 1:
        raise ValueError("the agents share no seed of any concept and mode")
    against = "each agent - the baseline" if baseline is not None else "all pairs A - B"
    title = (
        f"{against}, paired over the seeds that both ran (p: {TESTS[test]}; Holm p: Holm's "
        "correction over the comparisons of each concept and mode; d_z: mean difference / "
        "standard deviation of the differences)"
    )
    return title + "\n" + _layout(lines, 4)
