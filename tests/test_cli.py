"""The corvane command: runs, report, export, serve; clear errors instead of tracebacks."""

import json
import secrets
import socket
import subprocess
import sys
import xml.etree.ElementTree as ET

import pandas as pd
import pytest

import corvane
from corvane.cli import main
from support.child import child_env
from support.runs import small_run


@pytest.fixture
def db(tmp_path):
    _, tracker, frame, lineage = small_run("cli-run")
    path = tmp_path / "runs.db"
    run = corvane.save_run(
        str(path), tracker, risk=corvane.risk_report(frame), lineage=lineage, lineage_caption="experience of row 1"
    )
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
        assert len(list(root.iter("{http://www.w3.org/2000/svg}g"))) == len(stored_nodes)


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
    fill = {
        "missing": str(tmp_path / "absent.db"),
        "db": str(path),
        "run": str(run),
        "tmp": str(tmp_path),
        "notdb": str(tmp_path / "notes.txt"),
    }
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
            [
                sys.executable,
                "-m",
                "corvane.cli",
                "serve",
                "--db",
                str(tmp_path / "s.db"),
                "--port",
                str(port),
                # "=": a random key may start with "-"
                f"--api-key={secrets.token_urlsafe(32)}",
                "--quiet",
            ],
            capture_output=True,
            text=True,
            timeout=60,
            env=child_env(),
        )
    assert done.returncode == 1
    assert "port is already in use" in done.stderr and "Traceback" not in done.stderr


# -- read-only commands, databases by URL, usage -----------------------------------------------------


def _sha(path):
    import hashlib

    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("command", [["runs"], ["report", "1"], ["export", "1"]], ids=lambda c: c[0])
def test_read_commands_refuse_a_foreign_database_and_leave_it_as_it_was(tmp_path, capsys, command):
    import sqlite3

    other = tmp_path / "other.db"
    with sqlite3.connect(other) as conn:
        conn.execute("CREATE TABLE invoices (id INTEGER PRIMARY KEY, amount REAL)")
        conn.execute("INSERT INTO invoices (amount) VALUES (12.5)")
    conn.close()
    before, files = _sha(other), sorted(p.name for p in tmp_path.iterdir())
    assert main([*command, "--db", str(other)]) == 1
    err = capsys.readouterr().err
    assert "is not a corvane database" in err and len(err.strip().splitlines()) == 1
    assert _sha(other) == before and sorted(p.name for p in tmp_path.iterdir()) == files


def test_read_commands_do_not_write_a_corvane_database(db, tmp_path, capsys):
    path, run, _ = db
    before = _sha(path)
    for argv in (["runs"], ["report", str(run), "-o", str(tmp_path / "r.html")], ["export", str(run)]):
        assert main([*argv, "--db", str(path)]) == 0
    assert _sha(path) == before


def test_read_commands_take_a_postgresql_url(postgres_url, capsys):
    from corvane.service.store import SQLStore

    df = pd.DataFrame({"amount": [900.0, 2000.0], "age": [23, 45]})
    tracker = corvane.DAGTracker(pipeline_name="pg-run")
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
    frame["score"] = frame["amount"] / frame["age"]
    with SQLStore(postgres_url) as store:
        run = corvane.save_run(store, tracker, risk=corvane.risk_report(frame))
    assert main(["runs", "--db", postgres_url]) == 0
    assert "pg-run" in capsys.readouterr().out
    assert main(["export", str(run), "--db", postgres_url, "--format", "dot"]) == 0
    assert capsys.readouterr().out.startswith(f'digraph "run_{run}"')
    assert main(["report", "99", "--db", postgres_url]) == 1
    assert "no run 99" in capsys.readouterr().err


def test_a_foreign_postgresql_database_is_refused_and_not_written(postgres_server, capsys):
    import sqlalchemy as sa

    url = postgres_server.create_database()
    assert main(["runs", "--db", url]) == 1
    assert "is not a corvane database" in capsys.readouterr().err
    engine = sa.create_engine(url.replace("postgresql://", "postgresql+psycopg://"))
    try:
        assert sa.inspect(engine).get_table_names() == []
    finally:
        engine.dispose()


@pytest.mark.parametrize(
    "argv,status,stream,text",
    [
        (["--version"], 0, "out", f"corvane {corvane.__version__}"),
        (["runs", "--db", "x.db", "--limit", "0"], 2, "err", "--limit: must be at least 1, got 0"),
        (["runs", "--db", "x.db", "--limit", "many"], 2, "err", "expected a whole number"),
    ],
    ids=["version", "limit-0", "limit-text"],
)
def test_version_and_usage_errors(capsys, argv, status, stream, text):
    with pytest.raises(SystemExit) as leaving:
        main(argv)
    assert leaving.value.code == status
    assert text in getattr(capsys.readouterr(), stream)


def test_serve_without_the_service_extra_names_it(tmp_path):
    hide = "import sys; sys.modules['sqlalchemy'] = None; from corvane.cli import main; sys.exit(main(sys.argv[1:]))"
    done = subprocess.run(
        [sys.executable, "-c", hide, "serve", "--db", str(tmp_path / "s.db")],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(),
    )
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert "pip install 'corvane[service]'" in done.stderr and "sqlalchemy" in done.stderr
    assert not (tmp_path / "s.db").exists()
