"""A study's runs in worker processes on this machine, or on a Dask distributed cluster.

Every environment draws from numpy's process-wide generator, so two runs can
only go on at once in two processes. A run is sent as a ``study.Task`` (names
and numbers only) and comes back as a ``study.Run``; the runs are put back in
the order of the tasks, so the results are the same whatever order they
finish in, and the same as those of ``study.run_task`` called one by one.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import ctypes
import importlib
import multiprocessing
import os
import pickle
import signal
import socket
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from typing import Any

from zoolab import study
from zoolab.study import Run, StudyError, Task, run_task

#: Called with each run as it comes back, in the order the runs finish.
Finished = Callable[[Run], None]

CLUSTER_MISSING = (
    'running on a cluster needs distributed: pip install ".[cluster]" in the checkout of zoo'
)


class WorkerLost(StudyError):
    """A worker process ended (killed, out of memory) before its run came back."""


def cores() -> int:
    """The cores this process may run on."""
    count = getattr(os, "process_cpu_count", None)  # 3.13: the affinity mask's count
    if count is not None:
        return int(count() or 1)
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


#: prctl's option that sends the calling process a signal when its parent ends.
PR_SET_PDEATHSIG = 1
#: Seconds between two looks of a worker at its parent, where the kernel cannot watch.
PARENT_LOOK = 0.1


def _ended_with_parent() -> bool:
    """Whether the kernel kills this process when its parent ends (Linux only)."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return int(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)) == 0
    except (OSError, AttributeError):
        return False


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(PARENT_LOOK)
    os._exit(1)


def _start_worker(parent: int) -> None:
    """Readies a worker process: deaf to Ctrl-C, and ended with ``parent``, even by kill -9.

    Ctrl-C at a terminal reaches the whole process group; the parent alone
    answers it, by ending the workers. A parent that is killed cannot end
    them, and workers left running hold its standard output and error open,
    so the reader of those waits for them.
    """
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    study.in_worker()
    _print_aside()
    if not _ended_with_parent():
        threading.Thread(target=_watch_parent, args=(parent,), daemon=True).start()
    if os.getppid() != parent:  # gone before the watch began
        os._exit(1)


def _print_aside() -> None:
    """What this worker prints goes to standard error: standard output holds the table."""
    with contextlib.suppress(OSError, ValueError):
        sys.stdout.flush()
        os.dup2(sys.stderr.fileno(), sys.stdout.fileno())


@contextlib.contextmanager
def interrupts_held(*also: signal.Signals) -> Iterator[None]:
    """Ctrl-C, and the signals ``also``, held back until the block is done (then they act).

    Workers started in here are deaf to Ctrl-C from their first instruction on:
    a started program inherits the signals that its parent holds back, so a
    Ctrl-C while a worker still imports cannot end it with a traceback (its
    initializer then ignores the signal for good). Only the main thread takes
    signals, so elsewhere nothing is held.
    """
    block = getattr(signal, "pthread_sigmask", None)
    if block is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    before = block(signal.SIG_BLOCK, {signal.SIGINT, *also})
    try:
        yield
    finally:
        block(signal.SIG_SETMASK, before)


def _end(executor: concurrent.futures.ProcessPoolExecutor) -> None:
    """End the workers of ``executor`` now, with what they are running."""
    terminate = getattr(executor, "terminate_workers", None)  # Python 3.14
    if terminate is not None:
        terminate()
    else:
        for process in list(getattr(executor, "_processes", {}).values()):
            process.terminate()
    executor.shutdown(wait=True, cancel_futures=True)


def run_local(tasks: Sequence[Task], jobs: int, finished: Finished | None = None) -> list[Run]:
    """The runs of ``tasks`` from ``jobs`` worker processes, in the order of ``tasks``.

    The workers are started fresh (not forked: the parent may hold threads
    and a generator state of its own) and import zoo and zoolab themselves,
    and the agents' modules by name. A worker that dies raises ``WorkerLost``
    at once. However the runs end, by their end, an exception or Ctrl-C, the
    workers are gone when this returns, and they end with this process if it
    is killed; ``finished`` has been told of every
    run that came back before.
    """
    context = multiprocessing.get_context("spawn")
    results: list[Run | None] = [None] * len(tasks)
    executor = concurrent.futures.ProcessPoolExecutor(
        max(1, min(jobs, len(tasks))),
        mp_context=context,
        initializer=_start_worker,
        initargs=(os.getpid(),),
    )
    try:
        with interrupts_held():
            futures = {executor.submit(run_task, task): i for i, task in enumerate(tasks)}

        def take(future: concurrent.futures.Future[Run]) -> None:
            index = futures[future]
            if results[index] is None:
                results[index] = run = future.result()
                if finished is not None:
                    finished(run)

        try:
            for future in concurrent.futures.as_completed(futures):
                try:
                    take(future)
                except BrokenProcessPool:
                    raise WorkerLost("a worker process ended before its run was done") from None
        except BaseException:
            # keep every run that came back, also those not yet taken
            for future in futures:
                if future.done() and not future.cancelled() and future.exception() is None:
                    take(future)
            raise
    except BaseException:
        _end(executor)
        raise
    executor.shutdown(wait=True)
    return _complete(results)


def _complete(results: Sequence[Run | None]) -> list[Run]:
    missing = [i for i, run in enumerate(results) if run is None]
    if missing:
        raise RuntimeError(f"{len(missing)} runs did not come back")
    return [run for run in results if run is not None]


def _distributed(module: str = "distributed") -> Any:
    """The distributed package (or one of its modules); ValueError without it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ValueError(CLUSTER_MISSING) from None


def cluster_available() -> bool:
    """Whether the distributed package can be imported."""
    try:
        _distributed()
    except ValueError:
        return False
    return True


def connect(address: str, timeout: float = 10.0) -> Any:
    """A client of the Dask scheduler at ``address`` that has at least one worker.

    ValueError, with the reason, when distributed is missing, the scheduler
    cannot be reached or no worker joins it within ``timeout`` seconds.
    """
    distributed = _distributed()
    comm = _distributed("distributed.comm")
    try:
        # before the client, which is slow to give up a malformed address
        host, port = comm.get_address_host_port(address)
        scheme = comm.parse_address(address)[0]
    except (ValueError, TypeError) as err:
        raise ValueError(f"{address!r} is not a scheduler address: {err}") from None
    if scheme in ("tcp", "tls"):
        # the client tries again and again for ``timeout`` where no one listens
        try:
            socket.create_connection((host, port), timeout=timeout).close()
        except ConnectionRefusedError as err:
            raise ValueError(f"cannot reach a scheduler at {address}: {err.strerror}") from None
        except OSError:
            pass  # the client tells what it finds
    # Something that is no scheduler (a web server) may answer the handshake with
    # nonsense or never: the client is made on a thread of its own, and not waited
    # for longer than ``timeout``.
    made: list[Any] = []
    failed: list[BaseException] = []

    def make() -> None:
        try:
            made.append(distributed.Client(address, timeout=f"{timeout}s", set_as_default=False))
        except BaseException as err:  # anything at all: it is told in one line
            failed.append(err)

    maker = threading.Thread(target=make, name="zoolab-connect", daemon=True)
    maker.start()
    maker.join(timeout + 1.0)
    if failed:
        problem = failed[0]
        memory = isinstance(problem, MemoryError)
        reason = "it does not answer as a scheduler" if memory else problem
        raise ValueError(f"cannot reach a scheduler at {address}: {reason}") from None
    if not made:
        raise ValueError(f"cannot reach a scheduler at {address}: no answer in {timeout:g} seconds")
    client = made[0]
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (OSError, TimeoutError) as err:
        client.close()
        raise ValueError(f"the scheduler at {address} has no workers: {err}") from None
    return client


class Stopped(Exception):
    """A run on a cluster worker given up because its study was stopped."""


#: Seconds between two looks of a running run at its study's stop event.
LOOK = 0.5


def _on_worker(index: int, task: Task, stop: str, runs: str) -> int:
    """``run_task`` on a cluster worker; gives up once ``stop`` is set.

    The run goes to the client through the scheduler's queue ``runs``, sent by
    the worker before its task ends: a client that fetched results from the
    workers would wait on every host that is away.
    Cancelling a task does not end it once it runs (a worker runs tasks on
    threads, which cannot be stopped from outside), so a run asks now and then.
    """
    study.in_worker()
    event = _distributed().Event(stop)
    due = time.monotonic() + LOOK

    def look(_: int) -> None:
        nonlocal due
        if time.monotonic() >= due:
            if event.is_set():
                raise Stopped(stop)
            due = time.monotonic() + LOOK

    run = run_task(task, look)
    _distributed().Queue(runs).put(pickle.dumps((index, run), pickle.HIGHEST_PROTOCOL))
    return index


class ClusterLost(StudyError):
    """The scheduler went away, or a run ended every worker that took it."""


def _quiet_client_logs() -> None:
    """distributed's own log lines (a lost scheduler, its reconnecting) stay out of the
    command's standard error, where the study's one line tells what happened."""
    import logging

    names = [name for name in logging.root.manager.loggerDict if name.startswith("distributed")]
    for name in ["distributed", *names]:  # each may have a level of its own
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


def _failure(client: Any, future: Any, task: Task) -> ClusterLost | StudyError:
    """What a future that did not finish tells of its run, to be raised in one line."""
    err = future.exception() if future.status == "error" else None
    if isinstance(err, StudyError):
        return err
    if isinstance(err, _distributed().KilledWorker):
        return ClusterLost(f"the run of {task.where()} ended every cluster worker that took it")
    if client.status != "running" or err is None:
        return ClusterLost(f"lost the scheduler at {client.scheduler.address}")
    return ClusterLost(f"the run of {task.where()} failed on the cluster: {err}")


def _next_run(client: Any, runs: Any, results: Sequence[Run | None]) -> tuple[int, Run]:
    """The next run in the queue ``runs`` that is not yet in ``results``.

    A finished task sent its run before it ended, so one waits here only for the
    scheduler; a task that ran again after its worker died may have sent twice.
    """
    lost = ClusterLost(f"lost the scheduler at {client.scheduler.address}")
    while True:
        try:
            sent = runs.get(timeout=LOOK)
        except TimeoutError:
            if client.status != "running":
                raise lost from None
            continue
        except Exception:
            if client.status != "running":  # the connection went with the scheduler
                raise lost from None
            raise
        index, run = pickle.loads(sent)
        if results[index] is None:
            return index, run


def run_cluster(client: Any, tasks: Sequence[Task], finished: Finished | None = None) -> list[Run]:
    """The runs of ``tasks`` on the workers of ``client``, in the order of ``tasks``.

    Closes the client when done; on an exception or Ctrl-C it cancels what is
    still queued and stops what is running first. ``ClusterLost`` when the
    scheduler goes away or a run ends every worker that takes it (an agent
    that kills its process).
    """
    distributed = _distributed()
    _quiet_client_logs()
    results: list[Run | None] = [None] * len(tasks)
    futures = []
    stop = distributed.Event(f"zoolab-stop-{uuid.uuid4().hex}", client=client)
    try:
        runs = distributed.Queue(f"zoolab-runs-{uuid.uuid4().hex}", client=client)
        # pure=False: two equal tasks are two runs, and a repeated study runs again
        futures = [
            client.submit(_on_worker, i, task, stop.name, runs.name, pure=False)
            for i, task in enumerate(tasks)
        ]
        for future in distributed.as_completed(futures, loop=client.loop, raise_errors=False):
            if future.status != "finished":
                raise _failure(client, future, tasks[futures.index(future)]) from None
            future.release()
            index, run = _next_run(client, runs, results)
            results[index] = run
            if finished is not None:
                finished(run)
        if client.status != "running":  # as_completed ends early once the client is closed
            raise ClusterLost(f"lost the scheduler at {client.scheduler.address}")
    except BaseException:
        if client.status == "running":
            with contextlib.suppress(Exception):  # the scheduler may go at any moment
                stop.set()
                if futures:
                    client.cancel(futures)
        raise
    finally:
        with contextlib.suppress(Exception):
            client.close()
    return _complete(results)
