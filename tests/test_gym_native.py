"""When zoolab.gym steps a world natively, and what it reads of zoo: hostile changes to zoo
between resets, a nested call from a finaliser, and copies of the native state."""

import gc

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")

import zoo  # noqa: E402
from gym_worlds import GeneralEnv  # noqa: E402

import zoolab.gym as zgym  # noqa: E402
from zoolab import _fast  # noqa: E402

pytestmark = pytest.mark.usefixtures("seeded")


def episode(env, seed, steps=80):
    """What a seeded episode gives under fixed answers: observations, rewards, names."""
    obs, info = env.reset(seed=seed)
    out = [(obs["mask"].tolist(), obs["x"].tolist(), info["name"])]
    for i in range(steps):
        obs, reward, _, _, info = env.step((i * 7) % 3 % 2)
        out.append((obs["mask"].tolist(), obs["x"].tolist(), reward, info["name"]))
    return out


def wrapped_action(monkeypatch):
    original = zoo.Zoo.action
    monkeypatch.setattr(zoo.Zoo, "action", lambda self, y: original(self, y))


CHANGES = {
    # name: (change(monkeypatch), whether the native path still takes it)
    "a definition gains an entry": (lambda m: m.setitem(zoo.Zoo._pet, "hair", 1), True),
    "a definition loses an entry": (lambda m: m.delitem(zoo.Zoo._pet, "tail"), True),
    "a required True": (lambda m: m.setitem(zoo.Zoo._pet, "domestic", True), True),
    "a required 1.0": (lambda m: m.setitem(zoo.Zoo._pet, "domestic", 1.0), True),
    "a required 2": (lambda m: m.setitem(zoo.Zoo._pet, "domestic", 2), True),
    "a key no animal has": (lambda m: m.setitem(zoo.Zoo._pet, "wings", 1), True),
    "a required numpy 1": (lambda m: m.setitem(zoo.Zoo._pet, "tail", np.int64(1)), False),
    "another concept table": (
        lambda m: m.setattr(zoo.Zoo, "_concept_def", {"pet": zoo.Zoo._mammal}),
        False,
    ),
    "a method replaced": (wrapped_action, False),
    "Y replaced": (lambda m: m.setattr(zoo.Zoo, "Y", {0, 1, 2}), False),
    "the attribute list renamed": (
        lambda m: m.setattr(zoo.ZooData, "attributes", ["hairy", *zoo.ZooData.attributes[1:]]),
        False,
    ),
}


@pytest.mark.parametrize("monsters", [False, True], ids=["Zoo", "MonsterZoo"])
@pytest.mark.parametrize("complete", [True, False], ids=["complete", "incomplete"])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_to_zoo_is_read_at_the_next_reset(monkeypatch, change, complete, monsters):
    make, native = CHANGES[change]
    env = zgym.ZooEnv("pet", complete=complete, monsters=monsters)
    twin = GeneralEnv("pet", complete=complete, monsters=monsters)
    make(monkeypatch)
    mine, theirs = episode(env, 3), episode(twin, 3)
    assert isinstance(env._core, _fast.Batch) is native
    assert mine == theirs
    monkeypatch.undo()
    assert episode(env, 4) == episode(twin, 4)
    assert isinstance(env._core, _fast.Batch)  # native again once zoo is zoo's own


def test_a_world_with_attributes_of_its_own_takes_the_general_path():
    class Odd(zgym.ZooEnv):
        def _make(self, concept):
            world = super()._make(concept)
            world._sample_animal = lambda: ("odd", {"hair": 1})
            return world

    env = Odd("mammal")
    env.reset(seed=0)
    assert isinstance(env._core, _fast.Core)
    assert env.step(0)[4]["name"] == "odd"


def test_a_step_called_from_a_finaliser_during_a_step_is_refused():
    """Where a collection runs inside an allocation (up to 3.11), a finaliser may step the env
    in the middle of its own step: that call is refused and the step goes on whole. Where
    collections wait for the next bytecode, the finaliser steps after the step, which the
    twin then does too."""
    env = zgym.ZooVectorEnv(3, complete=False)
    twin = zgym.ZooVectorEnv(3, complete=False)
    env.reset(seed=1)
    twin.reset(seed=1)
    calls, armed = [], [False]
    zeros, ones = np.zeros(3, dtype=np.int64), np.ones(3, dtype=np.int64)

    class Nested:
        def __del__(self):
            if not armed[0]:  # collected outside this round
                return
            try:
                env.step(zeros)
                calls.append("stepped")
            except RuntimeError as err:
                calls.append(str(err))

    threshold = gc.get_threshold()
    step = env.step
    try:
        for _ in range(5):
            cycle = Nested()
            cycle.me = cycle
            del cycle
            held = [{} for _ in range(500)]  # no dict left on the free list
            gc.set_threshold(1)  # so a collection at the step's first new dict
            armed[0] = True
            done = len(calls)
            mine = step(ones)
            gc.set_threshold(*threshold)
            gc.collect()  # where the collection waited: now, still armed
            armed[0] = False
            del held
            theirs = twin.step(ones)
            assert mine[0]["x"].tolist() == theirs[0]["x"].tolist()
            assert mine[1].tolist() == theirs[1].tolist()
            if calls[done:] == ["stepped"]:
                twin.step(zeros)
    finally:
        gc.set_threshold(*threshold)
    assert calls and all(c == "stepped" or "being stepped" in c for c in calls)
    assert env.step(ones)[0]["x"].tolist() == twin.step(ones)[0]["x"].tolist()


def test_a_batch_stepped_without_the_gil_refuses_other_threads_meanwhile():
    import threading

    envs = zgym.ZooVectorEnv(1024, complete=False)  # large enough to step without the GIL
    twin = zgym.ZooVectorEnv(1024, complete=False)
    envs.reset(seed=5)
    twin.reset(seed=5)
    ones = np.ones(1024, dtype=np.int64)
    stop, seen = threading.Event(), []

    def meddle():
        while not stop.is_set():
            for call in (lambda: envs._batch.view(0), lambda: envs._batch.pending, envs.render):
                try:
                    call()
                    seen.append("ran")
                except RuntimeError as err:
                    seen.append(str(err))

    other = threading.Thread(target=meddle)
    other.start()
    try:
        for _ in range(200):
            mine, theirs = envs.step(ones), twin.step(ones)
            assert mine[0]["x"].tobytes() == theirs[0]["x"].tobytes()
    finally:
        stop.set()
        other.join()
    assert seen and set(seen) <= {"ran", "this environment is being stepped or reset already"}


def arrays_of(value):
    """Every numpy array in a step's or reset's outputs, nested dicts and tuples included."""
    if isinstance(value, np.ndarray):
        return [value]
    items = value.values() if isinstance(value, dict) else value if isinstance(value, tuple) else ()
    return [a for v in items for a in arrays_of(v)]


@pytest.mark.parametrize("flat", [False, True])
def test_outputs_kept_by_the_caller_never_change_and_dropped_ones_are_reused(flat):
    """Arrays of one step kept whole, through a view, or through a weak reference to their
    memory, keep their values while many steps go by; what the caller drops is made again."""
    import weakref

    envs = (zgym.FlatZooVectorEnv if flat else zgym.ZooVectorEnv)(512, complete=False)
    envs.reset(seed=3)
    actions = np.random.default_rng(0).integers(2, size=(30, 512))
    kept = arrays_of(envs.step(actions[0]))
    view = arrays_of(envs.step(actions[1]))[0][::3]
    watched = arrays_of(envs.step(actions[2]))[1]
    ref = weakref.ref(watched.base)
    values = [a.copy() for a in kept] + [view.copy(), watched.copy()]
    del watched
    bases = {id(a.base) for a in arrays_of(envs.step(actions[3]))}
    reused = 0
    for a in actions[4:]:
        reused += len(bases & {id(b.base) for b in arrays_of(envs.step(a))})
    assert reused > 0
    for got, want in zip([*kept, view, ref()], values, strict=True):
        assert got.tobytes() == want.tobytes() and got.flags.writeable


def threaded_run(num_threads, flat=False, n=2100):
    """A seeded run over ``num_threads``: steps, autoresets, a masked and a concept-changing
    reset, each output as bytes. 2100 ends in a part-chunk and splits unevenly among the
    threads of any count; 300 is fewer chunks than 8 threads."""
    vector = zgym.FlatZooVectorEnv if flat else zgym.ZooVectorEnv
    envs = vector(n, complete=False, max_episode_steps=7, num_threads=num_threads)
    assert envs._batch.num_threads == num_threads
    rng = np.random.default_rng(11)
    out = [envs.reset(seed=5)]
    for t in range(24):
        if t == 9:
            out.append(envs.reset(options={"reset_mask": rng.integers(2, size=n) == 1}))
        if t == 17:
            out.append(envs.reset(options={"concept": "pet"}))
        out.append(envs.step(rng.integers(2, size=n)))
    return values_of(tuple(out))


def values_of(outputs):
    """Every array of ``outputs`` as its dtype, shape and values."""
    return [(a.dtype.str, a.shape, a.tolist()) for a in arrays_of(outputs)]


@pytest.mark.parametrize(("flat", "n"), [(False, 2100), (True, 2100), (False, 300)])
def test_every_thread_count_gives_the_same_results(flat, n):
    one = threaded_run(1, flat, n)
    for threads in (2, 3, 8):
        assert threaded_run(threads, flat, n) == one, threads


def test_threads_on_fewer_cores_give_the_same_results():
    """Fewer threads than cores take one share each; as many or more take small chunks in
    turn: on one core (the workers made there too), 2 and 3 threads step as 1 does."""
    import os

    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs os.sched_setaffinity, which this system lacks")
    one = threaded_run(1)
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        got = {threads: threaded_run(threads) for threads in (2, 3)}
    finally:
        os.sched_setaffinity(0, saved)
    assert got == {2: one, 3: one}


def test_a_forked_child_steps_on_threads_of_its_own():
    """The parent's threads are not in a forked child: it makes its own, and steps on as the
    parent would."""
    import os
    import pickle
    import select
    import time
    import warnings

    envs = zgym.ZooVectorEnv(2048, max_episode_steps=3, num_threads=4)
    envs.reset(seed=1)
    envs.step(np.ones(2048, dtype=np.int64))  # the threads started
    twin = pickle.loads(pickle.dumps(envs))
    actions = np.random.default_rng(2).integers(2, size=(6, 2048))
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forked with threads running
        pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.write(write, pickle.dumps(values_of(tuple(envs.step(a) for a in actions))))
        finally:
            os._exit(0)
    os.close(write)
    got, deadline = b"", time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            if select.select([read], [], [], 1.0)[0]:
                chunk = os.read(read, 1 << 20)
                if not chunk:
                    break
                got += chunk
    finally:
        os.close(read)
        if os.waitpid(pid, os.WNOHANG)[0] == 0:  # not ended by the deadline
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    want = values_of(tuple(twin.step(a) for a in actions))
    assert pickle.loads(got) == want
    assert values_of(tuple(envs.step(a) for a in actions)) == want  # and the parent on its own


@pytest.mark.parametrize("n", [1000, 2])
def test_a_batch_steps_only_once_every_environment_was_reset(n):
    """Before a full reset, and in a copy made before one, a step is refused; a masked reset
    cannot come first; a copy made after one steps as the original."""
    import copy

    envs = zgym.ZooVectorEnv(n, num_threads=4)
    batch, actions = envs._batch, np.ones(n, dtype=np.int64)
    for stepped in (batch, copy.deepcopy(batch)):
        with pytest.raises(RuntimeError, match=r"call reset\(\) before step\(\)"):
            stepped.step(actions)
    with pytest.raises(RuntimeError, match="without reset_mask first"):
        envs.reset(options={"reset_mask": np.arange(n) % 2 == 0})
    envs.reset(seed=3)
    twin = copy.deepcopy(batch)
    assert values_of(twin.step(actions)) == values_of(batch.step(actions))
