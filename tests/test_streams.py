"""The native generators of zoolab._fast against numpy's own, draw for draw."""

import numpy as np
import pytest

from zoolab import _fast

ENTROPIES = [0, 1, 2**32 - 1, 2**32, 2**64 + 5, 2**300 - 12345, *range(51)]
# Enough draws of each kind for the MT19937 key to be refilled more than once.
COUNT = 700


def words(entropy):
    """An int's little-endian 32-bit words, as SeedSequence takes them (0 is one word)."""
    out = [entropy & 0xFFFFFFFF]
    while entropy := entropy >> 32:
        out.append(entropy & 0xFFFFFFFF)
    return out


def numpy_below(rs, n, i):
    """The i-th index drawn below n, through each of the ways the native draw stands for."""
    way = i % 4 if n <= 1000 else i % 2
    if way == 0:
        return rs.choice(n)
    if way == 1:
        return rs.randint(0, n)
    if way == 2:
        return rs.choice(range(n))
    return rs.choice(list(range(n)))


def replay(entropy, count, bounds, reseed=False):
    gen = np.random.Generator(np.random.PCG64(np.random.SeedSequence(entropy)))
    pcg = [gen.integers(2**32) for _ in range(count)]
    if reseed:  # a used RandomState, a normal kept back included, seeded again
        rs = np.random.RandomState(1)
        rs.random(1000)
        rs.standard_normal()
        rs.seed(pcg[0])
    else:
        rs = np.random.RandomState(pcg[0])
    belows = [[numpy_below(rs, n, i) for i in range(count)] for n in bounds]
    doubles = [rs.random() for _ in range(count)]
    _, key, pos, _, _ = rs.get_state()
    return (pcg, *belows, doubles, (tuple(int(k) for k in key), pos))


@pytest.mark.parametrize("entropy", ENTROPIES)
def test_draws_are_numpys(entropy):
    assert _fast._stream_draws(words(entropy), COUNT) == replay(entropy, COUNT, (101, 2, 5))


# 1 draws nothing; 2**31 + 1 and 101 reject often; 2**32 takes every draw as it is.
BOUNDS = (1, 2, 5, 101, 2**31, 2**31 + 1, 2**32 - 1, 2**32, 1)


@pytest.mark.parametrize("entropy", [0, 7, 2**64 + 5])
def test_every_bound(entropy):
    got = _fast._stream_draws(words(entropy), 300, BOUNDS)
    assert got == replay(entropy, 300, BOUNDS, reseed=True)
    assert max(got[BOUNDS.index(2**32) + 1]) >= 2**31  # the top bit is drawn too


@pytest.mark.parametrize("seed", [0, 1, 42, 2**32 + 3])
def test_an_environments_generator_as_gymnasium_seeds_it(seed):
    seeding = pytest.importorskip(
        "gymnasium.utils.seeding", reason="needs gymnasium (the gym extra)"
    )
    generator, _ = seeding.np_random(seed)
    draws = [generator.integers(2**32) for _ in range(9)]
    assert _fast._stream_draws(words(seed), 9)[0] == draws


@pytest.mark.parametrize(
    "args",
    [([], 1), ([2**32], 1), ([-1], 1), ([0], 0), ([0], 1, (0,)), ([0], 1, (2**32 + 1,))],
)
def test_bad_arguments(args):
    with pytest.raises(ValueError):
        _fast._stream_draws(*args)


def test_every_wide_path_of_the_generator_this_processor_has_agrees():
    """Only the widest refill steps the tests' other draws: each narrower one, compared here
    word for word with the recurrence one word at a time, is what another processor takes."""
    paths = _fast._wide_paths()
    assert 4 in paths
    assert all(paths.values()), paths
