"""Wall time of a study over many seeds: one process, worker processes, a local Dask cluster.

The study is the default one (four concepts, complete and incomplete
observations, Elimination, Halving and Random: 24 cells) over 8 seeds of 5,000
steps, 192 runs. Contestants, each given the same list of runs:

- ``jobs 1``: every run in this process, one after the other (``zoolab run``);
- ``jobs N``: the runs in N fresh worker processes (``zoolab run --jobs N``),
  the start of the workers included;
- ``cluster``: the runs on a Dask scheduler with two one-thread worker
  processes on 127.0.0.1 (``zoolab run --cluster``), started once before the
  rounds as a cluster would already be running; the client's connection is
  included.

Every round runs every contestant once, in an order that rotates from round to
round; times are medians over rounds, and the speed-ups are taken within each
round and their median reported. Every contestant's runs are checked to be the
same as the first one's, value for value.

    python bench/studies.py               # 3 rounds, a few minutes
    python bench/studies.py --quick       # a short smoke run
    python bench/studies.py --json out.json
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# The Python loop: what is spread over processes and a cluster here (bench/native_loop.py
# sets the native loop beside it).
os.environ.setdefault("ZOOLAB_LOOP", "python")

import numpy as np  # noqa: E402

from zoolab import parallel, study  # noqa: E402


def same(a, b):
    """Whether two lists of runs agree value for value (times aside)."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b, strict=True):
        key = ("concept", "mode", "agent", "seed", "steps", "mistakes", "last_mistake")
        if [getattr(x, k) for k in key] != [getattr(y, k) for k in key]:
            return False
        pairs = [(x.checkpoints, y.checkpoints), (x.accuracy, y.accuracy)]
        pairs += [(x.tally.curve, y.tally.curve), (x.tally.tail, y.tally.tail)]
        if not all(np.array_equal(u, v) for u, v in pairs):
            return False
    return True


class LocalCluster:
    """A scheduler and worker processes on 127.0.0.1, started as a user would start them."""

    def __init__(self, workers):
        self.folder = tempfile.TemporaryDirectory()
        scheduler_file = os.path.join(self.folder.name, "scheduler.json")
        self.log = open(os.path.join(self.folder.name, "log.txt"), "wb")
        common = ["--no-dashboard", "--host", "127.0.0.1"]
        self.processes = [
            self._start(
                "dask_scheduler", "--port", "0", "--scheduler-file", scheduler_file, *common
            )
        ]
        deadline = time.monotonic() + 60
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(scheduler_file) as stream:
            self.address = json.load(stream)["address"]
        for _ in range(workers):
            self.processes.append(
                self._start("dask_worker", self.address, "--nthreads", "1", "--no-nanny", *common)
            )
        client = parallel.connect(self.address)
        client.wait_for_workers(workers, timeout=60)
        client.close()

    def _start(self, module, *args):
        return subprocess.Popen(
            [sys.executable, "-m", f"distributed.cli.{module}", *args],
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=self.log,
        )

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()
        self.folder.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, help="steps per run (default: 5000)")
    parser.add_argument("--seeds", type=int, help="seeds per cell (default: 8)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2, help="cluster worker processes")
    parser.add_argument("--rounds", type=int, help="default: 3")
    parser.add_argument(
        "--quick", action="store_true", help="one round of 200 steps and 2 seeds, unless given"
    )
    parser.add_argument("--no-cluster", action="store_true", help="leave the cluster out")
    parser.add_argument("--json", metavar="FILE", help="also write the figures here")
    args = parser.parse_args()
    quick = args.quick
    args.steps = args.steps or (200 if quick else 5000)
    args.seeds = args.seeds or (2 if quick else 8)
    args.rounds = args.rounds or (1 if quick else 3)

    tasks = study.plan(seeds=range(args.seeds), steps=args.steps)
    cells = len(tasks) // args.seeds
    use_cluster = not args.no_cluster and parallel.cluster_available()
    cores = parallel.cores()
    now = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
    print(f"zoolab study benchmark, {now}")
    print(f"  CPython {platform.python_version()} on {platform.platform()}")
    print(
        f"  cores: {cores} usable ({os.cpu_count()} logical); load average "
        f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}"
    )
    print(
        f"  {cells} cells x {args.seeds} seeds = {len(tasks)} runs of {args.steps} steps, "
        f"{args.rounds} rounds"
    )

    cluster = LocalCluster(args.workers) if use_cluster else None

    def here():
        state = np.random.get_state()
        try:
            return [study.run_task(task) for task in tasks]
        finally:
            np.random.set_state(state)

    contestants = {
        "jobs 1": here,
        f"jobs {args.jobs}": lambda: parallel.run_local(tasks, args.jobs),
    }
    if cluster is not None:
        contestants[f"cluster of {args.workers}"] = lambda: parallel.run_cluster(
            parallel.connect(cluster.address), tasks
        )
    names = list(contestants)
    times = {name: [] for name in names}
    reference = None
    agree = {name: True for name in names}
    try:
        for r in range(args.rounds):
            order = names[r % len(names) :] + names[: r % len(names)]
            for name in order:
                begin = time.perf_counter()
                runs = contestants[name]()
                times[name].append(time.perf_counter() - begin)
                if reference is None:
                    reference = runs
                agree[name] = agree[name] and same(reference, runs)
    finally:
        if cluster is not None:
            cluster.close()

    base = times["jobs 1"]
    print()
    print(f"  {'contestant':<14} {'median s':>9} {'runs/s':>8} {'speed-up':>9}  same runs")
    result = {}
    for name in names:
        median = statistics.median(times[name])
        speedup = statistics.median(b / t for b, t in zip(base, times[name], strict=True))
        result[name] = {
            "seconds": times[name],
            "median_seconds": median,
            "speedup": speedup,
            "same_runs": agree[name],
        }
        print(
            f"  {name:<14} {median:9.2f} {len(tasks) / median:8.1f} {speedup:8.2f}x  "
            f"{'yes' if agree[name] else 'NO'}"
        )
    target = result[f"jobs {args.jobs}"]["speedup"]
    print()
    print(
        f"  jobs {args.jobs} vs jobs 1: {target:.2f}x (at least 3x expected with 4 jobs on "
        f"4 or more cores: {'met' if target >= 3 else 'not met'})"
    )
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(
                {
                    "cores": cores,
                    "logical": os.cpu_count(),
                    "runs": len(tasks),
                    "steps": args.steps,
                    "seeds": args.seeds,
                    "rounds": args.rounds,
                    "contestants": result,
                },
                stream,
                indent=2,
            )
    return 0 if all(agree.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
