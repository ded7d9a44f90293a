"""The ``zoolab`` command.

``zoolab run`` runs agents in the zoo environments and reports their mistakes:
a summary table on standard output, a plot of the learning curves and, on
request, a CSV file with every step. Without options it runs the default study:
the four concepts, complete and incomplete observations, the real animals, the
agents Elimination, Halving and Random, 5,000 steps each, seed 0.

``--complete`` and ``--incomplete`` pick the observation modes: neither (the
default) or both run both modes, one of them runs only that mode. ``--seeds``
runs every cell once per seed; ``--jobs`` spreads the runs over worker
processes and ``--cluster`` over the workers of a Dask scheduler, with the
same results.

Exit status: 0 on success, 2 for bad options (reported before any work starts),
1 when ``--plot`` was asked for and the plot could not be written, or when a
run could not be done where it was sent (an agent that a cluster worker cannot
import, a worker process that died), 130 after
Ctrl-C, 141 (as for a program ended by SIGPIPE) when standard output was
closed early, as by ``zoolab run | head``. A file is written whole or not at
all: an interrupted run leaves what was there before.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import tempfile
from typing import Any, Callable, Iterator, NoReturn, Optional, Sequence

from zoolab import parallel, plot, study
from zoolab.agents import AGENTS, RIVER, agent_factory

DEFAULT_PLOT = "zoolab-curves.png"
DEFAULT_ACCURACY_PLOT = "zoolab-accuracy.png"
INTERRUPTED = 128 + signal.SIGINT
CLOSED_PIPE = 128 + getattr(signal, "SIGPIPE", 13)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line and exit with status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


class _Help(argparse.HelpFormatter):
    """Help text wrapped between words only, so file names stay whole."""

    def _split_lines(self, text: str, width: int) -> list[str]:
        import textwrap

        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="zoolab",
        description="Experiments with learners in the zoo environments.",
        formatter_class=_Help,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    run = commands.add_parser(
        "run",
        formatter_class=_Help,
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
        help=f"agents to run: {', '.join(AGENTS)}; MODULE:NAME for an agent class or factory "
        f"of your own, or a classifier with predict_one and learn_one; {RIVER}PATH for a "
        f"classifier of river, such as {RIVER}naive_bayes.BernoulliNB "
        f"(default: {' '.join(study.DEFAULT_AGENTS)})",
    )
    run.add_argument(
        "--steps",
        type=int,
        default=study.DEFAULT_STEPS,
        metavar="N",
        help=f"answers per run (default: {study.DEFAULT_STEPS})",
    )
    seeding = run.add_mutually_exclusive_group()
    seeding.add_argument(
        "--seed", type=int, default=0, metavar="S", help="seed of numpy's generator (default: 0)"
    )
    seeding.add_argument(
        "--seeds",
        metavar="SPEC",
        help="run every cell once per seed: a seed (7), a list (0,3,7), a range (0-99), "
        "or a list of those",
    )
    spreading = run.add_mutually_exclusive_group()
    spreading.add_argument(
        "--jobs",
        metavar="N",
        default="1",
        help="run the runs in N worker processes on this machine (0 or auto: one per core; "
        "default: 1, all in this process)",
    )
    spreading.add_argument(
        "--cluster",
        metavar="ADDRESS",
        help="run the runs on the workers of the Dask scheduler at ADDRESS, such as "
        "tcp://10.0.0.5:8786 (needs the cluster extra)",
    )
    run.add_argument(
        "--plot",
        metavar="FILE",
        help=f"image of the mistake curves, in the format its extension names, PNG "
        f"without one (default: {DEFAULT_PLOT})",
    )
    run.add_argument(
        "--accuracy-plot",
        metavar="FILE",
        help=f"image of the held-out accuracy curves (default: {DEFAULT_ACCURACY_PLOT})",
    )
    run.add_argument("--csv", metavar="FILE", help="write one row per step to this CSV file")
    run.add_argument(
        "--summary-csv", metavar="FILE", help="write one row per run to this CSV file"
    )
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.set_defaults(command=run_command, fail=run.error)
    return parser


def _unique(names: Sequence[str]) -> list[str]:
    return list(dict.fromkeys(names))


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[str]:
    """A path to write ``path`` through, put in place only when the writing ends well.

    A regular file is written beside itself and renamed over, so an error or
    Ctrl-C in between leaves the old file (or none) rather than half a file.
    Anything else (``/dev/stdout``, a pipe) is written directly.
    """
    if os.path.exists(path) and not os.path.isfile(path):
        yield path
        return
    folder, base = os.path.split(os.path.abspath(path))
    fd, partial = tempfile.mkstemp(prefix=f".{base}.", suffix=".part", dir=folder)
    os.close(fd)
    try:
        if os.path.exists(path):
            mode = os.stat(path).st_mode & 0o7777
        else:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(partial, mode)
        yield partial
        os.replace(partial, path)
    except BaseException:
        os.remove(partial)
        raise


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


def _progress_bar(total: int, quiet: bool, unit: str = "step") -> Any:
    """A tqdm bar on a terminal, else None (also without tqdm)."""
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, unit=unit, unit_scale=unit == "step", file=sys.stderr, leave=False)


def _jobs(text: str) -> int:
    """The number of worker processes that ``--jobs`` names; ValueError if it names none."""
    if text.strip().lower() == "auto":
        return 0
    try:
        jobs = int(text, 10)
    except ValueError:
        jobs = -1
    if jobs < 0:
        raise ValueError(f"--jobs must be a number of processes, 0 or auto, not {text!r}")
    return jobs


def _run(
    args: argparse.Namespace,
    tasks: list[study.Task],
    agents: dict[str, study.AgentFactory],
    seeds: list[int],
    jobs: int,
    client: Any,
) -> list[study.Run]:
    """The runs of the study: here, in worker processes or on the cluster."""
    if client is None and jobs <= 1:
        bar = _progress_bar(len(tasks) * args.steps, args.quiet)

        def started(concept: str, mode: str, agent: str) -> None:
            bar.set_description(f"{concept} {mode} {agent}")

        try:
            return study.run_study(
                list(dict.fromkeys(task.concept for task in tasks)),
                list(dict.fromkeys(task.mode for task in tasks)),
                agents,
                args.steps,
                seeds[0],
                args.monsters,
                progress=None if bar is None else bar.update,
                started=None if bar is None else started,
                seeds=seeds,
            )
        finally:
            if bar is not None:
                bar.close()
    bar = _progress_bar(len(tasks), args.quiet, unit="run")

    def finished(run: study.Run) -> None:
        if bar is not None:
            bar.set_description(f"{run.concept} {run.mode} {run.agent} seed {run.seed}")
            bar.update(1)

    try:
        if client is not None:
            return parallel.run_cluster(client, tasks, finished)
        return parallel.run_local(tasks, jobs, finished)
    finally:
        if bar is not None:
            bar.close()


def run_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    concepts = _unique([c.lower() for c in (args.concepts or study.CONCEPTS)])
    for concept in concepts:
        if concept not in study.CONCEPTS:
            fail(f"unknown concept {concept!r} (choose from {', '.join(study.CONCEPTS)})")
    specs = [a.lower() if a.lower() in AGENTS else a for a in args.agents or study.DEFAULT_AGENTS]
    agents = {}
    for spec in _unique(specs):
        try:
            agents[spec] = agent_factory(spec)
        except ValueError as err:
            fail(str(err))
    if args.steps <= 0:
        fail(f"--steps must be a positive integer, not {args.steps}")
    if not 0 <= args.seed <= study.MAX_SEED:
        fail(f"--seed must be between 0 and 2**32 - 1, not {args.seed}")
    seeds = [args.seed]
    if args.seeds is not None:
        try:
            seeds = study.parse_seeds(args.seeds)
        except ValueError as err:
            fail(f"--seeds {args.seeds}: {err}")
    try:
        jobs = _jobs(args.jobs)
    except ValueError as err:
        fail(str(err))
    if jobs == 0:
        jobs = parallel.cores()
    if args.cluster is not None and not parallel.cluster_available():
        fail(parallel.CLUSTER_MISSING)
    modes = [
        mode
        for mode, chosen in (("complete", args.complete), ("incomplete", args.incomplete))
        if chosen or not (args.complete or args.incomplete)
    ]
    plot_path = args.plot if args.plot is not None else DEFAULT_PLOT
    accuracy_path = args.accuracy_plot if args.accuracy_plot is not None else DEFAULT_ACCURACY_PLOT
    can_plot = plot.available()
    images = [plot_path, accuracy_path] if can_plot else []
    formats = []
    for path in images:
        try:
            formats.append(plot.file_format(path))
        except ValueError as err:
            fail(str(err))
    tables = [path for path in (args.csv, args.summary_csv) if path is not None]
    for path in images + tables:
        problem = _unwritable(path)
        if problem is not None:
            fail(problem)
    tasks = study.plan(concepts, modes, list(agents), seeds, args.steps, args.monsters)
    client = None
    if args.cluster is not None:
        try:
            client = parallel.connect(args.cluster)
        except ValueError as err:
            fail(str(err))
    if not can_plot:
        print(f"zoolab: no plot: {plot.MISSING}", file=sys.stderr)

    try:
        runs = _run(args, tasks, agents, seeds, jobs, client)
    except study.StudyError as err:
        print(f"zoolab: {err}", file=sys.stderr)
        return 1

    world = "monsters" if args.monsters else "real animals"
    per_run = f"{args.steps} step{'' if args.steps == 1 else 's'} per run"
    which = f"seed {seeds[0]}"
    if len(seeds) > 1:
        which = f"{len(seeds)} seeds: {study.seeds_text(seeds)}"
    print(f"{world}, {per_run}, {which}")
    print(study.summary_table(runs))
    sys.stdout.flush()  # before the CSV, which may go to the same place (/dev/stdout)
    for path, write, what in (
        (args.csv, study.write_csv, "steps"),
        (args.summary_csv, study.write_summary_csv, "runs"),
    ):
        if path is not None:
            with _replacing(path) as partial:
                with open(partial, "w", newline="", encoding="utf-8") as stream:
                    write(runs, stream)
            print(f"{what}: {path}")
            sys.stdout.flush()
    if not can_plot:
        return 1 if args.plot is not None or args.accuracy_plot is not None else 0
    drawings = [(plot.save_curves, "curves"), (plot.save_accuracy, "accuracy")]
    for (save, what), path, kind in zip(drawings, images, formats):
        with _replacing(path) as partial:
            save(runs, partial, kind)
        print(f"{what}: {path}")
    return 0


def _quiet_stdout() -> None:
    """Point standard output at the null device, so that exiting flushes nothing."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError):  # no file descriptor behind sys.stdout
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        command: Callable[[argparse.Namespace, Callable[[str], NoReturn]], int] = args.command
        status = command(args, args.fail)
        sys.stdout.flush()  # a closed pipe shows here, not after main has returned
        return status
    except KeyboardInterrupt:
        print("zoolab: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # the reader has gone: nothing more can be told, and no one to tell
        _quiet_stdout()
        return CLOSED_PIPE
