"""Benchmarks of the top-level reports, as ratios against baselines measured in the same run.

    PYTHONPATH=src python bench/bench_reports.py [--rows N] [--repeats N]

1. ``corvane.fairness_report`` (two protected attributes) vs fairlearn's
   ``MetricFrame`` plus its three summary functions called directly on the same data.
2. ``corvane.risk_report`` (risk table plus the protected sources behind each
   tainted column) vs ``column_risk_report`` alone, on a DAG-tracked frame.
3. ``corvane.upload`` to the local reference service vs ``_sync_prov`` alone
   with the same inputs (the difference: local prediction, fairness, the dashboard document).

Every figure is the median of repeated runs.
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import corvane  # noqa: E402
import corvane.wrapper  # noqa: E402
from _common import size_parser  # noqa: E402


def median_time(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name: str, ours: float, base: float) -> None:
    print(f"{name:<44} ours {ours * 1e3:9.2f} ms   baseline {base * 1e3:9.2f} ms   ratio {ours / base:6.2f}x")


def main() -> None:
    parser = size_parser(100_000, 5, repeat_flag="--repeats")
    args = parser.parse_args()
    n, repeats = args.rows, args.repeats
    rng = np.random.default_rng(0)

    from fairlearn import metrics as fm
    from sklearn.metrics import accuracy_score

    y = rng.integers(0, 2, n)
    pred = rng.integers(0, 2, n)
    groups = pd.DataFrame({"sex": rng.choice(["f", "m"], n), "age": rng.choice(["<25", ">=25"], n)})

    def direct() -> None:
        for column in groups.columns:
            fm.MetricFrame(
                metrics={"count": fm.count, "selection_rate": fm.selection_rate,
                         "true_positive_rate": fm.true_positive_rate,
                         "false_positive_rate": fm.false_positive_rate, "accuracy": accuracy_score},
                y_true=y, y_pred=pred, sensitive_features=groups[column],
            )
            fm.demographic_parity_difference(y, pred, sensitive_features=groups[column])
            fm.demographic_parity_ratio(y, pred, sensitive_features=groups[column])
            fm.equalized_odds_difference(y, pred, sensitive_features=groups[column])

    report(f"fairness_report, {n} rows, 2 attributes",
           median_time(lambda: corvane.fairness_report(y, pred, groups), repeats), median_time(direct, repeats))

    df = pd.DataFrame({"amount": rng.uniform(500, 5000, n), "duration": rng.integers(6, 48, n),
                       "age": rng.integers(19, 75, n), "job": rng.integers(0, 4, n)})
    tracker = corvane.DAGTracker()
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
    frame["monthly"] = frame["amount"] / frame["duration"]
    frame["experience"] = frame["age"] * 0.5 + frame["job"] * 10
    frame["mix"] = frame["experience"] / frame["duration"]
    report(f"risk_report, {n} rows, 7 columns",
           median_time(lambda: corvane.risk_report(frame), repeats),
           median_time(lambda: corvane.column_risk_report(frame, tracker), repeats))

    from support.service import ReferenceService

    rows = min(n, 5_000)
    test = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                         "sex": rng.choice(["f", "m"], rows), "label": rng.integers(0, 2, rows)})
    scores = rng.uniform(size=rows)
    with tempfile.TemporaryDirectory() as tmp, ReferenceService(Path(tmp) / "bench.db") as svc:
        X, _, protected = test[["a", "b"]], test["label"], test[["sex"]]
        ours = median_time(lambda: corvane.upload(
            test_df=test, label_column="label", protected=["sex"], predictions=scores,
            api_key=svc.api_key, service_url=svc.base_url), 3)
        base = median_time(lambda: corvane.wrapper._sync_prov(
            X, scores, protected, ["sex"], "model", "1", svc.api_key, svc.base_url), 3)
        report(f"upload, {rows} rows x 3 columns (loopback service)", ours, base)


if __name__ == "__main__":
    main()
