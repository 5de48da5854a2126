"""Taint is precise through lookups and encodings: a column is tainted exactly
when its values are computed from a protected column.

One table: each case is an operation on a small frame (sex and age protected;
income, debt, region and id not) and the columns of its result that are, by
hand, derived from a protected column. Every case checks both directions
(those columns tainted, every other one clean) in both flavours, and that the
values are plain pandas'. A looked-up column carries the key that chose it;
the rows it was looked up for keep their own fingerprints; a dummy column is
derived from its source column.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32 import ProvenanceTracker
from corvane.utilities.orvex32_dag import DAGTracker
from support.pipelines import plain, wrap

PEOPLE = pd.DataFrame(
    {
        "sex": ["f", "m", "f", "m", "f", "m"],
        "age": [23, 45, 31, 52, 38, 29],
        "income": [4.2, 3.1, 5.2, 2.8, 4.0, 3.6],
        "debt": [0.9, 1.5, 0.4, 0.7, 1.1, 0.2],
        "region": ["n", "s", "s", "n", "e", "w"],
        "id": [1, 2, 3, 4, 5, 6],
    }
)
RATE_BY_SEX = pd.DataFrame({"sex": ["f", "m"], "rate": [0.1, 0.2]})
TAX_BY_REGION = pd.DataFrame({"region": ["n", "s", "e"], "tax": [1.0, 2.0, 3.0]})  # no "w"


def _as(frame, columns):
    return frame.set_axis(columns, axis=1)


def _added_in_place(target, other):
    target = target.copy()
    target += other
    return target


def _stat(by):
    return lambda f, look: f.merge(f.groupby(by).agg(mean_income=("income", "mean")), on=by)


# name: (operation on (people, lookup), the derived columns of the result).
# `lookup(table)` is the table wrapped with the frame's tracker (its "sex"
# protected, so that a key cell reaching the rows looked into shows), or the
# plain table when the case is run on plain pandas.
CASES = {
    # a group statistic merged back: the looked-up statistic carries the key
    "group-stat-by-protected-key": (_stat("sex"), {"sex", "age", "mean_income"}),
    "group-stat-by-unprotected-key": (_stat("region"), {"sex", "age"}),
    "group-stat-as-column-key": (
        lambda f, look: f.merge(f.groupby("sex", as_index=False).agg(mean_income=("income", "mean")), on="sex"),
        {"sex", "age", "mean_income"},
    ),
    "group-stat-left-join-unprotected": (
        lambda f, look: f.merge(
            f.groupby("region")[["debt"]].sum(), left_on="region", right_index=True, how="left", suffixes=("", "_total")
        ),
        {"sex", "age"},
    ),
    # lookups from a plain table and from a tracked one
    "merge-plain-lookup": (lambda f, look: f.merge(RATE_BY_SEX, on="sex"), {"sex", "age", "rate"}),
    "merge-tracked-lookup": (lambda f, look: f.merge(look(RATE_BY_SEX), on="sex"), {"sex", "age", "rate"}),
    "merge-tracked-lookup-unprotected-key": (
        lambda f, look: f.merge(look(TAX_BY_REGION), on="region", how="outer"),
        {"sex", "age"},
    ),
    "merge-right-index": (
        lambda f, look: f.merge(RATE_BY_SEX.set_index("sex"), left_on="sex", right_index=True),
        {"sex", "age", "rate"},
    ),
    "merge-left-on-right-on": (
        lambda f, look: f.merge(
            look(TAX_BY_REGION).rename(columns={"region": "area"}), left_on="region", right_on="area"
        ),
        {"sex", "age"},
    ),
    "merge-how-right": (lambda f, look: look(RATE_BY_SEX).merge(f, on="sex", how="right"), {"sex", "age", "rate"}),
    "merge-cross": (lambda f, look: f[["sex", "income"]].merge(look(TAX_BY_REGION), how="cross"), {"sex"}),
    # module-level merge and join
    "pd-merge": (lambda f, look: pd.merge(f, RATE_BY_SEX, on="sex"), {"sex", "age", "rate"}),
    "pd-merge-tracked-lookup": (
        lambda f, look: pd.merge(f, look(RATE_BY_SEX), on="sex", how="left"),
        {"sex", "age", "rate"},
    ),
    "pd-merge-plain-left": (lambda f, look: pd.merge(TAX_BY_REGION, f, on="region"), {"sex", "age"}),
    "join-on-protected": (lambda f, look: f.join(RATE_BY_SEX.set_index("sex"), on="sex"), {"sex", "age", "rate"}),
    "join-on-unprotected": (lambda f, look: f.join(TAX_BY_REGION.set_index("region"), on="region"), {"sex", "age"}),
    # an index key carries no fingerprint of its own: it stands for its frame's columns
    "join-on-index": (lambda f, look: f.set_index("sex").join(RATE_BY_SEX.set_index("sex")), {"age", "rate"}),
    # ... but two tracked frames on one unique index meet row by row: nothing was chosen
    "join-derived-on-same-index": (lambda f, look: f.join(pd.get_dummies(f["region"])), {"sex", "age"}),
    "join-derived-of-protected": (
        lambda f, look: f[["income"]].join(pd.get_dummies(f["sex"]), how="outer"),
        {"f", "m"},
    ),
    # dummies are derived from their source column
    "dummies-of-protected-series": (lambda f, look: pd.get_dummies(f["sex"]), {"f", "m"}),
    "dummies-of-unprotected-series": (lambda f, look: pd.get_dummies(f["region"], prefix="r"), set()),
    "dummies-columns": (lambda f, look: pd.get_dummies(f, columns=["sex"]), {"age", "sex_f", "sex_m"}),
    "dummies-default-columns": (lambda f, look: pd.get_dummies(f), {"age", "sex_f", "sex_m"}),
    "dummies-prefix-drop-first-dtype": (
        lambda f, look: pd.get_dummies(
            f, columns=["region", "sex"], prefix={"sex": "S", "region": "R"}, drop_first=True, dtype=int
        ),
        {"age", "S_m"},
    ),
    "dummies-na-of-categorical": (
        lambda f, look: pd.get_dummies(f[["income", "sex"]].astype({"sex": "category"}), dummy_na=True, prefix_sep="="),
        {"sex=f", "sex=m", "sex=nan"},
    ),
    "dummies-numeric-protected-column": (
        lambda f, look: pd.get_dummies(f[["age", "region"]], columns=["age"], sparse=False),
        {f"age_{a}" for a in PEOPLE["age"]},
    ),
    "dummies-after-lookup": (
        lambda f, look: pd.get_dummies(f.merge(RATE_BY_SEX, on="sex")[["rate", "region"]], columns=["rate"]),
        {"rate_0.1", "rate_0.2"},
    ),
    # a group transform by a callable: per row, or one value per group
    "transform-callable-of-protected": (
        lambda f, look: f.assign(z=f.groupby("region")["age"].transform(lambda s: s - s.mean())),
        {"sex", "age", "z"},
    ),
    "transform-scalar-callable-of-protected": (
        lambda f, look: f.assign(z=f.groupby("region")["age"].transform(lambda s: s.max())),
        {"sex", "age", "z"},
    ),
    "transform-numpy-of-unprotected": (
        lambda f, look: f.assign(z=f.groupby("region")["income"].transform(np.ptp)),
        {"sex", "age"},
    ),
    # a group aggregate by a callable: each column folds its own source column's group
    "group-agg-callable": (
        lambda f, look: f.groupby("region")[["age", "income"]].agg(lambda s: s.max() - s.min()),
        {"age"},
    ),
    "group-agg-named-callable-by-protected": (
        lambda f, look: f.groupby("sex").agg(spread=("income", lambda s: s.max() - s.min()), n=("id", "sum")),
        {"spread", "n"},
    ),
    # pandas counts block by block without handing the result its source
    "group-count-by-protected-key": (lambda f, look: f.groupby("sex")[["id", "income"]].count(), {"id", "income"}),
    "group-count-of-protected": (lambda f, look: f.groupby("region")[["age", "id"]].count(), {"age"}),
    # where by a callable: what the callable reads decides, as for the condition itself
    "where-callable-reads-protected": (
        lambda f, look: f.assign(z=f["income"].where(lambda s: f["age"] > 30)),
        {"sex", "age", "z"},
    ),
    "where-callable-reads-own-column": (
        lambda f, look: f.assign(z=f["income"].mask(lambda s: s > 4, lambda s: s * 2)),
        {"sex", "age"},
    ),
    # a row-wise reduction reads the selected columns only
    "row-sum-of-unprotected-selection": (lambda f, look: f.assign(t=f[["income", "debt"]].sum(axis=1)), {"sex", "age"}),
    "row-mean-with-protected": (lambda f, look: f.assign(t=f[["income", "age"]].mean(axis=1)), {"sex", "age", "t"}),
    "row-apply-of-unprotected-selection": (
        lambda f, look: f.assign(t=f[["income", "debt"]].apply(lambda r: r.max(), axis=1)),
        {"sex", "age"},
    ),
    # a row-wise apply answering a row: each cell stands for its whole source row
    "apply-rows-reading-protected": (
        lambda f, look: f[["income", "debt", "age"]].apply(lambda r: r * r["age"], axis=1),
        {"income", "debt", "age"},
    ),
    "apply-rows-unprotected": (
        lambda f, look: f[["income", "debt"]].apply(lambda r: r / r.sum(), axis="columns"),
        set(),
    ),
    # a frame's where: the filler is part of the cells it fills
    "frame-where-filled-from-protected": (
        lambda f, look: f[["income", "debt"]].where(f[["income", "debt"]] > 1, f["age"], axis=0),
        {"income", "debt"},
    ),
    "frame-where-filled-from-unprotected": (
        lambda f, look: f[["income", "sex"]].where(f[["income", "sex"]] != "x", f["debt"], axis=0),
        {"sex"},
    ),
    # reshaped into a grid: every cell keeps its source row; the column key chose where it lands
    "pivot-of-protected": (lambda f, look: f.pivot(index="id", columns="region", values="age"), {"n", "s", "e", "w"}),
    "pivot-of-unprotected": (lambda f, look: f.pivot(index="id", columns="region", values="income"), set()),
    "pivot-by-protected-key": (lambda f, look: pd.pivot(f, index="id", columns="sex", values="income"), {"f", "m"}),
    "pivot-two-values": (
        lambda f, look: (
            f.pivot(index="region", columns="sex", values=["age", "debt"])
            .droplevel(0, axis=1)
            .set_axis(["age_f", "age_m", "debt_f", "debt_m"], axis=1)
        ),
        {"age_f", "age_m", "debt_f", "debt_m"},
    ),
    "unstack-of-protected": (lambda f, look: f.set_index(["id", "region"])["age"].unstack(), {"n", "s", "e", "w"}),
    "unstack-of-unprotected": (lambda f, look: f.set_index(["region", "sex"])["income"].unstack(fill_value=0.0), set()),
    "transpose-with-protected": (lambda f, look: f[["income", "age"]].T, set(PEOPLE.index)),
    "transpose-unprotected": (lambda f, look: f[["income", "debt"]].T, set()),
    "transpose-twice": (lambda f, look: f[["income", "age", "region"]].T.T, {"age"}),
    # a frame's combine: every cell reads both frames' cells of its place
    "frame-combine-first-filled-from-protected": (
        lambda f, look: (
            f[["income", "debt"]]
            .where(f[["income", "debt"]] > 1)
            .combine_first(f[["age"]].rename(columns={"age": "income"}))
        ),
        {"income"},
    ),
    "frame-combine-first-new-columns": (
        lambda f, look: f[["age", "income"]].combine_first(f[["debt", "sex"]]),
        {"age", "sex"},
    ),
    "frame-combine-func": (
        lambda f, look: f[["income", "debt"]].combine(
            f[["age", "id"]].set_axis(["income", "debt"], axis=1), np.minimum
        ),
        {"income"},
    ),
    # a frame built on a tracked frame keeps its rows
    "frame-constructed-from-tracked": (lambda f, look: type(f)(f.iloc[::-1], index=f.index[1:]), {"sex", "age"}),
    # a frame's arithmetic and comparisons: each column as the same operation on it as a series
    "frame-plus-protected-frame": (
        lambda f, look: f[["income", "debt"]] + _as(f[["age", "age"]], ["income", "debt"]),
        {"income", "debt"},
    ),
    "frame-flex-fill-from-protected-frame": (
        lambda f, look: f[["income", "debt"]].rsub(_as(f[["age", "id"]], ["income", "debt"]), fill_value=0),
        {"income"},
    ),
    "frame-div-protected-series-by-rows": (
        lambda f, look: f[["income", "debt"]].div(f["age"], axis=0),
        {"income", "debt"},
    ),
    "frame-rpow-unprotected-series-by-rows": (
        lambda f, look: f[["income", "age"]].rpow(f["debt"], axis="index"),
        {"age"},
    ),
    "frame-minus-protected-cells-by-column": (
        lambda f, look: f[["income", "debt"]] - f["age"].iloc[[1, 4]].set_axis(["debt", "income"]),
        {"income", "debt"},
    ),
    "frame-compare-frame": (
        lambda f, look: f[["income", "age"]].ge(f[["debt", "debt"]].set_axis(["income", "age"], axis=1)),
        {"age"},
    ),
    "frame-compare-protected-series-by-rows": (
        lambda f, look: f[["income", "debt"]].lt(f["age"] / 10, axis=0),
        {"income", "debt"},
    ),
    "frame-scalar-and-negation": (lambda f, look: -(f[["income", "age"]] * 2 > 3), {"age"}),
    # in place: the written cells take the result's provenance
    "frame-added-in-place": (
        lambda f, look: _added_in_place(f[["income", "debt"]], f["age"].iloc[[0, 1]].set_axis(["debt", "income"])),
        {"income", "debt"},
    ),
    "series-added-in-place": (
        lambda f, look: f[["income"]].assign(debt=_added_in_place(f["debt"], f["age"])),
        {"debt"},
    ),
}

# Cases also run with trackers that override one collaborator each (the
# per-call path); their results must equal the native path's exactly.
LITERAL = [
    "group-stat-by-protected-key",
    "merge-tracked-lookup-unprotected-key",
    "merge-how-right",
    "pd-merge-plain-left",
    "join-on-protected",
    "dummies-prefix-drop-first-dtype",
    "dummies-of-protected-series",
    "transform-scalar-callable-of-protected",
    "frame-where-filled-from-protected",
    "frame-plus-protected-frame",
    "frame-flex-fill-from-protected-frame",
    "frame-div-protected-series-by-rows",
    "frame-minus-protected-cells-by-column",
    "frame-compare-protected-series-by-rows",
    "frame-scalar-and-negation",
    "frame-added-in-place",
    "series-added-in-place",
    "pivot-by-protected-key",
    "unstack-of-protected",
    "transpose-twice",
    "group-agg-callable",
    "frame-combine-first-new-columns",
    "where-callable-reads-protected",
]


class CombineLiteral(ProvenanceTracker):
    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)


class DAGLiteral(DAGTracker):
    def log_binary(self, op_name, left_node, right_node, result_prov, metadata=None):
        return super().log_binary(op_name, left_node, right_node, result_prov, metadata)

    def log_unary(self, op_name, input_node, result_prov, metadata=None):
        return super().log_unary(op_name, input_node, result_prov, metadata)


TRACKERS = {
    ("tracked", False): ProvenanceTracker,
    ("dag", False): DAGTracker,
    ("tracked", True): CombineLiteral,
    ("dag", True): DAGLiteral,
}


def _run(case, flavour, literal=False):
    tracker = TRACKERS[flavour, literal]()
    people = wrap(flavour, PEOPLE, tracker, "people", protected=["sex", "age"])

    def lookup(table):
        return wrap(flavour, table, tracker, "lookup", protected=[c for c in ["sex"] if c in table.columns])

    return CASES[case][0](people, lookup), tracker


def _tainted(frame, tracker):
    return {
        c for c in frame.columns if c in frame._col_prov and any(tracker.is_tainted(int(p)) for p in frame._col_prov[c])
    }


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("case", list(CASES))
def test_taint_is_exactly_the_derived_columns(case, flavour):
    fn, derived = CASES[case]
    out, tracker = _run(case, flavour)
    pd.testing.assert_frame_equal(plain(out), fn(PEOPLE, lambda t: t))
    assert out._tracker is tracker
    tainted = _tainted(out, tracker)
    assert derived <= set(out.columns), f"the case names columns the result lacks: {derived - set(out.columns)}"
    assert not derived - tainted, f"missed: {sorted(derived - tainted)} are derived from a protected column"
    assert not tainted - derived, f"false alarm: {sorted(tainted - derived)} are not derived from one"


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("case", LITERAL)
def test_per_call_path_gives_the_native_result(case, flavour):
    fast, _ = _run(case, flavour)
    literal, _ = _run(case, flavour, literal=True)
    assert type(literal) is type(fast) and list(literal._col_prov) == list(fast._col_prov)
    for c in fast._col_prov:
        assert np.asarray(literal._col_prov[c]).tolist() == np.asarray(fast._col_prov[c]).tolist(), c
        if flavour == "dag":
            assert np.asarray(literal._col_nodes[c]).tolist() == np.asarray(fast._col_nodes[c]).tolist(), c


# A column without provenance (every fingerprint 0) is UNKNOWN in the risk
# report, never CLEAN: nothing says whether it was derived from a protected one.
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
def test_risk_report_says_unknown_for_a_column_without_provenance(flavour):
    import corvane
    from corvane.reports import html_report

    tracker = TRACKERS[flavour, False]()
    people = wrap(flavour, PEOPLE, tracker, "people", protected=["sex", "age"])
    people["score"] = np.arange(len(PEOPLE)) * 2.0  # a plain array
    people["one"] = 1  # a constant
    people["ratio"] = people["debt"] / people["income"]
    out = pd.merge(TAX_BY_REGION, people, on="region", how="right")  # the plain table's tax chose nothing
    report = corvane.risk_report(out)
    levels = {r["column"]: r["risk_level"] for r in report}
    assert {c for c, level in levels.items() if level == "UNKNOWN"} == {"score", "one", "tax"}
    assert {c for c, level in levels.items() if level == "CLEAN"} == {"income", "debt", "region", "id", "ratio"}
    assert levels["sex"] == levels["age"] == "HIGH"
    # tainted first, then unknown; flagged() lists both, CLEAN never
    assert report.flagged()[:2] in (["sex", "age"], ["age", "sex"])
    assert sorted(report.flagged()[2:]) == ["one", "score", "tax"]
    assert report.to_frame().loc["tax", "risk_level"] == "UNKNOWN" and not report.to_frame().loc["tax", "tainted"]
    assert html_report(title="t", risk=report).count('class="level-unknown"') == 3


# A group transform by a callable that keeps the rows gives each row its own
# provenance, not its group's; rows whose key is missing (NaN in the result)
# are their own rows, never the first group's.
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
def test_group_transform_rows_keep_their_own_provenance(flavour):
    tracker = TRACKERS[flavour, False]()
    data = PEOPLE.assign(region=["n", None, "s", "n", None, "s"])
    people = wrap(flavour, data, tracker, "people", protected=["sex", "age"])
    by_rows = people.groupby("region")["age"].transform(lambda s: s * 2)
    pd.testing.assert_series_equal(plain(by_rows), data.groupby("region")["age"].transform(lambda s: s * 2))
    age = people["age"]
    kept = data["region"].notna().to_numpy()
    assert np.asarray(by_rows._prov)[kept].tolist() == np.asarray(age._prov)[kept].tolist()
    by_mean = people.groupby("region")["age"].transform("mean")
    if flavour == "dag":
        assert np.asarray(by_rows._node_ids)[kept].tolist() == np.asarray(age._node_ids)[kept].tolist()
        # the missing-key rows keep the age column's own node, the others their group's
        nodes = np.asarray(by_mean._node_ids)
        assert nodes[~kept].tolist() == np.asarray(age._node_ids)[~kept].tolist()
        assert set(nodes[kept].tolist()).isdisjoint(nodes[~kept].tolist())
    fps = np.asarray(by_mean._prov)
    assert set(fps[kept].tolist()).isdisjoint(fps[~kept].tolist())
    assert all(tracker.is_tainted(int(p)) for p in fps)


# A frame's binary (or unary) operation is its columns' series operations:
# name: (the frame operation on f, the same operation on column c as a series).
# In DAG mode it logs one node per cell, with both operands' nodes for that
# cell as inputs, exactly as the series operation does.
MIXED = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 0.5, 6.0], "age": [20, 30, 40]}, index=[7, 3, 5])
FRAME_OPS = {
    "frame-frame": (lambda f: f[["a", "b"]] + _as(f[["age", "age"]], ["a", "b"]), lambda f, c: f[c] + f["age"]),
    "series-by-rows": (lambda f: f[["a", "b"]].div(f["age"], axis=0), lambda f, c: f[c] / f["age"]),
    "reflected-by-rows": (lambda f: f[["a", "b"]].rsub(f["age"], axis="index"), lambda f, c: f["age"] - f[c]),
    "cells-by-column": (
        lambda f: f[["a", "b"]].mul(f["age"].iloc[[2, 0]].set_axis(["a", "b"])),
        lambda f, c: f[c] * f["age"].iloc[[2 if c == "a" else 0] * 3].set_axis(f.index),
    ),
    "comparison": (
        lambda f: f[["a", "b"]] > _as(f[["b", "a"]], ["a", "b"]),
        lambda f, c: f[c] > f["b" if c == "a" else "a"],
    ),
    "negation": (lambda f: -f[["a", "b"]], lambda f, c: -f[c]),
}


@pytest.mark.parametrize("literal", [False, True], ids=["native", "per-call"])
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("op", list(FRAME_OPS))
def test_frame_operation_is_its_columns_series_operations(op, flavour, literal):
    frame_op, series_op = FRAME_OPS[op]
    tracker = TRACKERS[flavour, literal]()
    f = wrap(flavour, MIXED, tracker, "t", protected=["age"])
    n0 = len(tracker._nodes) if flavour == "dag" else 0
    out = frame_op(f)
    pd.testing.assert_frame_equal(plain(out), frame_op(MIXED))
    logged = list(tracker._nodes.values())[n0:] if flavour == "dag" else []
    for c in ["a", "b"]:
        want = series_op(f, c)
        assert np.asarray(out._col_prov[c]).tolist() == np.asarray(want._prov).tolist(), c
        if flavour == "dag":
            got = [tracker.get_node(int(i)) for i in out._col_nodes[c]]
            assert all(n in logged for n in got), "every cell has a node of this operation's own"
            assert [(n.operation, list(n.inputs)) for n in got] == [
                (tracker.get_node(int(i)).operation, list(tracker.get_node(int(i)).inputs)) for i in want._node_ids
            ]
    if flavour == "dag":
        assert len(logged) == 2 * len(MIXED), "one node per cell, nothing of pandas' own steps"


def test_lineage_of_a_frame_cell_names_both_operands():
    tracker = DAGTracker()
    f = wrap("dag", MIXED, tracker, "t", protected=["age"])
    out = f[["a", "b"]].div(f["age"], axis=0)
    import corvane

    lineage = corvane.get_dag_for_series(out["a"], 1).to_dict()
    assert sorted(s["name"] for s in lineage["sources"]) == ["t.a", "t.age"]
    assert lineage["operation_counts"]["div"] == 1
    assert tracker.is_tainted(int(out["b"]._prov[2]))
