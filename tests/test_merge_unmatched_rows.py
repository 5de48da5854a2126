"""Fingerprint-tracked outer merges: the rows one side has no partner for.

A looked-up cell is chained with the key that chose it, or with MERGE alone
where no key of the side looked into chose it; a column of an untracked
lookup table carries the choosing key only on the rows that have one.
"""

import pandas as pd
import pytest

import corvane.utilities.orvex32 as ox


@pytest.fixture
def sides():
    tracker = ox.ProvenanceTracker()
    left = ox.wrap_dataframe(pd.DataFrame({"k": [1, 2, 3], "x": [1.0, 2.0, 3.0]}), tracker, "l")
    right = pd.DataFrame({"k": [2, 4], "y": [5.0, 6.0]})
    return tracker, left, right


def test_tracked_lookup_rows_without_a_key(sides):
    tracker, left, plain_right = sides
    right = ox.wrap_dataframe(plain_right, tracker, "r")
    merged = left.merge(right, on="k", how="outer")
    assert merged["k"].tolist() == [1, 2, 3, 4]
    lk, ry = left._col_prov["k"], right._col_prov["y"]
    y = merged._col_prov["y"]
    # Key 2 was looked up by the left key; key 4 has no left row at all.
    assert int(y[1]) == tracker.combine(int(ry[0]), int(lk[1]), ox.OpCode.MERGE)
    assert int(y[3]) == tracker.update_chain(int(ry[1]), ox.OpCode.MERGE)
    # The left side's own cells stay its own; its missing row has none.
    assert merged._col_prov["x"].tolist() == [int(p) for p in left._col_prov["x"]] + [0]
    pd.testing.assert_frame_equal(pd.DataFrame(merged), pd.DataFrame(left).merge(plain_right, on="k", how="outer"))


def test_untracked_lookup_rows_without_a_key(sides):
    tracker, left, right = sides
    merged = left.merge(right, on="k", how="outer")
    lk = left._col_prov["k"]
    chained = [tracker.update_chain(int(p), ox.OpCode.MERGE) for p in lk]
    assert merged._col_prov["y"].tolist() == chained + [0]
    assert merged._col_prov["y"].dtype == "uint32"
    pd.testing.assert_frame_equal(pd.DataFrame(merged), pd.DataFrame(left).merge(right, on="k", how="outer"))
