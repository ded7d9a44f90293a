"""Studies that lose nothing: labels and settings of agents, the study store, errors, outputs."""

import contextlib
import csv
import io
import os
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from test_lab_cli import command, started, table_rows, with_path, zoolab

from zoolab import plot, study
from zoolab.agents import Halving, OnlineClassifier, Winnow, agent_factory, parse_spec
from zoolab.heldout import HeldOut

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")
NO_PLOT = "" if plot.available() else f"zoolab: no plot: {plot.MISSING}\n"
# A run asked for plots ends with 1 when it cannot make them, its other outputs written.
DONE = 0 if plot.available() else 1

# Agents that end their study in the ways that a long study can end: Ctrl-C, kill -9,
# a worker that dies. Each does so once, when its seed is the one named in the
# environment and the marker file is not there yet; otherwise it is Elimination.
AGENTS = """
    import contextlib
    import multiprocessing
    import os
    import signal
    import sqlite3
    import time
    import numpy as np
    from zoolab.agents import Agent, Elimination

    def _once(seed, what):
        at = os.environ.get(f"ZOOLAB_TEST_{what}_AT")
        marker = os.environ.get(f"ZOOLAB_TEST_{what}_MARKER")
        if at is None or seed not in {int(s) for s in at.split(",")}:
            return False
        marker = f"{marker}.{seed}"
        if os.path.exists(marker):
            return False
        open(marker, "w").close()
        return True

    def _main_process():
        # the process that runs the study: this one, or the parent of a worker
        return os.getpid() if multiprocessing.parent_process() is None else os.getppid()

    class Stopping(Elimination):
        name = "Stopping"
        def __init__(self, seed):
            super().__init__()
            if _once(seed, "INTERRUPT"):
                os.kill(_main_process(), signal.SIGINT)  # as Ctrl-C does
            if _once(seed, "KILL"):
                os.kill(_main_process(), signal.SIGKILL)

    class Dying(Elimination):
        \"\"\"Blocks for one seed; dies in its worker for another, once the store holds two runs
        and the blocking one has begun.\"\"\"
        name = "Dying"
        def __init__(self, seed):
            super().__init__()
            if _once(seed, "DIE"):
                store = os.environ["ZOOLAB_TEST_STORE"]
                at = os.environ["ZOOLAB_TEST_BLOCK_AT"]
                blocking = os.environ["ZOOLAB_TEST_BLOCK_MARKER"] + "." + at
                while True:
                    try:
                        with contextlib.closing(sqlite3.connect(store)) as db:
                            count = db.execute("SELECT count(*) FROM runs").fetchone()[0]
                        if count >= 2 and os.path.exists(blocking):
                            break
                    except sqlite3.OperationalError:
                        pass
                    time.sleep(0.01)  # a wait on the condition above, not on the clock
                os.kill(os.getpid(), signal.SIGKILL)
            if _once(seed, "BLOCK"):
                signal.pause()  # until the study ends this worker

    class Peeking(Elimination):
        \"\"\"For seed 1, copies the per-step CSV written so far to ZOOLAB_TEST_PEEK.\"\"\"
        name = "Peeking"
        def __init__(self, seed):
            super().__init__()
            peek = os.environ.get("ZOOLAB_TEST_PEEK")
            if peek is not None and seed == 1:
                folder = os.path.dirname(peek)
                with open(peek, "w") as out:
                    for name in os.listdir(folder):
                        if name.startswith(".steps.csv.") and name.endswith(".part"):
                            with open(os.path.join(folder, name)) as part:
                                out.write(part.read())

    class Drawing(Agent):
        \"\"\"Answers from numpy's global generator, as careless agents do.\"\"\"
        name = "Drawing"
        def act(self, observation):
            return int(np.random.random() < 0.5)

    class Answer(Agent):
        name = "Answer"
        def __init__(self, value="2"):
            self.value = {"2": 2, "half": 0.5, "none": None, "array": np.array([1, 0])}[value]
        def act(self, observation):
            return self.value

    class Failing(Agent):
        \"\"\"Fails in act or learn at the step after ``after`` (measuring asks act only).\"\"\"
        name = "Failing"
        def __init__(self, where="act", after=3):
            self.where, self.after, self.learned = where, after, 0
        def act(self, observation):
            if self.where == "act" and self.learned >= self.after:
                raise_from_the_agent("act")
            return 0
        def learn(self, observation, action, reward):
            if self.where == "learn" and self.learned >= self.after:
                raise_from_the_agent("learn")
            self.learned += 1

    def raise_from_the_agent(where):
        raise RuntimeError(f"broken in {where}")
"""


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lib")
    (folder / "study_agents.py").write_text(textwrap.dedent(AGENTS))
    return folder


def env_with(lib, tmp_path, **settings):
    env = with_path(lib)
    for name, value in settings.items():
        env[f"ZOOLAB_TEST_{name}"] = str(value)
    for what in ("INTERRUPT", "KILL", "DIE", "BLOCK"):
        env[f"ZOOLAB_TEST_{what}_MARKER"] = str(tmp_path / f"marker-{what.lower()}")
    return env


def summary(path):
    """The rows of a summary CSV without the seconds, which depend on the machine."""
    with open(path, newline="") as stream:
        rows = list(csv.DictReader(stream))
    for row in rows:
        del row["seconds"]
    return rows


# ---------------------------------------------------------------------------- labels, settings


@pytest.mark.parametrize(
    "text, label, target, settings",
    [
        ("halving", None, "halving", ()),
        ("HALVING(k=2)", None, "halving", (("k", 2),)),
        ("k2=halving(k=2)", "k2", "halving", (("k", 2),)),
        ("winnow(alpha=3.0, threshold=10)", None, "winnow", (("alpha", 3.0), ("threshold", 10))),
        (
            "river:linear_model.LogisticRegression(l2=0.1)",
            None,
            "river:linear_model.LogisticRegression",
            (("l2", 0.1),),
        ),
        (
            "nb=river:naive_bayes.BernoulliNB(one_hot=True)",
            "nb",
            "river:naive_bayes.BernoulliNB",
            (("one_hot", True),),
        ),
        (
            "m:Agent(names=('a', 'b'), table={'x': [1, -2.5]}, none=None)",
            None,
            "m:Agent",
            (("names", ("a", "b")), ("table", {"x": [1, -2.5]}), ("none", None)),
        ),
    ],
)
def test_specs_with_labels_and_settings(text, label, target, settings):
    spec = parse_spec(text)
    assert (spec.label, spec.target, spec.settings) == (label, target, settings)


@pytest.mark.parametrize(
    "text, message",
    [
        ("halving(2)", "settings are given by name"),
        ("halving(**{'k': 2})", "settings are given by name"),
        ("halving(k=2", "settings are (NAME=VALUE, ...)"),
        ("halving(k=2) + 1", "settings are (NAME=VALUE, ...)"),
        ("halving(k=2)(j=1)", "settings are (NAME=VALUE, ...)"),
        ("halving(k=1+1j*x)", "the value of k is not a literal"),
        ("a b=halving", "a label is a word without spaces"),
        ("=halving", "a label is a word without spaces"),
        ("k2=", "no agent named"),
        ("halving(k=-1)", "could not be made: ValueError('k must be at least 0')"),
        ("halving(q=1)", "could not be made: TypeError"),
        ("elimination(one_hot=True)", "could not be made: TypeError"),
    ],
)
def test_bad_specs(text, message):
    with pytest.raises(
        ValueError,
        match=message.replace("(", r"\(")
        .replace(")", r"\)")
        .replace("[", r"\[")
        .replace(".", r"\.")
        .replace("*", r"\*")
        .replace("+", r"\+"),
    ):
        agent_factory(text)


def test_settings_are_read_never_evaluated(tmp_path):
    marker = tmp_path / "ran"
    text = f"halving(k=__import__('pathlib').Path({str(marker)!r}).touch())"
    with pytest.raises(ValueError, match="the value of k is not a literal"):
        agent_factory(text)
    assert not marker.exists()


def test_settings_reach_the_agent():
    assert agent_factory("halving(k=2)")(0).k == 2
    winnow = agent_factory("Winnow(alpha=3.0, threshold=5)")(0)
    assert isinstance(winnow, Winnow) and (winnow.alpha, winnow.threshold) == (3.0, 5.0)
    assert agent_factory("constant(label=1)")(0).act({}) == 1
    assert isinstance(agent_factory("halving")(0), Halving)


def test_settings_reach_a_river_classifier_and_its_wrapper():
    pytest.importorskip("river", reason="needs the river extra")
    agent = agent_factory("river:linear_model.LogisticRegression(l2=0.1)")(0)
    assert isinstance(agent, OnlineClassifier) and agent.classifier.l2 == 0.1
    agent = agent_factory("river:naive_bayes.BernoulliNB(one_hot=True, alpha=2.0)")(0)
    assert agent.one_hot is True and agent.classifier.alpha == 2.0


def test_two_agents_of_one_name_are_two_cells(tmp_path):
    cell = "run --steps 100 --concept pet --complete --quiet --agent".split()
    args = [*cell, "winnow(alpha=2)", "winnow(alpha=4)", "--summary-csv", "runs.csv"]
    one = zoolab(*args, cwd=tmp_path)
    assert one.returncode == 0, one.stderr
    # one seed: the table of single runs, one line per spec, labelled by it
    assert one.stdout.splitlines()[1].split()[3] == "mistakes"
    assert [r[2] for r in table_rows(one.stdout)] == ["winnow(alpha=2)", "winnow(alpha=4)"]
    several = zoolab(*args, "--seeds", "0-2", cwd=tmp_path)
    assert several.returncode == 0, several.stderr
    rows = summary(tmp_path / "runs.csv")
    keys = [(r["agent"], r["seed"]) for r in rows]
    assert len(keys) == len(set(keys)) == 6
    assert {r["spec"] for r in rows} == {"winnow(alpha=2)", "winnow(alpha=4)"}
    lines = table_rows(several.stdout)
    assert [(r[2], r[3]) for r in lines][:2] != [] and len(lines) == 2
    # a label of one's own, and the built-in name kept where it is not shared
    mixed = zoolab(*cell, "a2=winnow(alpha=2)", "winnow(alpha=4)", "halving", cwd=tmp_path)
    assert [r[2] for r in table_rows(mixed.stdout)] == ["a2", "Winnow", "Halving"]


@pytest.mark.parametrize(
    "agents, message",
    [
        (["x=halving", "x=winnow"], "two agents are labelled x"),
        (["x=halving", "x=halving(k=2)"], "two agents are labelled x"),
        (["halving(k=x)"], "the value of k is not a literal"),
    ],
)
def test_labels_that_clash_are_refused_in_one_line(tmp_path, agents, message):
    done = zoolab("run", "--steps", "5", "--agent", *agents, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------- the store


def store_runs(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        return db.execute("SELECT concept, mode, label, seed FROM runs").fetchall()


STUDY = [
    "run",
    "--steps",
    "40",
    "--concept",
    "pet",
    "--complete",
    "--seeds",
    "0-63",
    "--agent",
    "elimination",
    "my=study_agents:Stopping",
    "--quiet",
    "--plot",
    "c.svg",
    "--accuracy-plot",
    "a.svg",
]


@pytest.fixture(scope="module")
def straight_through(tmp_path_factory, lib):
    folder = tmp_path_factory.mktemp("straight")
    done = zoolab(*STUDY, "--summary-csv", "runs.csv", cwd=folder, env=with_path(lib))
    assert done.returncode == DONE, done.stderr
    return done.stdout, summary(folder / "runs.csv")


@pytest.fixture(scope="module")
def straight_steps(tmp_path_factory, lib):
    """The per-step CSV of the study run at once."""
    folder = tmp_path_factory.mktemp("straight-steps")
    done = zoolab(*STUDY, "--csv", "steps.csv", cwd=folder, env=with_path(lib))
    assert done.returncode == DONE, done.stderr
    return (folder / "steps.csv").read_text()


def step_rows_of(text, seeds):
    """The header and the rows of the seeds in a per-step CSV."""
    header, *rows = text.splitlines(keepends=True)
    return header + "".join(row for row in rows if int(row.split(",")[3]) in seeds)


def without_speed(stdout):
    return [line.rsplit(None, 1)[0] for line in stdout.splitlines()]


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_a_study_interrupted_twice_and_resumed_is_the_study_run_straight_through(
    tmp_path, lib, straight_through, straight_steps, jobs
):
    env = env_with(lib, tmp_path, INTERRUPT_AT="20,45")
    args = [*STUDY, "--store", "s.db", "--summary-csv", "runs.csv", "--jobs", jobs]
    args += ["--csv", "steps.csv"]
    (tmp_path / "runs.csv").write_text("old\n")
    kept = []
    for _ in range(2):
        done = zoolab(*args, cwd=tmp_path, env=env)
        assert done.returncode == 130, done.stderr
        assert done.stderr == NO_PLOT + "zoolab: interrupted\n" and done.stdout == ""
        kept.append(len(store_runs(tmp_path / "s.db")))
        assert (tmp_path / "runs.csv").read_text() == "old\n"  # no output half made
        assert not (tmp_path / "steps.csv").exists()
        assert not list(tmp_path.glob(".*.part"))  # nor the one written as the runs went
    assert 0 < kept[0] < kept[1] < 128
    done = zoolab(*args, cwd=tmp_path, env=env)
    assert done.returncode == DONE, done.stderr
    table, rows = straight_through
    also_steps = table.replace("runs: runs.csv\n", "steps: steps.csv\nruns: runs.csv\n")
    assert without_speed(done.stdout) == without_speed(also_steps)
    assert summary(tmp_path / "runs.csv") == rows
    assert (tmp_path / "steps.csv").read_text() == straight_steps
    assert len(store_runs(tmp_path / "s.db")) == 128
    # once more: nothing left to run, and the very same output, speeds and all
    again = zoolab(*args, cwd=tmp_path, env=env_with(lib, tmp_path, KILL_AT="1"))
    assert again.returncode == DONE and again.stdout == done.stdout
    assert not (tmp_path / "marker-kill.1").exists()  # no run was made


# The kernel refuses every byte of a file past the limit, as a full disk does: SQLite's own
# writes fail (with SIGXFSZ ignored, a short write or EFBIG) in the middle of a transaction.
FULL_AT_60_KB = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (60_000, 60_000))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="needs RLIMIT_FSIZE and SIGXFSZ")
def test_a_full_disk_under_the_store_is_one_line_and_the_study_resumes(
    tmp_path, lib, straight_through
):
    args = [*STUDY, "--store", "s.db", "--summary-csv", "runs.csv"]
    done = zoolab(*args, cwd=tmp_path, env=with_path(lib), prelude=FULL_AT_60_KB)
    assert done.returncode == 2 and done.stdout == ""
    assert re.fullmatch(
        re.escape(NO_PLOT) + r"zoolab: cannot keep a run in s\.db: [^\n]*\n", done.stderr
    )
    assert 0 < len(store_runs(tmp_path / "s.db")) < 128
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("s.db")) == []
    done = zoolab(*args, cwd=tmp_path, env=with_path(lib))
    assert done.returncode == DONE, done.stderr
    assert summary(tmp_path / "runs.csv") == straight_through[1]
    assert without_speed(done.stdout) == without_speed(straight_through[0])


def test_a_killed_client_loses_no_finished_run(tmp_path, lib, straight_through):
    env = env_with(lib, tmp_path, KILL_AT="30")
    args = [*STUDY, "--store", "s.db", "--summary-csv", "runs.csv"]
    done = zoolab(*args, cwd=tmp_path, env=env)
    assert done.returncode == -signal.SIGKILL
    assert len(store_runs(tmp_path / "s.db")) == 64 + 30  # elimination's, then Stopping's 0-29
    done = zoolab(*args, cwd=tmp_path, env=env)
    assert done.returncode == DONE, done.stderr
    assert summary(tmp_path / "runs.csv") == straight_through[1]


OPEN_AT = """
import sys, time
from zoolab.store import Store
path, at = sys.argv[1], float(sys.argv[2])
time.sleep(max(0.0, at - time.time()))
Store.open(path, 100, False, True, {"e": "elimination"}).close()
"""


def test_clients_opening_a_new_store_at_once_all_open_it(tmp_path):
    # All but one of them are told that the database is locked as they set its journal mode.
    for round_ in range(4):
        path, at = str(tmp_path / f"s{round_}.db"), time.time() + 2.0  # after every import
        clients = [
            subprocess.Popen(
                [sys.executable, "-c", OPEN_AT, path, str(at)],
                stderr=subprocess.PIPE,
                text=True,
            )
            for _ in range(8)
        ]
        errors = [client.communicate(timeout=120)[1] for client in clients]
        assert [client.returncode for client in clients] == [0] * 8, errors


def test_clients_writing_one_store_at_once_corrupt_nothing(
    tmp_path, lib, straight_through, straight_steps
):
    # Three clients, two of them in worker processes, over overlapping seeds of one study:
    # every run is kept once, and the store then reports the study run straight through.
    env = env_with(lib, tmp_path)
    base = [*STUDY[: STUDY.index("--seeds")], *STUDY[STUDY.index("--seeds") + 2 :]]
    # Each also writes the steps of its seeds, many of them runs that another client made.
    cells = [(0, 40, "2"), (20, 63, "2"), (10, 50, "1")]
    clients = [
        subprocess.Popen(
            [*command(), *base, "--seeds", f"{first}-{last}", "--jobs", jobs, "--store", "s.db"]
            + ["--csv", f"steps{first}.csv"],
            cwd=tmp_path,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for first, last, jobs in cells
    ]
    ended = [(client.communicate(timeout=600)[1], client.returncode) for client in clients]
    for err, status in ended:  # all of them waited for first: none left running on a failure
        assert status == DONE, err
    for first, last, _ in cells:
        wanted = step_rows_of(straight_steps, range(first, last + 1))
        assert (tmp_path / f"steps{first}.csv").read_text() == wanted
    assert len(store_runs(tmp_path / "s.db")) == len(set(store_runs(tmp_path / "s.db"))) == 128
    images = STUDY[STUDY.index("--plot") :]  # report writes images only where asked
    done = zoolab("report", "s.db", "--summary-csv", "runs.csv", *images, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert without_speed(done.stdout) == without_speed(straight_through[0])
    assert summary(tmp_path / "runs.csv") == straight_through[1]


@needs_proc
def test_a_dead_worker_is_reported_at_once_and_loses_no_finished_run(tmp_path, lib):
    store = tmp_path / "s.db"
    env = env_with(lib, tmp_path, DIE_AT="2", BLOCK_AT="3", STORE=store)
    args = [
        "run",
        "--steps",
        "40",
        "--concept",
        "pet",
        "--complete",
        "--seeds",
        "0-3",
        "--agent",
        "study_agents:Dying",
        "--jobs",
        "2",
        "--quiet",
        "--store",
        "s.db",
        "--summary-csv",
        "runs.csv",
    ]
    # seed 3 never ends: the study ends because the death is seen, not after every run
    done = subprocess.run(
        [*command(), *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == NO_PLOT + "zoolab: a worker process ended before its run was done\n"
    assert {row[3] for row in store_runs(store)} >= {0, 1}
    done = zoolab(*args, cwd=tmp_path, env=env_with(lib, tmp_path))
    assert done.returncode == 0, done.stderr
    assert sorted(int(r["seed"]) for r in summary(tmp_path / "runs.csv")) == [0, 1, 2, 3]


def test_report_prints_and_writes_what_the_run_did(tmp_path):
    args = [
        "run",
        "--steps",
        "60",
        "--concept",
        "vertebrate",
        "--seeds",
        "0-2",
        "--agent",
        "elimination",
        "random",
        "--quiet",
        "--store",
        "s.db",
    ]
    outputs = [
        "--summary-csv",
        "runs.csv",
        "--csv",
        "steps.csv",
        "--accuracy-csv",
        "acc.csv",
        "--plot",
        "c.svg",
        "--accuracy-plot",
        "a.svg",
    ]
    done = zoolab(*args, *outputs, cwd=tmp_path)
    assert done.returncode == DONE, done.stderr
    (tmp_path / "then").mkdir()
    files = {name: (tmp_path / name).read_bytes() for name in ("runs.csv", "steps.csv", "acc.csv")}
    report = zoolab("report", "../s.db", *outputs, cwd=tmp_path / "then")
    assert report.returncode == DONE, report.stderr
    assert report.stdout == done.stdout
    for name, data in files.items():
        assert (tmp_path / "then" / name).read_bytes() == data, name
    with open(tmp_path / "acc.csv", newline="") as stream:
        accuracy = list(csv.DictReader(stream))
    assert len(accuracy) == 2 * 2 * 3 * len(study.checkpoints(60))
    assert {row["step"] for row in accuracy} == {str(t) for t in study.checkpoints(60)}
    with contextlib.closing(sqlite3.connect(tmp_path / "s.db")) as db:
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        versions = set(db.execute("SELECT zoo, zoolab, numpy, python FROM runs"))
    assert versions == {tuple(study.versions()[k] for k in ("zoo", "zoolab", "numpy", "python"))}


@pytest.mark.parametrize(
    "change, message",
    [
        (["--steps", "61"], "s.db holds a study of another steps per run (60, not 61)"),
        (["--monsters"], "s.db holds a study of another world (animals, not monsters)"),
        (["--no-accuracy"], "s.db holds a study of another measuring (yes, not no)"),
        (["--agent", "Elimination=halving"], "s.db: agent Elimination is 'elimination' there"),
    ],
)
def test_a_store_of_another_study_is_refused_in_one_line(tmp_path, change, message):
    base = ["run", "--concept", "pet", "--complete", "--quiet", "--store", "s.db"]
    steps = [] if "--steps" in change else ["--steps", "60"]
    agent = [] if "--agent" in change else ["--agent", "elimination"]
    assert zoolab(*base, "--steps", "60", "--agent", "elimination", cwd=tmp_path).returncode == 0
    before = store_runs(tmp_path / "s.db")
    done = zoolab(*base, *steps, *agent, *change, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"zoolab run: error: {message}")
    assert done.stderr.count("\n") == 1
    assert store_runs(tmp_path / "s.db") == before


@pytest.mark.parametrize("content", [b"not a database at all\n", None], ids=["text", "sqlite"])
def test_a_file_that_is_no_store_is_refused(tmp_path, content):
    path = tmp_path / "other.db"
    if content is None:
        with contextlib.closing(sqlite3.connect(path)) as db:
            db.execute("CREATE TABLE t (x)")
    else:
        path.write_bytes(content)
    before = path.read_bytes()
    for args in (["run", "--steps", "5", "--store", "other.db"], ["report", "other.db"]):
        done = zoolab(*args, cwd=tmp_path)
        assert done.returncode == 2 and done.stderr.count("\n") == 1
        assert "not a study store" in done.stderr
    assert path.read_bytes() == before


# Made by zoolab 0.1.0 of store format 1, where every run kept its steps and no tally:
#   zoolab run --steps 200 --concept pet --seeds 0-2 --agent elimination random --store s.db
FORMAT_1 = Path(__file__).with_name("stores") / "format1.db"
FORMAT_1_TABLE = """\
pet      complete    Elimination      3       2.0      2.0..2.0         0.0100  0.0100..0.0100            85     1.000  1.000..1.000  136,878
pet      complete    Random           3     104.0   84.3..123.7         0.5200  0.4214..0.6186           200     0.479  0.441..0.516  535,423
pet      incomplete  Elimination      3       1.0      0.0..3.5         0.0050  0.0000..0.0174           128     0.980  0.915..1.000  160,893
pet      incomplete  Random           3     107.3   86.2..128.5         0.5367  0.4310..0.6423           200     0.479  0.441..0.516  512,467
"""  # noqa: E501  (its report by that version)


def test_a_store_of_an_earlier_format_is_read_resumed_and_reported(tmp_path):
    store = tmp_path / "s.db"
    store.write_bytes(FORMAT_1.read_bytes())
    report = zoolab("report", "s.db", cwd=tmp_path)
    assert report.returncode == 0, report.stderr
    assert report.stdout.splitlines()[2:6] == FORMAT_1_TABLE.splitlines()
    assert store.read_bytes() == FORMAT_1.read_bytes()  # reading changes nothing
    study_args = ["run", "--steps", "200", "--concept", "pet", "--seeds", "0-3"]
    study_args += ["--agent", "elimination", "random", "--quiet", "--no-plots", "--csv", "s.csv"]
    resumed = zoolab(*study_args, "--store", "s.db", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert len(store_runs(store)) == 16  # seed 3 only was run
    (tmp_path / "fresh").mkdir()
    fresh = zoolab(*study_args, cwd=tmp_path / "fresh")
    assert without_speed(resumed.stdout) == without_speed(fresh.stdout)
    assert (tmp_path / "s.csv").read_text() == (tmp_path / "fresh" / "s.csv").read_text()
    again = zoolab("report", "s.db", cwd=tmp_path)  # now of this version's format
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines()[:6] == resumed.stdout.splitlines()[:6]


def test_report_of_a_missing_store(tmp_path):
    done = zoolab("report", "none.db", cwd=tmp_path)
    assert done.returncode == 2 and "cannot open none.db" in done.stderr
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------- one-line errors


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize(
    "agent, message",
    [
        ("study_agents:Answer", "act answered 2, not 1 or 0"),
        ("study_agents:Answer(value='half')", "act answered 0.5, not 1 or 0"),
        ("study_agents:Answer(value='none')", "act answered None, not 1 or 0"),
        ("study_agents:Answer(value='array')", "act answered array([1, 0]), not 1 or 0"),
        ("study_agents:Failing", "step 4: act raised RuntimeError: broken in act"),
        (
            "study_agents:Failing(where='learn')",
            "step 4: learn raised RuntimeError: broken in learn",
        ),
    ],
)
def test_an_agent_that_fails_is_named_with_its_cell_seed_and_step(
    tmp_path, lib, agent, message, jobs
):
    done = zoolab(
        "run",
        "--steps",
        "30",
        "--concept",
        "mammal",
        "--incomplete",
        "--seeds",
        "5",
        "--agent",
        agent,
        "--jobs",
        jobs,
        "--quiet",
        cwd=tmp_path,
        env=with_path(lib),
    )
    assert done.returncode == 1 and done.stdout == ""
    *trace, last = done.stderr.removeprefix(NO_PLOT).splitlines()
    assert last.startswith("zoolab: agent ") and "on mammal incomplete, seed 5, step " in last
    assert message in last
    if "raised" in message:
        # the agent's own frames, once, and none of the pool's or of the loop
        text = "\n".join(trace)
        assert trace[0] == "Traceback (most recent call last):"
        assert text.count("raise_from_the_agent") == 2 and "study_agents.py" in text
        assert "concurrent" not in text and "zoolab" not in text.replace("zoolab_", "")
    else:
        assert trace == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--steps", "99999999999999999999"], "--steps must be at most 1,000,000,000"),
        (["--steps", "9223372036854775807"], "--steps must be at most 1,000,000,000"),
        (
            ["--csv", "same.csv", "--summary-csv", "same.csv"],
            "--csv and --summary-csv both name same.csv",
        ),
        pytest.param(
            ["--plot", "same.png", "--accuracy-plot", "same.png"],
            "--plot and --accuracy-plot both name same.png",
            marks=pytest.mark.skipif(not plot.available(), reason="needs matplotlib"),
        ),
        (
            ["--summary-csv", "./s.db", "--store", "s.db"],
            "--summary-csv and --store both name s.db",
        ),
        (["--no-accuracy", "--accuracy-csv", "a.csv"], "no accuracy is measured"),
    ],
)
def test_more_bad_options_fail_in_one_line_before_any_work(tmp_path, args, message):
    done = zoolab("run", *args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("option", ["--csv", "--summary-csv", "--accuracy-csv", "--plot", "stdout"])
def test_a_full_disk_is_one_line(tmp_path, option):
    if option == "--plot" and not plot.available():
        pytest.skip("needs matplotlib (the lab extra)")
    args = [
        "run",
        "--steps",
        "20",
        "--concept",
        "pet",
        "--agent",
        "constant",
        "--quiet",
        "--plot",
        "c.png",
    ]
    if option == "stdout":
        with open("/dev/full", "w") as full:
            done = subprocess.run(
                [*command(), *args],
                cwd=tmp_path,
                stdout=full,
                stderr=subprocess.PIPE,
                text=True,
                timeout=600,
            )
        where = "standard output"
    else:
        if option == "--plot":
            args = args[:-2]
        done = zoolab(*args, option, "/dev/full", cwd=tmp_path)
        where = "/dev/full"
    assert done.returncode == 1
    assert done.stderr == NO_PLOT + f"zoolab: cannot write {where}: No space left on device\n"
    assert not (tmp_path / "c.png").exists()  # none of the set is put in place


def test_the_outputs_are_a_set_also_when_the_reader_goes(tmp_path):
    names = ["steps.csv", "runs.csv", "c.svg", "a.svg"]
    for name in names:
        (tmp_path / name).write_text("old\n")
    args = [
        "run",
        "--steps",
        "300",
        "--concept",
        "pet",
        "--csv",
        "steps.csv",
        "--summary-csv",
        "runs.csv",
        "--plot",
        "c.svg",
        "--accuracy-plot",
        "a.svg",
        "--quiet",
    ]
    child = subprocess.Popen(
        [*command(), *args], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    child.stdout.close()  # as `| head -0` does, before the first line
    _, err = child.communicate(timeout=600)
    assert child.returncode == 141 and err.decode() == NO_PLOT
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(names)
    assert all((tmp_path / name).read_text() == "old\n" for name in names)
    done = zoolab(*args, cwd=tmp_path)
    assert done.returncode == DONE, done.stderr
    changed = [(tmp_path / name).read_text() != "old\n" for name in names]
    assert changed == [True, True] + [plot.available()] * 2


# ---------------------------------------------------------------------------- measuring


@pytest.mark.parametrize("monsters", [False, True])
def test_measuring_changes_nothing_for_an_agent_that_draws_from_numpy(seeded, lib, monsters):
    sys.path.insert(0, str(lib))
    try:
        from study_agents import Drawing
    finally:
        sys.path.remove(str(lib))
    measured = study.run_one(
        "pet",
        "incomplete",
        lambda seed: Drawing(),
        1000,
        4,
        monsters,
        heldout=HeldOut("pet", monsters),
    )
    plain = study.run_one("pet", "incomplete", lambda seed: Drawing(), 1000, 4, monsters)
    assert len(measured.accuracy) == len(study.checkpoints(1000)) and len(plain.accuracy) == 0
    assert np.array_equal(measured.rewards, plain.rewards)
    assert np.array_equal(measured.actions, plain.actions)
    assert measured.animals == plain.animals


def test_no_accuracy_turns_measuring_off(tmp_path, lib):
    args = [
        "run",
        "--steps",
        "300",
        "--concept",
        "pet",
        "--agent",
        "study_agents:Drawing",
        "elimination",
        "--seeds",
        "0-1",
        "--summary-csv",
        "runs.csv",
        "--quiet",
    ]
    measured = zoolab(*args, cwd=tmp_path, env=with_path(lib))
    assert measured.returncode == 0, measured.stderr
    with_accuracy = summary(tmp_path / "runs.csv")
    (tmp_path / "zoolab-accuracy.png").unlink(missing_ok=True)
    done = zoolab(*args, "--no-accuracy", cwd=tmp_path, env=with_path(lib))
    assert done.returncode == 0, done.stderr
    without = summary(tmp_path / "runs.csv")
    assert [r["accuracy"] for r in without] == [""] * 8
    assert all(r["accuracy"] for r in with_accuracy)
    for row in with_accuracy:
        del row["accuracy"]
    for row in without:
        del row["accuracy"]
    assert with_accuracy == without
    assert not (tmp_path / "zoolab-accuracy.png").exists()
    assert "accuracy:" not in done.stdout


# ---------------------------------------------------------------------------- compare, versions


@pytest.fixture(scope="module")
def compared(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    done = zoolab(
        "run",
        "--steps",
        "200",
        "--concept",
        "pet",
        "mammal",
        "--seeds",
        "0-7",
        "--agent",
        "k2=halving(k=2)",
        "elimination",
        "winnow",
        "--store",
        "s.db",
        "--summary-csv",
        "runs.csv",
        "--quiet",
        cwd=folder,
    )
    assert done.returncode == 0, done.stderr
    return folder


def test_compare_gives_scipys_paired_statistics(compared):
    stats = pytest.importorskip("scipy.stats", reason="needs scipy (the stats extra)")
    from_store = zoolab("compare", "s.db", "k2", "Elimination", cwd=compared)
    from_csv = zoolab("compare", "runs.csv", "k2", "Elimination", cwd=compared)
    any_case = zoolab("compare", "s.db", "K2", "elimination", cwd=compared)
    assert from_store.returncode == 0, from_store.stderr
    assert from_csv.stdout == from_store.stdout == any_case.stdout
    title, header, *lines = from_store.stdout.splitlines()
    assert header.split()[:5] == ["concept", "mode", "seeds", "mistakes", "k2"]
    assert [line.split()[:3] for line in lines] == [
        [c, m, "8"] for c in ("pet", "mammal") for m in study.MODES
    ]
    rows = summary(compared / "runs.csv")
    for line in lines:
        concept, mode, _, mean_a, mean_b, diff, interval, p, *_ = line.split()
        a = [
            int(r["mistakes"])
            for r in rows
            if (r["concept"], r["mode"], r["agent"]) == (concept, mode, "k2")
        ]
        b = [
            int(r["mistakes"])
            for r in rows
            if (r["concept"], r["mode"], r["agent"]) == (concept, mode, "Elimination")
        ]
        result = stats.ttest_rel(a, b)
        assert float(diff) == pytest.approx(np.mean(np.subtract(a, b)), abs=5e-4)
        if p != "-":
            low, high = result.confidence_interval(0.95)
            assert interval == f"{low:+.3f}..{high:+.3f}"
            assert float(p) == pytest.approx(result.pvalue, rel=1e-2)


@pytest.mark.parametrize(
    "args, message",
    [
        (["s.db", "k2", "Nobody"], "no agent labelled Nobody (labels: k2, Elimination, Winnow)"),
        (["s.db", "k2", "k2"], "compare two different agents"),
        (["s.db", "K2", "k2"], "compare two different agents"),  # as --agent, any case
        (["missing.db", "k2", "Winnow"], "cannot read missing.db"),
    ],
)
def test_compare_refuses_in_one_line(compared, args, message):
    pytest.importorskip("scipy.stats", reason="needs scipy (the stats extra)")
    done = zoolab("compare", *args, cwd=compared)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1


def holm_model(pvalues):
    """Holm's adjustment straight from its definition: the i-th smallest of m p-values
    becomes the largest of (m - j) * p_(j) over j <= i, at most 1."""
    order = sorted(range(len(pvalues)), key=lambda i: pvalues[i])
    m = len(pvalues)
    out = [0.0] * m
    for rank, i in enumerate(order):
        out[i] = min(1.0, max((m - j) * pvalues[order[j]] for j in range(rank + 1)))
    return out


@pytest.mark.parametrize(
    "pvalues, adjusted",
    [
        ([0.01, 0.04, 0.03], [0.03, 0.06, 0.06]),
        ([0.5, 0.2], [0.5, 0.4]),
        ([0.3, float("nan"), 0.01], [0.3, float("nan"), 0.02]),
        ([0.9, 0.8, 0.7, 0.6], [1.0, 1.0, 1.0, 1.0]),
    ],
)
def test_holms_correction(pvalues, adjusted):
    from zoolab.compare import holm

    assert holm(pvalues) == pytest.approx(adjusted, nan_ok=True)


@pytest.mark.parametrize("test", ["ttest", "wilcoxon"])
@pytest.mark.parametrize("baseline", [None, "winnow"], ids=["all pairs", "a baseline"])
def test_compare_of_many_agents_gives_scipys_tests_holm_and_the_effect_size(
    compared, test, baseline
):
    stats = pytest.importorskip("scipy.stats", reason="needs scipy (the stats extra)")
    more = ["--test", test] + (["--baseline", baseline] if baseline else [])
    done = zoolab("compare", "s.db", "k2", "Elimination", "Winnow", *more, cwd=compared)
    assert done.returncode == 0, done.stderr
    title, header, *lines = done.stdout.splitlines()
    assert header.split()[:4] == ["concept", "mode", "A", "B"]
    pairs = (
        [("k2", "Winnow"), ("Elimination", "Winnow")]
        if baseline
        else [("k2", "Elimination"), ("k2", "Winnow"), ("Elimination", "Winnow")]
    )
    cells = [(c, m) for c in ("pet", "mammal") for m in study.MODES]
    assert [tuple(line.split()[:4]) for line in lines] == [
        (c, m, a, b) for c, m in cells for a, b in pairs
    ]
    rows = summary(compared / "runs.csv")

    def values(concept, mode, agent, column):
        return [
            float(r[column])
            for r in sorted(rows, key=lambda r: int(r["seed"]))
            if (r["concept"], r["mode"], r["agent"]) == (concept, mode, agent)
        ]

    for at, (concept, mode) in enumerate(cells):
        cell = [line.split() for line in lines[at * len(pairs) : (at + 1) * len(pairs)]]
        for column, first in (("mistakes", 9), ("accuracy", 13)):  # d_z, p, Holm p
            pairs_p = []
            for a, b in pairs:
                x, y = values(concept, mode, a, column), values(concept, mode, b, column)
                if not np.any(np.subtract(x, y)):
                    pairs_p.append(None)  # no test of equal runs
                elif test == "ttest":
                    pairs_p.append(stats.ttest_rel(x, y).pvalue)
                else:
                    pairs_p.append(stats.wilcoxon(x, y, zero_method="zsplit").pvalue)
            known = [p for p in pairs_p if p is not None]
            adjusted = iter(holm_model(known))
            for line, (a, b), p in zip(cell, pairs, pairs_p, strict=True):
                d_z, shown_p, shown_holm = line[first : first + 3]
                if p is None:
                    assert (shown_p, shown_holm) == ("-", "-")
                    continue
                assert float(shown_p) == pytest.approx(p, rel=1e-2)
                assert float(shown_holm) == pytest.approx(next(adjusted), rel=1e-2)
                diff = np.subtract(
                    values(concept, mode, a, column), values(concept, mode, b, column)
                )
                if np.std(diff) > 0:
                    assert float(d_z) == pytest.approx(diff.mean() / np.std(diff, ddof=1), abs=6e-3)


@pytest.mark.parametrize(
    "args, message",
    [
        (["k2", "--baseline", "Nobody"], "no agent labelled Nobody"),
        (["k2", "--baseline", "k2"], "compare another agent with the baseline k2"),
        (["k2"], "compare two different agents"),
        (["k2", "Winnow", "--test", "sign"], "invalid choice: 'sign'"),
    ],
)
def test_compare_of_many_agents_refuses_in_one_line(compared, args, message):
    pytest.importorskip("scipy.stats", reason="needs scipy (the stats extra)")
    done = zoolab("compare", "s.db", *args, cwd=compared)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1


def test_compare_without_scipy_names_the_extra(compared):
    done = zoolab(
        "compare", "s.db", "k2", "Winnow", cwd=compared, prelude="sys.modules['scipy'] = None"
    )
    assert done.returncode == 2
    assert (
        done.stderr == "zoolab compare: error: zoolab compare needs scipy: "
        'pip install ".[stats]" in the checkout of zoo\n'
    )


def test_version_names_zoolab_zoo_numpy_and_python(tmp_path):
    done = zoolab("--version", cwd=tmp_path)
    assert done.returncode == 0
    found = study.versions()
    assert done.stdout == (
        f"zoolab {found['zoolab']}, zoo {found['zoo']}, "
        f"numpy {np.__version__}, Python {sys.version.split()[0]}\n"
    )
    assert found["zoo"] != "unknown"


def test_a_missing_river_names_the_extra(tmp_path):
    done = zoolab(
        "run",
        "--agent",
        "river:naive_bayes.BernoulliNB",
        cwd=tmp_path,
        prelude="sys.modules['river'] = None",
    )
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert done.stderr.endswith(
        '; river is not installed: pip install ".[river]" in the checkout of zoo\n'
    )


def test_a_cluster_address_where_nothing_listens_is_refused_at_once(tmp_path):
    pytest.importorskip("distributed", reason="needs distributed (the cluster extra)")
    import errno
    import socket

    with socket.socket() as unused:  # a port of this machine that no one listens on
        unused.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{unused.getsockname()[1]}"
    done = zoolab("run", "--steps", "5", "--cluster", address, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    refused = os.strerror(errno.ECONNREFUSED)
    assert done.stderr == f"zoolab run: error: cannot reach a scheduler at {address}: {refused}\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "answer", [b"", b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"], ids=["silent", "web"]
)
def test_a_cluster_address_that_is_no_scheduler_is_one_line(tmp_path, answer):
    pytest.importorskip("distributed", reason="needs distributed (the cluster extra)")
    import socket
    import threading

    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        while True:
            try:
                peer, _ = server.accept()
            except OSError:
                return
            held.append(peer)  # kept open: a silent server never answers nor hangs up
            if answer:
                peer.sendall(answer)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        port = server.getsockname()[1]
        done = zoolab("run", "--steps", "5", "--cluster", f"tcp://127.0.0.1:{port}", cwd=tmp_path)
    finally:
        server.close()
        for peer in held:
            peer.close()
    # A web server's answer read as a message's length asks for exabytes: on an instrumented
    # build the sanitizer says so on its own line as the allocation fails.
    stderr = "".join(
        line
        for line in done.stderr.splitlines(keepends=True)
        if "WARNING: AddressSanitizer failed to allocate" not in line
    )
    assert done.returncode == 2 and done.stdout == ""
    assert stderr.startswith(
        f"zoolab run: error: cannot reach a scheduler at tcp://127.0.0.1:{port}"
    )
    assert stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def _workers(pid):
    """The worker processes that ``pid`` has started (its spawned children)."""
    from test_lab_seeds import children

    found = []
    for child, _ in children(pid):
        try:
            if b"spawn_main" in Path(f"/proc/{child}/cmdline").read_bytes():
                found.append(child)
        except OSError:  # gone meanwhile
            pass
    return found


@needs_proc
def test_ctrl_c_from_a_terminal_while_the_workers_start_is_one_line(tmp_path, lib):
    from test_lab_seeds import until

    # the Python loop: a built-in agent's runs would otherwise go on natively, without workers
    args = ["run", "--steps", "1000", "--agent", "elimination", "--jobs", "3", "--quiet"]
    args += ["--loop", "python"]
    # a terminal sends Ctrl-C to the whole process group: the workers get it too
    child = started(*args, cwd=tmp_path, env=with_path(lib), start_new_session=True)
    try:
        until(lambda: len(_workers(child.pid)) >= 1 or child.poll() is not None)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == 130
    assert err == NO_PLOT + "zoolab: interrupted\n" and out == ""


def _run_with_steps(label, seed, steps):
    draws = np.random.default_rng(seed)
    actions = draws.integers(0, 2, steps).astype(np.int8)
    rewards = -draws.integers(0, 2, steps).astype(np.int8)
    names = [f"gnu-{t % 7}-ä" for t in range(steps)]  # not ASCII: spooled bytes are not chars
    return study.Run("pet", "complete", label, actions, rewards, names, seed=seed, spec="x")


@pytest.mark.parametrize("arrivals", [[0, 1, 2], [2, 1, 0], [1, 3, 0], [3, 2]])
def test_step_rows_come_out_in_the_study_order_as_soon_as_they_can(arrivals):
    # seed 1 is long enough to be copied from its spool file in several pieces
    runs = [_run_with_steps("Élimination", seed, 30_000 if seed == 1 else 40) for seed in range(4)]
    keys = [(r.concept, r.mode, r.agent, r.seed) for r in runs]
    pieces = []
    for run in runs:
        piece = io.StringIO()
        study.write_csv([run], piece)
        pieces.append(piece.getvalue().split("\n", 1)[1])
    header = ",".join(study.CSV_COLUMNS) + "\n"
    out = io.StringIO()
    rows = study.StepRows(out, keys, fetch=lambda key: runs[keys.index(key)])
    came: set[int] = set()
    for seed in arrivals:
        rows.add(runs[seed])
        rows.add(runs[seed])  # once more: written once
        came.add(seed)
        ready = next(i for i in range(5) if i not in came)
        assert out.getvalue() == header + "".join(pieces[:ready])
    rows.finish()  # the runs that never came are fetched
    assert out.getvalue() == header + "".join(pieces)


def test_the_per_step_csv_is_written_as_the_runs_go(tmp_path, lib):
    env = env_with(lib, tmp_path, PEEK=tmp_path / "peek.csv")
    args = ["run", "--steps", "30", "--concept", "pet", "--complete", "--seeds", "0-2"]
    args += ["--agent", "study_agents:Peeking", "--jobs", "1", "--quiet", "--csv", "steps.csv"]
    done = zoolab(*args, cwd=tmp_path, env=env)
    assert done.returncode == DONE, done.stderr
    written = (tmp_path / "steps.csv").read_text()
    assert (tmp_path / "peek.csv").read_text() == step_rows_of(written, {0})  # as seed 1 began


def test_a_per_step_csv_of_runs_that_kept_no_steps_is_refused(tmp_path):
    args = ["run", "--steps", "20", "--concept", "pet", "--complete", "--quiet", "--store", "s.db"]
    made = zoolab(*args, "--agent", "elimination", cwd=tmp_path)
    assert made.returncode == DONE, made.stderr
    for again in (["report", "s.db"], [*args, "--agent", "elimination", "random"]):
        done = zoolab(*again, "--csv", "steps.csv", cwd=tmp_path)
        assert done.returncode == 2, done.stderr
        assert "seed 0, kept no steps" in done.stderr and not (tmp_path / "steps.csv").exists()
    with contextlib.closing(sqlite3.connect(tmp_path / "s.db")) as db:
        assert db.execute("SELECT label FROM runs").fetchall() == [("Elimination",)]  # none run


def _fails(path, message):
    def write():
        Path(path).write_text(message)
        raise OSError(28, message)

    return write


@pytest.mark.parametrize("fork", [True, False], ids=["children", "here"])
def test_work_at_once_is_done_and_its_first_failure_raised(tmp_path, monkeypatch, fork):
    from zoolab import forked

    monkeypatch.setattr(forked, "can_fork", lambda: fork)
    pieces = [_fails(tmp_path / f"{i}", f"piece {i}") for i in range(3)]
    pieces[1] = lambda: (tmp_path / "1").write_text("done")
    with pytest.raises(OSError, match="piece 0") as failure:
        forked.at_once(pieces)
    assert failure.value.errno == 28
    # without forking the failure ends the pieces after it; in children all have run
    made = sorted(p.name for p in tmp_path.iterdir())
    assert made == (["0", "1", "2"] if fork else ["0"])
    forked.at_once(pieces[1:2])  # one piece alone, here
    assert (tmp_path / "1").read_text() == "done"
