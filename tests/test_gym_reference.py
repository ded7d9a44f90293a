"""zoolab.gym beside a reference made from zoo alone (gym_reference.py): under the same
answers, the same observations, rewards, flags and infos, value for value and type for type."""

import re
from typing import Any, NamedTuple

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium", reason="needs gymnasium (the gym extra)")

from gym_reference import Reference, TimeLimited, VectorReference  # noqa: E402
from gym_worlds import GeneralEnv, GeneralFlatEnv, GeneralFlatVectorEnv, GeneralVectorEnv  # noqa: E402
from twins import same, same_state  # noqa: E402

import zoolab.gym as zgym  # noqa: E402

STEPS = 60
SWITCH = 23  # reset(options={"concept": "pet"}) before this step: the generators go on
RESEED = 41  # reset(seed=...) before this step, from then on compared exactly even if unseeded
MASKED = 33  # a vector env's reset of every other environment before this step
DEFAULT: Any = "default"  # max_episode_steps not given: the registered 1000


class Case(NamedTuple):
    # "vector" (the class), "make_vec", "sync" (gymnasium's SyncVectorEnv of gymnasium.make
    # envs: the reference is gymnasium's own merging too), "env" (the class) or "make"
    kind: str
    env_id: str
    complete: bool
    repeat_flag: bool
    flat: bool
    seed: Any  # an int, one int per environment, or None (compared by structure)
    num_envs: int = 1
    limit: Any = 7  # max_episode_steps; a plain ZooEnv has none
    infos: Any = None
    concept: str = "mammal"  # until the reset at SWITCH makes it "pet"


Z, M = "zoo/Zoo-v0", "zoo/MonsterZoo-v0"
CASES = [
    Case("make_vec", Z, True, False, False, 0),
    Case("make_vec", M, False, True, False, 3, 3),
    Case("vector", Z, False, False, False, [5, 9, 2], 3),
    Case("vector", M, True, True, True, 11, 17, concept="shellfish"),
    Case("make_vec", Z, False, True, True, list(range(40, 57)), 17, 9, concept="vertebrate"),
    Case("vector", M, False, False, True, None, 3),
    Case("make_vec", Z, False, False, False, None, 17, DEFAULT),
    Case("vector", Z, False, True, False, 5, 3, None),
    Case("make_vec", M, False, True, False, 21, 1, DEFAULT),
    Case("vector", Z, False, False, False, 8, 3, 7, ()),
    Case("make_vec", M, False, True, True, 13, 3, 7, ("name",)),
    Case("vector", M, False, False, False, 14, 17, 5, ("attributes", "new_animal")),
    Case("make_vec", Z, True, True, True, 15, 3, 7, ("correct",)),
    Case("sync", M, False, True, False, 16, 3),
    Case("sync", Z, False, False, True, [3, 1, 4, 1, 5], 5, 6, ("attributes", "correct")),
    Case("env", Z, False, True, False, 2, limit=None, concept="vertebrate"),
    Case("env", M, True, False, True, None, limit=None),
    Case("env", Z, True, False, False, 8, limit=None, infos=()),
    Case("make", M, False, False, False, 4),
    Case("make", Z, True, True, True, 6, limit=DEFAULT),
    Case("make", M, False, True, True, None, infos=("name", "correct")),
    Case("make", Z, False, False, False, 10, limit=1, infos=("attributes",)),
]


def case_id(case):
    seed = "seeds" if isinstance(case.seed, list) else f"seed{case.seed}"
    infos = "" if case.infos is None else "-infos" + "+".join(case.infos or ("none",))
    return (
        f"{case.kind}-{case.env_id.split('/')[1]}-{'complete' if case.complete else 'partial'}"
        f"{'-repeat' if case.repeat_flag else ''}{'-flat' if case.flat else ''}-{seed}"
        f"-n{case.num_envs}-limit{case.limit}{infos}-{case.concept}"
    )


VECTORS = ("vector", "make_vec", "sync")


def check(got, want, where, exact, vector):
    """got is want: the same types, dtypes, shapes and dict keys all the way down, and with
    ``exact`` the same values, bit for bit. Unseeded runs agree in structure only, so the
    attributes shown (the keys of an ``attributes`` dict) are then not compared. A vector
    env's merged attributes come in no promised order; every other dict's keys do."""
    assert type(got) is type(want), f"{where}: {type(got).__name__} for {type(want).__name__}"
    if isinstance(want, dict):
        keys, wanted = list(got), list(want)
        shown = where.endswith("['attributes']")
        if vector and shown:
            keys, wanted = sorted(keys), sorted(wanted)
        if exact or not shown:
            assert keys == wanted, f"{where}: keys {keys}, not {wanted}"
        for key in want.keys() & got.keys():
            check(got[key], want[key], f"{where}[{key!r}]", exact, vector)
    elif isinstance(want, np.ndarray):
        assert (got.dtype, got.shape) == (want.dtype, want.shape), (
            f"{where}: {got.dtype}{got.shape}, not {want.dtype}{want.shape}"
        )
        if exact:
            # tobytes as well: -0.0 == 0.0, and a reward of -0.0 is not the one documented
            assert same(got.tolist(), want.tolist()) and (
                want.dtype == object or got.tobytes() == want.tobytes()
            ), f"{where}:\n{got!r}\nnot\n{want!r}"
        elif want.dtype == object:
            assert same([type(v) for v in got.tolist()], [type(v) for v in want.tolist()]), where
    elif exact:
        assert same(got, want) and repr(got) == repr(want), f"{where}: {got!r}, not {want!r}"


def reseeded(seed):
    """The seed of the reset at RESEED: another one, and an int for an unseeded case."""
    if seed is None:
        return 99
    if isinstance(seed, list):
        return [s + 100 for s in reversed(seed)]
    return seed + 100


def make(case):
    """The adapter of ``case`` and its reference."""
    monsters = zgym.ENV_IDS[case.env_id]["monsters"]
    kwargs: dict[str, Any] = {
        "concept": case.concept,
        "complete": case.complete,
        "repeat_flag": case.repeat_flag,
    }
    if case.infos is not None:
        kwargs["infos"] = case.infos
    limit = 1000 if case.limit is DEFAULT else case.limit
    if case.limit is not DEFAULT and case.kind != "env":
        kwargs["max_episode_steps"] = case.limit
    flat = {"flat": case.flat}
    if case.kind == "sync":
        kwargs["max_episode_steps"] = limit
        env = gymnasium.vector.SyncVectorEnv(
            [lambda: gymnasium.make(case.env_id, **flat, **kwargs)] * case.num_envs
        )
    elif case.kind == "make_vec":
        env = gymnasium.make_vec(
            case.env_id, case.num_envs, vectorization_mode="vector_entry_point", **flat, **kwargs
        )
    elif case.kind == "vector":
        vector = zgym.FlatZooVectorEnv if case.flat else zgym.ZooVectorEnv
        env = vector(num_envs=case.num_envs, monsters=monsters, **kwargs)
    elif case.kind == "make":
        env = gymnasium.make(case.env_id, **flat, **kwargs)
    else:
        env = (zgym.FlatZooEnv if case.flat else zgym.ZooEnv)(monsters=monsters, **kwargs)
    kwargs.pop("max_episode_steps", None)
    kwargs.update(monsters=monsters, **flat)
    if case.kind in VECTORS:
        return env, VectorReference(case.num_envs, limit=limit, **kwargs)
    return env, Reference(**kwargs) if case.kind == "env" else TimeLimited(limit, **kwargs)


VECTOR_SPACES = ("single_observation_space", "single_action_space")
# The forms of one action that a single env is given in turn, and of a vector env's actions.
SINGLE = (int, bool, np.int64, np.array)
MANY = (np.asarray, np.ndarray.tolist, lambda a: a.astype(np.bool_), lambda a: a.astype(np.uint8))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_agrees_with_the_reference(case, seeded):
    before = np.random.get_state()
    env, reference = make(case)
    vector = case.kind in VECTORS
    for name in ("observation_space", "action_space") + VECTOR_SPACES * vector:
        assert getattr(env, name) == getattr(reference, name), name
    rng = np.random.default_rng(len(CASES))
    exact, truncated = case.seed is not None, False
    for t in range(STEPS + 1):
        # A single env is reset by its user after a truncation; a vector env resets itself.
        if t in (0, SWITCH, RESEED) or truncated or (vector and t == MASKED):
            seed = {0: case.seed, RESEED: reseeded(case.seed)}.get(t)
            exact = exact or t == RESEED
            options = {"concept": "pet"} if t == SWITCH else None
            if t == MASKED:
                options = {"reset_mask": np.arange(case.num_envs) % 2 == 0}
            # Each its own options: SyncVectorEnv takes reset_mask out of the dict it is given.
            got = env.reset(seed=seed, options=options and dict(options))
            want = reference.reset(seed=seed, options=options and dict(options))
            names = ("observation", "info")
            if exact and not vector:
                state = env.unwrapped.np_random.bit_generator.state
                assert state == reference.np_random.bit_generator.state, f"np_random at {t}"
                assert env.unwrapped.np_random_seed == reference.np_random_seed, t
            truncated = False
        else:
            actions = rng.integers(2, size=case.num_envs)
            if vector:
                got = env.step(MANY[t % len(MANY)](actions))
                want = reference.step(actions)
            else:
                got = env.step(SINGLE[t % len(SINGLE)](actions[0]))
                want = reference.step(int(actions[0]))
                truncated = want[3]
            names = ("observation", "reward", "terminated", "truncated", "info")
        assert type(got) is tuple and len(got) == len(want), t
        for name, g, w in zip(names, got, want, strict=True):
            check(g, w, f"{name} at {t}", exact, vector)
        assert env.observation_space.contains(got[0]), t
    env.close()
    assert same_state(np.random.get_state(), before)  # neither draws from numpy's own


# ---- reset_mask against SyncVectorEnv of the single env --------------------------------------

MASKED_KINDS = {
    "native": (zgym.ZooVectorEnv, zgym.ZooEnv),
    "native flat": (zgym.FlatZooVectorEnv, zgym.FlatZooEnv),
    "general": (GeneralVectorEnv, GeneralEnv),
    "general flat": (GeneralFlatVectorEnv, GeneralFlatEnv),
}


@pytest.mark.parametrize("kind", sorted(MASKED_KINDS))
@pytest.mark.parametrize("infos", [None, ("correct",)])
def test_masked_resets_agree_with_the_sync_env(kind, infos, seeded):
    """Masked resets between steps, with every seed form, also of environments whose episode
    was just truncated: the same observations, rewards, flags and infos as SyncVectorEnv."""
    vector, single = MASKED_KINDS[kind]
    n, limit = 5, 4
    args = {"complete": False, "repeat_flag": True, "infos": infos}
    env = vector(n, max_episode_steps=limit, **args)
    sync = gymnasium.vector.SyncVectorEnv(
        [lambda: gymnasium.wrappers.TimeLimit(single(**args), limit)] * n
    )
    rng = np.random.default_rng(5)
    seeds = [None, 7, [3, None, 2**70, 0, 9], list(range(n))]
    for t in range(40):
        if t == 0 or t % 3 == 0:
            mask = rng.integers(2, size=n).astype(np.bool_) | (np.arange(n) == t % n)
            options = {} if t == 0 else {"reset_mask": mask}
            seed = 1 if t == 0 else seeds[t % len(seeds)]
            got = env.reset(seed=seed, options=dict(options))
            want = sync.reset(seed=seed, options=dict(options))
        else:
            actions = rng.integers(2, size=n)
            got, want = env.step(actions), sync.step(actions)
        agree(got, want, f"at {t}")


def agree(got, want, where):
    """Two vector envs' outputs (a reset's or a step's), compared exactly."""
    assert len(got) == len(want), where
    for k, (g, w) in enumerate(zip(got, want, strict=True)):
        check(g, w, f"output {k} {where}", True, True)


MASK_ERRORS = [
    ({"reset_mask": [True, False, True]}, TypeError, "must be a numpy array"),
    ({"reset_mask": np.ones(2, dtype=np.bool_)}, ValueError, "must have shape `(3,)`"),
    ({"reset_mask": np.ones(3, dtype=np.int8)}, TypeError, "must have `dtype=np.bool_`"),
    ({"reset_mask": np.zeros(3, dtype=np.bool_)}, ValueError, "at least one True value"),
    ({"reset_mask": np.array([True, False, True]), "concept": "pet"}, ValueError, "concept"),
    ({"reset_mask": np.array([True, False, True]), "concept": "unicorn"}, ValueError, "concept"),
]


@pytest.mark.parametrize("kind", ["native", "general"])
@pytest.mark.parametrize(("options", "error", "text"), MASK_ERRORS)
def test_a_bad_reset_mask_is_refused_and_changes_nothing(kind, options, error, text):
    env = MASKED_KINDS[kind][0](3, complete=False)
    env.reset(seed=0)
    twin = MASKED_KINDS[kind][0](3, complete=False)
    twin.reset(seed=0)
    with pytest.raises(error, match=re.escape(text)):
        env.reset(options=options)
    actions = np.array([1, 0, 1])
    agree(env.step(actions), twin.step(actions), "after")


@pytest.mark.parametrize("kind", ["native", "general"])
def test_a_reset_mask_needs_a_reset_first(kind):
    env = MASKED_KINDS[kind][0](3)
    with pytest.raises(RuntimeError, match="call reset"):
        env.reset(options={"reset_mask": np.array([True, False, False])})
    env.reset(seed=0, options={"reset_mask": np.ones(3, dtype=np.bool_)})  # all: a reset
    env.step(np.zeros(3, dtype=np.int64))


# ---- get_attr, set_attr and call against SyncVectorEnv of the single env ---------------------


def attrs_of(env, names):
    """What get_attr answers for ``names``, with generators by their states."""
    out = {}
    for name in names:
        values = env.get_attr(name)
        if name == "np_random":
            values = tuple(g.bit_generator.state for g in values)
        elif name == "generator":
            values = tuple(str(g.get_state()) for g in values)
        out[name] = values
    return out


@pytest.mark.parametrize("kind", sorted(MASKED_KINDS))
def test_get_set_attr_and_call_answer_as_the_sync_env(kind):
    vector, single = MASKED_KINDS[kind]
    n = 3
    args = {"concept": "pet", "complete": False, "render_mode": "ansi", "infos": ("name",)}
    env = vector(n, max_episode_steps=None, **args)
    sync = gymnasium.vector.SyncVectorEnv([lambda: single(**args)] * n)
    names = sorted(zgym.SHARED_ATTRS) + ["np_random", "generator"]
    for t, (seed, concept) in enumerate([(4, None), (None, "mammal"), ([7, 0, 2**40], "fish")]):
        agree(env.reset(seed=seed), sync.reset(seed=seed), f"reset {t}")
        assert attrs_of(env, names) == attrs_of(sync, names), t
        assert env.call("render") == sync.call("render"), t
        actions = np.array([1, 0, 1])
        agree(env.step(actions), sync.step(actions), f"step {t}")
        if concept is not None:
            for e in (env, sync):
                e.set_attr("concept", concept if t % 2 else [concept] * n)
            assert env.get_attr("concept") == sync.get_attr("concept") == (concept,) * n
    for values in ([1, 2], ("pet",) * (n + 1)):
        errors = []
        for e in (env, sync):
            with pytest.raises(ValueError) as caught:
                e.set_attr("concept", values)
            errors.append(str(caught.value))
        assert errors[0] == errors[1]


def test_the_native_path_refuses_what_it_cannot_answer():
    env = zgym.ZooVectorEnv(2)
    env.reset(seed=0)
    with pytest.raises(AttributeError, match="'np_random_seed'"):
        env.get_attr("np_random_seed")
    with pytest.raises(AttributeError, match="concept only, not 'complete'"):
        env.set_attr("complete", False)
    with pytest.raises(ValueError, match="share one concept"):
        env.set_attr("concept", ["pet", "fish"])
    assert env.get_attr("complete") == (True, True)
