"""zoolab.agents: the reference learners keep their mistake bounds and leave
numpy's global generator to the environment."""

import math

import numpy as np
import pytest
import zoo

from zoolab.agents import (
    AGENTS,
    Agent,
    Elimination,
    Halving,
    Random,
    Winnow,
    make_agent,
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
