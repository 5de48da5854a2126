"""What source-row identity and its journal cost: the seven-step pipeline of
bench_pipeline.py with row identity on and off, both flavours, in the same run.

Each repetition runs the four variants (tracked/dag x identity on/off) once,
in rotating order; the ratios on/off are taken within the repetition and
print min / median / max. Then `retention()` on the pipeline's last row-level
result (before the groupby) and on its grouped result, and the journal's bytes
per source row per step. Five repetitions are too few to rank a 5-10%
difference on a shared machine; 11 or more give steady medians.

    python bench/bench_rows.py [--rows 1000000] [--repeat 11]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))

import corvane  # noqa: E402
from bench_pipeline import frames, steps  # noqa: E402
from corvane import rows  # noqa: E402
from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe  # noqa: E402
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag  # noqa: E402

TARGET = 1.15


def tracker_for(flavour: str, identity: bool):
    t = DAGTracker() if flavour == "dag" else ProvenanceTracker()
    if flavour == "dag":
        t._max_nodes = 1 << 40
    rows.set_row_identity(t, identity)
    return t


def run(flavour: str, identity: bool, left, lookup):
    t = tracker_for(flavour, identity)
    wrap = wrap_dataframe_dag if flavour == "dag" else wrap_dataframe
    return steps(wrap(left, t, "loans", protected=["sex", "age"]), lookup)


def row_steps(w, lookup):
    """The pipeline up to its last row-level result (the groupby folds rows away)."""
    w["ratio"] = w["debt"] / w["income"]
    w["load"] = w["ratio"] * w["age"]
    w["adj"] = w["income"] - w["debt"]
    w = w[w["age"] > 25]
    w = w.fillna(0.0)
    return w.merge(lookup, on="region")


def spread(xs, unit="x", scale=1.0) -> str:
    xs = [x * scale for x in xs]
    return f"min {min(xs):6.3f}{unit}  median {statistics.median(xs):6.3f}{unit}  max {max(xs):6.3f}{unit}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=11)
    args = parser.parse_args()
    n = args.rows
    left, lookup = frames(n)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}; {n:,} rows")
    print(f"load before: {os.getloadavg()}")
    variants = [(f, i) for f in ("tracked", "dag") for i in (True, False)]
    times: dict[tuple[str, bool], list[float]] = {v: [] for v in variants}
    ratios: dict[str, list[float]] = {"tracked": [], "dag": []}
    for r in range(args.repeat):
        rep = {}
        for v in variants[r % 4 :] + variants[: r % 4]:
            t0 = time.perf_counter()
            run(*v, left, lookup)
            rep[v] = time.perf_counter() - t0
            times[v].append(rep[v])
        for f in ratios:
            ratios[f].append(rep[(f, True)] / rep[(f, False)])
    for f in ratios:
        print(f"  {f:<8} identity on   {spread(times[(f, True)], ' ms', 1e3)}")
        print(f"  {f:<8} identity off  {spread(times[(f, False)], ' ms', 1e3)}")
        print(f"  {f:<8} on / off      {spread(ratios[f])}   (target <= {TARGET}x)")
    for f in ("tracked", "dag"):
        t = tracker_for(f, True)
        wrap = wrap_dataframe_dag if f == "dag" else wrap_dataframe
        out = row_steps(wrap(left, t, "loans", protected=["sex", "age"]), lookup)
        grouped = out.groupby("region")[["ratio", "load", "adj", "rate"]].mean()
        for what, obj in (("rows", out), ("grouped", grouped)):
            took = []
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                table = corvane.retention(obj)
                took.append(time.perf_counter() - t0)
            print(
                f"  {f:<8} retention() of the {what:<7} result  {spread(took, ' s')}   (target <= 0.2 s; {len(table)} rows)"
            )
        info = rows.journal_info(t)
        per = info["bytes"] / max(1, info["steps"]) / n
        print(
            f"  {f:<8} journal       {info['steps']} steps, {info['bytes'] / 2**20:.2f} MiB, "
            f"{per:.3f} bytes per source row per step (target <= 1)"
        )
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
