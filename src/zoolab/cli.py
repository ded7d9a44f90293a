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

``--store FILE`` keeps every finished run in a study store; the same command
with the same store runs only what is missing. ``zoolab report FILE`` sums up
a store, ``zoolab info FILE`` tells what it holds and what made it, and
``zoolab compare SOURCE A B`` compares two agents seed by seed.

Exit status: 0 on success, 2 for bad options (reported before any work starts)
and for a store that cannot be written (a full disk: the runs kept stay),
1 when ``--plot`` was asked for and the plot could not be written, when an
output could not be written, or when a run could not be done where it was
sent (an agent that a cluster worker cannot import, an agent that failed, a
worker process that died, a scheduler that went away, a run past
``--run-timeout``), 130 after Ctrl-C, 143 after SIGTERM (both end the
worker processes too, as does killing the command), 141 (as for a program ended by
SIGPIPE) when standard output was closed early, as by ``zoolab run | head``.
The output files are a set: either all of them are the new ones or all are
what was there before.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import functools
import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn, TextIO

from zoolab import batched, forked, heldout, native, parallel, plot, study
from zoolab.agents import AGENTS, RIVER, agent_code, agent_factory, parse_spec
from zoolab.store import Store, StoreError

DEFAULT_PLOT = "zoolab-curves.png"
DEFAULT_ACCURACY_PLOT = "zoolab-accuracy.png"
INTERRUPTED = 128 + signal.SIGINT
TERMINATED = 128 + signal.SIGTERM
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
    parser.add_argument(
        "--version",
        action="version",
        version=version_text(),
        help="print the versions of zoolab, zoo, numpy and Python",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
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
        f"classifier of river, such as {RIVER}naive_bayes.BernoulliNB; each with settings "
        "as literals, such as halving(k=2), and a label first if wanted, such as "
        f"k2=halving(k=2) (default: {' '.join(study.DEFAULT_AGENTS)})",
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
        "--store",
        metavar="FILE",
        help="keep every finished run in this study store (an SQLite file), and run only "
        "the runs that it does not hold yet",
    )
    run.add_argument(
        "--new-cell",
        action="store_true",
        help="with --store: an agent whose code or settings changed since its runs there "
        "were made keeps its new runs apart, labelled LABEL@CODE, instead of being refused",
    )
    run.add_argument(
        "--run-timeout",
        type=float,
        metavar="SECONDS",
        help="give up the study, naming the run, when a run of the Python loop (an agent of "
        "your own) takes longer than this (default: no limit)",
    )
    run.add_argument(
        "--no-accuracy",
        dest="heldout",
        action="store_false",
        help="do not measure the held-out accuracy (no accuracy plot then)",
    )
    _output_options(run)
    run.add_argument(
        "--loop",
        choices=native.LOOPS,
        help="which loop steps the runs: native (built-in agents in built-in worlds, stepped "
        "in C++ on threads), python (every run in Python, as an agent of your own runs) or "
        f"auto, native wherever it can be (default: ${native.LOOP_VARIABLE}, else auto); both "
        "give the same runs",
    )
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.set_defaults(command=run_command, fail=run.error)

    report = _store_command(
        commands,
        "report",
        report_command,
        help="sum up the runs of a study store",
        description="Print the table of the runs in a study store and write its plots and "
        "CSV files, running nothing.",
    )
    _output_options(report, plots=False)

    _store_command(
        commands,
        "info",
        info_command,
        help="what a study store holds, and what made it",
        description="The cells of a study store with the seeds that each holds and lacks, "
        "its agents and their code's hashes, its size, the time its runs took, and each "
        "command that added to it: when, where, by which versions.",
    )

    export = _store_command(
        commands,
        "export",
        export_command,
        help="the runs of a study store as tables: CSV or Parquet",
        description="Write the runs of a study store to a folder as three tables: runs (a row "
        "per run), curves (each run's mistakes after each step it keeps and its held-out "
        "accuracy at each checkpoint) and bands (each cell's curves as the plots draw them: "
        "the mean over the seeds and its 95% interval). Parquet needs pandas and pyarrow, "
        "the export extra.",
    )
    export.add_argument("folder", metavar="DIR", help="the folder to write into (made if new)")
    export.add_argument(
        "--format", choices=("csv", "parquet"), default="csv", help="csv (default) or parquet"
    )

    compare = commands.add_parser(
        "compare",
        formatter_class=_Help,
        help="compare agents over the seeds they share",
        description="For each concept and mode, the mean paired difference A - B of the "
        "mistakes and of the final held-out accuracy over the seeds that both agents ran, "
        "with its 95% interval and the p-value of a paired t-test or Wilcoxon's signed-rank "
        "test; over more agents, for every pair or each against a baseline, with the effect "
        "size d_z and Holm's correction (needs scipy, the stats extra).",
    )
    compare.add_argument("source", metavar="SOURCE", help="a study store or a summary CSV")
    compare.add_argument(
        "agents",
        metavar="AGENT",
        nargs="+",
        help="labels of the agents: two for the table of one pair; more, or with --baseline, "
        "for a line per pair with the effect size and Holm's correction",
    )
    compare.add_argument(
        "--baseline",
        metavar="NAME",
        help="compare each agent with this one (its label) instead of all pairs",
    )
    compare.add_argument(
        "--test",
        choices=("ttest", "wilcoxon"),
        default="ttest",
        help="the paired test of the p-values: ttest (default) or wilcoxon (signed ranks, "
        "for the many tied or zero differences of counts)",
    )
    compare.set_defaults(command=compare_command, fail=compare.error)
    return parser


def _store_command(
    commands: Any,
    name: str,
    command: Callable[[argparse.Namespace, Callable[[str], NoReturn]], int],
    **text: str,
) -> argparse.ArgumentParser:
    """The subcommand ``name`` that reads a study store, its first argument."""
    parser: argparse.ArgumentParser = commands.add_parser(name, formatter_class=_Help, **text)
    parser.add_argument("store", metavar="FILE", help="the study store (from run --store)")
    parser.set_defaults(command=command, fail=parser.error)
    return parser


def _output_options(parser: argparse.ArgumentParser, plots: bool = True) -> None:
    """The options of the files written; ``plots``: whether the images are by default."""
    where = "" if plots else ", only when asked for: by default there is none"
    parser.add_argument(
        "--plot",
        metavar="FILE",
        help=f"image of the mistake curves, in the format its extension names, PNG "
        f"without one (default: {DEFAULT_PLOT}{where})",
    )
    parser.add_argument(
        "--accuracy-plot",
        metavar="FILE",
        help=f"image of the held-out accuracy curves (default: {DEFAULT_ACCURACY_PLOT}{where})",
    )
    drawing = parser.add_mutually_exclusive_group()
    drawing.add_argument(
        "--plots",
        metavar="DIR",
        help=f"write the images that no --plot or --accuracy-plot names into this folder, as "
        f"{DEFAULT_PLOT} and {DEFAULT_ACCURACY_PLOT}",
    )
    drawing.add_argument(
        "--no-plots",
        action="store_true",
        help="write no image (without --plot or --accuracy-plot)",
    )
    parser.set_defaults(plots_by_default=plots)
    parser.add_argument("--csv", metavar="FILE", help="write one row per step to this CSV file")
    parser.add_argument(
        "--summary-csv", metavar="FILE", help="write one row per run to this CSV file"
    )
    parser.add_argument(
        "--accuracy-csv",
        metavar="FILE",
        help="write one row per held-out measurement (checkpoint) of each run to this CSV file",
    )


def version_text() -> str:
    """zoolab's version and those of zoo, numpy and Python, on one line."""
    found = study.versions()
    return (
        f"zoolab {found['zoolab']}, zoo {found['zoo']}, numpy {found['numpy']}, "
        f"Python {found['python']}"
    )


class Failure(Exception):
    """The command cannot go on: one line for standard error, and the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def _unique(names: Sequence[str]) -> list[str]:
    return list(dict.fromkeys(names))


def _partial(path: str) -> str:
    """A new file beside ``path`` with the mode that ``path`` has or would get."""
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
    except BaseException:
        os.remove(partial)
        raise
    return partial


def _direct(path: str) -> bool:
    """Whether ``path`` is written directly: something that exists and is no regular file."""
    return os.path.exists(path) and not os.path.isfile(path)


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[str]:
    """A path to write ``path`` through, put in place only when the writing ends well.

    A regular file is written beside itself and renamed over, so an error or
    Ctrl-C in between leaves the old file (or none) rather than half a file.
    Anything else (``/dev/stdout``, a pipe) is written directly.
    """
    if _direct(path):
        yield path
        return
    partial = _partial(path)
    try:
        yield partial
        os.replace(partial, path)
    except BaseException:
        os.remove(partial)
        raise


def _unwritable(path: str) -> str | None:
    """Why ``path`` cannot be written, or None if it can.

    An existing file is opened for appending, which leaves it as it is; for a
    new one a file of the test's own is made beside it and removed, so that
    the path itself, which another study may be writing, is never touched.
    """
    if os.path.isdir(path):
        return f"{path}: is a directory"
    try:
        if os.path.exists(path):
            with open(path, "ab"):
                pass
        else:
            fd, probe = tempfile.mkstemp(prefix=".zoolab-", dir=os.path.dirname(path) or ".")
            os.close(fd)
            os.remove(probe)
    except OSError as err:
        return f"cannot write {path}: {err.strerror or err}"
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


def _say(text: str) -> None:
    """``text`` as a line on standard output, flushed; Failure when it cannot be written."""
    _say_nothing(text + "\n")


# ---------------------------------------------------------------------------- outputs


@dataclass
class _Output:
    path: str
    what: str
    write: Callable[[list[study.Run], str], None]
    image: bool = False
    #: Written already (the per-step CSV written as the runs went): put in place as it is.
    streamed: _StreamedSteps | None = None


class _StreamedSteps:
    """The per-step CSV, written as the runs come in: into a partial file beside its path,
    put in place with the other outputs; a path written directly (``/dev/stdout``) gets
    the rows from a temporary file at the end, after the table, as any other output."""

    def __init__(self, path: str, order: Sequence[study.RunKey]) -> None:
        self.path = path
        self.partial = None if _direct(path) else _partial(path)
        try:
            if self.partial is None:
                self.file: TextIO = tempfile.TemporaryFile("w+", encoding="utf-8", newline="")
                folder = None
            else:
                self.file = open(self.partial, "w", newline="", encoding="utf-8")  # noqa: SIM115
                folder = os.path.dirname(self.partial)
            self.rows = study.StepRows(self.file, order, spool_dir=folder)
        except BaseException:
            self.discard()
            raise

    def add(self, run: study.Run) -> None:
        try:
            self.rows.add(run)
            self.file.flush()  # on disk as each run ends, as a reader of the file expects
        except OSError as err:
            raise Failure(f"cannot write {self.path}: {err.strerror or err}") from None

    def finish(self, runs: Sequence[study.Run], target: str) -> None:
        """Writes what is left (runs that other studies kept in the store) and, for a path
        written directly, copies the whole file to ``target``."""
        by_key = {(r.concept, r.mode, r.agent, r.seed): r for r in runs}
        self.rows.fetch = by_key.__getitem__
        self.rows.finish()
        if self.partial is None:
            self.file.seek(0)
            with open(target, "w", newline="", encoding="utf-8") as out:
                shutil.copyfileobj(self.file, out, 1 << 20)
        self.file.close()

    def discard(self) -> None:
        with contextlib.suppress(AttributeError):
            self.rows.close()
        with contextlib.suppress(AttributeError, OSError):
            self.file.close()
        if self.partial is not None:
            with contextlib.suppress(OSError):
                os.remove(self.partial)
            self.partial = None


def _table_writer(write: Callable[[list[study.Run], Any], None]) -> Callable[..., None]:
    def to(runs: list[study.Run], path: str) -> None:
        with open(path, "w", newline="", encoding="utf-8") as stream:
            write(runs, stream)

    return to


def _image_writer(save: Callable[..., None], kind: str) -> Callable[..., None]:
    def to(runs: list[study.Run], path: str) -> None:
        save(runs, path, kind)

    return to


def _same_file(a: str, b: str) -> bool:
    if os.path.exists(a) and os.path.exists(b):
        return os.path.samefile(a, b)
    return os.path.realpath(a) == os.path.realpath(b)


def _outputs(
    args: argparse.Namespace, fail: Callable[[str], NoReturn], measured: bool, store: str | None
) -> tuple[list[_Output], bool]:
    """The files that the command is to write, checked; and whether it can plot at all.

    Two outputs on one path, or an output on the store, are refused.
    """
    outputs: list[_Output] = []
    tables = (
        ("--csv", args.csv, study.write_csv, "steps"),
        ("--summary-csv", args.summary_csv, study.write_summary_csv, "runs"),
        ("--accuracy-csv", args.accuracy_csv, study.write_accuracy_csv, "accuracies"),
    )
    if not measured and (args.accuracy_plot is not None or args.accuracy_csv is not None):
        fail("no accuracy is measured (--no-accuracy): no --accuracy-plot or --accuracy-csv")
    can_plot = plot.available()
    images: list[tuple[str, str | None, str, Callable[..., None], str]] = [
        (
            "--plot",
            args.plot,
            DEFAULT_PLOT,
            functools.partial(plot.save_curves, split=True),
            "curves",
        )
    ]
    if measured:
        images.append(
            (
                "--accuracy-plot",
                args.accuracy_plot,
                DEFAULT_ACCURACY_PLOT,
                functools.partial(plot.save_accuracy, split=True),
                "accuracy",
            )
        )
    named: list[tuple[str, str]] = []
    for option, path, write, what in tables:
        if path is not None:
            outputs.append(_Output(path, what, _table_writer(write)))
            named.append((option, path))
    if args.no_plots and (args.plot is not None or args.accuracy_plot is not None):
        fail("--no-plots writes no image: give no --plot or --accuracy-plot with it")
    if args.plots is not None and not os.path.isdir(args.plots):
        fail(f"--plots {args.plots}: no such folder")
    if args.no_plots or not (args.plots_by_default or args.plots is not None):
        images = [image for image in images if image[1] is not None]  # only those asked for
    if can_plot:
        for option, path, default, save, what in images:
            if args.plots is not None:
                default = os.path.join(args.plots, default)
            chosen = default if path is None else path
            try:
                kind = plot.file_format(chosen)
            except ValueError as err:
                fail(str(err))
            outputs.append(_Output(chosen, what, _image_writer(save, kind), image=True))
            named.append((option, chosen))
    if store is not None:
        named.append(("--store", store))
    for i, (option, path) in enumerate(named):
        for other, earlier in named[:i]:
            if not (_direct(path) and option != "--store") and _same_file(path, earlier):
                fail(f"{other} and {option} both name {path}: give each its own file")
    for output in outputs:
        problem = _unwritable(output.path)
        if problem is not None:
            fail(problem)
    return outputs, can_plot


def _write_all(outputs: Sequence[_Output], runs: list[study.Run]) -> None:
    """Write every output, then put them all in place at once: all new, or all as they were."""
    staged: list[tuple[str, str]] = []

    def write(output: _Output, target: str) -> None:
        try:
            output.write(runs, target)
        except BrokenPipeError:
            raise
        except OSError as err:
            raise Failure(f"cannot write {output.path}: {err.strerror or err}") from None

    try:
        aside: list[Callable[[], None]] = []  # the images, each drawn in a child of its own
        for output in outputs:
            target = output.path
            streamed = output.streamed
            if streamed is not None and streamed.partial is not None:
                write(output, streamed.partial)
                staged.append((streamed.partial, output.path))
                streamed.partial = None  # renamed below, or removed on the way out
                continue
            if not _direct(target):
                try:
                    target = _partial(output.path)
                except OSError as err:  # a folder that may not be written
                    raise Failure(f"cannot write {output.path}: {err.strerror or err}") from None
                staged.append((target, output.path))
                if output.image:
                    aside.append(functools.partial(write, output, target))
                    continue
            write(output, target)
        forked.at_once(aside)
        with parallel.interrupts_held(signal.SIGTERM):  # all renamed, or none
            for partial, path in staged:
                os.replace(partial, path)
            staged = []
    finally:
        for partial, _ in staged:
            with contextlib.suppress(OSError):
                os.remove(partial)
    for output in outputs:
        _say(f"{output.what}: {output.path}")


def _title(runs: Sequence[study.Run], seeds: Sequence[int]) -> str:
    world = "monsters" if runs and runs[0].world == "monsters" else "real animals"
    steps = runs[0].steps if runs else 0
    per_run = f"{steps} step{'' if steps == 1 else 's'} per run"
    which = (
        f"seed {seeds[0]}" if len(seeds) == 1 else f"{len(seeds)} seeds: {study.seeds_text(seeds)}"
    )
    return f"{world}, {per_run}, {which}"


def _majority(runs: Sequence[study.Run]) -> str | None:
    """The line of the majority-class baseline of each concept, for measured runs."""
    measured = [run for run in runs if len(run.accuracy)]
    if not measured:
        return None
    concepts = dict.fromkeys(run.concept for run in measured)
    monsters = measured[0].world == "monsters"
    shown = []
    for concept in concepts:
        label, accuracy = heldout.majority(concept, monsters)
        shown.append(f"{concept} {accuracy:.3f} (always {label})")
    return "majority: " + ", ".join(shown)  # the accuracy of always answering that label


def _show(runs: list[study.Run], seeds: Sequence[int], outputs: Sequence[_Output]) -> None:
    """The title and table on standard output, then the output files, as a set."""
    _say(_title(runs, seeds))
    _say(study.summary_table(runs))
    baseline = _majority(runs)
    if baseline is not None:
        _say(baseline)
    _write_all(outputs, runs)


# ---------------------------------------------------------------------------- run


def _agents(
    texts: Sequence[str], first_seed: int, fail: Callable[[str], NoReturn]
) -> tuple[dict[str, str], dict[str, str]]:
    """The specs (without labels) of the agents by their labels, each spec checked, and
    the hashes of their code (``agent_code``) by their labels.

    An agent without a label is labelled by its name, unless another agent
    has that name too: then by its spec. Two agents with one label are refused.
    """
    chosen: list[tuple[str | None, str, str, str]] = []  # (label given, name, spec, code)
    for text in _unique(texts):
        try:
            parsed = parse_spec(text)
            made = agent_factory(text)(first_seed)
            name = parsed.label or str(getattr(made, "name", type(made).__name__))
        except ValueError as err:
            fail(str(err))
        chosen.append((parsed.label, name, parsed.text, agent_code(parsed.text, made)))
    chosen = list(dict.fromkeys(chosen))
    names = [name for _, name, _, _ in chosen]
    agents: dict[str, str] = {}
    codes: dict[str, str] = {}
    for given, name, spec, code in chosen:
        label = name if given is not None or names.count(name) == 1 else "".join(spec.split())
        if label in agents:
            fail(f"two agents are labelled {label}: give each its own label (LABEL=SPEC)")
        agents[label], codes[label] = spec, code
    return agents, codes


def _run_here(
    groups: Sequence[Sequence[study.Task]],
    quiet: bool,
    finished: parallel.Finished,
    together: bool = False,
) -> None:
    """The tasks of each group one at a time, or stepped together (a batched learner's)."""
    bar = _progress_bar(sum(task.steps for group in groups for task in group), quiet)
    several = len({task.seed for group in groups for task in group}) > 1
    try:
        for group in groups:
            first = group[0]
            if bar is not None:
                note = f" seed {study.seeds_text([t.seed for t in group])}" if several else ""
                bar.set_description(f"{first.concept} {first.mode} {first.label}{note}")
            update = None if bar is None else bar.update
            if together:
                for run in batched.run_cell(group, update):
                    finished(run)
            else:
                for task in group:
                    finished(study.run_task(task, update))
    finally:
        if bar is not None:
            bar.close()


def _run_native(
    native_tasks: Sequence[tuple[study.Task, Any]],
    threads: int,
    quiet: bool,
    finished: parallel.Finished,
) -> None:
    # counted in runs when they go on at once, as spread runs are
    spread = threads > 1
    total = len(native_tasks) if spread else sum(task.steps for task, _ in native_tasks)
    bar = _progress_bar(total, quiet, unit="run" if spread else "step")

    def done(run: study.Run) -> None:
        finished(run)
        if bar is not None:
            bar.set_description(f"{run.concept} {run.mode} {run.agent} seed {run.seed}")
            bar.update(1 if spread else run.steps)

    try:
        native.run_all(native_tasks, threads, done)
    finally:
        if bar is not None:
            bar.close()


def _run_spread(
    tasks: Sequence[study.Task], jobs: int, client: Any, quiet: bool, finished: parallel.Finished
) -> None:
    bar = _progress_bar(len(tasks), quiet, unit="run")

    def done(run: study.Run) -> None:
        finished(run)
        if bar is not None:
            bar.set_description(f"{run.concept} {run.mode} {run.agent} seed {run.seed}")
            bar.update(1)

    try:
        if client is not None:
            parallel.run_cluster(client, tasks, done)
        else:
            parallel.run_local(tasks, jobs, done)
    finally:
        if bar is not None:
            bar.close()


def _run_all(
    todo: list[study.Task],
    jobs: int,
    client: Any,
    quiet: bool,
    finished: parallel.Finished,
    fail: Callable[[str], NoReturn],
) -> None:
    """Every task, each where it runs best: batched, native, here or spread."""
    native_todo: list[tuple[study.Task, Any]] = []
    if client is None:
        together, todo = batched.split(todo)
        if together:
            _run_here(together, quiet, finished, together=True)
        try:
            native_todo, todo = native.split(todo)
        except ValueError as err:
            fail(str(err))
        _run_native(native_todo, jobs, quiet, finished)
    if client is None and jobs <= 1:
        _run_here([[task] for task in todo], quiet, finished)
    elif todo:
        _run_spread(todo, jobs, client, quiet, finished)


def _check_run_options(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> list[int]:
    """The seeds; the numbers of the options checked."""
    if args.steps <= 0:
        fail(f"--steps must be a positive integer, not {args.steps}")
    if args.steps > study.MAX_STEPS:
        fail(f"--steps must be at most {study.MAX_STEPS:,}, not {args.steps}")
    if not 0 <= args.seed <= study.MAX_SEED:
        fail(f"--seed must be between 0 and 2**32 - 1, not {args.seed}")
    if args.run_timeout is not None and not 0 < args.run_timeout < float("inf"):
        fail(f"--run-timeout must be a positive number of seconds, not {args.run_timeout:g}")
    if args.seeds is None:
        return [args.seed]
    try:
        return study.parse_seeds(args.seeds)
    except ValueError as err:
        fail(f"--seeds {args.seeds}: {err}")


def run_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    # --loop reaches worker processes through the environment, for this command only: a
    # program that calls main() keeps its own setting afterwards.
    before = os.environ.get(native.LOOP_VARIABLE)
    try:
        return _run(args, fail)
    finally:
        if before is None:
            os.environ.pop(native.LOOP_VARIABLE, None)
        else:
            os.environ[native.LOOP_VARIABLE] = before


def _run(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    concepts = _unique([c.lower() for c in (args.concepts or study.CONCEPTS)])
    for concept in concepts:
        if concept not in study.CONCEPTS:
            fail(f"unknown concept {concept!r} (choose from {', '.join(study.CONCEPTS)})")
    seeds = _check_run_options(args, fail)
    if args.loop is not None:
        os.environ[native.LOOP_VARIABLE] = args.loop  # worker processes inherit it
    try:
        native.chosen_loop()
    except ValueError as err:
        fail(str(err))
    agents, codes = _agents(args.agents or study.DEFAULT_AGENTS, seeds[0], fail)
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
    outputs, can_plot = _outputs(args, fail, args.heldout, args.store)
    store = None
    if args.store is not None:
        try:
            store = Store.open(
                args.store,
                args.steps,
                args.monsters,
                args.heldout,
                agents,
                concepts,
                modes,
                codes,
                args.new_cell,
                shlex.join(["zoolab", *args.argv]),
            )
        except StoreError as err:
            fail(str(err))
        agents = {store.labels[label]: spec for label, spec in agents.items()}
    tasks = study.plan(
        concepts,
        modes,
        agents,
        seeds,
        args.steps,
        args.monsters,
        args.heldout,
        args.csv is not None,
        args.run_timeout,
    )
    client = None
    steps_csv: _StreamedSteps | None = None
    try:
        todo = tasks
        if store is not None:
            done = store.done()
            todo = [task for task in tasks if task.key not in done]
            if args.csv is not None:
                bare = store.stepless()  # made without --csv: refused before any run
                _steps_kept(store.runs(task.key for task in tasks if task.key in bare), args, fail)
        if args.csv is not None:
            steps_csv = _stream_steps(outputs, args.csv, tasks)
            if store is not None:
                for run in store.runs(task.key for task in tasks if task.key in done):
                    steps_csv.add(run)
        if todo and args.cluster is not None:
            try:
                client = parallel.connect(args.cluster)
            except ValueError as err:
                if store is not None:
                    store.close()
                # A client that failed half-way shuts down for 20 s, with a traceback,
                # when the interpreter ends: this process ends now instead.
                sys.stderr.write(f"zoolab run: error: {err}\n")
                sys.stderr.flush()
                os._exit(2)
        if not can_plot:
            print(f"zoolab: no plot: {plot.MISSING}", file=sys.stderr)
        made: dict[tuple[str, str, str, int], study.Run] = {}

        def finished(run: study.Run) -> None:
            if store is not None:
                store.add(run)
            if steps_csv is not None:
                steps_csv.add(run)  # written: the run need not keep its steps here
                run = dataclasses.replace(run, actions=None, rewards=None, animals=None)
            made[run.concept, run.mode, run.agent, run.seed] = run

        # what agents print goes to standard error, which standard output's table leaves
        with contextlib.redirect_stdout(sys.stderr):
            _run_all(todo, jobs, client, args.quiet, finished, fail)
        if store is not None:
            runs = store.runs(task.key for task in tasks)
            _steps_kept(runs, args, fail)  # another study may have added runs without steps
        else:
            runs = [made[task.key] for task in tasks]
    except StoreError as err:
        if steps_csv is not None:
            steps_csv.discard()
        raise Failure(str(err), status=2) from None
    except BaseException:
        if steps_csv is not None:
            steps_csv.discard()
        raise
    finally:
        if store is not None:
            store.close()
    try:
        _show(runs, seeds, outputs)
    finally:
        if steps_csv is not None:
            steps_csv.discard()
    if not can_plot:
        return 1 if args.plot is not None or args.accuracy_plot is not None else 0
    return 0


def _stream_steps(
    outputs: Sequence[_Output], path: str, tasks: Sequence[study.Task]
) -> _StreamedSteps:
    """The per-step CSV of ``outputs`` made to be written as the runs of ``tasks`` come."""
    try:
        streamed = _StreamedSteps(path, [task.key for task in tasks])
    except OSError as err:
        raise Failure(f"cannot write {path}: {err.strerror or err}") from None
    for output in outputs:
        if output.path == path and output.what == "steps":
            output.streamed = streamed
            output.write = lambda runs, target: streamed.finish(runs, target)
    return streamed


def _steps_kept(
    runs: Sequence[study.Run], args: argparse.Namespace, fail: Callable[[str], NoReturn]
) -> None:
    """Refuses a per-step CSV of runs that kept no steps (made without one, into a store)."""
    if args.csv is None:
        return
    bare = [run for run in runs if run.actions is None]
    if bare:
        run = bare[0]
        fail(
            f"--csv: the run of {run.agent} on {run.concept} {run.mode}, seed {run.seed}, "
            "kept no steps (runs keep them only when made with --csv)"
        )


# ---------------------------------------------------------------------------- report


def report_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    try:
        store = Store.existing(args.store)
    except StoreError as err:
        fail(str(err))
    with store:
        try:
            measured = store.settings().get("heldout") != "no"
            outputs, can_plot = _outputs(args, fail, measured, args.store)
            runs = store.runs()
        except StoreError as err:
            fail(str(err))
    if not runs:
        fail(f"{args.store} holds no runs yet")
    _steps_kept(runs, args, fail)
    if not can_plot:
        print(f"zoolab: no plot: {plot.MISSING}", file=sys.stderr)
    _show(runs, sorted({run.seed for run in runs}), outputs)
    if not can_plot:
        return 1 if args.plot is not None or args.accuracy_plot is not None else 0
    return 0


# ---------------------------------------------------------------------------- info


def info_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    from zoolab import info

    try:
        with Store.existing(args.store) as store:
            text = info.describe(store)
    except StoreError as err:
        fail(str(err))
    _say(text)
    return 0


# ---------------------------------------------------------------------------- export


def export_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    from zoolab import export

    try:
        if args.format == "parquet":
            export.parquet_writer()
        with Store.existing(args.store) as store:
            runs = store.runs()
    except (StoreError, ValueError) as err:
        fail(str(err))
    if not runs:
        fail(f"{args.store} holds no runs yet")
    try:
        os.makedirs(args.folder, exist_ok=True)
    except OSError as err:
        fail(f"cannot make {args.folder}: {err.strerror or err}")
    written = []
    for name, (columns, rows) in export.tables(runs).items():
        path = os.path.join(args.folder, f"{name}.{args.format}")
        try:
            with _replacing(path) as target:
                export.write(columns, rows, target, args.format)
        except OSError as err:
            raise Failure(f"cannot write {path}: {err.strerror or err}") from None
        written.append(f"{name}: {path}")
    for line in written:
        _say(line)
    return 0


# ---------------------------------------------------------------------------- compare


def compare_command(args: argparse.Namespace, fail: Callable[[str], NoReturn]) -> int:
    from zoolab import compare

    try:
        stats = compare.scipy_stats()
        records = compare.load(args.source)
        if len(args.agents) == 2 and args.baseline is None:
            first, second = args.agents
            table = compare.table(records, first, second, stats, args.test)
        else:
            table = compare.many(records, args.agents, stats, args.baseline, args.test)
    except ValueError as err:
        fail(str(err))
    _say(table)
    return 0


def _quiet_stdout() -> None:
    """Point standard output at the null device, so that exiting flushes nothing."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError):  # no file descriptor behind sys.stdout
        pass


def _say_nothing(text: str = "") -> None:
    """Write ``text`` and flush standard output: a closed pipe or a full disk shows here."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as err:
        _quiet_stdout()
        raise Failure(f"cannot write standard output: {err.strerror or err}") from None


class Terminated(KeyboardInterrupt):
    """SIGTERM came: the command stops as for Ctrl-C, ending what it started."""


def _terminate(signum: int, frame: object) -> None:
    raise Terminated


@contextlib.contextmanager
def _terminable() -> Iterator[None]:
    """SIGTERM raises ``Terminated`` in the block (only the main thread takes signals)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        if before is not None:  # None: set outside Python, nothing to put back
            signal.signal(signal.SIGTERM, before)


def main(argv: Sequence[str] | None = None) -> int:
    with _terminable():
        return _main(argv)


def _main(argv: Sequence[str] | None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        args.argv = list(sys.argv[1:] if argv is None else argv)  # as the store keeps it
        if args.command is None:  # no command: what the commands are, as a usage error
            parser.print_help(sys.stderr)
            return 2
        command: Callable[[argparse.Namespace, Callable[[str], NoReturn]], int] = args.command
        try:
            status = command(args, args.fail)
        except study.StudyError as err:
            if err.trace:
                sys.stderr.write(err.trace)
            raise Failure(str(err)) from None
        _say_nothing()
        return status
    except Failure as failure:
        print(f"zoolab: {failure}", file=sys.stderr)
        return failure.status
    except Terminated:
        print("zoolab: terminated", file=sys.stderr)
        return TERMINATED
    except KeyboardInterrupt:
        print("zoolab: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # the reader has gone: nothing more can be told, and no one to tell
        _quiet_stdout()
        return CLOSED_PIPE
