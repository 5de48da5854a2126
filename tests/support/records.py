"""Storage records for the storage tests: a plain node, a plain row value, with overrides."""

from __future__ import annotations

from typing import Any

from corvane.utilities.persistence.storage import StoredNode, StoredRowValue


def node(fp: int, pid: int | None = 1, **fields: Any) -> StoredNode:
    """A BINARY "add" node of pipeline ``pid`` with no source; ``fields`` override."""
    return StoredNode(**{"fingerprint": fp, "node_type": "BINARY", "operation": "add", "pipeline_id": pid, **fields})


def value(pid: int | None, row: int, fp: int = 7, **fields: Any) -> StoredRowValue:
    """An "add" row value 1.5 in column "c"; ``fields`` override."""
    base = {"node_operation": "add", "value": 1.5, "column_name": "c"}
    return StoredRowValue(pipeline_id=pid, row_index=row, fingerprint=fp, **{**base, **fields})


def source_node_body(fp: int, pid: int, operation: str, table: str, column: str, protected: bool = False) -> dict:
    """A SOURCE node as the service's JSON body takes it."""
    return {
        "fingerprint": fp,
        "pipeline_id": pid,
        "node_type": "SOURCE",
        "operation": operation,
        "table_name": table,
        "column_name": column,
        "is_protected": protected,
    }
