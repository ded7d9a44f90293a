"""zoolab.study, zoolab.plot and the zoolab command."""

import csv
import io
import re
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from zoolab import cli, study
from zoolab.plot import curves_figure, save_curves
from zoolab.study import CSV_COLUMNS, Run

PNG = b"\x89PNG\r\n\x1a\n"
ALL_AGENTS = ["elimination", "halving", "winnow", "random", "constant"]


def zoolab(*args, cwd, prelude=""):
    """Run the command in a subprocess; ``prelude`` runs first (to hide a module)."""
    code = f"import sys\n{prelude}\nfrom zoolab.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run(
        [sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True
    )


def table_rows(stdout):
    """(concept, mode, agent, mistakes) of each line of the summary table."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("concept")) + 1
    rows = []
    for line in lines[start:]:
        if line.startswith(("curves:", "steps:")):
            break
        concept, mode, agent, mistakes, *_ = line.split()
        rows.append((concept, mode, agent, int(mistakes)))
    return rows


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == PNG
    return struct.unpack(">II", data[16:24])


def test_run_writes_table_csv_and_plot(tmp_path):
    done = zoolab(
        "run", "--steps", "60", "--agent", *ALL_AGENTS, "--csv", "steps.csv", "--plot", "c.png",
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
        for now, after in zip(run, run[1:]):
            if now["reward"] == "-1":
                assert after["animal"] == now["animal"]
    assert png_size(tmp_path / "c.png") == (1000, 1280)  # 2 x 4 panels of 5 x 3.2 inches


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
    assert (tmp_path / "zoolab-curves.png").exists()  # the default plot


@pytest.mark.parametrize(
    "args, message",
    [
        (["--concept", "reptile"], "unknown concept 'reptile'"),
        (["--agent", "oracle"], "unknown agent 'oracle'"),
        (["--steps", "0"], "--steps must be a positive integer"),
        (["--steps", "-3"], "--steps must be a positive integer"),
        (["--steps", "ten"], "invalid int value"),
        (["--seed", "-1"], "--seed must be"),
        (["--plot", "missing/c.png"], "cannot write missing/c.png"),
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
    assert "pip install 'zoo[lab]'" in done.stderr
    assert len(table_rows(done.stdout)) == 6
    assert [p.name for p in tmp_path.iterdir()] == ["s.csv"]


@pytest.mark.parametrize("command", [["-m", "zoolab"], None], ids=["python -m", "script"])
def test_entry_points(tmp_path, command):
    exe = [sys.executable, *command] if command else [str(Path(sys.executable).with_name("zoolab"))]
    done = subprocess.run(
        [*exe, "run", "--steps", "3", "--concept", "pet", "--complete", "--agent", "constant"],
        cwd=tmp_path, capture_output=True, text=True,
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
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    if hide_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    args = ["run", "--steps", "300", "--concept", "pet", "--agent", "random", "--complete"]
    args += ["--plot", str(tmp_path / "c.png")] + (["--quiet"] if quiet else [])
    assert cli.main(args) == 0
    assert ("pet complete random" in terminal.getvalue()) is bar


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
    assert table[1].split() == ["pet", "complete", "A", "3", "0.5000", "5", "3"]
    assert table[2].split() == ["pet", "complete", "B", "0", "0.0000", "-", "1"]


def test_every_agent_meets_the_same_animals(seeded):
    state = np.random.get_state()
    runs = study.run_study(["pet"], ["incomplete"], ALL_AGENTS, steps=200, seed=3, monsters=True)
    assert np.array_equal(np.random.get_state()[1], state[1])  # restored
    # the animals each run moved on to, in order: shared as far as the answers allow
    streams = [
        [a for a, before in zip(run.animals, np.r_[0, run.rewards[:-1]]) if before == 0]
        for run in runs
    ]
    longest = max(streams, key=len)
    assert len(longest) > 100
    for stream in streams:
        assert stream == longest[: len(stream)]


def test_curves_figure_has_a_panel_per_concept_and_mode(tmp_path):
    concepts, modes, agents = ["mammal", "pet", "vertebrate"], study.MODES, ALL_AGENTS[:2]
    runs = [make_run([0, -1] * 5, c, m, a) for c in concepts for m in modes for a in agents]
    fig = curves_figure(runs)
    assert [ax.get_title() for ax in fig.axes] == [f"{c}, {m}" for c in concepts for m in modes]
    for ax in fig.axes:
        assert len(ax.get_lines()) == len(agents)
        assert ax.get_lines()[0].get_ydata()[-1] == 5
    assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == agents
    save_curves(runs, tmp_path / "c.png")
    assert png_size(tmp_path / "c.png") == (1000, 960)
