"""Lookups and dummies against plain pandas: the routed merges and get_dummies.

A frame of `rows` rows (sex and age protected; income, debt, region) and, per
repetition, back to back on the same machine state, the plain pandas
operation and the same on a wrapped frame of each flavour (wrapped once, a
fresh tracker for each flavour; the DAG tracker memory-only with room for
every node):

- lookup: ``f.merge(table, on="region")``, a 50-row plain table;
- group statistic: ``f.merge(f.groupby("region").agg(...), on="region")``
  (an index-level key on the right);
- pd.merge: ``pd.merge(f, table, on="region", how="left")``;
- join: ``f.join(table.set_index("region"), on="region")``;
- get_dummies: ``pd.get_dummies(f, columns=["sex", "region"])`` (2 + 50 dummies).

Printed per operation and flavour: the plain time (median) and the tracked
time's ratio to it, min / median / max over the repetitions.

Run with ``PYTHONPATH=src python bench/bench_precision.py [rows] [repeat]``
after a developer build.
"""

from __future__ import annotations

import gc
import statistics
import sys
import time

import numpy as np
import pandas as pd

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag


def frame(n: int) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "sex": np.array(["f", "m"], dtype=object)[rng.integers(0, 2, n)],
        "age": rng.integers(18, 80, n),
        "income": rng.random(n) * 5000,
        "debt": rng.random(n) * 2000,
        "region": np.array([f"r{i}" for i in range(50)], dtype=object)[rng.integers(0, 50, n)],
    })


TABLE = pd.DataFrame({"region": [f"r{i}" for i in range(50)], "tax": np.linspace(0.1, 0.5, 50)})

OPERATIONS = {
    "lookup": lambda f: f.merge(TABLE, on="region"),
    "group statistic": lambda f: f.merge(f.groupby("region").agg(mean_income=("income", "mean")), on="region"),
    "pd.merge": lambda f: pd.merge(f, TABLE, on="region", how="left"),
    "join": lambda f: f.join(TABLE.set_index("region"), on="region"),
    "get_dummies": lambda f: pd.get_dummies(f, columns=["sex", "region"]),
}


def timed(fn, arg) -> float:
    gc.collect()
    start = time.perf_counter()
    fn(arg)
    return time.perf_counter() - start


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    df = frame(rows)
    dag_tracker = DAGTracker()
    dag_tracker._max_nodes = 200 * rows
    tracked = {
        "fingerprint": wrap_dataframe(df, ProvenanceTracker(), "people", protected=["sex", "age"]),
        "DAG": wrap_dataframe_dag(df, dag_tracker, "people", protected=["sex", "age"]),
    }
    print(f"{rows} rows, {repeat} repetitions; tracked / plain pandas, min / median / max")
    for name, op in OPERATIONS.items():
        plain_times = []
        ratios: dict[str, list[float]] = {k: [] for k in tracked}
        for _ in range(repeat):
            base = timed(op, df)
            plain_times.append(base)
            for flavour, f in tracked.items():
                ratios[flavour].append(timed(op, f) / base)
        cells = "  ".join(
            f"{flavour} {min(r):.2f} / {statistics.median(r):.2f} / {max(r):.2f}" for flavour, r in ratios.items())
        print(f"{name:16s} plain {statistics.median(plain_times) * 1000:8.1f} ms  {cells}")


if __name__ == "__main__":
    main()
