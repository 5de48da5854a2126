"""Provenance follows rows.

Every source row is told apart: a frame wrapped with labels 0..n-1 and
relabelled afterwards (shuffled, duplicate, MultiIndex or string labels) has
one entity per row, so one fingerprint per row; a frame wrapped with its final
labels shares fingerprints between equal labels, and there a column derived
per row (``a + b``) in DAG mode still has one node per row.  A plain twin of
the frame carries a hidden row-id column; after the same row operations on
both, each result row's fingerprint (and node id) must be the one of the
source row the twin says it came from, and ``corvane.source_rows`` must name
that row's label as wrapped.  Merges and group aggregates combine
exactly their source rows.  Fingerprints survive pickling and process pools.

CI runs 30 seeds of random row operations; ``CORVANE_ROW_SEEDS=N`` runs N.
"""

from __future__ import annotations

import gc
import os
import pickle
import subprocess
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

import corvane

from corvane.utilities.orvex32 import OpCode, TrackedDataFrame, TrackedSeries
from corvane.utilities.orvex32_dag import DAGTrackedDataFrame, DAGTrackedSeries
from support.pipelines import TAINT, fingerprints, make_index, new_tracker, py_scalar, wrap

SEEDS = range(int(os.environ.get("CORVANE_ROW_SEEDS", "30")))  # more locally: CORVANE_ROW_SEEDS=N
SOURCE_COLUMNS = ["a", "b", "gender", "d"]


# --------------------------------------------------------------------------- source


# A range index gives each row the entity of its label, as the same labels
# held in an array do (steps of either sign, labels near the int64 limits).
@pytest.mark.parametrize(
    "index",
    [
        pd.RangeIndex(5, 50, 3),
        pd.RangeIndex(10, -4, -2),
        pd.RangeIndex(-(2**62), 2**62, 2**61),
        pd.RangeIndex(2**63 - 4, 2**63 - 1),
    ],
)
def test_range_index_entities_are_its_labels(flavour, index):
    df = pd.DataFrame({"a": np.arange(len(index), dtype=float)}, index=index)
    labelled = df.set_axis(pd.Index(list(index), dtype="int64"))
    got = wrap(flavour, df, new_tracker(flavour), "t")
    want = wrap(flavour, labelled, new_tracker(flavour), "t")
    assert got._col_prov["a"].tolist() == want._col_prov["a"].tolist()
    assert len(set(got._col_prov["a"].tolist())) > 1


# Finding the GroupBy behind a result must not leave the caller's frame
# holding its locals: a frame the pipeline has replaced would stay alive (and
# its memory with it) until the caller returns.
@pytest.mark.parametrize(
    "step",
    [
        lambda w: w.groupby("k")["a"].mean(),
        lambda w: w.groupby("k")[["a", "b"]].sum(),
        lambda w: w["a"].groupby(w["k"]).transform("max"),
        lambda w: w.fillna(0.0).groupby("k").size(),
    ],
    ids=["column-mean", "columns-sum", "series-transform", "fillna-size"],
)
def test_tracked_steps_leave_callers_locals_alone(flavour, step):
    def pipeline():
        w = wrap(
            flavour,
            pd.DataFrame({"k": [1, 2, 1, 2], "a": [1.0, np.nan, 3.0, 4.0], "b": [1, 2, 3, 4]}),
            new_tracker(flavour),
            "t",
        )
        step(w)
        replaced = weakref.ref(w)
        w = None
        gc.collect()
        return replaced() is None

    assert pipeline()


class Source:
    """A wrapped frame, its plain twin with a hidden ``rid`` column, and the
    fingerprints and node ids of every source cell by row position."""

    def __init__(self, flavour, rng, n, index_kind, relabel):
        self.flavour = flavour
        self.tracker = new_tracker(flavour)
        a = np.round(rng.normal(0, 2, n), 2)
        a[rng.random(n) < 0.2] = np.nan
        df = pd.DataFrame({"a": a, "b": rng.integers(0, 4, n), "gender": rng.integers(0, 2, n)})
        index = make_index(index_kind, rng, n)
        if not relabel:  # wrap with the final labels; otherwise relabel after wrapping
            df.index = index
        self.wrap_labels = df.index
        w = wrap(flavour, df, self.tracker, "src", protected=["gender"])
        w["d"] = w["a"] + w["b"]
        df = df.assign(d=df["a"] + df["b"])
        if relabel:
            w.index = index
            df.index = index
        self.frame, self.twin = w, df.assign(rid=np.arange(n))
        self.prov = {c: np.array(w._col_prov[c], dtype=np.uint32) for c in SOURCE_COLUMNS}
        self.nodes = {c: np.array(w._col_nodes[c]) for c in SOURCE_COLUMNS} if flavour == "dag" else None
        self.describe = f"{n} rows, {index_kind} index, relabelled after wrapping: {relabel}"


def check_rows(src: Source, result, twin_result, context: str) -> None:
    """Each row of ``result`` carries the fingerprint (and node id) of the
    source row named by the twin's ``rid``; rows of unknown origin carry a
    conservative fingerprint of their column."""
    assert len(result) == len(twin_result), f"{context}: {len(result)} rows, pandas {len(twin_result)}"
    rid = twin_result["rid"].to_numpy(dtype=float)
    known = ~np.isnan(rid)
    pos = rid[known].astype(np.int64)
    # Source-row identity: the label (as wrapped) of the row the twin names.
    labels = corvane.source_rows(result)["src"].tolist()
    for k in range(len(rid)):
        if known[k]:
            want_label = src.wrap_labels[int(rid[k])]
            assert labels[k] == want_label, f"{context}: row {k} names source row {labels[k]!r}, want {want_label!r}"
        else:
            assert labels[k] is pd.NA, f"{context}: row {k} comes from no source row but names {labels[k]!r}"
    for c in SOURCE_COLUMNS:
        if c not in twin_result.columns:
            continue
        col = result[c]
        prov = fingerprints(col)
        assert len(prov) == len(col), f"{context}: column {c!r} has {len(prov)} fingerprints for {len(col)} rows"
        got, want = prov[known], src.prov[c][pos]
        bad = np.flatnonzero(got != want)
        assert not len(bad), (
            f"{context}: column {c!r} rows {np.flatnonzero(known)[bad].tolist()} came from source rows "
            f"{pos[bad].tolist()} but carry fingerprints {got[bad].tolist()}, want {want[bad].tolist()}"
        )
        if src.nodes is not None:
            nodes = np.asarray(col._node_ids)
            assert len(nodes) == len(col), f"{context}: column {c!r} node ids do not match its rows"
            bad = np.flatnonzero(nodes[known] != src.nodes[c][pos])
            assert not len(bad), (
                f"{context}: column {c!r} rows {np.flatnonzero(known)[bad].tolist()} came from source rows "
                f"{pos[bad].tolist()} but carry node ids {nodes[known][bad].tolist()}, "
                f"want {src.nodes[c][pos][bad].tolist()}"
            )
        if (~known).any():
            check_conservative(src, c, prov[~known], context)


def check_conservative(src: Source, column, prov, context):
    """Rows whose origin is unknown: never 0, never one source row's own
    fingerprint, the column's pairs and its taint."""
    tracker = src.tracker
    pairs = set().union(*(tracker.decode(int(p)) for p in src.prov[column])) if len(src.prov[column]) else set()
    tainted = bool((src.prov[column] & TAINT).any())
    rows = set(src.prov[column].tolist()) if len(src.prov[column]) > 1 else set()
    for p in prov.tolist():
        assert p != 0, f"{context}: column {column!r} row of unknown origin has fingerprint 0"
        assert p not in rows, f"{context}: column {column!r} row of unknown origin has another row's fingerprint"
        assert pairs <= tracker.decode(p), f"{context}: column {column!r} unknown row lost pairs"
        assert not tainted or p & TAINT, f"{context}: column {column!r} unknown row lost the taint"


# --------------------------------------------------------------------------- row operations


def _draw(rng, d):
    """One row operation (label, function) that pandas accepts on the plain frame d."""
    n = len(d)
    unique = not d.index.has_duplicates and not isinstance(d.index, pd.MultiIndex)
    k = int(rng.integers(0, n + 2))
    v = int(rng.integers(0, 4))
    mask = rng.random(n) < 0.6
    pos = [int(p) for p in rng.integers(0, max(n, 1), k)] if n else []
    labels = list(dict.fromkeys(py_scalar(d.index[p]) for p in pos))
    asc = bool(rng.random() < 0.5)
    seed = int(rng.integers(0, 1000))
    shown = mask.astype(int).tolist()
    # Positions counted from the end too, and as an unsigned array.
    mixed = [int(p) for p in rng.integers(-n, n, k)] if n else []
    upos = np.array(pos, dtype=np.uint32)
    choices = [  # (columns needed, label, function)
        ({"b"}, f"d[d['b'] > {v}]", lambda x: x[x["b"] > v]),
        ({"gender"}, f"d[~(d['gender'] == {v % 2})]", lambda x: x[~(x["gender"] == v % 2)]),
        (set(), f"d[<numpy mask {shown}>]", lambda x: x[mask]),
        (set(), f"d.loc[<numpy mask {shown}>]", lambda x: x.loc[mask]),
        ({"a"}, "d.loc[d['a'].notna()]", lambda x: x.loc[x["a"].notna()]),
        (set(), f"d.iloc[{pos}]", lambda x: x.iloc[pos]),
        (set(), f"d.take({pos})", lambda x: x.take(pos)),
        (set(), f"d.take({mixed})", lambda x: x.take(mixed)),
        (set(), f"d.take(np.array({pos}, dtype=np.uint32))", lambda x: x.take(upos)),
        (set(), "d.iloc[::-1]", lambda x: x.iloc[::-1]),
        (set(), f"d.iloc[{v}:{v + 5}]", lambda x: x.iloc[v : v + 5]),
        ({"b"}, f"d.query('b >= {v}')", lambda x: x.query(f"b >= {v}")),
        (
            {"b"},
            f"d.sort_values('b', ascending={asc}, kind='stable')",
            lambda x: x.sort_values("b", ascending=asc, kind="stable"),
        ),
        (
            {"a", "b"},
            f"d.sort_values(['a', 'b'], ascending={asc}, kind='stable')",
            lambda x: x.sort_values(["a", "b"], ascending=asc, kind="stable"),
        ),
        (set(), f"d.sort_index(ascending={asc}, kind='stable')", lambda x: x.sort_index(ascending=asc, kind="stable")),
        ({"a"}, "d.dropna(subset=['a'])", lambda x: x.dropna(subset=["a"])),
        (set(), "d.dropna()", lambda x: x.dropna()),
        (set(), f"d.head({k})", lambda x: x.head(k)),
        (set(), f"d.tail({k})", lambda x: x.tail(k)),
        (set(), f"d.sample({min(k, n)}, random_state={seed})", lambda x: x.sample(min(k, n), random_state=seed)),
        ({"b"}, f"d.nlargest({k}, 'b')", lambda x: x.nlargest(k, "b")),
        ({"a"}, f"d.nsmallest({k}, 'a')", lambda x: x.nsmallest(k, "a")),
        ({"b"}, "d.drop_duplicates(subset=['b'])", lambda x: x.drop_duplicates(subset=["b"])),
        (
            {"b", "gender"},
            "d.drop_duplicates(subset=['b', 'gender'], keep='last')",
            lambda x: x.drop_duplicates(subset=["b", "gender"], keep="last"),
        ),
        (set(), "d.reset_index(drop=True)", lambda x: x.reset_index(drop=True)),
        (set(), "d.reset_index()", lambda x: x.reset_index()),
        ({"b"}, "d.set_index('b')", lambda x: x.set_index("b")),
        (set(), f"pd.concat([d, d.iloc[{pos}]])", lambda x: pd.concat([x, x.iloc[pos]])),
        (
            set(),
            "pd.concat([d.iloc[::-1], d], ignore_index=True)",
            lambda x: pd.concat([x.iloc[::-1], x], ignore_index=True),
        ),
    ]
    if unique and n:
        new = [py_scalar(d.index[p]) for p in rng.permutation(n)][: max(1, n - 1)]
        new.append("new" if d.index.dtype == object else -7)
        choices.append((set(), f"d.reindex({new})", lambda x: x.reindex(new)))
    if labels:
        choices.append((set(), f"d.loc[{labels}]", lambda x: x.loc[labels]))
    choices = [(label, fn) for need, label, fn in choices if need <= set(d.columns)]
    return choices[int(rng.integers(0, len(choices)))]


def _index_kind(rng):
    return str(rng.choice(["range", "shuffled", "duplicate", "multi", "str"]))


@pytest.mark.parametrize("seed", SEEDS)
def test_rows_keep_their_provenance(flavour, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([0, 1, 2, 5, 9, 17, 40]))
    src = Source(flavour, rng, n, _index_kind(rng), relabel=bool(rng.random() < 0.5))
    result, twin, done = src.frame, src.twin, []
    for _ in range(int(rng.integers(1, 5))):
        for _attempt in range(20):  # an operation pandas accepts here
            label, fn = _draw(rng, twin)
            try:
                next_twin = fn(twin)
                break
            except (KeyError, ValueError):
                continue
        else:
            pytest.fail(f"seed {seed}: no row operation applies after {done}")
        done.append(label)
        context = f"seed {seed} ({src.describe}): {' -> '.join(done)}"
        twin = next_twin
        try:
            result = fn(result)
        except Exception as exc:  # noqa: BLE001 - pandas accepted it on the twin
            raise AssertionError(f"{context}: raised {type(exc).__name__}: {exc}") from exc
        check_rows(src, result, twin, context)


SERIES_OPS = {
    "mask": lambda s: s[s > 3],
    "numpy-mask": lambda s: s[np.arange(len(s)) % 3 != 1],
    "sort-values": lambda s: s.sort_values(kind="stable"),
    "sort-values-desc-na-first": lambda s: s.sort_values(ascending=False, na_position="first", kind="stable"),
    "sort-index": lambda s: s.sort_index(kind="stable"),
    "dropna": lambda s: s.dropna(),
    "head": lambda s: s.head(3),
    "tail": lambda s: s.tail(2),
    "iloc": lambda s: s.iloc[[4, 0, 0, 2]],
    "iloc-reversed": lambda s: s.iloc[::-1],
    "sample": lambda s: s.sample(4, random_state=3),
    "nlargest": lambda s: s.nlargest(3),
    "nsmallest": lambda s: s.nsmallest(2),
    "reset-index": lambda s: s.reset_index(drop=True),
    "drop-duplicates": lambda s: s.drop_duplicates(),
    "loc-labels": lambda s: s.loc[[s.index[3], s.index[1]]],
}


@pytest.mark.parametrize("index_kind", ["shuffled", "duplicate"])
@pytest.mark.parametrize("op", list(SERIES_OPS), ids=list(SERIES_OPS))
def test_series_rows_keep_their_provenance(flavour, op, index_kind):
    """On a Series: values are unique, so a value names its source row."""
    rng = np.random.default_rng(7)
    n = 8
    values = rng.permutation(n) + 0.25
    values[5] = np.nan
    df = pd.DataFrame({"u": values, "gender": rng.integers(0, 2, n)})
    tracker = new_tracker(flavour)
    w = wrap(flavour, df, tracker, "src", protected=["gender"])
    s = w["u"] + w["gender"] * 0 if flavour == "dag" else w["u"]
    base = df["u"] + df["gender"] * 0
    s.index = base.index = make_index(index_kind, rng, n)
    prov = fingerprints(s).copy()
    result, want = SERIES_OPS[op](s), SERIES_OPS[op](base)
    assert len(result) == len(want)
    position = {v: k for k, v in enumerate(base.tolist()) if v == v}
    rows = [position.get(v, 5) for v in want.tolist()]  # the one NaN is row 5
    got = fingerprints(result).tolist()
    assert got == prov[rows].tolist(), f"rows from source rows {rows} carry {got}, want {prov[rows].tolist()}"
    if flavour == "dag":
        got, want_nodes = np.asarray(result._node_ids).tolist(), np.asarray(s._node_ids)[rows].tolist()
        assert got == want_nodes, f"rows from source rows {rows} carry node ids {got}, want {want_nodes}"


# --------------------------------------------------------------------------- merge and groupby


def _per_row_frame(flavour, tracker, table, df):
    """Wrap df; in DAG mode re-derive every column per row (x + 0) so each
    cell has its own node."""
    w = wrap(flavour, df, tracker, table, protected=["gender"] if "gender" in df.columns else False)
    if flavour == "dag":
        w["zero"] = w["zero"] + w["zero"]
        for c in df.columns:
            if c != "zero":
                w[c] = w[c] + w["zero"]
    return w


def _lineage(tracker, node_id):
    dag = tracker.get_dag(int(node_id))
    return set(dag.nodes) if dag is not None else set()


# A looked-up cell combines its own source cell with the key cell that chose it;
# the side looked into (the left one, the right one for how="right") keeps its
# own cells: its rows were chosen, not computed.
@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
def test_merge_rows_combine_their_two_source_rows(flavour, how):
    tracker = new_tracker(flavour)
    left_df = pd.DataFrame(
        {"key": [1, 2, 2, 3, 4], "x": [10.0, 20.0, 21.0, 30.0, 40.0], "gender": [0, 1, 1, 0, 1], "zero": 0},
        index=[0, 1, 2, 3, 4],
    )
    right_df = pd.DataFrame({"key": [2, 3, 3, 5], "y": [0.5, 0.25, 0.75, 9.0], "zero": 0}, index=[100, 101, 102, 103])
    left = _per_row_frame(flavour, tracker, "left", left_df)
    right = _per_row_frame(flavour, tracker, "right", right_df)
    twin = left_df.assign(lrid=range(5)).merge(right_df.assign(rrid=range(4)), on="key", how=how)
    merged = left.merge(right, on="key", how=how)
    into = "right" if how == "right" else "left"
    assert len(merged) == len(twin)
    left_pairs = {tracker.get_id("left", c) for c in left_df.columns}
    right_pairs = {tracker.get_id("right", c) for c in right_df.columns}
    if flavour == "dag":
        left_rows = [{int(left._col_nodes[c][r]) for c in left_df.columns} for r in range(5)]
        right_rows = [{int(right._col_nodes[c][r]) for c in right_df.columns} for r in range(4)]
    checked = 0
    for col, own_side in [("x", "left"), ("gender", "left"), ("y", "right"), ("key", None)]:
        prov = fingerprints(merged[col])
        for k in range(len(twin)):
            i, j = twin["lrid"].iloc[k], twin["rrid"].iloc[k]
            info = tracker.decode_full(int(prov[k]))
            where = f"merge how={how}, column {col!r}, row {k} (left row {i}, right row {j})"
            present = {"left": not pd.isna(i), "right": not pd.isna(j), None: True}[own_side]
            if present:
                assert int(prov[k]) != 0, f"{where}: fingerprint 0"
                if own_side is not None:
                    assert tracker.get_id(own_side, col) in info.pairs, f"{where}: pairs {info.pairs}"
                if col == "gender":
                    assert info.taint, f"{where}: lost the taint"
            if pd.isna(i) or pd.isna(j):
                continue  # a row with one side only combines nothing
            i, j = int(i), int(j)
            if own_side == into:
                own_pairs = left_pairs if into == "left" else right_pairs
                assert info.pairs <= own_pairs, f"{where}: a row looked into took in {info.pairs - own_pairs}"
                if flavour == "dag":
                    seen = _lineage(tracker, merged[col]._node_ids[k])
                    reached_l = [r for r in range(5) if seen & left_rows[r]]
                    reached_r = [r for r in range(4) if seen & right_rows[r]]
                    assert (reached_l, reached_r) == (([i], []) if into == "left" else ([], [j])), (
                        f"{where}: lineage reaches left rows {reached_l} and right rows {reached_r}"
                    )
                checked += 1
                continue
            assert info.pairs & left_pairs and info.pairs & right_pairs, f"{where}: pairs {info.pairs}"
            if flavour == "tracked" and info.mode in ("EXACT-1", "EXACT-2"):
                lcell, rcell = int(left._col_prov["x"][i]), int(right._col_prov["y"][j])
                want = tracker.decode_full(tracker.combine(lcell, rcell, OpCode.MERGE)).entity
                assert info.entity == want, f"{where}: entity {info.entity}, want {want} (left {i} xor right {j})"
            if flavour == "dag":
                seen = _lineage(tracker, merged[col]._node_ids[k])
                reached_l = [r for r in range(5) if seen & left_rows[r]]
                reached_r = [r for r in range(4) if seen & right_rows[r]]
                assert reached_l == [i] and reached_r == [j], (
                    f"{where}: lineage reaches left rows {reached_l} and right rows {reached_r}"
                )
            checked += 1
    assert checked


GROUP_AGGREGATES = {
    "agg-dict": lambda w, agg: w.groupby("g").agg({"x": agg, "gender": agg}),
    # The GroupBy's own column selection is no groupby result: folded once only.
    "selected-columns": lambda w, agg: getattr(w.groupby("g")[["x", "gender"]], agg)(),
    "selected-series": lambda w, agg: pd.concat(
        {c: getattr(w.groupby("g")[c], agg)() for c in ("x", "gender")}, axis=1
    ),
}


@pytest.mark.parametrize("how", list(GROUP_AGGREGATES))
@pytest.mark.parametrize("agg", ["sum", "mean", "max", "count", "first"])
def test_group_aggregate_combines_its_members(flavour, agg, how):
    tracker = new_tracker(flavour)
    df = pd.DataFrame(
        {
            "g": [2, 0, 2, 1, 0, 2, 1],
            "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
            "gender": [0, 1, 0, 0, 1, 0, 0],
            "zero": 0,
        },
        index=range(7),
    )
    w = _per_row_frame(flavour, tracker, "src", df)
    out = GROUP_AGGREGATES[how](w, agg)
    assert list(out.index) == [0, 1, 2]
    members = {g: np.flatnonzero(df["g"].to_numpy() == g) for g in (0, 1, 2)}
    for col in ("x", "gender"):
        prov = fingerprints(out[col])
        src_prov = np.asarray(w._col_prov[col], dtype=np.uint32)
        for k, g in enumerate(out.index):
            rows = members[g]
            info = tracker.decode_full(int(prov[k]))
            where = f"groupby('g').agg({agg!r}) column {col!r}, group {g} (rows {rows.tolist()})"
            assert tracker.get_id("src", col) in info.pairs, f"{where}: pairs {info.pairs}"
            assert info.taint == bool((src_prov[rows] & TAINT).any()), f"{where}: taint {info.taint}"
            if flavour == "tracked" and info.pairs == {tracker.get_id("src", col)} and agg != "first":
                want = int(np.bitwise_xor.reduce([tracker.decode_full(int(p)).entity for p in src_prov[rows]]))
                assert info.entity == want, f"{where}: entity {info.entity}, want the xor of its members {want}"
            if flavour == "dag":
                seen = _lineage(tracker, out[col]._node_ids[k])
                cell_nodes = np.asarray(w._col_nodes[col])
                reached = sorted(r for r in range(7) if int(cell_nodes[r]) in seen)
                if agg != "first":
                    assert reached == rows.tolist(), f"{where}: lineage reaches rows {reached}"
                else:
                    assert set(reached) <= set(rows.tolist()) and reached, f"{where}: lineage reaches rows {reached}"


# A frame's groupby folds its columns in one native call (on two threads once
# the frame is large); each column must fold exactly as it does alone.
@pytest.mark.parametrize("rows", [40, 300_000])
@pytest.mark.parametrize("key", ["g", "sex"])
def test_frame_group_folds_equal_each_columns_own(flavour, rows, key):
    rng = np.random.default_rng(5)
    df = pd.DataFrame(
        {"g": rng.integers(0, 13, rows), "a": rng.random(rows), "b": rng.random(rows), "sex": rng.integers(0, 2, rows)}
    )
    tracker = new_tracker(flavour)
    w = wrap(flavour, df, tracker, "t", protected=["sex"])
    w["d"] = w["a"] / w["b"]
    w["e"] = w["d"] * w["sex"]
    out = w.groupby(key)[["a", "d", "e", "b"]].sum()
    for col in out.columns:
        alone = w.groupby(key)[col].sum()
        assert fingerprints(out[col]).tolist() == fingerprints(alone).tolist(), col


@pytest.mark.parametrize("how", ["inner", "left", "outer"])
def test_untracked_lookup_columns_carry_the_key_that_chose_them(flavour, how):
    tracker = new_tracker(flavour)
    df = pd.DataFrame({"region": [1, 2, 2, 7], "x": [1.0, 2.0, 3.0, 4.0]})
    lookup = pd.DataFrame({"region": [1, 2, 3], "rate": [0.5, 0.25, 0.75]})
    w = wrap(flavour, df, tracker, "loans", protected=["region"])
    merged = w.merge(lookup, on="region", how=how)
    pd.testing.assert_frame_equal(pd.DataFrame(merged), df.merge(lookup, on="region", how=how))
    twin = df.assign(lrid=range(4)).merge(lookup, on="region", how=how)
    region_pair = tracker.get_id("loans", "region")
    rate = fingerprints(merged["rate"])
    for k in range(len(twin)):
        info = tracker.decode_full(int(rate[k]))
        if pd.isna(twin["lrid"].iloc[k]):
            assert int(rate[k]) == 0, f"row {k} has no left row, yet fingerprint {info}"
        else:
            assert info.pairs == {region_pair} and info.taint, f"row {k}: {info}"
    if flavour == "dag":
        node = int(merged["rate"]._node_ids[0])
        region_node = int(w._col_nodes["region"][int(twin["lrid"].iloc[0])])
        assert region_node in _lineage(tracker, node)


# --------------------------------------------------------------------------- serialisation


def _tracked_objects(flavour):
    tracker = new_tracker(flavour)
    df = pd.DataFrame({"income": [3.5, 1.25, np.nan], "gender": [0, 1, 1]}, index=[7, 3, 5])
    w = wrap(flavour, df, tracker, "src", protected=["gender"])
    w["score"] = w["income"] * w["gender"]
    return tracker, w, w["score"]


def test_pickle_round_trip(flavour):
    tracker, frame, series = _tracked_objects(flavour)
    frame_cls, series_cls = {
        "tracked": (TrackedDataFrame, TrackedSeries),
        "dag": (DAGTrackedDataFrame, DAGTrackedSeries),
    }[flavour]
    frame2, series2 = pickle.loads(pickle.dumps(frame)), pickle.loads(pickle.dumps(series))
    assert type(frame2) is frame_cls and type(series2) is series_cls
    pd.testing.assert_frame_equal(pd.DataFrame(frame2), pd.DataFrame(frame), check_exact=True)
    pd.testing.assert_series_equal(pd.Series(series2), pd.Series(series), check_exact=True)
    assert repr(frame2) == repr(frame) and repr(series2) == repr(series)
    for c in frame.columns:
        assert fingerprints(frame2[c]).tolist() == fingerprints(frame[c]).tolist()
    assert fingerprints(series2).tolist() == fingerprints(series).tolist()
    if flavour == "dag":
        assert np.asarray(series2._node_ids).tolist() == np.asarray(series._node_ids).tolist()
    # the unpickled objects keep working with their unpickled tracker
    tracker2 = series2._tracker
    assert tracker2 is not None and frame2._tracker is not None
    info = tracker2.decode_full(int(fingerprints(series2)[1]))
    assert info.taint and info.pairs == {tracker.get_id("src", "income"), tracker.get_id("src", "gender")}
    doubled = series2 + series2
    assert doubled.tolist()[:2] == (series * 2).tolist()[:2] and fingerprints(doubled)[1] & TAINT


def test_pickle_tracker(flavour):
    tracker, frame, series = _tracked_objects(flavour)
    tracker2 = pickle.loads(pickle.dumps(tracker))
    assert type(tracker2) is type(tracker)
    fp = int(fingerprints(series)[0])
    assert tracker2.decode_full(fp) == tracker.decode_full(fp)
    assert tracker2.explain(fp) == tracker.explain(fp) and tracker2.is_protected("src", "gender")
    assert tracker2.register("src", "other") == tracker.register("src", "other")
    if flavour == "dag":
        # The copy is detached (fresh locks, no persistence, no key) and
        # carries the node log, so lineage queries answer on it.
        node = int(series._node_ids[0])
        assert tracker2.get_node(node) == tracker.get_node(node)
        assert list(tracker2._nodes) == list(tracker._nodes)
        assert tracker2._dag_lock is not tracker._dag_lock
        assert tracker2._api_key is None and tracker2._writer is None


def test_unpickles_in_a_fresh_interpreter(flavour):
    """What a worker process does: unpickle without the parent's tracker in memory."""
    tracker, frame, series = _tracked_objects(flavour)
    code = (
        "import pickle, sys\n"
        "frame, series = pickle.loads(sys.stdin.buffer.read())\n"
        "print(repr(frame)); print(repr(series))\n"
        "print({c: frame[c]._prov.tolist() for c in frame.columns}); print(series._prov.tolist())\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code],
        input=pickle.dumps((frame, series)),
        capture_output=True,
        check=False,
        env=os.environ.copy(),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    want = "\n".join(
        [
            repr(frame),
            repr(series),
            str({c: fingerprints(frame[c]).tolist() for c in frame.columns}),
            str(fingerprints(series).tolist()),
        ]
    )
    assert proc.stdout.decode().rstrip("\n") == want


def test_cross_validation_in_worker_processes(flavour):
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import cross_val_score

    rng = np.random.default_rng(0)
    X = pd.DataFrame(
        {"income": rng.normal(0, 1, 60), "debt": rng.normal(0, 1, 60), "gender": rng.integers(0, 2, 60).astype(float)}
    )
    y = (X["income"] - X["debt"] + rng.normal(0, 0.5, 60) > 0).astype(int)
    X_tracked = wrap(flavour, X, new_tracker(flavour), "applicants", protected=["gender"])
    want = cross_val_score(LogisticRegression(), X, y, cv=3)
    got = cross_val_score(LogisticRegression(), X_tracked, y, n_jobs=2, cv=3)
    np.testing.assert_array_equal(got, want)


def _seen_in_worker(obj):
    """What a worker process sees of a tracked object sent to it."""
    if isinstance(obj, pd.DataFrame):
        return type(obj).__name__, repr(obj), {c: fingerprints(obj[c]).tolist() for c in obj.columns}
    return type(obj).__name__, repr(obj), fingerprints(obj).tolist()


def test_tracked_objects_cross_into_joblib_workers(flavour):
    joblib = pytest.importorskip("joblib")
    tracker, frame, series = _tracked_objects(flavour)
    got = joblib.Parallel(n_jobs=2)(joblib.delayed(_seen_in_worker)(o) for o in (frame, series, frame.iloc[::-1]))
    assert got == [_seen_in_worker(o) for o in (frame, series, frame.iloc[::-1])]
