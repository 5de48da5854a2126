"""DAG-tracked Series and DataFrame, wrapping, row lineage, folding and the
DAG audit; the native batch path against the per-row protocol."""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane.utilities.orvex32 import OpCode
from corvane.utilities.orvex32_dag import (
    DAGTrackedDataFrame,
    DAGTrackedSeries,
    DAGTracker,
    NodeType,
    combine_provenances,
    dag_audit,
    get_dag_for_series,
    wrap_dataframe_dag,
)

TAINT = 1 << 29


class LiteralTracker(DAGTracker):
    """Overrides one collaborator, which sends every operation down the
    per-row protocol."""

    def combine(self, prov_a, prov_b, op=OpCode.ADD):
        return super().combine(prov_a, prov_b, op)


@pytest.fixture(params=[DAGTracker, LiteralTracker], ids=["batch", "literal"])
def tracker(request):
    return request.param()


@pytest.fixture
def frame(tracker):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}, index=[10, 11, 12])
    return wrap_dataframe_dag(df, tracker, "t", protected=["b"])


def nodes_of(tracker, ids):
    return [tracker.get_node(int(i)) for i in ids]


class TestSeriesOps:
    def test_add_logs_one_node_per_row(self, frame, tracker):
        a, b = frame["a"], frame["b"]
        before = len(tracker._nodes)
        s = a + b
        assert isinstance(s, DAGTrackedSeries) and list(s) == [5.0, 7.0, 9.0]
        assert list(s.index) == [10, 11, 12]
        want = [tracker.combine(int(x), int(y), OpCode.ADD) for x, y in zip(a._prov, b._prov)]
        assert s._prov.dtype == np.uint32 and list(s._prov) == want
        assert len(tracker._nodes) == before + 3
        for node, i in zip(nodes_of(tracker, s._node_ids), range(3)):
            assert node.node_type is NodeType.BINARY and node.operation == "add"
            assert node.inputs == [int(a._node_ids[i]), int(b._node_ids[i])]
            assert node.is_protected

    @pytest.mark.parametrize(
        "expr, name, code",
        [
            (lambda a, b: a**b, "pow", OpCode.MUL),
            (lambda a, b: a // b, "floordiv", OpCode.DIV),
            (lambda a, b: a - b, "sub", OpCode.SUB),
            (lambda a, b: a / b, "div", OpCode.DIV),
            (lambda a, b: a > b, "gt", OpCode.CMP),
            (lambda a, b: a <= b, "le", OpCode.CMP),
        ],
        ids=["pow", "floordiv", "sub", "div", "gt", "le"],
    )
    def test_operation_names_and_codes(self, frame, tracker, expr, name, code):
        a, b = frame["a"], frame["b"]
        s = expr(a, b)
        assert tracker.get_node(int(s._node_ids[0])).operation == name
        assert int(s._prov[0]) == tracker.combine(int(a._prov[0]), int(b._prov[0]), code)

    @pytest.mark.parametrize(
        "expr",
        [
            lambda a: a * 2,
            lambda a: 2 * a,
            lambda a: a + np.ones(3),
            lambda a: a + pd.Series([1.0, 1.0, 1.0], index=a.index),
            lambda a: a > 1.5,
        ],
        ids=["mul-scalar", "rmul-scalar", "array", "plain-series", "gt-scalar"],
    )
    @pytest.mark.parametrize("operand", ["source", "derived", "derived, read first"])
    def test_untracked_operand_passes_arrays_through(self, frame, tracker, expr, operand):
        a = frame["a"] if operand == "source" else frame["a"] + frame["b"]
        if operand == "derived, read first":
            a._node_ids  # noqa: B018 - Python holds the operand's ids before the operation
        want_ids = a._node_ids.tolist() if operand == "source" else None
        before = len(tracker._nodes), len(tracker._value_buffer)
        s = expr(a)
        assert (len(tracker._nodes), len(tracker._value_buffer)) == before
        assert list(s._prov) == list(a._prov) and s._prov is not a._prov
        # The result's ids are its own: a write into either leaves the other.
        ids = s._node_ids
        assert ids.dtype == np.int64 and ids.flags.writeable and ids is not a._node_ids
        assert ids.tolist() == a._node_ids.tolist() == (want_ids or a._node_ids.tolist())
        kept = a._node_ids.tolist()
        ids[0] = -7
        assert a._node_ids.tolist() == kept and s._node_ids[0] == -7
        a._node_ids[1] = -8
        assert s._node_ids[1] == kept[1]

    def test_short_operand_aligns_like_pandas(self, frame, tracker):
        a = frame["a"]
        one = DAGTrackedSeries(
            [1.0], _prov=np.array([7], np.uint32), _tracker=tracker, _node_ids=np.array([0], np.int64)
        )
        s = a + one
        pd.testing.assert_series_equal(pd.Series(s), pd.Series(a) + pd.Series(one))
        # no label is shared: every row keeps its own side's fingerprint and node
        by_label = dict(zip(s.index, zip(s._prov.tolist(), s._node_ids.tolist())))
        assert by_label[0] == (7, 0)
        assert [by_label[k] for k in a.index] == list(zip(a._prov.tolist(), a._node_ids.tolist()))

    def test_default_node_ids_point_at_node_zero(self, tracker):
        # As pandas builds one (no field given): node 0 on every row, an
        # array of its own that keeps what is written into it.
        plain = DAGTrackedSeries([1.0, 2.0])
        assert plain._node_ids.tolist() == [0, 0] and plain._node_ids.dtype == np.int64
        plain._node_ids[0] = 3
        assert plain._node_ids.tolist() == [3, 0] and pickle.loads(pickle.dumps(plain))._node_ids.tolist() == [3, 0]
        x = DAGTrackedSeries([1.0, 2.0], _tracker=tracker)
        assert list(x._node_ids) == [0, 0] and x._prov.dtype == np.uint32
        s = -x
        assert [n.inputs for n in nodes_of(tracker, s._node_ids)] == [[0], [0]]

    def test_nan_rows_get_nodes_but_no_values(self, tracker):
        df = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, np.nan]}), tracker, "t")
        before = len(tracker._value_buffer)
        s = df["a"] + df["a"]
        assert int(s._node_ids[1]) > 0 and len(tracker._value_buffer) == before + 1

    def test_unary_ops(self, frame, tracker):
        a = frame["a"]
        for s, name, code in [
            (-a, "neg", OpCode.NEG),
            (a.clip(1.5, 2.5), "clip", OpCode.CLIP),
            (a.fillna(), "fillna", OpCode.FILL),
            (a.replace(1.0, 9.0), "replace", OpCode.MAP),
        ]:
            assert [n.operation for n in nodes_of(tracker, s._node_ids)] == [name] * 3
            assert int(s._prov[0]) == tracker.update_chain(int(a._prov[0]), code)
        assert list(a.clip(1.5, 2.5)) == [1.5, 2.0, 2.5] and list(a.replace(1.0, 9.0)) == [9.0, 2.0, 3.0]

    @pytest.mark.parametrize(
        "call",
        [lambda s: s.fillna(0, inplace=True), lambda s: s.replace(1.0, 2.0, inplace=True)],
        ids=["fillna", "replace"],
    )
    def test_inplace_logs_nothing(self, tracker, call):
        s = DAGTrackedSeries([1.0, np.nan], _tracker=tracker)
        before = len(tracker._nodes), len(tracker._value_buffer)
        result = call(s)
        assert result is None or result is s
        assert (len(tracker._nodes), len(tracker._value_buffer)) == before

    def test_without_tracker(self):
        s = DAGTrackedSeries([1.0, 2.0])
        t = s + s
        assert t._tracker is None and list(t._node_ids) == [0, 0] and t._prov is not s._prov

    def test_empty(self, tracker):
        e = DAGTrackedSeries([], dtype=float, _tracker=tracker)
        r = e + e
        assert len(r) == 0 and len(r._prov) == 0 and len(tracker._nodes) == 0

    def test_slicing_keeps_the_rows_arrays(self, frame):
        a = frame["a"]
        head = a.head(2)
        assert isinstance(head, DAGTrackedSeries) and head.name == "a"
        assert head._prov.tolist() == a._prov[:2].tolist() and head._node_ids.tolist() == a._node_ids[:2].tolist()

    def test_op_name_must_be_str(self, frame):
        with pytest.raises(TypeError, match="op_name"):
            frame["a"]._binop_dag(frame["b"], np.add, b"add", 1)

    @pytest.mark.parametrize(
        "call",
        [
            lambda a, b, code: a._binop_dag(b, np.add, "add", code),
            lambda a, b, code: a._unop_dag(np.negative, "neg", code),
            lambda a, b, code: a._apply_tracked_unary(a.values, a.index, "neg", code),
        ],
        ids=["binop", "unop", "apply"],
    )
    def test_op_code_must_be_a_number(self, frame, call):
        # Text is not parsed as a number: the argument error, not int()'s ValueError.
        with pytest.raises(TypeError, match=r"Argument 'op_code' has incorrect type \(expected int, got str\)"):
            call(frame["a"], frame["b"], "5")
        assert call(frame["a"], frame["b"], 2.0) is not None


class TestFrame:
    def test_wrap(self, tracker):
        df = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
        w = wrap_dataframe_dag(df, tracker, "t", protected=["b"])
        assert isinstance(w, DAGTrackedDataFrame) and tracker.get_id("t", "a") == 0
        assert all(tracker.is_tainted(int(p)) for p in w._col_prov["b"])
        assert not any(tracker.is_tainted(int(p)) for p in w._col_prov["a"])
        assert len(tracker._nodes) == 2 and set(w._col_nodes["a"]) == {tracker._source_nodes[("t", "a")]}
        assert [r.value for r in tracker._value_buffer] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
        rec = list(tracker._value_buffer)[4]
        assert (rec.row_index, rec.node_operation, rec.column_name, rec.fingerprint) == (
            1,
            "t.b",
            "b",
            int(w._col_prov["b"][1]),
        )

    @pytest.mark.parametrize(
        "protected, want",
        [(True, [True, True]), (False, [False, False]), (["b"], [False, True]), (("a",), [True, False])],
    )
    def test_protected_forms(self, tracker, protected, want):
        wrap_dataframe_dag(pd.DataFrame({"a": [1], "b": [2]}), tracker, "t", protected=protected)
        assert [tracker.is_protected("t", c) for c in "ab"] == want
        assert not tracker.is_protected("t")

    def test_entities(self, tracker):
        df = pd.DataFrame({"a": [1, 2, 3]}, index=[0, 1, 256])
        w = wrap_dataframe_dag(df, tracker, "t")
        p = [int(x) for x in w._col_prov["a"]]
        assert p[0] != p[1] and p[0] == p[2]  # entity bits are the label hash modulo 256
        w2 = wrap_dataframe_dag(df, DAGTracker(), "t", include_entity=False)
        assert len(set(w2._col_prov["a"])) == 1

    def test_mixed_cells(self, tracker):
        df = pd.DataFrame(
            {"s": ["x", None, "12"], "f": [1.5, np.nan, 2.5], "d": pd.to_datetime(["2024-01-01", "2024-01-02", None])}
        )
        wrap_dataframe_dag(df, tracker, "t")
        got = [(r.column_name, r.row_index, r.value, r.text_value) for r in tracker._value_buffer]
        assert got == [
            ("s", 0, None, "x"),
            ("s", 2, 12.0, None),
            ("f", 0, 1.5, None),
            ("f", 2, 2.5, None),
            ("d", 0, None, "2024-01-01 00:00:00"),
            ("d", 1, None, "2024-01-02 00:00:00"),
            ("d", 2, None, "NaT"),
        ]

    def test_column_access_copies(self, frame):
        a = frame["a"]
        a._prov[0] = 0
        assert frame._col_prov["a"][0] != 0 or frame["a"]._prov[0] == frame._col_prov["a"][0]
        frame["plain"] = 5
        p = frame["plain"]
        assert list(p._prov) == [0, 0, 0] and list(p._node_ids) == [0, 0, 0]

    def test_row_filter_keeps_each_rows_fingerprint(self, frame):
        sub = frame[frame["a"] > 1.5]
        b = sub["b"]
        assert len(b) == 2 and b._prov.tolist() == frame._col_prov["b"][1:].tolist()
        assert b._node_ids.tolist() == frame._col_nodes["b"][1:].tolist()

    def test_setitem(self, frame):
        s = frame["a"] + frame["b"]
        frame["c"] = s
        assert frame._col_prov["c"] is s._prov and frame._col_nodes["c"] is s._node_ids
        frame["d"] = 5
        assert "d" not in frame._col_prov

    def test_merge(self, tracker):
        left = wrap_dataframe_dag(pd.DataFrame({"k": [1, 2], "v": [1.0, 2.0]}), tracker, "l")
        right = wrap_dataframe_dag(pd.DataFrame({"k": [1, 2], "v": [3.0, 4.0], "w": [5, 6]}), tracker, "r")
        before = len(tracker._nodes)
        m = left.merge(right, on="k")
        assert isinstance(m, DAGTrackedDataFrame) and set(m._col_prov) == {"k", "v_x", "v_y", "w"}
        assert int(m._col_prov["k"][1]) == tracker.combine(
            int(left._col_prov["k"][1]), int(right._col_prov["k"][1]), OpCode.MERGE
        )
        assert int(m._col_prov["w"][1]) == tracker.combine(
            int(right._col_prov["w"][1]), int(left._col_prov["k"][1]), OpCode.MERGE
        )
        # the rows looked into keep their own cells and nodes
        assert m._col_prov["v_x"].tolist() == left._col_prov["v"].tolist()
        assert m._col_nodes["v_x"].tolist() == left._col_nodes["v"].tolist()
        assert len(tracker._nodes) == before + 3 * 2  # one merge node per row of k, v_y and w
        node = tracker.get_node(int(m._col_nodes["w"][0]))
        assert node.operation == "merge"
        assert node.inputs == [int(right._col_nodes["w"][0]), int(left._col_nodes["k"][0])]
        # A column of an untracked frame: the key that chose its value.
        plain = left.merge(pd.DataFrame({"k": [1], "z": [0]}), on="k")
        assert set(plain._col_prov) == {"k", "v", "z"}
        assert int(plain._col_prov["z"][0]) == tracker.update_chain(int(left._col_prov["k"][0]), OpCode.MERGE)

    # A merge moves values and makes none: the row values on record stay the
    # ones the data has (its cells were once recorded as 0.0), on the batch
    # path and on the per-row path of a tracker that records row by row.
    @pytest.mark.parametrize("literal", [False, True])
    def test_merge_records_no_row_values(self, literal):
        class PerRow(DAGTracker):
            def record_row_value(self, *args, **kwargs):
                return super().record_row_value(*args, **kwargs)

        tracker = PerRow() if literal else DAGTracker()
        left = wrap_dataframe_dag(pd.DataFrame({"k": [1, 2, 3], "v": [1.5, 2.5, 3.5]}), tracker, "l")
        right = wrap_dataframe_dag(pd.DataFrame({"k": [1, 3], "w": [7.0, 9.0]}), tracker, "r")
        before = list(tracker._value_buffer)
        for how in ("inner", "left"):
            left.merge(right, on="k", how=how)
            left.merge(pd.DataFrame({"k": [2], "z": [4.0]}), on="k", how=how)
        assert list(tracker._value_buffer) == before


class AggregateLiteral(DAGTracker):
    def log_aggregate(self, op_name, input_nodes, result_prov, metadata=None):
        return super().log_aggregate(op_name, input_nodes, result_prov, metadata)


# Groups of two members, and groups of up to eleven (an aggregate over many
# members is stored differently from one over a few).
@pytest.mark.parametrize("keys", [[1, 0, 1, 2, 0, 2], [1, 0, 1, 2, 0, 2] + [i % 4 for i in range(30)]])
@pytest.mark.parametrize("max_nodes", [500000, 12])
def test_group_aggregates_match_per_group_logging(max_nodes, keys):
    def run(cls):
        t = cls()
        t._max_nodes = max_nodes
        x = [float(i) for i in range(len(keys))]
        x[5] = np.nan
        df = pd.DataFrame({"g": keys, "x": x})
        w = wrap_dataframe_dag(df, t, "s", protected=["g"])
        s = w["x"] * 2.0
        out = s.groupby(w["g"]).sum()
        members = {g: [int(s._node_ids[i]) for i in range(len(keys)) if keys[i] == g] for g in set(keys)}
        if max_nodes > len(keys) * 4:  # nothing evicted: every aggregate names its members in row order
            for g, nid in zip(out.index, out._node_ids):
                assert t.get_node(int(nid)).inputs == members[g]
                assert members[g][-1] in get_dag_for_series(out, list(out.index).index(g)).nodes
        nodes = [(nid, n.to_dict()) for nid, n in t._nodes.items()]
        return nodes, list(out._node_ids), list(out._prov), t._next_node_id

    fast, literal = run(DAGTracker), run(AggregateLiteral)
    assert fast == literal
    assert any(n["type"] == "AGGREGATE" and n["is_protected"] for _, n in fast[0])


class TestLineageAndAudit:
    def test_get_dag_for_series(self, frame, tracker):
        s = frame["a"] + frame["b"]
        assert get_dag_for_series(s, 10) is None
        assert get_dag_for_series(s, -1).root_id == int(s._node_ids[-1])
        assert get_dag_for_series(DAGTrackedSeries([1.0])) is None

    def test_combine_provenances(self, tracker):
        a = tracker.log_unary("neg", 0, 5)
        b = tracker.log_unary("neg", 0, 6)
        zero = tracker.log_unary("neg", 0, 0)
        assert combine_provenances(tracker, []) == 0
        assert combine_provenances(tracker, [a, 999, b]) == tracker.combine(5, 6, OpCode.CUSTOM)
        assert combine_provenances(tracker, [zero, b]) == 6

    def test_audit_source_row(self, frame, tracker):
        r = dag_audit(frame["b"], 0)
        assert (r["taint"], r["depth"], r["risk"], r["has_protected"], r["pair_count"]) == (True, 0, 1.0, True, 1)
        assert r["dag"] == {
            "depth": 0,
            "node_count": 1,
            "operation_counts": {"t.b": 1},
            "sources": [("t", "b")],
            "protected_sources": [("t", "b")],
        }

    def test_audit_sum_row(self, frame):
        r = dag_audit(frame["a"] + frame["b"], -1)
        assert (
            list(r)
            == "provenance mode pair_count pair_ids columns tables entity chain taint depth risk has_protected dag".split()
        )
        assert (r["pair_count"], r["depth"]) == (2, 1)
        assert (r["dag"]["node_count"], r["dag"]["depth"], r["dag"]["operation_counts"]["add"]) == (3, 1, 1)

    def test_audit_without_node(self, tracker):
        s = DAGTrackedSeries(
            [1.0], _prov=np.array([42], np.uint32), _tracker=tracker, _node_ids=np.array([-1], np.int64)
        )
        r = dag_audit(s)
        assert "dag" not in r and r["provenance"] == "0x0000002A"

    @pytest.mark.parametrize(
        "series", [DAGTrackedSeries([1.0]), DAGTrackedSeries([], dtype=float)], ids=["no-tracker", "empty"]
    )
    def test_audit_error(self, series):
        if len(series) == 0:
            series._tracker = DAGTracker()
        assert dag_audit(series) == {"error": "No tracker or empty series"}


# ---- the batch path and the per-row protocol agree ------------------------------------


def run_pipeline(tracker_cls, data, steps, max_nodes):
    tracker = tracker_cls()
    tracker._max_nodes = max_nodes
    df = pd.DataFrame(data)
    frame = wrap_dataframe_dag(df, tracker, "t", protected=["b"])
    pool = [frame["a"], frame["b"], frame["c"]]
    errors = []
    with np.errstate(all="ignore"):
        for op, i, j in steps:
            x, y = pool[i % len(pool)], pool[j % len(pool)]
            try:
                r = apply(op, x, y)
            except (ValueError, TypeError, NotImplementedError) as exc:  # what pandas refuses (bool arithmetic...)
                errors.append(str(exc))
                continue
            pool.append(r)
    return tracker, pool, errors


APPLY = {
    "add": lambda x, y: x + y,
    "sub": lambda x, y: x - y,
    "mul": lambda x, y: x * y,
    "div": lambda x, y: x / y,
    "gt": lambda x, y: x > y,
    "radd": lambda x, y: y.__radd__(x),
    "neg": lambda x, y: -x,
    "clip": lambda x, y: x.clip(0.0, 1.0),
    "fillna": lambda x, y: x.fillna(0.5),
    "replace": lambda x, y: x.replace(1.0, 2.0),
    "head": lambda x, y: x.head(1),
    "scalar": lambda x, y: x + 3,
}


def apply(op, x, y):
    return APPLY[op](x, y)


def observe(tracker, pool, errors):
    nodes = [(nid, n.to_dict()) for nid, n in tracker._nodes.items()]
    dags = [tracker.get_dag(nid).to_dict() for nid, _ in nodes[-5:]]
    values = [
        (r.row_index, r.fingerprint, r.node_operation, r.value, r.column_name, r.text_value)
        for r in tracker._value_buffer
    ]
    series = [(repr(list(np.asarray(s.values, dtype=float))), list(s._prov), list(s._node_ids)) for s in pool]
    return (
        nodes,
        dags,
        values,
        series,
        errors,
        tracker._next_node_id,
        tracker.dag_stats(),
        tracker._prov_to_nodes.items(),
    )


column = st.lists(
    st.one_of(st.floats(-3, 3, allow_nan=False), st.just(float("nan")), st.just(1.0)), min_size=3, max_size=3
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    a=column,
    b=column,
    c=column,
    steps=st.lists(st.tuples(st.sampled_from(sorted(APPLY)), st.integers(0, 20), st.integers(0, 20)), max_size=8),
    max_nodes=st.sampled_from([500000, 12, 25]),
)
def test_batch_path_matches_per_row_protocol(a, b, c, steps, max_nodes):
    data = {"a": a, "b": b, "c": c}
    fast = observe(*run_pipeline(DAGTracker, data, steps, max_nodes))
    literal = observe(*run_pipeline(LiteralTracker, data, steps, max_nodes))
    assert fast == literal


# ---- node ids are arrays to every reader, however the rows keep them -------------------


def run_steps(tracker, n, read_between):
    """Arithmetic, a filter, fillna, a left merge with a missing key and a
    groupby; `read_between` reads every column's node ids after each step,
    so that the later steps start from arrays Python has seen."""
    rng = np.random.default_rng(11)
    df = pd.DataFrame({"k": rng.integers(0, 4, n), "a": rng.random(n), "b": rng.random(n)})
    df.loc[df.index[::7], "b"] = np.nan
    lookup = wrap_dataframe_dag(pd.DataFrame({"k": [0, 1, 2], "r": [0.5, 1.5, 2.5]}), tracker, "lk")
    seen = []
    peek = (
        (lambda f: seen.append({c: f._col_nodes[c].tolist() for c in f.columns})) if read_between else (lambda f: None)
    )
    w = wrap_dataframe_dag(df, tracker, "t", protected=["k"])
    w["c"] = w["a"] * w["b"]
    peek(w)
    w["d"] = -w["c"]
    peek(w)
    w = w[w["a"] > 0.3]
    peek(w)
    w = w.fillna(0.0)
    peek(w)
    w = w.merge(lookup, on="k", how="left")
    peek(w)
    w["e"] = w["d"] + w["r"]
    g = w.groupby("k")[["c", "e"]].mean()
    return w, g


def observed(tracker, w, g):
    nodes = {c: w._col_nodes[c].tolist() for c in w.columns}
    picks = sorted({int(i) for ids in nodes.values() for i in ids[:2] + ids[-2:] if i >= 0})
    lineage = [tracker.get_dag(i).to_dict() for i in picks]
    return (
        nodes,
        {c: w._col_prov[c].tolist() for c in w.columns},
        g._col_nodes["e"].tolist(),
        g._col_prov["e"].tolist(),
        lineage,
        tracker._next_node_id,
    )


@pytest.mark.parametrize("n", [40, 70_000])
def test_node_ids_equal_whether_or_not_read_between_steps(tracker, n):
    tracker._max_nodes = 1 << 40
    w, g = run_steps(tracker, n, read_between=False)
    fresh = type(tracker)()
    fresh._max_nodes = 1 << 40
    w2, g2 = run_steps(fresh, n, read_between=True)
    assert observed(tracker, w, g) == observed(fresh, w2, g2)
    pd.testing.assert_frame_equal(pd.DataFrame(w), pd.DataFrame(w2))
    back = pickle.loads(pickle.dumps(w))
    assert {c: back._col_nodes[c].tolist() for c in back.columns} == {c: w._col_nodes[c].tolist() for c in w.columns}


class TestNodeIdArrays:
    def test_ids_written_by_the_caller_are_the_inputs(self, frame, tracker):
        s = frame["a"] + frame["b"]
        source = int(frame._col_nodes["a"][0])
        s._node_ids[0] = source
        t = s + frame["b"]
        assert tracker.get_node(int(t._node_ids[0])).inputs[0] == source

    @pytest.mark.parametrize("column", ["a", "c"], ids=["source", "derived"])
    def test_a_column_taken_out_has_its_own_ids(self, frame, tracker, column):
        frame["c"] = frame["a"] + frame["b"]
        col = frame[column]
        assert col._node_ids.flags.writeable
        before = frame._col_nodes[column].tolist()
        col._node_ids[:] = -1
        assert frame._col_nodes[column].tolist() == before and min(before) >= 0
        again = frame[column] + frame["b"]
        assert [tracker.get_node(int(i)).inputs[0] for i in again._node_ids] == before

    def test_frames_sharing_a_column_share_its_array(self, frame):
        frame["c"] = frame["a"] + frame["b"]
        other = frame.fillna(0.0)  # the same rows: pandas hands the arrays on
        other._col_nodes["c"][0] = 7
        assert frame._col_nodes["c"][0] == 7
        assert other._col_nodes["c"].dtype == np.int64 and isinstance(other._col_nodes["c"], np.ndarray)


# ---- large operands: the values are computed beside the fingerprint work -------------

BIG = 70_000  # above the size from which the batch path overlaps the two


def big_case(tracker_cls, shape, max_nodes):
    tracker = tracker_cls()
    tracker._max_nodes = max_nodes
    rng = np.random.default_rng(7)
    a = rng.random(BIG)
    a[5] = np.nan
    df = pd.DataFrame({"a": a, "b": rng.random(BIG), "c": rng.integers(0, 9, BIG).astype(float)})
    frame = wrap_dataframe_dag(df, tracker, "t", protected=["b"])
    x, y = frame["a"], frame["b"]
    if shape == "derived":  # ids first + row, from an earlier operation
        x = -x
    elif shape == "edited":  # ids written by the caller: explicit, one row without a node
        x = x + frame["c"]
        x._node_ids[3] = 1
        x._node_ids[10] = -1
    elif shape == "byteswapped":  # the same fingerprints, stored big-endian
        x = x + frame["c"]
        x._prov = x._prov.astype(x._prov.dtype.newbyteorder())
    if shape == "reflected":
        return tracker, [y.__radd__(x)]
    results = [x + y, x > y]
    return tracker, results


def big_observation(tracker, results):
    def picks(ids):
        return [int(i) for i in ids[:3]] + [int(i) for i in ids[-3:]] + [int(i) for i in ids[BIG // 2 : BIG // 2 + 2]]

    nodes = []
    for r in results:
        for nid in picks(r._node_ids):
            n = tracker.get_node(nid)
            nodes.append(None if n is None else n.to_dict())
    keys = list(tracker._prov_to_nodes.keys())
    lists = [tracker._prov_to_nodes[k] for k in keys[:5] + keys[-5:]]
    buffer = tracker._value_buffer
    values = [
        (r.row_index, r.fingerprint, r.node_operation, r.value)
        for r in (buffer[0], buffer[len(buffer) // 2], buffer[len(buffer) - 1])
    ]
    arrays = [(np.asarray(r.values, dtype=float).tobytes(), r._prov.tobytes(), r._node_ids.tobytes()) for r in results]
    return (nodes, keys, lists, len(buffer), values, arrays, tracker._next_node_id, tracker.dag_stats())


@pytest.mark.parametrize("max_nodes", [500000, 150_000], ids=["bound", "evicting"])
@pytest.mark.parametrize("shape", ["wrapped", "derived", "edited", "byteswapped", "reflected"])
def test_large_batch_matches_per_row_protocol(shape, max_nodes):
    fast = big_observation(*big_case(DAGTracker, shape, max_nodes))
    literal = big_observation(*big_case(LiteralTracker, shape, max_nodes))
    assert fast == literal


@pytest.mark.parametrize("nan_share", [0.0, 0.1, 0.7, 1.0])
@pytest.mark.parametrize("handed_to_writer", [False, True], ids=["buffered", "handed-to-writer"])
def test_captured_row_values_are_the_rows_pandas_gives_a_number(monkeypatch, nan_share, handed_to_writer):
    # A few NaN rows are kept as the rows to skip, many as the rows to keep:
    # either way the records are exactly the non-NaN rows, wrapped and derived.
    from corvane.utilities.persistence import writer as writer_module

    n = 80_000  # the overlapped path
    rng = np.random.default_rng(11)
    a = rng.random(n)
    a[rng.random(n) < nan_share] = np.nan
    df = pd.DataFrame({"a": a, "b": rng.random(n) + 1})
    tracker = DAGTracker()
    tracker._max_nodes = 1 << 40
    handed = []
    if handed_to_writer:
        monkeypatch.setattr(writer_module.AsyncWriter, "write_columnar", lambda self, batch: handed.append(batch))
        tracker._writer = writer_module.AsyncWriter(object())
    try:
        w = wrap_dataframe_dag(df, tracker, "t")
        result = w["a"] * w["b"]
        tracker.flush()
    finally:
        tracker._writer = None
    if handed_to_writer:
        got = [r for b in handed if b.kind == "values" for _, records, _ in b.chunks(7000) for r in records]
    else:
        got = list(tracker._value_buffer)
    plain = df["a"] * df["b"]
    want = [("t.a", i, v) for i, v in enumerate(a) if not np.isnan(v)]
    want += [("t.b", i, v) for i, v in enumerate(df["b"])]
    want += [(None, i, v) for i, v in enumerate(plain) if not np.isnan(v)]
    assert [(r.node_operation if r.column_name else None, r.row_index, r.value) for r in got] == want
    derived = [r for r in got if not r.column_name]
    assert [r.fingerprint for r in derived] == [int(result._prov[r.row_index]) for r in derived]


def test_large_result_arrays_outlive_their_series():
    # Large per-row arrays are recycled once nothing refers to them: a view
    # kept by the caller must keep its storage.
    t = DAGTracker()
    t._max_nodes = 1 << 40
    n = 300_000  # 2.4 MB of node ids: beyond the size served by numpy
    w = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.ones(n)}), t, "t")
    s = w["a"] + w["b"]
    prov_view, ids_view = s._prov[::1000], s._node_ids[-5:]
    kept_prov, kept_ids = prov_view.copy(), ids_view.copy()
    del s
    for _ in range(4):
        r = (w["a"] * w["b"]) - w["a"]
        del r
    np.testing.assert_array_equal(prov_view, kept_prov)
    np.testing.assert_array_equal(ids_view, kept_ids)
    r = w["a"] - w["b"]
    assert r._node_ids.flags.writeable and r._prov.flags.writeable
    assert not np.shares_memory(r._node_ids, ids_view)
    np.testing.assert_array_equal(np.diff(r._node_ids), 1)
