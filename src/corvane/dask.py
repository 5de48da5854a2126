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
    from dask.sizeof import sizeof
    from dask.dataframe.dispatch import concat_dispatch, make_meta_dispatch, meta_nonempty
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "corvane.dask needs Dask DataFrame: pip install 'corvane[dask]' (dask[dataframe] and distributed)"
    ) from exc

from corvane import _packing
from corvane._dask_state import (
    ABSORB_LOCK,
    AWAY,
    FRAMES,
    HOME,
    NAMESPACE_SHIFT,
    SERIES,
    TASK,
    TASK_COPIES,
    TOKENS_LOCK,
    TRACKED,
    Frame,
    Tracker,
    absorb_namespace,
    adopt_sources,
    complete,
    dense_table_of,
    export_nodes,
    gather_nodes,
    merge_into,
    meta_class,
    new_task_copy,
    registry_of,
    resolve,
    source_records,
    task_done,
)
from corvane.utilities import orvex32_dag as _orvex32_dag
from corvane import rows as _rows
from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import (
    DAGTrackedDataFrame,
    DAGTrackedSeries,
    DAGTracker,
    wrap_dataframe_dag,
)

__all__ = [
    "wrap_dask_dataframe",
    "persist_partitions",
    "register_dispatch",
    "travelling",
    "merge_into",
    "NAMESPACE_SHIFT",
]


# --------------------------------------------------------------------------- travelling trackers

_PLAIN_REDUCE: Dict[type, Any] = {}


def _detached_copy(base: Tuple[Any, ...]) -> Tracker:
    local = base[0](*base[1])
    if len(base) > 2 and base[2]:
        local.__dict__.update(base[2])
    return local


def _restore_travelling(
    travel_id: str,
    home_pid: int,
    cls: type,
    base: Tuple[Any, ...],
    registry: List[Tuple[str, str, bool]],
    dense: List[Tuple[int, Tuple[int, ...]]],
    sources: Sequence[Tuple[Any, ...]] = (),
) -> Tracker:
    """The live tracker in the process that owns it, else this process's one
    copy of it (registry merged in)."""
    register_dispatch()
    with TOKENS_LOCK:
        home = HOME.get(travel_id)
        if home is not None:
            merge_into(home, registry, dense)
            return home
        key = (travel_id, 0, os.getpid())
        local = AWAY.get(key)
        if local is None:
            local = _detached_copy(base)
            local._travel_id = travel_id
            local._travel_home = home_pid
            local._travel_ns = 0
            AWAY[key] = local
        else:
            merge_into(local, registry, dense)
        if sources and isinstance(local, DAGTracker):
            adopt_sources(local, sources)
        return local


def _token(tracker: Tracker, base_reduce: Any) -> Tuple[Any, ...]:
    ns = getattr(tracker, "_travel_ns", 0)
    if ns:
        # A task's copy: its own nodes and the copies it read from travel
        # along (pickle writes each copy once per message).
        return (
            _restore_task_copy,
            (
                _process_args(tracker, base_reduce),
                ns,
                tracker._travel_key,
                _packed_export(tracker),
                list(tracker._travel_upstream.values()),
            ),
        )
    return (_restore_travelling, _process_args(tracker, base_reduce))


def _process_args(tracker: Tracker, base_reduce: Any) -> Tuple[Any, ...]:
    """What restores the tracker in another process: its registry, its dense
    signatures, and how to build a copy there."""
    base = base_reduce(tracker)
    if isinstance(base, tuple) and len(base) > 2 and isinstance(base[2], dict):
        state = {k: v for k, v in base[2].items() if not k.startswith("_travel")}
        base = (base[0], base[1], state)
    return (
        tracker._travel_id,
        tracker._travel_home,
        type(tracker),
        tuple(base[:3]),
        registry_of(tracker),
        dense_table_of(tracker),
        source_records(tracker),
    )


def _restore_task_copy(
    process_args: Tuple[Any, ...], namespace: int, key: Any, nodes: Any, upstream: Sequence[Any]
) -> Tracker:
    process = _restore_travelling(*process_args)
    travel_id = process._travel_id
    with ABSORB_LOCK:
        if process._travel_home == os.getpid():
            # Home: the nodes join the live tracker's log (the upstream copies
            # were restored, and absorbed, before this one).
            absorb_namespace(process, namespace, key, nodes)
            return process
        copy = TASK_COPIES.get((travel_id, namespace))
        if copy is None or copy._travel_key != key:
            copy = new_task_copy(process, key)
            # Its nodes join its log when a query reads it (complete()): a
            # copy that only passes through (a groupby's partitions on the
            # worker that joins them) is sent on as it came, and importing
            # every upstream copy there would run serially in the join task.
            copy._travel_pending = nodes
            # Ids it logs (a query's nodes, say) go on after the task's own.
            ends = [first + count for first, count, *_ in nodes[1]] + [n[0] + 1 for n in nodes[3]]
            copy._next_node_id = max([copy._next_node_id] + ends)
            copy._travel_upstream = {id(u): u for u in upstream if getattr(u, "_travel_ns", 0)}
            copy._travel_export = nodes
            TASK_COPIES[(travel_id, namespace)] = copy
        return copy


# --------------------------------------------------------------------------- task namespaces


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
        stack = getattr(TASK, "stack", None)
        if stack is None:
            stack = TASK.stack = []
        frame = Frame(key)
        stack.append(frame)
        try:
            result = original(self, values)
        finally:
            stack.pop()
        if frame.copies:
            task_done(frame, result)
        return result

    Task.__call__ = __call__  # type: ignore[method-assign]
    Task._corvane_task_hook = True  # type: ignore[attr-defined]


class _TrackerField:
    """The `_tracker` field of DAG-tracked objects, resolved on every read (see
    corvane._dask_state.resolve); what is stored is what was set."""

    def __get__(self, obj: Any, cls: Any = None) -> Any:
        if obj is None:
            return None
        return resolve(obj.__dict__.get("_tracker"))

    def __set__(self, obj: Any, value: Any) -> None:
        obj.__dict__["_tracker"] = value

    def __delete__(self, obj: Any) -> None:
        obj.__dict__.pop("_tracker", None)


def _packed_export(copy: Tracker) -> Any:
    """The export as a pickle carries it: fingerprint and id arrays packed
    (a derived column's run has one fingerprint on every row), unpickled as
    the arrays themselves."""
    cached = copy.__dict__.get("_travel_packed")
    if cached is not None:
        return cached
    ops, runs, extras, objects = export_nodes(copy)
    packed = (
        ops,
        [
            (
                first,
                count,
                kind,
                op,
                _packing.pack(fps),
                # Form 4 is a group's coded member list: bytes, already compact.
                [(code, base, ids if ids is None or code == 4 else _packing.pack(ids)) for code, base, ids in inputs],
            )
            for first, count, kind, op, fps, inputs in runs
        ],
        extras,
        objects,
    )
    if copy.__dict__.get("_travel_export") is not None:  # the task is done
        copy._travel_packed = packed
    return packed


def _partition_tracker(tracker: Tracker, number: int) -> Tracker:
    """The tracker a wrapped partition logs into: the task's copy in a Dask
    task, else the tracker itself (a wrap run outside any task)."""
    return resolve(tracker)


def _plain_reduce(tracker: Tracker) -> Any:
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
        plain = lambda self: (copyreg.__newobj__, (type(self),), dict(self.__dict__))  # type: ignore[attr-defined]  # noqa: E731
    _PLAIN_REDUCE[cls] = plain

    def __reduce__(self: Any) -> Any:
        if getattr(self, "_travel_id", None) is None:
            return plain(self)
        return _token(self, plain)

    def __reduce_ex__(self: Any, protocol: int) -> Any:
        return __reduce__(self)

    cls.__reduce__ = __reduce__  # type: ignore[method-assign, assignment]
    cls.__reduce_ex__ = __reduce_ex__  # type: ignore[method-assign, assignment]
    cls._travel_reduce_installed = True  # type: ignore[attr-defined]


_install_reduce(ProvenanceTracker)
_install_reduce(DAGTracker)

# Partitions cross processes as pickles: their fingerprint and node-id arrays
# travel packed (see corvane._packing), which is what keeps tracking's share
# of every transfer small.
for _frame_cls in FRAMES:
    _packing.install(
        _frame_cls, frame=True, raw_call=_orvex32_dag._raw_fields_call if _frame_cls is DAGTrackedDataFrame else None
    )
for _series_cls in SERIES:
    _packing.install(
        _series_cls, frame=False, raw_call=_orvex32_dag._raw_fields_call if _series_cls is DAGTrackedSeries else None
    )


def travelling(tracker: Tracker) -> Tracker:
    """Enrols `tracker` in this process: from now on it pickles as a token that
    resolves back to it here and to one shared copy elsewhere. Idempotent."""
    known = isinstance(tracker, ProvenanceTracker)  # not narrowed: the travel attributes are its own
    if not known:
        raise TypeError(f"travelling() needs a ProvenanceTracker or DAGTracker, got {type(tracker).__name__}")
    with TOKENS_LOCK:
        if getattr(tracker, "_travel_id", None) is None:
            tracker._travel_id = uuid.uuid4().hex
            tracker._travel_home = os.getpid()
        if tracker._travel_home == os.getpid():
            HOME[tracker._travel_id] = tracker
    return tracker


# --------------------------------------------------------------------------- dispatch


def _make_meta_tracked(x: Any, index: Any = None) -> Any:
    # An empty slice keeps the tracked class and carries no rows, so it
    # logs nothing when Dask computes on it.
    return x.iloc[:0]


def _meta_nonempty_tracked(x: Any) -> Any:
    base = meta_nonempty.dispatch(pd.DataFrame if isinstance(x, pd.DataFrame) else pd.Series)
    plain = base(pd.DataFrame(x) if isinstance(x, pd.DataFrame) else pd.Series(x, name=x.name))
    return meta_class(x, plain)


def _fingerprint_columns(obj: Any) -> Dict[Any, np.ndarray]:
    return _per_column(obj, "_prov", "_col_prov")


def _concat_tracked(
    dfs: Sequence[Any],
    axis: int = 0,
    join: str = "outer",
    uniform: bool = False,
    filter_warning: bool = True,
    ignore_index: bool = False,
    **kwargs: Any,
) -> Any:
    plain_concat = concat_dispatch.dispatch(pd.DataFrame)
    dfs = list(dfs)
    tracker = next((t for t in (getattr(d, "_tracker", None) for d in dfs) if t is not None), None)
    out = plain_concat(
        dfs, axis=axis, join=join, uniform=uniform, filter_warning=filter_warning, ignore_index=ignore_index, **kwargs
    )
    if tracker is None or not isinstance(out, TRACKED):
        return out
    gather_nodes(tracker, dfs)
    if axis != 0:
        return out
    # Dask's concatenation rebuilds categorical columns outside pandas' concat
    # (a union of categories), which leaves them untracked: rows are stacked
    # in input order, so their fingerprints (and DAG node ids) are the
    # inputs' stacked.
    dag = isinstance(out, (DAGTrackedSeries, DAGTrackedDataFrame))
    fields = [("_prov", "_col_prov", np.uint32)] + ([("_node_ids", "_col_nodes", np.int64)] if dag else [])
    series = isinstance(out, SERIES)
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


def _stack_hidden(
    out: Any, dfs: Sequence[Any], held: Sequence[Dict[Any, Any]], per_row: str, per_column: str, dtype: Any
) -> None:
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
    if isinstance(obj, SERIES):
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
        return (
            getattr(obj, per_column, None)
            if whole and not isinstance(obj, SERIES)
            else (_per_column(obj, per_row, per_column))
        )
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
    if isinstance(obj, SERIES):
        values = getattr(obj, per_row, None)
        return {} if values is None else {obj.name: np.asarray(values)}
    d = getattr(obj, per_column, None)
    return dict(d) if isinstance(d, dict) else {}


def _token_of_tracker(tracker: Tracker) -> Tuple[str, str]:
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

    def forget(_ref: Any, key: int = key) -> None:
        _ARRAY_TOKENS.pop(key, None)

    try:
        ref = weakref.ref(values, forget)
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
        None
        if nodes is None
        else (
            _array_token(nodes)
            if not isinstance(nodes, dict)
            else sorted((repr(k), _array_token(v)) for k, v in nodes.items())
        ),
        None if tracker is None else _token_of_tracker(tracker),
    )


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
            gather_nodes(tracker, [right])
        return out

    merge.__doc__ = getattr(native, "__doc__", None)
    cls.merge = merge  # type: ignore[method-assign]
    cls._travel_merge_installed = True  # type: ignore[attr-defined]


def _sizeof_tracked(obj: Any) -> int:
    """Dask weighs every result a worker holds, sends or receives. pandas'
    estimate goes column by column through the frame's Series, and a tracked
    frame's columns are tracked Series, each made with its per-row arrays:
    the estimate is taken on a plain frame over the same data instead, and
    the per-row arrays are added."""
    plain_cls: Any = pd.DataFrame if isinstance(obj, pd.DataFrame) else pd.Series
    size = int(sizeof(plain_cls._from_mgr(obj._mgr, axes=obj._mgr.axes)))
    for name in _packing.FRAME_FIELDS + _packing.SERIES_FIELDS:
        held = obj.__dict__.get(name)
        for arr in held.values() if isinstance(held, dict) else (held,):
            # Node ids held as a run have no array yet, and a wrapped column's
            # one source node on every row is a broadcast: a few words each.
            if isinstance(arr, np.ndarray):
                size += arr.itemsize if arr.ndim == 1 and arr.strides[0] == 0 else arr.nbytes
    return size


_registered = False
_register_lock = threading.Lock()


def _register_collections() -> None:
    # The client builds the graph: its tracked frames' collection is the one
    # whose groupby aggregates fold as one machine does.
    from dask._dispatch import get_collection_type

    from corvane._dask_groupby import TrackedDaskDataFrame

    get_collection_type.register(FRAMES)(lambda _meta: TrackedDaskDataFrame)


def register_dispatch() -> None:
    """Registers the tracked classes with Dask's dispatch (idempotent)."""
    global _registered
    with _register_lock:
        if _registered:
            return
        make_meta_dispatch.register(TRACKED)(_make_meta_tracked)
        meta_nonempty.register(TRACKED)(_meta_nonempty_tracked)
        concat_dispatch.register(TRACKED)(_concat_tracked)
        normalize_token.register(ProvenanceTracker)(_token_of_tracker)
        normalize_token.register(TRACKED)(_token_of_tracked)
        sizeof.register(TRACKED)(_sizeof_tracked)
        _register_collections()
        _install_merge_gather()
        _registered = True


register_dispatch()

# DAG-tracked objects resolve their tracker per task (see corvane._dask_state.resolve).
for _dag_cls in (DAGTrackedSeries, DAGTrackedDataFrame):
    if not isinstance(_dag_cls.__dict__.get("_tracker"), _TrackerField):
        # A descriptor on the class over the attribute each object holds.
        _dag_cls._tracker = _TrackerField()  # type: ignore[assignment]
_install_task_hook()

# --------------------------------------------------------------------------- wrapping


def _wrap_partition(
    part: pd.DataFrame,
    tracker: Tracker,
    table: str,
    protected: Any,
    offsets: Sequence[int],
    dag: bool,
    first_namespace: int = 0,
    partition_info: Optional[dict] = None,
) -> Any:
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
    # Source rows by their global row number, as the entities are.
    _rows._global_rows(out, table, start, int(offsets[-1]))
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


def wrap_dask_dataframe(ddf: "dd.DataFrame", tracker: Tracker, table: str, protected: Any = False) -> "dd.DataFrame":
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
    known = isinstance(tracker, ProvenanceTracker)  # not narrowed: it is enrolled to travel below
    if not known:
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
    with TOKENS_LOCK:
        # Each wrap's partitions take namespaces of their own: two frames
        # wrapped with one tracker (the sides of a merge) may each have a
        # partition 0 wrapped in another process, and ids logged there must
        # not meet.
        first_namespace = int(getattr(tracker, "_travel_namespaces", 0))
        tracker._travel_namespaces = first_namespace + ddf.npartitions
    meta = _wrap_partition(ddf._meta, tracker, table, protected, [0], dag)
    return ddf.map_partitions(
        _wrap_partition, tracker, table, protected, offsets, dag, first_namespace, meta=meta, align_dataframes=False
    )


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
    tracker = complete(tracker)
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
        collection.map_partitions(
            _persist_part, storage_factory, pipeline_id, meta=(None, "int64"), align_dataframes=False
        ).compute()
        storage.complete_pipeline(pipeline_id, "completed")
    finally:
        _close(storage)
    return pipeline_id
