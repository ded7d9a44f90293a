"""A hostile fuzzer: the module and the model driven side by side through random sequences
of steps and of everything a caller can do to what a step reads.

Two worlds are kept, one for each namespace (the module and the model). Each holds its
own environments, maps, keys, generators, stand-ins for numpy and hooks, made alike, and
its own bit generator behind numpy's global RandomState, put in place whenever that world
runs. Every rule runs once in each world, from the same state; what it gave (values with
their exact types, identities of the world's own objects), everything the world's hooks
wrote down (weakref callbacks, __del__, hashes and comparisons of keys, calls of
substitute draws, unraisable exceptions), the state of every generator, and what each
environment shows must agree. The end of an example frees everything, in order, and is
compared the same way: whatever the module still holds shows there. Hooks that a collection
runs fire as it ends, in the order they were made (the collector's own order is no part of
the program: see Collected).

Hooks never raise out of a callback or __del__ unless told to; what they raise goes to
sys.unraisablehook, which each world takes over while it runs and writes into its log, so
that nothing reaches pytest as a warning. While an example runs, automatic collection is
off and what existed before is frozen out of collections: a collection happens only where
a rule or a hook asks for one, and at the end of each world's turn, so that each world's
turn frees only its own garbage.

Budgets:

    python -m pytest tests/test_fuzz.py               # FUZZ_EXAMPLES, derandomised
    python -m pytest tests/test_fuzz.py --run-slow    # also LONG_EXAMPLES, derandomised
    ZOO_FUZZ_EXAMPLES=5000 python -m pytest tests/test_fuzz.py   # that many, random
    ZOO_FUZZ_STEPS=100 ...                            # longer sequences (default FUZZ_STEPS)
    ZOO_FUZZ_SECONDS=600 python -m pytest -s tests/test_fuzz.py -k random_seeds
        # batches of SEEDED_BATCH examples, each from a new random seed, for 600 s; a
        # failure names its seed, and ZOO_FUZZ_SEED=S ... -k random_seeds replays it

A crash (a segfault, or a sanitizer's abort) ends the process before hypothesis can print
the sequence. ZOO_FUZZ_TRACE=FILE writes every step to FILE as it starts, unbuffered and in
the form hypothesis prints, so the last example there is the one that crashed, and
ZOO_FUZZ_COMPARE=0 runs the sequences without comparing, to hunt for crashes alone (under
the sanitizer build) past the first difference.
"""

import atexit
import gc
import hashlib
import importlib.util
import os
import re
import secrets
import sys
import threading
import time
import types
import weakref

import model
import numpy as np
import pytest
import twins
import zoo
from hypothesis import seed as hypothesis_seed
from hypothesis import settings as hypothesis_settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test
from twins import Forwarding, thin_numpy

FUZZ_EXAMPLES = 120
FUZZ_STEPS = 30
LONG_EXAMPLES = 1000
SEEDED_BATCH = 50

CONCEPTS = ["shellfish", "mammal", "vertebrate", "pet"]
ATTRIBUTES = list(model.ZooData.attributes)
COMPLETE = [True, False, False, 0, 1]
BITGENS = {
    "MT19937": np.random.MT19937,
    "PCG64": np.random.PCG64,
    "Philox": np.random.Philox,
    "SFC64": np.random.SFC64,
}
GLOBAL = np.random.mtrand._rand
NUMPY_DRAWS = (type(np), type(np.random), np.random, np.random.choice, np.random.random)


def numpy_draws():
    return (type(np), type(np.random), np.random, np.random.choice, np.random.random)


TRACE = os.environ.get("ZOO_FUZZ_TRACE")
TRACE_FILE = open(TRACE, "a", buffering=1) if TRACE else None  # noqa: SIM115 - lives with the run
if TRACE_FILE is not None:
    atexit.register(TRACE_FILE.close)
# 0: run the sequences without comparing, to hunt for crashes under a sanitizer.
COMPARE = os.environ.get("ZOO_FUZZ_COMPARE", "1") != "0"


def trace(text):
    if TRACE_FILE is not None:
        TRACE_FILE.write(text + "\n")
        TRACE_FILE.flush()


def pick(pool, i):
    return pool[i % len(pool)] if pool else None


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return [plain(v) for v in value]
    return value.tolist() if isinstance(value, np.ndarray) else value


def text_of(error):
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", str(error))


# ---- objects that run code ---------------------------------------------------------------


class Hook:
    """Runs its world's action when it goes (__del__), or, as a weakref's callback, when
    what the weakref names goes."""

    def __init__(self, world, action, on_del=True):
        self.world, self.action, self.on_del = world, action, on_del
        self.n = world.number()

    def __call__(self, _ref):
        self.world.fire(self.n, self.action)

    def __del__(self):
        if self.on_del:
            self.world.fire(self.n, self.action)


class Collected:
    """Hooks that a collection runs, fired as it ends, in the order they were made. A
    collection runs finalisers and weakref callbacks in the order of its own lists, which
    follow every object made before, not the program: making an instance's __dict__ (as
    vars() does, and as the module does to follow an instance's attributes) reorders them.
    Releases by reference counts keep the program's order, and are compared as they come."""

    active = False
    hooks = []

    @classmethod
    def watch(cls, phase, _info):
        cls.active = phase == "start"
        if cls.active:
            return
        hooks, cls.hooks = cls.hooks, []
        for world, n, action in sorted(hooks, key=lambda hook: hook[1]):
            try:
                world.fire(n, action)
            except Exception as e:  # as from a finaliser: to the unraisable hook
                sys.unraisablehook(
                    types.SimpleNamespace(
                        exc_type=type(e), exc_value=e, exc_traceback=None, err_msg=None, object=None
                    )
                )


class HookName(str):
    """An animal's name that runs an action when it goes."""

    def __del__(self):
        self.world.fire(self.n, self.action)


class Keyed:
    """Hashes and compares as its base value, writing each down; at its `at`-th hash runs
    an action."""

    def _hash(self, base_hash):
        self.world.log.append(("hash", self.n))
        self.hashes += 1
        if self.hashes == self.at:
            self.world.fire(self.n, self.action, propagate=True)
        return base_hash

    def _eq(self, other, base_eq):
        self.world.log.append(("eq", self.n, describe(self.world, other)))
        return base_eq(other)


class StrKey(Keyed, str):
    def __hash__(self):
        return self._hash(str.__hash__(self))

    def __eq__(self, other):
        return self._eq(other, lambda o: str.__eq__(self, o))

    def __ne__(self, other):
        return not self == other


class IntKey(Keyed, int):
    def __hash__(self):
        return self._hash(int.__hash__(self))

    def __eq__(self, other):
        return self._eq(other, lambda o: int.__eq__(self, o))

    def __ne__(self, other):
        return not self == other


class Truth:
    """A `complete` whose first truth test runs an action; it is `value`."""

    def __init__(self, world, action, value):
        self.world, self.action, self.value = world, action, value
        self.n = world.number()

    def __bool__(self):
        action, self.action = self.action, None
        if action is not None:
            self.world.fire(self.n, action)
        return self.value


class HookedList(list):
    """A table or a row whose first len() or item (`on`) puts a plain copy of it in its
    place (put_back) and runs an action."""

    def __init__(self, world, action, on, items, put_back):
        super().__init__(items)
        self.world, self.action, self.on, self.n = world, action, on, world.number()
        self.put_back = put_back

    def _first(self, on):
        if self.on == on and self.action is not None:
            action, self.action = self.action, None
            self.put_back(list(list.__iter__(self)))
            self.world.fire(self.n, action)

    def __len__(self):
        self._first("len")
        return list.__len__(self)

    def __getitem__(self, at):
        self._first("item")
        return list.__getitem__(self, at)


def hooked_table(world, action):
    """An `_orig_data` property whose first read on any instance runs an action."""
    pending = [action]

    def get(env):
        if pending:
            world.fire(world.number(), pending.pop())
        return vars(env)["_orig_data"]

    def put(env, value):
        vars(env)["_orig_data"] = value

    return property(get, put)


def make_key(world, base, at, action):
    key = (StrKey if isinstance(base, str) else IntKey)(base)
    key.world, key.n, key.at, key.action, key.hashes = world, world.number(), at, action, 0
    return key


class Recorder:
    """A random namespace that writes every draw down, then draws from `source`."""

    def __init__(self, world, source):
        self.world, self.source, self.last = world, source, None

    def choice(self, population):
        seen = (
            type(population).__name__,
            len(population),
            population is self.last,
            list(population) if isinstance(population, list) else None,
        )
        self.world.log.append(("choice", seen))
        self.last = population
        return self.source.choice(population)

    def random(self):
        self.world.log.append(("random",))
        return self.source.random()


class SubState(np.random.RandomState):
    pass


class SubMT(np.random.MT19937):
    pass


class SubModule(types.ModuleType):
    pass


class FallbackModule(types.ModuleType):
    def __getattr__(self, name):
        if name == "random":
            return np.random
        raise AttributeError(name)


MODULE_CLASSES = [types.ModuleType, SubModule, FallbackModule]


def describe(world, value):
    """A picture of a value comparable between the worlds: the world's own objects by
    name, containers item by item, everything else by exact type and value."""
    if isinstance(value, (Hook, HookName)):
        return ("hook", value.n)
    if isinstance(value, Keyed):
        return ("key", value.n)
    for name, obj in world.named():
        if value is obj:
            return ("is", name)
    t = type(value)
    if t in (tuple, list):
        return (t.__name__, [describe(world, v) for v in value])
    if t is dict:
        return ("dict", [(describe(world, k), describe(world, v)) for k, v in value.items()])
    if t in (int, float, bool, str, type(None)) or isinstance(value, np.generic):
        return (t.__name__, value)
    return ("other", t.__qualname__)


def outcome(world, fn):
    try:
        return ("ok", describe(world, fn()))
    except Exception as e:  # every failure is part of what is compared
        return ("raised", type(e).__name__, text_of(e))


# ---- a world -----------------------------------------------------------------------------


class World:
    def __init__(self, ns, seed, kind):
        self.ns = ns
        self.log = []
        self.counter = 0
        self.closed = False
        self.glob = self.bitgen(("fresh", kind, seed))  # (core, donor): numpy draws from core
        self.glob_attr = self.glob[0]  # what the global RandomState's _bit_generator reads
        self.gens, self.cores = [], []  # private RandomStates, and what numpy draws them from
        self.spaces, self.maps, self.envs, self.classes = [], [], [], []
        self.refs = []  # weakrefs, which must live for their callbacks to run
        self.held = []
        # (donor, lock) of each dropped generator: a stand-in for numpy may still draw from it
        self.dropped = []
        self.fills = []  # threads filling from a generator, joined at the end of each turn

    def number(self):
        self.counter += 1
        return self.counter

    def named(self):
        for i, m in enumerate(self.maps):
            yield ("map", i), m
        for i, env in enumerate(self.envs):
            if isinstance(vars(env).get("_last_x"), dict):
                yield ("shown", i), env._last_x
        for i, s in enumerate(self.spaces):
            yield ("space", i), s
        for i, g in enumerate(self.gens):
            yield ("gen", i), g

    # -- generators
    def source(self, i):
        """Generator i of the world's own, or, for -1 or with none, numpy's global one."""
        return GLOBAL if i < 0 or not self.gens else pick(self.gens, i)

    def core_of(self, i):
        return self.glob if i < 0 or not self.gens else pick(self.cores, i)

    def bitgen(self, spec, for_init=False):
        """(object, donor): the object given for a bit generator, and the genuine one
        whose memory a copy of its C interface points into. One given to a RandomState's
        __init__ gets a lock of its own that can be taken again, as numpy's reseeding
        takes the lock it holds once more."""
        kind = spec[0]
        if kind == "fresh":
            return BITGENS[spec[1]](spec[2]), None
        if kind == "sub":
            return SubMT(spec[1]), None
        core, donor = self.core_of(spec[1])
        genuine = donor if donor is not None else core
        if kind == "core":
            return core, donor
        if kind == "proxy":
            return Forwarding(genuine), genuine
        if kind == "impostor":
            lock = (
                (threading.RLock() if for_init else threading.Lock()) if spec[2] else genuine.lock
            )
            return types.SimpleNamespace(capsule=genuine.capsule, lock=lock), genuine
        raise AssertionError(spec)

    def state_of(self, core):
        obj, donor = core
        genuine = donor if donor is not None else obj
        return plain(genuine.state) if isinstance(genuine, np.random.BitGenerator) else None

    def attr_picture(self, attr):
        for i, (obj, _) in enumerate(self.cores):
            if attr is obj:
                return ("core", i)
        if attr is self.glob[0]:
            return ("global core",)
        if isinstance(attr, np.random.BitGenerator):
            return (type(attr).__name__, plain(attr.state))
        return ("other", type(attr).__qualname__)

    def picture(self):
        """Generator states and what every environment shows."""
        if self.glob is None:
            return (None, None, None, None)
        gens = [
            (self.state_of(c), self.attr_picture(g._bit_generator))
            for g, c in zip(self.gens, self.cores, strict=True)
        ]
        envs = [
            (
                list(vars(e)),
                describe(self, vars(e).get("_last_x")),
                describe(self, vars(e).get("_last_name")),
            )
            for e in self.envs
        ]
        return (self.state_of(self.glob), self.attr_picture(GLOBAL._bit_generator), gens, envs)

    def install(self):
        GLOBAL.__init__(self.glob[0])
        if self.glob_attr is not self.glob[0]:
            GLOBAL._bit_generator = self.glob_attr

    # -- hooks
    def fire(self, n, action, propagate=False):
        if self.closed:
            return
        if Collected.active and not propagate:
            Collected.hooks.append((self, n, action))
            return
        if action[0] == "raise":
            self.log.append(("hook", n, "raises"))
            raise LookupError(f"hook {n}")
        got = outcome(self, lambda: self.act(action))
        self.log.append(("hook", n, got))
        if propagate and got[0] == "raised":
            raise LookupError(f"hook {n} failed")

    def unraisable(self, u):
        self.log.append(("unraisable", u.exc_type.__name__, text_of(u.exc_value)))

    def act(self, action):
        """One of the things a hook, or a rule, does."""
        kind, i = action[0], action[1] if len(action) > 1 else 0
        if kind == "draw":
            return self.source(i).random()
        if kind == "bind":
            self.ns.np = pick(self.spaces, i) or np
            return None
        if kind == "clear":
            m = pick(self.maps, i)
            return m.clear() if m is not None else None
        if kind == "store":
            m = pick(self.maps, i)
            if m is not None:
                m[pick(ATTRIBUTES, action[2])] = [action[2]]
            return None
        if kind == "collect":
            gc.collect()
            return None
        if kind == "step":
            env = pick(self.envs, i)
            return env._observation(0) if env is not None else None
        if kind == "reinit":
            return self.reinit(i, ("fresh", "MT19937", action[2]))
        if kind == "reseed":
            return self.source(i).seed(action[2])
        if kind == "swap":
            return self.reinit(-1, ("fresh", "MT19937", i), swap=True)
        if kind == "fill":
            return self.fill(i)
        if kind == "truth":
            env = pick(self.envs, i)
            if env is not None:
                env.complete = Truth(self, action[2], False)
            return None
        if kind == "raise":
            raise LookupError("asked to")
        if kind == "shown":
            env = pick(self.envs, i)
            if env is not None and isinstance(vars(env).get("_last_x"), dict):
                env._last_x.clear()
            return None
        raise AssertionError(action)

    def fill(self, i):
        """Starts a thread that fills many floats from generator i, which numpy does holding
        its lock without the GIL; returns once the fill holds the lock (or is over), so
        that whatever draws after it in the plain program waits for it."""
        # Two fills at once would race for one lock in the plain program too: which of the
        # second fill and the next draw gets it first is up to the threads.
        self.join_fills()
        source, box = self.source(i), {}
        # numpy draws under the lock the state took when it was initialised, which only
        # the generator it was initialised with still shows; and a state drawing from
        # another's generator under a lock of its own (an impostor) races with it in the
        # plain program too. Else the fill is waited for.
        core, donor = self.core_of(i)
        genuine = donor is None and source._bit_generator is core
        # Nor may any other state draw from this generator under a lock of its own.
        genuine = genuine and all(
            d is not core or getattr(o, "lock", None) is getattr(core, "lock", None)
            for o, d in [*self.cores, self.glob]
        )
        genuine = genuine and all(
            d is not core or lock is getattr(core, "lock", None) for d, lock in self.dropped
        )
        lock = getattr(core, "lock", None) if genuine else None
        thread = threading.Thread(target=lambda: box.update(drawn=source.random(1_000_000)))
        self.fills.append((thread, box))
        thread.start()
        if not hasattr(lock, "acquire"):
            return self.join_fills()
        while "drawn" not in box and thread.is_alive():
            if not lock.acquire(blocking=False):
                break
            lock.release()
            time.sleep(0)
        return None

    def join_fills(self):
        """What each fill drew, in the order they started, once it is over."""
        while self.fills:
            thread, box = self.fills.pop(0)
            thread.join(timeout=120)
            drawn = box.get("drawn")
            digest = hashlib.sha256(drawn.tobytes()).hexdigest() if drawn is not None else None
            self.log.append(("fill", digest))

    def reinit(self, i, spec, swap=False):
        # numpy replaces a state's generator without its lock: a fill running on it would
        # go on with the new one, wherever it stands.
        self.join_fills()
        if i < 0 or not self.gens:
            core = self.bitgen(spec, for_init=True)
            if swap:
                np.random.set_bit_generator(core[0])
            else:
                GLOBAL.__init__(core[0])
            self.glob, self.glob_attr = core, core[0]
            self.keep_donor(core)
            return None
        i %= len(self.gens)
        core = self.bitgen(spec, for_init=True)
        self.gens[i].__init__(core[0])
        self.cores[i] = core
        self.keep_donor(core)
        return None

    def keep_donor(self, core):
        # numpy draws through a copy of the C interface, which points into the donor's memory.
        if core[1] is not None:
            self.held.append(core[1])

    def close(self):
        """Everything freed, in order; hooks run one last time, then never again."""
        self.ns.np = np
        self.join_fills()
        for pool in (
            self.envs,
            self.maps,
            self.spaces,
            self.refs,
            self.gens,
            self.cores,
            self.classes,
            self.held,
            self.dropped,
        ):
            while pool:
                pool.pop()
        # numpy's global generator lets go of this world's bit generator here, not in the
        # other world's turn.
        self.join_fills()
        GLOBAL.__init__(np.random.MT19937(0))
        self.glob = self.glob_attr = None
        gc.collect()
        return len(self.log)


def module_over(random, cls=types.ModuleType, random_cls=types.ModuleType):
    """A module standing in for numpy whose random holds random's choice and random."""
    fake = cls("numpy")
    fake.random = random_cls("numpy.random")
    fake.random.choice, fake.random.random = random.choice, random.random
    return fake


def random_part(world, spec):
    """Something to stand as np.random."""
    kind, j = spec
    source = world.source(j)
    if kind == "module":
        return module_over(source).random
    if kind == "submodule":
        return module_over(source, random_cls=SubModule).random
    if kind == "state":
        return source
    if kind == "proxy":
        return Forwarding(source)
    if kind == "recorder":
        return Recorder(world, source)
    if kind == "numpy":
        return np.random
    raise AssertionError(spec)


def make_space(world, kind, j):
    if kind == "numpy":
        return np
    if kind == "thin":
        return thin_numpy()
    if kind in ("module", "submodule", "fallback"):
        cls = {"module": types.ModuleType, "submodule": SubModule, "fallback": FallbackModule}[kind]
        return module_over(
            world.source(j), cls=cls, random_cls=cls if kind == "submodule" else types.ModuleType
        )
    fake = types.ModuleType("numpy")
    fake.random = random_part(world, (kind, j))
    return fake


def own_module(space):
    """A module the world made: numpy's own are shared by both worlds and the whole run."""
    return isinstance(space, types.ModuleType) and space is not np and space is not np.random


def env_class(world, kind, j):
    base = world.ns.MonsterZoo if "Monster" in kind else world.ns.Zoo
    if kind in ("Zoo", "MonsterZoo"):
        return base
    body = {}
    if kind == "Sourced":

        def _sample_animal(self):
            m = pick(world.maps, j)
            return ("sourced", m if m is not None else {})

        body["_sample_animal"] = _sample_animal
    cls = type(kind, (base,), body)
    world.classes.append(cls)
    return cls


def map_value(world, spec):
    kind, n = spec
    if kind == "hook":
        return Hook(world, ("draw", n))
    if kind == "list":
        return [n]
    return {"int": n, "bool": bool(n % 2), "float": float(n), "str": str(n), "np": np.int64(n)}[
        kind
    ]


# ---- strategies --------------------------------------------------------------------------

IDX = st.integers(0, 5)
SOURCE = st.integers(-1, 3)
SEEDS = st.integers(0, 2**16)
# What a hook does to a generator, and so what a step's draws may meet.
GENERATOR_ACTIONS = st.one_of(
    st.tuples(st.just("draw"), SOURCE),
    st.tuples(st.just("reinit"), SOURCE, SEEDS),
    st.tuples(st.just("reseed"), SOURCE, SEEDS),
    st.tuples(st.just("swap"), SEEDS),
    st.tuples(st.just("fill"), SOURCE),
)
ACTIONS = st.one_of(
    st.tuples(st.just("draw"), SOURCE),
    st.tuples(st.just("truth"), IDX, GENERATOR_ACTIONS),
    st.tuples(st.just("bind"), IDX),
    st.tuples(st.just("clear"), IDX),
    st.tuples(st.just("step"), IDX),
    st.tuples(st.just("shown"), IDX),
    st.tuples(st.just("store"), IDX, st.integers(0, 20)),
    st.tuples(st.just("reinit"), SOURCE, SEEDS),
    st.tuples(st.just("reseed"), SOURCE, SEEDS),
    st.tuples(st.just("swap"), SEEDS),
    st.tuples(st.just("fill"), SOURCE),
    st.just(("collect",)),
    st.just(("raise",)),
)
BITGEN_SPECS = st.one_of(
    st.tuples(st.just("fresh"), st.sampled_from(sorted(BITGENS)), SEEDS),
    st.tuples(st.just("sub"), SEEDS),
    st.tuples(st.sampled_from(["core", "proxy"]), SOURCE),
    st.tuples(st.just("impostor"), SOURCE, st.booleans()),
)
RANDOM_PARTS = st.tuples(
    st.sampled_from(["module", "submodule", "state", "proxy", "recorder", "numpy"]), SOURCE
)
VALUES = st.tuples(
    st.sampled_from(["int", "bool", "float", "str", "np", "list", "hook"]), st.integers(0, 3)
)
KEY_BASES = st.sampled_from(ATTRIBUTES[:14] + ["extra"])
ENV_KINDS = st.sampled_from(["Zoo", "MonsterZoo", "SubZoo", "SubMonster", "Sourced"])
HOOKED_PARTS = st.sampled_from(["complete", "table len", "table item", "row item", "property"])
LABELS = st.sampled_from([0, 1, True, 0.0, 2, None, "key0", "key1"])


class Fuzz(RuleBasedStateMachine):
    @staticmethod
    def namespaces():
        return zoo, model

    def __init__(self):
        super().__init__()
        self.worlds = []
        self.differed = False
        self.saved = (zoo.np, model.np, GLOBAL._bit_generator, gc.isenabled(), sys.unraisablehook)
        # Collections are asked for often: what was there before the example is left out of
        # them, so each looks only at what the example made.
        gc.disable()
        gc.freeze()
        gc.callbacks.append(Collected.watch)
        trace("--- example")

    # -- running a change in both worlds
    def both(self, label, fn):
        """fn(world) in each world from the same state; what each gave and left must agree."""
        trace("state." + label)
        results = []
        for world in self.worlds:
            world.install()
            mark = len(world.log)
            hook, sys.unraisablehook = sys.unraisablehook, world.unraisable
            try:
                got = outcome(world, lambda: fn(world))  # noqa: B023 (called at once)
                world.join_fills()
                gc.collect()
                results.append((got, world.log[mark:], world.picture()))
            finally:
                sys.unraisablehook = hook
        if not COMPARE:
            return
        self.differed = True  # until all is compared: the end then only frees
        (got, log, pic), (want, want_log, want_pic) = results
        assert got == want, (label, got, want)
        assert log == want_log, (label, log, want_log)
        assert pic[:3] == want_pic[:3], (label, "generator states differ")
        assert pic[3] == want_pic[3], (label, pic[3], want_pic[3])
        self.differed = False

    @initialize(
        seed=SEEDS,
        kind=st.sampled_from(sorted(BITGENS)),
        gens=st.integers(0, 2),
        envs=st.lists(st.tuples(ENV_KINDS, st.sampled_from(COMPLETE)), max_size=3),
    )
    def start(self, seed, kind, gens, envs=()):
        trace(f"state.start({seed}, {kind!r}, {gens}, {envs!r})")
        self.worlds = [World(ns, seed, kind) for ns in self.namespaces()]
        for world in self.worlds:
            for i in range(gens):
                core = world.bitgen(("fresh", "MT19937", seed + i + 1))
                world.gens.append(np.random.RandomState(core[0]))
                world.cores.append(core)
            world.spaces += [np, thin_numpy()] + [
                make_space(world, "module", i) for i in range(gens)
            ]
            world.maps += [
                dict(zip(ATTRIBUTES[:6], [[i] for i in range(6)], strict=True)) for _ in range(2)
            ]
            for n, (env_kind, complete) in enumerate(envs):
                world.envs.append(env_class(world, env_kind, n)(CONCEPTS[n], complete))

    def teardown(self):
        try:
            if self.worlds and not self.differed:
                self.both("end", lambda w: w.close())
            else:
                for world in self.worlds:
                    world.install()
                    world.closed = True
                    world.close()
        finally:
            for world in self.worlds:
                world.closed = True
            zoo.np, model.np = self.saved[0], self.saved[1]
            np.random.set_bit_generator(self.saved[2])
            sys.unraisablehook = self.saved[4]
            gc.callbacks.remove(Collected.watch)
            gc.unfreeze()
            # numpy's own namespaces are the same for both worlds: no rule may change them.
            assert numpy_draws() == NUMPY_DRAWS
            if self.saved[3]:
                gc.enable()

    # -- environments and steps
    @rule(
        kind=ENV_KINDS,
        concept=st.sampled_from(CONCEPTS + ["unicorn"]),
        complete=st.sampled_from(COMPLETE),
        j=IDX,
    )
    def make_env(self, kind, concept, complete, j):
        def make(w):
            w.envs.append(env_class(w, kind, j)(concept, complete))

        self.both(f"make_env({kind!r}, {concept!r}, {complete!r}, {j})", make)

    @rule(i=IDX, ys=st.lists(LABELS, min_size=1, max_size=6), at=st.integers(0, 3), action=ACTIONS)
    def act(self, i, ys, at, action):
        def steps(w):
            env = pick(w.envs, i)
            if env is None:
                return None
            got = []
            for y in ys:
                if isinstance(y, str):  # a label that hashes and compares as an int
                    y = make_key(w, int(y[-1]), at, action)
                got.append(env.action(y))
            return got

        self.both(f"act({i}, {ys!r}, {at}, {action!r})", steps)

    @rule(i=IDX, r=st.sampled_from([0, -1, None]))
    def observe(self, i, r):
        self.both(
            f"observe({i}, {r!r})", lambda w: pick(w.envs, i) and pick(w.envs, i)._observation(r)
        )

    @rule(i=IDX)
    def name(self, i):
        self.both(f"name({i})", lambda w: pick(w.envs, i) and pick(w.envs, i).name())

    @rule(action=ACTIONS)
    def do(self, action):
        self.both(f"do({action!r})", lambda w: w.act(action))

    # -- generators
    @rule(kind=st.sampled_from(["exact", "sub"]), spec=BITGEN_SPECS)
    def make_gen(self, kind, spec):
        def make(w):
            core = w.bitgen(spec, for_init=True)
            w.gens.append((np.random.RandomState if kind == "exact" else SubState)(core[0]))
            w.cores.append(core)
            w.keep_donor(core)

        self.both(f"make_gen({kind!r}, {spec!r})", make)

    @rule(
        i=SOURCE,
        op=st.sampled_from(["seed", "set_state", "init", "attr", "drop"]),
        seed=SEEDS,
        spec=BITGEN_SPECS,
    )
    def gen_op(self, i, op, seed, spec):
        def change(w):
            g = w.source(i)
            own = g is not GLOBAL
            if op == "seed":
                return g.seed(seed)
            if op == "set_state":
                return g.set_state(np.random.RandomState(seed).get_state())
            if op == "init":
                return w.reinit(i if own else -1, spec)
            if op == "attr":
                value = w.bitgen(spec)[0]
                g._bit_generator = value
                if not own:
                    w.glob_attr = value
                return None
            if own:
                k = w.gens.index(g)
                if g._bit_generator is not w.cores[k][0]:
                    w.held.append(w.cores[k])  # numpy still draws from it, unseen
                obj, donor = w.cores[k]
                w.dropped.append((donor, getattr(obj, "lock", None)))
                del w.gens[k], w.cores[k]
            return None

        self.both(f"gen_op({i}, {op!r}, {seed}, {spec!r})", change)

    # -- stand-ins for numpy
    @rule(
        kind=st.sampled_from(
            ["numpy", "thin", "module", "submodule", "fallback", "state", "proxy", "recorder"]
        ),
        j=SOURCE,
        bind=st.booleans(),
    )
    def make_space(self, kind, j, bind):
        def make(w):
            w.spaces.append(make_space(w, kind, j))
            if bind:
                w.ns.np = w.spaces[-1]

        self.both(f"make_space({kind!r}, {j}, {bind})", make)

    @rule(
        i=IDX,
        op=st.sampled_from(
            ["random", "choice fn", "random fn", "np class", "random class", "del random", "drop"]
        ),
        part=RANDOM_PARTS,
        cls=st.integers(0, 2),
    )
    def space_op(self, i, op, part, cls):
        def change(w):
            space = pick(w.spaces, i)
            if space is None:
                return None
            if op == "drop":
                w.spaces.remove(space)
                return None
            if space is np or isinstance(space, Forwarding):
                return None  # numpy's own namespaces are shared by both worlds
            if op == "random":
                space.random = random_part(w, part)
            elif op == "del random":
                del space.random
            elif op == "np class":
                space.__class__ = MODULE_CLASSES[cls]
            else:
                random = getattr(space, "random", None)
                if not own_module(random):
                    return None
                if op == "random class":
                    random.__class__ = MODULE_CLASSES[cls]
                else:
                    name = op.split()[0]
                    setattr(random, name, getattr(random_part(w, part), name))
            return None

        self.both(f"space_op({i}, {op!r}, {part!r}, {cls})", change)

    @rule(
        count=st.sampled_from([20, 20, 20, 200, 200, 1000]),
        after=st.lists(
            st.sampled_from(["none", "rebind random", "free", "choice", "reseed"]),
            min_size=1,
            max_size=4,
        ),
        j=SOURCE,
    )
    def many_modules(self, count, after, j):
        """Many stand-in modules, each with a generator of its own, stepped through while all
        live; after each step something is done to it and it is stepped again."""

        def tour(w):
            env = w.ns.Zoo("mammal", False)
            before = w.ns.np
            modules = [module_over(np.random.RandomState(n)) for n in range(count)]
            seen = []
            for n, module in enumerate(modules):
                w.ns.np = module
                seen.append((env.action(n % 2)[1].get("milk"), env.name()))
                what = after[n % len(after)]
                if what == "rebind random":
                    module.random = modules[(n + 1) % count].random
                elif what == "free":
                    modules[n] = None
                    w.ns.np = module = before
                elif what == "choice":
                    module.random.choice = w.source(j).choice
                elif what == "reseed":
                    module.random.random.__self__.seed(n)
                del module
                seen.append((env.action(1)[1].get("milk"), env.name()))
            w.ns.np = before
            return seen

        self.both(f"many_modules({count}, {after!r}, {j})", tour)

    # -- hooks
    @rule(
        what=st.sampled_from(["lock", "global lock", "gen", "space", "space random", "class"]),
        i=SOURCE,
        action=ACTIONS,
    )
    def weak_hook(self, what, i, action):
        def place(w):
            if what == "lock":
                obj = w.source(i)._bit_generator
                obj = getattr(obj, "lock", None)
            elif what == "global lock":
                obj = w.glob[0].lock if hasattr(w.glob[0], "lock") else None
            elif what == "gen":
                obj = w.source(i)
            elif what == "space":
                obj = pick(w.spaces, i)
            elif what == "space random":
                obj = getattr(pick(w.spaces, i), "random", None)
            else:
                obj = pick(w.classes, i)
            try:
                w.refs.append(weakref.ref(obj, Hook(w, action, on_del=False)))
            except TypeError:
                return "no weakref"
            return None

        self.both(f"weak_hook({what!r}, {i}, {action!r})", place)

    @rule(
        where=st.sampled_from(["map", "shown", "env", "space", "gen", "row name"]),
        i=IDX,
        k=st.integers(0, 20),
        action=ACTIONS,
    )
    def del_hook(self, where, i, k, action):
        def place(w):
            if where == "row name":
                env = pick(w.envs, i)
                rows = getattr(getattr(env, "_orig_data", None), "_orig_data", None)
                if (
                    isinstance(rows, list)
                    and rows
                    and isinstance(pick(rows, k), list)
                    and pick(rows, k)
                ):
                    row = pick(rows, k)
                    name = HookName(row[0])
                    name.world, name.n, name.action = w, w.number(), action
                    row[0] = name
                return None
            hook = Hook(w, action)
            if where == "map":
                m = pick(w.maps, i)
                if m is not None:
                    m[pick(ATTRIBUTES, k)] = hook
            elif where == "shown":
                env = pick(w.envs, i)
                if env is not None and isinstance(vars(env).get("_last_x"), dict):
                    env._last_x[pick(ATTRIBUTES, k)] = hook
            elif where == "env":
                env = pick(w.envs, i)
                if env is not None:
                    env.goes = hook
            elif where == "space":
                space = pick(w.spaces, i)
                if own_module(space):
                    space.goes = hook
            elif where == "gen":
                g = pick(w.gens, i)
                if isinstance(g, SubState):
                    g.goes = hook
            return None

        self.both(f"del_hook({where!r}, {i}, {k}, {action!r})", place)

    # -- maps, keys, definitions, rows, classes
    @rule(
        i=IDX,
        op=st.sampled_from(["store", "delete", "clear", "replace", "new"]),
        k=st.integers(0, 20),
        value=VALUES,
    )
    def map_op(self, i, op, k, value):
        def change(w):
            if op == "new":
                # Six of the attributes from the k % 7-th on: the rest are left out.
                values = [map_value(w, value)] * 6
                w.maps.append(dict(zip(ATTRIBUTES[k % 7 :], values, strict=False)))
                return None
            m = pick(w.maps, i)
            if m is None:
                return None
            key = pick(ATTRIBUTES, k)
            if op == "store":
                m[key] = map_value(w, value)
            elif op == "delete":
                m.pop(key, None)
            elif op == "clear":
                m.clear()
            else:
                w.maps[w.maps.index(m)] = dict(m)
            return None

        self.both(f"map_op({i}, {op!r}, {k}, {value!r})", change)

    @rule(
        where=st.sampled_from(["attributes", "table attributes", "map", "definition", "shown"]),
        i=IDX,
        k=st.integers(0, 20),
        base=KEY_BASES,
        at=st.integers(0, 4),
        action=ACTIONS,
    )
    def key(self, where, i, k, base, at, action):
        def place(w):
            key = make_key(w, base, at, action)
            if where == "map":
                m = pick(w.maps, i)
                if m is not None:
                    m[key] = k
                return None
            env = pick(w.envs, i)
            if env is None:
                return None
            if where in ("attributes", "table attributes"):
                holder = env if where == "attributes" else env._orig_data
                names = list(getattr(holder, "attributes", ATTRIBUTES))
                if names:
                    names[k % len(names)] = key
                holder.attributes = names
            elif where == "definition":
                defs = {c: dict(d) for c, d in env._concept_def.items()}
                env._concept_def = defs
                if defs:
                    pick(list(defs.values()), k)[key] = k % 2
            elif isinstance(vars(env).get("_last_x"), dict):
                env._last_x[key] = k % 2
            return None

        self.both(f"key({where!r}, {i}, {k}, {base!r}, {at}, {action!r})", place)

    @rule(
        i=IDX,
        op=st.sampled_from(
            [
                "concept",
                "complete",
                "definition",
                "shown map",
                "Y",
                "dict",
                "class",
                "row",
                "cut",
                "drop",
                "class Y",
                "class definitions",
            ]
        ),
        k=st.integers(0, 20),
        value=VALUES,
    )
    def env_op(self, i, op, k, value):
        def change(w):
            env = pick(w.envs, i)
            if env is None:
                return None
            cls = type(env)
            if op == "concept":
                env.concept = pick(CONCEPTS + ["unicorn"], k)
            elif op == "complete":
                env.complete = pick(COMPLETE, k)
            elif op == "definition":
                defs = {c: dict(d) for c, d in env._concept_def.items()}
                env._concept_def = defs
                if defs:
                    pick(list(defs.values()), k)[pick(ATTRIBUTES, k)] = map_value(w, value)
            elif op == "shown map":
                env._last_x = pick(w.maps, k)
            elif op == "Y":
                env.Y = pick([{0}, [0, 1, 2], {0, 1}, (1,)], k)
            elif op == "dict":
                env.__dict__ = dict(vars(env))
            elif op == "class":
                env.__class__ = pick(w.classes, k) or cls
            elif op == "row":
                rows = env._orig_data._orig_data
                if isinstance(rows, list) and rows:
                    row = pick(rows, k)
                    row[1 + k % 17] = map_value(w, value)
            elif op == "cut":
                env._orig_data._orig_data = env._orig_data._orig_data[k % 5 :][::-1]
            elif op == "drop":
                w.envs.remove(env)
            elif cls in w.classes:
                if op == "class Y":
                    cls.Y = pick([{0}, [0, 1, 2], {0, 1}], k)
                else:
                    cls._concept_def = {c: dict(d) for c, d in cls._concept_def.items()}
            return None

        self.both(f"env_op({i}, {op!r}, {k}, {value!r})", change)

    @rule(i=IDX, part=HOOKED_PARTS, k=st.integers(0, 20), action=ACTIONS)
    def hooked(self, i, part, k, action):
        """A part the step reads runs an action the first time it is tested, measured,
        indexed or read: `complete`, the table, one of its rows, the class's `_orig_data`."""

        def place(w):
            env = pick(w.envs, i)
            if env is None:
                return None
            if part == "complete":
                env.complete = Truth(w, action, bool(k % 2))
                return None
            if part == "property":
                if type(env) in w.classes and "_orig_data" in vars(env):
                    type(env)._orig_data = hooked_table(w, action)
                return None
            data = vars(env).get("_orig_data")
            rows = vars(data).get("_orig_data") if hasattr(data, "__dict__") else None
            if type(rows) is not list:
                return None
            if part == "row item":
                if rows:
                    at = k % len(rows)

                    def put_row(row):
                        rows[at] = row

                    rows[at] = HookedList(w, action, "item", rows[at], put_row)
            else:

                def put_table(table):
                    data._orig_data = table

                data._orig_data = HookedList(w, action, part.split()[1], rows, put_table)
            return None

        self.both(f"hooked({i}, {part!r}, {k}, {action!r})", place)

    @rule(i=IDX, part=st.sampled_from(["table len", "property"]), action=GENERATOR_ACTIONS)
    def hooked_complete(self, i, part, action):
        """Code run before the animal's draw makes `complete` a value whose truth test
        changes a generator."""
        self.hooked(i, part, 0, ("truth", i, action))


class SelfCheck(Fuzz):
    """The model against a second copy of itself: whatever differs is the harness's own."""

    @staticmethod
    def namespaces():
        spec = importlib.util.spec_from_file_location("model_copy", model.__file__)
        copy = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(copy)
        return copy, model


def fuzz_settings(examples=FUZZ_EXAMPLES):
    """The fixed, derandomised budget; ZOO_FUZZ_EXAMPLES=N makes it N random examples."""
    return twins.fuzz_settings(examples, FUZZ_STEPS, "ZOO_FUZZ")


@pytest.fixture
def quiet_global_generator():
    state = np.random.get_state()
    original = np.random.get_bit_generator()
    np.random.seed(0)
    yield
    np.random.set_bit_generator(original)
    np.random.set_state(state)


def test_module_and_model_agree_under_hostile_sequences(quiet_global_generator):
    run_state_machine_as_test(Fuzz, settings=fuzz_settings())


def test_the_harness_agrees_with_itself(quiet_global_generator):
    # Both worlds on the model: a difference here would be the harness's, not the module's.
    run_state_machine_as_test(SelfCheck, settings=fuzz_settings(examples=20))


@pytest.mark.slow
def test_module_and_model_agree_under_a_long_hunt(quiet_global_generator):
    run_state_machine_as_test(Fuzz, settings=fuzz_settings(examples=LONG_EXAMPLES))


def seeded_hunt(seconds, replay):
    """Batches of SEEDED_BATCH random examples, each batch from its own seed (`replay`: that
    one batch only), until `seconds` have passed; a failure names the seed of its batch."""
    batch = hypothesis_settings(
        twins.fuzz_settings(SEEDED_BATCH, FUZZ_STEPS, "ZOO_FUZZ"),
        max_examples=SEEDED_BATCH,
        derandomize=False,
    )
    end = time.monotonic() + seconds
    while True:
        seed = int(replay) if replay else secrets.randbits(32)
        # A crash ends the process before any report: with -s the seed is on stderr already,
        # and ZOO_FUZZ_TRACE keeps it in the trace.
        print(f"fuzzing with ZOO_FUZZ_SEED={seed}", file=sys.stderr, flush=True)
        trace(f"--- seed {seed}")
        try:
            run_state_machine_as_test(
                hypothesis_seed(seed)(type("Seeded", (Fuzz,), {})), settings=batch
            )
        except BaseException as e:
            raise AssertionError(f"replay with ZOO_FUZZ_SEED={seed}") from e
        if replay or time.monotonic() >= end:
            return


@pytest.mark.skipif(
    not (os.environ.get("ZOO_FUZZ_SECONDS") or os.environ.get("ZOO_FUZZ_SEED")),
    reason="a hunt with random seeds: ZOO_FUZZ_SECONDS=N for N seconds, ZOO_FUZZ_SEED=S replays S",
)
def test_module_and_model_agree_with_random_seeds(quiet_global_generator):
    seeded_hunt(float(os.environ.get("ZOO_FUZZ_SECONDS") or 0), os.environ.get("ZOO_FUZZ_SEED"))
