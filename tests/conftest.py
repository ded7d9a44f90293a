import os
import signal
import sys

import numpy as np
import pytest

# model.py lives beside the tests; importlib import mode does not put this folder on the path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from twins import thin_numpy  # noqa: E402

# A run started in the background of a script (`pytest &`) inherits Ctrl-C ignored, and so
# would every program the tests start, deaf to the Ctrl-C that some tests send them: a
# handler of our own is reset to the default in each program started.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def seeded():
    """Seed numpy's global generator with 0; put its previous state back afterwards."""
    state = np.random.get_state()
    np.random.seed(0)
    yield
    np.random.set_state(state)


@pytest.fixture(params=["native", "called"])
def draw_path(request, monkeypatch):
    """zoo.np as imported, or numpy behind a thin proxy (the draws are then called)."""
    if request.param == "called":
        import zoo

        monkeypatch.setattr(zoo, "np", thin_numpy())
    return request.param


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", help="also run the tests marked slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow"):
        return
    skip = pytest.mark.skip(reason="slow: run with --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)
