"""A plain-Python twin of the ``zoo`` extension module.

The tests run it side by side with the compiled module and compare results,
exception texts and the state of numpy's global generator; it also serves as
the pure-Python baseline for benchmarks.  Every draw goes through the
module-level name ``np``, looked up when the draw happens, so a test can
rebind ``model.np`` to a substitute random source.
"""

import numpy as np

# A numpy label compares to a numpy bool, which refuses unary minus; the reward
# for it is the int that its truth value gives.  Known by identity, as at import.
_NUMPY_BOOL = np.bool_


def _unpack2(value):
    """Unpack an animal draw into exactly two items, with the module's error texts."""
    it = iter(value)
    found = []
    for item in it:
        found.append(item)
        if len(found) == 2:
            break
    if len(found) < 2:
        n = len(found)
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    for _ in it:
        raise ValueError("too many values to unpack (expected 2)")
    return found


def _type_name(t):
    """A type's name as the interpreter's own error messages give it."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # heap types carry a bare name
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def _leg_block(legs):
    """The six leg values for the first of 0, 2, 4, 5, 6 equal to legs; None if none is."""
    for k, count in enumerate((0, 2, 4, 5, 6)):
        if legs == count:
            b = [0, 0, 0, 0, 0, 0]
            b[k] = 1
            return b
    return None


class ZooData:
    """from UCI repository"""

    attributes = [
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

    def __init__(self):
        # name, twelve flags, legs, tail, domestic, catsize, class number
        self._orig_data = [
            ["aardvark", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 0, 0, 1, 1],
            ["antelope", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["bass", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["bear", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 0, 0, 1, 1],
            ["boar", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["buffalo", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["calf", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1],
            ["carp", 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 4],
            ["catfish", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["cavy", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 0, 1, 0, 1],
            ["cheetah", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["chicken", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2],
            ["chub", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["clam", 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7],
            ["crab", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 7],
            ["crayfish", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 7],
            ["crow", 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["deer", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["dogfish", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4],
            ["dolphin", 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1],
            ["dove", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2],
            ["duck", 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["elephant", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["flamingo", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["flea", 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["frog", 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 4, 0, 0, 0, 5],
            ["frog", 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 4, 0, 0, 0, 5],
            ["fruitbat", 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1],
            ["giraffe", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["girl", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 2, 0, 1, 1, 1],
            ["gnat", 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["goat", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1],
            ["gorilla", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 0, 0, 1, 1],
            ["gull", 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["haddock", 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["hamster", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 0, 1],
            ["hare", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1],
            ["hawk", 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["herring", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["honeybee", 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 6, 0, 1, 0, 6],
            ["housefly", 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["kiwi", 0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["ladybird", 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["lark", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["leopard", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["lion", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["lobster", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 7],
            ["lynx", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["mink", 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["mole", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1],
            ["mongoose", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["moth", 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["newt", 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 5],
            ["octopus", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 8, 0, 0, 1, 7],
            ["opossum", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1],
            ["oryx", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["ostrich", 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["parakeet", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2],
            ["penguin", 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["pheasant", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["pike", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4],
            ["piranha", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["pitviper", 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 3],
            ["platypus", 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["polecat", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["pony", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1],
            ["porpoise", 0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1],
            ["puma", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["pussycat", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1],
            ["raccoon", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["reindeer", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1],
            ["rhea", 0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["scorpion", 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 8, 1, 0, 0, 7],
            ["seahorse", 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["seal", 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1],
            ["sealion", 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1],
            ["seasnake", 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 3],
            ["seawasp", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 7],
            ["skimmer", 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["skua", 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["slowworm", 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 3],
            ["slug", 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7],
            ["sole", 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4],
            ["sparrow", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
            ["squirrel", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1],
            ["starfish", 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 7],
            ["stingray", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 1, 4],
            ["swan", 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["termite", 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6],
            ["toad", 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 4, 0, 0, 0, 5],
            ["tortoise", 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 4, 1, 0, 1, 3],
            ["tuatara", 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 3],
            ["tuna", 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4],
            ["vampire", 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1],
            ["vole", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1],
            ["vulture", 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2],
            ["wallaby", 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 1, 1],
            ["wasp", 1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 6, 0, 0, 0, 6],
            ["wolf", 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1],
            ["worm", 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7],
            ["wren", 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2],
        ]

    def _convert(self, sample):
        if not hasattr(type(sample), "__getitem__"):
            raise TypeError(f"'{_type_name(type(sample)):.200}' object is unsliceable")
        values = sample[1:13]
        legs = sample[13]
        b = _leg_block(legs)
        if b is None:
            b = [0, 0, 0, 0, 0, 1]
        values += b
        values += sample[14:-1]
        # Samples and attributes may be of any length (both can be replaced from outside):
        # the pairs stop at the shorter.
        return dict(zip(self.attributes, values, strict=False))

    def sample(self):
        i = np.random.choice(range(len(self._orig_data)))
        name = self._orig_data[i][0]
        return (name, self._convert(self._orig_data[i]))


class Zoo:
    Y = {0, 1}
    _vertebrate = {"backbone": 1}
    _shellfish = {
        "hair": 0,
        "feathers": 0,
        "milk": 0,
        "airborne": 0,
        "toothed": 0,
        "backbone": 0,
        "fins": 0,
        "4_legs": 0,
    }
    _pet = {"tail": 1, "domestic": 1, "catsize": 1}
    _mammal = {
        "feathers": 0,
        "milk": 1,
        "backbone": 1,
        "breathes": 1,
        "venomous": 0,
        "5_legs": 0,
        "6_legs": 0,
        "8_legs": 0,
    }
    _concept_def = {
        "shellfish": _shellfish,
        "mammal": _mammal,
        "vertebrate": _vertebrate,
        "pet": _pet,
    }
    _last_x = None
    _last_name = None

    def __init__(self, concept, complete=True):
        self.concepts = list(self._concept_def.keys())
        if concept not in self.concepts:
            raise ValueError(f"Known concepts are {self.concepts}")
        self.concept = concept
        self.complete = complete
        self._orig_data = ZooData()
        self.attributes = self._orig_data.attributes

    def action(self, y):
        if y not in self.Y:
            raise ValueError("Unrecognized action.")
        if not self._last_x:
            r = 0
        else:
            c = self._last_x.items() >= self._concept_def[self.concept].items()
            differs = y != c
            if type(differs) is _NUMPY_BOOL:
                r = -1 if differs else 0
            else:
                r = -differs
        x = self._observation(r)
        return (r, x)

    def name(self):
        return self._last_name

    def _observation(self, r):
        if r == -1:
            return self._last_x
        name, x = _unpack2(self._sample_animal())
        if not self.complete:
            x = {key: x[key] for key in x if np.random.random() < 0.5}
        self._last_x = x
        self._last_name = name
        return x

    def _sample_animal(self):
        return self._orig_data.sample()


class MonsterZoo(Zoo):
    def _sample_animal(self):
        x = {key: np.random.choice([0, 1]) for key in self.attributes[:12]}
        legs = np.random.choice([0, 2, 4, 5, 6])
        b = _leg_block(legs)
        if b is None:
            raise ValueError(f"leg count must be one of 0, 2, 4, 5, 6, not {legs!r}")
        x.update(dict(zip(self.attributes[12:18], b, strict=False)))  # attributes may be short
        x.update({key: np.random.choice([0, 1]) for key in self.attributes[18:21]})
        n = sum([v * 2**i for i, v in enumerate(x.values())])
        return ("monster_" + str(n), x)


__test__ = {}
