"""Hostile callers: odd labels, animal sources, definitions, observations and random sources.

Each case builds an environment on a namespace (the module or the model), then
runs one hostile step.  Both namespaces must give the same outcome, leave the
generator in the same state, and a failed step must leave the last observation
and name as they were.
"""

import copy
import gc
import hashlib
import itertools
import random
import sys
import threading
import time
import types
import weakref

import model
import numpy as np
import pytest
import zoo
from twins import Forwarding, outcome, same, same_state

MISSING = object()
ATTRIBUTES = list(model.ZooData.attributes)


def describe(value):
    """A comparable picture of a result: plain values as they are, other objects by kind."""
    if isinstance(value, tuple):
        return tuple(map(describe, value))
    if isinstance(value, dict):
        return {k: describe(v) for k, v in value.items()}
    if isinstance(value, (type(None), bool, int, float, str, np.generic)):
        return value
    return f"<{type(value).__name__}>"


def primed(ns, cls="Zoo", concept="mammal", complete=True):
    """An environment that already shows its first animal."""
    env = getattr(ns, cls)(concept, complete)
    env.action(0)
    return env


def substitute(**random_ops):
    """A stand-in for numpy whose random namespace offers exactly the given operations."""
    return types.SimpleNamespace(random=types.SimpleNamespace(**random_ops))


class Label:
    """Hashes like 1; == runs a hook (default: equal to 1); != gives a fixed answer if set."""

    def __init__(self, on_eq=None, ne=MISSING, hash_error=None):
        self.on_eq, self.ne, self.hash_error = on_eq, ne, hash_error

    def __hash__(self):
        if self.hash_error is not None:
            raise self.hash_error
        return hash(1)

    def __eq__(self, other):
        if self.on_eq is not None:
            hook, self.on_eq = self.on_eq, None
            hook()
        return other == 1

    def __ne__(self, other):
        if self.ne is MISSING:
            return not self == other
        return self.ne


def with_label(**label_args):
    def case(ns, mp):
        env = primed(ns)
        return env, lambda: env.action(Label(**label_args))

    return case


def with_hooked_label(hook):
    def case(ns, mp):
        env = primed(ns)
        env._concept_def = {k: dict(v) for k, v in env._concept_def.items()}
        label = Label(on_eq=lambda: hook(env))
        return env, lambda: env.action(label)

    return case


def with_source(make, complete=True, make_np=None):
    """The environment's animal source is replaced, after a first real animal, by make()."""

    def case(ns, mp):
        class Sourced(ns.Zoo):
            source = None

            def _sample_animal(self):
                if self.source is None:
                    return super()._sample_animal()
                return self.source()

        env = Sourced("mammal", complete)
        env.action(0)
        env.source = make
        if make_np is not None:
            mp.setattr(ns, "np", make_np())
        return env, lambda: env._observation(0)

    return case


def with_attr(name, make, y=1):
    """An environment showing an animal gets name set to make(), then the label y."""

    def case(ns, mp):
        env = primed(ns)
        setattr(env, name, make())
        return env, lambda: env.action(y)

    return case


def with_definition(definition):
    return with_attr("_concept_def", lambda: copy.deepcopy(definition))


def with_shown(make, y=1):
    return with_attr("_last_x", make, y)


def with_shown_value(make_value, definition):
    """The shown dict's "milk" is replaced by make_value(env, definition) before scoring."""

    def case(ns, mp):
        env = primed(ns)
        defn = dict(definition)
        env._concept_def = {"mammal": defn}
        env._last_x["milk"] = make_value(env, defn)
        return env, lambda: env.action(1)

    return case


def with_np(make_np, cls="Zoo", complete=True):
    def case(ns, mp):
        env = primed(ns, cls=cls, complete=complete)
        mp.setattr(ns, "np", make_np())
        return env, lambda: env._observation(0)

    return case


def with_step(step):
    def case(ns, mp):
        env = primed(ns)
        return env, lambda: step(env)

    return case


class IndexRecorder:
    """A table that is no list, writing down every index it is given."""

    def __init__(self, rows):
        self.rows, self.seen = rows, []

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, index):
        self.seen.append((type(index).__name__, int(index)))
        return self.rows[index]


def table_sees_its_index(env):
    table = IndexRecorder(env._orig_data._orig_data)
    env._orig_data._orig_data = table
    return env._observation(0), tuple(table.seen)


def with_monster(change):
    def case(ns, mp):
        env = primed(ns, cls="MonsterZoo")
        change(env)
        return env, lambda: env._observation(0)

    return case


def two_attribute_data(ns, mp):
    class TwoAttributes(ns.ZooData):
        attributes = ["hair", "milk"]

    mp.setattr(ns, "ZooData", TwoAttributes)
    env = ns.MonsterZoo("mammal")
    return env, lambda: (env.action(0), env._orig_data.sample())


def truthless_complete(env):
    env.complete = Truthless()
    return env._observation(0)


class EqHook:
    """A value that runs hook(definition) when compared, then compares as equal."""

    def __init__(self, hook, definition):
        self.hook, self.definition = hook, definition

    def __eq__(self, other):
        self.hook(self.definition)
        return True

    __hash__ = None


class Truthless:
    def __bool__(self):
        raise ArithmeticError("no truth value")


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        if isinstance(self._items, Exception):
            raise self._items
        return self._items


class Unreadable:
    """Iterates like a map of two attributes; every lookup fails."""

    def __iter__(self):
        return iter(["hair", "milk"])

    def __getitem__(self, key):
        raise KeyError(f"hidden {key}")


def gen(*items, fail=None):
    def make():
        yield from items
        if fail is not None:
            raise fail

    return make


def reentrant_observe(env, definition):
    env._observation(0)
    return True


def defn_add(definition):
    definition["hair"] = 1


def defn_change(definition):
    definition["backbone"] = 0


def defn_clear(definition):
    definition.clear()


class Released(dict):
    """A dict that calls on_release() when it is freed."""

    on_release = None

    def __del__(self):
        if self.on_release is not None:
            self.on_release()


def freed_by_the_write(ns, on_release):
    """An environment whose last observation only it holds, so that the step's write of the
    new one frees it: on_release(env, seen) runs then. What the step and the hook leave."""

    class Bound(ns.Zoo):
        pass

    np.random.seed(7)
    env = Bound("mammal", True)
    env.action(0)
    seen = []
    last = Released(env._last_x)
    last.on_release = lambda: on_release(env, seen)
    env._last_x = last
    del last
    shown = env._observation(0)
    return describe(shown), seen, vars(env).get("_last_name"), env._last_name


FREED_BY_THE_WRITE = {
    "sees the name not yet written": lambda env, seen: seen.append(
        (env._last_name, sorted(env._last_x))
    ),
    "makes the name a property": lambda env, seen: setattr(
        type(env), "_last_name", property(lambda self: "bound", lambda self, v: seen.append(v))
    ),
    "sets the name": lambda env, seen: setattr(env, "_last_name", "set"),
    "deletes the observation": lambda env, seen: vars(env).pop("_last_x"),
}


@pytest.mark.parametrize(
    "on_release", list(FREED_BY_THE_WRITE.values()), ids=list(FREED_BY_THE_WRITE)
)
def test_observation_freed_by_the_write_sees_the_plain_program(on_release, draw_path, seeded):
    assert same(freed_by_the_write(zoo, on_release), freed_by_the_write(model, on_release))


def raises(error):
    def fn(*args):
        raise error

    return fn


MAMMAL2 = {"milk": 1, "backbone": 1}

CASES = {
    # labels
    "label hash raises": with_label(hash_error=LookupError("no hash")),
    "label != gives 5": with_label(ne=5),
    "label != gives 1": with_label(ne=1),
    "label != gives str": with_label(ne="x"),
    "label != gives None": with_label(ne=None),
    "label == deletes last shown": with_hooked_label(lambda env: vars(env).pop("_last_x")),
    "label == rebinds concept": with_hooked_label(lambda env: setattr(env, "concept", "unicorn")),
    "label == clears definitions": with_hooked_label(lambda env: env._concept_def.clear()),
    "label == empties definition": with_hooked_label(
        lambda env: env._concept_def["mammal"].clear()
    ),
    "label == steps again": with_hooked_label(lambda env: env.action(0)),
    "label == raises": with_hooked_label(raises(LookupError("no eq"))),
    # code run by the label, early in the step, changes what the rest of the step reads
    "label == hides": with_hooked_label(lambda env: setattr(env, "complete", False)),
    "label == replaces the data": with_hooked_label(
        lambda env: setattr(env, "_orig_data", type(env._orig_data)())
    ),
    "label == shadows the source": with_hooked_label(
        lambda env: setattr(env, "_sample_animal", lambda: ("shadow", {"milk": 1}))
    ),
    "label == shadows _observation": with_hooked_label(
        lambda env: setattr(env, "_observation", lambda r: {"r": r})
    ),
    "numpy int label": with_step(lambda env: env.action(np.int64(1))),
    "numpy float label": with_step(lambda env: env.action(np.float64(0.0))),
    "numpy bool label": with_step(lambda env: env.action(np.bool_(True))),
    # animal sources
    "source of 3": with_source(lambda: ("a", {}, 1)),
    "source of 1": with_source(lambda: ("a",)),
    "source of 0": with_source(lambda: ()),
    "source list of 3": with_source(lambda: ["a", {}, 1]),
    "source list of 1": with_source(lambda: ["a"]),
    "source list of 2": with_source(lambda: ["listed", {"hair": 1, "milk": 1}]),
    "source list of 2, incomplete": with_source(lambda: ["listed", {"hair": 1, "milk": 1}], False),
    "source generator of 2": with_source(gen("gen", {"milk": 1})),
    "source generator of 3": with_source(gen("gen", {"milk": 1}, 3)),
    "source generator of 1": with_source(gen("gen")),
    "source generator of 0": with_source(gen()),
    "source generator fails at 2": with_source(gen("gen", fail=LookupError("midway"))),
    "source generator fails at 3": with_source(gen("gen", {}, fail=LookupError("at the end"))),
    "source not iterable": with_source(lambda: 5),
    "source None": with_source(lambda: None),
    "source str of 2": with_source(lambda: "ab"),
    "source dict of 2": with_source(lambda: {"first": 1, "second": 2}),
    "source raises": with_source(raises(LookupError("no animal"))),
    "map lookups fail, incomplete": with_source(
        lambda: ("n", Unreadable()),
        False,
        lambda: substitute(choice=np.random.choice, random=lambda: 0.0),
    ),
    "map not iterable, incomplete": with_source(lambda: ("n", 5), False),
    "map str, incomplete": with_source(lambda: ("n", "ab"), False),
    "map iteration fails, incomplete": with_source(
        lambda: ("n", gen("hair", fail=LookupError("iter"))()), False
    ),
    # definitions
    "definitions a list": with_definition(["mammal"]),
    "definition a list": with_definition({"mammal": ["milk"]}),
    "definition a str": with_definition({"mammal": "milk"}),
    "definition missing": with_definition({"pet": {}}),
    "definition empty": with_definition({"mammal": {}}),
    "shown value adds to definition": with_shown_value(lambda env, d: EqHook(defn_add, d), MAMMAL2),
    "shown value changes definition": with_shown_value(
        lambda env, d: EqHook(defn_change, d), MAMMAL2
    ),
    "shown value clears definition": with_shown_value(
        lambda env, d: EqHook(defn_clear, d), MAMMAL2
    ),
    "shown value deletes shown": with_shown_value(
        lambda env, d: EqHook(lambda _: vars(env).pop("_last_x"), d), MAMMAL2
    ),
    "shown value steps again": with_shown_value(
        lambda env, d: EqHook(lambda _: env._observation(0), d), MAMMAL2
    ),
    "shown value truthless": with_shown_value(
        lambda env, d: type("T", (), {"__eq__": lambda s, o: Truthless(), "__hash__": None})(),
        MAMMAL2,
    ),
    # last observation
    "shown a list": with_shown(lambda: [1]),
    "shown an int": with_shown(lambda: 5),
    "shown zero": with_shown(lambda: 0),
    "shown truthless": with_shown(Truthless),
    "shown items a list": with_shown(lambda: Items([("milk", 1)])),
    "shown items a set, member": with_shown(lambda: Items(set(zoo.Zoo._mammal.items()))),
    "shown items a set, wrong label": with_shown(lambda: Items(set(zoo.Zoo._mammal.items())), y=0),
    "shown items raise": with_shown(lambda: Items(LookupError("no items"))),
    "complete truthless": with_step(truthless_complete),
    # environment parts
    "Y a list with 2": with_attr("Y", lambda: [0, 1, 2], y=2),
    "Y None": with_attr("Y", lambda: None),
    "table without sample": with_step(
        lambda env: (setattr(env, "_orig_data", object()), env._observation(0))
    ),
    "empty table": with_step(
        lambda env: (setattr(env._orig_data, "_orig_data", []), env._observation(0))
    ),
    "table no list, seeing its index": with_step(table_sees_its_index),
    "monster with 5 attributes": with_monster(
        lambda env: setattr(env, "attributes", ATTRIBUTES[:5])
    ),
    "monster without attributes": with_monster(lambda env: delattr(env, "attributes")),
    "ZooData rebound": two_attribute_data,
    # random sources
    "np without random": with_np(types.SimpleNamespace),
    "np.random without choice": with_np(lambda: substitute(random=np.random.random)),
    "random() None": with_np(
        lambda: substitute(choice=np.random.choice, random=lambda: None), complete=False
    ),
    "random() str": with_np(
        lambda: substitute(choice=np.random.choice, random=lambda: "0.1"), complete=False
    ),
    "random() 0.5": with_np(
        lambda: substitute(choice=np.random.choice, random=lambda: 0.5), complete=False
    ),
    "random() numpy 0.25": with_np(
        lambda: substitute(choice=np.random.choice, random=lambda: np.float64(0.25)), complete=False
    ),
    "random() truthless": with_np(
        lambda: substitute(
            choice=np.random.choice,
            random=lambda: type("R", (), {"__lt__": lambda s, o: Truthless()})(),
        ),
        complete=False,
    ),
    "random() raises": with_np(
        lambda: substitute(choice=np.random.choice, random=raises(LookupError("rng"))),
        complete=False,
    ),
    "choice 200": with_np(lambda: substitute(choice=lambda seq: 200)),
    "choice str": with_np(lambda: substitute(choice=lambda seq: "a")),
    "choice -1": with_np(lambda: substitute(choice=lambda seq: -1)),
    "choice True": with_np(lambda: substitute(choice=lambda seq: True)),
    "choice numpy 3": with_np(lambda: substitute(choice=lambda seq: np.int64(3))),
    "choice raises": with_np(lambda: substitute(choice=raises(LookupError("choice")))),
    "monster choice last": with_np(
        lambda: substitute(choice=lambda seq: seq[-1]), cls="MonsterZoo"
    ),
    "monster choice 3": with_np(lambda: substitute(choice=lambda seq: 3), cls="MonsterZoo"),
    "monster choice 4.0": with_np(lambda: substitute(choice=lambda seq: 4.0), cls="MonsterZoo"),
    "monster choice None": with_np(lambda: substitute(choice=lambda seq: None), cls="MonsterZoo"),
    "monster choice str": with_np(lambda: substitute(choice=lambda seq: "4"), cls="MonsterZoo"),
}


# ---- changes between steps ---------------------------------------------------------------
# Each environment first takes a few steps, so that whatever the module keeps from one step
# to the next exists; then something it read is changed, and the next step must see it.


def after_steps(change, cls="Zoo", observe=False, y=1):
    def case(ns, mp):
        sub = type("Sub", (getattr(ns, cls),), {})
        env = sub("mammal")
        for label in (0, 1, 0, 1):
            env.action(label)
        change(env, sub, mp, ns)
        return env, (lambda: env._observation(0)) if observe else (lambda: env.action(y))

    return case


def modules_changed(change, complete=True):
    """Steps draw through module objects standing in for numpy; then change(them) runs."""

    def case(ns, mp):
        fake = types.ModuleType("numpy")
        fake.random = types.ModuleType("numpy.random")
        fake.random.choice, fake.random.random = np.random.choice, np.random.random
        mp.setattr(ns, "np", fake)
        env = ns.Zoo("mammal", complete)
        for label in (0, 1, 0, 1):
            env.action(label)
        change(fake)
        return env, lambda: env._observation(0)

    return case


def rebind_concept_often(env, sub, mp, ns):
    """Stores the interpreter specialises after a few runs, into an instance's own attribute."""

    def rebind(target, concept):
        target.concept = concept

    for _ in range(50):
        rebind(env, "mammal")
        env.action(0)
    rebind(env, "unicorn")


def swap_class(env, sub, mp, ns):
    env.__class__ = type("Other", (sub,), {"_observation": lambda self, r: ("other", r)})


def drop_override(env, sub, mp, ns):
    sub._sample_animal = lambda self: ("first", {})
    env._observation(0)
    del sub._sample_animal


def mutate_attribute_list(env, sub, mp, ns):
    names = list(ATTRIBUTES)
    env._orig_data.attributes = names
    env._observation(0)
    names[0] = "fur"


class ListItems:
    """A list's items as monkeypatch.setitem can set and restore them."""

    def __init__(self, items):
        self.items = items

    def get(self, index, default=None):
        return self.items[index]

    def __setitem__(self, index, value):
        self.items[index] = value


def mark_rows(env, sub, mp, ns):
    for row in env._orig_data._orig_data:
        row[1] = 7


def definitions_in_attributes(env, sub, mp, ns):
    """Definitions that are an object's attributes, changed by storing into one of them."""
    holder = type("Holder", (), {})()
    holder.mammal = {"milk": 1}
    env._concept_def = vars(holder)
    for label in (0, 1, 0, 1):
        env.action(label)
    holder.mammal = {"milk": 0}


def delete_definition(env, sub, mp, ns):
    """The concept's definition deleted from the class's own definitions; monkeypatch puts it
    back in its place, so that later tests see the definitions in their order."""
    definitions = env._concept_def
    saved = dict(definitions)
    keys = list(saved)
    at = keys.index(env.concept)
    for key in reversed(keys[at:]):
        mp.delitem(definitions, key)
    for key in keys[at + 1 :]:
        mp.setitem(definitions, key, saved[key])


def stored_in_turn(moves):
    """Deletes ("-name") and stores attributes of the environment in turn, by plain
    statements; a store gives Y {0}, complete False, concept "pet", concepts a list and twin
    the value of _orig_data."""

    def change(env, sub, mp, ns):
        values = {"Y": {0}, "complete": False, "concept": "pet", "concepts": ["pet"]}
        for move in moves:
            if move.startswith("-"):
                delattr(env, move[1:])
            elif move == "twin":
                env.twin = env._orig_data
            elif move == "Y":
                env.Y = values["Y"]
            elif move == "complete":
                env.complete = values["complete"]
            elif move == "concept":
                env.concept = values["concept"]
            else:
                env.concepts = values["concepts"]

    return change


CHANGES = {
    "class Y narrowed": after_steps(lambda env, sub, mp, ns: setattr(sub, "Y", {0})),
    "class _observation replaced": after_steps(
        lambda env, sub, mp, ns: setattr(sub, "_observation", lambda self, r: ("replaced", r))
    ),
    "class _sample_animal replaced": after_steps(
        lambda env, sub, mp, ns: setattr(
            sub, "_sample_animal", lambda self: ("swapped", {"milk": 1})
        ),
        observe=True,
    ),
    "class override deleted": after_steps(drop_override, observe=True),
    "instance _sample_animal": after_steps(
        lambda env, sub, mp, ns: setattr(env, "_sample_animal", lambda: ("own", {"milk": 1})),
        observe=True,
    ),
    "concept a property": after_steps(
        lambda env, sub, mp, ns: setattr(sub, "concept", property(lambda self: "pet"))
    ),
    "complete a property": after_steps(
        lambda env, sub, mp, ns: setattr(sub, "complete", property(lambda self: False)),
        observe=True,
    ),
    "instance dict replaced": after_steps(
        lambda env, sub, mp, ns: setattr(env, "__dict__", dict(vars(env), concept="pet"))
    ),
    "class swapped": after_steps(swap_class),
    "concept rebound by repeated stores": after_steps(rebind_concept_often),
    "ZooData._convert replaced": after_steps(
        lambda env, sub, mp, ns: mp.setattr(
            ns.ZooData, "_convert", lambda self, row: {"row": row[0]}
        ),
        observe=True,
    ),
    "ZooData.attributes reversed": after_steps(
        lambda env, sub, mp, ns: mp.setattr(ns.ZooData, "attributes", ATTRIBUTES[::-1]),
        observe=True,
    ),
    "table attributes on the instance": after_steps(
        lambda env, sub, mp, ns: setattr(env._orig_data, "attributes", ATTRIBUTES[:3]), observe=True
    ),
    "table attribute list mutated": after_steps(mutate_attribute_list, observe=True),
    "table cut": after_steps(
        lambda env, sub, mp, ns: setattr(
            env._orig_data, "_orig_data", env._orig_data._orig_data[:3]
        ),
        observe=True,
    ),
    "table rows changed": after_steps(mark_rows, observe=True),
    "concept's definition replaced": after_steps(
        lambda env, sub, mp, ns: mp.setitem(env._concept_def, "mammal", {"milk": 0})
    ),
    "concept's definition deleted": after_steps(delete_definition),
    "definitions replaced": after_steps(
        lambda env, sub, mp, ns: setattr(env, "_concept_def", {"mammal": {"milk": 0}})
    ),
    "definitions changed through an attribute": after_steps(definitions_in_attributes),
    "concept an equal str made anew": after_steps(
        lambda env, sub, mp, ns: setattr(env, "concept", "".join(["mam", "mal"]))
    ),
    "numpy module's choice replaced": modules_changed(
        lambda np_: setattr(np_.random, "choice", lambda seq: 3)
    ),
    "numpy module's random replaced": modules_changed(
        lambda np_: setattr(np_.random, "random", lambda: 0.75), complete=False
    ),
    "numpy module's random module replaced": modules_changed(
        lambda np_: setattr(
            np_, "random", substitute(choice=lambda seq: 4, random=np.random.random)
        )
    ),
    "monster attributes reversed": after_steps(
        lambda env, sub, mp, ns: setattr(env, "attributes", ATTRIBUTES[::-1]),
        cls="MonsterZoo",
        observe=True,
    ),
    "monster attribute list changed in place": after_steps(
        lambda env, sub, mp, ns: mp.setitem(ListItems(env.attributes), 14, "fur"),
        cls="MonsterZoo",
        observe=True,
    ),
    # As many attributes as before, each store as the interpreter makes it (which 3.13.0
    # does not tell a dict's watchers): what the instance holds changed all the same.
    "a deleted attribute's room taken by Y": after_steps(stored_in_turn(("-concepts", "Y"))),
    "complete deleted and stored again": after_steps(
        stored_in_turn(("-complete", "complete")), observe=True
    ),
    "concept stored again after another's deletion": after_steps(
        stored_in_turn(("-concepts", "-concept", "concept", "concepts"))
    ),
    "one value under two names": after_steps(stored_in_turn(("twin", "complete"))),
}


SHARED_SIZE = 6


def hiding_changes(mutate, at):
    """An incomplete environment hides a map it shares; draw number `at` runs mutate(map)."""

    def case(ns, mp):
        shared = dict(zip(ATTRIBUTES[:SHARED_SIZE], [1, 0, 1, 0, 1, 0], strict=True))

        class Shared(ns.Zoo):
            def _sample_animal(self):
                return "shared", shared

        env = Shared("mammal", False)
        env.action(0)
        draws = []

        def random():
            draws.append(None)
            if len(draws) == at:
                mutate(shared)
            return 0.25

        mp.setattr(ns, "np", substitute(choice=np.random.choice, random=random))
        return env, lambda: env._observation(0)

    return case


MAP_CHANGES = {
    "later key deleted": lambda m: m.pop(ATTRIBUTES[4]),
    "current key deleted": lambda m: m.pop(ATTRIBUTES[1]),
    "key added": lambda m: m.update(extra=1),
    "key swapped": lambda m: (m.pop(ATTRIBUTES[5]), m.update(extra=1)),
    "value replaced": lambda m: m.update({ATTRIBUTES[3]: 7}),
    "current value replaced": lambda m: m.update({ATTRIBUTES[1]: 7}),
    "earlier value replaced": lambda m: m.update({ATTRIBUTES[0]: 7}),
    "emptied": dict.clear,
}
# The first draw, one in the middle, and the last, after which only the walk's end is left.
HIDING = {
    f"hiding: {name} at draw {at}": hiding_changes(mutate, at)
    for name, mutate in MAP_CHANGES.items()
    for at in (1, 3, SHARED_SIZE)
}


# ---- code run mid-step --------------------------------------------------------------------
# Code run before the next animal's draw (a property of the environment's `_orig_data`, or
# the table's __len__) makes `complete` a value whose truth test runs more code; whatever
# that code does to numpy's generator, the step draws as the plain program does.


class HookedTruth:
    """A `complete` whose first truth test runs hook(); it is false."""

    def __init__(self, hook):
        self.hook = hook

    def __bool__(self):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return False


def reinit_global_state():
    np.random.mtrand._rand.__init__(np.random.MT19937(7))


class GlobalFill:
    """Fills 4,000,000 floats from the global RandomState in a thread, which numpy does
    holding the state's lock without the GIL; start() returns once the fill holds the lock
    (or is over), so that every later draw of the plain program comes after it."""

    def __init__(self):
        self.drawn = None
        self.thread = threading.Thread(target=self.fill)

    def fill(self):
        self.drawn = np.random.random(4_000_000)

    def start(self):
        lock = np.random.mtrand._rand._bit_generator.lock
        self.thread.start()
        while self.drawn is None and lock.acquire(blocking=False):
            lock.release()
            time.sleep(0)
        time.sleep(0.01)

    def digest(self):
        self.thread.join(timeout=60)
        return hashlib.sha256(self.drawn.tobytes()).hexdigest()


def complete_set_midstep(where, make_hook):
    """After a first animal, code run at `where` sets `complete` to a HookedTruth of the hook
    make_hook() gives; the step returns its observation and what the hook reports."""

    def case(ns, mp):
        class Hooked(ns.Zoo):
            armed = None

            @property
            def _orig_data(self):
                if where == "property" and self.armed:
                    self.armed()
                return vars(self)["data"]

            @_orig_data.setter
            def _orig_data(self, value):
                vars(self)["data"] = value

        class LenHook(list):
            def __len__(self):
                env._orig_data._orig_data = self[:]
                env.armed()
                return list.__len__(self)

        env = Hooked("mammal", False)
        env.action(0)
        env.action(0)
        hook, report = make_hook()

        def arm():
            env.armed = None
            env.complete = HookedTruth(hook)

        env.armed = arm
        if where == "__len__":
            env._orig_data._orig_data = LenHook(env._orig_data._orig_data)
        return env, lambda: (env._observation(0), report(), env._observation(0))

    return case


def reinit_hook():
    return reinit_global_state, lambda: None


def fill_hook():
    fill = GlobalFill()
    return fill.start, fill.digest


def table_len_rebinds_np(ns, mp):
    """The table's len() rebinds np; choice was found before it, as the plain program finds it."""
    env = primed(ns)

    class Rebinding(list):
        def __len__(self):
            mp.setattr(ns, "np", numpy_module(choice=lambda seq: 0))
            return list.__len__(self)

    env._orig_data._orig_data = Rebinding(env._orig_data._orig_data)
    return env, lambda: (env._observation(0), env._observation(0))


MIDSTEP = {
    f"{where} sets complete that {name}": complete_set_midstep(where, make_hook)
    for where in ("property", "__len__")
    for name, make_hook in (("re-inits the state", reinit_hook), ("fills in a thread", fill_hook))
}
MIDSTEP["table len rebinds np"] = table_len_rebinds_np


# ---- release order -------------------------------------------------------------------------
# A freed environment releases its attributes in the order the plain program does, also when
# it set them in another order than its class's first instances did.


class Noted:
    """Writes its name to `order` when it goes; true, so that as `complete` it shows all."""

    def __init__(self, name, order):
        self.name, self.order = name, order

    def __del__(self):
        self.order.append(self.name)


def released_attributes(cls, reset):
    """An environment whose attributes `reset` are deleted and set again as Noted values (so
    that they come last in its dict) takes a step and goes; the step returns what went, in
    the order it went."""

    def case(ns, mp):
        order = []
        # A class of its own, whose keys no earlier test has set in another order.
        going = [type(cls, (getattr(ns, cls),), {})("mammal", True)]
        for name in reset:
            delattr(going[0], name)
            setattr(going[0], name, Noted(name, order))

        def step():
            going[0].action(0)
            going.clear()
            return tuple(order)

        return primed(ns), step

    return case


def released_after_its_steps(cls):
    """An environment sets an attribute that an earlier one of its class set only after its
    steps, then steps and is shown a Noted value; it goes: what it set after its first step
    goes where the plain program puts it among the class's keys."""

    def case(ns, mp):
        order = []
        # A class of its own: the first instance sets its keys' order.
        cls_ = type(cls, (getattr(ns, cls),), {})
        first = cls_("mammal", True)
        first.action(0)
        first.goes = None
        going = [cls_("mammal", True)]
        going[0].goes = Noted("goes", order)
        going[0].action(0)
        going[0]._last_x["hair"] = Noted("shown", order)

        def step():
            going.clear()
            return tuple(order)

        return primed(ns), step

    return case


RELEASED = {
    f"{cls} set in another order goes": released_attributes(cls, ("complete", "concepts"))
    for cls in ("Zoo", "MonsterZoo")
} | {
    f"{cls} that set a key early goes": released_after_its_steps(cls)
    for cls in ("Zoo", "MonsterZoo")
}


def numpy_module(choice=np.random.choice, random=np.random.random, **extra):
    """A module object standing in for numpy, with the given draws and extra attributes."""
    fake = types.ModuleType("numpy")
    fake.random = types.ModuleType("numpy.random")
    fake.random.choice, fake.random.random = choice, random
    vars(fake).update(extra)
    return fake


class Rebinder:
    """Rebinds ns.np to make() when it goes."""

    def __init__(self, ns, make):
        self.ns, self.make = ns, make

    def __del__(self):
        self.ns.np = self.make()


def released_module_rebinds(complete):
    """Steps draw through a stand-in module; rebinding np frees it, which rebinds np again."""

    def case(ns, mp):
        mp.setattr(
            ns, "np", numpy_module(goes=Rebinder(ns, lambda: numpy_module(choice=lambda seq: 5)))
        )
        env = ns.Zoo("mammal", complete)
        for label in (0, 1, 0, 1):
            env.action(label)
        ns.np = numpy_module(choice=lambda seq: 3, random=lambda: 0.75)
        return env, lambda: env._observation(0)

    return case


def class_value_gains(attr, bases_dict, method, value, observe=False):
    """The class holds an instance of a fresh class under attr while steps run; then that
    class gets `method`."""

    def case(ns, mp):
        cls = type("Value", (), dict(bases_dict))
        sub = type("Sub", (ns.Zoo,), {attr: cls()})
        env = sub("mammal")
        for label in (0, 1, 0, 1):
            env.action(label)
        setattr(cls, method, value)
        return env, (lambda: env._observation(0)) if observe else (lambda: env.action(1))

    return case


def bindings_revisited(change, complete=False):
    """Steps draw through one stand-in module, then another, in turn, so that both are
    remembered; change(first) runs while the other is bound; then the first is bound again."""

    def case(ns, mp):
        own = np.random.RandomState(3)
        first = numpy_module(choice=own.choice, random=own.random)
        env = ns.Zoo("mammal", complete)
        for module in (first, numpy_module(), first, numpy_module()):
            mp.setattr(ns, "np", module)
            for label in (0, 1, 0, 1):
                env.action(label)
        change(first)
        mp.setattr(ns, "np", first)
        return env, lambda: env._observation(0)

    return case


def replace_random(first):
    first.random = types.ModuleType("numpy.random")
    first.random.choice, first.random.random = (lambda seq: 5), (lambda: 0.25)


def set_choice(first):
    first.random.choice = lambda seq: 7


def set_random(first):
    first.random.random = lambda: 0.75


class PropertyModule(types.ModuleType):
    choice = property(lambda self: lambda seq: 9)


def random_class_with_property(first):
    first.random.__class__ = PropertyModule


class OtherRandomModule(types.ModuleType):
    def __getattribute__(self, name):
        if name == "random":
            return types.SimpleNamespace(choice=lambda seq: 11, random=lambda: 0.1)
        return super().__getattribute__(name)


def np_class_reads_otherwise(first):
    first.__class__ = OtherRandomModule


def reseed_own_generator(first):
    first.random.choice.__self__.seed(5)


BINDINGS = {
    f"binding met before, {name}": bindings_revisited(change)
    for name, change in {
        "unchanged": lambda first: None,
        "its random replaced": replace_random,
        "its choice replaced": set_choice,
        "its random() replaced": set_random,
        "its random's class gains a property": random_class_with_property,
        "its class reads random otherwise": np_class_reads_otherwise,
        "its generator reseeded": reseed_own_generator,
    }.items()
}

LABELS = {"__contains__": lambda self, y: y in (0, 1)}

CACHED = {
    "freed stand-in module rebinds np": released_module_rebinds(True),
    "freed stand-in module rebinds np, incomplete": released_module_rebinds(False),
    "class Y's class gains __get__": class_value_gains(
        "Y", LABELS, "__get__", lambda self, obj, owner: {0}
    ),
    "class _last_name's class gains __set__": class_value_gains(
        "_last_name", {}, "__set__", lambda self, obj, value: None, observe=True
    ),
    "class _last_name's class gains __get__": class_value_gains(
        "_last_name", {}, "__get__", lambda self, obj, owner: "got", observe=True
    ),
}


class HashDraws(str):
    """A str key whose hashing draws from numpy's global generator, as x[key] hashes it."""

    def __hash__(self):
        np.random.random()
        return str.__hash__(self)


def hiding_keys_that_draw(ns, mp):
    shown = {HashDraws(name): i % 2 for i, name in enumerate(ATTRIBUTES[:SHARED_SIZE])}

    class Keyed(ns.Zoo):
        def _sample_animal(self):
            return "keyed", shown

    env = Keyed("mammal", False)
    env.action(0)
    return env, lambda: env._observation(0)


class Populations:
    """A choice that keeps every population it is given, and picks the first item."""

    def __init__(self):
        self.seen = []

    def __call__(self, seq):
        self.seen.append(seq)
        return seq[0]


def populations_of_two_draws(cls):
    def case(ns, mp):
        env = primed(ns, cls=cls)
        choose = Populations()
        mp.setattr(ns, "np", substitute(choice=choose, random=np.random.random))

        def step():
            env._observation(0)
            env._observation(0)
            return tuple(a is b for a, b in itertools.combinations(choose.seen, 2)), len(
                choose.seen
            )

        return env, step

    return case


DRAWN_KEYS = {
    "hiding: keys whose hash draws": hiding_keys_that_draw,
    "each choice given a population of its own": populations_of_two_draws("Zoo"),
    "each monster choice given a population of its own": populations_of_two_draws("MonsterZoo"),
}

CASES.update(CHANGES)
CASES.update(DRAWN_KEYS)
CASES.update(HIDING)
CASES.update(MIDSTEP)
CASES.update(RELEASED)
CASES.update(CACHED)
CASES.update(BINDINGS)


def run_case(ns, case, mp):
    np.random.seed(7)
    env, step = case(ns, mp)
    before = (env._last_x, env._last_name)
    got = outcome(step)
    if got[0] == "ok":
        shown = got[1][1] if isinstance(got[1], tuple) else got[1]
        got = ("ok", describe(got[1]), shown is before[0], shown is env._last_x)
    else:
        assert env._last_x is before[0] and env._last_name is before[1]
    return got, describe(env._last_x), env._last_name, np.random.get_state()


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_hostile_caller_gets_what_the_model_gets(case, draw_path, seeded, monkeypatch):
    got = run_case(zoo, case, monkeypatch)
    want = run_case(model, case, monkeypatch)
    assert same(got[:3], want[:3])
    assert same_state(got[3], want[3])


class Recorder:
    """numpy's random namespace, with every call written down."""

    def __init__(self):
        self.calls = []

    def choice(self, *args, **kwargs):
        self.calls.append(("choice", args, kwargs))
        return np.random.choice(*args, **kwargs)

    def random(self, *args, **kwargs):
        self.calls.append(("random", args, kwargs))
        return np.random.random(*args, **kwargs)


FLAG = ("choice", ([0, 1],), {})
DRAWS = {
    "Zoo": [("choice", (range(101),), {})],
    "MonsterZoo": [FLAG] * 12 + [("choice", ([0, 2, 4, 5, 6],), {})] + [FLAG] * 3,
}


@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("cls", ["Zoo", "MonsterZoo"])
@pytest.mark.parametrize("ns", [zoo, model], ids=["module", "model"])
def test_draws_are_exactly_the_stated_calls(ns, cls, complete, seeded, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(ns, "np", types.SimpleNamespace(random=recorder))
    env = getattr(ns, cls)("vertebrate", complete)
    assert recorder.calls == []
    r, x = env.action(1)
    expected = DRAWS[cls] + ([] if complete else [("random", (), {})] * 21)
    assert same(recorder.calls, expected)
    del recorder.calls[:]
    wrong = 0 if x.get("backbone") == 1 else 1
    assert env.action(wrong) == (-1, x)
    assert recorder.calls == []


class RaisingItems:
    def __getitem__(self, key):
        raise LookupError(f"no item {key!r}")


class RaisingEq:
    def __eq__(self, other):
        raise LookupError("legs compared")

    __hash__ = None


class RowList(list):
    pass


AARDVARK = model.ZooData()._orig_data[0]
ODD_ROWS = {
    "namespace": lambda: types.SimpleNamespace(),
    "None": lambda: None,
    "numpy int": lambda: np.int64(5),
    "dict": dict,
    "items raise": RaisingItems,
    "list subclass": lambda: RowList(AARDVARK),
    "numpy array": lambda: np.array(AARDVARK[1:] + [0]),
    "legs compare raises": lambda: AARDVARK[:13] + [RaisingEq()] + AARDVARK[14:],
    "bytes": lambda: bytes(range(18)),
    "range": lambda: range(18),
    "13 fields": lambda: AARDVARK[:13],
    "empty": list,
}


@pytest.mark.parametrize("make_row", list(ODD_ROWS.values()), ids=list(ODD_ROWS))
def test_odd_rows_convert_like_the_model(make_row):
    got = outcome(lambda: zoo.ZooData()._convert(make_row()))
    want = outcome(lambda: model.ZooData()._convert(make_row()))
    assert same(got, want)


# ---- hiding a map that changes while the new dict is built ----------------------------------


class ClearingKey(int):
    """An int key whose hashing runs code: the first hash after arm() empties the map."""

    target = None

    @classmethod
    def arm(cls, target):
        cls.target = target

    def __hash__(self):
        target, ClearingKey.target = ClearingKey.target, None
        if target is not None:
            target.clear()
        return int.__hash__(self)


def hiding_a_map_a_kept_key_empties(ns):
    """The outcome of hiding a map emptied by hashing its first kept key, as x[key] does."""
    np.random.seed(0)
    # Keys and values stay alive here, so a walk that went on over what it had read of the
    # map would give a dict, not fail.
    keys = [ClearingKey(i) for i in range(8)]
    values = [[i] for i in range(8)]
    x = dict(zip(keys, values, strict=True))
    env = ns.Zoo("mammal", False)
    env.action(0)
    before = env._last_x

    def sample():
        ClearingKey.arm(x)
        return "n", x

    env._sample_animal = sample
    got = outcome(lambda: env._observation(0))
    assert x == {} and env._last_x is before
    return got, np.random.get_state()


def test_hiding_stops_when_looking_up_a_kept_key_empties_the_map(draw_path, seeded):
    got, state = hiding_a_map_a_kept_key_empties(zoo)
    want, want_state = hiding_a_map_a_kept_key_empties(model)
    assert got == want and got[:2] == ("raised", KeyError)
    assert same_state(state, want_state)


def mostly_low_seed(draws, low):
    """The first seed whose first `draws` random() values hold at least `low` below 1/2."""
    return next(
        s
        for s in itertools.count()
        if (np.random.RandomState(s).random_sample(draws) < 0.5).sum() >= low
    )


def test_hiding_a_map_emptied_by_a_collection_while_the_new_dict_is_made(seeded):
    # 32 str keys, more than 24 of them kept: the new dict is made at the 25th. With no
    # dict left to reuse and the young generation full, making it starts a collection,
    # whose callback empties the map. Keys and values stay alive here.
    keys = [f"attribute_{i}" for i in range(32)]
    x = dict(zip(keys, [[i] for i in range(32)], strict=True))
    env = zoo.Zoo("mammal", False)
    env.action(0)
    before = env._last_x
    seed = mostly_low_seed(len(x), 25)
    armed, emptied_while_stepping, held = [], [], []

    def empty_the_map(phase, info):
        if armed and phase == "start":
            armed.pop().clear()
            emptied_while_stepping.append(env._last_x is before)

    def sample():
        np.random.seed(seed)
        held.extend({} for _ in range(200))
        armed.append(x)
        gc.enable()
        return "n", x

    threshold = gc.get_threshold()
    gc.callbacks.append(empty_the_map)
    gc.disable()
    gc.set_threshold(1)
    try:
        env._sample_animal = sample
        got = outcome(lambda: env._observation(0))
    finally:
        gc.enable()
        gc.set_threshold(*threshold)
        gc.callbacks.remove(empty_the_map)
    assert x == {}
    if got[0] == "ok" and (got[1] == {} or emptied_while_stepping != [True]):
        pytest.skip("this interpreter runs the collection outside the hiding (before or after it)")
    assert got == ("raised", RuntimeError, "dictionary changed size during iteration")
    assert env._last_x is before


def fresh_bindings(ns, mp, rounds):
    """Environments stepped through stand-in modules made and freed one after another, each
    with a generator of its own, so that a new module may lie where a freed one lay."""
    env = ns.Zoo("mammal", False)
    seen = []
    for i in range(rounds):
        own = np.random.RandomState(i)
        mp.setattr(ns, "np", numpy_module(choice=own.choice, random=own.random))
        for label in (0, 1, 1, 0):
            env.action(label)
        seen.append((describe(env._last_x), env._last_name))
        mp.setattr(ns, "np", np)
        del own
        gc.collect()
    return seen


def test_freed_bindings_are_never_taken_for_new_ones(seeded, monkeypatch):
    np.random.seed(7)
    got = fresh_bindings(zoo, monkeypatch, 200)
    np.random.seed(7)
    want = fresh_bindings(model, monkeypatch, 200)
    assert got == want


def many_bindings(ns, mp, count):
    """More stand-in modules than are remembered, all alive, stepped through in turn twice."""
    env = ns.Zoo("mammal", False)
    modules = []
    for i in range(count):
        own = np.random.RandomState(i)
        modules.append(numpy_module(choice=own.choice, random=own.random))
    seen = []
    for module in modules + modules:
        mp.setattr(ns, "np", module)
        for label in (0, 1):
            env.action(label)
        seen.append((describe(env._last_x), env._last_name))
    return seen


def test_many_live_bindings_each_draw_from_their_own(seeded, monkeypatch):
    assert many_bindings(zoo, monkeypatch, 600) == many_bindings(model, monkeypatch, 600)


def envs_in_turn(ns, count):
    """Environments of every kind stepped in turn, with their ZooData more objects than are
    remembered; before the third round some are changed where remembered look-ups and notes
    of shown maps must see it."""
    kinds = [(ns.Zoo, True), (ns.Zoo, False), (ns.MonsterZoo, True), (ns.MonsterZoo, False)]
    envs = [kinds[i % 4][0]("mammal", kinds[i % 4][1]) for i in range(count)]
    seen = []
    for rnd in range(4):
        for i, env in enumerate(envs):
            if rnd == 2:
                if i % 5 == 0:
                    env.complete = not env.complete
                elif i % 5 == 1:
                    env._orig_data._orig_data = env._orig_data._orig_data[::-1]
                elif i % 5 == 2:
                    env._last_x["milk"] = 1 - env._last_x.get("milk", 0)
                elif i % 5 == 3:
                    env._last_x = dict(env._last_x)
            for label in (1, 0):
                r, x = env.action(label)
                seen.append((r, dict(x), env.name()))
    return seen, np.random.get_state()


def test_many_environments_in_turn_each_keep_their_own_state(draw_path, seeded):
    got, got_state = envs_in_turn(zoo, 2500)
    np.random.seed(0)
    want, want_state = envs_in_turn(model, 2500)
    assert same(got, want) and same_state(got_state, want_state)


def kept_in_turn(ns, count, rounds):
    """Environments stepped in turn by an agent that keeps every observation, more shown maps
    than dicts can be followed at once; in some rounds each environment's state, and the
    observation it shows, are changed where remembered look-ups and notes must see it."""
    envs = [ns.Zoo("mammal", i % 2 == 0) for i in range(count)]
    kept, seen = [], []
    for rnd in range(rounds):
        for i, env in enumerate(envs):
            if rnd % 50 == 49:
                if i % 3 == 0:
                    env.complete = not env.complete
                elif i % 3 == 1:
                    env.concept = "pet" if env.concept == "mammal" else "mammal"
                else:
                    env._last_x["milk"] = 1 - env._last_x.get("milk", 0)
            for label in (1, 0):
                r, x = env.action(label)
                kept.append(x)
                seen.append((r, env.name()))
    return seen + [dict(x) for x in kept[::97]], np.random.get_state()


# More maps kept than dicts can be followed at once: noting a new one may take over the place
# that followed an environment's dict, mid-step, which a store must not count as its own. Where
# that happens depends on addresses, so several counts of environments each try it anew.
@pytest.mark.parametrize("count", [40, 41, 43, 47])
def test_an_agent_that_keeps_every_observation_leaves_every_change_seen(seeded, count):
    got, got_state = kept_in_turn(zoo, count, 300)
    np.random.seed(0)
    want, want_state = kept_in_turn(model, count, 300)
    assert same(got, want) and same_state(got_state, want_state)


# ---- the bit generator behind a RandomState -------------------------------------------------
# Each case steps an environment whose zoo.np is a stand-in module holding the methods of a
# RandomState of its own, first drawn from directly (so that whatever the module keeps of a
# generator exists), then through the path under test; then the state's generator is changed
# under it. The outcome, what was freed when, and every generator's state must be the model's.


def bound_to(rs, path):
    module = numpy_module(choice=rs.choice, random=rs.random)
    return module if path == "native" else Forwarding(module, wrapped=("random",))


def warmed(ns, mp, path, rs, env):
    # Only the first binding is kept by monkeypatch, to be put back: the later ones go when
    # they are replaced.
    mp.setattr(ns, "np", np)
    ns.np = bound_to(rs, "native")
    for label in (0, 1, 0):
        env.action(label)
    ns.np = bound_to(rs, path)


def watch_freeing(generator, log, then=None):
    """A weakref on the generator's lock that notes when it goes, and runs then()."""

    def gone(ref):
        log.append("generator freed")
        if then is not None:
            then()

    return weakref.ref(generator.lock, gone)


def shared_map_env(ns):
    shared = dict(zip(ATTRIBUTES[:SHARED_SIZE], [1, 0, 1, 0, 1, 0], strict=True))

    class Shared(ns.Zoo):
        def _sample_animal(self):
            return "shared", shared

    return Shared("mammal", False), shared


def reinitialised(clears_map):
    """rs.__init__(another generator) frees the one it had; its lock's weakref callback may
    empty the map the next step hides."""

    def case(ns, mp, path, log):
        rs = np.random.RandomState(np.random.MT19937(1))
        env, shared = shared_map_env(ns)
        warmed(ns, mp, path, rs, env)
        watch = watch_freeing(rs._bit_generator, log, shared.clear if clears_map else None)
        new = np.random.MT19937(5)
        rs.__init__(new)
        log.append("re-initialised")
        return env, lambda: env._observation(0), [new], [watch, rs]

    return case


def global_generator_set(ns, mp, path, log):
    """np.random.set_bit_generator(another) frees the global state's generator; its lock's
    weakref callback empties the map the next step hides."""
    env, shared = shared_map_env(ns)
    mp.setattr(ns, "np", np)
    for label in (0, 1, 0):
        env.action(label)
    if path == "called":
        ns.np = Forwarding(np, wrapped=("random",))
    watch = watch_freeing(np.random.get_bit_generator(), log, shared.clear)
    np.random.set_bit_generator(np.random.MT19937(5))
    log.append("set")
    return env, lambda: env._observation(0), [np.random.get_bit_generator()], [watch]


def freed_with_its_state(ns, mp, path, log):
    """The stand-in module, its RandomState and so its generator go when zoo.np is rebound."""
    rs = np.random.RandomState(np.random.MT19937(1))
    env = ns.Zoo("mammal", False)
    warmed(ns, mp, path, rs, env)
    watch = watch_freeing(rs._bit_generator, log)
    del rs
    ns.np = np if path == "native" else Forwarding(np, wrapped=("random",))
    log.append("rebound")
    return env, lambda: env._observation(0), [], [watch]


def reassigned(make):
    """rs._bit_generator = make(donor): numpy's own draws still go through the copy it made
    of its first generator, which stays alive here."""

    def case(ns, mp, path, log):
        first = np.random.MT19937(1)
        rs = np.random.RandomState(first)
        env = ns.Zoo("mammal", False)
        warmed(ns, mp, path, rs, env)
        donor = np.random.MT19937(9)
        rs._bit_generator = make(donor)
        return env, lambda: env._observation(0), [first, donor], [rs]

    return case


GENERATOR_CASES = {
    "generator freed by __init__ empties the map being hidden": reinitialised(True),
    "generator freed by __init__ goes at once": reinitialised(False),
    "global generator replaced empties the map being hidden": global_generator_set,
    "generator freed with its RandomState goes at once": freed_with_its_state,
    "_bit_generator some other object with a donor's capsule": reassigned(
        lambda donor: types.SimpleNamespace(capsule=donor.capsule, lock=threading.Lock())
    ),
    "_bit_generator another genuine generator": reassigned(lambda donor: donor),
}


def generator_picture(generator):
    state = generator.state
    return state["bit_generator"], state["state"]["key"].tolist(), state["state"]["pos"]


def run_generator_case(ns, case, path, mp):
    np.random.seed(7)
    log = []
    env, step, generators, alive = case(ns, mp, path, log)
    got = outcome(step)
    log.append("stepped")
    return (
        describe(got),
        describe(env._last_x),
        log,
        [generator_picture(g) for g in generators],
        np.random.get_state(),
    )


@pytest.mark.parametrize("case", list(GENERATOR_CASES.values()), ids=list(GENERATOR_CASES))
def test_changed_bit_generator_draws_as_numpy_draws(case, draw_path, seeded, monkeypatch):
    got = run_generator_case(zoo, case, draw_path, monkeypatch)
    want = run_generator_case(model, case, draw_path, monkeypatch)
    assert got[:4] == want[:4]
    assert same_state(got[4], want[4])


# ---- namespaces whose dicts share the module's buckets of change counters --------------------


def counter_bucket(obj):
    """The bucket of 2**11 in which the module keeps the change counter of obj, by address."""
    return (((id(obj) >> 4) * 0x9E3779B97F4A7C15) % 2**64) >> 53


def modules_in_one_bucket(count):
    """count modules whose dicts all fall in the same bucket (the rest made are freed)."""
    made = [types.ModuleType(f"m{i}") for i in range(40 * 2048)]
    by_bucket = {}
    for module in made:
        by_bucket.setdefault(counter_bucket(vars(module)), []).append(module)
    return max(by_bucket.values(), key=len)[:count]


def rebinding_in_one_bucket(ns, mp, path, modules):
    """Stand-ins for numpy and for np.random, all with dicts in one bucket, each np given one
    of the randoms in turn, in an order of a fixed seed; a step after each rebinding."""
    fakes, randoms = modules[:6], modules[6:]
    for i, fake_random in enumerate(randoms):
        own = np.random.RandomState(100 + i)
        if path == "native":
            fake_random.choice, fake_random.random = own.choice, own.random
        else:
            fake_random.choice = lambda seq, own=own: own.choice(seq)
            fake_random.random = lambda own=own: own.random()
    schedule = random.Random(0)
    env = ns.Zoo("mammal", False)
    mp.setattr(ns, "np", np)
    seen = []
    for _ in range(300):
        fake = fakes[schedule.randrange(len(fakes))]
        fake.random = randoms[schedule.randrange(len(randoms))]
        ns.np = fake
        env.action(0)
        seen.append((env.name(), describe(env._last_x)))
    return seen


def test_namespaces_sharing_a_bucket_are_each_heard(draw_path, seeded, monkeypatch):
    modules = modules_in_one_bucket(12)
    assert len(modules) == 12
    got = rebinding_in_one_bucket(zoo, monkeypatch, draw_path, modules)
    want = rebinding_in_one_bucket(model, monkeypatch, draw_path, modules)
    assert got == want


# ---- how a map is made ---------------------------------------------------------------------


class Tracked(int):
    """A value the collector tracks: a dict holding one is tracked too."""


MAP_CASES = [
    ("Zoo", True, False),
    ("Zoo", False, False),
    ("Zoo", True, True),
    ("Zoo", False, True),
    ("MonsterZoo", True, False),
    ("MonsterZoo", False, False),
]


@pytest.mark.parametrize(("cls", "complete", "tracked"), MAP_CASES)
def test_maps_are_the_dicts_the_model_builds(cls, complete, tracked):
    # Beyond equal items: the same table size, key objects and collector tracking, which a
    # map built another way than by setting its items one by one could get wrong.
    def maps(namespace):
        np.random.seed(3)
        env = getattr(namespace, cls)("mammal", complete)
        if tracked:
            for row in env._orig_data._orig_data:
                row[1] = Tracked(row[1])
        names = env.attributes
        shown = [env.action(0)[1] for _ in range(60)]
        places = {id(a): i for i, a in enumerate(names)}
        return [
            (
                sys.getsizeof(m),
                gc.is_tracked(m),
                [places.get(id(k)) for k in m],
                [type(v) for v in m.values()],
            )
            for m in shown
        ]

    assert maps(zoo) == maps(model)


@pytest.mark.parametrize("size", [0, 5, 6, 10, 11, 20, 21, 24])
def test_a_map_kept_whole_is_the_dict_the_model_builds(size, monkeypatch):
    # Every entry kept: the new dict's table grows (or is made at once) to the size that
    # setting the entries one by one reaches.
    keys = [f"attribute_{i}" for i in range(size)]

    def shown(namespace):
        monkeypatch.setattr(namespace, "np", substitute(random=lambda: 0.25))
        env = namespace.Zoo("mammal", False)
        env._sample_animal = lambda: ("n", dict.fromkeys(keys, 1))
        m = env._observation(0)
        return sys.getsizeof(m), list(m), gc.is_tracked(m)

    assert shown(zoo) == shown(model)
