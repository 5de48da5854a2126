"""Tracked against plain Dask DataFrame, measured in the same run.

4M rows in 8 persisted partitions (made where they are computed, not sent
from the client; on the cluster, placed alike for both sides), three
pipelines computed to the client: row-wise (three arithmetic operations, an
``assign``, a column selection), the same with a boolean filter, and a
groupby mean of it (62 groups, folded as on one machine); once on the
threaded scheduler, once on a local cluster of two worker processes. Each
repetition times the plain and the tracked pipeline back to back, so both
sides of a ratio see the same machine state; the ratio tracked / plain is
printed as min / median / max over the repetitions.

Run with ``PYTHONPATH=src python bench/bench_dask.py [rows] [repeat]`` after a
developer build (needs the ``dask`` extra).
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd
from distributed import Client, LocalCluster

from corvane.dask import wrap_dask_dataframe
from corvane.utilities.orvex32 import ProvenanceTracker

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
REPEAT = int(sys.argv[2]) if len(sys.argv) > 2 else 15
PARTITIONS = 8


def rowwise(frame):
    out = frame.assign(ratio=frame["debt"] / frame["income"], level=frame["income"] * 2 - frame["debt"])
    return out[["ratio", "level", "age"]]


def filtered(frame):
    out = rowwise(frame)
    return out[out["age"] > 30]


def grouped(frame):
    # the groups' fingerprints are folded in partition order (one machine's)
    return rowwise(frame).groupby("age")["ratio"].mean()


def part(number):
    rng = np.random.default_rng(number)
    n = ROWS // PARTITIONS
    return pd.DataFrame({
        "income": rng.uniform(1000, 9000, n),
        "debt": rng.uniform(0, 3000, n),
        "age": rng.integers(18, 80, n),
    })


def source(client):
    """The source partitions: on a cluster, partition i is made on worker
    i mod workers for plain and tracked alike. Left to the scheduler, the
    two collections could sit 4/4 and 5/3, and the worker with five would
    time one side alone."""
    if client is None:
        return dd.from_map(part, range(PARTITIONS))
    workers = sorted(client.scheduler_info()["workers"])
    futures = [client.submit(part, i, workers=[workers[i % len(workers)]], pure=False) for i in range(PARTITIONS)]
    return dd.from_delayed(futures, meta=part(0).iloc[:0], verify_meta=False)


def run(label, compute, client=None):
    plain = source(client).persist()
    tracked = wrap_dask_dataframe(source(client), ProvenanceTracker(), "applicants", protected=["age"]).persist()
    for name, pipeline in (("row-wise", rowwise), ("filtered", filtered), ("grouped", grouped)):
        compute(pipeline(plain))  # warm-up: imports, worker-side registrations
        compute(pipeline(tracked))
        ratios, plain_s, tracked_s = [], [], []
        for _ in range(REPEAT):
            t0 = time.perf_counter()
            compute(pipeline(plain))
            t1 = time.perf_counter()
            compute(pipeline(tracked))
            t2 = time.perf_counter()
            plain_s.append(t1 - t0)
            tracked_s.append(t2 - t1)
            ratios.append((t2 - t1) / (t1 - t0))
        print(f"{label:12s} {name:9s} plain {statistics.median(plain_s):.3f}s  "
              f"tracked {statistics.median(tracked_s):.3f}s  ratio min {min(ratios):.2f} / "
              f"median {statistics.median(ratios):.2f} / max {max(ratios):.2f}")


def main() -> None:
    print(f"tracked vs plain Dask, {ROWS:,} rows, {PARTITIONS} partitions, {REPEAT} repetitions")
    with dask.config.set(scheduler="threads"):
        run("threaded", lambda c: c.compute())
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster, Client(cluster) as client:
        run("distributed", lambda c: client.compute(c).result(), client)


if __name__ == "__main__":
    main()
