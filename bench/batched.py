"""A batched learner's cell stepped together against the same learner one seed at a time.

For each example learner of ``examples/batched_learners.py`` and each mode (mammal, real
animals, held-out accuracy measured as a study measures it): the N seeds of the cell run
by ``zoolab.batched.run_cell`` in one call, against the same N runs made one at a time
through the one-run interface (``study.run_task`` with ``ZOOLAB_LOOP=python``). Both in
every round, the order rotating; medians over rounds, the ratio taken within each round.
The runs of the two are compared, step for step.

    python bench/batched.py            # about a minute
    python bench/batched.py --quick    # a short smoke run
    python bench/batched.py --json out.json
"""

import argparse
import json
import os
import pathlib
import platform
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

import numpy as np  # noqa: E402

from zoolab import batched, native, study  # noqa: E402

#: The learners, with the least ratio wanted of each (None: shown, no target).
LEARNERS = {
    "batched_learners:BatchedElimination": 20,
    "batched_learners:BatchedRandom": None,
}


def together(tasks):
    begin = time.perf_counter()
    runs = batched.run_cell(tasks)
    return time.perf_counter() - begin, runs


def one_at_a_time(tasks):
    os.environ[native.LOOP_VARIABLE] = "python"
    try:
        begin = time.perf_counter()
        runs = [study.run_task(task) for task in tasks]
        return time.perf_counter() - begin, runs
    finally:
        os.environ.pop(native.LOOP_VARIABLE)


def same(a_runs, b_runs):
    return all(
        a.agent == b.agent
        and (a.tally.steps, a.tally.mistakes, a.tally.last_mistake)
        == (b.tally.steps, b.tally.mistakes, b.tally.last_mistake)
        and np.array_equal(a.tally.curve, b.tally.curve)
        and np.array_equal(a.tally.tail, b.tally.tail)
        and a.accuracy.tolist() == b.accuracy.tolist()
        for a, b in zip(a_runs, b_runs, strict=True)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sizes = {"rounds": "3 (1 with --quick)", "seeds": "64 runs in the cell", "steps": "5000"}
    for name, default in sizes.items():
        parser.add_argument(f"--{name}", type=int, help=f"default: {default}")
    parser.add_argument("--quick", action="store_true", help="small sizes, one round")
    parser.add_argument("--json", metavar="FILE", help="also write the figures here")
    args = parser.parse_args()
    rounds = args.rounds or (1 if args.quick else 3)
    seeds = args.seeds or (8 if args.quick else 64)
    steps = args.steps or (200 if args.quick else 5000)
    print(f"batched learners, CPython {platform.python_version()}, numpy {np.__version__}")
    print(f"  load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"  mammal, {seeds} seeds x {steps} steps, held-out accuracy measured; {rounds} rounds")
    print()
    header = f"  {'learner':<20} {'mode':<11} {'one at a time':>14} {'together':>10}"
    print(f"{header} {'ratio':>7} {'target':>7}  same runs")
    result = {"python": platform.python_version(), "seeds": seeds, "steps": steps, "rows": {}}
    all_met = True
    for spec, target in LEARNERS.items():
        for mode in study.MODES:
            tasks = [study.Task("mammal", mode, spec, seed, steps) for seed in range(seeds)]
            times = [[], []]
            gave = [None, None]
            for r in range(rounds):
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for i in order:
                    seconds, gave[i] = (one_at_a_time, together)[i](tasks)
                    times[i].append(seconds)
            alone, stepped = (statistics.median(each) for each in times)
            ratio = statistics.median(a / b for a, b in zip(*times, strict=True))
            agree = same(gave[0], gave[1])
            met = target is None or ratio >= target
            all_met = all_met and met and agree
            name = spec.partition(":")[2]
            verdict = "" if target is None else f"{target:6}x  {'met' if met else 'NOT MET'}"
            print(
                f"  {name:<20} {mode:<11} {alone:12.2f} s {stepped:8.3f} s {ratio:6.0f}x"
                f" {verdict:<14} {agree}"
            )
            result["rows"][f"{name} {mode}"] = {
                "one_at_a_time": alone,
                "together": stepped,
                "ratio": ratio,
                "target": target,
                "met": met,
                "same": agree,
            }
    print()
    print(f"  every target met, with the same runs: {all_met}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
