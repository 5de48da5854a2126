"""Provenance across the scikit-learn boundary: what the model sees.

``trace_features(estimator, X)`` runs a fitted transformer (a
``ColumnTransformer``, a ``Pipeline`` of transformers such as ``pipe[:-1]``, or
a single transformer) on a tracked frame and returns its output as a tracked
frame of the same flavour and tracker: the values are exactly
``estimator.transform(X)``, and each output column's fingerprint in a row
combines the fingerprints of the input columns that output is computed from, in
that row. ``feature_sources(estimator, X_columns)`` gives the same mapping by
name without running anything.

The mapping is read from the fitted estimator. Where it cannot be read, every
output is taken as computed from every input (never from nothing), and one
``FeatureMappingWarning`` names the estimator classes that were read that way.
"""

from __future__ import annotations

import warnings
from typing import Any, Iterable, Sequence

import numpy as np
import pandas as pd

__all__ = ["trace_features", "feature_sources", "FeatureMappingWarning"]

# The chain code every transformer output is combined with: what a step
# computes is the estimator's own code, not one of pandas' operators.
_CUSTOM = 15

Sources = tuple[int, ...]


class FeatureMappingWarning(UserWarning):
    """The mapping of an estimator's outputs to its inputs could not be read.

    Every output of the named estimators is then taken as computed from every
    one of their inputs: provenance is kept, precision is lost.
    """


class _Unreadable(Exception):
    """An estimator whose output count could not be found without running it."""


# ---- the mapping ---------------------------------------------------------------------------


def _one_to_one(n_in: int) -> list[Sources]:
    return [(i,) for i in range(n_in)]


def _every(n_in: int, n_out: int) -> list[Sources]:
    every = tuple(range(n_in))
    return [every] * n_out


def _expanding(widths: Sequence[int]) -> list[Sources]:
    """Feature-major expansion: input j gives widths[j] consecutive outputs."""
    out: list[Sources] = []
    for j, w in enumerate(widths):
        out.extend([(j,)] * int(w))
    return out


def _is_ufunc(func: Any) -> bool:
    return isinstance(func, np.ufunc) and func.nin == 1


def _output_count(est: Any) -> int | None:
    try:
        return len(est.get_feature_names_out())
    except Exception:  # an estimator that cannot name its outputs: use a hint instead
        pass
    for attr in ("n_features_out_", "_n_features_out", "n_components_"):
        value = getattr(est, attr, None)
        if isinstance(value, (int, np.integer)):
            return int(value)
    return None


def _known(est: Any, n_in: int) -> list[Sources] | None:
    """The mapping of a leaf estimator whose outputs follow its inputs in a way
    its fitted attributes tell; None when they tell nothing."""
    from sklearn import impute, preprocessing
    from sklearn.feature_selection import SelectorMixin

    if isinstance(est, SelectorMixin):
        return [(int(i),) for i in est.get_support(indices=True)]
    if isinstance(est, preprocessing.PolynomialFeatures):
        powers = np.asarray(est.powers_)
        return [tuple(int(i) for i in np.flatnonzero(row)) for row in powers]
    if isinstance(est, preprocessing.OneHotEncoder):
        widths = getattr(est, "_n_features_outs", None)
        if widths is None:
            return None
        return _expanding(widths)
    if isinstance(est, preprocessing.KBinsDiscretizer):
        if est.encode == "ordinal":
            return _one_to_one(n_in)
        return _expanding(est.n_bins_)
    if isinstance(est, preprocessing.SplineTransformer):
        per_input, rest = divmod(int(est.n_features_out_), max(n_in, 1))
        return _expanding([per_input] * n_in) if rest == 0 else None
    if isinstance(est, preprocessing.TargetEncoder):
        classes = getattr(est, "classes_", None)
        if getattr(est, "target_type_", None) == "multiclass" and classes is not None:
            return _expanding([len(classes)] * n_in)
        return _one_to_one(n_in)
    if isinstance(est, preprocessing.FunctionTransformer):
        if est.func is None or _is_ufunc(est.func) or est.feature_names_out == "one-to-one":
            return _one_to_one(n_in)
        return None
    if isinstance(est, impute.SimpleImputer):
        kept: list[Sources] = _one_to_one(n_in)
        if not est.keep_empty_features:
            # A column with nothing to impute from at fit (its statistic NaN)
            # is dropped; an object column's None statistic is kept.
            stats = list(np.asarray(est.statistics_, dtype=object))
            kept = [(i,) for i, v in enumerate(stats) if not (isinstance(v, (float, np.floating)) and np.isnan(v))]
        if est.add_indicator and est.indicator_ is not None:
            kept += [(int(i),) for i in est.indicator_.features_]
        return kept
    if isinstance(est, impute.MissingIndicator):
        return [(int(i),) for i in est.features_]
    one_to_one = (
        preprocessing.StandardScaler,
        preprocessing.MinMaxScaler,
        preprocessing.MaxAbsScaler,
        preprocessing.RobustScaler,
        preprocessing.QuantileTransformer,
        preprocessing.PowerTransformer,
        preprocessing.Binarizer,
        preprocessing.OrdinalEncoder,
    )
    if isinstance(est, one_to_one):
        return _one_to_one(n_in)
    return None


def _compose(outer: list[Sources], inner: list[Sources]) -> list[Sources]:
    """outer's sources are positions in inner's outputs: follow them through."""
    out: list[Sources] = []
    for sources in outer:
        merged: set[int] = set()
        for k in sources:
            if k >= len(inner):  # a step read wrong: the whole is read conservatively
                raise _Unreadable("a step")
            merged.update(inner[k])
        out.append(tuple(sorted(merged)))
    return out


def _mapping(est: Any, n_in: int, n_out: int | None, unknown: list[str]) -> tuple[list[Sources], list[str]]:
    """Per output: the input positions it is computed from, and the name of the
    step that computed it (the operation of its DAG nodes)."""
    from sklearn.compose import ColumnTransformer
    from sklearn.pipeline import FeatureUnion, Pipeline

    if est is None or (isinstance(est, str) and est == "passthrough"):
        return _one_to_one(n_in), ["passthrough"] * n_in
    if isinstance(est, Pipeline):
        sources, ops = _one_to_one(n_in), ["passthrough"] * n_in
        steps = [s for _, s in est.steps if not (s is None or (isinstance(s, str) and s == "passthrough"))]
        for k, step in enumerate(steps):
            hint = n_out if k == len(steps) - 1 else getattr(steps[k + 1], "n_features_in_", None)
            inner, inner_ops = _mapping(step, len(sources), hint, unknown)
            sources = _compose(inner, sources)
            ops = inner_ops
        return sources, ops
    if isinstance(est, FeatureUnion):
        sources, ops = [], []
        for _, part in est.transformer_list:
            if isinstance(part, str) and part == "drop":
                continue
            s, o = _mapping(part, n_in, None, unknown)
            sources += s
            ops += o
        return sources, ops
    if isinstance(est, ColumnTransformer):
        return _column_transformer(est, n_in, unknown)
    known = _known(est, n_in)
    if known is not None:
        return known, [type(est).__name__] * len(known)
    count = _output_count(est)
    if count is None:
        count = n_out
    if count is None:
        raise _Unreadable(type(est).__name__)
    unknown.append(type(est).__name__)
    return _every(n_in, count), [type(est).__name__] * count


def _column_transformer(ct: Any, n_in: int, unknown: list[str]) -> tuple[list[Sources], list[str]]:
    # Which input positions each fitted transformer read: scikit-learn keeps
    # them resolved (names, masks, callables and the remainder alike).
    inputs = getattr(ct, "_transformer_to_input_indices", None)
    slices = ct.output_indices_
    width = max((s.stop for s in slices.values()), default=0)
    if inputs is None:
        unknown.append(type(ct).__name__)
        return _every(n_in, width), [type(ct).__name__] * width
    sources: list[Sources] = [()] * width
    ops = [""] * width
    for name, trans, _ in ct.transformers_:
        out = slices.get(name)
        if out is None or out.stop == out.start or (isinstance(trans, str) and trans == "drop"):
            continue
        picked = [int(i) for i in inputs[name]]
        count = out.stop - out.start
        inner, inner_ops = _mapping(trans, len(picked), count, unknown)
        if len(inner) != count:
            unknown.append(type(trans).__name__)
            inner, inner_ops = _every(len(picked), count), [type(trans).__name__] * count
        for k in range(count):
            sources[out.start + k] = tuple(picked[i] for i in inner[k])
            ops[out.start + k] = inner_ops[k]
    return sources, ops


def _read_mapping(est: Any, n_in: int, n_out: int | None) -> tuple[list[Sources], list[str], list[str]]:
    """The whole estimator's mapping, falling back to every output from every
    input when it does not add up; the classes read conservatively."""
    unknown: list[str] = []
    try:
        sources, ops = _mapping(est, n_in, n_out, unknown)
    except _Unreadable:
        sources, ops = [], []
        if n_out is None:
            raise
    if n_out is not None and len(sources) != n_out:
        unknown.append(type(est).__name__)
        sources, ops = _every(n_in, n_out), [type(est).__name__] * n_out
    return sources, ops, unknown


def _warn_unknown(unknown: list[str]) -> None:
    if not unknown:
        return
    names = ", ".join(dict.fromkeys(unknown))
    warnings.warn(
        f"corvane cannot read how {names} maps its inputs to its outputs: each of its outputs is "
        "taken as computed from every one of its inputs",
        FeatureMappingWarning,
        stacklevel=3,
    )


def _input_names(est: Any, columns: Sequence[Any]) -> list[Any]:
    names = getattr(est, "feature_names_in_", None)
    if names is not None:
        return list(names)
    return list(columns)


def _output_names(est: Any, n_out: int) -> list[Any] | None:
    try:
        names = list(est.get_feature_names_out())
    except Exception:  # no names to be had: the caller numbers the outputs
        return None
    return names if len(names) == n_out else None


def feature_sources(estimator: Any, X_columns: Iterable[Any]) -> dict[Any, list[Any]]:
    """Which input columns each output of a fitted transformer is computed from.

    Parameters
    ----------
    estimator:
        A fitted scikit-learn transformer, ``ColumnTransformer`` or
        ``Pipeline`` of transformers (for a pipeline ending in a model, pass
        ``pipe[:-1]``).
    X_columns:
        The columns of the frame the estimator is applied to (a frame's
        ``columns``, or the frame itself). An estimator fitted on a frame
        reads its own ``feature_names_in_`` instead.

    Notes
    -----
    Returns a dict from each output name (``get_feature_names_out()``, else
    ``x0``, ``x1``, ...) to the input names it is computed from, in input
    order, read from the fitted estimator without running it. An estimator
    whose mapping cannot be read maps every output to every input, with one
    ``FeatureMappingWarning`` naming its class; a constant output (the bias
    column of ``PolynomialFeatures``) maps to ``[]``. An unfitted estimator
    raises scikit-learn's ``NotFittedError``.
    """
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator)
    columns = list(X_columns.columns if isinstance(X_columns, pd.DataFrame) else X_columns)
    names_in = _input_names(estimator, columns)
    try:
        names_out: list[Any] | None = list(estimator.get_feature_names_out())
    except Exception:  # numbered below once the output count is known
        names_out = None
    try:
        sources, _, unknown = _read_mapping(estimator, len(names_in), None if names_out is None else len(names_out))
    except _Unreadable as exc:
        raise ValueError(
            f"feature_sources cannot tell how many outputs {exc} gives without running it: "
            "use corvane.trace_features(estimator, X), which runs transform"
        ) from None
    _warn_unknown(unknown)
    if names_out is None:
        names_out = [f"x{i}" for i in range(len(sources))]
    return {name: [names_in[i] for i in src] for name, src in zip(names_out, sources)}


# ---- fingerprints and nodes ----------------------------------------------------------------


def _flavour(X: Any) -> tuple[bool, Any]:
    from corvane.utilities.orvex32 import TrackedDataFrame
    from corvane.utilities.orvex32_dag import DAGTrackedDataFrame

    dag = isinstance(X, DAGTrackedDataFrame)
    if not (dag or isinstance(X, TrackedDataFrame)) or getattr(X, "_tracker", None) is None:
        raise TypeError(
            "trace_features needs a tracked frame: wrap it with corvane.wrap_dataframe or "
            f"corvane.wrap_dataframe_dag first, got {type(X).__name__}"
        )
    return dag, X._tracker


def _own_algebra(tracker: Any) -> bool:
    """Whether the tracker's combine and update_chain are our own, so the
    native batch kernels give what the per-row calls would."""
    from corvane._orvex32 import NativeProvenanceTracker
    from corvane.utilities.orvex32 import ProvenanceTracker

    cls = type(tracker)
    for name in ("combine", "update_chain"):
        if getattr(cls, name, None) is not getattr(ProvenanceTracker, name) or name in vars(tracker):
            return False
    return type(getattr(tracker, "_native", None)) is NativeProvenanceTracker


def _one_level_deeper(folded: np.ndarray, columns: list[np.ndarray]) -> np.ndarray:
    """One output of k inputs is one step away from each of them: depth is
    the deepest input's plus one (saturating), where a left fold of k
    combines would count k - 1 steps and understate the output's risk."""
    from corvane.utilities.orvex32 import DEPTH_SHIFT, MAX_DEPTH

    shift = np.uint32(DEPTH_SHIFT)
    bits = np.uint32(MAX_DEPTH << DEPTH_SHIFT)
    deepest = columns[0] & bits
    for col in columns[1:]:
        np.maximum(deepest, col & bits, out=deepest)
    depth = np.minimum((deepest >> shift) + np.uint32(1), np.uint32(MAX_DEPTH)).astype(np.uint32)
    out = (folded & ~bits) | (depth << shift)
    return np.where(folded == 0, folded, out).astype(np.uint32, copy=False)


def _combined(tracker: Any, fast: bool, columns: list[np.ndarray], n: int) -> np.ndarray:
    """Per row: the left fold of combine over the columns (pairs united,
    entity XOR, taint OR), one level deeper than the deepest input; one
    column: its chain advanced."""
    if not columns:
        return np.zeros(n, np.uint32)
    if len(columns) > 2:
        return _one_level_deeper(_folded(tracker, fast, columns, n), columns)
    return _folded(tracker, fast, columns, n)


def _folded(tracker: Any, fast: bool, columns: list[np.ndarray], n: int) -> np.ndarray:
    if fast:
        from corvane._orvex32 import combine_batch, update_chain_batch

        native = tracker._native
        if len(columns) == 1:
            return np.asarray(update_chain_batch(native, columns[0], _CUSTOM), dtype=np.uint32)
        acc = np.asarray(combine_batch(native, columns[0], columns[1], _CUSTOM), dtype=np.uint32)
        for col in columns[2:]:
            acc = np.asarray(combine_batch(native, acc, col, _CUSTOM), dtype=np.uint32)
        return acc
    if len(columns) == 1:
        chain = tracker.update_chain
        return np.fromiter((chain(int(v), _CUSTOM) for v in columns[0]), np.uint32, n)
    combine = tracker.combine
    out = np.empty(n, np.uint32)
    for i in range(n):
        acc = combine(int(columns[0][i]), int(columns[1][i]), _CUSTOM)
        for col in columns[2:]:
            acc = combine(acc, int(col[i]), _CUSTOM)
        out[i] = acc
    return out


def _log_nodes(tracker: Any, op: str, node_columns: list[np.ndarray], fps: np.ndarray, n: int) -> np.ndarray:
    """One node per row of an output column, its inputs the row's nodes of
    the input columns (in input order); -1 for a row none of them has a node
    for. A tracker that overrides ``log_aggregate`` gets one call per row."""
    if not node_columns or n == 0:
        return np.full(n, -1, np.int64)
    as_run = getattr(tracker, "_log_rows", None)
    if as_run is not None:
        ids = as_run(op, node_columns, fps)
        if ids is not None:
            return np.asarray(ids, dtype=np.int64)
    # Row by row: a row without a node in some input column keeps the others.
    ids = np.concatenate(node_columns).astype(np.int64, copy=False)
    rows = np.tile(np.arange(n, dtype=np.int64), len(node_columns))
    held = ids >= 0
    if not held.all():
        ids, rows = ids[held], rows[held]
    return np.asarray(tracker._log_group_aggregates(op, ids, rows, n, fps), dtype=np.int64)


def _values_frame(result: Any, index: pd.Index, names: list[Any]) -> pd.DataFrame:
    import scipy.sparse as sp

    if sp.issparse(result):
        # Kept sparse for the values, as transform gave them; pandas' sparse
        # columns hold them with the same fill value.
        return pd.DataFrame.sparse.from_spmatrix(result, index=index, columns=names)  # type: ignore[attr-defined]
    if isinstance(result, pd.DataFrame):
        frame = pd.DataFrame(result, copy=False).set_axis(names, axis=1)
        return frame.set_axis(index, axis=0)
    values = np.asarray(result)
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    # transform made this array for us alone: the frame can hold it as it is.
    # An object array stays object (pandas would infer strings from it).
    dtype = object if values.dtype == object else None
    return pd.DataFrame(values, index=index, columns=names, dtype=dtype, copy=False)


def trace_features(estimator: Any, X: Any) -> Any:
    """What the model sees, with its provenance: ``estimator.transform(X)`` as a tracked frame.

    Parameters
    ----------
    estimator:
        A fitted scikit-learn transformer, ``ColumnTransformer`` or
        ``Pipeline`` of transformers; for a pipeline ending in a model pass
        ``pipe[:-1]``.
    X:
        A tracked frame (``wrap_dataframe`` or ``wrap_dataframe_dag``).

    Notes
    -----
    Returns a frame of X's flavour and tracker whose values are exactly
    ``estimator.transform(X)`` (a sparse result stays sparse, as pandas'
    sparse columns), named by ``get_feature_names_out()`` (``x0``, ``x1``,
    ... when the estimator has no names), on X's index. Each output column's
    fingerprint in a row combines the fingerprints of the input columns it is
    computed from (``feature_sources``) in that row: pairs united, taint OR,
    depth + 1; one input's fingerprint has its chain advanced. In DAG mode
    each output value has a node named after the transformer that computed
    it, whose inputs are that row's nodes of the source columns.

    A plain frame, or an estimator without ``transform`` (a whole pipeline
    ending in a model), raises ``TypeError``; an unfitted estimator or an X that
    lacks a column the estimator needs raises scikit-learn's own error. An
    estimator whose mapping cannot be read is taken as computing every output
    from every input, with one ``FeatureMappingWarning`` naming its class.
    """
    dag, tracker = _flavour(X)
    if not hasattr(estimator, "transform"):
        raise TypeError(
            f"trace_features needs a transformer; {type(estimator).__name__} has no transform "
            "(for a pipeline that ends in a model, pass pipe[:-1])"
        )
    plain = pd.DataFrame(X, copy=False)
    result = estimator.transform(plain)
    n = len(plain)
    n_out = int(result.shape[1]) if getattr(result, "ndim", 2) == 2 else 1
    names_in = _input_names(estimator, list(plain.columns))
    # The estimator's own names even where its result is a frame of its own
    # making: feature_sources, which runs nothing, names the outputs the same.
    names_out = _output_names(estimator, n_out)
    if names_out is None:
        names_out = [f"x{i}" for i in range(n_out)]
    sources, ops, unknown = _read_mapping(estimator, len(names_in), n_out)
    _warn_unknown(unknown)

    col_prov = getattr(X, "_col_prov", None) or {}
    col_nodes = (getattr(X, "_col_nodes", None) or {}) if dag else {}
    zeros = np.zeros(n, np.uint32)
    no_nodes = np.full(n, -1, np.int64)

    def prov_of(i: int) -> np.ndarray:
        arr = col_prov.get(names_in[i])
        return zeros if arr is None or len(arr) != n else np.ascontiguousarray(arr, dtype=np.uint32)

    def nodes_of(i: int) -> np.ndarray:
        arr = col_nodes.get(names_in[i])
        return no_nodes if arr is None or len(arr) != n else np.asarray(arr, dtype=np.int64)

    fast = _own_algebra(tracker)
    by_sources: dict[Sources, np.ndarray] = {}
    out_prov: dict[Any, np.ndarray] = {}
    out_nodes: dict[Any, np.ndarray] = {}
    for name, src, op in zip(names_out, sources, ops):
        fps = by_sources.get(src)
        if fps is None:
            fps = by_sources[src] = _combined(tracker, fast, [prov_of(i) for i in src], n)
        out_prov[name] = fps.copy()
        if dag:
            out_nodes[name] = _log_nodes(tracker, op or "transform", [nodes_of(i) for i in src], fps, n)

    values = _values_frame(result, plain.index, names_out)
    if dag:
        from corvane.utilities.orvex32_dag import DAGTrackedDataFrame

        return DAGTrackedDataFrame(values, _tracker=tracker, _col_prov=out_prov, _col_nodes=out_nodes)
    from corvane.utilities.orvex32 import TrackedDataFrame

    return TrackedDataFrame(values, _tracker=tracker, _col_prov=out_prov)
