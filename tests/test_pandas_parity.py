"""Tracked and DAG-tracked frames compute exactly what pandas computes.

Two layers: a table of fixed cases for the behaviours users meet first
(names, label alignment, integer division by zero, bool unary operators,
datetimes, nullable dtypes, the full signatures of clip/map/fillna/replace),
and seeded random pipelines of 3 to 8 operations run on a plain frame and on
a wrapped one, compared after every step: values, dtypes, index, names,
raised exception types and emitted warnings.

A drawn step "pickle round trip" sends the wrapped state (and the lookup frame
wrapped with it) through one pickle in the middle of a pipeline; in DAG mode
the lineage of result rows is queried afterwards.

CI runs 40 fixed seeds.  ``CORVANE_PARITY_PIPELINES=N`` runs seeds 0..N-1;
``CORVANE_PARITY_SEED=S`` runs one seed (the failure message prints it).
"""

from __future__ import annotations

import math
import os
import pickle
from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32 import TrackedDataFrame, TrackedSeries
from corvane.utilities.orvex32_dag import DAGTrackedDataFrame, DAGTrackedSeries, get_dag_for_series
from support.pipelines import (
    LOOKUP,
    Outcome,
    draw_op,
    new_tracker,
    plain,
    random_source,
    run,
    wrap,
)

TRACKED_TYPES = {"tracked": (TrackedDataFrame, TrackedSeries), "dag": (DAGTrackedDataFrame, DAGTrackedSeries)}


# --------------------------------------------------------------------------- comparison


def compare(expected: Outcome, got: Outcome, flavour: str, approx: bool = False, tracked: bool = True) -> None:
    """Raise AssertionError when the wrapped outcome differs from pandas'."""
    if expected.error is not None:
        assert got.error is not None, (
            f"pandas raised {type(expected.error).__name__}: {expected.error}; {flavour} returned "
            f"{type(got.value).__name__}"
        )
        assert isinstance(got.error, type(expected.error)), (
            f"pandas raised {type(expected.error).__name__}: {expected.error}; {flavour} raised "
            f"{type(got.error).__name__}: {got.error}"
        )
        return
    assert got.error is None, (
        f"{flavour} raised {type(got.error).__name__}: {got.error} where pandas returned "
        f"{type(expected.value).__name__}"
    )
    compare_values(expected.value, got.value, flavour, approx, tracked)
    assert got.warnings == expected.warnings, (
        f"warnings differ: pandas {sorted(expected.warnings)}, {flavour} {sorted(got.warnings)}"
    )


def compare_values(want, got, flavour: str, approx: bool = False, tracked: bool = True) -> None:
    try:
        _compare_values(want, got, flavour, approx, tracked)
    except AssertionError as exc:
        raise AssertionError(f"(left: {flavour}, right: pandas) {exc}") from None


def _compare_values(want, got, flavour: str, approx: bool = False, tracked: bool = True) -> None:
    frame_cls, series_cls = TRACKED_TYPES[flavour]
    tol = {"check_exact": False, "rtol": 1e-9} if approx else {"check_exact": True}
    if isinstance(want, pd.DataFrame):
        assert isinstance(got, pd.DataFrame), f"pandas gives a DataFrame, {flavour} a {type(got).__name__}"
        pd.testing.assert_frame_equal(plain(got), want, check_index_type=True, check_column_type=True, **tol)
        assert not tracked or isinstance(got, frame_cls), f"result lost tracking: {type(got).__name__}"
    elif isinstance(want, pd.Series):
        assert isinstance(got, pd.Series), f"pandas gives a Series, {flavour} a {type(got).__name__}"
        pd.testing.assert_series_equal(plain(got), want, check_index_type=True, **tol)
        assert not tracked or isinstance(got, series_cls), f"result lost tracking: {type(got).__name__}"
    elif isinstance(want, pd.Index):
        assert isinstance(got, pd.Index), f"pandas gives an Index, {flavour} a {type(got).__name__}"
        pd.testing.assert_index_equal(got, want, exact=True)
    elif isinstance(want, (np.ndarray, pd.api.extensions.ExtensionArray)):
        assert type(got) is type(want), f"pandas gives {type(want).__name__}, {flavour} {type(got).__name__}"
        pd.testing.assert_series_equal(pd.Series(got), pd.Series(want), **tol)
    elif isinstance(want, (tuple, list)):
        assert type(got) is type(want) and len(got) == len(want), f"pandas {want!r}, {flavour} {got!r}"
        for w, g in zip(want, got):
            _compare_values(w, g, flavour, approx, tracked)
    else:
        assert type(got) is type(want), (
            f"pandas {want!r} ({type(want).__name__}), {flavour} {got!r} ({type(got).__name__})"
        )
        if pd.api.types.is_scalar(want) and pd.isna(want):
            assert pd.isna(got), f"pandas {want!r}, {flavour} {got!r}"
        elif approx and isinstance(want, (float, np.floating)):
            assert math.isclose(got, want, rel_tol=1e-9), f"pandas {want!r}, {flavour} {got!r}"
        else:
            assert got == want, f"pandas {want!r}, {flavour} {got!r}"


# --------------------------------------------------------------------------- fixed cases


def _source():
    return pd.DataFrame(
        {
            "a": [1, 2, 3, 4],
            "b": [0, 2, 0, 5],
            "x": [1.5, np.nan, -2.0, 0.25],
            "I": pd.array([1, pd.NA, 3, -1], dtype="Int64"),
            "F": pd.array([0.5, pd.NA, -1.5, 2.0], dtype="Float64"),
            "flag": [True, False, True, False],
            "B": pd.array([True, pd.NA, False, True], dtype="boolean"),
            "when": pd.to_datetime(["2021-01-01", None, "2021-02-03 04:00", "2021-03-01"], format="ISO8601"),
            "s": ["u", "v", None, "u"],
            "cat": pd.Categorical(["lo", "hi", None, "lo"], categories=["lo", "hi"]),
            "g": [0, 1, 1, 2],
            "gender": [0, 1, 1, 0],
            3: [0.5, 1.5, 2.5, 3.5],
        },
        index=pd.Index([13, 10, 12, 11], name="id"),
    )


def _inplace(method, *args, **kwargs):
    """Run an in-place method on a copy of a column; report whether the call
    returned None or the object itself, and the column afterwards."""

    def call(s):
        s = s.copy()
        r = getattr(s, method)(*args, inplace=True, **kwargs)
        return ("None" if r is None else "self" if r is s else type(r).__name__, s)

    return call


FIXED_CASES = {  # id: function of (df, dup, lookup); dup has duplicate index labels
    # names and selection
    "select-keeps-name": lambda d, u, k: d["a"],
    "select-int-label": lambda d, u, k: d[3],
    "add-same-name": lambda d, u, k: d["a"] + d["a"],
    "add-other-name": lambda d, u, k: d["a"] + d["b"],
    "scalar-keeps-name": lambda d, u, k: d["x"] * 2,
    "eq-keeps-name": lambda d, u, k: d["a"] == 2,
    "rename-series": lambda d, u, k: d["a"].rename("z") + 1,
    # label alignment
    "align-reversed": lambda d, u, k: d["a"] + d["b"].iloc[::-1],
    "align-subset": lambda d, u, k: d["x"] - d["a"].head(2),
    "align-sorted": lambda d, u, k: d["a"] * d["x"].sort_values(),
    "align-plain-series": lambda d, u, k: d["a"] + pd.Series([1, 2], index=[11, 99]),
    "align-frames": lambda d, u, k: d[["a", "b"]] + d[["b", "a"]].iloc[::-1],
    "align-dup-labels": lambda d, u, k: u["a"] + u["b"],
    "align-dup-reversed": lambda d, u, k: u["a"] + u["b"].iloc[::-1],
    "compare-misaligned-raises": lambda d, u, k: d["a"] > d["b"].iloc[::-1],
    "length-mismatch-array": lambda d, u, k: d["a"] + np.array([1, 2]),
    "add-array": lambda d, u, k: d["a"] + np.arange(4),
    # division
    "int-floordiv-zero": lambda d, u, k: d["a"] // 0,
    "int-floordiv-zero-column": lambda d, u, k: d["a"] // d["b"],
    "int-truediv-zero-column": lambda d, u, k: d["a"] / d["b"],
    "int-mod-zero": lambda d, u, k: d["a"] % 0,
    "rfloordiv": lambda d, u, k: 7 // d["b"],
    "rpow": lambda d, u, k: 2 ** d["a"],
    "neg-int-pow-raises": lambda d, u, k: d["a"] ** -1,
    # unary
    "neg-bool": lambda d, u, k: -d["flag"],
    "invert-bool": lambda d, u, k: ~d["flag"],
    "neg-boolean-na": lambda d, u, k: -d["B"],
    "invert-boolean-na": lambda d, u, k: ~d["B"],
    "invert-int": lambda d, u, k: ~d["a"],
    "abs-round": lambda d, u, k: abs(d["x"]).round(1),
    # datetimes
    "datetime-plus-timedelta": lambda d, u, k: d["when"] + pd.Timedelta("1D"),
    "datetime-minus-timedelta": lambda d, u, k: d["when"] - pd.Timedelta(hours=5),
    "timedelta-plus-datetime": lambda d, u, k: pd.Timedelta("2D") + d["when"],
    "datetime-minus-datetime": lambda d, u, k: d["when"] - d["when"].iloc[::-1],
    "datetime-compare": lambda d, u, k: d["when"] > pd.Timestamp("2021-01-15"),
    "datetime-plus-int-raises": lambda d, u, k: d["when"] + 1,
    # nullable
    "Int64-plus-int": lambda d, u, k: d["I"] + d["a"],
    "Int64-floordiv-zero": lambda d, u, k: d["I"] // 0,
    "Float64-div-zero": lambda d, u, k: d["F"] / 0,
    "Int64-compare": lambda d, u, k: d["I"] > 0,
    "boolean-and-bool": lambda d, u, k: d["B"] & d["flag"],
    "bool-or-boolean": lambda d, u, k: d["flag"] | d["B"],
    "Float64-times-Int64": lambda d, u, k: d["F"] * d["I"],
    "Int64-sum": lambda d, u, k: d["I"].sum(),
    "Int64-max": lambda d, u, k: d["I"].max(),
    # clip
    "clip-positional": lambda d, u, k: d["x"].clip(-1, 1),
    "clip-lower-kw": lambda d, u, k: d["a"].clip(lower=2),
    "clip-upper-kw": lambda d, u, k: d["a"].clip(upper=2),
    "clip-series-bounds": lambda d, u, k: d["a"].clip(d["b"], d["b"] + 1),
    "clip-Int64": lambda d, u, k: d["I"].clip(0, 2),
    "clip-frame": lambda d, u, k: d[["a", "x"]].clip(0, 2),
    "clip-inplace": lambda d, u, k: _inplace("clip", 0, 2)(d["x"]),
    "clip-no-bounds": lambda d, u, k: d["x"].clip(),
    "clip-all-keywords": lambda d, u, k: d["x"].clip(lower=-1, upper=1, axis=0),
    # map
    "map-dict": lambda d, u, k: d["a"].map({1: "one", 3: "three"}),
    "map-func": lambda d, u, k: d["a"].map(lambda v: v * 10),
    "map-na-action": lambda d, u, k: d["s"].map(str.upper, na_action="ignore"),
    "map-dict-na-action": lambda d, u, k: d["x"].map({1.5: "p"}, na_action="ignore"),
    "map-series": lambda d, u, k: d["a"].map(pd.Series(["p", "q"], index=[2, 4])),
    "map-defaultdict": lambda d, u, k: d["a"].map(defaultdict(lambda: "other", {1: "one"})),
    "map-category": lambda d, u, k: d["cat"].map({"lo": "L", "hi": "H"}),
    "frame-map": lambda d, u, k: d[["a", "b"]].map(lambda v: v + 1),
    # fillna
    "fillna-positional": lambda d, u, k: d["x"].fillna(0.0),
    "fillna-value-kw": lambda d, u, k: d["x"].fillna(value=-1.0),
    "fillna-series": lambda d, u, k: d["x"].fillna(d["a"]),
    "fillna-limit": lambda d, u, k: d["x"].where(d["a"] > 2).fillna(0.0, limit=1),
    "fillna-Int64": lambda d, u, k: d["I"].fillna(0),
    "fillna-datetime": lambda d, u, k: d["when"].fillna(pd.Timestamp("2000-01-01")),
    "fillna-str": lambda d, u, k: d["s"].fillna("?"),
    "fillna-frame-dict": lambda d, u, k: d.fillna({"x": 0.0, "I": 7}),
    "fillna-inplace": lambda d, u, k: _inplace("fillna", 0.0)(d["x"]),
    "fillna-axis-keyword": lambda d, u, k: d["x"].fillna(value=0.0, axis=0),
    "ffill": lambda d, u, k: d["x"].ffill(),
    # replace
    "replace-positional": lambda d, u, k: d["a"].replace(1, 9),
    "replace-lists": lambda d, u, k: d["a"].replace([1, 2], [8, 9]),
    "replace-dict": lambda d, u, k: d["a"].replace({3: 30}),
    "replace-kw": lambda d, u, k: d["a"].replace(to_replace=4, value=40),
    "replace-regex": lambda d, u, k: d["s"].replace(r"^u$", "U", regex=True),
    "replace-frame-nested": lambda d, u, k: d.replace({"a": {1: 100}}),
    "replace-inplace": lambda d, u, k: _inplace("replace", 2, 20)(d["a"]),
    "replace-without-value": lambda d, u, k: d["a"].replace(),
    # other element-wise and frame methods
    "where-other": lambda d, u, k: d["a"].where(d["a"] > 2, d["b"]),
    "mask-scalar": lambda d, u, k: d["x"].mask(d["x"] < 0, 0.0),
    "astype-Int64": lambda d, u, k: d["x"].dropna().astype("Int64"),
    "astype-str": lambda d, u, k: d["a"].astype(str),
    "astype-category": lambda d, u, k: d["s"].astype("category"),
    "astype-nan-int-raises": lambda d, u, k: d["x"].astype("int64"),
    "str-accessor": lambda d, u, k: d["s"].str.upper(),
    "dt-accessor": lambda d, u, k: d["when"].dt.month,
    "cumsum-shift": lambda d, u, k: d["x"].cumsum().shift(1),
    "rank": lambda d, u, k: d["x"].rank(),
    "frame-rolling-then-select": lambda d, u, k: d[["a", "x"]].rolling(2, min_periods=1).mean()["a"],
    "frame-times-scalar": lambda d, u, k: d[["a", "x", "I"]] * 2,
    "frame-sum": lambda d, u, k: d[["a", "x"]].sum(),
    "groupby-sum": lambda d, u, k: d.groupby("g")[["a", "x"]].sum(),
    "groupby-series-mean": lambda d, u, k: d.groupby("g")["x"].mean(),
    "merge": lambda d, u, k: d.merge(k, on="g", how="left"),
    "merge-group-stat-index-key": lambda d, u, k: d.merge(d.groupby("g").agg(mx=("x", "mean")), on="g"),
    "merge-right-index": lambda d, u, k: d.merge(k.set_index("g"), left_on="g", right_index=True, how="outer"),
    "merge-how-right": lambda d, u, k: d.merge(k, on="g", how="right"),
    "merge-cross": lambda d, u, k: d[["a", "g"]].merge(k, how="cross"),
    "pd-merge": lambda d, u, k: pd.merge(d, k, on="g"),
    "pd-merge-plain-left": lambda d, u, k: pd.merge(LOOKUP, d, on="g", how="left"),
    # integer and NaN column labels: the result keeps pandas' column index dtype
    "merge-int-labels": lambda d, u, k: (
        d[["g", "x"]].set_axis([0, 1], axis=1).merge(k[["g", "lk"]].set_axis([0, 2], axis=1), on=0)
    ),
    "merge-int-labels-suffixed": lambda d, u, k: (
        d[["g", "x"]].set_axis([0, 1], axis=1).merge(k[["g", "lk"]].set_axis([0, 1], axis=1), on=0, how="left")
    ),
    "pd-merge-int-labels-plain-left": lambda d, u, k: pd.merge(
        LOOKUP[["g", "lk"]].set_axis([0, 2], axis=1), d[["g", "x"]].set_axis([0, 1], axis=1), on=0
    ),
    "merge-one-int-label": lambda d, u, k: d[["x"]].set_axis([0], axis=1).merge(d[["x"]].set_axis([0], axis=1), on=0),
    "merge-nan-label": lambda d, u, k: (
        d[["g", "x"]].set_axis([np.nan, 1.0], axis=1).merge(k[["g", "lk"]].set_axis([np.nan, 2.0], axis=1), on=np.nan)
    ),
    "join-on": lambda d, u, k: d.join(k.set_index("g"), on="g"),
    "join-index": lambda d, u, k: d[["a"]].join(d[["x", "s"]], how="inner"),
    "get-dummies-series": lambda d, u, k: pd.get_dummies(d["s"]),
    "get-dummies-frame": lambda d, u, k: pd.get_dummies(d[["a", "s", "cat"]]),
    "get-dummies-columns-prefix": lambda d, u, k: pd.get_dummies(d, columns=["g", "s"], prefix=["G", "S"]),
    "pd-merge-not-a-frame-raises": lambda d, u, k: pd.merge(d, [1, 2], on="g"),
    "join-missing-key-raises": lambda d, u, k: d.join(k.set_index("g"), on="nope"),
    "get-dummies-columns-not-list-raises": lambda d, u, k: pd.get_dummies(d, columns="s"),
    "get-dummies-na-drop-first-dtype": lambda d, u, k: pd.get_dummies(
        d[["a", "cat"]], dummy_na=True, drop_first=True, dtype=float
    ),
    "concat-rows": lambda d, u, k: pd.concat([d, d.head(1)]),
    "concat-cols": lambda d, u, k: pd.concat([d["a"], d["x"]], axis=1),
    "sort-values-then-add": lambda d, u, k: d.sort_values("x")["a"] + d["b"],
    "query": lambda d, u, k: d.query("a > 1 and b < 5"),
    "reset-index": lambda d, u, k: d.reset_index(),
    "dup-loc": lambda d, u, k: u.loc[1],
    "dup-sort-index": lambda d, u, k: u.sort_index(kind="stable"),
}


@pytest.mark.parametrize("case", list(FIXED_CASES), ids=list(FIXED_CASES))
def test_fixed_case_matches_pandas(case, flavour):
    fn = FIXED_CASES[case]
    src = _source()
    dup = src[["a", "b"]].set_axis(pd.Index([1, 1, 2, 1]), axis=0)
    tracker = new_tracker(flavour)
    d = wrap(flavour, src, tracker, "src", protected=["gender"])
    u = wrap(flavour, dup, tracker, "dup")
    k = wrap(flavour, LOOKUP, tracker, "lookup")
    want = run(lambda: fn(src, dup, LOOKUP))
    got = run(lambda: fn(d, u, k))
    compare(want, got, flavour, approx=False)


# Arithmetic that leaves float64's range or has no value: pandas computes it
# with numpy's floating-point warnings off, so inf and NaN are plain results
# (true division included: pandas gives numpy's quotients, zero divisors too).
# Both lengths matter: a long column takes the overlapped native path.
FLOAT_EDGE_CASES = {
    "overflow-times-scalar": lambda d: d["big"] * 10,
    "overflow-scalar-times": lambda d: 10 * d["big"],
    "overflow-plus-column": lambda d: d["big"] + d["big"],
    "overflow-minus-negated": lambda d: d["big"] - (-d["big"]),
    "overflow-flex-method": lambda d: d["big"].mul(10),
    "inf-minus-inf": lambda d: d["big"] * 10 - d["big"] * 10,
    "zero-over-zero": lambda d: d["zero"] / d["zero"],
    "int-over-zero": lambda d: d["n"] / 0,
    "scalar-over-zeros": lambda d: 1 / d["zero"],
    "int-over-int": lambda d: d["n"] / (d["n"] - 2),
    "overflow-then-compare": lambda d: d["big"] * 10 > d["zero"],
    "int-column-times-huge-float": lambda d: d["n"] * 1e308,
}


@pytest.mark.parametrize("rows", [5, 70_000], ids=["short", "long"])
@pytest.mark.parametrize("case", list(FLOAT_EDGE_CASES), ids=list(FLOAT_EDGE_CASES))
def test_float_overflow_and_invalid_results_are_values_as_in_pandas(case, rows, flavour):
    src = pd.DataFrame({"big": np.full(rows, 1e308), "zero": np.zeros(rows), "n": np.arange(rows)})
    d = wrap(flavour, src, new_tracker(flavour), "src")
    fn = FLOAT_EDGE_CASES[case]
    compare(run(lambda: fn(src)), run(lambda: fn(d)), flavour)


# --------------------------------------------------------------------------- random pipelines


def _seeds():
    if os.environ.get("CORVANE_PARITY_SEED"):
        return [int(os.environ["CORVANE_PARITY_SEED"])]
    return list(range(int(os.environ.get("CORVANE_PARITY_PIPELINES", "40"))))


def _replay_message(seed, flavour, source, labels, problem):
    ops = "\n".join(f"  {k}. {label}" for k, label in enumerate(labels))
    return (
        f"{flavour} differs from pandas: seed={seed}\n"
        f"replay: CORVANE_PARITY_SEED={seed} PYTHONPATH=src python -m pytest "
        f"tests/test_pandas_parity.py -q -p no:cacheprovider -k 'random and {flavour}'\n"
        f"source: {source.describe()}\n"
        f"operations (the last one failed):\n{ops}\n"
        f"{problem}"
    )


def _check_lineage(state, lookup) -> None:
    """Every node id the pickled objects carry is in the copy's log, and a
    result row's lineage is a DAG (no cycle) that reaches source nodes."""
    tracked = [obj for obj in (state, lookup) if obj._tracker is not None]
    if not tracked:
        return  # pandas built a result without its source (an aggregate of counts)
    tracker = tracked[0]._tracker
    assert all(obj._tracker is tracker for obj in tracked), "objects of one pickle must share one tracker copy"
    carried = np.concatenate(
        [np.asarray(a, dtype=np.int64) for obj in tracked for a in obj._col_nodes.values()]
        + [np.zeros(0, dtype=np.int64)]
    )
    missing = [int(i) for i in np.unique(carried) if i >= 0 and tracker.get_node(int(i)) is None]
    assert not missing, f"node ids without a node after the round trip: {missing[:5]}"
    for col in list(state.columns)[:3] if state._tracker is not None else []:
        series = state[col]
        for row in range(min(len(series), 3)):
            dag = get_dag_for_series(series, row)  # a cycle raises here
            if dag is None:
                continue
            assert dag.depth >= 0 and dag.source_nodes, f"lineage of {col!r} row {row} reaches no source node"


def _pickle_round_trip(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


def run_pipeline(seed: int, flavour: str) -> None:
    rng = np.random.default_rng(seed)
    # Round trips are drawn from their own stream, so each seed keeps the
    # operations it always had.
    trips = np.random.default_rng([seed, 1])
    source = random_source(rng)
    n_ops = int(rng.integers(3, 9))
    tracker = new_tracker(flavour)
    protected = ["gender"] if "gender" in source.frame.columns else False
    labels = [f"wrap(protected={protected!r})"]

    def check(want, got, approx=False, tracked=True):
        try:
            compare(want, got, flavour, approx, tracked)
        except AssertionError as exc:
            raise AssertionError(_replay_message(seed, flavour, source, labels, exc)) from None

    got = run(lambda: wrap(flavour, source.frame, tracker, "src", protected))
    check(Outcome(value=source.frame), got)
    lookup = run(lambda: wrap(flavour, LOOKUP, tracker, "lookup")).value
    plain_state, state = source.frame, got.value
    for step in range(n_ops):
        if step > 0 and trips.random() < 0.35:
            protocol = int(trips.integers(2, 6))
            labels.append(f"pickle round trip (protocol {protocol}) of df and LOOKUP")
            got = run(_pickle_round_trip, (state, lookup), protocol)
            check(Outcome(value=(plain_state, LOOKUP)), got)
            state, lookup = got.value
            if flavour == "dag":
                try:
                    _check_lineage(state, lookup)
                except (AssertionError, ValueError) as exc:
                    raise AssertionError(_replay_message(seed, flavour, source, labels, exc)) from None
        op = draw_op(rng, plain_state)
        labels.append(op.label)
        want = run(op.fn, plain_state, {"lookup": LOOKUP})
        got = run(op.fn, state, {"lookup": lookup})
        check(want, got, op.approx, op.stays_tracked)
        if want.error is not None:
            return
        if op.kind == "frame":
            plain_state, state = want.value, got.value
        elif op.kind == "column":
            name = f"c{step}"
            labels.append(f"df = df.assign({name}=<result>)")
            want_p, got_p = want.value, got.value
            want = run(plain_state.assign, **{name: want_p})
            got = run(state.assign, **{name: got_p})
            check(want, got)
            if want.error is not None:
                return
            plain_state, state = want.value, got.value
    if flavour == "dag" and isinstance(state, pd.DataFrame):
        labels.append("lineage of result rows")
        try:
            _check_lineage(state, lookup)
        except (AssertionError, ValueError) as exc:
            raise AssertionError(_replay_message(seed, flavour, source, labels, exc)) from None


@pytest.mark.parametrize("seed", _seeds())
def test_random_pipeline_matches_pandas(seed, flavour):
    run_pipeline(seed, flavour)
