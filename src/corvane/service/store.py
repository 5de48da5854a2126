"""The service's storage on SQLAlchemy Core: one code path for SQLite and PostgreSQL.

``SQLStore(url)`` answers the calls of ``SQLiteStorage`` with the same code
(``persistence.calls.StoreCalls``) on either database:

* ``SQLStore("runs.db")`` or ``"sqlite:///runs.db"``: one SQLite file in WAL
  mode, the same tables as ``SQLiteStorage`` (either can open the other's
  file);
* ``SQLStore("postgresql://user@host/db")``: PostgreSQL through psycopg 3,
  for a team with several writers and service processes.

The schema is versioned (table ``schema_version``) and created or migrated
by ``connect``; the first process to migrate holds a lock (``BEGIN
IMMEDIATE`` on SQLite, an advisory lock on PostgreSQL), so several processes
starting together on one database migrate it once.

Exactly once across processes: a write carrying an idempotency key first
claims the key (an insert that does nothing when the key is taken; on
PostgreSQL a second claimer waits for the first transaction to end).  The
loser of a race answers with the winner's result and stores nothing, so two
service processes handling the same retried request never duplicate it.
Records go to the driver's ``executemany`` as one tuple per row, with no
dict per row; the column-wise calls (``store_row_value_columns``,
``store_node_columns``) make those tuples straight from the columns.
"""

from __future__ import annotations

import os
import sqlite3
import threading
import time
import weakref
from collections.abc import Iterable, Iterator, Mapping
from contextlib import contextmanager
from typing import Any

import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy.engine import Connection, Engine

from corvane.service.validation import Columns, Repeat
from corvane.utilities.persistence import schema
from corvane.utilities.persistence.calls import (
    NODE_COLUMNS,
    ROW_VALUE_COLUMNS,
    StoreCalls,
    _json_text,
    _now,
    _pipeline_key,
    check_tables,
    check_version,
)

__all__ = ["SQLStore", "database_url", "METADATA"]

_ID = sa.BigInteger().with_variant(sa.Integer(), "sqlite")
_BIG = sa.BigInteger()

METADATA = sa.MetaData()


_KINDS: dict[str, Any] = {"id": _ID, "bigint": _BIG, "int": sa.Integer(), "text": sa.Text(), "real": sa.Float(53)}


def _sa_column(column: schema.Column) -> sa.Column[Any]:
    args: list[Any] = [column.name, _KINDS[column.kind]]
    if column.references:
        args.append(sa.ForeignKey(column.references))
    return sa.Column(
        *args,
        nullable=column.nullable and not column.primary_key,
        primary_key=column.primary_key,
        server_default=None if column.default is None else column.default.strip("'"),
    )


def _sa_table(table: schema.Table, metadata: sa.MetaData) -> sa.Table:
    """A SQLAlchemy table from the one schema description (persistence.schema)."""
    items: list[Any] = []
    kw: dict[str, Any] = {}
    if table.row_id:
        # AUTOINCREMENT on SQLite: ids are never reused, as with SQLiteStorage.
        items.append(sa.Column("id", _ID, primary_key=True, autoincrement=True))
        kw["sqlite_autoincrement"] = True
    items += [_sa_column(c) for c in table.columns]
    items += [sa.UniqueConstraint(*u) for u in table.unique]
    items += [sa.Index(name, *cols) for name, cols in table.indexes]
    return sa.Table(table.name, metadata, *items, **kw)


_T = {name: _sa_table(t, METADATA) for name, t in schema.TABLES.items()}
pipelines = _T["pipelines"]
sources = _T["sources"]
nodes = _T["nodes"]
edges = _T["edges"]
fingerprint_edges = _T["fingerprint_edges"]
results = _T["results"]
row_values = _T["row_values"]
dashboard_documents = _T["dashboard_documents"]
idempotency_keys = _T["idempotency_keys"]
revoked_sessions = _T["revoked_sessions"]
# created before any migration runs, outside the versioned set
schema_version = _sa_table(schema.SCHEMA_VERSION_TABLE, sa.MetaData())


def _apply(conn: Connection, step: schema.Step, metadata: sa.MetaData, *, run: bool) -> None:
    """One migration step: a table as the version that adds it has it, or an added column.
    ``metadata`` holds the tables of the steps before (foreign keys name them);
    a step already applied (``run`` False) is only recorded there."""
    if isinstance(step, schema.CreateTable):
        table = _sa_table(step.table, metadata)
        if run:
            table.create(conn, checkfirst=True)
        return
    if not run:
        return
    existing = {c["name"] for c in sa.inspect(conn).get_columns(step.table)}
    if step.column.name not in existing:
        kind = _KINDS[step.column.kind].compile(dialect=conn.dialect)
        conn.execute(sa.text(f"ALTER TABLE {step.table} ADD COLUMN {step.column.name} {kind}"))


# Fingerprint edges of pipeline :pid: stored for it, or stored without a
# pipeline with both ends among its nodes.
_MIGRATION_LOCK = 0x636F7276  # advisory lock ids on PostgreSQL: the migration, and (with a key) pipelines


def database_url(db: str) -> str:
    """A SQLAlchemy URL from ``--db``: a URL as it is, anything else a SQLite file path."""
    if "://" in db:
        scheme = db.split("://", 1)[0]
        if scheme in ("postgresql", "postgres", "postgresql+psycopg"):
            return "postgresql+psycopg://" + db.split("://", 1)[1]
        if scheme == "sqlite" or scheme.startswith("sqlite+"):
            return db
        raise ValueError(f"unsupported database URL scheme {scheme!r}: use a SQLite path or postgresql://...")
    return "sqlite:///" + db


class SQLStore(StoreCalls):
    """Storage of the service on a SQLAlchemy engine (see the module docstring).

    Thread-safe: the engine's pool gives each call its own connection and
    every public call is one transaction.
    """

    def __init__(self, db: str, *, timeout: float = 30.0, pool_size: int = 8, read_only: bool = False) -> None:
        self.url = database_url(str(db))
        #: Read an existing corvane database: no schema created, every transaction
        #: read-only on the server; a database without corvane's tables is refused.
        self.read_only = bool(read_only)
        if self.read_only and self.dialect != "postgresql":
            raise ValueError(
                "read_only is for PostgreSQL here: open a SQLite file read-only with "
                "SQLiteStorage(path, read_only=True)"
            )
        self._timeout = float(timeout)
        self._pool_size = pool_size
        self._engine: Engine | None = None
        self._lock = threading.Lock()
        #: The driver's positional parameter marker: psycopg's on PostgreSQL, sqlite3's on SQLite.
        self._marker = "%s" if self.dialect == "postgresql" else "?"
        super().__init__()

    def __repr__(self) -> str:
        return f"SQLStore({sa.engine.make_url(self.url).render_as_string(hide_password=True)!r})"

    @property
    def dialect(self) -> str:
        return sa.engine.make_url(self.url).get_backend_name()

    # -- connection and schema -------------------------------------------------

    def _make_engine(self) -> Engine:
        if self.dialect == "sqlite":
            engine = sa.create_engine(
                self.url,
                connect_args={"timeout": self._timeout, "check_same_thread": False, "isolation_level": None},
                pool_size=self._pool_size,
                max_overflow=8,
                poolclass=sa.pool.QueuePool,
            )

            @event.listens_for(engine, "connect")
            def _pragmas(dbapi_conn: Any, record: Any) -> None:
                cursor = dbapi_conn.cursor()
                cursor.execute(f"PRAGMA busy_timeout={int(self._timeout * 1000)}")
                # Turning a new file to WAL takes an exclusive lock, and SQLite may
                # refuse it at once ("database is locked") while another process
                # opens the same new file: wait for it as for any other lock.
                deadline = time.monotonic() + self._timeout
                while True:
                    try:
                        cursor.execute("PRAGMA journal_mode=WAL")
                        break
                    except sqlite3.OperationalError as exc:
                        if "locked" not in str(exc) or time.monotonic() > deadline:
                            raise
                        time.sleep(0.01)
                cursor.execute("PRAGMA synchronous=NORMAL")
                cursor.execute("PRAGMA foreign_keys=ON")
                cursor.close()

            @event.listens_for(engine, "begin")
            def _begin(conn: Connection) -> None:
                # Writers queue on the file lock up front, never fail to upgrade mid-transaction.
                conn.exec_driver_sql("BEGIN IMMEDIATE")

            return engine
        return sa.create_engine(
            self.url,
            pool_size=self._pool_size,
            max_overflow=8,
            pool_pre_ping=True,
            connect_args={
                "connect_timeout": max(1, int(self._timeout)),
                **({"options": "-c default_transaction_read_only=on"} if self.read_only else {}),
            },
        )

    def connect(self) -> None:
        """Open the engine and create or migrate the schema."""
        with self._lock:
            if self._engine is not None:
                return
            engine = self._make_engine()
            try:
                (self._check_store if self.read_only else self._migrate)(engine)
            except BaseException:
                engine.dispose()
                raise
            self._engine = engine
            # A forked child must not use, nor close, the parent's pooled connections:
            # closing a PostgreSQL connection there would end it for the parent too.
            ref = weakref.ref(engine)

            def let_go() -> None:
                child_engine = ref()
                if child_engine is not None:
                    child_engine.dispose(close=False)

            os.register_at_fork(after_in_child=let_go)

    def disconnect(self) -> None:
        with self._lock:
            engine, self._engine = self._engine, None
        if engine is not None:
            engine.dispose()

    @property
    def connected(self) -> bool:
        return self._engine is not None

    def _migrate(self, engine: Engine) -> None:
        with engine.begin() as conn:
            if conn.dialect.name == "postgresql":
                conn.execute(sa.text("SELECT pg_advisory_xact_lock(:id)"), {"id": _MIGRATION_LOCK})
            schema_version.create(conn, checkfirst=True)
            current = check_version(
                conn.execute(sa.select(sa.func.coalesce(sa.func.max(schema_version.c.version), 0))).scalar_one()
            )
            steps = sa.MetaData()
            for version in range(1, schema.SCHEMA_VERSION + 1):
                for step in schema.MIGRATIONS[version]:
                    _apply(conn, step, steps, run=version > current)
                if version <= current:
                    continue
                conn.execute(schema_version.insert().values(version=version, applied_at=_now()))

    def _check_store(self, engine: Engine) -> None:
        check_tables(
            sa.engine.make_url(self.url).render_as_string(hide_password=True), set(sa.inspect(engine).get_table_names())
        )
        with engine.connect() as conn:
            version = conn.execute(sa.select(sa.func.coalesce(sa.func.max(schema_version.c.version), 0))).scalar_one()
        self._version = check_version(version)

    @property
    def engine(self) -> Engine:
        if self._engine is None:
            self.connect()
        assert self._engine is not None
        return self._engine

    @contextmanager
    def _transaction(self) -> Iterator[Connection]:
        with self.engine.begin() as conn:
            yield conn

    _read = _transaction

    def _rows(self, conn: Connection, sql: str, params: Mapping[str, Any] | None = None) -> list[tuple[Any, ...]]:
        result = conn.execute(sa.text(sql), dict(params or {}))
        return [tuple(row) for row in result.all()] if result.returns_rows else []

    def _run_many(self, conn: Connection, sql: str, rows: list[tuple[Any, ...]]) -> None:
        # plain SQL both databases read alike: SQLAlchemy's per-row parameter
        # processing is skipped, every value already has its stored type
        conn.exec_driver_sql(sql, rows)

    def _lock_pipelines(self, conn: Connection, pipeline_ids: Iterable[int]) -> None:
        """Keyed writes of a pipeline one at a time on PostgreSQL (locks taken in id order).

        Two writers upserting overlapping keys in different orders would
        otherwise wait on each other until PostgreSQL ends one of them; SQLite
        writers are serial anyway (BEGIN IMMEDIATE).
        """
        if self.dialect != "postgresql":
            return
        for pid in sorted(set(pipeline_ids)):
            conn.execute(
                sa.text("SELECT pg_advisory_xact_lock(:space, :key)"),
                {"space": _MIGRATION_LOCK, "key": pid % 2**32 - 2**31},
            )

    def store_row_value_columns(self, columns: Any, *, idempotency_key: str | None = None) -> int:
        """Row values given column-wise (a checked ``validation.Columns``); the same rows as
        ``store_row_values`` with the same records, under the same idempotency scope, so a
        retry in either form is stored once."""
        fields = columns.fields
        pid_field = fields["pipeline_id"]
        pids: set[int]
        if isinstance(pid_field, Repeat):
            fields = dict(fields, pipeline_id=Repeat(_pipeline_key(pid_field.value)))
            pids = {fields["pipeline_id"].value}
        else:
            fields = dict(fields, pipeline_id=[0 if p is None else p for p in pid_field])
            pids = set(fields["pipeline_id"])
        # A field null in every row is left to the column's default (NULL): the
        # same rows, with fewer values to bind per row.
        names = tuple(
            name for name in ROW_VALUE_COLUMNS if not (isinstance(fields[name], Repeat) and fields[name].value is None)
        )
        return self._store_row_value_rows(names, Columns(columns.count, fields).rows(names), pids, idempotency_key)

    def store_node_columns(self, columns: Any, *, idempotency_key: str | None = None) -> int:
        """Nodes given column-wise; stored as ``store_nodes`` stores the same records."""
        fields = dict(columns.fields)
        pid_field = fields["pipeline_id"]
        fields["pipeline_id"] = (
            Repeat(_pipeline_key(pid_field.value))
            if isinstance(pid_field, Repeat)
            else [0 if p is None else p for p in pid_field]
        )
        flag = fields["is_protected"]
        fields["is_protected"] = Repeat(int(flag.value)) if isinstance(flag, Repeat) else list(map(int, flag))
        meta = fields["metadata"]
        fields["metadata"] = (
            Repeat(_json_text(meta.value)) if isinstance(meta, Repeat) else [_json_text(m) for m in meta]
        )
        rows = Columns(columns.count, fields).rows(NODE_COLUMNS)
        return self._store_node_rows(rows, columns.count, idempotency_key)
