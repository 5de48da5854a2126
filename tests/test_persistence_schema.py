"""The store's one schema: both stores agree with each other and with files an earlier release wrote."""

from __future__ import annotations

import hashlib
import sqlite3

import pytest

from corvane.utilities.persistence import SQLiteStorage
from corvane.utilities.persistence.schema import SCHEMA_VERSION, TABLES, columns_of

# The schema as the previous release wrote it (versions 1-3), kept as text: a file it wrote must open.
_RELEASED_DDL: dict[int, str] = {
    1: """
CREATE TABLE pipelines (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    name         TEXT NOT NULL,
    tenant_id    TEXT,
    git_commit   TEXT,
    config       TEXT,
    status       TEXT NOT NULL DEFAULT 'running',
    created_at   TEXT NOT NULL,
    completed_at TEXT
);
CREATE TABLE sources (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id  INTEGER NOT NULL DEFAULT 0,
    pair_id      INTEGER NOT NULL,
    table_name   TEXT NOT NULL,
    column_name  TEXT NOT NULL,
    is_protected INTEGER NOT NULL DEFAULT 0,
    registered_at TEXT NOT NULL,
    UNIQUE (pipeline_id, pair_id, table_name, column_name)
);
CREATE TABLE nodes (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id  INTEGER NOT NULL DEFAULT 0,
    fingerprint  INTEGER NOT NULL,
    node_type    TEXT,
    operation    TEXT,
    table_name   TEXT,
    column_name  TEXT,
    pair_id      INTEGER,
    is_protected INTEGER NOT NULL DEFAULT 0,
    entity_hash  INTEGER,
    chain_hash   INTEGER,
    metadata     TEXT,
    UNIQUE (pipeline_id, fingerprint)
);
CREATE TABLE edges (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id    INTEGER NOT NULL DEFAULT 0,
    parent_node_id INTEGER NOT NULL REFERENCES nodes (id),
    child_node_id  INTEGER NOT NULL REFERENCES nodes (id),
    input_position INTEGER NOT NULL,
    UNIQUE (parent_node_id, child_node_id, input_position)
);
CREATE INDEX edges_by_pipeline ON edges (pipeline_id);
CREATE TABLE fingerprint_edges (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id        INTEGER NOT NULL DEFAULT 0,
    parent_fingerprint INTEGER NOT NULL,
    child_fingerprint  INTEGER NOT NULL,
    input_position     INTEGER NOT NULL DEFAULT 0,
    UNIQUE (pipeline_id, parent_fingerprint, child_fingerprint, input_position)
);
CREATE INDEX fingerprint_edges_by_child ON fingerprint_edges (child_fingerprint);
CREATE TABLE results (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id INTEGER NOT NULL,
    row_key     TEXT NOT NULL,
    output_name TEXT NOT NULL,
    fingerprint INTEGER NOT NULL,
    value       REAL,
    input_hash  TEXT,
    UNIQUE (pipeline_id, row_key, output_name)
);
CREATE TABLE row_values (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id    INTEGER NOT NULL DEFAULT 0,
    row_index      INTEGER NOT NULL,
    fingerprint    INTEGER NOT NULL,
    node_operation TEXT NOT NULL,
    column_name    TEXT,
    value          REAL,
    text_value     TEXT,
    tenant_id      TEXT
);
CREATE INDEX row_values_by_pipeline ON row_values (pipeline_id, row_index);
CREATE TABLE dashboard_documents (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    pipeline_id          INTEGER,
    model_id             TEXT,
    has_disparate_impact INTEGER,
    document             TEXT NOT NULL,
    received_at          TEXT NOT NULL
);
CREATE INDEX dashboard_by_pipeline ON dashboard_documents (pipeline_id);
""",
    2: """
CREATE TABLE idempotency_keys (
    scope      TEXT NOT NULL,
    key        TEXT NOT NULL,
    result     INTEGER NOT NULL,
    created_at REAL NOT NULL,
    PRIMARY KEY (scope, key)
);
CREATE INDEX idempotency_keys_by_age ON idempotency_keys (created_at);
""",
    3: """
CREATE TABLE revoked_sessions (
    nonce      TEXT PRIMARY KEY,
    expires_at REAL NOT NULL
);
""",
}


def _released_file(path):
    """A version-3 database as the previous release wrote it, with one run holding a source, two nodes and an edge."""
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE schema_version (version INTEGER NOT NULL, applied_at TEXT NOT NULL)")
    for version, ddl in _RELEASED_DDL.items():
        conn.executescript(ddl)
        conn.execute("INSERT INTO schema_version VALUES (?, '2026-01-01T00:00:00.000+00:00')", (version,))
    conn.execute("INSERT INTO pipelines (name, status, created_at) VALUES ('credit', 'completed', '2026-01-01')")
    conn.execute(
        "INSERT INTO sources (pipeline_id, pair_id, table_name, column_name, is_protected, registered_at) "
        "VALUES (1, 7, 'loans', 'sex', 1, '2026-01-01')"
    )
    conn.execute(
        "INSERT INTO nodes (pipeline_id, fingerprint, node_type, operation, table_name, column_name, "
        "is_protected) VALUES (1, 11, 'SOURCE', 'loans.sex', 'loans', 'sex', 1)"
    )
    conn.execute("INSERT INTO nodes (pipeline_id, fingerprint, node_type, operation) VALUES (1, 12, 'UNARY', 'log')")
    conn.execute("INSERT INTO edges (pipeline_id, parent_node_id, child_node_id, input_position) VALUES (1, 1, 2, 0)")
    conn.commit()
    conn.close()


def _columns(path):
    """{table: [(column, type, not null, default, primary key)]} and the index names of a SQLite file."""
    conn = sqlite3.connect(path)
    try:
        tables = [
            n
            for (n,) in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"
            )
        ]
        shape = {t: [tuple(r[1:]) for r in conn.execute(f"PRAGMA table_info({t})")] for t in tables}
        indexes = sorted(
            n
            for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")
        )
        return shape, indexes
    finally:
        conn.close()


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _read_back(storage):
    run = storage.get_pipeline(1)
    sources = storage.get_sources(1)
    return (
        run["pipeline_name"],
        [(s["table_name"], s["column_name"], s["is_protected"]) for s in sources],
        [n["operation"] for n in storage.get_nodes(1)],
        len(storage.get_edges(1)["resolved"]),
    )


_STORED = ("credit", [("loans", "sex", True)], ["loans.sex", "log"], 1)


def test_a_file_of_the_previous_release_reads_read_only_unchanged(tmp_path):
    path = tmp_path / "released.db"
    _released_file(path)
    before = _digest(path)
    with SQLiteStorage(path, read_only=True) as storage:
        assert _read_back(storage) == _STORED
        assert storage.get_sources(1)[0]["dtype"] is None  # a column that version lacks reads as NULL
        assert storage.output_fingerprints(1) == []
    assert _digest(path) == before


@pytest.mark.parametrize("store", ["sqlite", "sqlstore"])
def test_a_file_of_the_previous_release_is_migrated_in_place_and_keeps_its_runs(tmp_path, store):
    path = tmp_path / "released.db"
    _released_file(path)
    if store == "sqlite":
        storage = SQLiteStorage(path)
    else:
        from corvane.service.store import SQLStore

        storage = SQLStore(str(path))
    with storage:
        assert storage.schema_version() == SCHEMA_VERSION
        assert _read_back(storage) == _STORED
        storage.register_sources([(7, "loans", "sex", True, "category")], pipeline_id=1)
        storage.register_sources([(7, "loans", "sex", True)], pipeline_id=1)  # no dtype: the known one stays
        assert [s["dtype"] for s in storage.get_sources(1)] == ["category"]


def test_both_stores_write_the_same_file_and_the_released_tables_unchanged(tmp_path):
    from corvane.service.store import SQLStore

    with SQLiteStorage(tmp_path / "embedded.db"):
        pass
    with SQLStore(str(tmp_path / "service.db")):
        pass
    _released_file(tmp_path / "released.db")
    embedded, service = _columns(tmp_path / "embedded.db"), _columns(tmp_path / "service.db")
    released = _columns(tmp_path / "released.db")
    # the embedded store writes what the previous release wrote, plus the columns added since
    assert embedded[1] == released[1]
    for table, shape in released[0].items():
        if table == "schema_version":
            assert embedded[0][table] == shape
            continue
        added = [c for c in columns_of(table, SCHEMA_VERSION) if c not in columns_of(table, 3)]
        assert embedded[0][table] == shape + [(c, "TEXT", 0, None, 0) for c in added], table
    # the service's store has the same tables, columns, keys and indexes
    assert service[1] == embedded[1]

    def loose(shape):
        # SQLAlchemy quotes defaults and writes NOT NULL on a key column, which SQLite implies
        return {
            t: [(n, nn or pk, d.strip("'") if d else d, pk) for n, _, nn, d, pk in cols] for t, cols in shape.items()
        }

    assert loose(service[0]) == loose(embedded[0])
    assert set(TABLES) | {"schema_version"} == set(embedded[0])


def test_a_database_of_a_newer_schema_is_refused(tmp_path):
    from corvane.utilities.persistence.sqlite import StorageError

    path = tmp_path / "future.db"
    with SQLiteStorage(path) as storage:
        storage.schema_version()
    conn = sqlite3.connect(path)
    conn.execute("INSERT INTO schema_version VALUES (?, 'later')", (SCHEMA_VERSION + 1,))
    conn.commit()
    conn.close()
    for read_only in (False, True):
        with pytest.raises(StorageError, match="newer"):
            SQLiteStorage(path, read_only=read_only).connect()


def test_a_postgresql_database_of_the_previous_schema_reads_read_only_then_migrates(postgres_url):
    import sqlalchemy as sa

    from corvane.service.store import SQLStore

    with SQLStore(postgres_url) as store:
        pid = store.create_pipeline("credit")
        store.register_sources([(7, "loans", "sex", True)], pipeline_id=pid)
        with store.engine.begin() as conn:  # back to the previous release's schema
            conn.execute(sa.text("ALTER TABLE sources DROP COLUMN dtype"))
            conn.execute(sa.text("DELETE FROM schema_version WHERE version > 3"))
    with SQLStore(postgres_url, read_only=True) as store:
        assert [(s["column_name"], s["dtype"]) for s in store.get_sources(pid)] == [("sex", None)]
        assert store.schema_version() == 3
    with SQLStore(postgres_url) as store:
        assert store.schema_version() == SCHEMA_VERSION
        store.register_sources([(7, "loans", "sex", True, "category")], pipeline_id=pid)
        assert [(s["column_name"], s["dtype"]) for s in store.get_sources(pid)] == [("sex", "category")]


def test_a_source_dtype_travels_through_the_service(reference_service):
    from corvane.utilities.persistence import HostedStorage

    svc = reference_service
    storage = HostedStorage(svc.base_url, svc.api_key)
    pid = storage.create_pipeline("credit")
    storage.register_sources([(1, "loans", "age", False, "int64"), (2, "loans", "sex", True)], pipeline_id=pid)
    storage.disconnect()
    assert [(s["column_name"], s["dtype"]) for s in svc.storage.get_sources(pid)] == [("age", "int64"), ("sex", None)]
    status, _ = svc.call(
        "POST",
        "/v1/storage/sources",
        {
            "pipeline_id": pid,
            "sources": [{"pair_id": 3, "table_name": "loans", "column_name": "x", "dtype": "d" * 201}],
        },
    )
    assert status == 400  # a dtype text is short
