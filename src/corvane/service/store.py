"""The service's storage on SQLAlchemy Core: one code path for SQLite and PostgreSQL.

``SQLStore(url)`` offers the calls of ``SQLiteStorage`` that the service
needs, with the same answers, on either database:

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
Bulk inserts of records go through ``_insert_many`` with a list of row
dicts; the column-wise calls (``store_row_value_columns``,
``store_node_columns``) go through ``_insert_rows`` with one tuple per row
straight to the driver's ``executemany``, with no dict per row.
"""

from __future__ import annotations

import json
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
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.engine import Connection, Engine

from corvane.service.validation import Columns, Repeat
from corvane.utilities.persistence import schema
from corvane.utilities.persistence.sqlite import (
    _FP_EDGES_WITHOUT_TWIN,
    KEY_RETENTION,
    SCHEMA_VERSION,
    NotFoundError,
    StorageError,
    StoreCalls,
    _float,
    _int,
    _json_text,
    _json_value,
    _now,
    _opt_int,
    _opt_str,
    _pipeline_key,
    _str,
    source_row,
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
_FP_EDGES_OF_PIPELINE = (
    "(f.pipeline_id = :pid OR (f.pipeline_id = 0 "
    "AND EXISTS (SELECT 1 FROM nodes n WHERE n.pipeline_id = :pid AND n.fingerprint = f.parent_fingerprint) "
    "AND EXISTS (SELECT 1 FROM nodes n WHERE n.pipeline_id = :pid AND n.fingerprint = f.child_fingerprint)))"
)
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

    supports_idempotency_keys = True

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
        self._remembered = 0
        #: The schema version of the database (an older one opened read-only keeps its own).
        self._version = SCHEMA_VERSION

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
            os.register_at_fork(after_in_child=lambda: (e := ref()) is not None and e.dispose(close=False))

    def disconnect(self) -> None:
        with self._lock:
            engine, self._engine = self._engine, None
        if engine is not None:
            engine.dispose()

    close = disconnect

    def __enter__(self) -> SQLStore:
        self.connect()
        return self

    @property
    def connected(self) -> bool:
        return self._engine is not None

    def _migrate(self, engine: Engine) -> None:
        with engine.begin() as conn:
            if conn.dialect.name == "postgresql":
                conn.execute(sa.text("SELECT pg_advisory_xact_lock(:id)"), {"id": _MIGRATION_LOCK})
            schema_version.create(conn, checkfirst=True)
            current = conn.execute(sa.select(sa.func.coalesce(sa.func.max(schema_version.c.version), 0))).scalar_one()
            if current > SCHEMA_VERSION:
                raise StorageError(
                    f"database schema version {current} is newer than this corvane supports ({SCHEMA_VERSION})"
                )
            steps = sa.MetaData()
            for version in range(1, SCHEMA_VERSION + 1):
                for step in schema.MIGRATIONS[version]:
                    _apply(conn, step, steps, run=version > current)
                if version <= current:
                    continue
                conn.execute(schema_version.insert().values(version=version, applied_at=_now()))

    def _check_store(self, engine: Engine) -> None:
        where = sa.engine.make_url(self.url).render_as_string(hide_password=True)
        tables = set(sa.inspect(engine).get_table_names())
        missing = sorted({"schema_version", "pipelines", "nodes", "dashboard_documents"} - tables)
        if missing:
            raise StorageError(
                f"{where} is not a corvane database (it has no {', '.join(missing)} table"
                f"{'s' if len(missing) > 1 else ''})"
            )
        with engine.connect() as conn:
            version = conn.execute(sa.select(sa.func.coalesce(sa.func.max(schema_version.c.version), 0))).scalar_one()
        if version > SCHEMA_VERSION:
            raise StorageError(
                f"database schema version {version} is newer than this corvane supports ({SCHEMA_VERSION})"
            )
        self._version = int(version)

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

    def schema_version(self) -> int:
        with self._read() as conn:
            return int(conn.execute(sa.select(sa.func.max(schema_version.c.version))).scalar_one())

    def revoke_session(self, nonce: str, expires_at: float) -> None:
        """Remember a signed-out session (for every process on this database) until it would have expired."""
        with self._transaction() as conn:
            conn.execute(revoked_sessions.delete().where(revoked_sessions.c.expires_at < time.time()))
            conn.execute(
                self._insert(revoked_sessions)
                .values(nonce=_str(nonce, "nonce"), expires_at=float(expires_at))
                .on_conflict_do_nothing()
            )

    def session_revoked(self, nonce: str) -> bool:
        with self._read() as conn:
            return (
                conn.execute(sa.select(revoked_sessions.c.nonce).where(revoked_sessions.c.nonce == nonce)).first()
                is not None
            )

    def _insert(self, table: sa.Table) -> Any:
        return (postgresql.insert if self.dialect == "postgresql" else sqlite.insert)(table)

    def _insert_many(
        self,
        conn: Connection,
        table: sa.Table,
        rows: list[dict[str, Any]],
        *,
        conflict: tuple[str, ...] | None = None,
        update: Mapping[str, Any] | None = None,
    ) -> None:
        """Insert rows (one executemany).  ``conflict``: the unique columns; an existing row
        is kept (``update`` None) or updated with ``update`` ({column: expression})."""
        if not rows:
            return
        statement = self._insert(table)
        if conflict is not None:
            if update:
                statement = statement.on_conflict_do_update(
                    index_elements=list(conflict), set_={k: v(statement.excluded) for k, v in update.items()}
                )
            else:
                statement = statement.on_conflict_do_nothing(index_elements=list(conflict))
        conn.execute(statement, rows)

    def _insert_rows(
        self,
        conn: Connection,
        table: sa.Table,
        names: tuple[str, ...],
        rows: list[tuple[Any, ...]],
        *,
        suffix: str = "",
    ) -> None:
        """Insert rows given as tuples of the ``names`` columns: one driver ``executemany``.

        The statement is plain SQL that both databases read alike; SQLAlchemy's
        per-row parameter processing is skipped, since the caller has already
        given every value its stored type.
        """
        if not rows:
            return
        marker = "?" if self.dialect == "sqlite" else "%s"
        sql = f"INSERT INTO {table.name} ({', '.join(names)}) VALUES ({', '.join([marker] * len(names))}){suffix}"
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

    @staticmethod
    def _check_pipeline(conn: Connection, pipeline_id: int) -> None:
        if pipeline_id and conn.execute(sa.select(pipelines.c.id).where(pipelines.c.id == pipeline_id)).first() is None:
            raise NotFoundError(f"unknown pipeline {pipeline_id}")

    def _claim(self, conn: Connection, key: str | None, scope: str) -> int | None:
        """Claim an idempotency key for this call: None when it is ours, else the
        result recorded by the call that claimed it first."""
        if key is None:
            return None
        key = _str(key, "idempotency_key")
        claimed = conn.execute(
            self._insert(idempotency_keys)
            .values(scope=scope, key=key, result=-1, created_at=time.time())
            .on_conflict_do_nothing(index_elements=["scope", "key"])
            .returning(idempotency_keys.c.key)
        ).first()
        if claimed is not None:
            return None
        return int(
            conn.execute(
                sa.select(idempotency_keys.c.result).where(
                    idempotency_keys.c.scope == scope, idempotency_keys.c.key == key
                )
            ).scalar_one()
        )

    def _remember(self, conn: Connection, key: str | None, scope: str, result: int) -> None:
        if key is None:
            return
        conn.execute(
            idempotency_keys.update()
            .where(idempotency_keys.c.scope == scope, idempotency_keys.c.key == key)
            .values(result=result)
        )
        self._remembered += 1
        if self._remembered % 1000 == 1:
            conn.execute(idempotency_keys.delete().where(idempotency_keys.c.created_at < time.time() - KEY_RETENTION))

    # -- writes -----------------------------------------------------------------------

    def create_pipeline(
        self,
        pipeline_name: str | None = None,
        config: Mapping[str, Any] | None = None,
        git_commit: str | None = None,
        tenant_id: str | None = None,
        *,
        idempotency_key: str | None = None,
    ) -> int:
        name = _str(pipeline_name if pipeline_name is not None else "unnamed", "pipeline_name")
        row = {
            "name": name,
            "tenant_id": _opt_str(tenant_id, "tenant_id"),
            "git_commit": _opt_str(git_commit, "git_commit"),
            "config": _json_text(config),
            "created_at": _now(),
        }
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "pipelines")
            if done is not None:
                return done
            pid = int(conn.execute(pipelines.insert().values(**row).returning(pipelines.c.id)).scalar_one())
            self._remember(conn, idempotency_key, "pipelines", pid)
            return pid

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        pid = _int(pipeline_id, "pipeline_id")
        status = _str(status, "status")
        if not status:
            raise ValueError("status must not be empty")
        with self._transaction() as conn:
            done = conn.execute(
                pipelines.update()
                .where(pipelines.c.id == pid)
                .values(status=status, completed_at=_now())
                .returning(pipelines.c.id)
            ).first()
            if done is None:
                raise NotFoundError(f"unknown pipeline {pid}")

    def register_sources(
        self, items: Iterable[tuple[Any, ...]], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        pid = _pipeline_key(pipeline_id)
        now = _now()
        keys = ("pair_id", "table_name", "column_name", "is_protected", "dtype")
        rows = [{"pipeline_id": pid, **dict(zip(keys, source_row(item))), "registered_at": now} for item in items]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "sources")
            if done is not None:
                return done
            self._lock_pipelines(conn, [pid])
            self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "sources", len(rows))
            self._insert_many(
                conn,
                sources,
                rows,
                conflict=("pipeline_id", "pair_id", "table_name", "column_name"),
                update={
                    "is_protected": lambda new: new.is_protected,
                    "dtype": lambda new: sa.func.coalesce(new.dtype, sources.c.dtype),
                },
            )
        return len(rows)

    def store_nodes(self, items: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        rows = [
            {
                "pipeline_id": _pipeline_key(n.pipeline_id),
                "fingerprint": _int(n.fingerprint, "fingerprint"),
                "node_type": _opt_str(n.node_type, "node_type"),
                "operation": _opt_str(n.operation, "operation"),
                "table_name": _opt_str(n.table_name, "table_name"),
                "column_name": _opt_str(n.column_name, "column_name"),
                "pair_id": _opt_int(n.pair_id, "pair_id"),
                "is_protected": int(bool(n.is_protected)),
                "entity_hash": _opt_int(getattr(n, "entity_hash", None), "entity_hash"),
                "chain_hash": _opt_int(getattr(n, "chain_hash", None), "chain_hash"),
                "metadata": _json_text(getattr(n, "metadata", None)),
            }
            for n in items
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "nodes")
            if done is not None:
                return done
            self._lock_pipelines(conn, (row["pipeline_id"] for row in rows))
            for pid in {row["pipeline_id"] for row in rows}:
                self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "nodes", len(rows))
            self._insert_many(
                conn,
                nodes,
                _first_of_each(rows, ("pipeline_id", "fingerprint")),
                conflict=("pipeline_id", "fingerprint"),
                update={
                    name: (lambda new, name=name: sa.func.coalesce(nodes.c[name], new[name]))
                    for name in ("entity_hash", "chain_hash", "metadata")
                },
            )
        return len(rows)

    def get_fingerprint_node_map(self, pipeline_id: int | None) -> dict[int, int]:
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            return {
                int(fp): int(i)
                for fp, i in conn.execute(sa.select(nodes.c.fingerprint, nodes.c.id).where(nodes.c.pipeline_id == pid))
            }

    def store_edges_resolved(self, items: Iterable[tuple[int, int, int]], *, idempotency_key: str | None = None) -> int:
        triples = [
            (_int(parent, "parent node id"), _int(child, "child node id"), _int(pos, "input_position"))
            for parent, child, pos in items
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "edges_resolved")
            if done is not None:
                return done
            ids = sorted({node_id for edge in triples for node_id in edge[:2]})
            pipeline_of: dict[int, int] = {}
            for start in range(0, len(ids), 500):
                chunk = ids[start : start + 500]
                pipeline_of.update(
                    (int(a), int(b))
                    for a, b in conn.execute(
                        sa.select(nodes.c.id, nodes.c.pipeline_id).where(nodes.c.id.in_(chunk))
                    ).all()
                )
            missing = sorted(set(ids) - pipeline_of.keys())
            if missing:
                raise NotFoundError(f"unknown node id(s): {missing[:10]}")
            self._lock_pipelines(conn, pipeline_of.values())
            self._remember(conn, idempotency_key, "edges_resolved", len(triples))
            rows = [
                {"pipeline_id": pipeline_of[c], "parent_node_id": p, "child_node_id": c, "input_position": pos}
                for p, c, pos in dict.fromkeys(triples)
            ]
            self._insert_many(conn, edges, rows, conflict=("parent_node_id", "child_node_id", "input_position"))
        return len(triples)

    def store_edges(
        self, items: Iterable[Any], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        pid = _pipeline_key(pipeline_id)
        keys = [
            (
                _int(e.parent_fingerprint, "parent_fingerprint"),
                _int(e.child_fingerprint, "child_fingerprint"),
                _int(getattr(e, "input_position", 0) or 0, "input_position"),
            )
            for e in items
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "edges")
            if done is not None:
                return done
            self._lock_pipelines(conn, [pid])
            self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "edges", len(keys))
            rows = [
                {"pipeline_id": pid, "parent_fingerprint": p, "child_fingerprint": c, "input_position": pos}
                for p, c, pos in dict.fromkeys(keys)
            ]
            self._insert_many(
                conn,
                fingerprint_edges,
                rows,
                conflict=("pipeline_id", "parent_fingerprint", "child_fingerprint", "input_position"),
            )
        return len(keys)

    def store_results(
        self, pipeline_id: int, items: Iterable[tuple[Any, ...]], *, idempotency_key: str | None = None
    ) -> int:
        pid = _int(pipeline_id, "pipeline_id")
        rows = [
            {
                "pipeline_id": pid,
                "row_key": _str(key, "row_key"),
                "output_name": _str(name, "output_name"),
                "fingerprint": _int(fp, "fingerprint"),
                "value": _float(value, "value"),
                "input_hash": _opt_str(input_hash, "input_hash"),
            }
            for key, name, fp, value, input_hash in items
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "results")
            if done is not None:
                return done
            self._lock_pipelines(conn, [pid])
            self._check_pipeline(conn, pid)
            if not pid:
                raise NotFoundError("results need a pipeline")
            self._remember(conn, idempotency_key, "results", len(rows))
            # The last of repeated (row key, output) pairs wins, as with one upsert each.
            self._insert_many(
                conn,
                results,
                _last_of_each(rows, ("row_key", "output_name")),
                conflict=("pipeline_id", "row_key", "output_name"),
                update={name: (lambda new, name=name: new[name]) for name in ("fingerprint", "value", "input_hash")},
            )
        return len(rows)

    def store_row_values(self, items: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        rows = []
        for item in items:
            raw = item.value
            number = _float(raw, "value")
            text = _opt_str(item.text_value, "text_value")
            if raw is not None and number is None and text is None:
                text = repr(float(raw))  # "nan", "inf", "-inf"
            rows.append(
                {
                    "pipeline_id": _pipeline_key(item.pipeline_id),
                    "row_index": _int(item.row_index, "row_index"),
                    "fingerprint": _int(item.fingerprint, "fingerprint"),
                    "node_operation": _str(item.node_operation, "node_operation"),
                    "column_name": _opt_str(item.column_name, "column_name"),
                    "value": number,
                    "text_value": text,
                    "tenant_id": _opt_str(item.tenant_id, "tenant_id"),
                }
            )
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "values")
            if done is not None:
                return done
            for pid in {row["pipeline_id"] for row in rows}:
                self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "values", len(rows))
            self._insert_many(conn, row_values, rows)
        return len(rows)

    write_row_values = store_row_values

    _VALUE_COLUMNS = (
        "pipeline_id",
        "row_index",
        "fingerprint",
        "node_operation",
        "column_name",
        "value",
        "text_value",
        "tenant_id",
    )

    def store_row_value_columns(self, columns: Any, *, idempotency_key: str | None = None) -> int:
        """Row values given column-wise (a checked ``validation.Columns``); the same rows as
        ``store_row_values`` with the same records, under the same idempotency scope, so a
        retry in either form is stored once."""
        fields = columns.fields
        pid_field = fields["pipeline_id"]
        if isinstance(pid_field, Repeat):
            fields = dict(fields, pipeline_id=Repeat(_pipeline_key(pid_field.value)))
            pids = {fields["pipeline_id"].value}
        else:
            fields = dict(fields, pipeline_id=[0 if p is None else p for p in pid_field])
            pids = set(fields["pipeline_id"])
        # A field null in every row is left to the column's default (NULL): the
        # same rows, with fewer values to bind per row.
        names = tuple(
            name
            for name in self._VALUE_COLUMNS
            if not (isinstance(fields[name], Repeat) and fields[name].value is None)
        )
        rows = Columns(columns.count, fields).rows(names)
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "values")
            if done is not None:
                return done
            for pid in pids:
                self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "values", len(rows))
            self._insert_rows(conn, row_values, names, rows)
        return len(rows)

    _NODE_COLUMNS = (
        "pipeline_id",
        "fingerprint",
        "node_type",
        "operation",
        "table_name",
        "column_name",
        "pair_id",
        "is_protected",
        "entity_hash",
        "chain_hash",
        "metadata",
    )
    _NODE_MERGED = ("entity_hash", "chain_hash", "metadata")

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
        rows = _first_of_each_row(
            Columns(columns.count, fields).rows(self._NODE_COLUMNS),
            key=(0, 1),
            merged=tuple(self._NODE_COLUMNS.index(n) for n in self._NODE_MERGED),
        )
        merge = ", ".join(f"{n} = COALESCE(nodes.{n}, excluded.{n})" for n in self._NODE_MERGED)
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "nodes")
            if done is not None:
                return done
            pids = {row[0] for row in rows}
            self._lock_pipelines(conn, pids)
            for pid in pids:
                self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "nodes", columns.count)
            self._insert_rows(
                conn,
                nodes,
                self._NODE_COLUMNS,
                rows,
                suffix=f" ON CONFLICT (pipeline_id, fingerprint) DO UPDATE SET {merge}",
            )
        return columns.count

    def store_dashboard_document(self, document: Mapping[str, Any], *, idempotency_key: str | None = None) -> int:
        row = self._dashboard_row(document)
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "dashboard")
            if done is not None:
                return done
            sync_id = int(
                conn.execute(
                    dashboard_documents.insert().values(**row).returning(dashboard_documents.c.id)
                ).scalar_one()
            )
            self._remember(conn, idempotency_key, "dashboard", sync_id)
            return sync_id

    # -- reads ----------------------------------------------------------------------

    @staticmethod
    def _counts(conn: Connection, pid: int) -> dict[str, int]:
        counts = {}
        for key, table in (
            ("sources", sources),
            ("nodes", nodes),
            ("edges", edges),
            ("results", results),
            ("values", row_values),
        ):
            counts[key] = int(
                conn.execute(
                    sa.select(sa.func.count()).select_from(table).where(table.c.pipeline_id == pid)
                ).scalar_one()
            )
        counts["fingerprint_edges"] = int(
            conn.execute(
                sa.text(f"SELECT COUNT(*) FROM fingerprint_edges f WHERE {_FP_EDGES_OF_PIPELINE}"), {"pid": pid}
            ).scalar_one()
        )
        counts["distinct_edges"] = counts["edges"] + int(
            conn.execute(sa.text(_FP_EDGES_WITHOUT_TWIN), {"pid": pid}).scalar_one()
        )
        return counts

    def list_pipelines(self, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        with self._read() as conn:
            rows = conn.execute(sa.select(pipelines).order_by(pipelines.c.id.desc()).limit(limit).offset(offset)).all()
            result = []
            for row in rows:
                item = self._pipeline_dict(row)
                item["counts"] = self._counts(conn, row.id)
                result.append(item)
            return result

    def get_pipeline(self, pipeline_id: int) -> dict[str, Any]:
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            row = conn.execute(sa.select(pipelines).where(pipelines.c.id == pid)).first()
            if row is None:
                raise NotFoundError(f"unknown pipeline {pid}")
            item = self._pipeline_dict(row)
            item["counts"] = self._counts(conn, pid)
            return item

    def _require(self, conn: Connection, pid: int) -> None:
        if conn.execute(sa.select(pipelines.c.id).where(pipelines.c.id == pid)).first() is None:
            raise NotFoundError(f"unknown pipeline {pid}")

    def get_sources(self, pipeline_id: int | None = None) -> list[dict[str, Any]]:
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            # a database of an older schema opened read-only has no dtype column: its sources are untyped
            dtype = (
                sources.c.dtype if "dtype" in schema.columns_of("sources", self._version) else sa.null().label("dtype")
            )
            rows = conn.execute(
                sa.select(
                    sources.c.pipeline_id,
                    sources.c.pair_id,
                    sources.c.table_name,
                    sources.c.column_name,
                    sources.c.is_protected,
                    sources.c.registered_at,
                    dtype,
                )
                .where(sources.c.pipeline_id == pid)
                .order_by(sources.c.id)
            ).all()
        return [{**row._asdict(), "is_protected": bool(row.is_protected)} for row in rows]

    def get_nodes(self, pipeline_id: int, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            if pid:
                self._require(conn, pid)
            rows = conn.execute(
                sa.select(nodes.c.id.label("node_id"), *[c for c in nodes.c if c.name != "id"])
                .where(nodes.c.pipeline_id == pid)
                .order_by(nodes.c.id)
                .limit(limit)
                .offset(offset)
            ).all()
        result = []
        for row in rows:
            item = row._asdict()
            item["is_protected"] = bool(item["is_protected"])
            item["metadata"] = _json_value(item["metadata"])
            result.append(item)
        return result

    def get_edges(self, pipeline_id: int) -> dict[str, list[dict[str, Any]]]:
        pid = _pipeline_key(pipeline_id)
        parent, child = nodes.alias("p"), nodes.alias("c")
        with self._read() as conn:
            if pid:
                self._require(conn, pid)
            resolved = conn.execute(
                sa.select(
                    edges.c.parent_node_id,
                    edges.c.child_node_id,
                    edges.c.input_position,
                    parent.c.fingerprint.label("parent_fingerprint"),
                    child.c.fingerprint.label("child_fingerprint"),
                )
                .join_from(edges, parent, parent.c.id == edges.c.parent_node_id)
                .join(child, child.c.id == edges.c.child_node_id)
                .where(edges.c.pipeline_id == pid)
                .order_by(edges.c.id)
            ).all()
            by_fp = conn.execute(
                sa.text(
                    "SELECT f.pipeline_id, f.parent_fingerprint, f.child_fingerprint, f.input_position "
                    f"FROM fingerprint_edges f WHERE {_FP_EDGES_OF_PIPELINE} ORDER BY f.id"
                ),
                {"pid": pid},
            ).all()
        return {"resolved": [r._asdict() for r in resolved], "fingerprint": [r._asdict() for r in by_fp]}

    def get_results(self, pipeline_id: int, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            self._require(conn, pid)
            rows = conn.execute(
                sa.select(
                    results.c.row_key,
                    results.c.output_name,
                    results.c.fingerprint,
                    results.c.value.label("output_value"),
                    results.c.input_hash,
                )
                .where(results.c.pipeline_id == pid)
                .order_by(results.c.id)
                .limit(limit)
                .offset(offset)
            ).all()
        return [r._asdict() for r in rows]

    def output_fingerprints(self, pipeline_id: int) -> list[tuple[str, int]]:
        """The run's result names with the fingerprints their rows hold, each pair once."""
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            self._require(conn, pid)
            rows = conn.execute(
                sa.select(results.c.output_name, results.c.fingerprint)
                .distinct()
                .where(results.c.pipeline_id == pid)
                .order_by(results.c.output_name, results.c.fingerprint)
            ).all()
        return [(str(name), int(fp)) for name, fp in rows if name is not None and fp is not None]

    def get_row_values(
        self, pipeline_id: int | None, *, limit: int | None = None, offset: int = 0
    ) -> list[dict[str, Any]]:
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            if pid:
                self._require(conn, pid)
            rows = conn.execute(
                sa.select(*[c for c in row_values.c if c.name != "id"])
                .where(row_values.c.pipeline_id == pid)
                .order_by(row_values.c.row_index, row_values.c.id)
                .limit(limit)
                .offset(offset)
            ).all()
        return [r._asdict() for r in rows]

    def get_dashboard_documents(self, pipeline_id: int | None = None) -> list[dict[str, Any]]:
        query = sa.select(
            dashboard_documents.c.id,
            dashboard_documents.c.pipeline_id,
            dashboard_documents.c.received_at,
            dashboard_documents.c.document,
        )
        if pipeline_id is not None:
            query = query.where(dashboard_documents.c.pipeline_id == _int(pipeline_id, "pipeline_id"))
        with self._read() as conn:
            rows = conn.execute(query.order_by(dashboard_documents.c.id)).all()
        return [
            {
                "sync_id": r.id,
                "pipeline_id": r.pipeline_id,
                "received_at": r.received_at,
                "document": json.loads(r.document),
            }
            for r in rows
        ]

    def protected_columns(self, pipeline_id: int) -> list[str]:
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            rows = conn.execute(
                sa.text(
                    "SELECT table_name || '.' || column_name FROM nodes WHERE pipeline_id = :pid AND is_protected <> 0 "
                    "AND table_name IS NOT NULL AND table_name <> '' AND column_name IS NOT NULL AND column_name <> '' "
                    "UNION SELECT table_name || '.' || column_name FROM sources WHERE pipeline_id = :pid "
                    "AND is_protected <> 0 ORDER BY 1"
                ),
                {"pid": pid},
            ).all()
        return [r[0] for r in rows]


def _first_of_each(rows: list[dict[str, Any]], key: tuple[str, ...]) -> list[dict[str, Any]]:
    # One statement cannot touch a row twice on PostgreSQL ("ON CONFLICT DO UPDATE
    # command cannot affect row a second time"): repeated keys of one batch are merged first.
    seen: dict[tuple[Any, ...], dict[str, Any]] = {}
    for row in rows:
        k = tuple(row[name] for name in key)
        if k in seen:
            first = seen[k]
            for name in ("entity_hash", "chain_hash", "metadata"):
                if first.get(name) is None:
                    first[name] = row.get(name)
        else:
            seen[k] = dict(row)
    return list(seen.values())


def _first_of_each_row(
    rows: list[tuple[Any, ...]], key: tuple[int, ...], merged: tuple[int, ...]
) -> list[tuple[Any, ...]]:
    """``_first_of_each`` for rows as tuples: the first row of each key, its empty
    ``merged`` positions filled from the later rows of that key."""
    first: dict[tuple[Any, ...], int] = {}
    out: list[tuple[Any, ...]] = []
    for row in rows:
        k = tuple(row[i] for i in key)
        at = first.get(k)
        if at is None:
            first[k] = len(out)
            out.append(row)
        elif any(out[at][i] is None and row[i] is not None for i in merged):
            kept = list(out[at])
            for i in merged:
                if kept[i] is None:
                    kept[i] = row[i]
            out[at] = tuple(kept)
    return out


def _last_of_each(rows: list[dict[str, Any]], key: tuple[str, ...]) -> list[dict[str, Any]]:
    last: dict[tuple[Any, ...], dict[str, Any]] = {}
    for row in rows:
        k = tuple(row[name] for name in key)
        last.pop(k, None)
        last[k] = row
    return list(last.values())
