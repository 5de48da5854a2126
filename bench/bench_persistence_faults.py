"""Persistence under faults: writer throughput and the reference service under load.

    python bench/bench_persistence_faults.py [--records 40000] [--repeat 3]

Prints, each as min / median / max over the repeats:

* records/s through AsyncWriter + HostedStorage into the reference service
  (in this process, loopback) with 0% and 30% of the writes answered 503,
  and the ratio to writing the same records straight into SQLiteStorage
  (no HTTP, no writer) measured in the same run;
* requests/s and the error count (resets, time-outs, non-200 answers) of the
  reference service, run as its own process, with 50 concurrent clients.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))

from corvane.service.server import Fault, make_server  # noqa: E402
from corvane.utilities.persistence import HostedStorage, SQLiteStorage  # noqa: E402
from corvane.utilities.persistence.storage import StoredRowValue  # noqa: E402
from corvane.utilities.persistence.writer import AsyncWriter, WriterConfig  # noqa: E402
from _common import run_clients  # noqa: E402


def spread(values: list[float]) -> str:
    return f"{min(values):10.0f} / {statistics.median(values):10.0f} / {max(values):10.0f}"


def records(pid: int, n: int) -> list[StoredRowValue]:
    return [StoredRowValue(pipeline_id=pid, row_index=i, fingerprint=i, node_operation="add",
                           value=float(i)) for i in range(n)]


def direct_sqlite(n: int, folder: str) -> float:
    store = SQLiteStorage(os.path.join(folder, f"direct-{secrets.token_hex(4)}.db"))
    rows = records(0, n)
    started = time.perf_counter()
    for start in range(0, n, 500):
        store.store_row_values(rows[start:start + 500])
    elapsed = time.perf_counter() - started
    store.disconnect()
    return n / elapsed


def through_writer(n: int, failure_rate: float, folder: str) -> tuple[float, dict]:
    rng = random.Random(1)
    lock = threading.Lock()

    def hook(info):
        if info.method == "POST" and info.path.startswith("/v1/storage/"):
            with lock:
                if rng.random() < failure_rate:
                    return Fault(status=503)
        return None

    key = secrets.token_urlsafe(32)
    db = SQLiteStorage(os.path.join(folder, f"svc-{secrets.token_hex(4)}.db"))
    server = make_server(db, key, request_hook=hook)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)
    thread.start()
    try:
        storage = HostedStorage(server.url, key, None, timeout=5)
        pid = storage.create_pipeline("bench")
        writer = AsyncWriter(storage, WriterConfig(batch_size=500, flush_interval=0.01, queue_size=n,
                                                   max_retries=30, retry_backoff=0.001,
                                                   max_backoff=0.01))
        rows = records(pid, n)
        writer.start()
        started = time.perf_counter()
        for start in range(0, n, 1000):
            writer.write_row_values(rows[start:start + 1000])
        writer.flush(timeout=600)
        elapsed = time.perf_counter() - started
        writer.stop()
        stats = writer.get_stats()
        stored = len(db.get_row_values(pid))
        assert stored == stats["written"], (stored, stats)  # exactly once, whatever was retried
        return stats["written"] / elapsed, stats
    finally:
        server.shutdown()
        server.server_close()
        db.disconnect()


def service_under_load(clients: int, per_client: int, folder: str) -> tuple[float, int]:
    key = secrets.token_urlsafe(16)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "src"), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-m", "corvane.service", "--db",
                             os.path.join(folder, f"load-{secrets.token_hex(4)}.db"), "--port", "0",
                             f"--api-key={key}", "--quiet"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        host, port = line.rsplit("http://", 1)[1].strip().rsplit(":", 1)
        errors = []
        barrier = threading.Barrier(clients + 1)

        def client(n: int) -> None:
            barrier.wait()
            for k in range(per_client):
                body = json.dumps({"values": [{"pipeline_id": None, "row_index": n * 1000 + k * 10 + j,
                                               "fingerprint": j, "node_operation": "x", "value": 1.0}
                                              for j in range(10)]}).encode()
                conn = http.client.HTTPConnection(host, int(port), timeout=30)
                try:
                    conn.request("POST", "/v1/storage/values", body,
                                 {"Authorization": "Bearer " + key, "Content-Type": "application/json",
                                  "Idempotency-Key": f"{n}-{k}"})
                    response = conn.getresponse()
                    response.read()
                    if response.status != 200:
                        errors.append(response.status)
                except OSError as exc:
                    errors.append(type(exc).__name__)
                finally:
                    conn.close()

        elapsed = run_clients(client, clients, barrier)
        return clients * per_client / elapsed, len(errors)
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=40000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--requests", type=int, default=20, help="requests per client")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        direct = [direct_sqlite(args.records, folder) for _ in range(args.repeat)]
        print(f"{args.records} row values; records/s min / median / max")
        print(f"  SQLiteStorage directly        {spread(direct)}")
        for rate in (0.0, 0.3):
            runs = [through_writer(args.records, rate, folder) for _ in range(args.repeat)]
            speeds = [r[0] for r in runs]
            retries = statistics.median(r[1]["retries"] for r in runs)
            dropped = max(r[1]["dropped_total"] for r in runs)
            ratio = statistics.median(speeds) / statistics.median(direct)
            print(f"  writer + service, {rate:4.0%} 503  {spread(speeds)}  "
                  f"(x{ratio:.2f} of direct; median retries {retries:.0f}, dropped {dropped})")
        load = [service_under_load(args.clients, args.requests, folder) for _ in range(args.repeat)]
        print(f"reference service, {args.clients} concurrent clients x {args.requests} requests")
        print(f"  requests/s min / median / max {spread([r[0] for r in load])}")
        print(f"  errors per run                {[r[1] for r in load]}")


if __name__ == "__main__":
    main()
