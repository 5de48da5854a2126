"""Tracked pipelines on Dask: values equal plain Dask, fingerprints equal the
same pipeline tracked on one machine, on the threaded scheduler and on a
LocalCluster of two worker processes."""

from __future__ import annotations

import contextlib
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import corvane  # noqa: E402
from corvane.dask import NAMESPACE_SHIFT, merge_into, travelling, wrap_dask_dataframe  # noqa: E402
from corvane.utilities.orvex32 import ProvenanceTracker, TrackedDataFrame, TrackedSeries, wrap_dataframe  # noqa: E402
from corvane.utilities.orvex32_dag import (  # noqa: E402
    DAGTrackedDataFrame,
    DAGTrackedSeries,
    DAGTracker,
    get_dag_for_series,
    wrap_dataframe_dag,
)

dask_compute = pytest.importorskip("dask").compute
N = 2000


@pytest.fixture(scope="module")
def client():
    """One cluster for the module: two worker processes on loopback."""
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=40,
            # No dashboard; the scheduler's HTTP routes (health) on a free loopback
            # port instead of 8787 on every interface.
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


@pytest.fixture(scope="module")
def csv_path(tmp_path_factory):
    rng = np.random.default_rng(7)
    df = pd.DataFrame(
        {
            "income": np.round(rng.uniform(1000, 9000, N), 2),
            "debt": np.round(rng.uniform(0, 3000, N), 2),
            "age": rng.integers(18, 80, N),
            "sex": rng.choice(["f", "m"], N),
            "region": rng.integers(0, 5, N),
            "score": np.round(rng.normal(0, 1, N), 3),
        }
    )
    path = tmp_path_factory.mktemp("dask") / "applicants.csv"
    df.to_csv(path, index=False)
    return path


def _read(path):
    # A small block size gives several partitions, each indexed from 0 as
    # read_csv makes them: entities must come from global row numbers anyway.
    ddf = dd.read_csv(path, blocksize=12_000)
    assert ddf.npartitions >= 4
    return ddf


REGIONS = pd.DataFrame({"region": [0, 1, 2, 3, 4], "rate": [0.1, 0.2, 0.3, 0.4, 0.5]})


def _pipelines():
    def rowwise(f, small):
        out = f.assign(ratio=f["debt"] / f["income"], proxy=f["age"] * 2 + f["score"])
        return out[["ratio", "proxy"]]

    def filtered(f, small):
        return f[f["age"] > 40][["income", "age"]]

    def grouped(f, small):
        return f.groupby("region")["income"].sum()

    def merged(f, small):
        return f.merge(small, on="region", how="inner")[["income", "rate"]]

    def dense(f, small):
        return f["income"] + f["debt"] + f["age"] + f["score"] + f["region"]

    return {"rowwise": rowwise, "filter": filtered, "groupby": grouped, "merge": merged, "dense": dense}


PIPELINES = _pipelines()
SORTED = {"groupby"}  # Dask's group order is not pandas'
REINDEXED = {"merge"}  # merged partitions are numbered from 0 each


def _new_tracker(flavour):
    return DAGTracker() if flavour == "dag" else ProvenanceTracker()


def _wrap_one(flavour, df, tracker, table, protected=False):
    wrap = wrap_dataframe_dag if flavour == "dag" else wrap_dataframe
    return wrap(df, tracker, table, protected=protected)


def _one_machine(path, flavour, name):
    tracker = _new_tracker(flavour)
    frame = _wrap_one(flavour, pd.read_csv(path), tracker, "applicants", protected=["sex", "age"])
    small = _wrap_one(flavour, REGIONS, tracker, "regions")
    return PIPELINES[name](frame, small), tracker


def _on_dask(path, flavour, name, scheduler, client):
    tracker = _new_tracker(flavour)
    frame = wrap_dask_dataframe(_read(path), tracker, "applicants", protected=["sex", "age"])
    small = _wrap_one(flavour, REGIONS, tracker, "regions")
    # A small table joins as a one-partition frame: Dask broadcasts it.
    result = PIPELINES[name](frame, dd.from_pandas(small, npartitions=1))
    out = result.compute(scheduler="threads") if scheduler == "threads" else client.compute(result).result()
    plain = PIPELINES[name](_read(path), dd.from_pandas(REGIONS, npartitions=1)).compute(scheduler="threads")
    return out, plain, tracker


def _columns(obj):
    prov = corvane.fingerprints(obj)
    return {c: prov[c] for c in obj.columns} if isinstance(prov, dict) else {obj.name: prov}


def _normalised(obj, name):
    if name in SORTED:
        obj = obj.sort_index()
    if name in REINDEXED:
        obj = obj.reset_index(drop=True)
    return obj


def _plain(obj):
    return pd.DataFrame(obj) if isinstance(obj, pd.DataFrame) else pd.Series(obj)


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("name", sorted(PIPELINES))
def test_values_and_fingerprints_equal_one_machine(csv_path, client, scheduler, flavour, name):
    out, plain, tracker = _on_dask(csv_path, flavour, name, scheduler, client)
    expected, _ = _one_machine(csv_path, flavour, name)
    out, plain, expected = (_normalised(o, name) for o in (out, plain, expected))

    classes = (DAGTrackedDataFrame, DAGTrackedSeries) if flavour == "dag" else (TrackedDataFrame, TrackedSeries)
    assert isinstance(out, classes)
    assert out._tracker is tracker, "compute() must hand back the client's own tracker"
    if isinstance(out, pd.DataFrame):
        pd.testing.assert_frame_equal(_plain(out), _plain(plain))
    else:
        pd.testing.assert_series_equal(_plain(out), _plain(plain))
    got, want = _columns(out), _columns(expected)
    assert got.keys() == want.keys()
    for column in want:
        np.testing.assert_array_equal(got[column], want[column], err_msg=f"{name}: column {column!r}")
        for fp in np.unique(got[column]):
            assert tracker.decode(int(fp)) == expected._tracker.decode(int(fp))


# --------------------------------------------------------------------------- travelling trackers


def test_dense_signature_made_on_a_worker_decodes_exactly_on_the_client(csv_path, client):
    tracker = ProvenanceTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex"])
    # Many registered pairs: a signature the client never saw would decode
    # to every pair whose bits it holds, far more than the five behind it.
    for i in range(300):
        tracker.register("noise", f"c{i}")
    dense = tracker._dense.copy()
    out = client.compute(PIPELINES["dense"](frame, None)).result()
    assert out._tracker is tracker
    fps = np.unique(corvane.fingerprints(out))
    assert all(int(f) >> 30 == 3 for f in fps)
    assert not set(dense) & {int(f) & ((1 << 26) - 1) for f in fps}, "the signature must be a worker's"
    names = {("applicants", c) for c in ("income", "debt", "age", "score", "region")}
    for f in fps:
        assert set(tracker.explain(int(f))) == names


def test_token_resolves_home_and_shares_one_copy_elsewhere(tmp_path):
    tracker = travelling(ProvenanceTracker())
    frame = wrap_dataframe(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), tracker, "t")
    blob = pickle.dumps([frame, frame["a"] + frame["b"]])
    back, summed = pickle.loads(blob)
    assert back._tracker is tracker and summed._tracker is tracker
    (tmp_path / "blob").write_bytes(blob)
    script = textwrap.dedent(f"""
        import pickle
        a, b = pickle.loads(open({str(tmp_path / "blob")!r}, 'rb').read())
        c, _ = pickle.loads(open({str(tmp_path / "blob")!r}, 'rb').read())
        t = a._tracker
        assert t is b._tracker is c._tracker, "one copy per tracker and process"
        assert t._id_to_name == {{0: ('t', 'a'), 1: ('t', 'b')}}
        for i in range(2, 8):
            t.register('t', 'x%d' % i)
        fp = t.encode(set(range(8)))
        open({str(tmp_path / "back")!r}, 'wb').write(pickle.dumps((t, fp)))
    """)
    subprocess.run([sys.executable, "-c", script], check=True, env=_env())
    home, fp = pickle.loads((tmp_path / "back").read_bytes())
    assert home is tracker
    assert tracker.get_name(7) == ("t", "x7")
    assert tracker.decode(fp) == set(range(8))


def test_conflicting_registrations_are_refused():
    tracker = ProvenanceTracker()
    tracker.register("t", "a")
    with pytest.raises(ValueError, match="pair id 0"):
        merge_into(tracker, [("t", "b", False)], [])
    merge_into(tracker, [("t", "a", True), ("t", "c", False)], [])
    assert tracker.is_protected("t", "a") and tracker.get_id("t", "c") == 1


def test_untravelled_trackers_pickle_as_before():
    dag = DAGTracker()
    wrap_dataframe_dag(pd.DataFrame({"a": [1.0]}), dag, "t")
    copy = pickle.loads(pickle.dumps(dag))
    # a detached copy, carrying the node log; an enrolled tracker travels as a token without it
    assert copy is not dag and copy._id_to_name == dag._id_to_name and list(copy._nodes) == list(dag._nodes)
    assert "_node_log" not in travelling(DAGTracker()).__reduce__()[1][3][1][1]


PACK_ROWS = 5000


def _packing_cases():
    rng = np.random.default_rng(3)
    n = PACK_ROWS
    return {
        "constant": np.full(n, 0xA8000000, np.uint32),
        "one byte": (rng.integers(0, 256, n).astype(np.uint32) << 8) | 0x20030000,
        "two bytes apart": (rng.integers(0, 2, n).astype(np.uint32) << 20)
        | (rng.integers(0, 2, n).astype(np.uint32) << 9),
        "fixed bits beside varying ones": np.tile(np.array([5, 7], np.uint32), n // 2) | 0x80000000,
        "every bit": rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32),
        "node ids": np.arange(n, dtype=np.int64) + (3 << 40),
        "node ids, strided": (np.arange(2 * n, dtype=np.int64) // 2 + (5 << 33))[::2],
        "node ids, one step missing": np.delete(np.arange(n + 1, dtype=np.int64), n // 2) + (3 << 40),
        "node ids, last row off": np.append(np.arange(n - 1, dtype=np.int64), n + 5),
        "one node on every row": np.broadcast_to(np.int64(7 << 33), n),
        "node ids, some missing": np.where(rng.random(n) < 0.1, -1, np.arange(n, dtype=np.int64)),
        "strided": np.repeat(np.arange(n // 2, dtype=np.uint32), 2)[::2],
        "short": np.arange(5, dtype=np.uint32),
        # Stacked partitions' ids: each rises through its own namespace, in
        # no order of namespaces (jumps up and down, across the sign bit too).
        "partitions stacked": _stacked_ids(lambda base, k: base + np.arange(k)),
        "partitions stacked, reversed": _stacked_ids(lambda base, k: base + np.arange(k))[::-1].copy(),
        "group members of partitions": _stacked_ids(lambda base, k: base + np.cumsum(rng.integers(1, 700, k))),
        "partitions stacked, shuffled": rng.permutation(_stacked_ids(lambda base, k: base + np.arange(k))),
        # Too many stretches to keep apart: they go as steps.
        "stretches of 20 rows": np.arange(n, dtype=np.int64) + (np.arange(n) // 20) * 100,
        "consecutive across the sign bit": (np.arange(n, dtype=np.uint64) + np.uint64(2**63 - 7)).view(np.int64),
    }


def _stacked_ids(ids_of):
    bases = [(2**31 - 1) << 32, 5 << 32, 1 << 62, 9 << 32]
    parts = [ids_of(base, k) for base, k in zip(bases, (1200, 1300, 1250, 1250))]
    return np.concatenate(parts).astype(np.int64)


def _pickled_out_of_band(obj):
    # As the distributed scheduler sends it: protocol 5, every buffer that can
    # travel apart does, each received into a buffer of its own.
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=[bytearray(b.raw()) for b in buffers])


# Bytes a row each case may take in its pickle at most (beyond a fixed header).
PACKED_ROW_BYTES = {
    "constant": 0,
    "one byte": 1,
    "node ids": 0,
    "node ids, strided": 0,
    "node ids, one step missing": 2,
    "one node on every row": 0,
    "partitions stacked": 0,
    "stretches of 20 rows": 2,
    "consecutive across the sign bit": 0,
    "partitions stacked, reversed": 1,
    "group members of partitions": 2,
}


@pytest.mark.parametrize("transport", ["in band", "out of band"])
@pytest.mark.parametrize("name", sorted(_packing_cases()))
def test_packed_arrays_come_back_exactly(name, transport):
    from corvane import _packing

    values = _packing_cases()[name]
    packed = _packing.pack(values)
    back = pickle.loads(pickle.dumps(packed)) if transport == "in band" else _pickled_out_of_band(packed)
    assert back.dtype == values.dtype and back.flags.writeable and back.flags.c_contiguous
    np.testing.assert_array_equal(back, values)
    # Never larger than the array itself (plus a fixed header).
    size = len(pickle.dumps(_packing.pack(values)))
    assert size <= min(values.nbytes, PACKED_ROW_BYTES.get(name, values.itemsize) * len(values)) + 300


@pytest.mark.parametrize(
    "rebuild, args",
    [
        ("_from_pieces", ("<i8", 10, np.array([0, 12]), np.array([5, 9]))),  # a stretch past the end
        ("_from_pieces", ("<i8", 10, np.array([1, 4]), np.array([5, 9]))),  # nothing for row 0
        ("_from_pieces", ("<i8", 10, np.array([0, 4, 4]), np.array([5, 9, 1]))),  # two stretches at one row
        ("_from_pieces", ("<i8", 10, np.array([0, 4]), np.array([5]))),  # a first value missing
        ("_from_deltas", ("<u8", 4, 1, np.ones(4, np.uint8), [9, 2], 0)),  # a jump past the end
        ("_from_deltas", ("<u8", 4, 1, np.ones(4, np.uint8), [3, 1, 2, 2], 0)),  # jumps out of order
        ("_from_deltas", ("<u8", 4, 1, np.ones(4, np.uint8), [1, 2, 3], 0)),  # a jump without its step
        ("_from_deltas", ("<u8", 4, 1, np.ones(3, np.uint8), [], 0)),  # a step short
        ("_from_deltas", ("<u8", 4, 1, np.ones(4, np.int8), [], 0)),  # signed steps
        ("_from_deltas", ("<u8", 4, 1, [1, 1, 1, 1], [], 0)),  # steps that are not an array
    ],
)
def test_torn_packed_arrays_are_refused(rebuild, args):
    # A pickle whose stretches or jumps do not describe n rows is refused,
    # never decoded into rows it does not hold.
    from corvane import _packing

    with pytest.raises(ValueError):
        getattr(_packing, rebuild)(*args)


def _run_positions():
    rng = np.random.default_rng(9)
    n = PACK_ROWS
    kept = np.flatnonzero(rng.random(2 * n) < 0.5)
    return {
        "kept rows": kept,
        "reordered": rng.permutation(n),
        "some missing": np.where(rng.random(n) < 0.1, -1, np.arange(n)),
        "wide steps": np.arange(n) * 300,
        "short": np.array([4, 2, 9]),
    }


@pytest.mark.parametrize("name", sorted(_run_positions()))
def test_node_id_runs_pickle_as_runs(name):
    # A filtered, sorted or merged result's node ids are one run over the rows
    # it kept: they come back as the same ids, a filter's in a byte a row.
    from corvane import _packing
    from corvane.utilities import orvex32_dag

    rows = _run_positions()[name].astype(np.int64)
    run = orvex32_dag._node_run(7 << 33, len(rows), False, rows.copy())
    want = np.where(rows < 0, -1, rows + (7 << 33))
    blob = pickle.dumps(_packing.pack(run))
    back = pickle.loads(blob)
    np.testing.assert_array_equal(np.asarray(back), want)
    np.testing.assert_array_equal(np.asarray(pickle.loads(pickle.dumps(_packing.pack(back)))), want)
    if name == "kept rows":
        assert len(blob) <= len(rows) + 300


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("shape", ["source", "derived", "filtered", "column"])
def test_pickled_partitions_carry_their_rows_compactly(flavour, shape):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"income": rng.uniform(1000, 9000, PACK_ROWS), "age": rng.integers(18, 80, PACK_ROWS)})
    frame = _wrap_one(flavour, df, travelling(_new_tracker(flavour)), "t", protected=["age"])
    derived = frame.assign(ratio=frame["income"] / frame["age"], level=frame["income"] - frame["age"])[
        ["ratio", "level", "age"]
    ]
    obj = {"source": frame, "derived": derived, "filtered": derived[derived["age"] > 30], "column": derived["ratio"]}[
        shape
    ]
    plain = pickle.dumps(_plain(obj))
    blob = pickle.dumps(obj)
    back = pickle.loads(blob)
    assert type(back) is type(obj) and back._tracker is obj._tracker
    assert pickle.dumps(_plain(back)) == plain
    per_row = [corvane.fingerprints] + ([corvane.node_ids] if flavour == "dag" else [])
    for arrays in per_row:
        got, want = arrays(back), arrays(obj)
        if not isinstance(want, dict):
            got, want = {None: got}, {None: want}
        assert list(got) == list(want)
        for column in want:
            assert got[column].dtype == want[column].dtype
            np.testing.assert_array_equal(got[column], want[column])
    # A row's fingerprint differs from its column's first in the entity bits
    # at most: a byte a row, not four (dropped columns included), beside the
    # tracker's token. A DAG result's node ids are runs (consecutive ids, or
    # one node on every row): nothing a row, but for the positions of the
    # rows a filter kept, written once for all columns in a byte a row.
    columns = len(getattr(obj, "_col_prov", None) or {None: 0})
    positions = 1 if flavour == "dag" and shape == "filtered" else 0
    if positions and int(pd.__version__.split(".")[0]) < 3:
        # Measured at 6.3 bytes a row on pandas 2 (5 on pandas 3): the bound
        # allows the positions a second time there.
        positions = 2
    # The rows' source-row identity: a filter's kept rows, a byte a row.
    identity = 1 if shape == "filtered" else 0
    assert len(blob) - len(plain) <= (columns + positions + identity) * len(obj) + 2000
    if flavour == "dag":
        # The unpickled ids are arrays of their own that keep what is written into them.
        def first_ids(o):
            return next(iter(o._col_nodes.values())) if shape != "column" else o._node_ids

        first_ids(back)[0] = -3
        assert first_ids(back)[0] == -3 and first_ids(obj)[0] != -3


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("shape", ["source", "filtered", "column", "empty"])
def test_dask_weighs_tracked_objects_as_their_data_plus_per_row_arrays(flavour, shape):
    # Dask weighs every result it holds or moves; the weight is the plain
    # object's plus the fingerprint (and node-id) arrays actually held.
    from dask.sizeof import sizeof

    rng = np.random.default_rng(2)
    df = pd.DataFrame({"income": rng.uniform(1, 9, PACK_ROWS), "region": rng.choice(["n", "s"], PACK_ROWS)})
    frame = _wrap_one(flavour, df, _new_tracker(flavour), "t")
    obj = {
        "source": frame,
        "filtered": frame[frame["income"] > 3],
        "column": (frame["income"] * 2)[frame["income"] > 3],
        "empty": frame.iloc[:0],
    }[shape]
    plain = sizeof(_plain(obj))
    per_row = len(obj) * (4 + (8 if flavour == "dag" else 0)) * (obj.shape[1] if obj.ndim == 2 else 1)
    assert plain <= sizeof(obj) <= plain + per_row + 64


def _env():
    import os

    env = dict(os.environ)
    src = str(__import__("pathlib").Path(corvane.__file__).parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([src, env.get("PYTHONPATH", "")])
    return env


@pytest.mark.parametrize("dask_first", [True, False])
def test_a_process_that_never_imports_corvane_dask_dispatches_tracked_classes(tmp_path, dask_first):
    frame = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0]}), DAGTracker(), "t")
    (tmp_path / "blob").write_bytes(pickle.dumps(frame))
    script = textwrap.dedent(f"""
        import pickle, sys
        if {dask_first}:
            from dask.dataframe.dispatch import concat_dispatch
        part = pickle.loads(open({str(tmp_path / "blob")!r}, 'rb').read())
        from dask.dataframe.dispatch import concat_dispatch, make_meta_dispatch
        assert 'corvane.dask' not in sys.modules
        out = concat_dispatch.dispatch(type(part))([part, part])
        assert type(out).__name__ == 'DAGTrackedDataFrame' and len(out._col_prov['a']) == 4
        assert type(make_meta_dispatch(part)).__name__ == 'DAGTrackedDataFrame'
    """)
    subprocess.run([sys.executable, "-c", script], check=True, env=_env())


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
def test_map_partitions_meta_is_tracked_and_logs_nothing(csv_path, flavour):
    tracker = _new_tracker(flavour)
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants")
    nodes = len(tracker._nodes) if flavour == "dag" else 0
    mapped = frame.map_partitions(lambda p: p.assign(twice=p["income"] * 2))
    assert type(mapped._meta) is (DAGTrackedDataFrame if flavour == "dag" else TrackedDataFrame)
    if flavour == "dag":
        assert len(tracker._nodes) == nodes
    out = mapped.compute(scheduler="threads")
    whole = _wrap_one(flavour, pd.read_csv(csv_path), _new_tracker(flavour), "applicants")
    np.testing.assert_array_equal(corvane.fingerprints(out)["twice"], corvane.fingerprints(whole["income"] * 2))


def test_wrap_rejects_bad_input(csv_path):
    ddf = _read(csv_path)
    with pytest.raises(TypeError, match="dask DataFrame"):
        wrap_dask_dataframe(pd.read_csv(csv_path), ProvenanceTracker(), "t")
    with pytest.raises(ValueError, match="not in the frame"):
        wrap_dask_dataframe(ddf, ProvenanceTracker(), "t", protected=["nope"])
    with pytest.raises(TypeError, match="protected="):
        wrap_dask_dataframe(ddf, ProvenanceTracker(), "t", protected="sex")


# --------------------------------------------------------------------------- DAG mode across workers


def _shape(dag, node_id):
    """A lineage as a tree of (type, operation, table, column, inputs): the
    same whatever ids the nodes got."""
    node = dag.nodes[node_id]
    return (node.node_type.name, node.operation, node.table, node.column, tuple(_shape(dag, i) for i in node.inputs))


def _lineage_of_first_rows(part):

    rows = []
    for position in range(min(3, len(part))):
        dag = get_dag_for_series(part["proxy"], position)
        rows.append((int(corvane.node_ids(part["proxy"])[position]), _shape(dag, dag.root_id)))
    return pd.Series([rows])


def test_lineage_from_two_workers_equals_one_machine_up_to_namespacing(csv_path, client):
    from corvane.dask import NAMESPACE_SHIFT

    tracker = DAGTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
    result = PIPELINES["rowwise"](frame, None)
    # Lineage is asked where the nodes were logged: in the task that made them.
    per_partition = client.compute(result.map_partitions(_lineage_of_first_rows, meta=(None, object))).result()
    lengths = _read(csv_path).map_partitions(len).compute()
    offsets = np.concatenate([[0], np.cumsum(lengths)])

    whole, _ = _one_machine(csv_path, "dag", "rowwise")
    workers, namespaces = set(), set()
    for number, rows in enumerate(per_partition):
        for position, (node_id, shape) in enumerate(rows):
            assert node_id >> NAMESPACE_SHIFT >= 1, "a task's ids never name a client node"
            namespaces.add(node_id >> NAMESPACE_SHIFT)
            dag = get_dag_for_series(whole["proxy"], int(offsets[number]) + position)
            assert shape == _shape(dag, dag.root_id)
            workers.add(number)
    assert len(workers) == len(lengths)
    assert len(namespaces) == len(lengths), "every partition's task logs under a namespace of its own"

    # Back on the client, the worker-made nodes are merged into the client's
    # log under their own ids: the lineage of any result row is answered there.
    out = client.compute(result).result()
    ids = corvane.node_ids(out["proxy"])
    assert (ids >> NAMESPACE_SHIFT >= 1).all()
    for row in (0, int(offsets[1]) + 1, len(out) - 1):
        got = get_dag_for_series(out["proxy"], row)
        want = get_dag_for_series(whole["proxy"], row)
        assert _shape(got, got.root_id) == _shape(want, want.root_id)
        assert got.has_protected and {n.column for n in got.source_nodes} == {"age", "score"}


_THIRD_PROCESS = """
import pickle, sys
from corvane import get_dag_for_series
def shape(dag, i):
    n = dag.nodes[i]
    return (n.node_type.name, n.operation, n.table, n.column, tuple(shape(dag, j) for j in n.inputs))
part = pickle.load(sys.stdin.buffer)
dag = get_dag_for_series(part["proxy"], 1)
print(repr(shape(dag, dag.root_id)))
"""


def test_a_task_copy_read_in_a_third_process_answers_its_lineage(csv_path, client, tmp_path):
    # A partition pickled on a worker and read in a process that is neither
    # the worker nor the client: its task copy takes its nodes in when the
    # lineage is asked, not when it is unpickled.
    frame = wrap_dask_dataframe(_read(csv_path), DAGTracker(), "applicants", protected=["sex", "age"])
    result = PIPELINES["rowwise"](frame, None).persist()
    part = client.compute(result.to_delayed()[1])
    blob = client.submit(pickle.dumps, part).result()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    answer = subprocess.run(
        [sys.executable, "-c", _THIRD_PROCESS], input=blob, capture_output=True, timeout=120, env=env, check=True
    )
    whole, _ = _one_machine(csv_path, "dag", "rowwise")
    lengths = _read(csv_path).map_partitions(len).compute()
    want = get_dag_for_series(whole["proxy"], int(lengths.iloc[0]) + 1)
    assert answer.stdout.decode().strip() == repr(_shape(want, want.root_id))


# Outputs of one wrapped frame, built from shared steps: computed one by one
# or together, each step's nodes are logged once, as on one machine.
def _outputs(f):
    product = f["income"] * f["debt"]
    proxy = f["age"] * 2 + f["score"]
    return {
        "product": product,
        "difference": f["income"] - f["debt"],
        "proxy": proxy,
        "product+proxy": product + proxy,
        "ratio": f["debt"] / f["income"],
    }


def _non_source_nodes(tracker):
    return sum(1 for node in tracker._nodes.values() if node.node_type.name != "SOURCE")


def _assert_lineage_as_on_one_machine(out, expected, rows=(0, 1, 777, -1)):

    for row in rows:
        row = row % len(out)
        got, want = get_dag_for_series(out, row), get_dag_for_series(expected, row)
        assert got is not None and got.root_id in got.nodes, f"row {row}: no lineage"
        assert _shape(got, got.root_id) == _shape(want, want.root_id), f"row {row}"


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
@pytest.mark.parametrize("how", ["one by one", "together", "one by one, twice"])
def test_outputs_of_one_pipeline_log_what_one_machine_logs(csv_path, client, scheduler, how):
    tracker = DAGTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
    whole_tracker = DAGTracker()
    whole = _outputs(_wrap_one("dag", pd.read_csv(csv_path), whole_tracker, "applicants", protected=["sex", "age"]))
    # Room for one machine's nodes and little more: logging any step once per
    # compute would evict the first results' lineage.
    tracker._max_nodes = _non_source_nodes(whole_tracker) + 200
    outputs = _outputs(frame)
    names = list(outputs)
    if how == "together":
        computed = (
            dask_compute(*outputs.values(), scheduler="threads")
            if scheduler == "threads"
            else client.compute(list(outputs.values()), sync=True)
        )
        results = dict(zip(names, computed))
    else:
        results = {}
        for _ in range(2 if how.endswith("twice") else 1):
            for name in names:
                results[name] = _computed(outputs[name], scheduler, client)
    assert len(tracker._nodes) == len(whole_tracker._nodes)
    assert _non_source_nodes(tracker) == _non_source_nodes(whole_tracker)
    assert set(tracker._source_nodes) == set(whole_tracker._source_nodes)
    for name in names:  # the first result's lineage too
        np.testing.assert_array_equal(results[name].to_numpy(), whole[name].to_numpy())
        _assert_lineage_as_on_one_machine(results[name], whole[name])


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
def test_later_computes_of_one_frame_never_reuse_ids(csv_path, client, scheduler):
    """Every compute() of results of one wrapped frame runs the wrap again:
    its nodes keep their ids, and a later step's nodes never take the ids of
    an earlier compute's other step."""
    tracker = DAGTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
    whole = _wrap_one("dag", pd.read_csv(csv_path), DAGTracker(), "applicants", protected=["sex", "age"])
    steps = {
        "mul": lambda f: f["income"] * f["debt"],
        "sub": lambda f: f["income"] - f["debt"],
        "grouped": lambda f: f.assign(shifted=f["score"] + 1).groupby("region")["shifted"].sum(),
    }
    seen = {}
    for name in ["mul", "sub", "grouped", "mul"]:
        out = _computed(steps[name](frame), scheduler, client)
        expected = steps[name](whole)
        if name == "grouped":
            out, expected = out.sort_index(), expected.sort_index()
        _assert_lineage_as_on_one_machine(out, expected, rows=(0, 1, -1))
        for node_id in np.unique(corvane.node_ids(out)):
            assert seen.setdefault(int(node_id), name) == name, f"id {node_id} of {seen[int(node_id)]} reissued"


def test_namespaces_of_two_keys_never_merge():
    from corvane import _dask_state

    tracker = travelling(DAGTracker())
    one = _dask_state.new_task_copy(tracker, ("mul-1", 0))
    other = _dask_state.new_task_copy(tracker, ("sub-1", 0))
    assert one._next_node_id >> NAMESPACE_SHIFT != other._next_node_id >> NAMESPACE_SHIFT
    other._travel_ns = one._travel_ns  # as if both keys hashed alike
    for copy in (one, other):
        copy._next_node_id = copy._travel_ns << NAMESPACE_SHIFT
        copy.log_unary("step", copy.create_source_node("t", "x", 1), 1)
    with _dask_state.ABSORB_LOCK:
        _dask_state.absorb(tracker, one)
        with pytest.raises(ValueError, match="one node-id namespace"):
            _dask_state.absorb(tracker, other)
    assert tracker._nodes[one._travel_ns << NAMESPACE_SHIFT].table == "t"


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
@pytest.mark.parametrize("move", ["shuffle", "set_index", "sort_values"])
def test_rows_moved_across_partitions_keep_their_fingerprints(csv_path, client, scheduler, move):
    tracker = ProvenanceTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex"])
    moved = {
        "shuffle": lambda f: f.shuffle("region"),
        "set_index": lambda f: f.set_index("region"),
        "sort_values": lambda f: f.sort_values("income"),
    }[move](frame)
    out = moved.compute(scheduler="threads") if scheduler == "threads" else client.compute(moved).result()
    assert isinstance(out, TrackedDataFrame) and out._tracker is tracker
    whole = wrap_dataframe(pd.read_csv(csv_path), ProvenanceTracker(), "applicants", protected=["sex"])
    # A row keeps its own fingerprint wherever the shuffle puts it: matched by
    # the row's values, every column's fingerprint is the one-machine one.
    key = ["income", "debt", "score"]
    got = pd.DataFrame(out).reset_index(drop=move != "set_index").reset_index(drop=True)
    for column in ("income", "sex"):
        got[f"fp_{column}"] = corvane.fingerprints(out)[column]
    want = pd.DataFrame(whole).assign(**{f"fp_{c}": corvane.fingerprints(whole)[c] for c in ("income", "sex")})
    joined = got.merge(want, on=key, suffixes=("", "_one"))
    assert len(joined) == len(whole)
    for column in ("income", "sex"):
        np.testing.assert_array_equal(joined[f"fp_{column}"], joined[f"fp_{column}_one"])
    assert ((joined["fp_sex"].to_numpy() >> 29) & 1).all()


# --------------------------------------------------------------------------- workers persisting one run


@pytest.fixture(params=["sqlite", "service-sqlite", "service-postgresql"])
def run_store(request, tmp_path):
    """(a picklable storage factory, a reader of what was stored), per
    back-end: a SQLite file written by the workers themselves, or the
    reference service on a SQLite file or on PostgreSQL (a team's set-up)."""
    import functools

    from corvane.utilities.persistence import SQLiteStorage
    from corvane.utilities.persistence.hosted import HostedStorage

    if request.param == "sqlite":
        path = str(tmp_path / "runs.db")
        reader = SQLiteStorage(path)
        reader.connect()
        yield functools.partial(SQLiteStorage, path), reader
        reader.disconnect()
    else:
        from support.service import ReferenceService

        if request.param == "service-postgresql":
            db = request.getfixturevalue("postgres_url")
        else:
            db = tmp_path / "reference-service.db"
        service = ReferenceService(db)
        try:
            yield functools.partial(HostedStorage, service.base_url, service.api_key), service.storage
        finally:
            service.stop()


def _stored(storage, pipeline_id):
    nodes = {
        (n["fingerprint"], n["node_type"], n["operation"], n["table_name"], n["column_name"])
        for n in storage.get_nodes(pipeline_id)
    }
    edges = {
        (e["parent_fingerprint"], e["child_fingerprint"], e["input_position"])
        for e in storage.get_edges(pipeline_id)["resolved"]
    }
    return nodes, edges


def _stored_lineage(edges, fingerprint):
    parents = {}
    for parent, child, position in edges:
        parents.setdefault(child, set()).add((parent, position))
    seen, todo = set(), [fingerprint]
    while todo:
        fp = todo.pop()
        for parent, position in parents.get(fp, ()):
            seen.add((parent, fp, position))
            todo.append(parent)
    return seen


def test_two_workers_persist_one_run_equal_to_one_machine(csv_path, client, run_store):
    from corvane.dask import persist_partitions

    factory, reader = run_store
    tracker = DAGTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
    result = PIPELINES["rowwise"](frame, None)
    # The module's client is the default scheduler: each partition's task
    # writes from its worker process.
    pipeline_id = persist_partitions(result, factory, pipeline_name="scoring")

    whole, one_tracker = _one_machine(csv_path, "dag", "rowwise")
    one_id = one_tracker.persist_to_storage(reader)
    got_nodes, got_edges = _stored(reader, pipeline_id)
    want_nodes, want_edges = _stored(reader, one_id)
    # Only what the pipeline logged: the one-machine tracker also holds the
    # small table's sources, which this pipeline never reads.
    assert got_nodes <= want_nodes and got_edges == want_edges
    assert {n for n in want_nodes if n[1] != "SOURCE"} <= got_nodes
    fp = int(corvane.fingerprints(whole["proxy"])[5])
    assert _stored_lineage(got_edges, fp) == _stored_lineage(want_edges, fp) != set()
    assert reader.get_pipeline(pipeline_id)["status"] == "completed"


# Pipelines whose stored run must be one machine's exactly. Dask's optimiser
# would prune the merge to the grouped columns and the assignment to the
# selected one, and its per-partition group steps would log group nodes of
# their own.
PERSISTED = {
    "merge-groupby": lambda f, small, keyed: f.merge(small, on="region").groupby("region")[["income", "rate"]].sum(),
    "merge-groupby-split-out": lambda f, small, keyed: (
        f.merge(small, on="region")
        .groupby("sex")["rate"]
        .sum(**({"split_out": 2} if isinstance(f, dd.DataFrame) else {}))
    ),  # pandas has one output partition only
    # two partitioned frames: a hash join, both sides shuffled, the right
    # side with a column its own partitions derived
    "partitioned-merge-groupby": lambda f, small, keyed: (
        f.assign(k=f["region"] * 7 + f["age"] % 3)
        .merge(keyed.assign(rate=keyed["rate"] + keyed["k"]), on="k")
        .groupby("region")["rate"]
        .sum()
    ),
    # a broadcast table with a column derived after it was broadcast
    "derived-small-merge": lambda f, small, keyed: f.merge(
        small.assign(rate=small["rate"] * small["region"]), on="region"
    )[["income", "rate"]],
    "assign-selected": lambda f, small, keyed: f.assign(ratio=f["debt"] / f["income"], proxy=f["age"] * 2 + f["score"])[
        ["proxy"]
    ],
}
KEYED = pd.DataFrame({"k": np.arange(40), "rate": np.linspace(0.0, 1.0, 40)})


def _stored_run(storage, pipeline_id):
    """A stored run up to ids: nodes by fingerprint with what they are, and
    edges between fingerprints."""
    nodes = {
        (
            n["fingerprint"],
            n["node_type"],
            n["operation"],
            n["table_name"],
            n["column_name"],
            n["pair_id"],
            bool(n["is_protected"]),
        )
        for n in storage.get_nodes(pipeline_id)
    }
    _, edges = _stored(storage, pipeline_id)
    return nodes, edges


def _aggregate_nodes(tracker):
    return sum(1 for i in tracker._nodes if tracker._nodes[i].node_type.name == "AGGREGATE")


class _PerCallDAGTracker(DAGTracker):
    """Overrides one method: every operation takes the per-call path."""

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)


# The per-call path on the threaded scheduler: a worker process could not
# import this test module's tracker class.
@pytest.mark.parametrize(
    ("scheduler", "tracker_cls"),
    [("threads", DAGTracker), ("distributed", DAGTracker), ("threads", _PerCallDAGTracker)],
    ids=["threads", "distributed", "threads-per-call"],
)
@pytest.mark.parametrize("name", sorted(PERSISTED))
def test_persisted_run_equals_one_machine_s(csv_path, client, tmp_path, scheduler, tracker_cls, name):
    import functools

    import dask

    from corvane.dask import persist_partitions
    from corvane.utilities.persistence import SQLiteStorage

    def on_dask():
        tracker = tracker_cls()
        frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
        small = wrap_dataframe_dag(REGIONS, tracker, "regions")
        keyed = wrap_dask_dataframe(dd.from_pandas(KEYED, npartitions=3), tracker, "keyed")
        return PERSISTED[name](frame, dd.from_pandas(small, npartitions=1), keyed), tracker

    # Each run computed once: what a second compute of one collection logs
    # is not this test's question.
    result, tracker = on_dask()
    one_tracker = DAGTracker()
    whole = wrap_dataframe_dag(pd.read_csv(csv_path), one_tracker, "applicants", protected=["sex", "age"])
    expected = PERSISTED[name](
        whole, wrap_dataframe_dag(REGIONS, one_tracker, "regions"), wrap_dataframe_dag(KEYED, one_tracker, "keyed")
    )

    out = _computed(result, scheduler, client)
    plain = PERSISTED[name](
        _read(csv_path), dd.from_pandas(REGIONS, npartitions=1), dd.from_pandas(KEYED, npartitions=3)
    ).compute(scheduler="threads")
    grouped = name not in ("assign-selected", "derived-small-merge")
    if grouped:
        out, expected, plain = out.sort_index(), expected.sort_index(), plain.sort_index()
    pd.testing.assert_frame_equal(pd.DataFrame(_plain(out)), pd.DataFrame(_plain(plain)))
    got, want = _columns(out), _columns(expected)
    for column in want:
        np.testing.assert_array_equal(got[column], want[column], err_msg=f"{name}: column {column!r}")
    # One group node per group and column, none per partition.
    assert _aggregate_nodes(tracker) == _aggregate_nodes(one_tracker)
    if grouped:
        label = "rate"
        for row in range(len(out)):
            lineage = get_dag_for_series(_column(out, label), row)
            one = get_dag_for_series(_column(expected, label), row)
            sources = [(n.table, n.column) for n in lineage.source_nodes]
            assert len(sources) == len(set(sources)), "each source node once, not once per partition"
            assert set(sources) == {(n.table, n.column) for n in one.source_nodes}
            assert all(n.node_id < 1 << 32 for n in lineage.source_nodes), "the client's own source nodes"

    path = str(tmp_path / f"{scheduler}.db")
    reader = SQLiteStorage(path)
    reader.connect()
    try:
        with dask.config.set(scheduler="threads") if scheduler == "threads" else contextlib.nullcontext():
            pipeline_id = persist_partitions(on_dask()[0], functools.partial(SQLiteStorage, path))
        one_id = one_tracker.persist_to_storage(reader)
        got_nodes, got_edges = _stored_run(reader, pipeline_id)
        want_nodes, want_edges = _stored_run(reader, one_id)
    finally:
        reader.disconnect()
    assert got_nodes == want_nodes, (sorted(want_nodes - got_nodes)[:5], sorted(got_nodes - want_nodes)[:5])
    assert got_edges == want_edges, (len(want_edges - got_edges), len(got_edges - want_edges))


def _namespaces_of_sums(part, a, b):
    from corvane.dask import NAMESPACE_SHIFT

    return pd.Series([sorted({int(i) >> NAMESPACE_SHIFT for i in corvane.node_ids(part[a] + part[b])})])


def test_frames_wrapped_with_one_tracker_log_in_namespaces_of_their_own(csv_path, client):
    """Both sides of a merge may have their partition 0 wrapped in another
    worker process: the ids logged there must never meet."""
    tracker = DAGTracker()
    left = wrap_dask_dataframe(_read(csv_path), tracker, "applicants")
    right = wrap_dask_dataframe(dd.from_pandas(KEYED, npartitions=3), tracker, "keyed")
    got = [
        [
            ns
            for part in client.compute(f.map_partitions(_namespaces_of_sums, a, b, meta=(None, object))).result()
            for ns in part
        ]
        for f, a, b in ((left, "income", "debt"), (right, "k", "rate"))
    ]
    flat = [ns for side in got for ns in side]
    assert len(got[0]) == left.npartitions and len(got[1]) == 3
    assert len(set(flat)) == len(flat) and min(flat) >= 1, "every task logs in a namespace of its own"


def _column(obj, label):
    return obj if isinstance(obj, pd.Series) else obj[label]


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("key", ["age", "sex"])
def test_set_index_keeps_the_key_in_the_frame_s_provenance(csv_path, client, scheduler, flavour, key):
    """Dask's shuffled set_index relabels the columns after setting the
    index; the key column stays in the frame's provenance, which a row-wise
    reduction after a selection folds in, as on one machine: with the key
    the only protected column, every row is tainted through it."""
    tracker = _new_tracker(flavour)
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=[key])
    indexed = frame.set_index(key)
    whole = _wrap_one(flavour, pd.read_csv(csv_path), _new_tracker(flavour), "applicants", protected=[key])
    assert list(corvane.fingerprints(_computed(indexed, scheduler, client))) == list(
        corvane.fingerprints(whole.set_index(key))
    )

    out = _computed(indexed[["income", "debt"]].sum(axis=1), scheduler, client)
    expected = whole.set_index(key)[["income", "debt"]].sum(axis=1)
    pd.testing.assert_series_equal(
        _plain(out).sort_values(ignore_index=True), _plain(expected).sort_values(ignore_index=True), check_names=False
    )
    # Rows come back in key order: each row's fingerprint is one machine's.
    got, want = np.sort(corvane.fingerprints(out)), np.sort(corvane.fingerprints(expected))
    np.testing.assert_array_equal(got, want)
    assert all(tracker.is_tainted(int(fp)) for fp in np.unique(got))


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
def test_categorical_partitions_concatenate_with_their_provenance(csv_path, flavour):
    # read_csv gives every partition its own categories: Dask unites them
    # outside pandas' concat, and the rows must keep fingerprints and nodes.
    tracker = _new_tracker(flavour)
    ddf = dd.read_csv(csv_path, blocksize=12_000, dtype={"sex": "category"})
    out = wrap_dask_dataframe(ddf, tracker, "applicants", protected=["sex"]).compute(scheduler="threads")
    whole = _wrap_one(
        flavour,
        pd.read_csv(csv_path, dtype={"sex": "category"}),
        _new_tracker(flavour),
        "applicants",
        protected=["sex"],
    )
    assert out["sex"].dtype == "category"
    pd.testing.assert_series_equal(out["sex"].astype(str), whole["sex"].astype(str), check_index=False)
    np.testing.assert_array_equal(corvane.fingerprints(out)["sex"], corvane.fingerprints(whole)["sex"])
    if flavour == "dag":
        assert (corvane.node_ids(out)["sex"] >= 0).all()


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
def test_merge_of_two_partitioned_frames_matches_one_machine(client, scheduler):
    rng = np.random.default_rng(3)
    left = pd.DataFrame({"k": np.arange(400), "a": rng.uniform(0, 1, 400), "sex": rng.integers(0, 2, 400)})
    right = pd.DataFrame({"k": np.arange(0, 800, 2)[::-1], "b": rng.uniform(0, 1, 400)})
    tracker = ProvenanceTracker()
    merged = wrap_dask_dataframe(dd.from_pandas(left, npartitions=4), tracker, "left", protected=["sex"]).merge(
        wrap_dask_dataframe(dd.from_pandas(right, npartitions=3), tracker, "right"), on="k"
    )
    out = merged.compute(scheduler="threads") if scheduler == "threads" else client.compute(merged).result()
    one_tracker = ProvenanceTracker()
    one = wrap_dataframe(left, one_tracker, "left", protected=["sex"]).merge(
        wrap_dataframe(right, one_tracker, "right"), on="k"
    )
    assert out._tracker is tracker and len(out) == len(one) == 200

    def by_key(frame):
        fps = corvane.fingerprints(frame)
        return pd.DataFrame({"k": frame["k"].to_numpy(), **{c: fps[c] for c in ("a", "b", "sex")}}).sort_values(
            "k", ignore_index=True
        )

    pd.testing.assert_frame_equal(by_key(out), by_key(one))


# --------------------------------------------------------------------------- groupby aggregates


def _g(f):
    return f.groupby("region")


def _banded(f):
    return f.assign(band=f["region"].where(f["region"] != 2))


AGGREGATES = {
    "sum": lambda f: _g(f)["income"].sum(),
    "mean": lambda f: _g(f)["income"].mean(),
    "count": lambda f: _g(f)["income"].count(),
    "min": lambda f: _g(f)["age"].min(),
    "max": lambda f: _g(f)["score"].max(),
    "size": lambda f: _g(f).size(),
    "frame-mean": lambda f: _g(f)[["income", "age"]].mean(),
    "frame-count": lambda f: _g(f)[["income", "age"]].count(),
    "agg-list": lambda f: _g(f)["income"].agg(["sum", "mean", "max"]),
    "agg-dict": lambda f: _g(f).agg({"income": "sum", "age": ["min", "max"]}),
    "agg-named": lambda f: _g(f).agg(total=("income", "sum"), oldest=("age", "max")),
    "two-keys": lambda f: f.groupby(["region", "sex"])["score"].mean(),
    # rows with a missing key: in no group, or (dropna=False) in a group of their own
    "missing-key": lambda f: _banded(f).groupby("band")["income"].sum(),
    "missing-key-kept": lambda f: _banded(f).groupby("band", dropna=False)["income"].sum(),
    "protected-key": lambda f: f.groupby("sex")["income"].sum(),
    "split-out": lambda f: _g(f)["income"].sum(split_out=2),
    # Dask masks the sum with a count: not one of its aggregate steps as such
    "sum-min-count": lambda f: _g(f)["income"].sum(min_count=30),
    # three pairs in groups of two or three members spread over partitions:
    # folds joined across partitions before their depth reaches its cap
    "small-groups": lambda f: (
        f.assign(band=f["income"] // 10, ratio=f["debt"] / f["score"]).groupby("band")["ratio"].sum()
    ),
    # a tree of several levels: each step passes the fold's shares on, in order
    "tree-levels": lambda f: _g(f)["income"].sum(split_every=2),
    "tree-levels-small-groups": lambda f: (
        f.assign(band=f["income"] // 10, ratio=f["debt"] / f["score"]).groupby("band")["ratio"].sum(split_every=2)
    ),
    # rows of one column with different histories: a group's fold is then
    # a different one in another order of its members
    "tree-levels-mixed-rows": lambda f: _rows_of_two_histories(f).groupby("region")["income"].sum(split_every=2),
    # 4+ pairs: dense fingerprints, whose pair sets must reach the client
    "dense": lambda f: _g(f.assign(total=f["income"] + f["debt"] + f["age"] + f["score"]))["total"].max(),
}
STAND_IN = {
    # One machine's count does not fold its groups yet (its fingerprints come
    # out as zeros): a group's fold does not depend on the aggregate, so count
    # is held to the fold one machine gives sum over the same selection.
    "count": lambda f: _g(f)["income"].sum(),
    "frame-count": lambda f: _g(f)[["income", "age"]].sum(),
    # pandas has one partition of output only, and no tree.
    "split-out": lambda f: _g(f)["income"].sum(),
    "tree-levels": lambda f: _g(f)["income"].sum(),
    "tree-levels-small-groups": lambda f: (
        f.assign(band=f["income"] // 10, ratio=f["debt"] / f["score"]).groupby("band")["ratio"].sum()
    ),
    "tree-levels-mixed-rows": lambda f: _rows_of_two_histories(f).groupby("region")["income"].sum(),
}


def _rows_of_two_histories(f):
    halves = [
        f[f["sex"] == 0][["region", "income"]],
        f[f["sex"] == 1].assign(income=f["income"] * 2)[["region", "income"]],
    ]
    return dd.concat(halves) if isinstance(f, dd.DataFrame) else pd.concat(halves)


def _frame_on_dask(path, flavour):
    tracker = _new_tracker(flavour)
    return wrap_dask_dataframe(_read(path), tracker, "applicants", protected=["sex", "age"]), tracker


def _computed(collection, scheduler, client):
    return collection.compute(scheduler="threads") if scheduler == "threads" else client.compute(collection).result()


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
@pytest.mark.parametrize("flavour", ["tracked", "dag"])
@pytest.mark.parametrize("name", sorted(AGGREGATES))
def test_group_aggregates_fold_as_on_one_machine(csv_path, client, scheduler, flavour, name):
    frame, tracker = _frame_on_dask(csv_path, flavour)
    out = _computed(AGGREGATES[name](frame), scheduler, client).sort_index()
    whole = _wrap_one(flavour, pd.read_csv(csv_path), _new_tracker(flavour), "applicants", protected=["sex", "age"])
    expected = STAND_IN.get(name, AGGREGATES[name])(whole).sort_index()
    plain = AGGREGATES[name](_read(csv_path)).compute(scheduler="threads").sort_index()

    assert out._tracker is tracker
    if isinstance(plain, pd.DataFrame):
        pd.testing.assert_frame_equal(_plain(out), plain)
    else:
        pd.testing.assert_series_equal(_plain(out), plain)
    got, want = corvane.fingerprints(out), corvane.fingerprints(expected)
    if not isinstance(want, dict):
        got, want = {None: got}, {None: want}
    if name in STAND_IN and not isinstance(plain, pd.Series):
        want = dict(zip(plain.columns, want.values()))
    assert list(got) == list(want)
    for column in want:
        np.testing.assert_array_equal(got[column], want[column], err_msg=f"{name}: column {column!r}")
        assert (np.asarray(want[column]) != 0).all()
        for fp in np.unique(got[column]):
            assert tracker.decode(int(fp)) == expected._tracker.decode(int(fp))
    if name == "protected-key":
        assert all(tracker.is_tainted(int(fp)) for fp in got[None]), "a protected key taints its groups"


GROUP_KEYS = {
    "int64": lambda g: g,
    "int32 below zero": lambda g: (g - 150).astype(np.int32),
    "text": lambda g: np.array([f"g{x}" for x in g], dtype=object),
}


@pytest.mark.parametrize("rows", ["mixed", "entity and chain vary"])
@pytest.mark.parametrize("most_pairs", [1, 2, 3, 5])  # chain-bearing, three pairs, dense
@pytest.mark.parametrize("per_group", [2, 40])  # below and past the depth cap
@pytest.mark.parametrize("key", sorted(GROUP_KEYS))
def test_partition_folds_joined_equal_one_fold_over_all_rows(most_pairs, per_group, key, rows):
    """Each partition folds its own members (a row's value combined with its
    key's); joined in partition order, the folds equal one left fold over
    every row, for values and keys of mixed pair sets, depths, taint,
    entities and chains (and an empty partition); and for columns whose
    rows share pair set, taint and depth, as a source column's do (folded
    from stand-ins for their rows)."""
    from corvane import _dask_groupby, _orvex32

    rng = np.random.default_rng(most_pairs * 100 + per_group)
    tracker = ProvenanceTracker()
    ids = [tracker.register("t", f"c{i}") for i in range(most_pairs)]
    n, ngroups = 600, 600 // per_group
    groups = rng.integers(0, ngroups, n)

    def random_fps(ids):
        if rows == "entity and chain vary":
            pairs = set(ids[:most_pairs])
            taint, depth = bool(rng.random() < 0.5), int(rng.integers(0, 7))
            return np.array(
                [
                    tracker.encode(
                        pairs,
                        entity=int(rng.integers(0, 256)),
                        chain=int(rng.integers(0, 256)),
                        taint=taint,
                        depth=depth,
                    )
                    for _ in range(n)
                ],
                dtype=np.uint32,
            )
        return np.array(
            [
                tracker.encode(
                    set(rng.choice(ids, rng.integers(1, len(ids) + 1), replace=False).tolist()),
                    entity=int(rng.integers(0, 256)),
                    chain=int(rng.integers(0, 256)),
                    taint=bool(rng.random() < 0.1),
                    depth=int(rng.integers(0, 7)),
                )
                for _ in range(n)
            ],
            dtype=np.uint32,
        )

    fps, key_fps = random_fps(ids), random_fps([tracker.register("t", "key")])
    rows = _orvex32.combine_batch(tracker._native, fps, key_fps, 15)
    want = _orvex32.combine_groups_batch(tracker._native, rows, groups, ngroups, 11)

    cuts = [0, 90, 90, 250, 251, 470, n]
    partials = []
    for start, stop in zip(cuts, cuts[1:]):
        keys = GROUP_KEYS[key](groups[start:stop])
        part = wrap_dataframe(pd.DataFrame({"k": keys, "v": np.zeros(stop - start)}), tracker, "rows")
        object.__setattr__(part, "_col_prov", {"k": key_fps[start:stop], "v": fps[start:stop]})
        partial = _dask_groupby._members(part, ("k",), ("v",), True, False)
        partials.append(pickle.loads(pickle.dumps(partial)))
    state = _dask_groupby._fold_in_order(partials).iloc[0]
    got = state.fps["v"][state.keys.get_indexer(GROUP_KEYS[key](np.arange(ngroups)))]
    present = np.bincount(groups, minlength=ngroups) > 0
    np.testing.assert_array_equal(got[present], want[present])


@pytest.mark.parametrize("scheduler", ["threads", "distributed"])
def test_group_lineage_equals_one_machine_up_to_namespacing(csv_path, client, scheduler):

    frame, tracker = _frame_on_dask(csv_path, "dag")
    derived = frame.assign(proxy=frame["age"] * 2 + frame["score"])
    out = _computed(_g(derived)["proxy"].sum(), scheduler, client).sort_index()
    whole = _wrap_one("dag", pd.read_csv(csv_path), DAGTracker(), "applicants", protected=["sex", "age"])
    whole = whole.assign(proxy=whole["age"] * 2 + whole["score"])
    expected = _g(whole)["proxy"].sum().sort_index()
    assert (corvane.node_ids(out) >= 0).all()
    for row in range(len(out)):
        got, want = get_dag_for_series(out, row), get_dag_for_series(expected, row)
        assert got.nodes[got.root_id].node_type.name == "AGGREGATE"
        # Every member, in row order, with its own lineage.
        assert _shape(got, got.root_id) == _shape(want, want.root_id)


@pytest.mark.parametrize("name", ["mean", "frame-mean", "agg-list", "tree-levels"])
def test_dag_group_aggregates_run_in_as_many_tasks_as_fingerprints_only(csv_path, name):
    """The DAG flavour's tracker (whose log holds the members' nodes) rides
    with each partition's share of the fold through Dask's own reduction:
    no task of its own per partition to carry it, to pass the partition on
    unchanged, or to fold the shares (each a scheduler round trip on a
    cluster)."""

    def tasks(flavour):
        frame, _ = _frame_on_dask(csv_path, flavour)
        return len(AGGREGATES[name](frame.assign(proxy=frame["age"] * 2)).optimize().__dask_graph__())

    assert tasks("dag") == tasks("tracked")


def test_groupby_on_keys_outside_the_frame_keeps_dask_s_answer(csv_path):
    """A key that is not one of the frame's columns is not folded here: the
    result is Dask's two-step aggregate, whose taint is still never lost."""
    frame, tracker = _frame_on_dask(csv_path, "tracked")
    out = frame.groupby(frame["sex"])["income"].sum().compute(scheduler="threads")
    plain = _read(csv_path)
    pd.testing.assert_series_equal(
        _plain(out), plain.groupby(plain["sex"])["income"].sum().compute(scheduler="threads")
    )
    assert all(tracker.is_tainted(int(fp)) for fp in corvane.fingerprints(out))


# --------------------------------------------------------------------------- the client's log while results come home


def test_client_logs_on_while_worker_nodes_come_home(csv_path, client):
    """Results are unpickled on the client, merging the nodes workers made
    into the client's log, while another thread may go on logging into the
    same tracker. That thread's nodes keep the client's own ids, one after
    another, and the tracker can log after ids far above them were merged."""
    import threading
    import time

    tracker = DAGTracker()
    frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
    future = client.compute(PIPELINES["rowwise"](frame, None).map_partitions(_slowly))
    small = wrap_dataframe_dag(pd.DataFrame({"x": np.arange(50.0)}), tracker, "local")
    source = int(corvane.node_ids(small["x"])[0])
    mine, errors, home = [], [], threading.Event()

    def log_until_home():
        try:
            # Until the result is in the user's hands: its unpickling (and
            # the merge of the workers' nodes) overlaps this logging.
            while not home.is_set() or len(mine) < 20:
                mine.append(int(tracker.log_unary("local-step", source, 1)))
                time.sleep(0.0002)  # a log far below its bound: nothing is evicted
        except Exception as exc:  # reported below, with the ids made so far
            errors.append(exc)

    worker = threading.Thread(target=log_until_home)
    worker.start()
    try:
        out = future.result()
    finally:
        home.set()
        worker.join()
    assert not errors, errors
    assert mine == list(range(mine[0], mine[0] + len(mine))), "the client's own ids, one after another"
    assert mine[-1] < 1 << 32
    assert all(tracker._nodes[i].operation == "local-step" for i in mine)
    assert (corvane.node_ids(out["proxy"]) >= 1 << 40).all()
    # The tracker logs on after ids far above its own were merged.
    again = wrap_dataframe_dag(pd.DataFrame({"y": np.arange(5.0)}), tracker, "later")
    node = tracker.log_unary("after-merge", int(corvane.node_ids(again["y"])[0]), 1)
    assert mine[-1] < node < 1 << 32
    whole, _ = _one_machine(csv_path, "dag", "rowwise")

    got, want = get_dag_for_series(out["proxy"], 7), get_dag_for_series(whole["proxy"], 7)
    assert _shape(got, got.root_id) == _shape(want, want.root_id)


# --------------------------------------------------------------------------- last: a worker killed mid-run


def _slowly(part):
    import time

    time.sleep(0.4)
    return part


def test_a_killed_worker_loses_and_duplicates_nothing(csv_path, client):
    """Runs last in the module: one worker process is killed mid-run; its
    tasks run again on the other (or on its restarted successor)."""
    import os
    import signal
    import time

    def run(kill):
        tracker = DAGTracker()
        frame = wrap_dask_dataframe(_read(csv_path), tracker, "applicants", protected=["sex", "age"])
        result = PIPELINES["rowwise"](frame, None).map_partitions(_slowly)
        future = client.compute(result)
        if kill:
            time.sleep(0.6)
            killed.append(next(iter(client.run(os.getpid).values())))
            os.kill(killed[0], signal.SIGKILL)
        return future.result(), tracker

    killed = []
    calm, calm_tracker = run(kill=False)
    out, tracker = run(kill=True)
    client.wait_for_workers(2, timeout=60)
    assert killed[0] not in client.run(os.getpid).values()
    whole, _ = _one_machine(csv_path, "dag", "rowwise")
    pd.testing.assert_frame_equal(_plain(out), _plain(calm))
    for column in ("ratio", "proxy"):
        np.testing.assert_array_equal(corvane.fingerprints(out)[column], corvane.fingerprints(whole)[column])
    # Re-run tasks log their nodes under the same ids: merged once.
    assert len(tracker._nodes) == len(calm_tracker._nodes)
    for row in (0, len(out) // 2, len(out) - 1):
        got, want = get_dag_for_series(out["proxy"], row), get_dag_for_series(whole["proxy"], row)
        assert _shape(got, got.root_id) == _shape(want, want.root_id)
