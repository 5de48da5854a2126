"""Group fairness of a model's predictions, by protected attribute.

Built on fairlearn's ``MetricFrame`` (install the extra: ``pip install
"corvane[fairness]"``). For every protected attribute the report holds, per
group, the number of rows, the selection rate (share predicted favourable),
the true and false positive rates and the accuracy; and per attribute the
demographic-parity difference, the disparate-impact ratio (lowest selection
rate over highest) with the four-fifths rule, and the equalized-odds
difference.

Which columns count as protected is read from provenance when the model
inputs are a tracked frame: the columns the user marked protected are the
groups, and every feature whose fingerprints carry taint is listed with the
protected columns it was derived from (a proxy the model may be using).
Given the fitted pipeline and its tracked input rows (``model=``, ``X=``),
the report carries the model's view (``corvane.model_view``): every model
input with its protected sources, how well it predicts each protected
attribute, and the model's weight for it.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from corvane.model_audit import ModelView

__all__ = ["FOUR_FIFTHS", "FairnessReport", "fairness_report", "proxies_of", "derived_sources"]

FOUR_FIFTHS = 0.8
"""The disparate-impact ratio below which the four-fifths rule fails."""

_GROUP_COLUMNS = ["count", "selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"]
_SUMMARY_COLUMNS = [
    "groups",
    "demographic_parity_difference",
    "disparate_impact_ratio",
    "four_fifths_rule",
    "equalized_odds_difference",
]
# A numeric protected column with more distinct values than this is grouped
# into quartiles: one group per age in years gives groups of a handful of
# rows whose rates say nothing.
_MAX_GROUPS = 10


def _fairlearn() -> Any:
    try:
        from fairlearn import metrics
    except ImportError as exc:  # pragma: no cover - exercised by test_without_fairlearn in a child
        raise ImportError(
            "group fairness metrics need fairlearn: install the extra with pip install \"corvane[fairness]\""
        ) from exc
    return metrics


def _binary(values: Any, pos_label: Any, threshold: float, what: str) -> np.ndarray:
    """1 where the value is the favourable outcome, else 0.

    Scores (floats outside {0, 1}, e.g. predict_proba's last column) are cut at
    ``threshold``; labels are compared with ``pos_label``.
    """
    arr = np.asarray(values)
    if arr.ndim == 2 and arr.shape[1] >= 1:
        arr = arr[:, -1]
    arr = arr.reshape(-1)
    if arr.dtype.kind == "f":
        finite = arr[~np.isnan(arr)]
        if finite.size and not np.isin(finite, (0.0, 1.0)).all():
            return (arr >= threshold).astype(np.int64)
    if arr.dtype.kind in "biuf" and not isinstance(pos_label, (str, bytes)):
        return (arr == pos_label).astype(np.int64)
    if arr.dtype.kind == "b":
        return arr.astype(np.int64)
    out = np.array([v == pos_label for v in arr.tolist()], dtype=np.int64)
    if what == "y_true" and not out.any() and arr.size and pos_label not in set(arr.tolist()):
        raise ValueError(f"pos_label {pos_label!r} does not occur in {what}")
    return out


def _groups(column: pd.Series) -> pd.Series:
    column = pd.Series(np.asarray(column), name=column.name)
    if column.dtype.kind in "iuf" and column.nunique(dropna=True) > _MAX_GROUPS:
        binned = pd.qcut(column, q=4, duplicates="drop")
        return binned.astype(str).rename(column.name)
    return column.astype(str).rename(column.name)


def _clean(value: Any) -> Any:
    """A JSON-safe scalar: numpy scalars to Python, NaN to None."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def proxies_of(frame: Any, protected: Iterable[str] | None = None) -> dict[str, list[str]]:
    """Features of a tracked frame derived from protected columns, read from provenance.

    Returns {feature: ["table.column", ...]} for every column that is not itself
    protected and whose fingerprints carry taint, naming the protected source
    columns its fingerprints decode to. A frame that is not tracked gives {}.

    Parameters
    ----------
    frame:
        A ``TrackedDataFrame`` or ``DAGTrackedDataFrame``.
    protected:
        Further column names to leave out; the columns marked protected in the
        tracker are always left out.
    """
    tracker = getattr(frame, "_tracker", None)
    if tracker is None:
        return {}
    # The protected columns themselves are groups, not proxies.
    skip = set(protected or ()) | {column for (_table, column) in getattr(tracker, "_protected_columns", ())}
    return {column: sources for column, sources in derived_sources(frame).items() if column not in skip}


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


class FairnessReport:
    """Group fairness of one set of predictions, per protected attribute.

    ``by_group``: one row per (attribute, group) with the columns count,
    selection_rate, true_positive_rate, false_positive_rate, accuracy.
    ``summary``: one row per attribute with groups, demographic_parity_difference,
    disparate_impact_ratio, four_fifths_rule ("pass"/"fail") and
    equalized_odds_difference. ``proxies``: features derived from protected
    columns ({feature: ["table.column", ...]}); with a model, its inputs
    derived from protected columns. ``model_view``: the ``ModelView`` of the
    model's inputs when the report was made with ``model=`` and ``X=``, else None.
    """

    def __init__(
        self,
        by_group: pd.DataFrame,
        summary: pd.DataFrame,
        proxies: Mapping[str, list[str]] | None = None,
        model_view: ModelView | None = None,
    ):
        self.by_group = by_group
        self.summary = summary
        self.proxies = dict(proxies or {})
        self.model_view = model_view

    @property
    def attributes(self) -> list[str]:
        """The protected attributes, in report order."""
        return [str(a) for a in self.summary.index]

    @property
    def has_disparate_impact(self) -> bool:
        """Whether any attribute fails the four-fifths rule."""
        return bool((self.summary["four_fifths_rule"] == "fail").any())

    def to_frame(self) -> pd.DataFrame:
        """The per-group table (a copy)."""
        return self.by_group.copy()

    def to_dict(self) -> dict[str, Any]:
        """A JSON-safe form (NaN as None); ``FairnessReport.from_dict`` reads it back."""
        groups = [
            {"attribute": str(attr), "group": str(group), **{k: _clean(row[k]) for k in _GROUP_COLUMNS}}
            for (attr, group), row in self.by_group.iterrows()
        ]
        summary = [
            {"attribute": str(attr), **{k: _clean(row[k]) for k in _SUMMARY_COLUMNS}}
            for attr, row in self.summary.iterrows()
        ]
        out = {
            "by_group": groups,
            "summary": summary,
            "proxies": self.proxies,
            "four_fifths_threshold": FOUR_FIFTHS,
            "has_disparate_impact": self.has_disparate_impact,
        }
        if self.model_view is not None:
            out["model_view"] = self.model_view.to_dict()
        return out

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> FairnessReport:
        """The report of a ``to_dict`` document."""
        groups = pd.DataFrame(list(data.get("by_group", [])), columns=["attribute", "group", *_GROUP_COLUMNS])
        summary = pd.DataFrame(list(data.get("summary", [])), columns=["attribute", *_SUMMARY_COLUMNS])
        view = data.get("model_view")
        if view:
            from corvane.model_audit import ModelView

            view = ModelView.from_dict(view)
        return cls(
            groups.set_index(["attribute", "group"]).astype(float),
            summary.set_index("attribute"),
            data.get("proxies") or {},
            view or None,
        )

    def __repr__(self) -> str:
        verdict = "disparate impact" if self.has_disparate_impact else "four-fifths rule holds"
        return f"<FairnessReport attributes={self.attributes} groups={len(self.by_group)} {verdict}>"

    def __str__(self) -> str:
        fmt = "{:.3f}".format
        text = f"{self.by_group.to_string(float_format=fmt)}\n\n{self.summary.to_string(float_format=fmt)}"
        view = self.model_view
        # The model's inputs are listed with their weights below.
        features = {f: src for f, src in self.proxies.items() if view is None or f not in view.derived()}
        if features:
            text += "\n\nderived from protected columns: " + ", ".join(
                f"{feature} <- {', '.join(src)}" for feature, src in features.items()
            )
        if view is not None:
            weights = {str(r["input"]): r["weight"] for r in view}

            def weight(name: str) -> str:
                return "" if weights[name] is None else f" (weight {weights[name]:.3f} {view.weight_kind})"

            derived = view.derived()
            text += f"\n\nmodel inputs ({view.model}) derived from protected columns: " + (
                ", ".join(f"{i} <- {', '.join(src)}{weight(i)}" for i, src in derived.items()) or "none")
            predictors = view.statistical_proxies()
            if predictors:
                text += "\nmodel inputs predicting a protected attribute without deriving from it: " + ", ".join(
                    f"{i} ~ {', '.join(attrs)}{weight(i)}" for i, attrs in predictors.items())
        return text

    def _repr_html_(self) -> str:
        from corvane.reports import fairness_html

        return fairness_html(self)


def fairness_report(
    y_true: Any,
    y_pred: Any,
    sensitive_features: Any,
    *,
    features: Any = None,
    model: Any = None,
    X: Any = None,
    pos_label: Any = 1,
    threshold: float = 0.5,
) -> FairnessReport:
    """Group fairness metrics of predictions, one block per protected attribute.

    Parameters
    ----------
    y_true:
        The true labels, one per row.
    y_pred:
        Predicted labels, or scores (e.g. the positive-class probability) that
        are cut at ``threshold``.
    sensitive_features:
        The protected attribute values of the same rows: a DataFrame (one
        attribute per column), a Series, or a mapping of name to values.
        Numeric attributes with more than 10 distinct values are grouped into
        quartiles.
    features:
        The model inputs as a tracked frame (optional): features derived from
        protected columns are then listed in ``proxies``.
    model:
        The fitted scikit-learn ``Pipeline`` (final step the model) that made
        the predictions (optional, with ``X``): the report then carries its
        ``model_view`` (every model input with the protected sources it was
        derived from, how well it predicts each protected attribute on a
        sample, and the model's weight for it) and ``proxies`` lists the model
        inputs derived from protected columns.
    X:
        The tracked frame the pipeline was applied to, the same rows as
        ``y_true`` (needed with ``model``).
    pos_label:
        The favourable outcome (selection rate = share predicted ``pos_label``).
    threshold:
        The cut for scores.

    Raises ImportError naming the ``fairness`` extra when fairlearn is missing,
    ValueError when the lengths differ or no attribute is given, TypeError
    when only one of ``model`` and ``X`` is given or X is not tracked
    (naming ``wrap_dataframe``), scikit-learn's ``NotFittedError`` for an
    unfitted model.
    """
    if (model is None) != (X is None):
        raise TypeError("fairness_report needs both model= (the fitted pipeline) and X= (its tracked input rows)")
    metrics = _fairlearn()
    from sklearn.metrics import accuracy_score

    truth = _binary(y_true, pos_label, threshold, "y_true")
    pred = _binary(y_pred, pos_label, threshold, "y_pred")
    if isinstance(sensitive_features, pd.Series):
        attrs = {str(sensitive_features.name or "protected"): sensitive_features}
    elif isinstance(sensitive_features, pd.DataFrame):
        attrs = {str(c): sensitive_features[c] for c in sensitive_features.columns}
    elif isinstance(sensitive_features, Mapping):
        attrs = {str(k): pd.Series(np.asarray(v)) for k, v in sensitive_features.items()}
    else:
        raise TypeError(
            "sensitive_features must be a DataFrame, a Series or a mapping of name to values, "
            f"got {type(sensitive_features).__name__}"
        )
    if not attrs:
        raise ValueError("fairness_report needs at least one protected attribute")
    if len(truth) != len(pred):
        raise ValueError(f"y_true has {len(truth)} rows but y_pred has {len(pred)}")
    group_frames, summary_rows = [], []
    for name, column in attrs.items():
        if len(column) != len(truth):
            raise ValueError(f"protected attribute {name!r} has {len(column)} rows, the predictions {len(truth)}")
        groups = _groups(pd.Series(np.asarray(column), name=name))
        frame = metrics.MetricFrame(
            metrics={
                "count": metrics.count,
                "selection_rate": metrics.selection_rate,
                "true_positive_rate": metrics.true_positive_rate,
                "false_positive_rate": metrics.false_positive_rate,
                "accuracy": accuracy_score,
            },
            y_true=truth,
            y_pred=pred,
            sensitive_features=groups,
        )
        by_group = frame.by_group.astype(float)
        by_group.index = pd.MultiIndex.from_arrays(
            [[name] * len(by_group), [str(g) for g in by_group.index]], names=["attribute", "group"]
        )
        group_frames.append(by_group[_GROUP_COLUMNS])
        ratio = float(frame.ratio()["selection_rate"])
        diff = frame.difference()
        summary_rows.append(
            {
                "attribute": name,
                "groups": len(by_group),
                "demographic_parity_difference": float(diff["selection_rate"]),
                "disparate_impact_ratio": ratio,
                # No group selected at all: the ratio is undefined, not a failure.
                "four_fifths_rule": "n/a" if math.isnan(ratio) else ("pass" if ratio >= FOUR_FIFTHS else "fail"),
                "equalized_odds_difference": float(
                    max(diff["true_positive_rate"], diff["false_positive_rate"])
                ),
            }
        )
    proxies = proxies_of(features, attrs.keys()) if features is not None else {}
    view = None
    if model is not None:
        from corvane.model_audit import model_view

        if len(X) != len(truth):
            raise ValueError(f"X has {len(X)} rows but the predictions {len(truth)}")
        view = model_view(model, X, {name: np.asarray(column) for name, column in attrs.items()},
                          y=np.asarray(y_true))
        proxies.update(view.derived())
    return FairnessReport(
        pd.concat(group_frames),
        pd.DataFrame(summary_rows).set_index("attribute")[_SUMMARY_COLUMNS],
        proxies,
        view,
    )
