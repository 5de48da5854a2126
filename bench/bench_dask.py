"""Tracked against plain Dask DataFrame, measured in the same run.

4M rows in 8 persisted partitions (made where they are computed, not sent
from the client; on the cluster, placed alike for every side), five
pipelines computed to the client: row-wise (three arithmetic operations, an
``assign``, a column selection), the same with a boolean filter, a groupby
mean of it (62 groups, folded as on one machine), a merge with a small
table and a ``set_index``; once on the threaded scheduler, once on a local
cluster of two worker processes. Two tracked flavours run beside plain Dask:
fingerprints only (``ProvenanceTracker``) and the DAG (``DAGTracker``, every
node made in a task merged into the client's log). Each repetition times
plain, fingerprint and DAG pipelines back to back, so the ratios of one
repetition see the same machine state; ratios (fingerprint / plain, DAG /
plain, DAG / fingerprint) are printed as min / median / max over the
repetitions, and beside them the ratio of CPU time (DAG / fingerprint) of
this process and, on the cluster, of the workers' processes (tasks and the
pickles they send and receive), which a machine busy with other work
disturbs far less than the wall clock. Each pipeline runs in two modes: "again" computes it over
frames wrapped once and persisted (a DAG pipeline computed again logs
nothing new: its tasks' nodes keep their ids and the client keeps the ones
it has), "first" wraps the persisted plain partitions with a fresh tracker
every repetition, so the timed compute wraps the rows, logs every node and
merges them all into the client's log.

Run with ``PYTHONPATH=src python bench/bench_dask.py [rows] [repeat]
[pipelines]`` after a developer build (needs the ``dask`` extra);
``pipelines`` is a comma-separated subset of the names below.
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
from corvane.utilities.orvex32_dag import DAGTracker

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
REPEAT = int(sys.argv[2]) if len(sys.argv) > 2 else 15
ONLY = sys.argv[3].split(",") if len(sys.argv) > 3 else None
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


REGIONS = pd.DataFrame({"age": np.arange(18, 80), "rate": np.linspace(0.1, 0.9, 62)})


def merged(frame, small):
    return frame.merge(small, on="age", how="inner")[["income", "rate"]]


def reindexed(frame):
    return frame.set_index("age")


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


def _spread(ratios):
    return f"{min(ratios):.2f} / {statistics.median(ratios):.2f} / {max(ratios):.2f}"


def _wrapped(plain_source, client, flavour, persist):
    tracker = ProvenanceTracker() if flavour == "fingerprint" else DAGTracker()
    frame = wrap_dask_dataframe(plain_source, tracker, "applicants", protected=["age"])
    small = wrap_dask_dataframe(dd.from_pandas(REGIONS, npartitions=1), tracker, "regions")
    return (frame.persist() if persist else frame), small


def _cpu(client):
    """CPU seconds of this process and, on a cluster, of its workers' (their
    tasks, and the pickling of what they send and receive)."""
    if client is None:
        return time.process_time()
    return time.process_time() + sum(client.run(time.process_time).values())


def run(label, compute, client=None):
    plain = source(client).persist()
    small_plain = dd.from_pandas(REGIONS, npartitions=1)
    # "again": wrapped once and persisted, the pipeline computed over and
    # over (a DAG pipeline's nodes are in the client's log after the first).
    # "first": every repetition wraps the persisted plain partitions with a
    # fresh tracker, so the timed compute wraps, logs and merges every node.
    persisted = {flavour: _wrapped(source(client), client, flavour, True) for flavour in ("fingerprint", "dag")}
    pipelines = (("row-wise", rowwise), ("filtered", filtered), ("grouped", grouped),
                 ("merge", merged), ("set_index", reindexed))
    for name, pipeline in pipelines:
        if ONLY and name not in ONLY:
            continue
        build = pipeline if name == "merge" else (lambda f, small, p=pipeline: p(f))
        for mode in ("again", "first"):
            compute(build(plain, small_plain))  # warm-up: imports, worker-side registrations
            for flavour in ("fingerprint", "dag"):
                compute(build(*persisted[flavour]))
            seconds = {flavour: [] for flavour in ("plain", "fingerprint", "dag")}
            cpu = {flavour: [] for flavour in ("fingerprint", "dag")}
            for _ in range(REPEAT):
                t0 = time.perf_counter()
                compute(build(plain, small_plain))
                seconds["plain"].append(time.perf_counter() - t0)
                for flavour in ("fingerprint", "dag"):
                    frame, small = persisted[flavour] if mode == "again" else _wrapped(plain, client, flavour, False)
                    t0, c0 = time.perf_counter(), _cpu(client)
                    compute(build(frame, small))
                    seconds[flavour].append(time.perf_counter() - t0)
                    cpu[flavour].append(_cpu(client) - c0)
            fp = [f / p for f, p in zip(seconds["fingerprint"], seconds["plain"])]
            dag = [d / p for d, p in zip(seconds["dag"], seconds["plain"])]
            dag_fp = [d / f for d, f in zip(seconds["dag"], seconds["fingerprint"])]
            print(f"{label:11s} {name:9s} {mode:5s} plain {statistics.median(seconds['plain']):.3f}s  "
                  f"fingerprint {statistics.median(seconds['fingerprint']):.3f}s  "
                  f"dag {statistics.median(seconds['dag']):.3f}s | min/median/max "
                  f"fingerprint/plain {_spread(fp)}  dag/plain {_spread(dag)}  dag/fingerprint {_spread(dag_fp)}"
                  # The CPU time of this process and the workers' is the work
                  # done, whatever else the machine runs.
                  + f" | cpu dag/fingerprint {_spread([d / f for d, f in zip(cpu['dag'], cpu['fingerprint'])])}",
                  flush=True)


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
