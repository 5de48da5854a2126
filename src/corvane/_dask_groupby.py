"""Groupby aggregates of tracked Dask frames with one machine's fingerprints.

On one machine a group's fingerprint is a left fold of its members' row
fingerprints in row order. Dask aggregates each partition and then the
partial results, which is a fold of folds: pairs, taint and entity come out
the same, but depth and the chain field do not. Depth composes with a
little extra state (a partition's member count and its first member's
depth). The chain field does not: it is a hash fed with the previous chain
at every step, so a partition's share of the fold is an arbitrary map of the
incoming chain. But only a fingerprint of at most two pairs has a chain
field; from three pairs up it is the pair set, taint and depth alone.

So the values come from Dask's own aggregation, untouched (of plain views
of the partitions: every fingerprint of its result is replaced anyway, and
in DAG mode a tracked step would log group nodes of each partition's share
that one machine never logs), and the fingerprints from a second, cheap
path:

1. every partition (in parallel) turns its rows into group codes and, per
   source column of the result, folds per group the row fingerprints one
   machine folds (the source column combined with the key columns): from
   three pairs up as the combination of the columns' own group folds (of
   a column whose rows differ only in entity and chain, a fold of a few
   copies of one row: its pair set, taint and depth are all the
   combination keeps), else row by row; it sends on the folds (a few
   values per group), and its rows only for a source where some group's
   fold holds fewer than three pairs;
2. one task joins the partitions' folds in partition order, and folds the
   members of each group still under three pairs again one by one, each
   from the state the previous partition left;
3. each output partition of Dask's aggregate takes its groups' folds by key:
   in the last step of Dask's tree reduction itself (one output partition),
   else in a step of its own per output partition.

Dask's per-partition step runs on a plain view of the partition, inside
its own task (a task of its own would cost a scheduler
round trip per partition on a cluster). With a tree reduction, step 1 runs
in that same task and its share of the fold travels with the step's result
through the tree, whose last step joins the shares: outside DAG mode the
tracked aggregate is as many tasks as Dask's own.

In DAG mode the state also carries each group's member node ids, coded
by group in the task that read the partition (a group node's inputs are
all its members, as on one machine), and each partition's
tracker (whose log holds its members' nodes), and the group nodes are
logged by the task that writes the output partition: one per group and
result column, into the log of a partition's tracker that takes in the
other partitions' nodes. The trackers ride with the shares of the fold, so
a tree reduction is as many tasks in DAG mode as outside it: no task per
partition only to carry a tracker.
"""

from __future__ import annotations

import functools
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, cast

import numpy as np
import pandas as pd
import toolz
from dask.dataframe.dask_expr import _expr as _dask_expr
from dask.dataframe.dask_expr import _groupby as _dask_groupby
from dask.dataframe.dask_expr import _merge as _dask_merge
from dask.dataframe.dask_expr import _shuffle as _dask_shuffle
from dask.dataframe.dask_expr._collection import DataFrame as _DaskFrame
from dask.dataframe.dask_expr._collection import new_collection
from dask.dataframe.dask_expr._expr import Blockwise, Expr, Projection
from dask.dataframe.dask_expr._groupby import GroupBy as _DaskGroupBy
from dask.dataframe.dask_expr._groupby import SeriesGroupBy as _DaskSeriesGroupBy
from dask.dataframe.dask_expr._reductions import TreeReduce
from dask.dataframe.dispatch import make_meta, meta_nonempty
from pandas.core.apply import reconstruct_func, validate_func_kwargs

from corvane import _orvex32, _packing
from corvane._dask_state import TRACKED, dense_table_of, gather_nodes, merge_into, meta_class, registry_of, resolve
from corvane.utilities.orvex32 import ProvenanceTracker, TrackedDataFrame, TrackedSeries
from corvane.utilities import orvex32_dag as _dag_native
from corvane.utilities.orvex32_dag import DAGTrackedDataFrame, DAGTrackedSeries, DAGTracker

# A result column that folds every column of the grouped frame (size).
ALL = ("__corvane_all_columns__",)
_KEY_OP = 15  # how one machine combines a row's column with its key columns
_AGG_OP = 11  # the group fold
_DEPTH_SHIFT = 26
_THREE_PAIRS = np.uint32(2 << 30)  # the smallest fingerprint of modes 10 and 11 (three pairs and up)
# The entity and chain bits of a fingerprint, by mode (the top two bits).
_ROW_BITS = (0xFFFF, 0x1FF, 0, 0)
# Members after which a fold's depth is at its cap whatever it started from.
_DEPTH_STEPS = 8
EXACT_AGGREGATES = frozenset({"sum", "mean", "count", "min", "max", "size"})


# --------------------------------------------------------------------------- per partition


class _Partial:
    """One partition's share of its groups' folds: the groups' keys in
    first-appearance order, each group's member count, and per source the
    fold of the partition's own members with the depth of each group's first
    member. That is all that joining it onto the earlier partitions' folds
    takes wherever the joined group holds three or more pairs. Its rows go
    along (with their group codes) only for a source where some group holds
    fewer: there the chain field needs every member again. In DAG mode each
    group's member node ids always go along, coded (a group node's inputs
    are all its members). The partition tracker's registry and dense signatures come
    as plain data, and the tracker itself too: outside DAG mode for the
    aggregate Dask computes on plain views of the partitions, in DAG mode
    because its log (which travels with it) holds the members' nodes that
    the group nodes take as inputs."""

    __slots__ = ("keys", "counts", "folds", "first_depths", "codes", "rows", "nodes", "registry", "dense", "tracker")

    def __init__(
        self,
        keys: pd.Index,
        counts: np.ndarray,
        folds: Dict[Any, np.ndarray],
        first_depths: Dict[Any, np.ndarray],
        codes: Optional[np.ndarray],
        rows: Dict[Any, np.ndarray],
        nodes: Optional[Dict[Any, np.ndarray]],
        registry: List[Any],
        dense: List[Any],
        tracker: Any,
    ) -> None:
        self.keys, self.counts, self.folds, self.first_depths = keys, counts, folds, first_depths
        self.codes, self.rows, self.nodes, self.registry, self.dense = codes, rows, nodes, registry, dense
        self.tracker = tracker

    def __reduce__(self) -> Any:
        # Per-row arrays go packed (one value per row in a few bits at most).
        return (
            _Partial,
            (
                self.keys,
                self.counts,
                self.folds,
                self.first_depths,
                _packing.pack(self.codes),
                _packed(self.rows),
                _packed(self.nodes),
                self.registry,
                self.dense,
                self.tracker,
            ),
        )


def _packed(arrays: Optional[Dict[Any, Any]]) -> Optional[Dict[Any, Any]]:
    # Member lists (a tuple of coded arrays) are compact already.
    return None if arrays is None else {k: v if isinstance(v, tuple) else _packing.pack(v) for k, v in arrays.items()}


def _column_arrays(part: Any) -> Tuple[Dict[Any, np.ndarray], Dict[Any, np.ndarray]]:
    fps = getattr(part, "_col_prov", None)
    nodes = getattr(part, "_col_nodes", None)
    return (dict(fps) if isinstance(fps, dict) else {}), (dict(nodes) if isinstance(nodes, dict) else {})


def _combine(tracker: Any, a: Optional[np.ndarray], b: np.ndarray) -> np.ndarray:
    if a is None or tracker is None:
        return np.ascontiguousarray(b, dtype=np.uint32)
    return _orvex32.combine_batch(
        tracker._native, np.ascontiguousarray(a, dtype=np.uint32), np.ascontiguousarray(b, dtype=np.uint32), _KEY_OP
    )


_LOCAL = threading.local()


def _scratch_codes(size: int) -> np.ndarray:
    """A reused array for a partition's group codes (per thread). Dask's
    worker processes return freed memory to the system at once, so every
    fresh array of a partition's length pays its page faults again."""
    have = getattr(_LOCAL, "codes", None)
    if have is None or len(have) < size:
        have = _LOCAL.codes = np.empty(size + size // 4, np.int64)
    return have[:size]


def _group_codes(part: Any, by: Tuple[Any, ...], dropna: bool) -> Tuple[Any, pd.Index, np.ndarray]:
    """Each row's group (-1: in no group), the groups' keys and their member
    counts (a group may have none). The codes come from a call, made only by
    a caller that needs them; they may live in a reused buffer: they are not
    to be kept."""
    n = len(part)
    # The key values as plain arrays (a plain view: a tracked column would
    # copy its fingerprints only to drop them).
    plain = pd.DataFrame(part, copy=False)
    key_values = [np.asarray(plain[b]) for b in by]
    codes: np.ndarray
    if len(by) == 1:
        values = key_values[0]
        if n and values.dtype.kind in "iu" and not (values.dtype.kind == "u" and values.dtype.itemsize == 8):
            narrow = _orvex32.narrow_group_counts(np.ascontiguousarray(values), max(n, 1024))
            if narrow is not None:
                # Integers over a narrow range: a group per value in it, no
                # hash table (what is not there has no members), and the
                # counts in one pass without the codes.
                lo, counts = narrow
                return (
                    functools.partial(_offset_codes, values, lo),
                    pd.Index(np.arange(lo, lo + len(counts)).astype(values.dtype)),
                    counts,
                )
        # The factorisation pandas' groupby makes of one key, without the
        # groupby around it.
        codes, uniques = pd.factorize(values, sort=False, use_na_sentinel=dropna)
        codes, keys = codes.astype(np.int64, copy=False), pd.Index(uniques, name=None)
    else:
        plain_keys = pd.DataFrame(dict(enumerate(key_values)), index=pd.RangeIndex(n))
        grouped = plain_keys.groupby(list(range(len(by))), sort=False, dropna=dropna)
        codes = grouped.ngroup().to_numpy()
        codes = (
            np.where(np.isnan(codes), -1, codes).astype(np.int64)
            if codes.dtype.kind == "f"
            else codes.astype(np.int64, copy=False)
        )
        keys = grouped.size().index.set_names([None] * len(by))
    counts = np.bincount(codes[codes >= 0] if n and codes.min() < 0 else codes, minlength=len(keys))
    return functools.partial(_same, codes), keys, counts


def _offset_codes(values: np.ndarray, lo: int) -> np.ndarray:
    return np.subtract(values, lo, out=_scratch_codes(len(values)), dtype=np.int64)


def _same(codes: np.ndarray) -> np.ndarray:
    return codes


def _first_rows(codes: np.ndarray, ngroups: int) -> np.ndarray:
    """The row of each group's first member (any row for a group without)."""
    first = np.full(ngroups, max(len(codes) - 1, 0), np.int64)
    if len(codes) and ngroups:
        valid = codes >= 0
        np.minimum.at(first, codes[valid], np.flatnonzero(valid))
    return first


def _combined(tracker: Any, columns: Sequence[np.ndarray], keys: Sequence[np.ndarray], size: int) -> np.ndarray:
    """The columns combined in order, then with the key columns (combined in
    key order): a row's share of its group's fold, as one machine makes it
    (a protected key taints its groups). Per row, or per group from the
    columns' own group folds."""
    row = None
    for arr in columns:
        row = _combine(tracker, row, arr)
    row = np.zeros(size, np.uint32) if row is None else row
    key = None
    for arr in keys:
        key = _combine(tracker, key, arr)
    return row if key is None else _combine(tracker, row, key)


def _members(part: Any, by: Tuple[Any, ...], sources: Tuple[Any, ...], dropna: bool, dag: bool) -> pd.Series:
    tracker = getattr(part, "_tracker", None)
    n = len(part)
    fps, nodes = _column_arrays(part)
    group_codes, keys, counts = _group_codes(part, by, dropna)
    ngroups = len(keys)
    made: List[np.ndarray] = []

    def codes_of_rows() -> np.ndarray:
        if not made:
            made.append(group_codes())
        return made[0]

    # A group without members here (a value not taken, an unobserved
    # category) takes no part.
    keep = counts > 0
    native = (tracker if tracker is not None else ProvenanceTracker())._native
    group_folds: Dict[int, np.ndarray] = {}

    def group_fold(arr: np.ndarray) -> np.ndarray:
        if id(arr) not in group_folds:
            group_folds[id(arr)] = (
                _stand_in_fold(native, arr, counts[keep])
                if _differs_in_row_bits_only(arr)
                else _orvex32.combine_groups_batch(native, arr, codes_of_rows(), ngroups, _AGG_OP)[keep]
            )
        return group_folds[id(arr)]

    key_columns = [np.ascontiguousarray(fps[b], dtype=np.uint32) for b in by if b in fps and len(fps[b]) == n]
    first: Optional[np.ndarray] = None
    folds: Dict[Any, np.ndarray] = {}
    first_depths: Dict[Any, np.ndarray] = {}
    rows: Dict[Any, np.ndarray] = {}
    out_nodes: Optional[Dict[Any, Any]] = {} if dag else None
    for source in sources:
        known = source != ALL and source in fps and len(fps[source]) == n
        # A column without its own fingerprints stands for every column of
        # its rows, as on one machine.
        columns = (
            [np.ascontiguousarray(fps[source], dtype=np.uint32)]
            if known
            else [np.ascontiguousarray(a, dtype=np.uint32) for a in fps.values() if len(a) == n]
        )
        node = _member_ids(nodes[source]) if known and dag and source in nodes else None
        # Combining the columns' group folds gives the pair set, taint and
        # depth of the fold of the combined rows (depth: both sides step
        # once per member, and the combination once more), so the whole
        # fingerprint from three pairs up; no array of the partition's
        # length is made for it.
        fold = _combined(
            tracker, [group_fold(a) for a in columns], [group_fold(a) for a in key_columns], int(keep.sum())
        )
        if (fold < _THREE_PAIRS).any():
            row = _combined(tracker, columns, key_columns, n)
            fold = _orvex32.combine_groups_batch(native, row, codes_of_rows(), ngroups, _AGG_OP)[keep]
            rows[source] = row
        folds[source] = fold
        # A join needs a group's first member's depth only while the group's
        # own fold is below the cap (past it the joined depth is the cap).
        if ((fold >> _DEPTH_SHIFT) & 7 < 7).any():
            first = _first_rows(codes_of_rows(), ngroups)[keep] if first is None else first
            at_first = _combined(tracker, [a[first] for a in columns], [a[first] for a in key_columns], len(first))
            first_depths[source] = ((at_first >> _DEPTH_SHIFT) & 7).astype(np.uint8)
        else:
            first_depths[source] = np.zeros(len(fold), np.uint8)
        if out_nodes is not None:
            out_nodes[source] = np.full(n, -1, np.int64) if node is None else node
    registry = registry_of(tracker) if tracker is not None else []
    dense = _dense_signatures(tracker, list(folds.values()) + list(rows.values())) if tracker is not None else []
    shipped = None
    if rows or out_nodes is not None:
        renumber = np.append(np.where(keep, np.cumsum(keep) - 1, -1), -1)
        # The fold only looks codes up: the narrowest type that holds them
        # (a new array: the codes' own may be reused).
        # (-1, no group, picks the last entry: -1 again).
        codes = renumber.astype(np.min_scalar_type(-max(ngroups, 1)))[codes_of_rows()]
        shipped = codes if rows else None
        if out_nodes is not None:
            # A group node's inputs are all its members: each group's member
            # ids are coded here, where the rows are, a byte or so a member;
            # the fold only joins them.
            kept = int(keep.sum())
            out_nodes = {k: _dag_native._member_lists(codes, kept, ids) for k, ids in out_nodes.items()}
    return pd.Series(
        [
            _Partial(
                keys[keep],
                counts[keep],
                folds,
                first_depths,
                shipped,
                rows,
                out_nodes,
                registry,
                dense,
                tracker,
            )
        ],
        dtype=object,
    )


def _member_ids(ids: Any) -> Any:
    """A partition's member node ids as `_member_lists` takes them:
    ``(first, n)`` for a run of consecutive ids a DAG operation logged (the
    common case; read without making its array), else an int64 array."""
    parts = getattr(ids, "_parts", None)
    run = parts() if callable(parts) else None
    if run is not None and run[3] is None and not run[2]:
        return (int(run[0]), int(run[1]))
    return np.ascontiguousarray(ids, dtype=np.int64)


def _differs_in_row_bits_only(arr: np.ndarray) -> bool:
    """Whether the rows of `arr` agree on every bit but their entity and
    chain (a source column, or one derived from a row's own columns)."""
    if not len(arr):
        return False
    spread = int(np.bitwise_or.reduce(arr)) ^ int(np.bitwise_and.reduce(arr))
    return spread & ~_ROW_BITS[int(arr[0]) >> 30] == 0


def _stand_in_fold(native: Any, arr: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Per group, a fold with the pair set, taint and depth of the fold of
    its members in `arr` (whose rows differ in entity and chain bits at
    most), but not its entity and chain: the fold of min(count, 8) copies of
    the first row. All a combination with other folds takes from it where
    that holds three or more pairs; where it holds fewer, the caller folds
    the rows themselves. A few members a group instead of every row."""
    reps = np.minimum(counts, _DEPTH_STEPS)
    groups = np.repeat(np.arange(len(counts), dtype=np.int64), reps)
    return _orvex32.combine_groups_batch(native, np.full(len(groups), arr[0], np.uint32), groups, len(counts), _AGG_OP)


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


# Per source, per partition in order: the partition's groups' positions among
# all groups and its member lists by group (`_member_lists`).
_NodeChunks = Dict[Any, List[Tuple[np.ndarray, Tuple[np.ndarray, ...]]]]


class _State:
    """Every group seen (keys in first-appearance order) with its fold per
    source; in DAG mode each partition's member lists by group, in
    partition order, and the partitions' trackers whose logs hold those nodes; the
    registry and dense signatures the folds need to decode; the tracker a
    plain aggregate's result takes (outside DAG mode)."""

    __slots__ = ("keys", "fps", "node_chunks", "registry", "dense", "tracker", "carried")

    def __init__(
        self,
        keys: pd.Index,
        fps: Dict[Any, np.ndarray],
        node_chunks: Optional["_NodeChunks"],
        registry: List[Any],
        dense: List[Any],
        tracker: Optional[ProvenanceTracker] = None,
        carried: Sequence[Any] = (),
    ) -> None:
        self.keys, self.fps, self.node_chunks, self.registry, self.dense = keys, fps, node_chunks, registry, dense
        self.tracker, self.carried = tracker, list(carried)

    def __reduce__(self) -> Any:
        return (_State, (self.keys, self.fps, self.node_chunks, self.registry, self.dense, self.tracker, self.carried))


def _scratch(registry: List[Any], dense: Sequence[Any]) -> ProvenanceTracker:
    """A tracker that knows the inputs' pairs and dense signatures, so that a
    fold over dense fingerprints unites their exact pair sets."""
    tracker = ProvenanceTracker()
    merge_into(tracker, registry, dense)
    return tracker


def _join(
    native: Any, before: np.ndarray, partial: np.ndarray, counts: np.ndarray, first_depths: np.ndarray
) -> np.ndarray:
    """The folds `before` continued over a partition's members, from that
    partition's own folds. Exact wherever the result holds three or more
    pairs: its fingerprint is then the pair set, taint and depth alone, and
    the pair set is a union and taint an OR, in any grouping. Depth steps to
    max(depth, member's depth) + 1 (at most 7) per member, so k members
    starting from depth d end at min(7, max(d + k, first member's depth + k,
    the partition's own fold's depth)); the partition's own fold starts from
    its first member without a step, which the middle term makes up."""
    joined = _orvex32.combine_batch(native, before, partial, _AGG_OP)
    steps = np.minimum(counts, 7)
    depth = np.maximum((before >> _DEPTH_SHIFT) & 7, first_depths) + steps
    depth = np.minimum(np.maximum(depth, (partial >> _DEPTH_SHIFT) & 7), 7).astype(np.uint32)
    return (joined & ~np.uint32(7 << _DEPTH_SHIFT)) | (depth << _DEPTH_SHIFT)


def _replay(
    native: Any, parts: Sequence[_Partial], positions: Sequence[np.ndarray], source: Any, ngroups: int
) -> np.ndarray:
    """The folds member by member, over the partitions that sent their rows
    of `source` (every partition of a group holding fewer than three pairs
    did). A group's fold so far enters as its first member: the native left
    fold then continues it over the partition's rows, in row order."""
    acc = np.zeros(ngroups, np.uint32)
    seen = np.zeros(ngroups, bool)
    for part, pos in zip(parts, positions):
        rows = part.rows.get(source)
        if rows is None:
            continue
        prior = np.flatnonzero(seen)
        # A partition that sends a source's rows sends their group codes too.
        ids = np.concatenate([prior, np.append(pos, -1)[cast(np.ndarray, part.codes)]])
        acc = _orvex32.combine_groups_batch(native, np.concatenate([acc[prior], rows]), ids, ngroups, _AGG_OP)
        seen[pos] = True
    return acc


def _fold_in_order(partials: Sequence[pd.Series]) -> pd.Series:
    return _fold_partials([p.iloc[0] for p in partials])


def _fold_partials(parts: List[_Partial]) -> pd.Series:
    if not parts:
        return pd.Series([None], dtype=object)
    registry = max((p.registry for p in parts), key=len)
    dense = list({sig: pairs for p in parts for sig, pairs in p.dense}.items())
    tracker = _scratch(registry, dense)
    keys = parts[0].keys
    positions = []
    for part in parts:
        fresh = part.keys[~part.keys.isin(keys)] if len(keys) else part.keys
        keys = keys.append(fresh) if len(fresh) else keys
        positions.append(keys.get_indexer(part.keys).astype(np.int64))
    ngroups = len(keys)
    fps = {}
    for source in parts[0].folds:
        acc = np.zeros(ngroups, np.uint32)
        seen = np.zeros(ngroups, bool)
        joined = np.zeros(ngroups, bool)
        for part, pos in zip(parts, positions):
            fold = part.folds[source]
            before = seen[pos]
            if before.any():
                at = pos[before]
                acc[at] = _join(
                    tracker._native, acc[at], fold[before], part.counts[before], part.first_depths[source][before]
                )
                joined[at] = True
            acc[pos[~before]] = fold[~before]
            seen[pos] = True
        # A group of fewer than three pairs carries a chain field, a hash fed
        # at every step: its members are folded again one by one.
        again = joined & (acc < _THREE_PAIRS)
        if again.any():
            acc = np.where(again, _replay(tracker._native, parts, positions, source, ngroups), acc)
        fps[source] = acc
    chunks: Optional[_NodeChunks] = None
    carried: List[Any] = []
    if parts[0].nodes is not None:
        # DAG mode: every partition sends its member lists by group; they go
        # on as they came, with the partition's group positions among all
        # groups (joined where the group nodes are logged).
        chunks = {k: [] for k in parts[0].nodes}
        for part, pos in zip(parts, positions):
            nodes = cast(Dict[Any, Tuple[np.ndarray, ...]], part.nodes)
            for k in chunks:
                chunks[k].append((pos, nodes[k]))
            if part.tracker is not None:
                carried.append(part.tracker)
        home = None
    else:
        home = next((p.tracker for p in parts if p.tracker is not None), None)
    state = _State(keys, fps, chunks, registry_of(tracker), dense_table_of(tracker), home, carried)
    return pd.Series([state], dtype=object)


class _FoldInOrder(Expr):
    """One task that continues the fold over every partition of `members`
    in partition order; a single partition: the final state. The join is
    sequential, and one task spares a scheduler round trip (and often a
    transfer of the state) between partitions."""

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


class _Holder:
    __slots__ = ("_tracker",)

    def __init__(self, tracker: Any) -> None:
        self._tracker = tracker


def _log_groups(
    tracker: Any,
    chunks: Sequence[Tuple[np.ndarray, Tuple[np.ndarray, ...]]],
    renumber: np.ndarray,
    n: int,
    fps: np.ndarray,
) -> np.ndarray:
    """The group nodes of the output partition's `n` groups over every member,
    in partition and row order: each partition's member lists, its groups
    mapped to the output's (-1: another output partition's)."""
    parts = [(renumber[positions], *lists) for positions, lists in chunks]
    return np.asarray(tracker._log_group_lists("groupby", parts, n, fps))


def _exact(part: Any, state: pd.Series, plan: Tuple[Tuple[Any, Any], ...], series: bool) -> Any:
    s: _State = state.iloc[0]
    tracker = getattr(part, "_tracker", None)
    if tracker is None and not isinstance(part, TRACKED) and s is not None:
        # Dask's aggregate of plain views: the result takes the flavour's
        # class, and outside DAG mode the fold's tracker; in DAG mode the
        # tracker of a partition it covers, whose log the group nodes join
        # (the others' nodes are gathered into it below).
        dag_state = s.node_chunks is not None
        tracker = next(iter(s.carried), None) if dag_state else s.tracker
        if tracker is None:
            return part
        if dag_state:
            part = DAGTrackedSeries(part, name=part.name) if series else DAGTrackedDataFrame(part)
        else:
            part = TrackedSeries(part, name=part.name) if series else TrackedDataFrame(part)
        object.__setattr__(part, "_tracker", tracker)
    elif tracker is None:
        return part
    else:
        # Dask's aggregate may feed other tasks too: they keep their own object.
        part = part.copy()
    # In DAG mode the group nodes go to this task's own copy (a carried
    # tracker is another task's).
    tracker = resolve(tracker)
    object.__setattr__(part, "_tracker", tracker)
    merge_into(tracker, s.registry, s.dense)
    pos = s.keys.get_indexer(part.index) if len(s.keys) else np.full(len(part), -1, np.int64)
    found = pos >= 0
    take = np.where(found, pos, 0)
    dag = s.node_chunks is not None and isinstance(tracker, DAGTracker)
    if dag:
        # A group node's inputs are every member's node: the members' nodes
        # join this log (they travel home with it), as partitions meeting in
        # a concatenation do.
        gather_nodes(tracker, [_Holder(c) for c in s.carried])
    prov = {} if series else dict(getattr(part, "_col_prov", None) or {})
    node_ids = {} if series else dict(getattr(part, "_col_nodes", None) or {})
    # Every source's members share their partitions' group codes: the
    # members' groups in this output partition are worked out once.
    renumber: Optional[np.ndarray] = None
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
            chunks = cast(_NodeChunks, s.node_chunks).get(source) or []
            if renumber is None:
                # Only the groups of this output partition: with several of
                # them, each group is still one node, as on one machine.
                wanted = np.zeros(len(s.keys), bool)
                wanted[pos[found]] = True
                renumber = np.append(np.where(wanted, np.cumsum(wanted) - 1, -1), -1)
            logged = _log_groups(tracker, chunks, renumber, int(wanted.sum()), folds[wanted])
            ids = np.where(found, logged[renumber[take]] if len(logged) else -1, -1).astype(np.int64)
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

    _parameters = ["frame", "state", "plan", "series", "like"]
    _defaults = {"like": None}

    @functools.cached_property
    def _meta(self) -> Any:
        if self.like is None:
            return self.frame._meta
        # Dask's aggregate of plain views: the result takes the frame's class.
        return meta_class(self.like, self.frame._meta)

    def _divisions(self) -> Tuple[Any, ...]:
        return self.frame.divisions

    def _layer(self) -> dict:
        return {
            (self._name, i): (_exact, (self.frame._name, i), (self.state._name, 0), self.plan, self.series)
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

    def _on_plain_views(self, result: Any) -> Any:
        """`result` (Dask's aggregate of the tracked partitions) with its
        per-partition step run on plain views of them, or None where that is
        not this path's to do or the aggregate is not one of Dask's own steps
        as such (Dask's aggregate of the tracked partitions then stands)."""
        if not self._plain_chunks() or not hasattr(result, "expr"):
            return None
        # The aggregate itself, under the column selections Dask may put on
        # top (a series groupby's result is a column of a frame's).
        inner = _below_projections(result.expr)
        cls = _PLAIN_CHUNKS.get(type(inner))
        if cls is None:
            return None
        return new_collection(
            result.expr.substitute(inner, _with_fold(cls, len(type(inner)._parameters), *inner.operands))
        )

    def _plain_chunks(self) -> bool:
        """Whether Dask's aggregate steps are to take plain views of the
        partitions: the fold gives every fingerprint of the result, so a
        tracked groupby inside a step would fold each partition's groups only
        for that to be replaced, and in DAG mode log per-partition group nodes
        one machine does not have (the group nodes come from the fold, over
        every member's node)."""
        return self._exact_keys() is not None

    def _single_agg(self, expr_cls: Any, *args: Any, **kwargs: Any) -> Any:
        plain = _PLAIN_CHUNKS.get(expr_cls) if self._plain_chunks() else None
        if plain is not None:
            # Built as such from the start: Dask works out an aggregate's
            # meta by running it on sample data, once per expression made.
            expr_cls = functools.partial(_with_fold, plain, len(expr_cls._parameters))
        return super()._single_agg(expr_cls, *args, **kwargs)  # type: ignore[misc]

    def _aggregated(self, name: str, *args: Any, **kwargs: Any) -> Any:
        result = getattr(super(), name)(*args, **kwargs)
        plain = self._plain_chunks() and any(isinstance(e, tuple(_FUSED_CLASSES)) for e in result.expr.walk())
        return self._with_exact(result, plain=plain)

    def _with_exact(self, result: Any, plain: bool = False) -> Any:
        by = self._exact_keys()
        if by is None or not hasattr(result, "expr"):
            return result
        whole = self._whole
        plan = _plan(result._meta, list(whole.columns), self._selected())
        sources = tuple(dict.fromkeys(source for _, source in plan))
        needed = list(
            dict.fromkeys(list(by) + ([c for c in sources if c != ALL] if ALL not in sources else list(whole.columns)))
        )
        projected = whole[[c for c in whole.columns if c in set(needed)]]
        dag = _is_dag(whole)
        dropna = True if self.dropna is None else bool(self.dropna)  # type: ignore[attr-defined]
        inner = _below_projections(result.expr)
        fused = plain and type(inner) in _FUSED_CLASSES
        if fused:
            # The fingerprints go onto Dask's own aggregate inside its last
            # step: planned for what that step returns (the columns a
            # selection on top then takes).
            plan = _plan(inner._meta, list(whole.columns), self._selected())
            sources = tuple(dict.fromkeys(source for _, source in plan))
        members = projected.map_partitions(
            _members, by, sources, dropna, dag, meta=(None, object), align_dataframes=False
        )
        state = _FoldInOrder(members.expr)
        if fused:
            spec = (plan, isinstance(inner._meta, pd.Series), whole._meta, (by, sources, dropna, tuple(needed), dag))
            exact = inner.substitute_parameters({"_exact_state": state, "_exact_spec": spec})
            return new_collection(result.expr.substitute(inner, exact))
        series = isinstance(result._meta, pd.Series)
        like = whole._meta if plain else None
        return new_collection(_ExactFingerprints(result.expr, state, plan, series, like))

    def __getitem__(self, key: Any) -> Any:
        inner = super().__getitem__(key)  # type: ignore[misc]
        return _exact_groupby(inner, self._whole)

    def count(self, **kwargs: Any) -> Any:
        return self._aggregated("count", **kwargs)

    def sum(self, *args: Any, **kwargs: Any) -> Any:
        return self._aggregated("sum", *args, **kwargs)

    def mean(self, *args: Any, **kwargs: Any) -> Any:
        return self._aggregated("mean", *args, **kwargs)

    def min(self, *args: Any, **kwargs: Any) -> Any:
        return self._aggregated("min", *args, **kwargs)

    def max(self, *args: Any, **kwargs: Any) -> Any:
        return self._aggregated("max", *args, **kwargs)

    def size(self, **kwargs: Any) -> Any:
        return self._aggregated("size", **kwargs)

    def aggregate(
        self, arg: Any = None, split_every: Any = 8, split_out: Any = None, shuffle_method: Any = None, **kwargs: Any
    ) -> Any:
        relabeling, order, columns = None, None, None
        if arg is None:
            if isinstance(self, _DaskSeriesGroupBy):
                columns, arg = validate_func_kwargs(kwargs)
                relabeling = True
            else:
                relabeling, arg, columns, order = reconstruct_func(arg, **kwargs)
        if arg == "size":
            return self.size()
        exact = _only_exact(arg)
        result = super().aggregate(  # type: ignore[misc]
            arg, split_every=split_every, split_out=split_out, shuffle_method=shuffle_method
        )
        if exact:
            plain = self._on_plain_views(result)
            result = self._with_exact(result if plain is None else plain, plain=plain is not None)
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


def _plain_view(part: Any) -> Any:
    return pd.DataFrame(part, copy=False) if isinstance(part, pd.DataFrame) else pd.Series(part, copy=False)


def _chunk_of_plain_view(step: Any, part: Any, /, *args: Any, **kwargs: Any) -> Any:
    # Positional only: Dask passes its steps' own keywords (`chunk=` among them).
    return step(_plain_view(part), *args, **kwargs)


def _below_projections(expr: Any) -> Any:
    """The expression under the column selections on top of `expr` (Dask
    puts one on a series groupby's aggregate, a column of a frame's)."""
    while isinstance(expr, Projection):
        expr = expr.frame
    return expr


def _plain_chunked(cls: Any) -> type:
    """Dask's aggregate `cls` with its per-partition step (`chunk`) taking a
    plain view of the partition first: every fingerprint of the result comes
    from the fold, so a tracked groupby inside the step would fold each
    partition's groups only for that to be replaced. Its combine and
    aggregate steps see only the chunks' plain results.

    Given the fold (`_exact_state`, `_exact_spec`: plan, whether the
    aggregate is a series, the tracked frame's meta), its result is tracked:
    a tree reduction puts the fingerprints on in its last step, any other
    reduction in a step per output partition. Module-level, so that a
    pickled graph names it."""
    name = "_PlainChunk" + cls.__name__
    base_meta = cls._meta

    def _meta(self: Any) -> Any:
        spec = self.operand("_exact_spec")
        if spec is not None:
            # The same aggregate without the fold has worked its meta out.
            bare = self.substitute_parameters({"_exact_state": None, "_exact_spec": None})
            return meta_class(spec[2], bare._meta)
        return base_meta.__get__(self, type(self)) if hasattr(base_meta, "__get__") else base_meta

    def _lower(self: Any) -> Any:
        lowered = cls._lower(self)
        if lowered is None:
            return None
        state, spec = self.operand("_exact_state"), self.operand("_exact_spec")
        concrete = _PLAIN_CHUNKS.get(type(lowered))
        if concrete is not None:
            # A logical aggregate picking its concrete steps when lowered:
            # they take plain views, and the fold, too.
            return _with_fold(concrete, len(type(lowered)._parameters), *lowered.operands, state=state, spec=spec)
        if state is None:
            return lowered
        if type(lowered) is TreeReduce:
            by, sources, dropna, needed, dag = spec[3]
            chunked = lowered.frame
            if type(chunked) is _dask_groupby.GroupByChunk and set(needed) <= set(chunked.frame.columns):
                # Each partition's member pass runs in Dask's own step for
                # it, and its share of the fold (in DAG mode with the
                # partition's tracker) travels with that step's result: no
                # tasks of their own (nor the fold's).
                named = len(chunked._parameters)
                carrying = _CarryingChunk(
                    *chunked.operands[:named], (by, sources, dropna, dag), *chunked.operands[named:]
                )
                return _ExactTreeReduce(carrying, *lowered.operands[1:], None, spec)
            return _ExactTreeReduce(*lowered.operands, state, spec)
        plan, series, like, _ = spec
        return _ExactFingerprints(lowered, state, plan, series, like)

    attrs: Dict[str, Any] = {
        "__module__": __name__,
        "__qualname__": name,
        "_parameters": list(cls._parameters) + ["_exact_state", "_exact_spec"],
        "_defaults": {**getattr(cls, "_defaults", {}), "_exact_state": None, "_exact_spec": None},
        "chunk": staticmethod(functools.partial(_chunk_of_plain_view, cls.chunk)),
        "_meta": functools.cached_property(_meta),
        "_lower": _lower,
    }
    out = type(name, (cls,), attrs)
    globals()[name] = out
    return out


def _with_fold(cls: type, named: int, *operands: Any, state: Any = None, spec: Any = None) -> Any:
    """One of Dask's aggregates, from its operands (`named` of them named,
    then its keys, which Dask keeps after all named operands), as `cls`, its
    plain-chunk counterpart, given the fold (if any) between the two."""
    return cls(*operands[:named], state, spec, *operands[named:])


class _Carried:
    """A step's result of Dask's tree reduction with the shares of the fold
    of the partitions it covers, in partition order."""

    __slots__ = ("value", "partials")

    def __init__(self, value: Any, partials: List[_Partial]) -> None:
        self.value, self.partials = value, partials

    def __reduce__(self) -> Any:
        return (_Carried, (self.value, self.partials))


def _chunk_with_members(step: Any, members: Tuple[Any, ...], part: Any, /, *args: Any, **kwargs: Any) -> _Carried:
    by, sources, dropna, dag = members
    return _Carried(step(part, *args, **kwargs), [_members(part, by, sources, dropna, dag).iloc[0]])


class _CarryingChunk(_dask_groupby.GroupByChunk):
    """Dask's per-partition step of a groupby aggregate, with the partition's
    member pass beside it (`members`: keys, sources, dropna, DAG mode)."""

    _parameters = _dask_groupby.GroupByChunk._parameters + ["members"]

    @property  # Dask's step declares it a plain attribute; a property is read the same way
    def operation(self) -> Any:  # type: ignore[override]
        return functools.partial(_chunk_with_members, self.chunk, self.members)

    @functools.cached_property
    def _meta(self) -> Any:
        # What Dask's step itself gives (the member pass is ours to carry).
        args = [meta_nonempty(op._meta) if isinstance(op, Expr) else op for op in self._args]
        return make_meta(self.chunk(*args, **self._kwargs))


def _combine_carried(combine: Any, parts: List[_Carried], kwargs: dict) -> _Carried:
    return _Carried(combine([p.value for p in parts], **kwargs), [q for p in parts for q in p.partials])


def _aggregate_carried(aggregate: Any, parts: List[_Carried], kwargs: dict, plan: Any, series: bool) -> Any:
    state = _fold_partials([q for p in parts for q in p.partials])
    return _exact(aggregate([p.value for p in parts], **kwargs), state, plan, series)


class _ExactTreeReduce(TreeReduce):
    """Dask's tree reduction whose last step also puts each row's
    fingerprints on from the in-order fold: no task of its own after it (on
    a cluster, one scheduler round trip fewer at the end of the run). With
    no `state`, its steps carry the fold's shares along (`_CarryingChunk`)
    and the last one folds them."""

    _parameters = TreeReduce._parameters + ["state", "exact_spec"]

    def _layer(self) -> dict:
        plan, series = self.exact_spec[0], self.exact_spec[1]
        if self.state is not None:
            layer = super()._layer()
            last = layer[(self._name, 0)]
            layer[(self._name, 0)] = (_exact, last, (self.state._name, 0), plan, series)
            return layer
        # Dask's own layout of the reduction, each step unwrapping what the
        # steps before it carried.
        layer = {}
        keys = self.frame.__dask_keys__()
        split_every = self.split_every
        level = 1
        while split_every is not False and len(keys) > split_every:
            fresh = []
            for i, batch in enumerate(toolz.partition_all(split_every or len(keys), keys)):
                layer[self._name, level, i] = (_combine_carried, self.combine, list(batch), self.combine_kwargs or {})
                fresh.append((self._name, level, i))
            level += 1
            keys = fresh
        layer[self._name, 0] = (_aggregate_carried, self.aggregate, keys, self.aggregate_kwargs or {}, plan, series)
        return layer


# The aggregates the exact path folds, as Dask builds them.
_PLAIN_CHUNKS: Dict[type, type] = {
    cls: _plain_chunked(cls)
    for cls in (
        _dask_groupby.Sum,
        _dask_groupby.Mean,
        _dask_groupby.Count,
        _dask_groupby.Min,
        _dask_groupby.Max,
        _dask_groupby.Size,
        _dask_groupby.DecomposableGroupbyAggregation,
        _dask_groupby.GroupbyAggregation,
    )
}
_FUSED_CLASSES = frozenset(_PLAIN_CHUNKS.values())


def _is_dag(frame: Any) -> bool:
    return _is_dag_meta(frame._meta)


def _is_dag_meta(meta: Any) -> bool:
    return isinstance(meta, (DAGTrackedDataFrame, DAGTrackedSeries))


def _exact_groupby(inner: Any, whole: Any) -> Any:
    cls = TrackedSeriesGroupBy if isinstance(inner, _DaskSeriesGroupBy) else TrackedGroupBy
    if isinstance(inner, cls):
        inner._whole = whole
        return inner
    out = cls.__new__(cls)
    out.__dict__.update(inner.__dict__)
    out._whole = whole
    return out


def _same_frame(frame: Any) -> Any:
    return frame


class _WholeColumns(Blockwise):
    """Its frame, unchanged: a column selection above it stays above it.

    Dask's optimiser moves a selection of columns below a merge or an
    assignment, which then makes only the selected columns. In DAG mode one
    machine logs a node per row of every column a merge makes (and every
    assigned column is computed when assigned), so a pruned column would be
    missing from the run's log; a DAG-tracked merge or assignment computes
    all its columns, as on one machine, and selections apply to its result.
    Filters stay above it too: a filter moved below a merge would leave the
    nodes of the rows it drops unlogged."""

    _parameters = ["frame"]
    operation = staticmethod(_same_frame)
    _is_length_preserving = True
    _preserves_partitioning_information = True

    @functools.cached_property
    def _meta(self) -> Any:
        return self.frame._meta


def _set_index_post(df: Any, index_name: Any, drop: Any, set_name: Any, column_dtype: Any) -> Any:
    """Dask's last step of a shuffled ``set_index``, keeping what a tracked
    frame's provenance holds of columns it no longer shows: Dask relabels
    the columns (to their dtype) after setting the index, and a relabelled
    tracked frame keeps only the columns it shows, so the key column (and
    any a selection dropped) would leave the provenance that a row-wise
    reduction afterwards folds in, as one machine's ``set_index`` keeps it."""
    kept = {}
    for per_column in ("_col_prov", "_col_nodes"):
        arrays = getattr(df, per_column, None)
        if isinstance(arrays, dict):
            kept[per_column] = dict(arrays)
    out = _dask_shuffle._SetIndexPost.operation(df, index_name, drop, set_name, column_dtype)
    for per_column, before in kept.items():
        after = getattr(out, per_column, None)
        if not isinstance(after, dict):
            continue
        shown = set(out.columns)
        hidden = {
            label: values
            for label, values in before.items()
            if label not in shown and label not in after and len(values) == len(out)
        }
        if hidden:
            # In the order the frame held them, as one machine's set_index keeps it.
            merged = {
                label: after[label] if label in after else hidden[label]
                for label in before
                if label in after or label in hidden
            }
            merged.update((label, values) for label, values in after.items() if label not in merged)
            object.__setattr__(out, per_column, merged)
    return out


class _TrackedSetIndexPost(_dask_shuffle._SetIndexPost):
    operation = staticmethod(_set_index_post)


class _TrackedSetPartition(_dask_shuffle.SetPartition):
    def _lower(self) -> Any:
        out = super()._lower()
        post = getattr(out, "frame", None)
        if type(out) is _dask_shuffle.SortIndexBlockwise and type(post) is _dask_shuffle._SetIndexPost:
            return _dask_shuffle.SortIndexBlockwise(_TrackedSetIndexPost(*post.operands))
        return out


class _TrackedSetIndex(_dask_shuffle.SetIndex):
    """Dask's ``set_index`` whose shuffled form keeps the key column in the
    tracked partitions' provenance (see `_set_index_post`)."""

    def _lower(self) -> Any:
        out = super()._lower()
        if type(out) is _dask_shuffle.SetPartition:
            return _TrackedSetPartition(*out.operands)
        return out


# The expressions whose columns Dask's optimiser prunes that a DAG-tracked
# frame makes (and logs) whole.
_PRUNED = (_dask_merge.Merge, _dask_merge.JoinRecursive, _dask_expr.Assign, _dask_expr.AssignAlign)


class TrackedDaskDataFrame(_DaskFrame):
    """The Dask collection of tracked partitions: Dask's DataFrame, whose
    groupby aggregates carry one machine's fingerprints, and whose DAG-tracked
    merges and assignments make every column (see `_WholeColumns`)."""

    def __init__(self, expr: Any) -> None:
        if isinstance(expr, _PRUNED) and _is_dag_meta(expr._meta):
            expr = _WholeColumns(expr)
        elif type(expr) is _dask_shuffle.SetIndex:
            expr = _TrackedSetIndex(*expr.operands)
        super().__init__(expr)

    def groupby(
        self,
        by: Any,
        group_keys: bool = True,
        sort: Any = None,
        observed: Any = None,
        dropna: Any = None,
        **kwargs: Any,
    ) -> Any:
        inner = super().groupby(by, group_keys=group_keys, sort=sort, observed=observed, dropna=dropna, **kwargs)
        return _exact_groupby(inner, self)
