"""A study's runs as tables to take elsewhere: CSV files, or Parquet through pandas and pyarrow.

Three tables: ``runs`` (a row per run: its cell, seed, spec, steps, mistakes,
last mistake, final held-out accuracy and seconds), ``curves`` (a row per run
and point of its curves: the count of mistakes after each step that the run
keeps, and the held-out accuracy at each checkpoint) and ``bands`` (the curves
of each cell as the plots draw them: at each point the mean over the seeds and
its 95% interval, cut to what the curve can take). Parquet needs the
``export`` extra.
"""

from __future__ import annotations

import csv
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

from zoolab.study import Run, band, cells

FORMATS: tuple[str, ...] = ("csv", "parquet")
PARQUET_MISSING = 'Parquet needs pandas and pyarrow: pip install ".[export]" in the checkout of zoo'
RUN_COLUMNS = (
    "concept",
    "mode",
    "agent",
    "seed",
    "spec",
    "steps",
    "mistakes",
    "last_mistake",
    "accuracy",
    "seconds",
)
CURVE_COLUMNS = ("concept", "mode", "agent", "seed", "curve", "step", "value")
BAND_COLUMNS = ("concept", "mode", "agent", "curve", "step", "seeds", "mean", "low", "high")

#: The curves of a run, by their names, with the values that they can take.
_CURVES: dict[str, tuple[Callable[[Run], tuple[Any, Any]], tuple[float, float]]] = {
    "mistakes": (lambda run: run.mistake_curve(), (0.0, np.inf)),
    "accuracy": (lambda run: (run.checkpoints, run.accuracy), (0.0, 1.0)),
}


def _runs(runs: Sequence[Run]) -> Iterator[tuple[Any, ...]]:
    # each column is the run's attribute of that name, the accuracy its final one
    names = [name if name != "accuracy" else "final_accuracy" for name in RUN_COLUMNS]
    for run in runs:
        yield tuple(getattr(run, name) for name in names)


def _curves(runs: Sequence[Run]) -> Iterator[tuple[Any, ...]]:
    for run in runs:
        for name, (curve, _) in _CURVES.items():
            steps, values = curve(run)
            for step, value in zip(steps.tolist(), values.tolist(), strict=True):
                yield (run.concept, run.mode, run.agent, run.seed, name, step, value)


def _bands(runs: Sequence[Run]) -> Iterator[tuple[Any, ...]]:
    for group in cells(runs):
        first = group[0]
        for name, (curve, limits) in _CURVES.items():
            steps = curve(first)[0]
            if not len(steps):
                continue
            mean, low, high = band([curve(run)[1] for run in group])
            low, high = np.clip(low, *limits), np.clip(high, *limits)
            for row in zip(steps.tolist(), mean.tolist(), low.tolist(), high.tolist(), strict=True):
                step, *values = row
                yield (first.concept, first.mode, first.agent, name, step, len(group), *values)


def tables(runs: Sequence[Run]) -> dict[str, tuple[tuple[str, ...], list[tuple[Any, ...]]]]:
    """The three tables of ``runs`` by their names: columns and rows."""
    return {
        "runs": (RUN_COLUMNS, list(_runs(runs))),
        "curves": (CURVE_COLUMNS, list(_curves(runs))),
        "bands": (BAND_COLUMNS, list(_bands(runs))),
    }


def parquet_writer() -> Any:
    """pandas, where it and pyarrow can be imported; ValueError naming the extra if not."""
    try:
        import pandas  # type: ignore[import-untyped,import-not-found,unused-ignore]
        import pyarrow  # type: ignore[import-untyped,import-not-found,unused-ignore]  # noqa: F401
    except ImportError:
        raise ValueError(PARQUET_MISSING) from None
    return pandas


def write(columns: Sequence[str], rows: list[tuple[Any, ...]], path: str, format: str) -> None:
    """One table to ``path``: CSV (empty cells for None) or Parquet."""
    if format == "parquet":
        pandas = parquet_writer()
        pandas.DataFrame(rows, columns=list(columns)).to_parquet(path, index=False)
        return
    with open(path, "w", newline="", encoding="utf-8") as stream:
        out = csv.writer(stream)
        out.writerow(columns)
        out.writerows(rows)
