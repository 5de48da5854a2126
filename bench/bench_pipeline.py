"""A seven-step pipeline as users write it, plain pandas beside both tracked
flavours in the same run.

Steps: wrap (a copy for plain pandas), three arithmetic columns, a filter,
fillna, a merge with a lookup table, a groupby mean. Rows carry their own
entities, so every derived column has a different fingerprint on every row.

Each repetition runs plain, fingerprint-tracked and DAG-tracked once, in
rotating order, and the ratios are taken within the repetition; the lines
print min / median / max over the repetitions. Peak RSS is measured per
flavour in a fresh subprocess (Linux): the rise of the high-water mark over
the RSS once the input frames are built; the DAG flavour twice, with the
tracker's default node bound (as users run it, older nodes evicted) and with
the whole lineage kept (as the timed runs keep it). Where `tracepipe` is installed its debug mode runs
the same pipeline (reported only).

    python bench/bench_pipeline.py [--rows 100000 1000000] [--repeat 7]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag

TARGETS = {"tracked": 2.0, "dag": 3.5}


def frames(n: int) -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(3)
    left = pd.DataFrame({
        "id": np.arange(n),
        "region": rng.integers(0, 50, n),
        "income": rng.random(n) * 1e5,
        "debt": np.where(rng.random(n) < 0.1, np.nan, rng.random(n) * 1e4),
        "age": rng.integers(18, 90, n).astype(float),
        "sex": rng.integers(0, 2, n),
    })
    lookup = pd.DataFrame({"region": np.arange(50), "rate": rng.random(50)})
    return left, lookup


def steps(w: pd.DataFrame, lookup: pd.DataFrame) -> pd.DataFrame:
    w["ratio"] = w["debt"] / w["income"]
    w["load"] = w["ratio"] * w["age"]
    w["adj"] = w["income"] - w["debt"]
    w = w[w["age"] > 25]
    w = w.fillna(0.0)
    w = w.merge(lookup, on="region")
    return w.groupby("region")[["ratio", "load", "adj", "rate"]].mean()


def run_plain(left, lookup):
    return steps(left.copy(), lookup)


def run_tracked(left, lookup):
    return steps(wrap_dataframe(left, ProvenanceTracker(), "loans", protected=["sex", "age"]), lookup)


def run_dag(left, lookup):
    tracker = DAGTracker()
    # The whole run's lineage is kept: the bound would evict part of it.
    tracker._max_nodes = 1 << 40
    return steps(wrap_dataframe_dag(left, tracker, "loans", protected=["sex", "age"]), lookup)


def run_tracepipe(left, lookup):
    import tracepipe as tp

    tp.enable(mode="debug")
    try:
        return steps(left.copy(), lookup)
    finally:
        tp.disable()
        tp.reset()


def run_dag_default_bound(left, lookup):
    return steps(wrap_dataframe_dag(left, DAGTracker(), "loans", protected=["sex", "age"]), lookup)


RUNNERS = {"plain": run_plain, "tracked": run_tracked, "dag": run_dag}
RSS_RUNNERS = {**RUNNERS, "dag-bounded": run_dag_default_bound}


def timed(fn, *args) -> float:
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_rss_child(flavour: str, n: int) -> None:
    left, lookup = frames(n)
    gc.collect()
    # Reset the high-water mark so that building the inputs does not count.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status_kib("VmRSS")
    result = RSS_RUNNERS[flavour](left, lookup)
    print(json.dumps({"rise_kib": _status_kib("VmHWM") - base, "rows": len(result)}))


def peak_rss(flavour: str, n: int) -> float:
    out = subprocess.run([sys.executable, __file__, "--rss-child", flavour, "--rows", str(n)],
                         check=True, capture_output=True, text=True, env=os.environ.copy())
    return json.loads(out.stdout.strip().splitlines()[-1])["rise_kib"] / 1024


def spread(xs, unit="x", scale=1.0) -> str:
    xs = [x * scale for x in xs]
    return f"min {min(xs):6.2f}{unit}  median {statistics.median(xs):6.2f}{unit}  max {max(xs):6.2f}{unit}"


def bench(n: int, repeat: int) -> None:
    left, lookup = frames(n)
    # The values must be pandas' own before any time is worth reading.
    want = run_plain(left, lookup)
    for name in ("tracked", "dag"):
        pd.testing.assert_frame_equal(pd.DataFrame(RUNNERS[name](left, lookup)), want)
    times: dict[str, list[float]] = {k: [] for k in RUNNERS}
    ratios: dict[str, list[float]] = {"tracked": [], "dag": []}
    order = list(RUNNERS)
    for r in range(repeat):
        rep = {}
        for name in order[r % 3:] + order[:r % 3]:
            rep[name] = timed(RUNNERS[name], left, lookup)
            times[name].append(rep[name])
        for name in ratios:
            ratios[name].append(rep[name] / rep["plain"])
    print(f"pipeline on {n:,} rows (wrap, 3 arithmetic columns, filter, fillna, merge, groupby mean)")
    print(f"  plain pandas            {spread(times['plain'], ' ms', 1e3)}")
    for name in ratios:
        print(f"  {name:<8} time         {spread(times[name], ' ms', 1e3)}")
        print(f"  {name:<8} / plain      {spread(ratios[name])}   (target <= {TARGETS[name]}x)")
    try:
        import tracepipe  # noqa: F401
    except ImportError:
        print("  tracepipe               not installed")
    else:
        tp_ratios = []
        for _ in range(max(1, repeat // 3)):
            plain = timed(run_plain, left, lookup)
            tp_ratios.append(timed(run_tracepipe, left, lookup) / plain)
        print(f"  tracepipe / plain       {spread(tp_ratios)}   (report only)")
    rss = {name: peak_rss(name, n) for name in RSS_RUNNERS}
    plain = max(rss["plain"], 1.0)
    print(f"  peak RSS rise (fresh process): plain {rss['plain']:.0f} MiB, tracked {rss['tracked']:.0f} MiB "
          f"({rss['tracked'] / plain:.2f}x)")
    print(f"  DAG, default node bound  {rss['dag-bounded']:.0f} MiB: {rss['dag-bounded'] / plain:.2f}x plain (target <= 2x)")
    print(f"  DAG, whole lineage kept  {rss['dag']:.0f} MiB: {rss['dag'] / plain:.2f}x plain (report only)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--rss-child", choices=list(RSS_RUNNERS))
    args = parser.parse_args()
    if args.rss_child:
        peak_rss_child(args.rss_child, args.rows[0])
        return
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}")
    for n in args.rows:
        bench(n, args.repeat)


if __name__ == "__main__":
    main()
