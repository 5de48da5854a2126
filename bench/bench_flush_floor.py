"""`flush()` of a million persisted row values against the I/O floor measured in the same run.

    PYTHONPATH=src python bench/bench_flush_floor.py [--rows 1000000] [--repeat 5]

Each repeat wraps a one-column frame in a persisting DAG tracker (one row
value per row, written in the background from the wrap on) and times the
wrap and `flush()` together: from the hand-off to the last value stored by
the reference service (a subprocess with its own interpreter, on a SQLite
file). The floor of the same repeat is what storing those rows cannot avoid:

* SQLite: the same rows (the stored tuples, built beforehand and not timed,
  without the two columns that are null in every row: the service leaves
  those to the column default, so the floor does too) inserted with
  `executemany` in one transaction into a fresh file with the service's
  schema and settings;
* the wire: the same request bodies the client sends, written over a loopback
  TCP connection to a sink that reads and discards them.

Goal: flush <= 1.5 x floor. For comparison, the record endpoint: the same
flush with the storage sending one JSON object per record (the path before
the column-wise endpoint), over the same kept-alive connection.
"""

from __future__ import annotations

import contextlib
import gc
import os
import shutil
import socket
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_persistence import start_service  # noqa: E402

from corvane.service.store import SQLStore  # noqa: E402
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag  # noqa: E402
from corvane.utilities.persistence import hosted  # noqa: E402
from _common import size_parser  # noqa: E402

# the stored fields that carry a value in this run (text_value and tenant_id are null)
_VALUE_FIELDS = ("pipeline_id", "row_index", "fingerprint", "node_operation", "column_name", "value")


def persisted_flush(df: pd.DataFrame, url: str, key: str, *, records: bool) -> tuple[float, DAGTracker, object]:
    """Seconds for wrap + flush; the tracker and its wrapped frame (for the floor's rows)."""
    tracker = DAGTracker(api_key=key, service_url=url, pipeline_name="floor")
    if records:
        # the record endpoint, records made per row as before the column-wise path
        tracker._storage._columnar = False
        tracker._storage.store_row_value_columns = None
    gc.collect()
    start = time.perf_counter()
    tdf = wrap_dataframe_dag(df, tracker, "t")
    tracker.flush(timeout=1200)
    elapsed = time.perf_counter() - start
    stats = tracker.get_persistence_stats()
    assert stats["dropped_total"] == 0 and stats["pending"] == 0, stats
    assert stats["written"] >= len(df), stats
    return elapsed, tracker, tdf


def floor_rows(tracker: DAGTracker, tdf: object, df: pd.DataFrame) -> tuple[list[tuple], dict]:
    """The stored tuples and the columns the client encodes, for the values of the run."""
    series = tdf["a"]
    fps = np.asarray(series._prov, dtype=np.int64)
    values = df["a"].to_numpy(dtype=np.float64)
    n = len(df)
    columns = {"pipeline_id": int(tracker._pipeline_id), "row_index": np.arange(n, dtype=np.int64),
               "fingerprint": fps, "node_operation": "t.a", "column_name": "a", "value": values,
               "text_value": None, "tenant_id": None}
    rows = list(zip([columns["pipeline_id"]] * n, range(n), fps.tolist(), ["t.a"] * n, ["a"] * n,
                    values.tolist()))
    return rows, columns


def sqlite_floor(folder: str, rows: list[tuple]) -> float:
    path = os.path.join(folder, f"floor-{time.monotonic_ns()}.db")
    store = SQLStore(path)
    store.connect()  # the service's schema and settings
    store.disconnect()
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        sql = (f"INSERT INTO row_values ({', '.join(_VALUE_FIELDS)}) "
               f"VALUES ({', '.join('?' * len(_VALUE_FIELDS))})")
        gc.collect()
        start = time.perf_counter()
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(sql, rows)
        conn.execute("COMMIT")
        return time.perf_counter() - start
    finally:
        conn.close()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)


def wire_floor(bodies: list[bytes]) -> float:
    """Seconds to write the bodies over loopback to a sink that discards them."""
    total = sum(map(len, bodies))
    server = socket.create_server(("127.0.0.1", 0))
    got = [0]

    def sink() -> None:
        conn, _ = server.accept()
        with conn:
            buffer = bytearray(1 << 20)
            while got[0] < total:
                n = conn.recv_into(buffer)
                if not n:
                    break
                got[0] += n

    thread = threading.Thread(target=sink)
    thread.start()
    with socket.create_connection(server.getsockname()) as client:
        start = time.perf_counter()
        for body in bodies:
            client.sendall(body)
        thread.join()
        elapsed = time.perf_counter() - start
    server.close()
    assert got[0] == total
    return elapsed


def summary(name: str, values: list[float], unit: str = "ms") -> str:
    scale = 1e3 if unit == "ms" else 1.0
    fmt = "9.1f" if unit == "ms" else "9.2f"
    return (f"{name:<34} min {min(values) * scale:{fmt}} {unit:<2}  median "
            f"{statistics.median(values) * scale:{fmt}} {unit:<2}  max {max(values) * scale:{fmt}} {unit}")


def main() -> None:
    parser = size_parser(1_000_000, 5, description=__doc__)
    parser.add_argument("--no-records", action="store_true", help="skip the record-endpoint comparison")
    args = parser.parse_args()
    df = pd.DataFrame({"a": np.random.default_rng(0).random(args.rows)})
    chunk = hosted.DEFAULT_CHUNK_RECORDS
    with tempfile.TemporaryDirectory() as folder:
        flushes, floors, sqls, wires, ratios, olds = [], [], [], [], [], []
        print(f"flush of {args.rows:,} row values, {args.repeat} repeats")
        for number in range(args.repeat):
            # a fresh database for every flush, as the floor's file is fresh
            with service(folder) as (url, key):
                t_flush, tracker, tdf = persisted_flush(df, url, key, records=False)
                rows, columns = floor_rows(tracker, tdf, df)
                tracker.disable_persistence()
                del tracker, tdf
            bodies = [hosted._encode_columns(columns, start, min(args.rows, start + chunk))
                      for start in range(0, args.rows, chunk)]
            t_sql = sqlite_floor(folder, rows)
            t_wire = wire_floor(bodies)
            del rows, bodies
            floor = t_sql + t_wire
            line = (f"  repeat {number + 1}: flush {t_flush * 1e3:8.1f} ms   floor {floor * 1e3:8.1f} ms "
                    f"(sqlite {t_sql * 1e3:.1f} + wire {t_wire * 1e3:.1f})   ratio {t_flush / floor:5.2f}")
            if not args.no_records:
                with service(folder) as (url, key):
                    t_old, tracker, tdf = persisted_flush(df, url, key, records=True)
                    tracker.disable_persistence()
                    del tracker, tdf
                olds.append(t_old)
                line += f"   record endpoint {t_old * 1e3:8.1f} ms ({t_old / floor:4.2f}x floor)"
            print(line, flush=True)
            flushes.append(t_flush)
            floors.append(floor)
            sqls.append(t_sql)
            wires.append(t_wire)
            ratios.append(t_flush / floor)
        print(summary("flush (column-wise)", flushes))
        print(summary("floor (sqlite + wire)", floors))
        print(summary("  sqlite executemany", sqls))
        print(summary("  loopback send", wires))
        if olds:
            print(summary("flush (record endpoint)", olds))
        print(summary("ratio flush/floor", ratios, unit="x") + "   (goal <= 1.5)")


@contextlib.contextmanager
def service(folder: str):
    """The reference service in its own process on a fresh database: (url, key)."""
    own = tempfile.mkdtemp(dir=folder)
    proc, url, key = start_service(own)
    try:
        yield url, key
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(own, ignore_errors=True)


if __name__ == "__main__":
    main()
