"""What the fairness report and the model view both read: the groups of a
protected column, a JSON-safe scalar, and the protected sources behind a
tracked frame's columns.

``corvane.fairness`` builds a model view (``fairness_report(model=...)``) and
``corvane.model_audit`` groups protected values as the report does; both take
these from here, so neither imports the other to reach them.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["MAX_GROUPS", "derived_sources", "group_codes", "group_labels", "json_scalar"]

# A numeric protected column with more distinct values than this is grouped
# into quartiles: one group per age in years gives groups of a handful of
# rows whose rates say nothing.
MAX_GROUPS = 10


def _many_valued(column: pd.Series) -> bool:
    return column.dtype.kind in "iuf" and column.nunique(dropna=True) > MAX_GROUPS


def _quartiles(column: pd.Series) -> tuple[pd.Series, np.ndarray]:
    """The quartile groups' texts and each row's position among them.

    Each group's text is made once, by the very conversion a row's would get
    (a categorical of one row per group and a missing row, as text), and the
    rows take theirs by position: turning a million intervals into text one
    by one costs seconds, and the conversion's form differs between pandas
    versions (a missing row is "nan" on one, missing on another).
    """
    cats = pd.qcut(column, q=4, duplicates="drop").array
    k = len(cats.categories)
    texts = pd.Series(pd.Categorical.from_codes(np.append(np.arange(k), -1), dtype=cats.dtype)).astype(str)
    codes = np.asarray(cats.codes, dtype=np.int64)
    return texts, np.where(codes < 0, k, codes)


def group_labels(column: pd.Series) -> pd.Series:
    """The group of each row as text: the value, or its quartile for a numeric column of many values."""
    column = pd.Series(np.asarray(column), name=column.name)
    if _many_valued(column):
        texts, positions = _quartiles(column)
        labels = texts.take(positions).reset_index(drop=True)
    else:
        labels = column.astype(str)
    labels.name = column.name
    return labels


def group_codes(column: pd.Series) -> tuple[np.ndarray, pd.Index]:
    """Each row's group as a code, and the groups in order of first appearance.

    The groups are the values, or the quartiles (as text, as
    :func:`group_labels` gives them) of a numeric column of many values; a
    missing value is a group of its own. The same as factorizing
    ``group_labels`` (or the values) without one text per row.
    """
    many = _many_valued(column)
    # group_labels reads the values through numpy; a nullable column may
    # come out as objects there, and is then grouped by its values' texts.
    # Only a many-valued number needs that copy (a text column's would cost
    # more than its grouping).
    plain = pd.Series(np.asarray(column), name=column.name) if many else column
    if many and (plain.dtype == column.dtype or _many_valued(plain)):
        texts, positions = _quartiles(plain)
        found, seen = pd.factorize(positions, use_na_sentinel=False)
        return found.astype(np.int64, copy=False), pd.Index(texts.to_numpy(dtype=object)[seen], dtype=object)
    values = group_labels(column).to_numpy() if many else column.to_numpy()
    found, distinct = pd.factorize(values, use_na_sentinel=False)
    return found.astype(np.int64, copy=False), pd.Index(distinct)


def json_scalar(value: Any) -> Any:
    """A JSON-safe scalar: numpy scalars to Python, NaN to None."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def derived_sources(frame: Any) -> dict[str, list[str]]:
    """{column: ["table.column", ...]} for every column of a tracked frame whose fingerprints carry taint.

    The protected source columns each tainted column's fingerprints decode to,
    read from provenance; protected columns themselves included. A frame that
    is not tracked gives {}.
    """
    tracker = getattr(frame, "_tracker", None)
    col_prov = getattr(frame, "_col_prov", None)
    if tracker is None or not isinstance(col_prov, Mapping):
        return {}
    out: dict[str, list[str]] = {}
    for column in frame.columns:
        prov = col_prov.get(column)
        if prov is None or not len(prov):
            continue
        # A hash table of the few distinct fingerprints, not a sort of every row's.
        fps = pd.unique(np.asarray(prov, dtype=np.uint32))
        tainted = fps[(fps >> np.uint32(29)) & np.uint32(1) == 1]
        if not tainted.size:
            continue
        sources: set[str] = set()
        for fp in tainted.tolist():
            for table, col in tracker.explain(int(fp)):
                if tracker.is_protected(table, col):
                    sources.add(f"{table}.{col}")
        out[str(column)] = sorted(sources)
    return out
