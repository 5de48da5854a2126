"""Wrapping a frame of each dtype: the DAG wrap against the fingerprint wrap and a copy.

For each dtype pandas has (numbers, nullable numbers, bool, the text dtypes,
object, category, dates with and without time zone, durations, periods) a
1M-row frame of one column of it (about 1% missing where the dtype can hold a
missing value), and one frame of all of them side by side. Each repetition
times, back to back on the same frame, ``df.copy()``, ``wrap_dataframe`` (a
fresh ProvenanceTracker) and ``wrap_dataframe_dag`` (a fresh, memory-only
DAGTracker that captures the row values), so every ratio compares figures of
the same machine state. Printed per frame: the DAG wrap's time, its ratio to
the fingerprint wrap and to the copy, as min / median / max over the
repetitions.

Run with ``PYTHONPATH=src python bench/bench_wrap.py [rows] [repeat]`` after a
developer build.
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


def columns(n: int) -> dict[str, pd.Series]:
    rng = np.random.default_rng(0)
    missing = rng.random(n) < 0.01
    numbers = rng.random(n) * 1000
    ints = rng.integers(0, 1000, n)
    words = np.array(["north", "south", "east", "west", "1.5", "centre"], dtype=object)[rng.integers(0, 6, n)]
    text = np.where(missing, None, words)
    stamps = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")
    stamps = pd.Series(stamps).where(~missing)
    return {
        "float64": pd.Series(np.where(missing, np.nan, numbers)),
        "int64": pd.Series(ints),
        "Int64": pd.Series(ints, dtype="Int64").mask(missing),
        "boolean": pd.Series(ints % 2 == 0, dtype="boolean").mask(missing),
        "Float64": pd.Series(numbers, dtype="Float64").mask(missing),
        "bool": pd.Series(ints % 2 == 0),
        "str": pd.Series(text, dtype="str"),
        "string[python]": pd.Series(text, dtype="string[python]"),
        "string[pyarrow]": pd.Series(text, dtype="string[pyarrow]"),
        "object": pd.Series(text, dtype=object),
        "category": pd.Series(text, dtype="category"),
        "datetime64": stamps,
        "datetime64 tz": stamps.dt.tz_localize("Europe/Paris"),
        "timedelta64": pd.Series(pd.to_timedelta(ints, unit="min")).where(~missing),
        "period": pd.Series(pd.PeriodIndex(stamps.dt.to_period("D"))),
    }


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def measure(df: pd.DataFrame, repeat: int) -> dict[str, list[float]]:
    out: dict[str, list[float]] = {"copy": [], "wrap": [], "dag": []}
    for _ in range(repeat):
        gc.collect()
        df.copy()  # warm
        out["copy"].append(timed(df.copy))
        fp_tracker = ProvenanceTracker()
        out["wrap"].append(timed(lambda: wrap_dataframe(df, fp_tracker, "t")))
        dag_tracker = DAGTracker()
        out["dag"].append(timed(lambda: wrap_dataframe_dag(df, dag_tracker, "t")))
        del fp_tracker, dag_tracker
    return out


def mmm(xs: list[float], fmt: str) -> str:
    return "/".join(fmt.format(x) for x in (min(xs), statistics.median(xs), max(xs)))


def main(n: int = 1_000_000, repeat: int = 5) -> None:
    cols = columns(n)
    frames = {name: pd.DataFrame({name: s}) for name, s in cols.items()}
    frames["mixed (all)"] = pd.DataFrame(cols)
    print(f"wrap of a {n:,}-row frame, {repeat} interleaved repeats; min/median/max")
    print(f"{'frame':16s} {'dag wrap ms':>22s} {'fingerprint wrap ms':>22s} {'copy ms':>18s} "
          f"{'dag / wrap':>18s} {'dag / copy':>22s}")
    for name, df in frames.items():
        t = measure(df, repeat)
        vs_wrap = [d / w for d, w in zip(t["dag"], t["wrap"])]
        vs_copy = [d / c for d, c in zip(t["dag"], t["copy"])]
        print(f"{name:16s} {mmm([x * 1e3 for x in t['dag']], '{:.1f}'):>22s} "
              f"{mmm([x * 1e3 for x in t['wrap']], '{:.1f}'):>22s} "
              f"{mmm([x * 1e3 for x in t['copy']], '{:.2f}'):>18s} "
              f"{mmm(vs_wrap, '{:.2f}'):>18s} {mmm(vs_copy, '{:.1f}'):>22s}", flush=True)


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    main(*args)
