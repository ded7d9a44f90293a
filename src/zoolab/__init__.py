"""Tools for experiments with the zoo environments: agents, studies, plots.

``zoolab.agents`` holds the agent interface and reference learners,
``zoolab.study`` runs them and sums up the runs, ``zoolab.store`` keeps a
study's runs in an SQLite file, ``zoolab.info`` tells what a store holds,
``zoolab.export`` writes its runs as tables, ``zoolab.compare`` compares
agents seed by seed (needs scipy), ``zoolab.parallel`` spreads a study's
runs over worker processes or a Dask cluster, ``zoolab.plot`` draws the
learning curves (needs matplotlib), ``zoolab.cli`` is the ``zoolab`` command
and ``zoolab.gym`` the Gymnasium environments (needs gymnasium). Each is an
attribute of the package: ``store``, ``info``, ``export``, ``compare``,
``parallel``, ``plot``, ``cli`` and ``gym`` are imported at first use, and
``zoolab.gym`` raises ImportError naming the extra without gymnasium.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from zoolab import agents, study

if TYPE_CHECKING:
    from zoolab import cli, compare, export, gym, info, parallel, plot, store

__all__ = [
    "agents",
    "cli",
    "compare",
    "export",
    "gym",
    "info",
    "parallel",
    "plot",
    "store",
    "study",
]

_LAZY = ("cli", "compare", "export", "gym", "info", "parallel", "plot", "store")


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return importlib.import_module(f"zoolab.{name}")  # binds the attribute too
    raise AttributeError(f"module 'zoolab' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
