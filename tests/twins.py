"""Comparison helpers for running the module and the model side by side."""

import os

import numpy as np


def same(a, b):
    """Equal, and of the very same types all the way down through tuples, lists and dicts."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return same(list(a.items()), list(b.items()))
    return bool(a == b)


def outcome(fn):
    """("ok", result) or ("raised", exception type, exception text)."""
    try:
        return ("ok", fn())
    except Exception as e:  # every failure is part of the behaviour compared
        return ("raised", type(e), str(e))


def same_state(s, t):
    """Two states of numpy's legacy global generator are the same."""
    return s[0] == t[0] and np.array_equal(s[1], t[1]) and s[2:] == t[2:]


class Forwarding:
    """Hands out the attributes of `target`, wrapping those named in `wrapped` likewise."""

    def __init__(self, target, wrapped=()):
        self._target, self._wrapped = target, wrapped

    def __getattr__(self, name):
        value = getattr(self._target, name)
        return Forwarding(value) if name in self._wrapped else value


def thin_numpy():
    """numpy and np.random behind plain objects: every draw is an ordinary call of numpy's."""
    return Forwarding(np, wrapped=("random",))


def fuzz_settings(examples, steps, prefix):
    """The fixed, derandomised budget of a state machine: ``examples`` sequences of up to
    ``steps`` rules. ``{prefix}_EXAMPLES=N`` makes it N random sequences and
    ``{prefix}_STEPS=N`` longer ones."""
    from hypothesis import HealthCheck, settings

    common = dict(
        stateful_step_count=int(os.environ.get(f"{prefix}_STEPS", steps)),
        deadline=None,
        database=None,
        suppress_health_check=list(HealthCheck),
        report_multiple_bugs=False,
    )
    if os.environ.get(f"{prefix}_EXAMPLES"):
        return settings(max_examples=int(os.environ[f"{prefix}_EXAMPLES"]), **common)
    return settings(max_examples=examples, derandomize=True, **common)
