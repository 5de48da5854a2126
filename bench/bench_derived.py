"""Derived operands, where real pipelines spend their time: every row of
`a + b` has its own entity, so two rows share at most their pair sets.

For each expression, plain pandas, the fingerprint-tracked and the
DAG-tracked flavour run in rotating order within one repetition; the ratio
to plain pandas of that repetition is printed as min / median / max.

    python bench/bench_derived.py [--rows 1000000] [--repeat 15]
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pandas as pd

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from _common import size_parser, spread  # noqa: E402

TARGETS = {"tracked": 1.5, "dag": 3.0}


def chain(x, y, z):
    for step in range(10):
        x = (x + y) if step % 3 == 0 else (x * z) if step % 3 == 1 else (x - y)
    return x


EXPRESSIONS = {
    "(a + b) + c": lambda c: (c["a"] + c["b"]) + c["c"],
    "((a + b) * c) / d": lambda c: ((c["a"] + c["b"]) * c["c"]) / c["d"],
    "chain of 10 mixed binary operations": lambda c: chain(c["a"] + c["b"], c["c"], c["d"]),
    # Methods pandas builds on masks of the receiver: only their own steps are tracked.
    "(a + b).clip(1.0, 2.0)": lambda c: (c["a"] + c["b"]).clip(1.0, 2.0),
    "(a + b).clip(c, d + 1)": lambda c: (c["a"] + c["b"]).clip(c["c"], c["d"] + 1.0),
    "(a + b).mask(c > 1.0)": lambda c: (c["a"] + c["b"]).mask(c["c"] > 1.0),
    "(a + b).between(1.0, 2.0)": lambda c: (c["a"] + c["b"]).between(1.0, 2.0),
}


def columns(n: int) -> dict[str, dict[str, pd.Series]]:
    rng = np.random.default_rng(5)
    df = pd.DataFrame({k: rng.random(n) + 0.5 for k in "abcd"})
    tracked = wrap_dataframe(df, ProvenanceTracker(), "t", protected=["b"])
    dag_tracker = DAGTracker()
    dag_tracker._max_nodes = 1 << 40  # every node of the run is kept: no eviction inside the timing
    dag = wrap_dataframe_dag(df, dag_tracker, "t", protected=["b"])
    return {
        "plain": {k: df[k] for k in "abcd"},
        "tracked": {k: tracked[k] for k in "abcd"},
        "dag": {k: dag[k] for k in "abcd"},
    }


def main() -> None:
    parser = size_parser(1_000_000, 15)
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}; "
          f"{args.rows:,} float64 rows, ratios to plain pandas")
    cols = columns(args.rows)
    for label, expr in EXPRESSIONS.items():
        want = expr(cols["plain"])
        for flavour in ("tracked", "dag"):
            pd.testing.assert_series_equal(pd.Series(expr(cols[flavour])), want, check_names=False)
        ratios: dict[str, list[float]] = {"tracked": [], "dag": []}
        times: dict[str, list[float]] = {"plain": [], "tracked": [], "dag": []}
        order = ["plain", "tracked", "dag"]
        for r in range(args.repeat):
            took = {}
            for flavour in order[r % 3:] + order[:r % 3]:
                t0 = time.perf_counter()
                expr(cols[flavour])
                took[flavour] = time.perf_counter() - t0
                times[flavour].append(took[flavour] * 1e3)
            for flavour in ratios:
                ratios[flavour].append(took[flavour] / took["plain"])
        # The times too: a fresh 8 MB result can cost plain pandas more in page
        # faults than the arithmetic, and how often it does depends on the
        # allocator's state, so a ratio alone can mislead.
        print(f"{label:<38} times ms " + "  ".join(
            f"{f} {min(xs):.2f}/{statistics.median(xs):.2f}/{max(xs):.2f}" for f, xs in times.items()))
        for flavour, xs in ratios.items():
            print(f"{label:<38} {flavour:<8} {spread(xs)}  (target <= {TARGETS[flavour]}x)")


if __name__ == "__main__":
    main()
