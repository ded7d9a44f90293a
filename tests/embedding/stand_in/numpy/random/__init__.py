"""choice() and random() from a fixed sequence, the same in every interpreter."""

import random as _random

_generator = _random.Random(1234)


def random():
    return _generator.random()


def choice(population):
    return population[int(_generator.random() * len(population))]
