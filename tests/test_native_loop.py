"""The native run loop against the Python path: the same runs, step for step, and the same study
(table, CSV files, store rows, plot)."""

import csv
import itertools
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zoolab import _fast, native, plot, study

SETTINGS = (
    "elimination",
    "halving",
    "halving(k=0)",
    "halving(k=1)",
    "halving(k=2)",
    "winnow",
    "winnow(alpha=3.0)",
    "winnow(alpha=1.5, threshold=10)",
    "winnow(alpha=2.0, threshold=16)",  # sums of powers of two: many land on the threshold
    "random",
    "constant",
    "constant(label=1)",
)
WORLDS = list(itertools.product(study.CONCEPTS, study.MODES, (False, True)))


def python_run(task, monkeypatch):
    monkeypatch.setenv(native.LOOP_VARIABLE, "python")
    run = study.run_task(task)
    return run, np.random.get_state()


def native_run(task):
    made = native.plan(task)
    assert made is not None, task
    run = native.run_one(task, made)
    return run, np.random.get_state()


def assert_same(python, compiled):
    (a, state_a), (b, state_b) = python, compiled
    assert b.agent == a.agent
    assert_same_record(a, b)
    # numpy's generator is left where the Python path leaves it
    np.testing.assert_array_equal(state_b[1], state_a[1])
    assert state_b[2] == state_a[2]


def assert_same_record(a, b):
    """Runs ``a`` and ``b`` recorded the same steps, tally and held-out accuracy."""
    assert (b.world, b.seed) == (a.world, a.seed)
    assert_same_tally(a.tally, b.tally)
    np.testing.assert_array_equal(b.actions, a.actions)
    np.testing.assert_array_equal(b.rewards, a.rewards)
    assert b.animals == a.animals
    np.testing.assert_array_equal(b.checkpoints, a.checkpoints)
    assert b.accuracy.tolist() == a.accuracy.tolist()  # to the bit


def assert_same_tally(a, b):
    assert (b.steps, b.mistakes, b.last_mistake) == (a.steps, a.mistakes, a.last_mistake)
    for name in ("curve", "tail"):
        u, v = getattr(a, name), getattr(b, name)
        assert u.dtype == v.dtype and np.array_equal(u, v), name


def compare(spec, concept, mode, monsters, seed, steps, monkeypatch, keep_steps=True):
    task = study.Task(concept, mode, spec, seed, steps, monsters, keep_steps=keep_steps)
    python, compiled = python_run(task, monkeypatch), native_run(task)
    assert_same(python, compiled)
    if keep_steps:  # the tally is what the steps tell
        assert_same_tally(study.Tally.of(python[0].rewards), compiled[0].tally)
        assert compiled[0].actions is not None
    else:
        assert compiled[0].actions is None and python[0].actions is None


#: The compiled loop's kind of Halving that counts its version space without listing it.
COUNTED_HALVING = 5


def counted_run(task):
    """``task`` (a Halving) run natively by the Halving that counts without a list."""
    made = native.plan(task)
    assert made is not None and made[1] == native.KINDS["halving"], task
    return native.run_one(task, (made[0], COUNTED_HALVING, *made[2:])), np.random.get_state()


@pytest.mark.parametrize("k", [0, 1, 2, 3])
def test_halving_counted_without_a_list_agrees_in_every_world(k, monkeypatch):
    for concept, mode, monsters in WORLDS:
        task = study.Task(concept, mode, f"halving(k={k})", 4, 150, monsters)
        assert_same(python_run(task, monkeypatch), counted_run(task))


# Halving(k=6) lists about six million conjunctions: seconds to make, each step slow in Python.
@pytest.mark.parametrize(
    "world, steps",
    [
        (("mammal", "complete", False), 15),
        *(
            pytest.param(world, 40, marks=pytest.mark.slow)
            for world in [("pet", "incomplete", False), ("shellfish", "complete", True)]
        ),
    ],
)
def test_halving_past_the_listed_k_agrees(world, steps, monkeypatch):
    concept, mode, monsters = world
    compare("halving(k=6)", concept, mode, monsters, 3, steps, monkeypatch)


def test_halving_of_every_size_counts_every_conjunction():
    """From k = 42 on every set of features is a hypothesis: the runs cannot differ."""
    for concept, mode, monsters in [
        ("shellfish", "complete", False),
        ("vertebrate", "incomplete", True),
        ("pet", "incomplete", True),
    ]:
        records = []
        for k in (42, 43, 1000):
            task = study.Task(concept, mode, f"halving(k={k})", 5, 300, monsters, keep_steps=True)
            made = native.plan(task)
            assert made is not None
            records.append(_fast.run_many([made], 1)[0])
        # all but the seconds
        assert all(r[:5] == records[0][:5] and r[6:] == records[0][6:] for r in records)


@pytest.mark.parametrize("spec", SETTINGS)
def test_every_agent_and_setting_agrees_in_every_world(spec, monkeypatch):
    for concept, mode, monsters in WORLDS:
        compare(spec, concept, mode, monsters, 3, 150, monkeypatch)


@pytest.mark.slow
@pytest.mark.parametrize("spec", SETTINGS)
def test_every_case_agrees_over_seeds(spec, monkeypatch):
    for (concept, mode, monsters), seed in itertools.product(WORLDS, range(5)):
        compare(spec, concept, mode, monsters, seed, 3000, monkeypatch)


@settings(max_examples=25, deadline=None)
@given(
    alpha=st.floats(1.01, 8.0),
    threshold=st.floats(0.5, 100.0),
    k=st.integers(0, 3),
    seed=st.integers(0, 2**32 - 1),
    world=st.sampled_from(WORLDS),
)
def test_settings_and_seeds(alpha, threshold, k, seed, world):
    concept, mode, monsters = world
    with pytest.MonkeyPatch.context() as monkeypatch:
        for spec in (
            f"winnow(alpha={alpha!r}, threshold={threshold!r})",
            f"halving(k={k})",
            "random",
        ):
            compare(spec, concept, mode, monsters, seed, 60, monkeypatch)
        task = study.Task(concept, mode, f"halving(k={k})", seed, 60, monsters)
        assert_same(python_run(task, monkeypatch), counted_run(task))


def test_runs_over_threads_are_the_runs_one_at_a_time():
    tasks = study.plan(
        ("mammal", "pet"), study.MODES, ("halving", "random", "winnow"), (0, 1, 2), 400
    )
    plans = [native.plan(task) for task in tasks]
    alone = [_fast.run_many([made], 1) for made in plans]
    together = _fast.run_many(plans, 4)
    for (one,), many in zip(alone, together, strict=True):
        assert one[:5] == many[:5] and one[6:] == many[6:]


@pytest.mark.parametrize(
    "spec",
    [
        "halving(k=True)",
        "elimination(attributes=['hair'])",
        "winnow(alpha=True)",
        "tests_agents:Own",
    ],
)
def test_what_has_no_twin_takes_the_python_path(spec):
    assert native.learner(spec) is None


def test_a_world_of_another_draw_takes_the_python_path(monkeypatch):
    monkeypatch.setattr(np.random, "seed", lambda seed: None)
    assert native.plan(study.Task("mammal", "complete", "elimination", 0)) is None


def _zoolab(args, cwd, loop):
    env = {**os.environ, native.LOOP_VARIABLE: loop}
    code = "import sys\nfrom zoolab.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def _rows(path, drop=("seconds",)):
    with open(path, newline="") as stream:
        return [{k: v for k, v in row.items() if k not in drop} for row in csv.DictReader(stream)]


def test_a_study_gives_the_same_outputs_by_either_loop(tmp_path):
    outputs = {}
    for loop in ("python", "native"):
        folder = tmp_path / loop
        folder.mkdir()
        args = [
            "run", "--agent", "halving", "winnow", "random", "--seeds", "0-2", "--steps", "300",
            "--monsters", "--quiet", "--no-accuracy", "--jobs", "2" if loop == "native" else "1",
            "--csv", "steps.csv", "--summary-csv", "runs.csv", "--store", "study.db",
        ]  # fmt: skip
        done = _zoolab(args, folder, loop)
        assert done.returncode in (0, 1), done.stderr
        table = [line.rsplit(None, 1)[0] for line in done.stdout.splitlines()[1:25]]
        again = _zoolab(["report", "study.db", "--summary-csv", "stored.csv"], folder, "auto")
        assert again.returncode in (0, 1), again.stderr
        outputs[loop] = (
            table,
            (folder / "steps.csv").read_bytes(),
            _rows(folder / "runs.csv"),
            _rows(folder / "stored.csv"),
            (folder / "zoolab-curves.png").read_bytes() if plot.available() else None,
        )
    assert outputs["native"] == outputs["python"]


def test_forcing_the_native_loop_refuses_an_agent_of_its_own(tmp_path, monkeypatch):
    (tmp_path / "own.py").write_text("from zoolab.agents import Constant as Own\n")
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    done = _zoolab(
        ["run", "--loop", "native", "--agent", "own:Own", "--steps", "5"], tmp_path, "auto"
    )
    assert done.returncode == 2 and "has no native run" in done.stderr, done.stderr


def test_the_loop_option_is_set_for_its_command_only(tmp_path, monkeypatch, capsys):
    from zoolab import cli

    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv(native.LOOP_VARIABLE, raising=False)
    args = ["run", "--steps", "3", "--concept", "pet", "--complete", "--agent", "constant"]
    assert cli.main([*args, "--loop", "python", "--quiet", "--no-accuracy"]) == 0
    assert native.LOOP_VARIABLE not in os.environ
    monkeypatch.setenv(native.LOOP_VARIABLE, "native")
    assert cli.main([*args, "--loop", "python", "--quiet", "--no-accuracy"]) == 0
    assert os.environ[native.LOOP_VARIABLE] == "native"


@pytest.mark.parametrize("steps", [1, 2, 8192, 8193, 8194, 20_000, 10**9])
def test_the_curve_steps_thin_out_by_doublings(steps):
    points = study.curve_steps(steps)
    gaps = np.diff(points)
    assert points[0] == 1 and points[-1] == steps and (gaps > 0).all()
    dense = points[points <= 2 * study.CURVE_POINTS]
    assert dense.tolist() == list(range(1, min(steps, 2 * study.CURVE_POINTS) + 1))
    # the spacing doubles with the step, never more than a step in CURVE_POINTS apart
    assert (gaps[:-1] <= np.maximum(1, points[:-2] // study.CURVE_POINTS)).all()
    assert len(points) <= study.CURVE_POINTS * (2 + max(0, np.log2(steps / 8192))) + 1


@pytest.mark.parametrize(
    ("spec", "concept", "mode"),
    [("elimination", "mammal", "complete"), ("random", "pet", "incomplete")],
)
def test_a_long_run_keeps_the_same_tally_on_either_path(spec, concept, mode, monkeypatch):
    # past the dense part of the curve, without the steps kept
    compare(spec, concept, mode, False, 5, 20_000, monkeypatch, keep_steps=False)


def kept_bytes(run):
    """The bytes of everything a run holds that could grow with its steps."""
    arrays = (run.tally.curve, run.tally.tail, run.checkpoints, run.accuracy)
    assert run.actions is None and run.rewards is None and run.animals is None
    return sum(a.nbytes for a in arrays)


def test_what_a_run_keeps_grows_with_its_checkpoints_not_its_steps(monkeypatch):
    native_kept = []
    for steps in (10**4, 10**7):
        task = study.Task("mammal", "complete", "elimination", 1, steps)
        native_kept.append(kept_bytes(native_run(task)[0]))
    assert native_kept[1] < 10 * native_kept[0]  # a thousand times the steps
    python_kept = []
    for steps in (10**4, 10**5):
        task = study.Task("pet", "complete", "constant", 1, steps, heldout=False)
        python_kept.append(kept_bytes(python_run(task, monkeypatch)[0]))
    assert python_kept[1] < 3 * python_kept[0]
