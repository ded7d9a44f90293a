"""Long runs: process memory and the reference counts of shared objects stay flat over a
million steps in each mode and over many rounds of every error path."""

import gc
import sys

import numpy as np
import pytest
import zoo

pytestmark = pytest.mark.slow

STEPS = 1_000_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def shared_objects():
    data = zoo.ZooData()
    return [
        zoo.ZooData.attributes,
        zoo.Zoo.Y,
        zoo.Zoo._concept_def,
        zoo.Zoo._mammal,
        zoo.Zoo._pet,
        zoo.Zoo._shellfish,
        zoo.Zoo._vertebrate,
        *zoo.ZooData.attributes,
        *(row[0] for row in data._orig_data),
        zoo.Zoo.action,
        zoo.MonsterZoo._sample_animal,
        zoo.Zoo,
        zoo.MonsterZoo,
        zoo.ZooData,
    ]


# Objects the whole interpreter shares: other code moves their counts by a few, but a
# reference lost or kept per step would move them by the number of steps.
SINGLETONS = [None, True, False, -1, 0, 1]


def refcounts():
    gc.collect()
    return [sys.getrefcount(o) for o in shared_objects()], [sys.getrefcount(o) for o in SINGLETONS]


def assert_flat(before, after):
    assert after[0] == before[0]
    assert all(abs(a - b) < 100 for a, b in zip(after[1], before[1], strict=True)), (
        before[1],
        after[1],
    )


def play(cls, complete, steps):
    env = cls("mammal", complete)
    labels = np.random.default_rng(0).integers(0, 2, steps).tolist()
    action = env.action
    for y in labels:
        action(y)
    del env, action


@pytest.mark.parametrize("cls", [zoo.Zoo, zoo.MonsterZoo])
@pytest.mark.parametrize("complete", [True, False])
def test_steps_do_not_leak(cls, complete, seeded):
    play(cls, complete, STEPS // 10)  # warm up: caches, arenas, numpy's own buffers
    counts, memory = refcounts(), rss_bytes()
    play(cls, complete, STEPS)
    assert_flat(counts, refcounts())
    assert rss_bytes() - memory < 4 * 2**20


class Hostile(zoo.Zoo):
    result = ("a", {}, 1)

    def _sample_animal(self):
        return self.result


def error_paths():
    env = zoo.Zoo("pet")
    env.action(0)
    hostile = Hostile("pet")
    data = zoo.ZooData()
    short_row = ["x"] * 13
    tuple_row = tuple(data._orig_data[0])
    for label in (2, None, "1", 0.5):
        yield lambda label=label: env.action(label), ValueError
    yield lambda: env.action([1]), TypeError
    yield lambda: env.action({}), TypeError
    for result in (("a", {}, 1), ("a",), (), iter([1]), 5, [1, 2, 3]):

        def unpack(result=result):
            hostile.result = result
            hostile._observation(0)

        yield unpack, (ValueError, TypeError)
    yield lambda: data._convert(5), TypeError
    yield lambda: data._convert(short_row), IndexError
    yield lambda: data._convert(tuple_row), TypeError
    yield lambda: zoo.Zoo("Pet"), ValueError
    yield lambda: zoo.MonsterZoo(["pet"]), ValueError
    yield lambda: env.name(1), TypeError
    yield lambda: env.name(x=1), TypeError
    yield lambda: env.action(), TypeError
    yield lambda: env.action(1, 2), TypeError
    yield lambda: env.action(1, z=1), TypeError
    yield lambda: env.action(1, y=1), TypeError
    yield lambda: zoo.Zoo(complete=False), TypeError
    yield lambda: zoo.Zoo("pet", True, 1), TypeError
    yield lambda: zoo.ZooData(1), TypeError

    def unknown_concept():
        env.concept = "nothing"
        try:
            env.action(1)
        finally:
            env.concept = "pet"

    yield unknown_concept, KeyError


def test_error_paths_do_not_leak(seeded):
    paths = list(error_paths())

    def run(rounds):
        for _ in range(rounds):
            for call, error in paths:
                try:
                    call()
                except error:
                    pass
                else:
                    raise AssertionError("expected an error")

    run(2_000)
    counts, memory = refcounts(), rss_bytes()
    run(20_000)
    assert_flat(counts, refcounts())
    assert rss_bytes() - memory < 4 * 2**20


def play_gym(monsters, complete, steps):
    gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")
    import zoolab.gym as zgym

    envs = zgym.ZooVectorEnv(64, complete=complete, monsters=monsters, max_episode_steps=7)
    env = gymnasium.make("zoo/Zoo-v0", complete=complete, monsters=monsters, repeat_flag=True)
    envs.reset(seed=0)
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    for i in range(steps):
        envs.step(rng.integers(2, size=64))
        _, _, _, truncated, _ = env.step(i % 2)
        if truncated or i % 97 == 0:
            env.reset(options={"concept": "pet" if i % 2 else "mammal"})
        if i % 1000 == 0:
            envs.reset(seed=i)
    envs.close()
    env.close()


@pytest.mark.parametrize("monsters", [False, True], ids=["Zoo", "MonsterZoo"])
@pytest.mark.parametrize("complete", [True, False])
def test_gym_steps_and_resets_do_not_leak(monsters, complete, seeded):
    steps = STEPS // 20  # each a vector step of 64 and a step of one
    play_gym(monsters, complete, steps // 10)
    counts, memory = refcounts(), rss_bytes()
    play_gym(monsters, complete, steps)
    assert_flat(counts, refcounts())
    assert rss_bytes() - memory < 4 * 2**20
