"""Intervals, small groups and intersections of the fairness report, against plain pandas and numpy."""

import json
import re
import warnings
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

import corvane
from corvane.fairness import FairnessReport, SmallGroupWarning
from corvane.reports import fairness_html

RATES = ["selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"]
FIGURES = ["demographic_parity_difference", "disparate_impact_ratio", "equalized_odds_difference"]
SVG = "{http://www.w3.org/2000/svg}"


def _applicants(n, seed=0):
    """Truth, predictions favouring men and older people, and the protected columns."""
    rng = np.random.default_rng(seed)
    sex = rng.choice(["female", "male"], n, p=[0.4, 0.6])
    age = rng.integers(19, 75, n)
    band = np.where(age < 25, "under 25", "25 and over")
    y = rng.integers(0, 2, n)
    p_good = 0.35 + 0.3 * y + 0.15 * (sex == "male") + 0.1 * (age >= 25)
    pred = (rng.random(n) < p_good).astype(int)
    return pd.DataFrame({"y": y, "pred": pred, "sex": sex, "age": age, "band": band})


def _report(df, **options):
    options.setdefault("min_group_size", 0)
    return corvane.fairness_report(df["y"], df["pred"], df[["sex", "band"]], **options)


def _plain_rates(df, by):
    """The four rates per group, made with a plain pandas groupby."""
    rows = df.assign(
        tp=(df.y == 1) & (df.pred == 1),
        fp=(df.y == 0) & (df.pred == 1),
        pos=df.y == 1,
        neg=df.y == 0,
        hit=df.y == df.pred,
    )
    g = rows.groupby(by)
    return pd.DataFrame(
        {
            "count": g.size().astype(float),
            "selection_rate": g.pred.mean(),
            "true_positive_rate": g.tp.sum() / g.pos.sum(),
            "false_positive_rate": g.fp.sum() / g.neg.sum(),
            "accuracy": g.hit.mean(),
        }
    )


@pytest.fixture(scope="module")
def biased():
    df = _applicants(3000)
    return df, _report(df, intersections=[("sex", "band")])


def test_intervals_hold_the_estimate_and_narrow_with_more_rows():
    small, large = _report(_applicants(400)), _report(_applicants(40_000))
    for report in (small, large):
        for metric in RATES:
            values = report.by_group[metric]
            assert (report.by_group[f"{metric}_low"] <= values).all(), metric
            assert (values <= report.by_group[f"{metric}_high"]).all(), metric
        # The groups differ clearly here, so each difference sits inside its interval too.
        for figure in FIGURES:
            row = report.summary
            assert ((row[f"{figure}_low"] <= row[figure]) & (row[figure] <= row[f"{figure}_high"])).all(), figure

    def width(report, metric):
        return report.by_group[f"{metric}_high"] - report.by_group[f"{metric}_low"]

    for metric in RATES:
        # A hundred times the rows: intervals about a tenth as wide.
        assert (width(large, metric) < width(small, metric) / 4).all(), metric


def test_intervals_match_a_row_bootstrap_made_with_numpy():
    # The report draws resamples as cell counts; an explicit resampling of rows must agree.
    df = _applicants(500, seed=3)
    report = _report(df, n_boot=2000, seed=1)
    rng = np.random.default_rng(7)
    rows = rng.integers(0, len(df), (2000, len(df)))  # each line one resample of the rows
    y, pred, sex = df.y.to_numpy()[rows], df.pred.to_numpy()[rows], df.sex.to_numpy()[rows]
    draws = {m: [] for m in RATES}
    for group in ("female", "male"):
        member = sex == group
        pos, neg = member & (y == 1), member & (y == 0)
        draws["selection_rate"].append((member & (pred == 1)).sum(1) / member.sum(1))
        draws["true_positive_rate"].append((pos & (pred == 1)).sum(1) / pos.sum(1))
        draws["false_positive_rate"].append((neg & (pred == 1)).sum(1) / neg.sum(1))
        draws["accuracy"].append((member & (pred == y)).sum(1) / member.sum(1))
    ours = report.by_group.loc["sex"]
    for m in RATES:
        low, high = np.quantile(np.array(draws[m]), [0.025, 0.975], axis=1)
        np.testing.assert_allclose(ours[f"{m}_low"], low, atol=0.015, err_msg=m)
        np.testing.assert_allclose(ours[f"{m}_high"], high, atol=0.015, err_msg=m)
    dpd = np.abs(draws["selection_rate"][0] - draws["selection_rate"][1])
    low, high = np.quantile(dpd, [0.025, 0.975])
    assert report.summary.loc["sex", "demographic_parity_difference_low"] == pytest.approx(low, abs=0.015)
    assert report.summary.loc["sex", "demographic_parity_difference_high"] == pytest.approx(high, abs=0.015)


def test_seeded_runs_repeat_exactly_and_n_boot_0_turns_intervals_off():
    df = _applicants(800)
    first, again, other = _report(df, seed=5), _report(df, seed=5), _report(df, seed=6)
    pd.testing.assert_frame_equal(first.by_group, again.by_group)
    pd.testing.assert_frame_equal(first.summary, again.summary)
    assert not first.by_group["selection_rate_low"].equals(other.by_group["selection_rate_low"])
    off = _report(df, n_boot=0)
    assert not [c for c in off.by_group.columns if c.endswith(("_low", "_high"))]
    assert list(off.summary.columns) == list(first.summary.columns[: len(off.summary.columns)])
    # Only columns are added: the existing ones keep their values and order.
    pd.testing.assert_frame_equal(off.by_group, first.by_group[off.by_group.columns])
    assert list(first.by_group.columns[:5]) == ["count", *RATES]


def test_counts_and_intersections_equal_plain_pandas(biased):
    df, report = biased
    for attribute in ("sex", "band"):
        counts = report.by_group.loc[attribute, "count"]
        assert counts.to_dict() == df[attribute].value_counts().astype(float).to_dict()
    plain = _plain_rates(df, ["sex", "band"])
    plain.index = [f"{s} & {b}" for s, b in plain.index]
    crossed = report.by_group.loc["sex x band", ["count", *RATES]]
    pd.testing.assert_frame_equal(crossed.sort_index(), plain.sort_index(), check_names=False)
    assert report.attributes == ["sex", "band", "sex x band"]
    summary = report.summary.loc["sex x band"]
    assert summary["groups"] == 4
    assert summary["disparate_impact_ratio"] == pytest.approx(plain.selection_rate.min() / plain.selection_rate.max())


def test_a_numeric_attribute_crosses_in_quartiles():
    df = _applicants(2000, seed=2)
    report = corvane.fairness_report(df.y, df.pred, df[["sex", "age"]], intersections=[("sex", "age")])
    quartile = pd.qcut(df.age, 4).astype(str)
    plain = _plain_rates(df.assign(q=quartile), ["sex", "q"])
    plain.index = [f"{s} & {q}" for s, q in plain.index]
    crossed = report.by_group.loc["sex x age", ["count", *RATES]]
    pd.testing.assert_frame_equal(crossed.sort_index(), plain.sort_index(), check_names=False)


@pytest.mark.parametrize("above,warns", [(0, False), (1, True)], ids=["at-the-minimum", "below-the-minimum"])
def test_small_groups_warn_and_are_flagged(above, warns):
    df = _applicants(1500, seed=4)
    smallest = int(df.groupby(["sex", "band"]).size().min())
    minimum = smallest + above
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = _report(df, intersections=[("sex", "band")], min_group_size=minimum)
    small = [w for w in caught if issubclass(w.category, SmallGroupWarning)]
    assert len(small) == warns and len(caught) == warns
    flagged = report.by_group.index[report.by_group["small_group"]].tolist()
    expected = report.by_group.index[report.by_group["count"] < minimum].tolist()
    assert flagged == expected == report.small_groups and bool(flagged) == warns
    if warns:
        attribute, group = flagged[0]
        assert f"{attribute} = {group} ({smallest} rows)" in str(small[0].message)
        assert issubclass(SmallGroupWarning, UserWarning) and corvane.SmallGroupWarning is SmallGroupWarning
        assert "small_group" in str(report) and "fewer than" in str(report)


def test_stored_documents_round_trip(biased):
    _, report = biased
    document = json.loads(json.dumps(report.to_dict(), allow_nan=False))
    assert document["uncertainty"] == {"n_boot": 200, "ci": 0.95} and document["min_group_size"] == 0
    back = FairnessReport.from_dict(document)
    pd.testing.assert_frame_equal(back.by_group, report.by_group)
    pd.testing.assert_frame_equal(back.summary, report.summary, check_dtype=False)
    assert (back.n_boot, back.ci, back.min_group_size) == (200, 0.95, 0)
    assert str(back) == str(report)


def test_an_old_document_without_intervals_loads_and_shows(biased):
    _, report = biased
    document = report.to_dict()
    old = {
        "by_group": [
            {k: v for k, v in g.items() if not k.endswith(("_low", "_high")) and k != "small_group"}
            for g in document["by_group"]
        ],
        "summary": [{k: v for k, v in s.items() if not k.endswith(("_low", "_high"))} for s in document["summary"]],
        "proxies": {},
        "four_fifths_threshold": 0.8,
        "has_disparate_impact": document["has_disparate_impact"],
    }
    back = FairnessReport.from_dict(old)
    assert list(back.by_group.columns) == ["count", *RATES]
    pd.testing.assert_frame_equal(back.by_group, report.by_group[["count", *RATES]])
    assert back.n_boot is None and back.small_groups == [] and "(" not in str(back).split("\n")[2]
    page = fairness_html(back)
    assert "small group" not in page and not re.search(r"\d\.\d{3} \(", page)
    assert len(_charts(page)) == 3 and not _charts(page)[0].findall(f".//{SVG}path")


def _charts(page):
    return [ET.fromstring(svg) for svg in re.findall(r"<svg.*?</svg>", page, re.S)]


def test_the_html_shows_intervals_flags_and_one_bar_with_an_interval_per_group():
    df = _applicants(1200, seed=6)
    with pytest.warns(SmallGroupWarning):
        report = corvane.fairness_report(
            df.y, df.pred, df[["sex", "band"]], intersections=[("sex", "band")], min_group_size=100
        )
    page = corvane.html_report(title="audit", fairness=report)
    for (attribute, group), row in report.by_group.iterrows():
        shown = f"{row.selection_rate:.3f} ({row.selection_rate_low:.3f}-{row.selection_rate_high:.3f})"
        cells = (
            f"<td>{attribute}</td><td>{group.replace('&', '&amp;')}</td><td>{int(row['count'])}</td><td>{shown}</td>"
        )
        assert cells in page, (attribute, group)
    assert page.count('<tr class="small-group">') == int(report.by_group["small_group"].sum()) > 0
    summary = report.summary.loc["sex"]
    assert (
        f"{summary.disparate_impact_ratio:.3f} ({summary.disparate_impact_ratio_low:.3f}-"
        f"{summary.disparate_impact_ratio_high:.3f})"
    ) in page
    charts = _charts(page)
    assert [c.find(f"{SVG}title").text for c in charts] == [f"selection rate by {a}" for a in report.attributes]
    for chart, attribute in zip(charts, report.attributes):
        groups = report.by_group.loc[attribute]
        bars = chart.findall(f".//{SVG}rect[@class='bar']")
        intervals = chart.findall(f".//{SVG}path[@class='interval']")
        assert len(bars) == len(intervals) == len(groups)
        # Bars are drawn to scale: their widths keep the rates' proportions.
        widths = np.array([float(b.get("width")) for b in bars])
        np.testing.assert_allclose(
            widths / widths.max(), groups.selection_rate / groups.selection_rate.max(), atol=0.01
        )
        labels = [t.text for t in chart.iter(f"{SVG}text")]
        assert "4/5 of highest" in labels and all(g in labels for g in groups.index)
        assert sum("(small group)" in (t or "") for t in labels) == int(groups.small_group.sum())
    assert "<script" not in page and not re.search(r"\bnan\b|None|np\.|array\(", page)


def test_no_rate_defined_gives_no_interval_and_no_warning():
    # Nobody selected: the ratio is undefined in every resample, and says so without a RuntimeWarning.
    report = corvane.fairness_report([0, 1] * 40, [0] * 80, {"g": ["a", "b"] * 40})
    document = report.to_dict()
    assert document["summary"][0]["disparate_impact_ratio_low"] is None
    assert document["by_group"][0]["selection_rate_high"] == 0.0
    assert "&ndash;" in fairness_html(report)


@pytest.mark.parametrize(
    "options,error,match",
    [
        ({"intersections": [("sex", "colour")]}, ValueError, "colour"),
        ({"intersections": [("sex",)]}, ValueError, "two or more"),
        ({"intersections": "sex"}, TypeError, "tuples"),
        ({"n_boot": -1}, ValueError, "n_boot"),
        ({"ci": 1.5}, ValueError, "ci"),
        ({"min_group_size": -3}, ValueError, "min_group_size"),
    ],
    ids=["unknown-attribute", "one-attribute", "string", "negative-n_boot", "ci-above-1", "negative-minimum"],
)
def test_bad_options(options, error, match):
    df = _applicants(100)
    with pytest.raises(error, match=match):
        corvane.fairness_report(df.y, df.pred, df[["sex", "band"]], **options)


@pytest.mark.parametrize("flavour", ["fingerprint", "dag"])
def test_tracked_inputs_give_the_plain_report(flavour):
    df = _applicants(600, seed=8)
    if flavour == "dag":
        tracked = corvane.wrap_dataframe_dag(df, corvane.DAGTracker(), "applicants", protected=["sex", "band"])
    else:
        tracked = corvane.wrap_dataframe(df, corvane.ProvenanceTracker(), "applicants", protected=["sex", "band"])
    plain = _report(df, intersections=[("sex", "band")])
    ours = corvane.fairness_report(
        tracked["y"],
        tracked["pred"],
        tracked[["sex", "band"]],
        intersections=[("sex", "band")],
        min_group_size=0,
        features=tracked,
    )
    pd.testing.assert_frame_equal(ours.by_group, plain.by_group)
    pd.testing.assert_frame_equal(ours.summary, plain.summary)
