"""zoolab.gym's two paths driven side by side through random sequences: each pair of twins is
an environment of zoolab.gym (stepped natively for zoo's built-in worlds) and one of
gym_worlds.py (the general path, zoo's own action every step), made with the same arguments:
a vector env, a flat one, a single env and a flat one.

Every rule runs on both twins. What they return (values with their exact types, arrays with
their dtypes, shapes and bytes, errors by type and text), their generators' states, what
each shows, what it renders and which path the native twin is on must agree after every rule.
Changes to zoo's classes are made by one rule only, change_then_reset, which resets every
twin right after the change: the native path reads zoo's definitions at a reset and the
general path at every step, so a step between the two would differ by design. Whatever was
changed is put back at the end of every example, and again at the end of each test.

Budgets:

    python -m pytest tests/test_gym_fuzz.py               # FUZZ_EXAMPLES, derandomised
    python -m pytest tests/test_gym_fuzz.py --run-slow    # also LONG_EXAMPLES, derandomised
    ZOO_GYM_FUZZ_EXAMPLES=5000 python -m pytest tests/test_gym_fuzz.py   # that many, random
    ZOO_GYM_FUZZ_STEPS=100 ...                            # longer sequences (default FUZZ_STEPS)

The disagreements it found are each a test of its own at the end.
"""

import copy
import gc
import importlib
import pickle
import re

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")
cloudpickle = pytest.importorskip("cloudpickle", reason="needs cloudpickle (gymnasium's)")

import twins  # noqa: E402
import zoo  # noqa: E402
from gym_worlds import (  # noqa: E402
    GeneralEnv,
    GeneralFlatEnv,
    GeneralFlatVectorEnv,
    GeneralVectorEnv,
)
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (  # noqa: E402
    RuleBasedStateMachine,
    initialize,
    invariant,
    rule,
    run_state_machine_as_test,
)
from twins import same_state  # noqa: E402

import zoolab.gym as zgym  # noqa: E402
from zoolab import _fast  # noqa: E402

FUZZ_EXAMPLES = 90
FUZZ_STEPS = 30
LONG_EXAMPLES = 500
MAX_PAIRS = 3


# The native twin's class by name, looked up when a pair is made: a test may have reloaded
# zoolab.gym, and pickle finds a class by its module's name.
KINDS = {
    "vector": ("ZooVectorEnv", GeneralVectorEnv),
    "flat vector": ("FlatZooVectorEnv", GeneralFlatVectorEnv),
    "env": ("ZooEnv", GeneralEnv),
    "flat env": ("FlatZooEnv", GeneralFlatEnv),
}
ATTRIBUTES = list(zoo.ZooData.attributes)
BUILT_IN = list(zoo.Zoo._concept_def)
MISSING = object()


# ---- zoo as defined, and put back ---------------------------------------------------------

# What the native step depends on, by identity; __getattr__ is missing until a rule adds one.
WATCHED = [
    (
        zoo.Zoo,
        ("__init__", "action", "_observation", "_sample_animal", "name", "Y", "_concept_def"),
    ),
    (zoo.Zoo, ("__getattr__", "_vertebrate", "_shellfish", "_pet", "_mammal")),
    (zoo.MonsterZoo, ("_sample_animal", "__getattr__")),
    (zoo.ZooData, ("__init__", "_convert", "sample", "attributes")),
]


class Snapshot:
    """zoo's classes as they are now: which objects they hold, and what those hold."""

    def __init__(self):
        self.held = [
            (cls, name, vars(cls).get(name, MISSING)) for cls, names in WATCHED for name in names
        ]
        concepts = zoo.Zoo._concept_def
        self.contents = [(concepts, list(concepts.items())), (zoo.Zoo.Y, set(zoo.Zoo.Y))]
        self.contents += [(d, list(d.items())) for d in concepts.values()]
        self.contents.append((zoo.ZooData.attributes, list(zoo.ZooData.attributes)))

    def restore(self):
        for cls, name, value in self.held:
            if value is MISSING:
                if name in vars(cls):
                    delattr(cls, name)
            elif vars(cls).get(name, MISSING) is not value:
                setattr(cls, name, value)
        for obj, items in self.contents:
            if isinstance(obj, list):
                obj[:] = items
            elif isinstance(obj, set):
                obj.clear()
                obj.update(items)
            elif list(obj.items()) != items:
                obj.clear()
                obj.update(items)

    def holds(self):
        """zoo's classes are as they were when this snapshot was taken."""
        now = Snapshot()
        return all(a[2] is b[2] for a, b in zip(self.held, now.held, strict=True)) and all(
            a[0] is b[0] and a[1] == b[1] for a, b in zip(self.contents, now.contents, strict=True)
        )


AS_DEFINED = Snapshot()


@pytest.fixture
def pristine_zoo():
    """zoo's classes put back as they were defined after the test, whatever it did."""
    yield
    AS_DEFINED.restore()
    assert AS_DEFINED.holds()


def concepts():
    return list(zoo.Zoo._concept_def)


def native_expected(concept):
    """Whether the native twin steps ``concept`` natively now: not once a class holds another
    object, nor for a definition holding a value that is no int, bool or float (any of those
    it reads; what no observation can hold makes the concept one that no animal is in)."""
    for cls, name, value in AS_DEFINED.held:
        if vars(cls).get(name, MISSING) is not value:
            return False
    definition = zoo.Zoo._concept_def[concept]
    return all(type(v) in (int, bool, float) for v in definition.values())


def wrapped(original):
    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    return wrapper


def refuse(self, name):
    raise AttributeError(name)


WRAPPABLE = [
    (zoo.Zoo, "action"),
    (zoo.Zoo, "_observation"),
    (zoo.Zoo, "_sample_animal"),
    (zoo.Zoo, "name"),
    (zoo.Zoo, "__init__"),
    (zoo.MonsterZoo, "_sample_animal"),
    (zoo.ZooData, "sample"),
    (zoo.ZooData, "_convert"),
    (zoo.ZooData, "__init__"),
]
# Without 0 or 1 zoo refuses every reset's first action.
NEW_Y = [{0, 1, 2}, frozenset({0, 1}), {0, 1}, {True, False}, {1}, {0}]
DEFINITION_VALUES = [0, 1, 2, 1.0, True, False, np.int64(1)]


def change(what):
    """Makes one change to zoo's classes, as a user may between two resets."""
    kind = what[0]
    if kind == "define":
        _, k, attribute, value = what
        definition = zoo.Zoo._concept_def[concepts()[k % len(concepts())]]
        definition[attribute] = value
    elif kind == "undefine":
        _, k, j = what
        definition = zoo.Zoo._concept_def[concepts()[k % len(concepts())]]
        if definition:
            del definition[list(definition)[j % len(definition)]]
    elif kind == "Y":
        zoo.Zoo.Y = set(NEW_Y[what[1]]) if type(NEW_Y[what[1]]) is set else NEW_Y[what[1]]
    elif kind == "wrap":
        cls, name = WRAPPABLE[what[1]]
        setattr(cls, name, wrapped(vars(cls)[name]))
    elif kind == "getattr":
        (zoo.MonsterZoo if what[1] else zoo.Zoo).__getattr__ = refuse
    elif kind == "copy definitions":
        zoo.Zoo._concept_def = dict(zoo.Zoo._concept_def)
    elif kind == "new concept":
        zoo.Zoo._concept_def["small"] = {"catsize": 0, "domestic": what[1] % 2}
    elif kind == "copy attributes":
        zoo.ZooData.attributes = list(zoo.ZooData.attributes)
    elif kind == "restore":
        AS_DEFINED.restore()
    else:
        raise AssertionError(what)


# ---- what is compared ---------------------------------------------------------------------


def text_of(error):
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", str(error))


def picture(value, vector=False, unordered=False):
    """value as a comparable structure: exact types, dtypes, shapes and bytes all the way down.
    A vector env's merged attributes come in no promised order (``unordered``)."""
    t = type(value)
    if t in (tuple, list):
        return (t.__name__, [picture(v, vector) for v in value])
    if t is dict:
        items = [(k, picture(v, vector, vector and k == "attributes")) for k, v in value.items()]
        return ("dict", sorted(items, key=lambda kv: kv[0]) if unordered else items)
    if t is np.ndarray:
        if value.dtype == object:
            body = [picture(v) for v in value.ravel().tolist()]
        else:
            body = value.tobytes()
        return ("ndarray", value.dtype.str, value.shape, value.flags.writeable, body)
    if t is float:
        return ("float", value.hex())
    return (t.__qualname__, text_of(repr(value)))


def outcome(fn, vector=False):
    try:
        return ("ok", picture(fn(), vector))
    except Exception as e:  # every failure is part of what is compared
        return ("raised", type(e).__qualname__, text_of(e))


def state_of(env, vector, started):
    """What an environment holds that the next steps depend on, on either path."""
    state = {"concept": picture(env.concept), "np_random": None}
    if vector:
        batch = env._batch
        n = env.num_envs
        if batch is not None:
            state["views"] = [picture(batch.view(i)[:3]) for i in range(n)]
            generators = [batch.generator_state(i) for i in range(n)]
            state["pending"] = batch.pending  # the next step resets some environment
        else:
            state["pending"] = bool(env._started and env._any_autoreset)
            state["views"] = [picture(e._view()) for e in env.envs]
            generators = [e.generator.get_state() for e in env.envs]
            randoms = [e._np_random for e in env.envs]
            if all(r is not None for r in randoms):
                state["np_random"] = [r.bit_generator.state for r in randoms]
    else:
        state["views"] = picture(env._view())
        generators = env.generator.get_state()
        state["np_random"] = env._np_random and env._np_random.bit_generator.state
        state["np_random_seed"] = env._np_random_seed
    # Before its first reset an environment's generator is none of the episode's.
    state["generators"] = picture(generators) if started else None
    return state


def native_path(env, vector):
    return env._batch is not None if vector else isinstance(env._core, _fast.Batch)


# ---- the twins ----------------------------------------------------------------------------


class Pair:
    """A native and a general-path environment made with the same arguments."""

    def __init__(self, kind, args):
        self.kind, self.args = kind, args
        self.vector = "vector" in kind
        self.num_envs = args.get("num_envs", 1)
        name, general = KINDS[kind]
        native = getattr(importlib.import_module("zoolab.gym"), name)
        self.sides = [native(**args), general(**args)]
        self.started = False  # reset once: every environment's np_random seeded
        # A reset after a change to zoo failed: until one succeeds the native twin steps the
        # world read before the change, the general one zoo as it is now.
        self.stale = False

    def __repr__(self):
        return f"Pair({self.kind!r}, {self.args!r})"

    def state(self, side):
        return state_of(self.sides[side], self.vector, self.started)

    def both(self, fn):
        """fn run on each twin; what each gave, which must agree."""
        got = [outcome(lambda env=env: fn(env), self.vector) for env in self.sides]
        assert got[0] == got[1], f"{self}: native {got[0]!r}\ngeneral {got[1]!r}"
        return got[0]


def single_action(form, bit):
    return {
        "int": int,
        "bool": bool,
        "int64": np.int64,
        "int8": np.int8,
        "uint64": np.uint64,
        "bool_": np.bool_,
        "0-d": np.array,
        "0-d bool": lambda b: np.array(bool(b)),
    }[form](bit)


def vector_actions(form, bits):
    """One way of giving one action per environment, made anew for each twin."""
    if form == "int64":
        return np.array(bits, dtype=np.int64)
    if form == "bool":
        return np.array(bits, dtype=np.bool_)
    if form in ("uint8", "int8", "int32", "uint64"):
        return np.array(bits, dtype=form)
    if form == "strided":
        return np.repeat(np.array(bits, dtype=np.int64), 2)[::2]
    if form == "read-only":
        a = np.array(bits, dtype=np.int64)
        a.flags.writeable = False
        return a
    if form == "object":
        return np.array(bits, dtype=object)
    if form == "list":
        return list(bits)
    if form == "bools":
        return [bool(b) for b in bits]
    if form == "tuple":
        return tuple(bits)
    if form == "numpy ints":
        return [np.int64(b) for b in bits]
    if form == "0-d arrays":
        return [np.array(b) for b in bits]
    if form == "iterator":
        return iter(bits)
    raise AssertionError(form)


SINGLE_FORMS = ["int", "bool", "int64", "int8", "uint64", "bool_", "0-d", "0-d bool"]
VECTOR_FORMS = [
    "int64",
    "bool",
    "uint8",
    "int8",
    "int32",
    "uint64",
    "strided",
    "read-only",
    "object",
    "list",
    "bools",
    "tuple",
    "numpy ints",
    "0-d arrays",
    "iterator",
]


def bad_single(k):
    return [2, -1, 0.5, 1.0, "1", None, [1], np.array([1]), np.float64(0.0), np.int64(2)][k % 10]


def bad_vector(k, n):
    return [
        lambda: [2] * n,
        lambda: [0] * (n - 1) + [-1],
        lambda: np.full(n, 0.5),
        lambda: np.zeros(n, dtype=np.float64),
        lambda: [0] * (n + 1),
        lambda: [1] * (n - 1),
        lambda: "0" * n,
        lambda: ["1"] * n,
        lambda: np.zeros((n, 1), dtype=np.int64),
        lambda: None,
        lambda: 1,
        lambda: np.array(["0"] * n),
        lambda: [None] * n,
        lambda: np.full(n, 2, dtype=np.int64),
        lambda: np.full(n, -1, dtype=np.int8),
        lambda: [0.0] * n,
        lambda: np.zeros(n, dtype=np.float32),
    ][k % 17]()


def seed_of(spec, pair):
    """The seed argument of ``spec`` for ``pair``. A pair never reset gets an int wherever
    ``spec`` says None: an unseeded first reset draws from the operating system, so that the
    twins would differ by design."""
    kind, k = spec
    n = pair.num_envs
    seed = {
        "none": None,
        "int": k,
        "big": 2**64 + k,
        "numpy": np.int64(k),
        "negative": -1 - k,
        "negative numpy": np.int64(-1 - k),
        "bools": [bool((k >> i) & 1) for i in range(n)],
        "float": float(k),
        "list": [None if (k >> i) & 1 else 7 * k + i for i in range(n)],
        "ints": [k + 3 * i for i in range(n)],
        "long list": [k] * (n + 1),
        "bad list": [k] * (n - 1) + [-1],
    }[kind]
    if not pair.started:
        if seed is None:
            seed = k
        elif isinstance(seed, list):
            seed = [k + i if s is None else s for i, s in enumerate(seed)]
    return seed


def options_of(spec, pair):
    kind, k = spec
    if kind == "none":
        return None
    if kind == "concept":
        names = concepts()
        return {"concept": names[k % len(names)]}
    if kind == "unknown":
        return {"concept": ["unicorn", "Mammal", 3, None][k % 4]}
    n = pair.num_envs
    mask = np.array([(k >> i) & 1 for i in range(n)], dtype=np.bool_)
    if kind == "mask":
        return {"reset_mask": mask}
    if kind == "mask concept":
        return {"reset_mask": mask, "concept": concepts()[k % 3]}
    if kind == "bad mask":
        return {"reset_mask": [mask.tolist(), mask.astype(np.int8), mask[:-1], mask[:0]][k % 4]}
    return {"other": k}


# ---- strategies ---------------------------------------------------------------------------

IDX = st.integers(0, 9)


@st.composite
def pair_specs(draw):
    kind = draw(st.sampled_from(list(KINDS)))
    args = {
        "concept": draw(st.integers(0, 9)),  # an index into the concepts known when made
        "complete": draw(st.sampled_from([True, False, 0, 1])),
        "monsters": draw(st.booleans()),
        "repeat_flag": draw(st.booleans()),
        "render_mode": draw(st.sampled_from([None, "ansi", "rgb_array"])),
    }
    if draw(st.booleans()):
        chosen = draw(st.permutations(zgym.INFOS))[: draw(st.integers(0, len(zgym.INFOS)))]
        args["infos"] = draw(st.sampled_from([tuple, list]))(chosen)
    if "vector" in kind:
        args["num_envs"] = draw(st.integers(1, 5))
        args["max_episode_steps"] = draw(st.sampled_from([None, 1, 2, 3, 4, 5, 6]))
        if draw(st.booleans()):  # more threads than a batch this small has chunks
            args["num_threads"] = draw(st.integers(1, 6))
    return kind, args


SEEDS = st.tuples(
    st.sampled_from(
        [
            "none",
            "none",
            "int",
            "int",
            "big",
            "numpy",
            "negative",
            "negative numpy",
            "bools",
            "float",
            "list",
            "ints",
            "long list",
            "bad list",
        ]
    ),
    st.integers(0, 2**32),
)
OPTIONS = st.tuples(
    st.sampled_from(
        ["none", "none", "none", "concept", "concept", "unknown", "other", "mask", "mask"]
        + ["mask concept", "bad mask"]
    ),
    st.integers(0, 9),
)
CHANGES = st.one_of(
    st.tuples(
        st.just("define"),
        IDX,
        st.sampled_from(ATTRIBUTES + ["wings"]),
        st.sampled_from(DEFINITION_VALUES),
    ),
    st.tuples(st.just("undefine"), IDX, IDX),
    st.tuples(st.just("Y"), st.integers(0, len(NEW_Y) - 1)),
    st.tuples(st.just("wrap"), st.integers(0, len(WRAPPABLE) - 1)),
    st.tuples(st.just("getattr"), st.booleans()),
    st.tuples(st.just("copy definitions")),
    st.tuples(st.just("new concept"), IDX),
    st.tuples(st.just("copy attributes")),
    st.tuples(st.just("restore")),
    st.tuples(st.just("restore")),
)
COPIES = {
    "pickle": lambda env: pickle.loads(pickle.dumps(env)),
    "deepcopy": copy.deepcopy,
    "cloudpickle": lambda env: cloudpickle.loads(cloudpickle.dumps(env)),
}


# ---- the machine --------------------------------------------------------------------------


class Twins(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.pairs = []
        self.numpy_state = np.random.get_state()

    def teardown(self):
        self.pairs.clear()
        AS_DEFINED.restore()
        gc.collect()
        # Neither path draws from numpy's global generator, or seeds it.
        assert same_state(np.random.get_state(), self.numpy_state)

    def pair(self, i):
        return self.pairs[i % len(self.pairs)]

    def fresh(self, i):
        """Pair i, or None while it is stale."""
        pair = self.pair(i)
        return None if pair.stale else pair

    def make(self, spec, seed, reset):
        """A new pair, reset with ``seed`` unless ``reset`` is 0."""
        kind, args = spec
        args = dict(args)
        names = concepts()
        args["concept"] = names[args["concept"] % len(names)]
        pair = Pair(kind, args)
        names = ["observation_space", "action_space"]
        if pair.vector:
            names += ["single_observation_space", "single_action_space"]
        for name in names:
            native, general = (getattr(env, name) for env in pair.sides)
            assert native == general, name
        if reset:
            pair.both(lambda env: env.reset(seed=seed))
            pair.started = True
        return pair

    @initialize(spec=pair_specs(), seed=st.integers(0, 2**32), reset=st.integers(0, 3))
    def first(self, spec, seed, reset):
        self.pairs.append(self.make(spec, seed, reset))

    @invariant()
    def agree(self):
        for pair in self.pairs:
            native, general = pair.state(0), pair.state(1)
            if native["np_random"] is None or general["np_random"] is None:
                native["np_random"] = general["np_random"] = None
            assert native == general, pair
            assert not native_path(pair.sides[1], pair.vector), pair
            if not pair.stale:
                expected = native_expected(pair.sides[0].concept)
                assert native_path(pair.sides[0], pair.vector) is expected, pair

    # -- steps
    @rule(i=IDX, form=st.integers(0, 99), n=st.integers(1, 16), answers=st.integers(0, 2**80))
    def steps(self, i, form, n, answers):
        pair = self.fresh(i)
        if pair is not None:
            self.run(pair, form, n, answers)

    def run(self, pair, form, n, answers):
        """n steps, the actions of step t the bits of ``answers`` from 5 t on."""
        for t in range(n):
            bits = [(answers >> (5 * t + j)) & 1 for j in range(pair.num_envs)]
            if pair.vector:
                name = VECTOR_FORMS[(form + t) % len(VECTOR_FORMS)]
                pair.both(lambda env, name=name, bits=bits: env.step(vector_actions(name, bits)))
            else:
                name = SINGLE_FORMS[(form + t) % len(SINGLE_FORMS)]
                pair.both(lambda env, name=name, bit=bits[0]: env.step(single_action(name, bit)))
            if t % 4 == 3:
                self.agree()

    @rule(i=IDX, k=st.integers(0, 99))
    def bad_step(self, i, k):
        pair = self.fresh(i)
        if pair is None:
            return
        before = [pair.state(0), pair.state(1)]
        if pair.vector:
            got = pair.both(lambda env: env.step(bad_vector(k, pair.num_envs)))
        else:
            got = pair.both(lambda env: env.step(bad_single(k)))
        assert got[0] == "raised", got
        assert [pair.state(0), pair.state(1)] == before  # a refused step changes nothing

    @rule(i=IDX, seed=SEEDS, options=OPTIONS)
    def reset(self, i, seed, options):
        pair = self.pair(i)
        seed, options = seed_of(seed, pair), options_of(options, pair)
        before = [pair.state(0), pair.state(1)]
        got = pair.both(lambda env: env.reset(seed=seed, options=options))
        if got[0] == "ok":
            pair.started, pair.stale = True, False
        else:
            assert [pair.state(0), pair.state(1)] == before  # a refused reset changes nothing

    # -- copies, renders, collections, new twins
    @rule(i=IDX, how=st.sampled_from(sorted(COPIES)), sides=st.sampled_from([(0,), (1,), (0, 1)]))
    def copy_twin(self, i, how, sides):
        pair = self.fresh(i)
        if pair is None:
            return
        copies, failed = [], []
        for env in pair.sides:
            try:
                copies.append(COPIES[how](env))
                failed.append(None)
            except Exception as e:  # a twin that cannot be copied must fail as its twin does
                failed.append((type(e).__qualname__, text_of(e)))
        assert failed[0] == failed[1], failed
        if failed[0] is not None:
            return
        assert [type(c) for c in copies] == [type(env) for env in pair.sides]
        for side in sides:
            want = pair.state(side)
            pair.sides[side] = copies[side]
            assert pair.state(side) == want, f"{pair}: the copy of side {side}"

    @rule(i=IDX)
    def render(self, i):
        pair = self.fresh(i)
        if pair is not None:
            pair.both(lambda env: env.render())

    @rule()
    def collect(self):
        gc.collect()

    @rule(i=IDX, spec=pair_specs(), seed=st.integers(0, 2**32), reset=st.integers(0, 3))
    def remake(self, i, spec, seed, reset):
        if len(self.pairs) < MAX_PAIRS:
            self.pairs.append(self.make(spec, seed, reset))
        else:
            del self.pairs[i % len(self.pairs)]
            gc.collect()
            self.pairs.insert(i % MAX_PAIRS, self.make(spec, seed, reset))

    @rule(i=IDX)
    def drop(self, i):
        if len(self.pairs) > 1:
            del self.pairs[i % len(self.pairs)]

    # -- zoo changed
    @rule(
        what=CHANGES,
        seed=st.integers(0, 2**32),
        unseeded=st.booleans(),
        keep=st.booleans(),
        n=st.integers(0, 12),
        answers=st.integers(0, 2**80),
    )
    def change_then_reset(self, what, seed, unseeded, keep, n, answers):
        """One change to zoo's classes, then every twin reset before any of them steps, and
        then n steps of each."""
        change(what)
        names = concepts()
        for j, pair in enumerate(self.pairs):
            s = None if unseeded and pair.started else seed + j
            concept = pair.sides[0].concept
            if concept not in names:
                options = {"concept": names[seed % len(names)]}
            elif keep:
                options = None
            else:
                options = {"concept": concept}
            got = pair.both(lambda env, s=s, options=options: env.reset(seed=s, options=options))
            # zoo may refuse every reset now (a Y without 0): both refuse it, and wait
            if got[0] == "ok":
                pair.started, pair.stale = True, False
            else:
                pair.stale = True
        self.agree()
        for pair in self.pairs:
            if not pair.stale:
                self.run(pair, seed, n, answers)


def fuzz_settings(examples=FUZZ_EXAMPLES):
    """The fixed, derandomised budget; ZOO_GYM_FUZZ_EXAMPLES=N makes it N random examples."""
    return twins.fuzz_settings(examples, FUZZ_STEPS, "ZOO_GYM_FUZZ")


def test_the_paths_agree_under_random_sequences(pristine_zoo, seeded):
    run_state_machine_as_test(Twins, settings=fuzz_settings())


@pytest.mark.slow
def test_the_paths_agree_under_a_long_hunt(pristine_zoo, seeded):
    run_state_machine_as_test(Twins, settings=fuzz_settings(examples=LONG_EXAMPLES))


# ---- disagreements it found, each the smallest sequence ---------------------------------------


@pytest.mark.parametrize("seed", [-1, np.int64(-1)], ids=["int", "numpy"])
def test_a_negative_seed_is_refused_alike(seed):
    native, general = zgym.ZooVectorEnv(1), GeneralVectorEnv(1)
    assert outcome(lambda: native.reset(seed=seed)) == outcome(lambda: general.reset(seed=seed))


def test_a_bool_among_the_seeds_is_taken_alike():
    native, general = zgym.ZooVectorEnv(1), GeneralVectorEnv(1)
    got = [outcome(lambda env=env: env.reset(seed=[True])[1]["name"]) for env in (native, general)]
    assert got[0] == got[1]


@pytest.mark.parametrize("back", [False, True], ids=["to-general", "back-to-native"])
def test_a_change_of_path_goes_on_from_the_seeded_generators(pristine_zoo, back):
    native, general = zgym.ZooVectorEnv(1), GeneralVectorEnv(1)
    for env in (native, general):
        env.reset(seed=1)
    zoo.Zoo.Y = {0, 1, 2}
    if back:
        for env in (native, general):
            env.reset(seed=2)
        AS_DEFINED.restore()
    assert native_path(native, True) is not back
    got = [picture(env.reset(), True) for env in (native, general)]
    assert native_path(native, True) is back
    assert got[0] == got[1]


def test_a_change_of_path_keeps_the_concept(pristine_zoo):
    native, general = zgym.ZooVectorEnv(1), GeneralVectorEnv(1)
    for env in (native, general):
        env.reset(seed=1, options={"concept": "pet"})
    zoo.Zoo.Y = {0, 1, 2}
    for env in (native, general):
        env.reset(seed=2)
    assert [env.concept for env in native.envs] == [env.concept for env in general.envs]


def test_a_change_of_path_needs_no_concept_gone(pristine_zoo):
    zoo.Zoo._concept_def["small"] = {"catsize": 0}
    native, general = zgym.ZooVectorEnv(2, "small"), GeneralVectorEnv(2, "small")
    del zoo.Zoo._concept_def["small"]
    zoo.Zoo.Y = {0, 1, 2}
    got = [
        outcome(lambda env=env: env.reset(seed=0, options={"concept": "mammal"}), True)
        for env in (native, general)
    ]
    assert got[0] == got[1]


@pytest.mark.parametrize("kind", ["env", "vector"])
def test_a_refused_reset_after_a_change_of_path_keeps_the_generator(pristine_zoo, kind):
    env = zgym.ZooEnv("shellfish") if kind == "env" else zgym.ZooVectorEnv(1, "shellfish")
    zoo.Zoo.Y = {0, 1, 2}
    env.reset(seed=0)
    inner = env if kind == "env" else env.envs[0]
    before = inner.generator.get_state()
    zoo.Zoo.Y = {1}
    with pytest.raises(ValueError, match="Unrecognized action."):
        env.reset(seed=1)
    assert same_state(inner.generator.get_state(), before)


@pytest.mark.parametrize("flat", [False, True], ids=["dict", "flat"])
def test_a_masked_reset_after_autoresets_leaves_the_others_stepping(flat):
    """Every episode truncated by a limit of 1 and reset by the next step; a masked reset
    then leaves the other environment to step, not reset, as SyncVectorEnv does."""
    vector, single = (
        (zgym.FlatZooVectorEnv, zgym.FlatZooEnv) if flat else (zgym.ZooVectorEnv, zgym.ZooEnv)
    )
    general = GeneralFlatVectorEnv if flat else GeneralVectorEnv
    sync = gymnasium.vector.SyncVectorEnv(
        [lambda: gymnasium.wrappers.TimeLimit(single("shellfish"), 1)] * 2
    )
    envs = [make(2, "shellfish", max_episode_steps=1) for make in (vector, general)]
    mask = np.array([True, False])
    calls = [lambda e: e.reset(seed=0)] + [lambda e: e.step(np.zeros(2, dtype=np.int64))] * 2
    calls += [lambda e: e.reset(options={"reset_mask": mask.copy()})]
    calls += [lambda e: e.step(np.zeros(2, dtype=np.int64))] * 2
    for t, call in enumerate(calls):
        want = picture(call(sync), True)
        for env in envs:
            assert picture(call(env), True) == want, (type(env).__name__, t)


def test_a_masked_reset_that_zoo_refuses_is_refused_alike(pristine_zoo):
    """zoo changed so that it refuses every reset, and a full reset refused: a masked reset
    then fails as zoo fails, on the native twin too, before it finds the path changed."""
    pair = [zgym.ZooVectorEnv(3, "shellfish"), GeneralVectorEnv(3, "shellfish")]
    for env in pair:
        env.reset(seed=0)
    change(("Y", 4))
    got = [outcome(lambda env=env: env.reset(seed=0), True) for env in pair]
    assert got[0] == got[1] and got[0][0] == "raised"
    mask = np.array([False, True, False])
    got = [outcome(lambda env=env: env.reset(options={"reset_mask": mask}), True) for env in pair]
    assert got[0] == got[1] == ("raised", "ValueError", "Unrecognized action.")
