"""Environments of zoolab.gym that take the general path: their worlds are subclasses of
zoo's, which the native step does not step, so zoo's own action runs every step."""

import zoo

import zoolab.gym as zgym


class OwnZoo(zoo.Zoo):
    pass


class OwnMonsterZoo(zoo.MonsterZoo):
    pass


class GeneralEnv(zgym.ZooEnv):
    def _make(self, concept):
        return (OwnMonsterZoo if self.monsters else OwnZoo)(concept, complete=self.complete)


class GeneralFlatEnv(zgym.FlatZooEnv):
    _make = GeneralEnv._make


class GeneralVectorEnv(zgym.ZooVectorEnv):
    _env_type = GeneralEnv


class GeneralFlatVectorEnv(zgym.FlatZooVectorEnv):
    _env_type = GeneralFlatEnv


def shown(env):
    """The attribute dict that ``env`` (unwrapped or not) shows now, on either path."""
    return env.unwrapped._view()[0]


def shown_all(envs):
    """The attribute dicts that a vector env shows now, one per environment."""
    inner = envs.unwrapped
    if inner._batch is None:
        return [core.shown for core in inner._cores]
    return [inner._batch.view(i)[0] for i in range(inner.num_envs)]
