"""Batched learners: the N seeds of a cell stepped together give the runs of one seed at a time
(and of the built-in learners they copy), and the same study: table, CSV files, store rows."""

import itertools
import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zoo
from hypothesis import given, settings
from hypothesis import strategies as st
from test_native_loop import _rows as rows
from test_native_loop import _zoolab as zoolab
from test_native_loop import assert_same_record

from zoolab import batched, native, plot, study

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
#: The example learners and the built-in learners whose runs they make, row by row.
TWINS = {
    "batched_learners:BatchedElimination": "elimination",
    "batched_learners:BatchedRandom": "random",
}
WORLDS = list(itertools.product(study.CONCEPTS, study.MODES, (False, True)))
SEEDS = (0, 1, 7, 2**32 - 1)


@pytest.fixture
def examples(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    state = np.random.get_state()
    yield
    np.random.set_state(state)


def one_at_a_time(tasks, monkeypatch):
    """Each task through ``run_task`` on the one-run path, and numpy's generator after."""
    with monkeypatch.context() as patch:
        patch.setenv(native.LOOP_VARIABLE, "python")
        runs = [study.run_task(task) for task in tasks]
    return runs, np.random.get_state()


def assert_same_runs(got, expected, agent=True, spec=True):
    for a, b in zip(got, expected, strict=True):
        assert not spec or a.spec == b.spec
        assert not agent or a.agent == b.agent
        assert_same_record(a, b)


@pytest.mark.parametrize("spec", TWINS)
def test_a_cell_stepped_together_is_its_runs_one_at_a_time(spec, examples, monkeypatch):
    for concept, mode, monsters in WORLDS:
        # some runs of a cell keep their steps and some do not
        tasks = [
            study.Task(concept, mode, spec, seed, 200, monsters, True, "L", seed % 2 == 0)
            for seed in SEEDS
        ]
        together = batched.run_cell(tasks)
        state = np.random.get_state()
        alone, alone_state = one_at_a_time(tasks, monkeypatch)
        assert_same_runs(together, alone)
        # numpy's generator is left where the last run one at a time leaves it
        np.testing.assert_array_equal(state[1], alone_state[1])
        assert state[2] == alone_state[2]
        # and the built-in learner that the example copies makes the same runs
        twins = [
            study.Task(concept, mode, TWINS[spec], seed, 200, monsters, keep_steps=seed % 2 == 0)
            for seed in SEEDS
        ]
        reference, _ = one_at_a_time(twins, monkeypatch)
        assert_same_runs(together, reference, agent=False, spec=False)


@settings(max_examples=20, deadline=None)
@given(
    seeds=st.lists(st.integers(0, 2**32 - 1), min_size=1, max_size=5),
    steps=st.integers(1, 80),
    world=st.sampled_from(WORLDS),
    spec=st.sampled_from(sorted(TWINS)),
)
def test_seeds_and_lengths(seeds, steps, world, spec):
    concept, mode, monsters = world
    tasks = [study.Task(concept, mode, spec, seed, steps, monsters) for seed in seeds]
    state = np.random.get_state()
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.syspath_prepend(str(EXAMPLES))
        try:
            assert_same_runs(batched.run_cell(tasks), one_at_a_time(tasks, monkeypatch)[0])
        finally:
            np.random.set_state(state)


def _learner_module(folder, monkeypatch, body):
    (folder / "own_batched.py").write_text(
        "import numpy as np\nfrom zoolab.batched import BatchedAgent\n\n" + textwrap.dedent(body)
    )
    monkeypatch.syspath_prepend(str(folder))


def test_answers_that_are_no_labels_name_the_run_and_step(tmp_path, monkeypatch):
    _learner_module(
        tmp_path,
        monkeypatch,
        """
        class Odd(BatchedAgent):
            def __init__(self, seeds, bad=2, step=3):
                super().__init__(seeds)
                self.bad, self.step, self.t = bad, step, 0

            def act_many(self, features):
                self.t += 1
                answers = np.zeros(len(self.seeds))
                if self.t == self.step:
                    answers[1] = self.bad
                return answers

        class Short(BatchedAgent):
            def act_many(self, features):
                return np.zeros(1)
        """,
    )
    wrong = "act_many answered 2.0, not 1 or 0"
    half = wrong.replace("2.0", "0.5")
    cases = [
        ("own_batched:Odd", False, f"seed 5, step 3: {wrong}"),
        ("own_batched:Odd(bad=0.5, step=1)", False, f"seed 5, step 1: {half}"),
        ("own_batched:Odd(step=1)", True, f"seed 5, step 0: {wrong} ({study.MEASURING})"),
        ("own_batched:Short", False, "seeds 4-6, step 1: act_many answered float64 of shape (1,), "
                                     "not 3 labels"),
    ]  # fmt: skip
    for spec, heldout, message in cases:
        tasks = [
            study.Task("pet", "complete", spec, seed, 10, False, heldout) for seed in (4, 5, 6)
        ]
        with pytest.raises(study.StudyError) as caught:
            batched.run_cell(tasks)
        assert str(caught.value) == f"agent {spec} on pet complete, {message}"


def test_cells_are_grouped_and_cut_and_other_agents_left_alone(examples, monkeypatch):
    monkeypatch.setattr(batched, "MOST_RUNS", 3)
    spec = "batched_learners:BatchedElimination"
    tasks = study.plan(("pet", "mammal"), ("complete",), (spec, "halving"), range(5), 20)
    groups, others = batched.split(tasks)
    assert [[(t.concept, t.seed) for t in group] for group in groups] == [
        [("pet", 0), ("pet", 1), ("pet", 2)],
        [("pet", 3), ("pet", 4)],
        [("mammal", 0), ("mammal", 1), ("mammal", 2)],
        [("mammal", 3), ("mammal", 4)],
    ]
    assert [t.agent for t in others] == ["halving"] * 10
    monkeypatch.setenv(native.LOOP_VARIABLE, "python")
    assert batched.split(tasks) == ([], tasks)


def test_run_study_steps_the_seeds_together(examples, monkeypatch):
    spec = "batched_learners:BatchedRandom"
    args = (("pet",), ("incomplete",), (spec,), 50, (3, 4))
    together = study.run_study(*args)
    monkeypatch.setenv(native.LOOP_VARIABLE, "python")
    alone = study.run_study(*args)
    assert_same_runs(together, alone, spec=False)


def test_a_study_gives_the_same_outputs_together_and_one_seed_at_a_time(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", str(EXAMPLES))
    outputs = {}
    for loop in ("python", "auto"):
        folder = tmp_path / loop
        folder.mkdir()
        args = [
            "run", "--agent", "batched_learners:BatchedElimination", "halving", "--seeds", "0-4",
            "--steps", "300", "--concept", "mammal", "pet", "--quiet",
            "--csv", "steps.csv", "--summary-csv", "runs.csv", "--accuracy-csv", "acc.csv",
            "--store", "study.db",
        ]  # fmt: skip
        done = zoolab(args, folder, loop)
        assert done.returncode == 0, done.stderr
        table = [line.rsplit(None, 1)[0] for line in done.stdout.splitlines()[1:]]
        again = zoolab(["report", "study.db", "--summary-csv", "stored.csv"], folder, "auto")
        assert again.returncode == 0, again.stderr
        outputs[loop] = (
            table,
            (folder / "steps.csv").read_bytes(),
            (folder / "acc.csv").read_bytes(),
            rows(folder / "runs.csv"),
            rows(folder / "stored.csv"),
            (folder / "zoolab-curves.png").read_bytes() if plot.available() else None,
        )
    assert outputs["auto"] == outputs["python"]


def test_the_bench_prints_every_row_side_by_side(tmp_path):
    bench = EXAMPLES.parent / "bench" / "batched.py"
    out = tmp_path / "bench.json"
    args = [sys.executable, str(bench), "--quick", "--seeds", "3", "--steps", "30"]
    done = subprocess.run([*args, "--json", str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = json.loads(out.read_text())["rows"]
    assert sorted(rows) == sorted(
        f"{name} {mode}" for name in ("BatchedElimination", "BatchedRandom") for mode in study.MODES
    )
    assert all(row["same"] for row in rows.values())
    assert "every target met, with the same runs:" in done.stdout


def test_a_world_that_is_not_zoos_own_any_more_is_played_one_seed_at_a_time(examples, monkeypatch):
    monkeypatch.setattr(zoo.Zoo, "name", lambda self: "changed")
    tasks = [
        study.Task("pet", "incomplete", "batched_learners:BatchedRandom", s, 40, keep_steps=True)
        for s in (1, 2)
    ]
    together = batched.run_cell(tasks)
    assert together[0].animals == ["changed"] * 40
    assert_same_runs(together, one_at_a_time(tasks, monkeypatch)[0])


def test_the_command_hands_each_cell_to_the_batched_runner(examples, tmp_path, monkeypatch):
    from zoolab import cli

    cells = []
    run_cell = batched.run_cell
    monkeypatch.setattr(
        batched, "run_cell", lambda tasks, *rest: cells.append(tasks) or run_cell(tasks, *rest)
    )
    monkeypatch.chdir(tmp_path)
    spec = "batched_learners:BatchedElimination"
    args = ["run", "--agent", spec, "constant", "--seeds", "0-2", "--steps", "20"]
    assert cli.main([*args, "--concept", "pet", "--quiet", "--no-accuracy"]) == 0
    assert [[(t.mode, t.seed) for t in cell] for cell in cells] == [
        [(mode, seed) for seed in range(3)] for mode in study.MODES
    ]


@given(
    st.integers(0, 20_000), st.lists(st.integers(1, 9_000), min_size=1), st.integers(0, 2**32 - 1)
)
@settings(max_examples=30, deadline=None)
def test_tallies_counted_in_blocks_of_any_size_are_those_of_the_whole_runs(steps, sizes, seed):
    rewards = np.random.default_rng(seed).choice(np.array([0, -1], np.int8), (steps, 3))
    tallies, done = study.Tallies(steps, 3), 0
    for size in itertools.cycle(sizes):
        if done == steps:
            break
        tallies.add(rewards[done : done + size])
        done = min(steps, done + size)
    for run, tally in zip(rewards.T, tallies.tallies(), strict=True):
        wrong = np.flatnonzero(run == -1)
        counts = np.cumsum(run == -1, dtype=np.int64)
        assert (tally.steps, tally.mistakes) == (steps, len(wrong))
        assert tally.last_mistake == (int(wrong[-1]) + 1 if len(wrong) else None)
        assert tally.curve.tolist() == counts[study.curve_steps(steps) - 1].tolist()
        assert tally.tail.tolist() == run[max(0, steps - study.WINDOW) :].tolist()
