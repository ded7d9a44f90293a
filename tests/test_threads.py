"""Environments stepped from several threads at once, beside a thread drawing directly."""

import random
import sys
import threading
import types

import numpy as np
import pytest
import zoo

ATTRIBUTES = list(zoo.ZooData.attributes)
NAMES = {row[0] for row in zoo.ZooData()._orig_data}
# Random calls per fresh animal: the animal source's, plus one per attribute when hiding.
SOURCE_CALLS = {"Zoo": 1, "MonsterZoo": 16}
ENVIRONMENTS = [
    ("Zoo", "mammal", True),
    ("Zoo", "pet", False),
    ("MonsterZoo", "vertebrate", True),
    ("MonsterZoo", "shellfish", False),
    ("Zoo", "shellfish", None),
    ("MonsterZoo", "mammal", 1),
]
STEPS = 1500


def fixed_cost_random():
    """numpy's global generator, with choice made from one random() call: every call costs
    2 words."""

    def choice(seq):
        return seq[int(np.random.random() * len(seq))]

    return types.SimpleNamespace(
        random=types.SimpleNamespace(choice=choice, random=np.random.random)
    )


def play(cls, concept, complete, seed):
    """Step one environment; check every result; return the random calls the results imply."""
    env = getattr(zoo, cls)(concept, complete)
    labels = random.Random(seed)
    calls = 0
    shown = None
    for _ in range(STEPS):
        result = env.action(labels.choice([0, 1]))
        assert type(result) is tuple and len(result) == 2
        r, x = result
        assert type(r) is int and r in (0, -1)
        assert type(x) is dict and x is env._last_x
        assert list(x) == [a for a in ATTRIBUTES if a in x]
        assert all(v == 0 or v == 1 for v in x.values())
        if r == -1:
            assert x is shown
            continue
        calls += SOURCE_CALLS[cls] + (0 if complete else len(ATTRIBUTES))
        name = env.name()
        if cls == "Zoo":
            assert name in NAMES
        elif complete:
            assert name == f"monster_{sum(int(v) << i for i, v in enumerate(x.values()))}"
        if complete:
            assert len(x) == len(ATTRIBUTES)
        shown = x
    return calls


@pytest.fixture
def busy_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("source", ["numpy", "fixed cost"])
def test_threads_share_the_generator_without_losing_draws(
    source, seeded, busy_switching, monkeypatch
):
    if source == "fixed cost":
        monkeypatch.setattr(zoo, "np", fixed_cost_random())
    start = threading.Barrier(len(ENVIRONMENTS) + 1)
    done = threading.Event()
    counts = {}
    errors = []

    def run(key, fn):
        try:
            start.wait()
            counts[key] = fn()
        except BaseException as e:  # reported by the main thread
            errors.append(e)
            done.set()

    def draw_directly():
        n = 0
        while not done.is_set():
            np.random.random()
            n += 1
        return n

    players = [
        threading.Thread(target=run, args=(i, lambda spec=spec, i=i: play(*spec, seed=i)))
        for i, spec in enumerate(ENVIRONMENTS)
    ]
    drawer = threading.Thread(target=run, args=("direct", draw_directly))
    drawer.start()
    for t in players:
        t.start()
    for t in players:
        t.join()
    done.set()
    drawer.join()
    if errors:
        raise errors[0]
    assert counts["direct"] > 0 and len(counts) == len(ENVIRONMENTS) + 1

    if source == "fixed cost":
        # Every call took one double, so the generator has moved on by exactly as many
        # doubles as the results imply, whatever the interleaving was.
        reference = np.random.RandomState(0)
        reference.random_sample(sum(counts.values()))
        got, want = np.random.get_state(), reference.get_state()
        assert got[2] == want[2] and np.array_equal(got[1], want[1])
