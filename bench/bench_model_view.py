"""What the model sees at scale: proxy strengths and the whole ``model_view`` over 1M rows.

    PYTHONPATH=src python bench/bench_model_view.py [--rows 1000000] [--repeat 5] [--dag]

A fitted pipeline (one-hot encoders, a scaler, quantile bins, then a logistic
regression; 20 columns in, 47 model inputs) over a tracked frame
(fingerprint flavour, DAG with ``--dag``) of ``--rows`` rows with two
protected attributes. Each repetition times, in rotating order:

- ``proxies``: the proxy strengths of every model input against both
  attributes, on the default bounded sample (``PROXY_SAMPLE_ROWS`` rows drawn
  with ``PROXY_SEED``); target <= 2 s at 1M rows;
- ``view of inputs``: ``model_view`` of the model on its already traced
  inputs (derived sources, proxies, coefficient weights: the view's own cost);
- ``view``: ``model_view(pipeline, X)`` end to end (``trace_features`` too);
- ``transform``: plain scikit-learn ``pipeline[:-1].transform`` of the plain
  frame, the baseline of the ratio.

Seconds and the view's ratio to that repetition's plain transform are printed
as min / median / max.
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder, StandardScaler

import corvane
from corvane import model_audit
from _common import BINNED, CATEGORICAL, SCALED, model_input_columns, size_parser, spread  # noqa: E402

TARGET_PROXY_SECONDS = 2.0


def data(n: int) -> tuple[pd.DataFrame, np.ndarray]:
    rng = np.random.default_rng(3)
    cols = model_input_columns(rng, n)
    cols["sex"] = rng.choice(np.array(["f", "m"], dtype=object), n)
    cols["age"] = rng.integers(18, 80, n)
    df = pd.DataFrame(cols)
    y = (df["n0"] + (df["c0"] == "v1") + rng.normal(size=n) > 0.5).to_numpy(dtype=int)
    return df, y


def pipeline() -> Pipeline:
    prep = ColumnTransformer([
        ("cat", OneHotEncoder(sparse_output=False), CATEGORICAL),
        ("num", StandardScaler(), SCALED),
        ("bins", KBinsDiscretizer(n_bins=5, encode="ordinal", quantile_method="averaged_inverted_cdf",
                                  subsample=200_000, random_state=0), BINNED),
    ])
    return Pipeline([("prep", prep), ("model", LogisticRegression(max_iter=200))])


def summary(values: list[float], unit: str) -> str:
    return spread(values, unit, "7.3f")


def main() -> None:
    parser = size_parser(1_000_000, 5)
    parser.add_argument("--dag", action="store_true", help="DAG-tracked frame (default: fingerprint flavour)")
    args = parser.parse_args()

    df, y = data(args.rows)
    features = CATEGORICAL + SCALED + BINNED
    fit_rows = min(args.rows, 100_000)
    pipe = pipeline().fit(df[features].iloc[:fit_rows], y[:fit_rows])
    if args.dag:
        tracker = corvane.DAGTracker()
        # One node per model-input value: keep them all, as a user auditing this frame would.
        tracker._max_nodes = 60 * args.rows
        X = corvane.wrap_dataframe_dag(df[features + ["sex", "age"]], tracker, "people", protected=["sex", "age"])
    else:
        X = corvane.wrap_dataframe(df[features + ["sex", "age"]], corvane.ProvenanceTracker(), "people",
                                   protected=["sex", "age"])
    attributes = model_audit._attribute_groups(None, X)
    inputs = corvane.trace_features(pipe[:-1], X)
    rows = model_audit._sample(len(inputs), model_audit.PROXY_SAMPLE_ROWS, model_audit.PROXY_SEED)

    def proxies() -> None:
        model_audit._proxy_strengths(inputs, attributes, rows)

    def view_of_inputs() -> None:
        corvane.model_view(pipe[-1], inputs, attributes)

    def view() -> None:
        corvane.model_view(pipe, X)

    def transform() -> None:
        pipe[:-1].transform(df[features])

    tasks = {"proxies": proxies, "inputs": view_of_inputs, "view": view, "transform": transform}
    times: dict[str, list[float]] = {name: [] for name in tasks}
    names = list(tasks)
    for rep in range(args.repeat):
        for name in names[rep % len(names):] + names[: rep % len(names)]:
            start = time.perf_counter()
            tasks[name]()
            times[name].append(time.perf_counter() - start)
    ratios = [v / t for v, t in zip(times["view"], times["transform"])]
    print(f"{args.rows:,} rows ({'DAG' if args.dag else 'fingerprint'} flavour), {len(inputs.columns)} model inputs, "
          "2 protected attributes, "
          f"proxy sample {len(rows):,} rows, {args.repeat} repetitions")
    print(f"  proxy strengths        {summary(times['proxies'], ' s')}   (target <= {TARGET_PROXY_SECONDS} s)")
    print(f"  model_view of inputs   {summary(times['inputs'], ' s')}")
    print(f"  model_view end to end  {summary(times['view'], ' s')}")
    print(f"  plain transform        {summary(times['transform'], ' s')}")
    print(f"  model_view / transform {summary(ratios, 'x')}")
    verdict = "meets" if statistics.median(times["proxies"]) <= TARGET_PROXY_SECONDS else "MISSES"
    print(f"  proxy strengths {verdict} the {TARGET_PROXY_SECONDS} s target (median)")


if __name__ == "__main__":
    main()
