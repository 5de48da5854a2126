"""The storage calls, written once for both SQL stores.

``SQLiteStorage`` (standard library only, one SQLite file) and the service's
``SQLStore`` (SQLAlchemy, SQLite or PostgreSQL) answer the same calls on the
same tables.  ``StoreCalls`` holds those calls as SQL text that both
databases read alike; a store adds only how it connects, how it runs one
statement (``_rows``) and one statement for many rows (``_run_many``), and its
driver's positional parameter marker.

Exactly once: a write carrying an idempotency key first claims the key in its
own transaction (an insert that does nothing when the key is taken; on
PostgreSQL a second claimer waits for the first transaction to end).  A call
repeated with a key already claimed stores nothing and answers the first
result; a call that fails rolls its claim back with everything else.
"""

from __future__ import annotations

import json
import math
import operator
import time
from collections.abc import Iterable, Mapping
from contextlib import AbstractContextManager
from datetime import datetime, timezone
from typing import Any, Self

from corvane.utilities.persistence.schema import SCHEMA_VERSION, columns_of

__all__ = [
    "KEY_RETENTION",
    "MAX_DTYPE_TEXT",
    "NotFoundError",
    "StorageError",
    "StoreCalls",
    "source_row",
]

#: Seconds an idempotency key is remembered (far beyond any retry schedule).
KEY_RETENTION = 7 * 24 * 3600

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1

#: Longest dtype text stored for a source column.
MAX_DTYPE_TEXT = 200


class StorageError(Exception):
    """A storage call failed; nothing of that call was stored."""


class NotFoundError(StorageError, LookupError):
    """A pipeline or node id given to a storage call does not exist."""


def check_version(version: int) -> int:
    """The schema version of a database, refused when newer than this corvane knows."""
    if version > SCHEMA_VERSION:
        raise StorageError(f"database schema version {version} is newer than this corvane supports ({SCHEMA_VERSION})")
    return int(version)


def check_tables(where: str, tables: set[str]) -> None:
    """Refuse a database opened read-only that lacks corvane's tables."""
    missing = sorted({"schema_version", "pipelines", "nodes", "dashboard_documents"} - tables)
    if missing:
        raise StorageError(
            f"{where} is not a corvane database (it has no {', '.join(missing)} table{'s' if len(missing) > 1 else ''})"
        )


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds")


def _int(value: Any, what: str) -> int:
    """An SQL-representable int from any integral value (numpy ints included)."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, got {type(value).__name__}") from None
    if not _INT64_MIN <= number <= _INT64_MAX:
        raise ValueError(f"{what} out of the 64-bit range: {number}")
    return number


def _opt_int(value: Any, what: str) -> int | None:
    return None if value is None else _int(value, what)


def _pipeline_key(value: Any) -> int:
    """Pipeline id as stored: None means 0, "no pipeline"."""
    return 0 if value is None else _int(value, "pipeline_id")


def _opt_str(value: Any, what: str) -> str | None:
    if value is None or isinstance(value, str):
        return value
    raise TypeError(f"{what} must be a str or None, got {type(value).__name__}")


def _str(value: Any, what: str) -> str:
    if isinstance(value, str):
        return value
    raise TypeError(f"{what} must be a str, got {type(value).__name__}")


def _float(value: Any, what: str) -> float | None:
    """A finite float or None (NaN and infinities become None)."""
    if value is None:
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def source_row(item: Any) -> tuple[int, str, str, int, str | None]:
    """(pair_id, table, column, is_protected as 0/1, dtype or None) of a registered source
    given as (pair_id, table, column, is_protected) or with the dtype text fifth."""
    if len(item) == 4:
        (pair, table, column, prot), dtype = item, None
    elif len(item) == 5:
        pair, table, column, prot, dtype = item
    else:
        raise ValueError(f"a source is (pair_id, table, column, is_protected[, dtype]), got {len(item)} items")
    dtype = _opt_str(dtype, "dtype")
    if dtype is not None and len(dtype) > MAX_DTYPE_TEXT:
        raise ValueError(f"dtype text longer than {MAX_DTYPE_TEXT} characters")
    return (_int(pair, "pair_id"), _str(table, "table"), _str(column, "column"), int(bool(prot)), dtype)


def _json_text(value: Any) -> str | None:
    if value is None:
        return None
    return json.dumps(value, default=str, allow_nan=False, separators=(",", ":"))


def _json_value(text: str | None) -> Any:
    return None if text is None else json.loads(text)


def row_value_row(item: Any) -> tuple[Any, ...]:
    """The stored columns (``ROW_VALUE_COLUMNS``) of a ``StoredRowValue``: a value
    without a finite number keeps its text ("nan", "inf", "-inf" when it has none)."""
    raw = item.value
    number = _float(raw, "value")
    text = _opt_str(item.text_value, "text_value")
    if raw is not None and number is None and text is None:
        text = repr(float(raw))
    return (
        _pipeline_key(item.pipeline_id),
        _int(item.row_index, "row_index"),
        _int(item.fingerprint, "fingerprint"),
        _str(item.node_operation, "node_operation"),
        _opt_str(item.column_name, "column_name"),
        number,
        text,
        _opt_str(item.tenant_id, "tenant_id"),
    )


#: The stored columns of a row value and of a node, in the order the calls bind them.
ROW_VALUE_COLUMNS = tuple(
    "pipeline_id row_index fingerprint node_operation column_name value text_value tenant_id".split()
)
NODE_COLUMNS = tuple(
    "pipeline_id fingerprint node_type operation table_name column_name pair_id is_protected "
    "entity_hash chain_hash metadata".split()
)
#: What a later record of a stored fingerprint fills in where the first had nothing.
NODE_MERGED = ("entity_hash", "chain_hash", "metadata")
#: A node stored again keeps its first record, its empty merged columns filled in.
NODE_UPSERT = " ON CONFLICT (pipeline_id, fingerprint) DO UPDATE SET " + ", ".join(
    f"{n} = COALESCE(nodes.{n}, excluded.{n})" for n in NODE_MERGED
)


def first_of_each_row(
    rows: list[tuple[Any, ...]], key: tuple[int, ...], merged: tuple[int, ...]
) -> list[tuple[Any, ...]]:
    """The first row of each key, its empty ``merged`` positions filled from the later
    rows of that key: what one upsert per row leaves, in one statement's worth of rows
    (PostgreSQL refuses a statement that touches one row twice)."""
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


def _last_of_each_row(rows: list[tuple[Any, ...]], key: tuple[int, ...]) -> list[tuple[Any, ...]]:
    last: dict[tuple[Any, ...], tuple[Any, ...]] = {}
    for row in rows:
        k = tuple(row[i] for i in key)
        last.pop(k, None)
        last[k] = row
    return list(last.values())


# Fingerprint edges of pipeline :pid: stored for it, or stored without a
# pipeline with both ends among its nodes.
_FP_EDGES_OF_PIPELINE = (
    "(f.pipeline_id = :pid OR (f.pipeline_id = 0 "
    "AND EXISTS (SELECT 1 FROM nodes n WHERE n.pipeline_id = :pid AND n.fingerprint = f.parent_fingerprint) "
    "AND EXISTS (SELECT 1 FROM nodes n WHERE n.pipeline_id = :pid AND n.fingerprint = f.child_fingerprint)))"
)

# The run's edges stored only as fingerprint edges, each once: with the run's
# node-id edges, every edge of the run counted once (an upload stores the one
# form, save_run the other, a tracker with its writer on both).
_FP_EDGES_WITHOUT_TWIN = (
    "SELECT COUNT(*) FROM (SELECT DISTINCT f.parent_fingerprint, f.child_fingerprint, f.input_position "
    f"FROM fingerprint_edges f WHERE {_FP_EDGES_OF_PIPELINE} AND NOT EXISTS ("
    "SELECT 1 FROM edges e JOIN nodes p ON p.id = e.parent_node_id JOIN nodes c ON c.id = e.child_node_id "
    "WHERE e.pipeline_id = :pid AND p.fingerprint = f.parent_fingerprint "
    "AND c.fingerprint = f.child_fingerprint AND e.input_position = f.input_position)) AS t"
)

_PIPELINE_COLUMNS = "id, name, tenant_id, git_commit, config, status, created_at, completed_at"


def _page(limit: int | None, offset: int) -> dict[str, int]:
    """LIMIT/OFFSET parameters both databases read alike (no limit: the largest one)."""
    return {"limit": _INT64_MAX if limit is None else _int(limit, "limit"), "offset": _int(offset, "offset")}


def _records(keys: tuple[str, ...], rows: list[tuple[Any, ...]]) -> list[dict[str, Any]]:
    return [dict(zip(keys, row)) for row in rows]


class SourceCalls:
    """The call every storage makes of ``register_sources``: one source."""

    def register_sources(
        self, sources: Iterable[tuple[Any, ...]], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        raise NotImplementedError

    def register_source(
        self,
        pair_id: int,
        table: str,
        column: str,
        is_protected: bool = False,
        pipeline_id: int | None = None,
        dtype: str | None = None,
    ) -> None:
        """Register a source (table, column) under its pair id; re-registering updates it."""
        self.register_sources([(pair_id, table, column, is_protected, dtype)], pipeline_id=pipeline_id)


class StoreCalls(SourceCalls):
    """Every storage call of the embedded storage and the service's store, once.

    A store gives ``_transaction()`` (one write transaction, rolled back on any
    exception) and ``_read()`` (one consistent read), both yielding a
    connection; ``_rows(conn, sql, params)``, which runs one statement with
    ``:name`` parameters and gives its rows as tuples (none for a statement
    without rows); ``_run_many(conn, sql, rows)``, one statement with
    positional ``_marker`` parameters for many tuples; and ``connect`` and
    ``disconnect``.
    """

    #: The driver's positional parameter marker (``_run_many``).
    _marker = "?"
    #: Writing calls take ``idempotency_key=`` and store a key's call once.
    supports_idempotency_keys = True

    def __init__(self) -> None:
        self._remembered = 0
        #: The schema version of the open database (an older one opened read-only keeps its own).
        self._version = SCHEMA_VERSION

    # -- what a store gives ---------------------------------------------------------

    def connect(self) -> None:
        raise NotImplementedError

    def disconnect(self) -> None:
        raise NotImplementedError

    def _transaction(self) -> AbstractContextManager[Any]:
        raise NotImplementedError

    def _read(self) -> AbstractContextManager[Any]:
        raise NotImplementedError

    def _rows(self, conn: Any, sql: str, params: Mapping[str, Any] | None = None) -> list[tuple[Any, ...]]:
        raise NotImplementedError

    def _run_many(self, conn: Any, sql: str, rows: list[tuple[Any, ...]]) -> None:
        raise NotImplementedError

    def _lock_pipelines(self, conn: Any, pipeline_ids: Iterable[int]) -> None:
        """Keyed writes of a pipeline one at a time where writers run side by side
        (nothing to do where writers are serial anyway)."""

    def close(self) -> None:
        self.disconnect()

    def __enter__(self) -> Self:
        self.connect()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.disconnect()

    # -- shared steps ---------------------------------------------------------------

    def _insert_rows(
        self, conn: Any, table: str, names: tuple[str, ...], rows: list[tuple[Any, ...]], *, suffix: str = ""
    ) -> None:
        """Insert rows given as tuples of the ``names`` columns: one driver ``executemany``,
        every value already of its stored type."""
        if not rows:
            return
        marks = ", ".join([self._marker] * len(names))
        self._run_many(conn, f"INSERT INTO {table} ({', '.join(names)}) VALUES ({marks}){suffix}", rows)

    def _pipeline_exists(self, conn: Any, pid: int) -> bool:
        return bool(self._rows(conn, "SELECT 1 FROM pipelines WHERE id = :pid", {"pid": pid}))

    def _check_pipeline(self, conn: Any, pipeline_id: int) -> None:
        """Raise NotFoundError unless ``pipeline_id`` is 0 (no pipeline) or exists."""
        if pipeline_id and not self._pipeline_exists(conn, pipeline_id):
            raise NotFoundError(f"unknown pipeline {pipeline_id}")

    def _require_pipeline(self, conn: Any, pid: int) -> None:
        if not self._pipeline_exists(conn, pid):
            raise NotFoundError(f"unknown pipeline {pid}")

    def _claim(self, conn: Any, key: str | None, scope: str) -> int | None:
        """Claim an idempotency key for this call: None when it is ours, else the
        result recorded by the call that claimed it first."""
        if key is None:
            return None
        params = {"scope": scope, "key": _str(key, "idempotency_key")}
        claimed = self._rows(
            conn,
            "INSERT INTO idempotency_keys (scope, key, result, created_at) VALUES (:scope, :key, -1, :now) "
            "ON CONFLICT (scope, key) DO NOTHING RETURNING key",
            {**params, "now": time.time()},
        )
        if claimed:
            return None
        found = self._rows(conn, "SELECT result FROM idempotency_keys WHERE scope = :scope AND key = :key", params)
        return int(found[0][0])

    def _remember(self, conn: Any, key: str | None, scope: str, result: int) -> None:
        if key is None:
            return
        self._rows(
            conn,
            "UPDATE idempotency_keys SET result = :result WHERE scope = :scope AND key = :key",
            {"result": result, "scope": scope, "key": key},
        )
        self._remembered += 1
        if self._remembered % 1000 == 1:
            self._rows(
                conn, "DELETE FROM idempotency_keys WHERE created_at < :before", {"before": time.time() - KEY_RETENTION}
            )

    def _keyed_insert(
        self,
        key: str | None,
        scope: str,
        pipeline_ids: Iterable[int],
        result: int,
        insert: tuple[str, tuple[str, ...], list[tuple[Any, ...]], str],
    ) -> int:
        """One keyed bulk write: the pipelines locked and checked, then ``insert``
        (table, columns, rows, statement suffix) made and ``result`` answered and
        recorded for the key; a key already claimed stores nothing and answers the
        first call's result."""
        table, names, rows, suffix = insert
        with self._transaction() as conn:
            done = self._claim(conn, key, scope)
            if done is not None:
                return done
            pids = sorted(set(pipeline_ids))
            self._lock_pipelines(conn, pids)
            for pid in pids:
                self._check_pipeline(conn, pid)
            self._remember(conn, key, scope, result)
            self._insert_rows(conn, table, names, rows, suffix=suffix)
        return result

    # -- connection ---------------------------------------------------------------

    @property
    def connected(self) -> bool:
        raise NotImplementedError

    def schema_version(self) -> int:
        with self._read() as conn:
            return int(self._rows(conn, "SELECT MAX(version) FROM schema_version")[0][0])

    # -- writes ---------------------------------------------------------------------

    def create_pipeline(
        self,
        pipeline_name: str | None = None,
        config: Mapping[str, Any] | None = None,
        git_commit: str | None = None,
        tenant_id: str | None = None,
        *,
        idempotency_key: str | None = None,
    ) -> int:
        """Create a pipeline run ("running") and return its id (an int from 1).

        Both call forms work: ``create_pipeline(name)`` and
        ``create_pipeline(pipeline_name=..., config=..., git_commit=..., tenant_id=...)``.
        """
        row = {
            "name": _str(pipeline_name if pipeline_name is not None else "unnamed", "pipeline_name"),
            "tenant_id": _opt_str(tenant_id, "tenant_id"),
            "git_commit": _opt_str(git_commit, "git_commit"),
            "config": _json_text(config),
            "created_at": _now(),
        }
        return self._insert_keyed("pipelines", row, idempotency_key, "pipelines")

    def _insert_keyed(self, table: str, row: Mapping[str, Any], key: str | None, scope: str) -> int:
        """Insert one row and answer its new id; a key already claimed answers the first id."""
        names = ", ".join(row)
        values = ", ".join(f":{name}" for name in row)
        with self._transaction() as conn:
            done = self._claim(conn, key, scope)
            if done is not None:
                return done
            new_id = int(self._rows(conn, f"INSERT INTO {table} ({names}) VALUES ({values}) RETURNING id", row)[0][0])
            self._remember(conn, key, scope, new_id)
            return new_id

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        """Set a pipeline's status ("completed", "failed", ...) and completion time."""
        pid = _int(pipeline_id, "pipeline_id")
        status = _str(status, "status")
        if not status:
            raise ValueError("status must not be empty")
        with self._transaction() as conn:
            done = self._rows(
                conn,
                "UPDATE pipelines SET status = :status, completed_at = :at WHERE id = :pid RETURNING id",
                {"status": status, "at": _now(), "pid": pid},
            )
            if not done:
                raise NotFoundError(f"unknown pipeline {pid}")

    def register_sources(
        self,
        sources: Iterable[tuple[Any, ...]],
        pipeline_id: int | None = None,
        *,
        idempotency_key: str | None = None,
    ) -> int:
        """Register several (pair_id, table, column, is_protected[, dtype]) sources in one
        transaction; ``dtype`` is the pandas dtype text of the column, kept unless a
        later registration gives one."""
        pid = _pipeline_key(pipeline_id)
        now = _now()
        rows = [(pid, *source_row(item), now) for item in sources]
        names = ("pipeline_id", "pair_id", "table_name", "column_name", "is_protected", "dtype", "registered_at")
        upsert = (
            " ON CONFLICT (pipeline_id, pair_id, table_name, column_name) "
            "DO UPDATE SET is_protected = excluded.is_protected, dtype = COALESCE(excluded.dtype, sources.dtype)"
        )
        return self._keyed_insert(idempotency_key, "sources", [pid], len(rows), ("sources", names, rows, upsert))

    def store_nodes(self, nodes: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        """Store ``StoredNode`` records (any objects with the same attributes).

        A fingerprint already stored in the same pipeline keeps its first record;
        hashes and metadata missing from it are filled in.  Returns the number
        of records given.
        """
        rows = [
            (
                _pipeline_key(node.pipeline_id),
                _int(node.fingerprint, "fingerprint"),
                _opt_str(node.node_type, "node_type"),
                _opt_str(node.operation, "operation"),
                _opt_str(node.table_name, "table_name"),
                _opt_str(node.column_name, "column_name"),
                _opt_int(node.pair_id, "pair_id"),
                int(bool(node.is_protected)),
                _opt_int(getattr(node, "entity_hash", None), "entity_hash"),
                _opt_int(getattr(node, "chain_hash", None), "chain_hash"),
                _json_text(getattr(node, "metadata", None)),
            )
            for node in nodes
        ]
        return self._store_node_rows(rows, len(rows), idempotency_key)

    def _store_node_rows(self, rows: list[tuple[Any, ...]], count: int, idempotency_key: str | None) -> int:
        """Store node rows (``NODE_COLUMNS`` tuples); ``count`` is the call's answer."""
        merged = tuple(NODE_COLUMNS.index(n) for n in NODE_MERGED)
        unique = first_of_each_row(rows, key=(0, 1), merged=merged)
        pids = {row[0] for row in rows}
        return self._keyed_insert(idempotency_key, "nodes", pids, count, ("nodes", NODE_COLUMNS, unique, NODE_UPSERT))

    def get_fingerprint_node_map(self, pipeline_id: int | None) -> dict[int, int]:
        """{fingerprint: stored node id} of a pipeline (empty for an unknown one)."""
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            rows = self._rows(conn, "SELECT fingerprint, id FROM nodes WHERE pipeline_id = :pid", {"pid": pid})
        return {int(fp): int(node_id) for fp, node_id in rows}

    def store_edges_resolved(self, rows: Iterable[tuple[int, int, int]], *, idempotency_key: str | None = None) -> int:
        """Store edges given as (parent node id, child node id, input position).

        An edge already stored is kept once; an unknown node id fails the whole
        call with NotFoundError.  The edge belongs to the child's pipeline.
        """
        triples = [
            (_int(parent, "parent node id"), _int(child, "child node id"), _int(pos, "input_position"))
            for parent, child, pos in rows
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "edges_resolved")
            if done is not None:
                return done
            ids = {node_id for edge in triples for node_id in edge[:2]}
            pipeline_of = self._node_pipelines(conn, ids)
            missing = sorted(ids - pipeline_of.keys())
            if missing:
                raise NotFoundError(f"unknown node id(s): {missing[:10]}")
            self._lock_pipelines(conn, sorted(set(pipeline_of.values())))
            self._remember(conn, idempotency_key, "edges_resolved", len(triples))
            self._insert_rows(
                conn,
                "edges",
                ("pipeline_id", "parent_node_id", "child_node_id", "input_position"),
                [(pipeline_of[child], parent, child, pos) for parent, child, pos in dict.fromkeys(triples)],
                suffix=" ON CONFLICT (parent_node_id, child_node_id, input_position) DO NOTHING",
            )
        return len(triples)

    def _node_pipelines(self, conn: Any, ids: set[int]) -> dict[int, int]:
        found: dict[int, int] = {}
        id_list = sorted(ids)
        for start in range(0, len(id_list), 500):
            chunk = {f"i{n}": node_id for n, node_id in enumerate(id_list[start : start + 500])}
            marks = ", ".join(f":{name}" for name in chunk)
            rows = self._rows(conn, f"SELECT id, pipeline_id FROM nodes WHERE id IN ({marks})", chunk)
            found.update((int(node_id), int(pid)) for node_id, pid in rows)
        return found

    def store_results(
        self, pipeline_id: int, rows: Iterable[tuple[Any, ...]], *, idempotency_key: str | None = None
    ) -> int:
        """Store result rows (row key, output name, fingerprint, value, input hash).

        A (row key, output name) already stored for the pipeline is replaced.
        """
        pid = _int(pipeline_id, "pipeline_id")
        records = [
            (
                pid,
                _str(key, "row_key"),
                _str(name, "output_name"),
                _int(fingerprint, "fingerprint"),
                _float(value, "value"),
                _opt_str(input_hash, "input_hash"),
            )
            for key, name, fingerprint, value, input_hash in rows
        ]
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "results")
            if done is not None:
                return done
            self._lock_pipelines(conn, [pid])
            self._check_pipeline(conn, pid)
            if not pid:
                raise NotFoundError("results need a pipeline")
            self._remember(conn, idempotency_key, "results", len(records))
            # The last of repeated (row key, output) pairs wins, as with one upsert each.
            self._insert_rows(
                conn,
                "results",
                ("pipeline_id", "row_key", "output_name", "fingerprint", "value", "input_hash"),
                _last_of_each_row(records, (1, 2)),
                suffix=" ON CONFLICT (pipeline_id, row_key, output_name) DO UPDATE SET "
                "fingerprint = excluded.fingerprint, value = excluded.value, input_hash = excluded.input_hash",
            )
        return len(records)

    def store_edges(
        self, edges: Iterable[Any], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        """Store ``StoredEdge`` records (edges identified by fingerprints).

        ``pipeline_id`` attaches them to a pipeline (None: no pipeline); an
        edge already stored is kept once.
        """
        pid = _pipeline_key(pipeline_id)
        keys = [
            (
                _int(edge.parent_fingerprint, "parent_fingerprint"),
                _int(edge.child_fingerprint, "child_fingerprint"),
                _int(getattr(edge, "input_position", 0) or 0, "input_position"),
            )
            for edge in edges
        ]
        names = ("pipeline_id", "parent_fingerprint", "child_fingerprint", "input_position")
        rows = [(pid, *key) for key in dict.fromkeys(keys)]
        once = f" ON CONFLICT ({', '.join(names)}) DO NOTHING"
        return self._keyed_insert(idempotency_key, "edges", [pid], len(keys), ("fingerprint_edges", names, rows, once))

    def store_row_values(self, values: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        """Store ``StoredRowValue`` records (appended; pipeline 0/None: no pipeline)."""
        rows = [row_value_row(item) for item in values]
        return self._store_row_value_rows(ROW_VALUE_COLUMNS, rows, {row[0] for row in rows}, idempotency_key)

    write_row_values = store_row_values

    def _store_row_value_rows(
        self, names: tuple[str, ...], rows: list[tuple[Any, ...]], pids: Iterable[int], idempotency_key: str | None
    ) -> int:
        with self._transaction() as conn:
            done = self._claim(conn, idempotency_key, "values")
            if done is not None:
                return done
            for pid in set(pids):
                self._check_pipeline(conn, pid)
            self._remember(conn, idempotency_key, "values", len(rows))
            self._insert_rows(conn, "row_values", names, rows)
        return len(rows)

    def store_dashboard_document(self, document: Mapping[str, Any], *, idempotency_key: str | None = None) -> int:
        """Store a dashboard document and return its id.

        The document is kept whole; its "pipeline"/"provenance_pipeline_id",
        "model"/"model_id" and "fairness"/"has_disparate_impact" members are
        indexed when present.  The pipeline id need not exist here.
        """
        return self._insert_keyed("dashboard_documents", self._dashboard_row(document), idempotency_key, "dashboard")

    # -- sessions of the service's pages ------------------------------------------

    def revoke_session(self, nonce: str, expires_at: float) -> None:
        """Remember a signed-out session (for every process on this database) until it would have expired."""
        with self._transaction() as conn:
            self._rows(conn, "DELETE FROM revoked_sessions WHERE expires_at < :now", {"now": time.time()})
            self._rows(
                conn,
                "INSERT INTO revoked_sessions (nonce, expires_at) VALUES (:nonce, :expires_at) "
                "ON CONFLICT (nonce) DO NOTHING",
                {"nonce": _str(nonce, "nonce"), "expires_at": float(expires_at)},
            )

    def session_revoked(self, nonce: str) -> bool:
        with self._read() as conn:
            return bool(self._rows(conn, "SELECT 1 FROM revoked_sessions WHERE nonce = :nonce", {"nonce": nonce}))

    # -- read-back ----------------------------------------------------------------

    @staticmethod
    def _pipeline_dict(row: Any) -> dict[str, Any]:
        """A stored pipeline row (``_PIPELINE_COLUMNS`` in that order) as the calls give it."""
        pid, name, tenant, commit, config, status, created, completed = tuple(row)
        return {
            "pipeline_id": pid,
            "pipeline_name": name,
            "tenant_id": tenant,
            "git_commit": commit,
            "config": _json_value(config),
            "status": status,
            "created_at": created,
            "completed_at": completed,
        }

    @staticmethod
    def _dashboard_row(document: Any) -> dict[str, Any]:
        """The columns of a stored dashboard document: the document whole, and its
        "pipeline"/"provenance_pipeline_id", "model"/"model_id" and
        "fairness"/"has_disparate_impact" members where present."""
        if not isinstance(document, Mapping):
            raise TypeError("dashboard document must be a mapping")
        pipeline = document.get("pipeline") or {}
        model = document.get("model") or {}
        fairness = document.get("fairness") or {}
        pid = pipeline.get("provenance_pipeline_id") if isinstance(pipeline, Mapping) else None
        pid = pid if isinstance(pid, int) and not isinstance(pid, bool) and _INT64_MIN <= pid <= _INT64_MAX else None
        model_id = model.get("model_id") if isinstance(model, Mapping) else None
        impact = fairness.get("has_disparate_impact") if isinstance(fairness, Mapping) else None
        return {
            "pipeline_id": pid,
            "model_id": model_id if isinstance(model_id, str) else None,
            "has_disparate_impact": int(impact) if isinstance(impact, bool) else None,
            "document": _json_text(dict(document)),
            "received_at": _now(),
        }

    def list_pipelines(self, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        """All pipelines, newest first, each with its record counts."""
        with self._read() as conn:
            rows = self._rows(
                conn,
                f"SELECT {_PIPELINE_COLUMNS} FROM pipelines ORDER BY id DESC LIMIT :limit OFFSET :offset",
                _page(limit, offset),
            )
            result = []
            for row in rows:
                item = self._pipeline_dict(row)
                item["counts"] = self._counts(conn, row[0])
                result.append(item)
            return result

    def get_pipeline(self, pipeline_id: int) -> dict[str, Any]:
        """One pipeline with its record counts; NotFoundError when unknown."""
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            rows = self._rows(conn, f"SELECT {_PIPELINE_COLUMNS} FROM pipelines WHERE id = :pid", {"pid": pid})
            if not rows:
                raise NotFoundError(f"unknown pipeline {pid}")
            item = self._pipeline_dict(rows[0])
            item["counts"] = self._counts(conn, pid)
            return item

    def _count(self, conn: Any, sql: str, pid: int) -> int:
        return int(self._rows(conn, sql, {"pid": pid})[0][0])

    def _counts(self, conn: Any, pid: int) -> dict[str, int]:
        counts = {
            key: self._count(conn, f"SELECT COUNT(*) FROM {table} WHERE pipeline_id = :pid", pid)
            for key, table in (
                ("sources", "sources"),
                ("nodes", "nodes"),
                ("edges", "edges"),
                ("results", "results"),
                ("values", "row_values"),
            )
        }
        counts["fingerprint_edges"] = self._count(
            conn, f"SELECT COUNT(*) FROM fingerprint_edges f WHERE {_FP_EDGES_OF_PIPELINE}", pid
        )
        counts["distinct_edges"] = counts["edges"] + self._count(conn, _FP_EDGES_WITHOUT_TWIN, pid)
        return counts

    def _of_pipeline(self, conn: Any, pid: int) -> None:
        """Reads of pipeline 0 are of the records stored without one; any other must exist."""
        if pid:
            self._require_pipeline(conn, pid)

    def _pipeline_rows(
        self, pid: int, sql: str, limit: int | None, offset: int, *, required: bool = False
    ) -> list[tuple[Any, ...]]:
        """A page of the rows ``sql`` (with ``:pid``) selects of one pipeline's records;
        ``required``: pipeline 0 is refused too."""
        with self._read() as conn:
            if required:
                self._require_pipeline(conn, pid)
            else:
                self._of_pipeline(conn, pid)
            return self._rows(conn, f"{sql} LIMIT :limit OFFSET :offset", {"pid": pid, **_page(limit, offset)})

    def get_sources(self, pipeline_id: int | None = None) -> list[dict[str, Any]]:
        """Registered sources; without a pipeline id, the ones registered without a pipeline."""
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            # a database of an older schema opened read-only has no dtype column: its sources are untyped
            dtype = "dtype" if "dtype" in columns_of("sources", self._version) else "NULL"
            rows = self._rows(
                conn,
                f"SELECT pipeline_id, pair_id, table_name, column_name, is_protected, registered_at, {dtype} "
                "FROM sources WHERE pipeline_id = :pid ORDER BY id",
                {"pid": pid},
            )
        keys = ("pipeline_id", "pair_id", "table_name", "column_name", "is_protected", "registered_at", "dtype")
        return [{**item, "is_protected": bool(item["is_protected"])} for item in _records(keys, rows)]

    def get_nodes(self, pipeline_id: int, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        """Stored nodes of a pipeline in storage order (NotFoundError when unknown)."""
        sql = f"SELECT id, {', '.join(NODE_COLUMNS)} FROM nodes WHERE pipeline_id = :pid ORDER BY id"
        rows = self._pipeline_rows(_pipeline_key(pipeline_id), sql, limit, offset)
        result = _records(("node_id", *NODE_COLUMNS), rows)
        for item in result:
            item["is_protected"] = bool(item["is_protected"])
            item["metadata"] = _json_value(item["metadata"])
        return result

    def get_edges(self, pipeline_id: int) -> dict[str, list[dict[str, Any]]]:
        """Edges of a pipeline: {"resolved": [...], "fingerprint": [...]}.

        "resolved" are node-id edges (``store_edges_resolved``), with the
        fingerprints of both ends; "fingerprint" are fingerprint edges stored
        for the pipeline, or stored without a pipeline whose two ends are
        nodes of the pipeline.
        """
        pid = _pipeline_key(pipeline_id)
        with self._read() as conn:
            self._of_pipeline(conn, pid)
            resolved = self._rows(
                conn,
                "SELECT e.parent_node_id, e.child_node_id, e.input_position, p.fingerprint, c.fingerprint "
                "FROM edges e JOIN nodes p ON p.id = e.parent_node_id JOIN nodes c ON c.id = e.child_node_id "
                "WHERE e.pipeline_id = :pid ORDER BY e.id",
                {"pid": pid},
            )
            by_fp = self._rows(
                conn,
                "SELECT f.pipeline_id, f.parent_fingerprint, f.child_fingerprint, f.input_position "
                f"FROM fingerprint_edges f WHERE {_FP_EDGES_OF_PIPELINE} ORDER BY f.id",
                {"pid": pid},
            )
        return {
            "resolved": _records(
                ("parent_node_id", "child_node_id", "input_position", "parent_fingerprint", "child_fingerprint"),
                resolved,
            ),
            "fingerprint": _records(
                ("pipeline_id", "parent_fingerprint", "child_fingerprint", "input_position"), by_fp
            ),
        }

    def get_results(self, pipeline_id: int, *, limit: int | None = None, offset: int = 0) -> list[dict[str, Any]]:
        """Results of a pipeline in storage order (NotFoundError when unknown)."""
        sql = "SELECT row_key, output_name, fingerprint, value, input_hash FROM results WHERE pipeline_id = :pid ORDER BY id"
        rows = self._pipeline_rows(_int(pipeline_id, "pipeline_id"), sql, limit, offset, required=True)
        return _records(("row_key", "output_name", "fingerprint", "output_value", "input_hash"), rows)

    def output_fingerprints(self, pipeline_id: int) -> list[tuple[str, int]]:
        """The run's result names with the fingerprints their rows hold, each pair once."""
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            self._require_pipeline(conn, pid)
            rows = self._rows(
                conn,
                "SELECT DISTINCT output_name, fingerprint FROM results WHERE pipeline_id = :pid "
                "ORDER BY output_name, fingerprint",
                {"pid": pid},
            )
        return [(str(name), int(fp)) for name, fp in rows if name is not None and fp is not None]

    def get_row_values(
        self, pipeline_id: int | None, *, limit: int | None = None, offset: int = 0
    ) -> list[dict[str, Any]]:
        """Row values of a pipeline (0/None: unattached values), by row then storage order."""
        sql = f"SELECT {', '.join(ROW_VALUE_COLUMNS)} FROM row_values WHERE pipeline_id = :pid ORDER BY row_index, id"
        rows = self._pipeline_rows(_pipeline_key(pipeline_id), sql, limit, offset)
        return _records(ROW_VALUE_COLUMNS, rows)

    def get_dashboard_documents(self, pipeline_id: int | None = None) -> list[dict[str, Any]]:
        """Dashboard documents, oldest first; with a pipeline id, only that pipeline's."""
        sql = "SELECT id, pipeline_id, received_at, document FROM dashboard_documents"
        params: dict[str, Any] = {}
        if pipeline_id is not None:
            sql += " WHERE pipeline_id = :pid"
            params["pid"] = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            rows = self._rows(conn, sql + " ORDER BY id", params)
        return [{"sync_id": r[0], "pipeline_id": r[1], "received_at": r[2], "document": json.loads(r[3])} for r in rows]

    def protected_columns(self, pipeline_id: int) -> list[str]:
        """Distinct "table.column" texts of the protected nodes and sources of a pipeline."""
        pid = _int(pipeline_id, "pipeline_id")
        with self._read() as conn:
            rows = self._rows(
                conn,
                "SELECT table_name || '.' || column_name FROM nodes WHERE pipeline_id = :pid AND is_protected <> 0 "
                "AND table_name IS NOT NULL AND table_name <> '' AND column_name IS NOT NULL AND column_name <> '' "
                "UNION SELECT table_name || '.' || column_name FROM sources WHERE pipeline_id = :pid "
                "AND is_protected <> 0 ORDER BY 1",
                {"pid": pid},
            )
        return [r[0] for r in rows]
