"""Tracked objects through pickle and joblib workers, and objects of two trackers.

A pickled DAG-tracked object takes its tracker along as a detached copy that
carries the node log: lineage queries on the copy, after further operations,
must describe the same computation as without the round trip (ids aside), and
the copy must never hand out an id an object it meets already carries.
Objects of two different trackers never meet silently.
"""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import (
    ComputationDAG,
    DAGNode,
    DAGTracker,
    NodeType,
    get_dag_for_series,
    wrap_dataframe_dag,
)
from support.pipelines import fingerprints

PROTOCOLS = [2, 3, 4, 5]


class LiteralDAGTracker(DAGTracker):
    """Overrides one collaborator: every operation takes the per-call path."""

    def log_binary(self, op_name, left_node, right_node, result_prov, metadata=None):
        return super().log_binary(op_name, left_node, right_node, result_prov, metadata)


class LiteralTracker(ProvenanceTracker):
    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)


DAG_TRACKERS = {"fast": DAGTracker, "literal": LiteralDAGTracker}


def _source():
    return pd.DataFrame(
        {"a": [1.0, 2.0, 3.0, 4.0], "b": [3.0, 4.0, -1.0, 0.5], "gender": [0, 1, 1, 0], "g": [0, 1, 0, 1]},
        index=[10, 11, 12, 13],
    )


def _before(tracker):
    """Operations before the round trip: a derived column and a filtered frame."""
    w = wrap_dataframe_dag(_source(), tracker, "t", protected=["gender"])
    w["score"] = w["a"] * w["gender"] + 1
    return w[w["b"] > 0]


def _after(frame):
    """Operations after it: new nodes over old ones, several input shapes."""
    s = frame["a"] + frame["score"]
    s = s.where(frame["b"] > 1, frame["b"])
    return (s - frame["a"].iloc[::-1]) * 2


def _shape(tracker, root):
    """The lineage of `root` up to ids: every node's type, operation,
    fingerprint, protection, source column and inputs (by their shape), plus
    the node and edge counts, which show the sharing."""
    dag = tracker.get_dag(root)
    memo = {}

    def sig(nid):
        if nid not in memo:
            n = dag.nodes[nid]
            memo[nid] = (
                n.node_type,
                n.operation,
                n.provenance,
                n.is_protected,
                n.table,
                n.column,
                tuple(sig(i) if i in dag.nodes else None for i in n.inputs),
            )
        return memo[nid]

    return sig(root), len(dag.nodes), len(dag.edges), dag.depth


def _assert_ids_increase(tracker, root):
    """Each node is younger than its inputs: no id was handed out twice."""
    dag = tracker.get_dag(root)
    assert dag.edges and all(e.source_id < e.target_id for e in dag.edges)
    assert dag.source_nodes


@pytest.mark.parametrize("path", list(DAG_TRACKERS))
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("what", ["frame", "series", "both"])
def test_dag_round_trip_keeps_lineage(what, protocol, path):
    cls = DAG_TRACKERS[path]
    want_frame = _before(cls())
    got_frame = _before(cls())
    if what == "frame":
        got_frame = pickle.loads(pickle.dumps(got_frame, protocol=protocol))
        want, got = _after(want_frame), _after(got_frame)
    elif what == "series":
        got_series = pickle.loads(pickle.dumps(got_frame["score"], protocol=protocol))
        want, got = want_frame["score"] * want_frame["score"], got_series * got_series
    else:
        # one pickle: the frame and its column share one copy of the tracker
        got_frame, series = pickle.loads(pickle.dumps((got_frame, got_frame["score"]), protocol=protocol))
        assert series._tracker is got_frame._tracker
        want, got = _after(want_frame) + want_frame["score"], _after(got_frame) + series
    pd.testing.assert_series_equal(pd.Series(got), pd.Series(want))
    assert fingerprints(got).tolist() == fingerprints(want).tolist()
    copy = got._tracker
    assert copy is not want._tracker and type(copy) is cls
    for row in range(len(got)):
        root = int(got._node_ids[row])
        assert _shape(copy, root) == _shape(want._tracker, int(want._node_ids[row]))
        _assert_ids_increase(copy, root)
        dag = get_dag_for_series(got, row)
        assert {(n.table, n.column) for n in dag.protected_sources} <= {("t", "gender")}


def _before_fingerprints(tracker):
    w = wrap_dataframe(_source(), tracker, "t", protected=["gender"])
    w["score"] = w["a"] * w["gender"] + 1
    return w[w["b"] > 0]


@pytest.mark.parametrize("cls", [ProvenanceTracker, LiteralTracker], ids=["fast", "literal"])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_fingerprint_round_trip_then_operations(protocol, cls):
    want_frame = _before_fingerprints(cls())
    frame = _before_fingerprints(cls())
    frame, series = pickle.loads(pickle.dumps((frame, frame["score"]), protocol=protocol))
    assert series._tracker is frame._tracker
    want, got = _after(want_frame) * want_frame["score"], _after(frame) * series
    pd.testing.assert_series_equal(pd.Series(got), pd.Series(want))
    assert fingerprints(got).tolist() == fingerprints(want).tolist()
    for fp in fingerprints(got).tolist():
        assert got._tracker.explain(int(fp)) == want._tracker.explain(int(fp))


def test_the_reported_pickle_case_has_no_cycle():
    g = pickle.loads(
        pickle.dumps(wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), DAGTracker(), "t"))
    )
    dag = get_dag_for_series(g["a"] + g["b"], 0)
    assert sorted(n.column for n in dag.source_nodes) == ["a", "b"] and dag.depth == 1


def test_copy_is_detached_and_carries_the_log():
    tracker = DAGTracker(pipeline_name="loans")
    w = _before(tracker)
    node = tracker.get_node(int(w["score"]._node_ids[0]))
    node.metadata["note"] = "kept"  # a node handed out is authoritative, edits included
    copy = pickle.loads(pickle.dumps(tracker))
    assert copy._api_key is None and copy._writer is None and copy._storage is None
    assert copy._dag_lock is not tracker._dag_lock and copy._pipeline_name == "loans"
    assert list(copy._nodes) == list(tracker._nodes)
    for nid in tracker._nodes:
        a, b = tracker.get_node(nid), copy.get_node(nid)
        assert (
            a.node_type,
            a.operation,
            a.inputs,
            a.provenance,
            a.table,
            a.column,
            a.pair_id,
            a.is_protected,
            a.metadata,
        ) == (
            b.node_type,
            b.operation,
            b.inputs,
            b.provenance,
            b.table,
            b.column,
            b.pair_id,
            b.is_protected,
            b.metadata,
        )
    assert copy._source_nodes == tracker._source_nodes
    assert copy._next_node_id == tracker._next_node_id
    # wrapping the same column again reuses its source node, as the original does
    again = wrap_dataframe_dag(_source(), copy, "t", protected=["gender"])
    assert again._col_nodes["a"][0] == w._col_nodes["a"][0]


def test_pickled_log_is_columnar():
    tracker = DAGTracker()
    w = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(50_000.0), "b": np.ones(50_000)}), tracker, "t")
    s = (w["a"] + w["b"]) * w["a"]
    size = len(pickle.dumps(s, protocol=5))
    # the series' values, fingerprints and node ids, then 4 bytes a logged
    # node (its fingerprint): operands that follow the rows cost nothing per node
    assert size < 50_000 * (8 + 4 + 8) + len(tracker._nodes) * 4 + 50_000
    back = pickle.loads(pickle.dumps(s, protocol=5))
    assert len(back._tracker._nodes) == len(tracker._nodes)
    assert _shape(back._tracker, int(back._node_ids[-1])) == _shape(tracker, int(s._node_ids[-1]))


def test_evicted_nodes_stay_evicted_in_the_copy():
    tracker = DAGTracker()
    tracker._max_nodes = 30
    w = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(20.0)}), tracker, "t")
    doubled = w["a"] + w["a"]
    s = doubled * w["a"]
    assert tracker.get_node(int(doubled._node_ids[0])) is None  # evicted already
    t = pickle.loads(pickle.dumps(s))
    assert list(t._tracker._nodes) == list(tracker._nodes)
    u = t * t
    assert all(int(i) >= tracker._next_node_id for i in u._node_ids)
    dag = get_dag_for_series(u, 19)
    assert dag.depth >= 1 and len(t._tracker._nodes) <= 31


# --------------------------------------------------------------------------- worker processes


def _work(frame):
    return _after(frame)


@pytest.mark.parametrize("path", list(DAG_TRACKERS))
def test_joblib_workers_return_results_with_their_lineage(path):
    joblib = pytest.importorskip("joblib")
    cls = DAG_TRACKERS[path]
    frame = _before(cls())
    got = joblib.Parallel(n_jobs=2)(joblib.delayed(_work)(f) for f in (frame, frame.iloc[::-1]))
    want = [_after(frame), _after(frame.iloc[::-1])]
    for g, w in zip(got, want):
        pd.testing.assert_series_equal(pd.Series(g), pd.Series(w))
        assert g._tracker is not frame._tracker
        for row in range(len(g)):
            root = int(g._node_ids[row])
            assert _shape(g._tracker, root) == _shape(w._tracker, int(w._node_ids[row]))
            _assert_ids_increase(g._tracker, root)


def test_joblib_workers_return_fingerprints_as_computed_here():
    joblib = pytest.importorskip("joblib")
    frame = _before_fingerprints(ProvenanceTracker())
    got = joblib.Parallel(n_jobs=2)(joblib.delayed(_work)(f) for f in (frame, frame.iloc[::-1]))
    for g, w in zip(got, [_after(frame), _after(frame.iloc[::-1])]):
        pd.testing.assert_series_equal(pd.Series(g), pd.Series(w))
        assert fingerprints(g).tolist() == fingerprints(w).tolist()
        assert [g._tracker.explain(int(fp)) for fp in fingerprints(g)] == [
            frame._tracker.explain(int(fp)) for fp in fingerprints(w)
        ]


def test_cross_validation_workers_with_a_dag_frame():
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import cross_val_score

    rng = np.random.default_rng(0)
    X = pd.DataFrame({"income": rng.normal(0, 1, 60), "debt": rng.normal(0, 1, 60)})
    y = (X["income"] - X["debt"] > 0).astype(int)
    tracker = DAGTracker()
    w = wrap_dataframe_dag(X, tracker, "applicants")
    w["ratio"] = w["income"] / (w["debt"].abs() + 1)
    want = cross_val_score(LogisticRegression(), pd.DataFrame(w), y, cv=3)
    np.testing.assert_array_equal(cross_val_score(LogisticRegression(), w, y, n_jobs=2, cv=3), want)


# --------------------------------------------------------------------------- inconsistent logs


def test_a_cycle_in_the_log_is_a_clear_error():
    tracker = DAGTracker()
    w = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0]}), tracker, "t")
    source = int(w._col_nodes["a"][0])
    nxt = tracker._next_node_id
    # two nodes that name each other as input, as a reissued id would make them
    tracker._create_node(NodeType.BINARY, "add", [source, nxt + 1], 7)
    tracker._create_node(NodeType.UNARY, "neg", [nxt], 7)
    s = w["a"].copy()
    s._node_ids[0] = nxt + 1
    for query in (lambda: tracker.get_dag(nxt), lambda: get_dag_for_series(s, 0)):
        with pytest.raises(ValueError, match=rf"cycle in the computation DAG at node ({nxt}|{nxt + 1}) "):
            query()
    # a DAG assembled by hand: its exports fail the same way
    nodes = {0: DAGNode(0, NodeType.UNARY, "neg", [1], 1), 1: DAGNode(1, NodeType.UNARY, "neg", [0], 1)}
    dag = ComputationDAG(root_id=0, nodes=nodes, edges=[])
    for export in (lambda: dag.depth, dag.to_dict, dag.to_json):
        with pytest.raises(ValueError, match="cycle in the computation DAG at node"):
            export()


def test_corrupt_pickled_log_is_refused():
    tracker = DAGTracker()
    _before(tracker)
    fn, (cls, state) = tracker.__reduce__()
    version, ops, runs, cols, fps, ids, extras, objects = state["_node_log"]
    state = dict(state, _node_log=(version, ops, runs, cols, fps[:-1], ids, extras, objects))
    with pytest.raises(ValueError, match="corrupt pickled node log"):
        fn(cls, state)
    state = dict(state, _node_log=(99, ops, runs, cols, fps, ids, extras, objects))
    with pytest.raises(ValueError, match="unsupported pickled node log"):
        fn(cls, state)


# --------------------------------------------------------------------------- two trackers


MIXED = {
    "add": lambda a, b: a["income"] + b["age"],
    "radd": lambda a, b: b["age"].__radd__(a["income"]),
    "named-add": lambda a, b: a["income"].add(b["age"]),
    "named-sub-fill": lambda a, b: a["income"].sub(b["age"], fill_value=0),
    "compare": lambda a, b: a["income"] > b["age"],
    "eq": lambda a, b: a["income"] == b["age"],
    "where": lambda a, b: a["income"].where(a["income"] > 1, b["age"]),
    "mask": lambda a, b: a["income"].mask(a["income"] > 1, b["age"]),
    "combine_first": lambda a, b: a["income"].combine_first(b["age"]),
    "setitem": lambda a, b: a.__setitem__("age", b["age"]),
    "merge": lambda a, b: a.merge(b, on="k"),
    "pd.merge": lambda a, b: pd.merge(a, b, on="k"),
    "join": lambda a, b: a.join(b.set_index("k"), on="k"),
    "concat-rows": lambda a, b: pd.concat([a, b]),
    "concat-columns": lambda a, b: pd.concat([a["income"], b["age"]], axis=1),
    "ufunc": lambda a, b: np.add(a["income"], b["age"]),
    "frame-from-series": lambda a, b: type(a)({"x": a["income"], "y": b["age"]}),
    "fillna": lambda a, b: a["income"].fillna(b["age"]),
    "clip": lambda a, b: a["income"].clip(lower=b["age"]),
    "subtract": lambda a, b: a["income"].subtract(b["age"]),
    "multiply": lambda a, b: a["income"].multiply(b["age"]),
    "divide": lambda a, b: a["income"].divide(b["age"]),
    "loc-assignment": lambda a, b: a.loc.__setitem__((a["k"] > 1, "income"), b["age"]),
    "iloc-assignment": lambda a, b: a.iloc.__setitem__((slice(None), 1), b["age"]),
    "frame-update": lambda a, b: a.update(b.rename(columns={"age": "income"})),
}

TRACKERS = {
    "tracked-fast": (ProvenanceTracker, wrap_dataframe),
    "tracked-literal": (LiteralTracker, wrap_dataframe),
    "dag-fast": (DAGTracker, wrap_dataframe_dag),
    "dag-literal": (LiteralDAGTracker, wrap_dataframe_dag),
}


def _two(kind):
    cls, wrap = TRACKERS[kind]
    named = {"pipeline_name": "one"} if kind.startswith("dag") else {}
    other = {"pipeline_name": "two"} if kind.startswith("dag") else {}
    a = wrap(pd.DataFrame({"k": [1, 2, 3], "income": [1.0, 2.0, 3.0]}), cls(**named), "one")
    b = wrap(pd.DataFrame({"k": [1, 2, 3], "age": [30.0, 40.0, 50.0]}), cls(**other), "two", protected=["age"])
    return a, b


@pytest.mark.parametrize("kind", list(TRACKERS))
@pytest.mark.parametrize("op", list(MIXED))
def test_two_trackers_never_mix(op, kind):
    a, b = _two(kind)
    names = ("'one'", "'two'") if kind.startswith("dag") else ("unnamed", "unnamed")
    with pytest.raises(ValueError, match="two trackers") as err:
        MIXED[op](a, b)
    text = str(err.value)
    assert all(n in text for n in names) and "same tracker" in text
    assert list(a.columns) == ["k", "income"]  # a refused assignment leaves the frame as it was
    assert list(a["income"]) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("kind", list(TRACKERS))
def test_untracked_operands_still_combine(kind):
    a, _ = _two(kind)
    cls = type(a["income"])
    loose = cls([5.0, 6.0, 7.0])  # a tracked class without a tracker
    for other in (pd.Series([1.0, 2.0, 3.0]), np.arange(3.0), 2.5, loose):
        r = a["income"] + other
        assert r._tracker is a._tracker
    a["plain"] = pd.Series([1.0, 2.0, 3.0])
    pd.concat([a, pd.DataFrame({"k": [4], "income": [4.0]})])


def test_unpickled_objects_mix_only_with_their_own_copy():
    tracker = DAGTracker(pipeline_name="loans")
    w = _before(tracker)
    back, series = pickle.loads(pickle.dumps((w, w["score"])))
    pd.testing.assert_series_equal(pd.Series(back["a"] + series), pd.Series(w["a"] + w["score"]))
    with pytest.raises(ValueError, match="unpickled object"):
        w["a"] + back["a"]
