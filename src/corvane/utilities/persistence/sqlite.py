"""Embedded SQLite storage back-end, standard library only.

``SQLiteStorage(path)`` offers every storage call the DAG tracker relies on
(``connect``, ``create_pipeline``, ``register_source``, ``store_nodes``,
``get_fingerprint_node_map``, ``store_edges_resolved``, ``store_results``,
``complete_pipeline``, ``disconnect``) plus what the reference service and the
asynchronous writer need: fingerprint edges, row values, dashboard documents
and read-back queries.  The calls themselves are ``calls.StoreCalls``, the
same code the service's ``SQLStore`` runs; this module gives them a
connection.

Design:

* one SQLite file in WAL mode; the schema is versioned (table
  ``schema_version``) and created or migrated on ``connect``;
* one connection shared by all threads and guarded by a lock; every public
  call is one transaction (``BEGIN IMMEDIATE`` ... ``COMMIT``), so a failing
  call stores nothing;
* a node is identified by (pipeline, fingerprint): storing the same
  fingerprint twice in a pipeline keeps the first record (and fills in hashes
  or metadata it lacked).  Pipeline id 0 (or None) means "no pipeline";
* non-finite floats are stored as NULL values (SQLite has no NaN); for row
  values without text the text becomes "nan", "inf" or "-inf";
* exactly once: every writing call takes ``idempotency_key=``; the key is
  claimed in the call's own transaction and recorded with its result, so a
  call repeated with the same key (a retry after a lost answer) stores
  nothing and returns the first result.  Keys are kept
  ``calls.KEY_RETENTION`` seconds.
"""

from __future__ import annotations

import sqlite3
import threading
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from typing import Any

from corvane.utilities.persistence.calls import (
    NotFoundError,
    StorageError,
    StoreCalls,
    _now,
    check_tables,
    check_version,
)
from corvane.utilities.persistence.schema import (
    SCHEMA_VERSION,
    sqlite_schema_version_ddl,
    sqlite_statements,
)

__all__ = ["SQLiteStorage", "StorageError", "NotFoundError", "SCHEMA_VERSION"]


class SQLiteStorage(StoreCalls):
    """Storage back-end on one SQLite file (``":memory:"`` works too).

    Thread-safe: one connection shared by all threads under a lock.  Calls
    connect automatically when needed; ``connect``/``disconnect`` can also be
    called explicitly, and the object is a context manager.
    """

    def __init__(self, path: str | Any, *, timeout: float = 30.0, read_only: bool = False) -> None:
        self.path = str(path)
        self._timeout = float(timeout)
        #: Open an existing corvane database without writing to it (no schema
        #: created, no journal mode changed); anything else is refused.
        self.read_only = bool(read_only)
        self._lock = threading.RLock()
        self._conn: sqlite3.Connection | None = None
        super().__init__()

    def __repr__(self) -> str:
        return f"SQLiteStorage({self.path!r})"

    # -- connection and schema -------------------------------------------------

    def connect(self) -> None:
        """Open the database file, switch it to WAL and create/migrate the schema."""
        with self._lock:
            if self._conn is not None:
                return
            if self.read_only:
                self._conn = self._open_read_only()
                return
            conn = sqlite3.connect(self.path, timeout=self._timeout, isolation_level=None, check_same_thread=False)
            try:
                conn.execute("PRAGMA journal_mode=WAL")
                conn.execute("PRAGMA synchronous=NORMAL")
                conn.execute("PRAGMA foreign_keys=ON")
                conn.execute(f"PRAGMA busy_timeout={int(self._timeout * 1000)}")
                self._migrate(conn)
            except BaseException:
                conn.close()
                raise
            self._conn = conn

    def _open_read_only(self) -> sqlite3.Connection:
        import pathlib

        path = pathlib.Path(self.path)
        if self.path == ":memory:" or not path.is_file():
            raise FileNotFoundError(f"no database at {self.path}")
        # mode=ro: SQLite itself refuses every write, whatever a caller does
        conn = sqlite3.connect(
            f"{path.resolve().as_uri()}?mode=ro",
            uri=True,
            timeout=self._timeout,
            isolation_level=None,
            check_same_thread=False,
        )
        try:
            conn.execute(f"PRAGMA busy_timeout={int(self._timeout * 1000)}")
            try:
                tables = {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            except sqlite3.DatabaseError as exc:
                raise StorageError(f"{self.path} is not a corvane database ({exc})") from None
            check_tables(self.path, tables)
            (version,) = conn.execute("SELECT COALESCE(MAX(version), 0) FROM schema_version").fetchone()
            self._version = check_version(version)
        except BaseException:
            conn.close()
            raise
        return conn

    def disconnect(self) -> None:
        """Close the connection (harmless when not connected)."""
        with self._lock:
            conn, self._conn = self._conn, None
            if conn is not None:
                conn.close()

    @property
    def connected(self) -> bool:
        return self._conn is not None

    @staticmethod
    def _migrate(conn: sqlite3.Connection) -> None:
        conn.execute("BEGIN IMMEDIATE")
        try:
            conn.execute(sqlite_schema_version_ddl())
            (current,) = conn.execute("SELECT COALESCE(MAX(version), 0) FROM schema_version").fetchone()
            check_version(current)
            for version in range(current + 1, SCHEMA_VERSION + 1):
                for statement in sqlite_statements(version):
                    conn.execute(statement)
                conn.execute("INSERT INTO schema_version VALUES (?, ?)", (version, _now()))
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            raise

    @contextmanager
    def _in_transaction(self, begin: str) -> Iterator[sqlite3.Connection]:
        """The connection (opened when needed) in one transaction; rolled back on any exception."""
        if self._conn is None:
            self.connect()
        conn = self._conn
        assert conn is not None
        conn.execute(begin)
        try:
            yield conn
        except BaseException:
            conn.execute("ROLLBACK")
            raise
        conn.execute("COMMIT")

    @contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        """One write transaction under the lock; rolled back on any exception."""
        with self._lock, self._in_transaction("BEGIN IMMEDIATE") as conn:
            yield conn

    @contextmanager
    def _read(self) -> Iterator[sqlite3.Connection]:
        """A consistent read (one deferred transaction) under the lock."""
        with self._lock, self._in_transaction("BEGIN") as conn:
            yield conn

    def _rows(
        self, conn: sqlite3.Connection, sql: str, params: Mapping[str, Any] | None = None
    ) -> list[tuple[Any, ...]]:
        return conn.execute(sql, params or {}).fetchall()

    def _run_many(self, conn: sqlite3.Connection, sql: str, rows: list[tuple[Any, ...]]) -> None:
        conn.executemany(sql, rows)
