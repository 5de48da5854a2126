"""Group fairness metrics: against fairlearn computed directly on the same data."""

import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

fairlearn_metrics = pytest.importorskip("fairlearn.metrics")

from sklearn.metrics import accuracy_score  # noqa: E402

import corvane  # noqa: E402
from corvane.fairness import FOUR_FIFTHS  # noqa: E402
from support.child import child_env  # noqa: E402


def _data(seed, n=400, bias=0.0):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["female", "male"], n, p=[0.35, 0.65])
    age = rng.integers(19, 75, n)
    y = rng.integers(0, 2, n)
    # Predictions that agree with the truth most of the time, and favour men by `bias`.
    p_good = 0.5 + 0.3 * (y - 0.5) + bias * (sex == "male")
    pred = (rng.random(n) < p_good).astype(int)
    return y, pred, sex, age


@pytest.mark.parametrize("seed,bias", [(0, 0.0), (1, 0.35), (2, -0.2)], ids=["fair", "favours-men", "favours-women"])
def test_metrics_equal_fairlearn_on_the_same_data(seed, bias):
    y, pred, sex, _ = _data(seed, bias=bias)
    report = corvane.fairness_report(y, pred, pd.DataFrame({"sex": sex}))

    frame = fairlearn_metrics.MetricFrame(
        metrics={
            "selection_rate": fairlearn_metrics.selection_rate,
            "true_positive_rate": fairlearn_metrics.true_positive_rate,
            "false_positive_rate": fairlearn_metrics.false_positive_rate,
            "accuracy": accuracy_score,
        },
        y_true=y,
        y_pred=pred,
        sensitive_features=sex,
    )
    for group in ("female", "male"):
        row = report.by_group.loc[("sex", group)]
        for metric in ("selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"):
            assert row[metric] == pytest.approx(frame.by_group.loc[group, metric]), (group, metric)
        assert row["count"] == (sex == group).sum()

    summary = report.summary.loc["sex"]
    dpd = fairlearn_metrics.demographic_parity_difference(y, pred, sensitive_features=sex)
    dpr = fairlearn_metrics.demographic_parity_ratio(y, pred, sensitive_features=sex)
    eod = fairlearn_metrics.equalized_odds_difference(y, pred, sensitive_features=sex)
    assert summary["demographic_parity_difference"] == pytest.approx(dpd)
    assert summary["disparate_impact_ratio"] == pytest.approx(dpr)
    assert summary["equalized_odds_difference"] == pytest.approx(eod)
    assert summary["four_fifths_rule"] == ("pass" if dpr >= FOUR_FIFTHS else "fail")
    assert report.has_disparate_impact == (dpr < FOUR_FIFTHS)


def test_biased_predictions_fail_the_four_fifths_rule():
    y, pred, sex, _ = _data(1, bias=0.45)
    report = corvane.fairness_report(y, pred, pd.Series(sex, name="sex"))
    assert report.summary.loc["sex", "four_fifths_rule"] == "fail"
    assert report.has_disparate_impact


def test_scores_are_cut_at_the_threshold_and_attributes_are_reported_separately():
    y, pred, sex, age = _data(3)
    scores = np.where(pred == 1, 0.8, 0.2) + np.random.default_rng(3).uniform(-0.15, 0.15, len(pred))
    by_scores = corvane.fairness_report(y, scores, {"sex": sex, "age": age})
    by_labels = corvane.fairness_report(y, pred, {"sex": sex, "age": age})
    pd.testing.assert_frame_equal(by_scores.by_group, by_labels.by_group)
    assert by_scores.attributes == ["sex", "age"]
    # A numeric attribute with many values is grouped into quartiles, not one group per year.
    assert by_scores.summary.loc["age", "groups"] == 4
    assert by_scores.by_group.loc["age"]["count"].sum() == len(y)


def test_string_labels_use_pos_label():
    y, pred, sex, _ = _data(4)
    as_text = {1: "good", 0: "bad"}
    report = corvane.fairness_report(
        [as_text[v] for v in y], [as_text[v] for v in pred], {"sex": sex}, pos_label="good"
    )
    direct = fairlearn_metrics.demographic_parity_difference(y, pred, sensitive_features=sex)
    assert report.summary.loc["sex", "demographic_parity_difference"] == pytest.approx(direct)


def test_no_group_selected_is_not_reported_as_a_failure():
    y = np.array([0, 1, 0, 1])
    with pytest.warns(corvane.SmallGroupWarning, match="g = a \\(2 rows\\), g = b \\(2 rows\\)"):
        report = corvane.fairness_report(y, np.zeros(4), {"g": ["a", "a", "b", "b"]})
    assert report.summary.loc["g", "four_fifths_rule"] == "n/a"
    assert not report.has_disparate_impact
    assert report.to_dict()["summary"][0]["disparate_impact_ratio"] is None


@pytest.mark.parametrize(
    "args,error",
    [
        (([1, 0], [1, 0, 1], {"g": ["a", "b"]}), ValueError),
        (([1, 0], [1, 0], {"g": ["a", "b", "c"]}), ValueError),
        (([1, 0], [1, 0], {}), ValueError),
        (([1, 0], [1, 0], ["a", "b"]), TypeError),
    ],
    ids=["pred-length", "attribute-length", "no-attribute", "list-attribute"],
)
def test_bad_inputs(args, error):
    with pytest.raises(error):
        corvane.fairness_report(*args)


def test_round_trip_through_json():
    y, pred, sex, age = _data(5, bias=0.3)
    report = corvane.fairness_report(y, pred, {"sex": sex, "age": age})
    back = corvane.FairnessReport.from_dict(json.loads(json.dumps(report.to_dict())))
    pd.testing.assert_frame_equal(back.by_group, report.by_group)
    assert back.summary.to_dict() == report.summary.to_dict()
    assert back.has_disparate_impact == report.has_disparate_impact


def test_proxies_of_protected_columns_come_from_provenance():
    df = pd.DataFrame(
        {"age": [23, 45, 31, 60], "job": [1, 2, 2, 3], "amount": [900.0, 2000.0, 1500.0, 400.0], "sex": [0, 1, 1, 0]}
    )
    tracker = corvane.DAGTracker()
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["sex", "age"])
    frame["experience"] = frame["age"] * 0.5 + frame["job"] * 10
    frame["both"] = frame["sex"] + frame["age"]
    frame["per_job"] = frame["amount"] / frame["job"]
    report = corvane.fairness_report([1, 0, 1, 1], [1, 0, 0, 1], df[["sex"]], features=frame, min_group_size=0)
    assert report.proxies == {"experience": ["applicants.age"], "both": ["applicants.age", "applicants.sex"]}
    # The same on the fingerprint-only tracker.
    tracker2 = corvane.ProvenanceTracker()
    plain = corvane.wrap_dataframe(df, tracker2, "applicants", protected=["age"])
    plain["experience"] = plain["age"] * 0.5 + plain["job"] * 10
    assert corvane.fairness.proxies_of(plain) == {"experience": ["applicants.age"]}


def test_the_report_needs_no_fairlearn_at_run_time():
    # The rates come from confusion counts; fairlearn is only the oracle of these tests.
    code = (
        "import sys; sys.modules['fairlearn'] = None\n"
        "import corvane\n"
        "r = corvane.fairness_report([1, 0, 1, 0], [1, 0, 0, 0], {'g': ['a', 'a', 'b', 'b']}, min_group_size=0)\n"
        "print(r.by_group['selection_rate'].tolist())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), check=True)
    assert out.stdout.strip() == "[0.5, 0.0]"
