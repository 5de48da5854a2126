"""Lineage of a run as an OpenLineage RunEvent with the column-lineage facet.

``run_event(nodes, edges, namespace=..., job=...)`` builds the event (a plain
JSON-ready dict) from generic node records; ``ComputationDAG.to_openlineage``
``DAGTrackedDataFrame.to_openlineage`` (``frame_to_openlineage``) and the
service's ``GET /v1/pipelines/<id>/openlineage`` all use it.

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

__all__ = ["PRODUCER", "dag_to_openlineage", "field_type", "frame_to_openlineage", "run_event"]

PRODUCER = "urn:corvane:lineage:0.1.0"
"""The event's ``producer`` (a URI naming this package)."""

_SPEC = "https://openlineage.io/spec"
RUN_EVENT_SCHEMA = f"{_SPEC}/2-0-2/OpenLineage.json#/$defs/RunEvent"
COLUMN_LINEAGE_SCHEMA = f"{_SPEC}/facets/1-2-0/ColumnLineageDatasetFacet.json#/$defs/ColumnLineageDatasetFacet"
SCHEMA_FACET_SCHEMA = f"{_SPEC}/facets/1-2-0/SchemaDatasetFacet.json#/$defs/SchemaDatasetFacet"
PROTECTION_FACET_SCHEMA = "urn:corvane:facets:ProtectionDatasetFacet:1-0-0"
"""Schema of corvane's own dataset facet ``corvaneProtection``: per field, whether it is a
protected column, whether it is computed from one (tainted), and the protected columns behind it."""
SOURCE_ROWS_FACET_SCHEMA = "urn:corvane:facets:SourceRowsInputDatasetFacet:1-0-0"
"""Schema of corvane's own input facet ``corvaneSourceRows``: ``rows``, the labels of the
input table's rows the value comes from (one for a row, several for a group, none for
an outer merge's missing side)."""
EVENT_TYPES = ("START", "RUNNING", "COMPLETE", "ABORT", "FAIL", "OTHER")


def _facet(schema: str, **members: Any) -> dict[str, Any]:
    return {"_producer": PRODUCER, "_schemaURL": schema, **members}


_INT_TYPES = {1: "tinyint", 2: "smallint", 4: "integer", 8: "bigint"}


def field_type(dtype: Any) -> str:
    """The schema facet type of a pandas dtype: the SQL-style names lineage
    consumers compare ("bigint", "double", "string", "timestamp", ...)."""
    import pandas as pd
    from pandas.api import types

    dtype = pd.api.types.pandas_dtype(dtype)
    if isinstance(dtype, pd.CategoricalDtype):
        return "string" if dtype.categories is None else field_type(dtype.categories.dtype)
    if types.is_bool_dtype(dtype):
        return "boolean"
    if types.is_integer_dtype(dtype):
        # unsigned values need the next wider signed type to fit
        size = dtype.itemsize * (2 if types.is_unsigned_integer_dtype(dtype) else 1)
        return _INT_TYPES.get(size, "decimal(20,0)")
    if types.is_float_dtype(dtype):
        return "float" if dtype.itemsize == 4 else "double"
    if types.is_complex_dtype(dtype):
        return str(dtype)
    if isinstance(dtype, pd.DatetimeTZDtype):
        return "timestamp with time zone"
    if types.is_datetime64_dtype(dtype):
        return "timestamp"
    if types.is_timedelta64_dtype(dtype):
        return "interval"
    if isinstance(dtype, pd.PeriodDtype):
        return "string"
    if types.is_string_dtype(dtype) or types.is_object_dtype(dtype):
        return "string"
    return str(dtype)


def _schema_field(name: str, dtype: Any) -> dict[str, Any]:
    if dtype is None:
        return {"name": name, "fields": []}
    return {"name": name, "type": field_type(dtype), "description": f"pandas dtype {dtype}", "fields": []}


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
    output_fields: Mapping[str, tuple[Iterable[int], Any]] | None = None,
    source_dtypes: Mapping[tuple[str, str], Any] | None = None,
    source_rows: Mapping[str, Any] | None = None,
) -> dict[str, Any]:
    """A RunEvent for a lineage graph.

    ``nodes``: mappings with "id", "operation", and for source columns
    "table", "column" and optionally "protected" (a node is a source when it
    has no incoming edge and names a table and column); ``edges``: (parent
    id, child id) pairs. Each derived node becomes an output field: its
    column name when it has one, else "<operation>_<id>". Every dataset
    carries a ``corvaneProtection`` facet marking its protected and tainted
    fields with the protected source columns behind each.

    ``output_fields`` names the output fields instead: {field name: (node
    ids holding its values, pandas dtype or None)}, as a result frame's
    columns give them; each field reads the union of its nodes' sources and
    carries its type in the output's schema facet. ``source_dtypes`` gives
    the types of source columns, {(table, column): dtype}. ``source_rows``
    (a lineage's ``to_dict()["source_rows"]``: {table: label, list of labels
    or None}) gives each named input table a ``corvaneSourceRows`` input facet.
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
    protected_sources = {
        (str(by_id[i]["table"]), str(by_id[i]["column"])) for i in by_id if is_source(i) and by_id[i].get("protected")
    }

    def marks(sources: Iterable[tuple[str, str]], protected: bool) -> dict[str, Any]:
        behind = sorted(f"{t}.{c}" for t, c in sources if (t, c) in protected_sources)
        return {"protected": protected, "tainted": bool(behind), "protectedSources": behind}

    # Output fields: the named ones, else every derived node under its column
    # name (several nodes of one column make one field), else "<operation>_<id>".
    named: dict[str, tuple[list[int], Any]] = {}
    if output_fields is not None:
        for name, (ids, dtype) in output_fields.items():
            named[str(name)] = ([int(i) for i in ids if int(i) in by_id], dtype)
    else:
        for node_id in sorted(by_id):
            if not is_source(node_id):
                node = by_id[node_id]
                name = str(node.get("column") or f"{node.get('operation') or 'node'}_{node_id}")
                named.setdefault(name, ([], node.get("dtype")))[0].append(node_id)

    def reads(ids: list[int]) -> dict[tuple[str, str], list[str]]:
        found: dict[tuple[str, str], list[str]] = {}
        for node_id in ids:
            for field, ops in upstream(node_id).items():
                chain = found.setdefault(field, [])
                chain.extend(op for op in ops if op not in chain)
        return found

    fields: dict[str, Any] = {}
    protection: dict[str, Any] = {}
    schema: list[dict[str, Any]] = []
    for name, (ids, dtype) in named.items():
        sources = reads(ids)
        own = any(is_source(i) and by_id[i].get("protected") for i in ids)
        protection[name] = marks(sources, own)
        schema.append(_schema_field(name, dtype))
        inputs = [
            {
                "namespace": namespace,
                "name": table,
                "field": column,
                "transformations": [
                    {
                        "type": "DIRECT",
                        "subtype": "TRANSFORMATION",
                        "description": " -> ".join(ops) or "identity",
                        "masking": False,
                    }
                ],
            }
            for (table, column), ops in sorted(sources.items())
        ]
        fields[name] = {"inputFields": inputs}
    output = {
        "namespace": namespace,
        "name": output_name or job,
        "facets": {
            "schema": _facet(SCHEMA_FACET_SCHEMA, fields=schema),
            "columnLineage": _facet(COLUMN_LINEAGE_SCHEMA, fields=fields, dataset=[]),
            "corvaneProtection": _facet(PROTECTION_FACET_SCHEMA, fields=protection),
        },
        "outputFacets": {},
    }
    inputs_ = [
        {
            "namespace": namespace,
            "name": table,
            "facets": {
                "schema": _facet(
                    SCHEMA_FACET_SCHEMA,
                    fields=[_schema_field(c, (source_dtypes or {}).get((table, c))) for c in columns],
                ),
                "corvaneProtection": _facet(
                    PROTECTION_FACET_SCHEMA,
                    fields={c: marks([(table, c)], (table, c) in protected_sources) for c in columns},
                ),
            },
            "inputFacets": _rows_facet((source_rows or {}).get(table, _NO_ROWS)),
        }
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


_NO_ROWS = object()


def _rows_facet(value: Any) -> dict[str, Any]:
    if value is _NO_ROWS:
        return {}
    rows = list(value) if isinstance(value, (list, tuple)) else ([] if value is None else [value])
    return {"corvaneSourceRows": _facet(SOURCE_ROWS_FACET_SCHEMA, rows=rows)}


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
    one field per user column the derived nodes were put in (``f["x"] =
    ...``, ``assign``, ``save_run``'s outputs, or the column of a derived
    frame they were selected from), with the source fields it reads and the
    operations in between. A derived value never placed in a column is its
    own field, ``<operation>_<node id>``.  ``run_id`` is a UUID text (a new
    one when None). A lineage from ``get_dag_for_series`` gives each source
    table the ``corvaneSourceRows`` input facet: the labels of the value's
    source rows.
    """
    data = self.to_dict()
    labels = getattr(self, "_column_labels", None) or {}
    nodes = [
        {
            "id": int(key),
            "operation": n.get("operation"),
            "table": n.get("table"),
            "column": n.get("column") or (None if n.get("table") else labels.get(int(key))),
            "protected": bool(n.get("is_protected")),
        }
        for key, n in data["nodes"].items()
    ]
    edges = [(int(e["source"]), int(e["target"])) for e in data["edges"]]
    return run_event(
        nodes,
        edges,
        namespace=namespace,
        job=job,
        run_id=run_id,
        event_type=event_type,
        event_time=event_time,
        source_rows=data.get("source_rows"),
    )


def frame_to_openlineage(
    self: Any,
    namespace: str,
    job: str,
    *,
    run_id: str | None = None,
    event_type: str = "COMPLETE",
    event_time: str | None = None,
) -> dict[str, Any]:
    """A DAG-tracked frame's (or Series') lineage as an OpenLineage RunEvent.

    The output dataset (named ``job``) has one field per column of the frame,
    under the column's own name and with its type (a Series gives one field,
    its name, "<operation>_<node id>" when it has none); each field reads the
    source columns behind any of its rows. A column copied from a source
    types that source column in the input's schema facet. The work grows
    with the nodes the frame's rows reach, each visited once.
    """
    import pandas as pd

    tracker = getattr(self, "_tracker", None)
    if tracker is None or not hasattr(tracker, "get_node"):
        raise TypeError(f"frame_to_openlineage needs a DAG-tracked DataFrame or Series, got {type(self).__name__}")
    if isinstance(self, pd.Series):
        columns: list[tuple[Any, Any]] = [(self.name, self)]
    elif isinstance(self, pd.DataFrame):
        columns = [(label, self.iloc[:, j]) for j, label in enumerate(self.columns)]
    else:
        raise TypeError(f"frame_to_openlineage needs a DAG-tracked DataFrame or Series, got {type(self).__name__}")

    nodes: dict[int, dict[str, Any]] = {}
    edges: list[tuple[int, int]] = []

    def visit(start: int) -> None:
        stack = [start]
        while stack:
            node_id = stack.pop()
            if node_id in nodes or node_id < 0:
                continue
            node = tracker.get_node(node_id)
            if node is None:  # evicted from a bounded log: its lineage is gone
                continue
            nodes[node_id] = {
                "id": node_id,
                "operation": node.operation,
                "table": node.table,
                "column": node.column,
                "protected": bool(node.is_protected),
                "derived": bool(node.inputs),
            }
            for parent in node.inputs:
                edges.append((int(parent), node_id))
                stack.append(int(parent))

    output_fields: dict[str, tuple[list[int], Any]] = {}
    source_dtypes: dict[tuple[str, str], Any] = {}
    for label, column in columns:
        ids = getattr(column, "_node_ids", None)
        roots = sorted({int(i) for i in ids}) if ids is not None else []
        for root in roots:
            visit(root)
        roots = [r for r in roots if r in nodes]
        if label is None or (isinstance(label, float) and label != label):
            name = f"{nodes[roots[0]]['operation']}_{roots[0]}" if roots else "value"
        else:
            name = str(label)
        output_fields[name] = (roots, column.dtype)
        for root in roots:
            node = nodes[root]
            if node["table"] and node["column"] and not node["derived"]:
                source_dtypes.setdefault((str(node["table"]), str(node["column"])), column.dtype)
    return run_event(
        nodes.values(),
        edges,
        namespace=namespace,
        job=job,
        run_id=run_id,
        event_type=event_type,
        event_time=event_time,
        output_fields=output_fields,
        source_dtypes=source_dtypes,
    )
