"""The animal table, row conversion and the random draw of one animal."""

from collections import Counter

import numpy as np
import pytest
import zoo

ATTRIBUTES = [
    "hair",
    "feathers",
    "eggs",
    "milk",
    "airborne",
    "aquatic",
    "predator",
    "toothed",
    "backbone",
    "breathes",
    "venomous",
    "fins",
    "no_legs",
    "2_legs",
    "4_legs",
    "5_legs",
    "6_legs",
    "8_legs",
    "tail",
    "domestic",
    "catsize",
]
FLAG_FIELDS = ATTRIBUTES[:12] + ["legs"] + ATTRIBUTES[18:] + ["class_number"]
LEGS = ["no_legs", "2_legs", "4_legs", "5_legs", "6_legs", "8_legs"]


@pytest.fixture(scope="module")
def table():
    return zoo.ZooData()._orig_data


def column(table, field):
    return [row[1 + FLAG_FIELDS.index(field)] for row in table]


def test_attributes():
    assert zoo.ZooData.attributes == ATTRIBUTES
    assert type(zoo.ZooData.attributes) is list


def test_table_shape_and_types(table):
    assert type(table) is list and len(table) == 101
    for row in table:
        assert type(row) is list and len(row) == 18
        assert (
            type(row[0]) is str and 4 <= len(row[0]) <= 8 and row[0].isalpha() and row[0].islower()
        )
        assert all(type(v) is int for v in row[1:])


def test_table_check_figures(table):
    names = [row[0] for row in table]
    assert names == sorted(names) and names[0] == "aardvark" and names[100] == "wren"
    assert len(set(names)) == 100 and [n for n, c in Counter(names).items() if c > 1] == ["frog"]
    assert names[25] == names[26] == "frog"
    assert [a != b for a, b in zip(table[25], table[26], strict=True)].count(True) == 1
    assert (column(table, "venomous")[25], column(table, "venomous")[26]) == (0, 1)
    counts = {f: sum(column(table, f)) for f in ATTRIBUTES[:12] + ATTRIBUTES[18:]}
    assert counts == {
        "hair": 43,
        "feathers": 20,
        "eggs": 59,
        "milk": 41,
        "airborne": 24,
        "aquatic": 36,
        "predator": 56,
        "toothed": 61,
        "backbone": 83,
        "breathes": 80,
        "venomous": 8,
        "fins": 17,
        "tail": 75,
        "domestic": 13,
        "catsize": 44,
    }
    assert Counter(column(table, "legs")) == {0: 23, 2: 27, 4: 38, 5: 1, 6: 10, 8: 2}
    assert Counter(column(table, "class_number")) == {1: 41, 2: 20, 3: 5, 4: 13, 5: 4, 6: 8, 7: 10}
    classes, milk, feathers = (
        column(table, "class_number"),
        column(table, "milk"),
        column(table, "feathers"),
    )
    assert [c == 1 for c in classes] == [m == 1 for m in milk]
    assert [c == 2 for c in classes] == [f == 1 for f in feathers]
    groups = Counter(tuple(row[1:]) for row in table)
    assert len(groups) == 59 and sum(1 for c in groups.values() if c > 1) == 19
    biggest = max(groups, key=groups.get)
    assert sorted(row[0] for row in table if tuple(row[1:]) == biggest) == [
        "boar",
        "cheetah",
        "leopard",
        "lion",
        "lynx",
        "mongoose",
        "polecat",
        "puma",
        "raccoon",
        "wolf",
    ]
    assert table[0] == ["aardvark", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 0, 0, 1, 1]
    assert table[0][1:] == table[3][1:]  # aardvark and bear look alike


def test_every_construction_builds_new_lists():
    a, b = zoo.ZooData(), zoo.ZooData()
    assert a._orig_data == b._orig_data and a._orig_data is not b._orig_data
    assert all(ra is not rb for ra, rb in zip(a._orig_data, b._orig_data, strict=True))
    a._orig_data[0][1] = 99
    assert b._orig_data[0][1] == 1 and zoo.ZooData()._orig_data[0][1] == 1
    old = a._orig_data
    assert a.__init__() is None and a._orig_data is not old and a._orig_data[0][1] == 1
    assert list(vars(a)) == ["_orig_data"]
    assert "_orig_data" not in vars(zoo.ZooData)


def legs_of(converted):
    return [converted[k] for k in LEGS]


@pytest.mark.parametrize(
    "legs, expected",
    [
        (0, [1, 0, 0, 0, 0, 0]),
        (2, [0, 1, 0, 0, 0, 0]),
        (4, [0, 0, 1, 0, 0, 0]),
        (4.0, [0, 0, 1, 0, 0, 0]),
        (True, [0, 0, 0, 0, 0, 1]),
        (False, [1, 0, 0, 0, 0, 0]),
        (5, [0, 0, 0, 1, 0, 0]),
        (6, [0, 0, 0, 0, 1, 0]),
        (8, [0, 0, 0, 0, 0, 1]),
        (3, [0, 0, 0, 0, 0, 1]),
        (2**80, [0, 0, 0, 0, 0, 1]),
        ("4", [0, 0, 0, 0, 0, 1]),
        (None, [0, 0, 0, 0, 0, 1]),
        (np.int64(6), [0, 0, 0, 0, 1, 0]),
    ],
)
def test_leg_block(legs, expected):
    row = ["x", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, legs, 1, 0, 1, 7]
    converted = zoo.ZooData()._convert(row)
    assert legs_of(converted) == expected
    assert all(type(v) is int for v in legs_of(converted))
    assert list(converted) == ATTRIBUTES
    assert row[13] is legs and len(row) == 18  # the row is untouched


def test_convert_real_rows():
    data = zoo.ZooData()
    for row in data._orig_data:
        before = list(row)
        a, b = data._convert(row), data._convert(row)
        assert a == b and a is not b and row == before
        assert list(a) == ATTRIBUTES and sum(legs_of(a)) == 1
        assert [a[k] for k in ATTRIBUTES[:12]] == row[1:13] and [
            a[k] for k in ATTRIBUTES[18:]
        ] == row[14:17]
        assert all(a[k] is row[1 + i] for i, k in enumerate(ATTRIBUTES[:12]))  # copied, not rebuilt
    assert data._convert(data._orig_data[0]) == dict(
        zip(
            ATTRIBUTES, [1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1], strict=True
        )
    )


@pytest.mark.parametrize(
    "row, keys",
    [
        (["x"] + [0] * 12 + [4, 1, 1, 1], ATTRIBUTES[:20]),  # 17 fields: no catsize
        (["x"] + [0] * 12 + [4, 1, 1, 1, 7, 9], ATTRIBUTES),  # 19 fields: 21 keys
        (["x"] + [0] * 12 + [4], ATTRIBUTES[:18]),  # 14 fields
    ],
)
def test_convert_odd_lengths(row, keys):
    assert list(zoo.ZooData()._convert(row)) == keys


def test_convert_pairs_with_the_instance_attributes():
    data = zoo.ZooData()
    data.attributes = ["a", "b"]
    assert data._convert(zoo.ZooData()._orig_data[0]) == {"a": 1, "b": 0}


class Unsliceable:
    pass


def host_error(operation):
    """The exception class and text that the interpreter itself raises for `operation`."""
    try:
        operation()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("the operation did not fail")


@pytest.mark.parametrize(
    "row, error, message",
    [
        (5, TypeError, "'int' object is unsliceable"),
        (None, TypeError, "'NoneType' object is unsliceable"),
        ({1, 2}, TypeError, "'set' object is unsliceable"),
        (Unsliceable(), TypeError, "'Unsliceable' object is unsliceable"),
        (["x"] * 13, IndexError, "list index out of range"),
        (
            tuple(["x"] + [0] * 12 + [4, 1, 1, 1, 1]),
            TypeError,
            'can only concatenate tuple (not "list") to tuple',
        ),
        # A dict takes the slice as a key: where slices hash, the look-up misses (KeyError);
        # where they do not, hashing it fails (TypeError).
        ({}, *host_error(lambda: {}[1:13])),
    ],
)
def test_convert_errors(row, error, message):
    with pytest.raises(error) as info:
        zoo.ZooData()._convert(row)
    if message is not None:
        assert str(info.value) == message


def test_sample_is_one_direct_draw(seeded):
    data = zoo.ZooData()
    for seed in range(20):
        np.random.seed(seed)
        name, attributes = data.sample()
        after = np.random.get_state()
        np.random.seed(seed)
        i = np.random.choice(range(101))
        assert (
            np.random.get_state()[1].tolist() == after[1].tolist()
            and np.random.get_state()[2] == after[2]
        )
        assert name == data._orig_data[i][0] and attributes == data._convert(data._orig_data[i])


def test_sample_shape_and_uses_the_instance(seeded):
    class Shorter(zoo.ZooData):
        def _convert(self, sample):
            return ("converted", sample[0])

    data = Shorter()
    data._orig_data = data._orig_data[:3]
    result = data.sample()
    assert type(result) is tuple and len(result) == 2
    assert result[1] == ("converted", result[0]) and result[0] in ("aardvark", "antelope", "bass")
    plain = zoo.ZooData().sample()
    assert type(plain) is tuple and type(plain[0]) is str and type(plain[1]) is dict


def test_sample_frequencies(seeded):
    data = zoo.ZooData()
    counts = Counter(data.sample()[0] for _ in range(20200))
    assert len(counts) == 100
    # frog has two rows: twice the share of any other name (about 400 against 200)
    others = [c for n, c in counts.items() if n != "frog"]
    assert counts["frog"] > max(others) * 1.3 and 300 < counts["frog"] < 500


def test_conversion_follows_changes_to_rows_and_names():
    data = zoo.ZooData()
    row = data._orig_data[0]
    first = data._convert(row)
    assert data._convert(row) == first and data._convert(row) is not first
    row[1] = 0  # hair
    row[13] = 6
    changed = data._convert(row)
    assert changed["hair"] == 0 and changed["6_legs"] == 1 and changed["4_legs"] == 0
    first["hair"] = 5  # a map handed out is the caller's own
    assert data._convert(data._orig_data[1])["hair"] == 1
    saved = list(zoo.ZooData.attributes)
    try:
        zoo.ZooData.attributes[0] = "fur"
        assert list(data._convert(zoo.ZooData()._orig_data[0]))[0] == "fur"
    finally:
        zoo.ZooData.attributes[:] = saved
    assert data._convert(zoo.ZooData()._orig_data[0]) == dict(
        zip(
            ATTRIBUTES, [1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1], strict=True
        )
    )
