"""bench/gym_bench.py's scale, reset and batched figures, run small: every contestant runs and
counts."""

import importlib.util
import math
import pathlib
import threading

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="the gym benchmark needs gymnasium")

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "gym_bench.py"


@pytest.fixture(scope="module")
def bench():
    spec = importlib.util.spec_from_file_location("gym_bench", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.usefixtures("seeded")
@pytest.mark.parametrize("max_episode_steps", [1000, 3])
def test_the_scale_figure_runs_every_contestant(bench, max_episode_steps):
    res = bench.bench_scale(8, 2, 6, 0, max_episode_steps=max_episode_steps)
    assert bench.SCALE_ENVS == (64, 512, 4096)
    assert set(res["env_steps_per_s"]) == {"sync", "vector", "vector, no infos", "CartPole vector"}
    assert all(rate > 0 for rate in res["env_steps_per_s"].values())
    assert (res["num_envs"], res["max_episode_steps"]) == (8, max_episode_steps)


@pytest.mark.usefixtures("seeded")
def test_the_reset_figure_times_each_kind_of_reset(bench):
    res = bench.bench_reset(2, 0, sizes=(4,))
    assert set(res) == {
        "ZooEnv.reset()",
        "4: vector reset(seed)",
        "4: vector autoreset step",
        "4: CartPole vector reset(seed)",
    }
    assert all(us > 0 for us in res.values())


@pytest.fixture
def batched(bench, seeded):
    """The batched figure over 8 and 4 environments, one pass a timing."""
    return bench.bench_batched(2, 0, large=8, small=4, steps={8: 3, 4: 5}, seconds=0)


def test_the_batched_figure_runs_every_contestant(bench, batched):
    names = set(bench.batched_contestants(8, 4))
    assert names == {
        "8: Zoo complete, infos=()",
        "8: Zoo complete",
        "8: Zoo incomplete, infos=()",
        "8: MonsterZoo complete, infos=()",
        "8: MonsterZoo incomplete, infos=()",
        "8: CartPole vector",
        "4: Zoo complete, infos=()",
        "4: Zoo complete",
    }
    assert set(batched["env_steps_per_s"]) == set(batched["steps_timed"]) == names
    assert all(rate > 0 for rate in batched["env_steps_per_s"].values())
    assert batched["steps_timed"] == {name: 3 if name[0] == "8" else 5 for name in names}
    assert set(batched["beside_thread"]) == {
        f"{n}: {mode}" for n in (8, 4) for mode in ("Zoo complete", "Zoo complete, infos=()")
    }
    for name, res in batched["beside_thread"].items():
        assert res["alone"] == batched["env_steps_per_s"][name] and res["beside"] > 0
        assert math.isfinite(res["cost"])
    assert batched["zoo_over_cartpole"] > 0 and batched["scaling"] > 0


def test_the_batched_targets_cover_every_figure(bench, batched):
    memory = bench.bench_memory(16)  # each kind in a process of its own
    assert set(memory) == {"Zoo complete, infos=()", "CartPole vector"}
    assert all(math.isfinite(kib) for kib in memory.values())
    fresh = bench.bench_fresh(1, 16, seconds=0)  # each kind in a process of its own
    assert set(fresh["env_steps_per_s"]) == set(bench.FRESH_KINDS) == {"fresh", "warmed"}
    assert all(rate > 0 for rate in fresh["env_steps_per_s"].values())
    targets = bench.batched_targets(batched, memory, 2.0, fresh)
    assert set(targets) == {
        "16: Zoo complete, fresh process / warmed",
        "8: Zoo complete, infos=() / CartPole vector",
        "8: Zoo incomplete, infos=()",
        "8: MonsterZoo complete, infos=()",
        "8: Zoo complete",
        "cost per env-step, 8 / 4",
        "KiB per environment",
        "8: vector reset(seed), us",
        "4: Zoo complete, cost beside a thread",
        "4: Zoo complete, infos=(), cost beside a thread",
        "8: Zoo complete, cost beside a thread",
        "8: Zoo complete, infos=(), cost beside a thread",
    }
    assert targets["8: vector reset(seed), us"] == {
        "value": 2.0,
        "op": "<=",
        "bound": 5.0,
        "met": True,
    }
    for t in targets.values():
        assert t["met"] == (
            t["value"] >= t["bound"] if t["op"] == ">=" else t["value"] <= t["bound"]
        )


def test_a_timing_beside_the_second_thread_has_it_alive_and_ends_it(bench):
    seen = []

    class Envs:
        def step(self, actions):
            seen.append(threading.active_count())

    before = threading.active_count()
    with bench.SecondThread():
        rate, steps = bench.rate_for(Envs(), np.zeros((3, 2), dtype=np.int64), 0.001)
    assert rate > 0 and steps % 3 == 0 and steps >= 3
    assert set(seen) == {before + 1}
    assert threading.active_count() == before


def test_the_threads_figure_runs_every_contestant_and_target(bench, seeded):
    res = bench.bench_threads(2, 0, large=8, huge=16, threads=2, steps=3, seconds=0)
    modes = [bench.mode_name(m, c) for m, c in bench.MODES]
    cores = bench.all_cores()
    want = {"16: CartPole vector"} | {
        f"{n}: {mode}, {t} threads" for mode in modes for n, t in ((8, 1), (8, 2), (16, cores))
    }
    assert set(res["env_steps_per_s"]) == want
    assert all(rate > 0 for rate in res["env_steps_per_s"].values())
    assert set(res["threaded_over_one"]) == set(res["over_cartpole"]) == set(modes)
    targets = bench.threads_targets(res)
    assert set(targets) == {f"8: {mode}, 2 threads / 1" for mode in modes} | {
        f"16: {mode}, every core / CartPole vector" for mode in bench.HUGE_TARGETS
    }
    assert all(t["met"] == (t["value"] >= t["bound"]) for t in targets.values())


def test_the_per_env_figures_step_on_one_native_thread(bench):
    """At 4096 environments the default is several threads: the batched and scale figures
    pin one, so that they price an env-step as they did before threads."""
    makers = [make for _, make in bench.batched_contestants(4096, 64).values()]
    makers += [make for name, make in bench.scale_contestants(4096).items() if "vector" in name]
    threads = []
    for make in makers:
        envs = make()
        threads.append(getattr(envs.unwrapped, "num_threads", None))
        envs.close()
    assert threads.count(1) == len(threads) - 2, threads  # all but the CartPoles
