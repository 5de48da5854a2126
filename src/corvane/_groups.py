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

__all__ = ["MAX_GROUPS", "derived_sources", "group_labels", "json_scalar"]

# A numeric protected column with more distinct values than this is grouped
# into quartiles: one group per age in years gives groups of a handful of
# rows whose rates say nothing.
MAX_GROUPS = 10


def group_labels(column: pd.Series) -> pd.Series:
    """The group of each row as text: the value, or its quartile for a numeric column of many values."""
    column = pd.Series(np.asarray(column), name=column.name)
    if column.dtype.kind in "iuf" and column.nunique(dropna=True) > MAX_GROUPS:
        labels = pd.qcut(column, q=4, duplicates="drop").astype(str)
    else:
        labels = column.astype(str)
    labels.name = column.name
    return labels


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
