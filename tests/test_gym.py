"""The Gymnasium face of the zoo environments (zoolab.gym)."""

import importlib
import subprocess
import sys

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")

import zoo  # noqa: E402
import zoolab.gym as zgym  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402

# Every environment draws from numpy's global generator.
pytestmark = pytest.mark.usefixtures("seeded")

IDS = sorted(zgym.ENV_IDS)
N = len(zoo.ZooData.attributes)


def member(concept, shown):
    """Whether zoo scores the shown attributes as inside the concept."""
    return all(shown.get(k) == v for k, v in zoo.Zoo._concept_def[concept].items())


def play(env, steps, seed, rng_seed=1):
    """Observations, rewards and names of a seeded episode under random answers."""
    rng = np.random.default_rng(rng_seed)
    obs, info = env.reset(seed=seed)
    trace = [(obs["x"].tolist(), obs["mask"].tolist(), None, info["name"])]
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(int(rng.integers(2)))
        trace.append((obs["x"].tolist(), obs["mask"].tolist(), reward, info["name"]))
    return trace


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
    runs = [play(gymnasium.make(env_id, concept="vertebrate", complete=complete), 60, seed=7)
            for _ in range(2)]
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


def test_info_is_a_copy_of_the_zoo_observation():
    env = gymnasium.make("zoo/MonsterZoo-v0", concept="pet").unwrapped
    _, info = env.reset(seed=1)
    assert info["name"] == env._zoo.name()
    assert info["attributes"] == env._zoo._last_x and info["attributes"] is not env._zoo._last_x
    assert {k: type(v) for k, v in info["attributes"].items()} == {
        k: type(v) for k, v in env._zoo._last_x.items()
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


@pytest.mark.parametrize("action", [0, 1, True, np.int64(1), np.uint8(0), np.bool_(True), np.array(1)])
def test_valid_actions(action):
    env = zgym.ZooEnv("vertebrate")
    env.reset(seed=0)
    assert env.step(action)[1] in (0.0, -1.0)


@pytest.mark.parametrize(
    "action", [2, -1, 0.0, 1.0, np.float64(1.0), "1", None, [1], np.array([1]), np.array(2), np.array(1.0)]
)
def test_invalid_actions_are_refused_without_drawing(action):
    env = zgym.ZooEnv("vertebrate", complete=False)
    env.reset(seed=0)
    shown, state = env._zoo._last_x, np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="valid actions are 0 and 1"):
        env.step(action)
    assert env._zoo._last_x is shown and np.array_equal(np.random.get_state()[1], state)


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
    assert rows == {a: str(info["attributes"][a]) if m else "?"
                    for a, m in zip(zoo.ZooData.attributes, obs["mask"])}
    assert zgym.ZooEnv("pet").render() is None
    with pytest.raises(ValueError, match="render_mode"):
        zgym.ZooEnv("pet", render_mode="human")


def test_missing_gymnasium_names_the_extra():
    code = "import sys; sys.modules['gymnasium'] = None\nimport zoolab.gym"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0
    assert "ImportError" in done.stderr and "pip install 'zoo[gym]'" in done.stderr
