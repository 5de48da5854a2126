"""What the model sees: `trace_features` of a fitted ColumnTransformer
(one-hot encoders, a scaler, quantile bins) against the plain `transform` of
the same frame, in the same run.

Plain `transform`, the fingerprint-tracked and the DAG-tracked
`trace_features` run in rotating order within one repetition; the ratio to
that repetition's plain `transform` is printed as min / median / max.

    python bench/bench_model_boundary.py [--rows 1000000] [--repeat 7] [--no-dag]
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pandas as pd
import sklearn
from sklearn.compose import ColumnTransformer
from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder, StandardScaler

import corvane
from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from _common import BINNED, CATEGORICAL, SCALED, model_input_columns, size_parser, spread  # noqa: E402

TARGETS = {"tracked": 1.5}

def frame(n: int) -> pd.DataFrame:
    return pd.DataFrame(model_input_columns(np.random.default_rng(3), n))


def transformer(df: pd.DataFrame) -> ColumnTransformer:
    return ColumnTransformer(
        [
            ("cat", OneHotEncoder(sparse_output=False), CATEGORICAL),
            ("num", StandardScaler(), SCALED),
            ("bins", KBinsDiscretizer(n_bins=5, encode="ordinal", strategy="uniform"), BINNED),
        ]
    ).fit(df)


def main() -> None:
    parser = size_parser(1_000_000, 7)
    parser.add_argument("--no-dag", action="store_true", help="time the fingerprint flavour only")
    args = parser.parse_args()
    df = frame(args.rows)
    ct = transformer(df)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}, "
          f"scikit-learn {sklearn.__version__}; {args.rows:,} rows x {df.shape[1]} inputs -> "
          f"{len(ct.get_feature_names_out())} outputs; ratios to plain transform")
    tracked = wrap_dataframe(df, ProvenanceTracker(), "t", protected=["c0", "b0"])
    runs = {"plain": lambda: ct.transform(df), "tracked": lambda: corvane.trace_features(ct, tracked)}
    if not args.no_dag:
        dag_tracker = DAGTracker()
        dag_tracker._max_nodes = 1 << 40  # every node of the run is kept: no eviction inside the timing
        dag = wrap_dataframe_dag(df, dag_tracker, "t", protected=["c0", "b0"])
        runs["dag"] = lambda: corvane.trace_features(ct, dag)

    want = runs["plain"]()
    for flavour in runs:
        if flavour != "plain":
            np.testing.assert_array_equal(runs[flavour]().to_numpy(), want)
    order = list(runs)
    times: dict[str, list[float]] = {k: [] for k in order}
    ratios: dict[str, list[float]] = {k: [] for k in order if k != "plain"}
    for r in range(args.repeat):
        took = {}
        for flavour in order[r % len(order):] + order[: r % len(order)]:
            t0 = time.perf_counter()
            runs[flavour]()
            took[flavour] = time.perf_counter() - t0
        for k, v in took.items():
            times[k].append(v)
        for k in ratios:
            ratios[k].append(took[k] / took["plain"])
    print(f"  plain transform       {statistics.median(times['plain']) * 1e3:8.1f} ms median")
    failed = False
    for k, xs in ratios.items():
        target = TARGETS.get(k)
        verdict = "" if target is None else ("  ok" if statistics.median(xs) <= target else f"  OVER {target}x")
        failed |= verdict.startswith("  OVER")
        print(f"  trace_features {k:7s} {statistics.median(times[k]) * 1e3:8.1f} ms median   {spread(xs)}{verdict}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
