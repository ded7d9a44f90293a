"""Pieces of work done at once, each in a forked child of this process, as if done here.

Drawing the figures is the slow part of a short study and each figure is drawn by
itself: a child per figure draws them side by side. A child holds a copy of
everything here at the fork, so it needs nothing sent; what it raises comes back
and is raised here. Where forking is unsafe or missing (threads running, no
``os.fork``), the work is done here, one piece after the other. A child may do
pieces of its own at once (a figure's shares of panels); told to end, it ends
their children first.
"""

from __future__ import annotations

import contextlib
import os
import pickle
import signal
import sys
import threading
import traceback
import warnings
from collections.abc import Callable, Sequence


def can_fork() -> bool:
    """Whether a child forked now is safe: ``os.fork`` exists and no other thread runs."""
    return hasattr(os, "fork") and threading.active_count() == 1


def _fork() -> int:
    """``os.fork()``, without the warning of 3.12 on that the process has other threads.

    Those it counts are threads of the operating system, among them numpy's BLAS pool,
    which waits idle and readies itself for a fork; ``can_fork`` has made sure that no
    other Python thread runs, which could hold a lock that the child would then need.
    """
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        return os.fork()


def _child(work: Callable[[], None], write: int) -> None:
    """Runs ``work`` in the child, sends back what it raised, and ends the child."""
    status = 0
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent answers Ctrl-C
        signal.signal(signal.SIGTERM, _ended)  # children of its own end before it does
        work()
    except BaseException as err:  # noqa: BLE001 - every failure goes back to the parent
        status = 1
        try:
            data = pickle.dumps(err)
        except Exception:  # noqa: BLE001 - an exception that does not pickle
            data = pickle.dumps(RuntimeError("".join(traceback.format_exception(err))))
        with open(write, "wb", closefd=False) as stream:
            stream.write(data)
    finally:
        os._exit(status)  # no atexit handlers, no buffers of the parent's flushed twice


def _ended(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)


def at_once(pieces: Sequence[Callable[[], None]]) -> None:
    """Every piece done, each in a child of its own when forking is safe; the first
    failure (in the order of ``pieces``) raised here once all have ended."""
    if len(pieces) < 2 or not can_fork():
        for work in pieces:
            work()
        return
    sys.stdout.flush()
    sys.stderr.flush()
    children: list[tuple[int, int]] = []
    try:
        for work in pieces:
            read, write = os.pipe()
            pid = _fork()
            if pid == 0:
                os.close(read)
                _child(work, write)
            os.close(write)
            children.append((pid, read))
        failures = []
        while children:
            failures.append(_wait(*children[0]))
            del children[0]
    finally:
        for pid, read in children:  # interrupted: the children end before this process goes on
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            with contextlib.suppress(OSError):
                os.close(read)
    for failure in failures:
        if failure is not None:
            raise failure


def _wait(pid: int, read: int) -> BaseException | None:
    """What the child ``pid`` raised, read from its pipe, once it has ended."""
    with open(read, "rb") as stream:
        data = stream.read()
    _, status = os.waitpid(pid, 0)
    if data:
        failure: BaseException = pickle.loads(data)
        return failure
    if status != 0:
        return RuntimeError(f"a child process ended with status {status}")
    return None
