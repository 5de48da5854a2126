"""Bytes a row of per-row provenance state, per column, for both tracked flavours.

What each tracked object holds beside pandas' own values: fingerprints
(``_prov`` / ``_col_prov``), node ids (``_node_ids`` / ``_col_nodes``) and the
source-row identity (``_row_ids``). Arrays shared by several columns or
objects count once (by their memory buffer), so the figure is what the
process really holds. Measured after a wrap, after a derived column
(``(a + b) * c`` as a Series), after a merge with a small lookup table and
after a filter, at each ``--rows`` size; pandas' own bytes a row a column
(``memory_usage(deep=True)``) beside it for scale.

    python bench/bench_memory.py [--rows 100000 1000000]
"""

from __future__ import annotations

import argparse

import numpy as np
import pandas as pd

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag

STATE = ("_prov", "_col_prov", "_node_ids", "_col_nodes", "_row_ids")


def _arrays(value, out: dict[int, int], seen: set[int]) -> None:
    """Every numpy array reachable from `value` through dicts, lists, tuples and
    __slots__/__dict__ objects, keyed by the address of its memory."""
    if id(value) in seen or value is None or isinstance(value, (str, bytes, int, float)):
        return
    seen.add(id(value))
    if isinstance(value, np.ndarray):
        base = value
        while isinstance(base.base, np.ndarray):
            base = base.base
        out[base.__array_interface__["data"][0]] = base.nbytes
        return
    if isinstance(value, dict):
        for v in value.values():
            _arrays(v, out, seen)
        return
    if isinstance(value, (list, tuple)):
        for v in value:
            _arrays(v, out, seen)
        return
    for name in getattr(type(value), "__slots__", ()):
        _arrays(getattr(value, name, None), out, seen)
    if hasattr(value, "__dict__"):
        for v in vars(value).values():
            _arrays(v, out, seen)


def state_bytes(obj) -> int:
    arrays: dict[int, int] = {}
    seen: set[int] = set()
    for name in STATE:
        _arrays(obj.__dict__.get(name), arrays, seen)
    return sum(arrays.values())


def columns(obj) -> int:
    return 1 if isinstance(obj, pd.Series) else obj.shape[1]


def stages(wrap, tracker, n: int):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({
        "a": rng.random(n), "b": rng.random(n), "c": rng.random(n),
        "region": rng.integers(0, 50, n), "age": rng.integers(18, 90, n),
    })
    lookup = pd.DataFrame({"region": np.arange(50), "rate": rng.random(50)})
    w = wrap(df, tracker, "t")
    yield "after a wrap", w
    yield "a derived column", (w["a"] + w["b"]) * w["c"]
    yield "after a merge", w.merge(lookup, on="region")
    yield "after a filter", w[w["age"] > 40]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="*", default=[100_000, 1_000_000])
    args = parser.parse_args()
    print("| rows | flavour | state | bytes a row a column | pandas' values, bytes a row a column |")
    print("|---|---|---|---|---|")
    for n in args.rows:
        for flavour, wrap, make in (("tracked", wrap_dataframe, ProvenanceTracker),
                                    ("DAG", wrap_dataframe_dag, DAGTracker)):
            for label, obj in stages(wrap, make(), n):
                rows, cols = len(obj), columns(obj)
                plain = pd.DataFrame(obj) if isinstance(obj, pd.Series) else obj
                values = plain.memory_usage(index=False, deep=True).sum()
                print(f"| {n:,} | {flavour} | {label} | {state_bytes(obj) / rows / cols:.2f} "
                      f"| {values / rows / cols:.2f} |")


if __name__ == "__main__":
    main()
