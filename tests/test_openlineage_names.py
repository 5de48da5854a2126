"""Lineage exports name derived fields after the user's columns, in memory and from a stored run."""

from __future__ import annotations

import pandas as pd
import pytest

import corvane
from corvane.utilities.orvex32_dag import DAGTracker
from corvane.utilities.persistence import SQLiteStorage

NAMESPACE = "corvane://test"


class _LiteralTracker(DAGTracker):
    """Overrides one collaborator, which sends every operation down the per-call path."""

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)


def _fields(event):
    lineage = event["outputs"][0]["facets"]["columnLineage"]["fields"]
    return {name: sorted((f["name"], f["field"]) for f in spec["inputFields"]) for name, spec in lineage.items()}


@pytest.fixture(params=["native", "literal"])
def pipeline(request):
    """A run with assigned, assign()ed, selected and never-named derived values."""
    tracker = (
        DAGTracker(pipeline_name="credit") if request.param == "native" else _LiteralTracker(pipeline_name="credit")
    )
    frame = corvane.wrap_dataframe_dag(
        pd.DataFrame({"age": [30, 40, 50], "income": [1.0, 2.0, 3.0], "sex": ["m", "f", "m"], "region": [1, 1, 2]}),
        tracker,
        "loans",
        protected=["sex"],
    )
    frame["ratio"] = frame["income"] / frame["age"]
    frame = frame.assign(weighted=frame["ratio"] * frame["income"])
    # a frame whose columns were derived without an assignment: named as they are selected
    totals = frame.groupby("region")[["age", "income"]].transform("sum")
    unnamed = frame["weighted"] - totals["age"]  # never put in a column
    score = unnamed * (frame["sex"] == "f")
    return tracker, frame, totals, unnamed, score


def test_a_values_lineage_names_fields_after_the_columns_they_were_put_in(pipeline):
    tracker, frame, _, unnamed, score = pipeline
    dag = corvane.get_dag_for_series(score, 1)
    before = dag.to_dict()
    fields = _fields(dag.to_openlineage(NAMESPACE, "credit"))
    assert fields["ratio"] == [("loans", "age"), ("loans", "income")]
    assert fields["weighted"] == [("loans", "age"), ("loans", "income")]
    assert fields["age"] == [("loans", "age")]  # the column of the group totals it was selected from
    # values never placed in a column keep the operation's name, and nodes are as logged
    own = {f"{n['operation']}_{key}" for key, n in before["nodes"].items() if n["type"] != "SOURCE"}
    assert {name for name in fields if name not in ("ratio", "weighted", "age")} <= own
    assert f"sub_{int(unnamed._node_ids[1])}" in fields
    assert dag.to_dict() == before
    assert all(n["column"] is None for n in before["nodes"].values() if n["type"] != "SOURCE")


def test_an_assignment_names_a_run_a_selection_had_named(pipeline):
    from corvane._column_labels import labels_of

    tracker, frame, totals, _, _ = pipeline
    ids = [int(i) for i in totals["income"]._node_ids]
    assert set(labels_of(tracker, ids).values()) == {"income"}
    frame["income_total"] = totals["income"]
    frame["again"] = totals["income"]  # the first assignment's name stays
    assert set(labels_of(tracker, ids).values()) == {"income_total"}


def test_a_stored_runs_export_names_its_intermediate_fields(pipeline, tmp_path, capsys):
    import hashlib
    import json

    from corvane.cli import main as cli_main
    from corvane.runs import run_openlineage, save_run

    tracker, frame, _, _, score = pipeline
    with SQLiteStorage(tmp_path / "runs.db") as storage:
        pid = save_run(storage, tracker, outputs={"score": score}, source_df=frame)
        event = run_openlineage(storage, pid, namespace=NAMESPACE)
    # the command gives the same event from the file, which it only reads
    before = hashlib.sha256((tmp_path / "runs.db").read_bytes()).hexdigest()
    capsys.readouterr()
    assert (
        cli_main(
            ["export", str(pid), "--db", str(tmp_path / "runs.db"), "--format", "openlineage", "--namespace", NAMESPACE]
        )
        == 0
    )
    assert json.loads(capsys.readouterr().out) == event
    assert hashlib.sha256((tmp_path / "runs.db").read_bytes()).hexdigest() == before
    fields = _fields(event)
    assert {"ratio", "weighted", "score"} <= set(fields)
    assert fields["score"] == [("loans", "age"), ("loans", "income"), ("loans", "sex")]
    types = {f["name"]: f.get("type") for f in event["outputs"][0]["facets"]["schema"]["fields"]}
    assert types["score"] == "double"
    protection = event["outputs"][0]["facets"]["corvaneProtection"]["fields"]
    assert protection["score"]["protectedSources"] == ["loans.sex"] and not protection["ratio"]["tainted"]


def test_column_names_are_kept_per_run_and_bounded(monkeypatch):
    from corvane import _column_labels as labels

    tracker = DAGTracker()
    monkeypatch.setattr(labels, "MAX_RUNS", 8)
    for i in range(20):
        labels.note_interval(tracker, 10 * i, 10 * i + 9, f"c{i}")
    kept = labels.labels_of(tracker, range(200))
    assert len({*kept.values()}) <= 8 and kept[199] == "c19" and 0 not in kept
    # a column whose ids are shuffled across many runs is left unnamed rather than scanned forever
    monkeypatch.setattr(labels, "MAX_PIECES", 4)
    labels.note(tracker, "shuffled", pd.Series(range(1000, 1020))[::-1].to_numpy())
    assert labels.labels_of(tracker, range(1000, 1020)) == {}
