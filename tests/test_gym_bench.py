"""bench/gym_bench.py's scale and reset figures, run small: every contestant runs and counts."""

import importlib.util
import pathlib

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
