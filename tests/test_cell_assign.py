"""Values put into chosen cells (``.loc``/``.iloc`` assignments, and pandas'
own ``DataFrame.update``, which writes through ``.loc``) carry the provenance
of the value each cell now holds.

The oracle is a plain twin whose cells hold the name of the column their
value comes from: the same assignment on the twin says, cell by cell, which
column each result cell was taken from (for update(), which reads which
values are missing, a by-hand account says it). A
cell taken from the protected column must be tainted, and in DAG mode its
lineage must name that column; every other cell must be clean. Values are
plain pandas'.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import corvane
from corvane.utilities.orvex32 import ProvenanceTracker
from corvane.utilities.orvex32_dag import DAGTracker
from support.pipelines import LiteralDAGTracker, LiteralTracker, wrap

DATA = pd.DataFrame(
    {
        "age": [23.0, 45.0, 31.0, np.nan, 38.0, 29.0],
        "income": [4.2, np.nan, 5.2, 2.8, 4.0, 3.6],
        "debt": [0.9, 1.5, np.nan, 0.7, 1.1, 0.2],
    },
    index=[10, 11, 12, 13, 14, 15],
)


def _twin(frame):
    """Each cell: its column's name."""
    return pd.DataFrame({c: [c] * len(frame) for c in frame.columns}, index=frame.index, dtype=object)


def _update_source(f):
    other = f[["age"]].rename(columns={"age": "income"}).iloc[::-1]
    return other.iloc[1:]  # one row the receiver has is missing from the other frame


# Keys are read from the plain data, so that the twin is cut by the same rows.
RICH = DATA["income"] > 4
OLD = DATA["age"] > 30


def _set(indexer, key, value, f):
    getattr(f, indexer)[key] = value
    return f


def _set_series(indexer, key, value_of, f):
    s = f["income"].copy()
    getattr(s, indexer)[key] = value_of(f)
    return s


# name: an assignment on a frame (returning the frame, or the series it changed)
CASES = {
    "loc-mask-from-protected": lambda f: _set("loc", (RICH, "income"), f["age"], f),
    "loc-mask-by-protected-from-unprotected": lambda f: _set("loc", (OLD, "income"), f["debt"], f),
    "loc-whole-column": lambda f: _set("loc", (slice(None), "income"), f["age"], f),
    "loc-labels-reordered-value": lambda f: _set("loc", ([11, 13], "debt"), f["age"].iloc[::-1], f),
    "loc-callable-key": lambda f: _set("loc", (lambda d: d.index > 12, "income"), f["age"], f),
    "loc-two-columns-from-frame": lambda f: _set(
        "loc", (RICH, ["income", "debt"]), f[["age", "income"]].set_axis(["income", "debt"], axis=1), f
    ),
    "loc-new-column": lambda f: _set("loc", (slice(None), "extra"), f["age"], f),
    "iloc-positions-from-protected": lambda f: _set("iloc", ([0, 2], 1), f["age"].iloc[[4, 5]], f),
    "iloc-whole-column": lambda f: _set("iloc", (slice(None), 2), f["age"], f),
    "series-loc-mask": lambda f: _set_series("loc", RICH, lambda g: g["age"], f),
    "series-iloc-slice": lambda f: _set_series("iloc", slice(1, 3), lambda g: g["age"].iloc[:2], f),
    "loc-plain-value-keeps-provenance": lambda f: _set("loc", (RICH, "age"), 0.0, f),
    "update-from-protected": lambda f: f.update(_update_source(f)) or f,
    "update-no-overwrite": lambda f: f.update(_update_source(f), overwrite=False) or f,
}


TRACKERS = {
    "tracked": ProvenanceTracker,
    "dag": DAGTracker,
    "tracked-literal": LiteralTracker,
    "dag-literal": LiteralDAGTracker,
}


def _updated_income(overwrite):
    """By hand: update() writes the other frame's value where it has one
    (and, without overwrite, only where the receiver's is missing)."""
    theirs = _update_source(DATA)["income"].reindex(DATA.index)
    taken = theirs.notna() & (True if overwrite else DATA["income"].isna())
    return pd.Series(np.where(taken, "age", "income"), index=DATA.index)


def _cells(obj):
    if isinstance(obj, pd.Series):
        return {obj.name: obj}
    return {c: obj[c] for c in obj.columns}


@pytest.mark.parametrize("path", list(TRACKERS))
@pytest.mark.parametrize("case", list(CASES))
def test_assigned_cells_carry_the_provenance_of_their_values(case, path):
    tracker = TRACKERS[path]()
    # a copy: on pandas 2 (no copy-on-write) the wrapped frame may share DATA's arrays
    f = wrap(path.split("-")[0], DATA.copy(), tracker, "people", protected=["age"])
    out = CASES[case](f)

    want = CASES[case](DATA.copy())
    if isinstance(want, pd.Series):
        pd.testing.assert_series_equal(pd.Series(out), want)
    else:
        pd.testing.assert_frame_equal(pd.DataFrame(out), want)
    # Which column each cell's value comes from, by the plain twin; a value a
    # plain assignment wrote (a constant) keeps the cell's column.
    twin = _twin(DATA)
    if case.startswith("update"):
        source = _cells(twin)
        source["income"] = _updated_income(overwrite=case == "update-from-protected")
    else:
        source = _cells(CASES[case](twin.copy()))
    if case == "loc-plain-value-keeps-provenance":
        source["age"] = twin["age"]  # a constant written over a cell leaves its provenance
    for column, series in _cells(out).items():
        for row, (fp, origin) in enumerate(zip(series._prov, source[column])):
            from_protected = origin == "age"
            assert tracker.is_tainted(int(fp)) == from_protected, (column, row, origin)
            if path.startswith("dag") and origin in ("age", "income", "debt"):
                dag = corvane.get_dag_for_series(series, row)
                assert {n.column for n in dag.source_nodes} == {origin}, (column, row)
