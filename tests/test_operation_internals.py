"""A tracked operation logs its own nodes only: pandas implements `clip`,
`where`, `mask`, `between`... on the public operators and methods of the
tracked objects it works on, and those steps are pandas' internals, not the
caller's operations (no node, no row value, no fingerprint work)."""

from __future__ import annotations

import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from corvane.utilities import orvex32
from corvane.utilities.orvex32 import OpCode, ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag

TAKE_IN = 15  # the code a bound, fill value or condition is combined in with


class LiteralTracker(DAGTracker):
    """Overrides one collaborator, which sends every operation down the
    per-row protocol."""

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)


@pytest.fixture(params=[DAGTracker, LiteralTracker], ids=["native", "literal"])
def tracker(request):
    return request.param()


DATA = {
    "a": [1.0, np.nan, 3.0, 2.0, 0.5],
    "z": [0.0, 0.0, 0.0, 0.0, 0.0],
    "lo": [1.5, 0.0, np.nan, 2.5, 0.0],
    "hi": [2.0, 1.0, 2.5, np.nan, 0.25],
    "c": [True, False, True, False, True],
}
INDEX = [10, 11, 12, 13, 14]


def operands(f):
    """The receiver (rows with a node each: the sum's), its bounds and its condition."""
    return f["a"] + f["z"], f["lo"], f["hi"], f["c"]


# id: (operation, own node name or None, own chain code, operands taken in)
CASES = {
    "clip-scalar": (lambda x, lo, hi, c: x.clip(1.5, 2.5), "clip", OpCode.CLIP, []),
    "clip-lower": (lambda x, lo, hi, c: x.clip(lower=1.5), "clip", OpCode.CLIP, []),
    "clip-tracked-bounds": (lambda x, lo, hi, c: x.clip(lo, hi), "clip", OpCode.CLIP, ["lo", "hi"]),
    "where": (lambda x, lo, hi, c: x.where(c), None, None, ["c"]),
    "where-tracked-other": (lambda x, lo, hi, c: x.where(c, lo), None, None, ["c", "lo"]),
    "mask": (lambda x, lo, hi, c: x.mask(c), None, None, ["c"]),
    "mask-tracked-other": (lambda x, lo, hi, c: x.mask(c, other=hi), None, None, ["c", "hi"]),
    "fillna-scalar": (lambda x, lo, hi, c: x.fillna(0.0), "fillna", OpCode.FILL, []),
    "fillna-tracked": (lambda x, lo, hi, c: x.fillna(lo), "fillna", OpCode.FILL, ["lo"]),
    "replace": (lambda x, lo, hi, c: x.replace(3.0, 4.0), "replace", OpCode.MAP, []),
    "between-scalar": (lambda x, lo, hi, c: x.between(1.0, 2.0), None, None, []),
    "between-tracked": (lambda x, lo, hi, c: x.between(lo, hi), None, None, ["lo", "hi"]),
    "notna": (lambda x, lo, hi, c: x.notna(), None, None, []),
}


def new_nodes(tracker, n0):
    return list(tracker._nodes.items())[n0:]


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_operation_logs_exactly_its_own_nodes_and_row_values(tracker, case):
    fn, own, code, taken_in = CASES[case]
    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t", protected=["hi"])
    x, lo, hi, c = operands(f)
    named = {"lo": lo, "hi": hi, "c": c}
    nodes_before, values_before = len(tracker._nodes), len(tracker._value_buffer)

    out = fn(x, lo, hi, c)

    plain = pd.DataFrame(DATA, index=INDEX)
    want = fn(plain["a"] + plain["z"], plain["lo"], plain["hi"], plain["c"])
    pd.testing.assert_series_equal(pd.Series(out), want)
    logged = new_nodes(tracker, nodes_before)
    buffered = list(tracker._value_buffer)[values_before:]
    # The fingerprint: the receiver's rows, chained by the operation's own
    # code (which its nodes and row values carry), with every tracked operand
    # combined in.
    chained = [int(p) for p in x._prov]
    if code is not None:
        chained = [tracker.update_chain(p, code) for p in chained]
    prov = chained
    for name in taken_in:
        prov = [tracker.combine(p, int(q), TAKE_IN) for p, q in zip(prov, named[name]._prov)]
    assert [int(p) for p in out._prov] == prov
    if own is None:
        assert logged == [] and buffered == []
        assert list(out._node_ids) == list(x._node_ids)
        return
    ids = [int(i) for i in out._node_ids]
    assert [k for k, _ in logged] == ids
    assert [(n.operation, list(n.inputs), n.provenance) for _, n in logged] == [
        (own, [int(i)], p) for i, p in zip(x._node_ids, chained)
    ]
    got_values = [(r.node_operation, r.row_index, r.fingerprint, r.value) for r in buffered]
    assert got_values == [(own, i, chained[i], v) for i, v in enumerate(want) if not pd.isna(v)]


# Methods pandas builds on masks and fills of tracked objects, which add no
# node of their own.
BUILT_ON_STEPS = {
    "combine_first": lambda f: f["a"].combine_first(f["lo"]),
    "compare": lambda f: f["a"].compare(f["lo"]),
    "frame-where-tracked-other": lambda f: f[["a", "hi"]].where(f[["a", "hi"]] > 1, f["lo"], axis=0),
}


@pytest.mark.parametrize("case", list(BUILT_ON_STEPS), ids=list(BUILT_ON_STEPS))
def test_methods_built_on_tracked_steps_log_nothing(tracker, case):
    fn = BUILT_ON_STEPS[case]
    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")
    nodes_before, values_before = len(tracker._nodes), len(tracker._value_buffer)
    out = fn(f)
    want = fn(pd.DataFrame(DATA, index=INDEX))
    if isinstance(want, pd.Series):
        pd.testing.assert_series_equal(pd.Series(out), want)
    else:
        pd.testing.assert_frame_equal(pd.DataFrame(out), want)
    assert new_nodes(tracker, nodes_before) == []
    assert len(tracker._value_buffer) == values_before


@pytest.mark.parametrize(
    "chained",
    [
        lambda f: f["a"].update(f["lo"]),
        lambda f: f[["a", "hi"]].clip(0.0, 1.0, inplace=True),
        lambda f: f[["a", "hi"]].where(f[["a", "hi"]] > 1.0, inplace=True),
    ],
    ids=["series-update", "frame-clip", "frame-where"],
)
def test_a_chained_call_in_place_warns_as_pandas_does(tracker, chained):
    # pandas tells a chained in-place call (which changes nothing) by the
    # receiver's reference count: these methods stay pandas' own.
    def warnings_of(f):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            chained(f)
        return sorted({w.category.__name__ for w in seen})

    want = warnings_of(pd.DataFrame(DATA, index=INDEX))
    assert warnings_of(wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")) == want


def test_a_frame_filled_by_column_keeps_the_columns_fillna(tracker):
    # Each column filled from a dict is the tracked fillna of that column:
    # its nodes and the fill value's fingerprint are the operation's own.
    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")
    lo = f["lo"]
    n0 = len(tracker._nodes)
    out = f[["a", "hi"]].fillna({"a": lo})
    pd.testing.assert_frame_equal(
        pd.DataFrame(out),
        pd.DataFrame(DATA, index=INDEX)[["a", "hi"]].fillna({"a": pd.Series(DATA["lo"], index=INDEX)}),
    )
    assert [n.operation for _, n in new_nodes(tracker, n0)] == ["fillna"] * len(lo)
    source = f["a"]._prov
    assert [int(p) for p in out["a"]._prov] == [
        tracker.combine(tracker.update_chain(int(p), OpCode.FILL), int(q), TAKE_IN) for p, q in zip(source, lo._prov)
    ]


def test_a_callable_the_caller_hands_over_is_the_callers_operation(tracker):
    # pandas calls the condition with the tracked receiver: what it computes
    # is the caller's own comparison and logs as such.
    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")
    x, lo, hi, c = operands(f)
    n0 = len(tracker._nodes)
    out = x.where(lambda s: s > lo)
    assert [n.operation for _, n in new_nodes(tracker, n0)] == ["gt"] * len(x)
    assert list(out._node_ids) == list(x._node_ids)


@pytest.mark.parametrize(
    "fail, error",
    [
        (lambda x: x.clip(lower="z"), TypeError),  # pandas' own comparison inside clip
        (lambda x: x.mask(lambda s: 1 / 0), ZeroDivisionError),  # the caller's condition
    ],
    ids=["pandas-step", "caller-callable"],
)
def test_an_operation_that_fails_leaves_the_next_one_logging(tracker, fail, error):
    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")
    x, lo, hi, c = operands(f)
    with pytest.raises(error):
        fail(x)
    n0 = len(tracker._nodes)
    x - lo
    assert [n.operation for _, n in new_nodes(tracker, n0)] == ["sub"] * len(x)


def test_the_guard_is_per_thread(tracker):
    """One thread stays inside pandas' steps of a `map` (its mapping blocks)
    while another thread's operations log as usual."""
    inside, release = threading.Event(), threading.Event()

    class Blocking(dict):
        def __missing__(self, key):
            inside.set()
            assert release.wait(10)
            return -1.0

    f = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), tracker, "t")
    x, lo, hi, c = operands(f)
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("map", x.map(Blocking({1.0: 5.0}))))
    worker.start()
    try:
        assert inside.wait(10)
        n0 = len(tracker._nodes)
        s = lo - hi
        assert [n.operation for _, n in new_nodes(tracker, n0)] == ["sub"] * len(lo)
        assert list(s._node_ids) == [k for k, _ in new_nodes(tracker, n0)]
    finally:
        release.set()
        worker.join(10)
    assert list(result["map"]) == [5.0, -1.0, -1.0, -1.0, -1.0]
    assert [int(n) for n in result["map"]._node_ids] == [
        k for k, node in tracker._nodes.items() if node.operation == "map"
    ]


def test_fingerprint_flavour_computes_no_fingerprints_for_pandas_steps(monkeypatch):
    t = ProvenanceTracker()
    f = wrap_dataframe(pd.DataFrame(DATA, index=INDEX), t, "t")
    x, lo = f["a"] + f["z"], f["lo"]
    calls = []
    own = orvex32.combine_batch

    def counting(*args):
        calls.append(args)
        return own(*args)

    monkeypatch.setattr(orvex32, "combine_batch", counting)
    out = x.clip(1.5, 2.5)
    masked = x.mask(f["c"])
    assert calls == []
    plain = pd.DataFrame(DATA, index=INDEX)
    pd.testing.assert_series_equal(pd.Series(out), (plain["a"] + plain["z"]).clip(1.5, 2.5))
    assert [int(p) for p in out._prov] == [t.update_chain(int(p), OpCode.CLIP) for p in x._prov]
    assert [int(p) for p in masked._prov] == [t.combine(int(p), int(q), TAKE_IN) for p, q in zip(x._prov, f["c"]._prov)]
    # The caller's own operations still combine.
    x + lo
    assert len(calls) == 1


# ---- pandas' own methods that stay unwrapped, and a transform by an aggregation -------------


class LiteralRowsTracker(DAGTracker):
    """Overrides the per-row unary and aggregate collaborators: every unary
    step and group aggregate goes down the per-row protocol."""

    def log_unary(self, *args, **kwargs):
        return super().log_unary(*args, **kwargs)

    def log_aggregate(self, *args, **kwargs):
        return super().log_aggregate(*args, **kwargs)


@pytest.fixture(
    params=[DAGTracker, LiteralTracker, LiteralRowsTracker], ids=["native", "literal-binary", "literal-rows"]
)
def any_tracker(request):
    return request.param()


def wrapped(tracker):
    """A frame of the tracker's flavour, and its rows with a node each (sums)."""
    plain = pd.DataFrame(DATA, index=INDEX)
    if isinstance(tracker, DAGTracker):
        f = wrap_dataframe_dag(plain, tracker, "t", protected=["hi"])
    else:
        f = wrap_dataframe(plain, tracker, "t", protected=["hi"])
    return f, plain


def lineage(tracker, node_id):
    """Every node reached from `node_id` through the inputs."""
    seen, todo = {}, [node_id]
    while todo:
        k = todo.pop()
        if k in seen or k not in tracker._nodes:
            continue
        seen[k] = tracker._nodes[k]
        todo.extend(int(i) for i in seen[k].inputs)
    return list(seen.values())


def sources(tracker, node_id):
    return {n.operation for n in lineage(tracker, node_id) if n.is_source}


# other operand of `update` (id: (operand, its source columns))
UPDATE_OTHERS = {
    "aligned": (lambda f: f["lo"] + f["z"], {"t.lo", "t.z"}),
    "reversed-protected": (lambda f: (f["hi"] + f["z"]).iloc[::-1], {"t.hi", "t.z"}),
    "fewer-rows": (lambda f: (f["lo"] + f["z"]).iloc[:3], {"t.lo", "t.z"}),
}


@pytest.mark.parametrize("flavour", ["dag", "fingerprint"])
@pytest.mark.parametrize("case", list(UPDATE_OTHERS), ids=list(UPDATE_OTHERS))
def test_series_update_takes_the_others_rows_where_it_takes_its_values(any_tracker, flavour, case):
    # pandas masks the other operand with `notna` (`~isna`): no invert nodes;
    # the rows whose values come from the other operand take its rows.
    other, other_sources = UPDATE_OTHERS[case]
    tracker = any_tracker if flavour == "dag" else ProvenanceTracker()
    f, plain = wrapped(tracker)
    x, o = f["a"] + f["z"], other(f)
    want_x, want_o = plain["a"] + plain["z"], other(plain)
    fields = ["_prov", "_node_ids"] if flavour == "dag" else ["_prov"]
    before = {k: np.asarray(getattr(x, k)).copy() for k in fields}
    theirs = {k: pd.Series(np.asarray(getattr(o, k)), index=o.index).reindex(x.index).to_numpy() for k in fields}
    n0 = len(getattr(tracker, "_nodes", ()))

    x.update(o)

    want_x.update(want_o)
    pd.testing.assert_series_equal(pd.Series(x), want_x)
    taken = want_o.reindex(want_x.index).notna().to_numpy()
    assert taken.any() and not taken.all()
    for k in fields:
        got = np.asarray(getattr(x, k))
        np.testing.assert_array_equal(got[taken], theirs[k][taken].astype(before[k].dtype))
        np.testing.assert_array_equal(got[~taken], before[k][~taken])
    protected = "t.hi" in other_sources
    assert [bool(tracker.is_tainted(int(p))) for p in x._prov] == list(taken & protected)
    if flavour == "dag":
        assert new_nodes(tracker, n0) == []
        assert [sources(tracker, int(k)) for k in x._node_ids] == [
            other_sources if t else {"t.a", "t.z"} for t in taken
        ]


FRAME_CLIPS = {
    # id: (clip's arguments from the bounds, the bounds taken in)
    "lower-series": (lambda b: {"lower": b["lo"], "axis": 0}, ["lo"]),
    "upper-series": (lambda b: {"upper": b["hi"], "axis": "index"}, ["hi"]),
    "both-series": (lambda b: {"lower": b["lo"], "upper": b["hi"], "axis": 0}, ["lo", "hi"]),
    "scalar-and-series": (lambda b: {"lower": 0.5, "upper": b["hi"], "axis": 0}, ["hi"]),
    "series-by-column": (lambda b: {"upper": b["by-column"], "axis": 1}, ["by-column"]),
    "frame-bound": (lambda b: {"lower": b["frame"]}, ["frame"]),
}


def clip_bounds(f):
    return {
        "lo": f["lo"],
        "hi": f["hi"],
        "frame": f[["lo", "hi"]].set_axis(["a", "z"], axis=1),
        "by-column": f["hi"].iloc[[0, 2]].set_axis(["a", "z"]),
    }


@pytest.mark.parametrize("inplace", [False, True], ids=["result", "inplace"])
@pytest.mark.parametrize("case", list(FRAME_CLIPS), ids=list(FRAME_CLIPS))
def test_frame_clip_by_tracked_bounds_logs_one_clip_node_per_cell(any_tracker, case, inplace):
    # pandas fills a tracked bound's gaps, compares and masks before its
    # `where`: none of that logs; the clip logs one node per cell, as a
    # series' clip does, with every tracked bound combined in.
    arguments, taken_in = FRAME_CLIPS[case]
    tracker = any_tracker
    f, plain = wrapped(tracker)
    g = f[["a", "z"]].copy()  # a frame of its own: pandas 2 warns on an in-place change of a selection
    bounds = clip_bounds(f)
    before = {c: (np.asarray(g[c]._prov).copy(), np.asarray(g[c]._node_ids).copy()) for c in g.columns}
    n0 = len(tracker._nodes)

    want = plain[["a", "z"]].copy()
    if inplace:  # pandas' own answer in place may differ (its second bound compares the receiver as it was)
        g.clip(**arguments(bounds), inplace=True)
        want.clip(**arguments(clip_bounds(plain)), inplace=True)
        out = g
    else:
        out = g.clip(**arguments(bounds))
        want = want.clip(**arguments(clip_bounds(plain)))

    pd.testing.assert_frame_equal(pd.DataFrame(out), want)
    logged = new_nodes(tracker, n0)
    assert [n.operation for _, n in logged] == ["clip"] * (len(INDEX) * 2)
    for j, c in enumerate(out.columns):
        prov, nodes = before[c]
        own = logged[j * len(INDEX) : (j + 1) * len(INDEX)]
        assert [int(k) for k in out[c]._node_ids] == [k for k, _ in own]
        assert [list(n.inputs) for _, n in own] == [[int(k)] for k in nodes]
        chained = [tracker.update_chain(int(p), OpCode.CLIP) for p in prov]
        for name in taken_in:
            if name == "by-column":
                q = [int(bounds[name]._prov[j])] * len(INDEX)
            else:
                q = [int(p) for p in (bounds[name][c] if name == "frame" else bounds[name])._prov]
            chained = [tracker.combine(p, r, TAKE_IN) for p, r in zip(chained, q)]
        assert [int(p) for p in out[c]._prov] == chained
        protected = bool({"hi", "by-column"} & set(taken_in)) or ("frame" in taken_in and c == "z")
        assert all(bool(tracker.is_tainted(p)) == protected for p in chained)


TRANSFORMS = {
    # id: (grouped series, aggregation); the key `k` has a missing value (row 13)
    "mean": (lambda f: f.groupby("k")["a"], "mean"),
    "sum-of-sums": (lambda f: (f["a"] + f["z"]).groupby(f["k"]), "sum"),
    "sum-keep-na": (lambda f: f.groupby("k", dropna=False)["a"], "sum"),
    "max-by-protected-key": (lambda f: f.groupby("hi")["a"], "max"),
}


@pytest.mark.parametrize("case", list(TRANSFORMS), ids=list(TRANSFORMS))
def test_transform_by_an_aggregation_logs_each_group_once(any_tracker, case):
    grouped, how = TRANSFORMS[case]
    tracker = any_tracker
    data = pd.DataFrame(DATA, index=INDEX).assign(k=["x", "y", "x", None, "y"])
    f = wrap_dataframe_dag(data, tracker, "t", protected=["hi"])
    gb = grouped(f)
    n0 = len(tracker._nodes)

    out = gb.transform(how)

    pd.testing.assert_series_equal(pd.Series(out), grouped(data).transform(how))
    logged = new_nodes(tracker, n0)
    groups = grouped(data).ngroups
    assert [n.operation for _, n in logged] == ["groupby"] * groups
    # Each row stands for its group: the group's one node, over its members.
    codes = grouped(data).ngroup().fillna(-1).astype("int64").to_numpy()
    ids = {k for k, _ in logged}
    for row, code in enumerate(codes):
        if code < 0:  # in no group: pandas gives NaN
            continue
        node = tracker._nodes[int(out._node_ids[row])]
        assert int(out._node_ids[row]) in ids
        members = {int(k) for k, c in zip(gb.obj._node_ids, codes) if c == code}
        assert set(node.inputs) == members
    # The fingerprints are those of the aggregation the transform spreads.
    agg = getattr(gb, how)()
    assert [int(p) for p, c in zip(out._prov, codes) if c >= 0] == [int(agg._prov[c]) for c in codes if c >= 0]


def test_series_update_from_another_tracker_raises_and_changes_nothing(any_tracker):
    f, plain = wrapped(any_tracker)
    other = wrap_dataframe_dag(pd.DataFrame(DATA, index=INDEX), DAGTracker(), "u")["hi"]
    x = f["a"] + f["z"]
    values, nodes = x.to_numpy().copy(), np.asarray(x._node_ids).copy()
    with pytest.raises(ValueError, match="two trackers"):
        x.update(other)
    np.testing.assert_array_equal(x.to_numpy(), values)
    np.testing.assert_array_equal(np.asarray(x._node_ids), nodes)
