"""zoolab.gym's manners as a Gymnasium environment: subclasses, copies, types, actions."""

import copy
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap

import bounded
import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")
cloudpickle = pytest.importorskip("cloudpickle", reason="cloudpickle comes with gymnasium")

import zoo  # noqa: E402
from gym_worlds import GeneralEnv  # noqa: E402

import zoolab.gym as zgym  # noqa: E402

pytestmark = pytest.mark.usefixtures("seeded")


def plain(value):
    """Observations, infos and arrays as comparable plain values, with their types."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in sorted(value.items())}
    if isinstance(value, (tuple, list)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tolist())
    return (type(value).__name__, value)


# Subclasses ---------------------------------------------------------------------------------


class Counting(zgym.ZooEnv):
    """Counts its steps and rewards a right answer with 1.0 instead of 0.0."""

    steps = 0

    def step(self, action):
        type(self).steps += 1
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, reward + 1.0, terminated, truncated, info


@pytest.fixture
def counting():
    gymnasium.register(id="zoo-test/Counting-v0", entry_point=Counting, max_episode_steps=50)
    Counting.steps = 0
    yield
    del gymnasium.registry["zoo-test/Counting-v0"]


@pytest.mark.usefixtures("counting")
@pytest.mark.parametrize("made", [False, True], ids=["direct", "registered"])
def test_a_subclass_step_is_called(made):
    env = gymnasium.make("zoo-test/Counting-v0", concept="pet") if made else Counting("pet")
    base = zgym.ZooEnv("pet")
    env.reset(seed=4)
    base.reset(seed=4)
    for action in [0, 1, 1, 0, 1]:
        mine, theirs = env.step(action), base.step(action)
        assert mine[1] == theirs[1] + 1.0 and plain(mine[0]) == plain(theirs[0])
    assert Counting.steps == 5


# Copies -------------------------------------------------------------------------------------

COPIES = {
    "pickle": lambda e: pickle.loads(pickle.dumps(e)),
    "cloudpickle": lambda e: cloudpickle.loads(cloudpickle.dumps(e)),
    "deepcopy": copy.deepcopy,
}


def single(kind):
    if kind == "made":
        return gymnasium.make("zoo/MonsterZoo-v0", concept="pet", complete=False, repeat_flag=True)
    env = zgym.ZooEnv("pet", complete=False, repeat_flag=True)
    return env


def run_single(env, steps, rng):
    out = []
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(int(rng.integers(2)))
        out.append(plain([obs, reward, terminated, truncated, info]))
    return out


@pytest.mark.parametrize("how", sorted(COPIES))
@pytest.mark.parametrize("when", ["never-reset", "reset", "mid-episode"])
@pytest.mark.parametrize("kind", ["made", "unwrapped"])
def test_a_copy_continues_exactly_as_the_original(kind, when, how):
    env = single(kind)
    if when != "never-reset":
        env.reset(seed=7)
    if when == "mid-episode":
        run_single(env, 23, np.random.default_rng(1))
    twin = COPIES[how](env)
    assert twin is not env and twin.unwrapped._core is not env.unwrapped._core
    if when == "never-reset":
        with pytest.raises((RuntimeError, gymnasium.error.ResetNeeded), match="reset"):
            twin.step(0)
        mine, theirs = env.reset(seed=3), twin.reset(seed=3)
        assert plain(list(mine)) == plain(list(theirs))
    assert twin.render() == env.render()
    assert str(twin.unwrapped.generator.get_state()) == str(env.unwrapped.generator.get_state())
    mine = run_single(env, 60, np.random.default_rng(2))
    theirs = run_single(twin, 60, np.random.default_rng(2))
    assert theirs == mine
    assert str(twin.unwrapped.generator.get_state()) == str(env.unwrapped.generator.get_state())
    # np_random was copied too: the next unseeded resets agree.
    assert plain(list(twin.reset())) == plain(list(env.reset()))
    assert run_single(twin, 20, np.random.default_rng(3)) == run_single(
        env, 20, np.random.default_rng(3)
    )


def run_vector(envs, steps, rng):
    out = []
    for _ in range(steps):
        out.append(plain(list(envs.step(rng.integers(2, size=envs.num_envs)))))
    return out


@pytest.mark.parametrize("how", sorted(COPIES))
@pytest.mark.parametrize("when", ["never-reset", "mid-episode"])
def test_a_vector_copy_continues_exactly_as_the_original(when, how):
    envs = gymnasium.make_vec(
        "zoo/Zoo-v0",
        num_envs=3,
        vectorization_mode="vector_entry_point",
        complete=False,
        max_episode_steps=9,
    )
    if when == "mid-episode":
        envs.reset(seed=5)
        run_vector(envs, 13, np.random.default_rng(0))  # past a truncation: an autoreset is due
    twin = COPIES[how](envs)
    if when == "never-reset":
        with pytest.raises(RuntimeError, match="reset"):
            twin.step(np.zeros(3, dtype=np.int64))
        assert plain(list(twin.reset(seed=2))) == plain(list(envs.reset(seed=2)))
    assert run_vector(twin, 30, np.random.default_rng(1)) == run_vector(
        envs, 30, np.random.default_rng(1)
    )
    assert twin.unwrapped._batch is not envs.unwrapped._batch


def test_a_copy_in_another_process_continues_alike(tmp_path):
    env = zgym.ZooEnv("mammal", complete=False)
    env.reset(seed=1)
    run_single(env, 10, np.random.default_rng(0))
    (tmp_path / "env.pkl").write_bytes(pickle.dumps(env))
    code = textwrap.dedent("""
        import pickle, sys
        env = pickle.loads(open(sys.argv[1], "rb").read())
        print([env.step(i % 2)[4]["name"] for i in range(30)])
    """)
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "env.pkl")],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    assert done.stdout.strip() == str([env.step(i % 2)[4]["name"] for i in range(30)])


def test_the_batch_pickles_with_what_it_showed():
    env = zgym.ZooEnv("pet", complete=False, repeat_flag=True)
    env.reset(seed=0)
    env.step(1)
    batch = env._core
    twin = pickle.loads(pickle.dumps(batch))
    assert twin.view(0) == batch.view(0)
    assert twin.generator_state(0)[1].tolist() == batch.generator_state(0)[1].tolist()
    sources, which, slots, streams = batch.__reduce__()[2]
    for bad in [(sources, which, slots[:-1], streams), ([], which, slots, streams)]:
        with pytest.raises(ValueError, match="not a state"):
            twin.__setstate__(bad)
    assert twin.view(0) == batch.view(0)


def test_the_compiled_core_pickles_with_what_it_showed():
    env = GeneralEnv("pet", repeat_flag=True)
    env.reset(seed=0)
    env.step(1)
    core = env._core
    twin = pickle.loads(pickle.dumps(core))
    assert (twin.shown, twin.repeated, twin.last_reward) == (
        core.shown,
        core.repeated,
        core.last_reward,
    )
    with pytest.raises(ValueError, match="not a state"):
        twin.__setstate__((None, False, 0))
    assert twin.shown == core.shown


# Types --------------------------------------------------------------------------------------

TYPED = """
    import numpy as np
    import numpy.typing as npt
    import zoolab.gym as zgym

    env = zgym.ZooEnv("mammal", complete=False)
    shown = env.observation_space["mask"]
    print(shown, env.observation_space.spaces["x"])
    envs = zgym.ZooVectorEnv(4)
    print(envs.single_observation_space["x"], envs.observation_space["mask"])
    obs, info = env.reset(seed=0)
    rows: npt.NDArray[np.int8] = obs["x"]
"""


def test_the_observation_space_is_typed_as_a_dict(tmp_path):
    pytest.importorskip("mypy", reason="needs mypy (the test extra)")
    (tmp_path / "typed.py").write_text(textwrap.dedent(TYPED))
    code, out = bounded.mypy(tmp_path, "typed.py")
    assert code == 0, out
    checker = shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
    if checker is None:
        pytest.skip("basedpyright (pyright) is not installed: pip install '.[test]'")
    (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    done = bounded.run(
        [checker, "--pythonpath", sys.executable, "typed.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0 and "0 errors" in done.stdout, done.stdout + done.stderr


# Actions ------------------------------------------------------------------------------------

ACTIONS = {
    "int64": np.array([0, 1]),
    "uint8": np.array([1, 1], dtype=np.uint8),
    "bool-array": np.array([True, False]),
    "object-array": np.array([0, 1], dtype=object),
    "list": [0, 1],
    "tuple": (1, 0),
    "bools": [True, False],
    "numpy-scalars": [np.int64(1), np.uint16(0)],
    "numpy-bools": [np.bool_(False), np.bool_(True)],
    "0-d-arrays": [np.array(1), np.array(0, dtype=np.int8)],
    "mixed": [np.int32(0), True],
    "range": range(2),
    "float-array": np.array([0.0, 1.0]),
    "floats": [0.0, 1.0],
    "numpy-floats": [np.float64(1.0), 0],
    "two": [0, 2],
    "minus-one": np.array([-1, 0]),
    "huge": [0, 2**70],
    "strings": ["0", "1"],
    "none": [None, 1],
    "column": np.array([[0], [1]]),
    "row": np.array([[0, 1]]),
    "1-d-arrays": [np.array([0]), np.array([1])],
    "short": [0],
    "long": [0, 1, 1],
    "scalar": 1,
    "numpy-scalar": np.int64(1),
    "0-d-array": np.array(1),
}


def outcome(envs, actions):
    """What a step of these actions gives, or that it failed."""
    try:
        result = envs.step(actions)
    except (ValueError, TypeError, IndexError, AssertionError):
        return "fails"
    return plain(list(result[:4])) + [plain(result[4])]


@pytest.mark.parametrize("name", sorted(ACTIONS))
def test_actions_are_taken_as_the_sync_vector_env_takes_them(name):
    def made(mode):
        envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=2, vectorization_mode=mode, complete=False)
        envs.reset(seed=8)
        return envs

    sync, vector = made("sync"), made("vector_entry_point")
    assert outcome(vector, ACTIONS[name]) == outcome(sync, ACTIONS[name])


def test_a_torch_tensor_is_taken_as_the_sync_vector_env_takes_it():
    torch = pytest.importorskip("torch", reason="needs torch, which no extra installs")
    for tensor in (torch.tensor([0, 1]), torch.tensor([True, False]), torch.tensor([0.0, 1.0])):
        got = []
        for mode in ("sync", "vector_entry_point"):
            envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=2, vectorization_mode=mode)
            envs.reset(seed=0)
            got.append(outcome(envs, tensor))
        assert got[0] == got[1]


# Resets in place ----------------------------------------------------------------------------


def test_resets_reseed_the_generators_they_have():
    env = GeneralEnv("pet", complete=False)
    seen = [env.generator]
    for seed in [1, None, 2, None, None, 3]:
        env.reset(seed=seed)
        seen.append(env.generator)
    assert len({id(g) for g in seen}) == 2  # the one made with the env, and a spare
    native = zgym.ZooEnv("pet", complete=False)
    batch = native._core
    for seed in [1, None, 2]:
        native.reset(seed=seed)
    assert native._core is batch  # reseeded in place


def reference_episodes(monsters, complete, resets, steps):
    """What a reset gave before it seeded in place: each episode's zoo world drawing from a
    new RandomState seeded from np_random (here numpy's global one, freshly seeded), played
    with the actions 0, 1, 1, 0, 1, ...; each step's shown map, name and generator state."""
    world_type = zoo.MonsterZoo if monsters else zoo.Zoo
    np_random = None
    out = []
    for seed, concept in resets:
        if seed is not None or np_random is None:
            np_random, _ = gymnasium.utils.seeding.np_random(seed)
        np.random.seed(int(np_random.integers(2**32)))
        world = world_type(concept, complete=complete)
        _, shown = world.action(0)
        trace = [(dict(shown), world.name(), str(np.random.get_state()))]
        for i in range(steps):
            _, shown = world.action(int(i % 3 != 0))
            trace.append((dict(shown), world.name(), str(np.random.get_state())))
        np.random.standard_normal()  # a cached normal, which a reseed must drop
        out.append(trace)
    return out


RESETS = [
    (4, "pet"),
    (None, "pet"),
    (None, "mammal"),
    (4, "mammal"),
    (2**32 - 1, "pet"),
    (None, "pet"),
]


@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("monsters", [False, True])
def test_a_reseeded_generator_draws_as_a_new_one(monsters, complete):
    expected = reference_episodes(monsters, complete, RESETS, 25)
    env = zgym.ZooEnv("pet", complete=complete, monsters=monsters)
    got = []
    for seed, concept in RESETS:
        _, info = env.reset(seed=seed, options={"concept": concept})
        trace = [(info["attributes"], info["name"], str(env.generator.get_state()))]
        for i in range(25):
            info = env.step(int(i % 3 != 0))[4]
            trace.append((info["attributes"], info["name"], str(env.generator.get_state())))
        env.generator.standard_normal()
        got.append(trace)
    assert got == expected


# Infos by choice ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "infos", [None, (), ("name",), ("correct", "attributes"), ["new_animal"], tuple(zgym.INFOS)]
)
def test_infos_hold_the_keys_asked_for_and_nothing_else_changes(infos):
    full, chosen = (
        zgym.ZooEnv("pet", complete=False),
        zgym.ZooEnv("pet", complete=False, infos=infos),
    )
    keep = zgym.INFOS if infos is None else infos
    mine, theirs = full.reset(seed=6), chosen.reset(seed=6)
    assert plain(theirs[1]) == plain({k: v for k, v in mine[1].items() if k in keep})
    assert plain(theirs[0]) == plain(mine[0])
    for i in range(40):
        mine, theirs = full.step(i % 2), chosen.step(i % 2)
        assert plain(list(theirs[:4])) == plain(list(mine[:4]))
        assert plain(theirs[4]) == plain({k: v for k, v in mine[4].items() if k in keep})


@pytest.mark.parametrize("infos", [(), ("name", "new_animal"), ("attributes",)])
def test_vector_infos_are_the_ones_sync_merges(infos):
    def trace(mode):
        envs = gymnasium.make_vec(
            "zoo/MonsterZoo-v0",
            num_envs=3,
            vectorization_mode=mode,
            complete=False,
            max_episode_steps=4,
            infos=infos,
        )
        out = [plain(list(envs.reset(seed=1)))]
        return out + run_vector(envs, 15, np.random.default_rng(4))

    assert trace("vector_entry_point") == trace("sync")


@pytest.mark.parametrize(
    "infos, error, match",
    [
        (("name", "colour"), ValueError, "unknown infos \\['colour'\\]"),
        ("name", TypeError, "not a str"),
    ],
)
def test_unknown_infos_are_refused(infos, error, match):
    with pytest.raises(error, match=match):
        zgym.ZooEnv(infos=infos)
    with pytest.raises(error, match=match):
        gymnasium.make_vec("zoo/Zoo-v0", num_envs=2, infos=infos)


def test_no_infos_passes_the_checker():
    from gymnasium.utils.env_checker import check_env

    check_env(gymnasium.make("zoo/Zoo-v0", complete=False, infos=()).unwrapped)


# The flat observation -----------------------------------------------------------------------


@pytest.mark.parametrize("repeat_flag", [False, True])
@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("env_id", sorted(zgym.ENV_IDS))
def test_the_flat_observation_is_the_flattened_one(env_id, complete, repeat_flag):
    kwargs = dict(concept="pet", complete=complete, repeat_flag=repeat_flag)
    flat = gymnasium.make(env_id, flat=True, **kwargs)
    flattened = gymnasium.wrappers.FlattenObservation(gymnasium.make(env_id, **kwargs))
    assert isinstance(flat.unwrapped, zgym.FlatZooEnv)
    assert flat.observation_space == flattened.observation_space
    assert flat.observation_space.shape == (2 * len(zoo.ZooData.attributes) + repeat_flag,)
    mine, theirs = flat.reset(seed=9), flattened.reset(seed=9)
    assert plain(list(mine)) == plain(list(theirs)) and flat.observation_space.contains(mine[0])
    for i in range(60):
        assert plain(list(flat.step(i % 3 % 2))) == plain(list(flattened.step(i % 3 % 2)))


def test_the_flat_env_passes_the_checker():
    from gymnasium.utils.env_checker import check_env

    check_env(
        gymnasium.make("zoo/MonsterZoo-v0", flat=True, complete=False, repeat_flag=True).unwrapped
    )


@pytest.mark.parametrize("repeat_flag", [False, True])
def test_the_flat_vector_env_is_the_sync_one(repeat_flag):
    def trace(mode):
        envs = gymnasium.make_vec(
            "zoo/Zoo-v0",
            num_envs=3,
            vectorization_mode=mode,
            flat=True,
            complete=False,
            max_episode_steps=5,
            repeat_flag=repeat_flag,
        )
        first = envs.reset(seed=2)
        assert envs.observation_space.contains(first[0])
        return [plain(list(first))] + run_vector(envs, 16, np.random.default_rng(5))

    vector = trace("vector_entry_point")
    assert vector == trace("sync")
    envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=3, flat=True)
    assert isinstance(envs.unwrapped, zgym.FlatZooVectorEnv)
    assert envs.single_observation_space == zgym.FlatZooEnv().observation_space


@pytest.mark.parametrize("how", sorted(COPIES))
def test_a_flat_copy_continues_exactly_as_the_original(how):
    env = zgym.FlatZooEnv("mammal", complete=False, repeat_flag=True)
    env.reset(seed=3)
    run_single(env, 11, np.random.default_rng(0))
    twin = COPIES[how](env)
    assert run_single(twin, 40, np.random.default_rng(1)) == run_single(
        env, 40, np.random.default_rng(1)
    )


def test_sb3_normalises_and_stacks_the_flat_observation_with_its_defaults():
    pytest.importorskip("torch", reason="stable-baselines3 needs torch, which no extra installs")
    sb3 = pytest.importorskip("stable_baselines3", reason="needs stable-baselines3 (the sb3 extra)")
    torch = sys.modules["torch"]
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # the tiny network gains nothing from more, on a shared machine
    try:
        sb3_with_defaults(sb3)
    finally:
        torch.set_num_threads(threads)


def sb3_with_defaults(sb3):
    from stable_baselines3.common.env_util import make_vec_env
    from stable_baselines3.common.logger import Logger
    from stable_baselines3.common.vec_env import VecFrameStack, VecNormalize

    def venv():
        return make_vec_env(
            "zoolab.gym:zoo/Zoo-v0",
            n_envs=4,
            seed=0,
            env_kwargs={"flat": True, "complete": False, "repeat_flag": True},
        )

    width = 2 * len(zoo.ZooData.attributes) + 1
    normalised = VecNormalize(venv())
    obs = normalised.reset()
    assert obs.shape == (4, width) and obs.dtype == np.float32
    stacked = VecFrameStack(venv(), n_stack=3)
    assert stacked.reset().shape == (4, 3 * width)
    for _ in range(20):
        obs, rewards, dones, infos = normalised.step(np.random.default_rng(0).integers(2, size=4))
        assert np.isfinite(obs).all() and len(infos) == 4
        assert stacked.step(np.ones(4, dtype=np.int64))[0].shape == (4, 3 * width)
    model = sb3.PPO(
        "MlpPolicy", VecNormalize(venv()), n_steps=32, batch_size=64, n_epochs=1, seed=0
    )
    model.set_logger(Logger(None, []))  # its default makes a folder in the temporary directory
    model.learn(total_timesteps=256)
