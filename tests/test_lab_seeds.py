"""Studies over many seeds: seeds, intervals, worker processes, a Dask cluster and Ctrl-C."""

import contextlib
import csv
import io
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import doc_pages
import numpy as np
import pytest
from test_lab_cli import (
    HAS_TQDM,
    SLOW_AGENT,
    Terminal,
    command,
    ended,
    make_run,
    started,
    with_path,
    zoolab,
)

from zoolab import cli, parallel, plot, study
from zoolab.study import SUMMARY_COLUMNS, Task

needs_cluster = pytest.mark.skipif(
    not parallel.cluster_available(), reason="needs distributed (the cluster extra)"
)
needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")

# the agents of the command's tests, and one whose answers come from the run's seed
AGENTS = (
    SLOW_AGENT
    + """
    import numpy as np

    class Coin(Agent):
        \"\"\"Answers from its own generator, seeded by the run: another seed, other answers.\"\"\"
        name = "Coin"
        def __init__(self, seed):
            self.rng = np.random.default_rng(seed + 1000)
        def act(self, observation):
            return int(self.rng.random() < 0.3)
"""
)


@pytest.fixture(scope="module")
def agents_folder(tmp_path_factory):
    """A folder with a module of the user's agents, for the command and the cluster's workers."""
    folder = tmp_path_factory.mktemp("lib")
    (folder / "my_agents.py").write_text(textwrap.dedent(AGENTS))
    return folder


# ---------------------------------------------------------------------------- seeds


@pytest.mark.parametrize(
    "spec, seeds",
    [
        ("7", [7]),
        ("0,3,7", [0, 3, 7]),
        ("0-4", [0, 1, 2, 3, 4]),
        ("5-5", [5]),
        (" 9, 0-2 ,20", [9, 0, 1, 2, 20]),
        ("4294967295", [2**32 - 1]),
    ],
)
def test_seeds_spec(spec, seeds):
    assert study.parse_seeds(spec) == seeds


@pytest.mark.parametrize(
    "spec, message",
    [
        ("", "'' is not a seed"),
        ("1,,2", "'' is not a seed"),
        ("a", "'a' is not a seed"),
        ("1.5", "'1.5' is not a seed"),
        ("-1", "'-1' is not a seed"),
        ("3-", "'3-' is not a seed"),
        ("0-3-5", "'0-3-5' is not a seed"),
        ("7-3", "the range 7-3 runs backwards"),
        ("4294967296", "seed 4294967296 is not between 0 and 2**32 - 1"),
        ("0-9,5", "seed 5 is given twice"),
        ("0-99999,100000-200000", "more than 100,000 seeds"),
    ],
)
def test_bad_seeds_spec(spec, message):
    with pytest.raises(ValueError, match="^" + message.replace("*", r"\*")):
        study.parse_seeds(spec)


@pytest.mark.parametrize(
    "seeds, text",
    [
        ([0], "0"),
        ([0, 1], "0,1"),
        (list(range(30)), "0-29"),
        ([0, 3, 7], "0,3,7"),
        ([9, 0, 1, 2, 20], "9,0-2,20"),
    ],
)
def test_seeds_text(seeds, text):
    assert study.seeds_text(seeds) == text
    assert study.parse_seeds(text) == seeds


@pytest.mark.parametrize(
    "args, message",
    [
        (["--seeds", "3-1"], "--seeds 3-1: the range 3-1 runs backwards"),
        (["--seeds", "x"], "--seeds x: 'x' is not a seed"),
        (["--seeds", "1,1"], "seed 1 is given twice"),
        (["--seeds", "0-4294967296"], "not between 0 and 2**32 - 1"),
        (["--seed", "1", "--seeds", "2"], "not allowed with argument"),
        (["--jobs", "-1"], "--jobs must be a number of processes, 0 or auto, not '-1'"),
        (["--jobs", "two"], "--jobs must be"),
        (["--jobs", "2", "--cluster", "tcp://127.0.0.1:1"], "not allowed with argument"),
        (["--summary-csv", "."], ".: is a directory"),
        (["--summary-csv", "missing/runs.csv"], "cannot write missing/runs.csv"),
        pytest.param(
            ["--cluster", "nonsense"], "'nonsense' is not a scheduler address", marks=needs_cluster
        ),
        pytest.param(
            ["--cluster", "tcp://127.0.0.1:1", "--steps", "0"],
            "--steps must be",
            marks=needs_cluster,
        ),  # every other option is looked at first
    ],
)
def test_bad_study_options_fail_in_one_line_before_any_work(tmp_path, args, message):
    done = zoolab("run", *args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("zoolab run: error: ") and message in done.stderr
    assert done.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def test_cluster_without_distributed_fails_before_any_work(tmp_path):
    done = zoolab(
        "run",
        "--cluster",
        "tcp://127.0.0.1:8786",
        cwd=tmp_path,
        prelude="sys.modules['distributed'] = None",
    )
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == f"zoolab run: error: {parallel.CLUSTER_MISSING}\n"


# ---------------------------------------------------------------------------- intervals


@pytest.mark.parametrize(
    "p, df, t",
    [
        (0.975, 1, 12.706204736),
        (0.975, 2, 4.302652730),
        (0.975, 4, 2.776445105),
        (0.975, 29, 2.045229642),
        (0.975, 1000, 1.962339081),
        (0.995, 10, 3.169272673),
        (0.9, 3, 1.637744354),
        (0.025, 4, -2.776445105),
        (0.5, 7, 0.0),
    ],
)
def test_t_quantile(p, df, t):
    assert study.t_quantile(p, df) == pytest.approx(t, abs=1e-8)


def test_mean_interval_on_known_cases():
    # mean 3, s = sqrt(2.5), t(0.975, 4) = 2.776445: 3 -/+ 1.963243
    mean, low, high = study.mean_interval([1, 2, 3, 4, 5])
    assert mean == 3.0
    assert (low, high) == pytest.approx((1.036757, 4.963243), abs=1e-6)
    assert study.mean_interval([4, 4, 4]) == (4.0, 4.0, 4.0)
    mean, low, high = study.mean_interval([7])
    assert mean == 7.0 and math.isnan(low) and math.isnan(high)
    # 90%: t(0.95, 1) = 6.313752; s = sqrt(2)
    assert study.mean_interval([0, 2], level=0.9) == pytest.approx((1.0, -5.313752, 7.313752))


def test_band_is_the_interval_at_every_point():
    curves = [np.array([0, 1, 2]), np.array([0, 2, 3]), np.array([0, 3, 7])]
    mean, low, high = study.band(curves)
    for i in range(3):
        expected = study.mean_interval([c[i] for c in curves])
        assert (mean[i], low[i], high[i]) == pytest.approx(expected)


def runs_with_mistakes(counts, concept="pet", mode="complete", agent="A", steps=20):
    runs = []
    for seed, count in enumerate(counts):
        run = make_run([-1] * count + [0] * (steps - count), concept, mode, agent)
        run.seed = seed
        runs.append(run)
    return runs


def test_the_table_over_seeds_shows_mean_interval_and_count():
    cells = runs_with_mistakes([1, 2, 3, 4, 5]) + runs_with_mistakes([0, 0, 0, 0, 3], agent="B")
    header, a, b = study.summary_table(cells).splitlines()
    assert header.split() == [
        "concept",
        "mode",
        "agent",
        "seeds",
        "mistakes",
        "95%",
        "interval",
        "rate",
        "last",
        "20",
        "95%",
        "interval",
        "last",
        "mistake",
        "accuracy",
        "95%",
        "interval",
        "steps/s",
    ]
    # 100 steps in 10 seconds; the last mistake is the latest of any seed; rates 0.05 .. 0.25
    assert a.split() == [
        "pet",
        "complete",
        "A",
        "5",
        "3.0",
        "1.0..5.0",
        "0.1500",
        "0.0518..0.2482",
        "5",
        "-",
        "-",
        "10",
    ]
    # 0.6 -/+ 1.67, no fewer than no mistakes, and no rate below 0
    assert b.split() == [
        "pet",
        "complete",
        "B",
        "5",
        "0.6",
        "0.0..2.3",
        "0.0300",
        "0.0000..0.1133",
        "3",
        "-",
        "-",
        "10",
    ]
    one_seed = runs_with_mistakes([4]) + runs_with_mistakes([1, 2], agent="B")
    assert study.summary_table(one_seed).splitlines()[1].split()[3:6] == ["1", "4.0", "-"]


@pytest.mark.skipif(not plot.available(), reason="needs matplotlib (the lab extra)")
def test_the_plots_show_each_agents_mean_in_its_band():
    from matplotlib.colors import to_rgb

    runs = [
        run
        for agent, counts in (("A", [1, 2, 6]), ("B", [9, 10, 14]))
        for run in runs_with_mistakes(counts, agent=agent)
    ]
    for run in runs:
        run.checkpoints = study.checkpoints(run.steps)
        run.accuracy = np.linspace(0.2, 1.0, len(run.checkpoints)) ** (1 + run.seed)
    for figure, top in ((plot.curves_figure, np.inf), (plot.accuracy_figure, 1.0)):
        fig = figure(runs)
        assert "95% interval over 3 seeds" in fig._suptitle.get_text()
        (ax,) = fig.axes
        # the accuracy's baseline, the majority class, is a line of no agent
        lines = [line for line in ax.get_lines() if line.get_label() != "majority class"]
        bands = ax.collections
        assert [line.get_label() for line in lines] == ["A", "B"] and len(bands) == 2
        for line, area, _counts in zip(lines, bands, ([1, 2, 6], [9, 10, 14]), strict=True):
            assert tuple(area.get_facecolor()[0][:3]) == pytest.approx(to_rgb(line.get_color()))
            y = line.get_ydata()
            edges = area.get_paths()[0].vertices[:, 1]
            assert edges.min() >= 0.0 and edges.max() <= top
            assert edges.min() <= y.min() and edges.max() >= y.max()
        if figure is plot.curves_figure:
            assert lines[0].get_ydata()[-1] == pytest.approx(3.0)  # the mean of 1, 2, 6
    one_seed = runs_with_mistakes([3], agent="A") + runs_with_mistakes([2], agent="B")
    single = plot.curves_figure(one_seed)
    assert len(single.axes[0].collections) == 0 and "seeds" not in single._suptitle.get_text()


# ---------------------------------------------------------------------------- the same anywhere


ARRAYS = ("actions", "rewards", "checkpoints", "accuracy")


def same_runs(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b, strict=True):
        key = ("concept", "mode", "agent", "seed", "world")
        assert [getattr(x, k) for k in key] == [getattr(y, k) for k in key]
        assert (x.steps, x.mistakes, x.last_mistake) == (y.steps, y.mistakes, y.last_mistake)
        pairs = [(getattr(x, name), getattr(y, name), name) for name in ARRAYS]
        pairs += [(x.tally.curve, y.tally.curve, "curve"), (x.tally.tail, y.tally.tail, "tail")]
        for u, v, name in pairs:
            assert u.dtype == v.dtype and np.array_equal(u, v), name
        assert x.animals == y.animals
        assert all(type(animal) is str for animal in y.animals)


def test_worker_processes_give_back_the_runs_of_this_process_in_order(seeded):
    # the long first run finishes after the short ones behind it
    tasks = [Task("mammal", "incomplete", "halving", 3, 6000, keep_steps=True)] + [
        Task(concept, "complete", agent, seed, 200, keep_steps=True)
        for concept in ("pet", "shellfish")
        for agent in ("random", "elimination")
        for seed in (0, 9)
    ]
    state = np.random.get_state()
    here = [study.run_task(task) for task in tasks]
    np.random.set_state(state)
    finished = []
    there = parallel.run_local(tasks, 2, finished.append)
    same_runs(here, there)
    assert sorted(map(id, finished)) == sorted(map(id, there))
    assert np.array_equal(np.random.get_state()[1], state[1])  # no draw made here


def study_args(folder):
    args = [
        "run",
        "--steps",
        "300",
        "--concept",
        "pet",
        "vertebrate",
        "--seeds",
        "0,2-4",
        "--agent",
        "elimination",
        "random",
        "my_agents:Coin",
        "--summary-csv",
        str(folder / "runs.csv"),
        "--csv",
        str(folder / "steps.csv"),
        "--quiet",
    ]
    if plot.available():  # the plots need the lab extra; the tables do not
        args += ["--plot", str(folder / "c.svg"), "--accuracy-plot", str(folder / "a.svg")]
    return args


def outcome(folder, done):
    """What a study must give alike wherever it ran: the table less its speeds, both CSVs."""
    assert done.returncode == 0, done.stderr
    title, *lines = done.stdout.splitlines()
    table = [title] + [line.rsplit(None, 1)[0] for line in lines if ": " not in line]
    with open(folder / "runs.csv", newline="") as stream:
        rows = list(csv.reader(stream))
    assert rows[0] == list(SUMMARY_COLUMNS)
    seconds = SUMMARY_COLUMNS.index("seconds")
    assert all(float(row[seconds]) > 0 for row in rows[1:])
    rows = [row[:seconds] + row[seconds + 1 :] for row in rows]  # all but the seconds
    return table, rows, (folder / "steps.csv").read_text()


@pytest.fixture(scope="module")
def single_process_study(tmp_path_factory, agents_folder):
    folder = tmp_path_factory.mktemp("here")
    done = zoolab(*study_args(folder), cwd=folder, env=with_path(agents_folder))
    return outcome(folder, done)


def test_a_study_over_seeds_and_its_files(single_process_study):
    table, rows, steps = single_process_study
    assert table[0] == "real animals, 300 steps per run, 4 seeds: 0,2-4"
    assert len(table) == 2 + 2 * 2 * 3  # title, header, a line per cell
    assert [line.split()[:4] for line in table[2:5]] == [
        ["pet", "complete", "Elimination", "4"],
        ["pet", "complete", "Random", "4"],
        ["pet", "complete", "Coin", "4"],
    ]
    assert len(rows) == 1 + 2 * 2 * 3 * 4
    assert [row[3] for row in rows[1:5]] == ["0", "2", "3", "4"]
    per_step = list(csv.DictReader(io.StringIO(steps)))
    assert list(per_step[0]) == list(study.CSV_COLUMNS)
    for concept, mode, agent, seed, mistakes, last, count, *_ in rows[1:]:
        mine = [
            s
            for s in per_step
            if (s["concept"], s["mode"], s["agent"], s["seed"]) == (concept, mode, agent, seed)
        ]
        assert [int(s["step"]) for s in mine] == list(range(1, int(count) + 1))
        wrong = [int(s["step"]) for s in mine if s["reward"] == "-1"]
        assert len(wrong) == int(mistakes) and last == (str(wrong[-1]) if wrong else "")
    coin = [row[4] for row in rows[1:] if row[2] == "Coin"][:4]
    assert len(set(coin)) > 1  # each seed its own run


@pytest.mark.parametrize("jobs", ["4", "auto"])
def test_worker_processes_give_the_same_study(tmp_path, agents_folder, single_process_study, jobs):
    done = zoolab(*study_args(tmp_path), "--jobs", jobs, cwd=tmp_path, env=with_path(agents_folder))
    assert outcome(tmp_path, done) == single_process_study


@pytest.mark.skipif(not HAS_TQDM, reason="needs tqdm (the lab extra)")
def test_progress_over_runs_on_a_terminal(seeded, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    args = [
        "run",
        "--steps",
        "50",
        "--concept",
        "pet",
        "--agent",
        "random",
        "--complete",
        "--seeds",
        "0-2",
        "--jobs",
        "2",
    ]
    assert cli.main(args) == 0
    assert "pet complete Random seed" in terminal.getvalue() and "/3 [" in terminal.getvalue()


# ---------------------------------------------------------------------------- Ctrl-C


def _stat(pid):
    """(state, parent, start time) of a process, None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return fields[0], int(fields[1]), fields[19]


def children(pid):
    """(pid, start time) of each child of ``pid``."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(entry)
            if stat is not None and stat[1] == pid:
                found.append((int(entry), stat[2]))
    return found


def still_running(processes):
    running = []
    for pid, start in processes:
        stat = _stat(pid)
        if stat is not None and stat[2] == start and stat[0] not in "ZX":
            running.append(pid)
    return running


def wait_for_acting(child, count):
    """Read the child's standard error until ``count`` processes have said that they act."""
    said = ""
    while said.count("acting") < count:
        line = child.stderr.readline()
        assert line, said
        said += line
    assert said.replace("acting", "").strip() == ""


def interrupt(child, acting):
    """Wait for ``acting`` processes to act, then Ctrl-C the child."""
    wait_for_acting(child, acting)
    kids = children(child.pid)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=600)  # a bound for a hang, not a wait
    return kids, out, err


@needs_proc
def test_ctrl_c_of_worker_processes_leaves_none_running(tmp_path, agents_folder):
    (tmp_path / "runs.csv").write_text("old runs\n")
    args = [
        "run",
        "--steps",
        "100000000",
        "--agent",
        "my_agents:Slow",
        "--jobs",
        "3",
        "--summary-csv",
        "runs.csv",
        "--plot",
        "c.svg",
        "--accuracy-plot",
        "a.svg",
    ]
    if not plot.available():
        args += ["--quiet"]
    child = subprocess.Popen(
        [*command(), *args],
        cwd=tmp_path,
        env=with_path(agents_folder),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        if not plot.available():
            child.stderr.readline()  # the note that there is no plot
        kids, out, err = interrupt(child, 3)  # one line from each worker
    finally:
        ended(child)
    assert child.returncode == 130
    assert out == "" and err == "zoolab: interrupted\n"  # no traceback of any worker
    assert len(kids) >= 3
    until(lambda: still_running(kids) == [])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["runs.csv"]
    assert (tmp_path / "runs.csv").read_text() == "old runs\n"


@needs_proc
@pytest.mark.parametrize(
    "sent, status, said",
    [(signal.SIGKILL, -signal.SIGKILL, None), (signal.SIGTERM, 143, "zoolab: terminated\n")],
    ids=["kill -9", "SIGTERM"],
)
def test_a_killed_command_leaves_no_worker_running(tmp_path, agents_folder, sent, status, said):
    args = ["run", "--steps", "100000000", "--agent", "my_agents:Slow", "--jobs", "4", "--quiet"]
    child = started(*args, cwd=tmp_path, env=with_path(agents_folder))
    kids = []
    try:
        if not plot.available():
            child.stderr.readline()
        wait_for_acting(child, 4)
        kids = children(child.pid)
        child.send_signal(sent)
        # the pipes end only once every process that holds them has ended, workers too
        out, err = child.communicate(timeout=120)
    finally:
        ended(child)
        for pid in still_running(kids):  # left by a failure: not left to run for ever
            os.kill(pid, signal.SIGKILL)
    assert child.returncode == status
    # after kill -9 only multiprocessing's helper may speak, of the semaphores it removes
    assert out == "" and (err == said if said else "semaphore" in err or err == "")
    assert "Traceback" not in err and len(kids) >= 4
    until(lambda: still_running(kids) == [])


# ---------------------------------------------------------------------------- a Dask cluster


#: Where the cluster's processes write; the cluster fixture sets it.
CLUSTER_LOG = {}


def until(condition, bound=600):
    """Wait for ``condition()``; ``bound`` seconds only catch a hang, they are no timing."""
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, "the condition never came true"
        time.sleep(0.02)


def scheduler_address(scheduler_file):
    """The address a starting scheduler writes to ``scheduler_file``, once all of it is there
    (the file may be seen while it is still empty)."""
    found = {}

    def written():
        with contextlib.suppress(OSError, ValueError):
            found.update(json.loads(scheduler_file.read_text()))
        return "address" in found

    until(written)
    return found["address"]


def _dask(module, *args, env=None, log):
    return subprocess.Popen(
        [sys.executable, "-m", f"distributed.cli.{module}", *args],
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=log,
        env=env,
    )


@pytest.fixture(scope="module")
def cluster(tmp_path_factory, agents_folder):
    """The address of a scheduler and two one-thread worker processes on 127.0.0.1."""
    if not parallel.cluster_available():
        pytest.skip("needs distributed (the cluster extra)")
    folder = tmp_path_factory.mktemp("cluster")
    scheduler_file = folder / "scheduler.json"
    quiet = ["--no-dashboard", "--host", "127.0.0.1"]
    processes = []
    CLUSTER_LOG["path"] = folder / "log.txt"
    with open(folder / "log.txt", "wb") as log:
        try:
            processes.append(
                _dask(
                    "dask_scheduler",
                    "--port",
                    "0",
                    "--scheduler-file",
                    str(scheduler_file),
                    *quiet,
                    log=log,
                )
            )
            address = scheduler_address(scheduler_file)
            for _ in range(2):
                processes.append(
                    _dask(
                        "dask_worker",
                        address,
                        "--nthreads",
                        "1",
                        "--no-nanny",
                        *quiet,
                        env=with_path(agents_folder),
                        log=log,
                    )
                )
            from distributed import Client

            with Client(address, timeout="30s") as client:
                client.wait_for_workers(2, timeout=60)
            yield address
        finally:
            stop_all(processes)


def stop_all(processes):
    """End ``processes``, the last started first, killing those that do not end."""
    for process in reversed(processes):
        process.terminate()
    for process in reversed(processes):
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=60)


def test_a_cluster_gives_the_same_study(tmp_path, agents_folder, single_process_study, cluster):
    done = zoolab(
        *study_args(tmp_path), "--cluster", cluster, cwd=tmp_path, env=with_path(agents_folder)
    )
    assert outcome(tmp_path, done) == single_process_study


def test_an_agent_that_the_workers_cannot_import(tmp_path, cluster):
    (tmp_path / "only_here.py").write_text("from zoolab.agents import Constant as Mine\n")
    done = zoolab(
        "run",
        "--steps",
        "5",
        "--concept",
        "pet",
        "--agent",
        "only_here:Mine",
        "--cluster",
        cluster,
        "--quiet",
        cwd=tmp_path,
        env=with_path(tmp_path),
    )
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.endswith(
        "zoolab: agent 'only_here:Mine': cannot import only_here: No module named 'only_here'\n"
    )
    assert done.stderr.count("\n") == 1 + (not plot.available())


def test_ctrl_c_stops_the_runs_on_the_cluster(tmp_path, agents_folder, cluster):
    args = [
        "run",
        "--steps",
        "100000000",
        "--agent",
        "my_agents:Slow",
        "--concept",
        "pet",
        "--cluster",
        cluster,
        "--quiet",
    ]
    child = subprocess.Popen(
        [*command(), *args],
        cwd=tmp_path,
        env=with_path(agents_folder),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # the workers' "acting" goes to their log: wait for a run to act there
        log = CLUSTER_LOG["path"]
        before = log.read_bytes().count(b"acting")
        until(lambda: log.read_bytes().count(b"acting") > before)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        ended(child)
    assert child.returncode == 130 and out == "" and err.endswith("zoolab: interrupted\n")
    assert "Traceback" not in err
    # the two workers are free again: the endless runs gave up
    args = [
        "run",
        "--steps",
        "20",
        "--concept",
        "pet",
        "--agent",
        "constant",
        "--seeds",
        "0-3",
        "--cluster",
        cluster,
        "--quiet",
    ]
    done = subprocess.run(
        [*command(), *args], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr


# ---------------------------------------------------------------------------- README


@pytest.mark.slow
@pytest.mark.skipif(not plot.available(), reason="needs matplotlib (the lab extra)")
def test_the_readme_shows_what_a_study_over_seeds_prints(tmp_path):
    from test_lab_cli import without_speed

    text = doc_pages.page("studies")
    if text is None:
        pytest.skip("needs the source tree's docs/studies.md")
    found = re.search(r"```text\n\$ (zoolab run --seeds[^\n]*)\n(.*?)```", text, re.S)
    assert found, "the guide shows a study over seeds"
    args, shown = found.group(1).split()[1:], found.group(2)
    done = zoolab(*args, "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert without_speed(done.stdout) == without_speed(shown)


@needs_proc
def test_a_worker_process_that_dies_ends_the_study_in_one_line(tmp_path, agents_folder):
    args = ["run", "--steps", "100000000", "--agent", "my_agents:Slow", "--jobs", "2", "--quiet"]
    child = started(*args, cwd=tmp_path, env=with_path(agents_folder))
    try:
        if not plot.available():
            child.stderr.readline()
        wait_for_acting(child, 2)
        kids = children(child.pid)
        workers = [
            pid for pid, _ in kids if b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes()
        ]
        assert len(workers) == 2
        os.kill(workers[0], signal.SIGKILL)  # as the kernel does to a process out of memory
        out, err = child.communicate(timeout=600)
    finally:
        ended(child)
    assert child.returncode == 1 and out == ""
    # the worker that the pool starts in the dead one's place may have begun a run
    assert err.replace("acting\n", "") == "zoolab: a worker process ended before its run was done\n"
    until(lambda: still_running(kids) == [])
