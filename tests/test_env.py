"""The concept environment and the monster variant: set-up, observation, action, monsters."""

import numpy as np
import pytest
import zoo

ATTRIBUTES = list(zoo.ZooData.attributes)
LEGS = ATTRIBUTES[12:18]
CONCEPTS = ["shellfish", "mammal", "vertebrate", "pet"]
DEFINITIONS = {
    "_vertebrate": [("backbone", 1)],
    "_shellfish": [
        ("hair", 0),
        ("feathers", 0),
        ("milk", 0),
        ("airborne", 0),
        ("toothed", 0),
        ("backbone", 0),
        ("fins", 0),
        ("4_legs", 0),
    ],
    "_pet": [("tail", 1), ("domestic", 1), ("catsize", 1)],
    "_mammal": [
        ("feathers", 0),
        ("milk", 1),
        ("backbone", 1),
        ("breathes", 1),
        ("venomous", 0),
        ("5_legs", 0),
        ("6_legs", 0),
        ("8_legs", 0),
    ],
}
KNOWN = "Known concepts are ['shellfish', 'mammal', 'vertebrate', 'pet']"


def state():
    s = np.random.get_state()
    return s[1].tobytes(), s[2], s[3], s[4]


def advanced(seed, choices=(), randoms=0):
    """The generator state after seeding and making the given direct calls."""
    np.random.seed(seed)
    for population in choices:
        np.random.choice(population)
    for _ in range(randoms):
        np.random.random()
    return state()


@pytest.fixture
def restore_definitions():
    saved = {name: dict(getattr(zoo.Zoo, name)) for name in DEFINITIONS}
    yield
    for name, entries in saved.items():
        d = getattr(zoo.Zoo, name)
        d.clear()
        d.update(entries)


# ---- class attributes and set-up -------------------------------------------------------------


def test_class_attributes():
    assert zoo.Zoo.Y == {0, 1} and type(zoo.Zoo.Y) is set
    assert all(type(v) is int for v in zoo.Zoo.Y)
    for name, entries in DEFINITIONS.items():
        d = getattr(zoo.Zoo, name)
        assert list(d.items()) == entries and all(type(v) is int for v in d.values())
    assert list(zoo.Zoo._concept_def) == CONCEPTS
    for concept in CONCEPTS:
        assert zoo.Zoo._concept_def[concept] is getattr(zoo.Zoo, "_" + concept)
    assert zoo.Zoo._last_x is None and zoo.Zoo._last_name is None


def test_construction(seeded):
    before = state()
    env = zoo.Zoo("mammal")
    assert list(vars(env)) == ["concepts", "concept", "complete", "_orig_data", "attributes"]
    assert env.concepts == CONCEPTS and env.concept == "mammal" and env.complete is True
    assert type(env._orig_data) is zoo.ZooData and len(env._orig_data._orig_data) == 101
    assert env.attributes is zoo.ZooData.attributes
    assert env._last_x is None and env.name() is None
    other = zoo.MonsterZoo("pet", complete=False)
    assert other._orig_data is not env._orig_data and other.concepts is not env.concepts
    assert other.attributes is env.attributes and other._concept_def is env._concept_def
    assert state() == before  # construction draws nothing


@pytest.mark.parametrize("complete", [False, 0, None, "", [], True, 1])
def test_complete_is_stored_as_given(complete):
    for env in (zoo.Zoo("pet", complete), zoo.Zoo("pet", complete=complete)):
        assert env.complete is complete


@pytest.mark.parametrize("concept", ["Pet", "pet ", "dog", None, ["pet"], 1, "", {"a": 1}])
@pytest.mark.parametrize("cls", [zoo.Zoo, zoo.MonsterZoo])
def test_unknown_concepts(cls, concept):
    with pytest.raises(ValueError) as info:
        cls(concept)
    assert info.value.args == (KNOWN,)


def test_subclass_concepts():
    class Birds(zoo.Zoo):
        _concept_def = {"bird": {"feathers": 1}, "fish": {"fins": 1}}

    assert Birds("bird").concepts == ["bird", "fish"]
    with pytest.raises(ValueError, match=r"^Known concepts are \['bird', 'fish'\]$"):
        Birds("pet")


def test_concept_check_is_list_containment():
    class Equalish:
        def __eq__(self, other):
            return other == "pet"

        __hash__ = None  # unhashable, yet accepted

    env = zoo.Zoo(Equalish())
    assert type(env.concept) is Equalish


# ---- observation --------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [zoo.Zoo, zoo.MonsterZoo])
def test_steps_and_python_store_the_last_observation_alike(cls, seeded):
    # The step's writes, Python's stores (by attribute, through the dict) and every reader
    # in turn: each sees the last write, and the instance keeps its attributes' order.
    env = cls("mammal", False)
    stored = {"stored": 1}
    for i in range(60):
        x = env._observation(0)
        assert env._last_x is x and vars(env)["_last_x"] is x
        assert env.name() == vars(env)["_last_name"]
        if i % 3 == 0:
            env._last_x = stored
        elif i % 3 == 1:
            vars(env)["_last_x"] = stored
        else:
            continue
        assert env._observation(-1) is stored and vars(env)["_last_x"] is stored
    kept = ["concepts", "concept", "complete", "_orig_data", "attributes", "_last_x", "_last_name"]
    assert list(vars(env)) == kept


def test_first_and_repeated_observation(seeded):
    env = zoo.Zoo("mammal")
    assert env._observation(-1) is None and "_last_x" not in vars(env)
    x = env._observation(0)
    assert list(x) == ATTRIBUTES and x is env._last_x
    name = env.name()
    assert name == env._last_name and type(name) is str
    before = state()
    for r in (-1, -1.0, np.int64(-1)):
        assert env._observation(r) is x
    assert env.name() == name and state() == before


@pytest.mark.parametrize("r", [0, 1, None, "-1", -2, 0.5, True])
def test_every_other_reward_draws_a_fresh_animal(r, seeded):
    env = zoo.Zoo("pet")
    first = env._observation(0)
    second = env._observation(r)
    assert second is not first and second is env._last_x


@pytest.mark.parametrize(
    "cls, complete, choices, randoms",
    [
        (zoo.Zoo, True, [range(101)], 0),
        (zoo.Zoo, False, [range(101)], 21),
        (zoo.MonsterZoo, True, [[0, 1]] * 12 + [[0, 2, 4, 5, 6]] + [[0, 1]] * 3, 0),
        (zoo.MonsterZoo, False, [[0, 1]] * 12 + [[0, 2, 4, 5, 6]] + [[0, 1]] * 3, 21),
    ],
)
def test_draws_per_fresh_animal(cls, complete, choices, randoms, seeded):
    for seed in (0, 1, 2):
        np.random.seed(seed)
        env = cls("vertebrate", complete)
        x = env._observation(0)
        after = state()
        assert after == advanced(seed, choices, randoms)
        if complete:
            assert list(x) == ATTRIBUTES


def test_hiding_keeps_draws_below_one_half(seeded):
    for seed in range(10):
        np.random.seed(seed)
        env = zoo.Zoo("pet", complete=False)
        x = env._observation(0)
        np.random.seed(seed)
        row = env._orig_data._orig_data[np.random.choice(range(101))]
        full = env._orig_data._convert(row)
        draws = [np.random.random() for _ in ATTRIBUTES]
        assert x == {k: full[k] for k, d in zip(ATTRIBUTES, draws, strict=True) if d < 0.5}
        assert list(x) == [k for k in ATTRIBUTES if k in x]


class FixedRandom:
    def __init__(self, value):
        self.value = value

    def choice(self, population):
        return list(population)[3]

    def random(self):
        return self.value


class FixedNumpy:
    def __init__(self, value):
        self.random = FixedRandom(value)


@pytest.mark.parametrize("value, shown", [(0.5, 0), (0.9, 0), (0.4999999, 21), (0.0, 21)])
def test_hiding_extremes(value, shown, monkeypatch):
    monkeypatch.setattr(zoo, "np", FixedNumpy(value))
    env = zoo.Zoo("pet", complete=False)
    r, x = env.action(1)
    assert len(x) == shown and type(x) is dict and x is env._last_x
    assert env.name() == "bear"
    if shown:
        full = env._orig_data._convert(env._orig_data._orig_data[3])
        assert x == full and x is not full
    else:
        # nothing shown: the next answer is not scored, whatever it is
        assert env.action(1)[0] == 0 and env.action(0)[0] == 0


def test_complete_is_read_at_each_fresh_animal(seeded):
    env = zoo.Zoo("pet")
    x = env._observation(0)
    env.complete = False
    assert env._observation(-1) is x and len(x) == 21
    np.random.seed(5)
    env._observation(0)
    assert state() == advanced(5, [range(101)], 21)


@pytest.mark.parametrize(
    "result, message",
    [
        (("a", {}, 3), "too many values to unpack (expected 2)"),
        (["a", {}, 3, 4], "too many values to unpack (expected 2)"),
        (("a",), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (iter(["a"]), "need more than 1 value to unpack"),
        (iter([]), "need more than 0 values to unpack"),
        (iter(["a", {}, 1]), "too many values to unpack (expected 2)"),
    ],
)
def test_animal_source_unpacking(result, message, seeded):
    env = zoo.Zoo("pet")
    env._observation(0)
    shown, name = env._last_x, env._last_name
    env._sample_animal = lambda: result
    with pytest.raises(ValueError) as info:
        env._observation(0)
    assert str(info.value) == message
    assert env._last_x is shown and env._last_name == name


@pytest.mark.parametrize(
    "result", [["n", {"hair": 1}], ("n", {"hair": 1}), iter(["n", {"hair": 1}]), "nx"]
)
def test_animal_source_accepts_any_two_items(result):
    env = zoo.Zoo("pet")
    env._sample_animal = lambda: result
    x = env._observation(0)
    assert env._last_x is x and env.name() == "n"


# ---- action -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [zoo.Zoo, zoo.MonsterZoo])
@pytest.mark.parametrize("y", [0, 1, True, False, 0.0, 1.0])
def test_first_action_is_not_scored(cls, y, seeded):
    env = cls("mammal")
    r, x = env.action(y)
    assert r == 0 and type(r) is int and x is env._last_x and list(x) == ATTRIBUTES


@pytest.mark.parametrize("concept", CONCEPTS)
def test_scoring_against_the_definition(concept, seeded):
    env = zoo.Zoo(concept)
    env.action(0)
    for _ in range(300):
        x = env._last_x
        member = all(k in x and x[k] == v for k, v in env._concept_def[concept].items())
        name = env.name()
        for label in (0, 1, False, True, 0.0, 1.0):
            if int(label) != member:
                before = state()
                r, again = env.action(label)
                assert (r, type(r)) == (-1, int) and again is x and env.name() == name
                assert state() == before
        r, nxt = env.action(int(member))
        assert (r, type(r)) == (0, int) and nxt is not x and nxt is env._last_x


def test_vertebrate_is_backbone(seeded):
    env = zoo.Zoo("vertebrate")
    env.action(0)
    for _ in range(200):
        label = env._last_x["backbone"]
        assert env.action(1 - label)[0] == -1
        assert env.action(label)[0] == 0


def test_hidden_required_attribute_scores_outside(monkeypatch):
    env = zoo.Zoo("vertebrate", complete=False)
    env.action(0)
    env._last_x = {"hair": 1}  # backbone hidden
    r, x = env.action(1)
    assert r == -1 and x is env._last_x
    assert env.action(0)[0] == 0


def test_removing_a_required_key_makes_a_non_member(seeded):
    env = zoo.Zoo("vertebrate")
    env.action(0)
    while env._last_x["backbone"] != 1:
        env.action(0)
    shown = env._last_x
    del shown["backbone"]
    assert env.action(1) == (-1, shown)
    assert env.action(0)[0] == 0


def test_values_equal_to_required_values_satisfy():
    env = zoo.Zoo("pet")
    env.action(0)
    env._last_x = {"tail": True, "domestic": 1.0, "catsize": np.int64(1)}
    assert env.action(1)[0] == 0


DEFINITIONS_OF_ANY_KIND = [
    {"tail": True, "domestic": np.int64(1)},
    {"tail": 1, "wings": 1},  # a key no animal has
    {"tail": 2},  # a value no animal has
    {"tail": 1.0, "catsize": 1},
    {"no_legs": 1, "hair": 0},
    {"4_legs": 1},
    {},
]


@pytest.mark.parametrize("cls", [zoo.Zoo, zoo.MonsterZoo])
@pytest.mark.parametrize("complete", [True, False])
@pytest.mark.parametrize("definition", DEFINITIONS_OF_ANY_KIND, ids=repr)
def test_scoring_made_maps_against_any_definition(
    cls, complete, definition, restore_definitions, seeded
):
    zoo.Zoo._pet.clear()
    zoo.Zoo._pet.update(definition)
    env = cls("pet", complete)
    env.action(0)
    members = 0
    for step in range(200):
        x = env._last_x
        if step % 7 == 3 and x:  # the agent changes the map it was shown
            key = list(x)[step % len(x)]
            x[key] = 1 - x[key]
        if step % 7 == 5:
            x.pop("tail", None)
        member = all(k in x and x[k] == v for k, v in definition.items())
        members += member
        assert env.action(int(not member)) == (-1, x)
        assert env.action(int(member))[0] == 0
    if definition in ({"tail": 1, "wings": 1}, {"tail": 2}):
        assert members == 0
    if definition == {}:
        assert members == 200


def test_definition_changed_between_steps(restore_definitions, seeded):
    env = zoo.Zoo("vertebrate")
    env.action(0)
    for step in range(100):
        if step == 50:
            zoo.Zoo._vertebrate["backbone"] = 0
        wanted = env._concept_def["vertebrate"]["backbone"]
        member = env._last_x["backbone"] == wanted
        assert env.action(int(not member))[0] == -1
        assert env.action(int(member))[0] == 0


@pytest.mark.parametrize(
    "label", [2, -1, 0.5, None, "1", "0", b"1", 1j, np.float64(0.5), {1}, frozenset()]
)
def test_refused_labels_change_nothing(label, seeded):
    env = zoo.Zoo("pet", complete=False)
    env.action(0)
    before = (env._last_x, env._last_name, state())
    with pytest.raises(ValueError) as info:
        env.action(label)
    assert info.value.args == ("Unrecognized action.",)
    assert (env._last_x, env._last_name, state()) == before


@pytest.mark.parametrize("label", [[1], {}, bytearray(b"1")])
def test_unhashable_labels(label, seeded):
    env = zoo.Zoo("pet")
    env.action(0)
    before = (env._last_x, state())
    with pytest.raises(TypeError, match="unhashable type"):
        env.action(label)
    assert (env._last_x, state()) == before


@pytest.mark.parametrize("wrap", [np.int64, np.int32, np.uint8, np.float64, np.bool_])
def test_numpy_labels_get_int_rewards(wrap, seeded):
    env = zoo.Zoo("vertebrate")
    env.action(0)
    for _ in range(50):
        label = env._last_x["backbone"]
        assert (r := env.action(wrap(1 - label))[0]) == -1 and type(r) is int
        assert (r := env.action(wrap(label))[0]) == 0 and type(r) is int


def test_definitions_are_shared_and_live(restore_definitions, seeded):
    old = zoo.Zoo("pet")
    old.action(0)
    old._last_x = dict(tail=1, domestic=1, catsize=1, hair=0)
    zoo.Zoo._pet["hair"] = 1
    assert old._concept_def["pet"] is zoo.Zoo._pet and old.action(1)[0] == -1
    assert old.action(0)[0] == 0


def test_concept_rebinding(seeded):
    env = zoo.Zoo("vertebrate")
    env.action(0)
    env._last_x = {"backbone": 1, "tail": 0}
    env.concept = "pet"
    assert env.action(1)[0] == -1  # not a pet
    env.concept = "unknown"
    before = (env._last_x, env._last_name, state())
    with pytest.raises(KeyError, match="unknown"):
        env.action(1)
    assert (env._last_x, env._last_name, state()) == before


def test_y_is_read_through_the_instance(seeded):
    env = zoo.Zoo("pet")
    env.Y = {0, 1, 2}
    env.action(0)
    env._last_x = {}
    assert env.action(2)[0] == 0


def test_action_returns_what_observation_returned():
    sentinel = {"tail": 1}

    class Custom(zoo.Zoo):
        def _observation(self, r):
            self.seen = r
            return sentinel

    env = Custom("pet")
    result = env.action(1)
    assert type(result) is tuple and result == (0, sentinel) and result[1] is sentinel
    env._last_x = {"tail": 1, "domestic": 1, "catsize": 1}
    assert env.action(0)[0] == -1 and env.seen == -1


def test_generic_labels_use_host_operations():
    class Label(int):
        def __ne__(self, other):
            return 7

    env = zoo.Zoo("pet")
    env._last_x = {"tail": 1, "domestic": 1, "catsize": 1}
    env._sample_animal = lambda: ("n", {})
    r, _ = env.action(Label(1))
    assert r == -7  # -(y != c) with the label's own inequality


# ---- monsters ------------------------------------------------------------------------------


def test_monster_shape_and_types(seeded):
    env = zoo.MonsterZoo("pet")
    names = set()
    for _ in range(300):
        name, x = env._sample_animal()
        assert list(x) == ATTRIBUTES
        assert sum(x[k] for k in LEGS) == 1 and x["8_legs"] == 0
        assert all(type(x[k]) is int for k in LEGS)
        flag_type = type(np.random.choice([0, 1]))
        assert all(type(x[k]) is flag_type for k in ATTRIBUTES[:12] + ATTRIBUTES[18:])
        assert all(x[k] in (0, 1) for k in ATTRIBUTES)
        number = sum(int(v) << i for i, v in enumerate(x.values()))
        assert name == f"monster_{number}" and 4096 <= number <= 1904639
        names.add(name)
    assert len(names) > 250


def test_monster_draw_order(seeded):
    for seed in range(5):
        np.random.seed(seed)
        name, x = zoo.MonsterZoo("pet")._sample_animal()
        np.random.seed(seed)
        lead = [np.random.choice([0, 1]) for _ in range(12)]
        legs = np.random.choice([0, 2, 4, 5, 6])
        trail = [np.random.choice([0, 1]) for _ in range(3)]
        legs_block = [int(legs == c) for c in (0, 2, 4, 5, 6)] + [0]
        assert list(x.values()) == lead + legs_block + trail


class ScriptedRandom:
    def __init__(self, values):
        self.values = list(values)

    def choice(self, population):
        return self.values.pop(0)


class ScriptedNumpy:
    def __init__(self, values):
        self.random = ScriptedRandom(values)


@pytest.mark.parametrize(
    "ones, name",
    [
        ([], "monster_4096"),
        (["hair", "tail"], "monster_278529"),
        (["hair", "milk", "toothed", "backbone", "breathes", "tail", "catsize"], "monster_1328009"),
    ],
)
def test_monster_names(ones, name, monkeypatch):
    legs = 0 if name == "monster_4096" else 4
    values = (
        [int(k in ones) for k in ATTRIBUTES[:12]]
        + [legs]
        + [int(k in ones) for k in ATTRIBUTES[18:]]
    )
    monkeypatch.setattr(zoo, "np", ScriptedNumpy(values))
    assert zoo.MonsterZoo("pet")._sample_animal()[0] == name


@pytest.mark.parametrize(
    "flag, name",
    [(1.0, "monster_4100.0"), (True, "monster_4100")],
)
def test_monster_name_from_other_value_types(flag, name, monkeypatch):
    values = [0, 0, flag] + [0] * 9 + [0] + [0, 0, 0]
    monkeypatch.setattr(zoo, "np", ScriptedNumpy(values))
    assert zoo.MonsterZoo("pet")._sample_animal()[0] == name


def test_monster_with_an_impossible_leg_count(monkeypatch):
    monkeypatch.setattr(zoo, "np", ScriptedNumpy([0] * 12 + [8] + [0] * 3))
    env = zoo.MonsterZoo("pet")
    with pytest.raises(ValueError, match=r"^leg count must be one of 0, 2, 4, 5, 6, not 8$"):
        env.action(0)
    assert env._last_x is None


def test_monsters_are_new_maps_and_repeatable(seeded):
    np.random.seed(3)
    a = zoo.MonsterZoo("mammal", False)
    first = [a.action(i % 2) for i in range(50)]
    np.random.seed(3)
    b = zoo.MonsterZoo("mammal", False)
    second = [b.action(i % 2) for i in range(50)]
    assert first == second
    name, x = a._sample_animal()
    x.clear()
    assert len(a._sample_animal()[1]) == 21


def test_monster_needs_its_set_up():
    bare = object.__new__(zoo.MonsterZoo)
    with pytest.raises(AttributeError):
        bare._sample_animal()


@pytest.mark.parametrize("cls", ["Zoo", "MonsterZoo"])
def test_complete_switched_on_during_the_draws(cls, monkeypatch):
    """The map handed out is the environment's own, even when hiding was expected."""
    import types

    import model

    env = getattr(zoo, cls)("mammal", False)
    flip = []

    def choice(population):
        if flip:
            env.complete = True
        return population[0]

    random = types.SimpleNamespace(choice=choice, random=lambda: 0.25)
    monkeypatch.setattr(zoo, "np", types.SimpleNamespace(random=random))
    env._observation(0)  # the same animal once, thinned as expected
    flip.append(True)
    first = env._observation(0)
    assert len(first) == 21
    first.clear()
    env.complete = False
    second = env._observation(0)
    assert len(second) == 21 and second is not first
    if cls == "Zoo":
        data = model.ZooData()
        assert second == data._convert(data._orig_data[0])
