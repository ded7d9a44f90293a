"""Tools for experiments with the zoo environments: agents, studies, plots.

``zoolab.agents`` holds the agent interface and reference learners,
``zoolab.study`` runs them and sums up the runs, ``zoolab.parallel`` spreads a
study's runs over worker processes or a Dask cluster, ``zoolab.plot`` draws the
learning curves (needs matplotlib) and ``zoolab.cli`` is the ``zoolab`` command.
"""

__all__ = ["agents", "study"]
