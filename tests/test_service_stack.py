"""The service's storage on both back-ends, several service processes on one
PostgreSQL database, the pages people use, and the OpenLineage export."""

from __future__ import annotations

import http.client
import json
import re
import secrets
import subprocess
import sys
import threading
from urllib.parse import urlencode, urlsplit

import pytest

from corvane.service.store import SQLStore
from corvane.utilities.orvex32_dag import DAGTracker
from corvane.utilities.persistence.sqlite import SCHEMA_VERSION
from corvane.utilities.persistence import SQLiteStorage
from corvane.utilities.persistence.storage import StoredNode, StoredRowValue
from support.child import child_env, post_json
from support.records import source_node_body


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path):
    """A fresh database: a SQLite file path or a PostgreSQL URL."""
    if request.param == "postgresql":
        return request.getfixturevalue("postgres_url")
    return str(tmp_path / "store.db")


def node(fp, pid, **kw):
    return StoredNode(fingerprint=fp, pipeline_id=pid, node_type="SOURCE", **kw)


def value(pid, row):
    return StoredRowValue(pipeline_id=pid, row_index=row, fingerprint=1, node_operation="x", value=float(row))


# -- storage ---------------------------------------------------------------------------------------


def test_stores_started_together_migrate_once_and_share_keys(db):
    stores = [SQLStore(db) for _ in range(4)]
    errors = []

    def connect(store):
        try:
            store.connect()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=connect, args=(s,)) for s in stores]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == []
    a, b = stores[:2]
    assert a.schema_version() == b.schema_version() == SCHEMA_VERSION
    pid = a.create_pipeline("run", idempotency_key="create-1")
    assert b.create_pipeline("run", idempotency_key="create-1") == pid  # a retry reaching the other process
    assert [p["pipeline_id"] for p in b.list_pipelines()] == [pid]
    for store in stores:
        store.disconnect()


def test_concurrent_writers_of_one_pipeline_lose_and_duplicate_nothing(db):
    """Writers on separate connections, overlapping nodes and retried value batches:
    every node once (first record kept, gaps filled), every batch once."""
    first = SQLStore(db)
    pid = first.create_pipeline("shared")
    writers = [SQLStore(db) for _ in range(4)]
    errors = []

    def work(w, store):
        try:
            for batch in range(6):
                fps = range(batch * 50, batch * 50 + 80)  # overlaps the next batch and the other writers
                store.store_nodes([node(fp, pid, entity_hash=w + 1) for fp in fps] + [node(fps[0], pid)])
                key = f"values-{batch}"  # every writer sends the same batch: a retry to another process
                store.store_row_values([value(pid, batch * 10 + i) for i in range(10)], idempotency_key=key)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(w, s)) for w, s in enumerate(writers)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == []
    nodes = first.get_nodes(pid)
    assert sorted(n["fingerprint"] for n in nodes) == list(range(330))
    assert all(n["entity_hash"] in (1, 2, 3, 4) for n in nodes)
    assert sorted(v["row_index"] for v in first.get_row_values(pid)) == list(range(60))
    for store in [first, *writers]:
        store.disconnect()


def test_sqlite_files_are_shared_with_the_embedded_storage(tmp_path):
    path = tmp_path / "shared.db"
    with SQLiteStorage(path) as embedded:
        pid = embedded.create_pipeline("made-by-embedded")
        embedded.store_nodes([node(7, pid, metadata={"a": 1})])
    with SQLStore(str(path)) as store:
        assert store.get_nodes(pid)[0]["metadata"] == {"a": 1}
        other = store.create_pipeline("made-by-service")
        store.store_results(other, [("r", "o", 1, 0.5, None)])
    with SQLiteStorage(path) as embedded:
        assert embedded.get_results(other) == [
            {"row_key": "r", "output_name": "o", "fingerprint": 1, "output_value": 0.5, "input_hash": None}
        ]


@pytest.mark.parametrize("bad", ["sqlite-ish://x", "mysql://u@h/d"])
def test_unsupported_database_urls_are_refused(bad):
    with pytest.raises(ValueError, match="unsupported database URL"):
        SQLStore(bad)


# -- several service processes on one PostgreSQL database -------------------------------------------


def _start(db_url, key):
    proc = subprocess.Popen(
        # "=": a random key may start with "-"
        [sys.executable, "-m", "corvane.service", "--db", db_url, "--port", "0", f"--api-key={key}", "--quiet"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    line = proc.stdout.readline()
    if "listening on" not in line:
        proc.kill()
        raise AssertionError(proc.communicate(timeout=10)[1])
    return proc, line.rsplit(" ", 1)[1].strip()


def _post(base, key, path, body, idem=None):
    url = urlsplit(base)
    status, answer = post_json(url.hostname, url.port, key, path, body, idem)
    return status, json.loads(answer)


def test_two_service_processes_on_one_database_serve_one_run(postgres_url):
    key = secrets.token_urlsafe(32)
    procs = [_start(postgres_url, key) for _ in range(2)]
    try:
        (_, a), (_, b) = procs
        status, created = _post(a, key, "/v1/pipelines", {"pipeline_name": "team-run"}, idem="run-1")
        assert status == 201
        assert _post(b, key, "/v1/pipelines", {"pipeline_name": "team-run"}, idem="run-1")[1] == created
        pid = created["pipeline_id"]
        answers = []

        def send(batch, base):
            nodes = {"nodes": [{"fingerprint": batch * 20 + i, "pipeline_id": pid} for i in range(25)]}
            values = {
                "values": [
                    {"pipeline_id": pid, "row_index": batch * 20 + i, "fingerprint": 1, "node_operation": "x"}
                    for i in range(20)
                ]
            }
            answers.append(_post(base, key, "/v1/storage/nodes", nodes, idem=f"n{batch}")[0])
            answers.append(_post(base, key, "/v1/storage/values", values, idem=f"v{batch}")[0])

        # every batch goes to both processes at once, as a client retrying on the other address would
        threads = [threading.Thread(target=send, args=(n, base)) for n in range(10) for base in (a, b)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        assert answers == [200] * 40
        with SQLStore(postgres_url) as store:
            assert sorted(store.get_fingerprint_node_map(pid)) == list(range(205))
            assert sorted(v["row_index"] for v in store.get_row_values(pid)) == list(range(200))
    finally:
        for proc, _ in procs:
            proc.terminate()
            _, err = proc.communicate(timeout=20)
            assert proc.returncode == 0 and "Traceback" not in err, err


def test_writers_inserting_overlapping_nodes_in_opposite_orders_all_succeed(reference_service):
    """Opposite orders make PostgreSQL end one of two waiting transactions; the
    service runs that call again instead of answering 500."""
    svc = reference_service
    pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": "orders"})[1]["pipeline_id"]
    statuses = []

    def writer(w):
        for batch in range(8):
            fps = list(range(200))
            if (w + batch) % 2:
                fps.reverse()
            nodes = [{"fingerprint": fp, "pipeline_id": pid, "entity_hash": w} for fp in fps]
            statuses.append(svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})[0])

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert statuses == [200] * 48
    assert sorted(svc.storage.get_fingerprint_node_map(pid)) == list(range(200))


def test_text_postgresql_cannot_hold_is_a_clear_400(reference_service):
    svc = reference_service
    status, answer = svc.call("POST", "/v1/pipelines", {"pipeline_name": "nul\u0000name"})
    if str(svc.db_path).startswith("postgresql://"):
        assert status == 400 and "NUL" in answer["error"]
        assert svc.call("GET", "/v1/pipelines")[1] == {"pipelines": []}
    else:
        assert status == 201


# -- pages ------------------------------------------------------------------------------------------


def raw(svc, method, path, body=None, headers=None):
    """One request without following redirects: (status, headers, text)."""
    url = urlsplit(svc.base_url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    try:
        conn.request(method, path, body, headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def sign_in(svc, key=None, origin=None):
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "text/html"}
    if origin:
        headers["Origin"] = origin
    return raw(svc, "POST", "/signin", urlencode({"api_key": svc.api_key if key is None else key}), headers)


def session_cookie(headers):
    match = re.match(r"corvane_session=([^;]+)", headers["Set-Cookie"])
    return "corvane_session=" + match.group(1)


def test_a_person_signs_in_browses_and_signs_out(reference_service):
    svc = reference_service
    status, headers, _ = raw(svc, "GET", "/", headers={"Accept": "text/html"})
    assert status == 303 and headers["Location"] == "/signin"
    status, _, page = raw(svc, "GET", "/signin")
    assert status == 200 and 'type="password"' in page
    status, _, page = sign_in(svc, key="not-the-key")
    assert status == 401 and "That API key is not valid." in page and "not-the-key" not in page
    assert sign_in(svc, origin="http://evil.example")[0] == 403
    status, headers, page = sign_in(svc, origin=svc.base_url)
    assert status == 303 and headers["Location"] == "/"
    set_cookie = headers["Set-Cookie"]
    assert "HttpOnly" in set_cookie and "SameSite=strict" in set_cookie.replace("Strict", "strict")
    assert svc.api_key not in set_cookie + page + headers["Location"]
    cookie = {"Cookie": session_cookie(headers), "Accept": "text/html"}
    status, _, page = raw(svc, "GET", "/", headers=cookie)
    assert status == 200 and "No pipelines yet." in page and svc.api_key not in page
    # the cookie opens pages only, never the API
    assert raw(svc, "GET", "/v1/pipelines", headers=cookie)[0] == 401
    csrf = re.search(r'name="csrf" value="([^"]+)"', page).group(1)
    assert raw(svc, "POST", "/signout", urlencode({"csrf": "forged"}), cookie)[0] == 403
    status, headers, _ = raw(svc, "POST", "/signout", urlencode({"csrf": csrf}), cookie)
    assert status == 303 and headers["Location"] == "/signin" and "Max-Age=0" in headers["Set-Cookie"]
    assert raw(svc, "GET", "/", headers=cookie)[0] == 303  # the old cookie no longer works


@pytest.mark.parametrize("cookie", ["corvane_session=1.2.3", "corvane_session=9999999999.abc.0000", "corvane_session="])
def test_forged_sessions_open_nothing(reference_service, cookie):
    assert raw(reference_service, "GET", "/runs/1", headers={"Cookie": cookie})[0] == 401


def _dashboard(pid, report=None):
    fairness = {"model_id": "m", "has_disparate_impact": True, "protected_attributes": ["loans.<b>sex</b>"]}
    if report is not None:
        fairness["report"] = report
    return {"pipeline": {"provenance_pipeline_id": pid}, "model": {"model_id": "m"}, "fairness": fairness}


MEASURED = {
    "by_group": [
        {
            "attribute": "sex",
            "group": "f",
            "count": 40,
            "selection_rate": 0.3,
            "selection_rate_low": 0.2,
            "selection_rate_high": 0.4,
        },
        {"attribute": "sex", "group": "<b>m</b>", "count": 60, "selection_rate": 0.6},
    ],
    "summary": [
        {
            "attribute": "sex",
            "disparate_impact_ratio": 0.5,
            "four_fifths_rule": "fail",
            "demographic_parity_difference": 0.3,
            "disparate_impact_ratio_low": 0.25,
            "disparate_impact_ratio_high": 0.8,
        }
    ],
}


def test_run_page_escapes_names_pages_tables_and_claims_only_what_was_measured(reference_service):
    svc = reference_service
    hostile = "<script>alert(1)</script>"
    pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": hostile})[1]["pipeline_id"]
    nodes = [
        {
            "fingerprint": 1,
            "pipeline_id": pid,
            "node_type": "SOURCE",
            "table_name": "<script>",
            "column_name": "sex",
            "is_protected": True,
        },
        {"fingerprint": 2, "pipeline_id": pid, "node_type": "BINARY", "operation": "add"},
    ]
    svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})
    ids = dict(svc.call("GET", f"/v1/storage/pipelines/{pid}/fingerprint-map")[1]["entries"])
    svc.call("POST", "/v1/storage/edges/resolved", {"edges": [[ids[1], ids[2], 0]]})
    svc.call(
        "POST",
        "/v1/values",
        [
            {"pipeline_id": pid, "row_index": i, "fingerprint": 2, "node_operation": "add", "value": i}
            for i in range(120)
        ],
    )
    svc.call("POST", "/v1/dashboard/sync", _dashboard(pid))

    status, _, page = raw(svc, "GET", f"/runs/{pid}", headers={"Authorization": "Bearer " + svc.api_key})
    assert status == 200
    assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "No fairness metrics were measured" in page and "four-fifths rule fails" not in page
    assert page.count("<tr><td>", page.index('id="values"')) >= 50 and "values_page=1" in page
    _, _, second = raw(svc, "GET", f"/runs/{pid}?values_page=2", headers={"Authorization": "Bearer " + svc.api_key})
    assert "values_page=1" in second and "values_page=3" not in second
    _, _, runs = raw(svc, "GET", "/?sort=name&order=asc", headers={"Authorization": "Bearer " + svc.api_key})
    assert "disparate impact not measured" in runs and "loans.&lt;b&gt;sex&lt;/b&gt;" in runs

    status, headers, svg = raw(
        svc, "GET", f"/runs/{pid}/lineage.svg", headers={"Authorization": "Bearer " + svc.api_key}
    )
    assert status == 200 and headers["Content-Type"].startswith("image/svg+xml") and "<svg" in svg
    assert "<script>" not in svg

    svc.call("POST", "/v1/dashboard/sync", _dashboard(pid, MEASURED))
    _, _, page = raw(svc, "GET", f"/runs/{pid}", headers={"Authorization": "Bearer " + svc.api_key})
    assert (
        "the four-fifths rule fails for sex" in page and "0.500 (0.250-0.800)" in page and "0.300 (0.200-0.400)" in page
    )
    # One bar per group, an interval where the report has one, the group names escaped in the chart too.
    chart = page[page.index('<svg xmlns="http://www.w3.org/2000/svg" class="selection-rates"') :]
    chart = chart[: chart.index("</svg>")]
    assert chart.count('class="bar"') == 2 and chart.count('class="interval"') == 1
    assert "<b>" not in page and "&lt;b&gt;m&lt;/b&gt;" in chart
    assert raw(svc, "GET", f"/runs/{pid + 1}", headers={"Authorization": "Bearer " + svc.api_key})[0] == 404


# -- OpenLineage --------------------------------------------------------------------------------------


def _validated(event):
    """The event rebuilt through openlineage-python's own model (its validators run), serialised back."""
    ol = pytest.importorskip("openlineage.client.event_v2", reason="openlineage-python is not installed")
    import attr
    from openlineage.client.facet_v2 import DatasetFacet, InputDatasetFacet, column_lineage_dataset, schema_dataset
    from openlineage.client.serde import Serde

    from corvane.lineage_events import PROTECTION_FACET_SCHEMA, SOURCE_ROWS_FACET_SCHEMA

    @attr.define
    class Protection(DatasetFacet):  # corvane's own facet, as a client declares a custom one
        fields: dict = attr.field(factory=dict)

        @staticmethod
        def _get_schema():
            return PROTECTION_FACET_SCHEMA

    def protection(facet):
        return Protection(fields=facet["fields"], producer=facet["_producer"])

    @attr.define
    class SourceRows(InputDatasetFacet):  # corvane's own input facet: the value's source rows
        rows: list = attr.field(factory=list)

        @staticmethod
        def _get_schema():
            return SOURCE_ROWS_FACET_SCHEMA

    def column_lineage(facet):
        return column_lineage_dataset.ColumnLineageDatasetFacet(
            fields={
                name: column_lineage_dataset.Fields(
                    inputFields=[
                        column_lineage_dataset.InputField(
                            namespace=f["namespace"],
                            name=f["name"],
                            field=f["field"],
                            transformations=[column_lineage_dataset.Transformation(**t) for t in f["transformations"]],
                        )
                        for f in spec["inputFields"]
                    ]
                )
                for name, spec in facet["fields"].items()
            },
            producer=facet["_producer"],
        )

    def schema(facet):
        return schema_dataset.SchemaDatasetFacet(
            fields=[
                schema_dataset.SchemaDatasetFacetFields(
                    name=f["name"], type=f.get("type"), description=f.get("description")
                )
                for f in facet["fields"]
            ],
            producer=facet["_producer"],
        )

    builders = {"schema": schema, "columnLineage": column_lineage, "corvaneProtection": protection}

    def dataset(kind, d):
        # the facets a dataset of the event carries, each rebuilt by the client's own class
        facets = {name: builders[name](facet) for name, facet in d["facets"].items() if name in builders}
        if kind is ol.InputDataset:
            own = {
                name: SourceRows(rows=facet["rows"], producer=facet["_producer"])
                for name, facet in d.get("inputFacets", {}).items()
                if name == "corvaneSourceRows"
            }
            return kind(namespace=d["namespace"], name=d["name"], facets=facets, inputFacets=own)
        return kind(namespace=d["namespace"], name=d["name"], facets=facets)

    rebuilt = ol.RunEvent(
        eventType=ol.RunState[event["eventType"]],
        eventTime=event["eventTime"],
        run=ol.Run(runId=event["run"]["runId"]),
        job=ol.Job(namespace=event["job"]["namespace"], name=event["job"]["name"]),
        producer=event["producer"],
        inputs=[dataset(ol.InputDataset, d) for d in event["inputs"]],
        outputs=[dataset(ol.OutputDataset, d) for d in event["outputs"]],
    )
    return json.loads(Serde.to_json(rebuilt))


def _fields(event):
    lineage = event["outputs"][0]["facets"]["columnLineage"]["fields"]
    return {
        name: sorted((f["name"], f["field"], f["transformations"][0]["description"]) for f in spec["inputFields"])
        for name, spec in lineage.items()
    }


def test_a_dag_exports_column_lineage():
    import pandas as pd

    import corvane

    tracker = corvane.DAGTracker()
    frame = corvane.wrap_dataframe_dag(
        pd.DataFrame({"age": [30, 40], "income": [1.0, 2.0], "sex": ["m", "f"]}), tracker, "loans", protected=["sex"]
    )
    ratio = frame["income"] / frame["age"]
    dag = corvane.get_dag_for_series(ratio + frame["income"], 0)
    event = dag.to_openlineage("corvane://test", "credit", run_id="0" * 8 + "-0000-4000-8000-" + "0" * 12)
    assert _validated(event) == event
    assert [d["name"] for d in event["inputs"]] == ["loans"]
    assert event["inputs"][0]["inputFacets"]["corvaneSourceRows"]["rows"] == [0]  # the value's own row
    fields = _fields(event)
    assert sorted(fields) == sorted(
        f"{n['operation']}_{n['id']}" for n in dag.to_dict()["nodes"].values() if n["type"] != "SOURCE"
    )
    assert ("loans", "age", "div -> add") in fields[max(fields, key=len)] or any(
        ("loans", "age", "div -> add") in v for v in fields.values()
    )
    with pytest.raises(ValueError, match="namespace"):
        dag.to_openlineage("", "credit")


class _LiteralTracker(DAGTracker):
    """Overrides one collaborator, which sends every operation down the per-call path."""

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)


@pytest.mark.parametrize("make_tracker", ["native", "literal"])
def test_a_tracked_frame_exports_its_columns_by_name_with_types(make_tracker):
    import numpy as np
    import pandas as pd

    import corvane
    from corvane.lineage_events import frame_to_openlineage

    tracker = corvane.DAGTracker() if make_tracker == "native" else _LiteralTracker()
    raw_frame = pd.DataFrame(
        {
            "age": [30, 40, 50],
            "income": [1.0, 2.0, 3.0],
            "sex": ["m", "f", "m"],
            "n": np.array([1, 2, 3], dtype="int32"),
        }
    )
    frame = corvane.wrap_dataframe_dag(raw_frame, tracker, "loans", protected=["sex"])
    frame["ratio"] = frame["income"] / frame["age"]
    frame["score"] = frame["ratio"] - frame["age"] * (frame["sex"] == "f")
    result = frame[["age", "ratio", "score", "n"]]
    event = result.to_openlineage("corvane://test", "credit", run_id="0" * 8 + "-0000-4000-8000-" + "0" * 12)
    assert _validated(event) == event
    fields = _fields(event)
    # named after the user's columns, never after the operations
    assert list(fields) == ["age", "ratio", "score", "n"]
    assert fields["ratio"] == [("loans", "age", "div"), ("loans", "income", "div")]
    assert [f for _, f, _ in fields["score"]] == ["age", "income", "sex"]
    output = event["outputs"][0]["facets"]
    assert [(f["name"], f["type"]) for f in output["schema"]["fields"]] == [
        ("age", "bigint"),
        ("ratio", "double"),
        ("score", "double"),
        ("n", "integer"),
    ]
    assert output["corvaneProtection"]["fields"]["score"] == {
        "protected": False,
        "tainted": True,
        "protectedSources": ["loans.sex"],
    }
    assert not output["corvaneProtection"]["fields"]["ratio"]["tainted"]
    # a source column passed through types its source field; the others stay untyped
    source_schema = {f["name"]: f.get("type") for f in event["inputs"][0]["facets"]["schema"]["fields"]}
    assert source_schema == {"age": "bigint", "income": None, "sex": None, "n": "integer"}
    # one Series: its name, or the operation when it has none
    assert list(_fields(frame["ratio"].to_openlineage("corvane://test", "credit"))) == ["ratio"]
    unnamed = (frame["income"] * frame["age"]).rename(None).to_openlineage("corvane://test", "credit")
    assert [name.split("_")[0] for name in _fields(unnamed)] == ["mul"]
    with pytest.raises(TypeError, match="DAG-tracked"):
        frame_to_openlineage(raw_frame, "corvane://test", "credit")


@pytest.mark.parametrize(
    "field_dtype, expected",
    [
        ("int8", "tinyint"),
        ("uint32", "bigint"),
        ("uint64", "decimal(20,0)"),
        ("Int64", "bigint"),
        ("float32", "float"),
        ("Float64", "double"),
        ("bool", "boolean"),
        ("boolean", "boolean"),
        ("datetime64[ns]", "timestamp"),
        ("datetime64[ns, UTC]", "timestamp with time zone"),
        ("timedelta64[ns]", "interval"),
        ("object", "string"),
        ("string", "string"),
        ("category", "string"),
    ],
)
def test_pandas_dtypes_map_to_schema_types(field_dtype, expected):
    from corvane.lineage_events import field_type

    assert field_type(field_dtype) == expected


def test_a_saved_run_exports_its_results_under_their_names(reference_service):
    import pandas as pd

    import corvane
    from corvane.runs import save_run
    from corvane.utilities.persistence import HostedStorage

    svc = reference_service
    tracker = corvane.DAGTracker(pipeline_name="credit")
    frame = corvane.wrap_dataframe_dag(
        pd.DataFrame({"age": [30, 40], "income": [1.0, 2.0], "sex": ["m", "f"]}), tracker, "loans", protected=["sex"]
    )
    ratio = frame["income"] / frame["age"]
    flagged = (frame["sex"] == "f") * frame["age"]
    pid = save_run(
        HostedStorage(svc.base_url, svc.api_key, None),
        tracker,
        outputs={"ratio": ratio, "flagged": flagged},
        source_df=frame,
    )
    status, event = svc.call("GET", f"/v1/pipelines/{pid}/openlineage?namespace=corvane%3A%2F%2Fteam")
    assert status == 200 and _validated(event) == event
    fields = _fields(event)
    assert fields["ratio"] == [("loans", "age", "div"), ("loans", "income", "div")]
    assert {f for _, f, _ in fields["flagged"]} == {"age", "sex"}
    types = {f["name"]: f.get("type") for f in event["outputs"][0]["facets"]["schema"]["fields"]}
    assert types["ratio"] == "double" and types["flagged"] == "bigint"
    assert event["outputs"][0]["facets"]["corvaneProtection"]["fields"]["flagged"]["protectedSources"] == ["loans.sex"]


def test_an_upload_run_reads_its_registered_sources(reference_service):
    np = pytest.importorskip("numpy")
    pd = pytest.importorskip("pandas")
    linear = pytest.importorskip("sklearn.linear_model")
    import corvane

    svc = reference_service
    rng = np.random.default_rng(5)
    frame = pd.DataFrame(
        {
            "income": rng.normal(3000, 800, 80).round(0),
            "debt": rng.normal(900, 300, 80).round(0),
            "sex": rng.choice(["female", "male"], 80),
        }
    )
    frame["approved"] = (frame["income"] - frame["debt"] > 2100).astype(int)
    model = linear.LogisticRegression(max_iter=500).fit(frame[["income", "debt"]], frame["approved"])
    corvane.source(frame[["income", "sex"]], "applications")
    corvane.source(frame[["debt"]], "bureau")
    pid = corvane.upload(
        model,
        test_df=frame,
        label_column="approved",
        protected=["sex"],
        api_key=svc.api_key,
        service_url=svc.base_url,
        model_name="credit",
        model_version="3",
    ).pipeline_id
    status, event = svc.call("GET", f"/v1/pipelines/{pid}/openlineage")
    assert status == 200 and _validated(event) == event
    # the inputs are the registered tables, not the model; the model's output reads them all
    assert {d["name"]: [f["name"] for f in d["facets"]["schema"]["fields"]] for d in event["inputs"]} == {
        "applications": ["income", "sex"],
        "bureau": ["debt"],
    }
    # typed as the columns were uploaded
    assert {f["name"]: f.get("type") for d in event["inputs"] for f in d["facets"]["schema"]["fields"]} == {
        "income": "double",
        "sex": "string",
        "debt": "double",
    }
    ((output, reads),) = _fields(event).items()
    assert sorted((t, c) for t, c, _ in reads) == [
        ("applications", "income"),
        ("applications", "sex"),
        ("bureau", "debt"),
    ]
    assert event["outputs"][0]["facets"]["corvaneProtection"]["fields"][output]["protectedSources"] == [
        "applications.sex"
    ]


@pytest.mark.parametrize("form", ["node-ids", "fingerprints"])  # save_run stores the one, an upload the other
def test_the_service_gives_a_stored_run_as_a_run_event(reference_service, form):
    svc = reference_service
    pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": "credit"})[1]["pipeline_id"]
    nodes = [
        source_node_body(1, pid, "loans.age", "loans", "age", protected=True),
        source_node_body(2, pid, "loans.income", "loans", "income"),
        {"fingerprint": 3, "pipeline_id": pid, "node_type": "BINARY", "operation": "div"},
        {"fingerprint": 4, "pipeline_id": pid, "node_type": "UNARY", "operation": "log"},
    ]
    svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})
    ids = dict(svc.call("GET", f"/v1/storage/pipelines/{pid}/fingerprint-map")[1]["entries"])
    if form == "node-ids":
        svc.call(
            "POST",
            "/v1/storage/edges/resolved",
            {"edges": [[ids[1], ids[3], 0], [ids[2], ids[3], 1], [ids[3], ids[4], 0]]},
        )
    else:
        svc.call(
            "POST",
            "/v1/storage/edges",
            {
                "pipeline_id": pid,
                "edges": [
                    {"parent_fingerprint": p, "child_fingerprint": c, "input_position": i}
                    for p, c, i in [(1, 3, 0), (2, 3, 1), (3, 4, 0)]
                ],
            },
        )
    svc.call("PATCH", f"/v1/pipelines/{pid}", {"status": "completed"})
    status, event = svc.call("GET", f"/v1/pipelines/{pid}/openlineage?namespace=corvane%3A%2F%2Fteam")
    assert status == 200 and _validated(event) == event
    assert (
        event["eventType"] == "COMPLETE"
        and event["job"]["namespace"] == "corvane://team"
        and event["job"]["name"] == "credit"
    )
    assert _fields(event) == {
        f"div_{ids[3]}": [("loans", "age", "div"), ("loans", "income", "div")],
        f"log_{ids[4]}": [("loans", "age", "div -> log"), ("loans", "income", "div -> log")],
    }
    # the protected source and everything computed from it are marked, with the column behind them
    marked = event["outputs"][0]["facets"]["corvaneProtection"]["fields"]
    assert marked[f"log_{ids[4]}"] == {"protected": False, "tainted": True, "protectedSources": ["loans.age"]}
    sources = event["inputs"][0]["facets"]["corvaneProtection"]["fields"]
    assert sources["age"]["protected"] and not sources["income"]["tainted"]
    assert svc.call("GET", f"/v1/pipelines/{pid}/openlineage?namespace=corvane%3A%2F%2Fteam")[1]["run"] == event["run"]
    assert svc.call("GET", f"/v1/pipelines/{pid + 1}/openlineage")[0] == 404
    assert svc.call("GET", f"/v1/pipelines/{pid}/openlineage", api_key="")[0] == 401
