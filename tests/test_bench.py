"""bench/bench.py: a tiny run completes, prints every row and writes the expected JSON."""

import json
import os
import subprocess
import sys

BENCH = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "bench.py"
)
MODES = ["Zoo complete", "Zoo incomplete", "MonsterZoo complete", "MonsterZoo incomplete"]
SIZES = [100, 300, 1000]


def test_quick_run_prints_every_row_and_writes_json(tmp_path):
    out = tmp_path / "bench.json"
    args = [
        sys.executable,
        BENCH,
        "--quick",
        "--rounds",
        "2",
        "--steps",
        "100",
        "--scale",
        ",".join(map(str, SIZES)),
        "--json",
        str(out),
    ]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout

    for line in [
        "numpy " + __import__("numpy").__version__,
        "legacy MT19937 state:",
        "Step throughput",
        "Construction",
        "Memory per live environment",
        "Scaling",
        "in every mode:",
        "Environments stepped in turn (256 against 1",
    ]:
        assert line in text
    for mode in MODES:
        assert f"  {mode}: 100 steps" in text
        assert any(ln.split()[:2] == mode.split() for ln in text.splitlines())  # scaling row
    assert text.count("zoo vs model:") == 4
    assert text.count("zoo faster than bare draws:") == 4
    for who in [
        "zoo",
        "model",
        "bare draws",
        "agent",
        "agent+draws",
        "zoo called",
        "zoo alone",
        "labels",
    ]:
        assert sum(ln.startswith(f"    {who:<12}") for ln in text.splitlines()) == 4
    for c in ["Zoo", "MonsterZoo"]:
        assert sum(ln.startswith(f"  {c:<12}") for ln in text.splitlines()) == 2  # build, memory
    assert text.count("(target <= 1.25:") == 4  # a row of environments in turn per mode
    assert "A replay buffer of 20,000 observations kept by the agent" in text

    res = json.loads(out.read_text())
    assert set(res) == {
        "header",
        "settings",
        "steps",
        "construction",
        "memory",
        "scaling",
        "vector",
        "kept",
        "target",
    }
    assert {"date", "python", "platform", "numpy", "legacy_global_generator"} <= set(res["header"])
    assert set(res["steps"]) == set(MODES) == set(res["scaling"]) == set(res["vector"])
    for r in res["steps"].values():
        assert r["same_draws"] is True
        assert set(r["contestants"]) == {
            "zoo",
            "model",
            "bare draws",
            "agent",
            "agent+draws",
            "zoo called",
            "zoo alone",
            "labels",
        }
        assert r["faster_than_bare_draws_met"] == (
            r["faster_than_bare_draws"] >= r["faster_than_bare_draws_target"]
        )
    assert {n: r["faster_than_bare_draws_target"] for n, r in res["steps"].items()} == {
        "Zoo complete": 8.0,
        "Zoo incomplete": 8.0,
        "MonsterZoo complete": 28.0,
        "MonsterZoo incomplete": 28.0,
    }
    for r in res["steps"].values():
        for key in [
            "speedup_vs_model",
            "vs_bare_draws",
            "faster_than_called",
            "own_us_per_step",
            "own_alone_us_per_step",
            "overhead_ratio",
            "overhead_ratio_per_round",
            "overhead_ratio_agent_alone",
            "target_met",
        ]:
            assert key in r
        zoo_oh, model_oh = (r["contestants"][c]["overhead_us_per_step"] for c in ("zoo", "model"))
        # A short run on a loaded or instrumented build can leave the model no overhead.
        assert r["overhead_ratio"] == (zoo_oh / model_oh if model_oh > 0 else float("inf"))
        assert r["target_met"] == (r["overhead_ratio"] <= 0.2)
        assert {"overhead_us_per_step", "overhead_agent_alone_us_per_step"} <= set(
            r["contestants"]["zoo"]
        )
    for c in ["Zoo", "MonsterZoo"]:
        assert res["construction"][c]["zoo_envs_per_s"] > 0
        assert res["memory"][c]["zoo_bytes_per_env"] > 0
    for r in res["scaling"].values():
        assert set(r["us_per_step"]) == {str(n) for n in SIZES}
    for r in res["vector"].values():
        assert r["envs"] == 256 and r["met"] == (r["ratio"] <= 1.25)
    assert set(res["kept"]) == set(MODES)
    for r in res["kept"].values():
        assert r["kept"] == 20000 and r["ratio"] > 0 and r["us_per_step_kept"] > 0
    assert isinstance(res["target"]["met"], bool)
    assert isinstance(res["target"]["vector_met"], bool)


def test_compare_sets_own_cost_against_another_run(tmp_path):
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    base = [sys.executable, BENCH, "--quick", "--rounds", "1", "--steps", "50", "--scale", "10,20"]
    for args in (["--json", str(first)], ["--json", str(second), "--compare", str(first)]):
        proc = subprocess.run(base + args, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
    assert "Own cost per step against" in proc.stdout
    res = json.loads(second.read_text())
    assert set(res["compare"]["modes"]) == set(MODES)
    assert proc.stdout.count("x stepped with no agent") == 4
    for r in res["compare"]["modes"].values():
        assert {"own_us_per_step", "other_us_per_step", "ratio", "alone_ratio"} <= set(r)
        other = r["other_us_per_step"]  # a tiny run's own cost can come out below zero
        assert r["ratio"] == (r["own_us_per_step"] / other if other > 0 else float("inf"))
        assert "met" not in r
    # The own cost is compared for information: no target, and no part of the verdicts.
    section = proc.stdout.split("Own cost per step against", 1)[1].split("\n\n", 1)[0]
    rows = section.split("\n", 1)[1]
    assert "target" not in rows and "met" not in rows
    assert "own_cost_met" not in res["target"]
    assert set(res["target"]) == set(json.loads(first.read_text())["target"])


def test_gym_bench_quick_run(tmp_path):
    """bench/gym_bench.py: a tiny run completes, checks its pairing, and writes its JSON."""
    import pytest

    pytest.importorskip("gymnasium", reason="the gym benchmark needs gymnasium")
    out = tmp_path / "gym.json"
    script = os.path.join(os.path.dirname(BENCH), "gym_bench.py")
    args = [
        sys.executable,
        script,
        "--quick",
        "--rounds",
        "2",
        "--steps",
        "50",
        "--envs",
        "4",
        "--json",
        str(out),
    ]
    # The timeout only catches a hang: its scale rows step 4096 environments, which takes
    # minutes on an instrumented build.
    proc = subprocess.run(args, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    assert "Unwrapped step against the zoo step" in proc.stdout
    assert "Vector entry point against SyncVectorEnv, 4 environments" in proc.stdout
    res = json.loads(out.read_text())
    assert set(res["step"]) == set(MODES) and set(res["vector"]) == {
        "Zoo complete",
        "Zoo incomplete",
    }
    for r in res["step"].values():
        assert r["same_animals"] is True and r["fresh_animals"] > 0
        assert r["target_met"] == (r["ratio"] <= 3.0)
    for r in res["vector"].values():
        assert r["target_met"] == (r["ratio"] >= 10.0) and r["num_envs"] == 4
        assert r["zoo_env_steps_per_s"] > 0 and "overhead_ratio" in r
    assert isinstance(res["met"], bool)


STUDIES = os.path.join(os.path.dirname(BENCH), "studies.py")


def test_quick_study_bench_agrees_everywhere_and_writes_json(tmp_path):
    out = tmp_path / "studies.json"
    args = [
        sys.executable,
        STUDIES,
        "--quick",
        "--seeds",
        "2",
        "--steps",
        "50",
        "--jobs",
        "2",
        "--json",
        str(out),
    ]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "24 cells x 2 seeds = 48 runs of 50 steps" in proc.stdout
    res = json.loads(out.read_text())
    names = ["jobs 1", "jobs 2"]
    try:
        import distributed  # noqa: F401

        names.append("cluster of 2")
    except ImportError:
        pass
    assert list(res["contestants"]) == names
    for name in names:
        assert res["contestants"][name]["same_runs"] is True
        assert res["contestants"][name]["median_seconds"] > 0
    assert res["cores"] >= 1 and res["runs"] == 48


NATIVE_LOOP = os.path.join(os.path.dirname(BENCH), "native_loop.py")
AGENTS_OF_THE_LOOP = ("elimination", "halving", "winnow", "random", "constant")


def test_quick_native_loop_bench_gives_every_row_with_the_same_results(tmp_path):
    """bench/native_loop.py: a tiny run gives every agent's row and the end-to-end rows, both
    loops agreeing."""
    out = tmp_path / "loops.json"
    args = [sys.executable, NATIVE_LOOP, "--quick", "--steps", "50", "--seeds", "2"]
    args += ["--study-steps", "100", "--long", "1000", "--json", str(out)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    res = json.loads(out.read_text())
    assert sorted(res["agents"]) == sorted(
        f"{agent} {mode}" for agent in AGENTS_OF_THE_LOOP for mode in ("complete", "incomplete")
    )
    assert res["default_command"]["same"] is True and res["study"]["same"] is True
    assert res["long_run"]["steps"] == 1000 and res["long_run"]["megabytes"] > 0
