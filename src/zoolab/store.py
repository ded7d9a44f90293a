"""A study store: one SQLite file that keeps every finished run of a study.

Each run is written in a transaction of its own as soon as it is done, so
Ctrl-C, a dead worker or a killed client loses none that had finished; the
file is in write-ahead-log mode, and writers that meet wait for each other.
A store holds one study: one number of steps per run, one world, measuring
on or off, and one spec per agent label. A run's row holds its tally, and its
steps only when it kept them (a per-step CSV asked for them). Runs of further concepts, modes,
agents or seeds may be added to it; a run already in it is never made again.
Rows are written and read by their columns' names, so that a store of a later
zoolab's columns can still be read. A damaged store, one that another file
replaced mid-study, or one of columns that cannot be read or written, gives a
``StoreError`` naming the file; a store that may not be written is opened to read.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import json
import os
import socket
import sqlite3
import time
import zlib
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from zoolab.study import CONCEPTS, MODES, Run, Tally, versions

#: Changed when the tables change in a way that older zoolab cannot read.
FORMAT = 2
#: What the first bytes of an SQLite file are.
MAGIC = b"SQLite format 3\x00"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS study (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agents (label TEXT PRIMARY KEY, spec TEXT NOT NULL, code TEXT);
CREATE TABLE IF NOT EXISTS sessions (
    started REAL NOT NULL, ended REAL, command TEXT NOT NULL, host TEXT NOT NULL,
    versions TEXT NOT NULL, runs INTEGER NOT NULL DEFAULT 0
);
"""
_RUNS = """
CREATE TABLE IF NOT EXISTS runs (
    concept TEXT NOT NULL, mode TEXT NOT NULL, label TEXT NOT NULL, seed INTEGER NOT NULL,
    spec TEXT NOT NULL, steps INTEGER NOT NULL, mistakes INTEGER NOT NULL,
    last_mistake INTEGER, checkpoints TEXT NOT NULL, accuracy BLOB NOT NULL,
    seconds REAL NOT NULL, zoo TEXT, zoolab TEXT, numpy TEXT, python TEXT,
    curve BLOB NOT NULL, tail BLOB NOT NULL, actions BLOB, rewards BLOB, animals BLOB,
    PRIMARY KEY (concept, mode, label, seed)
)
"""
_SCHEMA += _RUNS


#: The columns of a run's row. Rows are written and read by these names, so that a store
#: whose runs have columns of a later zoolab (with defaults) is read and added to as well.
COLUMNS: tuple[str, ...] = (
    "concept",
    "mode",
    "label",
    "seed",
    "spec",
    "steps",
    "mistakes",
    "last_mistake",
    "checkpoints",
    "accuracy",
    "seconds",
    "zoo",
    "zoolab",
    "numpy",
    "python",
    "curve",
    "tail",
    "actions",
    "rewards",
    "animals",
)
#: Columns that a store may lack: read as NULL, and added before a run is written.
OPTIONAL = {name: "BLOB" for name in ("actions", "rewards", "animals")} | {
    name: "TEXT" for name in ("zoo", "zoolab", "numpy", "python")
}
#: Columns that a store of format 1 lacks: there every run kept its steps, and its tally is
#: counted from its rewards as it is read.
COUNTED = ("curve", "tail")


def provenance_versions() -> dict[str, str]:
    """The versions of zoolab, zoo, numpy and Python here, and river's where it is installed."""
    found = dict(versions())
    try:
        found["river"] = importlib.metadata.version("river")
    except importlib.metadata.PackageNotFoundError:
        pass
    return found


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
        self._identity = _identity(path)
        self._columns: set[str] = set(COLUMNS)
        #: The label under which each agent asked for keeps its runs here (``open``).
        self.labels: dict[str, str] = {}
        self._session: int | None = None
        self._added = 0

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
        codes: Mapping[str, str] | None = None,
        new_cell: bool = False,
        command: str | None = None,
    ) -> Store:
        """The store at ``path`` for a study, made if it is new.

        StoreError when it holds another study: other steps, world or
        measuring, or a label that names another spec there, or an agent whose
        code (``codes``, by label: ``agents.agent_code``) is not the code that
        made its runs there; with ``new_cell`` such an agent keeps its runs
        apart, under its label and its code's first digits (``labels``). With
        ``command``, the command line, the store keeps when, where and by what
        versions this part of the study was made, until ``close``.
        """
        with _left_empty_removed(path):
            store = cls._made(
                path, steps, monsters, heldout, agents, concepts, modes, codes or {}, new_cell
            )
        if command is not None:
            store._begin(command)
        return store

    @classmethod
    def _made(cls, path: str, *study: Any) -> Store:
        steps, monsters, heldout, agents, concepts, modes, codes, new_cell = study
        store = cls._connect(path)
        wanted = _study(steps, monsters, heldout)
        try:
            db = store._db
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
            if tables and not {"study", "agents", "runs"} <= tables:
                raise StoreError(f"{path} is an SQLite file, but not a study store")
            if tables:
                store._intact()
            _write_ahead(db)
            db.execute("PRAGMA synchronous=NORMAL")  # in WAL mode: safe from a killed process
            db.execute("BEGIN IMMEDIATE")
            try:
                if "study" in tables and store._format() == "1":
                    store._upgrade_format_1()
                for statement in _SCHEMA.strip().split(";"):
                    if statement.strip():
                        db.execute(statement)
                store._writable_columns()
                held = dict(db.execute("SELECT name, value FROM study").fetchall())
                if not held:
                    db.executemany("INSERT INTO study VALUES (?, ?)", wanted.items())
                else:
                    store._check(held, wanted)
                store._agents(agents, codes, new_cell)
                # the order of the report: concepts and modes as they were first asked for
                for name, asked in (("concepts", concepts), ("modes", modes)):
                    known = json.loads(held.get(name, "[]"))
                    known += [each for each in asked if each not in known]
                    db.execute(
                        "INSERT OR REPLACE INTO study VALUES (?, ?)", (name, json.dumps(known))
                    )
                db.execute("COMMIT")
            except BaseException:
                with contextlib.suppress(sqlite3.Error):
                    db.execute("ROLLBACK")
                raise
        except sqlite3.DatabaseError as err:
            store.close()
            if type(err) is sqlite3.DatabaseError:  # not locked, not full: damaged
                raise StoreError(f"{path} is damaged: {err}") from None
            raise StoreError(f"cannot use {path} as a study store: {err}") from None
        except BaseException:
            store.close()
            raise
        store._identity = _identity(path)
        return store

    def _format(self) -> str | None:
        row = self._db.execute("SELECT value FROM study WHERE name = 'format'").fetchone()
        return None if row is None else str(row[0])

    def _upgrade_format_1(self) -> None:
        """A store of format 1 made one of this format, in the caller's transaction: each run
        keeps what it had (its steps too) and gains the tally counted from its rewards."""
        db = self._db
        db.execute("ALTER TABLE runs RENAME TO runs_format_1")
        db.execute(_RUNS)
        old = [name for name in COLUMNS if name not in COUNTED]
        rows = db.execute(f"SELECT {', '.join(old)} FROM runs_format_1 ORDER BY rowid")
        for row in rows.fetchall():
            values = dict(zip(old, row, strict=True))
            tally = Tally.of(_unpacked(values["rewards"]))  # type: ignore[arg-type]
            values["curve"] = zlib.compress(np.ascontiguousarray(tally.curve, "<i8").tobytes())
            values["tail"] = zlib.compress(np.ascontiguousarray(tally.tail, np.int8).tobytes())
            db.execute(
                f"INSERT INTO runs ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
                [values[name] for name in COLUMNS],
            )
        db.execute("DROP TABLE runs_format_1")
        db.execute("UPDATE study SET value = ? WHERE name = 'format'", (str(FORMAT),))

    def _agents(self, agents: Mapping[str, str], codes: Mapping[str, str], new_cell: bool) -> None:
        """Each agent's label here (``labels``), checked against the agent text and code there."""
        db = self._db
        if "code" not in {row[1] for row in db.execute("PRAGMA table_info(agents)")}:
            db.execute("ALTER TABLE agents ADD COLUMN code TEXT")
        known = {
            label: (spec, code)
            for label, spec, code in db.execute("SELECT label, spec, code FROM agents")
        }
        for label, spec in agents.items():
            if label in known and known[label][0] != spec:
                raise StoreError(
                    f"{self.path}: agent {label} is {known[label][0]!r} there, not {spec!r}; "
                    "give another label (LABEL=SPEC) or another store"
                )
            code, taken = codes.get(label), label
            held = known.get(label, (spec, None))[1]
            if code is not None and held is not None and held != code:
                taken = f"{label}@{code[:7]}"
                if not new_cell:
                    raise StoreError(
                        f"{self.path}: agent {label} is not the code that made its runs there "
                        f"(its class or settings changed): --new-cell keeps its runs apart as "
                        f"{taken}, or give it another label (LABEL=SPEC) or another store"
                    )
            if taken not in known:
                db.execute("INSERT INTO agents VALUES (?, ?, ?)", (taken, spec, code))
            elif known[taken][1] is None and code is not None:  # a store of before codes
                db.execute("UPDATE agents SET code = ? WHERE label = ?", (code, taken))
            self.labels[label] = taken

    def _begin(self, command: str) -> None:
        """A session of this store begins: its command line, host, versions and start."""
        try:
            cursor = self._db.execute(
                "INSERT INTO sessions (started, command, host, versions) VALUES (?, ?, ?, ?)",
                (time.time(), command, socket.gethostname(), json.dumps(provenance_versions())),
            )
        except sqlite3.DatabaseError as err:
            self.close()
            raise StoreError(f"cannot use {self.path} as a study store: {err}") from None
        self._session = cursor.lastrowid

    def sessions(self) -> list[dict[str, Any]]:
        """What made the runs, part by part: each command's start and end (seconds since the
        epoch; end None while it runs, or when it was killed), command line, host,
        versions and the runs that it added."""
        with self._reading():
            if "sessions" not in self._tables():
                return []
            rows = self._db.execute(
                "SELECT started, ended, command, host, versions, runs FROM sessions ORDER BY rowid"
            ).fetchall()
            return [
                {
                    "started": started,
                    "ended": ended,
                    "command": command,
                    "host": host,
                    "versions": json.loads(versions),
                    "runs": runs,
                }
                for started, ended, command, host, versions, runs in rows
            ]

    def agents(self) -> list[tuple[str, str, str | None]]:
        """(label, spec, code) of each agent, in the order they came to the store."""
        with self._reading():
            names = {row[1] for row in self._db.execute("PRAGMA table_info(agents)")}
            code = "code" if "code" in names else "NULL"
            rows = self._db.execute(f"SELECT label, spec, {code} FROM agents ORDER BY rowid")
            return [(str(label), str(spec), code) for label, spec, code in rows.fetchall()]

    def _tables(self) -> set[str]:
        return {row[0] for row in self._db.execute("SELECT name FROM sqlite_master")}

    def _intact(self) -> None:
        """StoreError when SQLite finds the file damaged (garbage in its pages, cut short)."""
        try:
            found = [row[0] for row in self._db.execute("PRAGMA quick_check(1)")]
        except sqlite3.DatabaseError as err:
            raise StoreError(f"{self.path} is damaged: {err}") from None
        if found != ["ok"]:
            problem = " ".join(str(found[0]).replace("*** in database main ***", "").split())
            raise StoreError(f"{self.path} is damaged: {problem}")

    def _read_columns(self) -> list[tuple[str, bool, object]]:
        """The columns of the runs: name, whether NOT NULL, default; StoreError without one
        that this zoolab needs."""
        found = [
            (str(name), bool(notnull), default)
            for _, name, _, notnull, default, _ in self._db.execute("PRAGMA table_info(runs)")
        ]
        names = {name for name, _, _ in found}
        counted = "rewards" in names and self._format() == "1"
        for name in COLUMNS:
            if name not in names and name not in OPTIONAL and not (counted and name in COUNTED):
                raise StoreError(
                    f"{self.path}: its runs have no {name} column, which this zoolab needs "
                    "(the store was made by another version)"
                )
        self._columns = names & set(COLUMNS)
        return found

    def _writable_columns(self) -> None:
        """The columns that this zoolab writes, added where missing; StoreError for a column
        of a later zoolab that must be filled and that this one cannot fill."""
        for name, notnull, default in self._read_columns():
            if name not in COLUMNS and notnull and default is None:
                raise StoreError(
                    f"{self.path}: its runs have a {name} column that this zoolab cannot fill "
                    "(made by a later version: use that one, or report and compare only)"
                )
        for name, kind in OPTIONAL.items():
            if name not in self._columns:
                self._db.execute(f"ALTER TABLE runs ADD COLUMN {name} {kind}")
                self._columns.add(name)

    @contextlib.contextmanager
    def _reading(self) -> Iterator[None]:
        """SQLite's errors, and what a damaged row gives, as StoreError naming the file."""
        try:
            yield
        except sqlite3.OperationalError as err:
            raise StoreError(f"cannot read {self.path}: {err}") from None
        except (sqlite3.DatabaseError, zlib.error, ValueError, UnicodeDecodeError) as err:
            raise StoreError(f"{self.path} is damaged: {err}") from None

    def _still_there(self) -> None:
        """StoreError when the file is no longer the one opened (replaced, removed)."""
        if _identity(self.path) != self._identity:
            raise StoreError(
                f"{self.path} was replaced or removed while the study ran: the runs made "
                "since are not kept there"
            )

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
            store._db.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except sqlite3.OperationalError:  # its log's index cannot be made: read-only
            store.close()
            store = cls._read_only(path)
        except sqlite3.DatabaseError as err:
            store.close()
            raise StoreError(f"{path} is damaged: {err}") from None
        try:
            tables = {row[0] for row in store._db.execute("SELECT name FROM sqlite_master")}
            if not {"study", "agents", "runs"} <= tables:
                raise StoreError(f"{path} is an SQLite file, but not a study store")
            store._intact()
            store._read_columns()
            store.settings()
        except sqlite3.DatabaseError as err:
            store.close()
            raise StoreError(f"{path} is damaged: {err}") from None
        except BaseException:
            store.close()
            raise
        return store

    @classmethod
    def _read_only(cls, path: str) -> Store:
        """A store that this process may not write, opened to read. Its write-ahead log is
        read where SQLite may keep its index beside it; where not (a folder that may not
        be written either), only a store without a log (closed cleanly) can be read."""
        uri = "file:" + os.path.abspath(path).replace("?", "%3f").replace("#", "%23")
        for extra in ("?mode=ro", "?immutable=1"):
            log = path + "-wal"
            if extra == "?immutable=1" and os.path.exists(log) and os.path.getsize(log) > 0:
                break  # runs in the log would be unseen
            try:
                db = sqlite3.connect(uri + extra, uri=True, isolation_level=None)
                db.execute("SELECT count(*) FROM sqlite_master").fetchone()
            except sqlite3.Error:
                continue
            return cls(path, db)
        raise StoreError(
            f"cannot read {path}: it may not be written here, nor its write-ahead log read"
        )

    def settings(self) -> dict[str, str]:
        """The study's steps, world and measuring, as stored."""
        with self._reading():
            return dict(self._db.execute("SELECT name, value FROM study").fetchall())

    def done(self) -> set[tuple[str, str, str, int]]:
        """The keys (concept, mode, label, seed) of the runs in the store."""
        with self._reading():
            rows = self._db.execute("SELECT concept, mode, label, seed FROM runs").fetchall()
            return {(c, m, label, int(seed)) for c, m, label, seed in rows}

    def stepless(self) -> set[tuple[str, str, str, int]]:
        """The keys of the runs in the store that kept no steps."""
        with self._reading():
            rows = self._db.execute(
                "SELECT concept, mode, label, seed FROM runs WHERE actions IS NULL"
            ).fetchall()
            return {(c, m, label, int(seed)) for c, m, label, seed in rows}

    def add(self, run: Run) -> None:
        """Keep ``run``, in a transaction of its own; a run already kept stays as it was.

        StoreError when it cannot be written (a full disk): the transaction is
        rolled back, and the runs kept before stay.
        """
        self._still_there()
        try:
            self._add(run)
        except sqlite3.DatabaseError as err:
            if type(err) is sqlite3.DatabaseError:  # not a full disk: the file is damaged
                raise StoreError(f"{self.path} is damaged: {err}") from None
            raise StoreError(
                f"cannot keep a run in {self.path}: {err} (the runs kept before stay there, "
                "and the same command runs the rest)"
            ) from None

    def _add(self, run: Run) -> None:
        versions = run.versions
        self._added += self._db.execute(
            f"INSERT OR IGNORE INTO runs ({', '.join(COLUMNS)}) "
            f"VALUES ({', '.join('?' * len(COLUMNS))})",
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
        ).rowcount

    def runs(self, keys: Iterable[tuple[str, str, str, int]] | None = None) -> list[Run]:
        """The runs of ``keys`` in their order (missing ones left out), or all in the order of
        concepts, modes, the agents as first stored, and seeds."""
        self._still_there()
        with self._reading():
            settings = self.settings()
            world = "monsters" if settings.get("world") == "monsters" else "animals"
            concepts = json.loads(settings.get("concepts", "[]"))
            modes = json.loads(settings.get("modes", "[]"))
            columns = [
                f"runs.{name}" if name in self._columns else f"NULL AS {name}" for name in COLUMNS
            ]
            rows = self._db.execute(
                f"SELECT {', '.join(columns)}, agents.rowid FROM runs JOIN agents USING (label)"
            ).fetchall()
            found = {(r[0], r[1], r[2], int(r[3])): r for r in rows}
            if keys is None:
                order = sorted(
                    found,
                    key=lambda k: (_index(concepts, k[0]), _index(modes, k[1]), found[k][-1], k[3]),
                )
            else:
                order = [key for key in keys if key in found]
            return [_run(dict(zip(COLUMNS, found[key], strict=False)), world) for key in order]

    def close(self) -> None:
        """Closes the file; a session begun by ``open`` ends here, with the runs it added."""
        if self._session is not None:
            with contextlib.suppress(sqlite3.Error):  # a full disk: its end stays unknown
                self._db.execute(
                    "UPDATE sessions SET ended = ?, runs = ? WHERE rowid = ?",
                    (time.time(), self._added, self._session),
                )
            self._session = None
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


def _identity(path: str) -> tuple[int, int] | None:
    """Which file ``path`` is (device and inode), None when there is none."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return (found.st_dev, found.st_ino)


@contextlib.contextmanager
def _left_empty_removed(path: str) -> Iterator[None]:
    """A new ``path`` that the block leaves empty with an exception (a full disk) is removed,
    with its SQLite companions; one that another client wrote to stays."""
    created = not os.path.exists(path)
    try:
        yield
    except BaseException:
        if created:
            _remove_empty(path)
        raise


def _remove_empty(path: str) -> None:
    with contextlib.suppress(OSError):
        if os.path.getsize(path) == 0:
            os.remove(path)
            for companion in ("-wal", "-shm", "-journal"):
                with contextlib.suppress(OSError):
                    os.remove(path + companion)


def _run(row: Mapping[str, Any], world: str) -> Run:
    steps = row["steps"]
    if row["curve"] is None:  # a store of format 1, read as it is
        tally = Tally.of(_unpacked(row["rewards"]))  # type: ignore[arg-type]
    else:
        tally = Tally(
            int(steps),
            int(row["mistakes"]),
            None if row["last_mistake"] is None else int(row["last_mistake"]),
            np.frombuffer(zlib.decompress(row["curve"]), "<i8").astype(np.int64),
            _unpacked(row["tail"]),  # type: ignore[arg-type]
        )
    names = None
    if row["animals"] is not None:
        text = zlib.decompress(row["animals"]).decode("utf-8")
        names = text.split("\n") if steps else []
    return Run(
        row["concept"],
        row["mode"],
        row["label"],
        _unpacked(row["actions"]),
        _unpacked(row["rewards"]),
        names,
        float(row["seconds"]),
        world,
        np.array(json.loads(row["checkpoints"]), dtype=np.intp),
        np.frombuffer(row["accuracy"], "<f8").astype(np.float64),
        int(row["seed"]),
        row["spec"],
        {name: row[name] for name in ("zoo", "zoolab", "numpy", "python")},
        tally,
    )
