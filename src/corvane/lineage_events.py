"""Lineage of a run as an OpenLineage RunEvent with the column-lineage facet.

``run_event(nodes, edges, namespace=..., job=...)`` builds the event (a plain
JSON-ready dict) from generic node records; ``ComputationDAG.to_openlineage``
and the service's ``GET /v1/pipelines/<id>/openlineage`` both use it.

The event's inputs are the source tables (one dataset each, with a schema
facet naming the source columns); its one output is the job's derived
columns, whose ``columnLineage`` facet gives, for each derived column, the
source fields it reads and the chain of operations in between.  No third
party package is needed to build it.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterable, Mapping
from datetime import datetime, timezone
from typing import Any

__all__ = ["PRODUCER", "dag_to_openlineage", "run_event"]

PRODUCER = "urn:corvane:lineage:0.1.0"
"""The event's ``producer`` (a URI naming this package)."""

_SPEC = "https://openlineage.io/spec"
RUN_EVENT_SCHEMA = f"{_SPEC}/2-0-2/OpenLineage.json#/$defs/RunEvent"
COLUMN_LINEAGE_SCHEMA = f"{_SPEC}/facets/1-2-0/ColumnLineageDatasetFacet.json#/$defs/ColumnLineageDatasetFacet"
SCHEMA_FACET_SCHEMA = f"{_SPEC}/facets/1-2-0/SchemaDatasetFacet.json#/$defs/SchemaDatasetFacet"
PROTECTION_FACET_SCHEMA = "urn:corvane:facets:ProtectionDatasetFacet:1-0-0"
"""Schema of corvane's own dataset facet ``corvaneProtection``: per field, whether it is a
protected column, whether it is computed from one (tainted), and the protected columns behind it."""
EVENT_TYPES = ("START", "RUNNING", "COMPLETE", "ABORT", "FAIL", "OTHER")


def _facet(schema: str, **members: Any) -> dict[str, Any]:
    return {"_producer": PRODUCER, "_schemaURL": schema, **members}


def run_event(
    nodes: Iterable[Mapping[str, Any]],
    edges: Iterable[tuple[int, int]],
    *,
    namespace: str,
    job: str,
    run_id: str | None = None,
    event_type: str = "COMPLETE",
    event_time: str | None = None,
    output_name: str | None = None,
) -> dict[str, Any]:
    """A RunEvent for a lineage graph.

    ``nodes``: mappings with "id", "operation", and for source columns
    "table", "column" and optionally "protected" (a node is a source when it
    has no incoming edge and names a table and column); ``edges``: (parent
    id, child id) pairs. Each derived node becomes an output field: its
    column name when it has one, else "<operation>_<id>". Every dataset
    carries a ``corvaneProtection`` facet marking its protected and tainted
    fields with the protected source columns behind each.
    """
    if not isinstance(namespace, str) or not namespace:
        raise ValueError("namespace must be a non-empty string")
    if not isinstance(job, str) or not job:
        raise ValueError("job must be a non-empty string")
    if event_type not in EVENT_TYPES:
        raise ValueError(f"event_type must be one of {', '.join(EVENT_TYPES)}")
    run_id = str(uuid.UUID(run_id)) if run_id is not None else str(uuid.uuid4())
    by_id = {int(n["id"]): n for n in nodes}
    parents: dict[int, list[int]] = {i: [] for i in by_id}
    for parent, child in edges:
        if int(parent) in by_id and int(child) in by_id:
            parents[int(child)].append(int(parent))

    def is_source(node_id: int) -> bool:
        node = by_id[node_id]
        return not parents[node_id] and bool(node.get("table")) and bool(node.get("column"))

    # Upstream sources of each node with the operations met on the way, memoised.
    reach: dict[int, dict[tuple[str, str], list[str]]] = {}
    visiting: set[int] = set()

    def upstream(node_id: int) -> dict[tuple[str, str], list[str]]:
        stack = [(node_id, False)]
        while stack:
            current, ready = stack.pop()
            if current in reach:
                continue
            if is_source(current):
                node = by_id[current]
                reach[current] = {(str(node["table"]), str(node["column"])): []}
                continue
            if not ready:
                if current in visiting:
                    continue
                visiting.add(current)
                stack.append((current, True))
                # a cycle (only from a corrupt stored graph) is cut where it closes
                stack.extend((p, False) for p in parents[current] if p not in reach and p not in visiting)
                continue
            found: dict[tuple[str, str], list[str]] = {}
            operation = str(by_id[current].get("operation") or "")
            for parent in parents[current]:
                for field, ops in reach.get(parent, {}).items():
                    chain = found.setdefault(field, [])
                    for op in [*ops, operation]:
                        if op and op not in chain:
                            chain.append(op)
            reach[current] = found
        return reach[node_id]

    tables: dict[str, list[str]] = {}
    for node_id in sorted(by_id):
        if is_source(node_id):
            node = by_id[node_id]
            columns = tables.setdefault(str(node["table"]), [])
            if str(node["column"]) not in columns:
                columns.append(str(node["column"]))
    protected_sources = {(str(by_id[i]["table"]), str(by_id[i]["column"])) for i in by_id
                         if is_source(i) and by_id[i].get("protected")}

    def marks(sources: Iterable[tuple[str, str]], protected: bool) -> dict[str, Any]:
        behind = sorted(f"{t}.{c}" for t, c in sources if (t, c) in protected_sources)
        return {"protected": protected, "tainted": bool(behind), "protectedSources": behind}

    fields: dict[str, Any] = {}
    protection: dict[str, Any] = {}
    for node_id in sorted(by_id):
        if is_source(node_id):
            continue
        node = by_id[node_id]
        name = str(node.get("column") or f"{node.get('operation') or 'node'}_{node_id}")
        protection[name] = marks(upstream(node_id), False)
        inputs = [
            {
                "namespace": namespace,
                "name": table,
                "field": column,
                "transformations": [
                    {"type": "DIRECT", "subtype": "TRANSFORMATION", "description": " -> ".join(ops) or "identity",
                     "masking": False}
                ],
            }
            for (table, column), ops in sorted(upstream(node_id).items())
        ]
        fields[name] = {"inputFields": inputs}
    output = {
        "namespace": namespace,
        "name": output_name or job,
        "facets": {"columnLineage": _facet(COLUMN_LINEAGE_SCHEMA, fields=fields, dataset=[]),
                   "corvaneProtection": _facet(PROTECTION_FACET_SCHEMA, fields=protection)},
        "outputFacets": {},
    }
    inputs_ = [
        {"namespace": namespace, "name": table,
         "facets": {"schema": _facet(SCHEMA_FACET_SCHEMA, fields=[{"name": c, "fields": []} for c in columns]),
                    "corvaneProtection": _facet(PROTECTION_FACET_SCHEMA, fields={
                        c: marks([(table, c)], (table, c) in protected_sources) for c in columns})},
         "inputFacets": {}}
        for table, columns in sorted(tables.items())
    ]
    return {
        "eventType": event_type,
        "eventTime": event_time or datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
        "run": {"runId": run_id, "facets": {}},
        "job": {"namespace": namespace, "name": job, "facets": {}},
        "inputs": inputs_,
        "outputs": [output],
        "producer": PRODUCER,
        "schemaURL": RUN_EVENT_SCHEMA,
    }


def dag_to_openlineage(
    self: Any,
    namespace: str,
    job: str,
    *,
    run_id: str | None = None,
    event_type: str = "COMPLETE",
    event_time: str | None = None,
) -> dict[str, Any]:
    """This lineage as an OpenLineage RunEvent (a dict) with the column-lineage facet.

    Inputs are the source tables, the output dataset (named ``job``) holds
    one field per derived node with the source fields it reads and the
    operations in between.  ``run_id`` is a UUID text (a new one when None).
    """
    data = self.to_dict()
    nodes = [
        {"id": int(key), "operation": n.get("operation"), "table": n.get("table"), "column": n.get("column"),
         "protected": bool(n.get("is_protected"))}
        for key, n in data["nodes"].items()
    ]
    edges = [(int(e["source"]), int(e["target"])) for e in data["edges"]]
    return run_event(nodes, edges, namespace=namespace, job=job, run_id=run_id, event_type=event_type,
                     event_time=event_time)
