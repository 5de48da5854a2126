"""Values put into chosen cells through ``.loc`` and ``.iloc``.

``f.loc[f["income"].isna(), "income"] = f["age"] * 10`` writes values
computed from ``age`` into some cells of ``income``. pandas writes them in
place, past every tracked operation, so without this step those cells kept
the fingerprints of the values they replaced. Here each chosen cell takes the
provenance of the value that pandas puts in it (its fingerprint and, in DAG
mode, its node id), row for row as pandas aligns the value: by label through
``.loc``, by position through ``.iloc``. Cells not chosen keep theirs.

- The value may be a tracked series (one value per chosen row, the same for
  every chosen column) or a tracked frame (its column of the same label
  through ``.loc``, of the same position through ``.iloc``).
- A value of another tracker is refused, as in every other operation.
- A plain value (a scalar, a list, an array) carries no provenance: the
  cells keep theirs, so no taint is lost.
- pandas' own ``DataFrame.update`` writes each column this way: the cells it
  takes from the other frame take that frame's rows, the others keep the
  receiver's, as ``Series.update`` does.
- A key whose cells cannot be told before pandas sets them (a boolean
  frame, new row labels, a row set from a series aligned on the columns, a
  frame with a MultiIndex, where a tuple may name one label) leaves
  provenance as pandas' own write leaves it.

Installed on both flavours' classes when their native module loads.
"""

from __future__ import annotations

import sys
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_list_like
from pandas.core.indexing import _iLocIndexer, _LocIndexer

# (column label or None for a series, rows chosen, source fingerprints, source
# node ids or None, the source position of each chosen row, -1 for none)
_Cells = tuple[Any, np.ndarray, np.ndarray, Optional[np.ndarray], np.ndarray]


def _tracked_value(value: Any) -> bool:
    if getattr(value, "_tracker", None) is None:
        return False
    if isinstance(value, pd.Series):
        return getattr(value, "_prov", None) is not None
    if isinstance(value, pd.DataFrame):
        return isinstance(getattr(value, "_col_prov", None), dict)
    return False


def _resolved(key: Any, obj: Any) -> Any:
    # pandas calls a callable key with the object before it writes.
    return key(obj) if callable(key) else key


def _chosen(labels: pd.Index, key: Any, positional: bool) -> Optional[np.ndarray]:
    """The positions in `labels` that `key` picks, as pandas' indexer picks them."""
    marker = pd.Series(np.arange(len(labels), dtype=np.int64), index=labels)
    try:
        picked = marker.iloc[key] if positional else marker.loc[key]
    except (KeyError, IndexError, TypeError, ValueError):
        return None
    return np.atleast_1d(np.asarray(picked, dtype=np.int64))


def _source_rows(value: Any, target: pd.Index, rows: np.ndarray, positional: bool) -> Optional[np.ndarray]:
    if positional:
        return np.arange(len(rows), dtype=np.int64) if len(value) == len(rows) else None
    if not value.index.is_unique:
        return None
    return np.asarray(value.index.get_indexer(target[rows]), dtype=np.int64)


def _plan(obj: Any, key: Any, value: Any, positional: bool) -> Optional[list[_Cells]]:
    frame = isinstance(obj, pd.DataFrame)
    if frame and (isinstance(obj.index, pd.MultiIndex) or isinstance(obj.columns, pd.MultiIndex)):
        return None  # a tuple key may name one label there: pandas alone tells
    if frame:
        row_key, column_key = key if isinstance(key, tuple) and len(key) == 2 else (key, slice(None))
        row_key, column_key = _resolved(row_key, obj), _resolved(column_key, obj)
        if not is_list_like(row_key) and not isinstance(row_key, slice) and isinstance(value, pd.Series):
            return None  # one row set from a series: pandas aligns it on the columns
    else:
        row_key, column_key = _resolved(key, obj), None
    rows = _chosen(obj.index, row_key, positional)
    if rows is None:
        return None
    dag = "_col_nodes" in type(obj)._metadata if frame else "_node_ids" in type(obj)._metadata
    if not frame:
        return _series_cells(value, None, obj.index, rows, positional, dag)
    columns = _chosen(obj.columns, column_key, positional)
    new_column = (
        columns is None
        and not positional
        and not is_list_like(column_key)
        and not isinstance(column_key, slice)
        and column_key not in obj.columns
    )
    labels = [column_key] if new_column else None if columns is None else list(obj.columns[columns])
    if labels is None or len(set(map(_key_of, labels))) != len(labels):
        return None
    cells: list[_Cells] = []
    for at, label in enumerate(labels):
        if isinstance(value, pd.Series):
            part = _series_cells(value, label, obj.index, rows, positional, dag)
        else:
            source = value.iloc[:, at] if positional and at < value.shape[1] else None
            if not positional and label in value.columns and value.columns.is_unique:
                source = value[label]
            part = None if source is None else _series_cells(source, label, obj.index, rows, positional, dag)
        if part:
            cells.extend(part)
    return cells


def _key_of(label: Any) -> Any:
    try:
        hash(label)
    except TypeError:
        return id(label)
    return label


def _series_cells(
    value: Any, label: Any, target: pd.Index, rows: np.ndarray, positional: bool, dag: bool
) -> Optional[list[_Cells]]:
    prov = getattr(value, "_prov", None)
    if prov is None or len(prov) != len(value):
        return None
    at = _source_rows(value, target, rows, positional)
    if at is None:
        return None
    nodes = getattr(value, "_node_ids", None) if dag else None
    nodes = None if nodes is None or len(nodes) != len(value) else np.asarray(nodes, dtype=np.int64)
    return [(label, rows, np.asarray(prov, dtype=np.uint32), nodes, at)]


def _put(current: Any, rows: np.ndarray, source: np.ndarray, at: np.ndarray, n: int, empty: Any, dtype: Any) -> Any:
    out = np.full(n, empty, dtype=dtype) if current is None or len(current) != n else np.array(current, dtype=dtype)
    ok = at >= 0
    out[rows[ok]] = source[at[ok]]
    return out


def _take(obj: Any, cells: list[_Cells]) -> None:
    n = len(obj)
    if isinstance(obj, pd.DataFrame):
        prov = dict(getattr(obj, "_col_prov", None) or {})
        nodes = getattr(obj, "_col_nodes", None)
        nodes = dict(nodes) if isinstance(nodes, dict) else None
        for label, rows, fps, ids, at in cells:
            prov[label] = _put(prov.get(label), rows, fps, at, n, 0, np.uint32)
            if nodes is not None and ids is not None:
                nodes[label] = _put(nodes.get(label), rows, ids, at, n, -1, np.int64)
        object.__setattr__(obj, "_col_prov", prov)
        if nodes is not None:
            object.__setattr__(obj, "_col_nodes", nodes)
        return
    for _, rows, fps, ids, at in cells:
        object.__setattr__(obj, "_prov", _put(getattr(obj, "_prov", None), rows, fps, at, n, 0, np.uint32))
        if ids is not None and "_node_ids" in type(obj)._metadata:
            object.__setattr__(obj, "_node_ids", _put(getattr(obj, "_node_ids", None), rows, ids, at, n, -1, np.int64))


def _update_locals() -> Optional[dict[str, Any]]:
    """The locals of pandas' DataFrame.update when it is the one assigning:
    it writes each column through ``.loc`` with the receiver's values where
    ``mask`` holds and the other frame's elsewhere."""
    frame = sys._getframe(2)
    code = frame.f_code
    if code.co_name != "update" or frame.f_globals.get("__name__") != "pandas.core.frame":
        return None
    return frame.f_locals


def _update_cells(obj: Any, key: Any, found: dict[str, Any]) -> Optional[list[_Cells]]:
    """DataFrame.update's column write: the cells it takes from the other
    frame take that frame's rows (fingerprints and node ids), as
    Series.update does; the others keep the receiver's own. (pandas builds
    the column with ``where``, whose result carries the other frame in every
    row, or, on pandas 2, none of it.)"""
    other, col, mask = found.get("other"), found.get("col"), found.get("mask")
    if not isinstance(other, pd.DataFrame) or mask is None or not isinstance(key, tuple) or col not in obj.columns:
        return None
    rows = _chosen(obj.index, key[0], False)
    dag = "_col_nodes" in type(obj)._metadata
    own = _series_cells(obj[col], col, obj.index, rows, False, dag) if rows is not None else None
    theirs = _series_cells(other[col], col, obj.index, rows, False, dag) if rows is not None else None
    if not own or not theirs:
        return None
    label, rows, fps, ids, at = theirs[0]
    taken = ~np.asarray(mask, dtype=bool)
    if len(taken) != len(rows):
        return None
    return [own[0], (label, rows, fps, ids, np.where(taken, at, -1))]


def install(series_cls: Any, frame_cls: Any, require_one_tracker: Callable[[Any, Any, str], None]) -> None:
    """Puts `.loc` and `.iloc` whose assignments carry provenance on both classes."""

    def indexer(base: Any, positional: bool, what: str) -> Any:
        class Indexer(base):  # type: ignore[misc, valid-type]
            def __setitem__(self, key: Any, value: Any) -> None:
                if not _tracked_value(value) or getattr(self.obj, "_tracker", None) is None:
                    return super().__setitem__(key, value)
                require_one_tracker(self.obj, value, what)
                found = None if positional else _update_locals()
                if found is not None:
                    require_one_tracker(self.obj, found.get("other"), "DataFrame.update")
                    cells = _update_cells(self.obj, key, found)
                else:
                    cells = _plan(self.obj, key, value, positional)
                super().__setitem__(key, value)
                if cells:
                    _take(self.obj, cells)

        Indexer.__name__ = Indexer.__qualname__ = base.__name__
        return Indexer

    loc = indexer(_LocIndexer, False, ".loc assignment")
    iloc = indexer(_iLocIndexer, True, ".iloc assignment")
    for cls in (series_cls, frame_cls):
        cls.loc = property(lambda self: loc("loc", self), doc=pd.DataFrame.loc.__doc__)
        cls.iloc = property(lambda self: iloc("iloc", self), doc=pd.DataFrame.iloc.__doc__)
