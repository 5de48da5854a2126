"""Group fairness of a model's predictions, by protected attribute.

The rates are those of fairlearn's ``MetricFrame`` (the tests hold them to
it), computed from each group's confusion counts so that a million rows and
the bootstrap over them take a fraction of a second. For every protected
attribute the report holds, per group, the number of rows, the selection rate (share predicted favourable),
the true and false positive rates and the accuracy; and per attribute the
demographic-parity difference, the disparate-impact ratio (lowest selection
rate over highest) with the four-fifths rule, and the equalized-odds
difference. Every rate and every summary figure carries a bootstrap
confidence interval (``*_low``/``*_high`` columns), groups smaller than
``min_group_size`` are flagged (``small_group``) and warned about
(``SmallGroupWarning``), and ``intersections=`` adds blocks of
intersectional groups (``"sex x age"``: ``"female & under 25"``, ...).

Which columns count as protected is read from provenance when the model
inputs are a tracked frame: the columns the user marked protected are the
groups, and every feature whose fingerprints carry taint is listed with the
protected columns it was derived from (a proxy the model may be using).
Given the fitted pipeline and its tracked input rows (``model=``, ``X=``),
the report carries the model's view (``corvane.model_view``): every model
input with its protected sources, how well it predicts each protected
attribute, and the model's weight for it.

``fairness_html(report)`` gives the report's two tables and, per attribute, a
bar chart of the selection rate per group, as HTML (a report shows so in a
notebook); ``corvane.reports`` puts it on its one-page report.
"""

from __future__ import annotations

import html
import math
import warnings
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from corvane import _html
from corvane._groups import MAX_GROUPS as _MAX_GROUPS
from corvane._groups import derived_sources
from corvane._groups import json_scalar as _clean

if TYPE_CHECKING:
    from corvane.model_audit import ModelView

__all__ = [
    "FOUR_FIFTHS",
    "MIN_GROUP_SIZE",
    "N_BOOT",
    "FairnessReport",
    "SmallGroupWarning",
    "fairness_report",
    "with_interval",
    "proxies_of",
    "derived_sources",
    "fairness_html",
    "rate_html",
    "selection_rate_svg",
]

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
MIN_GROUP_SIZE = 30
"""Groups with fewer rows than this are flagged ``small_group`` and warned about."""

N_BOOT = 200
"""Bootstrap resamples behind the default confidence intervals."""

_RATES = ["selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"]
_INTERVAL_COLUMNS = [f"{m}_{end}" for m in _RATES for end in ("low", "high")]
_SUMMARY_INTERVALS = [
    f"{m}_{end}"
    for m in ("demographic_parity_difference", "disparate_impact_ratio", "equalized_odds_difference")
    for end in ("low", "high")
]
# Joins the attribute names of an intersection, and the group names of each of its groups.
_CROSS = " x "
_AND = " & "


class SmallGroupWarning(UserWarning):
    """A group of the fairness report has fewer rows than ``min_group_size``: its rates say little."""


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


def _quantiles(values: np.ndarray, ci: float) -> tuple[np.ndarray, np.ndarray]:
    """The (low, high) percentile interval over axis 0, NaN where no resample defines the value."""
    tail = (1.0 - ci) / 2.0
    with warnings.catch_warnings():
        # A rate undefined in every resample (no positives in a group, say) is NaN, not a warning.
        warnings.simplefilter("ignore", RuntimeWarning)
        low, high = np.nanquantile(values, [tail, 1.0 - tail], axis=0)
    return low, high


def _spread(rates: np.ndarray) -> np.ndarray:
    """Highest minus lowest rate over the groups (the last axis), ignoring groups a resample left empty."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmax(rates, axis=-1) - np.nanmin(rates, axis=-1)


def _sorted_codes(labels: list[str], codes: np.ndarray) -> tuple[list[str], np.ndarray]:
    """Labels merged where equal as text and in text order; codes renumbered to match."""
    merged, inverse = np.unique(np.asarray(labels, dtype=object).astype(str), return_inverse=True)
    return [str(m) for m in merged], inverse.astype(np.int64)[codes]


def _group_codes(column: Any) -> tuple[list[str], np.ndarray]:
    """(group names in order, each row's group number): ``_groups`` without a string per row.

    Only the distinct values are turned into text, which is what keeps a
    million rows cheap.
    """
    values = pd.Series(np.asarray(column))
    if values.dtype.kind in "iuf" and values.nunique(dropna=True) > _MAX_GROUPS:
        binned = pd.qcut(values, q=4, duplicates="drop")
        codes = binned.cat.codes.to_numpy().astype(np.int64)
        labels = [str(c) for c in binned.cat.categories]
        if (codes < 0).any():
            codes = np.where(codes < 0, len(labels), codes)
            labels.append("nan")
        return _sorted_codes(labels, codes)
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    return _sorted_codes([str(u) for u in uniques], codes.astype(np.int64))


def _cross(first: tuple[list[str], np.ndarray], second: tuple[list[str], np.ndarray]) -> tuple[list[str], np.ndarray]:
    """The intersection of two groupings: only the combinations that occur, named "a & b"."""
    (left, lcodes), (right, rcodes) = first, second
    present, codes = np.unique(lcodes * len(right) + rcodes, return_inverse=True)
    labels = [f"{left[c // len(right)]}{_AND}{right[c % len(right)]}" for c in present.tolist()]
    return _sorted_codes(labels, codes.reshape(-1).astype(np.int64))


def _rates(cells: np.ndarray) -> dict[str, np.ndarray]:
    """The four rates of every group from (..., group, truth, prediction) counts.

    A group with no rows in a resample has NaN rates (it is left out of the
    differences); a group with no positives (negatives) has a true (false)
    positive rate of 0, as a confusion matrix normalised by its rows gives.
    """
    tn, fp, fn, tp = cells[..., 0, 0], cells[..., 0, 1], cells[..., 1, 0], cells[..., 1, 1]
    size = tn + fp + fn + tp
    with np.errstate(divide="ignore", invalid="ignore"):
        empty = np.where(size > 0, 0.0, np.nan)
        return {
            "selection_rate": (tp + fp) / size,
            "true_positive_rate": np.where(tp + fn > 0, tp / (tp + fn), 0.0) + empty,
            "false_positive_rate": np.where(fp + tn > 0, fp / (fp + tn), 0.0) + empty,
            "accuracy": (tp + tn) / size,
        }


def _figures(rates: Mapping[str, np.ndarray]) -> dict[str, np.ndarray]:
    """The summary figures over the groups (the last axis), ignoring empty groups."""
    selection = rates["selection_rate"]
    with warnings.catch_warnings(), np.errstate(divide="ignore", invalid="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        highest = np.nanmax(selection, axis=-1)
        return {
            "demographic_parity_difference": highest - np.nanmin(selection, axis=-1),
            # No group selected at all: the ratio is undefined.
            "disparate_impact_ratio": np.where(highest > 0, np.nanmin(selection, axis=-1) / highest, np.nan),
            "equalized_odds_difference": np.fmax(
                _spread(rates["true_positive_rate"]), _spread(rates["false_positive_rate"])
            ),
        }


def _resampled(cells: np.ndarray, n_boot: int, rng: np.random.Generator) -> np.ndarray:
    """``n_boot`` bootstrap resamples of the rows, as (resample, group, truth, prediction) counts.

    Resampling n rows with replacement only changes how many rows fall in
    each cell, and those counts are one multinomial draw of n over the cells'
    shares: the ordinary row bootstrap (not stratified: a group's size varies
    as it would), in time that does not grow with the rows.
    """
    flat = cells.reshape(-1).astype(np.float64)
    total = int(flat.sum())
    return rng.multinomial(total, flat / total, size=n_boot).reshape(n_boot, *cells.shape)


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


class FairnessReport:
    """Group fairness of one set of predictions, per protected attribute.

    ``by_group``: one row per (attribute, group) with the columns count,
    selection_rate, true_positive_rate, false_positive_rate, accuracy; with
    intervals, ``<rate>_low`` and ``<rate>_high`` for each rate; and
    ``small_group`` (count below ``min_group_size``).
    ``summary``: one row per attribute with groups, demographic_parity_difference,
    disparate_impact_ratio, four_fifths_rule ("pass"/"fail") and
    equalized_odds_difference; with intervals, ``<figure>_low``/``<figure>_high``
    for the three figures. An intersection is an attribute of its own
    ("sex x age", groups "female & under 25", ...). ``proxies``: features
    derived from protected columns ({feature: ["table.column", ...]}); with a
    model, its inputs derived from protected columns. ``model_view``: the
    ``ModelView`` of the model's inputs when the report was made with
    ``model=`` and ``X=``, else None. ``n_boot``, ``ci``, ``min_group_size``:
    how the intervals and the flag were made (None in a report read from a
    document that predates them).
    """

    def __init__(
        self,
        by_group: pd.DataFrame,
        summary: pd.DataFrame,
        proxies: Mapping[str, list[str]] | None = None,
        model_view: ModelView | None = None,
        *,
        n_boot: int | None = None,
        ci: float | None = None,
        min_group_size: int | None = None,
    ):
        self.by_group = by_group
        self.summary = summary
        self.proxies = dict(proxies or {})
        self.model_view = model_view
        self.n_boot = n_boot
        self.ci = ci
        self.min_group_size = min_group_size

    @property
    def attributes(self) -> list[str]:
        """The protected attributes, in report order."""
        return [str(a) for a in self.summary.index]

    @property
    def has_disparate_impact(self) -> bool:
        """Whether any attribute fails the four-fifths rule."""
        return bool((self.summary["four_fifths_rule"] == "fail").any())

    @property
    def small_groups(self) -> list[tuple[str, str]]:
        """The (attribute, group) pairs flagged as below ``min_group_size``."""
        if "small_group" not in self.by_group.columns:
            return []
        return [(str(a), str(g)) for (a, g) in self.by_group.index[self.by_group["small_group"].astype(bool)]]

    def to_frame(self) -> pd.DataFrame:
        """The per-group table (a copy)."""
        return self.by_group.copy()

    def to_dict(self) -> dict[str, Any]:
        """A JSON-safe form (NaN as None); ``FairnessReport.from_dict`` reads it back."""
        group_columns = [c for c in _ALL_GROUP_COLUMNS if c in self.by_group.columns]
        summary_columns = [c for c in _ALL_SUMMARY_COLUMNS if c in self.summary.columns]
        by_group: Any = self.by_group  # indexed by (attribute, group) pairs
        groups = [
            {"attribute": str(attr), "group": str(group), **{k: _clean(row[k]) for k in group_columns}}
            for (attr, group), row in by_group.iterrows()
        ]
        summary = [
            {"attribute": str(attr), **{k: _clean(row[k]) for k in summary_columns}}
            for attr, row in self.summary.iterrows()
        ]
        out = {
            "by_group": groups,
            "summary": summary,
            "proxies": self.proxies,
            "four_fifths_threshold": FOUR_FIFTHS,
            "has_disparate_impact": self.has_disparate_impact,
        }
        if self.n_boot is not None:
            out["uncertainty"] = {"n_boot": int(self.n_boot), "ci": _clean(self.ci)}
        if self.min_group_size is not None:
            out["min_group_size"] = int(self.min_group_size)
        if self.model_view is not None:
            out["model_view"] = self.model_view.to_dict()
        return out

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> FairnessReport:
        """The report of a ``to_dict`` document; one stored before intervals existed loads without them."""
        rows = [r for r in data.get("by_group", []) if isinstance(r, Mapping)]
        listed = [r for r in data.get("summary", []) if isinstance(r, Mapping)]
        # The optional columns are kept only where the document has them.
        group_columns = _GROUP_COLUMNS + [
            c for c in _ALL_GROUP_COLUMNS[len(_GROUP_COLUMNS) :] if any(c in r for r in rows)
        ]
        summary_columns = _SUMMARY_COLUMNS + [c for c in _SUMMARY_INTERVALS if any(c in r for r in listed)]
        groups = pd.DataFrame(rows, columns=["attribute", "group", *group_columns]).set_index(["attribute", "group"])
        numeric = [c for c in group_columns if c != "small_group"]
        groups[numeric] = groups[numeric].astype(float)
        if "small_group" in groups.columns:
            groups["small_group"] = groups["small_group"].fillna(False).astype(bool)
        summary = pd.DataFrame(listed, columns=["attribute", *summary_columns])
        view = data.get("model_view")
        if view:
            from corvane.model_audit import ModelView

            view = ModelView.from_dict(view)
        stored = data.get("uncertainty")
        uncertainty: Mapping[str, Any] = stored if isinstance(stored, Mapping) else {}
        minimum = data.get("min_group_size")
        return cls(
            groups,
            summary.set_index("attribute"),
            data.get("proxies") or {},
            view or None,
            n_boot=uncertainty.get("n_boot") if isinstance(uncertainty.get("n_boot"), int) else None,
            ci=uncertainty.get("ci") if isinstance(uncertainty.get("ci"), float) else None,
            min_group_size=minimum if isinstance(minimum, int) else None,
        )

    def __repr__(self) -> str:
        verdict = "disparate impact" if self.has_disparate_impact else "four-fifths rule holds"
        return f"<FairnessReport attributes={self.attributes} groups={len(self.by_group)} {verdict}>"

    def __str__(self) -> str:
        groups = _readable(self.by_group, ["count", *_RATES], {"count": "{:.0f}".format})
        if "small_group" in self.by_group.columns:
            groups["small_group"] = ["yes" if v else "" for v in self.by_group["small_group"]]
        summary = _readable(self.summary, _SUMMARY_COLUMNS, {"groups": "{:.0f}".format})
        text = f"{groups.to_string()}\n\n{summary.to_string()}"
        if self.n_boot:
            text += f"\n\n(low-high): {self.ci:.0%} bootstrap interval over {self.n_boot} resamples"
        if self.small_groups:
            text += f"; small_group: fewer than {self.min_group_size} rows"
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
                ", ".join(f"{i} <- {', '.join(src)}{weight(i)}" for i, src in derived.items()) or "none"
            )
            predictors = view.statistical_proxies()
            if predictors:
                text += "\nmodel inputs predicting a protected attribute without deriving from it: " + ", ".join(
                    f"{i} ~ {', '.join(attrs)}{weight(i)}" for i, attrs in predictors.items()
                )
        return text

    def _repr_html_(self) -> str:
        return fairness_html(self)


_ALL_GROUP_COLUMNS = [*_GROUP_COLUMNS, *_INTERVAL_COLUMNS, "small_group"]
_ALL_SUMMARY_COLUMNS = [*_SUMMARY_COLUMNS, *_SUMMARY_INTERVALS]


def with_interval(value: Any, low: Any, high: Any, digits: int = 3) -> str:
    """ "0.412 (0.371-0.455)"; the value alone without an interval, "-" without a value."""
    value, low, high = (_clean(v) for v in (value, low, high))
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return "-" if value is None else str(value)
    text = f"{value:.{digits}f}"
    if isinstance(low, (int, float)) and isinstance(high, (int, float)):
        text += f" ({low:.{digits}f}-{high:.{digits}f})"
    return text


def _readable(table: pd.DataFrame, columns: list[str], formats: Mapping[str, Any]) -> pd.DataFrame:
    """The columns as text, each figure with its interval where the table has one."""
    out = pd.DataFrame(index=table.index)
    for column in columns:
        if column not in table.columns:
            continue
        if column in formats or table[column].dtype.kind not in "f":
            fmt = formats.get(column, str)
            out[column] = [fmt(v) if _clean(v) is not None else "-" for v in table[column]]
            continue
        low, high = f"{column}_low", f"{column}_high"
        if low in table.columns and high in table.columns:
            out[column] = [with_interval(v, lo, hi) for v, lo, hi in zip(table[column], table[low], table[high])]
        else:
            out[column] = [with_interval(v, None, None) for v in table[column]]
    return out


def _attributes(sensitive_features: Any) -> dict[str, Any]:
    if isinstance(sensitive_features, pd.Series):
        return {str(sensitive_features.name or "protected"): sensitive_features}
    if isinstance(sensitive_features, pd.DataFrame):
        return {str(c): sensitive_features[c] for c in sensitive_features.columns}
    if isinstance(sensitive_features, Mapping):
        return {str(k): pd.Series(np.asarray(v)) for k, v in sensitive_features.items()}
    raise TypeError(
        "sensitive_features must be a DataFrame, a Series or a mapping of name to values, "
        f"got {type(sensitive_features).__name__}"
    )


def _intersections(intersections: Any, names: Iterable[str]) -> list[tuple[str, ...]]:
    """The intersections as tuples of known attribute names; TypeError/ValueError naming what is wrong."""
    if intersections is None:
        return []
    if isinstance(intersections, (str, bytes)) or not isinstance(intersections, Iterable):
        raise TypeError('intersections must be a list of attribute-name tuples, e.g. [("sex", "age")]')
    known = list(names)
    out = []
    for entry in intersections:
        if isinstance(entry, (str, bytes)) or not isinstance(entry, Iterable):
            raise TypeError(f'each intersection is a tuple of attribute names, e.g. ("sex", "age"); got {entry!r}')
        combo = tuple(str(a) for a in entry)
        if len(combo) < 2 or len(set(combo)) != len(combo):
            raise ValueError(f"an intersection needs two or more different attributes, got {combo!r}")
        unknown = [a for a in combo if a not in known]
        if unknown:
            raise ValueError(f"intersection {combo!r} names {unknown!r}, not among the protected attributes {known!r}")
        out.append(combo)
    return out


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
    intersections: Iterable[Iterable[str]] | None = None,
    n_boot: int = N_BOOT,
    ci: float = 0.95,
    seed: int | None = 0,
    min_group_size: int = MIN_GROUP_SIZE,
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
    intersections:
        Intersectional groups, e.g. ``[("sex", "age")]``: each tuple names two
        or more attributes of ``sensitive_features`` and becomes an attribute
        block of its own, named ``"sex x age"``, whose groups are the
        combinations that occur (``"female & under 25"``, ...), after the
        single attributes.
    n_boot:
        Bootstrap resamples for the confidence intervals (default 200); 0
        turns the intervals off (no ``_low``/``_high`` columns). The rows are
        resampled as counts of their (group, truth, prediction) cells, which
        is the same row bootstrap at a cost independent of the number of rows.
    ci:
        The interval's coverage, between 0 and 1 (default 0.95: the 2.5th
        and 97.5th percentiles of the resamples).
    seed:
        The resampling seed (default 0, so a report repeats exactly); None
        draws a fresh one.
    min_group_size:
        Groups with fewer rows are flagged ``small_group`` and reported in a
        ``SmallGroupWarning`` (default 30); 0 turns the warning off.

    Notes
    -----
    Raises ValueError when the lengths differ, no attribute is given, an intersection
    names an unknown attribute or ``n_boot``/``ci``/``min_group_size`` is out
    of range, TypeError when only one of ``model`` and ``X`` is given or X is
    not tracked (naming ``wrap_dataframe``), scikit-learn's ``NotFittedError``
    for an unfitted model. Warns ``SmallGroupWarning`` for groups below
    ``min_group_size``.
    """
    if (model is None) != (X is None):
        raise TypeError("fairness_report needs both model= (the fitted pipeline) and X= (its tracked input rows)")
    if isinstance(n_boot, bool) or not isinstance(n_boot, (int, np.integer)) or n_boot < 0:
        raise ValueError(f"n_boot must be a whole number >= 0 (0: no intervals), got {n_boot!r}")
    if isinstance(ci, bool) or not isinstance(ci, (int, float)) or not 0 < ci < 1:
        raise ValueError(f"ci must be a coverage between 0 and 1, e.g. 0.95, got {ci!r}")
    if isinstance(min_group_size, bool) or not isinstance(min_group_size, (int, np.integer)) or min_group_size < 0:
        raise ValueError(f"min_group_size must be a whole number >= 0, got {min_group_size!r}")
    truth = _binary(y_true, pos_label, threshold, "y_true")
    pred = _binary(y_pred, pos_label, threshold, "y_pred")
    attrs = _attributes(sensitive_features)
    if not attrs:
        raise ValueError("fairness_report needs at least one protected attribute")
    combos = _intersections(intersections, attrs)
    if len(truth) != len(pred):
        raise ValueError(f"y_true has {len(truth)} rows but y_pred has {len(pred)}")
    blocks: dict[str, tuple[list[str], np.ndarray]] = {}
    for name, column in attrs.items():
        if len(column) != len(truth):
            raise ValueError(f"protected attribute {name!r} has {len(column)} rows, the predictions {len(truth)}")
        blocks[name] = _group_codes(column)
    for combo in combos:
        crossed = blocks[combo[0]]
        for part in combo[1:]:
            crossed = _cross(crossed, blocks[part])
        blocks[_CROSS.join(combo)] = crossed
    rng = np.random.default_rng(seed)
    group_frames, summary_rows = [], []
    for name, (labels, codes) in blocks.items():
        cells = np.bincount(codes * 4 + truth * 2 + pred, minlength=len(labels) * 4).reshape(len(labels), 2, 2)
        rates = _rates(cells)
        figures = {k: float(v) for k, v in _figures(rates).items()}
        by_group = pd.DataFrame({"count": cells.sum(axis=(1, 2)).astype(float), **rates}, index=labels)
        ratio = figures["disparate_impact_ratio"]
        row = {
            "attribute": name,
            "groups": len(labels),
            "demographic_parity_difference": figures["demographic_parity_difference"],
            "disparate_impact_ratio": ratio,
            # No group selected at all: the ratio is undefined, not a failure.
            "four_fifths_rule": "n/a" if math.isnan(ratio) else ("pass" if ratio >= FOUR_FIFTHS else "fail"),
            "equalized_odds_difference": figures["equalized_odds_difference"],
        }
        if n_boot:
            draws = _resampled(cells, int(n_boot), rng)
            boot_rates = _rates(draws)
            for metric in _RATES:
                by_group[f"{metric}_low"], by_group[f"{metric}_high"] = _quantiles(boot_rates[metric], ci)
            for figure, values in _figures(boot_rates).items():
                low, high = _quantiles(values, ci)
                row[f"{figure}_low"], row[f"{figure}_high"] = float(low), float(high)
        by_group["small_group"] = by_group["count"].to_numpy() < min_group_size
        by_group.index = pd.MultiIndex.from_arrays([[name] * len(by_group), labels], names=["attribute", "group"])
        group_frames.append(by_group)
        summary_rows.append(row)
    by_group = pd.concat(group_frames)
    small = by_group[by_group["small_group"]]
    if len(small):
        counts: Any = small["count"]  # indexed by (attribute, group) pairs
        listed = ", ".join(f"{a} = {g} ({int(n)} rows)" for (a, g), n in counts.items())
        warnings.warn(
            f"{len(small)} group(s) have fewer than {min_group_size} rows and their rates are uncertain: {listed}",
            SmallGroupWarning,
            stacklevel=2,
        )
    proxies = proxies_of(features, attrs.keys()) if features is not None else {}
    view = None
    if model is not None:
        from corvane.model_audit import model_view

        if len(X) != len(truth):
            raise ValueError(f"X has {len(X)} rows but the predictions {len(truth)}")
        view = model_view(model, X, {name: np.asarray(column) for name, column in attrs.items()}, y=np.asarray(y_true))
        proxies.update(view.derived())
    summary_columns = _ALL_SUMMARY_COLUMNS if n_boot else _SUMMARY_COLUMNS
    return FairnessReport(
        by_group,
        pd.DataFrame(summary_rows).set_index("attribute")[summary_columns],
        proxies,
        view,
        n_boot=int(n_boot),
        ci=float(ci),
        min_group_size=int(min_group_size),
    )


# ---- HTML ------------------------------------------------------------------------------


def rate_html(row: Mapping[str, Any], metric: str) -> str:
    """A rate with its interval where the document has one: "0.412 (0.371-0.455)"."""
    value = row.get(metric)
    if value is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        return "&ndash;"
    low, high = row.get(f"{metric}_low"), row.get(f"{metric}_high")
    return html.escape(with_interval(value, _html.number(low), _html.number(high)))


def selection_rate_svg(attribute: str, groups: Sequence[Mapping[str, Any]]) -> str:
    """An SVG bar chart of one attribute's selection rate per group, each bar with its interval.

    ``groups``: the ``by_group`` rows of a ``FairnessReport.to_dict()`` of
    that attribute. The dashed line is four fifths of the highest rate: a
    bar short of it fails the four-fifths rule. Small groups are drawn pale.
    """
    label_w, plot_w, value_w, row_h, top, pad = 190, 300, 240, 24, 34, 10
    width = label_w + plot_w + value_w + 2 * pad
    height = top + row_h * max(len(groups), 1) + 26
    x0 = pad + label_w

    def x(rate: float) -> float:
        return x0 + plot_w * min(max(rate, 0.0), 1.0)

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="selection-rates" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="Helvetica, Arial, sans-serif" font-size="12" role="img">',
        f"<title>selection rate by {html.escape(attribute)}</title>",
        f'<text x="{pad}" y="16" font-weight="bold">Selection rate by {html.escape(attribute)}</text>',
    ]
    bottom = top + row_h * len(groups)
    for tick in (0.0, 0.25, 0.5, 0.75, 1.0):
        parts.append(
            f'<line x1="{x(tick):.1f}" y1="{top - 4}" x2="{x(tick):.1f}" y2="{bottom}" stroke="#e4e4e4"/>'
            f'<text x="{x(tick):.1f}" y="{bottom + 16}" text-anchor="middle" fill="#666" font-size="10">'
            f"{tick:g}</text>"
        )
    rates = [_html.number(g.get("selection_rate")) for g in groups]
    highest = max((r for r in rates if r is not None), default=None)
    for i, (group, rate) in enumerate(zip(groups, rates)):
        y = top + i * row_h
        small = bool(group.get("small_group"))
        low, high = _html.number(group.get("selection_rate_low")), _html.number(group.get("selection_rate_high"))
        count = _html.number(group.get("count"))
        text = with_interval(rate, low, high) if rate is not None else "no rate"
        hover = f"{group.get('group', '')}: {text}" + ("" if count is None else f", {count:.0f} rows")
        parts.append(f'<g class="group{" small" if small else ""}"><title>{html.escape(hover)}</title>')
        label = str(group.get("group", ""))
        label = label if len(label) <= 30 else label[:29] + "\u2026"
        parts.append(f'<text x="{x0 - 6}" y="{y + row_h / 2 + 4:.1f}" text-anchor="end">{html.escape(label)}</text>')
        if rate is not None:
            fill = "#b9cfe4" if small else "#4f81b3"
            parts.append(
                f'<rect class="bar" x="{x0}" y="{y + 4}" width="{x(rate) - x0:.1f}" height="{row_h - 8}" '
                f'fill="{fill}"/>'
            )
        if low is not None and high is not None:
            mid = y + row_h / 2
            parts.append(
                f'<path class="interval" d="M {x(low):.1f} {mid:.1f} H {x(high):.1f} '
                f'M {x(low):.1f} {mid - 6:.1f} V {mid + 6:.1f} M {x(high):.1f} {mid - 6:.1f} V {mid + 6:.1f}" '
                'stroke="#222" stroke-width="1.4" fill="none"/>'
            )
        note = " (small group)" if small else ""
        parts.append(
            f'<text x="{x0 + plot_w + 8}" y="{y + row_h / 2 + 4:.1f}" fill="#333">{html.escape(text + note)}</text></g>'
        )
    if highest:
        cut = x(FOUR_FIFTHS * highest)
        parts.append(
            f'<line class="four-fifths" x1="{cut:.1f}" y1="{top - 6}" x2="{cut:.1f}" y2="{bottom}" '
            'stroke="#b23b2e" stroke-dasharray="4 3"/>'
            f'<text x="{cut:.1f}" y="{top - 9}" text-anchor="middle" fill="#b23b2e" font-size="10">'
            "4/5 of highest</text>"
        )
    parts.append("</svg>")
    return "\n".join(parts)


def fairness_html(report: FairnessReport | Mapping[str, Any]) -> str:
    """The two fairness tables (per group, per attribute), with intervals where measured, and a
    bar chart of the selection rate per group for each attribute, as HTML."""
    data = report.to_dict() if hasattr(report, "to_dict") else report
    by_group = [g for g in data.get("by_group") or [] if isinstance(g, Mapping)]
    summary_rows = [s for s in data.get("summary") or [] if isinstance(s, Mapping)]
    flagged = any("small_group" in g for g in by_group)
    minimum = data.get("min_group_size")
    groups = _html.table(
        "fairness-groups",
        [
            "attribute",
            "group",
            "count",
            "selection rate",
            "TPR",
            "FPR",
            "accuracy",
            *(["small group"] if flagged else []),
        ],
        (
            [
                _html.cell(g.get("attribute")),
                _html.cell(g.get("group")),
                _html.cell(None if _html.number(g.get("count")) is None else int(g["count"])),
                *[rate_html(g, m) for m in ("selection_rate", "true_positive_rate", "false_positive_rate", "accuracy")],
                *([("yes" if g.get("small_group") else "")] if flagged else []),
            ]
            for g in by_group
        ),
        ["small-group" if g.get("small_group") else "" for g in by_group],
    )
    summary = _html.table(
        "fairness-summary",
        [
            "attribute",
            "groups",
            "demographic parity difference",
            "disparate impact ratio",
            "four-fifths rule",
            "equalized odds difference",
        ],
        (
            [
                _html.cell(s.get("attribute")),
                _html.cell(s.get("groups")),
                rate_html(s, "demographic_parity_difference"),
                rate_html(s, "disparate_impact_ratio"),
                _html.cell(s.get("four_fifths_rule")),
                rate_html(s, "equalized_odds_difference"),
            ]
            for s in summary_rows
        ),
        [f"rule-{s.get('four_fifths_rule')}" for s in summary_rows],
    )
    notes = []
    measured = data.get("uncertainty")
    uncertainty: Mapping[str, Any] = measured if isinstance(measured, Mapping) else {}
    if _html.number(uncertainty.get("n_boot")) and _html.number(uncertainty.get("ci")):
        notes.append(
            f"In brackets: the {float(uncertainty['ci']):.0%} bootstrap interval over "
            f"{int(uncertainty['n_boot'])} resamples of the rows."
        )
    if any(g.get("small_group") for g in by_group) and isinstance(minimum, int):
        notes.append(f"Small group: fewer than {minimum} rows; its rates say little.")
    note = f'<p class="fairness-note">{html.escape(" ".join(notes))}</p>' if notes else ""
    charts = []
    for attribute in dict.fromkeys(str(g.get("attribute")) for g in by_group):
        members = [g for g in by_group if str(g.get("attribute")) == attribute]
        charts.append(selection_rate_svg(attribute, members))
    chart = f'<div class="fairness-charts">{"".join(charts)}</div>' if charts else ""
    return groups + note + summary + chart
