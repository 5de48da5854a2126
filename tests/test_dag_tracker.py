"""DAGTracker: state, node creation, logging entry points, eviction, queries,
row-value capture and the native-backed views of its state."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from corvane.utilities import orvex32_dag as dagmod
from corvane.utilities.orvex32 import ProvenanceTracker
from corvane.utilities.orvex32_dag import DAGNode, DAGTracker, NodeType

TAINT = 1 << 29


@pytest.fixture
def tracker():
    return DAGTracker()


def binary_chain(t, n, start_prov=1):
    """n binary nodes over one source, each consuming the previous one."""
    prev = t.create_source_node("t", "a", start_prov)
    ids = []
    for i in range(n):
        prev = t.log_binary("add", prev, prev, 100 + i)
        ids.append(prev)
    return ids


class TestState:
    def test_instance_state_in_order(self, tracker):
        names = [k for k in vars(tracker) if k not in vars(ProvenanceTracker())]
        assert names == [
            "_dag_lock",
            "_nodes",
            "_next_node_id",
            "_value_buffer",
            "_value_buffer_lock",
            "_value_flush_threshold",
            "_nodes_persisted",
            "_max_nodes",
            "_prov_to_nodes",
            "_source_nodes",
            "_writer",
            "_storage",
            "_pipeline_id",
            "_pipeline_name",
            "_api_key",
            "_tenant_id",
            "_service_url",
            "_dashboard_synced",
        ]
        assert type(tracker._dag_lock) is type(threading.Lock())
        assert tracker._dag_lock is not tracker._value_buffer_lock
        assert (tracker._next_node_id, tracker._max_nodes, tracker._value_flush_threshold) == (0, 500000, 5000)
        assert tracker._writer is None and tracker._service_url == ""
        assert isinstance(tracker, ProvenanceTracker)

    @pytest.mark.parametrize(
        "kwargs, argname",
        [
            ({"service_url": None}, "service_url"),
            ({"api_key": 5}, "api_key"),
            ({"pipeline_name": b"x"}, "pipeline_name"),
            ({"tenant_id": 1.0}, "tenant_id"),
        ],
    )
    def test_constructor_argument_types(self, kwargs, argname):
        with pytest.raises(TypeError, match=f"Argument '{argname}' has incorrect type"):
            DAGTracker(**kwargs)

    def test_empty_key_stays_memory_only(self):
        t = DAGTracker(api_key="")
        assert t._writer is None and t._storage is None


class TestNodeCreation:
    def test_ids_start_at_zero_and_increase(self, tracker):
        a = tracker.create_source_node("t", "a", 1)
        b = tracker.log_unary("neg", a, 2)
        c = tracker.log_binary("add", a, b, 3)
        assert (a, b, c) == (0, 1, 2) and tracker._next_node_id == 3
        assert all(type(i) is int for i in (a, b, c))

    @pytest.mark.parametrize("prov, protected", [(TAINT | 5, True), (0, False), (5, False)])
    def test_taint_marks_protected(self, tracker, prov, protected):
        nid = tracker.log_unary("neg", 0, prov)
        assert tracker.get_node(nid).is_protected is protected

    def test_source_nodes_are_deduplicated(self, tracker):
        tracker.register("t", "a", True)
        first = tracker.create_source_node("t", "a", 11)
        again = tracker.create_source_node("t", "a", 22)
        node = tracker.get_node(first)
        assert first == again and len(tracker._nodes) == 1 and node.provenance == 11
        assert (node.table, node.column, node.pair_id, node.is_protected) == ("t", "a", 0, True)
        assert node.operation == "t.a" and node.inputs == [] and tracker._source_nodes == {("t", "a"): 0}
        assert tracker.get_node(tracker.create_source_node("t", "zz", 0)).pair_id is None

    @pytest.mark.parametrize("table, column", [("", "a"), ("t", "")])
    def test_empty_source_names(self, tracker, table, column):
        with pytest.raises(ValueError, match="table and column must be non-empty strings"):
            tracker.create_source_node(table, column, 1)
        assert tracker._next_node_id == 0

    def test_log_merge(self, tracker):
        nid = tracker.log_merge([1, 2], [3], 7)
        node = tracker.get_node(nid)
        assert (node.node_type, node.operation, node.inputs, node.metadata) == (
            NodeType.MERGE,
            "merge_inner",
            [1, 2, 3],
            {"merge_type": "inner"},
        )
        node = tracker.get_node(tracker.log_merge([1], [], 7, "left", {"merge_type": "x", "k": 1}))
        assert node.operation == "merge_left" and node.metadata == {"merge_type": "x", "k": 1}

    def test_metadata_identity(self, tracker):
        empty, full = {}, {"k": 1}
        assert tracker.get_node(tracker.log_unary("neg", 0, 1, empty)).metadata is not empty
        assert tracker.get_node(tracker.log_binary("add", 0, 0, 1, full)).metadata is full
        ids = [5, 6]
        node = tracker.get_node(tracker.log_aggregate("sum", ids, 1))
        assert node.inputs is ids and node.node_type is NodeType.AGGREGATE

    def test_unknown_keyword_consumes_an_id(self, tracker):
        with pytest.raises(TypeError):
            tracker._create_node(NodeType.UNARY, "x", [], 0, node_id=7)
        with pytest.raises(TypeError):
            tracker._create_node(NodeType.UNARY, "x", [], 0, colour="red")
        assert tracker.log_unary("neg", 0, 0) == 2 and len(tracker._nodes) == 1

    def test_create_node_keeps_callers_objects(self, tracker):
        inputs, meta = [0], {}
        nid = tracker._create_node(NodeType.CUSTOM, "f", inputs, 3, metadata=meta, table="t")
        node = tracker._nodes[nid]
        assert node.inputs is inputs and node.metadata is meta and node.table == "t"

    @pytest.mark.parametrize(
        "call, argname",
        [
            (lambda t: t.log_unary(1, 0, 0), "op_name"),
            (lambda t: t.log_unary("x", "0", 0), "input_node"),
            (lambda t: t.log_unary("x", 0, 0, metadata=[]), "metadata"),
            (lambda t: t.log_merge((1,), [], 0), "left_nodes"),
            (lambda t: t.log_aggregate("s", (1,), 0), "input_nodes"),
            (lambda t: t._create_node(NodeType.UNARY, "x", (1,), 0), "inputs"),
            (lambda t: t.create_source_node("t", 1, 0), "column"),
        ],
    )
    def test_argument_types(self, tracker, call, argname):
        with pytest.raises(TypeError, match=argname):
            call(tracker)
        assert tracker._next_node_id == 0

    def test_numpy_numbers_accepted(self, tracker):
        nid = tracker.log_binary("add", np.int64(0), np.int32(1), np.uint32(9))
        assert tracker.get_node(nid).inputs == [0, 1] and tracker.get_node(nid).provenance == 9

    def test_fingerprint_out_of_range_rejected(self, tracker):
        with pytest.raises(OverflowError):
            tracker.log_unary("neg", 0, 1 << 32)
        with pytest.raises(OverflowError):
            tracker.log_unary("neg", 0, -1)

    def test_lowered_next_id_is_refused(self, tracker):
        binary_chain(tracker, 3)
        tracker._next_node_id = 1
        with pytest.raises(ValueError, match="below ids already assigned"):
            tracker.log_unary("neg", 0, 0)
        tracker._next_node_id = 10
        assert tracker.log_unary("neg", 0, 0) == 10


class TestEviction:
    def test_default_bound(self, tracker):
        tracker._max_nodes = 5000  # same rule, a tenth of the size
        for i in range(5001):
            tracker.log_unary("neg", 0, 7 if i else 99)
        assert len(tracker._nodes) == 4501 and 499 not in tracker._nodes and 500 in tracker._nodes
        assert tracker._prov_to_nodes[7][0] == 500 and 99 not in tracker._prov_to_nodes
        assert tracker.get_node(0) is None

    def test_sources_are_kept(self, tracker):
        tracker._max_nodes = 10
        for i in range(10):
            tracker.create_source_node("t", f"c{i}", i)
        nid = tracker.log_unary("neg", 0, 50)
        assert len(tracker._nodes) == 10 and nid not in tracker._nodes
        assert tracker.dag_stats()["source_nodes"] == 10

    def test_only_sources_exceed_bound(self, tracker):
        tracker._max_nodes = 2
        for i in range(5):
            tracker.create_source_node("t", f"c{i}", i)
        assert len(tracker._nodes) == 5

    def test_node_turned_into_source_is_kept(self, tracker):
        tracker._max_nodes = 20
        ids = binary_chain(tracker, 5)
        tracker._nodes[ids[0]].node_type = NodeType.SOURCE
        for _ in range(20):
            tracker.log_unary("neg", 0, 1)
        assert ids[0] in tracker._nodes and ids[1] not in tracker._nodes

    def test_overridden_eviction_is_called(self):
        calls = []

        class Counting(DAGTracker):
            def _evict_oldest_nodes(self):
                calls.append(len(self._nodes))

        t = Counting()
        t._max_nodes = 1
        t.log_unary("neg", 0, 1)
        t.log_unary("neg", 0, 1)
        assert calls == [2]


class TestQueries:
    def test_sum_lineage(self, tracker):
        a = tracker.create_source_node("t", "a", 1)
        b = tracker.create_source_node("t", "b", 2)
        c = tracker.log_binary("add", a, b, 3)
        dag = tracker.get_dag(c)
        assert list(dag.nodes) == [c, a, b]
        assert [(e.source_id, e.target_id, e.input_index) for e in dag.edges] == [(a, c, 0), (b, c, 1)]
        assert dag.nodes[a] is tracker._nodes[a]

    def test_self_operand_and_diamond(self, tracker):
        x = tracker.create_source_node("t", "x", 1)
        d = tracker.log_binary("add", x, x, 2)
        assert [(e.source_id, e.input_index) for e in tracker.get_dag(d).edges] == [(x, 0), (x, 1)]
        b = tracker.log_unary("neg", x, 3)
        c = tracker.log_unary("neg", x, 4)
        top = tracker.log_binary("add", b, c, 5)
        dag = tracker.get_dag(top)
        assert list(dag.nodes) == [top, b, c, x]
        assert [e.target_id for e in dag.edges] == [top, top, b, c]

    def test_unknown_and_evicted(self, tracker):
        dag = tracker.get_dag(12345)
        assert (dag.root_id, dag.nodes, dag.edges) == (12345, {}, [])
        tracker._max_nodes = 9
        a = tracker.log_unary("neg", 99, 1)
        b = tracker.log_unary("neg", a, 2)
        for _ in range(8):
            tracker.log_unary("neg", b, 3)  # the tenth node evicts a
        dag = tracker.get_dag(b)
        # the evicted operand's edge goes with it: no edge names a node the DAG lacks
        assert list(dag.nodes) == [b] and dag.edges == []
        assert dag.depth == 1  # b's input chain still counts the evicted operand
        assert "n%d ->" % a not in dag.to_graphviz()

    def test_fingerprint_queries(self, tracker):
        ids = [tracker.log_unary("neg", 99, p) for p in (5, 6, 5, 7, 5)]
        got = tracker.get_nodes_for_provenance(5)
        assert [n.node_id for n in got] == [ids[0], ids[2], ids[4]]
        assert got is not tracker.get_nodes_for_provenance(5)
        assert tracker.get_nodes_for_provenance(1234) == []
        assert tracker.get_dag_for_provenance(5).root_id == ids[4]
        assert tracker.get_dag_for_provenance(1234) is None

    def test_stats(self, tracker):
        assert tracker.dag_stats() == {
            "total_nodes": 0,
            "source_nodes": 0,
            "protected_sources": 0,
            "operation_nodes": 0,
            "operation_counts": {},
            "unique_provenances": 0,
        }
        tracker.register("t", "a", True)
        tracker.register("t", "b", True)
        a = tracker.create_source_node("t", "a", TAINT)
        b = tracker.create_source_node("t", "b", TAINT | 1)
        tracker.log_binary("mul", a, b, TAINT | 2)
        tracker.log_unary("neg", a, 9)
        tracker._nodes[3].operation = "renamed"  # an edit through the node is seen by the log
        stats = tracker.dag_stats()
        assert stats == {
            "total_nodes": 4,
            "source_nodes": 2,
            "protected_sources": 3,
            "operation_nodes": 2,
            "operation_counts": {"mul": 1, "renamed": 1},
            "unique_provenances": 4,
        }


class TestViews:
    def test_node_table_mapping(self, tracker):
        ids = binary_chain(tracker, 3)
        nodes = tracker._nodes
        assert len(nodes) == 4 and list(nodes) == [0, *ids] and 2 in nodes and 99 not in nodes
        assert nodes[1] is nodes[1] is tracker.get_node(1)
        assert nodes.get(99) is None and nodes.get(99, "d") == "d"
        with pytest.raises(KeyError):
            nodes[99]
        assert [n.node_id for n in nodes.values()] == [0, *ids] and nodes.keys() == [0, *ids]

    def test_views_behave_as_what_they_stand_for(self, tracker):
        from collections.abc import Mapping, Sequence

        assert isinstance(tracker._nodes, Mapping) and isinstance(tracker._prov_to_nodes, Mapping)
        assert isinstance(tracker._value_buffer, Sequence)
        assert tracker._nodes == {} and tracker._prov_to_nodes == {} and tracker._value_buffer == []
        ids = binary_chain(tracker, 2)
        assert tracker._nodes == dict(tracker._nodes.items()) and tracker._nodes != {}
        assert tracker._nodes != {0: None, ids[0]: None, ids[1]: None} and tracker._nodes != [0]
        assert tracker._prov_to_nodes == {1: [0], 100: [ids[0]], 101: [ids[1]]}
        for i in range(4):
            tracker.record_row_value(i, i, "add", i)
        buf = tracker._value_buffer
        recs = list(buf)
        assert buf == recs and buf != recs[:-1] and buf[1:3] == recs[1:3] and buf[::-1] == recs[::-1]
        assert buf[-1] == recs[-1] and list(reversed(buf)) == recs[::-1]
        assert recs[2] in buf and buf.index(recs[2]) == 2 and buf.count(recs[0]) == 1

    def test_edits_through_a_node_reach_the_walk(self, tracker):
        a = tracker.create_source_node("t", "a", 1)
        b = tracker.log_unary("neg", a, 2)
        c = tracker.log_unary("neg", b, 3)
        tracker._nodes[c].inputs.append(a)
        assert [e.source_id for e in tracker.get_dag(c).edges] == [b, a, a]

    def test_fingerprint_index(self, tracker):
        tracker.log_unary("neg", 0, 5)
        tracker.log_unary("neg", 0, 6)
        tracker.log_unary("neg", 0, 5)
        index = tracker._prov_to_nodes
        assert list(index) == [5, 6] and index[5] == [0, 2] and len(index) == 2 and 6 in index
        assert index.get(7) is None

    def test_row_values_literal_records(self, tracker):
        tracker.record_row_value(0, 12, "add", "12")
        tracker.record_row_value(1, 13, "add", "abc", column_name="c")
        tracker.record_row_value(2, 14.0, "add", None)
        recs = list(tracker._value_buffer)
        assert [(r.value, r.text_value) for r in recs] == [(12.0, None), (None, "abc"), (None, None)]
        assert recs[1].column_name == "c" and recs[2].fingerprint == 14 and recs[0].pipeline_id == 0

    @pytest.mark.parametrize(
        "args, argname", [((True, 1, "x"), "row_index"), ((0, 1, b"x"), "operation"), ((0.0, 1, "x"), "row_index")]
    )
    def test_row_value_argument_types(self, tracker, args, argname):
        with pytest.raises(TypeError, match=f"Argument '{argname}'"):
            tracker.record_row_value(*args)

    def test_row_value_float_error_propagates(self, tracker):
        class Bad:
            def __float__(self):
                raise RuntimeError("no")

        with pytest.raises(RuntimeError):
            tracker.record_row_value(0, 1, "x", Bad())

    def test_row_value_buffer_is_bounded(self, tracker):
        buf = tracker._value_buffer
        buf.capacity = 3
        for i in range(5):
            tracker.record_row_value(i, i, "x", i)
        assert [r.row_index for r in buf] == [2, 3, 4] and buf.dropped == 2
        buf.clear()
        assert len(buf) == 0 and buf.dropped == 2

    def test_row_value_buffer_is_bounded_in_bytes(self, tracker):
        import pandas as pd

        buf = tracker._value_buffer
        assert buf.capacity_bytes == 256 << 20 and buf.held_bytes == 0
        buf.capacity_bytes = 30_000  # two runs of 1,000 float64 values and their fingerprints
        df = pd.DataFrame({c: np.arange(1000.0) for c in "abcd"})
        dagmod.wrap_dataframe_dag(df, tracker, "t")
        assert buf.held_bytes == 2 * 12_000 and len(buf) == 2000 and buf.dropped == 2000
        assert {r.column_name for r in buf} == {"c", "d"}
        buf.capacity_bytes = 0
        assert len(buf) == 0 and buf.held_bytes == 0 and buf.dropped == 4000

    @pytest.mark.parametrize("keep_result", [False, True], ids=["result-dropped", "result-held"])
    def test_a_mostly_dropped_run_keeps_only_the_rows_it_still_reads(self, tracker, monkeypatch, keep_result):
        import pandas as pd

        from corvane.utilities.persistence import writer as writer_module

        n, kept = 200_000, 1000
        df = pd.DataFrame({"a": np.arange(n) * 0.25, "b": np.arange(n) % 7 + 1.0})
        wrapped = dagmod.wrap_dataframe_dag(df, tracker, "t")
        buf = tracker._value_buffer
        buf.clear()
        result = wrapped["a"] * wrapped["b"]
        held = buf.held_bytes
        want = buf[n - kept :]
        assert [r.row_index for r in want] == list(range(n - kept, n))
        if not keep_result:
            del result
        buf.capacity = kept
        # Cut down to what its records read once nobody else holds the arrays;
        # left whole (a copy would only add memory) while the result lives.
        assert buf.held_bytes == (held if keep_result else kept * (8 + 4))
        assert buf[:] == want and list(buf) == want and buf[-1] == want[-1]
        # A writer reads the same rows from the cut arrays.
        handed = []
        monkeypatch.setattr(writer_module.AsyncWriter, "write_columnar", lambda self, batch: handed.append(batch))
        tracker._writer = writer_module.AsyncWriter(object())
        try:
            tracker.flush()
        finally:
            tracker._writer = None
        (batch,) = [b for b in handed if b.kind == "values"]
        assert [r for _, records, _ in batch.chunks(300) for r in records] == want
        rows = [
            (int(r), int(f), float(v))
            for _, part, _ in batch.columns(300)
            for r, f, v in zip(part["row_index"], part["fingerprint"], part["value"])
        ]
        assert rows == [(r.row_index, r.fingerprint, r.value) for r in want]

    def test_writer_receives_full_batches(self, tracker):
        class Writer:
            def __init__(self):
                self.batches = []

            def write_row_values(self, batch):
                self.batches.append(batch)

        tracker._writer = Writer()
        tracker._value_flush_threshold = 3
        for i in range(4):
            tracker.record_row_value(i, 0, "x", i)
        assert [len(b) for b in tracker._writer.batches] == [3] and len(tracker._value_buffer) == 1


def test_concurrent_logging_and_queries(tracker):
    tracker._max_nodes = 2000
    src = tracker.create_source_node("t", "a", 1)
    errors = []

    def writer():
        try:
            for _ in range(3000):
                tracker.log_unary("neg", src, 2)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=writer) for _ in range(2)]
    for th in threads:
        th.start()
    while any(th.is_alive() for th in threads):
        stats = tracker.dag_stats()
        assert stats["source_nodes"] == 1 and stats["total_nodes"] <= 2001
        for nid in list(tracker._nodes)[-3:]:
            tracker.get_dag(nid)
    for th in threads:
        th.join()
    assert not errors and tracker._next_node_id == 6001
    assert len(set(tracker._nodes)) == len(tracker._nodes)


def test_buffer_reads_stay_exact_while_runs_are_cut_on_another_thread(tracker):
    import pandas as pd

    # Every record of `a * one` holds a quarter of its row; a reader that sees
    # a cut run through the wrong rows reads another row's value.
    n = 150_000
    wrapped = dagmod.wrap_dataframe_dag(pd.DataFrame({"a": np.arange(n) * 0.25, "one": np.ones(n)}), tracker, "t")
    buf = tracker._value_buffer
    buf.capacity = n + n // 3
    errors = []

    def capture():
        try:
            for _ in range(25):
                result = wrapped["a"] * wrapped["one"]
                del result
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    thread = threading.Thread(target=capture)
    thread.start()
    reads = 0
    while thread.is_alive() or reads < 3:
        records = buf[-2000:] if reads % 2 else list(buf)
        bad = [r for r in records if r.value != (1.0 if r.column_name == "one" else r.row_index * 0.25)]
        assert not bad, bad[:3]
        reads += 1
    thread.join()
    assert not errors
    # A run is offered for cutting once, and a read in flight holds its arrays;
    # one more capture with nobody reading cuts the run before it for certain.
    del records
    result = wrapped["a"] * wrapped["one"]
    del result
    # The last result's records, and a third of the one before, cut to its rows.
    assert len(buf) == n + n // 3 and buf.held_bytes == (n + n // 3) * 12
    assert list(buf) == [r for r in list(buf) if r.value == r.row_index * 0.25]


def test_module_rebinding_is_seen():
    class MyNode(DAGNode):
        pass

    t = DAGTracker()
    original = dagmod.DAGNode
    dagmod.DAGNode = MyNode
    try:
        nid = t.log_unary("neg", 0, 1)
    finally:
        dagmod.DAGNode = original
    assert type(t.get_node(nid)) is MyNode


def test_first_eviction_is_logged_once(caplog):
    tracker = DAGTracker()
    tracker._max_nodes = 10
    with caplog.at_level("WARNING", logger="corvane.utilities.orvex32_dag"):
        for _ in range(30):
            tracker.log_unary("neg", 0, 1)
    warnings = [r for r in caplog.records if "evicted" in r.getMessage()]
    assert len(warnings) == 1 and "_max_nodes" in warnings[0].getMessage()
    assert len(tracker._nodes) <= 11


def test_a_column_read_while_another_thread_reads_its_node_ids(tracker):
    """The threaded scheduler hands one partition to several tasks: one selects
    a column while another reads the frame's node ids, which turns the
    column's stored run into an array. The selection copies the column's
    fingerprints first, and numpy lets other threads run during a copy: here
    that other thread's read happens inside the copy, so the interleaving is
    the same every time. The selection must give the run's ids (it once
    failed on the run object itself)."""
    import pandas as pd

    from corvane.utilities.orvex32_dag import wrap_dataframe_dag

    n = 1000
    tdf = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(float(n)), "b": np.ones(n)}), tracker, "t")
    total = tdf["a"] + tdf["b"]  # its node ids stay a run until Python reads them
    frame = tdf.assign(total=total)

    class ReadDuringCopy(np.ndarray):
        def copy(self, *args, **kwargs):
            threading.Thread(target=lambda: frame._col_nodes).run()  # the other task's read
            return np.asarray(self).copy(*args, **kwargs)

    frame._col_prov["total"] = frame._col_prov["total"].view(ReadDuringCopy)
    selected = frame["total"]
    want = np.asarray(total._node_ids)
    assert len(want) == n and len(set(want.tolist())) == n
    np.testing.assert_array_equal(np.asarray(selected._node_ids), want)
    np.testing.assert_array_equal(np.asarray(frame._col_nodes["total"]), want)


# --------------------------------------------------------------------------- nodes moved between logs as runs


def _node_fields(t, node_id):
    n = t._nodes[node_id]
    return (
        n.node_type,
        n.operation,
        list(n.inputs),
        n.provenance,
        n.table,
        n.column,
        n.pair_id,
        n.is_protected,
        dict(n.metadata),
    )


def _logged_elsewhere(base, rows=4):
    """A log whose ids start at `base`, holding every form a run's inputs take."""
    import pandas as pd

    from corvane.utilities.orvex32_dag import wrap_dataframe_dag

    t = DAGTracker()
    t._next_node_id = base
    a = np.arange(1.0, rows + 1)
    w = wrap_dataframe_dag(pd.DataFrame({"a": a, "b": a[::-1].copy()}), t, "t", protected=["b"])
    x = w["a"] * w["b"]  # two constant operands
    y = x + 1  # an affine operand
    keep = np.arange(rows) % 4 != 1
    z = y[keep] - x[keep]  # explicit ids after a filter
    t.log_aggregate("sum", [int(i) for i in z._node_ids], 7, metadata={"k": 1})  # many inputs, with metadata
    t.log_unary("plain", int(x._node_ids[0]), 9)
    t.get_node(int(y._node_ids[2])).metadata["seen"] = True  # an object the log defers to
    return t


def test_runs_move_to_another_log_exactly_and_once():
    base = 5 << 32
    source = _logged_elsewhere(base)
    payload = source._export_runs(base, base + (1 << 32))
    target = DAGTracker()
    own = target.log_unary("mine", target.create_source_node("u", "v", 1), 2)
    assert target._import_runs(payload) == len(source._nodes)
    assert target._import_runs(payload) == 0, "nodes already held are kept"
    assert list(target._nodes) == sorted(set(target._nodes))
    for node_id in source._nodes:
        assert _node_fields(target, node_id) == _node_fields(source, node_id)
    got, want = target.get_dag(max(source._nodes)), source.get_dag(max(source._nodes))
    assert set(got.nodes) == set(want.nodes) and got.has_protected == want.has_protected
    # The log goes on under its own ids, below the imported ones.
    later = target.log_unary("later", own, 3)
    assert own < later < base and target._nodes[later].inputs == [own]
    assert target.get_nodes_for_provenance(7)[0].metadata == {"k": 1}


def test_exported_runs_read_back_node_by_node():
    # The path a persisting tracker takes: every input form decoded in Python,
    # a group's coded member list (steps back, far jumps) included.
    from corvane._dask_state import node_tuples

    base = 5 << 32
    source = _logged_elsewhere(base)
    far = [base + 9, base + 2, 0, base + (1 << 31), base + 3, 1, base + 3]
    source._log_group_aggregates("far", np.array(far), np.zeros(len(far), np.int64), 1, np.array([11], np.uint32))
    payload = source._export_runs(base, base + (1 << 32))
    assert any(code == 4 for run in payload[1] for code, _, _ in run[5]), "member lists travel coded"
    got = {t[0]: t[3] for t in node_tuples(payload)}
    assert got == {node_id: list(node.inputs) for node_id, node in source._nodes.items()}
    coded, count = next((ids, base) for run in payload[1] for code, base, ids in run[5] if code == 4)
    for torn, n in ((coded[:-1], count), (coded, count + 1)):
        with pytest.raises(ValueError, match="torn or miscounted"):
            dagmod._coded_ids(torn, n)


def test_group_nodes_from_member_lists_match_the_row_wise_log():
    # Two partitions' members, coded by group where their rows are, then
    # joined: the same nodes as one row-wise pass over every member.
    rng = np.random.default_rng(3)
    codes = [rng.integers(-1, 4, 50).astype(np.int8), rng.integers(-1, 3, 40).astype(np.int32)]
    targets = [np.array([2, 0, -1, 1]), np.array([1, 2, 0])]  # -1: another output partition's group
    ids = [(1000, 50), np.arange(40, dtype=np.int64)[::-1] * 3]
    codes[1][7], ids[1][7] = 0, -1  # a member of group 1 without a node: the group logs no node
    fps = np.array([7, 8, 9], np.uint32)
    lists = [dagmod._member_lists(c, len(t), i) for c, t, i in zip(codes, targets, ids)]
    joined, row_wise = DAGTracker(), DAGTracker()
    got = joined._log_group_lists("g", [(t, *m) for t, m in zip(targets, lists)], 3, fps)
    groups = np.concatenate([np.append(t, -1)[c] for t, c in zip(targets, codes)])
    nodes = np.concatenate([np.arange(1000, 1050), ids[1]])
    want = row_wise._log_group_aggregates("g", nodes, groups, 3, fps)
    assert list(got) == list(want) and -1 in list(got)
    for a, b in zip(got, want):
        if a >= 0:
            assert _node_fields(joined, int(a)) == _node_fields(row_wise, int(b))


@pytest.mark.parametrize(
    "codes, ngroups, ids, message",
    [
        (np.array([0, 2], np.int8), 2, (0, 2), "past ngroups"),
        (np.array([0, -2], np.int16), 2, (0, 2), "past ngroups"),
        (np.array([0.5]), 1, (0, 1), "signed integer"),
        (np.array([0, 0], np.int8), 1, np.zeros(3, np.int64), "one node id per code"),
        (np.array([0, 0], np.int8), 1, (0, 1), "cover the codes"),
    ],
)
def test_member_lists_of_rows_that_do_not_fit_are_refused(codes, ngroups, ids, message):
    with pytest.raises((ValueError, TypeError), match=message):
        dagmod._member_lists(codes, ngroups, ids)


def _spoilt(field, value):
    lists = list(dagmod._member_lists(np.array([0, 1, 0], np.int8), 2, (10, 3)))
    part = [np.array([0, 1]), *lists]
    if field is not None:
        part[field] = value
    return tuple(part)


@pytest.mark.parametrize(
    "part, message",
    [
        (_spoilt(None, None)[:4], "each part"),
        (_spoilt(3, np.array([2, 2])), "torn"),
        (_spoilt(0, np.array([0, 5])), "past the groups"),
        (_spoilt(2, np.array([0, 1])), "one offset more"),
        (_spoilt(1, np.array([0x80, 0x80, 0x80], np.uint8)), "torn"),
    ],
)
def test_member_lists_that_do_not_fit_are_refused_before_logging(part, message):
    t = DAGTracker()
    before = len(t._nodes)
    with pytest.raises((ValueError, TypeError), match=message):
        t._log_group_lists("g", [part], 2, np.zeros(2, np.uint32))
    assert len(t._nodes) == before


def test_imported_runs_count_against_the_bound():
    base = 9 << 32
    source = _logged_elsewhere(base, rows=40)
    target = DAGTracker()
    target._max_nodes = 20
    target._import_runs(source._export_runs(base, base + (1 << 32)))
    assert len(target._nodes) <= 20
    sources = [i for i, n in source._nodes.items() if n.node_type == NodeType.SOURCE]
    others = sorted(i for i in source._nodes if i not in sources)
    assert all(i in target._nodes for i in sources), "sources are never evicted"
    kept = sorted(i for i in target._nodes if i not in sources)
    assert kept and kept == others[len(others) - len(kept) :], "the oldest go first"


@pytest.mark.parametrize(
    "payload, message",
    [
        ((["op"], [(1 << 32, 2, 3, 0, np.zeros(1, np.uint32), [])], [], []), "one fingerprint per node"),
        ((["op"], [(1 << 32, 1, 42, 0, np.zeros(1, np.uint32), [])], [], []), "unknown kind"),
        (
            (["op"], [(1 << 32, 2, 3, 0, np.zeros(2, np.uint32), [(2, 0, np.zeros(1, np.int64))])], [], []),
            "one id per node",
        ),
        (
            (["op"], [(1 << 32, 1, 3, 0, np.zeros(1, np.uint32), [(4, 2, np.array([3, 0x81], np.uint8))])], [], []),
            "torn or miscounted",
        ),
        (
            (["op"], [(1 << 32, 1, 3, 0, np.zeros(1, np.uint32), [(4, 3, np.array([3, 4], np.uint8))])], [], []),
            "torn or miscounted",
        ),
        ((), "what _export_runs returns"),
    ],
)
def test_import_refuses_malformed_runs(payload, message):
    with pytest.raises(ValueError, match=message):
        DAGTracker()._import_runs(payload)
