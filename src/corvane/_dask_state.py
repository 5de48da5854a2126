"""What tracked Dask runs share within one process: the trackers it owns
and the copies it made of other processes' ones, the Dask task a thread is
running, and how the logs of task copies meet.

``corvane.dask`` (dispatch, pickling, wrapping) and ``corvane._dask_groupby``
(the groupby fold) both work on this state; neither reaches into the other.
Travelling trackers carry plain attributes the tracker classes do not declare
(``_travel_id``, ``_travel_home``, ``_travel_ns``, ``_travel_key``,
``_travel_upstream``, ``_travel_export``): this module and ``corvane.dask``
set and read them.
"""

from __future__ import annotations

import hashlib
import os
import threading
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from corvane.utilities.orvex32 import TrackedDataFrame, TrackedSeries
from corvane.utilities import orvex32_dag as _orvex32_dag
from corvane.utilities.orvex32_dag import DAGTrackedDataFrame, DAGTrackedSeries, DAGTracker, NodeType

# A ProvenanceTracker or DAGTracker. One that travels carries the _travel_*
# attributes (see above), which the tracker classes do not declare, so the
# type checker takes it as it is.
Tracker = Any

SERIES = (TrackedSeries, DAGTrackedSeries)
FRAMES = (TrackedDataFrame, DAGTrackedDataFrame)
TRACKED = SERIES + FRAMES


# Trackers this process owns (enrolled here), by travel id: a token coming
# back resolves to them. Copies rebuilt from tokens of other processes'
# trackers: one per tracker and process, so the partitions a worker holds
# share one registry and one dense table.
HOME: "weakref.WeakValueDictionary[str, Tracker]" = weakref.WeakValueDictionary()
AWAY: "weakref.WeakValueDictionary[Tuple[str, int, int], Tracker]" = weakref.WeakValueDictionary()
TOKENS_LOCK = threading.Lock()


def registry_of(tracker: Tracker) -> List[Tuple[str, str, bool]]:
    return [
        (table, column, (table, column) in tracker._protected_columns)
        for _, (table, column) in sorted(tracker._id_to_name.items())
    ]


def dense_table_of(tracker: Tracker) -> List[Tuple[int, Tuple[int, ...]]]:
    """Every dense signature the tracker knows with its exact pair set, read
    from the native table (the batch kernels record only there)."""
    _, _, _, entries = tracker._native.__getstate__()
    out = []
    for signature, words in entries:
        bits = np.unpackbits(np.frombuffer(words, dtype=np.uint8), bitorder="little")
        out.append((int(signature), tuple(int(i) for i in np.flatnonzero(bits))))
    return out


def merge_into(
    tracker: Tracker, registry: Sequence[Tuple[str, str, bool]], dense: Sequence[Tuple[int, Sequence[int]]]
) -> None:
    """Takes another copy's registrations and dense signatures into `tracker`.

    Pair ids must agree: the copy's registry must extend the tracker's (a
    worker may only add pairs after the ones it was sent with). ValueError
    when both sides registered different pairs under one id, which would make
    fingerprints ambiguous.
    """
    own = registry_of(tracker)
    for pair_id, (table, column, protected) in enumerate(registry):
        if pair_id < len(own):
            if own[pair_id][:2] != (table, column):
                raise ValueError(
                    f"pair id {pair_id} is {own[pair_id][0]}.{own[pair_id][1]} here but "
                    f"{table}.{column} in a copy of this tracker: register every column "
                    "before the pipeline runs (wrap_dask_dataframe does) so ids agree"
                )
            if protected and not own[pair_id][2]:
                tracker.register(table, column, protected=True)
        else:
            tracker.register(table, column, protected=protected)
    for signature, pairs in dense:
        # Encoding the exact pair set records it under its signature (a union
        # with what the tracker already holds there), so decoding stays exact.
        if len(pairs) >= 4 and signature not in tracker._dense:
            tracker.encode(set(pairs))


# Node ids a DAGTracker copy hands out in a Dask task:
#   bits 32-62  namespace: a hash of the task's key (1 .. 2^31 - 1)
#   bits 0-31   the task's own counter
# A task's ids depend on its key alone, so the same task computed again
# (another compute() over the same wrapped frame, a retried task) gives its
# nodes the same ids, and a log that already holds them keeps its own. The
# client's tracker counts from 0 and never reaches 2^32, so an id made in a
# task never names a client node. Two keys hashing to one namespace are
# refused where their nodes meet, never merged.
NAMESPACE_SHIFT = 32
_NAMESPACES = (1 << 31) - 1


# What a copy shares with the tracker it was made from: pair ids, protection
# and the dense-signature table, so fingerprints encode, decode and combine
# exactly as in the original.
REGISTRY_STATE = (
    "_dense",
    "_id_to_name",
    "_name_to_id",
    "_native",
    "_next_id",
    "_protected_columns",
    "_protected_tables",
)


def namespace_of(key: Any) -> int:
    # repr of a Dask key (a string, or a tuple of a string and ints) is the
    # same in every process; Python's own hash() of a string is not.
    digest = hashlib.blake2b(repr(key).encode("utf-8"), digest_size=8).digest()
    return 1 + int.from_bytes(digest, "little") % _NAMESPACES


TASK = threading.local()
ABSORB_LOCK = threading.RLock()
# Copies of finished tasks in this process, by (travel id, namespace): a copy
# received again (another result of the same task) is the one already here.
TASK_COPIES: "weakref.WeakValueDictionary[Tuple[str, int], Tracker]" = weakref.WeakValueDictionary()


class Frame:
    __slots__ = ("key", "copies")

    def __init__(self, key: Any) -> None:
        self.key = key
        self.copies: Optional[Dict[str, Tracker]] = None


def current_frame() -> Optional[Frame]:
    stack = getattr(TASK, "stack", None)
    return stack[-1] if stack else None


def new_task_copy(tracker: Tracker, key: Any) -> Tracker:
    copy = type(tracker)()
    for name in REGISTRY_STATE:
        setattr(copy, name, getattr(tracker, name))
    copy._max_nodes = tracker._max_nodes
    ns = namespace_of(key)
    copy._travel_id = tracker._travel_id
    copy._travel_home = tracker._travel_home
    copy._travel_ns = ns
    copy._travel_key = key
    copy._travel_upstream = {}
    copy._next_node_id = ns << NAMESPACE_SHIFT
    # The tracker's source nodes under their own ids: a column the task wraps
    # names the one source node of that column.
    adopt_sources(copy, source_records(tracker))
    # A lineage asked inside a task needs the nodes of the tasks it read from.
    ref = weakref.ref(copy)
    copy.get_dag = lambda root_node_id: _query(ref, "get_dag", root_node_id)
    copy.get_node = lambda node_id: _query(ref, "get_node", node_id)
    return copy


def _query(ref: Any, name: str, *args: Any) -> Any:
    tracker = complete(ref())
    return getattr(type(tracker), name)(tracker, *args)


def task_copy(frame: Frame, tracker: Tracker) -> Tracker:
    copies = frame.copies
    if copies is None:
        copies = frame.copies = {}
    copy = copies.get(tracker._travel_id)
    if copy is None:
        copy = copies[tracker._travel_id] = new_task_copy(tracker, frame.key)
    ns = getattr(tracker, "_travel_ns", 0)
    if tracker is not copy and ns:
        copy._travel_upstream[id(tracker)] = tracker
    return copy


def task_done(frame: Frame, result: Any) -> None:
    pid = os.getpid()
    homes = {}
    for copy in frame.copies.values():  # type: ignore[union-attr]
        if copy._next_node_id > (copy._travel_ns + 1) << NAMESPACE_SHIFT:
            raise ValueError(
                f"task {frame.key!r} logged more than 2**{NAMESPACE_SHIFT} nodes: split it into more partitions"
            )
        copy._travel_export = None
        home = HOME.get(copy._travel_id) if copy._travel_home == pid else None
        if home is None:
            TASK_COPIES[(copy._travel_id, copy._travel_ns)] = copy
            continue
        # The threaded scheduler: the client's log takes the task's nodes as
        # soon as the task is done, as a worker's result would bring them,
        # and the result points at the client's tracker (the copy can go).
        with ABSORB_LOCK:
            absorb(home, copy)
        homes[id(copy)] = home
    if homes and isinstance(result, TRACKED):
        home = homes.get(id(result.__dict__.get("_tracker")))
        if home is not None:
            result.__dict__["_tracker"] = home


def resolve(tracker: Any) -> Any:
    """The tracker an object's operations log into: inside a Dask task, the
    task's own copy; on the client outside tasks, the live tracker."""
    dag = isinstance(tracker, DAGTracker)  # not narrowed: a travelling tracker has attributes of its own
    if getattr(tracker, "_travel_id", None) is None or not dag:
        return tracker
    frame = current_frame()
    if frame is not None:
        return task_copy(frame, tracker)
    if getattr(tracker, "_travel_ns", 0) and tracker._travel_home == os.getpid():
        home = HOME.get(tracker._travel_id)
        if home is not None:
            with ABSORB_LOCK:
                absorb(home, tracker)
            return home
    if "_travel_pending" in tracker.__dict__:
        # Read outside a task: whatever is asked of its log needs its nodes.
        with ABSORB_LOCK:
            take_pending(tracker)
    return tracker


def raw_tracker(obj: Any) -> Any:
    d = getattr(obj, "__dict__", None)
    if d is not None and "_tracker" in d:
        return d["_tracker"]
    return getattr(obj, "_tracker", None)


def absorb_namespace(target: Tracker, namespace: int, key: Any, nodes: Any) -> bool:
    """Logs one task's nodes into `target` unless its namespace is there
    already (the same task computed again). False when it was."""
    seen = target.__dict__.get("_travel_absorbed")
    if seen is None:
        seen = target._travel_absorbed = {}
    known = seen.get(namespace)
    if known is not None:
        if known != key:
            raise ValueError(
                f"tasks {known!r} and {key!r} got one node-id namespace ({namespace}): their "
                "nodes cannot share one log; compute them in separate calls"
            )
        return False
    import_nodes(target, nodes)
    seen[namespace] = key
    return True


def absorb(target: Tracker, *copies: Any) -> None:
    """Logs the nodes of `copies` and of every copy they read from into
    `target`, each task's once. Call with ABSORB_LOCK held."""
    pending = list(copies)
    seen = target.__dict__.get("_travel_absorbed") or {}
    while pending:
        copy = pending.pop()
        ns = getattr(copy, "_travel_ns", 0)
        if copy is target or not ns or seen.get(ns) == copy._travel_key:
            continue
        pending.extend(copy._travel_upstream.values())
        if copy._native is not target._native:
            merge_into(target, registry_of(copy), dense_table_of(copy))
        absorb_namespace(target, ns, copy._travel_key, export_nodes(copy))
        seen = target.__dict__["_travel_absorbed"]


def take_pending(copy: Any) -> Any:
    """`copy` with the nodes it arrived with in its log (a task's copy from
    another process takes them in when first read, not when unpickled). Call
    with ABSORB_LOCK held."""
    pending = copy.__dict__.pop("_travel_pending", None)
    if pending is not None:
        import_nodes(copy, pending)
    return copy


def complete(copy: Any) -> Any:
    """The log that answers a query made inside a task: in the client's
    process the client's tracker (the task's nodes taken in first), else the
    task's copy with the nodes of the tasks it read from."""
    if getattr(copy, "_travel_ns", 0):
        home = HOME.get(copy._travel_id) if copy._travel_home == os.getpid() else None
        with ABSORB_LOCK:
            if home is not None:
                absorb(home, copy)
                return home
            take_pending(copy)
            absorb(copy, *copy._travel_upstream.values())
    return copy


def export_nodes(copy: Tracker) -> Any:
    """The nodes a task's copy logged itself (its namespace's ids), as
    columnar runs: no Python object per node."""
    cached = copy.__dict__.get("_travel_export")
    if cached is not None:
        return cached
    lo = copy._travel_ns << NAMESPACE_SHIFT
    out = copy._export_runs(lo, lo + (1 << NAMESPACE_SHIFT))
    if "_travel_export" in copy.__dict__:  # the task is done: its log stays as it is
        copy._travel_export = out
    return out


def source_records(tracker: Tracker) -> List[Tuple[Any, ...]]:
    """The tracker's source nodes (one per wrapped column), which travel
    with every token: each copy elsewhere logs them under the same ids, so
    every partition's rows of a column name one source node, as on one
    machine, and a copy's log holds the sources its nodes read (a table
    wrapped on the client and broadcast to the workers included)."""
    if not isinstance(tracker, DAGTracker):
        return []
    out: List[Tuple[Any, ...]] = []
    for node_id in list(tracker._source_nodes.values()):
        node = tracker._nodes.get(node_id)
        if node is not None:
            out.append(
                (
                    int(node_id),
                    node.node_type,
                    node.operation,
                    [],
                    node.provenance,
                    node.table,
                    node.column,
                    node.pair_id,
                    node.is_protected,
                    dict(node.metadata),
                )
            )
    return out


def adopt_sources(tracker: Tracker, sources: Sequence[Tuple[Any, ...]]) -> None:
    """Logs `sources` (from `source_records`) into a copy under their own
    ids and makes them its sources: a column it wraps names the same node."""
    merge_nodes(tracker, sources)
    known = tracker._source_nodes
    for record in sources:
        table, column = record[5], record[6]
        if table is not None and column is not None:
            known.setdefault((table, column), record[0])


def merge_nodes(tracker: Tracker, nodes: Sequence[Tuple[Any, ...]]) -> None:
    """Logs nodes given one by one under their own ids; a node already there
    is kept."""
    for node_id, node_type, operation, inputs, provenance, table, column, pair_id, protected, metadata in nodes:
        tracker._merge_node(
            node_id,
            node_type,
            operation,
            list(inputs),
            provenance,
            table=table,
            column=column,
            pair_id=pair_id,
            is_protected=protected,
            metadata=metadata,
        )


def node_tuples(payload: Any) -> List[Tuple[Any, ...]]:
    """An export's nodes one by one, as `_merge_node` takes them."""
    ops, runs, extras, objects = payload
    extra = {e[0]: e[1:] for e in extras}
    out: List[Tuple[Any, ...]] = []
    for first, count, kind, op, fps, inputs in runs:
        for row in range(count):
            node_id = first + row
            ins: List[int] = []
            for code, base, ids in inputs:
                ins.extend(
                    [base]
                    if code == 0
                    else [base + row]
                    if code == 1
                    else [int(ids[row])]
                    if code == 2
                    else [int(i) for i in (_orvex32_dag._coded_ids(ids, base) if code == 4 else ids)]
                )
            table, column, pair_id, protected = extra.get(node_id, (None, None, None, None))
            fp = int(fps[row])
            if protected is None:  # the fingerprint's taint bit decides, as in the log
                protected = fp != 0 and bool(fp & (1 << 29))
            out.append((node_id, NodeType(kind), ops[op], ins, fp, table, column, pair_id, protected, {}))
    return out + list(objects)


def import_nodes(tracker: Tracker, payload: Any) -> None:
    """Logs nodes made in a task into `tracker` under their own ids; a node
    already there is kept. The tracker's own counter is never touched: other
    threads (the user's, or the threaded scheduler's) go on allocating from
    it meanwhile. A tracker that persists what it logs takes them one by
    one, through the path that writes them."""
    if getattr(tracker, "_writer", None) is None:
        tracker._import_runs(payload)
        return
    merge_nodes(tracker, node_tuples(payload))


def meta_class(like: Any, plain: Any) -> Any:
    """`plain` as the tracked class of `like`'s flavour, without a tracker: Dask
    runs user functions on this meta, and they must not log nodes or
    signatures anywhere."""
    flavour_dag = isinstance(like, (DAGTrackedSeries, DAGTrackedDataFrame))
    if isinstance(plain, pd.DataFrame) and not isinstance(plain, FRAMES):
        return (DAGTrackedDataFrame if flavour_dag else TrackedDataFrame)(plain)
    if isinstance(plain, pd.Series) and not isinstance(plain, SERIES):
        return (DAGTrackedSeries if flavour_dag else TrackedSeries)(plain, name=plain.name)
    return plain


def gather_nodes(tracker: Tracker, parts: Sequence[Any]) -> None:
    """Rows of many partitions meeting in one result keep their own node ids,
    but the result keeps one tracker: inside a task, the copies the parts
    came with become ones the task's copy read from (their nodes travel
    home with it); outside a task, their nodes join `tracker` now."""
    if not isinstance(tracker, DAGTracker):
        return
    frame = current_frame()
    for part in parts:
        other = raw_tracker(part)
        if other is None or not getattr(other, "_travel_ns", 0):
            continue
        if frame is not None:
            task_copy(frame, other)
        else:
            with ABSORB_LOCK:
                absorb(tracker, other)
