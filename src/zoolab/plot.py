"""Figures of a study: cumulative mistakes and held-out accuracy against steps.

Runs of one agent in one panel from several seeds make one curve, their mean,
inside a band: the 95% interval of the mean at each step.

Needs matplotlib (the ``lab`` extra). Figures are drawn with the Agg canvas
and never touch pyplot's global state.
"""

from __future__ import annotations

import functools
import importlib.util
import mmap
import os
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

from zoolab import forked, parallel
from zoolab.heldout import majority
from zoolab.study import Run, band, cells, seeds_text

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

MISSING = "matplotlib is not installed (pip install matplotlib)"

Path = Union[str, "os.PathLike[str]"]

# Equal curves must stay apart: each agent's line is thinner than the one
# drawn before it, so it shows inside it, and carries markers of its own shape
# at places of its own along the curve.
_WIDTHS = (4.0, 2.6, 1.5, 0.9)
_MARKERS = ("o", "s", "^", "D", "v", "P")
_SPACING = 0.12  # of the axes' diagonal, between two markers of one line
_DPI = 100


def panels(runs: Sequence[Run]) -> list[tuple[str, str]]:
    """The (concept, mode) pairs of the runs, in their order of appearance."""
    seen: dict[tuple[str, str], None] = {}
    for run in runs:
        seen.setdefault((run.concept, run.mode), None)
    return list(seen)


def file_format(path: Path) -> str:
    """The image format that the extension of ``path`` names (PNG without one).

    ValueError for an extension that matplotlib cannot write.
    """
    extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    if extension in ("", "png"):  # the Agg canvas always writes PNG: no need to import it here
        return "png"
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    known = FigureCanvasAgg.get_supported_filetypes()
    if extension not in known:
        raise ValueError(
            f"{os.fspath(path)}: cannot write a .{extension} image "
            f"(extensions: {', '.join(sorted(known))})"
        )
    return extension


def _grid(runs: Sequence[Run], title: str) -> tuple[Figure, dict[tuple[str, str], Axes]]:
    """A figure with one panel per concept (rows) and mode (columns)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    pairs = panels(runs)
    concepts = list(dict.fromkeys(c for c, _ in pairs))
    modes = list(dict.fromkeys(m for _, m in pairs))
    fig = Figure(figsize=(5.0 * len(modes), 3.2 * len(concepts) + 0.6))
    FigureCanvasAgg(fig)
    axes = {}
    for concept, mode in pairs:
        ax = fig.add_subplot(
            len(concepts), len(modes), concepts.index(concept) * len(modes) + modes.index(mode) + 1
        )
        # a title at a fixed height: placing it by itself measures every tick of the
        # panel at every draw, for ticks that never reach above the panel here
        ax.set_title(f"{concept}, {mode}", y=1.0)
        ax.set_xlabel("step")
        # most learning happens in the first hundred steps: a log scale, with 0 kept
        ax.set_xscale("symlog", linthresh=1, linscale=0.5)
        ax.xaxis.set_major_formatter("{x:.0f}")
        ax.grid(True, which="major", alpha=0.4)
        ax.grid(True, which="minor", alpha=0.12)
        axes[concept, mode] = ax
    if runs:
        world = "real animals" if runs[0].world == "animals" else "monsters"
        seeds = sorted({run.seed for run in runs})
        which = f"seed {seeds[0]}" if len(seeds) == 1 else f"seeds {seeds_text(seeds)}"
        steps = max(run.steps for run in runs)
        spread = f"; mean and 95% interval over {len(seeds)} seeds" if len(seeds) > 1 else ""
        fig.suptitle(f"{title} ({world}, {steps:,} steps, {which}{spread})")
    return fig, axes


def _draw(
    fig: Figure,
    axes: dict[tuple[str, str], Axes],
    runs: Sequence[Run],
    curve: Callable[[Run], tuple[npt.NDArray[Any], npt.NDArray[Any]]],
    limits: tuple[float, float],
) -> None:
    """One line per agent in its panel (the mean over its seeds, in its band); one legend.

    A band is cut to ``limits``, the values that a curve can take.
    """
    agents = list(dict.fromkeys(run.agent for run in runs))
    for group in cells(runs):
        first = group[0]
        i = agents.index(first.agent)
        x, _ = curve(first)
        y, low, high = band([curve(run)[1] for run in group])
        ax = axes[first.concept, first.mode]
        color = f"C{i % 10}"
        if len(group) > 1:
            low, high = np.clip(low, *limits), np.clip(high, *limits)
            ax.fill_between(x, low, high, color=color, alpha=0.18, linewidth=0, zorder=1)
        ax.plot(
            x,
            y,
            color=color,
            linewidth=_WIDTHS[min(i, len(_WIDTHS) - 1)],
            alpha=0.85,
            marker=_MARKERS[i % len(_MARKERS)],
            markersize=5,
            markevery=(_SPACING * (i + 0.5) / len(agents), _SPACING),
            label=first.agent,
            zorder=2 + i,
        )
    _legend(fig, axes)


def _legend(fig: Figure, axes: dict[tuple[str, str], Axes]) -> None:
    """One legend for the figure, below the panels, made anew."""
    fig.legends.clear()
    if axes:
        # agents come in the same order, so take the same colours, in every panel
        handles, labels = next(iter(axes.values())).get_legend_handles_labels()
        fig.legend(handles, labels, loc="outside lower center", ncols=max(1, len(labels)))


def _text_box(
    fig: Figure, text: str, size: Any, rotation: float = 0.0
) -> tuple[float, float, float]:
    """Width, height and height above the baseline, in inches, of ``text`` at font ``size``."""
    from matplotlib.text import Text

    probe = Text(0, 0, text, fontsize=size, rotation=rotation, verticalalignment="baseline")
    probe.set_figure(fig)
    box = probe.get_window_extent(_renderer(fig))
    return box.width / fig.dpi, box.height / fig.dpi, box.y1 / fig.dpi


def _renderer(fig: Figure) -> Any:
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = fig.canvas
    assert isinstance(canvas, FigureCanvasAgg)
    return canvas.get_renderer()  # type: ignore[no-untyped-call,unused-ignore]


def _cell(ax: Axes) -> tuple[int, int, int, int]:
    """Row and column of the panel ``ax``, and the rows and columns of its grid."""
    spec = ax.get_subplotspec()
    assert spec is not None
    grid = spec.get_gridspec()
    return spec.rowspan.start, spec.colspan.start, grid.nrows, grid.ncols


def _tick_labels(ax: Axes, axis: str) -> list[str]:
    """The major tick labels that ``axis`` ("x" or "y") of ``ax`` shows."""
    which = ax.xaxis if axis == "x" else ax.yaxis
    low, high = sorted(ax.get_xlim() if axis == "x" else ax.get_ylim())
    locs = [v for v in which.get_major_locator()() if low <= v <= high]
    return [t for t in which.get_major_formatter().format_ticks(locs) if t]


def _lay_out(fig: Figure, axes: dict[tuple[str, str], Axes]) -> None:
    """Place the panels, title and legend as a constrained layout would, without solving one.

    The constrained layout measures every tick of every panel, twice, and took
    more time than drawing; the panels here carry the same few texts, so their
    margins follow from measuring those texts alone.
    """
    from matplotlib import rcParams

    if not axes:
        return
    pad = 3 / 72  # inches, around each panel and each text of the figure
    width, height = fig.get_size_inches()
    _, _, rows, cols = _cell(next(iter(axes.values())))
    inner_w = max(pad, 0.01 * width / cols)  # half of 2% of the figure between two panels
    inner_h = max(pad, 0.01 * height / rows)
    points = 1 / 72
    tick_x = (rcParams["xtick.major.size"] + rcParams["xtick.major.pad"]) * points
    tick_y = (rcParams["ytick.major.size"] + rcParams["ytick.major.pad"]) * points
    label_pad = rcParams["axes.labelpad"] * points
    left = right = 0.0
    below = above = 0.0
    for ax in axes.values():
        ylabel = _text_box(fig, ax.get_ylabel(), rcParams["axes.labelsize"], 90)[0]
        widest = max(
            (_text_box(fig, t, rcParams["ytick.labelsize"])[0] for t in _tick_labels(ax, "y")),
            default=0.0,
        )
        left = max(left, ylabel + label_pad + tick_y + widest)
        xlabel = _text_box(fig, ax.get_xlabel(), rcParams["axes.labelsize"])[1]
        xticks = _text_box(fig, "0", rcParams["xtick.labelsize"])[1]
        below = max(below, xticks + tick_x + label_pad + xlabel)
        # a title stands on its baseline, its descent inside the pad below it
        title = _text_box(fig, ax.get_title(), rcParams["axes.titlesize"])[2]
        above = max(above, title + rcParams["axes.titlepad"] * points)
    top = pad
    heading = getattr(fig, "_suptitle", None)  # a public getter came after matplotlib 3.7
    if heading is not None:
        top = _text_box(fig, heading.get_text(), rcParams["figure.titlesize"])[1] + 2 * pad
        heading.set_position((0.5, 1 - pad / height))
    bottom = 0.0
    for legend in fig.legends:
        box = legend.get_window_extent(_renderer(fig))
        bottom = max(bottom, box.height / fig.dpi + 2 * pad)
    # every panel gets the margins of the widest: equal panels, as in a grid
    margins_w = cols * (left + right) + 2 * pad + 2 * (cols - 1) * inner_w
    margins_h = top + bottom + rows * (below + above) + 2 * pad + 2 * (rows - 1) * inner_h
    panel_w = (width - margins_w) / cols
    panel_h = (height - margins_h) / rows
    for ax in axes.values():
        row, col, _, _ = _cell(ax)
        x0 = pad + col * (left + right + panel_w + 2 * inner_w) + left
        y1 = height - top - pad - row * (above + below + panel_h + 2 * inner_h) - above
        ax.set_position((x0 / width, (y1 - panel_h) / height, panel_w / width, panel_h / height))


def _readable_counts(ax: Axes, top: int) -> None:
    """A log scale for counts that shows 0 and tells 5 from 7 as well as 500 from 2000."""
    from matplotlib.ticker import FixedLocator, NullFormatter

    ax.set_yscale("symlog", linthresh=1, linscale=0.4)
    high = max(12.0, 1.5 * top)
    ax.set_ylim(-0.1, high)
    decades = [10**e for e in range(0, len(str(max(top, 1))) + 1)]
    # only ticks in view: each one out of it is made at every draw, and never shown
    major = [0] + [m * d for d in decades for m in (1, 2, 5) if m * d <= high]
    ax.yaxis.set_major_locator(FixedLocator(major))
    ax.yaxis.set_minor_locator(
        FixedLocator([m * d for d in decades for m in range(1, 10) if m * d <= high])
    )
    ax.yaxis.set_minor_formatter(NullFormatter())
    ax.yaxis.set_major_formatter("{x:.0f}")


def curves_figure(runs: Sequence[Run]) -> Figure:
    """Cumulative mistakes: one panel per concept and mode, one line per agent."""
    fig, axes = _grid(runs, "Cumulative mistakes")
    _draw(
        fig,
        axes,
        runs,
        lambda run: run.mistake_curve(),
        (0.0, np.inf),
    )
    for key, ax in axes.items():
        ax.set_ylabel("cumulative mistakes")
        _readable_counts(ax, max(run.mistakes for run in runs if (run.concept, run.mode) == key))
    _lay_out(fig, axes)
    return fig


def accuracy_figure(runs: Sequence[Run]) -> Figure:
    """Held-out accuracy at the checkpoints of each run, laid out as ``curves_figure``."""
    from matplotlib.ticker import FixedLocator

    fig, axes = _grid(runs, "Held-out accuracy")
    _draw(fig, axes, runs, lambda run: (run.checkpoints, run.accuracy), (0.0, 1.0))
    monsters = bool(runs) and runs[0].world == "monsters"
    for (concept, _), ax in axes.items():  # under the agents' lines, last in the legend
        baseline = majority(concept, monsters)[1]
        ax.axhline(
            baseline, color="0.45", linestyle="--", linewidth=1.0, label="majority class", zorder=1
        )
    _legend(fig, axes)
    for ax in axes.values():
        ax.set_ylabel("accuracy")
        ax.set_ylim(-0.02, 1.02)
        # locators, not set_yticks: ticks are made at the draw, by the child drawing the panel
        ax.yaxis.set_major_locator(FixedLocator(np.linspace(0.0, 1.0, 6).tolist()))
        ax.yaxis.set_minor_locator(FixedLocator(np.linspace(0.0, 1.0, 21).tolist()))
    _lay_out(fig, axes)
    return fig


def save_curves(
    runs: Sequence[Run], path: Path, format: str = "png", *, split: bool = False
) -> None:
    """Write the mistake curves of ``runs`` to ``path``, as an image in ``format``; ``split``
    as ``save_figure`` takes it."""
    save_figure(curves_figure(runs), path, format, split=split)


def save_accuracy(
    runs: Sequence[Run], path: Path, format: str = "png", *, split: bool = False
) -> None:
    """Write the held-out accuracy curves of ``runs`` to ``path``, in ``format``; ``split``
    as ``save_figure`` takes it."""
    save_figure(accuracy_figure(runs), path, format, split=split)


def save_figure(fig: Figure, path: Path, format: str, *, split: bool = False) -> None:
    """``fig`` written to ``path`` at 100 dpi; with ``split``, a PNG's panels drawn side by
    side in forked children (the command does so; a program of its own forks nothing unless
    it asks).

    Drawing the panels is most of a figure's time, and each panel's pixels are
    its own: children draw a share of the panels each on the same white canvas,
    into memory shared with this process, and the pixels that each has drawn
    make up the one image.
    """
    from matplotlib.colors import to_rgba

    # a panel or more to each child, the two figures of a study drawn at once
    shares = min(len(fig.axes), parallel.cores() // 2) if split and format == "png" else 1
    if not forked.can_fork():
        shares = 1
    if shares < 2 or fig.dpi != _DPI or to_rgba(fig.get_facecolor()) != (1.0, 1.0, 1.0, 1.0):
        fig.savefig(path, format=format, dpi=_DPI)
        return
    from matplotlib.image import imsave

    width, height = (round(v) for v in fig.bbox.size)
    # anonymous and shared: what a child writes here, this process reads
    memory = mmap.mmap(-1, shares * height * width * 4)
    layers = np.frombuffer(memory, np.uint32).reshape(shares, height, width)
    panels = list(fig.axes)
    forked.at_once(
        [
            functools.partial(_pixels, fig, panels[i::shares], i == 0, layers[i])
            for i in range(shares)
        ]
    )
    image = layers[0].copy()
    white = np.uint32(0xFFFFFFFF)
    for layer in layers[1:]:
        np.copyto(image, layer, where=layer != white)
    pixels = image.view(np.uint8).reshape(height, width, 4)
    imsave(path, pixels, format=format, origin="upper", dpi=_DPI)  # as savefig writes a PNG


def _pixels(
    fig: Figure, shown: Sequence[Axes], headings: bool, into: npt.NDArray[np.uint32]
) -> None:
    """The pixels of ``fig`` with only the panels ``shown`` (and its title and legend if
    ``headings``) written ``into`` an array of its height and width."""
    for ax in fig.axes:
        ax.set_visible(ax in shown)
    for text in [*fig.legends, getattr(fig, "_suptitle", None)]:
        if text is not None:
            text.set_visible(headings)
    canvas = fig.canvas
    canvas.draw()
    pixels = np.asarray(canvas.buffer_rgba())  # type: ignore[attr-defined]
    into[...] = pixels.view(np.uint32).reshape(into.shape)


def available() -> bool:
    """Whether matplotlib is installed (or imported already).

    Found, not imported: the figures are drawn in child processes, which import it side
    by side, so this process need not wait for it first.
    """
    if "matplotlib" in sys.modules:
        return sys.modules["matplotlib"] is not None
    try:
        return importlib.util.find_spec("matplotlib") is not None
    except (ImportError, ValueError):
        return False
