"""Node ids of stacked pieces (pandas' concat, and Dask's concatenation of
partitions) are the pieces' ids in order, whatever form each piece holds them
in: one source node broadcast over its rows, a run of consecutive nodes, a run
over the positions a filter kept, or an array Python has read. Stacking reads
runs as they are stored, so a piece's ids are not written out for it."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from corvane.utilities import orvex32_dag
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag


@pytest.fixture
def frames():
    tracker = DAGTracker()
    w = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(8.0), "b": np.arange(8.0) * 3}), tracker, "t")
    d = w.assign(c=w["a"] + w["b"])
    return w, d


def _stored(obj, column):
    """A frame's node ids of `column` as stored (a run stays a run)."""
    return orvex32_dag._raw_fields_call(lambda o: o.__dict__["_col_nodes"][column], obj)


def _is_run(value):
    return type(value).__name__ == "_NodeRun" and value._parts() is not None


PIECES = {
    # one source node on every row
    "source": lambda w, d: [w.iloc[:3], w.iloc[3:]],
    # consecutive nodes of one operation, cut in two
    "derived": lambda w, d: [d.iloc[:5], d.iloc[5:]],
    # the rows a filter kept, and the rows it did not
    "filtered": lambda w, d: [d[d["a"] > 2], d[d["a"] <= 2]],
    # two source nodes under one label
    "two sources": lambda w, d: [w[["a"]], w[["b"]].rename(columns={"b": "a"})],
    # a run beside ids Python has read (an array)
    "read and run": lambda w, d: [d.iloc[:4].assign(c=d["c"].iloc[:4] * 1), d.iloc[4:]],
    "empty": lambda w, d: [d.iloc[:0], d.iloc[:0]],
    "empty and source": lambda w, d: [w.iloc[:0], w],
}


@pytest.mark.parametrize("case", list(PIECES))
def test_stacked_ids_are_the_pieces_ids_in_order(frames, case):
    w, d = frames
    pieces = PIECES[case](w, d)
    for p in pieces[:1]:
        if case == "read and run":
            np.asarray(p._col_nodes["c"])  # Python holds this piece's array
    before = {c: [_is_run(_stored(p, c)) for p in pieces] for c in pieces[0].columns}
    out = pd.concat(pieces)
    # Stacking left the pieces' runs as they were.
    assert {c: [_is_run(_stored(p, c)) for p in pieces] for c in pieces[0].columns} == before
    for c in out.columns:
        want = np.concatenate([np.asarray(p._col_nodes[c], dtype=np.int64) for p in pieces])
        got = np.asarray(out._col_nodes[c])
        assert got.dtype == np.int64 and got.tolist() == want.tolist(), c
    assert pd.concat([p[pieces[0].columns[0]] for p in pieces])._node_ids.tolist() == (
        out._col_nodes[out.columns[0]].tolist()
    )


def test_one_source_node_stays_one_value_per_row(frames):
    w, _ = frames
    out = pd.concat([w.iloc[:0], w.iloc[:3], w.iloc[3:3], w.iloc[3:5], w.iloc[5:]])
    ids = out._col_nodes["a"]
    # nothing per row: the one node broadcast over the rows
    assert ids.strides == (0,) and set(ids.tolist()) == {w._col_nodes["a"][0]}


@pytest.mark.parametrize(
    "parts",
    [
        [],
        [np.arange(3, dtype=np.int64), np.array([7, 7], dtype=np.int32)],
        [np.broadcast_to(np.int64(4), 3), np.broadcast_to(np.int64(5), 2)],
        [np.broadcast_to(np.int64(4), 3), np.arange(2, dtype=np.int64)],
    ],
)
def test_stack_node_ids_of_arrays(parts):
    got = orvex32_dag._stack_node_ids(parts)
    want = np.concatenate(parts).astype(np.int64) if parts else np.zeros(0, np.int64)
    assert np.asarray(got).dtype == np.int64 and np.asarray(got).tolist() == want.tolist()


def test_dask_concatenation_keeps_every_column_s_ids_hidden_ones_too():
    corvane_dask = pytest.importorskip("corvane.dask")
    tracker = DAGTracker()
    left = wrap_dataframe_dag(
        pd.DataFrame({"k": [1, 2, 3, 1, 2, 3], "x": np.arange(6.0)}), tracker, "l", protected=["k"]
    )
    right = wrap_dataframe_dag(pd.DataFrame({"k": [1, 2, 3], "y": [0.1, 0.2, 0.3]}), tracker, "r")
    # partitions of a merge with a selection: the key stays in the provenance unseen
    pieces = [left.iloc[:3].merge(right, on="k")[["x", "y"]], left.iloc[3:].merge(right, on="k")[["x", "y"]]]
    out = corvane_dask._concat_tracked(pieces)
    assert set(out._col_nodes) == set(pieces[0]._col_nodes) == {"k", "x", "y"}
    for c in out._col_nodes:
        want = np.concatenate([p._col_nodes[c] for p in pieces])
        assert np.asarray(out._col_nodes[c]).tolist() == want.tolist(), c
        assert out._col_prov[c].tolist() == np.concatenate([p._col_prov[c] for p in pieces]).tolist(), c
    assert out._col_nodes["x"].strides == (0,)  # the source column's one node, nothing per row
