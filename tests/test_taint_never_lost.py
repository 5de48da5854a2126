"""Taint never decreases: whatever is computed from a protected column carries
the taint bit in every one of its fingerprints, whichever pandas route the
computation takes; and the ``protected=`` argument of the wrappers is checked.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from support.pipelines import TAINT, new_tracker, wrap


@pytest.fixture
def raw():
    return pd.DataFrame(
        {
            "gender": [0, 1, 1, 0, 1, 0],
            "income": [3100.0, 4200.0, 2800.0, 5100.0, 3900.0, 4600.0],
            "city": ["oslo", "rome", "oslo", "lima", "rome", "lima"],
            "joined": pd.to_datetime(
                ["2020-01-05", "2020-02-11", "2020-03-17", "2020-04-23", "2020-05-29", "2020-07-04"]
            ),
        },
        index=[3, 1, 4, 5, 9, 2],
    )


@pytest.fixture
def frame(flavour, raw):
    return wrap(flavour, raw, new_tracker(flavour), "applicants", protected=["gender"])


def score(d):
    """A numeric column derived from gender with distinct values."""
    return d["income"] + d["gender"] * 1000


def untainted(result, only=None):
    """(label, positions) of every fingerprint without the taint bit; a result
    that carries no fingerprints at all counts as untainted."""
    if isinstance(result, pd.Series):
        parts = [("<series>", result)]
    elif isinstance(result, pd.DataFrame):
        labels = only or list(result.columns)
        absent = [c for c in labels if c not in result.columns]
        assert not absent, f"no column {absent} among {list(result.columns)}"
        parts = [(c, result[c]) for c in labels]
    else:
        raise AssertionError(f"unexpected result type {type(result).__name__}")
    missing = []
    for label, s in parts:
        prov = getattr(s, "_prov", None)
        if prov is None:
            missing.append((label, f"no fingerprints ({type(s).__name__})"))
            continue
        prov = np.asarray(prov, dtype=np.uint32)
        assert len(prov) == len(s), f"{label!r}: {len(prov)} fingerprints for {len(s)} rows"
        bad = np.flatnonzero((prov & TAINT) == 0)
        if len(bad):
            missing.append((label, bad.tolist()))
    return missing


def _where_in_place(d):
    out = d[["income"]].copy()
    out.where(out < 0, d["gender"], axis=0, inplace=True)
    return out


def _combine_first_all_from_gender(d):
    return d["income"].where(d["income"] < 0).combine_first(d["gender"] * 1.0)


# id: (function of the wrapped frame, columns of a DataFrame result to check or None for all)
CASES = {
    # renaming and relabelling
    "frame-rename": (lambda d: d[["gender"]].rename(columns={"gender": "g"}), None),
    "frame-add-prefix": (lambda d: d[["gender"]].add_prefix("p_"), None),
    "frame-set-axis-columns": (lambda d: d[["gender"]].set_axis(["sex"], axis=1), None),
    "series-rename": (lambda d: d["gender"].rename("sex"), None),
    "series-set-axis-rows": (lambda d: d["gender"].set_axis(list("abcdef")), None),
    # binning and encoding
    "cut": (lambda d: pd.cut(score(d), 3), None),
    "cut-labels": (lambda d: pd.cut(d["gender"], [-1, 0, 1], labels=["f", "m"]), None),
    "qcut": (lambda d: pd.qcut(score(d), 2), None),
    "get-dummies-series": (lambda d: pd.get_dummies(d["gender"]), None),
    "get-dummies-frame": (lambda d: pd.get_dummies(d, columns=["gender"]), ["gender_0", "gender_1"]),
    # reshaping into a grid
    "pivot": (lambda d: d.pivot(index="income", columns="city", values="gender"), None),
    "pivot-by-gender": (lambda d: d.pivot(index="income", columns="gender", values="city"), None),
    "unstack": (lambda d: d.set_index(["income", "city"])["gender"].unstack(), None),
    "transpose": (lambda d: d[["gender"]].T, None),
    # concatenation
    "concat-rows-series": (lambda d: pd.concat([d["gender"], d["gender"] * 2]), None),
    "concat-rows-frames": (lambda d: pd.concat([d, d.iloc[::-1]]), ["gender"]),
    "concat-columns": (lambda d: pd.concat([d["gender"], d["income"]], axis=1), ["gender"]),
    "concat-columns-frames": (lambda d: pd.concat([d[["income"]], d[["gender"]]], axis=1), ["gender"]),
    # group-wise
    "groupby-agg-of-gender": (lambda d: d.groupby("city")["gender"].mean(), None),
    "groupby-agg-by-gender": (lambda d: d.groupby("gender")["income"].mean(), None),
    "groupby-frame-agg-by-gender": (lambda d: d.groupby("gender").agg({"income": "sum"}), None),
    "groupby-agg-named": (lambda d: d.groupby("city").agg(share=("gender", "mean")), None),
    "groupby-transform-of-gender": (lambda d: d.groupby("city")["gender"].transform("mean"), None),
    "groupby-transform-by-gender": (lambda d: d.groupby("gender")["income"].transform("sum"), None),
    "groupby-transform-numpy-of-gender": (lambda d: d.groupby("city")["gender"].transform(np.ptp), None),
    "groupby-transform-lambda-of-gender": (lambda d: d.groupby("city")["gender"].transform(lambda s: s.max()), None),
    "groupby-transform-rows-of-gender": (lambda d: d.groupby("city")["gender"].transform(lambda s: s - 1), None),
    "series-constructed-from-tracked": (lambda d: type(d["gender"])(d["gender"], index=d.index[::-1]), None),
    "groupby-agg-callable-of-gender": (lambda d: d.groupby("city")["gender"].agg(lambda s: s.max()), None),
    "groupby-agg-callable-by-gender": (lambda d: d.groupby("gender")["income"].agg(lambda s: s.sum()), None),
    "groupby-frame-agg-callable": (
        lambda d: d.groupby("city")[["gender", "income"]].agg(lambda s: s.max()),
        ["gender"],
    ),
    "groupby-count-by-gender": (lambda d: d.groupby("gender")["income"].count(), None),
    "groupby-frame-count-of-gender": (lambda d: d.groupby("city")[["gender", "income"]].count(), ["gender"]),
    "groupby-apply-of-gender": (lambda d: d.groupby("city")["gender"].apply(lambda s: s * 2), None),
    "groupby-apply-by-gender": (lambda d: d.groupby("gender")["income"].apply(lambda s: s.max() - s.min()), None),
    "groupby-size-by-gender": (lambda d: d.groupby("gender").size(), None),
    # combining two series
    "combine-self-gender": (lambda d: d["gender"].combine(d["income"], max), None),
    "combine-other-gender": (lambda d: d["income"].combine(d["gender"], min), None),
    "combine-first-self-gender": (lambda d: (d["gender"] * 1.0).combine_first(d["income"]), None),
    "combine-first-other-gender": (_combine_first_all_from_gender, None),
    "frame-combine-other-gender": (
        lambda d: d[["income"]].combine(d[["gender"]].set_axis(["income"], axis=1), np.fmax),
        None,
    ),
    "frame-combine-first-other-gender": (
        lambda d: d[["income"]].where(d[["income"]] < 0).combine_first(d[["gender"]].set_axis(["income"], axis=1)),
        None,
    ),
    "frame-combine-first-new-column": (lambda d: d[["income"]].combine_first(d[["gender"]]), ["gender"]),
    "and-gender-left": (lambda d: (d["gender"] > 0) & (d["income"] > 0), None),
    "and-gender-right": (lambda d: (d["income"] > 0) & (d["gender"] > 0), None),
    "or-gender-left": (lambda d: (d["gender"] > 0) | (d["income"] > 0), None),
    "or-gender-right": (lambda d: (d["income"] > 0) | (d["gender"] > 0), None),
    "xor-gender-left": (lambda d: (d["gender"] > 0) ^ (d["income"] > 0), None),
    "xor-gender-right": (lambda d: (d["income"] > 0) ^ (d["gender"] > 0), None),
    "eq-gender": (lambda d: d["gender"] == 1, None),
    # where / mask
    "where-tracked-cond": (lambda d: d["income"].where(d["gender"] > 0), None),
    "mask-tracked-cond": (lambda d: d["income"].mask(d["gender"] > 0, 0.0), None),
    "where-tracked-other": (lambda d: d["income"].where(d["income"] < 0, d["gender"]), None),
    "mask-tracked-other": (lambda d: d["income"].mask(d["income"] > 0, d["gender"]), None),
    "where-callable-cond-reads-gender": (lambda d: d["income"].where(lambda s: d["gender"] > 0), None),
    "mask-callable-other-reads-gender": (
        lambda d: d["income"].mask(lambda s: s > 0, other=lambda s: d["gender"] * 1.0),
        None,
    ),
    "frame-where-tracked-other": (lambda d: d[["income"]].where(d[["income"]] < 0, d["gender"], axis=0), None),
    "frame-where-tracked-cond": (lambda d: d[["income"]].where((d[["gender"]] > 0).set_axis(["income"], axis=1)), None),
    "frame-mask-tracked-frame-other": (
        lambda d: d[["income"]].mask(d[["income"]] > 0, d[["gender"]].set_axis(["income"], axis=1)),
        None,
    ),
    "frame-where-other-per-column": (
        lambda d: d[["income"]].where(d[["income"]] < 0, d[["gender"]].max().set_axis(["income"]), axis=1),
        None,
    ),
    "frame-where-in-place": (_where_in_place, None),
    "frame-clip-bound-gender": (lambda d: d[["income"]].clip(upper=d["gender"], axis=0), None),
    # numpy ufuncs
    "ufunc-log1p": (lambda d: np.log1p(d["gender"]), None),
    "ufunc-sqrt": (lambda d: np.sqrt(score(d)), None),
    "ufunc-maximum-left": (lambda d: np.maximum(d["gender"], d["income"]), None),
    "ufunc-maximum-right": (lambda d: np.maximum(d["income"], d["gender"]), None),
    # accessors
    "str-accessor": (lambda d: d["gender"].astype(str).str.zfill(3), None),
    "str-len": (lambda d: d["gender"].map({0: "f", 1: "mm"}).str.len(), None),
    "dt-accessor": (lambda d: (d["joined"] + d["gender"] * pd.Timedelta("1D")).dt.day, None),
    "datetime-plus-gender-days": (lambda d: d["joined"] + pd.to_timedelta(d["gender"], unit="D"), None),
    # windows and running operations
    "rolling-sum": (lambda d: d["gender"].rolling(2, min_periods=1).sum(), None),
    "rolling-mean-full-window": (lambda d: d["gender"].rolling(2).mean(), None),
    "expanding-mean": (lambda d: d["gender"].expanding().mean(), None),
    "shift": (lambda d: d["gender"].shift(1), None),
    "shift-fill": (lambda d: d["gender"].shift(-2, fill_value=0), None),
    "diff": (lambda d: d["gender"].diff(), None),
    "cumsum": (lambda d: d["gender"].cumsum(), None),
    "cummax": (lambda d: d["gender"].cummax(), None),
    "rank": (lambda d: score(d).rank(), None),
    "pct-change": (lambda d: score(d).pct_change(), None),
    "frame-shift": (lambda d: d[["gender", "income"]].shift(1), ["gender"]),
    "frame-cumsum": (lambda d: d[["gender"]].cumsum(), None),
    "frame-rolling": (lambda d: d[["gender", "income"]].rolling(2, min_periods=1).mean(), ["gender"]),
    # apply and map
    "series-apply": (lambda d: d["gender"].apply(lambda v: v * 2), None),
    "series-map-dict": (lambda d: d["gender"].map({0: "f", 1: "m"}), None),
    "series-map-func": (lambda d: d["gender"].map(str), None),
    "frame-apply-columns": (lambda d: d[["gender"]].apply(lambda col: col * 2), None),
    "frame-apply-rows": (lambda d: d[["gender", "income"]].apply(lambda r: r["gender"] + r["income"], axis=1), None),
    "frame-apply-rows-expand": (
        lambda d: d[["gender", "income"]].apply(lambda r: [r["income"] * 2, r["gender"]], axis=1, result_type="expand"),
        None,
    ),
    "frame-apply-rows-row-per-row": (lambda d: d[["gender", "income"]].apply(lambda r: r * r["gender"], axis=1), None),
    "frame-map": (lambda d: d[["gender"]].map(lambda v: v + 1), None),
    "pipe": (lambda d: d["gender"].pipe(lambda s: s * 3), None),
    # casts
    "astype-float": (lambda d: d["gender"].astype(float), None),
    "astype-str": (lambda d: d["gender"].astype(str), None),
    "astype-category": (lambda d: d["gender"].astype("category"), None),
    "astype-Int64": (lambda d: d["gender"].astype("Int64"), None),
    "astype-bool": (lambda d: d["gender"].astype(bool), None),
    "frame-astype": (lambda d: d[["gender"]].astype(float), None),
    # plain arithmetic and element-wise methods, the basics
    "add-clean-left": (lambda d: d["income"] + d["gender"], None),
    "unary-minus": (lambda d: -d["gender"], None),
    "abs": (lambda d: abs(d["gender"] - 1), None),
    "mod": (lambda d: d["gender"] % 2, None),
    "round": (lambda d: (d["gender"] / 3).round(2), None),
    "fillna-with-gender": (lambda d: d["income"].where(d["income"] < 0).fillna(d["gender"]), None),
    "clip-bound-gender": (lambda d: d["income"].clip(upper=d["gender"]), None),
    "replace-values": (lambda d: d["gender"].replace({0: 2}), None),
    "isin": (lambda d: d["gender"].isin([1]), None),
    "between": (lambda d: d["gender"].between(0, 0), None),
    "isna": (lambda d: d["gender"].isna(), None),
    "sort-values-then-reset": (lambda d: d["gender"].sort_values().reset_index(drop=True), None),
    "value-counts": (lambda d: d["gender"].value_counts(), None),
    "describe": (lambda d: d[["gender"]].describe(), None),
    "frame-sum-rows": (lambda d: d[["gender", "income"]].sum(axis=1), None),
    "frame-assign": (lambda d: d.assign(z=d["gender"] * 2), ["z"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_derived_from_protected_is_tainted(frame, case):
    fn, only = CASES[case]
    result = fn(frame)
    missing = untainted(result, only)
    assert not missing, f"fingerprints without taint: {missing}"


def test_nothing_protected_nothing_tainted(flavour, raw):
    """The control: the same routes from an unprotected table invent no taint."""
    clean = wrap(flavour, raw, new_tracker(flavour), "applicants", protected=False)
    tainted = []
    for case, (fn, only) in CASES.items():
        try:
            result = fn(clean)
            cols = only or (list(result.columns) if isinstance(result, pd.DataFrame) else [None])
            provs = [(c, getattr(result if c is None else result[c], "_prov", None)) for c in cols]
        except Exception:  # noqa: BLE001 - failures of the route itself are the table's business
            continue
        tainted += [(case, c) for c, p in provs if p is not None and (np.asarray(p, dtype=np.uint32) & TAINT).any()]
    assert not tainted


# --------------------------------------------------------------------------- protected=


WRAPPERS = {"tracked": (ProvenanceTracker, wrap_dataframe), "dag": (DAGTracker, wrap_dataframe_dag)}


@pytest.fixture
def source():
    return pd.DataFrame({"gender": [0, 1], "income": [1.0, 2.0]})


def _taint_by_column(w):
    return {c: bool((np.asarray(w._col_prov[c]) & TAINT).all()) for c in w.columns}


@pytest.mark.parametrize(
    "protected, want",
    [
        (["gender"], {"gender": True, "income": False}),
        (("income",), {"gender": False, "income": True}),
        ({"gender", "income"}, {"gender": True, "income": True}),
        ([], {"gender": False, "income": False}),
        (True, {"gender": True, "income": True}),
        (False, {"gender": False, "income": False}),
    ],
    ids=["list", "tuple", "set", "empty-list", "true-whole-table", "false-nothing"],
)
def test_protected_argument(flavour, source, protected, want):
    tracker_cls, wrapper = WRAPPERS[flavour]
    w = wrapper(source, tracker_cls(), "t", protected=protected)
    assert _taint_by_column(w) == want


def test_protected_unknown_column_is_named(flavour, source):
    tracker_cls, wrapper = WRAPPERS[flavour]
    with pytest.raises(ValueError, match="nope"):
        wrapper(source, tracker_cls(), "t", protected=["gender", "nope"])


def test_protected_as_plain_string_is_refused(flavour, source):
    tracker_cls, wrapper = WRAPPERS[flavour]
    msg = "Argument 'protected' has incorrect type (expected list, got str)"
    with pytest.raises(TypeError) as info:
        wrapper(source, tracker_cls(), "t", protected="gender")
    assert str(info.value) == msg


@pytest.mark.parametrize(
    "data", [[{"gender": 0}], {"gender": [0, 1]}, np.zeros((2, 2))], ids=["list", "dict", "ndarray"]
)
def test_wrapping_a_non_frame_is_refused(flavour, data):
    tracker_cls, wrapper = WRAPPERS[flavour]
    with pytest.raises(TypeError):
        wrapper(data, tracker_cls(), "t", protected=["gender"])
