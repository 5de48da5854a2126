"""A tracked frame's arithmetic, comparisons and negation, column by column.

``f + g``, ``f.div(s, axis=0)``, ``f > 3``, ``f.radd(2)``, ``-f``: pandas
computes the result (values, dtypes, index, names are pandas' own); each
result column then takes exactly the provenance that the same operation on
that column as a series gives, computed by the series' own operator (so the
fingerprint chain, the depth, the DAG nodes and the per-call path of a tracker
subclass are the series'):

- frame OP frame: column by column by label;
- frame OP series along the rows (``axis=0``/``"index"``): the series row by row;
- frame OP series along the columns (the operators' default): the series'
  cell for that column, standing on every row;
- frame OP scalar: the column OP the scalar.

A result column that only one operand has (pandas' union of the columns), an
operand of another shape (arrays, lists), duplicate labels, a ``level``, or a
comparison whose rows pandas aligned keep what pandas' own result carries (the
conservative provenance of the frame the result was built from). A flex
method's ``fill_value`` changes values only: the column's provenance is that
of the operation without it, which takes in both operands on every row.

In-place operators (``f += g``, ``s += t``) give the receiver the provenance
of the result pandas writes into it, row for row.

Installed on both flavours' classes when their native module loads.
"""

from __future__ import annotations

import copy
from typing import Any, Callable

import numpy as np
import pandas as pd
from pandas.api.types import is_scalar

from . import rows as _rows

_SKIP = object()


def _operand(self: pd.DataFrame, other: Any, label: Any, by_rows: bool) -> Any:
    """What column `label` of `self` meets in `other`, as a series operand."""
    if isinstance(other, pd.DataFrame):
        if not other.columns.is_unique or label not in other.columns:
            return _SKIP
        column = other[label]
        return column if isinstance(column, pd.Series) else _SKIP
    if isinstance(other, pd.Series):
        if by_rows:
            return other
        if not other.index.is_unique or label not in other.index:
            return _SKIP
        at = other.index.get_loc(label)
        if not isinstance(at, (int, np.integer)):
            return _SKIP
        # The cell for this column stands on every row: its own fingerprint
        # (and node) row after row, as a series on this frame's rows.
        return other.take(np.full(len(self), at, dtype=np.intp)).set_axis(self.index)
    if is_scalar(other):
        return other
    return _SKIP


def _per_column(
    self: pd.DataFrame,
    result: Any,
    column_op: Callable[[pd.Series, Any], Any],
    other: Any = None,
    by_rows: bool = False,
    compare: bool = False,
    dag: bool = False,
) -> Any:
    """Gives each column of pandas' `result` the provenance of
    `column_op(self[label], operand)`, where that is defined."""
    if not isinstance(result, pd.DataFrame) or getattr(result, "_tracker", None) is None:
        return result
    if not (self.columns.is_unique and result.columns.is_unique):
        return result
    col_prov = dict(getattr(result, "_col_prov", None) or {})
    col_nodes = dict(getattr(result, "_col_nodes", None) or {}) if dag else {}
    for label in result.columns:
        if label not in self.columns:
            continue
        column = self[label]
        if not isinstance(column, pd.Series) or getattr(column, "_prov", None) is None:
            continue
        operand = _operand(self, other, label, by_rows)
        if operand is _SKIP:
            continue
        if compare and isinstance(operand, pd.Series) and not operand.index.equals(column.index):
            continue  # pandas aligned the rows; a series comparison would not
        out = column_op(column, operand)
        if (
            not isinstance(out, pd.Series)
            or getattr(out, "_prov", None) is None
            or len(out) != len(result)
            or not out.index.equals(result.index)
        ):
            continue
        col_prov[label] = out._prov
        if dag:
            col_nodes[label] = out._node_ids
    object.__setattr__(result, "_col_prov", col_prov)
    if dag:
        object.__setattr__(result, "_col_nodes", col_nodes)
    # A series set along the columns meets every row with one cell per column:
    # its own rows are not the result's.
    row_operand = other if isinstance(other, pd.DataFrame) or (isinstance(other, pd.Series) and by_rows) else None
    _rows._operands(result, self, row_operand)
    return result


def _written_back(self: pd.DataFrame, result: Any, dag: bool) -> None:
    """Gives the receiver of an in-place operator the provenance of the
    result written into it, row for row (pandas reindexed it like the receiver)."""
    if (
        not isinstance(result, pd.DataFrame)
        or getattr(result, "_col_prov", None) is None
        or not (self.columns.is_unique and result.columns.is_unique and result.index.is_unique)
    ):
        return
    rows = result.index.get_indexer(self.index)
    if (rows < 0).any():
        return
    same = len(result) == len(self) and bool((rows == np.arange(len(rows))).all())
    fields = [("_col_prov", np.uint32)] + ([("_col_nodes", np.int64)] if dag else [])
    for name, dtype in fields:
        mine, theirs = dict(getattr(self, name, None) or {}), getattr(result, name)
        for label in self.columns:
            if label in theirs:
                mine[label] = theirs[label] if same else np.asarray(theirs[label], dtype=dtype)[rows]
        object.__setattr__(self, name, mine)


def _plain(obj: Any) -> Any:
    """A plain pandas view of a tracked frame or series (no copy), so that
    pandas' own step builds no tracked intermediates."""
    if isinstance(obj, pd.DataFrame) and type(obj) is not pd.DataFrame:
        return pd.DataFrame(obj, copy=False)
    if isinstance(obj, pd.Series) and type(obj) is not pd.Series:
        return pd.Series(obj, copy=False)
    return obj


def _fast(
    self: pd.DataFrame,
    frame_cls: type,
    plain_result: Any,
    column_op: Callable[[pd.Series, Any], Any],
    other: Any,
    by_rows: bool,
    compare: bool,
    dag: bool,
) -> Any:
    """pandas' result computed on plain views, made ours with every column's
    provenance from its series operation; None when some column cannot be
    derived so (the caller then takes pandas' conservative route)."""
    if not isinstance(plain_result, pd.DataFrame) or not plain_result.columns.is_unique:
        return None
    if not plain_result.columns.equals(self.columns) or not plain_result.index.equals(self.index):
        return None
    result = frame_cls(plain_result, copy=False)
    object.__setattr__(result, "_tracker", self._tracker)
    if self.attrs:
        result.attrs = copy.deepcopy(self.attrs)
    _per_column(self, result, column_op, other, by_rows=by_rows, compare=compare, dag=dag)
    if len(result._col_prov) != len(result.columns):
        return None
    return result


def _by_rows(frame: Any, axis: Any) -> bool:
    return axis is not None and frame._get_axis_number(axis) == 0


def _computed_in_place(
    inplace_method: Callable[..., Any], self: Any, other: Any, op: Callable[[Any, Any], Any]
) -> tuple[Any, list[Any]]:
    """pandas' in-place step (``self <op> other`` written back into self): what it
    returns, and the result it wrote back (a list of it, empty when op never ran)."""
    results: list[Any] = []

    def computed(left: Any, right: Any) -> Any:
        results.append(op(left, right))
        return results[-1]

    return inplace_method(self, other, computed), results


def install(series_cls: Any, frame_cls: type, pandas_step: Callable[..., Any]) -> None:
    """Puts the column-by-column operators on `frame_cls`; `pandas_step`
    runs pandas' own implementation as a step that logs nothing."""
    base: Any = pd.DataFrame
    series_base: Any = pd.Series
    dag = "_col_nodes" in getattr(frame_cls, "_metadata", ())

    def tracked(self: pd.DataFrame) -> bool:
        return getattr(self, "_tracker", None) is not None and self.columns.is_unique

    def column_by_column(
        self: pd.DataFrame,
        method: Callable[..., Any],
        operands: tuple[Any, ...],
        column_op: Callable[[pd.Series, Any], Any],
        other: Any = None,
        *,
        compare: bool = False,
        flex: dict[str, Any] | None = None,
    ) -> Any:
        # pandas' `method` first runs on plain views when the frame is ours
        # (one pass); when that result cannot take every column's
        # provenance, it runs again on the tracked frame and each column is
        # derived on its own. `flex` holds a flex method's keywords, all for
        # pandas: its axis picks rows (0, "index") or columns, and a result
        # aligned on a level is pandas' as it stands.
        flex = flex or {}
        level = flex.get("level")
        if level is None and tracked(self):
            plain_kwargs = {name: value for name, value in flex.items() if name != "level"}
            plain = pandas_step(method, _plain(self), *map(_plain, operands), **plain_kwargs)
            fast = _fast(self, frame_cls, plain, column_op, other, _by_rows(self, flex.get("axis")), compare, dag)
            if fast is not None:
                return fast
        result = pandas_step(method, self, *operands, **flex)
        if level is not None:
            return result
        by_rows = _by_rows(self, flex.get("axis"))
        return _per_column(self, result, column_op, other, by_rows=by_rows, compare=compare, dag=dag)

    def _arith_method(self: pd.DataFrame, other: Any, op: Callable[[Any, Any], Any]) -> Any:
        return column_by_column(self, base._arith_method, (other, op), op, other)

    def _cmp_method(self: pd.DataFrame, other: Any, op: Callable[[Any, Any], Any]) -> Any:
        return column_by_column(self, base._cmp_method, (other, op), op, other, compare=True)

    def _flex_arith_method(
        self: pd.DataFrame,
        other: Any,
        op: Callable[[Any, Any], Any],
        *,
        axis: Any = "columns",
        level: Any = None,
        fill_value: Any = None,
    ) -> Any:
        flex = {"axis": axis, "level": level, "fill_value": fill_value}
        return column_by_column(self, base._flex_arith_method, (other, op), op, other, flex=flex)

    def _flex_cmp_method(
        self: pd.DataFrame, other: Any, op: Callable[[Any, Any], Any], *, axis: Any = "columns", level: Any = None
    ) -> Any:
        flex = {"axis": axis, "level": level}
        return column_by_column(self, base._flex_cmp_method, (other, op), op, other, compare=True, flex=flex)

    def __neg__(self: pd.DataFrame) -> Any:
        return column_by_column(self, base.__neg__, (), lambda column, _: -column)

    def _inplace_method(self: pd.DataFrame, other: Any, op: Callable[[Any, Any], Any]) -> Any:
        # `f += g` is pandas' `f + g` written back into f: the written cells
        # take that result's provenance, on f's own rows.
        out, results = _computed_in_place(base._inplace_method, self, other, op)
        if results:
            _written_back(self, results[0], dag)
        return out

    def _series_inplace_method(self: pd.Series, other: Any, op: Callable[[Any, Any], Any]) -> Any:
        out, results = _computed_in_place(series_base._inplace_method, self, other, op)
        result = results[0] if results else None
        if isinstance(result, pd.Series) and getattr(result, "_prov", None) is not None and result.index.is_unique:
            rows = result.index.get_indexer(self.index)
            if not (rows < 0).any():
                fields = [("_prov", np.uint32)] + ([("_node_ids", np.int64)] if dag else [])
                for name, dtype in fields:
                    object.__setattr__(self, name, np.asarray(getattr(result, name), dtype=dtype)[rows])
        return out

    for fn in (_arith_method, _cmp_method, _flex_arith_method, _flex_cmp_method, __neg__, _inplace_method):
        fn.__qualname__ = f"{frame_cls.__name__}.{fn.__name__}"
        fn.__module__ = frame_cls.__module__
        setattr(frame_cls, fn.__name__, fn)
    _series_inplace_method.__name__ = "_inplace_method"
    _series_inplace_method.__qualname__ = f"{series_cls.__name__}._inplace_method"
    _series_inplace_method.__module__ = series_cls.__module__
    series_cls._inplace_method = _series_inplace_method
