"""Step throughput, construction rate and memory of the ``zoo`` module.

Contestants, measured in one process:

- ``zoo``: the compiled module;
- ``zoo alone``: the module stepped with no agent, the labels that ``zoo`` gives played
  back; ``labels``: the same loop without an environment;
- ``zoo called``: the module with numpy behind a thin proxy, so that every draw is an
  ordinary call of numpy's function rather than made on the generator directly;
- ``model``: the pure-Python twin in tests/model.py;
- ``bare draws``: a loop that makes only the numpy calls a step must make for
  each fresh animal (one ``choice(range(101))`` for a real animal, sixteen
  ``choice`` calls for a monster, plus 21 ``random()`` calls when attributes
  are hidden), as many fresh animals as the environments see, and nothing else;
- ``agent``: the agent's own work, replayed over recorded observations without
  an environment and without draws;
- ``agent+draws``: the whole run without the environment: the agent replayed over the
  recorded observations, with the bare draws made at the steps that bring a fresh
  animal.  The agent's code and data are evicted by every draw just as they are in a
  real run, which the agent replayed alone does not show; this is the baseline that the
  environments' overhead is measured from.

The agent answers correctly 80% of the time: a list of "answer correctly?"
booleans is drawn once from its own ``numpy.random.Generator`` and every
contestant plays the same list from the same seed of the global generator, so
the module and the model see the very same animals and the bare-draw loop ends
in the very same generator state (checked before timing).

Every round runs every contestant once, in an order that rotates from round to
round, so drift of the machine hits every contestant alike.  Times are medians
over rounds; differences are taken within a round and their median is reported.
"overhead" is a contestant's time minus the agent+draws time, i.e. what the environment
costs beyond the agent and the draws it must make through numpy's Python call interface.
The targets: the module at least 8x as fast as the bare draws (Zoo) and 28x (MonsterZoo),
in every mode, and 256 environments stepped in turn within 1.25x the cost per step of one.
Its own cost per step (minus the agent timed alone) is set against another run's
(``--compare FILE``, e.g. the same benchmark on another interpreter) for information, with
no target: between interpreters that ratio is set mostly by the interpreter's part of a
step. Beside the own cost is the module's cost stepped with no agent (``zoo alone`` minus
``labels``): the two differ by what the agent's code costs more between steps than alone.
The overhead ratio over the model's is printed beside, with the older accounting.

    python bench/bench.py               # full run, a few minutes
    python bench/bench.py --quick       # under a minute
    python bench/bench.py --json out.json
    python bench/bench.py --compare out-3.11.json   # own cost beside another run's
"""

import argparse
import datetime
import gc
import json
import os
import platform
import statistics
import sys
import time
import tracemalloc

# numpy's BLAS threads are never used here, but they spin on other cores after import and
# add noise to the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import model  # noqa: E402
import zoo  # noqa: E402
from twins import thin_numpy  # noqa: E402

CONCEPT = "mammal"
P_CORRECT = 0.8
TARGET = 0.2  # module overhead at most this fraction of the model's
FASTER_THAN_DRAWS = {"Zoo": 8.0, "MonsterZoo": 28.0}  # bare draws' time over the module's
VECTOR = 256  # environments stepped in turn
VECTOR_LIMIT = 1.25  # their cost per step against one environment's
KEPT = 20000  # observations in an agent's replay buffer: more maps than the module follows
# at once from 3.12 (8,192)

MODES = [
    ("Zoo", True),
    ("Zoo", False),
    ("MonsterZoo", True),
    ("MonsterZoo", False),
]
CONTESTANTS = [
    "zoo",
    "model",
    "bare draws",
    "agent",
    "agent+draws",
    "zoo called",
    "zoo alone",
    "labels",
]

# Many short rounds rather than a few long ones: the five contestants of a round then run
# close together in time, so that a burst of load on the machine falls on all of them.
FULL = dict(rounds=105, steps=1000, scale=[1000, 10000, 100000], scale_reps=3, envs=2000, held=1000)
QUICK = dict(rounds=5, steps=1000, scale=[1000, 10000, 100000], scale_reps=1, envs=500, held=1000)


def mode_name(cls, complete):
    return f"{cls} {'complete' if complete else 'incomplete'}"


# ---- the agent and the contestants ----------------------------------------------------


def drive(action, script, need):
    """Play action(0), then one answer per entry of script; True means answer correctly."""
    r, x = action(0)
    for ok in script:
        y = 1 if x.items() >= need else 0
        if not ok:
            y = 1 - y
        r, x = action(y)


def drive_agent(observations, script, need):
    """The agent's work of drive() over recorded observations, without an environment."""
    nxt = iter(observations).__next__
    x = nxt()
    for ok in script:
        y = 1 if x.items() >= need else 0
        if not ok:
            y = 1 - y
        x = nxt()


def bare_draws(fresh, monster, complete):
    """The numpy calls that `fresh` new animals cost, and nothing else."""
    choice = np.random.choice
    random = np.random.random
    twelve, three, hidden = range(12), range(3), range(21)
    if monster:
        for _ in range(fresh):
            for _ in twelve:
                choice([0, 1])
            choice([0, 2, 4, 5, 6])
            for _ in three:
                choice([0, 1])
            if not complete:
                for _ in hidden:
                    random()
    else:
        for _ in range(fresh):
            choice(range(101))
            if not complete:
                for _ in hidden:
                    random()


def drive_agent_and_draws(observations, news, script, need, monster, complete):
    """drive() without an environment: the agent over recorded observations, and the bare
    draws of a fresh animal wherever news says the step brought one.  script has one more
    entry in front, for the first animal, whose agent work on an empty map costs next to
    nothing."""
    choice = np.random.choice
    random = np.random.random
    twelve, three, hidden = range(12), range(3), range(21)
    nxt = iter(observations).__next__
    x = {}
    for ok, new in zip(script, news, strict=True):
        y = 1 if x.items() >= need else 0
        if not ok:
            y = 1 - y
        if new:
            if monster:
                for _ in twelve:
                    choice([0, 1])
                choice([0, 2, 4, 5, 6])
                for _ in three:
                    choice([0, 1])
            else:
                choice(range(101))
            if not complete:
                for _ in hidden:
                    random()
        x = nxt()


def play_back(action, labels):
    """The steps of drive() without the agent: the labels it gave, played back."""
    for y in labels:
        _r, _x = action(y)


def labels_only(labels):
    """play_back() without an environment."""
    for y in labels:
        _r, _x = 0, y


def drive_called(action, script, need):
    """drive() with zoo.np a thin proxy of numpy: every draw an ordinary call."""
    saved = zoo.np
    zoo.np = thin_numpy()
    try:
        drive(action, script, need)
    finally:
        zoo.np = saved


def drive_in_turn(actions, script, need):
    """drive() over several environments, one step of each in turn."""
    xs = [action(0)[1] for action in actions]
    n = len(actions)
    for i, ok in enumerate(script):
        k = i % n
        y = 1 if xs[k].items() >= need else 0
        if not ok:
            y = 1 - y
        xs[k] = actions[k](y)[1]


def drive_keeping(action, script, need):
    """drive(), keeping every observation, as a replay buffer does; hands them back."""
    kept = []

    def keeping(y):
        r, x = action(y)
        kept.append(x)
        return r, x

    drive(keeping, script, need)
    return kept


def record(make, script, need):
    """Play like drive(); keep every observation and whether its step brought a fresh animal."""
    env = make()
    r, x = env.action(0)
    observations, news = [x], [True]
    for ok in script:
        y = 1 if x.items() >= need else 0
        if not ok:
            y = 1 - y
        r, x = env.action(y)
        observations.append(x)
        news.append(r != -1)
    return observations, news


def generator_state():
    s = np.random.get_state()
    return (s[0], s[1].tobytes(), s[2], s[3], s[4])


def labels_given(observations, script, need):
    """The labels drive() gives when it is shown these observations."""
    labels = [0]
    # The last observation is never answered: it has no entry in script.
    for x, ok in zip(observations, script, strict=False):
        y = 1 if x.items() >= need else 0
        labels.append(y if ok else 1 - y)
    return labels


def make_and_show(make, labels):
    """Every observation that play_back() would be shown."""
    action = make().action
    return [action(y)[1] for y in labels]


def make_script(n, seed):
    return (np.random.default_rng(seed).random(n) < P_CORRECT).tolist()


def timed(fn, *args):
    gc.collect()
    t0 = time.perf_counter()
    kept = fn(*args)  # what fn hands back is let go once the clock has stopped
    elapsed = time.perf_counter() - t0
    del kept
    return elapsed


# ---- step throughput ------------------------------------------------------------------


def overhead_ratio(zoo, model):
    """The module's overhead over the model's. Noise can leave the model no overhead at all
    (in a short run, or on a sanitizer build), and no ratio then meets the target."""
    return zoo / model if model > 0 else float("inf")


def bench_steps(rounds, steps, seed):
    script = make_script(steps - 1, seed + 1)
    first_and_script = [True] + script
    need = dict(zoo.Zoo._concept_def[CONCEPT]).items()
    plan = {}
    for cls, complete in MODES:
        name = mode_name(cls, complete)
        monster = cls == "MonsterZoo"
        make_zoo = lambda c=cls, k=complete: getattr(zoo, c)(CONCEPT, k)  # noqa: E731
        make_model = lambda c=cls, k=complete: getattr(model, c)(CONCEPT, k)  # noqa: E731

        # Same animals for module and model, same generator state after the bare draws.
        np.random.seed(seed)
        obs_zoo, news = record(make_zoo, script, need)
        fresh = sum(news)
        after_zoo = generator_state()
        np.random.seed(seed)
        obs_model, news_model = record(make_model, script, need)
        after_model = generator_state()
        np.random.seed(seed)
        bare_draws(fresh, monster, complete)
        after_bare = generator_state()
        np.random.seed(seed)
        drive_agent_and_draws(obs_zoo, news, first_and_script, need, monster, complete)
        after_base = generator_state()
        labels = labels_given(obs_zoo, script, need)
        np.random.seed(seed)
        played_back = make_and_show(make_zoo, labels)
        after_played_back = generator_state()
        same = (
            news == news_model
            and obs_zoo == obs_model == played_back
            and after_zoo == after_model == after_bare == after_base == after_played_back
        )
        del played_back
        if not same:
            print(
                f"warning: {name}: module, model and bare draws do not make the same draws",
                file=sys.stderr,
            )

        runs = {
            "zoo": lambda m=make_zoo: drive(m().action, script, need),
            "model": lambda m=make_model: drive(m().action, script, need),
            "bare draws": lambda f=fresh, mo=monster, k=complete: bare_draws(f, mo, k),
            "agent": lambda o=obs_zoo: drive_agent(o, script, need),
            "agent+draws": lambda o=obs_zoo, n=news, mo=monster, k=complete: drive_agent_and_draws(
                o, n, first_and_script, need, mo, k
            ),
            "zoo called": lambda m=make_zoo: drive_called(m().action, script, need),
            "zoo alone": lambda m=make_zoo, ys=labels: play_back(m().action, ys),
            "labels": lambda ys=labels: labels_only(ys),
        }
        plan[name] = dict(
            runs=runs, fresh=fresh, same_draws=same, times={c: [] for c in CONTESTANTS}
        )

    for rnd in range(rounds):
        order = CONTESTANTS[rnd % len(CONTESTANTS) :] + CONTESTANTS[: rnd % len(CONTESTANTS)]
        for p in plan.values():
            for c in order:
                np.random.seed(seed)
                p["times"][c].append(timed(p["runs"][c]))

    results = {}
    for name, p in plan.items():
        t = p["times"]
        per = lambda xs: statistics.median(xs) / steps * 1e6  # noqa: E731
        # paired() and the lambdas it is given are called at once, in this round of the loop.
        paired = lambda f: statistics.median(  # noqa: E731
            [f(*row) for row in zip(*(t[c] for c in CONTESTANTS), strict=True)]  # noqa: B023
        )
        contestants = {}
        for c in CONTESTANTS:
            med = statistics.median(t[c])
            entry = {"us_per_step": med / steps * 1e6, "steps_per_s": steps / med}
            if c in ("zoo", "model", "zoo called"):
                i = CONTESTANTS.index(c)
                overhead = paired(lambda *row: row[i] - row[4])  # noqa: B023
                net = paired(lambda *row: row[i] - row[3])  # noqa: B023
                alone_overhead = paired(lambda *row: row[i] - row[3] - row[2])  # noqa: B023
                entry["overhead_us_per_step"] = overhead / steps * 1e6
                entry["net_us_per_step"] = net / steps * 1e6
                entry["overhead_agent_alone_us_per_step"] = alone_overhead / steps * 1e6
            contestants[c] = entry
        alone, loop = CONTESTANTS.index("zoo alone"), CONTESTANTS.index("labels")
        contestants["zoo alone"]["net_us_per_step"] = (
            paired(lambda *row: row[alone] - row[loop]) / steps * 1e6  # noqa: B023
        )
        # The module's overhead over the model's: the median of the module's per-round
        # overheads over the median of the model's. A ratio taken within each round divides
        # by one round's model overhead, whose noise is large next to the module's overhead
        # in the slow monster modes; its median is kept beside.
        zoo_oh = contestants["zoo"]["overhead_us_per_step"]
        model_oh = contestants["model"]["overhead_us_per_step"]
        oh_ratio = overhead_ratio(zoo_oh, model_oh)
        results[name] = {
            "steps": steps,
            "fresh_animals": p["fresh"],
            "same_draws": p["same_draws"],
            "contestants": contestants,
            "speedup_vs_model": paired(lambda z, m, b, a, ab, zc, *_: m / z),
            "vs_bare_draws": paired(lambda z, m, b, a, ab, zc, *_: z / b),
            "faster_than_bare_draws": paired(lambda z, m, b, a, ab, zc, *_: b / z),
            "faster_than_called": paired(lambda z, m, b, a, ab, zc, *_: zc / z),
            "own_us_per_step": contestants["zoo"]["net_us_per_step"],
            "own_alone_us_per_step": contestants["zoo alone"]["net_us_per_step"],
            "net_vs_bare_draws": paired(lambda z, m, b, a, ab, zc, *_: (z - a) / b),
            "overhead_ratio": oh_ratio,
            "overhead_ratio_per_round": paired(
                lambda z, m, b, a, ab, zc, *_: overhead_ratio(z - ab, m - ab)
            ),
            "overhead_ratio_agent_alone": paired(
                lambda z, m, b, a, ab, zc, *_: overhead_ratio(z - a - b, m - a - b)
            ),
            "target_met": oh_ratio <= TARGET,
            "bare_us_per_fresh_animal": per(t["bare draws"]) * steps / p["fresh"],
            "round_times_s": t,
        }
        limit = FASTER_THAN_DRAWS[name.split()[0]]
        results[name]["faster_than_bare_draws_target"] = limit
        results[name]["faster_than_bare_draws_met"] = (
            results[name]["faster_than_bare_draws"] >= limit
        )
    return results


# ---- many environments in turn ----------------------------------------------------------


def bench_vector(rounds, steps, seed):
    """VECTOR environments stepped in turn against one, the same number of steps each run."""
    script = make_script(steps, seed + 2)
    need = dict(zoo.Zoo._concept_def[CONCEPT]).items()
    out = {}
    for cls, complete in MODES:
        times = {1: [], VECTOR: []}
        for rnd in range(rounds):
            for n in (1, VECTOR) if rnd % 2 == 0 else (VECTOR, 1):
                np.random.seed(seed)
                actions = [getattr(zoo, cls)(CONCEPT, complete).action for _ in range(n)]
                times[n].append(timed(drive_in_turn, actions, script, need))
        one, many = (statistics.median(times[n]) / steps * 1e6 for n in (1, VECTOR))
        ratio = statistics.median([m / o for o, m in zip(times[1], times[VECTOR], strict=True)])
        out[mode_name(cls, complete)] = {
            "us_per_step_one": one,
            "us_per_step_many": many,
            "envs": VECTOR,
            "ratio": ratio,
            "met": ratio <= VECTOR_LIMIT,
        }
    return out


# ---- observations kept ----------------------------------------------------------------


def bench_kept(rounds, steps, seed):
    """A new environment stepped while the agent holds KEPT observations of another one,
    still alive (a replay buffer, filled before the clock starts), against the same steps
    with nothing kept. Both start from the same seed, so they see the same animals."""
    script = make_script(steps, seed + 3)
    fill = make_script(KEPT, seed + 4)
    need = dict(zoo.Zoo._concept_def[CONCEPT]).items()
    out = {}
    for cls, complete in MODES:

        def make():
            return getattr(zoo, cls)(CONCEPT, complete)  # noqa: B023 (only this round calls it)

        times = {False: [], True: []}
        for rnd in range(rounds):
            for keep in (False, True) if rnd % 2 == 0 else (True, False):
                other = make()
                buffer = drive_keeping(other.action, fill, need) if keep else []
                np.random.seed(seed)
                times[keep].append(timed(drive, make().action, script, need))
                del buffer, other
        alone, kept = (statistics.median(times[k]) / steps * 1e6 for k in (False, True))
        ratio = statistics.median([k / a for a, k in zip(times[False], times[True], strict=True)])
        out[mode_name(cls, complete)] = {
            "kept": KEPT,
            "steps": steps,
            "us_per_step_alone": alone,
            "us_per_step_kept": kept,
            "ratio": ratio,
        }
    return out


# ---- construction and memory ----------------------------------------------------------


def build(cls, n):
    for _ in range(n):
        cls(CONCEPT)


def bench_construction(rounds, envs):
    contestants = [(c, src) for c in ("Zoo", "MonsterZoo") for src in ("zoo", "model")]
    mods = {"zoo": zoo, "model": model}
    times = {k: [] for k in contestants}
    for rnd in range(rounds):
        k = rnd % len(contestants)
        for c, src in contestants[k:] + contestants[:k]:
            times[(c, src)].append(timed(build, getattr(mods[src], c), envs))
    out = {}
    for c in ("Zoo", "MonsterZoo"):
        tz, tm = times[(c, "zoo")], times[(c, "model")]
        out[c] = {
            "envs": envs,
            "zoo_envs_per_s": envs / statistics.median(tz),
            "model_envs_per_s": envs / statistics.median(tm),
            "zoo_us_per_env": statistics.median(tz) / envs * 1e6,
            "model_us_per_env": statistics.median(tm) / envs * 1e6,
            "speedup_vs_model": statistics.median([m / z for z, m in zip(tz, tm, strict=True)]),
        }
    return out


def held_bytes(cls, n):
    """Bytes tracemalloc sees per environment while n of them are alive."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        envs = [cls(CONCEPT) for _ in range(n)]
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        del envs
    finally:
        tracemalloc.stop()
    return (after - before) / n


def bench_memory(held):
    out = {}
    for c in ("Zoo", "MonsterZoo"):
        z = held_bytes(getattr(zoo, c), held)
        m = held_bytes(getattr(model, c), held)
        out[c] = {
            "held": held,
            "zoo_bytes_per_env": z,
            "model_bytes_per_env": m,
            "zoo_vs_model": z / m,
        }
    return out


# ---- scaling --------------------------------------------------------------------------


def bench_scaling(sizes, reps, seed):
    script = make_script(max(sizes) - 1, seed + 1)
    need = dict(zoo.Zoo._concept_def[CONCEPT]).items()
    times = {(m, n): [] for m in MODES for n in sizes}
    for _ in range(reps):
        for n in sizes:
            part = script[: n - 1]
            for cls, complete in MODES:
                np.random.seed(seed)
                env = getattr(zoo, cls)(CONCEPT, complete)
                times[((cls, complete), n)].append(timed(drive, env.action, part, need))
    out = {}
    for cls, complete in MODES:
        per = {str(n): statistics.median(times[((cls, complete), n)]) / n * 1e6 for n in sizes}
        first, last = per[str(sizes[0])], per[str(sizes[-1])]
        out[mode_name(cls, complete)] = {"us_per_step": per, "last_vs_first": last / first}
    return out


# ---- header and report ----------------------------------------------------------------


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def header():
    legacy = np.random.get_state()[0] == "MT19937"
    global_gen = type(np.random.mtrand._rand).__name__
    return {
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "platform": platform.platform(),
        "cpu": cpu_name(),
        "cpus": os.cpu_count(),
        "numpy": np.__version__,
        "legacy_global_generator": legacy,
        "global_generator": global_gen,
        "zoo": os.path.abspath(zoo.__file__),
    }


def fmt_rate(x):
    return f"{x:,.0f}"


def report(res, out):
    h, s = res["header"], res["settings"]
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p(f"zoo benchmark, {h['date']}")
    p(f"  {h['python']} on {h['platform']}")
    p(f"  cpu: {h['cpu']} ({h['cpus']} logical)")
    p(
        f"  numpy {h['numpy']}, global generator {h['global_generator']}, legacy MT19937 state: "
        f"{'yes' if h['legacy_global_generator'] else 'no'}"
    )
    p(
        f"  {s['rounds']} rounds x {s['steps']} steps, concept {s['concept']!r}, agent correct "
        f"{s['p_correct']:.0%} (script seed {s['seed'] + 1}, global seed {s['seed']})"
    )
    p("")
    p("Step throughput (median over rounds; overhead = minus agent+draws, the same run without")
    p("the environment; old accounting = minus the agent timed alone, minus the bare draws)")
    for name, r in res["steps"].items():
        c = r["contestants"]
        p(
            f"  {name}: {r['steps']} steps, {r['fresh_animals']} fresh animals, "
            f"same draws: {'yes' if r['same_draws'] else 'NO'}"
        )
        p(
            f"    {'contestant':<12}{'steps/s':>12}{'us/step':>10}{'overhead us':>13}"
            f"{'old acct us':>13}"
        )
        for k in CONTESTANTS:
            e = c[k]
            oh = (
                f"{e['overhead_us_per_step']:>13.2f}{e['overhead_agent_alone_us_per_step']:>13.2f}"
                if "overhead_us_per_step" in e
                else ""
            )
            p(f"    {k:<12}{fmt_rate(e['steps_per_s']):>12}{e['us_per_step']:>10.2f}{oh}")
        p(
            f"    zoo vs model: {r['speedup_vs_model']:.2f}x faster;  zoo / bare draws: "
            f"{r['vs_bare_draws']:.2f};  overhead zoo / model: {r['overhead_ratio']:.3f} "
            f"(target <= {TARGET}: {'met' if r['target_met'] else 'NOT met'}; "
            f"per round {r['overhead_ratio_per_round']:.3f}; "
            f"old accounting {r['overhead_ratio_agent_alone']:.3f})"
        )
        p(
            f"    zoo faster than bare draws: {r['faster_than_bare_draws']:.1f}x "
            f"(target >= {r['faster_than_bare_draws_target']:.0f}x: "
            f"{'met' if r['faster_than_bare_draws_met'] else 'NOT met'});  than zoo called: "
            f"{r['faster_than_called']:.1f}x;  own cost {r['own_us_per_step']:.3f} us/step, "
            f"{r['own_alone_us_per_step']:.3f} stepped with no agent"
        )
    p("")
    if "compare" in res:
        cmp = res["compare"]
        p(
            f"Own cost per step against {cmp['file']} ({cmp['python']}, "
            f"numpy {cmp['numpy']}); for information, no target"
        )
        for name, r in cmp["modes"].items():
            p(
                f"  {name:<24}{r['own_us_per_step']:>8.3f} us vs "
                f"{r['other_us_per_step']:>8.3f} us: {r['ratio']:.2f}x"
            )
            if "alone_ratio" in r:
                p(
                    f"  {'':<24}{r['alone_us_per_step']:>8.3f} us vs "
                    f"{r['other_alone_us_per_step']:>8.3f} us: "
                    f"{r['alone_ratio']:.2f}x stepped with no agent"
                )
        p("")
    p(f"Environments stepped in turn ({VECTOR} against 1, median over rounds)")
    p(f"  {'mode':<24}{'one us':>10}{f'{VECTOR} us':>10}{'ratio':>8}")
    for name, r in res["vector"].items():
        p(
            f"  {name:<24}{r['us_per_step_one']:>10.3f}{r['us_per_step_many']:>10.3f}"
            f"{r['ratio']:>8.2f}"
            f"  (target <= {VECTOR_LIMIT}: {'met' if r['met'] else 'NOT met'})"
        )
    p("")
    p(
        f"A replay buffer of {KEPT:,} observations kept by the agent (a new environment, "
        f"the buffer's still alive, median over rounds)"
    )
    p(f"  {'mode':<24}{'none us':>10}{'kept us':>10}{'ratio':>8}")
    for name, r in res["kept"].items():
        p(
            f"  {name:<24}{r['us_per_step_alone']:>10.3f}{r['us_per_step_kept']:>10.3f}"
            f"{r['ratio']:>8.2f}"
        )
    p("")
    p(f"Construction ({s['envs']} environments per run, median over rounds)")
    p(
        f"  {'class':<12}{'zoo env/s':>12}{'model env/s':>13}{'zoo us':>9}{'model us':>10}"
        f"{'zoo vs model':>14}"
    )
    for c, r in res["construction"].items():
        p(
            f"  {c:<12}{fmt_rate(r['zoo_envs_per_s']):>12}{fmt_rate(r['model_envs_per_s']):>13}"
            f"{r['zoo_us_per_env']:>9.2f}{r['model_us_per_env']:>10.2f}"
            f"{r['speedup_vs_model']:>13.2f}x"
        )
    p("")
    p(f"Memory per live environment (tracemalloc, {s['held']} held at once)")
    p(f"  {'class':<12}{'zoo bytes':>12}{'model bytes':>13}{'zoo / model':>13}")
    for c, r in res["memory"].items():
        p(
            f"  {c:<12}{r['zoo_bytes_per_env']:>12,.0f}{r['model_bytes_per_env']:>13,.0f}"
            f"{r['zoo_vs_model']:>13.2f}"
        )
    p("")
    sizes = s["scale"]
    p(f"Scaling (zoo, us per step, agent included, median of {s['scale_reps']})")
    p(f"  {'mode':<24}" + "".join(f"{n:>12,}" for n in sizes) + f"{'last/first':>12}")
    for name, r in res["scaling"].items():
        p(
            f"  {name:<24}"
            + "".join(f"{r['us_per_step'][str(n)]:>12.2f}" for n in sizes)
            + f"{r['last_vs_first']:>12.2f}"
        )
    p("")
    met = res["target"]["met"]
    p(f"zoo overhead <= {TARGET} x model overhead in every mode: {'yes' if met else 'NO'}")
    p(
        f"zoo faster than the bare draws by the target in every mode: "
        f"{'yes' if res['target']['faster_than_bare_draws_met'] else 'NO'}"
    )
    p(
        f"{VECTOR} environments in turn within {VECTOR_LIMIT}x of one in every mode: "
        f"{'yes' if res['target']['vector_met'] else 'NO'}"
    )


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a short run, under a minute")
    ap.add_argument("--json", metavar="FILE", help="also write the results to FILE as JSON")
    ap.add_argument("--rounds", type=int, help="rounds of the step and construction runs")
    ap.add_argument("--steps", type=int, help="steps per contestant and round")
    ap.add_argument("--scale", help="comma-separated step counts of the scaling line")
    ap.add_argument("--seed", type=int, default=12345, help="seed of the global generator")
    ap.add_argument(
        "--compare",
        metavar="FILE",
        help="a JSON file of another run, whose own cost per step this run's is set beside "
        "(no target)",
    )
    args = ap.parse_args(argv)

    s = dict(QUICK if args.quick else FULL)
    if args.rounds:
        s["rounds"] = args.rounds
    if args.steps:
        s["steps"] = args.steps
    if args.scale:
        s["scale"] = [int(n) for n in args.scale.split(",")]
    if s["rounds"] < 1 or s["steps"] < 2 or min(s["scale"]) < 2:
        ap.error("need at least one round and two steps")
    s.update(quick=args.quick, seed=args.seed, concept=CONCEPT, p_correct=P_CORRECT)

    saved = np.random.get_state()
    try:
        res = {"header": header(), "settings": s}
        res["steps"] = bench_steps(s["rounds"], s["steps"], args.seed)
        res["vector"] = bench_vector(max(3, s["rounds"] // 5), VECTOR * 40, args.seed)
        res["kept"] = bench_kept(max(3, s["rounds"] // 5), VECTOR * 40, args.seed)
        res["construction"] = bench_construction(s["rounds"], s["envs"])
        res["memory"] = bench_memory(s["held"])
        res["scaling"] = bench_scaling(s["scale"], s["scale_reps"], args.seed)
    finally:
        np.random.set_state(saved)
    res["target"] = {
        "limit": TARGET,
        "met": all(r["target_met"] for r in res["steps"].values()),
        "overhead_ratio": {k: r["overhead_ratio"] for k, r in res["steps"].items()},
        "faster_than_bare_draws_met": all(
            r["faster_than_bare_draws_met"] for r in res["steps"].values()
        ),
        "vector_met": all(r["met"] for r in res["vector"].values()),
    }
    if args.compare:
        with open(args.compare) as f:
            other = json.load(f)
        modes = {}
        for name, r in res["steps"].items():
            mine, theirs = r["own_us_per_step"], other["steps"][name]["own_us_per_step"]
            ratio = mine / theirs if theirs > 0 else float("inf")
            modes[name] = {
                "own_us_per_step": mine,
                "other_us_per_step": theirs,
                "ratio": ratio,
            }
            if "own_alone_us_per_step" in other["steps"][name]:  # older runs lack it
                mine = r["own_alone_us_per_step"]
                theirs = other["steps"][name]["own_alone_us_per_step"]
                modes[name].update(
                    alone_us_per_step=mine,
                    other_alone_us_per_step=theirs,
                    alone_ratio=mine / theirs if theirs > 0 else float("inf"),
                )
        res["compare"] = {
            "file": args.compare,
            "python": other["header"]["python"],
            "numpy": other["header"]["numpy"],
            "modes": modes,
        }
    report(res, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=2)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
