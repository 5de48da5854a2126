"""pandas' functions that build their result without the tracked classes.

``pd.merge`` (and ``DataFrame.join``, which pandas routes through the same
function) hands a tracked frame's merge only a ``__finalize__`` call, which
does not say which source row each result row came from; ``pd.get_dummies``
builds its dummy columns from the codes into plain frames. Both are
intercepted here, the moment the package of the tracked classes is imported:
for plain operands the original function runs untouched; with a tracked
operand the result is pandas' own and its provenance is exact.

- ``pd.merge(left, right, ...)`` and ``join`` with a tracked frame take the
  tracked ``merge`` method's path (a looked-up column carries the key that
  chose it; the rows it was looked up for keep their own fingerprints). A
  plain left frame merged with a tracked right one is first taken as a
  tracked frame without provenance of its own.
- ``pd.get_dummies`` of a tracked series or frame: every dummy column
  carries its source column's fingerprints chained with ``MAP`` (in DAG
  mode one node per dummy cell whose input is the source cell's node); the
  other columns keep theirs.

- ``DataFrame.pivot``/``pd.pivot`` and ``Series.unstack`` (pandas'
  ``pivot`` and ``unstack`` functions of its reshape package) of a tracked
  object: every cell keeps the fingerprint (and node) of the source row
  pandas placed there; pivot's ``columns=`` key is combined into the cells it
  placed; a cell pandas filled stands for its whole source column.

Code that took ``from pandas import get_dummies`` before corvane was imported
holds pandas' own function and gets an untracked result.
"""

from __future__ import annotations

import sys
import threading
from typing import Any, Optional

import numpy as np
import pandas as pd
import pandas.core.reshape.merge as _merge_module
import pandas.core.reshape.pivot as _pivot_module
import pandas.core.reshape.reshape as _reshape_module
from pandas._libs import lib

_MODULES = {
    "corvane.utilities.orvex32": ("TrackedSeries", "TrackedDataFrame"),
    "corvane.utilities.orvex32_dag": ("DAGTrackedSeries", "DAGTrackedDataFrame"),
}

_state = threading.local()


def _unrouted(fn: Any) -> Any:
    """pandas' own function, also when this module is loaded a second time."""
    return fn.__wrapped__ if getattr(fn, "_corvane_routed", False) else fn


_original_merge = _unrouted(_merge_module.merge)
_original_get_dummies = _unrouted(pd.get_dummies)
_original_unstack = _unrouted(_reshape_module.unstack)
_original_pivot = _unrouted(_pivot_module.pivot)

TAINT = 1 << 29


def _flavour_of(obj: Any) -> Optional[tuple[Any, Any, bool]]:
    """(series class, frame class, is DAG) of a tracked object, else None.

    Only modules already imported are looked at: an object of a tracked class
    exists only once its module is loaded.
    """
    for name, (series_name, frame_name) in _MODULES.items():
        module = sys.modules.get(name)
        if module is None:
            continue
        series_cls, frame_cls = getattr(module, series_name, None), getattr(module, frame_name, None)
        if series_cls is not None and frame_cls is not None and isinstance(obj, (series_cls, frame_cls)):
            return series_cls, frame_cls, name.endswith("_dag")
    return None


class _Routing:
    """Marks the thread as inside a routed call: the tracked method's own
    fallback to pandas' merge must reach pandas, not come back here."""

    def __enter__(self) -> None:
        _state.depth = getattr(_state, "depth", 0) + 1

    def __exit__(self, *exc: Any) -> None:
        _state.depth -= 1


def _routing() -> bool:
    return getattr(_state, "depth", 0) > 0


def merge(left: Any, right: Any, *args: Any, **kwargs: Any) -> Any:
    if not _routing() and isinstance(left, pd.DataFrame):
        flavour = _flavour_of(left)
        if flavour is not None and isinstance(left, flavour[1]):
            with _Routing():
                return left.merge(right, *args, **kwargs)
        other = _flavour_of(right)
        if other is not None and flavour is None and getattr(right, "_tracker", None) is not None:
            # A plain frame chose nothing traceable: its columns have no
            # provenance, and the tracked side's looked-up values carry no key.
            extra: dict[str, Any] = {"_col_nodes": {}} if other[2] else {}
            adopted = other[1](left, _tracker=right._tracker, _col_prov={}, **extra)
            with _Routing():
                return adopted.merge(right, *args, **kwargs)
    return _original_merge(left, right, *args, **kwargs)


merge.__doc__ = _original_merge.__doc__
merge.__wrapped__ = _original_merge  # type: ignore[attr-defined]
merge._corvane_routed = True  # type: ignore[attr-defined]


# ---- get_dummies -----------------------------------------------------------------------


def _encodable(dtype: Any) -> bool:
    if isinstance(dtype, (pd.StringDtype, pd.CategoricalDtype)):
        return True
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa  # type: ignore[import-untyped]

        pa_type = dtype.pyarrow_dtype
        if pa.types.is_string(pa_type) or pa.types.is_large_string(pa_type) or pa.types.is_dictionary(pa_type):
            return True
        return bool(getattr(dtype, "numpy_dtype", None) == np.dtype(object))
    return bool(pd.api.types.is_object_dtype(dtype))


def _levels(column: pd.Series) -> int:
    """How many levels pandas' factorisation finds: every category of a
    categorical (used or not), else the distinct values that are not NA."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        return len(column.dtype.categories)
    return int(pd.Series(column, copy=False).nunique(dropna=True))


def _dummy_count(column: pd.Series, dummy_na: bool, drop_first: bool) -> int:
    levels = _levels(column)
    if not dummy_na and levels == 0:
        return 0
    return max(levels + int(dummy_na) - int(drop_first), 0)


def _source_of_dummies(
    data: Any, result: pd.DataFrame, columns: Any, dummy_na: bool, drop_first: bool
) -> Optional[tuple[list[Any], list[list[Any]]]]:
    """(kept column labels, for each encoded column the labels of its dummies),
    or None when the result's layout is not the one expected (then every
    dummy stands for all the encoded columns)."""
    if columns is None:
        encoded = [c for c, dtype in zip(data.columns, data.dtypes) if _encodable(dtype)]
    else:
        encoded = list(columns)
    if data.columns.has_duplicates or result.columns.has_duplicates or len(set(encoded)) != len(encoded):
        return None
    kept = [c for c in data.columns if c not in set(encoded)]
    if list(result.columns[: len(kept)]) != kept:
        return None
    position = len(kept)
    groups = []
    for c in encoded:
        count = _dummy_count(data[c], dummy_na, drop_first)
        groups.append(list(result.columns[position : position + count]))
        position += count
    if position != len(result.columns):
        return None
    return kept, groups


def _dummy_provenance(
    source: Any, result: pd.DataFrame, labels: list[Any], dag: bool, out_prov: dict, out_nodes: dict
) -> None:
    """Each dummy column of `source`: the source's fingerprints chained with
    MAP, and in DAG mode a node per cell over the source cell's node."""
    from corvane.utilities import orvex32 as ox

    tracker = source._tracker
    if not labels:
        return
    if dag:
        # A plain view: a column read from it is not a tracked series.
        view = pd.DataFrame(result, copy=False)
        for label in labels:
            column = view[label]
            # The row values on record are the dummies' own (numpy's bool or
            # int); an extension dtype's are read as floats, NA as NaN.
            if isinstance(column.dtype, np.dtype):
                values = column.to_numpy()
            else:
                values = column.to_numpy(dtype=np.float64, na_value=np.nan)
            derived = source._apply_tracked_unary(values, result.index, "get_dummies", ox.OpCode.MAP)
            out_prov[label] = derived._prov
            # The node ids as stored: a run of consecutive ids stays a run
            # (the attribute would spell it out, 8 bytes a row).
            stored = vars(derived)
            out_nodes[label] = stored["_node_ids"] if "_node_ids" in stored else derived._node_ids
        return
    own = np.asarray(source._prov, dtype=np.uint32)
    if tracker is None:
        chained = own
    else:
        from corvane._orvex32 import update_chain_batch

        chained = np.asarray(update_chain_batch(tracker._native, own, int(ox.OpCode.MAP)), dtype=np.uint32)
    for label in labels:
        out_prov[label] = chained.copy()


def get_dummies(data: Any, *args: Any, **kwargs: Any) -> Any:
    result = _original_get_dummies(data, *args, **kwargs)
    flavour = _flavour_of(data)
    if flavour is None or not isinstance(result, pd.DataFrame):
        return result
    series_cls, frame_cls, dag = flavour
    bound = _bind_get_dummies(args, kwargs)
    tracker = getattr(data, "_tracker", None)
    out_prov: dict = {}
    out_nodes: dict = {}
    if isinstance(data, series_cls):
        _dummy_provenance(data, result, list(result.columns), dag, out_prov, out_nodes)
    else:
        layout = _source_of_dummies(data, result, bound["columns"], bound["dummy_na"], bound["drop_first"])
        if layout is None:
            _conservative_dummies(data, result, bound["columns"], dag, out_prov, out_nodes)
        else:
            kept, groups = layout
            for label in kept:
                if label in data._col_prov:
                    out_prov[label] = data._col_prov[label]
                    if dag and label in data._col_nodes:
                        out_nodes[label] = data._col_nodes[label]
            encoded = list(data.columns.drop(kept)) if bound["columns"] is None else list(bound["columns"])
            for source_label, labels in zip(encoded, groups):
                if source_label in data._col_prov:
                    _dummy_provenance(data[source_label], result, labels, dag, out_prov, out_nodes)
    extra: dict[str, Any] = {"_col_nodes": out_nodes} if dag else {}
    return frame_cls(result, _tracker=tracker, _col_prov=out_prov, **extra)


def _bind_get_dummies(args: tuple, kwargs: dict) -> dict:
    names = ["prefix", "prefix_sep", "dummy_na", "columns", "sparse", "drop_first", "dtype"]
    bound = {
        "prefix": None,
        "prefix_sep": "_",
        "dummy_na": False,
        "columns": None,
        "sparse": False,
        "drop_first": False,
        "dtype": None,
    }
    bound.update(zip(names, args))
    bound.update({k: v for k, v in kwargs.items() if k in bound})
    return bound


def _conservative_dummies(
    data: Any, result: pd.DataFrame, columns: Any, dag: bool, out_prov: dict, out_nodes: dict
) -> None:
    """A layout that cannot be read column by column (duplicate labels): the
    columns of `data` that the result keeps by label keep theirs, and every
    other column stands for all the encoded columns of its row (their cells
    combined: pairs united, taint OR; in DAG mode node id -1)."""
    from corvane._orvex32 import combine_batch

    encoded = [
        c
        for c in dict.fromkeys(data.columns if columns is None else columns)
        if c in data._col_prov and not (c in result.columns and result.columns.get_loc(c) == data.columns.get_loc(c))
    ]
    tracker = data._tracker
    combined = None
    for c in encoded:
        arr = np.asarray(data._col_prov[c], dtype=np.uint32)
        if combined is None:
            combined = arr.copy()
        elif tracker is not None:
            combined = np.asarray(combine_batch(tracker._native, combined, arr, 15), dtype=np.uint32)
    for label in dict.fromkeys(result.columns):
        if label in data._col_prov and label not in encoded:
            out_prov[label] = data._col_prov[label]
            if dag and label in data._col_nodes:
                out_nodes[label] = data._col_nodes[label]
        elif combined is not None:
            out_prov[label] = combined.copy()
            if dag:
                out_nodes[label] = np.full(len(result), -1, dtype=np.int64)


get_dummies.__doc__ = _original_get_dummies.__doc__
get_dummies.__wrapped__ = _original_get_dummies  # type: ignore[attr-defined]
get_dummies._corvane_routed = True  # type: ignore[attr-defined]


# ---- unstack and pivot -----------------------------------------------------------------
# pandas builds both results from raw arrays (``Series.unstack`` through
# ``_constructor_expanddim(values, ...)``, ``pivot`` through a series made from
# ``data[values]._values`` on a new index), so no source reaches the tracked
# classes. Which source row fills each cell is pandas' own answer for the same
# call on the rows' positions: every cell keeps its source row's fingerprint
# (and node). A cell pandas filled (no source row) stands for its whole source
# column.


def _fold(tracker: Any, fps: np.ndarray) -> int:
    if len(fps) == 0:
        return 0
    if tracker is None:
        return TAINT if (fps & TAINT).any() else 0
    from corvane._orvex32 import fold_batch

    return int(fold_batch(tracker._native, np.ascontiguousarray(fps, dtype=np.uint32), 15))


def _combined(tracker: Any, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    if tracker is None:
        return a | (b & TAINT)
    from corvane._orvex32 import combine_batch

    return np.asarray(
        combine_batch(
            tracker._native, np.ascontiguousarray(a, dtype=np.uint32), np.ascontiguousarray(b, dtype=np.uint32), 15
        ),
        dtype=np.uint32,
    )


def _cells(
    tracker: Any, fps: np.ndarray, nodes: Optional[np.ndarray], positions: Any, key: Optional[np.ndarray]
) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """The fingerprints (and nodes) of cells taken from source rows at
    `positions` (NaN or negative: filled by pandas); `key`, when given, is a
    column whose value chose the cell's place and is combined in."""
    pos = np.asarray(pd.Series(positions).fillna(-1).to_numpy(), dtype=np.int64)
    hole = pos < 0
    at = np.where(hole, 0, pos)
    own = fps if key is None else _combined(tracker, fps, key)
    out = own[at] if len(own) else np.zeros(len(pos), dtype=np.uint32)
    if hole.any():
        out[hole] = _fold(tracker, own)
    out_nodes = None
    if nodes is not None:
        out_nodes = nodes[at] if len(nodes) else np.full(len(pos), -1, dtype=np.int64)
        out_nodes[hole] = -1
    return out, out_nodes


def _positions(n: int) -> np.ndarray:
    return np.arange(n, dtype=np.float64)


def unstack(obj: Any, level: Any, fill_value: Any = None, sort: bool = True) -> Any:
    result = _original_unstack(obj, level, fill_value, sort)
    flavour = _flavour_of(obj)
    if flavour is None or not isinstance(obj, flavour[0]) or not isinstance(result, pd.DataFrame):
        return result
    _, frame_cls, dag = flavour
    tracker = obj._tracker
    fps = np.asarray(obj._prov, dtype=np.uint32)
    nodes = np.asarray(obj._node_ids, dtype=np.int64) if dag else None
    where = _original_unstack(pd.Series(_positions(len(obj)), index=obj.index), level, None, sort)
    out_prov: dict = {}
    out_nodes: dict = {}
    for j, label in enumerate(result.columns):
        out_prov[label], cell_nodes = _cells(tracker, fps, nodes, where.iloc[:, j], None)
        if dag:
            out_nodes[label] = cell_nodes
    extra: dict[str, Any] = {"_col_nodes": out_nodes} if dag else {}
    return frame_cls(result, _tracker=tracker, _col_prov=out_prov, **extra)


unstack.__doc__ = _original_unstack.__doc__
unstack.__wrapped__ = _original_unstack  # type: ignore[attr-defined]
unstack._corvane_routed = True  # type: ignore[attr-defined]


def pivot(data: Any, *, columns: Any, index: Any = lib.no_default, values: Any = lib.no_default) -> Any:
    result = _original_pivot(data, columns=columns, index=index, values=values)
    flavour = _flavour_of(data)
    if flavour is None or not isinstance(data, flavour[1]) or not isinstance(result, pd.DataFrame):
        return result
    _, frame_cls, dag = flavour
    tracker = data._tracker
    keys = list(columns) if pd.api.types.is_list_like(columns) else [columns]
    used = set(keys) | (set(index) if pd.api.types.is_list_like(index) else {index})
    if values is lib.no_default:
        value_labels = [c for c in data.columns if c not in used]
    else:
        value_labels = list(values) if pd.api.types.is_list_like(values) else [values]
    # the same pivot of the rows' positions: which source row fills each cell
    plain = pd.DataFrame(data, copy=False)
    spots = plain.drop(columns=value_labels).assign(**{"__corvane_pos__": _positions(len(plain))})
    where = _original_pivot(spots, columns=columns, index=index, values="__corvane_pos__")
    # the column key chose the column a value lands in: it is part of the cell
    key = None
    for k in keys:
        if k in data._col_prov:
            kp = np.asarray(data._col_prov[k], dtype=np.uint32)
            key = kp if key is None else _combined(tracker, key, kp)
    out_prov: dict = {}
    out_nodes: dict = {}
    single = values is not lib.no_default and not pd.api.types.is_list_like(values)
    for label in result.columns:
        source = value_labels[0] if single else label[0]
        spot = label if single else (label[1:] if len(label) > 2 else label[1])
        if source not in data._col_prov:
            continue
        fps = np.asarray(data._col_prov[source], dtype=np.uint32)
        nodes = np.asarray(data._col_nodes[source], dtype=np.int64) if dag and source in data._col_nodes else None
        out_prov[label], cell_nodes = _cells(tracker, fps, nodes, where[spot], key)
        if dag:
            out_nodes[label] = cell_nodes if cell_nodes is not None else np.full(len(result), -1, dtype=np.int64)
    extra: dict[str, Any] = {"_col_nodes": out_nodes} if dag else {}
    return frame_cls(result, _tracker=tracker, _col_prov=out_prov, **extra)


pivot.__doc__ = _original_pivot.__doc__
pivot.__wrapped__ = _original_pivot  # type: ignore[attr-defined]
pivot._corvane_routed = True  # type: ignore[attr-defined]


def install() -> None:
    """Puts the routed functions where pandas and its users look them up."""
    pd.merge = merge
    _merge_module.merge = merge
    pd.get_dummies = get_dummies
    _reshape_module.unstack = unstack
    _pivot_module.pivot = pivot  # type: ignore[assignment]
    pd.pivot = pivot  # type: ignore[assignment]
