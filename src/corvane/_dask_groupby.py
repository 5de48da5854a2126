"""Groupby aggregates of tracked Dask frames with one machine's fingerprints.

On one machine a group's fingerprint is a left fold of its members' row
fingerprints in row order. Dask aggregates each partition and then the
partial results, which is a fold of folds: pairs, taint and entity come out
the same, but depth and the chain field do not. The fold cannot be split:
depth and entity would compose with a little extra state, but the chain
field is a hash fed with the previous chain at every step, so a partition's
share of the fold is an arbitrary map of the incoming 8-bit chain, not a
value that can be merged afterwards.

So the values come from Dask's own aggregation, untouched, and the
fingerprints from a second, cheap path:

1. every partition (in parallel) turns its rows into group codes and, per
   source column of the result, the row fingerprints the fold takes in
   (the source column combined with the key columns, as one machine does);
2. one task takes the partitions' members (packed: a few bits per row) and
   continues each group's fold over them in partition order, each from the
   state the previous partition left (a group's accumulated fingerprint goes
   in as its first member);
3. each output partition of Dask's aggregate takes its groups' folds by key.

In DAG mode the state also carries the member node ids (a group node's
inputs are all its members, as on one machine), and the group nodes are
logged by the task that writes the output partition.
"""

from __future__ import annotations

import functools
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from dask.dataframe.dask_expr._collection import DataFrame as _DaskFrame
from dask.dataframe.dask_expr._collection import new_collection
from dask.dataframe.dask_expr._expr import Expr
from dask.dataframe.dask_expr._groupby import GroupBy as _DaskGroupBy
from dask.dataframe.dask_expr._groupby import SeriesGroupBy as _DaskSeriesGroupBy
from pandas.core.apply import reconstruct_func, validate_func_kwargs

from corvane import _orvex32, _packing
from corvane.utilities.orvex32 import ProvenanceTracker
from corvane.utilities.orvex32_dag import DAGTracker

# A result column that folds every column of the grouped frame (size).
ALL = ("__corvane_all_columns__",)
_KEY_OP = 15  # how one machine combines a row's column with its key columns
_AGG_OP = 11  # the group fold
EXACT_AGGREGATES = frozenset({"sum", "mean", "count", "min", "max", "size"})


# --------------------------------------------------------------------------- per partition


class _Members:
    """One partition's rows as the fold sees them: group codes (-1: in no
    group), the groups' keys in first-appearance order, per source the row
    fingerprints (and node ids in DAG mode), and the partition tracker's
    registry and dense signatures as plain data (a tracker itself would
    carry every node it logged wherever the task goes)."""

    __slots__ = ("codes", "keys", "fps", "nodes", "registry", "dense")

    def __init__(self, codes: np.ndarray, keys: pd.Index, fps: Dict[Any, np.ndarray],
                 nodes: Optional[Dict[Any, np.ndarray]], registry: List[Any], dense: List[Any]) -> None:
        self.codes, self.keys, self.fps, self.nodes = codes, keys, fps, nodes
        self.registry, self.dense = registry, dense

    def __reduce__(self) -> Any:
        # Members travel to the one task that folds them all: codes and
        # fingerprints go packed (one value per row in a few bits at most).
        return (_Members, (_packing.pack(self.codes), self.keys, _packed(self.fps), _packed(self.nodes),
                           self.registry, self.dense))


def _packed(arrays: Optional[Dict[Any, np.ndarray]]) -> Optional[Dict[Any, Any]]:
    return None if arrays is None else {k: _packing.pack(v) for k, v in arrays.items()}


def _column_arrays(part: Any) -> Tuple[Dict[Any, np.ndarray], Dict[Any, np.ndarray]]:
    fps = getattr(part, "_col_prov", None)
    nodes = getattr(part, "_col_nodes", None)
    return (dict(fps) if isinstance(fps, dict) else {}), (dict(nodes) if isinstance(nodes, dict) else {})


def _combine(tracker: Any, a: Optional[np.ndarray], b: np.ndarray) -> np.ndarray:
    if a is None or tracker is None:
        return np.ascontiguousarray(b, dtype=np.uint32)
    return _orvex32.combine_batch(tracker._native, np.ascontiguousarray(a, dtype=np.uint32),
                                  np.ascontiguousarray(b, dtype=np.uint32), _KEY_OP)


def _members(part: Any, by: Tuple[Any, ...], sources: Tuple[Any, ...], dropna: bool, dag: bool) -> pd.Series:
    tracker = getattr(part, "_tracker", None)
    n = len(part)
    fps, nodes = _column_arrays(part)
    # The key values as plain arrays (a plain view: a tracked column would
    # copy its fingerprints only to drop them).
    plain = pd.DataFrame(part, copy=False)
    key_values = [np.asarray(plain[b]) for b in by]
    if len(by) == 1:
        # One key: the factorisation pandas' groupby makes of it (codes, and
        # groups in first-appearance order), without the groupby around it.
        codes, uniques = pd.factorize(key_values[0], sort=False, use_na_sentinel=dropna)
        keys = pd.Index(uniques, name=None)
    else:
        plain_keys = pd.DataFrame(dict(enumerate(key_values)), index=pd.RangeIndex(n))
        grouped = plain_keys.groupby(list(range(len(by))), sort=False, dropna=dropna)
        codes = grouped.ngroup().to_numpy()
        codes = (np.where(np.isnan(codes), -1, codes).astype(np.int64) if codes.dtype.kind == "f"
                 else codes.astype(np.int64, copy=False))
        keys = grouped.size().index.set_names([None] * len(by))
    # The fold only looks codes up: the narrowest type that holds them.
    codes = codes.astype(np.min_scalar_type(-max(len(keys), 1)), copy=False)
    # The key columns are part of every group's provenance (a protected key
    # taints its groups), combined in key order as one machine does.
    key_fps = None
    for b in by:
        if b in fps and len(fps[b]) == n:
            key_fps = _combine(tracker, key_fps, fps[b])
    out_fps: Dict[Any, np.ndarray] = {}
    out_nodes: Optional[Dict[Any, np.ndarray]] = {} if dag else None
    for source in sources:
        known = source != ALL and source in fps and len(fps[source]) == n
        if not known:
            # A column without its own fingerprints stands for every column
            # of its rows, as on one machine.
            row = None
            for column, arr in fps.items():
                if len(arr) == n:
                    row = _combine(tracker, row, arr)
            row = np.zeros(n, np.uint32) if row is None else row
            node = None
        else:
            row = np.ascontiguousarray(fps[source], dtype=np.uint32)
            node = (np.ascontiguousarray(nodes[source], dtype=np.int64) if dag and source in nodes
                    else None)
        if key_fps is not None:
            row = _combine(tracker, row, key_fps)
        out_fps[source] = row
        if out_nodes is not None:
            out_nodes[source] = np.full(n, -1, np.int64) if node is None else node
    from corvane import dask as cdask

    registry = cdask._registry(tracker) if tracker is not None else []
    dense = _dense_signatures(tracker, out_fps.values()) if tracker is not None else []
    return pd.Series([_Members(codes, keys, out_fps, out_nodes, registry, dense)], dtype=object)


def _dense_signatures(tracker: Any, arrays: Any) -> List[Tuple[int, Tuple[int, ...]]]:
    """The exact pair sets behind the dense fingerprints among `arrays` (only
    those: the tracker may know many more)."""
    found: Dict[int, Tuple[int, ...]] = {}
    for arr in arrays:
        if not len(arr) or int(arr.max()) < (3 << 30):
            continue  # no dense fingerprint among them (the mode is the top two bits)
        dense = arr[(arr >> 30) == 3]
        for fp in np.unique(dense & ((1 << 26) - 1) | (3 << 30)) if len(dense) else ():
            signature = int(fp) & ((1 << 26) - 1)
            if signature not in found:
                found[signature] = tuple(sorted(tracker.decode(int(fp))))
    return list(found.items())


# --------------------------------------------------------------------------- the fold, in partition order


class _State:
    """Every group seen so far (keys in first-appearance order) with its fold
    per source; in DAG mode the member node ids and their group numbers, in
    row order; the registry and dense signatures the folds need to decode."""

    __slots__ = ("keys", "fps", "node_chunks", "registry", "dense")

    def __init__(self, keys: pd.Index, fps: Dict[Any, np.ndarray],
                 node_chunks: Optional[Dict[Any, List[Tuple[np.ndarray, np.ndarray]]]], registry: List[Any],
                 dense: List[Any]) -> None:
        self.keys, self.fps, self.node_chunks, self.registry, self.dense = keys, fps, node_chunks, registry, dense

    def __reduce__(self) -> Any:
        return (_State, (self.keys, self.fps, self.node_chunks, self.registry, self.dense))


def _scratch(registry: List[Any], dense: Sequence[Any]) -> ProvenanceTracker:
    """A tracker that knows the inputs' pairs and dense signatures, so that a
    fold over dense fingerprints unites their exact pair sets."""
    from corvane import dask as cdask

    tracker = ProvenanceTracker()
    cdask.merge_into(tracker, registry, dense)
    return tracker


def _scratch_array(buffers: Dict[str, np.ndarray], name: str, size: int, dtype: Any) -> np.ndarray:
    """A reused array of at least `size` items, sliced to `size`. Dask's
    worker processes return freed memory to the system at once, so every
    fresh array of a partition's length costs its page faults again."""
    have = buffers.get(name)
    if have is None or len(have) < size:
        have = buffers[name] = np.empty(size + size // 4, dtype)
    return have[:size]


def _fold_step(state: Optional[pd.Series], members: pd.Series,
               buffers: Optional[Dict[str, np.ndarray]] = None) -> pd.Series:
    from corvane import dask as cdask

    buffers = {} if buffers is None else buffers

    m: _Members = members.iloc[0]
    s: Optional[_State] = None if state is None else state.iloc[0]
    if s is None:
        known = m.keys[:0]
        seeds: Dict[Any, np.ndarray] = {k: np.zeros(0, np.uint32) for k in m.fps}
        chunks = None if m.nodes is None else {k: [] for k in m.nodes}
        registry, dense = m.registry, m.dense
    else:
        known, seeds, chunks = s.keys, s.fps, s.node_chunks
        registry = s.registry if len(s.registry) >= len(m.registry) else m.registry
        dense = list({sig: pairs for sig, pairs in list(s.dense) + list(m.dense)}.items())
    tracker = _scratch(registry, dense)
    fresh = m.keys[~m.keys.isin(known)] if len(known) else m.keys
    keys = known.append(fresh) if len(fresh) else known
    # Each partition code's group number here; code -1 (in no group) wraps
    # to the lookup's last entry, -1 again.
    lookup = np.append(keys.get_indexer(m.keys).astype(np.int64), -1)
    # A group's fold so far enters as its first member: the native left fold
    # then continues it over this partition's rows, in row order.
    first = len(known)
    ids = _scratch_array(buffers, "ids", first + len(m.codes), np.int64)
    ids[:first] = np.arange(first, dtype=np.int64)
    codes = ids[first:]
    np.take(lookup, m.codes, out=codes, mode="wrap")
    fps = {}
    for source, rows in m.fps.items():
        members_in = _scratch_array(buffers, "fps", first + len(rows), np.uint32)
        members_in[:first] = seeds[source]
        members_in[first:] = rows
        fps[source] = _orvex32.combine_groups_batch(tracker._native, members_in, ids, len(keys), _AGG_OP)
    if chunks is not None and m.nodes is not None:
        codes = codes.copy()  # kept with the member nodes; the buffer is reused
        chunks = {k: list(v) + [(codes, m.nodes[k])] for k, v in chunks.items()}
    return pd.Series([_State(keys, fps, chunks, cdask._registry(tracker), cdask._dense_table(tracker))],
                     dtype=object)


def _fold_in_order(members: Sequence[pd.Series]) -> pd.Series:
    state: Optional[pd.Series] = None
    buffers: Dict[str, np.ndarray] = {}
    for part in members:
        state = _fold_step(state, part, buffers)
    return state if state is not None else pd.Series([None], dtype=object)


class _FoldInOrder(Expr):
    """One task that continues the fold over every partition of `members`
    in partition order; a single partition: the final state. The fold is
    sequential anyway, and one task spares a scheduler round trip (and
    often a transfer of the state) between partitions."""

    _parameters = ["members"]

    @functools.cached_property
    def _meta(self) -> Any:
        return pd.Series([], dtype=object)

    def _divisions(self) -> Tuple[None, None]:
        return (None, None)

    def _layer(self) -> dict:
        parts = [(self.members._name, i) for i in range(self.members.npartitions)]
        return {(self._name, 0): (_fold_in_order, parts)}


# --------------------------------------------------------------------------- output partitions


def _carrier(part: Any) -> pd.Series:
    """A partition's tracker alone: away from the client it pickles with the
    nodes its copy logged, which a group node's lineage needs."""
    return pd.Series([getattr(part, "_tracker", None)], dtype=object)


class _Holder:
    __slots__ = ("_tracker",)

    def __init__(self, tracker: Any) -> None:
        self._tracker = tracker


def _exact(part: Any, state: pd.Series, plan: Tuple[Tuple[Any, Any], ...], series: bool,
           carried: Sequence[pd.Series] = ()) -> Any:
    from corvane import dask as cdask

    s: _State = state.iloc[0]
    tracker = getattr(part, "_tracker", None)
    if tracker is None:
        return part
    cdask.merge_into(tracker, s.registry, s.dense)
    # Dask's aggregate may feed other tasks too: they keep their own object.
    part = part.copy()
    pos = s.keys.get_indexer(part.index) if len(s.keys) else np.full(len(part), -1, np.int64)
    found = pos >= 0
    take = np.where(found, pos, 0)
    dag = s.node_chunks is not None and isinstance(tracker, DAGTracker)
    if dag:
        # A group node's inputs are every member's node: the members' nodes
        # join this log (they travel home with it), as partitions meeting in
        # a concatenation do.
        cdask._gather_nodes(tracker, [_Holder(c.iloc[0]) for c in carried])
    prov = {} if series else dict(getattr(part, "_col_prov", None) or {})
    node_ids = {} if series else dict(getattr(part, "_col_nodes", None) or {})
    for label, source in plan:
        folds = s.fps.get(source)
        if folds is None:
            continue
        current = getattr(part, "_prov", None) if series else prov.get(label)
        if current is None or len(current) != len(part):
            current = np.zeros(len(part), np.uint32)
        # A row whose group the fold has not seen keeps Dask's answer.
        fp = np.where(found, folds[take] if len(folds) else 0, current).astype(np.uint32)
        if series:
            object.__setattr__(part, "_prov", fp)
        else:
            prov[label] = fp
        if dag:
            # One machine logs a group node per result column: so does this.
            chunks = s.node_chunks.get(source) or []
            nodes = np.concatenate([c[1] for c in chunks]) if chunks else np.zeros(0, np.int64)
            groups = np.concatenate([c[0] for c in chunks]) if chunks else np.zeros(0, np.int64)
            logged = np.asarray(tracker._log_group_aggregates("groupby", nodes, groups, len(s.keys), folds))
            ids = np.where(found, logged[take] if len(logged) else -1, -1).astype(np.int64)
            if series:
                object.__setattr__(part, "_node_ids", ids)
            else:
                node_ids[label] = ids
    if not series:
        object.__setattr__(part, "_col_prov", prov)
        if dag:
            object.__setattr__(part, "_col_nodes", node_ids)
    return part


class _ExactFingerprints(Expr):
    """Dask's aggregate, partition for partition, with each row's
    fingerprints (and group nodes) taken from the in-order fold."""

    _parameters = ["frame", "state", "plan", "series", "carriers"]
    _defaults = {"carriers": None}

    @functools.cached_property
    def _meta(self) -> Any:
        return self.frame._meta

    def _divisions(self) -> Tuple[Any, ...]:
        return self.frame.divisions

    def _layer(self) -> dict:
        carried = [] if self.carriers is None else [(self.carriers._name, j) for j in range(self.carriers.npartitions)]
        return {
            (self._name, i): (_exact, (self.frame._name, i), (self.state._name, 0), self.plan, self.series, carried)
            for i in range(self.frame.npartitions)
        }


# --------------------------------------------------------------------------- the collections


def _labels(meta: Any) -> List[Any]:
    return [meta.name] if isinstance(meta, pd.Series) else list(meta.columns)


def _plan(meta: Any, whole_columns: Sequence[Any], selected: Any) -> Tuple[Tuple[Any, Any], ...]:
    """Which source column each result column folds: one machine's rule (the
    column of the same label, or the first level of a tuple label; a
    selected single column for everything; else every column)."""
    out = []
    columns = set(whole_columns)
    for label in _labels(meta):
        if selected is not None:
            source = selected
        elif _hashable(label) and label in columns:
            source = label
        elif isinstance(label, tuple) and label and _hashable(label[0]) and label[0] in columns:
            source = label[0]
        else:
            source = ALL
        out.append((label, source))
    return tuple(out)


def _hashable(x: Any) -> bool:
    try:
        hash(x)
    except TypeError:
        return False
    return True


def _only_exact(arg: Any) -> bool:
    """Whether an agg argument names only the aggregates this path folds exactly."""
    if isinstance(arg, str):
        return arg in EXACT_AGGREGATES
    if isinstance(arg, (list, tuple)):
        return len(arg) > 0 and all(isinstance(a, str) and a in EXACT_AGGREGATES for a in arg)
    if isinstance(arg, dict):
        return len(arg) > 0 and all(_only_exact(v) for v in arg.values())
    return False


class _ExactMixin:
    """Aggregates of a tracked frame's groupby with one machine's
    fingerprints. Anything this path does not cover (keys that are not
    column labels, other aggregates) is Dask's own result, unchanged."""

    _whole: Any

    def _exact_keys(self) -> Optional[Tuple[Any, ...]]:
        by = self.by  # type: ignore[attr-defined]
        whole = self._whole
        if not by or any(not _hashable(b) or isinstance(b, tuple) for b in by):
            return None
        if any(b not in set(whole.columns) for b in by):
            return None
        return tuple(by)

    def _selected(self) -> Any:
        sl = self._slice  # type: ignore[attr-defined]
        return sl if isinstance(self, _DaskSeriesGroupBy) else None

    def _with_exact(self, result: Any) -> Any:
        by = self._exact_keys()
        if by is None or not hasattr(result, "expr"):
            return result
        whole = self._whole
        plan = _plan(result._meta, list(whole.columns), self._selected())
        sources = tuple(dict.fromkeys(source for _, source in plan))
        needed = list(dict.fromkeys(list(by) + ([c for c in sources if c != ALL] if ALL not in sources
                                                else list(whole.columns))))
        projected = whole[[c for c in whole.columns if c in set(needed)]]
        dag = _is_dag(whole)
        dropna = True if self.dropna is None else bool(self.dropna)  # type: ignore[attr-defined]
        members = projected.map_partitions(_members, by, sources, dropna, dag, meta=(None, object),
                                           align_dataframes=False)
        state = _FoldInOrder(members.expr)
        series = isinstance(result._meta, pd.Series)
        carriers = projected.map_partitions(_carrier, meta=(None, object), align_dataframes=False).expr if dag else None
        return new_collection(_ExactFingerprints(result.expr, state, plan, series, carriers))

    def __getitem__(self, key: Any) -> Any:
        inner = super().__getitem__(key)  # type: ignore[misc]
        return _exact_groupby(inner, self._whole)

    def count(self, **kwargs: Any) -> Any:
        return self._with_exact(super().count(**kwargs))  # type: ignore[misc]

    def sum(self, *args: Any, **kwargs: Any) -> Any:
        return self._with_exact(super().sum(*args, **kwargs))  # type: ignore[misc]

    def mean(self, *args: Any, **kwargs: Any) -> Any:
        return self._with_exact(super().mean(*args, **kwargs))  # type: ignore[misc]

    def min(self, *args: Any, **kwargs: Any) -> Any:
        return self._with_exact(super().min(*args, **kwargs))  # type: ignore[misc]

    def max(self, *args: Any, **kwargs: Any) -> Any:
        return self._with_exact(super().max(*args, **kwargs))  # type: ignore[misc]

    def size(self, **kwargs: Any) -> Any:
        return self._with_exact(super().size(**kwargs))  # type: ignore[misc]

    def aggregate(self, arg: Any = None, split_every: Any = 8, split_out: Any = None, shuffle_method: Any = None,
                  **kwargs: Any) -> Any:
        relabeling, order, columns = None, None, None
        if arg is None:
            if isinstance(self, _DaskSeriesGroupBy):
                columns, arg = validate_func_kwargs(kwargs)
                relabeling = True
            else:
                relabeling, arg, columns, order = reconstruct_func(arg, **kwargs)
        if arg == "size":
            return self.size()
        result = super().aggregate(arg, split_every=split_every, split_out=split_out,  # type: ignore[misc]
                                   shuffle_method=shuffle_method)
        if _only_exact(arg):
            result = self._with_exact(result)
        if relabeling and result is not None:
            if order is not None:
                result = result.iloc[:, order]
            result.columns = columns
        return result

    def agg(self, *args: Any, **kwargs: Any) -> Any:
        return self.aggregate(*args, **kwargs)


class TrackedGroupBy(_ExactMixin, _DaskGroupBy):
    pass


class TrackedSeriesGroupBy(_ExactMixin, _DaskSeriesGroupBy):
    pass


def _is_dag(frame: Any) -> bool:
    from corvane.utilities.orvex32_dag import DAGTrackedDataFrame, DAGTrackedSeries

    return isinstance(frame._meta, (DAGTrackedDataFrame, DAGTrackedSeries))


def _exact_groupby(inner: Any, whole: Any) -> Any:
    cls = TrackedSeriesGroupBy if isinstance(inner, _DaskSeriesGroupBy) else TrackedGroupBy
    if isinstance(inner, cls):
        inner._whole = whole
        return inner
    out = cls.__new__(cls)
    out.__dict__.update(inner.__dict__)
    out._whole = whole
    return out


class TrackedDaskDataFrame(_DaskFrame):
    """The Dask collection of tracked partitions: Dask's DataFrame, whose
    groupby aggregates carry one machine's fingerprints."""

    def groupby(self, by: Any, group_keys: bool = True, sort: Any = None, observed: Any = None,
                dropna: Any = None, **kwargs: Any) -> Any:
        inner = super().groupby(by, group_keys=group_keys, sort=sort, observed=observed, dropna=dropna, **kwargs)
        return _exact_groupby(inner, self)
