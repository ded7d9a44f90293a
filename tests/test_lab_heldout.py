"""zoolab.heldout: true labels, the held-out animals, and measuring without teaching."""

import numpy as np
import pytest
import zoo

from zoolab import study
from zoolab.agents import Agent, Constant, true_label
from zoolab.heldout import HeldOut, concept_label, monsters, real_animals

CONCEPTS = ["shellfish", "mammal", "vertebrate", "pet"]


@pytest.mark.parametrize("complete", [True, False], ids=["complete", "incomplete"])
@pytest.mark.parametrize("concept", CONCEPTS)
@pytest.mark.parametrize("world", [zoo.Zoo, zoo.MonsterZoo], ids=lambda w: w.__name__)
def test_concept_label_is_the_label_the_environment_scores(seeded, world, concept, complete):
    env = world(concept, complete)
    _, x = env.action(0)
    seen = set()
    for step in range(600):
        a = step % 2
        r, shown = env.action(a)
        if x:  # an empty observation is not scored
            assert concept_label(concept, x) == true_label(x, a, r), x
            seen.add(concept_label(concept, x))
        x = shown
    assert seen == {0, 1} or (concept, complete) in {("shellfish", False), ("mammal", False)}


def test_real_animals_are_the_table_complete():
    data = zoo.ZooData()
    animals = real_animals()
    assert len(animals) == 101
    assert animals == [data._convert(row) for row in data._orig_data]
    assert all(list(a) == zoo.ZooData.attributes for a in animals)


def test_monsters_are_made_as_the_environment_makes_them_without_the_global_generator(seeded):
    state = np.random.get_state()
    sample = monsters(400, seed=5)
    assert np.array_equal(np.random.get_state()[1], state[1])
    assert sample == monsters(400, seed=5) != monsters(400, seed=6)
    names = zoo.ZooData.attributes
    legs = names[12:18]
    counts = np.zeros(6, dtype=int)
    for animal in sample:
        assert list(animal) == names
        assert {type(v) for v in animal.values()} == {int} and set(animal.values()) <= {0, 1}
        (leg,) = [i for i, name in enumerate(legs) if animal[name] == 1]
        counts[leg] += 1
    assert counts[5] == 0 and (counts[:5] > 40).all()  # never eight legs; the other five all
    # the environment's monsters have the same keys and leg rule
    shown = zoo.MonsterZoo("pet").action(0)[1]
    assert list(shown) == names and sum(int(shown[n]) for n in legs) == 1


@pytest.mark.parametrize(
    "monsters_, concept, positives",
    [
        (False, "vertebrate", 83 / 101),  # 83 of the 101 animals have a backbone
        (False, "pet", None),
        (True, "vertebrate", None),
        (True, "mammal", None),
    ],
)
def test_accuracy_of_constant_answers(monsters_, concept, positives):
    tests = HeldOut(concept, monsters_)
    share = float(np.mean(tests.labels))
    assert positives is None or share == pytest.approx(positives)
    assert tests.accuracy(Constant(1)) == pytest.approx(share)
    assert tests.accuracy(Constant(0)) == pytest.approx(1 - share)


class Recorder(Agent):
    """Answers from its own generator and counts what it is taught."""

    def __init__(self):
        self.rng = np.random.default_rng(1)
        self.taught = 0

    def act(self, observation):
        return int(self.rng.integers(2))

    def learn(self, observation, action, reward):
        self.taught += 1


class Uncopyable(Recorder):
    def __deepcopy__(self, memo):
        raise TypeError("cannot copy")


@pytest.mark.parametrize("monsters_", [False, True], ids=["animals", "monsters"])
def test_measuring_teaches_nothing_and_leaves_the_run_as_it_was(seeded, monsters_):
    def run(heldout):
        agent = Recorder()
        result = study.run_one(
            "pet", "incomplete", lambda seed: agent, 300, 4, monsters_, heldout=heldout
        )
        return agent, result

    plain_agent, plain = run(None)
    state = np.random.get_state()
    measured_agent, measured = run(HeldOut("pet", monsters_))
    assert np.array_equal(measured.rewards, plain.rewards)
    assert np.array_equal(measured.actions, plain.actions)
    assert measured_agent.taught == plain_agent.taught == 300
    assert measured.checkpoints.tolist() == [0, 1, 2, 5, 10, 20, 50, 100, 200, 300]
    assert len(measured.accuracy) == 10 and len(plain.accuracy) == 0
    assert plain.final_accuracy is None and 0.3 < measured.final_accuracy < 0.7
    # run_one seeds the global generator itself; measuring adds no draw of its own
    np.random.set_state(state)
    tests = HeldOut("pet", monsters_)
    tests.accuracy(Recorder())
    assert np.array_equal(np.random.get_state()[1], state[1])


def test_an_agent_that_cannot_be_copied_is_asked_itself():
    agent = Uncopyable()
    before = agent.rng.bit_generator.state
    HeldOut("pet").accuracy(agent)
    assert agent.taught == 0 and agent.rng.bit_generator.state != before


@pytest.mark.parametrize(
    "steps, points",
    [
        (1, [0, 1]),
        (2, [0, 1, 2]),
        (10, [0, 1, 2, 5, 10]),
        (60, [0, 1, 2, 5, 10, 20, 50, 60]),
        (5000, [0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000]),
    ],
)
def test_checkpoints(steps, points):
    assert study.checkpoints(steps).tolist() == points


def test_a_study_measures_every_run_and_elimination_understands_vertebrate(seeded):
    runs = study.run_study(["vertebrate"], ["complete"], ["elimination", "random"], steps=400)
    elimination, random = runs
    assert elimination.final_accuracy == 1.0
    assert 0.3 < random.final_accuracy < 0.7
    assert elimination.accuracy[0] == pytest.approx(18 / 101)  # before the first step: all 0
    assert "accuracy" in study.summary_table(runs).splitlines()[0]
