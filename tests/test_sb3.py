"""zoolab.sb3's VecEnv against stable-baselines3's DummyVecEnv of the single environment that
gymnasium.make gives: the same observations, rewards, dones, infos and seeds, step for step,
under SB3's own VecEnv wrappers and PPO too."""

import importlib.util
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="zoolab.sb3 needs gymnasium (the gym extra)")
torch = pytest.importorskip(
    "torch", reason="stable-baselines3 needs torch, which no extra installs"
)
sb3 = pytest.importorskip("stable_baselines3", reason="needs stable-baselines3 (the sb3 extra)")

from gymnasium import wrappers  # noqa: E402
from stable_baselines3.common.logger import Logger  # noqa: E402
from stable_baselines3.common.monitor import Monitor  # noqa: E402
from stable_baselines3.common.vec_env import (  # noqa: E402
    DummyVecEnv,
    VecFrameStack,
    VecMonitor,
    VecNormalize,
)

import zoolab.gym  # noqa: E402, F401  (registers the ids)
from zoolab.sb3 import SHARED, ZooVecEnv  # noqa: E402

# (ZooVecEnv's keyword arguments, num_envs, max_episode_steps): every kind of observation and
# info, short episodes so that the runs cross several ends, and the registered ids' limit.
CASES = [
    ({}, 3, 5),
    ({"complete": False}, 4, 7),
    ({"complete": False, "flat": True, "repeat_flag": True}, 4, 6),
    ({"monsters": True, "infos": ()}, 2, 4),
    ({"monsters": True, "complete": False, "infos": ("correct", "name")}, 3, 5),
    ({"concept": "shellfish", "flat": True, "infos": ("attributes",)}, 2, None),
    ({"complete": False}, 2, 1000),
]


def twins(kwargs, num_envs, max_episode_steps):
    """A ZooVecEnv and the DummyVecEnv of the environments that gymnasium.make makes alike."""
    env_id = "zoo/MonsterZoo-v0" if kwargs.get("monsters") else "zoo/Zoo-v0"
    single = {k: v for k, v in kwargs.items() if k != "monsters"}
    ours = ZooVecEnv(num_envs, max_episode_steps=max_episode_steps, **kwargs)
    theirs = DummyVecEnv(
        [
            lambda: gymnasium.make(env_id, max_episode_steps=max_episode_steps, **single)
            for _ in range(num_envs)
        ]
    )
    return ours, theirs


def same(a, b):
    """Equal values of equal types all the way down: arrays of the same dtype and shape, dicts
    with their keys in the same order."""
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray):
        return (
            type(b) is np.ndarray
            and (a.dtype, a.shape) == (b.dtype, b.shape)
            and (np.array_equal(a, b))
        )
    return type(a) is type(b) and a == b


def play(venv, script, num_envs):
    """What ``venv`` answers to ``script``, a list of ("seed", s), ("options", o), ("reset",)
    and ("steps", k) (k steps of actions drawn from one generator): the seeds, each reset's
    observations and infos, each step's outputs and the reset infos after it."""
    rng = np.random.default_rng(0)
    out = []
    for op, *args in script:
        if op == "seed":
            out.append(("seed", venv.seed(*args)))
        elif op == "options":
            venv.set_options(*args)
        elif op == "reset":
            out.append(("reset", venv.reset(), list(venv.reset_infos)))
        else:
            for _ in range(args[0]):
                actions = rng.integers(2, size=num_envs)
                step = list(venv.step(actions))
                for info in step[3]:
                    info.get("episode", {}).pop("t", None)  # VecMonitor's wall-clock time
                out.append(("step", step, list(venv.reset_infos)))
    return out


SCRIPT = [
    ("seed", 3),
    ("reset",),
    ("steps", 13),
    ("options", {"concept": "vertebrate"}),
    ("reset",),  # unseeded: each environment goes on from its own generator
    ("steps", 9),
    ("seed", 11),
    ("options", {}),
    ("reset",),
    ("steps", 6),
]


@pytest.mark.parametrize(("kwargs", "num_envs", "max_episode_steps"), CASES)
def test_steps_exactly_as_dummy_vec_env(kwargs, num_envs, max_episode_steps):
    ours, theirs = twins(kwargs, num_envs, max_episode_steps)
    mine, dummy = play(ours, SCRIPT, num_envs), play(theirs, SCRIPT, num_envs)
    assert len(mine) == len(dummy)
    for t, (a, b) in enumerate(zip(mine, dummy, strict=True)):
        assert same(a, b), (t, a, b)
    ends = sum(int(entry[1][2].sum()) for entry in mine if entry[0] == "step")
    limit = max_episode_steps or 10**9
    assert ends == num_envs * sum(k // limit for op, *k in SCRIPT if op == "steps" for k in k)


def test_unseeded_environments_differ_and_a_seed_is_used_once():
    venv = ZooVecEnv(2, complete=False)
    first = venv.reset()
    assert not np.array_equal(first["mask"][0], first["mask"][1])
    assert venv.seed(7) == [7, 8]
    seeded = venv.reset()
    again = venv.reset()  # the seeds were used: this reset goes on from them
    venv.seed(7)
    assert same(venv.reset(), seeded) and not same(again, seeded)


def warned(call, venv):
    """What ``call(venv)`` returns, and the messages of the warnings it gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(venv)
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("render_mode", [None, "ansi", "rgb_array"])
def test_attributes_methods_and_render_as_dummy_vec_env(render_mode):
    ours, theirs = twins({"complete": False, "render_mode": render_mode}, 3, 4)
    for venv in (ours, theirs):
        venv.seed(5)
        venv.reset()
        venv.step(np.array([0, 1, 1]))
    for name in (*SHARED, "concept"):
        assert ours.get_attr(name) == theirs.get_attr(name), name
        assert ours.get_attr(name, indices=[2]) == theirs.get_attr(name, indices=[2]), name
        assert ours.has_attr(name)
    assert ours.metadata == theirs.metadata and ours.render_mode == theirs.render_mode
    # set_attr reaches DummyVecEnv's outermost wrapper only: get_attr answers it, the
    # environments go on as before.
    for venv in (ours, theirs):
        venv.set_attr("concept", "pet", indices=[1])
        venv.set_attr("note", 4)
    assert ours.get_attr("concept") == theirs.get_attr("concept") == ["mammal", "pet", "mammal"]
    assert ours.get_attr("note") == theirs.get_attr("note") == [4, 4, 4]
    assert same(ours.env_method("render"), theirs.env_method("render"))
    assert same(
        ours.env_method("render", indices=[0, 2]), theirs.env_method("render", indices=[0, 2])
    )
    for call in (lambda v: v.render(), lambda v: list(v.get_images())):
        assert same(warned(call, ours), warned(call, theirs))
    assert same(ours.env_method("reset", seed=9), theirs.env_method("reset", seed=9))
    assert same(ours.reset_infos, theirs.reset_infos)  # those of the last reset(), as before
    actions = np.array([1, 0, 1])
    assert same(list(ours.step(actions)), list(theirs.step(actions)))
    made = [wrappers.TimeLimit, wrappers.OrderEnforcing, wrappers.PassiveEnvChecker]
    others = [Monitor, wrappers.RecordEpisodeStatistics, wrappers.FlattenObservation]
    for wrapper in [*made, *others, gymnasium.Wrapper]:
        assert ours.env_is_wrapped(wrapper) == theirs.env_is_wrapped(wrapper), wrapper
    unlimited = ZooVecEnv(2, max_episode_steps=None)
    assert unlimited.env_is_wrapped(wrappers.TimeLimit) == [False, False]


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda v: v.get_attr("np_random"), AttributeError, "'np_random' is not among"),
        (lambda v: v.env_method("step", 1), AttributeError, "methods: render, reset"),
        (lambda v: v.env_method("reset", indices=[0]), ValueError, "indices=None"),
        (lambda v: (v.set_options([{}, {"concept": "pet"}]), v.reset()), ValueError, "same"),
        (lambda v: ZooVecEnv(2, max_episode_steps=0), ValueError, "max_episode_steps"),
        (lambda v: ZooVecEnv(2, concept="nothing"), ValueError, "Known concepts"),
        (lambda v: v.step_wait(), RuntimeError, "step_async"),
    ],
)
def test_what_it_cannot_answer_is_a_clear_error(call, error, match):
    venv = ZooVecEnv(2)
    venv.reset()
    with pytest.raises(error, match=match):
        call(venv)
    assert not venv.has_attr("np_random")


def stacks():
    """name -> SB3's wrapper over a VecEnv, with its defaults."""
    return {
        "VecNormalize": VecNormalize,
        "VecMonitor": VecMonitor,
        "VecFrameStack": lambda venv: VecFrameStack(venv, n_stack=3),
        "VecMonitor(VecNormalize)": lambda venv: VecMonitor(VecNormalize(venv)),
    }


@pytest.mark.parametrize("stack", sorted(stacks()))
@pytest.mark.parametrize("flat", [True, False])
def test_sb3_wrappers_over_it_as_over_dummy_vec_env(stack, flat):
    wrap = stacks()[stack]
    kwargs = {"complete": False, "repeat_flag": True, "flat": flat}
    ours, theirs = twins(kwargs, 3, 4)
    if not flat and stack != "VecMonitor":  # refused alike: the dict's parts are no Box
        for venv in (ours, theirs):
            with pytest.raises((TypeError, ValueError)) as caught:
                wrap(venv)
            assert "MultiBinary" in str(caught.value)
        return
    ours, theirs = wrap(ours), wrap(theirs)
    script = [("seed", 2), ("reset",), ("steps", 10)]
    mine, dummy = play(ours, script, 3), play(theirs, script, 3)
    for t, (a, b) in enumerate(zip(mine, dummy, strict=True)):
        assert same(a, b), (t, a, b)
    if "VecMonitor" in stack:
        assert all("episode" in info for info in mine[-3][1][3])  # the 8th step ends them


@pytest.fixture
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # the tiny network gains nothing from more, on a shared machine
    yield
    torch.set_num_threads(threads)


def ppo(venv, steps, **settings):
    model = sb3.PPO("MlpPolicy", venv, seed=0, **settings)
    model.set_logger(Logger(None, []))  # its default makes a folder in the temporary directory
    model.learn(total_timesteps=steps)
    return model


@pytest.mark.usefixtures("one_thread")
def test_ppo_learns_the_same_from_it_as_from_dummy_vec_env():
    kwargs = {"complete": False, "flat": True, "repeat_flag": True}
    ours, theirs = twins(kwargs, 4, 20)
    settings = {"n_steps": 32, "batch_size": 64, "n_epochs": 2}
    mine, dummy = ppo(VecMonitor(ours), 384, **settings), ppo(VecMonitor(theirs), 384, **settings)
    assert mine.num_timesteps == dummy.num_timesteps == 384
    for (name, a), (_, b) in zip(
        mine.policy.state_dict().items(), dummy.policy.state_dict().items(), strict=True
    ):
        assert torch.equal(a, b), name
    assert [e["r"] for e in mine.ep_info_buffer] == [e["r"] for e in dummy.ep_info_buffer]
    assert len(mine.ep_info_buffer) == 16  # 96 steps of each environment: 4 episodes of 20


def mistakes(model, kwargs, steps=500):
    """The share of wrong answers of ``model``'s deterministic policy on new environments."""
    venv = ZooVecEnv(8, **kwargs)
    venv.seed(99)
    obs, wrong = venv.reset(), 0
    for _ in range(steps):
        obs, rewards, _, _ = venv.step(model.predict(obs, deterministic=True)[0])
        wrong += int((rewards == -1.0).sum())
    return wrong / (8 * steps)


@pytest.mark.slow
@pytest.mark.usefixtures("one_thread")
def test_ppo_learns_the_concept_with_it_as_with_dummy_vec_env():
    kwargs = {"complete": True, "flat": True, "repeat_flag": True, "infos": ()}
    ours, theirs = twins(kwargs, 8, 1000)
    settings = {"n_steps": 128, "batch_size": 256}
    mine, dummy = ppo(ours, 50_000, **settings), ppo(theirs, 50_000, **settings)
    assert mistakes(mine, kwargs) < 0.01 and mistakes(dummy, kwargs) < 0.01


def test_missing_stable_baselines3_names_the_extra():
    code = "import sys; sys.modules['stable_baselines3'] = None\nimport zoolab.sb3"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "ImportError" in done.stderr and "pip install 'zoo[gym,sb3]'" in done.stderr


def test_the_bench_times_every_sb3_vec_env(seeded):
    path = pathlib.Path(__file__).resolve().parent.parent / "bench" / "gym_bench.py"
    spec = importlib.util.spec_from_file_location("gym_bench", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    res = bench.bench_sb3(3, 2, 4, 0)
    names = {"DummyVecEnv", "ZooVecEnv", "DummyVecEnv, infos=()", "ZooVecEnv, infos=()"}
    assert set(res["env_steps_per_s"]) == names and bench.SB3_ENVS == (8, 64)
    assert all(rate > 0 for rate in res["env_steps_per_s"].values())
    assert res["ZooVecEnv / DummyVecEnv"] > 0 and res["ZooVecEnv / DummyVecEnv, infos=()"] > 0
