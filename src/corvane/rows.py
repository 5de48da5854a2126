"""Source rows: which rows of which wrapped table every tracked row comes from.

A wrapped table's rows are numbered 0..n-1. Every tracked Series and DataFrame
carries a :class:`RowIds`: per source table, the source row number of each of
its rows (-1 where a row comes from none of that table's rows, as an outer
merge's missing side), or, for group aggregates, each row's members in a
compact offsets + members form. The native row machinery moves it through
the same row mappings as the fingerprints and node ids; the arithmetic on it
is whole-array numpy here, one call per pandas operation.

Each tracker keeps a journal of the steps that removed, duplicated or
reordered rows. :func:`retention` reads it to count, per step and per group of
a protected column, how many source rows went in and came out;
:func:`why_dropped` names the step that removed one source row.
"""

from __future__ import annotations

import sys
import threading
import weakref
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

import numpy as np
import pandas as pd

from corvane import _groups

__all__ = [
    "RowIds",
    "RowFate",
    "RetentionTable",
    "JournalLimitError",
    "source_rows",
    "source_rows_doc",
    "rows_caption",
    "retention",
    "why_dropped",
    "set_row_identity",
    "journal_info",
    "FLAG_BELOW",
    "retention_table_html",
    "retention_svg",
    "DEFAULT_JOURNAL_STEPS",
]

#: A group whose retention rate is below this fraction of the best-kept
#: group's rate is flagged (the four-fifths rule, applied to rows kept).
FLAG_BELOW = 0.8
#: The columns of a retention table, in order.
RETENTION_COLUMNS = [
    "step",
    "operation",
    "label",
    "table",
    "attribute",
    "group",
    "rows_in",
    "rows_out",
    "retention",
    "ratio_to_highest",
    "share_before",
    "share_after",
    "flagged",
]
#: Steps a tracker's journal keeps before it drops the oldest.
DEFAULT_JOURNAL_STEPS = 4096
#: Bytes of bitmaps a tracker's journal keeps before it drops the oldest.
DEFAULT_JOURNAL_BYTES = 256 * 1024 * 1024


class JournalLimitError(LookupError):
    """The journal dropped a step the question needs: no answer is given."""


# ---- per-table and per-tracker state ------------------------------------------------------


class _Table:
    """One wrapped table: its name, original row labels and group columns."""

    __slots__ = ("name", "labels", "n", "protected", "source", "journal", "start", "__weakref__")

    def __init__(
        self,
        name: str,
        labels: pd.Index,
        protected: list[str],
        source: pd.DataFrame,
        journal: _Journal,
        start: int | None = None,
    ) -> None:
        # `start`: for one partition of a table wrapped piecewise (Dask), the
        # global number of its first row; `source` then holds that
        # partition's rows only, rows start .. start + len(source) - 1.
        self.start = start
        self.name = name
        self.labels = labels
        self.n = len(labels)
        self.protected = protected
        # The frame as wrapped (pandas shares its column arrays): group values
        # are read from here, so a column dropped later in the pipeline still
        # counts.
        self.source = source
        self.journal = journal

    def __reduce__(self) -> Any:
        # A pickle carries the labels only (a range index is a few bytes), not
        # the table's columns (a small result must not ship its table), and no
        # journal: the process that unpickles has none of the steps, so it has
        # no retention to count either.
        return (_Table._restore, (self.name, self.labels, [], self.source.iloc[:0, :0]))

    @staticmethod
    def _restore(name: str, labels: pd.Index, protected: list[str], source: pd.DataFrame) -> _Table:
        journal = _Journal()
        journal.restored = True
        return _Table(name, labels, protected, source, journal)


@dataclass
class _Step:
    number: int
    operation: str
    label: str
    parents: tuple[int, ...]
    # Per table: the surviving source rows as a packed bitmap (np.packbits).
    alive: dict[str, np.ndarray]
    counts: dict[str, int]

    def nbytes(self) -> int:
        return sum(int(b.nbytes) for b in self.alive.values())


class _Journal:
    """A tracker's steps, bounded: the oldest are dropped first and counted."""

    def __init__(self, max_steps: int = DEFAULT_JOURNAL_STEPS, max_bytes: int = DEFAULT_JOURNAL_BYTES) -> None:
        self.steps: OrderedDict[int, _Step] = OrderedDict()
        self.next = 1
        self.dropped = 0
        self.nbytes = 0
        self.max_steps = max_steps
        self.max_bytes = max_bytes
        self.enabled = True
        self.restored = False  # made by unpickling: it never saw the steps
        self.tables: dict[str, _Table] = {}
        self.lock = threading.Lock()

    def add(
        self, operation: str, label: str, parents: tuple[int, ...], alive: dict[str, np.ndarray], counts: dict[str, int]
    ) -> int:
        with self.lock:
            number = self.next
            self.next += 1
            step = _Step(number, operation, label, parents, alive, counts)
            self.steps[number] = step
            self.nbytes += step.nbytes()
            while self.steps and (len(self.steps) > self.max_steps or self.nbytes > self.max_bytes):
                _, old = self.steps.popitem(last=False)
                self.nbytes -= old.nbytes()
                self.dropped += 1
        return number


_JOURNALS: weakref.WeakKeyDictionary[Any, _Journal] = weakref.WeakKeyDictionary()
_JOURNALS_BY_ID: dict[int, _Journal] = {}


def _journal_of(tracker: Any) -> _Journal:
    try:
        j = _JOURNALS.get(tracker)
        if j is None:
            j = _JOURNALS[tracker] = _Journal()
        return j
    except TypeError:  # a tracker without weak references: kept by id
        return _JOURNALS_BY_ID.setdefault(id(tracker), _Journal())


def set_row_identity(
    tracker: Any, enabled: bool = True, *, max_steps: int | None = None, max_bytes: int | None = None
) -> None:
    """Turns source-row identity (and its journal) on or off for `tracker`.

    Takes effect for frames wrapped afterwards; frames wrapped with it off
    carry no identity, so :func:`source_rows` and :func:`retention` refuse
    them. `max_steps` and `max_bytes` bound the journal (oldest dropped first).
    """
    j = _journal_of(tracker)
    j.enabled = bool(enabled)
    if max_steps is not None:
        if max_steps < 1:
            raise ValueError("max_steps must be at least 1")
        j.max_steps = int(max_steps)
    if max_bytes is not None:
        if max_bytes < 0:
            raise ValueError("max_bytes must not be negative")
        j.max_bytes = int(max_bytes)


def journal_info(tracker: Any) -> dict[str, int]:
    """The journal's size: steps kept, steps dropped, bytes of bitmaps, bounds."""
    j = _journal_of(tracker)
    return {
        "steps": len(j.steps),
        "dropped": j.dropped,
        "bytes": j.nbytes,
        "max_steps": j.max_steps,
        "max_bytes": j.max_bytes,
    }


# ---- the identity value -------------------------------------------------------------------

# One table's rows: an int64 array (one source row or -1 per row) or, where
# rows stand for several source rows, a pair (offsets[n + 1], members).
_Rows = Any


class RowIds:
    """Per source table, the source rows of every row of one tracked object."""

    __slots__ = ("tables", "rows", "step", "lost")

    def __init__(self, tables: dict[str, _Table], rows: dict[str, _Rows], step: int, lost: str | None = None) -> None:
        self.tables = tables
        self.rows = rows
        self.step = step  # the last journal step; 0: as wrapped
        self.lost = lost  # the operation that lost the rows' identity

    def __getstate__(self) -> Any:
        # Row numbers as the per-row arrays pickle: a range as two numbers,
        # a filter's increasing rows in a byte a row.
        return (self.tables, {t: _packed_rows(r) for t, r in self.rows.items()}, self.step, self.lost)

    def __setstate__(self, state: Any) -> None:
        self.tables, self.rows, self.step, self.lost = state

    @property
    def journal(self) -> _Journal | None:
        for t in self.tables.values():
            return t.journal
        return None


class _Groups:
    """A group aggregate's members, kept as the source rows' group codes until
    someone reads them: sorting the members into offsets + members costs a
    pass over every source row, which most pipelines never need."""

    __slots__ = ("codes", "rows", "ngroups", "_csr")

    def __init__(self, codes: np.ndarray, rows: np.ndarray, ngroups: int) -> None:
        self.codes = codes  # the group of each source-side row (-1: none)
        self.rows = rows  # the source row of each source-side row (-1: none)
        self.ngroups = ngroups
        self._csr: tuple[np.ndarray, np.ndarray] | None = None

    def __getstate__(self) -> Any:
        return self.csr()

    def __setstate__(self, state: Any) -> None:
        self.codes = self.rows = np.zeros(0, dtype=np.int64)
        self.ngroups = len(state[0]) - 1
        self._csr = state

    def members(self) -> np.ndarray:
        if len(self.codes) == 0 or self.codes.min() >= 0:  # every row in a group (the usual case)
            return self.rows
        return self.rows[self.codes >= 0]

    def csr(self) -> tuple[np.ndarray, np.ndarray]:
        if self._csr is None:
            g, r = self.codes, self.rows
            valid = (g >= 0) & (r >= 0)
            kept = int(np.count_nonzero(valid))
            if self.ngroups < np.iinfo(np.uint16).max:
                # Small group codes sort stably by radix in linear time; rows
                # in no group sort last and are cut off.
                keys = np.where(valid, g, np.iinfo(np.uint16).max).astype(np.uint16)
                order = np.argsort(keys, kind="stable")[:kept]
            else:
                order = np.argsort(np.where(valid, g, -1), kind="stable")[len(g) - kept :]
            counts = np.bincount(g[order], minlength=self.ngroups)
            offsets = np.zeros(self.ngroups + 1, dtype=np.int64)
            np.cumsum(counts, out=offsets[1:])
            self._csr = (offsets, r[order])
        return self._csr


def _packed_rows(r: _Rows) -> Any:
    from . import _packing

    if isinstance(r, _Groups):
        r = r.csr()
    if isinstance(r, tuple):
        return tuple(_packed_rows(part) for part in r)
    if r.dtype == np.int64 and r.ndim == 1 and len(r) >= _packing.MIN_ROWS:
        if _packing._is_affine(r):
            return _packing.Affine("int64", len(r), int(r[0]))
        return _packing._pack_positions(r)
    return r


def _is_csr(r: _Rows) -> bool:
    return isinstance(r, (tuple, _Groups))


def _as_csr(r: _Rows) -> tuple[np.ndarray, np.ndarray]:
    if isinstance(r, _Groups):
        return r.csr()
    if isinstance(r, tuple):
        return r
    present = r >= 0
    offsets = np.zeros(len(r) + 1, dtype=np.int64)
    np.cumsum(present, out=offsets[1:])
    return offsets, r[present]


def _take_rows(r: _Rows, idx: np.ndarray | None, n: int) -> _Rows:
    """Rows `r` read at positions `idx` (-1: none); None: the first n rows."""
    if idx is None:
        if _is_csr(r):
            offsets, members = _as_csr(r)
            m = min(n, len(offsets) - 1)
            o = np.concatenate([offsets[: m + 1], np.full(n - m, offsets[m], dtype=np.int64)])
            return o, members[: o[-1]]
        out = r[:n]
        return out if len(out) == n else np.concatenate([out, np.full(n - len(out), -1, dtype=np.int64)])
    if not _is_csr(r):
        valid = idx >= 0
        if valid.all():
            return r[idx]
        return np.where(valid, r[np.where(valid, idx, 0)], -1)
    offsets, members = _as_csr(r)
    lengths = np.diff(offsets)
    safe = np.where(idx >= 0, idx, 0)
    new_len = np.where(idx >= 0, lengths[safe], 0)
    new_off = np.zeros(len(idx) + 1, dtype=np.int64)
    np.cumsum(new_len, out=new_off[1:])
    total = int(new_off[-1])
    starts = np.repeat(offsets[safe] - new_off[:-1], new_len)
    return new_off, members[np.arange(total, dtype=np.int64) + starts]


def _alive(r: _Rows, n_table: int) -> np.ndarray:
    mark = np.zeros(n_table, dtype=bool)
    if isinstance(r, _Groups):
        members = r.members()
    else:
        members = r[1] if _is_csr(r) else r
    if len(members) and members.min() < 0:
        members = members[members >= 0]
    mark[members] = True
    return mark


def _record(ids: RowIds, rows: dict[str, _Rows], parents: tuple[int, ...], hint: str | None) -> int:
    journal = ids.journal
    if journal is None or not journal.enabled:
        return ids.step
    operation, label = _operation(hint)
    alive, counts = {}, {}
    for t, r in rows.items():
        mark = _alive(r, ids.tables[t].n)
        alive[t] = np.packbits(mark)
        counts[t] = int(np.count_nonzero(mark))
    return journal.add(operation, label, parents, alive, counts)


def _follow(ids: RowIds, kind: int, indexer: Any, n: int, hint: str | None) -> RowIds:
    if ids.lost is not None:
        return ids
    if kind == 2 and n == 0:
        # No rows: nothing whose source is unknown.
        kind, indexer = 1, np.zeros(0, dtype=np.int64)
    if kind == 2:
        return _lost(ids, hint or "an operation whose rows could not be followed")
    idx = None if kind == 0 else np.asarray(indexer, dtype=np.int64)
    rows = {t: _take_rows(r, idx, n) for t, r in ids.rows.items()}
    # The same rows in the same order (a lookup of every label): no step.
    if idx is not None and len(idx) == _length(ids) and np.array_equal(idx, np.arange(len(idx))):
        return RowIds(ids.tables, rows, ids.step)
    return RowIds(ids.tables, rows, _record(ids, rows, (ids.step,), hint))


def _length(ids: RowIds) -> int:
    for r in ids.rows.values():
        if isinstance(r, _Groups):
            return r.ngroups
        return len(r[0]) - 1 if _is_csr(r) else len(r)
    return 0


def _lost(ids: RowIds, why: str) -> RowIds:
    if ids.lost is not None:
        return ids
    return RowIds(ids.tables, {}, ids.step, lost=str(why))


def _ids_of(obj: Any) -> RowIds | None:
    d = getattr(obj, "__dict__", None)
    if not isinstance(d, dict):
        return None
    v = d.get("_row_ids")
    return v if isinstance(v, RowIds) else None


def _put(obj: Any, ids: RowIds | None) -> None:
    object.__setattr__(obj, "_row_ids", ids)


def _wrapped(frame: Any, df: pd.DataFrame, tracker: Any, table: Any) -> None:
    journal = _journal_of(tracker)
    if not journal.enabled:
        return
    name = str(table)
    protected = [str(c) for c in df.columns if _is_protected(tracker, name, c)]
    t = _Table(name, df.index.copy(), protected, df, journal)
    journal.tables[name] = t
    _put(frame, RowIds({name: t}, {name: np.arange(len(df), dtype=np.int64)}, 0))


def _global_rows(frame: Any, table: Any, start: int, total: int) -> None:
    """A partition of a table wrapped piecewise (Dask): its rows numbered by
    their global row number, so partitions stack and merge as one table. The
    rows are shown by that number. The partition's own rows keep their group
    values, so retention counts the steps of one partition (inside
    ``map_partitions``); rows of several partitions together are refused."""
    ids = _ids_of(frame)
    if ids is None:
        return
    name = str(table)
    local = ids.tables[name]
    t = _Table(name, pd.RangeIndex(total), local.protected, local.source, local.journal, start=start)
    n = len(frame)
    _put(frame, RowIds({name: t}, {name: np.arange(start, start + n, dtype=np.int64)}, 0))


def _is_protected(tracker: Any, table: str, column: Any) -> bool:
    try:
        return bool(tracker.is_protected(table, str(column)))
    except Exception:
        return False


def _same_table(a: _Table, b: _Table) -> bool:
    return a is b or (a.name == b.name and a.n == b.n and a.labels.equals(b.labels))


def _joined_tables(many: Iterable[RowIds]) -> dict[str, _Table] | None:
    """The tables of several objects by name; None when one name stands for
    two different wraps (row numbers of one would be read in the other)."""
    out: dict[str, _Table] = {}
    for ids in many:
        for name, t in ids.tables.items():
            have = out.get(name)
            if have is None:
                out[name] = t
            elif not _same_table(have, t):
                return None
    return out


def _union(parts: Sequence[tuple[RowIds | None, int]], n: int) -> dict[str, _Rows] | None:
    """Per table, every part's rows stacked (parts without the table: -1)."""
    names: dict[str, _Table] = {}
    for ids, _ in parts:
        if ids is not None:
            names.update(ids.tables)
    out: dict[str, _Rows] = {}
    for name in names:
        pieces = []
        for ids, length in parts:
            r = ids.rows.get(name) if ids is not None else None
            pieces.append(np.full(length, -1, dtype=np.int64) if r is None else r)
        if any(_is_csr(p) for p in pieces):
            csrs = [_as_csr(p) for p in pieces]
            offsets = [np.zeros(1, dtype=np.int64)]
            base = 0
            for o, _ in csrs:
                offsets.append(o[1:] + base)
                base += int(o[-1])
            out[name] = (np.concatenate(offsets), np.concatenate([m for _, m in csrs]))
        else:
            out[name] = np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.int64)
    return out


def _unknown_part(obj: Any, ids: RowIds | None) -> bool:
    """A tracked object whose rows' identity was not kept: its rows come
    from some wrapped table, which cannot be told (never "none")."""
    return ids is None and isinstance(obj, (pd.Series, pd.DataFrame)) and obj.__dict__.get("_tracker") is not None


def _stacked(dst: Any, objs: Iterable[Any]) -> None:
    parts = list(objs)
    ids_list = [_ids_of(o) for o in parts]
    known = [i for i in ids_list if i is not None]
    if not known:
        return
    if any(_unknown_part(o, i) for o, i in zip(parts, ids_list)):
        _put(dst, _lost(known[0], "concat with a part whose rows' source was not kept"))
        return
    n = len(dst)
    lost = next((i for i in known if i.lost is not None), None)
    if lost is not None:
        _put(dst, lost)
        return
    joined = _joined_tables(known)
    if joined is None:
        _put(dst, _lost(known[0], "concat of two tables wrapped under one name"))
        return
    tables = joined
    lengths = [len(o) for o in parts]
    if sum(lengths) == n and (len(parts) == 1 or not _side_by_side(dst, parts)):
        rows = _union(list(zip(ids_list, lengths)), n)
        first = known[0]
        ids = RowIds(tables, rows or {}, first.step)
        parents = tuple(sorted({i.step for i in known}))
        if len(known) == 1 and len(parts) == 1:
            _put(dst, RowIds(tables, rows or {}, first.step))
            return
        _put(dst, RowIds(tables, ids.rows, _record(ids, ids.rows, parents, "concat")))
        return
    # Parts set side by side on the result's rows: one row, several parts' rows.
    if all(len(o) == n for o in parts) and all(o.index.equals(dst.index) for o in parts):
        rows = {}
        for i in known:
            for t, r in i.rows.items():
                rows.setdefault(t, r)
        _put(dst, RowIds(tables, rows, max(i.step for i in known)))
        return
    _put(dst, _lost(known[0], "concat"))


def _same_rows(a: _Rows, b: _Rows) -> bool:
    if a is b:
        return True
    if _is_csr(a) or _is_csr(b):
        return False
    return len(a) == len(b) and bool(np.array_equal(a, b))


def _operands(dst: Any, a: Any, b: Any) -> None:
    """`dst` is a row-wise result of `a` and `b` (arithmetic, a comparison;
    `b` a scalar, an array or None): each of its rows is computed from the row
    at its label in each operand. pandas aligns by label, so an operand's rows
    are read through its index; same rows of one table stay one row."""
    sides = [o for o in (a, b) if isinstance(o, (pd.Series, pd.DataFrame))]
    ids_list = [_ids_of(o) for o in sides]
    known = [(o, i) for o, i in zip(sides, ids_list) if i is not None]
    if not known:
        if _ids_of(dst) is not None:
            _put(dst, None)
        return
    first = known[0][1]
    if any(_unknown_part(o, i) for o, i in zip(sides, ids_list)):
        _put(dst, _lost(first, "an operation with an operand whose rows' source was not kept"))
        return
    lost = next((i for _, i in known if i.lost is not None), None)
    if lost is not None:
        _put(dst, lost)
        return
    n, index = len(dst), dst.index
    taken: list[tuple[RowIds, np.ndarray | None]] = []
    for o, i in known:
        if len(o) == n and (o.index is index or o.index.equals(index)):
            taken.append((i, None))
        elif o.index.is_unique:
            taken.append((i, o.index.get_indexer(index)))
        else:
            _put(dst, _lost(i, "an operation aligning rows by repeated labels"))
            return
    if len(taken) == 2 and taken[0][0] is taken[1][0] and taken[0][1] is None and taken[1][1] is None:
        taken = taken[:1]
    if len(taken) == 1:
        i, idx = taken[0]
        _put(dst, i if idx is None else _follow(i, 1, idx, n, "align by label"))
        return
    tables = _joined_tables(i for i, _ in taken)
    if tables is None:
        _put(dst, _lost(first, "an operation on two tables wrapped under one name"))
        return
    rows: dict[str, _Rows] = {}
    for i, idx in taken:
        for t, r in i.rows.items():
            r = _take_rows(r, idx, n) if idx is not None else r
            have = rows.get(t)
            if have is None or _same_rows(have, r):
                rows[t] = have if have is not None else r
            elif not _is_csr(have) and not _is_csr(r) and bool(((have < 0) | (r < 0) | (have == r)).all()):
                rows[t] = np.where(have >= 0, have, r)  # one row, or none, a label
            else:
                rows[t] = _pair_rows(_as_csr(have), _as_csr(r))
    parents = tuple(sorted({i.step for i, _ in taken}))
    if len(parents) == 1 and all(idx is None for _, idx in taken):
        _put(dst, RowIds(tables, rows, parents[0]))
        return
    probe = RowIds(tables, rows, first.step)
    _put(dst, RowIds(tables, rows, _record(probe, rows, parents, "align by label")))


def _side_by_side(dst: Any, parts: list[Any]) -> bool:
    if not isinstance(dst, pd.DataFrame):
        return False
    cols = sum(len(o.columns) if isinstance(o, pd.DataFrame) else 1 for o in parts)
    return cols == len(dst.columns) and len(dst) != sum(len(o) for o in parts)


def _merged(dst: Any, left: Any, right: Any, lmap: Any, rmap: Any, how: Any) -> None:
    li, ri = _ids_of(left), _ids_of(right)
    if li is None and ri is None:
        return
    n = len(dst)
    label = f"merge how={how if how is not None else 'inner'}"
    if _unknown_part(left, li) or _unknown_part(right, ri):
        _put(dst, _lost(li or ri, f"{label} with a side whose rows' source was not kept"))  # type: ignore[arg-type]
        return
    sides = []
    for ids, m, src in ((li, lmap, left), (ri, rmap, right)):
        if ids is None:
            continue
        if ids.lost is not None or (isinstance(m, str) and m == "unknown"):
            _put(dst, _lost(ids, label))
            return
        idx = None if m is None else np.asarray(m, dtype=np.int64)
        if idx is None and len(src) != n:
            _put(dst, _lost(ids, label))
            return
        sides.append((ids, {t: _take_rows(r, idx, n) for t, r in ids.rows.items()}))
    joined = _joined_tables(ids for ids, _ in sides)
    if joined is None:
        _put(dst, _lost(sides[0][0], f"{label} of two tables wrapped under one name"))
        return
    tables = joined
    rows: dict[str, _Rows] = {}
    for _side, r in sides:
        for t, v in r.items():
            if t in rows:
                # A table on both sides (a self-merge): each row holds both rows.
                a, b = _as_csr(rows[t]), _as_csr(v)
                rows[t] = _pair_rows(a, b)
            else:
                rows[t] = v
    base = sides[0][0]
    parents = tuple(sorted({ids.step for ids, _ in sides}))
    probe = RowIds(tables, rows, base.step)
    _put(dst, RowIds(tables, rows, _record(probe, rows, parents, label)))


def _pair_rows(a: tuple[np.ndarray, np.ndarray], b: tuple[np.ndarray, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    la, lb = np.diff(a[0]), np.diff(b[0])
    n = len(la)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(la + lb, out=offsets[1:])
    members = np.empty(int(offsets[-1]), dtype=np.int64)
    owner_a = np.repeat(np.arange(n), la)
    pos_a = offsets[:-1][owner_a] + (np.arange(len(a[1])) - a[0][:-1][owner_a])
    members[pos_a] = a[1]
    owner_b = np.repeat(np.arange(n), lb)
    pos_b = offsets[:-1][owner_b] + la[owner_b] + (np.arange(len(b[1])) - b[0][:-1][owner_b])
    members[pos_b] = b[1]
    return offsets, members


def _merged_by_operation(dst: Any, op: Any) -> None:
    """pandas' module-level merge, seen through its operation object."""
    left, right = getattr(op, "left", None), getattr(op, "right", None)
    if _ids_of(left) is None and _ids_of(right) is None:
        return
    how = getattr(op, "how", None)
    try:
        _, lidx, ridx = op._get_join_info()
    except Exception:
        ids = _ids_of(left) or _ids_of(right)
        assert ids is not None
        _put(dst, _lost(ids, f"merge how={how}"))
        return
    n = len(dst)
    if (lidx is not None and len(lidx) != n) or (ridx is not None and len(ridx) != n):
        ids = _ids_of(left) or _ids_of(right)
        assert ids is not None
        _put(dst, _lost(ids, f"merge how={how}"))
        return
    _merged(dst, left, right, lidx, ridx, how)


def _grouped(dst: Any, src: Any, group_ids: Any, ngroups: int) -> None:
    ids = _ids_of(src)
    if ids is None:
        return
    if ids.lost is not None:
        _put(dst, ids)
        return
    g = np.asarray(group_ids, dtype=np.int64)
    rows: dict[str, _Rows] = {}
    for t, r in ids.rows.items():
        if _is_csr(r):
            # Groups of rows that already stand for several: members of members.
            offsets, members = _as_csr(r)
            rows[t] = _Groups(np.repeat(g, np.diff(offsets)), members, int(ngroups))
        else:
            rows[t] = _Groups(g, r, int(ngroups))
    _put(dst, RowIds(ids.tables, rows, _record(ids, rows, (ids.step,), "groupby")))


# ---- naming the step ----------------------------------------------------------------------

_LIBRARIES = ("pandas", "sklearn", "numpy", "dask", "corvane")


def _operation(hint: str | None) -> tuple[str, str]:
    """The caller's operation that is moving rows now, and a short label.

    The outermost library frame below the caller's own code is the call the
    caller made (`dropna`, `__getitem__` with a mask, `train_test_split`);
    an operation of ours written in native code leaves no frame and names
    itself through `hint`.
    """
    f: Any = sys._getframe(1)
    outer = None
    while f is not None:
        top = str(f.f_globals.get("__name__", "")).split(".", 1)[0]
        if top not in _LIBRARIES:
            break
        if top != "corvane":
            outer = f
        f = f.f_back
    if outer is None:
        label = hint or "rows"
        return label.split(" ", 1)[0], label
    return _describe(outer, hint)


def _describe(frame: Any, hint: str | None) -> tuple[str, str]:
    name = frame.f_code.co_name
    module = str(frame.f_globals.get("__name__", ""))
    loc = frame.f_locals
    if name == "__getitem__":
        me = loc.get("self")
        kind = {"_LocIndexer": "loc", "_iLocIndexer": "iloc"}.get(type(me).__name__, "[]")
        key = loc.get("key")
        if isinstance(key, tuple) and key:
            key = key[0]
        if isinstance(key, pd.Series) and key.dtype == bool:
            on = f" on {key.name}" if key.name is not None else ""
            return "mask", f"mask{on}" if kind == "[]" else f"{kind} mask{on}"
        if isinstance(key, slice):
            return kind if kind != "[]" else "slice", f"{kind} {key.start}:{key.stop}"
        return kind if kind != "[]" else "select", kind
    if name == "query":
        return "query", f"query {loc.get('expr')!r}"
    if name in ("dropna", "drop_duplicates"):
        subset = loc.get("subset")
        return (
            name,
            f"{name} subset={list(subset) if isinstance(subset, (list, tuple)) else subset}"
            if subset is not None
            else name,
        )
    if name in ("head", "tail"):
        return name, f"{name}({loc.get('n')})"
    if name == "sample":
        n, frac = loc.get("n"), loc.get("frac")
        return name, f"sample(n={n})" if n is not None else f"sample(frac={frac})"
    if name == "merge":
        return "merge", f"merge how={loc.get('how')} on={loc.get('on')}"
    if name == "concat":
        return "concat", "concat"
    if module.startswith("pandas.core.groupby"):
        return "groupby", f"groupby {name}"
    if module.startswith("sklearn"):
        return name, name
    if name in ("sort_values", "sort_index"):
        by = loc.get("by")
        return name, f"{name} by {by}" if by is not None else name
    return name, name if hint is None else f"{name} ({hint})"


# ---- the public questions -----------------------------------------------------------------


def _require_ids(obj: Any, what: str) -> RowIds:
    if not isinstance(obj, (pd.Series, pd.DataFrame)) or getattr(obj, "_tracker", None) is None:
        raise TypeError(f"{what} needs a tracked Series or DataFrame, got {type(obj).__name__}")
    ids = _ids_of(obj)
    if ids is None:
        raise ValueError(
            f"{what}: this object carries no source-row identity (row identity was off for its tracker, "
            "or it was made outside the tracked operations)"
        )
    if ids.lost is not None:
        raise ValueError(f"{what}: the rows' source is not known after {ids.lost}")
    return ids


def source_rows(obj: Any) -> pd.DataFrame:
    """The source rows of every row of `obj`, per wrapped table.

    A DataFrame with `obj`'s index and one column per source table (named by
    the table), holding the source row's original label, a tuple of labels
    where a row stands for several rows of that table (a group aggregate, a
    self-merge), or NA where it comes from none (an outer merge's missing
    side).
    """
    ids = _require_ids(obj, "source_rows")
    data: dict[str, Any] = {}
    for name, r in ids.rows.items():
        labels = ids.tables[name].labels
        if _is_csr(r):
            offsets, members = _as_csr(r)
            lab = np.asarray(labels.take(members), dtype=object) if len(members) else np.empty(0, dtype=object)
            col = np.empty(len(offsets) - 1, dtype=object)
            for i in range(len(col)):
                a, b = int(offsets[i]), int(offsets[i + 1])
                col[i] = tuple(lab[a:b]) if b > a else pd.NA
            data[name] = col
        else:
            present = r >= 0
            col = (
                np.asarray(labels.take(np.where(present, r, 0)), dtype=object)
                if len(labels)
                else np.full(len(r), pd.NA, dtype=object)
            )
            col[~present] = pd.NA
            data[name] = col
    # Columns as object Series: a frame built from object arrays would turn NA into NaN.
    return pd.DataFrame(
        {k: pd.Series(v, index=obj.index, dtype=object, copy=False) for k, v in data.items()}, index=obj.index
    )


def _name_rows(dag: Any, obj: Any, row: int) -> None:
    """Names on a value's lineage the source rows of its row (`dag.source_rows`)."""
    ids = _ids_of(obj)
    names: dict[str, Any] | None = None
    if ids is not None and ids.lost is None and 0 <= int(row) < len(obj):
        names = {}
        for name, r in ids.rows.items():
            labels = ids.tables[name].labels
            if _is_csr(r):
                offsets, members = _as_csr(r)
                names[name] = tuple(labels.take(members[offsets[row] : offsets[row + 1]]))
            else:
                names[name] = labels[int(r[row])] if r[row] >= 0 else None
    object.__setattr__(dag, "source_rows", names)


def _label_doc(label: Any) -> Any:
    """A row label as JSON has it: numbers and text as they are, anything else as its text."""
    if isinstance(label, np.generic):
        label = label.item()
    if label is None or isinstance(label, (bool, int, str)):
        return label
    if isinstance(label, float):
        return label if np.isfinite(label) else str(label)
    return str(label)


def source_rows_doc(names: Any) -> dict[str, Any] | None:
    """A lineage's ``source_rows`` in its JSON form (a group's labels as a list).

    What ``ComputationDAG.to_dict`` exports under ``source_rows`` and stored
    runs keep; None where the lineage names no rows.
    """
    if not isinstance(names, dict):
        return None
    doc: dict[str, Any] = {}
    for table, value in names.items():
        if isinstance(value, (tuple, list)):
            doc[str(table)] = [_label_doc(v) for v in value]
        else:
            doc[str(table)] = None if value is None else _label_doc(value)
    return doc


def rows_caption(table: str, value: Any, *, limit: int = 5) -> str:
    """How a lineage picture names a source node's rows: ``applicants row 17``,
    ``applicants rows 3, 5, 9 and 12 more`` for a group, ``applicants: no row``."""
    if value is None:
        return f"{table}: no row"
    if isinstance(value, (tuple, list)):
        shown = ", ".join(str(_label_doc(v)) for v in value[:limit])
        more = f" and {len(value) - limit} more" if len(value) > limit else ""
        return f"{table} rows {shown}{more}" if value else f"{table}: no row"
    return f"{table} row {_label_doc(value)}"


def _chain(ids: RowIds) -> list[_Step]:
    journal = ids.journal
    if journal is None or ids.step == 0:
        return []
    seen: dict[int, _Step] = {}
    todo = [ids.step]
    while todo:
        s = todo.pop()
        if s == 0 or s in seen:
            continue
        step = journal.steps.get(s)
        if step is None and journal.restored:
            raise JournalLimitError(
                "this object was unpickled: its rows' sources travel with it, the journal of its steps "
                "stays with the tracker that recorded them"
            )
        if step is None:
            raise JournalLimitError(
                f"the journal no longer holds step {s} of this object's history: it dropped the "
                f"{journal.dropped} oldest step(s) past its bound of {journal.max_steps} steps / "
                f"{journal.max_bytes} bytes (see corvane.rows.set_row_identity)"
            )
        seen[s] = step
        todo.extend(step.parents)
    return [seen[k] for k in sorted(seen)]


def _bits(step: _Step | None, table: _Table) -> np.ndarray:
    if step is None or table.name not in step.alive:
        if table.start is None:
            return np.ones(table.n, dtype=bool)
        # a partition starts with its own rows alive, not the whole table's
        alive = np.zeros(table.n, dtype=bool)
        alive[table.start : table.start + len(table.source)] = True
        return alive
    return np.unpackbits(step.alive[table.name], count=table.n).astype(bool)


class RetentionTable(pd.DataFrame):
    """:func:`retention`'s answer: a DataFrame shown with its flagged rows highlighted."""

    @property
    def _constructor(self) -> type[pd.DataFrame]:
        return pd.DataFrame

    def _repr_html_(self) -> str:  # type: ignore[override]
        return retention_table_html(pd.DataFrame(self))


def _group_codes(table: _Table, column: str) -> tuple[np.ndarray, pd.Index]:
    if column not in table.source.columns:
        raise KeyError(
            f"retention: no column {column!r} in source table {table.name!r} "
            f"(its columns: {', '.join(map(str, table.source.columns))})"
        )
    # As the fairness report groups it: an age in years would otherwise be
    # fifty groups of a handful of rows, each flagged by chance.
    codes, groups = _groups.group_codes(table.source[column])
    if table.start is None:
        return codes, groups
    # Rows outside the partition are never alive in its steps: their slot
    # holds a code that no count ever reads.
    full = np.zeros(table.n, dtype=np.int64)
    full[table.start : table.start + len(codes)] = codes
    return full, groups


def _one_partition(ids: RowIds) -> None:
    """Refuses rows of several Dask partitions: each partition's steps are in
    its own journal, so no one journal holds the steps of them all."""
    for name, r in ids.rows.items():
        t = ids.tables[name]
        if t.start is None:
            continue
        numbers = _as_csr(r)[1] if _is_csr(r) else r
        numbers = numbers[numbers >= 0]
        if len(numbers) and (numbers.min() < t.start or numbers.max() >= t.start + len(t.source)):
            raise ValueError(
                f"retention: these rows come from several partitions of the Dask table {name!r}; each "
                "partition's journal holds its own steps: count per partition inside map_partitions"
            )


def retention(obj: Any, by: str | Sequence[str] | None = None) -> RetentionTable:
    """Rows kept per group at every step of the journal that led to `obj`.

    One row per step, source table, attribute and group: `rows_in` (source
    rows alive before the step), `rows_out` (after it), `retention`
    (rows_out / rows_in), `ratio_to_highest` (this group's retention over the
    best-kept group's at that step), `flagged` (the ratio below
    :data:`FLAG_BELOW`), and each group's share of the rows before and after.
    The attributes are the protected columns of each table, or the columns in
    `by`, read from the source table as wrapped (a column dropped before the
    step still counts). Steps are numbered 1, 2, ... in pipeline order.
    """
    ids = _require_ids(obj, "retention")
    _one_partition(ids)
    chain = _chain(ids)
    by_cols = [by] if isinstance(by, str) else (list(by) if by is not None else None)
    tables = ids.tables
    attrs: dict[str, list[str]] = {}
    for name, t in tables.items():
        if by_cols is not None:
            cols = [c for c in by_cols if c in t.source.columns]
        else:
            cols = list(t.protected)
        attrs[name] = cols
    if by_cols is not None:
        for c in by_cols:
            if not any(c in t.source.columns for t in tables.values()):
                raise KeyError(
                    f"retention: no source table of this object has a column {c!r} (tables: {', '.join(tables)})"
                )
    codes: dict[tuple[str, str], tuple[Any, pd.Index]] = {}
    for name, cols in attrs.items():
        for c in cols:
            codes[(name, c)] = _group_codes(tables[name], c)
    by_number = {s.number: s for s in chain}
    unpacked: dict[tuple[int, str], np.ndarray] = {}

    def bits(step: _Step | None, t: _Table) -> np.ndarray:
        # Each step's bitmap is read as "after" once and as "before" again.
        key = (step.number if step is not None else 0, t.name)
        if key not in unpacked:
            unpacked[key] = _bits(step, t)
        return unpacked[key]

    records: list[dict[str, Any]] = []
    for position, step in enumerate(chain, start=1):
        for name in step.alive:
            if name not in tables:
                continue
            t = tables[name]
            parent = next(
                (by_number.get(p) for p in step.parents if p in by_number and name in by_number[p].alive), None
            )
            before = bits(parent, t)
            after = bits(step, t) & before
            for c in attrs.get(name, []):
                k, uniques = codes[(name, c)]
                g = len(uniques)
                n_in = np.bincount(k[before], minlength=g)
                n_out = np.bincount(k[after], minlength=g)
                with np.errstate(divide="ignore", invalid="ignore"):
                    rate = np.where(n_in > 0, n_out / np.maximum(n_in, 1), np.nan)
                best = np.nanmax(rate) if np.any(n_in > 0) else np.nan
                tot_in, tot_out = n_in.sum(), n_out.sum()
                for j in range(g):
                    if n_in[j] == 0:
                        continue
                    ratio = rate[j] / best if best and best > 0 else np.nan
                    records.append(
                        {
                            "step": position,
                            "operation": step.operation,
                            "label": step.label,
                            "table": name,
                            "attribute": c,
                            "group": uniques[j],
                            "rows_in": int(n_in[j]),
                            "rows_out": int(n_out[j]),
                            "retention": float(rate[j]),
                            "ratio_to_highest": float(ratio),
                            "share_before": float(n_in[j] / tot_in) if tot_in else np.nan,
                            "share_after": float(n_out[j] / tot_out) if tot_out else np.nan,
                            "flagged": bool(ratio < FLAG_BELOW) if ratio == ratio else False,
                        }
                    )
    return RetentionTable(pd.DataFrame.from_records(records, columns=RETENTION_COLUMNS))


@dataclass
class RowFate:
    """Where one source row went: the step that removed it, or alive."""

    table: str
    label: Any
    position: int
    alive: bool
    step: int | None = None
    operation: str | None = None
    detail: str | None = None
    steps: list[str] = field(default_factory=list)

    def __str__(self) -> str:
        if self.alive:
            return f"{self.table} row {self.label!r}: alive after {len(self.steps)} step(s) ({' -> '.join(self.steps) or 'as wrapped'})"
        return f"{self.table} row {self.label!r}: dropped at step {self.step} by {self.detail}"


def why_dropped(table: str, label: Any, tracker: Any = None, obj: Any = None) -> RowFate:
    """Names the step that removed source row `label` of `table`.

    Follows the history of `obj` when given, else of the last object the
    tracker's journal recorded a step for. Raises KeyError for a table or a
    label the tracker never wrapped.
    """
    if obj is not None:
        ids = _require_ids(obj, "why_dropped")
        journal = ids.journal
        if tracker is None:
            tracker = getattr(obj, "_tracker", None)
    else:
        if tracker is None:
            raise TypeError("why_dropped needs tracker= (or obj=, a tracked object)")
        journal = _journal_of(tracker)
        ids = None
    if journal is None or table not in journal.tables:
        known = ", ".join(journal.tables) if journal is not None else ""
        raise KeyError(f"why_dropped: no wrapped table {table!r} in this tracker (tables: {known or 'none'})")
    t = journal.tables[table]
    try:
        pos = t.labels.get_loc(label)
    except KeyError:
        raise KeyError(f"why_dropped: table {table!r} has no source row labelled {label!r}") from None
    if not isinstance(pos, (int, np.integer)):
        raise ValueError(f"why_dropped: the label {label!r} names several rows of {table!r}")
    pos = int(pos)
    if ids is None:
        if not journal.steps:
            return RowFate(table, label, pos, True)
        last = next(reversed(journal.steps))
        ids = RowIds({table: t}, {}, last)
    chain = _chain(ids)
    by_number = {s.number: s for s in chain}
    names: list[str] = []
    for position, step in enumerate(chain, start=1):
        if table not in step.alive:
            continue
        parent = next((by_number.get(p) for p in step.parents if p in by_number and table in by_number[p].alive), None)
        was = bool(_bits(parent, t)[pos])
        now = bool(_bits(step, t)[pos])
        names.append(step.label)
        if was and not now:
            return RowFate(table, label, pos, False, position, step.operation, step.label, names)
    return RowFate(table, label, pos, True, steps=names)


# ---- pictures -----------------------------------------------------------------------------

# What the pictures show of a step: its label says the operation already.
_SHOWN = [c for c in RETENTION_COLUMNS if c != "operation"]


def retention_table_html(table: pd.DataFrame) -> str:
    """The retention table as HTML, flagged rows marked `class="flagged"` (styled inline)."""
    from ._html import cell
    from ._html import table as html_table

    shown = [c for c in _SHOWN if c in table.columns]
    body = [[cell(v) for v in row] for row in table[shown].itertuples(index=False)]
    classes = ["flagged" if f else "" for f in table.get("flagged", pd.Series(False, index=table.index))]
    style = "<style>#retention tr.flagged td { background: #fde2e1; font-weight: 600; }</style>"
    return style + html_table("retention", shown, body, classes)


def retention_svg(table: pd.DataFrame, *, width: int = 640, max_steps: int = 20) -> str:
    """ "Where the groups changed": retention per step per group as bars, flagged steps first.

    Inline SVG, no scripts. One block per step and attribute (at most
    `max_steps` blocks), one bar per group, its length the group's retention,
    red where the group is flagged.
    """
    import html as _h

    if table.empty:
        return f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="24"><text x="4" y="16">no row changes</text></svg>'
    blocks = []
    for (step, attribute), part in table.groupby(["step", "attribute"], sort=True):
        blocks.append((bool(part["flagged"].any()), int(step), str(attribute), part))  # type: ignore[call-overload]
    blocks.sort(key=lambda b: (not b[0], b[1]))
    blocks = blocks[:max_steps]
    bar_h, gap, label_w = 14, 4, 150
    # Room after the longest bar for its caption ("100% (rows_out/rows_in)"), at
    # about 6.5 px a character of the 11 px font, so no caption is cut at the edge.
    captions = [f"{r.retention:.0%} ({r.rows_out}/{r.rows_in})" for _, _, _, part in blocks for r in part.itertuples()]
    caption_w = int(max((len(c) for c in captions), default=0) * 6.5) + 8
    bar_room = max(100, width - label_w - caption_w)
    width = max(width, label_w + bar_room + caption_w)
    y = 4
    out = []
    for flagged, step, attribute, part in blocks:
        title = f"step {step}: {part['label'].iloc[0]} ({attribute})" + ("  FLAGGED" if flagged else "")
        out.append(f'<text x="4" y="{y + 12}" font-weight="{700 if flagged else 400}">{_h.escape(title)}</text>')
        y += 18
        for r in part.itertuples():
            w = max(0.0, float(r.retention)) * bar_room  # type: ignore[arg-type]
            colour = "#d9534f" if r.flagged else "#5b8def"
            out.append(f'<text x="12" y="{y + 11}" font-size="11">{_h.escape(str(r.group))}</text>')
            out.append(f'<rect x="{label_w}" y="{y}" width="{w:.1f}" height="{bar_h}" fill="{colour}"/>')
            out.append(
                f'<text x="{label_w + w + 4:.1f}" y="{y + 11}" font-size="11">'
                f"{r.retention:.0%} ({r.rows_out}/{r.rows_in})</text>"
            )
            y += bar_h + gap
        y += 6
    head = (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{y}" viewBox="0 0 {width} {y}" '
        'font-family="sans-serif" font-size="12" role="img" aria-label="retention per step and group">'
    )
    return head + "".join(out) + "</svg>"
