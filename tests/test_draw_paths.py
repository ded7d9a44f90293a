"""The draws made on numpy's bit generator directly, against the same draws called.

While zoo.np leads to the genuine choice() and random() of an exact RandomState, the module
draws on that generator itself; numpy behind a thin proxy, a subclass, or a generator whose
lock is held elsewhere means ordinary calls. Both must give the same values, types and
generator states, and the same as the model.
"""

import hashlib
import threading
import types

import model
import numpy as np
import pytest
import zoo
from twins import same, same_state, thin_numpy

MODES = [("Zoo", True), ("Zoo", False), ("MonsterZoo", True), ("MonsterZoo", False)]


def run(ns, cls, complete, steps, seed=3):
    """A digest of every step's reward, shown map (with value types) and name."""
    labels = np.random.RandomState(seed).randint(0, 2, steps).tolist()
    env = getattr(ns, cls)("mammal", complete)
    digest = hashlib.sha256()
    for y in labels:
        r, x = env.action(y)
        digest.update(
            repr((r, [(k, type(v).__name__, v) for k, v in x.items()], env.name())).encode()
        )
    return digest.hexdigest()


def seeded_run(ns, cls, complete, steps):
    np.random.seed(12345)
    return run(ns, cls, complete, steps), np.random.get_state()


@pytest.mark.parametrize("steps", [10**4, pytest.param(10**5, marks=pytest.mark.slow)])
@pytest.mark.parametrize("cls, complete", MODES)
def test_long_runs_agree_on_both_paths(cls, complete, steps, seeded, monkeypatch):
    native = seeded_run(zoo, cls, complete, steps)
    monkeypatch.setattr(zoo, "np", thin_numpy())
    called = seeded_run(zoo, cls, complete, steps)
    assert native[0] == called[0]
    assert same_state(native[1], called[1])


def plain(state):
    """A generator state as plain values, comparable with ==."""
    if isinstance(state, dict):
        return {k: plain(v) for k, v in state.items()}
    return state.tolist() if isinstance(state, np.ndarray) else state


def twin_runs(make_random, cls, complete, steps=300):
    """The module and the model each drawing through a fresh make_random() behind np."""
    results = []
    for ns in (zoo, model):
        random = make_random()
        saved = ns.np
        ns.np = types.SimpleNamespace(random=random)
        try:
            results.append((run(ns, cls, complete, steps), plain(random.get_state(legacy=False))))
        finally:
            ns.np = saved
    return results


class SubState(np.random.RandomState):
    pass


PRIVATE = {
    "RandomState": lambda: np.random.RandomState(7),
    "RandomState subclass": lambda: SubState(7),
    "RandomState on PCG64": lambda: np.random.RandomState(np.random.PCG64(7)),
}


@pytest.mark.parametrize("make_random", list(PRIVATE.values()), ids=list(PRIVATE))
@pytest.mark.parametrize("cls, complete", MODES)
def test_private_random_state_behind_np(make_random, cls, complete, seeded):
    before = np.random.get_state()
    (got, got_state), (want, want_state) = twin_runs(make_random, cls, complete)
    assert got == want and got_state == want_state
    assert same_state(before, np.random.get_state())


def test_private_random_state_methods_in_a_module(seeded):
    """np.random a module whose choice and random are another RandomState's own methods."""
    outcomes = []
    for ns in (zoo, model):
        private = np.random.RandomState(11)
        fake = types.ModuleType("numpy")
        fake.random = types.ModuleType("numpy.random")
        fake.random.choice, fake.random.random = private.choice, private.random
        saved = ns.np
        ns.np = fake
        try:
            outcomes.append((run(ns, "MonsterZoo", False, 300), private.get_state()[1].tobytes()))
        finally:
            ns.np = saved
    assert outcomes[0] == outcomes[1]


@pytest.fixture
def restore_bit_generator():
    original = np.random.get_bit_generator()
    state = np.random.get_state()
    yield original
    np.random.set_bit_generator(original)
    np.random.set_state(state)


@pytest.mark.parametrize("cls, complete", MODES)
def test_set_bit_generator_and_back(cls, complete, restore_bit_generator):
    outcomes = []
    for ns in (zoo, model):
        np.random.set_bit_generator(np.random.PCG64(21))
        on_pcg = run(ns, cls, complete, 300)
        pcg_state = plain(np.random.get_bit_generator().state)
        np.random.set_bit_generator(restore_bit_generator)
        np.random.seed(5)
        back = run(ns, cls, complete, 300)
        outcomes.append((on_pcg, pcg_state, back, np.random.get_state()))
    (a, a_pcg, a_back, a_state), (b, b_pcg, b_back, b_state) = outcomes
    assert a == b and a_pcg == b_pcg and a_back == b_back
    assert same_state(a_state, b_state)


@pytest.mark.parametrize("cls, complete", MODES)
def test_lock_held_elsewhere_means_the_call(cls, complete, seeded):
    """A step while another thread holds the generator's lock waits for it, as the call does."""
    outcomes = []
    for ns in (zoo, model):
        np.random.seed(9)
        lock = np.random.mtrand._rand._bit_generator.lock
        env = getattr(ns, cls)("pet", complete)
        taken, stepped = threading.Event(), threading.Event()

        def hold(lock, taken, stepped):
            with lock:
                taken.set()
                stepped.wait(0.05)  # the step below waits for the lock meanwhile

        holder = threading.Thread(target=hold, args=(lock, taken, stepped))
        holder.start()
        taken.wait()
        r, x = env.action(1)
        stepped.set()
        holder.join()
        outcomes.append((r, dict(x), env.name(), np.random.get_state()))
    assert same(outcomes[0][:3], outcomes[1][:3])
    assert same_state(outcomes[0][3], outcomes[1][3])


def test_steps_beside_threads_drawing_large_arrays(seeded):
    """Other threads draw arrays of 10**6 (numpy lets the GIL go meanwhile) while steps run."""
    errors, drawn = [], []

    def draw_arrays():
        try:
            for _ in range(10):
                drawn.append(len(np.random.random(10**6)))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    names = {row[0] for row in zoo.ZooData()._orig_data}
    for cls, complete in MODES:
        drawers = [threading.Thread(target=draw_arrays) for _ in range(2)]
        for t in drawers:
            t.start()
        env = getattr(zoo, cls)("vertebrate", complete)
        steps = 0
        while steps < 200 or any(t.is_alive() for t in drawers):
            r, x = env.action(steps & 1)
            assert r in (0, -1) and x is env._last_x
            assert all(v == 0 or v == 1 for v in x.values())
            assert cls == "MonsterZoo" or env.name() in names
            steps += 1
        for t in drawers:
            t.join()
    if errors:
        raise errors[0]
    assert drawn == [10**6] * 80


def lock_free_elsewhere():
    """Whether another thread could take the global generator's lock right now."""
    lock = np.random.mtrand._rand._bit_generator.lock
    taken = []

    def probe():
        got = lock.acquire(blocking=False)
        taken.append(got)
        if got:
            lock.release()

    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
    return taken[0]


def probe_and_draw(probes):
    probes.append(lock_free_elsewhere())
    np.random.random()


def probing_complete(ns, probes):
    class Env(ns.Zoo):
        @property
        def complete(self):
            probe_and_draw(probes)
            return self._complete

        @complete.setter
        def complete(self, value):
            self._complete = value

    return Env("mammal", False)


def probing_data(ns, probes, where):
    class Data(ns.ZooData):
        if where == "_convert":

            def _convert(self, sample):
                probe_and_draw(probes)
                return super()._convert(sample)
        else:

            @property
            def attributes(self):
                probe_and_draw(probes)
                return ns.ZooData.attributes

    env = ns.Zoo("mammal", False)
    env._orig_data = Data()
    return env


@pytest.mark.parametrize(
    "make",
    [
        probing_complete,
        lambda ns, probes: probing_data(ns, probes, "_convert"),
        lambda ns, probes: probing_data(ns, probes, "attributes"),
    ],
    ids=["complete read", "_convert overridden", "attributes read"],
)
def test_code_between_the_animal_and_its_hiding_runs_without_the_lock(make, seeded):
    """Code run between an animal's draw and its hiding draws finds the lock free, and what
    it draws lands where the model's would."""
    outcomes = []
    for ns in (zoo, model):
        np.random.seed(4)
        probes = []
        env = make(ns, probes)
        shown = [env.action(y) for y in (0, 1, 0, 1, 1, 0)]
        assert probes and all(probes)
        outcomes.append((shown, env.name(), np.random.get_state()))
    assert same(outcomes[0][:2], outcomes[1][:2])
    assert same_state(outcomes[0][2], outcomes[1][2])


def choice_that_completes(env, at):
    """np.random.choice, which once armed makes `env` complete at its `at`-th call."""
    calls = []

    def choice(population):
        if choice.armed:
            calls.append(population)
            if len(calls) == at:
                env.complete = True
        return np.random.choice(population)

    choice.armed = False
    return choice


@pytest.mark.parametrize("at", [1, 8, 16])
def test_a_monster_draw_that_makes_the_environment_complete(at, seeded, monkeypatch):
    """A called choice() that sets `complete` while a monster is drawn, after steps that
    drew through the genuine random(): the monster is then shown whole, as the model
    shows it."""
    outcomes = []
    for ns in (zoo, model):
        np.random.seed(5)
        env = ns.MonsterZoo("mammal", False)
        choice = choice_that_completes(env, at)
        fake = types.ModuleType("numpy")
        fake.random = types.ModuleType("numpy.random")
        fake.random.choice, fake.random.random = choice, np.random.random
        monkeypatch.setattr(ns, "np", fake)
        shown = [dict(env._observation(0)) for _ in range(3)]
        choice.armed = True
        shown.append(dict(env._observation(0)))
        outcomes.append((shown, env.name(), np.random.get_state()))
        monkeypatch.undo()
    assert len(outcomes[0][0][-1]) == 21
    assert same(outcomes[0][:2], outcomes[1][:2])
    assert same_state(outcomes[0][2], outcomes[1][2])
