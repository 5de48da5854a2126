"""Row values and nodes sent column-wise, over one kept-alive connection per thread.

The service's column-wise endpoints against the real loopback reference
service (SQLite and PostgreSQL): whole-column checks with the record
endpoints' messages, idempotent retries, the body cap; the client's fallback
to the record endpoints for a service without them; and the kept-alive
connection through idle close, a close that races the next request, threads
and fork.
"""

from __future__ import annotations

import math
import os
import select
import threading

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from corvane.utilities.persistence import hosted
from corvane.utilities.persistence.hosted import HostedStorage, StorageRequestError
from corvane.utilities.persistence.storage import StoredNode, StoredRowValue
from corvane.utilities.persistence.writer import OutcomeUnknownError, TransientStorageError

VALUES = "/v1/storage/values/columns"
NODES = "/v1/storage/nodes/columns"


@pytest.fixture
def pipeline(reference_service):
    status, answer = reference_service.call("POST", "/v1/pipelines", {"pipeline_name": "columns"})
    assert status == 201
    return answer["pipeline_id"]


@pytest.fixture
def storage(reference_service):
    store = HostedStorage(reference_service.base_url, reference_service.api_key, "acme")
    yield store
    store.disconnect()


def value_body(pid, **changes):
    body = {
        "pipeline_id": pid,
        "row_index": [0, 1, 2],
        "fingerprint": [7, 8, 9],
        "node_operation": "add",
        "column_name": ["a", "b", None],
        "value": [1.5, None, 3],
        "text_value": [None, "x", None],
        "tenant_id": "acme",
    }
    body.update(changes)
    return {k: v for k, v in body.items() if v is not DROP}


DROP = object()


# -- the endpoints ----------------------------------------------------------------------------


def test_values_are_stored_as_the_record_endpoint_stores_them(reference_service, pipeline):
    svc = reference_service
    assert svc.call("POST", VALUES, value_body(pipeline)) == (200, {"stored": 3})
    records = [
        {
            "pipeline_id": pipeline,
            "row_index": i,
            "fingerprint": fp,
            "node_operation": "add",
            "column_name": col,
            "value": val,
            "text_value": text,
            "tenant_id": "acme",
        }
        for i, fp, col, val, text in [(0, 7, "a", 1.5, None), (1, 8, "b", None, "x"), (2, 9, None, 3, None)]
    ]
    assert svc.call("POST", "/v1/storage/values", {"values": records}) == (200, {"stored": 3})
    stored = svc.storage.get_row_values(pipeline)
    assert stored[0::2] == stored[1::2]  # each column-wise row equals its record twin
    assert [(r["value"], r["text_value"]) for r in stored[::2]] == [(1.5, None), (None, "x"), (3.0, None)]


@pytest.mark.parametrize(
    "changes, raw, message",
    [
        ({"fingerprint": [1, 2]}, None, "body.fingerprint has 2 items, expected 3 like the other arrays"),
        ({"value": [1.0]}, None, "body.value has 1 items, expected 3"),
        ({"column_name": ["a"] * 4}, None, "body.column_name has 4 items, expected 3"),
        ({"fingerprint": [1, "2", 3]}, None, "body.fingerprint[1] must be an integer, got string"),
        ({"fingerprint": [1, 2.0, 3]}, None, "body.fingerprint[1] must be an integer, got number"),
        ({"row_index": [0, True, 2]}, None, "body.row_index[1] must be an integer, got boolean"),
        ({"fingerprint": [1, 2, None]}, None, "body.fingerprint[2] must not be null"),
        ({"value": [1.0, "x", 2.0]}, None, "body.value[1] must be a number, got string"),
        ({"value": [1.0, False, 2.0]}, None, "body.value[1] must be a number, got boolean"),
        ({"node_operation": ["a", 3, "b"]}, None, "body.node_operation[1] must be a string, got number"),
        ({"node_operation": None}, None, "body.node_operation must not be null"),
        ({"tenant_id": 7}, None, "body.tenant_id must be a string, got number"),
        ({"row_index": [0, -1, 2]}, None, "body.row_index[1] is out of range"),
        ({"fingerprint": [0, 1, 2**63]}, None, "body.fingerprint[2] is out of range"),
        ({"pipeline_id": -1}, None, "body.pipeline_id is out of range"),
        ({"pipeline_id": [1, 2]}, None, "body.pipeline_id has 2 items, expected 3"),
        (
            None,
            b'{"pipeline_id":null,"row_index":[0],"fingerprint":[1],"node_operation":"x","value":[1e400]}',
            "body.value[0] is out of range",
        ),
        (
            None,
            b'{"pipeline_id":null,"row_index":[0],"fingerprint":[123456789012345678901234567890],"node_operation":"x"}',
            "body.fingerprint[0] is out of range",
        ),
        (
            None,
            b'{"pipeline_id":null,"row_index":[0],"fingerprint":[1],"node_operation":"\\ud800x","value":[1.0, 2]}',
            "body.value has 2 items, expected 1",
        ),
        ({"row_index": 5}, None, "body.row_index must be an array, got number"),
        ({"fingerprint": "1,2,3"}, None, "body.fingerprint must be an array, got string"),
        ({"value": 5.0}, None, "body.value must be an array, got number"),
        ({"fingerprint": DROP}, None, "body.fingerprint is required"),
        ({"row_index": DROP}, None, "body.row_index is required"),
        ({"node_operation": DROP}, None, "body.node_operation is required"),
        ({"pipeline_id": DROP}, None, "body.pipeline_id is required"),
        (None, b"[1, 2]", "body must be an object, got array"),
        (None, b'{"row_index": [', "invalid JSON"),
    ],
    ids=lambda case: None if not isinstance(case, str) else case[:40],
)
def test_a_bad_value_body_is_refused_whole_naming_the_first_offender(
    reference_service, pipeline, changes, raw, message
):
    svc = reference_service
    if raw is not None:
        status, answer = svc.call("POST", VALUES, raw=raw)
    else:
        status, answer = svc.call("POST", VALUES, value_body(pipeline, **changes))
    assert status == 400
    assert answer["error"].startswith(message)
    assert svc.storage.get_row_values(pipeline) == []  # nothing of a refused body is stored


def test_values_of_an_unknown_pipeline_are_not_found(reference_service, pipeline):
    status, answer = reference_service.call("POST", VALUES, value_body(pipeline + 100))
    assert (status, answer["error"]) == (404, f"unknown pipeline {pipeline + 100}")


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"fingerprint": [1, -2]}, "body.fingerprint[1] is out of range"),
        ({"is_protected": [True, 1]}, "body.is_protected[1] must be a boolean, got number"),
        ({"is_protected": None}, "body.is_protected must not be null"),
        ({"entity_hash": [1]}, "body.entity_hash has 1 items, expected 2"),
        ({"metadata": {"k": 1}}, "body.metadata must be an array, got object"),
        ({"operation": [None, 5]}, "body.operation[1] must be a string, got number"),
    ],
)
def test_a_bad_node_body_is_refused(reference_service, pipeline, changes, message):
    body = {"fingerprint": [1, 2], "pipeline_id": pipeline, **changes}
    status, answer = reference_service.call("POST", NODES, body)
    assert status == 400 and answer["error"].startswith(message)
    assert reference_service.storage.get_nodes(pipeline) == []


def test_nodes_merge_as_the_record_endpoint_merges_them(reference_service, pipeline):
    svc = reference_service
    body = {
        "fingerprint": [5, 6, 5],
        "node_type": "BINARY",
        "operation": "add",
        "pipeline_id": pipeline,
        "entity_hash": [None, 3, 9],
        "metadata": [{"k": [1]}, None, {"ignored": 1}],
        "is_protected": [True, False, True],
        "pair_id": None,
    }
    assert svc.call("POST", NODES, body) == (200, {"stored": 3})
    nodes = {n["fingerprint"]: n for n in svc.storage.get_nodes(pipeline)}
    assert set(nodes) == {5, 6}
    # the first record of a fingerprint is kept, its empty hashes filled from a later one
    assert (nodes[5]["entity_hash"], nodes[5]["metadata"], nodes[5]["is_protected"]) == (9, {"k": [1]}, True)
    assert (nodes[6]["node_type"], nodes[6]["operation"], nodes[6]["entity_hash"]) == ("BINARY", "add", 3)


@pytest.mark.parametrize(
    "path, body_of, count",
    [
        (VALUES, lambda pid: value_body(pid), lambda svc, pid: len(svc.storage.get_row_values(pid))),
        (
            NODES,
            lambda pid: {"fingerprint": [1, 2], "pipeline_id": pid},
            lambda svc, pid: len(svc.storage.get_nodes(pid)),
        ),
    ],
    ids=["values", "nodes"],
)
def test_a_retried_request_is_stored_once(reference_service, pipeline, path, body_of, count):
    svc = reference_service
    for _ in range(3):
        status, answer = svc.call("POST", path, body_of(pipeline), headers={"Idempotency-Key": "batch-7.0"})
        assert status == 200
    assert count(svc, pipeline) == len(body_of(pipeline)["fingerprint"])


def test_a_key_stored_column_wise_is_not_stored_again_as_records(reference_service, pipeline):
    svc = reference_service
    svc.call("POST", VALUES, value_body(pipeline), headers={"Idempotency-Key": "k.0"})
    records = {"values": [{"pipeline_id": pipeline, "row_index": 0, "fingerprint": 7, "node_operation": "add"}]}
    assert svc.call("POST", "/v1/storage/values", records, headers={"Idempotency-Key": "k.0"}) == (200, {"stored": 3})
    assert len(svc.storage.get_row_values(pipeline)) == 3


def test_a_body_over_the_cap_is_refused(reference_service_factory):
    svc = reference_service_factory(max_body_bytes=2048)
    body = value_body(
        None,
        row_index=list(range(400)),
        fingerprint=list(range(400)),
        value=[0.5] * 400,
        column_name="a",
        text_value=None,
    )
    status, answer = svc.call("POST", VALUES, body)
    assert status == 413 and "2048" in answer["error"]
    assert svc.storage.get_row_values(None) == []


# -- the client ---------------------------------------------------------------------------------


def records(pid, values, column="a"):
    return [
        StoredRowValue(
            pipeline_id=pid,
            row_index=i,
            fingerprint=100 + i,
            node_operation="add",
            value=v,
            column_name=column,
            tenant_id="acme",
        )
        for i, v in enumerate(values)
    ]


SPECIAL = [1.5, float("nan"), float("inf"), None, -0.0, float("-inf"), 2]


@pytest.mark.parametrize("form", ["records", "columns", "arrays"])
def test_every_form_stores_the_same_rows(reference_service, pipeline, form):
    svc = reference_service
    store = HostedStorage(
        svc.base_url, svc.api_key, "acme", chunk_records=3, column_chunk_records=3, columnar=form != "records"
    )
    if form == "arrays":
        numbers = np.array([math.nan if v is None else v for v in SPECIAL], dtype=np.float64)
        numbers[3] = 4.0  # an array holds numbers only
        columns = {
            "pipeline_id": pipeline,
            "row_index": np.arange(7),
            "fingerprint": np.arange(100, 107, dtype=np.uint32),
            "node_operation": "add",
            "column_name": "a",
            "value": numbers,
            "text_value": None,
            "tenant_id": "acme",
        }
        assert store.store_row_value_columns(columns, idempotency_key="k") == 7
    else:
        assert store.store_row_values(records(pipeline, SPECIAL), idempotency_key="k") == 7
    store.disconnect()
    stored = svc.storage.get_row_values(pipeline)
    got = [(r["row_index"], r["fingerprint"], r["value"], r["text_value"], r["column_name"]) for r in stored]
    expected_value = [1.5, None, None, 4.0 if form == "arrays" else None, -0.0, None, 2.0]
    expected_text = [None, "nan", "inf", None, None, "-inf", None]
    assert got == [(i, 100 + i, v, t, "a") for i, (v, t) in enumerate(zip(expected_value, expected_text))]
    keys = [r.header("Idempotency-Key") for r in svc.requests if r.method == "POST" and "values" in r.path]
    assert keys == ["k.0", "k.1", "k.2"]  # chunk_records=3: three requests, one key each


def test_without_orjson_the_same_bodies_and_answers(reference_service, pipeline, monkeypatch):
    from corvane.service import validation

    monkeypatch.setattr(hosted, "_orjson", None)
    monkeypatch.setattr(validation, "_orjson", None)
    store = HostedStorage(reference_service.base_url, reference_service.api_key, None)
    columns = {
        "pipeline_id": pipeline,
        "row_index": np.arange(3),
        "fingerprint": np.array([5, 6, 7], np.uint32),
        "node_operation": "add",
        "column_name": "a",
        "value": np.array([0.5, np.inf, 2.0]),
        "text_value": None,
        "tenant_id": None,
    }
    assert store.store_row_value_columns(columns) == 3
    store.disconnect()
    stored = reference_service.storage.get_row_values(pipeline)
    assert [(r["fingerprint"], r["value"], r["text_value"]) for r in stored] == [
        (5, 0.5, None),
        (6, None, "inf"),
        (7, 2.0, None),
    ]
    status, answer = reference_service.call("POST", VALUES, value_body(pipeline, fingerprint=[1, "2", 3]))
    assert (status, answer["error"]) == (400, "body.fingerprint[1] must be an integer, got string")


def test_an_older_service_gets_everything_through_the_record_endpoints(reference_service, pipeline):
    svc = reference_service
    for path in (VALUES, NODES):  # what a service without the column-wise endpoints answers
        svc.inject_fault(
            "POST", path, status=404, times=None, body={"error": f"no such resource: {path}", "status": 404}
        )
    tracker = DAGTracker(api_key=svc.api_key, service_url=svc.base_url, pipeline_name="old")
    frame = pd.DataFrame({"a": np.arange(12000.0), "b": np.ones(12000)})
    tdf = wrap_dataframe_dag(frame, tracker, "t")
    tdf["a"] + tdf["b"]
    assert tracker.flush()
    stats = tracker.get_persistence_stats()
    pid = tracker._pipeline_id
    tracker.disable_persistence()
    assert stats["dropped_total"] == 0 and stats["written"] == stats["accepted"]
    assert len(svc.storage.get_row_values(pid, limit=None)) == 3 * 12000
    assert svc.storage.get_nodes(pid) and svc.requests_to("POST", "/v1/storage/nodes")
    column_wise = svc.requests_to("POST", VALUES) + svc.requests_to("POST", NODES)
    assert len(column_wise) == 1  # asked once, then remembered
    assert svc.requests_to("POST", "/v1/storage/values")


def test_the_records_fallback_of_a_404_keeps_its_key(reference_service, pipeline, storage):
    svc = reference_service
    svc.inject_fault("POST", VALUES, status=404, body={"error": "no such resource", "status": 404})
    storage.store_row_values(records(pipeline, [1.0, 2.0]), idempotency_key="once")
    storage.store_row_values(records(pipeline, [1.0, 2.0]), idempotency_key="once")  # a retry
    assert len(svc.storage.get_row_values(pipeline)) == 2
    assert [r.header("Idempotency-Key") for r in svc.requests_to("POST", "/v1/storage/values")] == ["once.0"] * 2


def test_an_unknown_pipeline_is_an_error_not_a_fallback(reference_service, pipeline, storage):
    with pytest.raises(StorageRequestError, match="unknown pipeline"):
        storage.store_row_values(records(pipeline + 50, [1.0]))
    storage.store_row_values(records(pipeline, [1.0]))
    assert reference_service.requests_to("POST", "/v1/storage/values") == []


def test_a_tracker_stores_arrays_and_records_alike(reference_service):
    """A run's values reach the database the same way whichever form carried them."""
    svc = reference_service
    frame = pd.DataFrame({"a": [1.0, math.nan, math.inf, -2.5] * 1500, "b": [3.0] * 6000})
    stored = {}
    for form in ("columns", "records"):
        tracker = DAGTracker(api_key=svc.api_key, service_url=svc.base_url, pipeline_name=form)
        tracker._storage._columnar = form == "columns"
        tdf = wrap_dataframe_dag(frame, tracker, "t")
        tdf["a"] * tdf["b"]
        assert tracker.flush()
        assert tracker.get_persistence_stats()["dropped_total"] == 0
        stored[form] = [
            {k: v for k, v in r.items() if k != "pipeline_id"} for r in svc.storage.get_row_values(tracker._pipeline_id)
        ]
        tracker.disable_persistence()
    assert len(stored["columns"]) >= 2 * 6000  # both sources, and the product's values
    assert stored["columns"] == stored["records"]
    assert "inf" in {r["text_value"] for r in stored["columns"]}  # kept as text, not lost


# -- the kept-alive connection ----------------------------------------------------------------------


def connection_of(store):
    """This thread's kept-alive connection of ``store`` (None when it holds none)."""
    return store._connections._by_thread.get(threading.current_thread())


def wait_closed_by_service(conn):
    ready, _, _ = select.select([conn.sock], [], [], 30)
    assert ready and conn.sock.recv(1, 0) == b""  # end of stream: the service closed it


def test_one_connection_carries_a_thread_s_requests(reference_service, pipeline, storage):
    storage.store_row_values(records(pipeline, [1.0]))
    first = connection_of(storage)
    port = first.sock.getsockname()[1]
    for _ in range(3):
        storage.store_row_values(records(pipeline, [1.0]))
        storage.get_fingerprint_node_map(pipeline)
    assert connection_of(storage) is first and first.sock.getsockname()[1] == port


def test_an_idle_connection_closed_by_the_service_is_replaced(reference_service, pipeline, storage):
    svc = reference_service
    svc.server.server.config.timeout_keep_alive = 0.2  # connections opened from now on
    storage.store_row_values(records(pipeline, [1.0, 2.0]), idempotency_key="a")
    old = connection_of(storage)
    wait_closed_by_service(old)
    storage.store_row_values(records(pipeline, [3.0]), idempotency_key="b")
    assert connection_of(storage) is not old
    assert len(svc.storage.get_row_values(pipeline)) == 3
    assert [r.status for r in svc.requests_to("POST", VALUES)] == [200, 200]


def test_a_close_racing_the_next_request_resends_it_under_its_key(reference_service, pipeline, storage, monkeypatch):
    svc = reference_service
    svc.server.server.config.timeout_keep_alive = 0.2
    storage.store_row_values(records(pipeline, [1.0]), idempotency_key="a")
    wait_closed_by_service(connection_of(storage))
    # the close arrives after the client looked: the request goes out on the dead connection
    monkeypatch.setattr(hosted, "_peer_closed", lambda conn: False)
    assert storage.store_row_values(records(pipeline, [2.0, 3.0]), idempotency_key="b") == 2
    assert len(svc.storage.get_row_values(pipeline)) == 3
    keys = [r.header("Idempotency-Key") for r in svc.requests_to("POST", VALUES)]
    assert keys.count("b.0") == 1  # the dead connection's copy never reached the service


def test_a_close_racing_an_unkeyed_creation_is_not_resent(reference_service, storage, monkeypatch):
    svc = reference_service
    svc.server.server.config.timeout_keep_alive = 0.2
    storage.create_pipeline("first")
    wait_closed_by_service(connection_of(storage))
    monkeypatch.setattr(hosted, "_peer_closed", lambda conn: False)
    with pytest.raises(OutcomeUnknownError):  # it may have been stored: the writer decides
        storage.create_pipeline("second")
    assert [p["pipeline_name"] for p in svc.storage.list_pipelines()] == ["first"]
    storage.create_pipeline("third")  # and the next request opens a new connection
    assert connection_of(storage) is not None


def test_each_thread_has_its_own_connection(reference_service, pipeline, storage):
    ports = []

    def work():
        storage.store_row_values(records(pipeline, [1.0]))
        storage.store_row_values(records(pipeline, [1.0]))
        ports.append(connection_of(storage).sock.getsockname()[1])

    threads = [threading.Thread(target=work) for _ in range(3)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert len(set(ports)) == 3
    assert len(reference_service.storage.get_row_values(pipeline)) == 6
    storage.store_row_values(records(pipeline, [1.0]))  # finished threads' connections are closed
    assert list(storage._connections._by_thread) == [threading.current_thread()]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_opens_its_own_connection(reference_service, pipeline, storage):
    storage.store_row_values(records(pipeline, [1.0]))
    parent_conn = connection_of(storage)
    parent_port = parent_conn.sock.getsockname()[1]
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        code = 1
        try:
            storage.store_row_values(records(pipeline, [2.0, 3.0]), idempotency_key="child")
            port = connection_of(storage).sock.getsockname()[1]
            os.write(write_end, str(port).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    _, status = os.waitpid(child, 0)
    child_port = int(os.read(read_end, 64) or b"0")
    os.close(read_end)
    assert os.waitstatus_to_exitcode(status) == 0
    assert child_port not in (0, parent_port)
    storage.store_row_values(records(pipeline, [4.0]))  # the parent's connection still works
    assert connection_of(storage) is parent_conn and parent_conn.sock.getsockname()[1] == parent_port
    assert len(reference_service.storage.get_row_values(pipeline)) == 4


def test_a_hung_service_still_ends_at_the_deadline(reference_service, pipeline):
    svc = reference_service
    store = HostedStorage(svc.base_url, svc.api_key, None, timeout=0.3)
    store.store_row_values(records(pipeline, [1.0]))
    svc.inject_fault("POST", VALUES, delay=2.0)
    with pytest.raises(TransientStorageError):
        store.store_row_values(records(pipeline, [2.0]), idempotency_key="slow")
    assert connection_of(store) is None  # a connection left mid-answer is not kept
    store.disconnect()


def test_a_service_over_the_embedded_storage_takes_columns_too(tmp_path):
    from corvane.service.server import make_server
    from corvane.utilities.persistence.sqlite import SQLiteStorage

    server = make_server(SQLiteStorage(str(tmp_path / "embedded.db")), "key-" + "x" * 20)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.wait_started()
    store = HostedStorage(server.url, "key-" + "x" * 20, None)
    try:
        pid = store.create_pipeline("embedded")
        assert store.store_row_values(records(pid, [1.0, float("inf")]), idempotency_key="k") == 2
        assert store.store_row_values(records(pid, [1.0, float("inf")]), idempotency_key="k") == 2
        store.store_nodes([StoredNode(fingerprint=3, node_type="SOURCE", pipeline_id=pid, metadata={"a": 1})])
        values = server.app.storage.get_row_values(pid)
        assert [(v["value"], v["text_value"]) for v in values] == [(1.0, None), (None, "inf")]
        assert [n["metadata"] for n in server.app.storage.get_nodes(pid)] == [{"a": 1}]
        assert store._columnar  # no 404 sent it to the record endpoints
    finally:
        store.disconnect()
        server.shutdown()
        thread.join()
        server.server_close()
        server.app.storage.disconnect()


@pytest.mark.parametrize(
    "column",
    [
        pytest.param(np.arange(7000.0), id="one-run"),
        pytest.param([1.0, math.nan, math.inf, -2.5] * 1750, id="runs-and-single-records"),
        pytest.param(np.arange(7000, dtype=np.int32), id="integers"),
    ],
)
def test_a_value_batch_gives_the_same_rows_as_columns_and_as_records(monkeypatch, column):
    from corvane.utilities.persistence import writer as writer_module

    handed = []
    monkeypatch.setattr(writer_module.AsyncWriter, "write_columnar", lambda self, batch: handed.append(batch))
    tracker = DAGTracker()
    tracker._writer = writer_module.AsyncWriter(object())
    tracker._pipeline_id = 4
    try:
        wrap_dataframe_dag(pd.DataFrame({"a": column}), tracker, "t")
        tracker.flush()
    finally:
        tracker._writer = None
    batches = [b for b in handed if b.kind == "values"]
    if not batches or not hasattr(batches[0], "columns"):
        pytest.skip("the extension's value batches have no columns()")
    names = tuple("pipeline_id row_index fingerprint node_operation column_name value text_value tenant_id".split())

    def as_tuple(record):
        return tuple(getattr(record, name) for name in names)

    for batch in batches:
        from_records = [as_tuple(r) for _, records, _ in batch.chunks(3000) for r in records]
        from_columns, settled = [], 0
        for kind, part, count in batch.columns(3000):
            assert kind == "values" and 0 < count <= 3000
            settled += count
            if isinstance(part, dict):
                n = len(part["row_index"])
                expanded = [
                    part[name].tolist() if isinstance(part[name], np.ndarray) else [part[name]] * n for name in names
                ]
                from_columns.extend(zip(*expanded))
            else:
                from_columns.extend(as_tuple(r) for r in part)
        assert settled == batch.records == len(from_records)
        # NaN is not equal to itself: compare its text
        assert [repr(row) for row in from_columns] == [repr(row) for row in from_records]
