"""Random frames and random pandas pipelines for the differential tests.

A pipeline is drawn from a seed: a source frame (mixed dtypes, one of several
index shapes) and 3 to 8 operations, each with its parameters fixed when it is
drawn, so the same operation runs on a plain frame and on a wrapped one.
Everything is derived from the seed: the seed alone replays a pipeline.

Flavours: "plain" (pandas only), "tracked" (``wrap_dataframe``) and "dag"
(``wrap_dataframe_dag``).
"""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd
import pytest

from corvane.utilities.orvex32 import ProvenanceTracker, wrap_dataframe
from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag

TAINT = 1 << 29
FLAVOURS = ("tracked", "dag")


@pytest.fixture(params=FLAVOURS)
def flavour(request):
    """Each tracker flavour in turn (a test's own parametrize of "flavour" overrides it)."""
    return request.param


# --------------------------------------------------------------------------- wrapping


def new_tracker(flavour: str):
    return DAGTracker() if flavour == "dag" else ProvenanceTracker()


class LiteralTracker(ProvenanceTracker):
    """Forces the literal per-call path (the native fast path is for our own trackers)."""

    def combine(self, *args, **kwargs):
        return super().combine(*args, **kwargs)


class LiteralDAGTracker(DAGTracker):
    """The DAG flavour's literal per-call path."""

    def combine(self, *args, **kwargs):
        return super().combine(*args, **kwargs)


def recording_tracker(base: type, method: str, calls: list) -> Any:
    """A tracker of a trivial subclass of ``base`` whose ``method`` notes its first
    argument in ``calls`` and then runs ``base``'s own; overriding it puts the tracker
    on the literal per-call path."""

    def noted(self, first, *rest, **named):
        calls.append(first)
        return getattr(super(subclass, self), method)(first, *rest, **named)

    subclass = type(f"Recording{base.__name__}", (base,), {method: noted})
    return subclass()


def wrap(flavour: str, df: pd.DataFrame, tracker, table: str, protected: Any = False):
    if flavour == "plain":
        return df
    if flavour == "dag":
        return wrap_dataframe_dag(df, tracker, table, protected=protected)
    return wrap_dataframe(df, tracker, table, protected=protected)


def fingerprints(obj) -> np.ndarray:
    """The uint32 fingerprints of a tracked Series."""
    prov = getattr(obj, "_prov", None)
    assert prov is not None, f"{type(obj).__name__} carries no fingerprints"
    return np.asarray(prov)


def plain(obj):
    """A plain pandas copy-free view of a (possibly tracked) result, for the
    pandas testing helpers."""
    if isinstance(obj, pd.DataFrame):
        return pd.DataFrame(obj)
    if isinstance(obj, pd.Series):
        return pd.Series(obj)
    return obj


# --------------------------------------------------------------------------- frames

COLUMN_KINDS = ("i", "f", "I", "F", "b", "B", "s", "c", "t", "g", "gender", 7)


def _column(kind, rng: np.random.Generator, n: int):
    holes = rng.random(n) < 0.2
    if kind == "i":
        return pd.Series(rng.integers(-4, 5, n), dtype="int64")
    if kind == "f":
        v = np.round(rng.normal(0, 3, n), 2)
        v[holes] = np.nan
        return pd.Series(v, dtype="float64")
    if kind == 7:
        return pd.Series(np.round(rng.uniform(-1, 1, n), 3), dtype="float64")
    if kind == "I":
        return pd.Series([pd.NA if h else int(x) for h, x in zip(holes, rng.integers(-3, 4, n))], dtype="Int64")
    if kind == "F":
        return pd.Series(
            [pd.NA if h else float(x) for h, x in zip(holes, np.round(rng.normal(0, 2, n), 1))], dtype="Float64"
        )
    if kind == "b":
        return pd.Series(rng.random(n) < 0.5, dtype="bool")
    if kind == "B":
        return pd.Series([pd.NA if h else bool(x) for h, x in zip(holes, rng.random(n) < 0.5)], dtype="boolean")
    if kind == "s":
        words = np.array(["x", "y", "zz", "wv"])
        return pd.Series([None if h else str(w) for h, w in zip(holes, rng.choice(words, n))])
    if kind == "c":
        cats = ["lo", "mid", "hi"]
        return pd.Series(
            pd.Categorical([None if h else cats[k] for h, k in zip(holes, rng.integers(0, 3, n))], categories=cats)
        )
    if kind == "t":
        base = pd.Timestamp("2021-03-01")
        return pd.Series(
            [
                pd.NaT if h else base + pd.Timedelta(days=int(d), hours=int(d) * 3)
                for h, d in zip(holes, rng.integers(0, 40, n))
            ],
            dtype="datetime64[ns]",
        )
    if kind == "g":
        return pd.Series(rng.integers(0, 3, n), dtype="int64")
    if kind == "gender":
        return pd.Series(rng.integers(0, 2, n), dtype="int64")
    raise AssertionError(kind)


INDEX_KINDS = ("range", "range_offset", "shuffled", "duplicate", "multi", "str")


def make_index(kind: str, rng: np.random.Generator, n: int) -> pd.Index:
    if kind == "range":
        return pd.RangeIndex(n)
    if kind == "range_offset":
        return pd.RangeIndex(5, 5 + 2 * n, 2)
    if kind == "shuffled":
        return pd.Index(rng.permutation(n) * 3, dtype="int64")
    if kind == "duplicate":
        return pd.Index(rng.integers(0, max(1, n // 2), n), dtype="int64")
    if kind == "str":
        return pd.Index([f"r{k}" for k in rng.permutation(n)], dtype=object)
    if kind == "multi":
        names = [["k1", "k2"], [None, None]][int(rng.integers(0, 2))]
        return pd.MultiIndex.from_arrays([rng.choice(["a", "b"], n).astype(object), rng.integers(0, 3, n)], names=names)
    raise AssertionError(kind)


@dataclasses.dataclass
class Source:
    frame: pd.DataFrame
    index_kind: str

    def describe(self) -> str:
        dtypes = ", ".join(f"{c!r}: {t}" for c, t in self.frame.dtypes.items())
        return f"{len(self.frame)} rows, {self.index_kind} index, columns {{{dtypes}}}"


def random_source(rng: np.random.Generator) -> Source:
    n = int(rng.choice([0, 1, 2, 3, 5, 8, 12], p=[0.06, 0.1, 0.1, 0.14, 0.2, 0.2, 0.2]))
    extra = [k for k in COLUMN_KINDS if k not in ("g", "gender")]
    picked = list(rng.choice(np.array(extra, dtype=object), int(rng.integers(2, 7)), replace=False))
    if rng.random() < 0.8:
        picked.append("g")
    if rng.random() < 0.7:
        picked.append("gender")
    order = rng.permutation(len(picked))
    cols = {picked[k]: _column(picked[k], rng, n) for k in order}
    frame = pd.DataFrame(cols)
    index_kind = str(rng.choice(INDEX_KINDS))
    frame.index = make_index(index_kind, rng, n)
    return Source(frame, index_kind)


LOOKUP = pd.DataFrame({"g": [0, 1, 2, 5], "lk": [0.5, -1.0, 2.25, 9.0], "lname": ["zero", "one", "two", "five"]})


# --------------------------------------------------------------------------- operations


@dataclasses.dataclass
class Op:
    """One drawn operation.  ``kind``: "frame" (the result is the next state),
    "column" (a Series then assigned as a new column) or "observe" (compared,
    the state stays)."""

    label: str
    kind: str
    fn: Callable[[Any, dict], Any]
    approx: bool = False
    stays_tracked: bool = True  # False where pandas builds the result without the tracked classes


NUMERIC = ("int64", "float64", "Int64", "Float64")


def _cols(df: pd.DataFrame, *kinds: str) -> list:
    out = []
    for c, t in df.dtypes.items():
        name = str(t)
        if (
            ("num" in kinds and name in NUMERIC)
            or ("bool" in kinds and name in ("bool", "boolean"))
            or ("str" in kinds and name in ("str", "object", "string"))
            or ("cat" in kinds and name == "category")
            or ("dt" in kinds and name.startswith("datetime"))
            or ("any" in kinds)
        ):
            out.append(c)
    if df.columns.has_duplicates:
        out = [c for c in out if not df.columns.duplicated(keep=False)[list(df.columns).index(c)]]
    return out


def _method_op(label: str, pick: Callable[[Any], Any], method: str, kind: str, **flags: Any) -> Op:
    """The Op calling ``method()`` without arguments on ``pick(df)``, which the label
    spells ``label``."""
    return Op(f"{label}.{method}()", kind, lambda d, c: getattr(pick(d), method)(), **flags)


def _pick(rng, seq):
    return seq[int(rng.integers(0, len(seq)))] if len(seq) else None


def _scalar_for(rng, df, col):
    """A scalar of (roughly) the column's kind, sometimes one that it holds."""
    s = df[col]
    present = s.dropna()
    if len(present) and rng.random() < 0.5:
        return present.iloc[int(rng.integers(0, len(present)))]
    name = str(s.dtype)
    if name.startswith("datetime"):
        return pd.Timestamp("2021-03-15")
    if name in ("str", "object", "string"):
        return "y"
    if name == "category":
        return "mid"
    if name in ("bool", "boolean"):
        return True
    return _pick(rng, [0, 1, -2, 1.5, 0.0])


def py_scalar(v):
    """Scalars (and tuples of them) as plain Python objects for readable operation labels."""
    if isinstance(v, tuple):
        return tuple(py_scalar(x) for x in v)
    if isinstance(v, np.generic):
        return v.item()
    return v


BINOPS = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
    "//": lambda a, b: a // b,
    "%": lambda a, b: a % b,
    "**": lambda a, b: a**b,
}
CMPOPS = {
    "<": lambda a, b: a < b,
    ">": lambda a, b: a > b,
    "<=": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
}
LOGICAL = {"&": lambda a, b: a & b, "|": lambda a, b: a | b, "^": lambda a, b: a ^ b}


def op_binop(rng, df):
    cols = _cols(df, "num", "bool") + _cols(df, "dt")[:1] + _cols(df, "str")[:1]
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None:
        return None
    sym = _pick(rng, list(BINOPS))
    f = BINOPS[sym]
    return Op(f"df[{x!r}] {sym} df[{y!r}]", "column", lambda d, c: f(d[x], d[y]), approx=sym == "**")


def op_aligned_binop(rng, df):
    cols = _cols(df, "num")
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None or len(df) == 0:
        return None
    sym = _pick(rng, ["+", "-", "*", "/"])
    f = BINOPS[sym]
    how = _pick(rng, ["reversed", "head", "sorted"])
    k = int(rng.integers(0, len(df) + 1))
    other = {
        "reversed": lambda s: s.iloc[::-1],
        "head": lambda s: s.head(k),
        "sorted": lambda s: s.sort_values(kind="stable"),
    }[how]
    arg = {"reversed": "iloc[::-1]", "head": f"head({k})", "sorted": "sort_values(kind='stable')"}[how]
    return Op(f"df[{x!r}] {sym} df[{y!r}].{arg}", "observe", lambda d, c: f(d[x], other(d[y])))


def op_scalar(rng, df):
    cols = _cols(df, "num", "bool")
    x = _pick(rng, cols)
    if x is None:
        return None
    sym = _pick(rng, list(BINOPS))
    v = _pick(rng, [0, 2, -1, 1.5, 0.0])
    f = BINOPS[sym]
    if rng.random() < 0.5:
        return Op(f"df[{x!r}] {sym} {v!r}", "column", lambda d, c: f(d[x], v), approx=sym == "**")
    return Op(f"{v!r} {sym} df[{x!r}]", "column", lambda d, c: f(v, d[x]), approx=sym == "**")


def op_datetime(rng, df):
    x = _pick(rng, _cols(df, "dt"))
    if x is None:
        return None
    td = pd.Timedelta(hours=int(rng.integers(-30, 30)))
    choice = int(rng.integers(0, 4))
    if choice == 0:
        return Op(f"df[{x!r}] + {td!r}", "column", lambda d, c: d[x] + td)
    if choice == 1:
        return Op(f"df[{x!r}] - {td!r}", "column", lambda d, c: d[x] - td)
    if choice == 2:
        return Op(f"{td!r} + df[{x!r}]", "column", lambda d, c: td + d[x])
    return Op(f"df[{x!r}].dt.day", "column", lambda d, c: d[x].dt.day)


def op_compare(rng, df):
    cols = _cols(df, "num", "bool", "dt", "str", "cat")
    x = _pick(rng, cols)
    if x is None:
        return None
    sym = _pick(rng, list(CMPOPS))
    f = CMPOPS[sym]
    if rng.random() < 0.5:
        y = _pick(rng, [c for c in cols if str(df[c].dtype) == str(df[x].dtype)])
        return Op(f"df[{x!r}] {sym} df[{y!r}]", "column", lambda d, c: f(d[x], d[y]))
    v = py_scalar(_scalar_for(rng, df, x))
    return Op(f"df[{x!r}] {sym} {v!r}", "column", lambda d, c: f(d[x], v))


def op_unary(rng, df):
    x = _pick(rng, _cols(df, "num", "bool"))
    if x is None:
        return None
    which = _pick(rng, ["-", "~", "abs"])
    if which == "-":
        return Op(f"-df[{x!r}]", "column", lambda d, c: -d[x])
    if which == "~":
        return Op(f"~df[{x!r}]", "column", lambda d, c: ~d[x])
    return Op(f"abs(df[{x!r}])", "column", lambda d, c: abs(d[x]))


def op_logical(rng, df):
    cols = _cols(df, "bool")
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None:
        return None
    sym = _pick(rng, list(LOGICAL))
    f = LOGICAL[sym]
    return Op(f"df[{x!r}] {sym} df[{y!r}]", "column", lambda d, c: f(d[x], d[y]))


def op_filter(rng, df):
    x = _pick(rng, _cols(df, "num", "dt", "str"))
    if x is None:
        return None
    v = py_scalar(_scalar_for(rng, df, x))
    sym = _pick(rng, [">", "<=", "!="])
    f = CMPOPS[sym]
    if rng.random() < 0.7:
        return Op(f"df[df[{x!r}] {sym} {v!r}]", "frame", lambda d, c: d[f(d[x], v)])
    return Op(f"df.loc[df[{x!r}] {sym} {v!r}]", "frame", lambda d, c: d.loc[f(d[x], v)])


def op_bool_filter(rng, df):
    x = _pick(rng, _cols(df, "bool"))
    if x is None:
        return None
    if rng.random() < 0.5:
        return Op(f"df[df[{x!r}]]", "frame", lambda d, c: d[d[x]])
    return Op(f"df[~df[{x!r}]]", "frame", lambda d, c: d[~d[x]])


def op_series_filter(rng, df):
    x = _pick(rng, _cols(df, "num"))
    if x is None:
        return None
    v = py_scalar(_scalar_for(rng, df, x))
    return Op(f"df[{x!r}][df[{x!r}] > {v!r}]", "observe", lambda d, c: d[x][d[x] > v])


def op_iloc(rng, df):
    n = len(df)
    choice = int(rng.integers(0, 3))
    if choice == 0 and n:
        pos = [int(p) for p in rng.integers(0, n, int(rng.integers(0, n + 2)))]
        return Op(f"df.iloc[{pos}]", "frame", lambda d, c: d.iloc[pos])
    if choice == 1:
        a, b = sorted(int(v) for v in rng.integers(0, n + 1, 2))
        return Op(f"df.iloc[{a}:{b}]", "frame", lambda d, c: d.iloc[a:b])
    return Op("df.iloc[::-1]", "frame", lambda d, c: d.iloc[::-1])


def op_loc_labels(rng, df):
    n = len(df)
    if n == 0 or isinstance(df.index, pd.MultiIndex):
        return None
    labels = [py_scalar(df.index[int(p)]) for p in rng.integers(0, n, int(rng.integers(1, 4)))]
    return Op(f"df.loc[{labels}]", "frame", lambda d, c: d.loc[labels])


def op_sort_values(rng, df):
    x = _pick(rng, _cols(df, "num", "bool", "dt", "str", "cat"))
    if x is None:
        return None
    asc = bool(rng.random() < 0.5)
    na = _pick(rng, ["first", "last"])
    if rng.random() < 0.3:
        return Op(
            f"df[{x!r}].sort_values(ascending={asc}, na_position={na!r}, kind='stable')",
            "observe",
            lambda d, c: d[x].sort_values(ascending=asc, na_position=na, kind="stable"),
        )
    return Op(
        f"df.sort_values({x!r}, ascending={asc}, na_position={na!r}, kind='stable')",
        "frame",
        lambda d, c: d.sort_values(x, ascending=asc, na_position=na, kind="stable"),
    )


def op_sort_index(rng, df):
    asc = bool(rng.random() < 0.5)
    return Op(
        f"df.sort_index(ascending={asc}, kind='stable')",
        "frame",
        lambda d, c: d.sort_index(ascending=asc, kind="stable"),
    )


def op_dropna(rng, df):
    cols = _cols(df, "any")
    if rng.random() < 0.3 or not cols:
        return Op("df.dropna()", "frame", lambda d, c: d.dropna())
    x = _pick(rng, cols)
    if rng.random() < 0.3:
        return Op(f"df[{x!r}].dropna()", "observe", lambda d, c: d[x].dropna())
    return Op(f"df.dropna(subset=[{x!r}])", "frame", lambda d, c: d.dropna(subset=[x]))


def op_fillna(rng, df):
    x = _pick(rng, _cols(df, "num", "bool", "dt", "str", "cat"))
    if x is None:
        return None
    v = py_scalar(_scalar_for(rng, df, x))
    form = int(rng.integers(0, 3))
    if form == 0:
        return Op(f"df[{x!r}].fillna({v!r})", "column", lambda d, c: d[x].fillna(v))
    if form == 1:
        return Op(f"df[{x!r}].fillna(value={v!r})", "column", lambda d, c: d[x].fillna(value=v))
    return Op(f"df.fillna({{{x!r}: {v!r}}})", "frame", lambda d, c: d.fillna({x: v}))


def op_clip(rng, df):
    x = _pick(rng, _cols(df, "num"))
    if x is None:
        return None
    lo, hi = sorted(py_scalar(v) for v in rng.integers(-3, 4, 2))
    form = int(rng.integers(0, 4))
    if form == 0:
        return Op(f"df[{x!r}].clip({lo}, {hi})", "column", lambda d, c: d[x].clip(lo, hi))
    if form == 1:
        return Op(f"df[{x!r}].clip(lower={lo})", "column", lambda d, c: d[x].clip(lower=lo))
    if form == 2:
        return Op(f"df[{x!r}].clip(upper={hi})", "column", lambda d, c: d[x].clip(upper=hi))
    y = _pick(rng, _cols(df, "num"))
    return Op(f"df[{x!r}].clip(lower=df[{y!r}])", "column", lambda d, c: d[x].clip(lower=d[y]))


def op_map(rng, df):
    x = _pick(rng, _cols(df, "num", "str", "cat", "bool"))
    if x is None:
        return None
    present = [py_scalar(v) for v in df[x].dropna().unique()[:3]]
    if rng.random() < 0.5 and present:
        table = {v: f"m{k}" for k, v in enumerate(present)}
        return Op(f"df[{x!r}].map({table!r})", "column", lambda d, c: d[x].map(table))
    return Op(f"df[{x!r}].map(str, na_action='ignore')", "column", lambda d, c: d[x].map(str, na_action="ignore"))


def op_replace(rng, df):
    x = _pick(rng, _cols(df, "num", "str"))
    if x is None:
        return None
    old = py_scalar(_scalar_for(rng, df, x))
    new = py_scalar(_scalar_for(rng, df, x))
    form = int(rng.integers(0, 4))
    if form == 0:
        return Op(f"df[{x!r}].replace({old!r}, {new!r})", "column", lambda d, c: d[x].replace(old, new))
    if form == 1:
        return Op(f"df[{x!r}].replace({{{old!r}: {new!r}}})", "column", lambda d, c: d[x].replace({old: new}))
    if form == 2:
        return Op(
            f"df[{x!r}].replace(to_replace={old!r}, value={new!r})",
            "column",
            lambda d, c: d[x].replace(to_replace=old, value=new),
        )
    return Op(f"df.replace({{{x!r}: {{{old!r}: {new!r}}}}})", "frame", lambda d, c: d.replace({x: {old: new}}))


def op_head_tail(rng, df):
    k = int(rng.integers(0, 5))
    which = _pick(rng, ["head", "tail", "sample"])
    if which == "sample":
        k = min(k, len(df))
        seed = int(rng.integers(0, 1000))
        return Op(f"df.sample({k}, random_state={seed})", "frame", lambda d, c: d.sample(k, random_state=seed))
    return Op(f"df.{which}({k})", "frame", lambda d, c: getattr(d, which)(k))


def op_reset_index(rng, df):
    drop = bool(rng.random() < 0.5)
    return Op(f"df.reset_index(drop={drop})", "frame", lambda d, c: d.reset_index(drop=drop))


def op_set_index(rng, df):
    x = _pick(rng, _cols(df, "num", "str", "dt"))
    if x is None:
        return None
    drop = bool(rng.random() < 0.7)
    return Op(f"df.set_index({x!r}, drop={drop})", "frame", lambda d, c: d.set_index(x, drop=drop))


def op_groupby(rng, df):
    key = _pick(rng, [k for k in _cols(df, "num", "bool", "str", "cat") if str(df[k].dtype) != "float64"])
    vals = [c for c in _cols(df, "num") if c != key]
    if key is None or not vals:
        return None
    fn = _pick(rng, ["sum", "mean", "min", "max", "count"])
    dropna = bool(rng.random() < 0.7)
    if rng.random() < 0.5:
        v = _pick(rng, vals)
        return Op(
            f"df.groupby({key!r}, observed=True, dropna={dropna})[{v!r}].agg({fn!r})",
            "observe",
            lambda d, c: d.groupby(key, observed=True, dropna=dropna)[v].agg(fn),
            approx=fn == "mean",
        )
    return Op(
        f"df.groupby({key!r}, observed=True, dropna={dropna})[{vals!r}].agg({fn!r})",
        "frame",
        lambda d, c: d.groupby(key, observed=True, dropna=dropna)[vals].agg(fn),
        approx=fn == "mean",
    )


def op_merge(rng, df):
    if "g" not in _cols(df, "num"):
        return None
    how = _pick(rng, ["inner", "left", "right", "outer"])
    return Op(f"df.merge(LOOKUP, on='g', how={how!r})", "frame", lambda d, c: d.merge(c["lookup"], on="g", how=how))


def op_concat(rng, df):
    k = int(rng.integers(0, 4))
    ignore = bool(rng.random() < 0.4)
    if rng.random() < 0.7:
        return Op(
            f"pd.concat([df, df.iloc[::-1].head({k})], ignore_index={ignore})",
            "frame",
            lambda d, c: pd.concat([d, d.iloc[::-1].head(k)], ignore_index=ignore),
        )
    cols = _cols(df, "any")
    if len(cols) < 2:
        return None
    x, y = cols[0], cols[-1]
    return Op(f"pd.concat([df[{x!r}], df[{y!r}]], axis=1)", "observe", lambda d, c: pd.concat([d[x], d[y]], axis=1))


def op_astype(rng, df):
    x = _pick(rng, _cols(df, "num", "bool", "str"))
    if x is None:
        return None
    t = _pick(rng, ["float64", "Float64", "Int64", "int64", "str", "category", "bool"])
    return Op(f"df[{x!r}].astype({t!r})", "column", lambda d, c: d[x].astype(t))


def op_query(rng, df):
    x = _pick(
        rng,
        [
            c
            for c in _cols(df, "num")
            if isinstance(c, str) and c.isidentifier() and str(df[c].dtype) in ("int64", "float64")
        ],
    )
    if x is None:
        return None
    v = _pick(rng, [0, 1, -1])
    return Op(f"df.query('{x} > {v}')", "frame", lambda d, c: d.query(f"{x} > {v}"))


def op_drop_duplicates(rng, df):
    x = _pick(rng, _cols(df, "num", "str", "bool", "cat"))
    if x is None:
        return None
    keep = _pick(rng, ["first", "last", False])
    return Op(
        f"df.drop_duplicates(subset=[{x!r}], keep={keep!r})",
        "frame",
        lambda d, c: d.drop_duplicates(subset=[x], keep=keep),
    )


def op_nlargest(rng, df):
    x = _pick(rng, [c for c in _cols(df, "num") if str(df[c].dtype) in ("int64", "float64")])
    if x is None:
        return None
    k = int(rng.integers(1, 5))
    which = _pick(rng, ["nlargest", "nsmallest"])
    return Op(f"df.{which}({k}, {x!r})", "frame", lambda d, c: getattr(d, which)(k, x))


def op_select(rng, df):
    cols = _cols(df, "any")
    if not cols:
        return None
    if rng.random() < 0.5:
        x = _pick(rng, cols)
        return Op(f"df[{x!r}]", "observe", lambda d, c: d[x])
    keep = [cols[int(k)] for k in sorted(set(rng.integers(0, len(cols), 3).tolist()))]
    return Op(f"df[{keep!r}]", "frame", lambda d, c: d[keep])


def op_rename(rng, df):
    x = _pick(rng, _cols(df, "any"))
    if x is None:
        return None
    new = f"{x}_r"
    return Op(f"df.rename(columns={{{x!r}: {new!r}}})", "frame", lambda d, c: d.rename(columns={x: new}))


def op_where(rng, df):
    x = _pick(rng, _cols(df, "num"))
    if x is None:
        return None
    v = py_scalar(_scalar_for(rng, df, x))
    other = _pick(rng, [0, "col", None])
    if other == "col":
        y = _pick(rng, _cols(df, "num"))
        meth = _pick(rng, ["where", "mask"])
        return Op(
            f"df[{x!r}].{meth}(df[{x!r}] > {v!r}, df[{y!r}])",
            "column",
            lambda d, c: getattr(d[x], meth)(d[x] > v, d[y]),
        )
    if other is None:
        return Op(f"df[{x!r}].where(df[{x!r}] > {v!r})", "column", lambda d, c: d[x].where(d[x] > v))
    return Op(f"df[{x!r}].mask(df[{x!r}] > {v!r}, 0)", "column", lambda d, c: d[x].mask(d[x] > v, 0))


def op_window(rng, df):
    x = _pick(rng, _cols(df, "num"))
    if x is None:
        return None
    which = _pick(
        rng, ["shift(1)", "diff()", "cumsum()", "rank()", "rolling(2, min_periods=1).sum()", "expanding().max()"]
    )
    fns = {
        "shift(1)": lambda s: s.shift(1),
        "diff()": lambda s: s.diff(),
        "cumsum()": lambda s: s.cumsum(),
        "rank()": lambda s: s.rank(),
        "rolling(2, min_periods=1).sum()": lambda s: s.rolling(2, min_periods=1).sum(),
        "expanding().max()": lambda s: s.expanding().max(),
    }
    f = fns[which]
    return Op(f"df[{x!r}].{which}", "column", lambda d, c: f(d[x]))


def op_str(rng, df):
    x = _pick(rng, _cols(df, "str"))
    if x is None:
        return None
    which = _pick(rng, ["upper", "len"])
    if which == "upper":
        return Op(f"df[{x!r}].str.upper()", "column", lambda d, c: d[x].str.upper())
    return Op(f"df[{x!r}].str.len()", "column", lambda d, c: d[x].str.len())


def op_reduce(rng, df):
    x = _pick(rng, _cols(df, "num", "bool"))
    if x is None:
        return None
    fn = _pick(rng, ["sum", "max", "min", "count", "nunique", "mean"])
    return Op(f"df[{x!r}].{fn}()", "observe", lambda d, c: getattr(d[x], fn)(), approx=fn == "mean")


def op_value_counts(rng, df):
    x = _pick(rng, _cols(df, "num", "str", "cat", "bool"))
    if x is None:
        return None
    return Op(
        f"df[{x!r}].value_counts(dropna=False, sort=False)",
        "observe",
        lambda d, c: d[x].value_counts(dropna=False, sort=False),
    )


def op_reindex(rng, df):
    if df.index.has_duplicates or isinstance(df.index, pd.MultiIndex) or len(df) == 0:
        return None
    labels = [py_scalar(v) for v in df.index[rng.permutation(len(df))][: max(1, len(df) - 1)]]
    extra = "r-new" if df.index.dtype == object else 999
    labels.append(extra)
    return Op(f"df.reindex({labels!r})", "frame", lambda d, c: d.reindex(labels))


def op_frame_arith(rng, df):
    cols = list(_cols(df, "num"))
    if not cols:
        return None
    v = _pick(rng, [2, -1, 0.5])
    sym = _pick(rng, ["+", "*", "-"])
    f = BINOPS[sym]
    return Op(f"df[{cols!r}] {sym} {v!r}", "frame", lambda d, c: f(d[cols], v))


FLEX = ("add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "radd", "rsub", "lt", "ge", "eq", "ne")


def op_flex(rng, df):
    cols = _cols(df, "num")
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None or len(df) == 0:
        return None
    meth = _pick(rng, list(FLEX))
    fill = _pick(rng, [None, 0, 1.5])
    shifted = bool(rng.random() < 0.5)
    other = (lambda s: s.iloc[1:]) if shifted else (lambda s: s)
    shown = f"df[{y!r}].iloc[1:]" if shifted else f"df[{y!r}]"
    if meth in ("lt", "ge", "eq", "ne"):
        return Op(
            f"df[{x!r}].{meth}({shown}, fill_value={fill!r})",
            "observe",
            lambda d, c: getattr(d[x], meth)(other(d[y]), fill_value=fill),
        )
    return Op(
        f"df[{x!r}].{meth}({shown}, fill_value={fill!r})",
        "observe",
        lambda d, c: getattr(d[x], meth)(other(d[y]), fill_value=fill),
        approx=meth == "pow",
    )


def op_ufunc(rng, df):
    cols = _cols(df, "num")
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None:
        return None
    which = _pick(rng, ["sqrt-abs", "log1p-abs", "maximum", "exp-clip", "isfinite"])
    if which == "sqrt-abs":
        return Op(f"np.sqrt(abs(df[{x!r}]))", "column", lambda d, c: np.sqrt(abs(d[x])), approx=True)
    if which == "log1p-abs":
        return Op(f"np.log1p(abs(df[{x!r}]))", "column", lambda d, c: np.log1p(abs(d[x])), approx=True)
    if which == "maximum":
        return Op(f"np.maximum(df[{x!r}], df[{y!r}])", "column", lambda d, c: np.maximum(d[x], d[y]))
    if which == "exp-clip":
        return Op(f"np.exp(df[{x!r}].clip(-3, 3))", "column", lambda d, c: np.exp(d[x].clip(-3, 3)), approx=True)
    return Op(f"np.isfinite(df[{x!r}])", "column", lambda d, c: np.isfinite(d[x]))


def _mutated(fn):
    """An in-place statement run on a copy; the copy is the result."""

    def run_on_copy(d, c):
        d = d.copy()
        fn(d)
        return d

    return run_on_copy


def op_mutate(rng, df):
    cols = _cols(df, "num")
    x, y = _pick(rng, cols), _pick(rng, cols)
    if x is None:
        return None
    v = py_scalar(_scalar_for(rng, df, x))
    which = int(rng.integers(0, 5))
    if which == 0:

        def f(d):
            d.loc[d[x] > v, y] = 0

        return Op(f"df.loc[df[{x!r}] > {v!r}, {y!r}] = 0", "frame", _mutated(f))
    if which == 1:

        def f(d):
            d["new"] = d[x] * 2

        return Op(f"df['new'] = df[{x!r}] * 2", "frame", _mutated(f))
    if which == 2:

        def f(d):
            d[x] = 1

        return Op(f"df[{x!r}] = 1", "frame", _mutated(f))
    if which == 3:

        def f(d):
            d.iloc[0:2, list(d.columns).index(x)] = d[y].iloc[0:2].to_numpy()

        return Op(f"df.iloc[0:2, <{x!r}>] = df[{y!r}].iloc[0:2].to_numpy()", "frame", _mutated(f))
    return Op(f"df.drop(columns=[{x!r}])", "frame", lambda d, c: d.drop(columns=[x]))


def op_join(rng, df):
    if "g" not in _cols(df, "num"):
        return None
    which = int(rng.integers(0, 3))
    if which == 0:
        return Op(
            "df.join(LOOKUP.set_index('g'), on='g')", "frame", lambda d, c: d.join(c["lookup"].set_index("g"), on="g")
        )
    if which == 1:
        return Op(
            "pd.merge(LOOKUP, df, left_on='g', right_on='g', how='inner')",
            "frame",
            lambda d, c: pd.merge(c["lookup"], d, left_on="g", right_on="g", how="inner"),
        )
    return Op("pd.concat([df, LOOKUP])", "frame", lambda d, c: pd.concat([d, c["lookup"]]))


def op_frame_methods(rng, df):
    num = _cols(df, "num")
    which = _pick(
        rng,
        [
            "sum",
            "mean",
            "isna",
            "T",
            "nunique",
            "duplicated",
            "rank",
            "diff",
            "abs",
            "where",
            "describe",
            "groupby2",
            "apply-rows",
            "astype-dict",
            "ffill",
            "combine_first",
            "cumsum",
        ],
    )
    if which == "sum":
        return Op("df.sum(numeric_only=True)", "observe", lambda d, c: d.sum(numeric_only=True))
    if which == "mean":
        return Op("df.mean(numeric_only=True)", "observe", lambda d, c: d.mean(numeric_only=True), approx=True)
    if which == "isna":
        return _method_op("df", lambda d: d, which, "frame")
    if which == "T":
        return Op("df.T", "observe", lambda d, c: d.T)
    if which in ("nunique", "duplicated"):
        return _method_op("df", lambda d: d, which, "observe")
    if which == "combine_first":
        return Op("df.iloc[::2].combine_first(df)", "frame", lambda d, c: d.iloc[::2].combine_first(d))
    if which == "ffill":
        return _method_op("df", lambda d: d, which, "frame")
    if not num:
        return None
    if which in ("rank", "diff", "cumsum", "abs"):
        return _method_op(f"df[{num!r}]", lambda d: d[num], which, "frame")
    if which == "where":
        return Op(f"df[{num!r}].where(df[{num!r}] > 0, -1)", "frame", lambda d, c: d[num].where(d[num] > 0, -1))
    if which == "describe":
        return Op(f"df[{num!r}].describe()", "observe", lambda d, c: d[num].describe(), approx=True)
    if which == "apply-rows":
        return Op(
            f"df[{num!r}].apply(lambda r: r.sum(), axis=1)",
            "observe",
            lambda d, c: d[num].apply(lambda r: r.sum(), axis=1),
            approx=True,
        )
    if which == "astype-dict":
        x = num[0]
        return Op(f"df.astype({{{x!r}: 'float64'}})", "frame", lambda d, c: d.astype({x: "float64"}))
    keys = [k for k in _cols(df, "num", "bool", "str") if str(df[k].dtype) != "float64"][:2]
    vals = [v for v in num if v not in keys]
    if len(keys) < 2 or not vals:
        return None
    return Op(f"df.groupby({keys!r})[{vals!r}].sum()", "frame", lambda d, c: d.groupby(keys)[vals].sum())


def op_series_methods(rng, df):
    x = _pick(rng, _cols(df, "num", "str", "cat", "bool", "dt"))
    if x is None:
        return None
    which = _pick(
        rng,
        [
            "unique",
            "to_numpy",
            "tolist",
            "isin",
            "between",
            "duplicated",
            "idxmax",
            "any",
            "cut",
            "get_dummies",
            "scalar-label",
            "row",
            "round",
            "pct_change",
            "iat",
        ],
    )
    if which in ("unique", "to_numpy", "tolist"):
        return _method_op(f"df[{x!r}]", lambda d: d[x], which, "observe")
    if which == "isin":
        vals = [py_scalar(v) for v in df[x].dropna().unique()[:2]]
        return Op(f"df[{x!r}].isin({vals!r})", "column", lambda d, c: d[x].isin(vals))
    if which == "duplicated":
        return _method_op(f"df[{x!r}]", lambda d: d[x], which, "column")
    if which == "scalar-label":
        if len(df) == 0 or df.index.has_duplicates:
            return None
        label = df.index[int(rng.integers(0, len(df)))]
        return Op(f"df.loc[{label!r}, {x!r}]", "observe", lambda d, c: d.loc[label, x])
    if which == "iat":
        if len(df) == 0:
            return None
        i = int(rng.integers(0, len(df)))
        return Op(f"df[{x!r}].iat[{i}]", "observe", lambda d, c: d[x].iat[i])
    if which == "row":
        if len(df) == 0:
            return None
        i = int(rng.integers(0, len(df)))
        return Op(f"df.iloc[{i}]", "observe", lambda d, c: d.iloc[i])
    if str(df[x].dtype) not in NUMERIC:
        return None
    if which == "between":
        return Op(f"df[{x!r}].between(-1, 1)", "column", lambda d, c: d[x].between(-1, 1))
    if which == "idxmax":
        return _method_op(f"df[{x!r}]", lambda d: d[x], which, "observe")
    if which == "any":
        return Op(f"(df[{x!r}] > 0).any()", "observe", lambda d, c: (d[x] > 0).any())
    if which == "cut":
        return Op(f"pd.cut(df[{x!r}], [-10, 0, 10])", "column", lambda d, c: pd.cut(d[x], [-10, 0, 10]))
    if which == "get_dummies":
        return Op(f"pd.get_dummies(df[{x!r}])", "observe", lambda d, c: pd.get_dummies(d[x]), stays_tracked=False)
    if which == "round":
        return Op(f"df[{x!r}].round(1)", "column", lambda d, c: d[x].round(1))
    return _method_op(f"df[{x!r}]", lambda d: d[x], "pct_change", "column", approx=True)


def op_more(rng, df):
    num = _cols(df, "num")
    cols = _cols(df, "any")
    x = _pick(rng, num)
    key = _pick(rng, [k for k in _cols(df, "num", "bool", "str") if str(df[k].dtype) != "float64" and k != x])
    which = _pick(
        rng,
        [
            "gb-transform",
            "gb-cumsum",
            "gb-size",
            "gb-apply",
            "pivot",
            "melt",
            "axis-sub",
            "iloc-col",
            "loc-mask-cols",
            "series-setitem",
            "str-contains",
            "dt-floor",
            "rolling",
            "assign-callable",
            "round",
            "sum-axis1",
            "compare-frame",
        ],
    )
    if which == "iloc-col" and cols:
        k = int(rng.integers(0, len(df.columns)))
        return Op(f"df.iloc[:, {k}]", "observe", lambda d, c: d.iloc[:, k])
    if which == "loc-mask-cols" and x is not None and cols:
        keep = cols[:2]
        return Op(f"df.loc[df[{x!r}] > 0, {keep!r}]", "frame", lambda d, c: d.loc[d[x] > 0, keep])
    if which == "str-contains":
        y = _pick(rng, _cols(df, "str"))
        if y is None:
            return None
        return Op(f"df[{y!r}].str.contains('z', na=False)", "column", lambda d, c: d[y].str.contains("z", na=False))
    if which == "dt-floor":
        y = _pick(rng, _cols(df, "dt"))
        if y is None:
            return None
        return Op(f"df[{y!r}].dt.floor('D')", "column", lambda d, c: d[y].dt.floor("D"))
    if x is None:
        return None
    if which == "series-setitem":

        def f(d):
            s = d[x].copy()
            s[s > 0] = 0
            d[x] = s

        return Op(f"s = df[{x!r}].copy(); s[s > 0] = 0; df[{x!r}] = s", "frame", _mutated(f))
    if which == "axis-sub":
        return Op(f"df[{num!r}].sub(df[{x!r}], axis=0)", "frame", lambda d, c: d[num].sub(d[x], axis=0))
    if which == "rolling":
        return Op(
            f"df[{num!r}].rolling(2, min_periods=1).mean()",
            "frame",
            lambda d, c: d[num].rolling(2, min_periods=1).mean(),
            approx=True,
        )
    if which == "assign-callable":
        return Op(f"df.assign(z=lambda t: t[{x!r}] * 2)", "frame", lambda d, c: d.assign(z=lambda t: t[x] * 2))
    if which == "round":
        return Op(f"df[{num!r}].round(1)", "frame", lambda d, c: d[num].round(1))
    if which == "sum-axis1":
        return Op(f"df[{num!r}].sum(axis=1)", "column", lambda d, c: d[num].sum(axis=1), approx=True)
    if which == "compare-frame":
        return Op(f"df[{num!r}] > 0", "frame", lambda d, c: d[num] > 0)
    if which == "melt":
        return Op(f"df.melt(value_vars=[{x!r}])", "frame", lambda d, c: d.melt(value_vars=[x]))
    if key is None:
        return None
    if which == "gb-transform":
        return Op(
            f"df.groupby({key!r})[{x!r}].transform('sum')", "column", lambda d, c: d.groupby(key)[x].transform("sum")
        )
    if which == "gb-cumsum":
        return Op(f"df.groupby({key!r})[{x!r}].cumsum()", "column", lambda d, c: d.groupby(key)[x].cumsum())
    if which == "gb-size":
        return Op(f"df.groupby({key!r}).size()", "observe", lambda d, c: d.groupby(key).size())
    if which == "gb-apply":
        return Op(
            f"df.groupby({key!r})[{x!r}].apply(lambda s: s.max() - s.min())",
            "observe",
            lambda d, c: d.groupby(key)[x].apply(lambda s: s.max() - s.min()),
        )
    return Op(
        f"df.pivot_table(index={key!r}, values={x!r}, aggfunc='sum')",
        "frame",
        lambda d, c: d.pivot_table(index=key, values=x, aggfunc="sum"),
    )


OPERATIONS = {
    "binop": op_binop,
    "aligned_binop": op_aligned_binop,
    "scalar": op_scalar,
    "datetime": op_datetime,
    "compare": op_compare,
    "unary": op_unary,
    "logical": op_logical,
    "filter": op_filter,
    "bool_filter": op_bool_filter,
    "series_filter": op_series_filter,
    "iloc": op_iloc,
    "loc": op_loc_labels,
    "sort_values": op_sort_values,
    "sort_index": op_sort_index,
    "dropna": op_dropna,
    "fillna": op_fillna,
    "clip": op_clip,
    "map": op_map,
    "replace": op_replace,
    "head_tail": op_head_tail,
    "reset_index": op_reset_index,
    "set_index": op_set_index,
    "groupby": op_groupby,
    "merge": op_merge,
    "concat": op_concat,
    "astype": op_astype,
    "query": op_query,
    "drop_duplicates": op_drop_duplicates,
    "nlargest": op_nlargest,
    "select": op_select,
    "rename": op_rename,
    "where": op_where,
    "window": op_window,
    "str": op_str,
    "reduce": op_reduce,
    "value_counts": op_value_counts,
    "reindex": op_reindex,
    "frame_arith": op_frame_arith,
    "flex": op_flex,
    "ufunc": op_ufunc,
    "mutate": op_mutate,
    "join": op_join,
    "frame_methods": op_frame_methods,
    "series_methods": op_series_methods,
    "more": op_more,
}


def draw_op(rng: np.random.Generator, df: pd.DataFrame) -> Op:
    names = list(OPERATIONS)
    for _ in range(50):
        op = OPERATIONS[names[int(rng.integers(0, len(names)))]](rng, df)
        if op is not None:
            return op
    return Op("df.copy()", "frame", lambda d, c: d.copy())


# --------------------------------------------------------------------------- running


@dataclasses.dataclass
class Outcome:
    value: Any = None
    error: Optional[BaseException] = None
    warnings: frozenset = frozenset()


def run(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Outcome:
    """Run one step, ``fn(*args, **kwargs)``, recording (not raising) pandas'
    warnings so both flavours can be compared on them too. The step's inputs
    are passed, not closed over: a step made in a loop runs on that
    iteration's values."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = fn(*args, **kwargs)
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            return Outcome(error=exc, warnings=_warning_set(caught))
    return Outcome(value=value, warnings=_warning_set(caught))


# pandas names the receiver's class in some messages ("Series.replace without ...")
_CLASS_NAMES = (
    ("DAGTrackedDataFrame", "DataFrame"),
    ("DAGTrackedSeries", "Series"),
    ("TrackedDataFrame", "DataFrame"),
    ("TrackedSeries", "Series"),
)


def _warning_set(caught) -> frozenset:
    out = set()
    for w in caught:
        text = str(w.message)
        for tracked, base in _CLASS_NAMES:
            text = text.replace(tracked, base)
        out.add((w.category.__name__, text))
    return frozenset(out)
