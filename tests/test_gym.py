"""The Gymnasium face of the zoo environments (zoolab.gym)."""

import importlib
import itertools
import re
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")

import zoo  # noqa: E402
from gym_worlds import GeneralEnv, GeneralVectorEnv, shown, shown_all  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402

import zoolab.gym as zgym  # noqa: E402

# The environments leave numpy's global generator alone; the tests that check so seed it.
pytestmark = pytest.mark.usefixtures("seeded")

IDS = sorted(zgym.ENV_IDS)
N = len(zoo.ZooData.attributes)


def member(concept, shown):
    """Whether zoo scores the shown attributes as inside the concept."""
    return all(shown.get(k) == v for k, v in zoo.Zoo._concept_def[concept].items())


def play(env, steps, seed, rng_seed=1, between=None):
    """Observations, rewards and names of a seeded episode under random answers;
    ``between()`` runs before every step."""
    rng = np.random.default_rng(rng_seed)
    obs, info = env.reset(seed=seed)
    trace = [(obs["x"].tolist(), obs["mask"].tolist(), None, info["name"])]
    for _ in range(steps):
        if between is not None:
            between()
        obs, reward, terminated, truncated, info = env.step(int(rng.integers(2)))
        trace.append((obs["x"].tolist(), obs["mask"].tolist(), reward, info["name"]))
    return trace


def state_of(env):
    """Everything a reset may change: the animal shown, both generators, the concept."""
    unwrapped = env.unwrapped
    return (
        unwrapped._zoo,
        unwrapped._view(),
        unwrapped.concept,
        None if unwrapped._np_random is None else str(unwrapped._np_random.bit_generator.state),
        unwrapped._np_random_seed,
        str(unwrapped.generator.get_state()),
    )


@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("env_id", IDS)
def test_passes_the_gymnasium_checker(env_id, complete):
    env = gymnasium.make(env_id, concept="pet", complete=complete)
    check_env(env.unwrapped)
    assert gymnasium.registry[env_id].max_episode_steps == 1000
    env.close()


def test_make_by_module_path_and_spaces():
    env = gymnasium.make("zoolab.gym:zoo/Zoo-v0", concept="mammal", complete=False)
    assert env.action_space == gymnasium.spaces.Discrete(2)
    assert env.observation_space == gymnasium.spaces.Dict(
        {"x": gymnasium.spaces.MultiBinary(N), "mask": gymnasium.spaces.MultiBinary(N)}
    )
    obs, info = env.reset(seed=0)
    assert {k: v.dtype for k, v in obs.items()} == {"x": np.int8, "mask": np.int8}
    assert env.unwrapped.concept == "mammal" and env.unwrapped.complete is False


def test_reload_does_not_register_again():
    before = {i: gymnasium.registry[i] for i in IDS}
    importlib.reload(zgym)  # a second registration would warn, and warnings are errors here
    assert {i: gymnasium.registry[i] for i in IDS} == before


@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("env_id", IDS)
def test_seeded_episodes_repeat(env_id, complete):
    runs = [
        play(gymnasium.make(env_id, concept="vertebrate", complete=complete), 60, seed=7)
        for _ in range(2)
    ]
    assert runs[0] == runs[1]
    other = play(gymnasium.make(env_id, concept="vertebrate", complete=complete), 60, seed=8)
    assert other != runs[0]


def test_vector_env_of_four():
    def run():
        envs = gymnasium.vector.SyncVectorEnv(
            [lambda: gymnasium.make("zoo/MonsterZoo-v0", concept="shellfish", complete=False)] * 4
        )
        obs, _ = envs.reset(seed=3)
        assert obs["x"].shape == obs["mask"].shape == (4, N)
        rng = np.random.default_rng(0)
        out = []
        for _ in range(20):
            obs, reward, terminated, truncated, _ = envs.step(rng.integers(2, size=4))
            assert set(reward.tolist()) <= {0.0, -1.0} and not terminated.any()
            out.append((obs["x"].tolist(), obs["mask"].tolist(), reward.tolist()))
        envs.close()
        return out

    assert run() == run()


def test_episode_is_truncated_after_1000_steps():
    env = gymnasium.make("zoo/Zoo-v0", concept="pet")
    env.reset(seed=0)
    flags = [env.step(0)[2:4] for _ in range(1000)]
    assert flags[-1] == (False, True)
    assert set(flags[:-1]) == {(False, False)}


@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("env_id", IDS)
def test_wrong_answer_repeats_the_animal(env_id, complete):
    env = gymnasium.make(env_id, concept="vertebrate", complete=complete).unwrapped
    obs, info = env.reset(seed=5)
    for _ in range(30):
        label = int(member("vertebrate", info["attributes"]))
        again, reward, terminated, truncated, wrong = env.step(1 - label)
        assert (reward, terminated, truncated) == (-1.0, False, False) and type(reward) is float
        assert np.array_equal(again["x"], obs["x"]) and np.array_equal(again["mask"], obs["mask"])
        assert wrong["name"] == info["name"] and wrong["attributes"] == info["attributes"]
        assert (wrong["correct"], wrong["new_animal"]) == (False, False)
        obs, reward, _, _, info = env.step(label)
        assert reward == 0.0 and (info["correct"], info["new_animal"]) == (True, True)


@pytest.mark.parametrize("env_id", IDS)
def test_observation_matches_the_shown_attributes(env_id):
    env = gymnasium.make(env_id, concept="mammal", complete=False).unwrapped
    obs, info = env.reset(seed=2)
    masks = []
    for _ in range(400):
        shown = info["attributes"]
        assert obs["mask"].tolist() == [int(a in shown) for a in zoo.ZooData.attributes]
        assert obs["x"].tolist() == [int(shown.get(a, 0)) for a in zoo.ZooData.attributes]
        masks.append(obs["mask"])
        obs, _, _, _, info = env.step(int(member("mammal", shown)))
        assert info["new_animal"]
    shown_share = np.mean(masks)  # 8400 attributes, each shown with probability 1/2
    assert abs(shown_share - 0.5) < 0.03


@pytest.mark.parametrize("env_id", IDS)
def test_complete_shows_every_attribute(env_id):
    env = gymnasium.make(env_id, concept="pet", complete=True).unwrapped
    obs, info = env.reset(seed=4)
    for _ in range(100):
        assert obs["mask"].all() and len(info["attributes"]) == N
        obs, _, _, _, info = env.step(int(member("pet", info["attributes"])))


@pytest.mark.parametrize("kind", [zgym.ZooEnv, GeneralEnv], ids=["native", "general"])
def test_info_is_a_copy_of_the_zoo_observation(kind):
    env = kind("pet", monsters=True)
    _, info = env.reset(seed=1)
    shown_now, name, _ = env._view()
    assert info["name"] == name and info["attributes"] == shown_now
    info["attributes"].clear()
    assert env._view()[0] == shown_now
    # zoo's monsters: numpy int64 flags, Python int legs.
    assert {k: type(v) for k, v in shown_now.items()} == {
        k: int if "legs" in k else np.int64 for k in zoo.ZooData.attributes
    }


def test_reset_option_switches_the_concept():
    env = gymnasium.make("zoo/Zoo-v0", concept="mammal").unwrapped
    env.reset(seed=0, options={"concept": "shellfish"})
    assert env.concept == env._zoo.concept == "shellfish"
    env.reset(seed=1)
    assert env._zoo.concept == "shellfish"
    with pytest.raises(ValueError, match="Known concepts are"):
        env.reset(options={"concept": "fish"})
    assert env.concept == "shellfish"
    with pytest.raises(ValueError, match="Known concepts are"):
        zgym.ZooEnv(concept="Mammal")


@pytest.mark.parametrize(
    "action", [0, 1, True, np.int64(1), np.uint8(0), np.bool_(True), np.array(1)]
)
def test_valid_actions(action):
    env = zgym.ZooEnv("vertebrate")
    env.reset(seed=0)
    assert env.step(action)[1] in (0.0, -1.0)


@pytest.mark.parametrize(
    "action",
    [2, -1, 0.0, 1.0, np.float64(1.0), "1", None, [1], np.array([1]), np.array(2), np.array(1.0)],
)
def test_invalid_actions_are_refused_without_drawing(action):
    env = zgym.ZooEnv("vertebrate", complete=False)
    env.reset(seed=0)
    before = env._view(), env.generator.get_state()[1], np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="valid actions are 0 and 1"):
        env.step(action)
    after = env._view(), env.generator.get_state()[1], np.random.get_state()[1]
    assert before[0] == after[0] and all(
        np.array_equal(b, a) for b, a in zip(before[1:], after[1:], strict=True)
    )


def test_step_before_reset():
    with pytest.raises(RuntimeError, match="reset"):
        zgym.ZooEnv("pet").step(0)


def test_render():
    env = gymnasium.make("zoo/Zoo-v0", concept="pet", complete=False, render_mode="ansi")
    obs, info = env.reset(seed=6)
    lines = env.render().splitlines()
    assert info["name"] in lines[0] and "'pet'" in lines[0] and "incomplete" in lines[0]
    rows = dict(line.split() for line in lines[1:])
    assert list(rows) == zoo.ZooData.attributes
    assert rows == {
        a: str(info["attributes"][a]) if m else "?"
        for a, m in zip(zoo.ZooData.attributes, obs["mask"], strict=True)
    }
    assert zgym.ZooEnv("pet").render() is None
    with pytest.raises(ValueError, match="render_mode"):
        zgym.ZooEnv("pet", render_mode="human")


def test_missing_gymnasium_names_the_extra():
    code = "import sys; sys.modules['gymnasium'] = None\nimport zoolab.gym"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "ImportError" in done.stderr and "pip install 'zoo[gym]'" in done.stderr


# Own randomness -----------------------------------------------------------------------------


def global_state():
    return str(np.random.get_state())


def test_environments_never_touch_the_global_generator():
    before = global_state()
    env = gymnasium.make("zoo/MonsterZoo-v0", concept="pet", complete=False)
    env.reset(seed=3)
    env.reset()
    for action in [0, 1] * 50:
        env.step(action)
    envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=3, vectorization_mode="vector_entry_point")
    envs.reset()
    envs.step(np.array([0, 1, 1]))
    assert global_state() == before and zoo.np is np


def draw_global():
    np.random.random()


def other_env():
    """Another environment, reset with a seed, stepped, and reset again without one."""
    env = zgym.ZooEnv("pet", complete=False)
    env.reset(seed=0)
    env.step(1)
    env.reset()


@pytest.mark.parametrize(
    "between",
    [
        draw_global,
        lambda: np.random.seed(99),
        other_env,
        lambda: zoo.Zoo("mammal", complete=False).action(0),
    ],
    ids=["global-draw", "global-seed", "other-env", "raw-zoo"],
)
@pytest.mark.parametrize("env_id", IDS)
def test_a_seeded_episode_is_the_same_whatever_else_draws(env_id, between):
    alone = play(gymnasium.make(env_id, concept="mammal", complete=False), 40, seed=11)
    disturbed = play(
        gymnasium.make(env_id, concept="mammal", complete=False), 40, seed=11, between=between
    )
    assert disturbed == alone


def test_a_caller_binding_of_zoo_np_is_kept_and_left_alone(monkeypatch):
    class Counting:
        def __init__(self):
            self.random = np.random.RandomState(1)
            self.draws = 0

        def __getattribute__(self, name):
            if name == "random":
                object.__getattribute__(self, "__dict__")["draws"] += 1
            return object.__getattribute__(self, name)

    own = Counting()
    monkeypatch.setattr(zoo, "np", own)
    env = zgym.ZooEnv("mammal", complete=False)
    env.reset(seed=2)
    for _ in range(20):
        env.step(0)
    assert zoo.np is own and own.draws == 0
    zoo.Zoo("mammal", complete=False).action(0)
    assert own.draws == 22  # a raw zoo still draws through the caller's object


@pytest.mark.parametrize("seed", [None, 4])
@pytest.mark.parametrize("fault", ["concept", "start"])
@pytest.mark.parametrize("kind", [zgym.ZooEnv, GeneralEnv], ids=["native", "general"])
def test_a_reset_that_fails_changes_nothing(monkeypatch, seed, fault, kind):
    env = gymnasium.wrappers.TimeLimit(kind("mammal", complete=False), 1000)
    twin = gymnasium.wrappers.TimeLimit(kind("mammal", complete=False), 1000)
    for e in (env, twin):
        e.reset(seed=1)
        e.step(1)
    before = state_of(env)
    if fault == "concept":
        with pytest.raises(ValueError, match="Known concepts are"):
            env.reset(seed=seed, options={"concept": "fish"})
    else:

        def broken(*args):
            raise MemoryError("no room")

        monkeypatch.setattr(env.unwrapped, "_new_core", broken)
        monkeypatch.setattr(zgym, "_native_world", lambda *args: object())  # not a World
        with pytest.raises((MemoryError, TypeError)):
            env.reset(seed=seed)
        monkeypatch.undo()
    assert state_of(env) == before
    rng = np.random.default_rng(0)
    for _ in range(30):
        action = int(rng.integers(2))
        mine, theirs = env.step(action), twin.step(action)
        assert mine[1:4] == theirs[1:4] and mine[4]["name"] == theirs[4]["name"]
    assert env.reset()[1]["name"] == twin.reset()[1]["name"]  # np_random continued alike


def plain(value):
    """A vector env's infos as plain values: dicts by sorted key, arrays with their dtype."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in sorted(value.items())}
    return (value.dtype.str, value.tolist())


def vector_trace(mode, n=3, steps=25, max_episode_steps=7, seed=5):
    """What a vector env of n shows over seeded steps, truncations and autoresets included."""
    envs = gymnasium.make_vec(
        "zoo/MonsterZoo-v0",
        num_envs=n,
        vectorization_mode=mode,
        concept="pet",
        complete=False,
        max_episode_steps=max_episode_steps,
    )
    obs, info = envs.reset(seed=seed)
    rng = np.random.default_rng(0)
    trace = [(plain(obs), plain(info))]
    for _ in range(steps):
        obs, reward, terminated, truncated, info = envs.step(rng.integers(2, size=n))
        trace.append(
            (
                {k: (v.dtype.str, v.tolist()) for k, v in obs.items()},
                (reward.dtype.str, reward.tolist()),
                terminated.tolist(),
                truncated.tolist(),
                plain(info),
            )
        )
    envs.close()
    return trace


def test_sync_async_and_vector_entry_point_show_the_same_animals():
    sync = vector_trace("sync")
    assert vector_trace("async") == sync
    assert vector_trace("vector_entry_point") == sync


def test_environments_in_threads_stay_apart():
    def episode(seed, out):
        out[seed] = play(zgym.ZooEnv("vertebrate", complete=False), 300, seed=seed)

    alone = {}
    for seed in range(4):
        episode(seed, alone)
    together = {}
    stop = threading.Event()

    def hammer():
        while not stop.is_set():
            np.random.random()
            zoo.Zoo("pet", complete=False).action(0)

    threads = [threading.Thread(target=episode, args=(seed, together)) for seed in range(4)]
    noise = threading.Thread(target=hammer)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        noise.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        noise.join()
        sys.setswitchinterval(interval)
    assert together == alone and zoo.np is np


# Rendering, the repeat flag -----------------------------------------------------------------


def test_rgb_array_shows_the_attributes_and_the_outcome():
    env = gymnasium.make("zoo/Zoo-v0", concept="mammal", complete=False, render_mode="rgb_array")
    obs, info = env.reset(seed=0)
    colours = zgym._COLOURS
    cell = zgym._CELL
    reward = None  # no step taken before the first picture
    for step in range(6):
        picture = env.render()
        assert picture.dtype == np.uint8 and picture.shape == (cell + zgym._BAR, N * cell, 3)
        expected = [0 if not m else 1 + v for m, v in zip(obs["mask"], obs["x"], strict=True)]
        assert [colours.tolist().index(picture[0, j * cell].tolist()) for j in range(N)] == expected
        outcome = colours.tolist().index(picture[-1, 0].tolist())
        assert outcome == (3 if step == 0 else 4 if reward == 0.0 else 5)
        label = int(member("mammal", info["attributes"]))
        obs, reward, _, _, info = env.step(label if step % 2 else 1 - label)


def test_rgb_array_works_with_the_vector_helpers_defaults():
    envs = gymnasium.vector.SyncVectorEnv(
        [lambda: gymnasium.make("zoo/Zoo-v0", render_mode="rgb_array")] * 2
    )
    envs.reset(seed=0)
    assert envs.render_mode == "rgb_array"
    frames = envs.render()
    assert len(frames) == 2 and all(f.dtype == np.uint8 and f.ndim == 3 for f in frames)


def test_repeat_flag_reports_a_repeated_observation():
    env = gymnasium.make("zoo/Zoo-v0", concept="vertebrate", complete=False, repeat_flag=True)
    assert list(env.observation_space.spaces) == ["mask", "repeat", "x"]
    obs, info = env.reset(seed=5)
    assert list(obs) == ["mask", "repeat", "x"] and obs["repeat"].tolist() == [0]
    assert env.observation_space.contains(obs)
    for _ in range(20):
        label = int(member("vertebrate", info["attributes"]))
        obs, reward, _, _, info = env.step(1 - label)
        assert obs["repeat"].tolist() == [0 if reward == 0.0 else 1]
        obs, reward, _, _, info = env.step(label)
        assert reward == 0.0 and obs["repeat"].tolist() == [0]
    default = gymnasium.make("zoo/Zoo-v0").reset(seed=0)[0]
    assert list(default) == ["mask", "x"]


@pytest.mark.parametrize("repeat_flag", [False, True])
def test_a_deterministic_policy_gets_past_a_wrong_answer_only_with_the_flag(repeat_flag):
    """Answer 0 to everything; with the flag, answer 1 to a repeat."""
    env = gymnasium.make("zoo/Zoo-v0", concept="mammal", repeat_flag=repeat_flag)
    obs, info = env.reset(seed=0)
    names = []
    for _ in range(200):
        action = int(obs["repeat"][0]) if repeat_flag else 0
        obs, _, _, _, info = env.step(action)
        names.append(info["name"])
    longest = max(sum(1 for _ in group) for _, group in itertools.groupby(names))
    if repeat_flag:
        assert longest <= 2
    else:  # stuck on the first mammal for good
        assert len(set(names[-100:])) == 1


@pytest.mark.parametrize("repeat_flag", [False, True])
def test_flattened_observation_lays_out_the_sorted_keys(repeat_flag):
    env = gymnasium.wrappers.FlattenObservation(
        gymnasium.make("zoo/Zoo-v0", complete=False, repeat_flag=repeat_flag)
    )
    flat, _ = env.reset(seed=3)
    raw = shown(env)
    mask = [int(a in raw) for a in zoo.ZooData.attributes]
    x = [int(raw.get(a, 0)) for a in zoo.ZooData.attributes]
    assert flat.tolist() == mask + ([0] if repeat_flag else []) + x


@pytest.mark.parametrize("repeat_flag", [False, True])
def test_passes_the_checker_with_every_option(repeat_flag):
    env = gymnasium.make(
        "zoo/MonsterZoo-v0", complete=False, repeat_flag=repeat_flag, render_mode="rgb_array"
    )
    check_env(env.unwrapped)


# The vector entry point ---------------------------------------------------------------------


def test_vector_entry_point_is_used_and_batches():
    envs = gymnasium.make_vec(
        "zoo/Zoo-v0", num_envs=5, vectorization_mode="vector_entry_point", repeat_flag=True
    )
    assert isinstance(envs.unwrapped, zgym.ZooVectorEnv) and envs.num_envs == 5
    assert envs.metadata["autoreset_mode"] == gymnasium.vector.AutoresetMode.NEXT_STEP
    obs, info = envs.reset(seed=0)
    assert envs.observation_space.contains(obs)
    assert {k: (v.shape, v.dtype) for k, v in obs.items()} == {
        "mask": ((5, N), np.int8),
        "repeat": ((5, 1), np.int8),
        "x": ((5, N), np.int8),
    }
    obs, reward, terminated, truncated, info = envs.step(np.zeros(5, dtype=np.int64))
    assert (reward.dtype, terminated.dtype, truncated.dtype) == (np.float64, np.bool_, np.bool_)
    assert envs.observation_space.contains(obs)
    assert obs["repeat"][:, 0].tolist() == (reward == -1.0).astype(int).tolist()
    assert gymnasium.make_vec("zoo/Zoo-v0", num_envs=2).unwrapped.__class__ is zgym.ZooVectorEnv


def test_vector_entry_point_truncates_after_1000_steps_and_resets():
    envs = gymnasium.make_vec("zoo/Zoo-v0", num_envs=2, vectorization_mode="vector_entry_point")
    envs.reset(seed=0)
    flags = [envs.step(np.array([0, 1]))[3].tolist() for _ in range(1001)]
    assert flags[999] == [True, True] and set(map(tuple, flags[:999])) == {(False, False)}
    assert flags[1000] == [False, False]


@pytest.mark.parametrize("actions", [[0, 2], [0], [0, 1, 1], [[0, 1]], [0.0, 1.0], ["0", "1"]])
def test_vector_entry_point_refuses_bad_actions(actions):
    envs = zgym.ZooVectorEnv(2, complete=False)
    envs.reset(seed=0)
    before = shown_all(envs)
    with pytest.raises(ValueError, match="actions"):
        envs.step(np.array(actions))
    assert shown_all(envs) == before


def test_vector_entry_point_reset_rules():
    envs = zgym.ZooVectorEnv(3)
    with pytest.raises(RuntimeError, match="reset"):
        envs.step(np.zeros(3, dtype=int))
    with pytest.raises(ValueError, match="2 seeds for 3"):
        envs.reset(seed=[1, 2])
    for bad in ([1, -1, 2], [1, 2.0, 3], [1, np.int64(2), 3]):
        with pytest.raises(gymnasium.error.Error, match="Seed must be"):
            envs.reset(seed=bad)
    envs.reset(seed=[1, None, 3])
    before = (shown_all(envs), [envs._batch.generator_state(i)[1].tolist() for i in range(3)])
    with pytest.raises(ValueError, match="Known concepts are"):
        envs.reset(seed=0, options={"concept": "fish"})
    assert (
        shown_all(envs),
        [envs._batch.generator_state(i)[1].tolist() for i in range(3)],
    ) == before
    with pytest.raises(ValueError, match="num_envs"):
        zgym.ZooVectorEnv(0)


def assert_steps_hold_no_references(env, envs, counts):
    """``counts()`` (reference counts) stays the same over runs of steps and a refused one."""

    def run():
        for i in range(2000):
            env.step(i % 2)
            envs.step(np.array([0, 1, i % 2, 1]))

    run()
    before = counts()
    run()
    assert counts() == before
    with pytest.raises(ValueError):
        env.step(2)
    assert counts() == before


def test_native_steps_hold_no_references_they_should_not():
    env = zgym.ZooEnv("mammal", complete=False, repeat_flag=True)
    env.reset(seed=0)
    envs = zgym.ZooVectorEnv(4, complete=False, max_episode_steps=50)
    envs.reset(seed=0)
    watched = [env._zoo, env.attributes, env._core, envs._batch, np, zoo.np, True, False]
    watched += [zoo.ZooData.attributes[0], env._zoo._orig_data._orig_data[0][0]]  # names
    assert_steps_hold_no_references(env, envs, lambda: [sys.getrefcount(o) for o in watched])


def test_general_steps_hold_no_references_they_should_not():
    env = GeneralEnv("mammal", complete=False, repeat_flag=True)
    env.reset(seed=0)
    envs = GeneralVectorEnv(4, complete=False, max_episode_steps=50)
    envs.reset(seed=0)
    watched = [env._core.world, env.generator, env.attributes, np, zoo.np, True, False]
    watched += [envs._cores[0].world]
    # A reset seeds the spare generator and keeps the one it replaced as the next spare, so
    # the two trade their references at every autoreset: their sum is what stays.
    pair = [envs.envs[0].generator, envs.envs[0]._spare]

    def counts():
        return [sys.getrefcount(o) for o in watched] + [sum(sys.getrefcount(g) for g in pair)]

    assert_steps_hold_no_references(env, envs, counts)


def test_a_step_that_fails_in_zoo_puts_the_binding_back(monkeypatch):
    env = GeneralEnv("mammal")
    _, info = env.reset(seed=0)
    seen = []

    def broken(self):
        seen.append(zoo.np.random.choice.__self__ is env.generator)
        raise KeyError("no animal")

    monkeypatch.setattr(zoo.Zoo, "_sample_animal", broken)
    with pytest.raises(KeyError, match="no animal"):
        env.step(int(member("mammal", info["attributes"])))  # right: a new animal is drawn
    assert seen == [True] and zoo.np is np
    monkeypatch.undo()
    assert env.step(0)[1] in (0.0, -1.0)  # still usable


def binding_seen_in_a_step(env, monkeypatch):
    """What zoo.np and zoo.np.random are while env draws a new animal, and the draws made."""
    seen = []
    original = zoo.Zoo._sample_animal

    def sample(self):
        random = zoo.np.random
        seen.append(
            (
                type(zoo.np),
                type(random),
                random.random.__self__,
                random.choice.__self__,
                random.randint.__self__,
            )
        )
        return original(self)

    monkeypatch.setattr(zoo.Zoo, "_sample_animal", sample)
    _, info = env.reset(seed=3)
    env.step(int(member("mammal", info["attributes"])))
    monkeypatch.undo()
    return seen


@pytest.mark.parametrize("other_thread", [False, True], ids=["alone", "beside-a-thread"])
def test_zoo_np_during_a_step_draws_from_the_environment(monkeypatch, other_thread):
    """Alone, zoo.np is a plain module whose random is a plain module holding the generator's
    own methods (which zoo remembers and draws from natively); beside another Python thread
    it is the stand-in whose random is the generator itself for this thread only."""
    env = zgym.ZooEnv("mammal", complete=False)
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    if other_thread:
        other.start()
    try:
        seen = binding_seen_in_a_step(env, monkeypatch)
    finally:
        stop.set()
        if other_thread:
            other.join()
    # The reset's first animal and the step's new one, both drawn from the generator of the episode.
    assert len(seen) == 2 and all(s[2:] == (env.generator,) * 3 for s in seen)
    kinds = {s[:2] for s in seen}
    if other_thread:
        assert all(k[0] is not types.ModuleType and k[1] is np.random.RandomState for k in kinds)
    else:
        assert kinds == {(types.ModuleType, types.ModuleType)}
    assert zoo.np is np


class Scripted:
    """A stand-in world that answers every action with a given result."""

    def __init__(self, result):
        self.result = result

    def action(self, y):
        return self.result

    def name(self):
        return "scripted"


ATTRS = tuple(zoo.ZooData.attributes)


@pytest.mark.parametrize(
    "shown, mask, x",
    [
        ({"hair": 1, "eggs": 0}, {"hair", "eggs"}, {"hair"}),  # in order, a part
        (
            {"tail": 1, "hair": 0, "milk": 1},
            {"tail", "hair", "milk"},
            {"tail", "milk"},
        ),  # out of order
        ({"hair": np.bool_(True), "milk": np.uint8(0)}, {"hair", "milk"}, {"hair"}),
        ({"hair": 1.0, "fins": np.float64(0.0)}, {"hair", "fins"}, {"hair"}),  # read through int()
        ({"hair": 1, "not an attribute": 5}, {"hair"}, {"hair"}),
    ],
    ids=["ordered", "unordered", "numpy", "floats", "extra-key"],
)
def test_compiled_rows_read_any_attribute_map(shown, mask, x):
    core = zgym._fast.Core(Scripted((0, shown)), None, ATTRS)
    obs, info = core.start()
    assert obs["mask"].tolist() == [int(a in mask) for a in ATTRS]
    assert obs["x"].tolist() == [int(a in x) for a in ATTRS]
    assert info == {"name": "scripted", "attributes": shown} and info["attributes"] is not shown


@pytest.mark.parametrize(
    "result, error, match",
    [
        ((0, {"hair": 2}), ValueError, "attribute 'hair' shows 2"),
        ((0, {"hair": "yes"}), ValueError, "invalid literal"),  # read as int() reads it
        ((0, [("hair", 1)]), TypeError, "attribute dict"),
        ([0, {}], TypeError, "not a \\(reward, observation\\) pair"),
        ((0, {}, 1), TypeError, "pair"),
        (("none", {}), ValueError, "could not convert"),  # read as float() reads it
    ],
    ids=["value-2", "str-value", "list", "list-result", "triple", "str-reward"],
)
def test_compiled_step_refuses_what_zoo_never_returns(result, error, match):
    core = zgym._fast.Core(Scripted(result), None, ATTRS)
    with pytest.raises(error, match=match):
        core.start()


@pytest.mark.parametrize(
    "reward, expected",
    [(0, 0.0), (-1, -1.0), (np.int64(-1), -1.0), (0.0, 0.0), (2**70, float(2**70))],
)
def test_compiled_step_reports_rewards_as_float(reward, expected):
    core = zgym._fast.Core(Scripted((reward, {"hair": 1})), None, ATTRS)
    core.start()
    _, got, terminated, truncated, info = core.step(1)
    assert (got, type(got), terminated, truncated) == (expected, float, False, False)
    assert info["correct"] == (expected == 0.0) and info["new_animal"] is False


def test_an_environment_stepped_from_inside_another_ones_call_keeps_apart(monkeypatch):
    """A step of b from inside a's draw (as a finaliser might) draws from b's generator,
    and a's draw goes on from a's."""

    def episodes(nested):
        a, b = GeneralEnv("mammal", complete=False), GeneralEnv("pet", complete=False)
        a.reset(seed=1)
        b.reset(seed=2)
        b_names = []
        if nested:
            original = zoo.Zoo._sample_animal

            def sample(self):
                if self is a._zoo:
                    b_names.append(b.step(1)[4]["name"])
                return original(self)

            monkeypatch.setattr(zoo.Zoo, "_sample_animal", sample)
        a_names = [a.step(i % 2)[4]["name"] for i in range(60)]
        monkeypatch.undo()
        return a_names, b_names

    alone_a, _ = episodes(False)
    nested_a, nested_b = episodes(True)
    assert nested_a == alone_a and nested_b and zoo.np is np
    b = GeneralEnv("pet", complete=False)
    b.reset(seed=2)
    assert nested_b == [b.step(1)[4]["name"] for _ in nested_b]


# Each bad form of num_envs and seed: the error and the words its one line holds.
BAD_NUM_ENVS = [
    ("4", TypeError, "num_envs must be an int, not '4'"),
    (2.5, TypeError, "num_envs must be an int, not 2.5"),
    (True, TypeError, "num_envs must be an int, not True"),
    (np.bool_(True), TypeError, "num_envs must be an int"),
    (None, TypeError, "num_envs must be an int, not None"),
    (0, ValueError, "num_envs must be at least 1, not 0"),
    (-3, ValueError, "num_envs must be at least 1, not -3"),
    (2**62, MemoryError, f"num_envs={2**62}"),
]
BAD_SEEDS = [
    ("3", TypeError, "seed must be an int, None or a list"),
    (1.5, TypeError, "seed must be an int, None or a list"),
    (True, TypeError, "seed must be an int, None or a list"),
    (b"3", TypeError, "seed must be an int, None or a list"),
    (-1, gymnasium.error.Error, "Seed must be greater or equal to zero"),
    ([1, 2], ValueError, "seed: 2 seeds for 3 environments"),
    ([1, 2, 3, 4], ValueError, "seed: 4 seeds for 3 environments"),
    ([1, 1.5, 2], gymnasium.error.Error, "Seed must be a python integer"),
]


@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize(("num_envs", "error", "text"), BAD_NUM_ENVS)
def test_a_bad_num_envs_is_refused_in_one_line_naming_it(num_envs, error, text, flat):
    vector = zgym.FlatZooVectorEnv if flat else zgym.ZooVectorEnv
    with pytest.raises(error, match=re.escape(text)) as caught:
        vector(num_envs)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("general", [False, True])
@pytest.mark.parametrize(("seed", "error", "text"), BAD_SEEDS)
def test_a_bad_seed_is_refused_in_one_line_naming_it(seed, error, text, general):
    envs = (GeneralVectorEnv if general else zgym.ZooVectorEnv)(3, complete=False)
    envs.reset(seed=0)
    before = shown_all(envs)
    with pytest.raises(error, match=re.escape(text)) as caught:
        envs.reset(seed=seed)
    assert "\n" not in str(caught.value)
    assert shown_all(envs) == before


def test_a_batch_beyond_the_memory_is_a_memory_error_naming_the_count():
    with pytest.raises(MemoryError, match=f"num_envs={2**62} "):
        zgym._fast.Batch(2**62, tuple(zoo.ZooData.attributes))


@pytest.mark.parametrize(
    ("num_threads", "error", "text"),
    [
        ("2", TypeError, "num_threads must be an int, not '2'"),
        (1.5, TypeError, "num_threads must be an int, not 1.5"),
        (True, TypeError, "num_threads must be an int, not True"),
        (0, ValueError, "num_threads must be at least 1, not 0"),
    ],
)
def test_a_bad_num_threads_is_refused_in_one_line_naming_it(num_threads, error, text):
    with pytest.raises(error, match=re.escape(text)):
        zgym.ZooVectorEnv(4, num_threads=num_threads)


def test_the_default_threads_are_one_per_1024_environments_within_the_cores(monkeypatch):
    monkeypatch.setattr(zgym.os, "sched_getaffinity", lambda pid: {0, 4, 7}, raising=False)
    got = {n: zgym.default_threads(n) for n in (1, 1023, 1024, 2100, 4096, 16384)}
    assert got == {1: 1, 1023: 1, 1024: 1, 2100: 2, 4096: 3, 16384: 3}
    envs = zgym.ZooVectorEnv(4096)
    assert envs.num_threads == envs._batch.num_threads == 3
