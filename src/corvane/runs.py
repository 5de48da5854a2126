"""Runs stored in a database: save one, read one back, draw or export it.

``save_run`` writes a finished ``DAGTracker`` run (its deduplicated graph, the
results of chosen outputs) into a storage back-end, by default an embedded
SQLite file, together with a report document: the risk table, the group
fairness metrics, what the model sees, the lineage of one flagged value and,
for outputs with source-row identity, their retention table and source rows
(the document's ``rows`` section). ``load_run`` and
``run_report_html`` read them back; ``run_graph`` gives the stored graph for
the ``corvane export`` command.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from corvane._column_labels import name_run

__all__ = [
    "save_run",
    "load_run",
    "run_report_html",
    "run_graph",
    "run_edges",
    "open_storage",
    "stored_retention",
    "retention_summary",
    "SOURCE_ROWS_STORED_MAX",
]


def open_storage(path: str | os.PathLike[str], *, must_exist: bool = False, read_only: bool = False) -> Any:
    """The storage of a database: a ``SQLiteStorage`` on a file path (or ``sqlite:///PATH``), the
    service's ``SQLStore`` on a ``postgresql://`` URL (that needs the ``service`` extra).

    FileNotFoundError when ``must_exist`` and the file is absent. ``read_only``
    opens an existing corvane database without writing to it and refuses (on
    ``connect``, with ``StorageError``) one that is not a corvane database.
    """
    from corvane.utilities.persistence import SQLiteStorage

    text = os.fspath(path)
    if isinstance(text, str) and "://" in text and not text.startswith("sqlite"):
        from corvane.service.store import SQLStore

        return SQLStore(text, read_only=read_only)
    if isinstance(text, str) and text.startswith("sqlite:///"):
        text = text[len("sqlite:///") :]
    if must_exist and not os.path.exists(text):
        raise FileNotFoundError(f"no database at {text}")
    return SQLiteStorage(text, read_only=read_only)


def save_run(
    storage: Any,
    tracker: Any,
    *,
    risk: Any = None,
    fairness: Any = None,
    lineage: Any = None,
    lineage_caption: str = "",
    outputs: Mapping[str, Any] | None = None,
    source_df: Any = None,
    model: Mapping[str, Any] | None = None,
    model_view: Any = None,
) -> int:
    """Store a finished DAG-tracked run and its report; return the run's pipeline id.

    Parameters
    ----------
    storage:
        A storage back-end (``SQLiteStorage``, ``HostedStorage``) or the path
        of a SQLite file (created when absent).
    tracker:
        The ``DAGTracker`` of the run; its deduplicated graph is written once.
    risk, fairness:
        A ``RiskReport`` and a ``FairnessReport`` (or their ``to_dict()`` forms).
    lineage, lineage_caption:
        The lineage of one value (``ComputationDAG``) and a sentence saying which.
    outputs:
        {name: DAG-tracked Series} whose values are stored as the run's
        results, one per row (row keys are the Series' index labels). When
        the first output carries source-row identity, the report document
        gains a ``rows`` section: ``retention`` (the records of
        ``corvane.retention`` of that output; ``retention_error`` instead when
        the journal cannot answer) and ``source_rows`` ({table: each result
        row's source-row label, a list for a group, None for none}), the
        latter only up to ``SOURCE_ROWS_STORED_MAX`` labels in all
        (``source_rows_omitted`` gives the count above it).
    source_df:
        The rows the outputs were computed from: each result gets the hash of its row.
    model:
        Facts about the model for the report (name, version, ...).
    model_view:
        A ``ModelView`` (or its ``to_dict()`` form), stored as the report's
        "What the model sees" section; by default the one ``fairness`` carries.

    Notes
    -----
    The run is stored in parts: its graph, its results (when ``outputs`` are
    given), its report document. It is marked "completed" only after the last
    part is stored. When a part fails, the run is marked ``"incomplete: <parts>
    missing"`` and ``PersistenceIncompleteError`` is raised, naming the parts
    not stored and the cause; its ``pipeline_id`` is the run's id (None when
    not even the run could be created) and ``missing`` lists those parts.
    """
    owned = isinstance(storage, (str, os.PathLike))
    # Everything that can fail on the caller's arguments fails here, before
    # anything is stored.
    fairness_doc = fairness.to_dict() if hasattr(fairness, "to_dict") else fairness
    risk_doc = risk.to_dict() if hasattr(risk, "to_dict") else (list(risk) if risk is not None else None)
    dag_doc = lineage.to_dict() if hasattr(lineage, "to_dict") else lineage
    view_doc = model_view.to_dict() if hasattr(model_view, "to_dict") else model_view
    if fairness_doc is not None and "model_view" in fairness_doc:
        if view_doc is None:
            view_doc = fairness_doc["model_view"]
        # Stored once, as the document's own section, not again inside the fairness report.
        fairness_doc = {k: v for k, v in fairness_doc.items() if k != "model_view"}
    protected = sorted({f"{t}.{c}" for (t, c) in tracker._protected_columns})
    name = tracker._pipeline_name or "unnamed_pipeline"
    document: dict[str, Any] = {
        "pipeline": {"pipeline_name": name, "status": "completed"},
        "model": {"model_id": name, **dict(model or {})},
        "fairness": {"model_id": name, "protected_attributes": protected},
        "risk": risk_doc,
        "lineage": {"caption": lineage_caption, "dag": dag_doc} if dag_doc is not None else None,
    }
    if view_doc is not None:
        document["model_view"] = view_doc
    if outputs:
        # the results' types, for exports that name and type the run's fields
        document["outputs"] = {str(k): str(getattr(v, "dtype", "object")) for k, v in dict(outputs).items()}
    if fairness_doc is not None:
        document["fairness"]["has_disparate_impact"] = bool(fairness_doc["has_disparate_impact"])
        document["fairness"]["report"] = fairness_doc
    if outputs:
        rows_doc = _rows_document(next(iter(dict(outputs).values())))
        if rows_doc is not None:
            document["rows"] = rows_doc
    document = _json_safe(document)
    if outputs:
        outputs = dict(outputs)
        first = next(iter(outputs.values()))
        for output_name, output in outputs.items():
            name_run(tracker, output_name, output)
    parts = ["graph"] + (["results"] if outputs else []) + ["report"]

    store = open_storage(storage) if owned else storage
    run = _UntilComplete(store)
    part = parts[0]
    try:
        try:
            pid = int(tracker.persist_to_storage(run))
            if outputs:
                part = "results"
                type(tracker).persist_results(store, pid, list(first.index), outputs, source_df)
            part = "report"
            document["pipeline"]["provenance_pipeline_id"] = pid
            columns = _stored_column_names(store, pid, tracker)
            if columns:
                document["columns"] = columns
            store.store_dashboard_document(document)
            part = "completion"
            store.complete_pipeline(pid, "completed")
            return pid
        except Exception as exc:
            raise _incomplete(store, run.pipeline_id, parts, part, exc) from exc
    finally:
        if owned:
            store.disconnect()


#: Source-row labels (over every table, a group's members each counted) up
#: to which ``save_run`` stores the first output's source rows; past it the
#: report document keeps the retention table only, so it stays far below the
#: service's bound on a document's size.
SOURCE_ROWS_STORED_MAX = 20_000


def _plain(value: Any) -> Any:
    # A group value or row label as the report document can hold it.
    import numpy as np

    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _rows_document(output: Any) -> dict[str, Any] | None:
    """The report document's ``rows`` section for a run's first output: its
    retention table (records) when the tracker keeps a journal, and the
    source rows of each result row (per table, in result order) when they
    are at most ``SOURCE_ROWS_STORED_MAX`` labels. None for an output without row
    identity. A journal past its bound stores why there is no table
    (``retention_error``), never a partial one."""
    import pandas as pd

    from corvane import rows

    ids = rows._ids_of(output)
    if ids is None:
        return None
    if ids.lost is not None:
        return {"retention_error": f"the rows' source is not known: {ids.lost}"}
    doc: dict[str, Any] = {}
    try:
        table = rows.retention(output)
    except (rows.JournalLimitError, LookupError, ValueError) as exc:
        doc["retention_error"] = str(exc)
    else:
        doc["retention"] = [{str(k): _plain(v) for k, v in r.items()} for r in table.to_dict(orient="records")]
    n = sum(len(rows._as_csr(r)[1]) if rows._is_csr(r) else len(r) for r in ids.rows.values())
    if n <= SOURCE_ROWS_STORED_MAX:
        frame = rows.source_rows(output)
        doc["source_rows"] = {
            str(name): [
                [_plain(x) for x in v] if isinstance(v, tuple) else (None if v is pd.NA else _plain(v))
                for v in frame[name].tolist()
            ]
            for name in frame.columns
        }
    else:
        doc["source_rows_omitted"] = n
    return doc


_RETENTION_COLUMNS = {"step", "label", "attribute", "group", "rows_in", "rows_out", "retention", "flagged"}


def stored_retention(report: Mapping[str, Any] | None) -> Any:
    """The retention table a stored report document holds (a DataFrame), or None."""
    import pandas as pd

    section = (report or {}).get("rows")
    records = section.get("retention") if isinstance(section, Mapping) else None
    if not isinstance(records, list) or not all(isinstance(r, Mapping) for r in records):
        return None
    table = pd.DataFrame.from_records(records)
    # A stored document is input (the service takes uploads): a table without
    # the columns the chart reads is not shown, and numbers that are not
    # numbers are read as missing rather than drawn.
    if not records or not _RETENTION_COLUMNS <= set(table.columns):
        return None
    for column in ("step", "rows_in", "rows_out", "retention", "ratio_to_highest"):
        if column in table.columns:
            table[column] = pd.to_numeric(table[column], errors="coerce")
    table = table[table["step"].notna()].copy()
    table["step"] = table["step"].astype("int64")
    table["flagged"] = table["flagged"].map(lambda f: f is True)
    for column in ("label", "attribute", "group"):
        table[column] = table[column].map(lambda x: "" if x is None else str(x))
    return table


def retention_summary(report: Mapping[str, Any] | None) -> str:
    """What ``corvane runs`` says of a stored run's protected groups: the
    flagged steps ("2 steps flagged: mask on income; dropna"), "kept alike"
    when no step was flagged, "no table (see the report)" when the journal
    could not answer, or "-" for a run that stored no rows section."""
    section = (report or {}).get("rows")
    if isinstance(section, Mapping) and isinstance(section.get("retention_error"), str):
        return "no table (see the report)"
    table = stored_retention(report)
    if table is None:
        return "-"
    flagged = list(dict.fromkeys(table.loc[table["flagged"]].sort_values("step")["label"]))
    if not flagged:
        return "kept alike"
    return f"{len(flagged)} step{'s' if len(flagged) > 1 else ''} flagged: {'; '.join(flagged)}"


#: Node ids looked at per stored fingerprint when naming it after a column.
_IDS_PER_FINGERPRINT = 64


def _stored_column_names(store: Any, pid: int, tracker: Any) -> dict[str, str]:
    """{fingerprint (text): column label} of the run's stored nodes whose
    tracker nodes were put in a named column. The stored graph holds one node
    per fingerprint, so the work follows the stored graph, not the rows."""
    from corvane._column_labels import has_labels, labels_of

    index = getattr(tracker, "_prov_to_nodes", None)
    if index is None or not has_labels(tracker):
        return {}
    names: dict[str, str] = {}
    for fingerprint in store.get_fingerprint_node_map(pid):
        ids = index.get(fingerprint) or []
        found = labels_of(tracker, ids[:_IDS_PER_FINGERPRINT])
        if found:
            names[str(int(fingerprint))] = found[min(found)]
    return names


class _UntilComplete:
    """The storage as ``persist_to_storage`` sees it from ``save_run``: the
    graph goes through, the completion waits for the run's last part, and the
    id of the pipeline created on the way is kept in case a later part fails."""

    def __init__(self, storage: Any) -> None:
        self._storage = storage
        self.pipeline_id: int | None = None

    def create_pipeline(self, *args: Any, **kwargs: Any) -> Any:
        self.pipeline_id = pid = self._storage.create_pipeline(*args, **kwargs)
        return pid

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        return None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._storage, name)


def _incomplete(store: Any, pid: int | None, parts: list[str], failed: str, exc: Exception) -> Exception:
    """The error of a run that was not stored whole, after marking the run so.

    The run's status names the parts it lacks ("incomplete: results, report
    missing"), so a list of runs shows it for what it is; when even that
    cannot be stored the run stays "running", which no reader takes for done.
    """
    from corvane.utilities.persistence import PersistenceIncompleteError

    cause = f"{type(exc).__name__}: {exc}"
    if pid is None:
        # The run's id and the parts it lacks go along as attributes of the error.
        error: Any = PersistenceIncompleteError(f"nothing stored: the run could not be created ({cause})")
        error.pipeline_id, error.missing = None, list(parts)
        return error
    missing = parts[parts.index(failed) :] if failed in parts else []
    if missing:
        status = f"incomplete: {', '.join(missing)} missing"
        message = f"run {pid} is incomplete: {', '.join(missing)} not stored ({cause})"
    else:
        status = None  # every part is in; only the completion was refused
        message = f"run {pid} holds every part but could not be marked completed ({cause})"
    if status is not None:
        try:
            store.complete_pipeline(pid, status)
        except Exception as mark:  # the storage is failing: the run stays "running"
            message += f"; marking it incomplete failed too ({type(mark).__name__}: {mark})"
    error = PersistenceIncompleteError(message)
    error.pipeline_id, error.missing = pid, missing
    return error


def _json_safe(value: Any) -> Any:
    """NaN and infinities to None, numpy scalars to Python, keys to text."""
    import math

    import numpy as np

    if isinstance(value, Mapping):
        return {str(k): _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def load_run(storage: Any, run_id: int) -> dict[str, Any]:
    """Run ``run_id`` of ``storage``: {"pipeline": ..., "report": its latest report document or None}.

    NotFoundError (a LookupError) for an unknown run.
    """
    pipeline = storage.get_pipeline(run_id)
    documents = storage.get_dashboard_documents(run_id)
    report = documents[-1]["document"] if documents else None
    return {"pipeline": pipeline, "report": report}


def run_report_html(storage: Any, run_id: int) -> str:
    """The HTML report of run ``run_id`` of ``storage``, from its stored report document and counts."""
    from corvane.fairness import FairnessReport
    from corvane.reports import html_report

    run = load_run(storage, run_id)
    pipeline, report = run["pipeline"], run["report"] or {}
    fairness = (report.get("fairness") or {}).get("report")
    lineage = report.get("lineage") or {}
    counts = pipeline.get("counts", {})
    details = {
        "run": pipeline["pipeline_id"],
        "status": pipeline["status"],
        "nodes": counts.get("nodes", 0),
        "results": counts.get("results", 0),
    }
    if not report:
        details["note"] = "no report document stored with this run"
    return html_report(
        title=f"{pipeline['pipeline_name']}: audit",
        risk=report.get("risk"),
        fairness=FairnessReport.from_dict(fairness) if fairness else None,
        lineage=lineage.get("dag"),
        lineage_caption=lineage.get("caption", ""),
        details=details,
        model_view=report.get("model_view") if isinstance(report.get("model_view"), Mapping) else None,
        retention=stored_retention(report),
    )


def run_edges(storage: Any, run_id: int, nodes: list[dict[str, Any]] | None = None) -> list[dict[str, Any]]:
    """The edges of run ``run_id``, each once, whichever form stored it.

    A run's edges come as node-id edges (``save_run``), as fingerprint edges
    (an upload, the background writer) or both for the same edge; each edge
    is given once, with node ids (those of the run's nodes with its
    fingerprints; None where the run has no such node) and fingerprints.
    """
    stored = storage.get_edges(run_id)
    by_fingerprint = {
        int(n["fingerprint"]): n["node_id"] for n in (storage.get_nodes(run_id) if nodes is None else nodes)
    }
    seen: set[tuple[int, int, int]] = set()
    edges = []
    for e in stored["resolved"] + stored["fingerprint"]:
        key = (int(e["parent_fingerprint"]), int(e["child_fingerprint"]), int(e["input_position"]))
        if key in seen:
            continue
        seen.add(key)
        edges.append(
            {
                "parent_node_id": e.get("parent_node_id", by_fingerprint.get(key[0])),
                "child_node_id": e.get("child_node_id", by_fingerprint.get(key[1])),
                "input_position": key[2],
                "parent_fingerprint": key[0],
                "child_fingerprint": key[1],
            }
        )
    return edges


def run_graph(storage: Any, run_id: int) -> dict[str, Any]:
    """The stored graph of run ``run_id`` of ``storage``: drawable ({"nodes", "edges"}) plus the raw "records"."""
    storage.get_pipeline(run_id)
    nodes = storage.get_nodes(run_id)
    edges = [
        e
        for e in run_edges(storage, run_id, nodes)
        if e["parent_node_id"] is not None and e["child_node_id"] is not None
    ]
    drawable = []
    for n in nodes:
        source = str(n["node_type"]).lower() == "source"
        label = f"{n['table_name']}.{n['column_name']}" if source and n["table_name"] else (n["operation"] or "node")
        if source:
            kind = "protected" if n["is_protected"] else "source"
        else:
            kind = "tainted" if n["is_protected"] else "operation"
        drawable.append({"id": n["node_id"], "label": label, "detail": f"{n['fingerprint']:08x}", "kind": kind})
    return {
        "nodes": drawable,
        "edges": [[e["parent_node_id"], e["child_node_id"]] for e in edges],
        "records": {"pipeline_id": run_id, "nodes": nodes, "edges": edges},
    }


def _dtype_or_none(text: Any) -> Any:
    # A stored document is input: a dtype text pandas does not know leaves the field untyped.
    import pandas as pd

    try:
        return pd.api.types.pandas_dtype(text) if isinstance(text, str) else None
    except (TypeError, ValueError):
        return None


def run_openlineage(storage: Any, run_id: int, *, namespace: str) -> dict[str, Any]:
    """Stored run ``run_id`` as an OpenLineage RunEvent (column-lineage facet included).

    Works on every storage that ``save_run`` writes. A derived node is named
    after the result it holds (``save_run``'s outputs, typed as the report
    says), else after the column it was put in while the run was tracked
    (the report document's ``columns``), else ``<operation>_<node id>``. An
    upload's registered source columns carry the types they were registered
    with. The event's run id is derived from the namespace and the run id,
    so repeated exports describe the same run.
    """
    import uuid

    from corvane.lineage_events import run_event

    run = storage.get_pipeline(run_id)
    stored = storage.get_nodes(run_id)
    nodes = [
        {
            "id": n["node_id"],
            "operation": n["operation"],
            "table": n["table_name"],
            "column": n["column_name"],
            "protected": bool(n["is_protected"]),
        }
        for n in stored
    ]
    # every stored edge, whichever form stored it (an upload stores fingerprint edges)
    edges = [
        (e["parent_node_id"], e["child_node_id"])
        for e in run_edges(storage, run_id, stored)
        if e["parent_node_id"] is not None and e["child_node_id"] is not None
    ]
    dtypes: dict[str, Any] = {}
    columns: dict[str, str] = {}
    for doc in storage.get_dashboard_documents(run_id)[-1:]:
        document = doc["document"] if isinstance(doc["document"], dict) else {}
        if isinstance(document.get("outputs"), dict):
            dtypes = {str(k): v for k, v in document["outputs"].items() if isinstance(v, str)}
        if isinstance(document.get("columns"), dict):
            columns = {str(k): v for k, v in document["columns"].items() if isinstance(v, str) and v}
    by_id = {n["id"]: n for n in nodes}
    fp_nodes = storage.get_fingerprint_node_map(run_id)
    for name, fingerprint in storage.output_fingerprints(run_id):
        node = by_id.get(fp_nodes.get(fingerprint))
        if node is not None and not node["column"] and not node["table"]:
            node["column"], node["dtype"] = name, _dtype_or_none(dtypes.get(name))
    for record, node in zip(stored, nodes):
        if not node["column"] and not node["table"]:
            node["column"] = columns.get(str(record["fingerprint"]))
    source_dtypes = {
        (str(s["table_name"]), str(s["column_name"])): _dtype_or_none(s.get("dtype"))
        for s in storage.get_sources(run_id)
        if s.get("dtype")
    }
    run_uuid = str(uuid.uuid5(uuid.NAMESPACE_URL, f"{namespace}/pipelines/{run_id}"))
    state = "RUNNING" if run["status"] == "running" else ("FAIL" if run["status"] == "failed" else "COMPLETE")
    return run_event(
        nodes,
        edges,
        namespace=namespace,
        job=run["pipeline_name"],
        run_id=run_uuid,
        event_type=state,
        event_time=run["completed_at"] or run["created_at"],
        source_dtypes=source_dtypes,
    )
