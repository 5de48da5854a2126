"""Tracked pipelines on Dask DataFrame.

A Dask DataFrame's partitions are pandas frames, so tracked partitions keep
their fingerprints through every per-partition operation. What this module
adds is what crosses partitions and processes:

- Dask's dispatch hooks (``make_meta``, ``meta_nonempty``, ``concat``) for the
  tracked classes of both flavours, so a result assembled from many
  partitions stays tracked and a ``map_partitions`` meta stays a tracked
  class. They are registered lazily in every process that unpickles a tracked
  partition (see ``corvane.utilities``), not only where this module was
  imported.
- ``wrap_dask_dataframe``: registers every (table, column) up front in column
  order, so pair ids are the ones a one-machine wrap hands out, and gives each
  row the entity of its global row number (partition offset + position), so
  fingerprints equal those of the same rows wrapped on one machine with a
  default index, as ``read_csv`` makes it.
- Travelling trackers: a tracker enrolled by ``wrap_dask_dataframe`` pickles
  as a token (its frozen registry and dense-signature table, and a DAG
  tracker's source nodes, which every copy logs under the client's ids). A process that
  does not own the tracker rebuilds one copy per tracker with fresh locks and
  native state; the process that owns it (the client) resolves the token to
  the live tracker and merges in the dense signatures made elsewhere, so a
  signature made on a worker decodes exactly on the client after
  ``compute()``.
- Task namespaces (DAG flavour): every Dask task logs into a copy of its
  own, whose ids come from a namespace derived from the task's key. A task
  computed again (another ``compute()`` of results of the same frame, a
  retry) logs the same nodes under the same ids, so the log that receives
  them keeps the ones it already has: a node is logged once per pipeline
  however often results are computed, and no id is ever issued twice for
  different nodes.
"""

from __future__ import annotations

import copyreg
import hashlib
import os
import threading
import uuid
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

try:
    import dask
    import dask.dataframe as dd
    from dask.base import normalize_token
    from dask.dataframe.dispatch import concat_dispatch, make_meta_dispatch, meta_nonempty
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "corvane.dask needs Dask DataFrame: pip install 'corvane[dask]' "
        "(dask[dataframe] and distributed)"
    ) from exc

from corvane import _packing
from corvane.utilities import orvex32_dag as _orvex32_dag
from corvane.utilities.orvex32 import ProvenanceTracker, TrackedDataFrame, TrackedSeries, wrap_dataframe
from corvane.utilities.orvex32_dag import (
    DAGTrackedDataFrame,
    DAGTrackedSeries,
    DAGTracker,
    wrap_dataframe_dag,
)

__all__ = ["wrap_dask_dataframe", "persist_partitions", "register_dispatch", "travelling", "merge_into",
           "NAMESPACE_SHIFT"]

_SERIES = (TrackedSeries, DAGTrackedSeries)
_FRAMES = (TrackedDataFrame, DAGTrackedDataFrame)
_TRACKED = _SERIES + _FRAMES

# --------------------------------------------------------------------------- travelling trackers

# Trackers this process owns (enrolled here), by travel id: a token coming
# back resolves to them. Copies rebuilt from tokens of other processes'
# trackers: one per tracker and process, so the partitions a worker holds
# share one registry and one dense table.
_HOME: "weakref.WeakValueDictionary[str, ProvenanceTracker]" = weakref.WeakValueDictionary()
_AWAY: "weakref.WeakValueDictionary[Tuple[str, int], ProvenanceTracker]" = weakref.WeakValueDictionary()
_TOKENS_LOCK = threading.Lock()


def _registry(tracker: ProvenanceTracker) -> List[Tuple[str, str, bool]]:
    return [
        (table, column, (table, column) in tracker._protected_columns)
        for _, (table, column) in sorted(tracker._id_to_name.items())
    ]


def _dense_table(tracker: ProvenanceTracker) -> List[Tuple[int, Tuple[int, ...]]]:
    """Every dense signature the tracker knows with its exact pair set, read
    from the native table (the batch kernels record only there)."""
    _, _, _, entries = tracker._native.__getstate__()
    out = []
    for signature, words in entries:
        bits = np.unpackbits(np.frombuffer(words, dtype=np.uint8), bitorder="little")
        out.append((int(signature), tuple(int(i) for i in np.flatnonzero(bits))))
    return out


def merge_into(tracker: ProvenanceTracker, registry: Sequence[Tuple[str, str, bool]],
               dense: Sequence[Tuple[int, Sequence[int]]]) -> None:
    """Takes another copy's registrations and dense signatures into `tracker`.

    Pair ids must agree: the copy's registry must extend the tracker's (a
    worker may only add pairs after the ones it was sent with). ValueError
    when both sides registered different pairs under one id, which would make
    fingerprints ambiguous.
    """
    own = _registry(tracker)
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

_PLAIN_REDUCE: Dict[type, Any] = {}

# What a copy shares with the tracker it was made from: pair ids, protection
# and the dense-signature table, so fingerprints encode, decode and combine
# exactly as in the original.
_REGISTRY_STATE = ("_dense", "_id_to_name", "_name_to_id", "_native", "_next_id", "_protected_columns",
                   "_protected_tables")


def _namespace(key: Any) -> int:
    # repr of a Dask key (a string, or a tuple of a string and ints) is the
    # same in every process; Python's own hash() of a string is not.
    digest = hashlib.blake2b(repr(key).encode("utf-8"), digest_size=8).digest()
    return 1 + int.from_bytes(digest, "little") % _NAMESPACES


def _detached_copy(base: Tuple[Any, ...]) -> ProvenanceTracker:
    local = base[0](*base[1])
    if len(base) > 2 and base[2]:
        local.__dict__.update(base[2])
    return local


def _restore_travelling(travel_id: str, home_pid: int, cls: type, base: Tuple[Any, ...],
                        registry: List[Tuple[str, str, bool]],
                        dense: List[Tuple[int, Tuple[int, ...]]],
                        sources: Sequence[Tuple[Any, ...]] = ()) -> ProvenanceTracker:
    """The live tracker in the process that owns it, else this process's one
    copy of it (registry merged in)."""
    register_dispatch()
    with _TOKENS_LOCK:
        home = _HOME.get(travel_id)
        if home is not None:
            merge_into(home, registry, dense)
            return home
        key = (travel_id, 0, os.getpid())
        local = _AWAY.get(key)
        if local is None:
            local = _detached_copy(base)
            local._travel_id = travel_id
            local._travel_home = home_pid
            local._travel_ns = 0
            _AWAY[key] = local
        else:
            merge_into(local, registry, dense)
        if sources and isinstance(local, DAGTracker):
            _adopt_sources(local, sources)
        return local


def _token(tracker: ProvenanceTracker, base_reduce: Any) -> Tuple[Any, ...]:
    ns = getattr(tracker, "_travel_ns", 0)
    if ns:
        # A task's copy: its own nodes and the copies it read from travel
        # along (pickle writes each copy once per message).
        return (_restore_task_copy, (_process_args(tracker, base_reduce), ns, tracker._travel_key,
                                     _packed_export(tracker), list(tracker._travel_upstream.values())))
    return (_restore_travelling, _process_args(tracker, base_reduce))


def _process_args(tracker: ProvenanceTracker, base_reduce: Any) -> Tuple[Any, ...]:
    """What restores the tracker in another process: its registry, its dense
    signatures, and how to build a copy there."""
    base = base_reduce(tracker)
    if isinstance(base, tuple) and len(base) > 2 and isinstance(base[2], dict):
        state = {k: v for k, v in base[2].items() if not k.startswith("_travel")}
        base = (base[0], base[1], state)
    return (tracker._travel_id, tracker._travel_home, type(tracker), tuple(base[:3]), _registry(tracker),
            _dense_table(tracker), _source_records(tracker))


def _restore_task_copy(process_args: Tuple[Any, ...], namespace: int, key: Any, nodes: Any,
                       upstream: Sequence[Any]) -> ProvenanceTracker:
    process = _restore_travelling(*process_args)
    travel_id = process._travel_id
    with _ABSORB_LOCK:
        if process._travel_home == os.getpid():
            # Home: the nodes join the live tracker's log (the upstream copies
            # were restored, and absorbed, before this one).
            _absorb_namespace(process, namespace, key, nodes)
            return process
        copy = _TASK_COPIES.get((travel_id, namespace))
        if copy is None or copy._travel_key != key:
            copy = _new_task_copy(process, key)
            _import_nodes(copy, nodes)
            # Ids it logs (a query's nodes, say) go on after the task's own.
            ends = [first + count for first, count, *_ in nodes[1]] + [n[0] + 1 for n in nodes[3]]
            copy._next_node_id = max([copy._next_node_id] + ends)
            copy._travel_upstream = {id(u): u for u in upstream if getattr(u, "_travel_ns", 0)}
            copy._travel_export = nodes
            _TASK_COPIES[(travel_id, namespace)] = copy
        return copy


# --------------------------------------------------------------------------- task namespaces

_TASK = threading.local()
_ABSORB_LOCK = threading.RLock()
# Copies of finished tasks in this process, by (travel id, namespace): a copy
# received again (another result of the same task) is the one already here.
_TASK_COPIES: "weakref.WeakValueDictionary[Tuple[str, int], ProvenanceTracker]" = weakref.WeakValueDictionary()


class _Frame:
    __slots__ = ("key", "copies")

    def __init__(self, key: Any) -> None:
        self.key = key
        self.copies: Optional[Dict[str, ProvenanceTracker]] = None


def _current_frame() -> Optional[_Frame]:
    stack = getattr(_TASK, "stack", None)
    return stack[-1] if stack else None


def _install_task_hook() -> None:
    """Every Dask task (each step of a fused task too) runs with its key known
    to the thread that runs it, on the threaded scheduler and on workers
    alike: the DAG copies logged into are chosen by it."""
    from dask._task_spec import Task

    if Task.__dict__.get("_corvane_task_hook"):
        return
    original = Task.__call__

    def __call__(self: Any, values: Any = ()) -> Any:
        key = self.key
        if key is None:  # an inline argument: its enclosing task's key holds
            return original(self, values)
        stack = getattr(_TASK, "stack", None)
        if stack is None:
            stack = _TASK.stack = []
        frame = _Frame(key)
        stack.append(frame)
        try:
            result = original(self, values)
        finally:
            stack.pop()
        if frame.copies:
            _task_done(frame, result)
        return result

    Task.__call__ = __call__  # type: ignore[method-assign]
    Task._corvane_task_hook = True  # type: ignore[attr-defined]


def _new_task_copy(tracker: ProvenanceTracker, key: Any) -> ProvenanceTracker:
    copy = type(tracker)()
    for name in _REGISTRY_STATE:
        setattr(copy, name, getattr(tracker, name))
    copy._max_nodes = tracker._max_nodes
    ns = _namespace(key)
    copy._travel_id = tracker._travel_id
    copy._travel_home = tracker._travel_home
    copy._travel_ns = ns
    copy._travel_key = key
    copy._travel_upstream = {}
    copy._next_node_id = ns << NAMESPACE_SHIFT
    # The tracker's source nodes under their own ids: a column the task wraps
    # names the one source node of that column.
    _adopt_sources(copy, _source_records(tracker))
    # A lineage asked inside a task needs the nodes of the tasks it read from.
    ref = weakref.ref(copy)
    copy.get_dag = lambda root_node_id: _query(ref, "get_dag", root_node_id)
    copy.get_node = lambda node_id: _query(ref, "get_node", node_id)
    return copy


def _query(ref: Any, name: str, *args: Any) -> Any:
    tracker = _complete(ref())
    return getattr(type(tracker), name)(tracker, *args)


def _task_copy(frame: _Frame, tracker: ProvenanceTracker) -> ProvenanceTracker:
    copies = frame.copies
    if copies is None:
        copies = frame.copies = {}
    copy = copies.get(tracker._travel_id)
    if copy is None:
        copy = copies[tracker._travel_id] = _new_task_copy(tracker, frame.key)
    if tracker is not copy and getattr(tracker, "_travel_ns", 0):
        copy._travel_upstream[id(tracker)] = tracker
    return copy


def _task_done(frame: _Frame, result: Any) -> None:
    pid = os.getpid()
    homes = {}
    for copy in frame.copies.values():  # type: ignore[union-attr]
        if copy._next_node_id > (copy._travel_ns + 1) << NAMESPACE_SHIFT:
            raise ValueError(f"task {frame.key!r} logged more than 2**{NAMESPACE_SHIFT} nodes: split it into "
                             "more partitions")
        copy._travel_export = None
        home = _HOME.get(copy._travel_id) if copy._travel_home == pid else None
        if home is None:
            _TASK_COPIES[(copy._travel_id, copy._travel_ns)] = copy
            continue
        # The threaded scheduler: the client's log takes the task's nodes as
        # soon as the task is done, as a worker's result would bring them,
        # and the result points at the client's tracker (the copy can go).
        with _ABSORB_LOCK:
            _absorb(home, copy)
        homes[id(copy)] = home
    if homes and isinstance(result, _TRACKED):
        home = homes.get(id(result.__dict__.get("_tracker")))
        if home is not None:
            result.__dict__["_tracker"] = home


def _resolve(tracker: Any) -> Any:
    """The tracker an object's operations log into: inside a Dask task, the
    task's own copy; on the client outside tasks, the live tracker."""
    if getattr(tracker, "_travel_id", None) is None or not isinstance(tracker, DAGTracker):
        return tracker
    frame = _current_frame()
    if frame is not None:
        return _task_copy(frame, tracker)
    if getattr(tracker, "_travel_ns", 0) and tracker._travel_home == os.getpid():
        home = _HOME.get(tracker._travel_id)
        if home is not None:
            with _ABSORB_LOCK:
                _absorb(home, tracker)
            return home
    return tracker


class _TrackerField:
    """The `_tracker` field of DAG-tracked objects, resolved on every read (see
    _resolve); what is stored is what was set."""

    def __get__(self, obj: Any, cls: Any = None) -> Any:
        if obj is None:
            return None
        return _resolve(obj.__dict__.get("_tracker"))

    def __set__(self, obj: Any, value: Any) -> None:
        obj.__dict__["_tracker"] = value

    def __delete__(self, obj: Any) -> None:
        obj.__dict__.pop("_tracker", None)


def _raw_tracker(obj: Any) -> Any:
    d = getattr(obj, "__dict__", None)
    if d is not None and "_tracker" in d:
        return d["_tracker"]
    return getattr(obj, "_tracker", None)


def _absorb_namespace(target: ProvenanceTracker, namespace: int, key: Any, nodes: Any) -> bool:
    """Logs one task's nodes into `target` unless its namespace is there
    already (the same task computed again). False when it was."""
    seen = target.__dict__.get("_travel_absorbed")
    if seen is None:
        seen = target._travel_absorbed = {}
    known = seen.get(namespace)
    if known is not None:
        if known != key:
            raise ValueError(f"tasks {known!r} and {key!r} got one node-id namespace ({namespace}): their "
                             "nodes cannot share one log; compute them in separate calls")
        return False
    _import_nodes(target, nodes)
    seen[namespace] = key
    return True


def _absorb(target: ProvenanceTracker, *copies: Any) -> None:
    """Logs the nodes of `copies` and of every copy they read from into
    `target`, each task's once. Call with _ABSORB_LOCK held."""
    pending = list(copies)
    seen = target.__dict__.get("_travel_absorbed") or {}
    while pending:
        copy = pending.pop()
        ns = getattr(copy, "_travel_ns", 0)
        if copy is target or not ns or seen.get(ns) == copy._travel_key:
            continue
        pending.extend(copy._travel_upstream.values())
        if copy._native is not target._native:
            merge_into(target, _registry(copy), _dense_table(copy))
        _absorb_namespace(target, ns, copy._travel_key, _export_nodes(copy))
        seen = target.__dict__["_travel_absorbed"]


def _complete(copy: Any) -> Any:
    """The log that answers a query made inside a task: in the client's
    process the client's tracker (the task's nodes taken in first), else the
    task's copy with the nodes of the tasks it read from."""
    if getattr(copy, "_travel_ns", 0):
        home = _HOME.get(copy._travel_id) if copy._travel_home == os.getpid() else None
        with _ABSORB_LOCK:
            if home is not None:
                _absorb(home, copy)
                return home
            _absorb(copy, *copy._travel_upstream.values())
    return copy


def _export_nodes(copy: ProvenanceTracker) -> Any:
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


def _source_records(tracker: ProvenanceTracker) -> List[Tuple[Any, ...]]:
    """The tracker's source nodes (one per wrapped column), which travel
    with every token: each copy elsewhere logs them under the same ids, so
    every partition's rows of a column name one source node, as on one
    machine, and a copy's log holds the sources its nodes read (a table
    wrapped on the client and broadcast to the workers included)."""
    if not isinstance(tracker, DAGTracker):
        return []
    out = []
    for node_id in list(tracker._source_nodes.values()):
        node = tracker._nodes.get(node_id)
        if node is not None:
            out.append((int(node_id), node.node_type, node.operation, [], node.provenance, node.table,
                        node.column, node.pair_id, node.is_protected, dict(node.metadata)))
    return out


def _adopt_sources(tracker: DAGTracker, sources: Sequence[Tuple[Any, ...]]) -> None:
    """Logs `sources` (from `_source_records`) into a copy under their own
    ids and makes them its sources: a column it wraps names the same node."""
    _merge_nodes(tracker, sources)
    known = tracker._source_nodes
    for record in sources:
        table, column = record[5], record[6]
        if table is not None and column is not None:
            known.setdefault((table, column), record[0])


def _merge_nodes(tracker: DAGTracker, nodes: Sequence[Tuple[Any, ...]]) -> None:
    """Logs nodes given one by one under their own ids; a node already there
    is kept."""
    for node_id, node_type, operation, inputs, provenance, table, column, pair_id, protected, metadata in nodes:
        tracker._merge_node(node_id, node_type, operation, list(inputs), provenance, table=table, column=column,
                            pair_id=pair_id, is_protected=protected, metadata=metadata)


def _packed_export(copy: ProvenanceTracker) -> Any:
    """The export as a pickle carries it: fingerprint and id arrays packed
    (a derived column's run has one fingerprint on every row), unpickled as
    the arrays themselves."""
    cached = copy.__dict__.get("_travel_packed")
    if cached is not None:
        return cached
    ops, runs, extras, objects = _export_nodes(copy)
    packed = (ops, [(first, count, kind, op, _packing.pack(fps),
                     [(code, base, None if ids is None else _packing.pack(ids)) for code, base, ids in inputs])
                    for first, count, kind, op, fps, inputs in runs], extras, objects)
    if copy.__dict__.get("_travel_export") is not None:  # the task is done
        copy._travel_packed = packed
    return packed


def _node_tuples(payload: Any) -> List[Tuple[Any, ...]]:
    """An export's nodes one by one, as `_merge_node` takes them."""
    from corvane.utilities.orvex32_dag import NodeType

    ops, runs, extras, objects = payload
    extra = {e[0]: e[1:] for e in extras}
    out = []
    for first, count, kind, op, fps, inputs in runs:
        for row in range(count):
            node_id = first + row
            ins: List[int] = []
            for code, base, ids in inputs:
                ins.extend([base] if code == 0 else [base + row] if code == 1 else
                           [int(ids[row])] if code == 2 else [int(i) for i in ids])
            table, column, pair_id, protected = extra.get(node_id, (None, None, None, None))
            fp = int(fps[row])
            if protected is None:  # the fingerprint's taint bit decides, as in the log
                protected = fp != 0 and bool(fp & (1 << 29))
            out.append((node_id, NodeType(kind), ops[op], ins, fp, table, column, pair_id, protected, {}))
    return out + list(objects)


def _import_nodes(tracker: DAGTracker, payload: Any) -> None:
    """Logs nodes made in a task into `tracker` under their own ids; a node
    already there is kept. The tracker's own counter is never touched: other
    threads (the user's, or the threaded scheduler's) go on allocating from
    it meanwhile. A tracker that persists what it logs takes them one by
    one, through the path that writes them."""
    if getattr(tracker, "_writer", None) is None:
        tracker._import_runs(payload)
        return
    for node_id, node_type, operation, inputs, provenance, table, column, pair_id, protected, metadata in (
            _node_tuples(payload)):
        tracker._merge_node(node_id, node_type, operation, list(inputs), provenance, table=table, column=column,
                            pair_id=pair_id, is_protected=protected, metadata=metadata)


def _partition_tracker(tracker: ProvenanceTracker, number: int) -> ProvenanceTracker:
    """The tracker a wrapped partition logs into: the task's copy in a Dask
    task, else the tracker itself (a wrap run outside any task)."""
    return _resolve(tracker)


def _plain_reduce(tracker: ProvenanceTracker) -> Any:
    # A subclass of ours (one forcing the per-call path) pickles as its base does.
    cls = next(c for c in type(tracker).__mro__ if c in _PLAIN_REDUCE)
    return _PLAIN_REDUCE[cls](tracker)


def _install_reduce(cls: type) -> None:
    """An enrolled tracker of `cls` pickles as a token; any other pickles as
    before (a ProvenanceTracker whole, a DAGTracker as a detached copy)."""
    if cls.__dict__.get("_travel_reduce_installed"):
        return
    if "__reduce__" in cls.__dict__:
        original = cls.__dict__["__reduce__"]
        plain = lambda self: original(self)  # noqa: E731
    else:
        # What object.__reduce_ex__ gives a plain instance (it would call the
        # override below).
        plain = lambda self: (copyreg.__newobj__, (type(self),), dict(self.__dict__))  # noqa: E731
    _PLAIN_REDUCE[cls] = plain

    def __reduce__(self: Any) -> Any:
        if getattr(self, "_travel_id", None) is None:
            return plain(self)
        return _token(self, plain)

    def __reduce_ex__(self: Any, protocol: int) -> Any:
        return __reduce__(self)

    cls.__reduce__ = __reduce__  # type: ignore[method-assign]
    cls.__reduce_ex__ = __reduce_ex__  # type: ignore[method-assign]
    cls._travel_reduce_installed = True  # type: ignore[attr-defined]


_install_reduce(ProvenanceTracker)
_install_reduce(DAGTracker)

# Partitions cross processes as pickles: their fingerprint and node-id arrays
# travel packed (see corvane._packing), which is what keeps tracking's share
# of every transfer small.
for _cls in _FRAMES:
    _packing.install(_cls, frame=True, raw_call=_orvex32_dag._raw_fields_call if _cls is DAGTrackedDataFrame else None)
for _cls in _SERIES:
    _packing.install(_cls, frame=False, raw_call=_orvex32_dag._raw_fields_call if _cls is DAGTrackedSeries else None)


def travelling(tracker: ProvenanceTracker) -> ProvenanceTracker:
    """Enrols `tracker` in this process: from now on it pickles as a token that
    resolves back to it here and to one shared copy elsewhere. Idempotent."""
    if not isinstance(tracker, ProvenanceTracker):
        raise TypeError(f"travelling() needs a ProvenanceTracker or DAGTracker, got {type(tracker).__name__}")
    with _TOKENS_LOCK:
        if getattr(tracker, "_travel_id", None) is None:
            tracker._travel_id = uuid.uuid4().hex
            tracker._travel_home = os.getpid()
        if tracker._travel_home == os.getpid():
            _HOME[tracker._travel_id] = tracker
    return tracker


# --------------------------------------------------------------------------- dispatch


def _meta_class(like: Any, plain: Any) -> Any:
    """`plain` as the tracked class of `like`'s flavour, without a tracker: Dask
    runs user functions on this meta, and they must not log nodes or
    signatures anywhere."""
    flavour_dag = isinstance(like, (DAGTrackedSeries, DAGTrackedDataFrame))
    if isinstance(plain, pd.DataFrame) and not isinstance(plain, _FRAMES):
        return (DAGTrackedDataFrame if flavour_dag else TrackedDataFrame)(plain)
    if isinstance(plain, pd.Series) and not isinstance(plain, _SERIES):
        return (DAGTrackedSeries if flavour_dag else TrackedSeries)(plain, name=plain.name)
    return plain


def _make_meta_tracked(x: Any, index: Any = None) -> Any:
    # An empty slice keeps the tracked class and carries no rows, so it
    # logs nothing when Dask computes on it.
    return x.iloc[:0]


def _meta_nonempty_tracked(x: Any) -> Any:
    base = meta_nonempty.dispatch(pd.DataFrame if isinstance(x, pd.DataFrame) else pd.Series)
    plain = base(pd.DataFrame(x) if isinstance(x, pd.DataFrame) else pd.Series(x, name=x.name))
    return _meta_class(x, plain)


def _fingerprint_columns(obj: Any) -> Dict[Any, np.ndarray]:
    return _per_column(obj, "_prov", "_col_prov")


def _concat_tracked(dfs: Sequence[Any], axis: int = 0, join: str = "outer", uniform: bool = False,
                    filter_warning: bool = True, ignore_index: bool = False, **kwargs: Any) -> Any:
    plain_concat = concat_dispatch.dispatch(pd.DataFrame)
    dfs = list(dfs)
    tracker = next((t for t in (getattr(d, "_tracker", None) for d in dfs) if t is not None), None)
    out = plain_concat(dfs, axis=axis, join=join, uniform=uniform, filter_warning=filter_warning,
                       ignore_index=ignore_index, **kwargs)
    if tracker is None or not isinstance(out, _TRACKED):
        return out
    _gather_nodes(tracker, dfs)
    if axis != 0:
        return out
    # Dask's concatenation rebuilds categorical columns outside pandas' concat
    # (a union of categories), which leaves them untracked: rows are stacked
    # in input order, so their fingerprints (and DAG node ids) are the
    # inputs' stacked.
    dag = isinstance(out, (DAGTrackedSeries, DAGTrackedDataFrame))
    fields = [("_prov", "_col_prov", np.uint32)] + ([("_node_ids", "_col_nodes", np.int64)] if dag else [])
    series = isinstance(out, _SERIES)
    cols = [out.name] if series else list(out.columns)
    n = len(out)
    for per_row, per_column, dtype in fields:
        have = _held(out, per_row, per_column, dtype)
        held = [_held(d, per_row, per_column, dtype) for d in dfs]
        for c in cols:
            if c in have and len(have[c]) == n:
                continue
            parts = [h.get(c) for h in held]
            if any(p is None or len(p) != len(d) for p, d in zip(parts, dfs)):
                continue  # not every part knows the column's rows: pandas' own answer stands
            stacked = _stacked(parts, dtype)
            if series:
                object.__setattr__(out, per_row, stacked)
            else:
                getattr(out, per_column)[c] = stacked
        if not series:
            _stack_hidden(out, dfs, held, per_row, per_column, dtype)
    if getattr(out, "_tracker", None) is None:
        object.__setattr__(out, "_tracker", tracker)
    return out


def _stack_hidden(out: Any, dfs: Sequence[Any], held: Sequence[Dict[Any, Any]], per_row: str, per_column: str,
                  dtype: Any) -> None:
    """Columns every part holds in its provenance without showing them (a
    set_index key, a column a selection dropped) stay in the stacked frame's,
    in the parts' order: the partitions are pieces of one frame, which one
    machine never concatenates, so a row-wise reduction of the result still
    folds them in. `held`: each part's arrays (see _held)."""
    current = _held(out, per_row, per_column, dtype, whole=True)
    if not held or not isinstance(current, dict):
        return
    shown = set(out.columns)
    hidden = {}
    for c in held[0]:
        if c in shown or c in current:
            continue
        parts = [h.get(c) for h in held]
        if all(p is not None and len(p) == len(d) for p, d in zip(parts, dfs)):
            hidden[c] = _stacked(parts, dtype)
    if hidden:
        merged = {c: current[c] if c in current else hidden[c] for c in held[0] if c in current or c in hidden}
        merged.update((c, v) for c, v in current.items() if c not in merged)
        object.__setattr__(out, per_column, merged)


def _stored(obj: Any, per_row: str, per_column: str, whole: bool) -> Any:
    if isinstance(obj, _SERIES):
        values = getattr(obj, per_row, None)
        return {} if values is None else {obj.name: values}
    d = getattr(obj, per_column, None)
    if whole:
        return d
    return dict(d) if isinstance(d, dict) else {}


def _held(obj: Any, per_row: str, per_column: str, dtype: Any, whole: bool = False) -> Any:
    """`_per_column`, except that node ids are read as stored: a part's ids
    still held as a run (a wrapped column's one source node, a merge's or a
    filter's consecutive nodes) are stacked from the run by `_stacked`, not
    written out as an array of the part's own first. `whole`: the frame's
    field itself (a dict, or whatever is stored)."""
    if dtype is not np.int64:
        return getattr(obj, per_column, None) if whole and not isinstance(obj, _SERIES) else (
            _per_column(obj, per_row, per_column))
    return _orvex32_dag._raw_fields_call(_stored, obj, per_row, per_column, whole)


def _stacked(parts: Sequence[Any], dtype: Any) -> Any:
    """The parts' rows stacked in order: node ids natively (runs written
    straight into the result, or, when every part is one source node on every
    row, that one node again: nothing per row), fingerprints by numpy."""
    if dtype is np.int64:
        return _orvex32_dag._stack_node_ids(parts)
    return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype)


def _per_column(obj: Any, per_row: str, per_column: str) -> Dict[Any, np.ndarray]:
    """A tracked object's per-row arrays (fingerprints or node ids) by column."""
    if isinstance(obj, _SERIES):
        values = getattr(obj, per_row, None)
        return {} if values is None else {obj.name: np.asarray(values)}
    d = getattr(obj, per_column, None)
    return dict(d) if isinstance(d, dict) else {}


def _token_of_tracker(tracker: ProvenanceTracker) -> Tuple[str, str]:
    # A tracker is a live registry, not a value: its identity is its token.
    return ("corvane-tracker", travelling(tracker)._travel_id)


# Content tokens of fingerprint and node-id arrays, by array object. Dask
# tokenizes a persisted collection's partitions again for every operation
# built on it; the arrays a tracked object holds are made whole by each
# operation and not written afterwards, so one hash per array object serves
# all of those. An entry goes with its array.
_ARRAY_TOKENS: Dict[int, Tuple["weakref.ref[np.ndarray]", Any]] = {}


def _array_token(values: Any) -> Any:
    if not isinstance(values, np.ndarray):
        return normalize_token(np.asarray(values))
    key = id(values)
    hit = _ARRAY_TOKENS.get(key)
    if hit is not None and hit[0]() is values:
        return hit[1]
    token = normalize_token(values)
    try:
        ref = weakref.ref(values, lambda _ref, key=key: _ARRAY_TOKENS.pop(key, None))
    except TypeError:  # an array that takes no weak reference is hashed each time
        return token
    _ARRAY_TOKENS[key] = (ref, token)
    return token


def _token_of_tracked(obj: Any) -> Tuple[Any, ...]:
    # Equal values with other provenance are another object: a graph must not
    # merge them into one key.
    plain_cls = pd.DataFrame if isinstance(obj, pd.DataFrame) else pd.Series
    prov = _fingerprint_columns(obj)
    nodes = getattr(obj, "_node_ids", None)
    if nodes is None:
        nodes = getattr(obj, "_col_nodes", None)
    tracker = getattr(obj, "_tracker", None)
    return (
        type(obj).__name__,
        normalize_token.dispatch(plain_cls)(obj),
        [(repr(k), _array_token(v)) for k, v in prov.items()],
        None if nodes is None else (
            _array_token(nodes) if not isinstance(nodes, dict)
            else sorted((repr(k), _array_token(v)) for k, v in nodes.items())
        ),
        None if tracker is None else _token_of_tracker(tracker),
    )


def _gather_nodes(tracker: ProvenanceTracker, parts: Sequence[Any]) -> None:
    """Rows of many partitions meeting in one result keep their own node ids,
    but the result keeps one tracker: inside a task, the copies the parts
    came with become ones the task's copy read from (their nodes travel
    home with it); outside a task, their nodes join `tracker` now."""
    if not isinstance(tracker, DAGTracker):
        return
    frame = _current_frame()
    for part in parts:
        other = _raw_tracker(part)
        if other is None or not getattr(other, "_travel_ns", 0):
            continue
        if frame is not None:
            _task_copy(frame, other)
        else:
            with _ABSORB_LOCK:
                _absorb(tracker, other)


def _install_merge_gather() -> None:
    """A DAG-tracked merge logs into its left side's tracker. Away from the
    client the right side's partition may come with another copy, holding
    nodes that copy logged (columns derived after it was wrapped or
    broadcast): they are taken into the result's log, as a concatenation
    takes in its parts', so that the log that travels home and the part a
    task persists answer for every input the merge nodes name."""
    cls = DAGTrackedDataFrame
    if cls.__dict__.get("_travel_merge_installed"):
        return
    native = cls.__dict__["merge"]

    def merge(self: Any, right: Any, *args: Any, **kwargs: Any) -> Any:
        out = native.__get__(self, type(self))(right, *args, **kwargs)
        tracker = getattr(out, "_tracker", None)
        other = getattr(right, "_tracker", None)
        if other is not None and other is not tracker:
            _gather_nodes(tracker, [right])
        return out

    merge.__doc__ = getattr(native, "__doc__", None)
    cls.merge = merge  # type: ignore[method-assign]
    cls._travel_merge_installed = True  # type: ignore[attr-defined]


_registered = False
_register_lock = threading.Lock()


def _register_collections() -> None:
    # The client builds the graph: its tracked frames' collection is the one
    # whose groupby aggregates fold as one machine does.
    from dask._dispatch import get_collection_type

    from corvane._dask_groupby import TrackedDaskDataFrame

    get_collection_type.register(_FRAMES)(lambda _meta: TrackedDaskDataFrame)


def register_dispatch() -> None:
    """Registers the tracked classes with Dask's dispatch (idempotent)."""
    global _registered
    with _register_lock:
        if _registered:
            return
        make_meta_dispatch.register(_TRACKED)(_make_meta_tracked)
        meta_nonempty.register(_TRACKED)(_meta_nonempty_tracked)
        concat_dispatch.register(_TRACKED)(_concat_tracked)
        normalize_token.register(ProvenanceTracker)(_token_of_tracker)
        normalize_token.register(_TRACKED)(_token_of_tracked)
        _register_collections()
        _install_merge_gather()
        _registered = True


register_dispatch()

# DAG-tracked objects resolve their tracker per task (see _resolve).
for _cls in (DAGTrackedSeries, DAGTrackedDataFrame):
    if not isinstance(_cls.__dict__.get("_tracker"), _TrackerField):
        _cls._tracker = _TrackerField()  # type: ignore[attr-defined]
_install_task_hook()

# --------------------------------------------------------------------------- wrapping


def _wrap_partition(part: pd.DataFrame, tracker: ProvenanceTracker, table: str, protected: Any,
                    offsets: Sequence[int], dag: bool, first_namespace: int = 0,
                    partition_info: Optional[dict] = None) -> Any:
    number = 0 if partition_info is None else int(partition_info["number"])
    start = int(offsets[number])
    labels = part.index
    # Entities come from the row's global number: wrap on the positions, then
    # give the partition its own labels back (fingerprints follow by position).
    positioned = part.set_axis(pd.RangeIndex(start, start + len(part)), axis=0)
    wrap = wrap_dataframe_dag if dag else wrap_dataframe
    target = _partition_tracker(tracker, first_namespace + number)
    if dag:
        # A source node carries the fingerprint of the column's first row: on
        # one machine global row 0 (entity 0), whatever partition logs it.
        for column in part.columns:
            pair_id = target.get_id(table, str(column))
            if pair_id is not None:
                taint = target.is_protected(table, str(column))
                target.create_source_node(table, str(column), target.encode({pair_id}, taint=taint))
    out = wrap(positioned, target, table, protected=protected)
    out.index = labels
    return out


def _shuffle_through_pandas() -> None:
    """Dask's disk and peer-to-peer shuffles serialise partitions through
    partd blocks or Arrow tables and hand back plain frames: every row would
    lose its fingerprint, taint included. The task-based shuffle moves rows
    with pandas' own take and concat, which carry them; it becomes the default
    unless the user chose a method."""
    if dask.config.get("dataframe.shuffle.method", None) is None:
        dask.config.set({"dataframe.shuffle.method": "tasks"})


def _protected_columns(columns: Sequence[Any], protected: Any) -> List[Any]:
    if protected is True:
        return list(columns)
    if protected is False or protected is None:
        return []
    if isinstance(protected, (list, tuple, set, frozenset)):
        unknown = [c for c in protected if c not in set(columns)]
        if unknown:
            raise ValueError(f"protected columns not in the frame: {unknown!r}")
        return list(protected)
    raise TypeError(
        f"protected= takes True, False or a list, tuple or set of column labels, got {type(protected).__name__}"
    )


def wrap_dask_dataframe(ddf: "dd.DataFrame", tracker: ProvenanceTracker, table: str,
                        protected: Any = False) -> "dd.DataFrame":
    """A tracked Dask DataFrame: every partition wrapped as one machine would
    wrap the whole frame.

    The tracker's flavour picks the partitions' classes (``DAGTracker``:
    DAG-tracked). Every column is registered here, in column order, before any
    partition is wrapped, and the tracker is enrolled to travel (see the
    module's notes). Entities come from global row numbers, so this reads the
    partitions' lengths once (one pass over the data).
    """
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"wrap_dask_dataframe() needs a dask DataFrame, got {type(ddf).__name__}")
    if not isinstance(tracker, ProvenanceTracker):
        raise TypeError(f"wrap_dask_dataframe() needs a ProvenanceTracker or DAGTracker, got {type(tracker).__name__}")
    if not isinstance(table, str) or not table:
        raise ValueError("table must be a non-empty string")
    columns = list(ddf.columns)
    prot = set(_protected_columns(columns, protected))
    for column in columns:
        tracker.register(table, str(column), protected=column in prot)
    travelling(tracker)
    _shuffle_through_pandas()
    dag = isinstance(tracker, DAGTracker)
    lengths = ddf.map_partitions(len).compute()
    offsets = np.concatenate([[0], np.cumsum(np.asarray(lengths, dtype=np.int64))]).tolist()
    with _TOKENS_LOCK:
        # Each wrap's partitions take namespaces of their own: two frames
        # wrapped with one tracker (the sides of a merge) may each have a
        # partition 0 wrapped in another process, and ids logged there must
        # not meet.
        first_namespace = int(getattr(tracker, "_travel_namespaces", 0))
        tracker._travel_namespaces = first_namespace + ddf.npartitions
    meta = _wrap_partition(ddf._meta, tracker, table, protected, [0], dag)
    return ddf.map_partitions(_wrap_partition, tracker, table, protected, offsets, dag, first_namespace, meta=meta,
                              align_dataframes=False)


# --------------------------------------------------------------------------- persistence from workers


class _PartOfRun:
    """A storage seen by one worker's part of a run: everything goes to the
    back-end except the run's completion, which is the client's once every
    part is written."""

    def __init__(self, storage: Any) -> None:
        self._storage = storage

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        return None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._storage, name)


def _connected(storage_factory: Any) -> Any:
    storage = storage_factory()
    if hasattr(storage, "connect") and not getattr(storage, "connected", True):
        storage.connect()
    return storage


def _close(storage: Any) -> None:
    if hasattr(storage, "disconnect"):
        storage.disconnect()


def _persist_part(part: Any, storage_factory: Any, pipeline_id: int) -> pd.Series:
    tracker = getattr(part, "_tracker", None)
    if not isinstance(tracker, DAGTracker):
        raise TypeError(f"persist_partitions() needs DAG-tracked partitions, got {type(part).__name__}")
    tracker = _complete(tracker)
    storage = _connected(storage_factory)
    try:
        tracker.persist_to_storage(_PartOfRun(storage), pipeline_id=pipeline_id)
    finally:
        _close(storage)
    return pd.Series([len(tracker._nodes)], dtype="int64")


def persist_partitions(collection: Any, storage_factory: Any, pipeline_name: str = "dask") -> int:
    """Writes a DAG-tracked Dask collection's run into one pipeline: the
    client creates the pipeline, every partition's task writes the nodes and
    edges its tracker logged from wherever it runs, and the client completes
    the pipeline once all parts are in. Returns the pipeline id.

    `storage_factory` is called in each task and must pickle (for example
    ``functools.partial(SQLiteStorage, path)`` or ``functools.partial(
    HostedStorage, url, api_key)``; the key then travels to the workers with
    the task). Stored nodes are keyed by fingerprint, which a row has the same
    on every worker, so parts written twice (a retried task) or by several
    workers store each node and edge once, and the run stored equals the one
    the same pipeline stores from one machine (DAG-tracked merges and
    assignments make every column, and Dask's groupby steps log no nodes of
    their own).
    """
    if not isinstance(collection, (dd.DataFrame, dd.Series)):
        raise TypeError(f"persist_partitions() needs a dask collection, got {type(collection).__name__}")
    if not callable(storage_factory):
        raise TypeError("storage_factory must be callable (it is called in each task)")
    storage = _connected(storage_factory)
    try:
        pipeline_id = int(storage.create_pipeline(pipeline_name))
        collection.map_partitions(_persist_part, storage_factory, pipeline_id, meta=(None, "int64"),
                                  align_dataframes=False).compute()
        storage.complete_pipeline(pipeline_id, "completed")
    finally:
        _close(storage)
    return pipeline_id
