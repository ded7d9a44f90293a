"""The ``zoolab`` command.

``zoolab run`` runs agents in the zoo environments and reports their mistakes:
a summary table on standard output, a plot of the learning curves and, on
request, a CSV file with every step. Without options it runs the default study:
the four concepts, complete and incomplete observations, the real animals, the
agents Elimination, Halving and Random, 5,000 steps each, seed 0.

``--complete`` and ``--incomplete`` pick the observation modes: neither (the
default) or both run both modes, one of them runs only that mode.

Exit status: 0 on success, 2 for bad options (reported before any work starts),
1 when ``--plot`` was asked for and the plot could not be written.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable, NoReturn, Optional, Sequence

from zoolab import plot, study
from zoolab.agents import AGENTS

DEFAULT_PLOT = "zoolab-curves.png"


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line and exit with status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="zoolab", description="Experiments with learners in the zoo environments."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    run = commands.add_parser(
        "run",
        help="run agents and report their mistakes",
        description="Run each agent on each concept and observation mode, every run from the "
        "same seed, and report the mistakes (rewards of -1).",
    )
    run.add_argument(
        "--concept",
        dest="concepts",
        metavar="C",
        nargs="+",
        action="extend",
        help=f"concepts to learn (default: all four: {', '.join(study.CONCEPTS)})",
    )
    run.add_argument("--complete", action="store_true", help="run with complete observations")
    run.add_argument(
        "--incomplete",
        action="store_true",
        help="run with incomplete observations (default: both modes, unless one of "
        "--complete and --incomplete is given)",
    )
    run.add_argument(
        "--monsters", action="store_true", help="use made-up monsters instead of the real animals"
    )
    run.add_argument(
        "--agent",
        dest="agents",
        metavar="A",
        nargs="+",
        action="extend",
        help=f"agents to run, from {', '.join(AGENTS)} "
        f"(default: {' '.join(study.DEFAULT_AGENTS)})",
    )
    run.add_argument(
        "--steps",
        type=int,
        default=study.DEFAULT_STEPS,
        metavar="N",
        help=f"answers per run (default: {study.DEFAULT_STEPS})",
    )
    run.add_argument(
        "--seed", type=int, default=0, metavar="S", help="seed of numpy's generator (default: 0)"
    )
    run.add_argument(
        "--plot",
        metavar="FILE",
        help=f"PNG file for the learning curves (default: {DEFAULT_PLOT})",
    )
    run.add_argument("--csv", metavar="FILE", help="write one row per step to this CSV file")
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.set_defaults(command=run_command, fail=run.error)
    return parser


def _unique(names: Sequence[str]) -> list[str]:
    return list(dict.fromkeys(names))


def _unwritable(path: str) -> Optional[str]:
    """Why ``path`` cannot be written, or None if it can.

    Opens it for appending, which leaves an existing file as it is; a file
    made by the test is removed again.
    """
    if os.path.isdir(path):
        return f"{path}: is a directory"
    existed = os.path.exists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as err:
        return f"cannot write {path}: {err.strerror or err}"
    if not existed:
        os.remove(path)
    return None


def _progress_bar(total: int, quiet: bool) -> Any:
    """A tqdm bar on a terminal, else None (also without tqdm)."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, unit="step", unit_scale=True, file=sys.stderr, leave=False)


def run_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    concepts = _unique(args.concepts or study.CONCEPTS)
    for concept in concepts:
        if concept not in study.CONCEPTS:
            fail(f"unknown concept {concept!r} (choose from {', '.join(study.CONCEPTS)})")
    agents = _unique([a.lower() for a in (args.agents or study.DEFAULT_AGENTS)])
    for agent in agents:
        if agent not in AGENTS:
            fail(f"unknown agent {agent!r} (choose from {', '.join(AGENTS)})")
    if args.steps <= 0:
        fail(f"--steps must be a positive integer, not {args.steps}")
    if not 0 <= args.seed < 2**32:
        fail(f"--seed must be between 0 and 2**32 - 1, not {args.seed}")
    modes = [
        mode
        for mode, chosen in (("complete", args.complete), ("incomplete", args.incomplete))
        if chosen or not (args.complete or args.incomplete)
    ]
    plot_path = args.plot if args.plot is not None else DEFAULT_PLOT
    can_plot = plot.available()
    outputs = ([plot_path] if can_plot else []) + ([args.csv] if args.csv is not None else [])
    for path in outputs:
        problem = _unwritable(path)
        if problem is not None:
            fail(problem)
    if not can_plot:
        print(f"zoolab: no plot: {plot.MISSING}", file=sys.stderr)

    total = len(concepts) * len(modes) * len(agents) * args.steps
    bar = _progress_bar(total, args.quiet)
    try:
        runs = study.run_study(
            concepts,
            modes,
            agents,
            args.steps,
            args.seed,
            args.monsters,
            progress=None if bar is None else bar.update,
            started=None if bar is None else lambda c, m, a: bar.set_description(f"{c} {m} {a}"),
        )
    finally:
        if bar is not None:
            bar.close()

    world = "monsters" if args.monsters else "real animals"
    print(f"{world}, {args.steps} steps per run, seed {args.seed}")
    print(study.summary_table(runs))
    if args.csv is not None:
        with open(args.csv, "w", newline="", encoding="utf-8") as stream:
            study.write_csv(runs, stream)
        print(f"steps: {args.csv}")
    if not can_plot:
        return 1 if args.plot is not None else 0
    plot.save_curves(runs, plot_path)
    print(f"curves: {plot_path}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    command: Callable[[argparse.Namespace, Callable[[str], NoReturn]], int] = args.command
    return command(args, args.fail)
