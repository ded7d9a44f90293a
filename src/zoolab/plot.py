"""Learning curves of a study: cumulative mistakes against steps.

Needs matplotlib (the ``lab`` extra). Figures are drawn with the Agg canvas
and never touch pyplot's global state.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Sequence, Union

from zoolab.study import Run

if TYPE_CHECKING:
    from matplotlib.figure import Figure

MISSING = "matplotlib is not installed; pip install 'zoo[lab]'"


def panels(runs: Sequence[Run]) -> list[tuple[str, str]]:
    """The (concept, mode) pairs of the runs, in their order of appearance."""
    seen: dict[tuple[str, str], None] = {}
    for run in runs:
        seen.setdefault((run.concept, run.mode), None)
    return list(seen)


def curves_figure(runs: Sequence[Run]) -> Figure:
    """One panel per concept (rows) and mode (columns), one line per agent."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    pairs = panels(runs)
    concepts = list(dict.fromkeys(c for c, _ in pairs))
    modes = list(dict.fromkeys(m for _, m in pairs))
    # constrained_layout rather than layout=: matplotlib 3.5 has only the former
    fig = Figure(figsize=(5.0 * len(modes), 3.2 * len(concepts)), constrained_layout=True)
    FigureCanvasAgg(fig)
    axes = {}
    for concept, mode in pairs:
        ax = fig.add_subplot(
            len(concepts), len(modes), concepts.index(concept) * len(modes) + modes.index(mode) + 1
        )
        ax.set_title(f"{concept}, {mode}")
        ax.set_xlabel("step")
        ax.set_ylabel("cumulative mistakes")
        # symlog keeps a learner's dozen mistakes visible next to a baseline's thousands
        ax.set_yscale("symlog", linthresh=10)
        ax.grid(True, alpha=0.3)
        axes[concept, mode] = ax
    top: dict[tuple[str, str], int] = {}
    styles = ["-", "--", ":", "-."]  # so that equal curves stay apart
    for run in runs:
        ax = axes[run.concept, run.mode]
        style = styles[len(ax.get_lines()) % len(styles)]
        ax.plot(range(1, run.steps + 1), run.cumulative_mistakes(), style, label=run.agent)
        top[run.concept, run.mode] = max(top.get((run.concept, run.mode), 0), run.mistakes)
    for key, ax in axes.items():
        ax.set_ylim(0, max(12.0, 1.6 * top[key]))
    if axes:
        # agents come in the same order, so take the same colours, in every panel
        next(iter(axes.values())).legend(loc="upper left", fontsize="small")
    if runs:
        world = "real animals" if runs[0].world == "animals" else "monsters"
        fig.suptitle(f"Cumulative mistakes ({world})")
    return fig


def save_curves(runs: Sequence[Run], path: Union[str, os.PathLike[str]]) -> None:
    """Write the curves of ``runs`` to ``path`` as a PNG image."""
    curves_figure(runs).savefig(path, format="png", dpi=100)


def available() -> bool:
    """Whether matplotlib can be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True
