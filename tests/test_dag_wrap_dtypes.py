"""Row values a DAG wrap captures, for every dtype pandas has.

Our own tracker captures a wrapped column as one run that refers to the
column's array; a tracker that overrides ``record_row_value`` receives one call
per cell. Both must give the same fingerprints, node ids, buffered records and
stored values: the per-cell calls are the reference.
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import corvane.utilities.persistence as persistence
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
from corvane.utilities.persistence import SQLiteStorage


class PerCell(DAGTracker):
    """Overrides one collaborator: the wrap records every cell by a call."""

    def record_row_value(self, row_index, fingerprint, operation, value=None, column_name=None):
        return super().record_row_value(row_index, fingerprint, operation, value, column_name)


def float64_nan_not_missing():
    """A Float64 column holding NA and a NaN that is a value, not missing."""
    return pd.Series(pd.arrays.FloatingArray(np.array([np.nan, 1.5, 0.0]), np.array([False, False, True])))


STAMPS = ["2020-01-01 00:00:00", None, "2021-06-30 10:15:00", "2021-06-30 10:15:00"]

COLUMNS = {
    "float64": pd.Series([1.5, np.nan, -3.0, 1e300]),
    "float32": pd.Series([1.5, np.nan, 0.1], dtype="float32"),
    "int64": pd.Series([1, -2, 2**62]),
    "uint8": pd.Series([0, 255, 7], dtype="uint8"),
    "bool": pd.Series([True, False, True]),
    "Int64": pd.Series([1, None, 3], dtype="Int64"),
    "Int64 no NA": pd.Series([1, 2, 3], dtype="Int64"),
    "UInt16": pd.Series([None, 2, 3], dtype="UInt16"),
    "boolean": pd.Series([True, None, False], dtype="boolean"),
    "Float64": float64_nan_not_missing(),
    "Float64 no NA": pd.Series([1.5, 2.5], dtype="Float64"),
    "str": pd.Series(["a", None, "1.5", "nan", " 2 ", "1e999"], dtype="str"),
    "str python": pd.Series(["a", None, "1.5"], dtype=pd.StringDtype("python", na_value=np.nan)),
    "string[python]": pd.Series(["a", None, "1.5", ""], dtype="string[python]"),
    "string[pyarrow]": pd.Series(["a", None, "1.5", "é"], dtype="string[pyarrow]"),
    "object": pd.Series(
        [
            "a",
            None,
            2,
            np.nan,
            pd.NA,
            pd.NaT,
            1.5,
            True,
            10**400,
            np.float32("nan"),
            decimal.Decimal("1.10"),
            pd.Timestamp("2020-01-02"),
            datetime.date(2020, 1, 3),
        ],
        dtype=object,
    ),
    # cells of these types are recorded one by one, as they are when the wrap runs
    "object lists": pd.Series([["a"], None, {"k": 1}, "x"], dtype=object),
    "category": pd.Series(["b", None, "a", "b"], dtype="category"),
    "category of numbers": pd.Series([1, None, 2, 1], dtype="category"),
    "category of dates": pd.Series(pd.to_datetime(STAMPS), dtype="category"),
    "datetime64": pd.Series(pd.to_datetime(STAMPS)),
    "datetime64[s]": pd.Series(pd.to_datetime(STAMPS)).astype("datetime64[s]"),
    "datetime64 tz": pd.Series(pd.to_datetime(STAMPS)).dt.tz_localize("Europe/Paris"),
    "datetime64 utc": pd.Series(pd.to_datetime(STAMPS, utc=True)),
    "timedelta64": pd.Series(pd.to_timedelta(["1D", None, "2h", "-1s"])),
    "period": pd.Series(pd.period_range("2020-01", periods=4, freq="M")).where([True, False, True, True]),
    "interval": pd.Series(pd.arrays.IntervalArray.from_tuples([(0, 1), None, (2, 3)])),
    "int64[pyarrow]": pd.Series([1, None, 3], dtype="int64[pyarrow]"),
    # NaN that is a value, not a missing one
    "double[pyarrow]": pd.Series(pd.arrays.ArrowExtensionArray(pa.array([1.5, None, float("nan")]))),
    "timestamp[pyarrow]": pd.Series(pd.to_datetime(STAMPS)).astype("timestamp[us][pyarrow]"),
    "list[pyarrow]": pd.Series([[1], None, [2, 3]], dtype=pd.ArrowDtype(pa.list_(pa.int64()))),
}

MIXED = "every dtype"
EMPTY = "every dtype, no rows"


def frame(name: str, index: str) -> pd.DataFrame:
    if name in (MIXED, EMPTY):
        n = 3
        df = pd.DataFrame({k: s.iloc[:n].reset_index(drop=True) for k, s in COLUMNS.items() if len(s) >= n})
        if name == EMPTY:
            df = df.iloc[:0]
    else:
        df = pd.DataFrame({name: COLUMNS[name]})
    if index == "labels":
        df.index = [f"r{i}" for i in range(len(df))][::-1]
    elif index == "shuffled ints":
        df.index = pd.Index(np.arange(len(df))[::-1] * 7 + 100)
    elif index == "dates and labels":
        df.index = pd.MultiIndex.from_arrays([pd.date_range("2024-01-01", periods=len(df)), ["x"] * len(df)])
    return df


def row_values(tracker):
    """The buffered records as Python reads them (NaN compared as text)."""
    return [repr(dataclasses.astuple(r)) for r in tracker._value_buffer]


def node_fields(tracker):
    return [
        (i, n.node_type, n.operation, n.inputs, n.provenance, n.table, n.column, n.is_protected)
        for i, n in ((i, tracker._nodes[i]) for i in tracker._nodes)
    ]


INDEXES = ["range", "labels", "shuffled ints", "dates and labels"]
# every dtype alone; the row labels (which make the entity bits) on the frames of all
CASES = [(name, "range") for name in COLUMNS] + [(name, index) for name in (MIXED, EMPTY) for index in INDEXES]


@pytest.mark.parametrize("capacity", [None, 2], ids=["whole buffer", "oldest dropped"])
@pytest.mark.parametrize("name, index", CASES, ids=[f"{n}-{i}" for n, i in CASES])
def test_native_capture_gives_what_the_per_cell_calls_give(name, index, capacity):
    df = frame(name, index)
    got = []
    for cls in (DAGTracker, PerCell):
        tracker = cls()
        if capacity is not None:
            tracker._value_buffer.capacity = capacity
        wrapped = wrap_dataframe_dag(df, tracker, "t", protected=[df.columns[0]] if len(df.columns) else False)
        pd.testing.assert_frame_equal(pd.DataFrame(wrapped), df)
        got.append(
            (
                {c: wrapped._col_prov[c].tolist() for c in df.columns},
                {c: np.asarray(wrapped._col_nodes[c]).tolist() for c in df.columns},
                node_fields(tracker),
                row_values(tracker),
                [repr(dataclasses.astuple(tracker._value_buffer[i])) for i in range(len(tracker._value_buffer))],
            )
        )
    assert got[0] == got[1]
    if capacity is None and name != EMPTY:
        assert got[0][3]  # something was captured


# Today's records, written out: text stays text, a numeric string becomes a
# number, NA and NaT are recorded as their text, None and NaN are skipped.
EXPECTED = [
    ("str", [(0, None, "a"), (2, 1.5, None), (3, "nan", None), (4, 2.0, None), (5, float("inf"), None)]),
    ("string[pyarrow]", [(0, None, "a"), (1, None, "<NA>"), (2, 1.5, None), (3, None, "é")]),
    ("Int64", [(0, 1.0, None), (1, None, "<NA>"), (2, 3.0, None)]),
    ("Float64", [(1, 1.5, None), (2, None, "<NA>")]),
    ("category", [(0, None, "b"), (2, None, "a"), (3, None, "b")]),
    (
        "datetime64 tz",
        [
            (0, None, "2020-01-01 00:00:00+01:00"),
            (1, None, "NaT"),
            (2, None, "2021-06-30 10:15:00+02:00"),
            (3, None, "2021-06-30 10:15:00+02:00"),
        ],
    ),
    (
        "timedelta64",
        [(0, None, "1 days 00:00:00"), (1, None, "NaT"), (2, None, "0 days 02:00:00"), (3, None, "-1 days +23:59:59")],
    ),
    ("period", [(0, None, "2020-01"), (1, None, "NaT"), (2, None, "2020-03"), (3, None, "2020-04")]),
    (
        "object",
        [
            (0, None, "a"),
            (2, 2.0, None),
            (4, None, "<NA>"),
            (5, None, "NaT"),
            (6, 1.5, None),
            (7, 1.0, None),
            (8, None, str(10**400)),
            (9, "nan", None),
            (10, 1.1, None),
            (11, None, "2020-01-02 00:00:00"),
            (12, None, "2020-01-03"),
        ],
    ),
]


@pytest.mark.parametrize("name, expected", EXPECTED, ids=[e[0] for e in EXPECTED])
def test_records_of_a_wrapped_column(name, expected):
    tracker = DAGTracker()
    wrapped = wrap_dataframe_dag(frame(name, "range"), tracker, "t")
    got = [(r.row_index, "nan" if r.value != r.value else r.value, r.text_value) for r in tracker._value_buffer]
    assert got == expected
    assert [r.fingerprint for r in tracker._value_buffer] == [int(wrapped._col_prov[name][i]) for i, *_ in expected]
    assert {(r.node_operation, r.column_name, r.pipeline_id) for r in tracker._value_buffer} == {(f"t.{name}", name, 0)}


def test_cells_changed_after_the_wrap_leave_the_records_alone():
    df = frame(MIXED, "range")
    tracker = DAGTracker()
    wrapped = wrap_dataframe_dag(df, tracker, "t")
    before = row_values(tracker)
    del wrapped
    for col in df.columns:
        df.loc[0, col] = df.loc[1, col]
    assert row_values(tracker) == before


@pytest.fixture
def sqlite_runs(tmp_path, monkeypatch):
    """Trackers whose persistence writes to an SQLite file of their own."""
    made = []

    def storage(**_):
        return SQLiteStorage(tmp_path / f"run{len(made)}.db")

    monkeypatch.setattr(persistence, "HostedStorage", storage)

    def make(cls):
        tracker = cls(api_key="k" * 24, pipeline_name="dtypes")
        made.append(tracker)
        return tracker

    yield make, lambda tracker: tracker._storage
    for tracker in made:
        tracker.disable_persistence()


@pytest.fixture
def service_runs(reference_service):
    made = []

    def make(cls):
        tracker = cls(
            api_key=reference_service.api_key,
            service_url=reference_service.base_url,
            tenant_id="acme",
            pipeline_name="dtypes",
        )
        made.append(tracker)
        return tracker

    yield make, lambda tracker: reference_service.storage
    for tracker in made:
        tracker.disable_persistence()


def stored_by_both_paths(make, storage_of):
    """Stored row values of a persisted wrap of every dtype, native and per cell."""
    df = pd.concat([frame(MIXED, "labels")] * 5)
    stored = []
    for cls in (DAGTracker, PerCell):
        tracker = make(cls)
        tracker._value_flush_threshold = 7  # hand-offs inside a column's run
        wrap_dataframe_dag(df, tracker, "t", protected=["str"])
        assert tracker.flush() is True
        values = storage_of(tracker).get_row_values(tracker._pipeline_id)
        for v in values:
            v.pop("pipeline_id")
        stored.append(values)
        stats = tracker.get_persistence_stats()
        assert stats["accepted"] == stats["written"] and stats["dropped_total"] == 0
    native, per_cell = stored
    assert native == per_cell
    texts = {v["text_value"] for v in native}
    assert {"a", "<NA>", "NaT", "2020-01-01 00:00:00+01:00"} <= texts
    assert len(native) > 5 * len(df.columns)


def test_values_stored_in_sqlite_are_those_of_the_per_cell_calls(sqlite_runs):
    stored_by_both_paths(*sqlite_runs)


def test_values_sent_to_the_service_are_those_of_the_per_cell_calls(service_runs):
    # the service takes a run's numbers column-wise: text cells must still arrive as records do
    stored_by_both_paths(*service_runs)
