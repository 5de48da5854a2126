"""The user's column names of DAG nodes, kept beside the node log.

A node holds an operation, not the name of the column its values ended up
in; lineage exports want the latter ("income_ratio", not "div_41"). The
tracked frame notes, per run of node ids, the column label the run was
assigned to (``f["x"] = ...``, ``assign``, ``save_run(outputs=...)``) or,
more weakly, the column it was selected from (``g["x"]`` of a frame whose
columns were derived otherwise: a group transform, a concatenation).
An assignment's name wins over a selection's; between two of one kind the
first one stays, so a value keeps the name it was created under.

The notes are id intervals, never per row: a column whose node ids are one
run is one interval whatever its length; a column gathered from other
columns' rows is split into its increasing stretches, and one that falls
into more than ``MAX_PIECES`` of them (rows shuffled across many runs) is
not named (exports fall back to ``<operation>_<id>``). At most ``MAX_RUNS``
intervals are kept per tracker; the oldest go first, as the node log evicts
its oldest nodes first. Nothing here changes a node or its id.
"""

from __future__ import annotations

import threading
import weakref
from bisect import bisect_right, insort
from collections.abc import Iterable
from typing import Any

__all__ = ["MAX_PIECES", "MAX_RUNS", "has_labels", "labels_of", "name_run", "note", "note_interval"]

#: Most intervals one assigned column is split into before it is left unnamed.
MAX_PIECES = 4096
#: Most intervals kept per tracker.
MAX_RUNS = 100_000


class _Labels:
    """Disjoint id intervals [first, last] with a label and a strength
    (True: assigned, False: selected), sorted by first id."""

    __slots__ = ("_firsts", "_lasts", "_names", "_strong", "_lock", "_unnamed")

    def __init__(self) -> None:
        self._firsts: list[int] = []
        self._lasts: list[int] = []
        self._names: list[str] = []
        self._strong: list[bool] = []
        self._lock = threading.Lock()
        # first ids of selected columns split into too many runs to name: not scanned again
        self._unnamed: dict[int, None] = {}

    def unnamed(self, first_id: int) -> None:
        with self._lock:
            self._unnamed[first_id] = None
            if len(self._unnamed) > MAX_RUNS:
                del self._unnamed[next(iter(self._unnamed))]

    def is_unnamed(self, first_id: int) -> bool:
        with self._lock:
            return first_id in self._unnamed

    def _insert(self, first: int, last: int, name: str, strong: bool) -> None:
        i = bisect_right(self._firsts, first)
        self._firsts.insert(i, first)
        self._lasts.insert(i, last)
        self._names.insert(i, name)
        self._strong.insert(i, strong)

    def _remove(self, i: int) -> tuple[int, int, str, bool]:
        return (self._firsts.pop(i), self._lasts.pop(i), self._names.pop(i), self._strong.pop(i))

    def record(self, first: int, last: int, name: str, strong: bool) -> None:
        with self._lock:
            if strong:
                # An assignment's name replaces a selection's over the ids it covers.
                i = max(bisect_right(self._firsts, first) - 1, 0)
                while i < len(self._firsts) and self._firsts[i] <= last:
                    if self._lasts[i] < first or self._strong[i]:
                        i += 1
                        continue
                    f, l, n, s = self._remove(i)
                    if f < first:
                        self._insert(f, first - 1, n, s)
                        i += 1
                    if l > last:
                        self._insert(last + 1, l, n, s)
                        i += 1
            # Fill only the gaps: ids already named keep their name.
            i = bisect_right(self._firsts, first) - 1
            at = first
            if i >= 0 and self._lasts[i] >= at:
                at = self._lasts[i] + 1
            i += 1
            gaps: list[tuple[int, int]] = []
            while at <= last:
                if i < len(self._firsts) and self._firsts[i] <= last:
                    if self._firsts[i] > at:
                        gaps.append((at, self._firsts[i] - 1))
                    at = max(at, self._lasts[i] + 1)
                    i += 1
                else:
                    gaps.append((at, last))
                    break
            for f, l in gaps:
                self._insert(f, l, name, strong)
            if len(self._firsts) > MAX_RUNS:
                drop = len(self._firsts) - MAX_RUNS // 2
                for column in (self._firsts, self._lasts, self._names, self._strong):
                    del column[:drop]

    def names_of(self, ids: Iterable[int]) -> dict[int, str]:
        # under the lock: an insertion elsewhere changes the four lists one after another
        out: dict[int, str] = {}
        with self._lock:
            for node_id in ids:
                i = bisect_right(self._firsts, node_id) - 1
                if i >= 0 and self._lasts[i] >= node_id:
                    out[node_id] = self._names[i]
        return out


_BY_TRACKER: weakref.WeakKeyDictionary[Any, _Labels] = weakref.WeakKeyDictionary()
_CREATE = threading.Lock()


def _labels(tracker: Any, create: bool) -> _Labels | None:
    found = _BY_TRACKER.get(tracker)
    if found is None and create:
        with _CREATE:
            found = _BY_TRACKER.setdefault(tracker, _Labels())
    return found


def _name(label: Any) -> str | None:
    if label is None or (isinstance(label, float) and label != label):
        return None
    return str(label)


def note_interval(tracker: Any, first: int, last: int, label: Any, strong: bool = True) -> None:
    """Names node ids first..last (inclusive) after column ``label``."""
    name = _name(label)
    if name is None or first < 0 or last < first:
        return
    labels = _labels(tracker, True)
    assert labels is not None
    labels.record(int(first), int(last), name, bool(strong))


def _pieces(ids: Any) -> list[tuple[int, int]] | None:
    """The increasing stretches of consecutive ids (repeats allowed) of an
    int64 array, None when there are more than MAX_PIECES of them."""
    import numpy as np

    ids = np.asarray(ids, dtype=np.int64)
    ids = ids[ids >= 0]
    if ids.size == 0:
        return []
    step = np.diff(ids)
    breaks = np.flatnonzero((step != 0) & (step != 1)) + 1
    if breaks.size >= MAX_PIECES:
        return None
    starts = np.concatenate(([0], breaks))
    ends = np.concatenate((breaks - 1, [ids.size - 1]))
    return [(int(ids[s]), int(ids[e])) for s, e in zip(starts.tolist(), ends.tolist())]


def note(tracker: Any, label: Any, nodes: Any, strong: bool = True) -> None:
    """Names the node ids of a column (a run of ids or an int64 array) after ``label``.

    A run not yet read by Python costs nothing per row; an array is scanned
    once (vectorised) for its stretches of consecutive ids. A selection
    (``strong=False``) scans only a column not yet named: a column selected
    again costs a look-up, a source column nothing.
    """
    if tracker is None or nodes is None or _name(label) is None:
        return
    parts = getattr(nodes, "_parts", None)
    run = parts() if parts is not None else None
    if run is not None:
        first, n, constant, rows = run
        if n <= 0:
            return
        if constant:  # one node on every row: a selection of it is a source column's
            if strong:
                note_interval(tracker, first, first, label, strong)
            return
        if rows is None:
            note_interval(tracker, first, first + n - 1, label, strong)
            return
        import numpy as np

        nodes = np.asarray(rows, dtype=np.int64) + first
    if not strong and not _worth_naming(tracker, nodes):
        return
    pieces = _pieces(nodes)
    if pieces is None and not strong:
        labels = _labels(tracker, True)
        assert labels is not None
        labels.unnamed(int(nodes[0]))
    for first, last in pieces or ():
        note_interval(tracker, first, last, label, strong)


def _worth_naming(tracker: Any, nodes: Any) -> bool:
    """Whether a selected column's ids may need a name, decided without a pass over them:
    not one node on every row (a source column), not already named from its
    first row on, and not found unnameable before."""
    import numpy as np

    ids = np.asarray(nodes)
    if ids.ndim != 1 or ids.size == 0 or ids[0] < 0 or ids[0] == ids[-1]:
        return False
    labels = _labels(tracker, False)
    first = int(ids[0])
    return labels is None or (not labels.names_of((first,)) and not labels.is_unnamed(first))


def name_run(tracker: Any, label: Any, series: Any) -> None:
    """Names a DAG-tracked Series' nodes after ``label`` (an output's name)."""
    note(tracker, label, getattr(series, "_node_ids", None), True)


def has_labels(tracker: Any) -> bool:
    """Whether any of the tracker's nodes were named after a column."""
    labels = _labels(tracker, False)
    return labels is not None and bool(labels._firsts)


def labels_of(tracker: Any, ids: Iterable[int]) -> dict[int, str]:
    """{node id: column label} for the ids that have one."""
    labels = _labels(tracker, False)
    if labels is None:
        return {}
    return labels.names_of(int(node_id) for node_id in ids)
