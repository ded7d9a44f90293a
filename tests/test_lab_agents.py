"""zoolab.agents: the reference learners keep their mistake bounds and leave
numpy's global generator to the environment."""

import math
import re
import sys
import textwrap

import numpy as np
import pytest
import zoo

from zoolab.agents import (
    AGENTS,
    Agent,
    Elimination,
    Halving,
    OnlineClassifier,
    Random,
    Winnow,
    agent_factory,
    make_agent,
    max_listed_k,
    true_label,
)
from zoolab.study import run_agent

WORLDS = [zoo.Zoo, zoo.MonsterZoo]
SEEDS = [0, 1, 2]
# monsters cost 16 draws each, real animals one
STEPS = {zoo.Zoo: 1500, zoo.MonsterZoo: 600}


def play(make, world, concept, complete, seed):
    """Seed the global generator, build the environment and run a new agent in it."""
    np.random.seed(seed)
    agent = make()
    actions, rewards, _ = run_agent(world(concept, complete), agent, STEPS[world])
    return agent, actions, rewards


def target_features(agent, concept):
    """Indices of the features of the concept's definition."""
    position = {a: i for i, a in enumerate(agent.attributes)}
    return [2 * position[a] + v for a, v in zoo.Zoo._concept_def[concept].items()]


@pytest.mark.parametrize("complete", [True, False], ids=["complete", "incomplete"])
@pytest.mark.parametrize("concept", ["shellfish", "mammal", "vertebrate", "pet"])
@pytest.mark.parametrize("world", WORLDS, ids=lambda w: w.__name__)
def test_elimination_never_says_1_wrongly_and_makes_at_most_22_mistakes(
    seeded, world, concept, complete
):
    for seed in SEEDS:
        agent, actions, rewards = play(Elimination, world, concept, complete, seed)
        wrong = rewards == -1
        assert not np.any(wrong & (actions == 1)), f"seed {seed}: a wrong 1"
        assert wrong.sum() <= 22, f"seed {seed}"
        # the target's features are never eliminated
        assert agent.remaining[target_features(agent, concept)].all()


@pytest.mark.parametrize("complete", [True, False], ids=["complete", "incomplete"])
@pytest.mark.parametrize("concept", ["vertebrate", "pet"])
@pytest.mark.parametrize("world", WORLDS, ids=lambda w: w.__name__)
def test_halving_makes_at_most_13_mistakes_on_concepts_of_up_to_3_features(
    seeded, world, concept, complete
):
    for seed in SEEDS:
        agent, _, rewards = play(Halving, world, concept, complete, seed)
        assert np.count_nonzero(rewards == -1) <= 13, f"seed {seed}"
        assert agent.version_space >= 1


@pytest.mark.parametrize(
    "k, attributes, needed",
    [
        (7, None, "33,199,096 conjunctions of 42 features"),
        (99, ["a"] * 30, f"{2**60:,} conjunctions of 60 features"),
    ],
)
def test_halving_refuses_a_list_past_its_bound_before_making_it(k, attributes, needed):
    with pytest.raises(ValueError, match=f"k={k} would list {needed}; Halving lists at most"):
        Halving(attributes, k=k)
    assert max_listed_k(42) == 6 and max_listed_k(4) == 4
    assert Halving(["a", "b"], k=99).hypotheses.shape == (16, 99)  # every set of 4 features


def test_halving_enumerates_the_conjunctions_of_at_most_3_features():
    agent = Halving()
    n = 42
    assert len(agent.hypotheses) == sum(math.comb(n, j) for j in range(4)) == 12384
    assert agent.mistake_bound == 13
    assert len({tuple(sorted(set(row) - {n})) for row in agent.hypotheses.tolist()}) == 12384


@pytest.mark.parametrize("concept", ["shellfish", "mammal", "vertebrate", "pet"])
@pytest.mark.parametrize("world", WORLDS, ids=lambda w: w.__name__)
def test_winnow_keeps_its_mistake_bound(seeded, world, concept):
    # k relevant features, n features, threshold theta, factor 2: at most
    # k (log2 theta + 1) promotions and 2n/theta + 2 * promotions demotions
    k = len(zoo.Zoo._concept_def[concept])
    agent = Winnow()
    n, theta = agent.n_features, agent.threshold
    bound = 3 * k * (math.log2(theta) + 1) + 2 * n / theta
    for seed in SEEDS:
        _, _, rewards = play(Winnow, world, concept, True, seed)
        assert np.count_nonzero(rewards == -1) <= bound, f"seed {seed}"


class Leaky(Agent):
    """A faulty agent: it draws from numpy's global generator."""

    def act(self, observation):
        return int(np.random.random() < 0.5)


def draws_from_global(agent, env, steps=300):
    """Whether any act or learn of ``agent`` moves numpy's global generator."""

    def state():
        _, keys, pos, *_ = np.random.get_state()
        return keys.copy(), pos

    def same(a, b):
        return np.array_equal(a[0], b[0]) and a[1] == b[1]

    _, x = env.action(0)
    for _ in range(steps):
        before = state()
        a = agent.act(x)
        if not same(before, state()):
            return True
        r, shown = env.action(a)
        before = state()
        agent.learn(x, a, r)
        if not same(before, state()):
            return True
        x = shown
    return False


@pytest.mark.parametrize("name", sorted(AGENTS))
def test_agents_leave_the_global_generator_alone(seeded, name):
    assert not draws_from_global(make_agent(name, seed=1), zoo.MonsterZoo("pet", False))


def test_the_generator_check_catches_an_agent_that_draws(seeded):
    assert draws_from_global(Leaky(), zoo.MonsterZoo("pet", False))


@pytest.mark.parametrize(
    "observation, action, reward, label",
    [
        ({"hair": 1}, 1, 0, 1),
        ({"hair": 1}, 0, 0, 0),
        ({"hair": 1}, 1, -1, 0),
        ({"hair": 1}, 0, -1, 1),
        ({}, 1, 0, None),  # an empty observation is not scored
    ],
)
def test_true_label(observation, action, reward, label):
    assert true_label(observation, action, reward) == label


def test_features_are_attribute_value_pairs_and_hidden_satisfies_none():
    agent = Elimination()
    milk = zoo.ZooData.attributes.index("milk")
    x = agent.features({"hair": 1, "milk": np.int64(0)})
    assert agent.n_features == 42
    assert np.flatnonzero(x).tolist() == [1, 2 * milk]


def test_an_empty_observation_teaches_nothing():
    agent = Elimination()
    agent.learn({}, 1, 0)
    assert agent.remaining.all()


def test_random_follows_its_own_seed():
    agents = [Random(seed) for seed in (7, 7, 8)]
    answers = [[agent.act({}) for _ in range(50)] for agent in agents]
    assert answers[0] == answers[1] != answers[2]
    assert set(answers[0]) == {0, 1}


def test_make_agent_names():
    assert isinstance(make_agent("Halving"), Halving)
    with pytest.raises(ValueError, match="unknown agent"):
        make_agent("oracle")


@pytest.mark.parametrize(
    "make",
    [
        lambda: Halving(None, k=2),
        lambda: Winnow(None, alpha=3.0, threshold=10.0),
        lambda: Elimination(None),
    ],
    ids=["Halving", "Winnow", "Elimination"],
)
def test_feature_agents_take_attributes_first_and_settings_by_name(make):
    assert make().n_features == 42
    with pytest.raises(TypeError):
        type(make())(None, 2)  # a setting by position is refused, not taken for another


class Conjunction:
    """A small online classifier: the keys that every positive example had.

    No answer before its first positive; on one-hot features it is the
    elimination learner.
    """

    def __init__(self):
        self.kept = None
        self.taught = []

    def predict_one(self, x):
        return None if self.kept is None else self.kept <= x.keys()

    def learn_one(self, x, y):
        self.taught.append((dict(x), y))
        if y == 1:
            self.kept = set(x) if self.kept is None else self.kept & set(x)


@pytest.mark.parametrize("complete", [True, False], ids=["complete", "incomplete"])
@pytest.mark.parametrize("concept", ["shellfish", "mammal", "vertebrate", "pet"])
@pytest.mark.parametrize("world", WORLDS, ids=lambda w: w.__name__)
def test_a_wrapped_conjunction_learner_answers_as_elimination_does(
    seeded, world, concept, complete
):
    for seed in SEEDS:
        _, want_actions, want_rewards = play(Elimination, world, concept, complete, seed)
        agent, actions, rewards = play(
            lambda: OnlineClassifier(Conjunction(), one_hot=True), world, concept, complete, seed
        )
        assert np.array_equal(actions, want_actions) and np.array_equal(rewards, want_rewards)
        assert agent.name == "Conjunction"


@pytest.mark.parametrize("world", WORLDS, ids=lambda w: w.__name__)
def test_river_naive_bayes_learns_vertebrate_like_elimination(seeded, world):
    naive_bayes = pytest.importorskip("river.naive_bayes", reason="needs the river extra")
    for seed in SEEDS:
        _, _, rewards = play(
            lambda: OnlineClassifier(naive_bayes.BernoulliNB()), world, "vertebrate", True, seed
        )
        # numpy integers from monsters left uncast cost thousands of mistakes here
        assert np.count_nonzero(rewards == -1) <= 22, f"seed {seed}"


@pytest.mark.parametrize(
    "one_hot, features",
    [
        (False, {"hair": 1, "milk": 0, "tail": 1, "fins": 0}),
        (True, {"hair=1": 1, "milk=0": 1, "tail=1": 1, "fins=0": 1}),
    ],
    ids=["raw", "one-hot"],
)
def test_classifier_features_are_plain_ints(one_hot, features):
    shown = {"hair": np.int64(1), "milk": np.bool_(False), "tail": True, "fins": 0}
    agent = OnlineClassifier(Conjunction(), one_hot=one_hot)
    for _ in range(2):  # the second time from the names already made
        got = agent.features(shown)
        assert got == features and {type(v) for v in got.values()} == {int}


class Fixed:
    def __init__(self, answer):
        self.answer = answer

    def predict_one(self, x):
        return self.answer

    def learn_one(self, x, y):
        pass


@pytest.mark.parametrize(
    "answer, default, action",
    [
        (None, 0, 0),
        (None, 1, 1),
        (True, 0, 1),
        (False, 1, 0),
        (np.int64(1), 0, 1),
        (np.bool_(False), 1, 0),
        (1.0, 0, 1),
    ],
)
def test_classifier_answers(answer, default, action):
    got = OnlineClassifier(Fixed(answer), default=default).act({"hair": 1})
    assert got == action and type(got) is int


@pytest.mark.parametrize("answer", [2, -1, "1", "yes"])
def test_a_classifier_answer_that_is_no_label_is_an_error(answer):
    with pytest.raises(ValueError, match="not a label 0 or 1"):
        OnlineClassifier(Fixed(answer)).act({"hair": 1})


def test_classifier_learns_the_label_the_reward_reveals():
    inner = Conjunction()
    agent = OnlineClassifier(inner)
    for observation, action, reward in [
        ({"hair": 1}, 1, 0),
        ({"hair": 0}, 1, -1),
        ({"hair": 0}, 0, -1),
        ({}, 1, 0),  # an empty observation is not scored: nothing to learn
    ]:
        agent.learn(observation, action, reward)
    assert inner.taught == [({"hair": 1}, 1), ({"hair": 0}, 0), ({"hair": 0}, 1)]


def test_classifier_default_must_be_a_label():
    with pytest.raises(ValueError, match="default must be 0 or 1"):
        OnlineClassifier(Conjunction(), default=2)


USER_AGENTS = """
    import numpy as np
    from zoolab.agents import Agent, Constant

    class Seeded(Agent):
        name = "Seeded"
        def __init__(self, seed):
            self.seed = seed
        def act(self, observation):
            return 1

    def always_one():
        return Constant(1)

    class Classifier:
        def predict_one(self, x):
            return None
        def learn_one(self, x, y):
            pass

    class Nothing:
        pass

    class Broken:
        def __init__(self):
            raise RuntimeError("no")

    value = 3
    inner = type("Inner", (), {"Seeded": Seeded})
"""


@pytest.fixture(scope="module")
def user_module(tmp_path_factory):
    """A module of agents that only a user would write, importable for the module's tests."""
    folder = tmp_path_factory.mktemp("user")
    (folder / "zoolab_user_agents.py").write_text(textwrap.dedent(USER_AGENTS))
    (folder / "zoolab_user_broken.py").write_text("raise RuntimeError('broken on import')\n")
    sys.path.insert(0, str(folder))
    yield "zoolab_user_agents"
    sys.path.remove(str(folder))
    for name in ("zoolab_user_agents", "zoolab_user_broken"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize(
    "spec, check",
    [
        ("HALVING", lambda a: isinstance(a, Halving)),
        ("zoolab_user_agents:Seeded", lambda a: a.seed == 7),
        ("zoolab_user_agents:inner.Seeded", lambda a: a.seed == 7),
        ("zoolab_user_agents:always_one", lambda a: a.act({}) == 1),
        ("zoolab_user_agents:Classifier", lambda a: isinstance(a, OnlineClassifier)),
        ("zoolab.agents:Winnow", lambda a: isinstance(a, Winnow)),
    ],
)
def test_agent_specs(user_module, spec, check):
    assert check(agent_factory(spec)(7))


@pytest.mark.parametrize(
    "spec, message",
    [
        ("oracle", "unknown agent 'oracle'"),
        (":Seeded", "unknown agent"),
        ("zoolab_user_agents:", "unknown agent"),
        ("zoolab_user_none:Seeded", "cannot import zoolab_user_none"),
        ("zoolab_user_broken:Seeded", "importing zoolab_user_broken failed: RuntimeError"),
        ("zoolab_user_agents:Missing", "zoolab_user_agents has no Missing"),
        ("zoolab_user_agents:inner.Missing", "has no inner.Missing"),
        ("zoolab_user_agents:value", "is not an agent class or factory"),
        ("zoolab_user_agents:Nothing", "made a Nothing, which has neither act and learn"),
        ("zoolab_user_agents:Broken", "could not be made: RuntimeError('no')"),
        ("halving(k=7)", "could not be made: ValueError('k=7 would list 33,199,096 conjunctions"),
    ],
)
def test_bad_agent_specs(user_module, spec, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        agent_factory(spec)


def test_river_specs_name_a_classifier_of_river():
    pytest.importorskip("river", reason="needs the river extra")
    agent = make_agent("river:naive_bayes.BernoulliNB")
    assert isinstance(agent, OnlineClassifier) and agent.name == "BernoulliNB"
    with pytest.raises(ValueError, match="river.naive_bayes has no Missing"):
        agent_factory("river:naive_bayes.Missing")
