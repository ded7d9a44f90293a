"""A study store: one SQLite file that keeps every finished run of a study.

Each run is written in a transaction of its own as soon as it is done, so
Ctrl-C, a dead worker or a killed client loses none that had finished; the
file is in write-ahead-log mode, and writers that meet wait for each other.
A store holds one study: one number of steps per run, one world, measuring
on or off, and one spec per agent label. A run's row holds its tally, and its
steps only when it kept them (a per-step CSV asked for them). Runs of further concepts, modes,
agents or seeds may be added to it; a run already in it is never made again.
"""

from __future__ import annotations

import json
import sqlite3
import time
import zlib
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from zoolab.study import CONCEPTS, MODES, Run, Tally

#: Changed when the tables change in a way that older zoolab cannot read.
FORMAT = 2
#: What the first bytes of an SQLite file are.
MAGIC = b"SQLite format 3\x00"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS study (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agents (label TEXT PRIMARY KEY, spec TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
    concept TEXT NOT NULL, mode TEXT NOT NULL, label TEXT NOT NULL, seed INTEGER NOT NULL,
    spec TEXT NOT NULL, steps INTEGER NOT NULL, mistakes INTEGER NOT NULL,
    last_mistake INTEGER, checkpoints TEXT NOT NULL, accuracy BLOB NOT NULL,
    seconds REAL NOT NULL, zoo TEXT, zoolab TEXT, numpy TEXT, python TEXT,
    curve BLOB NOT NULL, tail BLOB NOT NULL, actions BLOB, rewards BLOB, animals BLOB,
    PRIMARY KEY (concept, mode, label, seed)
);
"""


class StoreError(Exception):
    """A store that cannot be used for this study: another study's, or no store at all."""


def _study(steps: int, monsters: bool, heldout: bool) -> dict[str, str]:
    return {
        "format": str(FORMAT),
        "steps": str(steps),
        "world": "monsters" if monsters else "animals",
        "heldout": "yes" if heldout else "no",
    }


_BUSY_SECONDS = 60.0  # how long a client waits for another's lock


def _write_ahead(db: sqlite3.Connection) -> None:
    """The store's journal mode, WAL. Clients that open a new store at the same moment all
    ask for it, and SQLite tells all but one at once that the database is locked, without
    waiting out the busy timeout: those ask again until it is set."""
    deadline = time.monotonic() + _BUSY_SECONDS
    while True:
        try:
            db.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as err:
            if "locked" not in str(err) or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


class Store:
    """The runs of one study in the SQLite file at ``path``.

    ``open`` makes or checks it for a study; ``existing`` opens one to read.
    """

    def __init__(self, path: str, connection: sqlite3.Connection) -> None:
        self.path = path
        self._db = connection

    @classmethod
    def _connect(cls, path: str) -> Store:
        try:
            with open(path, "rb") as stream:
                head = stream.read(len(MAGIC))
        except FileNotFoundError:
            head = None
        except OSError as err:
            raise StoreError(f"cannot open {path}: {err.strerror or err}") from None
        if head is not None and head and head != MAGIC:
            raise StoreError(f"{path} is not a study store")
        try:
            db = sqlite3.connect(path, timeout=_BUSY_SECONDS, isolation_level=None)
        except sqlite3.Error as err:
            raise StoreError(f"cannot open {path} as a study store: {err}") from None
        return cls(path, db)

    @classmethod
    def open(
        cls,
        path: str,
        steps: int,
        monsters: bool,
        heldout: bool,
        agents: Mapping[str, str],
        concepts: Sequence[str] = CONCEPTS,
        modes: Sequence[str] = MODES,
    ) -> Store:
        """The store at ``path`` for a study, made if it is new.

        StoreError when it holds another study: other steps, world or
        measuring, or a label that names another spec there.
        """
        store = cls._connect(path)
        wanted = _study(steps, monsters, heldout)
        try:
            db = store._db
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
            if tables and not {"study", "agents", "runs"} <= tables:
                raise StoreError(f"{path} is an SQLite file, but not a study store")
            _write_ahead(db)
            db.execute("PRAGMA synchronous=NORMAL")  # in WAL mode: safe from a killed process
            db.execute("BEGIN IMMEDIATE")
            try:
                for statement in _SCHEMA.strip().split(";"):
                    if statement.strip():
                        db.execute(statement)
                held = dict(db.execute("SELECT name, value FROM study").fetchall())
                if not held:
                    db.executemany("INSERT INTO study VALUES (?, ?)", wanted.items())
                else:
                    store._check(held, wanted)
                labels = dict(db.execute("SELECT label, spec FROM agents").fetchall())
                for label, spec in agents.items():
                    if label in labels and labels[label] != spec:
                        raise StoreError(
                            f"{path}: agent {label} is {labels[label]!r} there, not {spec!r}; "
                            "give another label (LABEL=SPEC) or another store"
                        )
                    if label not in labels:
                        db.execute("INSERT INTO agents VALUES (?, ?)", (label, spec))
                # the order of the report: concepts and modes as they were first asked for
                for name, asked in (("concepts", concepts), ("modes", modes)):
                    known = json.loads(held.get(name, "[]"))
                    known += [each for each in asked if each not in known]
                    db.execute(
                        "INSERT OR REPLACE INTO study VALUES (?, ?)", (name, json.dumps(known))
                    )
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                raise
        except sqlite3.DatabaseError as err:
            store.close()
            raise StoreError(f"cannot use {path} as a study store: {err}") from None
        except BaseException:
            store.close()
            raise
        return store

    def _check(self, held: Mapping[str, str], wanted: Mapping[str, str]) -> None:
        if held.get("format") != wanted["format"]:
            raise StoreError(f"{self.path} was made by another version of zoolab")
        what = {"steps": "steps per run", "world": "world", "heldout": "measuring"}
        for name, words in what.items():
            if held.get(name) != wanted[name]:
                raise StoreError(
                    f"{self.path} holds a study of another {words} "
                    f"({held.get(name)}, not {wanted[name]})"
                )

    @classmethod
    def existing(cls, path: str) -> Store:
        """The store at ``path`` to read; StoreError when there is none."""
        try:
            with open(path, "rb") as stream:
                head = stream.read(len(MAGIC))
        except OSError as err:
            raise StoreError(f"cannot open {path}: {err.strerror or err}") from None
        if head != MAGIC:
            raise StoreError(f"{path} is not a study store")
        store = cls._connect(path)
        try:
            store.settings()
        except (sqlite3.DatabaseError, StoreError):
            store.close()
            raise StoreError(f"{path} is not a study store") from None
        return store

    def settings(self) -> dict[str, str]:
        """The study's steps, world and measuring, as stored."""
        try:
            return dict(self._db.execute("SELECT name, value FROM study").fetchall())
        except sqlite3.OperationalError:
            raise StoreError(f"{self.path} is not a study store") from None

    def done(self) -> set[tuple[str, str, str, int]]:
        """The keys (concept, mode, label, seed) of the runs in the store."""
        return {
            (c, m, label, int(seed))
            for c, m, label, seed in self._db.execute("SELECT concept, mode, label, seed FROM runs")
        }

    def stepless(self) -> set[tuple[str, str, str, int]]:
        """The keys of the runs in the store that kept no steps."""
        rows = self._db.execute("SELECT concept, mode, label, seed FROM runs WHERE actions IS NULL")
        return {(c, m, label, int(seed)) for c, m, label, seed in rows}

    def add(self, run: Run) -> None:
        """Keep ``run``, in a transaction of its own; a run already kept stays as it was.

        StoreError when it cannot be written (a full disk): the transaction is
        rolled back, and the runs kept before stay.
        """
        try:
            self._add(run)
        except sqlite3.Error as err:
            raise StoreError(
                f"cannot keep a run in {self.path}: {err} (the runs kept before stay there, "
                "and the same command runs the rest)"
            ) from None

    def _add(self, run: Run) -> None:
        versions = run.versions
        self._db.execute(
            f"INSERT OR IGNORE INTO runs VALUES ({', '.join('?' * 20)})",
            (
                run.concept,
                run.mode,
                run.agent,
                run.seed,
                run.spec,
                run.steps,
                run.mistakes,
                run.last_mistake,
                json.dumps(run.checkpoints.tolist()),
                np.ascontiguousarray(run.accuracy, dtype="<f8").tobytes(),
                run.seconds,
                versions.get("zoo"),
                versions.get("zoolab"),
                versions.get("numpy"),
                versions.get("python"),
                zlib.compress(np.ascontiguousarray(run.tally.curve, "<i8").tobytes()),
                zlib.compress(np.ascontiguousarray(run.tally.tail, np.int8).tobytes()),
                _packed(run.actions),
                _packed(run.rewards),
                None if run.animals is None else zlib.compress("\n".join(run.animals).encode()),
            ),
        )

    def runs(self, keys: Iterable[tuple[str, str, str, int]] | None = None) -> list[Run]:
        """The runs of ``keys`` in their order (missing ones left out), or all in the order of
        concepts, modes, the agents as first stored, and seeds."""
        settings = self.settings()
        world = "monsters" if settings.get("world") == "monsters" else "animals"
        concepts = json.loads(settings.get("concepts", "[]"))
        modes = json.loads(settings.get("modes", "[]"))
        rows = self._db.execute(
            "SELECT runs.*, agents.rowid FROM runs JOIN agents USING (label)"
        ).fetchall()
        found = {(r[0], r[1], r[2], int(r[3])): r for r in rows}
        if keys is None:
            order = sorted(
                found,
                key=lambda k: (_index(concepts, k[0]), _index(modes, k[1]), found[k][-1], k[3]),
            )
        else:
            order = [key for key in keys if key in found]
        return [_run(found[key], world) for key in order]

    def close(self) -> None:
        self._db.close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _index(names: Sequence[str], name: str) -> tuple[int, str]:
    return (names.index(name) if name in names else len(names), name)


def _packed(values: npt.NDArray[np.int8] | None) -> bytes | None:
    if values is None:
        return None
    return zlib.compress(np.ascontiguousarray(values, np.int8).tobytes())


def _unpacked(blob: bytes | None) -> npt.NDArray[np.int8] | None:
    return None if blob is None else np.frombuffer(zlib.decompress(blob), np.int8).copy()


def _run(row: Sequence[Any], world: str) -> Run:
    (
        concept,
        mode,
        label,
        seed,
        spec,
        steps,
        mistakes,
        last,
        points,
        accuracy,
        seconds,
        zoo,
        zoolab,
        numpy,
        python,
        curve,
        tail,
        actions,
        rewards,
        animals,
        _order,
    ) = row
    tally = Tally(
        int(steps),
        int(mistakes),
        None if last is None else int(last),
        np.frombuffer(zlib.decompress(curve), "<i8").astype(np.int64),
        _unpacked(tail),  # type: ignore[arg-type]
    )
    names = None
    if animals is not None:
        text = zlib.decompress(animals).decode("utf-8")
        names = text.split("\n") if steps else []
    return Run(
        concept,
        mode,
        label,
        _unpacked(actions),
        _unpacked(rewards),
        names,
        float(seconds),
        world,
        np.array(json.loads(points), dtype=np.intp),
        np.frombuffer(accuracy, "<f8").astype(np.float64),
        int(seed),
        spec,
        {"zoo": zoo, "zoolab": zoolab, "numpy": numpy, "python": python},
        tally,
    )
