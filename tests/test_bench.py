"""bench/bench.py: a tiny run completes, prints every row and writes the expected JSON."""

import json
import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "bench.py")
MODES = ["Zoo complete", "Zoo incomplete", "MonsterZoo complete", "MonsterZoo incomplete"]
SIZES = [100, 300, 1000]


def test_quick_run_prints_every_row_and_writes_json(tmp_path):
    out = tmp_path / "bench.json"
    args = [sys.executable, BENCH, "--quick", "--rounds", "2", "--steps", "100",
            "--scale", ",".join(map(str, SIZES)), "--json", str(out)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout

    for line in ["numpy " + __import__("numpy").__version__, "legacy MT19937 state:",
                 "Step throughput", "Construction", "Memory per live environment",
                 "Scaling", "in every mode:"]:
        assert line in text
    for mode in MODES:
        assert f"  {mode}: 100 steps" in text
        assert any(ln.split()[:2] == mode.split() for ln in text.splitlines())  # scaling row
    assert text.count("zoo vs model:") == 4
    for who in ["zoo", "model", "bare draws", "agent", "agent+draws"]:
        assert sum(ln.startswith(f"    {who:<12}") for ln in text.splitlines()) == 4
    for c in ["Zoo", "MonsterZoo"]:
        assert sum(ln.startswith(f"  {c:<12}") for ln in text.splitlines()) == 2  # build, memory

    res = json.loads(out.read_text())
    assert set(res) == {"header", "settings", "steps", "construction", "memory", "scaling",
                        "target"}
    assert {"date", "python", "platform", "numpy", "legacy_global_generator"} <= set(res["header"])
    assert set(res["steps"]) == set(MODES) == set(res["scaling"])
    for r in res["steps"].values():
        assert r["same_draws"] is True
        assert set(r["contestants"]) == {"zoo", "model", "bare draws", "agent", "agent+draws"}
        for key in ["speedup_vs_model", "vs_bare_draws", "overhead_ratio",
                    "overhead_ratio_per_round", "overhead_ratio_agent_alone", "target_met"]:
            assert key in r
        zoo_oh, model_oh = (r["contestants"][c]["overhead_us_per_step"] for c in ("zoo", "model"))
        # A short run on a loaded or instrumented build can leave the model no overhead.
        assert r["overhead_ratio"] == (zoo_oh / model_oh if model_oh > 0 else float("inf"))
        assert r["target_met"] == (r["overhead_ratio"] <= 0.2)
        assert {"overhead_us_per_step", "overhead_agent_alone_us_per_step"} <= set(r["contestants"]["zoo"])
    for c in ["Zoo", "MonsterZoo"]:
        assert res["construction"][c]["zoo_envs_per_s"] > 0
        assert res["memory"][c]["zoo_bytes_per_env"] > 0
    for r in res["scaling"].values():
        assert set(r["us_per_step"]) == {str(n) for n in SIZES}
    assert isinstance(res["target"]["met"], bool)


STUDIES = os.path.join(os.path.dirname(BENCH), "studies.py")


def test_quick_study_bench_agrees_everywhere_and_writes_json(tmp_path):
    out = tmp_path / "studies.json"
    args = [sys.executable, STUDIES, "--quick", "--seeds", "2", "--steps", "50", "--jobs", "2",
            "--json", str(out)]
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
