"""Speed of zoolab.gym against what it wraps.

Five figures (six where stable-baselines3 is installed), each measured side by side in one
process:

- step: ``ZooEnv.step`` called on the unwrapped environment against ``zoo.Zoo.action``
  (or ``zoo.MonsterZoo.action``) of the same world.  Both play the same recorded actions
  (right 80% of the time) from the same generator state, so they see the very same
  animals and make the very same draws (checked before timing); the figure is the median
  over rounds of the per-round ratio of their times per step.
- vector: env-steps per second of the vector entry point
  (``gymnasium.make_vec(..., vectorization_mode="vector_entry_point")``) against
  Gymnasium's ``SyncVectorEnv`` of the same environments (``vectorization_mode="sync"``),
  both over 64 environments, playing the same random actions from the same seeds.

- sb3 (where stable-baselines3 is installed): env-steps/s of SB3's ``DummyVecEnv`` of the
  same environments against ``zoolab.sb3.ZooVecEnv``, at 8 and 64 environments, with the
  default infos and ``infos=()``, seeded alike and playing the same actions.
- scale: env-steps per second at 64, 512 and 4096 environments of ``SyncVectorEnv``, the
  vector entry point with the default infos and with ``infos=()``, and Gymnasium's own
  vectorised CartPole (``gymnasium.make_vec("CartPole-v1", vectorization_mode=
  "vector_entry_point")``, numpy arrays through and through), all complete ``Zoo``; and a
  row of 10-step episodes at 64 environments (``max_episode_steps=10``: every tenth step of
  each environment is an autoreset).
- reset: the cost per environment of ``ZooEnv.reset()``, of a seeded vector reset, and of
  the step on which every environment of a vector autoresets, beside CartPole's vector reset.
- batched core: env-steps/s of the vector entry point on one native thread
  (``num_threads=1``, as the scale and reset figures' vector envs) at 4096 environments
  (``Zoo`` and ``MonsterZoo``, complete and not, ``infos=()`` and the default infos) beside
  CartPole's vector, and of ``Zoo`` complete at 64; complete ``Zoo`` at both sizes also
  beside a second Python thread that wakes every 10 ms (as tqdm's monitor thread does), the
  same envs timed alone and beside it in the same round; memory per environment, the growth
  of the resident set (``/proc/self/statm``) from making and resetting 16384 environments in
  a process of its own, beside CartPole's vector; the default infos at 4096 in a fresh
  process against a warmed one (glibc's trim threshold raised), each timing a child of its
  own; and the reset figure's seeded reset at 4096; and threads: each mode with ``infos=()``
  at 4096 on 1 and 8 threads and at 16384 on every core, beside CartPole's vector at 16384.
  Its targets: complete ``Zoo`` with ``infos=()`` at least CartPole's rate; ``Zoo``
  incomplete and complete with the default infos at least 5M env-steps/s, ``MonsterZoo``
  complete 2M (all ``infos=()`` but the one named); the cost per env-step at 4096 at most
  1.5x that at 64; at most 8 KiB and 5 us per environment; a second thread costing at most
  10%; a fresh process at least 0.8x a warmed one; each mode on 8 threads at least 4x itself
  on 1, and on every core at 16384 Zoo complete at least 5x CartPole's vector, the
  incomplete modes 3x.

Every round runs every contestant of a figure once, in an order that alternates (or
rotates) from round to round, so drift of the machine hits them alike.  Targets: step at
most 3x, vector at least 10x, and the batched core's.  Everything but the batched
figure's timings beside a thread runs in one thread, so the environments bind their
generators behind zoo.np as plain modules, the binding zoo draws through fastest.

    python bench/gym_bench.py            # full run, under a minute
    python bench/gym_bench.py --quick    # about a minute
    python bench/gym_bench.py --json out.json
"""

import argparse
import datetime
import gc
import importlib.util
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import gymnasium  # noqa: E402
import numpy as np  # noqa: E402
import zoo  # noqa: E402

import zoolab.gym as zgym  # noqa: E402

MODES = [(False, True), (False, False), (True, True), (True, False)]  # (monsters, complete)
STEP_TARGET = 3.0
VECTOR_TARGET = 10.0


def mode_name(monsters, complete):
    return f"{'MonsterZoo' if monsters else 'Zoo'} {'complete' if complete else 'incomplete'}"


def paired(monsters, complete, concept, seed):
    """A ZooEnv reset with ``seed``, and a zoo world drawing from numpy's global generator
    started in the state the env's own generator started in, each showing its first animal."""
    env = zgym.ZooEnv(concept, complete=complete, monsters=monsters)
    env.reset(seed=seed)
    generator, _ = gymnasium.utils.seeding.np_random(seed)
    np.random.seed(int(generator.integers(2**32)))  # how a reset seeds the env's own generator
    world = (zoo.MonsterZoo if monsters else zoo.Zoo)(concept, complete=complete)
    world.action(0)
    return env, world


def recorded_actions(monsters, complete, steps, concept, seed):
    """Actions right 80% of the time, recorded on the world that ``paired`` makes."""
    state = np.random.get_state()
    _, world = paired(monsters, complete, concept, seed)
    definition = zoo.Zoo._concept_def[concept]
    right = np.random.default_rng(seed).random(steps) < 0.8
    shown = world._last_x
    actions = []
    for ok in right:
        member = int(all(shown.get(k) == v for k, v in definition.items()))
        action = member if ok else 1 - member
        actions.append(action)
        _, shown = world.action(action)
    np.random.set_state(state)
    return actions


def time_env(env, actions):
    step = env.step
    start = time.perf_counter()
    for a in actions:
        step(a)
    return time.perf_counter() - start


def time_world(world, actions):
    act = world.action
    start = time.perf_counter()
    for a in actions:
        act(a)
    return time.perf_counter() - start


def same_animals(monsters, complete, concept, seed, actions):
    """Whether env and world show the same animals and rewards; and how many fresh ones."""
    env, world = paired(monsters, complete, concept, seed)
    same = env.unwrapped._view()[:2] == (world._last_x, world.name())
    fresh = 0
    for a in actions:
        _, r_env, _, _, info = env.step(a)
        r_world, _ = world.action(a)
        fresh += info["new_animal"]
        same = same and (r_env, info["name"], info["attributes"]) == (
            float(r_world),
            world.name(),
            world._last_x,
        )
    return same, fresh


def bench_step(monsters, complete, rounds, steps, concept, seed):
    actions = recorded_actions(monsters, complete, steps, concept, seed)
    state = np.random.get_state()
    same, fresh = same_animals(monsters, complete, concept, seed, actions)
    env_us, world_us, ratios = [], [], []
    for r in range(rounds):
        env, world = paired(monsters, complete, concept, seed)  # the same animals every round
        if r % 2:
            t_env = time_env(env, actions)
            t_world = time_world(world, actions)
        else:
            t_world = time_world(world, actions)
            t_env = time_env(env, actions)
        env_us.append(t_env / steps * 1e6)
        world_us.append(t_world / steps * 1e6)
        ratios.append(t_env / t_world)
    np.random.set_state(state)
    return {
        "steps": steps,
        "fresh_animals": fresh,
        "same_animals": same,
        "zoo_us_per_step": statistics.median(world_us),
        "env_us_per_step": statistics.median(env_us),
        "ratio": statistics.median(ratios),
        "ratio_of_medians": statistics.median(env_us) / statistics.median(world_us),
        "target_met": statistics.median(ratios) <= STEP_TARGET,
    }


def rate(make, num_envs, steps, seed):
    envs = make()
    envs.reset(seed=seed)
    actions = np.random.default_rng(seed).integers(2, size=(steps, num_envs))
    step = envs.step
    start = time.perf_counter()
    for a in actions:
        step(a)
    seconds = time.perf_counter() - start
    envs.close()
    return num_envs * steps / seconds


def vector_run(mode, num_envs, steps, complete, seed):
    return rate(
        lambda: gymnasium.make_vec(
            "zoo/Zoo-v0",
            num_envs=num_envs,
            vectorization_mode=mode,
            concept="mammal",
            complete=complete,
        ),
        num_envs,
        steps,
        seed,
    )


def zoo_run(num_envs, steps, complete, seed):
    """The floor: as many zoo worlds stepped one by one in a Python loop, the same actions."""
    state = np.random.get_state()
    np.random.seed(seed)
    worlds = [zoo.Zoo("mammal", complete=complete) for _ in range(num_envs)]
    for world in worlds:
        world.action(0)
    actions = np.random.default_rng(seed).integers(2, size=(steps, num_envs)).tolist()
    start = time.perf_counter()
    for row in actions:
        for world, a in zip(worlds, row, strict=True):
            world.action(a)
    seconds = time.perf_counter() - start
    np.random.set_state(state)
    return num_envs * steps / seconds


def bench_vector(num_envs, rounds, steps, complete, seed):
    """Env-steps/s of sync, vector and the bare zoo loop; the overheads are per env-step
    beyond the zoo loop."""
    rates = {"sync": [], "vector_entry_point": [], "zoo": []}
    ratios, overhead_ratios = [], []
    for r in range(rounds):
        order = ["sync", "vector_entry_point", "zoo"]
        order = order[r % 3 :] + order[: r % 3]
        now = {
            m: (
                zoo_run(num_envs, steps, complete, seed + r)
                if m == "zoo"
                else vector_run(m, num_envs, steps, complete, seed + r)
            )
            for m in order
        }
        for m, rate in now.items():
            rates[m].append(rate)
        ratios.append(now["vector_entry_point"] / now["sync"])
        floor = 1 / now["zoo"]
        vector_overhead = 1 / now["vector_entry_point"] - floor
        overhead_ratios.append(
            (1 / now["sync"] - floor) / vector_overhead if vector_overhead > 0 else float("inf")
        )
    sync, vector, bare = (
        statistics.median(rates[m]) for m in ("sync", "vector_entry_point", "zoo")
    )
    return {
        "num_envs": num_envs,
        "steps": steps,
        "sync_env_steps_per_s": sync,
        "vector_env_steps_per_s": vector,
        "zoo_env_steps_per_s": bare,
        "sync_overhead_us": (1 / sync - 1 / bare) * 1e6,
        "vector_overhead_us": (1 / vector - 1 / bare) * 1e6,
        "overhead_ratio": statistics.median(overhead_ratios),
        "ratio": statistics.median(ratios),
        "target_met": statistics.median(ratios) >= VECTOR_TARGET,
    }


SB3_ENVS = (8, 64)


def sb3_contestants(num_envs):
    """name -> maker of the SB3 VecEnvs of complete Zoo: DummyVecEnv of gymnasium.make's
    environments against zoolab.sb3's ZooVecEnv, with the default infos and ``infos=()``."""
    from stable_baselines3.common.vec_env import DummyVecEnv

    from zoolab.sb3 import ZooVecEnv

    def dummy(**kwargs):
        make = lambda: gymnasium.make("zoo/Zoo-v0", concept="mammal", **kwargs)  # noqa: E731
        return lambda: DummyVecEnv([make] * num_envs)

    return {
        "DummyVecEnv": dummy(),
        "ZooVecEnv": lambda: ZooVecEnv(num_envs, concept="mammal"),
        "DummyVecEnv, infos=()": dummy(infos=()),
        "ZooVecEnv, infos=()": lambda: ZooVecEnv(num_envs, concept="mammal", infos=()),
    }


def bench_sb3(num_envs, rounds, steps, seed):
    """Median env-steps/s of each SB3 VecEnv, seeded alike and playing the same actions, each
    round running all of them in turn; and ZooVecEnv's over DummyVecEnv's, the median of the
    rounds' ratios."""
    contestants = sb3_contestants(num_envs)
    names = list(contestants)
    rates = {name: [] for name in names}
    for r in range(rounds):
        actions = np.random.default_rng(seed + r).integers(2, size=(steps, num_envs))
        for name in names[r % len(names) :] + names[: r % len(names)]:
            venv = contestants[name]()
            venv.seed(seed + r)
            venv.reset()
            start = time.perf_counter()
            for a in actions:
                venv.step(a)
            rates[name].append(num_envs * steps / (time.perf_counter() - start))
            venv.close()

    def ratio(infos):
        zoo, dummy = rates[f"ZooVecEnv{infos}"], rates[f"DummyVecEnv{infos}"]
        return statistics.median(z / d for z, d in zip(zoo, dummy, strict=True))

    return {
        "num_envs": num_envs,
        "steps": steps,
        "env_steps_per_s": {name: statistics.median(v) for name, v in rates.items()},
        "ZooVecEnv / DummyVecEnv": ratio(""),
        "ZooVecEnv / DummyVecEnv, infos=()": ratio(", infos=()"),
    }


SCALE_ENVS = (64, 512, 4096)


def scale_contestants(num_envs, max_episode_steps=1000):
    """The vector envs of the scale figure, by name."""

    def zoo_vec(mode, **kwargs):
        return gymnasium.make_vec(
            "zoo/Zoo-v0",
            num_envs=num_envs,
            vectorization_mode=mode,
            concept="mammal",
            max_episode_steps=max_episode_steps,
            **kwargs,
        )

    return {
        "sync": lambda: zoo_vec("sync"),
        "vector": lambda: zoo_vec("vector_entry_point", num_threads=1),
        "vector, no infos": lambda: zoo_vec("vector_entry_point", infos=(), num_threads=1),
        "CartPole vector": lambda: gymnasium.make_vec(
            "CartPole-v1", num_envs=num_envs, vectorization_mode="vector_entry_point"
        ),
    }


def bench_scale(num_envs, rounds, steps, seed, max_episode_steps=1000):
    """Median env-steps/s of each contestant, each round running all of them in turn."""
    contestants = scale_contestants(num_envs, max_episode_steps)
    names = list(contestants)
    rates = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            rates[name].append(rate(contestants[name], num_envs, steps, seed + r))
    return {
        "num_envs": num_envs,
        "steps": steps,
        "max_episode_steps": max_episode_steps,
        "env_steps_per_s": {name: statistics.median(v) for name, v in rates.items()},
    }


def per_env_us(action, count, rounds):
    """Median over rounds of the time of ``action()`` divided by ``count``, in us."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) / count * 1e6)
    return statistics.median(times)


def bench_reset(rounds, seed, sizes=SCALE_ENVS):
    """us per environment: a ZooEnv's reset, a vector's seeded reset and its all-autoreset step,
    and CartPole's vector reset."""
    env = zgym.ZooEnv("mammal")
    env.reset(seed=seed)
    out = {"ZooEnv.reset()": per_env_us(lambda: [env.reset() for _ in range(100)], 100, rounds)}
    for n in sizes:
        envs = zgym.ZooVectorEnv(n, max_episode_steps=1, num_threads=1)
        cartpole = gymnasium.make_vec(
            "CartPole-v1", num_envs=n, vectorization_mode="vector_entry_point"
        )
        envs.reset(seed=seed)
        cartpole.reset(seed=seed)
        zeros = np.zeros(n, dtype=np.int64)
        # per_env_us() calls the lambdas at once, in this round of the loop.
        out[f"{n}: vector reset(seed)"] = per_env_us(
            lambda: envs.reset(seed=seed),  # noqa: B023
            n,
            rounds,
        )

        def autoreset(envs, zeros):
            envs.step(zeros)  # truncates every environment
            start = time.perf_counter()
            envs.step(zeros)  # resets every environment
            return time.perf_counter() - start

        out[f"{n}: vector autoreset step"] = (
            statistics.median(autoreset(envs, zeros) for _ in range(rounds)) / n * 1e6
        )
        out[f"{n}: CartPole vector reset(seed)"] = per_env_us(
            lambda: cartpole.reset(seed=seed),  # noqa: B023
            n,
            rounds,
        )
        cartpole.close()
    return out


# The batched core's figure: contestants at LARGE environments and a few at SMALL.
LARGE, SMALL = 4096, 64
RATE_TARGETS = {  # env-steps/s at LARGE, at least
    "Zoo incomplete, infos=()": 5_000_000,
    "MonsterZoo complete, infos=()": 2_000_000,
    "Zoo complete": 5_000_000,
}
SCALING_TARGET = 1.5  # cost per env-step at LARGE against SMALL, at most
MEMORY_TARGET_KIB = 8.0
RESET_TARGET_US = 5.0
THREAD_TARGET = 0.10  # 1 - (env-steps/s beside a second thread) / (alone), at most
THREADED = ("Zoo complete", "Zoo complete, infos=()")  # timed beside a thread too, both sizes
MEMORY_ENVS = 16384


def zoo_vec(num_envs, env_id="zoo/Zoo-v0", complete=True, **kwargs):
    """A maker of the vector entry point's envs whose episodes are never truncated, so that
    every timed step is a plain step (the reset figure prices the autoresets)."""
    return lambda: gymnasium.make_vec(
        env_id,
        num_envs=num_envs,
        vectorization_mode="vector_entry_point",
        concept="mammal",
        complete=complete,
        max_episode_steps=None,
        **kwargs,
    )


def cartpole_vec(num_envs):
    return lambda: gymnasium.make_vec(
        "CartPole-v1", num_envs=num_envs, vectorization_mode="vector_entry_point"
    )


def batched_contestants(large=LARGE, small=SMALL):
    """name -> (environments, maker) of the batched figure, every vector env on one native
    thread: its figures are costs per env-step (the threads figure has the threads)."""
    monsters = "zoo/MonsterZoo-v0"

    def one(num_envs, env_id="zoo/Zoo-v0", complete=True, **kwargs):
        return num_envs, zoo_vec(num_envs, env_id, complete, num_threads=1, **kwargs)

    return {
        f"{large}: Zoo complete, infos=()": one(large, infos=()),
        f"{large}: CartPole vector": (large, cartpole_vec(large)),
        f"{large}: Zoo incomplete, infos=()": one(large, complete=False, infos=()),
        f"{large}: MonsterZoo complete, infos=()": one(large, monsters, infos=()),
        f"{large}: MonsterZoo incomplete, infos=()": one(large, monsters, complete=False, infos=()),
        f"{large}: Zoo complete": one(large),
        f"{small}: Zoo complete, infos=()": one(small, infos=()),
        f"{small}: Zoo complete": one(small),
    }


class SecondThread:
    """A second Python thread alive for the ``with`` block that mostly sleeps, waking every
    10 ms as tqdm's monitor thread does."""

    def __enter__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sleeper", daemon=True)
        self._thread.start()  # returns once the thread runs
        return self

    def _run(self):
        while not self._stop.wait(0.01):
            pass

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def rate_for(envs, actions, seconds):
    """Env-steps/s and steps of stepping through ``actions`` over and over, reading the clock
    after each pass, until ``seconds`` have gone by: a pass or two where a step is slow, as
    many as make the timing long beside the timer's noise and the thread's wake-ups where
    it is fast."""
    step = envs.step
    steps = 0
    start = time.perf_counter()
    while True:
        for a in actions:
            step(a)
        steps += len(actions)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps * actions.shape[1] / elapsed, steps


def each_in_turn(contestants, rounds, seed, steps):
    """(round, name, envs, actions) for every contestant of every round, in an order rotating
    from round to round: each made, reset and given ``steps[num_envs]`` steps of actions, on a
    collected heap, and closed and collected before the next is made, so that no other's
    objects are alive beside it (the cyclic collector walks them all)."""
    names = list(contestants)
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            num_envs, make = contestants[name]
            envs = make()
            envs.reset(seed=seed + r)
            actions = np.random.default_rng(seed + r).integers(2, size=(steps[num_envs], num_envs))
            gc.collect()
            yield r, name, envs, actions
            envs.close()
            del envs
            gc.collect()


def bench_batched(rounds, seed, large=LARGE, small=SMALL, steps=None, seconds=0.1):
    """Median env-steps/s of each batched contestant, and of the THREADED ones beside a
    second thread too. Each round makes, resets and steps every contestant in turn, in an
    order rotating from round to round, and closes it before the next is made, so that no
    other's objects are alive beside it (the cyclic collector walks them all); a threaded one
    is stepped alone and beside the thread on the same envs, which goes first alternating.
    A timing runs whole passes of ``steps`` (by number of environments) for ``seconds``."""
    steps = steps or {large: 32, small: 1024}
    contestants = batched_contestants(large, small)
    names = list(contestants)
    threaded = [f"{n}: {mode}" for n in (small, large) for mode in THREADED]
    rates = {name: [] for name in names}
    beside = {name: [] for name in threaded}
    taken = {name: [] for name in names}
    for r, name, envs, actions in each_in_turn(contestants, rounds, seed, steps):
        order = (False, True) if r % 2 else (True, False)
        for second in order if name in beside else (False,):
            if second:
                with SecondThread():
                    beside[name].append(rate_for(envs, actions, seconds)[0])
            else:
                rate, count = rate_for(envs, actions, seconds)
                rates[name].append(rate)
                taken[name].append(count)

    def median_ratio(a, b):
        return statistics.median(x / y for x, y in zip(a, b, strict=True))

    zoo = rates[f"{large}: Zoo complete, infos=()"]
    return {
        "sizes": [large, small],
        "steps_a_pass": {str(n): s for n, s in steps.items()},
        "seconds": seconds,
        "rounds": rounds,
        "steps_timed": {name: statistics.median(v) for name, v in taken.items()},
        "env_steps_per_s": {name: statistics.median(v) for name, v in rates.items()},
        "zoo_over_cartpole": median_ratio(zoo, rates[f"{large}: CartPole vector"]),
        # cost per env-step at large over that at small: small's rate over large's
        "scaling": median_ratio(rates[f"{small}: Zoo complete, infos=()"], zoo),
        "beside_thread": {
            name: {
                "alone": statistics.median(rates[name]),
                "beside": statistics.median(beside[name]),
                "cost": 1 - median_ratio(beside[name], rates[name]),
            }
            for name in threaded
        },
    }


def resident_bytes():
    """The process's resident set size now: /proc/self/statm's second field, in pages."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


MEMORY_KINDS = {
    "Zoo complete, infos=()": lambda n: zoo_vec(n, infos=()),
    "CartPole vector": cartpole_vec,
}


def memory_growth(kind, num_envs, seed, warm=64):
    """KiB per environment that the resident set grows by from making and resetting a vector
    env of ``num_envs``, after a warm-up env of ``warm`` (kept alive) has made whatever an
    env of the kind makes once per process."""
    first = MEMORY_KINDS[kind](warm)()
    first.reset(seed=seed)
    gc.collect()
    before = resident_bytes()
    envs = MEMORY_KINDS[kind](num_envs)()
    envs.reset(seed=seed)
    gc.collect()
    grown = resident_bytes() - before
    envs.close()
    first.close()
    return grown / num_envs / 1024


def bench_memory(num_envs):
    """memory_growth of each kind, each in a process of its own started for it, so that no
    memory freed earlier in this one is there to be reused."""
    out = {}
    for kind in MEMORY_KINDS:
        args = [sys.executable, __file__, "--memory-of", kind, "--memory-envs", str(num_envs)]
        done = subprocess.run(args, capture_output=True, text=True, check=True)
        out[kind] = json.loads(done.stdout)
    return out


HUGE = 16384
THREADS = 8  # the threaded timings at LARGE, beside the same on 1
THREADS_TARGET = 4.0  # each mode at LARGE on THREADS threads over itself on 1, at least
HUGE_TARGETS = {  # at HUGE on every core, infos=(), over CartPole's vector, at least
    "Zoo complete": 5.0,
    "Zoo incomplete": 3.0,
    "MonsterZoo incomplete": 3.0,
}


def all_cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def threads_contestants(large=LARGE, huge=HUGE, threads=THREADS, cores=None):
    """name -> (environments, maker) of the threads figure: each mode with ``infos=()`` at
    ``large`` on 1 and ``threads`` threads and at ``huge`` on every core, CartPole's vector at
    ``huge``."""
    cores = cores or all_cores()
    out = {f"{huge}: CartPole vector": (huge, cartpole_vec(huge))}
    for monsters, complete in MODES:
        mode = mode_name(monsters, complete)
        env_id = "zoo/MonsterZoo-v0" if monsters else "zoo/Zoo-v0"
        for n, count in ((large, 1), (large, threads), (huge, cores)):
            out[f"{n}: {mode}, {count} threads"] = (
                n,
                zoo_vec(n, env_id, complete, infos=(), num_threads=count),
            )
    return out


def bench_threads(rounds, seed, large=LARGE, huge=HUGE, threads=THREADS, steps=8, seconds=0.1):
    """Median env-steps/s of each contestant of the threads figure, each round every one in
    turn (the order rotating), made, reset, timed over whole passes of ``steps`` for
    ``seconds``, and closed before the next; the median ratios of the targets."""
    cores = all_cores()
    contestants = threads_contestants(large, huge, threads, cores)
    rates = {name: [] for name in contestants}
    sizes = {n: steps for n, _ in contestants.values()}
    for _, name, envs, actions in each_in_turn(contestants, rounds, seed, sizes):
        rates[name].append(rate_for(envs, actions, seconds)[0])

    def median_ratio(a, b):
        return statistics.median(x / y for x, y in zip(rates[a], rates[b], strict=True))

    cartpole = f"{huge}: CartPole vector"
    modes = [mode_name(m, c) for m, c in MODES]
    return {
        "sizes": [large, huge],
        "threads": threads,
        "cores": cores,
        "rounds": rounds,
        "env_steps_per_s": {name: statistics.median(v) for name, v in rates.items()},
        "threaded_over_one": {
            mode: median_ratio(f"{large}: {mode}, {threads} threads", f"{large}: {mode}, 1 threads")
            for mode in modes
        },
        "over_cartpole": {
            mode: median_ratio(f"{huge}: {mode}, {cores} threads", cartpole) for mode in modes
        },
    }


def threads_targets(res):
    """The threads figure's targets: name -> value, what it must be, and whether it is."""
    large, huge = res["sizes"]
    out = {}
    for mode, value in res["threaded_over_one"].items():
        out[f"{large}: {mode}, {res['threads']} threads / 1"] = (value, ">=", THREADS_TARGET)
    for mode, bound in HUGE_TARGETS.items():
        value = res["over_cartpole"][mode]
        out[f"{huge}: {mode}, every core / CartPole vector"] = (value, ">=", bound)
    return {
        name: {"value": v, "op": op, "bound": b, "met": v >= b} for name, (v, op, b) in out.items()
    }


FRESH_TARGET = 0.8  # default infos at LARGE in a fresh process over a warmed one, at least
# A warmed process: glibc's heap trimmed only past 1 GiB, as after a large free (importing
# torch, or another vector env made before).
FRESH_KINDS = {"fresh": {}, "warmed": {"MALLOC_TRIM_THRESHOLD_": str(2**30)}}
FRESH_TIMEOUT = 300  # s, for one child


def fresh_rate(num_envs, seed, steps=32, seconds=0.5):
    """Env-steps/s of complete Zoo with the default infos over ``num_envs``, in this process
    as it is: the first env it makes, timed over whole passes of ``steps`` for ``seconds``."""
    envs = zoo_vec(num_envs)()
    envs.reset(seed=seed)
    actions = np.random.default_rng(seed).integers(2, size=(steps, num_envs))
    return rate_for(envs, actions, seconds)[0]


def bench_fresh(rounds, num_envs=LARGE, seed=0, seconds=0.5):
    """fresh_rate in a fresh process against a warmed one, each round one child of each
    started side by side in turn (the first alternating), each waited for at most
    FRESH_TIMEOUT seconds; the medians and the median of the rounds' ratios."""
    rates = {kind: [] for kind in FRESH_KINDS}
    for r in range(rounds):
        for kind in list(FRESH_KINDS)[:: 1 if r % 2 == 0 else -1]:
            args = [sys.executable, __file__, "--fresh-envs", str(num_envs)]
            args += ["--fresh-seconds", str(seconds)]
            done = subprocess.run(
                args,
                capture_output=True,
                text=True,
                check=True,
                timeout=FRESH_TIMEOUT,
                env={**os.environ, **FRESH_KINDS[kind]},
            )
            rates[kind].append(json.loads(done.stdout))
    ratio = statistics.median(f / w for f, w in zip(rates["fresh"], rates["warmed"], strict=True))
    return {
        "num_envs": num_envs,
        "rounds": rounds,
        "env_steps_per_s": {kind: statistics.median(v) for kind, v in rates.items()},
        "fresh_over_warmed": ratio,
    }


def batched_targets(batched, memory, reset_us, fresh=None):
    """The batched core's targets: name -> value, what it must be, and whether it is."""
    large, small = batched["sizes"]
    rates = batched["env_steps_per_s"]
    targets = {
        f"{large}: Zoo complete, infos=() / CartPole vector": (
            batched["zoo_over_cartpole"],
            ">=",
            1.0,
        )
    }
    for mode, floor in RATE_TARGETS.items():
        targets[f"{large}: {mode}"] = (rates[f"{large}: {mode}"], ">=", floor)
    targets[f"cost per env-step, {large} / {small}"] = (batched["scaling"], "<=", SCALING_TARGET)
    targets["KiB per environment"] = (memory["Zoo complete, infos=()"], "<=", MEMORY_TARGET_KIB)
    targets[f"{large}: vector reset(seed), us"] = (reset_us, "<=", RESET_TARGET_US)
    for name, res in batched["beside_thread"].items():
        targets[f"{name}, cost beside a thread"] = (res["cost"], "<=", THREAD_TARGET)
    if fresh is not None:
        key = f"{fresh['num_envs']}: Zoo complete, fresh process / warmed"
        targets[key] = (fresh["fresh_over_warmed"], ">=", FRESH_TARGET)
    return {
        name: {
            "value": value,
            "op": op,
            "bound": bound,
            "met": value >= bound if op == ">=" else value <= bound,
        }
        for name, (value, op, bound) in targets.items()
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--rounds", type=int, help="rounds per figure")
    parser.add_argument("--steps", type=int, help="steps per round of the step figure")
    parser.add_argument("--envs", type=int, default=64, help="environments of the vector figure")
    parser.add_argument("--json", metavar="FILE", help="write the numbers to FILE")
    # The memory figure's child processes: one measurement, printed as JSON.
    parser.add_argument("--memory-of", choices=list(MEMORY_KINDS), help=argparse.SUPPRESS)
    parser.add_argument("--memory-envs", type=int, default=MEMORY_ENVS, help=argparse.SUPPRESS)
    # The fresh-process figure's child processes: one rate, printed as JSON.
    parser.add_argument("--fresh-envs", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--fresh-seconds", type=float, default=0.5, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    rounds = args.rounds or (5 if args.quick else 41)
    steps = args.steps or (500 if args.quick else 2000)
    vector_steps = 20 if args.quick else 100
    concept, seed = "mammal", 12345
    if args.memory_of:
        print(json.dumps(memory_growth(args.memory_of, args.memory_envs, seed)))
        return 0
    if args.fresh_envs:
        print(json.dumps(fresh_rate(args.fresh_envs, seed, seconds=args.fresh_seconds)))
        return 0

    print(
        f"zoolab.gym benchmark, {datetime.datetime.now(datetime.UTC).isoformat(timespec='seconds')}"
    )
    print(f"  CPython {platform.python_version()} on {platform.platform()}")
    print(f"  numpy {np.__version__}, gymnasium {gymnasium.__version__}")
    print(f"  {rounds} rounds; concept {concept!r}; seed {seed}")
    print()
    print(
        f"Unwrapped step against the zoo step it wraps ({steps} steps a round, median over rounds)"
    )
    print(
        f"  {'mode':<22} {'fresh':>6} {'zoo us':>8} {'env us':>8} {'env / zoo':>10}  "
        f"same animals  target <= {STEP_TARGET:g}x"
    )
    step_results = {}
    for monsters, complete in MODES:
        name = mode_name(monsters, complete)
        res = bench_step(monsters, complete, rounds, steps, concept, seed)
        step_results[name] = res
        print(
            f"  {name:<22} {res['fresh_animals']:6d} {res['zoo_us_per_step']:8.2f} "
            f"{res['env_us_per_step']:8.2f} "
            f"{res['ratio']:9.2f}x  {'yes' if res['same_animals'] else 'NO':>12}  "
            f"{'met' if res['target_met'] else 'NOT met'}"
        )
    print()
    print(
        f"Vector entry point against SyncVectorEnv, {args.envs} environments "
        f"({vector_steps} steps a round, env-steps/s, median over rounds)"
    )
    print("  (zoo: the zoo worlds alone in a Python loop, the floor that the draws set; overhead:")
    print("  us per env-step beyond it)")
    print(
        f"  {'mode':<18} {'sync':>9} {'vector':>9} {'zoo':>9} {'sync oh':>8} {'vec oh':>7} "
        f"{'oh ratio':>8} {'vector / sync':>13}  target >= {VECTOR_TARGET:g}x"
    )
    vector_results = {}
    for complete in (True, False):
        name = mode_name(False, complete)
        res = bench_vector(args.envs, max(3, rounds // 4), vector_steps, complete, seed)
        vector_results[name] = res
        print(
            f"  {name:<18} {res['sync_env_steps_per_s']:9,.0f} "
            f"{res['vector_env_steps_per_s']:9,.0f} "
            f"{res['zoo_env_steps_per_s']:9,.0f} {res['sync_overhead_us']:8.2f} "
            f"{res['vector_overhead_us']:7.2f} {res['overhead_ratio']:7.1f}x "
            f"{res['ratio']:12.1f}x  {'met' if res['target_met'] else 'NOT met'}"
        )
    sb3_results = []
    if importlib.util.find_spec("stable_baselines3") is not None:
        sb3_steps, sb3_rounds = (50, 3) if args.quick else (400, max(3, rounds // 4))
        print()
        print(
            f"SB3 VecEnvs of Zoo complete, env-steps/s ({sb3_steps} steps a round, median over "
            f"{sb3_rounds} rounds); ratio: ZooVecEnv / DummyVecEnv, each round's, median"
        )
        names = list(sb3_contestants(1))
        print(f"  {'environments':<14}" + "".join(f"{name:>23}" for name in names))
        for n in SB3_ENVS:
            res = bench_sb3(n, sb3_rounds, sb3_steps, seed)
            sb3_results.append(res)
            print(f"  {n:<14}" + "".join(f"{res['env_steps_per_s'][m]:23,.0f}" for m in names))
            print(
                f"  {'  ratio':<14}{res['ZooVecEnv / DummyVecEnv']:46.1f}x"
                f"{res['ZooVecEnv / DummyVecEnv, infos=()']:46.1f}x"
            )
    scale_steps = {64: 20, 512: 10, 4096: 4} if args.quick else {64: 200, 512: 40, 4096: 10}
    scale_rounds = min(3 if args.quick else 7, args.rounds or 7)
    print()
    print(
        f"Scale: env-steps/s of Zoo complete, {scale_rounds} rounds, median; steps a round: "
        + ", ".join(f"{s} at {n}" for n, s in scale_steps.items())
    )
    names = list(scale_contestants(1))
    print(f"  {'environments':<22}" + "".join(f"{name:>18}" for name in names))
    scale_results = []
    for n in SCALE_ENVS:
        res = bench_scale(n, scale_rounds, scale_steps[n], seed)
        scale_results.append(res)
        print(f"  {n:<22}" + "".join(f"{res['env_steps_per_s'][m]:18,.0f}" for m in names))
    res = bench_scale(64, scale_rounds, scale_steps[64], seed, max_episode_steps=10)
    scale_results.append(res)
    print(
        f"  {'64, 10-step episodes':<22}"
        + "".join(f"{res['env_steps_per_s'][m]:18,.0f}" for m in names)
    )
    print("  (CartPole's episodes end as the pole falls, after about 20 random steps)")
    print()
    print(f"Reset cost per environment (us, median over {scale_rounds} rounds)")
    reset_results = bench_reset(scale_rounds, seed)
    for name, us in reset_results.items():
        print(f"  {name:<36} {us:9.2f}")
    batched_steps = {LARGE: 8, SMALL: 256} if args.quick else {LARGE: 32, SMALL: 1024}
    batched_seconds = 0.02 if args.quick else 0.1
    batched_rounds = min(3 if args.quick else 5, args.rounds or 5)
    print()
    print(
        f"Batched core: env-steps/s, {batched_rounds} rounds, median; each timing whole passes "
        f"of " + ", ".join(f"{s} steps at {n}" for n, s in batched_steps.items())
    )
    print(f"  for at least {batched_seconds:g} s (steps: their median); no episode truncated")
    batched = bench_batched(batched_rounds, seed, steps=batched_steps, seconds=batched_seconds)
    memory_envs = LARGE if args.quick else MEMORY_ENVS
    memory = bench_memory(memory_envs)
    fresh = bench_fresh(3 if args.quick else 7, LARGE, seed, batched_seconds * 5)
    targets = batched_targets(batched, memory, reset_results[f"{LARGE}: vector reset(seed)"], fresh)
    batched["targets"] = targets

    def verdict(name):
        return "met" if targets[name]["met"] else "NOT met"

    print(f"  {'contestant':<38} {'steps':>6} {'env-steps/s':>12}  target")
    for name, value in batched["env_steps_per_s"].items():
        mode = name.split(": ", 1)[1]
        if name == f"{LARGE}: Zoo complete, infos=()":
            key = f"{name} / CartPole vector"
            cell = f"{batched['zoo_over_cartpole']:.3f}x CartPole's, >= 1x: {verdict(key)}"
        elif name == f"{SMALL}: Zoo complete, infos=()":
            key = f"cost per env-step, {LARGE} / {SMALL}"
            cell = (
                f"{LARGE} costs {batched['scaling']:.2f}x per env-step, "
                f"<= {SCALING_TARGET:g}x: {verdict(key)}"
            )
        elif name.startswith(f"{LARGE}: ") and mode in RATE_TARGETS:
            cell = f">= {RATE_TARGETS[mode]:,}: {verdict(name)}"
        else:
            cell = ""
        steps_timed = batched["steps_timed"][name]
        print(f"  {name:<38} {steps_timed:6.0f} {value:12,.0f}  {cell}".rstrip())
    print("  Beside a second Python thread that wakes every 10 ms (as tqdm's monitor does),")
    print("  the same envs in the same rounds; cost = 1 - beside / alone")
    print(
        f"  {'contestant':<38} {'alone':>19} {'beside':>12} {'cost':>7}  "
        f"target <= {THREAD_TARGET:.0%}"
    )
    for name, res in batched["beside_thread"].items():
        print(
            f"  {name:<38} {res['alone']:19,.0f} {res['beside']:12,.0f} {res['cost']:7.1%}  "
            f"{verdict(f'{name}, cost beside a thread')}"
        )
    print(
        f"  Memory per environment: the growth of the resident set (/proc/self/statm) from\n"
        f"  making and resetting {memory_envs} environments, in a process of its own"
    )
    for kind, kib in memory.items():
        cell = f"<= {MEMORY_TARGET_KIB:g}: {verdict('KiB per environment')}"
        print(f"    {kind:<36} {kib:9.2f} KiB  {cell if kind.startswith('Zoo') else ''}".rstrip())
    key = f"{LARGE}: Zoo complete, fresh process / warmed"
    print(
        f"  Default infos at {LARGE} environments, each timing a process of its own "
        f"(warmed: {FRESH_KINDS['warmed']}), median of {fresh['rounds']} rounds"
    )
    print(f"    {'fresh':>12} {'warmed':>12} {'fresh / warmed':>15}  target >= {FRESH_TARGET:g}x")
    rates = fresh["env_steps_per_s"]
    print(
        f"    {rates['fresh']:12,.0f} {rates['warmed']:12,.0f} "
        f"{fresh['fresh_over_warmed']:14.2f}x  {verdict(key)}"
    )
    threads_rounds = 3 if args.quick else 7
    threaded = bench_threads(threads_rounds, seed, seconds=batched_seconds)
    threaded["targets"] = threads_targets(threaded)
    print(
        f"  Threads, infos=(): env-steps/s, {threads_rounds} rounds, median "
        f"({threaded['cores']} cores)"
    )
    print(
        f"    {'mode':<22} {f'{LARGE} on 1':>12} {f'on {THREADS}':>12} {f'{THREADS} / 1':>8} "
        f"{f'{HUGE}, all':>12} {'/ CartPole':>10}"
    )
    rates = threaded["env_steps_per_s"]
    cartpole = rates[f"{HUGE}: CartPole vector"]
    cores = threaded["cores"]
    for monsters, complete in MODES:
        mode = mode_name(monsters, complete)
        bound = HUGE_TARGETS.get(mode)
        print(
            f"    {mode:<22} {rates[f'{LARGE}: {mode}, 1 threads']:12,.0f} "
            f"{rates[f'{LARGE}: {mode}, {THREADS} threads']:12,.0f} "
            f"{threaded['threaded_over_one'][mode]:7.2f}x "
            f"{rates[f'{HUGE}: {mode}, {cores} threads']:12,.0f} "
            f"{threaded['over_cartpole'][mode]:9.2f}x" + (f"  (>= {bound:g}x)" if bound else "")
        )
    print(f"    {'CartPole vector':<22} {'':>12} {'':>12} {'':>8} {cartpole:12,.0f}")
    print(
        "    targets: "
        + "; ".join(
            f"{name} {t['value']:.2f} {'met' if t['met'] else 'NOT met'}"
            for name, t in threaded["targets"].items()
        )
    )
    key = f"{LARGE}: vector reset(seed), us"
    print(
        f"  Seeded reset at {LARGE} environments (the reset figure's): "
        f"{targets[key]['value']:.2f} us per environment, <= {RESET_TARGET_US:g}: {verdict(key)}"
    )
    met = (
        all(r["target_met"] for r in step_results.values())
        and all(r["target_met"] for r in vector_results.values())
        and all(t["met"] for t in targets.values())
        and all(t["met"] for t in threaded["targets"].values())
    )
    print()
    print(f"every target met: {'yes' if met else 'no'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(
                {
                    "header": {
                        "python": platform.python_version(),
                        "numpy": np.__version__,
                        "gymnasium": gymnasium.__version__,
                        "platform": platform.platform(),
                    },
                    "settings": {
                        "rounds": rounds,
                        "steps": steps,
                        "vector_steps": vector_steps,
                        "envs": args.envs,
                        "concept": concept,
                        "seed": seed,
                    },
                    "step": step_results,
                    "vector": vector_results,
                    "sb3": sb3_results,
                    "scale": scale_results,
                    "reset_us": reset_results,
                    "batched": batched,
                    "fresh": fresh,
                    "threads": threaded,
                    "memory": {
                        "envs": memory_envs,
                        "measure": "growth of the resident set, /proc/self/statm",
                        "kib_per_env": memory,
                    },
                    "met": met,
                },
                f,
                indent=2,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
