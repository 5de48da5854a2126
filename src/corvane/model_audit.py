"""What the model sees: each model input, where it came from, what it predicts, what it weighs.

``model_view(pipeline, X, sensitive=...)`` looks at the inputs of a fitted
scikit-learn ``Pipeline``'s final estimator (the outputs of ``pipeline[:-1]``
traced through with ``trace_features``) and puts two different answers side by
side, one row per model input:

- **derived from** (provenance): the protected source columns the input's
  values were computed from. This is exact, read from the fingerprints.
- **proxy strength** (statistics): how well the input alone predicts each
  protected attribute, whether or not it was computed from it (a postcode that
  predicts race). Measured with scikit-learn on a bounded random sample.

and the model's **weight** for each input (``|coef_|`` times the input's
standard deviation, ``feature_importances_``, or permutation importance),
saying which kind it is.
"""

from __future__ import annotations

import html
import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
import sklearn

from corvane import _html
from corvane._groups import json_scalar as _clean

__all__ = [
    "ModelView",
    "model_view",
    "model_inputs",
    "model_view_html",
    "model_view_rows",
    "PROXY_SAMPLE_ROWS",
    "PROXY_SEED",
    "STRONG_PROXY",
    "DISCRETE_MAX_VALUES",
    "PERMUTATION_ROWS",
    "PERMUTATION_REPEATS",
    "WEIGHT_KINDS",
    "PROXY_MEASURES",
]

PROXY_SAMPLE_ROWS = 20_000
"""Rows drawn (without replacement) to measure proxy strengths; all rows when there are fewer."""
PROXY_SEED = 0
"""The default seed of that draw, so a report is reproducible."""
STRONG_PROXY = 0.3
"""The proxy strength from which an input is called a predictor of a protected attribute."""
DISCRETE_MAX_VALUES = 20
"""An input with at most this many distinct values (in the sample) is treated as categorical."""
PERMUTATION_ROWS = 2_000
"""Rows drawn for permutation importance (it refits nothing but predicts repeats x inputs times)."""
PERMUTATION_REPEATS = 5
"""Shuffles per input for permutation importance."""

WEIGHT_KINDS = {
    "coef": "|coef_| x the input's standard deviation (the coefficient on a standardised input)",
    "feature_importances": "the model's feature_importances_",
    "permutation": "permutation importance (mean drop of the model's score when the input is shuffled)",
}
PROXY_MEASURES = {
    "nmi": "normalised mutual information between the input and the attribute's groups",
    "auc": "|2 AUC - 1| of the input as a one-feature score of each group against the rest (largest over groups)",
}

_ROW_KEYS = [
    "input",
    "derived_from",
    "proxy_strength",
    "proxy_max",
    "proxy_attribute",
    "proxy_measure",
    "weight",
    "finding",
]


def is_pipeline(obj: Any) -> bool:
    """Whether `obj` is a scikit-learn Pipeline (False without scikit-learn)."""
    try:
        from sklearn.pipeline import Pipeline
    except ImportError:  # pragma: no cover - scikit-learn is what this module is about
        return False
    return isinstance(obj, Pipeline)


def _require_tracked(X: Any, who: str) -> None:
    if not hasattr(X, "_col_prov") or not hasattr(X, "_tracker"):
        raise TypeError(
            f"{who} needs X as a tracked frame (wrap_dataframe / wrap_dataframe_dag), got {type(X).__name__}"
        )


def model_inputs(model: Any, X: Any) -> tuple[Any, Any]:
    """(the final estimator, the tracked frame of what it sees) for a fitted model and a tracked X.

    A ``Pipeline`` gives ``(pipeline[-1], trace_features(pipeline[:-1], X))``
    (X itself for a one-step pipeline); any other fitted estimator is taken to
    see X as it is. scikit-learn's ``NotFittedError`` for an unfitted model,
    TypeError naming ``wrap_dataframe`` for an untracked X.
    """
    from sklearn.utils.validation import check_is_fitted

    _require_tracked(X, "the model's view")
    if is_pipeline(model):
        final = model.steps[-1][1]
        check_is_fitted(final)
        if len(model.steps) == 1:
            return final, X
        import corvane

        return final, corvane.trace_features(model[:-1], X)
    check_is_fitted(model)
    return model, X


# ---- the pieces -------------------------------------------------------------------------


def _as_float(values: Any) -> np.ndarray:
    """A float copy of a column (sparse columns densified); all-NaN when it is not numeric."""
    try:
        out = np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        return np.full(len(values), np.nan)
    return out


def _column(frame: Any, name: Any) -> pd.Series:
    # A plain view of the column's values: the statistics below need no provenance.
    return pd.DataFrame(frame, copy=False)[name]


def _weights(model: Any, frame: Any, y: Any, seed: int) -> tuple[np.ndarray, str]:
    columns = list(frame.columns)
    p = len(columns)
    coef = _attribute(model, "coef_")
    if coef is not None:
        c = np.abs(np.atleast_2d(np.asarray(coef, dtype=float)))
        if c.shape[-1] == p:
            std = np.array([_std(_as_float(_column(frame, name))) for name in columns])
            return c.max(axis=0) * std, "coef"
    importances = _attribute(model, "feature_importances_")
    if importances is not None and np.ndim(importances) == 1 and len(importances) == p:
        return np.asarray(importances, dtype=float), "feature_importances"
    return _permutation(model, frame, y, seed), "permutation"


def _std(values: np.ndarray) -> float:
    # nanstd copies the column twice; most model inputs have no NaN at all.
    missing = np.isnan(values)
    if not missing.any():
        return float(values.std())
    return float(values[~missing].std()) if not missing.all() else math.nan


def _attribute(model: Any, name: str) -> Any:
    # Some estimators compute these on access and raise when they do not apply
    # (an SVC's coef_ with a non-linear kernel).
    try:
        return getattr(model, name, None)
    except (AttributeError, ValueError, NotImplementedError):
        return None


def _model_matrix(model: Any, frame: Any, rows: np.ndarray) -> Any:
    """The rows as the model was fitted on them: named columns only if it was fitted with names."""
    plain = pd.DataFrame(frame, copy=False).iloc[rows]
    plain = pd.DataFrame({c: plain[c].to_numpy() for c in plain.columns}, index=plain.index)
    if hasattr(model, "feature_names_in_"):
        return plain
    return plain.to_numpy()


def _permutation(model: Any, frame: Any, y: Any, seed: int) -> np.ndarray:
    from sklearn.inspection import permutation_importance

    n = len(frame)
    rows = _sample(n, PERMUTATION_ROWS, seed)
    matrix = _model_matrix(model, frame, rows)
    if y is None:
        # Without labels, the drop is measured against the model's own
        # predictions: how much the model's answer depends on the input.
        target = np.asarray(model.predict(matrix))
    else:
        target = np.asarray(y)[rows]
    result = permutation_importance(model, matrix, target, n_repeats=PERMUTATION_REPEATS, random_state=seed)
    return np.asarray(result.importances_mean, dtype=float)


def _sample(n: int, size: int, seed: int) -> np.ndarray:
    if n <= size:
        return np.arange(n)
    return np.sort(np.random.default_rng(seed).choice(n, size=size, replace=False))


def _attribute_groups(sensitive: Any, X: Any) -> dict[str, np.ndarray]:
    """{attribute: its values, one per row of X} from what the caller named."""
    if sensitive is None:
        tracker = X._tracker
        marked = {column for (_table, column) in getattr(tracker, "_protected_columns", ())}
        names = [c for c in X.columns if str(c) in marked]
        return {str(c): np.asarray(_column(X, c)) for c in names}
    if isinstance(sensitive, str):
        sensitive = [sensitive]
    if isinstance(sensitive, pd.Series):
        attrs = {str(sensitive.name or "protected"): np.asarray(sensitive)}
    elif isinstance(sensitive, pd.DataFrame):
        attrs = {str(c): np.asarray(_column(sensitive, c)) for c in sensitive.columns}
    elif isinstance(sensitive, Mapping):
        attrs = {str(k): np.asarray(v) for k, v in sensitive.items()}
    elif isinstance(sensitive, Iterable):
        names = list(sensitive)
        missing = [c for c in names if c not in X.columns]
        if missing:
            raise KeyError(f"sensitive columns not in X: {missing}")
        attrs = {str(c): np.asarray(_column(X, c)) for c in names}
    else:
        raise TypeError(
            "sensitive must be a DataFrame, a Series, a mapping of name to values or column names of X, "
            f"got {type(sensitive).__name__}"
        )
    for name, values in attrs.items():
        if len(values) != len(X):
            raise ValueError(f"protected attribute {name!r} has {len(values)} rows, X has {len(X)}")
    return attrs


def _codes(values: np.ndarray) -> np.ndarray:
    """Integer codes of a discrete column (missing is a value of its own): sorting text is what costs."""
    return pd.factorize(values, use_na_sentinel=False)[0]


def _entropy(counts: np.ndarray) -> float:
    p = counts[counts > 0] / counts.sum()
    return float(-(p * np.log(p)).sum())


def _nmi(x: np.ndarray, groups: np.ndarray, n_groups: int) -> float:
    """scikit-learn's normalised mutual information (arithmetic mean), from one contingency table.

    ``mutual_info_score`` takes the table as it is; counting it once with
    bincount spares the sorting each label-based call would do again.
    """
    from sklearn.metrics import mutual_info_score

    table = np.bincount(x * n_groups + groups, minlength=(int(x.max()) + 1) * n_groups).reshape(-1, n_groups)
    table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
    if table.shape[0] == 1:
        return 0.0
    mi = float(mutual_info_score(None, None, contingency=table))
    normaliser = max((_entropy(table.sum(axis=1)) + _entropy(table.sum(axis=0))) / 2.0, np.finfo(float).eps)
    return mi / normaliser


def _strength(x: np.ndarray, groups: np.ndarray, n_groups: int, measure: str) -> float | None:
    """How well ``x`` alone tells the groups (codes, -1 missing) apart: 0 nothing, 1 fully."""
    from sklearn.metrics import roc_auc_score

    keep = groups >= 0
    if measure == "auc":
        keep &= ~np.isnan(x)
    x, groups = x[keep], groups[keep]
    present = np.flatnonzero(np.bincount(groups, minlength=n_groups))
    if len(present) < 2:
        return None
    if measure == "nmi":
        return _nmi(x, groups, n_groups)
    if np.all(x == x[0]):
        return 0.0
    best = 0.0
    # Two groups: one score says it all; more: the group the input singles out best.
    for label in present if len(present) > 2 else present[:1]:
        best = max(best, abs(2.0 * float(roc_auc_score(groups == label, x)) - 1.0))
    return best


def _proxy_strengths(
    frame: Any, attributes: Mapping[str, np.ndarray], rows: np.ndarray
) -> tuple[list[dict[str, float | None]], list[str]]:
    from corvane._groups import group_labels as _groups

    grouped = {}
    for name, values in attributes.items():
        sample = values[rows]
        groups = _groups(pd.Series(sample, name=name)).to_numpy(dtype=object)
        codes = pd.factorize(groups)[0]
        codes[pd.isna(sample)] = -1
        grouped[name] = (codes, int(codes.max()) + 1)
    plain = pd.DataFrame(frame, copy=False)
    strengths, measures = [], []
    # The sample's values are finite or masked above, and the arguments are
    # ours: scikit-learn's checks would cost more than the measures themselves.
    with sklearn.config_context(assume_finite=True, skip_parameter_validation=True):
        for name in frame.columns:
            strength, measure = _input_strengths(plain[name], grouped, rows)
            strengths.append(strength)
            measures.append(measure)
    return strengths, measures


def _input_strengths(
    column: pd.Series, grouped: Mapping[str, tuple[np.ndarray, int]], rows: np.ndarray
) -> tuple[dict[str, float | None], str]:
    # A sparse column's to_numpy is its dense values.
    values = column.to_numpy()[rows]
    numeric = values.dtype.kind in "biuf"
    x = values.astype(float) if numeric else values
    discrete = not numeric or len(np.unique(x[~np.isnan(x)])) <= DISCRETE_MAX_VALUES
    measure = "nmi" if discrete else "auc"
    if discrete:
        x = _codes(x)
    return {attr: _strength(x, codes, k, measure) for attr, (codes, k) in grouped.items()}, measure


# ---- the view -------------------------------------------------------------------------------


def _attribute_of(source: str) -> str:
    # "applicants.age" -> "age": provenance names a table's column, the groups name the column.
    return source.rsplit(".", 1)[-1]


def _finding(derived: Sequence[str], strengths: Mapping[str, float | None], threshold: float) -> str:
    parts = []
    derived_attrs = sorted({_attribute_of(s) for s in derived})
    if derived_attrs:
        parts.append("derived from " + ", ".join(derived_attrs))
    predicted = [a for a, s in strengths.items() if s is not None and s >= threshold and a not in derived_attrs]
    if predicted:
        parts.append("predicts " + ", ".join(predicted) + " without deriving from it")
    return "; ".join(parts)


class ModelView:
    """What a model sees: one row per model input.

    Each row: ``input`` (the column the model receives), ``derived_from`` (the
    protected "table.column" sources its values were computed from, read from
    provenance), ``proxy_strength`` ({attribute: strength in [0, 1]}, how well
    the input alone predicts the attribute, measured on a sample),
    ``proxy_max`` and ``proxy_attribute`` (the largest and which),
    ``proxy_measure`` ("nmi" or "auc", see ``PROXY_MEASURES``), ``weight`` (the
    model's weight for the input, of the kind ``weight_kind``) and ``finding``
    (a sentence: "derived from age", "predicts race without deriving from it").

    ``sample_rows`` of ``total_rows`` rows (drawn with ``seed``) were used for
    the proxy strengths; ``threshold`` is the strength from which an input is
    said to predict an attribute.
    """

    def __init__(
        self,
        rows: Iterable[Mapping[str, Any]],
        *,
        attributes: Sequence[str] = (),
        weight_kind: str | None = None,
        model: str = "",
        sample_rows: int = 0,
        total_rows: int = 0,
        seed: int = PROXY_SEED,
        threshold: float = STRONG_PROXY,
    ):
        self.rows = [dict(r) for r in rows]
        self.attributes = [str(a) for a in attributes]
        self.weight_kind = weight_kind
        self.model = model
        self.sample_rows = int(sample_rows)
        self.total_rows = int(total_rows)
        self.seed = int(seed)
        self.threshold = float(threshold)

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Any:
        return iter(self.rows)

    @property
    def inputs(self) -> list[str]:
        """The model inputs, in the order the model sees them."""
        return [str(r["input"]) for r in self.rows]

    def derived(self) -> dict[str, list[str]]:
        """{input: protected sources} for the inputs computed from protected columns."""
        return {str(r["input"]): list(r["derived_from"]) for r in self.rows if r["derived_from"]}

    def statistical_proxies(self, threshold: float | None = None) -> dict[str, list[str]]:
        """{input: attributes} it predicts with at least ``threshold`` strength without deriving from them."""
        cut = self.threshold if threshold is None else float(threshold)
        out: dict[str, list[str]] = {}
        for r in self.rows:
            derived = {_attribute_of(s) for s in r["derived_from"]}
            hits = [a for a, s in r["proxy_strength"].items() if s is not None and s >= cut and a not in derived]
            if hits:
                out[str(r["input"])] = hits
        return out

    def to_frame(self) -> pd.DataFrame:
        """One row per input, indexed by input: derived_from, proxy_<attribute> per attribute,
        proxy_max, proxy_attribute, proxy_measure, weight, weight_kind, finding."""
        records = []
        for r in self.rows:
            record: dict[str, Any] = {"input": str(r["input"]), "derived_from": ", ".join(r["derived_from"])}
            for attr in self.attributes:
                value = r["proxy_strength"].get(attr)
                record[f"proxy_{attr}"] = np.nan if value is None else value
            record.update(
                proxy_max=np.nan if r["proxy_max"] is None else r["proxy_max"],
                proxy_attribute=r["proxy_attribute"] or "",
                proxy_measure=r["proxy_measure"],
                weight=np.nan if r["weight"] is None else r["weight"],
                weight_kind=self.weight_kind or "",
                finding=r["finding"],
            )
            records.append(record)
        columns = [
            "input",
            "derived_from",
            *[f"proxy_{a}" for a in self.attributes],
            "proxy_max",
            "proxy_attribute",
            "proxy_measure",
            "weight",
            "weight_kind",
            "finding",
        ]
        return pd.DataFrame(records, columns=columns).set_index("input")

    def to_dict(self) -> dict[str, Any]:
        """A JSON-safe form (NaN as None); ``ModelView.from_dict`` reads it back."""
        rows = []
        for r in self.rows:
            rows.append(
                {
                    "input": str(r["input"]),
                    "derived_from": [str(s) for s in r["derived_from"]],
                    "proxy_strength": {str(a): _clean(v) for a, v in r["proxy_strength"].items()},
                    "proxy_max": _clean(r["proxy_max"]),
                    "proxy_attribute": None if r["proxy_attribute"] is None else str(r["proxy_attribute"]),
                    "proxy_measure": str(r["proxy_measure"]),
                    "weight": _clean(r["weight"]),
                    "finding": str(r["finding"]),
                }
            )
        return {
            "model": self.model,
            "attributes": list(self.attributes),
            "weight_kind": self.weight_kind,
            "weight_meaning": WEIGHT_KINDS.get(self.weight_kind or "", ""),
            "proxy": {
                "sample_rows": self.sample_rows,
                "total_rows": self.total_rows,
                "seed": self.seed,
                "threshold": self.threshold,
                "measures": dict(PROXY_MEASURES),
                "discrete_max_values": DISCRETE_MAX_VALUES,
            },
            "rows": rows,
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> ModelView:
        """The view of a ``to_dict`` document."""
        proxy = data.get("proxy") or {}
        rows = []
        for r in data.get("rows") or []:
            rows.append(
                {
                    "input": r.get("input"),
                    "derived_from": list(r.get("derived_from") or []),
                    "proxy_strength": dict(r.get("proxy_strength") or {}),
                    "proxy_max": r.get("proxy_max"),
                    "proxy_attribute": r.get("proxy_attribute"),
                    "proxy_measure": r.get("proxy_measure", ""),
                    "weight": r.get("weight"),
                    "finding": r.get("finding", ""),
                }
            )
        return cls(
            rows,
            attributes=data.get("attributes") or [],
            weight_kind=data.get("weight_kind"),
            model=str(data.get("model") or ""),
            sample_rows=int(proxy.get("sample_rows") or 0),
            total_rows=int(proxy.get("total_rows") or 0),
            seed=int(proxy.get("seed") or 0),
            threshold=float(proxy.get("threshold", STRONG_PROXY)),
        )

    def describe(self) -> str:
        """The sentence saying how proxy strengths and weights were measured."""
        return _describe(self.to_dict())

    def __repr__(self) -> str:
        return (
            f"<ModelView model={self.model or '?'} inputs={len(self.rows)} derived={list(self.derived())} "
            f"proxies={list(self.statistical_proxies())} weight={self.weight_kind}>"
        )

    def __str__(self) -> str:
        frame = self.to_frame().drop(columns=["weight_kind"])
        text = frame.to_string(float_format="{:.3f}".format)
        return f"{text}\n\n{self.describe()}"

    def _repr_html_(self) -> str:
        return model_view_html(self)


def _whole(value: Any, default: int) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else default


def _describe(data: Mapping[str, Any]) -> str:
    """The sentence saying how a view (a ``to_dict`` document, perhaps a stored one) was measured."""
    proxy = data.get("proxy")
    proxy = proxy if isinstance(proxy, Mapping) else {}
    kind = data.get("weight_kind")
    attrs = data.get("attributes")
    if isinstance(attrs, list) and attrs:
        total, sample = _whole(proxy.get("total_rows"), 0), _whole(proxy.get("sample_rows"), 0)
        drawn = (
            f"a random sample of {sample:,} of {total:,} rows (seed {_whole(proxy.get('seed'), 0)})"
            if sample < total
            else f"all {total:,} rows"
        )
        threshold = proxy.get("threshold")
        threshold = (
            threshold if isinstance(threshold, (int, float)) and not isinstance(threshold, bool) else STRONG_PROXY
        )
        text = (
            f"Proxy strength (0 = no information, 1 = determines the attribute) is measured on {drawn}: "
            f"normalised mutual information for inputs with at most "
            f"{_whole(proxy.get('discrete_max_values'), DISCRETE_MAX_VALUES)} distinct values, |2 AUC - 1| of "
            f"the input as a one-feature score otherwise; from {threshold} on an input is said to predict the "
            "attribute."
        )
    else:
        text = "No protected attribute values were given: proxy strengths were not measured."
    if isinstance(kind, str) and kind in WEIGHT_KINDS:
        text += f" Weight: {WEIGHT_KINDS[kind]}."
    return text


def model_view(
    model: Any,
    X: Any,
    sensitive: Any = None,
    *,
    y: Any = None,
    sample_rows: int = PROXY_SAMPLE_ROWS,
    seed: int = PROXY_SEED,
    threshold: float = STRONG_PROXY,
) -> ModelView:
    """What a fitted model sees: its inputs, their protected sources, proxy strengths and weights.

    Parameters
    ----------
    model:
        A fitted scikit-learn ``Pipeline`` whose final step is the model: its
        inputs are ``trace_features(model[:-1], X)``. Any other fitted
        estimator is taken to see X as it is.
    X:
        A tracked frame (``wrap_dataframe`` / ``wrap_dataframe_dag``) of the
        rows the pipeline is applied to.
    sensitive:
        The protected attribute values of the same rows, for the proxy
        strengths: a DataFrame (one attribute per column), a Series, a
        mapping of name to values, or column names of X. By default the
        columns of X marked protected. Numeric attributes with more than ten
        distinct values are grouped into quartiles, as in ``fairness_report``.
    y:
        True labels of the rows (optional): permutation importance, used when
        the model has neither ``coef_`` nor ``feature_importances_``, then
        measures the drop of the model's score on them; without ``y`` the drop
        of agreement with the model's own predictions.
    sample_rows:
        The proxy strengths are measured on a random sample of this many rows
        (all rows when X has fewer); permutation importance on at most
        ``PERMUTATION_ROWS`` rows.
    seed:
        The seed of both draws.
    threshold:
        The proxy strength from which an input is said to predict an attribute.

    Notes
    -----
    Raises scikit-learn's ``NotFittedError`` for an unfitted model, TypeError
    naming ``wrap_dataframe`` for an untracked X, ValueError when a protected
    attribute or ``y`` has another number of rows than X.
    """
    from corvane._groups import derived_sources

    final, frame = model_inputs(model, X)
    if len(X) == 0:
        raise ValueError("X has no rows")
    if int(sample_rows) < 1:
        raise ValueError(f"sample_rows must be at least 1, got {sample_rows}")
    if y is not None and len(y) != len(X):
        raise ValueError(f"y has {len(y)} rows but X has {len(X)}")
    attributes = _attribute_groups(sensitive, X)
    derived = derived_sources(frame)
    n = len(frame)
    rows = _sample(n, int(sample_rows), int(seed))
    if attributes:
        strengths, measures = _proxy_strengths(frame, attributes, rows)
    else:
        strengths, measures = [{} for _ in frame.columns], ["" for _ in frame.columns]
    weights, kind = _weights(final, frame, y, int(seed))
    out = []
    for j, name in enumerate(frame.columns):
        measured = {a: s for a, s in strengths[j].items() if s is not None}
        top = max(measured, key=lambda a: measured[a]) if measured else None
        sources = derived.get(str(name), [])
        out.append(
            {
                "input": str(name),
                "derived_from": sources,
                "proxy_strength": strengths[j],
                "proxy_max": measured[top] if top is not None else None,
                "proxy_attribute": top,
                "proxy_measure": measures[j],
                "weight": _clean(float(weights[j])),
                "finding": _finding(sources, strengths[j], float(threshold)),
            }
        )
    return ModelView(
        out,
        attributes=list(attributes),
        weight_kind=kind,
        model=type(final).__name__,
        sample_rows=len(rows) if attributes else 0,
        total_rows=n,
        seed=int(seed),
        threshold=float(threshold),
    )


# ---- HTML ------------------------------------------------------------------------------


def model_view_rows(data: Mapping[str, Any]) -> tuple[list[str], list[dict[str, Any]]]:
    """(attributes, rows) of a ``ModelView.to_dict()`` document, as text and numbers only.

    A stored document is read defensively: members of the wrong type are left
    out, so a page never shows a Python repr of what it could not read.
    """
    attrs = data.get("attributes")
    attrs = [str(a) for a in attrs if isinstance(a, str)] if isinstance(attrs, list) else []
    listed = data.get("rows")
    rows = []
    for row in listed if isinstance(listed, list) else []:
        if not isinstance(row, Mapping):
            continue
        strengths = row.get("proxy_strength")
        strengths = strengths if isinstance(strengths, Mapping) else {}
        derived = row.get("derived_from")
        derived = [str(s) for s in derived if isinstance(s, str)] if isinstance(derived, list) else []
        rows.append(
            {
                "input": str(row.get("input", "")),
                "derived_from": derived,
                "proxy_strength": {a: _html.number(strengths.get(a)) for a in attrs},
                "weight": _html.number(row.get("weight")),
                "finding": str(row.get("finding") or ""),
            }
        )
    return attrs, rows


def model_view_html(view: ModelView | Mapping[str, Any]) -> str:
    """What the model sees, as HTML: how it was measured, then one table row per model input."""
    data = view.to_dict() if hasattr(view, "to_dict") else view
    attrs, rows = model_view_rows(data)
    kind = data.get("weight_kind") if isinstance(data.get("weight_kind"), str) else None
    header = [
        "model input",
        "derived from (provenance)",
        *[f"predicts {a}" for a in attrs],
        f"weight ({kind})" if kind in WEIGHT_KINDS else "weight",
        "finding",
    ]
    table = _html.table(
        "model-view",
        header,
        (
            [
                _html.cell(r["input"]),
                _html.cell(r["derived_from"]) if r["derived_from"] else "&ndash;",
                *[_html.cell(r["proxy_strength"][a]) for a in attrs],
                _html.cell(r["weight"], 4),
                _html.cell(r["finding"]),
            ]
            for r in rows
        ),
        ["derived" if r["derived_from"] else ("proxy" if r["finding"] else "") for r in rows],
    )
    return f'<p class="model-view-note">{html.escape(_describe(data))}</p>' + table
