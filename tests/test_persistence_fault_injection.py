"""Persistence driven under injected faults against the real loopback reference service.

Each run writes records through the writer and HostedStorage while the
service answers 5xx, answers too late (after the client gave up, but then
stores), dies after committing, or cuts its answer in half. After every run
the writer's account balances and the database holds exactly the records the
writer counts as written: nothing lost from the account, nothing stored twice.
"""

from __future__ import annotations

import random
import secrets
import socket
import threading
import zlib

import pytest

from corvane import wrapper
from corvane.service.server import Fault
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from corvane.utilities.persistence import HostedStorage, StorageRequestError
from corvane.utilities.persistence.storage import StoredRowValue
from corvane.utilities.persistence.writer import AsyncWriter, WriterConfig

import pandas as pd

CLIENT_TIMEOUT = 0.3

# what a faulty request meets; each profile's faults hit ~30% of the writes
PROFILES = {
    "5xx": [Fault(status=503)],
    "slow-beyond-client-timeout": [Fault(delay=CLIENT_TIMEOUT * 1.6)],
    "killed-after-commit": [Fault(after="close")],
    "torn-answer": [Fault(after="torn")],
    "mixed": [
        Fault(status=503),
        Fault(status=500),
        Fault(delay=CLIENT_TIMEOUT * 1.6),
        Fault(after="close"),
        Fault(after="torn"),
        Fault(close=True),
    ],
}


def random_faults(faults, rate, seed, first_post=False):
    """Faults on about `rate` of the POSTs, and on the first one with
    `first_post`: a writer may send a whole run in a few requests, and a run
    without a single fault would test nothing."""
    rng = random.Random(seed)
    lock = threading.Lock()
    first = [first_post]

    def choose(info):
        if info.method != "POST":
            return None
        with lock:
            if first[0]:
                first[0] = False
                return rng.choice(faults)
            return rng.choice(faults) if rng.random() < rate else None

    return choose


def stored_rows(service, pipeline_id):
    rows = service.storage.get_row_values(pipeline_id)
    return [r["row_index"] for r in rows]


# the record endpoint, and the column-wise one the storage uses by default
WIRE_FORMS = {"records": "/v1/storage/values", "columns": "/v1/storage/values/columns"}


@pytest.mark.parametrize("form", list(WIRE_FORMS))
@pytest.mark.parametrize("profile", list(PROFILES))
def test_account_matches_the_database_exactly(reference_service, profile, form):
    svc = reference_service
    storage = HostedStorage(svc.base_url, svc.api_key, None, timeout=CLIENT_TIMEOUT, columnar=form == "columns")
    pid = storage.create_pipeline("faults")
    svc.fault_chooser = random_faults(PROFILES[profile], 0.3, seed=zlib.crc32(profile.encode()), first_post=True)
    writer = AsyncWriter(
        storage, WriterConfig(batch_size=40, flush_interval=0.01, max_retries=12, retry_backoff=0.005, max_backoff=0.05)
    )
    writer.start()
    try:
        for start in range(0, 1200, 100):
            writer.write_row_values(
                [
                    StoredRowValue(pipeline_id=pid, row_index=i, fingerprint=i, node_operation="add", value=float(i))
                    for i in range(start, start + 100)
                ]
            )
        assert writer.flush(timeout=120)
    finally:
        writer.stop()
    stats = writer.get_stats()
    assert stats["accepted"] == stats["written"] + stats["dropped_total"] + stats["pending"]
    assert stats["accepted"] == 1200 and stats["pending"] == 0
    assert stats["retries"] > 0  # the faults did happen
    rows = stored_rows(svc, pid)
    assert len(rows) == len(set(rows)) == stats["written"]  # no duplicates, nothing unaccounted
    keys = [r.header("Idempotency-Key") for r in svc.requests_to("POST", WIRE_FORMS[form])]
    assert all(keys) and len(set(keys)) < len(keys)  # retries repeated their batch's key
    storage.disconnect()


@pytest.mark.parametrize("form", list(WIRE_FORMS))
def test_a_tracker_run_under_faults_stores_each_row_value_once(reference_service, form):
    svc = reference_service
    tracker = DAGTracker(api_key=svc.api_key, service_url=svc.base_url, pipeline_name="faults")
    tracker._storage._columnar = form == "columns"
    tracker._storage._timeout = CLIENT_TIMEOUT
    tracker._writer._config.retry_backoff = 0.005
    tracker._writer._config.max_backoff = 0.05
    tracker._writer._config.max_retries = 12
    svc.fault_chooser = random_faults(PROFILES["mixed"], 0.3, seed=7)
    frame = pd.DataFrame({"a": [float(i) for i in range(3000)], "b": [1.0] * 3000})
    tdf = wrap_dataframe_dag(frame, tracker, "t")
    tdf["a"] + tdf["b"]
    assert tracker._writer.flush(timeout=120)
    svc.fault_chooser = None
    tracker.flush()
    stats = tracker.get_persistence_stats()
    assert stats["accepted"] == stats["written"] + stats["dropped_total"] + stats["pending"]
    pid = tracker._pipeline_id
    values = svc.storage.get_row_values(pid)
    keys = [(v["row_index"], v["node_operation"], v["column_name"]) for v in values]
    assert len(keys) == len(set(keys))
    if stats["dropped_total"] == 0:
        assert len(values) == 3 * 3000  # two source columns and the sum
    assert svc.requests_to("POST", WIRE_FORMS[form])  # the form under test carried them
    tracker.disable_persistence()


def test_a_replayed_key_stores_once_and_answers_the_first_result(reference_service):
    svc = reference_service
    body = {"values": [{"pipeline_id": None, "row_index": 1, "fingerprint": 2, "node_operation": "x", "value": 1.0}]}
    for _ in range(3):
        status, answer = svc.call("POST", "/v1/storage/values", body, headers={"Idempotency-Key": "batch-1.0"})
        assert (status, answer) == (200, {"stored": 1})
    status, first = svc.call("POST", "/v1/pipelines", {"pipeline_name": "p"}, headers={"Idempotency-Key": "pipe-1"})
    status, again = svc.call("POST", "/v1/pipelines", {"pipeline_name": "p"}, headers={"Idempotency-Key": "pipe-1"})
    assert first == again and len(svc.storage.list_pipelines()) == 1
    assert len(svc.storage.get_row_values(None)) == 1
    assert svc.call("POST", "/v1/storage/values", body, headers={"Idempotency-Key": "a b"})[0] == 400


# -- redirects -----------------------------------------------------------------------------------


def redirect_to(svc, other, method, path, status):
    svc.inject_fault(
        method, path, status=status, times=None, headers={"Location": other.base_url + path}, body={"moved": True}
    )


def send_storage(svc, columnar=True):
    storage = HostedStorage(svc.base_url, svc.api_key, None, timeout=2, columnar=columnar)
    with pytest.raises(StorageRequestError, match="redirect"):
        storage.store_row_values(
            [StoredRowValue(pipeline_id=None, row_index=0, fingerprint=1, node_operation="x", value=1.0)]
        )
    storage.disconnect()
    return "POST", WIRE_FORMS["columns" if columnar else "records"]


def send_storage_records(svc):
    return send_storage(svc, columnar=False)


def send_health(svc):
    storage = HostedStorage(svc.base_url, svc.api_key, None, timeout=2)
    with pytest.raises(StorageRequestError, match="redirect"):
        storage.connect()
    return "GET", "/v1/health"


def send_upload_post(svc):
    with pytest.raises(RuntimeError, match=r"HTTP 30\d"):
        wrapper._post_json(svc.base_url + "/v1/nodes", svc.api_key, [])
    return "POST", "/v1/nodes"


def send_upload_patch(svc):
    with pytest.raises(RuntimeError, match=r"HTTP 30\d"):
        wrapper._patch_json(svc.base_url + "/v1/pipelines/1", svc.api_key, {"status": "x"})
    return "PATCH", "/v1/pipelines/1"


def send_dashboard(svc):
    tracker = DAGTracker(api_key=svc.api_key, service_url=svc.base_url)
    wrap_dataframe_dag(pd.DataFrame({"a": [1.0]}), tracker, "t")
    redirect_to(svc, send_dashboard.other, "POST", "/v1/dashboard/sync", send_dashboard.status)
    tracker.flush()  # the report fails (logged), flush still succeeds
    tracker.disable_persistence()
    return None


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize(
    "send", [send_storage, send_storage_records, send_health, send_upload_post, send_upload_patch, send_dashboard]
)
def test_the_key_never_reaches_a_redirect_target(reference_service, reference_service_factory, send, status):
    svc, other = reference_service, reference_service_factory()
    send_dashboard.other, send_dashboard.status = other, status
    where = send(svc) if send is send_dashboard else None
    if send is not send_dashboard:
        redirect_to(
            svc,
            other,
            *(
                ("GET", "/v1/health")
                if send is send_health
                else ("POST", WIRE_FORMS["columns"])
                if send is send_storage
                else ("POST", WIRE_FORMS["records"])
                if send is send_storage_records
                else ("POST", "/v1/nodes")
                if send is send_upload_post
                else ("PATCH", "/v1/pipelines/1")
            ),
            status,
        )
        where = send(svc)
    assert other.requests == []  # nothing followed the redirect to the other port
    if where is not None:
        assert svc.requests_to(*where)[-1].status == status


# -- the reference service under load ------------------------------------------------------------


def test_fifty_concurrent_clients_get_answers_not_resets(reference_service):
    svc = reference_service
    errors, statuses = [], []
    start = threading.Barrier(50)

    def client(n):
        start.wait()
        for k in range(4):
            try:
                statuses.append(
                    svc.call(
                        "POST",
                        "/v1/storage/values",
                        {
                            "values": [
                                {"pipeline_id": None, "row_index": n * 10 + k, "fingerprint": 1, "node_operation": "x"}
                            ]
                        },
                    )[0]
                )
            except OSError as exc:
                errors.append(exc)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(50)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert errors == [] and statuses == [200] * 200


def test_a_client_that_sends_no_head_is_timed_out(reference_service, monkeypatch):
    from corvane.service.server import ServiceProtocol

    monkeypatch.setattr(ServiceProtocol, "header_timeout", 0.3)
    host, port = reference_service.server.server_address[:2]
    with socket.create_connection((host, port), timeout=10) as idle:
        idle.sendall(b"POST /v1/storage/values HTTP/1.1\r\n")  # and never the rest
        idle.settimeout(10)
        assert idle.recv(100) == b""  # the service closed it


def test_quiet_service_logs_no_traceback_when_clients_vanish(tmp_path):
    import os
    import struct
    import subprocess

    from support.child import CORVANE_ROOT, service_command

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (CORVANE_ROOT, env.get("PYTHONPATH")) if p)
    key = secrets.token_urlsafe(32)
    proc = subprocess.Popen(
        service_command(str(tmp_path / "q.db"), f"--api-key={key}", "--quiet"),  # a key may start with "-"
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = proc.stdout.readline()
        host, port = line.rsplit("http://", 1)[1].strip().rsplit(":", 1)
        for n in range(40):
            with socket.create_connection((host, int(port)), timeout=5) as conn:
                request = f"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {key}\r\n\r\n"
                if n % 2:  # a body announced, barely started
                    request = (
                        f"POST /v1/storage/values HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                        f'{key}\r\nContent-Length: 100000\r\n\r\n{{"values": ['
                    )
                conn.sendall(request.encode())
                # reset instead of a clean close: the service's next write meets a dead peer
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=20)
    assert "Traceback" not in err and "Error" not in err, err


# -- answers: one deadline, a size cap -----------------------------------------------------------


@pytest.fixture
def raw_server():
    """A loopback server answering every connection with ``script(conn)``."""
    servers = []

    def start(script):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        stop = threading.Event()

        def serve():
            listener.settimeout(0.1)
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                with conn:
                    conn.settimeout(5)
                    try:
                        conn.recv(65536)
                        script(conn, stop)
                    except OSError:
                        pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        servers.append((listener, stop, thread))
        return f"http://127.0.0.1:{listener.getsockname()[1]}"

    yield start
    for listener, stop, thread in servers:
        stop.set()
        thread.join()
        listener.close()


def trickle(conn, stop):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
    while not stop.wait(0.1):
        conn.sendall(b" ")  # every read gets a byte well within a per-read time-out


def endless(status):
    def script(conn, stop):
        conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: 1000000000\r\n\r\n".encode())
        chunk = b"x" * 65536
        while not stop.is_set():
            conn.sendall(chunk)

    return script


def test_a_trickling_answer_ends_at_the_request_deadline(raw_server):
    import time

    storage = HostedStorage(raw_server(trickle), "k", None, timeout=1.0, connect_timeout=1.0)
    started = time.monotonic()
    with pytest.raises(Exception, match="no complete answer"):
        storage.connect()
    assert time.monotonic() - started < 1.0 + 2


@pytest.mark.parametrize("status", [200, 500])
def test_a_huge_answer_is_not_read_whole(raw_server, status):
    import time

    storage = HostedStorage(raw_server(endless(status)), "k", None, timeout=20, max_answer_bytes=1 << 20)
    started = time.monotonic()
    with pytest.raises(Exception) as caught:
        storage.connect()
    assert time.monotonic() - started < 5  # a gigabyte at loopback speed would take longer
    assert len(str(caught.value)) < 1000


def test_the_upload_client_reads_only_the_quoted_part_of_a_huge_error(raw_server):
    import time

    url = raw_server(endless(500))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^HTTP 500 from ") as caught:
        wrapper._post_json(url + "/v1/nodes", "k", [], timeout=20)
    assert time.monotonic() - started < 5 and len(str(caught.value)) < 400
