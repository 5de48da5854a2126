"""The fairness report with its default bootstrap intervals, at a million rows.

    PYTHONPATH=src python bench/bench_fairness.py [--rows N] [--repeats N] [--fairlearn-boot N]

Measured in the same run, min/median/max over the repeats:

1. ``fairness_report`` on two protected attributes (sex, a numeric age in
   quartiles) and their intersection, with the default intervals (200
   resamples);
2. the same with ``n_boot=0`` (what the intervals cost);
3. the baseline: the same per-group counts and four rates made with a plain
   pandas groupby, no intervals.

``--fairlearn-boot N`` also times, once, fairlearn's ``MetricFrame`` with
``n_boot=N`` on the sex column alone: it resamples and regroups every row N
times, which is why the report draws its resamples as cell counts instead.
"""

from __future__ import annotations

import os
import statistics
import time
import warnings

import numpy as np
import pandas as pd

import corvane
from corvane.fairness import N_BOOT
from _common import size_parser, timings as timed  # noqa: E402


def show(name: str, times: list[float], base: float | None = None) -> None:
    ratio = "" if base is None else f"   ratio (median) {statistics.median(times) / base:6.2f}x"
    print(f"{name:<52} min {min(times):7.3f} s  median {statistics.median(times):7.3f} s  "
          f"max {max(times):7.3f} s{ratio}")


def main() -> None:
    parser = size_parser(1_000_000, 5, repeat_flag="--repeats")
    parser.add_argument("--fairlearn-boot", type=int, default=0)
    args = parser.parse_args()
    n, repeats = args.rows, args.repeats
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, n)
    pred = rng.integers(0, 2, n)
    groups = pd.DataFrame({"sex": rng.choice(["female", "male"], n, p=[0.35, 0.65]), "age": rng.integers(19, 75, n)})

    def plain() -> None:
        frame = groups.assign(age=pd.qcut(groups.age, 4), y=y, pred=pred)
        frame["tp"] = (frame.y == 1) & (frame.pred == 1)
        frame["fp"] = (frame.y == 0) & (frame.pred == 1)
        frame["hit"] = frame.y == frame.pred
        for by in (["sex"], ["age"], ["sex", "age"]):
            g = frame.groupby(by, observed=True)
            pd.DataFrame({"count": g.size(), "selection_rate": g.pred.mean(),
                          "tpr": g.tp.sum() / g.y.sum(), "fpr": g.fp.sum() / (g.size() - g.y.sum()),
                          "accuracy": g.hit.mean()})

    def report(n_boot: int) -> None:
        corvane.fairness_report(y, pred, groups, intersections=[("sex", "age")], n_boot=n_boot)

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a warning here would be a fault, not noise
        base = timed(plain, repeats)
        with_ci = timed(lambda: report(N_BOOT), repeats)
        without = timed(lambda: report(0), repeats)
    print(f"{n} rows, 2 attributes + their intersection (12 groups); load average {os.getloadavg()}")
    show("plain pandas groupby (baseline)", base)
    show(f"fairness_report, n_boot={N_BOOT} (default)", with_ci, statistics.median(base))
    show("fairness_report, n_boot=0", without, statistics.median(base))
    if args.fairlearn_boot:
        from fairlearn import metrics as fm

        start = time.perf_counter()
        fm.MetricFrame(metrics={"selection_rate": fm.selection_rate}, y_true=y, y_pred=pred,
                       sensitive_features=groups.sex, n_boot=args.fairlearn_boot, ci_quantiles=[0.025, 0.975],
                       random_state=0)
        print(f"fairlearn MetricFrame(n_boot={args.fairlearn_boot}), selection rate by sex only, once: "
              f"{time.perf_counter() - start:.3f} s")


if __name__ == "__main__":
    main()
