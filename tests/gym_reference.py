"""What zoolab.gym must return, worked out from zoo alone, in plain Python.

One ``Reference`` stands for one environment: its ``np_random`` is gymnasium's, each reset
makes a new zoo world and a new ``RandomState`` seeded from ``np_random``, and every call
into zoo draws from that generator through a stand-in bound to ``zoo.np`` for the call.
``VectorReference`` steps several and merges their infos as the vector env documents.
"""

import contextlib
import types

import numpy as np
import zoo
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector.utils import batch_space

ATTRIBUTES = tuple(zoo.ZooData.attributes)
INFOS = ("name", "attributes", "correct", "new_animal")


@contextlib.contextmanager
def drawing_from(random):
    """zoo.np as a module whose ``random`` is ``random``, until the block ends."""
    saved = zoo.np
    zoo.np = types.ModuleType("numpy_stand_in")
    zoo.np.random = random
    try:
        yield
    finally:
        zoo.np = saved


def observation(shown, repeated, repeat_flag, flat):
    """mask, [repeat,] x over ATTRIBUTES: a dict of int8 arrays, or one int8 row."""
    obs = {"mask": np.array([a in shown for a in ATTRIBUTES], dtype=np.int8)}
    if repeat_flag:
        obs["repeat"] = np.array([repeated], dtype=np.int8)
    obs["x"] = np.array([int(shown.get(a, 0)) for a in ATTRIBUTES], dtype=np.int8)
    return np.concatenate(list(obs.values())) if flat else obs


def observation_space(repeat_flag, flat):
    """MultiBinary mask, [repeat,] x in a Dict, or that Dict flattened to one int8 Box."""
    parts = {"mask": spaces.MultiBinary(len(ATTRIBUTES)), "x": spaces.MultiBinary(len(ATTRIBUTES))}
    if repeat_flag:
        parts["repeat"] = spaces.MultiBinary(1)
    space = spaces.Dict(parts)
    return spaces.flatten_space(space) if flat else space


def chosen(info, infos):
    """The keys of ``info`` named in ``infos`` (all for None), in INFOS' order."""
    keep = INFOS if infos is None else infos
    return {k: info[k] for k in INFOS if k in keep and k in info}


class Reference:
    """One environment: reset and step as ZooEnv (or FlatZooEnv) documents them; the infos
    hold the keys named in ``infos``, every key for None."""

    def __init__(
        self,
        concept="mammal",
        complete=True,
        monsters=False,
        repeat_flag=False,
        infos=None,
        flat=False,
    ):
        self.concept, self.complete, self.monsters = concept, complete, monsters
        self.repeat_flag, self.infos, self.flat = repeat_flag, infos, flat
        self.np_random = None
        self.np_random_seed = None
        self.observation_space = observation_space(repeat_flag, flat)
        self.action_space = spaces.Discrete(2)

    def reset(self, seed=None, options=None):
        """(observation, full info): a fresh world, its generator seeded from np_random."""
        if seed is not None or self.np_random is None:
            self.np_random, self.np_random_seed = seeding.np_random(seed)
        if options is not None and "concept" in options:
            self.concept = options["concept"]
        self.random = np.random.RandomState(int(self.np_random.integers(2**32)))
        world = zoo.MonsterZoo if self.monsters else zoo.Zoo
        with drawing_from(self.random):
            self.world = world(self.concept, complete=self.complete)
            _, shown = self.world.action(0)
        obs, info = self._outputs(shown, repeated=False)
        return obs, chosen(info, self.infos)

    def step(self, action):
        """(observation, reward, terminated, truncated, full info) of one answer."""
        with drawing_from(self.random):
            reward, shown = self.world.action(int(action))
        right = reward == 0  # a right answer is rewarded 0 and shows a new animal
        obs, info = self._outputs(shown, repeated=not right)
        info["correct"] = info["new_animal"] = bool(right)
        return obs, float(reward), False, False, chosen(info, self.infos)

    def _outputs(self, shown, repeated):
        with drawing_from(self.random):
            name = self.world.name()
        obs = observation(shown, repeated, self.repeat_flag, self.flat)
        return obs, {"name": name, "attributes": dict(shown)}


class TimeLimited(Reference):
    """A Reference under gymnasium's TimeLimit: truncated after ``limit`` steps."""

    def __init__(self, limit, **kwargs):
        super().__init__(**kwargs)
        self.limit, self.elapsed = limit, 0

    def reset(self, seed=None, options=None):
        self.elapsed = 0
        return super().reset(seed=seed, options=options)

    def step(self, action):
        obs, reward, terminated, _, info = super().step(action)
        self.elapsed += 1
        return obs, reward, terminated, self.elapsed >= self.limit, info


class VectorReference:
    """``num_envs`` References with next-step autoreset after ``limit`` steps (None: never)."""

    def __init__(self, num_envs, limit=1000, infos=None, **kwargs):
        self.envs = [Reference(**kwargs) for _ in range(num_envs)]  # with every info
        self.limit, self.infos, self.flat = limit, infos, kwargs.get("flat", False)
        self.elapsed = [0] * num_envs
        self.pending = [False] * num_envs  # truncated last step: reset at the next
        self.rows = [None] * num_envs  # each environment's last observation
        self.single_observation_space = self.envs[0].observation_space
        self.single_action_space = self.envs[0].action_space
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)

    def reset(self, seed=None, options=None):
        n = len(self.envs)
        if seed is None:
            seeds = [None] * n
        elif isinstance(seed, int):
            seeds = [seed + i for i in range(n)]
        else:
            seeds = list(seed)
        if options is not None and "reset_mask" in options:
            options = dict(options)
            among = options.pop("reset_mask")
        else:
            among = np.ones(n, dtype=np.bool_)
        # The environments left out go on as they were and show what they showed; their
        # infos are none.
        infos = [{"name": None, "attributes": {}}] * n
        for i in np.flatnonzero(among):
            self.rows[i], infos[i] = self.envs[i].reset(seed=seeds[i], options=options)
            self.elapsed[i], self.pending[i] = 0, False
        return self._batch(self.rows), self._merge(infos, [False] * n, among)

    def step(self, actions):
        rows, rewards, stepped, truncated = [], [], [], []
        for i, (env, action) in enumerate(zip(self.envs, actions, strict=True)):
            if self.pending[i]:
                obs, info = env.reset()
                reward, self.elapsed[i] = 0.0, 0
            else:
                obs, reward, _, _, info = env.step(action)
                self.elapsed[i] += 1
            rows.append((obs, info))
            rewards.append(reward)
            stepped.append(not self.pending[i])
            truncated.append(self.limit is not None and self.elapsed[i] >= self.limit)
        self.pending = truncated
        self.rows = [o for o, _ in rows]
        return (
            self._batch([o for o, _ in rows]),
            np.array(rewards, dtype=np.float64),
            np.zeros(len(self.envs), dtype=np.bool_),
            np.array(truncated, dtype=np.bool_),
            self._merge([i for _, i in rows], stepped),
        )

    def _batch(self, rows):
        if self.flat:
            return np.stack(rows)
        return {key: np.stack([row[key] for row in rows]) for key in rows[0]}

    def _merge(self, infos, stepped, among=None):
        """Each key beside its ``_key`` mask; ``correct`` and ``new_animal`` (False where no
        step was taken) only when some environment stepped; attributes shown anywhere. With
        ``among``, name and attributes come from the environments it picks alone."""
        n = len(infos)
        every = np.ones(n, dtype=np.bool_) if among is None else among
        merged = {"name": np.array([info["name"] for info in infos], dtype=object)}
        attributes = {}
        for a in ATTRIBUTES:
            where = np.array([a in info["attributes"] for info in infos], dtype=np.bool_)
            if where.any():
                values = [int(info["attributes"].get(a, 0)) for info in infos]
                attributes[a] = np.array(values, dtype=np.int64)
                attributes["_" + a] = where
        merged["attributes"] = attributes
        took = np.array(stepped, dtype=np.bool_)
        if took.any():
            for key in ("correct", "new_animal"):
                values = [s and info[key] for s, info in zip(stepped, infos, strict=True)]
                merged[key] = np.array(values, dtype=np.bool_)
        out = {}
        for key, value in chosen(merged, self.infos).items():
            out[key] = value
            out["_" + key] = took.copy() if key in ("correct", "new_animal") else every.copy()
        return out
