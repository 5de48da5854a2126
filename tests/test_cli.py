"""The corvane command: runs, report, export, serve; clear errors instead of tracebacks."""

import json
import socket
import subprocess
import sys
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import corvane
from corvane.cli import main
from support.child import child_env


@pytest.fixture
def db(tmp_path):
    df = pd.DataFrame({"amount": [900.0, 2000.0, 1500.0], "duration": [6, 12, 24], "age": [23, 45, 31]})
    tracker = corvane.DAGTracker(pipeline_name="cli-run")
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
    frame["monthly"] = frame["amount"] / frame["duration"]
    frame["experience"] = frame["age"] + frame["duration"]
    lineage = corvane.get_dag_for_series(frame["experience"], row_index=1)
    path = tmp_path / "runs.db"
    run = corvane.save_run(str(path), tracker, risk=corvane.risk_report(frame), lineage=lineage,
                           lineage_caption="experience of row 1")
    return path, run, lineage


def test_runs_lists_the_stored_runs(db, capsys):
    path, run, _ = db
    assert main(["runs", "--db", str(path)]) == 0
    out = capsys.readouterr().out
    assert "cli-run" in out and "completed" in out and out.splitlines()[1].split()[0] == str(run)


def test_report_writes_the_html_of_a_run(db, tmp_path, capsys):
    path, run, _ = db
    target = tmp_path / "report.html"
    assert main(["report", str(run), "--db", str(path), "-o", str(target)]) == 0
    page = target.read_text()
    assert "<svg" in page and "experience of row 1" in page and 'id="risk"' in page


@pytest.mark.parametrize("fmt", ["json", "dot", "svg"])
def test_export_formats(db, capsys, fmt):
    path, run, lineage = db
    assert main(["export", str(run), "--db", str(path), "--format", fmt]) == 0
    out = capsys.readouterr().out
    with corvane.SQLiteStorage(path) as storage:
        stored_nodes = storage.get_nodes(run)
    if fmt == "json":
        data = json.loads(out)
        assert [n["fingerprint"] for n in data["nodes"]] == [n["fingerprint"] for n in stored_nodes]
    elif fmt == "dot":
        assert out.startswith('digraph "run_') and out.count("->") == len(storage.get_edges(run)["resolved"])
    else:
        root = ET.fromstring(out)
        assert len([g for g in root.iter("{http://www.w3.org/2000/svg}g")]) == len(stored_nodes)


def test_export_lineage_of_the_flagged_value(db, capsys):
    path, run, lineage = db
    assert main(["export", str(run), "--db", str(path), "--format", "json", "--lineage"]) == 0
    assert json.loads(capsys.readouterr().out)["root_id"] == lineage.root_id


@pytest.mark.parametrize(
    "argv,message",
    [
        (["runs", "--db", "{missing}"], "no database at"),
        (["runs", "--db", "{notdb}"], "file is not a database"),
        (["report", "99", "--db", "{db}"], "no run 99 in"),
        (["export", "99", "--db", "{db}"], "no run 99 in"),
        (["report", "{run}", "--db", "{db}", "-o", "{tmp}/no/such/dir/r.html"], "cannot write"),
    ],
    ids=["missing-db", "not-a-db", "report-unknown-run", "export-unknown-run", "unwritable-output"],
)
def test_errors_are_one_line_and_status_1(db, tmp_path, capsys, argv, message):
    path, run, _ = db
    (tmp_path / "notes.txt").write_text("not a database\n" * 100)
    fill = {"missing": str(tmp_path / "absent.db"), "db": str(path), "run": str(run), "tmp": str(tmp_path),
            "notdb": str(tmp_path / "notes.txt")}
    assert main([a.format(**fill) for a in argv]) == 1
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "absent.db").exists()  # a missing database is not created


def test_serve_on_a_taken_port_says_so(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        done = subprocess.run(
            [sys.executable, "-m", "corvane.cli", "serve", "--db", str(tmp_path / "s.db"), "--port", str(port),
             "--api-key", "k", "--quiet"],
            capture_output=True, text=True, timeout=60, env=child_env(),
        )
    assert done.returncode == 1
    assert "port is already in use" in done.stderr and "Traceback" not in done.stderr
