"""The compiled module and the plain-Python model, driven side by side.

Every operation runs twice from the same generator state, once on the module
and once on the model; results (with their exact types), identity facts,
exception texts and the generator state afterwards must agree.
"""

import copy

import model
import numpy as np
import zoo
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    Bundle,
    RuleBasedStateMachine,
    initialize,
    multiple,
    rule,
    run_state_machine_as_test,
)
from twins import outcome, same, same_state

CONCEPTS = ["shellfish", "mammal", "vertebrate", "pet"]
COMPLETE = [True, False, 0, None, 1]
LABELS = [0, 1, True, False, 0.0, 1.0]
REFUSED = [2, -1, None, "1", [0]]
REWARDS = [-1, -1.0, 0, None, "-1"]
VALUES = [0, 1, True, 1.0, 2]


def twin(on_module, on_model, compare_values=True):
    """Run both sides from one generator state; check the state and the outcome agree."""
    saved = np.random.get_state()
    got = outcome(on_module)
    after = np.random.get_state()
    np.random.set_state(saved)
    want = outcome(on_model)
    assert same_state(after, np.random.get_state())
    assert got[0] == want[0], (got, want)
    if got[0] == "raised":
        assert got[1:] == want[1:]
    elif compare_values:
        assert same(got[1], want[1]), (got[1], want[1])
    return got, want


class Pair:
    def __init__(self, mod, mdl):
        self.mod = mod
        self.mdl = mdl

    def __repr__(self):
        return f"Pair({type(self.mod).__name__}, {self.mod.concept!r})"


def same_env(pair):
    m, p = pair.mod, pair.mdl
    assert list(vars(m)) == list(vars(p))
    assert same(m._last_x, p._last_x)
    assert same(m._last_name, p._last_name)
    assert m.attributes is zoo.ZooData.attributes


def make_row(kind, pos, extra):
    row = copy.copy(model.ZooData()._orig_data[pos])
    if kind == "legs":
        row[13] = extra
    elif kind == "length":
        row = (row + [1, 1])[:extra]
    elif kind == "tuple":
        row = tuple(row)
    elif kind == "int":
        row = 7
    elif kind == "str":
        row = "abcdefghijklmnopqr"
    return row


POSITIONS = st.integers(0, 100)
ROWS = st.one_of(
    st.tuples(st.just("real"), POSITIONS, st.none()),
    st.tuples(st.just("legs"), POSITIONS, st.sampled_from([3, 4.0, "x", 8, 0])),
    st.tuples(st.just("length"), POSITIONS, st.sampled_from([10, 17, 19])),
    st.tuples(st.sampled_from(["tuple", "int", "str"]), POSITIONS, st.none()),
)


class Twins(RuleBasedStateMachine):
    envs = Bundle("envs")

    @initialize(seed=st.integers(0, 2**32 - 1))
    def seed(self, seed):
        np.random.seed(seed)

    @rule(
        target=envs,
        cls=st.sampled_from(["Zoo", "MonsterZoo"]),
        concept=st.sampled_from(CONCEPTS * 3 + ["unicorn", "Pet", None]),
        complete=st.sampled_from(COMPLETE),
        by_keyword=st.booleans(),
    )
    def build(self, cls, concept, complete, by_keyword):
        def make(ns):
            kind = getattr(ns, cls)
            if by_keyword:
                return lambda: kind(concept=concept, complete=complete)
            return lambda: kind(concept, complete)

        got, want = twin(make(zoo), make(model), compare_values=False)
        if got[0] == "raised":
            return multiple()
        pair = Pair(got[1], want[1])
        assert pair.mod.concept is concept and pair.mod.complete is complete
        assert pair.mod.concepts == CONCEPTS
        same_env(pair)
        return pair

    def step(self, pair, call):
        """Run call(env) on both sides and compare what the caller can see afterwards."""
        before = (pair.mod._last_x, pair.mdl._last_x)
        got, want = twin(lambda: call(pair.mod), lambda: call(pair.mdl))
        if got[0] == "ok":
            shown = [got[1], want[1]]
            if isinstance(shown[0], tuple):
                shown = [r[1] for r in shown]
            assert (shown[0] is before[0]) == (shown[1] is before[1])
            assert (shown[0] is pair.mod._last_x) == (shown[1] is pair.mdl._last_x)
        else:
            assert pair.mod._last_x is before[0] and pair.mdl._last_x is before[1]
        same_env(pair)

    @rule(
        pair=envs,
        ys=st.lists(st.sampled_from(LABELS * 3 + REFUSED), min_size=1, max_size=12),
        by_keyword=st.booleans(),
    )
    def act(self, pair, ys, by_keyword):
        for y in ys:  # self.step() calls the lambdas at once
            if by_keyword:
                self.step(pair, lambda env: env.action(y=y))  # noqa: B023
            else:
                self.step(pair, lambda env: env.action(y))  # noqa: B023

    @rule(pair=envs, r=st.sampled_from(REWARDS))
    def observe(self, pair, r):
        self.step(pair, lambda env: env._observation(r))

    @rule(pair=envs)
    def name(self, pair):
        self.step(pair, lambda env: env.name())

    @rule()
    def sample(self):
        twin(lambda: zoo.ZooData().sample(), lambda: model.ZooData().sample())

    @rule(spec=ROWS, by_keyword=st.booleans())
    def convert(self, spec, by_keyword):
        def conv(ns):
            row = make_row(*spec)
            data = ns.ZooData()
            if by_keyword:
                return lambda: data._convert(sample=row)
            return lambda: data._convert(row)

        twin(conv(zoo), conv(model))

    @rule(pair=envs, index=st.integers(0, 20))
    def delete_shown_key(self, pair, index):
        for env in (pair.mod, pair.mdl):
            if isinstance(env._last_x, dict) and env._last_x:
                del env._last_x[list(env._last_x)[index % len(env._last_x)]]
        same_env(pair)

    @rule(pair=envs, index=st.integers(0, 20), value=st.sampled_from(VALUES))
    def set_shown_value(self, pair, index, value):
        for env in (pair.mod, pair.mdl):
            if isinstance(env._last_x, dict) and env._last_x:
                env._last_x[list(env._last_x)[index % len(env._last_x)]] = value
        same_env(pair)

    @rule(pair=envs)
    def clear_shown(self, pair):
        for env in (pair.mod, pair.mdl):
            if isinstance(env._last_x, dict):
                env._last_x.clear()

    @rule(pair=envs, concept=st.sampled_from(CONCEPTS + ["unicorn"]))
    def rebind_concept(self, pair, concept):
        pair.mod.concept = pair.mdl.concept = concept

    @rule(pair=envs, complete=st.sampled_from(COMPLETE))
    def set_complete(self, pair, complete):
        pair.mod.complete = pair.mdl.complete = complete

    @rule()
    def draw_elsewhere(self):
        np.random.random()


TWIN_SETTINGS = settings(
    max_examples=200,
    stateful_step_count=40,
    deadline=None,
    database=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow],
)


def test_module_and_model_agree_step_by_step(draw_path, seeded):
    run_state_machine_as_test(Twins, settings=TWIN_SETTINGS)


def test_class_level_data_agree():
    assert same(zoo.ZooData()._orig_data, model.ZooData()._orig_data)
    assert same(zoo.ZooData.attributes, model.ZooData.attributes)
    for name in ["Y", "_vertebrate", "_shellfish", "_pet", "_mammal", "_concept_def"]:
        assert same(getattr(zoo.Zoo, name), getattr(model.Zoo, name)), name
    for concept, definition in zoo.Zoo._concept_def.items():
        assert definition is getattr(zoo.Zoo, "_" + concept)
