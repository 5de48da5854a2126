"""corvane: fairness and provenance auditing for pandas machine-learning pipelines.

Wrap a DataFrame, and every value carries a fingerprint of where it came from;
risk reports flag the features derived from protected attributes; group
fairness metrics measure what the model does to each protected group; a
validation run goes to the service with ``upload``.

Tracking::

    tracker = corvane.DAGTracker()
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["sex", "age"])
    frame["ratio"] = frame["credit_amount"] / frame["duration"]
    corvane.risk_report(frame)                    # columns ranked by fairness risk
    corvane.get_dag_for_series(frame["ratio"], 3) # the lineage of one value
    corvane.trace_features(pipe[:-1], frame)      # what the model sees, tracked

Validation::

    corvane.fairness_report(y_test, model.predict(X_test), test[["sex"]], features=X_test)
    corvane.model_view(pipeline, X_test)          # the model's inputs: derived from, proxies, weights
    corvane.upload(model, test_df=test, label_column="risk", protected=["sex"],
                   api_key=key, service_url="http://127.0.0.1:8787")

The fingerprint core lives in :mod:`corvane.utilities.orvex32`, the computation
DAG in :mod:`corvane.utilities.orvex32_dag`, the upload routines in
:mod:`corvane.wrapper`; all three are native extension modules, loaded on
first use of a name that needs them.
"""

from __future__ import annotations

import importlib as _importlib
from types import ModuleType as _ModuleType
from typing import Any

__version__ = "0.1.0"

# Public name -> the module that defines it. Loaded on first access so that
# ``import corvane`` stays cheap and importing one extension module does not
# drag in the others.
_LAZY = {
    # trackers and wrapping
    "ProvenanceTracker": "corvane.utilities.orvex32",
    "TrackedSeries": "corvane.utilities.orvex32",
    "TrackedDataFrame": "corvane.utilities.orvex32",
    "wrap_dataframe": "corvane.utilities.orvex32",
    "audit": "corvane.utilities.orvex32",
    "column_risk_report": "corvane.utilities.orvex32",
    "DAGTracker": "corvane.utilities.orvex32_dag",
    "DAGTrackedSeries": "corvane.utilities.orvex32_dag",
    "DAGTrackedDataFrame": "corvane.utilities.orvex32_dag",
    "ComputationDAG": "corvane.utilities.orvex32_dag",
    "wrap_dataframe_dag": "corvane.utilities.orvex32_dag",
    "get_dag_for_series": "corvane.utilities.orvex32_dag",
    "dag_audit": "corvane.utilities.orvex32_dag",
    # validation runs
    "source": "corvane._upload",
    "validate": "corvane._upload",
    "upload": "corvane._upload",
    "ValidationResult": "corvane._upload",
    # reports
    "fairness_report": "corvane.fairness",
    "FairnessReport": "corvane.fairness",
    "SmallGroupWarning": "corvane.fairness",
    "risk_report": "corvane.reports",
    "RiskReport": "corvane.reports",
    "html_report": "corvane.reports",
    "lineage_svg": "corvane.reports",
    # what the model sees
    "trace_features": "corvane.model_boundary",
    "feature_sources": "corvane.model_boundary",
    "FeatureMappingWarning": "corvane.model_boundary",
    "model_view": "corvane.model_audit",
    "ModelView": "corvane.model_audit",
    # source rows and where they went
    "source_rows": "corvane.rows",
    "retention": "corvane.rows",
    "why_dropped": "corvane.rows",
    # stored runs
    "save_run": "corvane.runs",
    "load_run": "corvane.runs",
    "run_report_html": "corvane.runs",
    "SQLiteStorage": "corvane.utilities.persistence",
}

__all__ = ["__version__", "fingerprints", "node_ids", "pipeline_id", *_LAZY]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'corvane' has no attribute {name!r}")
    value = getattr(_importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    # Helpers the module body needs (``Any``, the ``annotations`` feature
    # flag) stay out of the listing: it shows the public API, the submodules
    # imported so far and the underscored names.
    names = set(__all__)
    for name, value in globals().items():
        if name.startswith("_") or _is_submodule(name, value):
            names.add(name)
    return sorted(names)


def _is_submodule(name: str, value: object) -> bool:
    return isinstance(value, _ModuleType) and value.__name__ == f"{__name__}.{name}"


def _copied(obj: Any, per_row: str, per_column: str, dtype: str, what: str) -> Any:
    import numpy as np

    values = getattr(obj, per_row, None)
    if values is not None:
        return np.array(values, dtype=dtype, copy=True)
    columns = getattr(obj, per_column, None)
    if isinstance(columns, dict):
        return {column: np.array(v, dtype=dtype, copy=True) for column, v in columns.items()}
    raise TypeError(f"{what} needs a tracked Series or DataFrame, got {type(obj).__name__}")


def fingerprints(obj: Any) -> Any:
    """The ORVEX-32 fingerprints of a tracked object, as a copy.

    Parameters
    ----------
    obj:
        A tracked Series (``TrackedSeries`` or ``DAGTrackedSeries``): one
        ``uint32`` array, a fingerprint per row. A tracked DataFrame: a dict of
        column to such an array.

    Notes
    -----
    Decode one with ``tracker.explain_full(int(fp))``. TypeError for an
    untracked object.
    """
    return _copied(obj, "_prov", "_col_prov", "uint32", "fingerprints()")


def node_ids(obj: Any) -> Any:
    """The DAG node ids of a DAG-tracked object, as a copy.

    A ``DAGTrackedSeries`` gives one ``int64`` array (a node per row); a
    ``DAGTrackedDataFrame`` a dict of column to such an array. TypeError
    otherwise.
    """
    return _copied(obj, "_node_ids", "_col_nodes", "int64", "node_ids() (DAG-tracked only)")


def pipeline_id(tracker: Any) -> int | None:
    """The id of the pipeline run ``tracker`` (a ``DAGTracker``) writes to; None without persistence.

    The same as ``tracker.pipeline_id``.
    """
    if not hasattr(tracker, "_pipeline_id"):
        raise TypeError(f"pipeline_id() needs a DAGTracker, got {type(tracker).__name__}")
    value = tracker._pipeline_id
    return None if value is None else int(value)
