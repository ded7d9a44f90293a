"""Speed of zoolab.gym against what it wraps.

Two figures, each measured side by side in one process:

- step: ``ZooEnv.step`` called on the unwrapped environment against ``zoo.Zoo.action``
  (or ``zoo.MonsterZoo.action``) of the same world.  Both play the same recorded actions
  (right 80% of the time) from the same generator state, so they see the very same
  animals and make the very same draws (checked before timing); the figure is the median
  over rounds of the per-round ratio of their times per step.
- vector: env-steps per second of the vector entry point
  (``gymnasium.make_vec(..., vectorization_mode="vector_entry_point")``) against
  Gymnasium's ``SyncVectorEnv`` of the same environments (``vectorization_mode="sync"``),
  both over 64 environments, playing the same random actions from the same seeds.

- scale: env-steps per second at 64, 512 and 4096 environments of ``SyncVectorEnv``, the
  vector entry point with the default infos and with ``infos=()``, and Gymnasium's own
  vectorised CartPole (``gymnasium.make_vec("CartPole-v1", vectorization_mode=
  "vector_entry_point")``, numpy arrays through and through), all complete ``Zoo``; and a
  row of 10-step episodes at 64 environments (``max_episode_steps=10``: every tenth step of
  each environment is an autoreset).
- reset: the cost per environment of ``ZooEnv.reset()``, of a seeded vector reset, and of
  the step on which every environment of a vector autoresets, beside CartPole's vector reset.

Every round runs both contestants of a figure once, in an order that alternates from
round to round, so drift of the machine hits both alike.  Targets: step at most 3x,
vector at least 10x.  Everything runs in one thread, so the environments bind their
generators behind zoo.np as plain modules, the binding zoo draws through fastest.

    python bench/gym_bench.py            # full run, about a minute
    python bench/gym_bench.py --quick    # a few seconds
    python bench/gym_bench.py --json out.json
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import sys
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
        "vector": lambda: zoo_vec("vector_entry_point"),
        "vector, no infos": lambda: zoo_vec("vector_entry_point", infos=()),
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
        envs = zgym.ZooVectorEnv(n, max_episode_steps=1)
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--rounds", type=int, help="rounds per figure")
    parser.add_argument("--steps", type=int, help="steps per round of the step figure")
    parser.add_argument("--envs", type=int, default=64, help="environments of the vector figure")
    parser.add_argument("--json", metavar="FILE", help="write the numbers to FILE")
    args = parser.parse_args(argv)
    rounds = args.rounds or (5 if args.quick else 41)
    steps = args.steps or (500 if args.quick else 2000)
    vector_steps = 20 if args.quick else 100
    concept, seed = "mammal", 12345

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
    met = all(r["target_met"] for r in step_results.values()) and all(
        r["target_met"] for r in vector_results.values()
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
                    "scale": scale_results,
                    "reset_us": reset_results,
                    "met": met,
                },
                f,
                indent=2,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
