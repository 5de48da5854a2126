"""The store's tables, written once.

Both stores read their schema from here: ``SQLiteStorage`` (standard library
only) renders SQLite DDL text from it, the service's ``SQLStore`` builds
SQLAlchemy tables from it for SQLite and PostgreSQL. The description is plain
data, so the embedded storage needs no third-party package.

The schema is versioned: ``MIGRATIONS[v]`` lists what version ``v`` adds
(whole tables, or columns added to a table of an earlier version), applied in
order on ``connect`` and recorded in the ``schema_version`` table. The
rendered SQLite DDL is the text earlier releases wrote, so their database
files open unchanged; a file of an earlier version opened read-only stays
readable, its later columns read as NULL (``columns_of``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, Union

__all__ = [
    "AddColumn",
    "Column",
    "CreateTable",
    "MIGRATIONS",
    "SCHEMA_VERSION",
    "TABLES",
    "Table",
    "sqlite_statements",
]

#: ``id``: the auto-incremented row id; ``bigint``: a 64-bit integer; ``int``:
#: a small integer (flags); ``text``; ``real``: a double.
Kind = Literal["id", "bigint", "int", "text", "real"]


@dataclass(frozen=True)
class Column:
    name: str
    kind: Kind
    nullable: bool = True
    default: str | None = None  # server-side default, as SQL text
    primary_key: bool = False
    references: str | None = None  # "table.column"


@dataclass(frozen=True)
class Table:
    name: str
    columns: tuple[Column, ...]
    unique: tuple[tuple[str, ...], ...] = ()
    indexes: tuple[tuple[str, tuple[str, ...]], ...] = ()
    #: an "id" primary key that is never reused (SQLite's AUTOINCREMENT)
    row_id: bool = True

    def column(self, name: str) -> Column:
        for column in self.columns:
            if column.name == name:
                return column
        raise KeyError(name)


@dataclass(frozen=True)
class CreateTable:
    table: Table


@dataclass(frozen=True)
class AddColumn:
    table: str
    column: Column


Step = Union[CreateTable, AddColumn]


def _t(
    name: str,
    *columns: Column,
    unique: tuple[tuple[str, ...], ...] = (),
    indexes: tuple[tuple[str, tuple[str, ...]], ...] = (),
) -> Table:
    return Table(name, columns, unique, indexes)


_PIPELINES = _t(
    "pipelines",
    Column("name", "text", nullable=False),
    Column("tenant_id", "text"),
    Column("git_commit", "text"),
    Column("config", "text"),
    Column("status", "text", nullable=False, default="'running'"),
    Column("created_at", "text", nullable=False),
    Column("completed_at", "text"),
)
_SOURCES_V1 = _t(
    "sources",
    Column("pipeline_id", "bigint", nullable=False, default="0"),
    Column("pair_id", "bigint", nullable=False),
    Column("table_name", "text", nullable=False),
    Column("column_name", "text", nullable=False),
    Column("is_protected", "int", nullable=False, default="0"),
    Column("registered_at", "text", nullable=False),
    unique=(("pipeline_id", "pair_id", "table_name", "column_name"),),
)
#: The pandas dtype a source column was registered with (version 4).
SOURCE_DTYPE = Column("dtype", "text")
_NODES = _t(
    "nodes",
    Column("pipeline_id", "bigint", nullable=False, default="0"),
    Column("fingerprint", "bigint", nullable=False),
    Column("node_type", "text"),
    Column("operation", "text"),
    Column("table_name", "text"),
    Column("column_name", "text"),
    Column("pair_id", "bigint"),
    Column("is_protected", "int", nullable=False, default="0"),
    Column("entity_hash", "bigint"),
    Column("chain_hash", "bigint"),
    Column("metadata", "text"),
    unique=(("pipeline_id", "fingerprint"),),
)
_EDGES = _t(
    "edges",
    Column("pipeline_id", "bigint", nullable=False, default="0"),
    Column("parent_node_id", "id", nullable=False, references="nodes.id"),
    Column("child_node_id", "id", nullable=False, references="nodes.id"),
    Column("input_position", "bigint", nullable=False),
    unique=(("parent_node_id", "child_node_id", "input_position"),),
    indexes=(("edges_by_pipeline", ("pipeline_id",)),),
)
_FINGERPRINT_EDGES = _t(
    "fingerprint_edges",
    Column("pipeline_id", "bigint", nullable=False, default="0"),
    Column("parent_fingerprint", "bigint", nullable=False),
    Column("child_fingerprint", "bigint", nullable=False),
    Column("input_position", "bigint", nullable=False, default="0"),
    unique=(("pipeline_id", "parent_fingerprint", "child_fingerprint", "input_position"),),
    indexes=(("fingerprint_edges_by_child", ("child_fingerprint",)),),
)
_RESULTS = _t(
    "results",
    Column("pipeline_id", "bigint", nullable=False),
    Column("row_key", "text", nullable=False),
    Column("output_name", "text", nullable=False),
    Column("fingerprint", "bigint", nullable=False),
    Column("value", "real"),
    Column("input_hash", "text"),
    unique=(("pipeline_id", "row_key", "output_name"),),
)
_ROW_VALUES = _t(
    "row_values",
    Column("pipeline_id", "bigint", nullable=False, default="0"),
    Column("row_index", "bigint", nullable=False),
    Column("fingerprint", "bigint", nullable=False),
    Column("node_operation", "text", nullable=False),
    Column("column_name", "text"),
    Column("value", "real"),
    Column("text_value", "text"),
    Column("tenant_id", "text"),
    indexes=(("row_values_by_pipeline", ("pipeline_id", "row_index")),),
)
_DASHBOARD_DOCUMENTS = _t(
    "dashboard_documents",
    Column("pipeline_id", "bigint"),
    Column("model_id", "text"),
    Column("has_disparate_impact", "int"),
    Column("document", "text", nullable=False),
    Column("received_at", "text", nullable=False),
    indexes=(("dashboard_by_pipeline", ("pipeline_id",)),),
)
_IDEMPOTENCY_KEYS = Table(
    "idempotency_keys",
    (
        Column("scope", "text", nullable=False, primary_key=True),
        Column("key", "text", nullable=False, primary_key=True),
        Column("result", "bigint", nullable=False),
        Column("created_at", "real", nullable=False),
    ),
    indexes=(("idempotency_keys_by_age", ("created_at",)),),
    row_id=False,
)
_REVOKED_SESSIONS = Table(
    "revoked_sessions",
    (Column("nonce", "text", primary_key=True), Column("expires_at", "real", nullable=False)),
    row_id=False,
)

#: The version table, created before any migration runs, outside the versioned set.
SCHEMA_VERSION_TABLE = Table(
    "schema_version",
    (Column("version", "int", nullable=False), Column("applied_at", "text", nullable=False)),
    row_id=False,
)

#: What each schema version adds.
MIGRATIONS: dict[int, tuple[Step, ...]] = {
    1: tuple(
        CreateTable(t)
        for t in (
            _PIPELINES,
            _SOURCES_V1,
            _NODES,
            _EDGES,
            _FINGERPRINT_EDGES,
            _RESULTS,
            _ROW_VALUES,
            _DASHBOARD_DOCUMENTS,
        )
    ),
    2: (CreateTable(_IDEMPOTENCY_KEYS),),
    3: (CreateTable(_REVOKED_SESSIONS),),
    4: (AddColumn("sources", SOURCE_DTYPE),),
}
SCHEMA_VERSION = max(MIGRATIONS)


def _current_tables() -> dict[str, Table]:
    tables: dict[str, Table] = {}
    for version in sorted(MIGRATIONS):
        for step in MIGRATIONS[version]:
            if isinstance(step, CreateTable):
                tables[step.table.name] = step.table
            else:
                old = tables[step.table]
                tables[step.table] = Table(old.name, (*old.columns, step.column), old.unique, old.indexes, old.row_id)
    return tables


#: Every table as the latest version has it, by name.
TABLES: dict[str, Table] = _current_tables()


def columns_of(table: str, version: int) -> tuple[str, ...]:
    """The columns ``table`` has in a database of schema ``version``."""
    names: list[str] = []
    for v in sorted(MIGRATIONS):
        if v > version:
            break
        for step in MIGRATIONS[v]:
            if isinstance(step, CreateTable) and step.table.name == table:
                names = [c.name for c in step.table.columns]
            elif isinstance(step, AddColumn) and step.table == table:
                names.append(step.column.name)
    return ("id", *names) if TABLES[table].row_id else tuple(names)


# -- SQLite DDL --------------------------------------------------------------------------------

_SQLITE_TYPES = {"id": "INTEGER", "bigint": "INTEGER", "int": "INTEGER", "text": "TEXT", "real": "REAL"}


def _sqlite_column(column: Column, single_key: bool) -> str:
    parts = [column.name, _SQLITE_TYPES[column.kind]]
    if column.primary_key and single_key:
        parts.append("PRIMARY KEY")
    elif not column.nullable:
        parts.append("NOT NULL")
    if column.default is not None:
        parts.append(f"DEFAULT {column.default}")
    if column.references:
        table, ref = column.references.split(".")
        parts.append(f"REFERENCES {table} ({ref})")
    return " ".join(parts)


def _sqlite_create(table: Table) -> list[str]:
    keys = [c.name for c in table.columns if c.primary_key]
    lines = ["id INTEGER PRIMARY KEY AUTOINCREMENT"] if table.row_id else []
    lines += [_sqlite_column(c, len(keys) == 1) for c in table.columns]
    if len(keys) > 1:
        lines.append(f"PRIMARY KEY ({', '.join(keys)})")
    lines += [f"UNIQUE ({', '.join(u)})" for u in table.unique]
    out = [f"CREATE TABLE {table.name} (\n    " + ",\n    ".join(lines) + "\n)"]
    out += [f"CREATE INDEX {name} ON {table.name} ({', '.join(cols)})" for name, cols in table.indexes]
    return out


def sqlite_statements(version: int) -> list[str]:
    """The SQLite statements that take a database from ``version - 1`` to ``version``."""
    out: list[str] = []
    for step in MIGRATIONS[version]:
        if isinstance(step, CreateTable):
            out += _sqlite_create(step.table)
        else:
            out.append(f"ALTER TABLE {step.table} ADD COLUMN {_sqlite_column(step.column, False)}")
    return out


def sqlite_schema_version_ddl() -> str:
    return "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, applied_at TEXT NOT NULL)"
