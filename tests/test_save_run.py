"""save_run stores a run whole or leaves it visibly incomplete, on every storage it accepts."""

import sqlite3

import pandas as pd

import pytest

import corvane
from corvane.utilities.persistence import HostedStorage, PersistenceIncompleteError, SQLiteStorage
from support.runs import small_run


@pytest.fixture
def run():
    df, tracker, frame, lineage = small_run("whole-run")
    kwargs = {
        "risk": corvane.risk_report(frame),
        "lineage": lineage,
        "lineage_caption": "experience of row 1",
        "outputs": {"monthly": frame["monthly"]},
        "source_df": df,
    }
    return tracker, kwargs


class _FailingCall:
    """A storage whose ``method`` raises as a failing disk or lock would."""

    def __init__(self, storage, method):
        self._storage, self._method = storage, method

    def __getattr__(self, name):
        if name == self._method:

            def fail(*args, **kwargs):
                raise sqlite3.OperationalError("disk I/O error")

            return fail
        return getattr(self._storage, name)


# Each storage call of a run, the part it belongs to, and the service path that carries it.
CALLS = [
    ("create_pipeline", None, "POST", "/v1/pipelines"),
    ("register_source", "graph", "POST", "/v1/storage/sources"),
    ("store_nodes", "graph", "POST", "/v1/storage/nodes*"),
    ("get_fingerprint_node_map", "graph", "GET", "/v1/storage/pipelines/*"),
    ("store_edges_resolved", "graph", "POST", "/v1/storage/edges/resolved"),
    ("store_results", "results", "POST", "/v1/storage/results"),
    ("store_dashboard_document", "report", "POST", "/v1/dashboard/sync"),
    ("complete_pipeline", "completion", "PATCH", "/v1/pipelines/*"),
]
MISSING = {
    None: None,
    "graph": "graph, results, report",
    "results": "results, report",
    "report": "report",
    "completion": None,
}


def _assert_no_completed_run_lacks_a_part(reader):
    for pipeline in reader.list_pipelines():
        pid, counts = pipeline["pipeline_id"], pipeline["counts"]
        whole = (
            counts["nodes"] > 0
            and counts["edges"] > 0
            and counts["results"] > 0
            and len(reader.get_dashboard_documents(pid)) == 1
        )
        assert pipeline["status"] != "completed" or whole, pipeline


def _check_failed_save(storage, reader, tracker, kwargs, part):
    with pytest.raises(PersistenceIncompleteError) as caught:
        corvane.save_run(storage, tracker, **kwargs)
    error = caught.value
    if part is None:
        assert "nothing stored" in str(error) and error.pipeline_id is None
        assert reader.list_pipelines() == []
    else:
        assert error.pipeline_id == reader.list_pipelines()[0]["pipeline_id"]
        if MISSING[part]:
            assert f"{MISSING[part]} not stored" in str(error)
        else:
            assert "could not be marked completed" in str(error)
        assert reader.get_pipeline(error.pipeline_id)["status"] != "completed"
    _assert_no_completed_run_lacks_a_part(reader)
    return error


@pytest.mark.parametrize("method,part", [(m, p) for m, p, _, _ in CALLS], ids=[c[0] for c in CALLS])
def test_sqlite_run_is_never_completed_with_a_part_missing(tmp_path, run, method, part):
    tracker, kwargs = run
    with SQLiteStorage(tmp_path / "runs.db") as storage:
        _check_failed_save(_FailingCall(storage, method), storage, tracker, kwargs, part)
        pipeline = storage.list_pipelines()[:1]
        if MISSING[part]:  # the run says what it lacks
            assert pipeline[0]["status"] == f"incomplete: {MISSING[part]} missing"
        # the same storage, once healthy, takes the whole run
        pid = corvane.save_run(storage, tracker, **kwargs)
        assert storage.get_pipeline(pid)["status"] == "completed"
        _assert_no_completed_run_lacks_a_part(storage)


@pytest.mark.parametrize("method,part,verb,path", CALLS, ids=[c[0] for c in CALLS])
def test_hosted_run_is_never_completed_with_a_part_missing(reference_service, run, method, part, verb, path):
    svc = reference_service
    tracker, kwargs = run
    storage = HostedStorage(svc.base_url, svc.api_key)
    svc.inject_fault(verb, path, status=503, times=1)
    error = _check_failed_save(storage, svc.storage, tracker, kwargs, part)
    if MISSING[part] and error.pipeline_id is not None:
        assert storage.get_pipeline(error.pipeline_id)["status"] == f"incomplete: {MISSING[part]} missing"
    pid = corvane.save_run(storage, tracker, **kwargs)
    _assert_no_completed_run_lacks_a_part(svc.storage)
    stored = corvane.load_run(storage, pid)  # read back through the same client
    assert stored["pipeline"]["status"] == "completed"
    assert stored["report"]["lineage"]["caption"] == "experience of row 1"
    assert stored["report"]["fairness"]["protected_attributes"] == ["applicants.age"]
    storage.disconnect()


def test_arguments_are_checked_before_anything_is_stored(tmp_path, run):
    tracker, kwargs = run
    with SQLiteStorage(tmp_path / "runs.db") as storage:
        with pytest.raises(KeyError):
            corvane.save_run(storage, tracker, **kwargs, fairness={"no": "verdict"})
        assert storage.list_pipelines() == []


# -- the rows section: retention and source rows of the outputs --------------------------------


def _screened(max_steps=None):
    """A run whose screening filter keeps one of four under-25s and every older applicant."""
    import pandas as pd

    frame = pd.DataFrame(
        {
            "income": [500.0, 1500.0, 600.0, 2500.0, 700.0, 3000.0, 1200.0, 1800.0],
            "band": ["under 25", "25+", "under 25", "25+", "under 25", "25+", "under 25", "25+"],
        },
        index=[f"a{i}" for i in range(8)],
    )
    tracker = corvane.DAGTracker(pipeline_name="screening")
    if max_steps is not None:
        corvane.rows.set_row_identity(tracker, max_steps=max_steps)
    tracked = corvane.wrap_dataframe_dag(frame, tracker, "applicants", protected=["band"])
    kept = tracked[tracked["income"] > 1000].sort_values("income")
    kept["score"] = kept["income"] / 100
    return tracker, kept


def test_save_run_stores_retention_and_source_rows(tmp_path):
    storage = SQLiteStorage(str(tmp_path / "runs.db"))
    _check_rows_section(storage, storage)


def test_hosted_save_run_stores_retention_and_source_rows(reference_service):
    svc = reference_service
    _check_rows_section(HostedStorage(svc.base_url, svc.api_key), svc.storage)


def _check_rows_section(storage, reader):
    """One storage code path: what save_run wrote is what the report and the pages read."""
    from corvane.runs import load_run, run_report_html, stored_retention

    tracker, kept = _screened()
    lineage = corvane.get_dag_for_series(kept["score"], 0)
    pid = corvane.save_run(storage, tracker, lineage=lineage, outputs={"score": kept["score"]})
    report = load_run(reader, pid)["report"]
    want = corvane.retention(kept["score"])
    got = stored_retention(report)
    columns = ["step", "label", "attribute", "group", "rows_in", "rows_out", "flagged"]
    pd.testing.assert_frame_equal(got[columns], pd.DataFrame(want[columns]), check_dtype=False)
    assert got["flagged"].any()
    assert report["rows"]["source_rows"] == {"applicants": list(corvane.source_rows(kept)["applicants"])}
    assert report["lineage"]["dag"]["source_rows"] == {"applicants": "a6"}
    page = run_report_html(reader, pid)
    assert "Where the groups changed" in page and "mask on income" in page and 'class="flagged"' in page


def test_rows_section_bounds_and_refusals(tmp_path, monkeypatch, capsys):
    from corvane import runs

    db = tmp_path / "runs.db"
    # past the bound on stored labels: the retention table only, with the count left out
    monkeypatch.setattr(runs, "SOURCE_ROWS_STORED_MAX", 3)
    tracker, kept = _screened()
    pid = corvane.save_run(str(db), tracker, outputs={"score": kept["score"]})
    section = runs.load_run(SQLiteStorage(str(db)), pid)["report"]["rows"]
    assert section["source_rows_omitted"] == 5 and "source_rows" not in section and section["retention"]
    # a journal that dropped the filter's step says why there is no table, never a partial one
    tracker, kept = _screened(max_steps=1)
    pid = corvane.save_run(str(db), tracker, outputs={"score": kept["score"]})
    report = runs.load_run(SQLiteStorage(str(db)), pid)["report"]
    assert "dropped" in report["rows"]["retention_error"] and runs.stored_retention(report) is None
    # row identity off: no section; a stored table without the columns the chart reads is not drawn
    tracker = corvane.DAGTracker(pipeline_name="plain")
    corvane.rows.set_row_identity(tracker, False)
    frame = corvane.wrap_dataframe_dag(pd.DataFrame({"x": [1.0, 2.0]}), tracker, "t")
    pid = corvane.save_run(str(db), tracker, outputs={"x": frame["x"]})
    assert "rows" not in runs.load_run(SQLiteStorage(str(db)), pid)["report"]
    assert runs.stored_retention({"rows": {"retention": [{"step": 1, "group": "<b>"}]}}) is None
    # `corvane runs` says the same of each run, newest first
    from corvane.cli import main

    capsys.readouterr()
    assert main(["runs", "--db", str(db)]) == 0
    groups = [line.split("  ")[-1] for line in capsys.readouterr().out.splitlines()[1:]]
    assert groups == ["-", "no table (see the report)", "1 step flagged: mask on income"]
    assert runs.stored_retention({"rows": {"retention": "not a list"}}) is None


def test_cli_export_of_a_stored_lineage_names_its_rows(tmp_path, capsys):
    from corvane.cli import main

    tracker, kept = _screened()
    db = tmp_path / "runs.db"
    pid = corvane.save_run(
        str(db), tracker, lineage=corvane.get_dag_for_series(kept["score"], 1), outputs={"score": kept["score"]}
    )
    capsys.readouterr()
    assert main(["export", str(pid), "--db", str(db), "--format", "dot", "--lineage"]) == 0
    assert "applicants row a1" in capsys.readouterr().out
