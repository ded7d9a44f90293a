"""zoolab.study, zoolab.plot and the zoolab command."""

import csv
import io
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import doc_pages
import numpy as np
import pytest

from zoolab import cli, forked, plot, study
from zoolab.plot import accuracy_figure, curves_figure, save_curves
from zoolab.study import CSV_COLUMNS, Run

PNG = b"\x89PNG\r\n\x1a\n"
try:
    import tqdm  # noqa: F401

    HAS_TQDM = True
except ImportError:
    HAS_TQDM = False
needs_matplotlib = pytest.mark.skipif(
    not plot.available(), reason="needs matplotlib (the lab extra)"
)
# what the command says on standard error, before anything else, without matplotlib
NO_PLOT = "" if plot.available() else f"zoolab: no plot: {plot.MISSING}\n"
ALL_AGENTS = ["elimination", "halving", "winnow", "random", "constant"]


def command(prelude=""):
    """The zoolab command as a Python program; ``prelude`` runs first (to hide a module)."""
    code = f"import sys\n{prelude}\nfrom zoolab.cli import main\nsys.exit(main(sys.argv[1:]))"
    return [sys.executable, "-c", code]


def with_path(folder):
    """The environment with ``folder`` first on PYTHONPATH."""
    return {
        **os.environ,
        "PYTHONPATH": os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")]),
    }


def zoolab(*args, cwd, prelude="", env=None):
    """Run the command in a subprocess and wait for it (a bound for a hang, not a wait)."""
    return subprocess.run(
        [*command(prelude), *args], cwd=cwd, capture_output=True, text=True, env=env, timeout=600
    )


def started(*args, cwd, env=None, **options):
    """The command started in a subprocess with its output in pipes (text), not waited for."""
    return subprocess.Popen(
        [*command(), *args],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **options,
    )


def table_rows(stdout):
    """(concept, mode, agent, mistakes) of each line of the summary table."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("concept")) + 1
    rows = []
    for line in lines[start:]:
        if re.match(r"[a-z]+: ", line):  # "curves: c.png" and the other files written
            break
        concept, mode, agent, mistakes, *_ = line.split()
        rows.append((concept, mode, agent, int(mistakes)))
    return rows


def ended(child):
    """Make sure the child is gone and its pipes closed, whatever the test found."""
    child.kill()
    child.wait(timeout=60)
    child.stdout.close()
    child.stderr.close()


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == PNG
    return struct.unpack(">II", data[16:24])


@needs_matplotlib
def test_run_writes_table_csv_and_plot(tmp_path):
    done = zoolab(
        "run",
        "--steps",
        "60",
        "--agent",
        *ALL_AGENTS,
        "--csv",
        "steps.csv",
        "--plot",
        "c.png",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # not a terminal: no progress bar
    assert "curves: c.png" in done.stdout
    rows = table_rows(done.stdout)
    names = ["Elimination", "Halving", "Winnow", "Random", "Constant"]
    assert [r[:3] for r in rows] == [
        (c, m, a) for c in study.CONCEPTS for m in study.MODES for a in names
    ]
    with open(tmp_path / "steps.csv", newline="") as stream:
        steps = list(csv.DictReader(stream))
    assert list(steps[0]) == list(CSV_COLUMNS)
    assert len(steps) == len(rows) * 60
    for concept, mode, agent, mistakes in rows:
        run = [s for s in steps if (s["concept"], s["mode"], s["agent"]) == (concept, mode, agent)]
        assert [int(s["step"]) for s in run] == list(range(1, 61))
        assert {s["action"] for s in run} <= {"0", "1"}
        assert {s["reward"] for s in run} <= {"0", "-1"}
        assert sum(s["reward"] == "-1" for s in run) == mistakes
        # after a mistake the environment shows the same animal again
        for now, after in zip(run, run[1:], strict=False):
            if now["reward"] == "-1":
                assert after["animal"] == now["animal"]
    # 2 x 4 panels of 5 x 3.2 inches and 0.6 inches for the legend
    assert png_size(tmp_path / "c.png") == (1000, 1340)
    assert png_size(tmp_path / "zoolab-accuracy.png") == (1000, 1340)


@pytest.mark.parametrize(
    "flags, modes",
    [
        ([], ["complete", "incomplete"]),
        (["--complete"], ["complete"]),
        (["--incomplete"], ["incomplete"]),
        (["--complete", "--incomplete"], ["complete", "incomplete"]),
    ],
)
def test_mode_flags(tmp_path, flags, modes):
    args = ["run", "--steps", "5", "--concept", "pet", "--agent", "random", *flags]
    done = zoolab(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [r[1] for r in table_rows(done.stdout)] == modes
    assert (tmp_path / "zoolab-curves.png").exists() is plot.available()  # the default plot


@pytest.mark.parametrize(
    "args, message",
    [
        (["--concept", "reptile"], "unknown concept 'reptile'"),
        (["--agent", "oracle"], "unknown agent 'oracle'"),
        (["--steps", "0"], "--steps must be a positive integer"),
        (["--steps", "-3"], "--steps must be a positive integer"),
        (["--steps", "ten"], "invalid int value"),
        (["--seed", "-1"], "--seed must be"),
        pytest.param(
            ["--plot", "missing/c.png"], "cannot write missing/c.png", marks=needs_matplotlib
        ),
        pytest.param(
            ["--accuracy-plot", "missing/a.png"],
            "cannot write missing/a.png",
            marks=needs_matplotlib,
        ),
        pytest.param(
            ["--plot", "c.jpeg2000"],
            "c.jpeg2000: cannot write a .jpeg2000 image",
            marks=needs_matplotlib,
        ),
        pytest.param(
            ["--accuracy-plot", "a.PNGX"], "cannot write a .pngx image", marks=needs_matplotlib
        ),
        (["--agent", "zoolab_no_such_module:Agent"], "cannot import zoolab_no_such_module"),
        (["--agent", "json:nothing"], "json has no nothing"),
        (["--agent", "json:dumps"], "could not be made: TypeError"),
        (["--agent", "collections:OrderedDict"], "which has neither act and learn"),
        (["--agent", "math:pi"], "is not an agent class or factory"),
        (["--agent", "Halving(k=99)"], "k=99 would list 4,398,046,511,104 conjunctions"),
        (["--agent", "random(seed=5)"], "seed is not a setting; each run's seed"),
        (["--csv", "."], ".: is a directory"),
        (["--color"], "unrecognized arguments"),
    ],
)
def test_bad_options_fail_in_one_line_before_any_work(tmp_path, args, message):
    done = zoolab("run", *args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    assert re.match(r"zoolab( run)?: error: ", done.stderr) and message in done.stderr
    assert done.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []  # no plot, no CSV


@pytest.mark.parametrize("plot, status", [([], 0), (["--plot", "c.png"], 1)])
def test_without_matplotlib_everything_but_the_plot_runs(tmp_path, plot, status):
    hide = "sys.modules['matplotlib'] = None"
    args = ["run", "--steps", "5", "--concept", "pet", "--csv", "s.csv", *plot]
    done = zoolab(*args, cwd=tmp_path, prelude=hide)
    assert done.returncode == status
    assert "(pip install matplotlib)" in done.stderr
    assert len(table_rows(done.stdout)) == 6
    assert [p.name for p in tmp_path.iterdir()] == ["s.csv"]


def test_importing_the_command_leaves_matplotlib_unimported():
    # matplotlib costs most of a second to import: only drawing a figure may pay for it
    probe = "import sys, zoolab.cli; print(sorted(m for m in sys.modules if 'matplotlib' in m))"
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


@pytest.mark.parametrize("command", [["-m", "zoolab"], None], ids=["python -m", "script"])
def test_entry_points(tmp_path, command):
    exe = [sys.executable, *command] if command else [str(Path(sys.executable).with_name("zoolab"))]
    done = subprocess.run(
        [*exe, "run", "--steps", "3", "--concept", "pet", "--complete", "--agent", "constant"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert table_rows(done.stdout) == [("pet", "complete", "Constant", 0)]


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "quiet, hide_tqdm, bar",
    [(False, False, True), (True, False, False), (False, True, False)],
    ids=["bar", "quiet", "no tqdm"],
)
def test_progress_bar_only_on_a_terminal_with_tqdm(
    seeded, tmp_path, monkeypatch, quiet, hide_tqdm, bar
):
    if bar and not HAS_TQDM:
        pytest.skip("needs tqdm (the lab extra)")
    monkeypatch.chdir(tmp_path)  # the default plots are written here
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    if hide_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    args = ["run", "--steps", "300", "--concept", "pet", "--agent", "random", "--complete"]
    args += ["--quiet"] if quiet else []
    assert cli.main(args) == 0
    assert ("pet complete Random" in terminal.getvalue()) is bar  # the label of the cell


def make_run(rewards, concept="pet", mode="complete", agent="A"):
    rewards = np.array(rewards, dtype=np.int8)
    return Run(concept, mode, agent, np.zeros_like(rewards), rewards, ["a"] * len(rewards), 2.0)


def test_run_summary_figures():
    run = make_run([0, -1, 0, -1, -1, 0])
    assert (run.mistakes, run.last_mistake, run.steps_per_second) == (3, 5, 3.0)
    assert run.recent_rate(window=2) == 0.5 and run.recent_rate() == 0.5
    assert run.cumulative_mistakes().tolist() == [0, 1, 1, 2, 3, 3]
    clean = make_run([0, 0], agent="B")
    assert clean.last_mistake is None
    table = study.summary_table([run, clean]).splitlines()
    # the rate over the last 2 steps, the length of the shortest run
    assert "rate last 2 " in table[0]
    assert table[1].split() == ["pet", "complete", "A", "3", "0.5000", "5", "-", "3"]
    assert table[2].split() == ["pet", "complete", "B", "0", "0.0000", "-", "-", "1"]


def test_every_agent_meets_the_same_animals(seeded):
    state = np.random.get_state()
    runs = study.run_study(
        ["pet"], ["incomplete"], ALL_AGENTS, steps=200, seeds=[3], monsters=True, keep_steps=True
    )
    assert np.array_equal(np.random.get_state()[1], state[1])  # restored
    # the animals each run moved on to, in order: shared as far as the answers allow
    streams = [
        [
            a
            for a, before in zip(run.animals, np.r_[0, run.rewards[:-1]], strict=True)
            if before == 0
        ]
        for run in runs
    ]
    longest = max(streams, key=len)
    assert len(longest) > 100
    for stream in streams:
        assert stream == longest[: len(stream)]


@needs_matplotlib
@pytest.mark.parametrize(
    ("concepts", "modes", "seeds"),
    [
        (study.CONCEPTS, study.MODES, (0,)),  # the default study's figures
        (["pet"], study.MODES, (0, 1, 2)),  # panels side by side, with bands
        (["mammal", "shellfish", "pet"], ["incomplete"], (4,)),  # panels one above another
    ],
)
def test_a_figure_drawn_in_shares_is_the_figure_drawn_at_once(tmp_path, concepts, modes, seeds):
    # in a fresh process: threads that other tests leave running here forbid the fork
    script = f"""
from zoolab import forked, parallel, plot, study
assert forked.can_fork()
parallel.cores = lambda: 16  # a panel to each child, as many as there are panels
shares, at_once = [], forked.at_once
forked.at_once = lambda pieces: (shares.append(len(pieces)), at_once(pieces))
runs = study.run_study({list(concepts)!r}, {list(modes)!r}, steps=400, seeds={seeds!r})
for name, draw in (("curves", plot.curves_figure), ("accuracy", plot.accuracy_figure)):
    draw(runs).savefig(name + "-once.png", format="png", dpi=100)
    plot.save_figure(draw(runs), name + "-shares.png", "png", split=True)
print(*shares)
"""
    done = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    shares = [int(n) for n in done.stdout.split()]
    assert shares == [len(concepts) * len(modes)] * 2
    for name in ("curves", "accuracy"):
        once = (tmp_path / f"{name}-once.png").read_bytes()
        assert (tmp_path / f"{name}-shares.png").read_bytes() == once, name


@needs_matplotlib
def test_curves_figure_has_a_panel_per_concept_and_mode(tmp_path, monkeypatch):
    concepts, modes, agents = ["mammal", "pet", "vertebrate"], study.MODES, ALL_AGENTS[:2]
    runs = [make_run([0, -1] * 5, c, m, a) for c in concepts for m in modes for a in agents]
    fig = curves_figure(runs)
    assert [ax.get_title() for ax in fig.axes] == [f"{c}, {m}" for c in concepts for m in modes]
    for ax in fig.axes:
        assert len(ax.get_lines()) == len(agents)
        assert ax.get_lines()[0].get_ydata()[-1] == 5
    (legend,) = fig.legends
    assert [t.get_text() for t in legend.get_texts()] == agents
    forks = []
    monkeypatch.setattr(forked, "at_once", forks.append)  # a program's figure forks nothing
    save_curves(runs, tmp_path / "c.png")
    assert png_size(tmp_path / "c.png") == (1000, 1020) and forks == []


SLOW_AGENT = """
    import os
    import sys
    from zoolab.agents import Agent

    class Slow(Agent):
        \"\"\"Says on standard error when it first acts, then acts slowly.\"\"\"
        name = "Slow"
        acted = False
        def act(self, observation):
            if not Slow.acted:
                Slow.acted = True
                # One write of the whole line: the workers share one pipe, and a line
                # written in pieces can interleave with another worker's.
                os.write(sys.stderr.fileno(), b"acting\\n")
            return 0

    def seeded(seed):
        agent = Slow()
        agent.name = f"Seeded{seed}"
        return agent

    class Classifier:
        def predict_one(self, x):
            return x.get("backbone")
        def learn_one(self, x, y):
            pass
"""


@pytest.fixture
def user_agents(tmp_path):
    """A folder with a module of the user's agents, and an environment that imports from it."""
    folder = tmp_path / "lib"
    folder.mkdir()
    (folder / "my_agents.py").write_text(textwrap.dedent(SLOW_AGENT))
    return with_path(folder)


def test_an_agent_from_the_users_module_runs_next_to_the_built_in_ones(tmp_path, user_agents):
    (tmp_path / "out").mkdir()
    args = ["--agent", "constant", "my_agents:seeded", "my_agents:Classifier", "--seed", "3"]
    done = zoolab(
        "run",
        "--steps",
        "50",
        "--concept",
        "vertebrate",
        "--complete",
        *args,
        cwd=tmp_path / "out",
        env=user_agents,
    )
    assert done.returncode == 0, done.stderr
    rows = table_rows(done.stdout)
    assert [r[2] for r in rows] == ["Constant", "Seeded3", "Classifier"]
    assert rows[2][3] == 0  # it answers with the backbone, which is the concept


def test_a_river_classifier_runs_from_the_command_line(tmp_path):
    pytest.importorskip("river", reason="needs the river extra")
    done = zoolab(
        "run",
        "--steps",
        "300",
        "--concept",
        "vertebrate",
        "--complete",
        "--agent",
        "river:naive_bayes.BernoulliNB",
        "elimination",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    river, elimination = table_rows(done.stdout)
    assert river[2] == "BernoulliNB" and river[3] <= 2 * elimination[3] + 10


def test_ctrl_c_stops_with_status_130_in_one_line_and_keeps_old_files(tmp_path, user_agents):
    (tmp_path / "steps.csv").write_text("old steps\n")
    args = ["run", "--steps", "100000000", "--agent", "my_agents:Slow", "--csv", "steps.csv"]
    child = started(*args, cwd=tmp_path, env=user_agents)
    try:
        assert child.stderr.readline() == (NO_PLOT or "acting\n")
        assert not NO_PLOT or child.stderr.readline() == "acting\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)  # a bound for a hang, not a wait
    finally:
        ended(child)
    assert child.returncode == 130
    assert err == "zoolab: interrupted\n" and out == ""
    assert (tmp_path / "steps.csv").read_text() == "old steps\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lib", "steps.csv"]


@pytest.mark.parametrize("csv", [[], ["--csv", "/dev/stdout"]], ids=["table", "csv on stdout"])
def test_a_closed_pipe_ends_quietly(tmp_path, csv):
    if not os.path.exists("/dev/stdout"):
        pytest.skip("needs /dev/stdout")
    # the reader is gone before the first line is written
    child = subprocess.Popen(
        [*command(), "run", "--steps", "2000", "--concept", "pet", *csv],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    child.stdout.close()
    _, err = child.communicate(timeout=600)
    assert child.returncode == 141 and err.decode() == NO_PLOT


def test_a_pipe_into_head(tmp_path):
    bash = shutil.which("bash")
    if bash is None:
        pytest.skip("needs bash, for the status of the first command of a pipe")
    program = " ".join(f"'{part}'" for part in command())
    line = (
        f"{program} run --steps 3000 --csv /dev/stdout | head -3; "
        "echo status ${PIPESTATUS[0]} >&2"
    )
    done = subprocess.run(
        [bash, "-c", line], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    title, header, row = done.stdout.splitlines()
    assert title == "real animals, 3000 steps per run, seed 0"
    assert header.startswith("concept") and row.startswith("shellfish")
    assert done.stderr == NO_PLOT + "status 141\n"


def test_small_points_of_the_report(tmp_path):
    done = zoolab(
        "run",
        "--steps",
        "1",
        "--concept",
        "MAMMAL",
        "Mammal",
        "--agent",
        "Constant",
        "--complete",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    first, header = done.stdout.splitlines()[:2]
    assert first == "real animals, 1 step per run, seed 0"
    assert "rate last 1 " in header
    assert [r[:3] for r in table_rows(done.stdout)] == [("mammal", "complete", "Constant")]


def test_the_command_alone_lists_its_commands(tmp_path):
    done = zoolab(cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: zoolab")
    for name in ("run", "report", "compare"):
        assert re.search(rf"^ +{name} +\S", done.stderr, re.M), name


def test_every_module_is_an_attribute_of_the_package(tmp_path):
    code = "import zoolab; print(*(getattr(zoolab, n).__name__ for n in zoolab.__all__))"
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=600, cwd=tmp_path
    )
    if "gymnasium" in done.stderr:  # zoolab.gym without its extra
        pytest.skip("needs gymnasium (the gym extra)")
    assert done.returncode == 0, done.stderr
    assert {"zoolab.store", "zoolab.compare"} <= set(done.stdout.split())


def test_help_keeps_file_names_whole(tmp_path):
    done = subprocess.run(
        [*command(), "run", "--help"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={**os.environ, "COLUMNS": "60"},
        timeout=600,
    )
    assert done.returncode == 0
    assert "zoolab-curves.png" in done.stdout and "zoolab-accuracy.png" in done.stdout


@needs_matplotlib
@pytest.mark.parametrize(
    "name, magic",
    [
        ("c.png", PNG),
        ("c", PNG),
        ("c.JPG", b"\xff\xd8\xff"),
        ("c.svg", b"<?xml"),
        ("c.pdf", b"%PDF"),
    ],
)
def test_the_plot_is_written_in_the_format_its_extension_names(tmp_path, name, magic):
    done = zoolab(
        "run",
        "--steps",
        "5",
        "--concept",
        "pet",
        "--agent",
        "constant",
        "--plot",
        name,
        "--accuracy-plot",
        "a" + name[1:],
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / name).read_bytes().startswith(magic)
    assert (tmp_path / ("a" + name[1:])).read_bytes().startswith(magic)


@pytest.mark.parametrize("exists", [True, False], ids=["replaced", "new"])
def test_an_interrupted_write_leaves_what_was_there(tmp_path, exists):
    target = tmp_path / "out.csv"
    if exists:
        target.write_text("old")
        target.chmod(0o640)
    with pytest.raises(KeyboardInterrupt):
        with cli._replacing(str(target)) as partial:
            Path(partial).write_text("half a fi")
            raise KeyboardInterrupt
    assert [p.name for p in tmp_path.iterdir()] == (["out.csv"] if exists else [])
    assert not exists or target.read_text() == "old"
    with cli._replacing(str(target)) as partial:
        Path(partial).write_text("new")
    assert target.read_text() == "new" and [p.name for p in tmp_path.iterdir()] == ["out.csv"]
    mode = stat.S_IMODE(target.stat().st_mode)
    mask = os.umask(0)
    os.umask(mask)
    assert mode == (0o640 if exists else 0o666 & ~mask)


@needs_matplotlib
def test_plots_keep_close_counts_and_equal_curves_apart_and_the_legend_off_the_data():
    learner = [0] * 30 + [-1] * 7 + [0] * 4963  # 7 mistakes
    near = [0] * 30 + [-1] * 5 + [0] * 4965  # 5 mistakes
    noisy = [-1, 0] * 2500  # 2500 mistakes
    agents = {"A": learner, "B": learner, "C": near, "D": noisy}
    runs = [
        make_run(rewards, "pet", mode, name)
        for mode in study.MODES
        for name, rewards in agents.items()
    ]
    for run in runs:
        run.checkpoints = study.checkpoints(run.steps)
        run.accuracy = np.linspace(0.5, 1.0, len(run.checkpoints))
    for fig in (curves_figure(runs), accuracy_figure(runs)):
        fig.canvas.draw()
        (legend,) = fig.legends
        box = legend.get_window_extent()
        for ax in fig.axes:
            assert ax.get_legend() is None
            assert not box.overlaps(ax.get_window_extent())
            a, b = ax.get_lines()[:2]  # equal curves: one drawn inside the other, own markers
            assert a.get_linewidth() > b.get_linewidth() + 0.5
            assert a.get_marker() != b.get_marker() and a.get_markevery() != b.get_markevery()
    ax = curves_figure(runs).axes[0]
    to_pixels = ax.transData.transform
    low, five, seven, top = (to_pixels((1, y))[1] for y in (0, 5, 7, 2500))
    assert seven - five > 8 and top < ax.get_window_extent().y1  # 5 and 7 apart, 2500 on it
    assert low >= ax.get_window_extent().y0
    labels = {t.get_text() for t in ax.get_yticklabels()}
    assert {"0", "1", "2", "5", "10", "100", "1000", "2000"} <= labels


def readme_sample():
    """The command line and the output of the sample run shown in the guide's first study."""
    text = doc_pages.page("getting-started")
    if text is None:
        pytest.skip("needs the source tree's docs/getting-started.md")
    found = re.search(r"```text\n\$ (zoolab run[^\n]*)\n(.*?)```", text, re.S)
    assert found, "the guide shows a run"
    return found.group(1).split()[1:], found.group(2)


def without_speed(output):
    """The output with the steps/s column, which depends on the machine, cut off."""
    return [re.sub(r"\s{2,}(steps/s|[\d,]+)$", "", line) for line in output.splitlines()]


@needs_matplotlib
def test_the_readme_shows_what_a_run_prints(tmp_path):
    pytest.importorskip("river", reason="needs the river extra")
    args, shown = readme_sample()
    done = zoolab(*args, "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert without_speed(done.stdout) == without_speed(shown)
    assert any("BernoulliNB" in line for line in shown.splitlines())
