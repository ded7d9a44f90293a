"""Studies that end in one line: agents that exit, kill, print or hang, a cluster that goes,
and stores that are damaged, read-only, replaced or of another version's columns."""

import contextlib
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import textwrap
import threading
import time

import numpy as np
import pytest
from test_lab_cli import SLOW_AGENT, command, ended, started, with_path, zoolab
from test_lab_seeds import _dask, scheduler_address, stop_all, until

from zoolab import parallel, plot, study

NO_PLOT = "" if plot.available() else f"zoolab: no plot: {plot.MISSING}\n"
needs_cluster = pytest.mark.skipif(
    not parallel.cluster_available(), reason="needs distributed (the cluster extra)"
)

AGENTS = (
    SLOW_AGENT
    + """
    import os
    import signal
    import sys
    import time
    from zoolab.agents import Agent, Elimination

    class Exits(Agent):
        name = "Exits"
        def act(self, observation):
            sys.exit(3)

    class Interrupts(Agent):
        name = "Interrupts"
        def act(self, observation):
            raise KeyboardInterrupt

    class Kills(Agent):
        \"\"\"Kills the process it runs in, as an agent out of memory is killed.\"\"\"
        name = "Kills"
        def act(self, observation):
            os.kill(os.getpid(), signal.SIGKILL)

    class Talks(Elimination):
        name = "Talks"
        def act(self, observation):
            print("talking")
            return super().act(observation)

    class Spins(Agent):
        name = "Spins"
        def act(self, observation):
            while True:
                pass

    class Sleeps(Agent):
        name = "Sleeps"
        def act(self, observation):
            time.sleep(3600)

    class Replaces(Elimination):
        \"\"\"Replaces the store by a text file when it is made for seed 2.\"\"\"
        name = "Replaces"
        def __init__(self, seed):
            super().__init__()
            if seed == 2:
                store = os.environ["ZOOLAB_TEST_STORE"]
                with open(store + ".new", "w") as stream:
                    stream.write("not a store\\n")
                os.replace(store + ".new", store)
"""
)

STUDY = ["--steps", "30", "--concept", "pet", "--complete", "--quiet", "--plot", "c.svg"]
UNMEASURED = [*STUDY, "--no-accuracy"]  # an agent's failure at its first step, not measuring


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lib")
    (folder / "ends.py").write_text(textwrap.dedent(AGENTS))
    return folder


def one_line(done, status, line):
    """The command ended with ``status``, its last line of standard error ``line``."""
    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines()[-1] == line
    assert done.stdout == ""


# ---------------------------------------------------------------------------- agents


@pytest.mark.parametrize(
    "agent, jobs, raised",
    [
        ("Exits", "1", "SystemExit: 3"),
        ("Exits", "2", "SystemExit: 3"),
        ("Interrupts", "2", "KeyboardInterrupt: "),
    ],
)
def test_an_agent_that_exits_or_interrupts_fails_its_run_in_one_line(
    lib, tmp_path, agent, jobs, raised
):
    args = ["run", *UNMEASURED, "--agent", f"ends:{agent}", "--seeds", "0", "--jobs", jobs]
    done = zoolab(*args, cwd=tmp_path, env=with_path(lib))
    where = f"agent {agent} (ends:{agent}) on pet complete, seed 0, step 1"
    one_line(done, 1, f"zoolab: {where}: act raised {raised}")


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_what_an_agent_prints_stays_out_of_the_table(lib, tmp_path, jobs):
    args = [
        "run",
        *UNMEASURED,
        "--agent",
        "ends:Talks",
        "elimination",
        "--seeds",
        "0-2",
        "--jobs",
        jobs,
    ]
    done = zoolab(*args, cwd=tmp_path, env=with_path(lib))
    assert done.returncode == 0, done.stderr
    assert "talking" not in done.stdout
    assert done.stdout.splitlines()[1].split()[:3] == ["concept", "mode", "agent"]
    # the workers' lines may interleave on the one pipe: what they say is counted
    said = done.stderr.replace(NO_PLOT, "")
    assert said.count("talking") == 3 * 30 and not said.replace("talking", "").strip()


def test_an_agent_that_prints_into_a_closed_pipe_ends_quietly(lib, tmp_path):
    args = ["run", *UNMEASURED, "--agent", "ends:Talks", "--seeds", "0-2"]
    child = started(*args, cwd=tmp_path, env=with_path(lib))
    try:
        child.stdout.readline()  # the title, then the reader goes, as head -1 does
        child.stdout.close()
        err = child.stderr.read()
        child.wait(timeout=120)
    finally:
        child.kill()
        child.wait(timeout=60)
        child.stderr.close()
    assert child.returncode == 141
    assert set(err.replace(NO_PLOT, "").splitlines()) <= {"talking"}


@pytest.mark.parametrize(
    "agent, jobs", [("Spins", "1"), ("Sleeps", "1"), ("Spins", "2"), ("Sleeps", "2")]
)
def test_a_run_past_its_time_limit_is_one_line_naming_it(lib, tmp_path, agent, jobs):
    args = ["run", *STUDY, "--agent", f"ends:{agent}", "--seeds", "4", "--jobs", jobs]
    begun = time.monotonic()
    done = zoolab(*args, "--run-timeout", "0.5", cwd=tmp_path, env=with_path(lib))
    where = f"{agent} (ends:{agent}) on pet complete, seed 4"
    one_line(
        done,
        1,
        f"zoolab: the run of {where} took longer than its limit of 0.5 seconds (--run-timeout)",
    )
    assert time.monotonic() - begun < 120  # a bound for a hang, not a timing


@pytest.mark.parametrize("value", ["0", "-1", "inf", "nan", "soon"])
def test_a_bad_time_limit_is_refused_in_one_line(tmp_path, value):
    done = zoolab("run", *STUDY, "--run-timeout", value, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "--run-timeout" in done.stderr


# ---------------------------------------------------------------------------- a cluster


class Cluster:
    """A scheduler and one worker under a nanny (which starts it again when it dies)."""

    def __init__(self, folder, lib):
        self.log = folder / "log.txt"
        scheduler_file = folder / "scheduler.json"
        quiet = ["--no-dashboard", "--host", "127.0.0.1"]
        self.processes = []
        with open(self.log, "wb") as log:
            where = ["--port", "0", "--scheduler-file", str(scheduler_file)]
            self.scheduler = self._dask("dask_scheduler", *where, *quiet, log=log)
            self.address = scheduler_address(scheduler_file)
            self._dask("dask_worker", self.address, "--nthreads", "1", *quiet, log=log, lib=lib)
        from distributed import Client

        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(1, timeout=60)

    def _dask(self, module, *args, log, lib=None):
        env = None if lib is None else with_path(lib)
        self.processes.append(_dask(module, *args, env=env, log=log))
        return self.processes[-1]

    def close(self):
        stop_all(self.processes)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory, lib):
    if not parallel.cluster_available():
        pytest.skip("needs distributed (the cluster extra)")
    made = Cluster(tmp_path_factory.mktemp("cluster"), lib)
    yield made
    made.close()


@needs_cluster
@pytest.mark.parametrize(
    "agent, line",
    [
        (
            "Exits",
            "agent Exits (ends:Exits) on pet complete, seed 0, step 1: act raised SystemExit: 3",
        ),
        (
            "Interrupts",
            "agent Interrupts (ends:Interrupts) on pet complete, seed 0, step 1: "
            "act raised KeyboardInterrupt: ",
        ),
        (
            "Kills",
            "the run of Kills (ends:Kills) on pet complete, seed 0 ended every cluster worker "
            "that took it",
        ),
    ],
)
def test_an_agent_that_ends_its_cluster_run_is_one_line(lib, tmp_path, cluster, agent, line):
    args = ["run", *UNMEASURED, "--agent", f"ends:{agent}", "--cluster", cluster.address]
    done = zoolab(*args, cwd=tmp_path, env=with_path(lib))
    one_line(done, 1, f"zoolab: {line}")
    assert "Traceback" not in done.stderr or agent != "Kills"


@needs_cluster
def test_a_cluster_run_past_its_time_limit_is_one_line(lib, tmp_path, cluster):
    args = ["run", *STUDY, "--agent", "ends:Spins", "--cluster", cluster.address]
    done = zoolab(*args, "--run-timeout", "0.5", cwd=tmp_path, env=with_path(lib))
    where = "Spins (ends:Spins) on pet complete, seed 0"
    one_line(
        done,
        1,
        f"zoolab: the run of {where} took longer than its limit of 0.5 seconds (--run-timeout)",
    )
    # the worker is free again: the spinning run was ended there
    done = zoolab(
        "run",
        *STUDY,
        "--agent",
        "ends:Talks",
        "--cluster",
        cluster.address,
        cwd=tmp_path,
        env=with_path(lib),
    )
    assert done.returncode == 0, done.stderr


@needs_cluster
def test_a_scheduler_killed_mid_study_is_one_line(lib, tmp_path):
    made = Cluster(tmp_path, lib)
    try:
        args = ["run", "--steps", "100000000", "--concept", "pet", "--complete", "--quiet"]
        child = started(
            *args,
            "--agent",
            "ends:Slow",
            "--cluster",
            made.address,
            cwd=tmp_path,
            env=with_path(lib),
        )
        try:
            until(lambda: b"acting" in made.log.read_bytes())
            made.scheduler.kill()
            out, err = child.communicate(timeout=120)
        finally:
            ended(child)
    finally:
        made.close()
    assert child.returncode == 1 and out == ""
    assert err == NO_PLOT + f"zoolab: lost the scheduler at {made.address}\n"


class Link:
    """A host's network link, as a relay between its workers' port and the one they give out:
    while it is down, nothing crosses it either way, though the host keeps working."""

    def __init__(self, port):
        self.up = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):  # the listener closed
            while True:
                near, _ = self.listener.accept()
                far = socket.create_connection(("127.0.0.1", self.target), timeout=30)
                far.settimeout(None)
                for one, other in ((near, far), (far, near)):
                    threading.Thread(target=self._pump, args=(one, other), daemon=True).start()

    def _pump(self, source, sink):
        with contextlib.suppress(OSError), source, sink:
            while data := source.recv(1 << 16):
                self.up.wait()
                sink.sendall(data)

    def close(self):
        self.up.set()
        self.listener.close()


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


@needs_cluster
def test_a_result_held_on_a_host_that_is_away_holds_up_no_other(tmp_path):
    """One worker host's link is down for the whole study, though the host goes on working:
    its runs come in too, and a study that waited for a result held there would never end."""
    import dask
    from distributed import Client

    # a scheduler that waits for the lost host far longer than the study may take
    waiting = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "600s"}
    scheduler_file = tmp_path / "scheduler.json"
    quiet = ["--no-dashboard", "--host", "127.0.0.1"]
    port = free_port()
    link = Link(port)
    processes = []
    tasks = study.plan(["pet"], ["complete"], ["elimination"], range(16), steps=300)
    arrived = []

    try:
        with open(tmp_path / "log.txt", "wb") as log:
            where = ["--port", "0", "--scheduler-file", str(scheduler_file), *quiet]
            processes.append(_dask("dask_scheduler", *where, env=waiting, log=log))
            address = scheduler_address(scheduler_file)
            one = ["--nthreads", "1", "--no-nanny", "--no-dashboard"]
            lost = [f"--listen-address=tcp://127.0.0.1:{port}"]
            lost.append(f"--contact-address=tcp://127.0.0.1:{link.port}")
            for host in (["--host", "127.0.0.1"], lost):
                processes.append(_dask("dask_worker", address, *one, *host, env=waiting, log=log))
        with dask.config.set({"distributed.comm.timeouts.connect": "600s"}):
            client = Client(address, timeout="30s")
            client.wait_for_workers(2, timeout=60)
            outcome = {}
            study_thread = threading.Thread(
                target=lambda: outcome.update(
                    runs=parallel.run_cluster(client, tasks, arrived.append)
                ),
                daemon=True,
            )
            study_thread.start()
            study_thread.join(timeout=300)  # a bound for a hang, no timing
            stalled, in_then = study_thread.is_alive(), len(arrived)
            link.close()
            study_thread.join(timeout=60)
    finally:
        link.close()
        stop_all(processes)
    assert not stalled, f"the study waited on the lost host with {in_then} runs in"
    expected = parallel.run_local(tasks, 1)

    def tallies(runs):
        return [(run.seed, run.tally.mistakes, run.tally.last_mistake) for run in runs]

    assert tallies(outcome["runs"]) == tallies(expected)
    assert sorted(run.seed for run in arrived) == list(range(16))


# ---------------------------------------------------------------------------- stores


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A store of two agents over three seeds, and the table that it reports."""
    folder = tmp_path_factory.mktemp("store")
    args = ["run", *STUDY, "--seeds", "0-2", "--agent", "elimination", "random", "--store", "s.db"]
    done = zoolab(*args, cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder / "s.db", done.stdout


def damaged(path, how):
    data = bytearray(path.read_bytes())
    if how == "cut short":
        return bytes(data[: len(data) // 2])
    page = 4096 * (len(data) // 4096 - 1)  # the last page: runs, not the schema
    data[page + 8 : page + 4096] = bytes(range(256)) * 15 + bytes(range(248))
    return bytes(data)


@pytest.mark.parametrize("how", ["cut short", "garbage in a page"])
@pytest.mark.parametrize(
    "args",
    [
        ["report", "d.db"],
        ["info", "d.db"],
        ["compare", "d.db", "elimination", "random"],
        ["run", *STUDY, "--seeds", "0-3", "--agent", "elimination", "random", "--store", "d.db"],
    ],
    ids=["report", "info", "compare", "run"],
)
def test_a_damaged_store_is_one_line_from_every_command(tmp_path, store, how, args):
    (tmp_path / "d.db").write_bytes(damaged(store[0], how))
    done = zoolab(*args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert re.fullmatch(
        r"zoolab[a-z ]*: (error: )?d\.db is damaged: [^\n]+\n", done.stderr.replace(NO_PLOT, "")
    )


def read_only(folder):
    """How to run a program that may not write ``folder``; None where it cannot be."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return []
    wrap = ["unshare", "-m", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(folder)]
    if (
        shutil.which("unshare") is None
        or subprocess.run([*wrap, "true"], capture_output=True, timeout=60).returncode
    ):
        return None
    return wrap


@pytest.mark.parametrize(
    "args",
    [
        ["report", "s.db", "--plot", "/dev/null", "--accuracy-plot", "/dev/null"],
        ["compare", "s.db", "elimination", "random"],
    ],
)
def test_a_read_only_store_is_read(tmp_path, store, args):
    folder = tmp_path / "ro"
    folder.mkdir()
    shutil.copy(store[0], folder / "s.db")
    wrap = read_only(folder)
    if wrap is None:
        pytest.skip("needs a folder that cannot be written (unshare and mount as root)")
    try:
        done = subprocess.run(
            [*wrap, *command(), *args], cwd=folder, capture_output=True, text=True, timeout=600
        )
    finally:
        os.chmod(folder, 0o755)
    assert done.returncode == 0, done.stderr
    if args[0] == "report":
        assert done.stdout.startswith(store[1].split("curves:")[0])
    assert sorted(p.name for p in folder.iterdir()) == ["s.db"]


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="needs RLIMIT_FSIZE and SIGXFSZ")
def test_a_full_disk_at_the_stores_making_leaves_no_file(tmp_path):
    full = (
        "import resource, signal\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))\n"
    )
    done = zoolab("run", *STUDY, "--no-accuracy", "--store", "s.db", cwd=tmp_path, prelude=full)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.replace(NO_PLOT, "").count("\n") == 1 and "s.db" in done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_store_replaced_mid_study_is_one_line(lib, tmp_path, jobs):
    env = {**with_path(lib), "ZOOLAB_TEST_STORE": str(tmp_path / "s.db")}
    args = [
        "run",
        *STUDY,
        "--seeds",
        "0-3",
        "--agent",
        "ends:Replaces",
        "--store",
        "s.db",
        "--jobs",
        jobs,
    ]
    done = zoolab(*args, cwd=tmp_path, env=env)
    line = (
        "zoolab: s.db was replaced or removed while the study ran: "
        "the runs made since are not kept there"
    )
    one_line(done, 2, line)
    assert (tmp_path / "s.db").read_text() == "not a store\n"


def altered(store, tmp_path, *statements):
    path = tmp_path / "s.db"
    shutil.copy(store[0], path)
    with sqlite3.connect(path) as db:
        for statement in statements:
            db.execute(statement)
    db.close()
    return path


@pytest.mark.parametrize(
    "statements",
    [
        ["ALTER TABLE runs ADD COLUMN note TEXT DEFAULT 'later'"],
        ["ALTER TABLE runs ADD COLUMN note TEXT NOT NULL DEFAULT 'later'"],
        ["ALTER TABLE runs DROP COLUMN python", "ALTER TABLE runs DROP COLUMN animals"],
    ],
    ids=["a column more", "a column more, never null", "columns fewer"],
)
def test_a_store_of_other_columns_is_read_and_added_to_by_name(tmp_path, store, statements):
    if sqlite3.sqlite_version_info < (3, 35) and "DROP" in statements[0]:
        pytest.skip("needs SQLite 3.35 to drop a column")
    altered(store, tmp_path, *statements)
    done = zoolab("report", "s.db", "--plot", "c.svg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("curves:")[0] == store[1].split("curves:")[0]
    args = ["run", *STUDY, "--seeds", "0-3", "--agent", "elimination", "random", "--store", "s.db"]
    done = zoolab(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(tmp_path / "s.db") as db:
        assert db.execute("SELECT count(*) FROM runs").fetchone() == (8,)
    db.close()


@pytest.mark.parametrize(
    "command_, line",
    [
        (
            "report",
            "zoolab report: error: s.db: its runs have no curve column, which this zoolab needs "
            "(the store was made by another version)",
        ),
        (
            "run",
            "zoolab run: error: s.db: its runs have no curve column, which this zoolab needs "
            "(the store was made by another version)",
        ),
    ],
    ids=["report", "run"],
)
def test_a_store_without_a_column_that_is_needed_is_refused_in_one_line(
    tmp_path, store, command_, line
):
    if sqlite3.sqlite_version_info < (3, 35):
        pytest.skip("needs SQLite 3.35 to drop a column")
    altered(store, tmp_path, "ALTER TABLE runs DROP COLUMN curve")
    args = (
        ["report", "s.db"]
        if command_ == "report"
        else [
            "run",
            *STUDY,
            "--seeds",
            "0-3",
            "--agent",
            "elimination",
            "random",
            "--store",
            "s.db",
        ]
    )
    done = zoolab(*args, cwd=tmp_path)
    one_line(done, 2, line)


def test_a_column_that_this_version_cannot_fill_is_refused_for_runs_only(tmp_path, store):
    # a column of a later version, NOT NULL without a default: only that version can add rows
    path = tmp_path / "s.db"
    shutil.copy(store[0], path)
    with sqlite3.connect(path) as db:
        sql = db.execute("SELECT sql FROM sqlite_master WHERE name = 'runs'").fetchone()[0]
        db.execute("ALTER TABLE runs RENAME TO old")
        db.execute(sql.replace("PRIMARY KEY", "note TEXT NOT NULL, PRIMARY KEY"))
        db.execute("INSERT INTO runs SELECT *, 'later' FROM old")
        db.execute("DROP TABLE old")
    db.close()
    done = zoolab("report", "s.db", "--plot", "c.svg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    args = ["run", *STUDY, "--seeds", "0-3", "--agent", "elimination", "random", "--store", "s.db"]
    done = zoolab(*args, cwd=tmp_path)
    one_line(
        done,
        2,
        "zoolab run: error: s.db: its runs have a note column that this zoolab cannot fill "
        "(made by a later version: use that one, or report and compare only)",
    )


# ---------------------------------------------------------------------------- provenance

MINE = """
    from zoolab.agents import Agent

    class Base(Agent):
        def act(self, observation):
            return 0

    class Mine(Base):
        name = "Mine"
"""


def test_a_store_keeps_what_made_each_part_of_its_study(tmp_path):
    from zoolab.store import Store, provenance_versions

    (tmp_path / "mine.py").write_text(textwrap.dedent(MINE))
    parts = [["--seeds", "0-1"], ["--seeds", "0-3"]]
    for part in parts:
        args = ["run", *STUDY, *part, "--agent", "mine:Mine", "halving(k=2)", "--store", "s.db"]
        done = zoolab(*args, cwd=tmp_path, env=with_path(tmp_path))
        assert done.returncode == 0, done.stderr
    with Store.existing(str(tmp_path / "s.db")) as store:
        sessions, agents = store.sessions(), store.agents()
    assert [s["command"] for s in sessions] == [
        "zoolab "
        + " ".join(["run", *STUDY, *part, "--agent", "mine:Mine", "'halving(k=2)'"])
        + " --store s.db"
        for part in parts
    ]
    assert [s["runs"] for s in sessions] == [4, 4]
    for session in sessions:
        assert session["started"] <= session["ended"] <= time.time()
        assert session["host"] == socket.gethostname()
        assert session["versions"] == provenance_versions()
    assert {"zoolab", "zoo", "numpy", "python"} <= set(provenance_versions())
    assert [(label, spec) for label, spec, _ in agents] == [
        ("Mine", "mine:Mine"),
        ("Halving", "halving(k=2)"),
    ]
    assert all(re.fullmatch("[0-9a-f]{16}", code) for _, _, code in agents)


@pytest.mark.parametrize(
    "old, new",
    [
        ("        return 0", "        return 1"),
        ('    name = "Mine"', '    name = "Mine"\n    careful = True'),
    ],
    ids=["its base class", "its class"],
)
def test_a_changed_agent_is_refused_on_resume_or_kept_apart(tmp_path, old, new):
    (tmp_path / "mine.py").write_text(textwrap.dedent(MINE))
    args = ["run", *STUDY, "--seeds", "0-1", "--agent", "mine:Mine", "elimination"]
    args += ["--store", "s.db"]
    done = zoolab(*args, cwd=tmp_path, env=with_path(tmp_path))
    assert done.returncode == 0, done.stderr
    changed = textwrap.dedent(MINE).replace(old, new)
    assert changed != textwrap.dedent(MINE)
    (tmp_path / "mine.py").write_text(changed)
    again = zoolab(*args, cwd=tmp_path, env=with_path(tmp_path))
    assert again.returncode == 2 and again.stdout == ""
    found = re.fullmatch(
        r"zoolab run: error: s\.db: agent Mine is not the code that made its runs there "
        r"\(its class or settings changed\): --new-cell keeps its runs apart as "
        r"(Mine@[0-9a-f]{7}), or give it another label \(LABEL=SPEC\) or another store\n",
        again.stderr,
    )
    assert found, again.stderr
    apart = zoolab(*args, "--new-cell", cwd=tmp_path, env=with_path(tmp_path))
    assert apart.returncode == 0, apart.stderr
    agents = [line.split()[2] for line in apart.stdout.splitlines()[2:4]]
    assert agents == [found.group(1), "Elimination"]
    report = zoolab("report", "s.db", "--plot", "c.svg", cwd=tmp_path)
    assert [line.split()[2:4] for line in report.stdout.splitlines()[2:5]] == [
        ["Mine", "2"],
        ["Elimination", "2"],
        [found.group(1), "2"],
    ]


def test_info_tells_the_cells_their_seeds_and_what_made_them(tmp_path):
    first = ["run", *STUDY, "--seeds", "0-3", "--agent", "elimination", "--store", "s.db"]
    second = ["run", *STUDY, "--seeds", "0,2", "--agent", "random", "--store", "s.db"]
    for args in (first, second):
        done = zoolab(*args, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    done = zoolab("info", "s.db", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    size = (tmp_path / "s.db").stat().st_size
    assert lines[0] == f"s.db: {size:,} bytes, 6 runs of 2 cells over 4 seeds"
    assert lines[1] == "real animals, 30 steps per run, held-out accuracy measured"
    assert lines[2].split() == ["concept", "mode", "agent", "seeds", "missing", "runs", "seconds"]
    assert [line.split()[:6] for line in lines[3:5]] == [
        ["pet", "complete", "Elimination", "0-3", "-", "4"],
        ["pet", "complete", "Random", "0,2", "1,3", "2"],
    ]
    assert lines[5] == "agents (label, spec, code):"
    assert [line.split()[:2] for line in lines[6:8]] == [
        ["Elimination", "elimination"],
        ["Random", "random"],
    ]
    assert re.fullmatch(r"time spent: \d+\.\d\d s in runs, \d+\.\d s in 2 commands", lines[8])
    assert lines[9] == "commands:"
    for at, (args, runs) in zip((10, 12), ((first, 4), (second, 2)), strict=True):
        assert lines[at].endswith(
            f" on {socket.gethostname()}, {runs} runs: zoolab {' '.join(args)}"
        )
        assert re.match(r"  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d+\.\d s\)", lines[at])
        assert lines[at + 1].startswith("    zoo ") and ", Python " in lines[at + 1]
    assert len(lines) == 14


# ---------------------------------------------------------------------------- baselines, plots


def test_the_majority_class_is_the_baseline_of_tables_and_plots(tmp_path):
    from zoolab import plot, study
    from zoolab.heldout import HeldOut

    args = ["run", *STUDY, "--concept", "shellfish", "--seeds", "3-5", "--agent", "constant"]
    done = zoolab(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    shown = []
    for concept in ("pet", "shellfish"):
        labels = HeldOut(concept).labels
        label = int(labels.mean() > 0.5)
        shown.append(f"{concept} {np.mean(labels == label):.3f} (always {label})")
    assert f"majority: {', '.join(shown)}" in done.stdout.splitlines()
    # Constant answers 0 always: on both concepts it is the majority class, no more
    assert "shellfish 0.891 (always 0)" in shown[1]
    if not plot.available():
        pytest.skip("needs matplotlib (the lab extra)")
    runs = study.run_study(["shellfish"], ["complete"], ["constant"], steps=30, seeds=[3, 4, 5])
    fig = plot.accuracy_figure(runs)
    assert fig._suptitle.get_text() == (
        "Held-out accuracy (real animals, 30 steps, seeds 3-5; mean and 95% interval over 3 seeds)"
    )
    (ax,) = fig.axes
    (line,) = [line for line in ax.lines if line.get_label() == "majority class"]
    assert list(line.get_ydata()) == [pytest.approx(np.mean(HeldOut("shellfish").labels == 0))] * 2
    one = plot.curves_figure(runs[:1])
    assert one._suptitle.get_text() == "Cumulative mistakes (real animals, 30 steps, seed 3)"


@pytest.mark.parametrize(
    "options, written",
    [
        ([], []),
        (["--plots", "figures"], ["figures/zoolab-accuracy.png", "figures/zoolab-curves.png"]),
        (["--no-plots"], []),
        (["--plot", "c.png"], ["c.png"]),
    ],
)
def test_report_writes_images_only_where_asked(tmp_path, store, options, written):
    if written and not plot.available():
        pytest.skip("needs matplotlib (the lab extra)")
    (tmp_path / "figures").mkdir()
    shutil.copy(store[0], tmp_path / "s.db")
    done = zoolab("report", "s.db", *options, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    found = sorted(
        str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.suffix in (".png", ".svg")
    )
    assert found == written
    said = [line for line in done.stdout.splitlines() if re.match("(curves|accuracy): ", line)]
    assert sorted(line.split(": ")[1] for line in said) == written


@pytest.mark.parametrize(
    "options, message",
    [
        (["--no-plots", "--plot", "c.png"], "--no-plots writes no image"),
        (["--plots", "nowhere"], "--plots nowhere: no such folder"),
        (["--plots", ".", "--no-plots"], "not allowed with argument"),
    ],
)
def test_plots_options_refused_in_one_line(tmp_path, store, options, message):
    shutil.copy(store[0], tmp_path / "s.db")
    for command_ in (["report", "s.db"], ["run", *STUDY]):
        done = zoolab(*command_, *options, cwd=tmp_path)
        assert done.returncode == 2 and message in done.stderr
        assert done.stderr.count("\n") == 1


# ---------------------------------------------------------------------------- export


def read_csv(path):
    import csv

    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


def test_export_writes_the_runs_curves_and_bands_as_plotted(tmp_path, store):
    from zoolab import study
    from zoolab.store import Store

    done = zoolab("export", str(store[0]), "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{n}: out/{n}.csv" for n in ("runs", "curves", "bands")]
    with Store.existing(str(store[0])) as opened:
        runs = opened.runs()
    rows = read_csv(tmp_path / "out" / "runs.csv")
    assert [(r["agent"], int(r["seed"]), int(r["mistakes"])) for r in rows] == [
        (run.agent, run.seed, run.mistakes) for run in runs
    ]
    assert [float(r["accuracy"]) for r in rows] == [run.final_accuracy for run in runs]
    curves = read_csv(tmp_path / "out" / "curves.csv")
    for run in runs:
        mine = [r for r in curves if (r["agent"], int(r["seed"])) == (run.agent, run.seed)]
        steps, counts = run.mistake_curve()
        assert [
            (int(r["step"]), int(r["value"])) for r in mine if r["curve"] == "mistakes"
        ] == list(zip(steps.tolist(), counts.tolist(), strict=True))
        assert [
            (int(r["step"]), float(r["value"])) for r in mine if r["curve"] == "accuracy"
        ] == list(zip(run.checkpoints.tolist(), run.accuracy.tolist(), strict=True))
    bands = read_csv(tmp_path / "out" / "bands.csv")
    for group in study.cells(runs):
        agent = group[0].agent
        mine = [r for r in bands if r["agent"] == agent and r["curve"] == "accuracy"]
        mean, low, high = study.band([run.accuracy for run in group])
        assert [float(r["mean"]) for r in mine] == pytest.approx(mean.tolist())
        assert [float(r["low"]) for r in mine] == pytest.approx(np.clip(low, 0, 1).tolist())
        assert [float(r["high"]) for r in mine] == pytest.approx(np.clip(high, 0, 1).tolist())
        assert {r["seeds"] for r in mine} == {"3"}
        if plot.available():  # the very line that the plot draws
            (ax,) = plot.accuracy_figure(runs).axes
            (line,) = [line for line in ax.lines if line.get_label() == agent]
            assert line.get_ydata().tolist() == pytest.approx(mean.tolist())


def test_export_to_parquet_holds_what_the_csv_files_hold(tmp_path, store):
    pandas = pytest.importorskip("pandas", reason="needs pandas (the export extra)")
    pytest.importorskip("pyarrow", reason="needs pyarrow (the export extra)")
    for format in ("csv", "parquet"):
        done = zoolab("export", str(store[0]), format, "--format", format, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    for name in ("runs", "curves", "bands"):
        from_csv = pandas.read_csv(tmp_path / "csv" / f"{name}.csv")
        from_parquet = pandas.read_parquet(tmp_path / "parquet" / f"{name}.parquet")
        pandas.testing.assert_frame_equal(from_csv, from_parquet, check_dtype=False)


def test_export_to_parquet_without_pandas_names_the_extra(tmp_path, store):
    args = ["export", str(store[0]), "out", "--format", "parquet"]
    done = zoolab(*args, cwd=tmp_path, prelude="sys.modules['pandas'] = None")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (
        "zoolab export: error: Parquet needs pandas and pyarrow: "
        'pip install ".[export]" in the checkout of zoo\n'
    )
    assert not (tmp_path / "out").exists()
