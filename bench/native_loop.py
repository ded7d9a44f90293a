"""The Python run loop against the native one, side by side in one run.

Three figures, each timed for both loops in the same round, rounds rotating
which goes first; medians over rounds, ratios taken within each round:

- steps per second per core, per agent and mode (mammal, real animals, no
  held-out measuring): ``study.run_task`` on the Python loop against one
  native run on one thread, the native run 100 times as long;
- the default command end to end (``zoolab run`` in a fresh process, plots
  included), ``ZOOLAB_LOOP=python`` against the default, the tables compared
  with the steps/s column aside;
- a large study end to end: SEEDS seeds x 4 agents x 4 concepts x 2 modes of
  STEPS steps, ``zoolab run --jobs 0 --summary-csv``. The Python loop runs only
  ``--python-seeds`` of the seeds (its time is scaled to all of them, and its
  summary rows are compared with the native run's rows of those seeds);
- with ``--baseline PYTHON`` (the interpreter of an install of an older commit, such as
  c488d60), the default command of that install beside the two loops, and the large study's
  Python runs made by it;
- the peak resident memory of one long run (``--long`` steps, 10**9 by default) of one
  agent, read from the finished process's resource usage;
- the default figures (curves and accuracy of the default study, PNG at the
  default size) drawn as before, with matplotlib's constrained layout solved
  and each title placed at the draw, against the fixed layout and title
  heights that ``zoolab.plot`` gives them now, their panels drawn side by side.

    python bench/native_loop.py                # a few minutes
    python bench/native_loop.py --quick        # a short smoke run
    python bench/native_loop.py --json out.json
    python bench/native_loop.py --baseline /path/to/c488d60-venv/bin/python
"""

import argparse
import csv
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from zoolab import _fast, native, parallel, plot, study  # noqa: E402

AGENTS = ("elimination", "halving", "winnow", "random", "constant")
#: Least ratio of native to Python steps per second, by agent and mode.
TARGETS = {
    ("elimination", "complete"): 200,
    ("elimination", "incomplete"): 200,
    ("winnow", "complete"): 200,
    ("winnow", "incomplete"): 200,
    ("halving", "complete"): 100,
}
LEAST = 20


def python_rate(task):
    os.environ[native.LOOP_VARIABLE] = "python"
    try:
        run = study.run_task(task)
    finally:
        os.environ.pop(native.LOOP_VARIABLE)
    return run.steps / run.seconds


def native_rate(task):
    made = native.plan(task)
    begin = time.perf_counter()
    record = _fast.run_many([made], 1)[0]
    return task.steps / (time.perf_counter() - begin), record


def zoolab(args, folder, python=None):
    """``zoolab ARGS`` in a fresh process of ``python`` in ``folder``: its seconds and output."""
    begin = time.perf_counter()
    done = subprocess.run(
        [python or sys.executable, "-m", "zoolab", *args],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=7200,
    )
    seconds = time.perf_counter() - begin
    if done.returncode != 0:
        raise SystemExit(f"zoolab {' '.join(args)} failed: {done.stderr}")
    return seconds, done.stdout


def table(stdout):
    """The table without its steps/s column."""
    return [line.rsplit(None, 1)[0] for line in stdout.splitlines() if line.strip()]


def summary(path, seeds=None):
    with open(path, newline="") as stream:
        rows = [row for row in csv.DictReader(stream) if seeds is None or int(row["seed"]) in seeds]
    for row in rows:
        del row["seconds"]
    return sorted(rows, key=lambda row: (row["concept"], row["mode"], row["agent"], row["seed"]))


def rounds_of(count, *contestants):
    """Times of each contestant over ``count`` rounds, the order rotating; and what they gave."""
    times = [[] for _ in contestants]
    gave = [None] * len(contestants)
    for r in range(count):
        order = list(range(len(contestants)))
        order = order[r % len(order) :] + order[: r % len(order)]
        for i in order:
            seconds, gave[i] = contestants[i]()
            times[i].append(seconds)
    return times, gave


def peak_memory(args, folder):
    """``zoolab ARGS`` in a fresh process in ``folder``: its seconds and peak resident MB."""
    begin = time.perf_counter()
    child = subprocess.Popen(
        [sys.executable, "-m", "zoolab", *args],
        cwd=folder,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - begin
    err = child.stderr.read().decode()
    child.stderr.close()
    if child.returncode != 0:
        raise SystemExit(f"zoolab {' '.join(args)} failed: {err}")
    return seconds, usage.ru_maxrss / 1024  # KiB on Linux


def figure_seconds(draw, runs, constrained, folder):
    """Seconds to draw one default figure and write it as a PNG.

    ``constrained`` draws it as before: the constrained layout solved at the draw,
    each title placed by matplotlib, all panels in this process; otherwise as
    ``zoolab.plot`` writes it now, its panels drawn in children side by side.
    """
    start = time.perf_counter()
    fig = draw(runs)
    if constrained:
        fig.set_layout_engine("constrained")
        for ax in fig.axes:
            ax._autotitlepos = None  # as a title without a height given
        fig.savefig(os.path.join(folder, "figure.png"), format="png", dpi=100)
    else:
        plot.save_figure(fig, os.path.join(folder, "figure.png"), "png", split=True)
    return time.perf_counter() - start, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, help="default: 3 (1 with --quick)")
    parser.add_argument("--steps", type=int, help="Python steps per run of the first figure")
    parser.add_argument("--seeds", type=int, help="seeds of the large study (default: 64)")
    parser.add_argument("--study-steps", type=int, help="steps per run of it (default: 100000)")
    parser.add_argument("--python-seeds", type=int, help="seeds the Python loop runs (default: 2)")
    parser.add_argument(
        "--baseline",
        metavar="PYTHON",
        help="the interpreter of an older install (c488d60), timed beside this one",
    )
    parser.add_argument("--long", type=int, help="steps of the long run (default: 10**9)")
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument(
        "--agents-only", action="store_true", help="only the first figure (steps/s per agent)"
    )
    parser.add_argument("--json", metavar="FILE", help="also write the figures here")
    args = parser.parse_args()
    quick = args.quick
    rounds = args.rounds or (1 if quick else 3)
    steps = args.steps or (200 if quick else 3000)
    seeds = args.seeds or (4 if quick else 64)
    study_steps = args.study_steps or (500 if quick else 100_000)
    python_seeds = min(seeds, args.python_seeds or (1 if quick else 2))
    long_steps = args.long or (10**6 if quick else 10**9)
    base = args.baseline
    cores = parallel.cores()
    print(f"zoolab run loops, CPython {platform.python_version()}, numpy {np.__version__}")
    print(f"  cores: {cores} usable; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    result = {"python": platform.python_version(), "cores": cores, "agents": {}}

    print()
    print(f"  steps/s per core, mammal, {steps} Python steps, {100 * steps} native steps per run")
    print(f"  {'agent':<12} {'mode':<11} {'Python':>10} {'native':>13} {'ratio':>8} {'target':>7}")
    all_met = True
    for agent in AGENTS:
        for mode in study.MODES:
            short = study.Task("mammal", mode, agent, 0, steps, heldout=False)
            long = study.Task("mammal", mode, agent, 0, 100 * steps, heldout=False)
            times, _ = rounds_of(
                rounds,
                lambda t=short: (1.0 / python_rate(t), None),
                lambda t=long: (1.0 / native_rate(t)[0], None),
            )
            py, nat = (1.0 / statistics.median(each) for each in times)
            ratio = statistics.median(a / b for a, b in zip(times[0], times[1], strict=True))
            target = TARGETS.get((agent, mode), LEAST)
            met = ratio >= target
            all_met = all_met and met
            result["agents"][f"{agent} {mode}"] = {
                "python": py,
                "native": nat,
                "ratio": ratio,
                "target": target,
                "met": met,
            }
            print(
                f"  {agent:<12} {mode:<11} {py:10,.0f} {nat:13,.0f} {ratio:7.0f}x {target:6}x"
                f"  {'met' if met else 'NOT MET'}"
            )

    if not args.agents_only:
        end_to_end(rounds, seeds, study_steps, python_seeds, long_steps, base, result)
    print()
    print(f"  every per-agent target {'met' if all_met else 'NOT met'}")
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(result, stream, indent=2)


def end_to_end(rounds, seeds, study_steps, python_seeds, long_steps, base, result):
    """The default command, the large study and the default figures, into ``result``."""
    with tempfile.TemporaryDirectory() as folder:
        print()
        print("  the default command end to end (zoolab run, plots included)")
        contestants = [
            lambda: zoolab(["run", "--quiet", "--loop", "python"], folder),
            lambda: zoolab(["run", "--quiet", "--loop", "auto"], folder),
        ]
        if base:
            contestants.append(lambda: zoolab(["run", "--quiet"], folder, base))
        times, gave = rounds_of(max(rounds, 5 if base else rounds), *contestants)
        ratio = statistics.median(a / b for a, b in zip(times[0], times[1], strict=True))
        same = all(table(each) == table(gave[1]) for each in gave)
        py, nat = (statistics.median(each) for each in times[:2])
        print(f"  Python {py:.2f} s, native {nat:.2f} s: {ratio:.1f}x, same table: {same}")
        result["default_command"] = {"python": py, "native": nat, "ratio": ratio, "same": same}
        if base:
            old = statistics.median(times[2])
            ratio = statistics.median(a / b for a, b in zip(times[2], times[1], strict=True))
            met = "met" if ratio >= 4 else "NOT MET"
            print(f"  baseline {old:.2f} s, now {nat:.2f} s: {ratio:.1f}x (target 4x)  {met}")
            result["default_command"].update(baseline=old, baseline_ratio=ratio)

        print()
        print(f"  peak memory of a long run: --steps {long_steps:,}, elimination, pet, complete")
        seconds, megabytes = peak_memory(
            ["run", "--steps", str(long_steps), "--agent", "elimination", "--concept", "pet"]
            + ["--complete", "--quiet"],
            folder,
        )
        met = "met" if megabytes < 100 else "NOT MET"
        print(f"  {megabytes:.0f} MB peak resident, {seconds:.1f} s (target under 100 MB)  {met}")
        result["long_run"] = {"steps": long_steps, "seconds": seconds, "megabytes": megabytes}

        print()
        agents = ["elimination", "halving", "winnow", "random"]
        runs = len(agents) * len(study.CONCEPTS) * len(study.MODES) * seeds
        print(f"  {seeds} seeds x 4 agents x 4 concepts x 2 modes = {runs} runs of {study_steps}")
        common = ["run", "--agent", *agents, "--steps", str(study_steps), "--jobs", "0", "--quiet"]
        py_csv = os.path.join(folder, "python.csv")
        nat_csv = os.path.join(folder, "native.csv")
        # the baseline has the Python loop alone, and no --loop
        py_seconds, _ = zoolab(
            [*common, "--seeds", f"0-{python_seeds - 1}", "--summary-csv", py_csv]
            + ([] if base else ["--loop", "python"]),
            folder,
            base,
        )
        nat_seconds, _ = zoolab(
            [*common, "--seeds", f"0-{seeds - 1}", "--summary-csv", nat_csv, "--loop", "auto"],
            folder,
        )
        scaled = py_seconds * seeds / python_seeds
        same = summary(py_csv) == summary(nat_csv, set(range(python_seeds)))
        met = "met" if scaled / nat_seconds >= 30 else "NOT MET"
        print(
            f"  {'baseline' if base else 'Python'} ({python_seeds} seeds, scaled to {seeds}) "
            f"{scaled:.1f} s, native {nat_seconds:.1f} s: {scaled / nat_seconds:.0f}x "
            f"(target 30x)  {met}, same summary rows: {same}"
        )
        result["study"] = {
            "python_scaled": scaled,
            "native": nat_seconds,
            "ratio": scaled / nat_seconds,
            "same": same,
        }
    if plot.available():
        import matplotlib.figure  # noqa: F401  (its import is not the drawing's cost)

        print()
        print("  the default figures, constrained layout (as before) against the fixed one")
        runs = study.run_study(steps=study.DEFAULT_STEPS)
        result["figures"] = {}
        with tempfile.TemporaryDirectory() as folder:
            for name, draw in (("curves", plot.curves_figure), ("accuracy", plot.accuracy_figure)):
                times, _ = rounds_of(
                    max(rounds, 3),
                    lambda d=draw: figure_seconds(d, runs, True, folder),
                    lambda d=draw: figure_seconds(d, runs, False, folder),
                )
                before, now = (statistics.median(each) for each in times)
                ratio = statistics.median(a / b for a, b in zip(*times, strict=True))
                print(f"  {name:<9} before {before:.3f} s, now {now:.3f} s: {ratio:.1f}x")
                result["figures"][name] = {"before": before, "now": now, "ratio": ratio}


if __name__ == "__main__":
    main()
