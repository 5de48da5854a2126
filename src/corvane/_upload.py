"""corvane.source(), corvane.validate() and corvane.upload(): the validation run.

``source`` registers a raw table in the upload client's source registry.
``validate`` resolves the model inputs (a train/test frame with a label
column, or ready X/y), takes the protected columns out of the features,
predicts when no predictions are given and measures group fairness, all
locally. ``upload`` does the same and sends the run to the service: the
provenance graph of the validation run with its results and cell values,
then a dashboard document carrying the fairness metrics.
"""

from __future__ import annotations

import inspect
import logging
import threading
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from corvane import _progress

__all__ = ["ValidationResult", "source", "validate", "upload"]

logger = logging.getLogger(__name__)

# _sync_prov answers None; the pipeline it created is read from the answer of
# its own pipeline request, by rebinding the transport function it looks up
# by name. One upload at a time holds that binding.
_sync_lock = threading.Lock()


@dataclass
class ValidationResult:
    """What a validation run found (and, after ``upload``, where it was stored).

    ``predictions``: the model's outputs for the test rows (scores or labels);
    ``fairness``: the ``FairnessReport`` (None without protected columns);
    ``source_mapping``: feature to "table.column" (or "derived") from the
    registered sources; ``pipeline_id``: the service's pipeline of the run
    (None for ``validate`` or when the service refused it); ``dashboard_sync_id``.
    """

    model_name: str
    model_version: str
    model_id: str
    rows: int
    features: list[str]
    protected: list[str]
    predictions: Any
    fairness: Any = None
    source_mapping: dict[str, str] = field(default_factory=dict)
    pipeline_id: int | None = None
    dashboard_sync_id: int | None = None

    def __repr__(self) -> str:
        where = f" pipeline_id={self.pipeline_id}" if self.pipeline_id is not None else ""
        verdict = ""
        if self.fairness is not None:
            verdict = " disparate_impact=" + str(self.fairness.has_disparate_impact)
        return (
            f"<ValidationResult {self.model_name}_v{self.model_version} rows={self.rows} "
            f"features={len(self.features)} protected={self.protected}{verdict}{where}>"
        )

    def _repr_html_(self) -> str:
        import html

        head = f"<p><code>{html.escape(repr(self))}</code></p>"
        if self.fairness is None:
            return head
        from corvane.reports import fairness_html

        return head + fairness_html(self.fairness)


def _wrapper() -> Any:
    from corvane import wrapper

    return wrapper


def source(df: Any, table_name: str) -> Any:
    """Register ``df`` as a raw source table and return it unchanged.

    Only column names and dtypes are kept; the next ``upload`` maps each
    feature of the model input to the table and column it came from.

    Parameters
    ----------
    df:
        A DataFrame (anything with ``columns``).
    table_name:
        The table's name (a str).
    """
    return _wrapper()._registry.register(df, table_name)


def _check_str(value: Any, name: str) -> None:
    if type(value) is not str:
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")


def _validate(
    model: Any = None,
    *,
    train_df: Any = None,
    test_df: Any = None,
    label_column: Any = None,
    X_train: Any = None,
    y_train: Any = None,
    X_test: Any = None,
    y_test: Any = None,
    protected: list[str] | None = None,
    predictions: Any = None,
    model_name: str = "model",
    model_version: str = "1",
    pos_label: Any = 1,
    threshold: float = 0.5,
) -> tuple[ValidationResult, Any, Any]:
    """Run a validation locally: inputs, predictions and group fairness; nothing is sent.

    Parameters
    ----------
    model:
        Anything with ``predict_proba`` or ``predict``, a callable, a torch
        module or an inference session; not needed when ``predictions`` is given.
    train_df, test_df, label_column:
        DataFrame mode: frames holding the features, the protected columns and
        the label column ``label_column``.
    X_train, y_train, X_test, y_test:
        Array mode: ready feature matrices and label vectors. Protected
        columns of a DataFrame ``X_test`` are taken out of the features.
    protected:
        Names of the protected columns (a list of str). They never reach the
        model; the fairness metrics group the rows by them.
    predictions:
        The model's outputs for the test rows; computed with ``model`` when None.
    model_name, model_version:
        The model's identity in the service.
    pos_label, threshold:
        The favourable label, and the cut applied to scores, for the fairness metrics.

    Raises ValueError without data or without a label column in DataFrame
    mode, RuntimeError when no predictions can be made, ImportError naming
    the ``fairness`` extra when fairlearn is missing and protected columns are given.
    """
    protected = [] if protected is None else protected
    if type(protected) is not list or not all(isinstance(p, str) for p in protected):
        raise TypeError(f"protected must be a list of column names, got {type(protected).__name__}")
    _check_str(model_name, "model_name")
    _check_str(model_version, "model_version")
    if model is None and predictions is None:
        raise ValueError("pass a model, or its predictions= for the test rows")
    w = _wrapper()
    X_train, y_train, X_test, y_test, protected_data = w._resolve_inputs(
        train_df, test_df, label_column, X_train, y_train, X_test, y_test, protected
    )
    rows = w._rc(X_test)
    outputs = predictions if predictions is not None else w._run_local_predict(model, X_test)
    fairness = None
    if protected_data is not None and y_test is not None:
        from corvane.fairness import fairness_report

        features = X_test if hasattr(X_test, "_col_prov") else None
        fairness = fairness_report(
            y_test, outputs, protected_data, features=features, pos_label=pos_label, threshold=threshold
        )
    mapping = {str(k): v for k, v in w._registry.resolve(X_test).items()} if hasattr(X_test, "columns") else {}
    model_hash = w._compute_model_hash(model) if model is not None else None
    result = ValidationResult(
        model_name=model_name,
        model_version=model_version,
        model_id=model_hash or "",
        rows=rows,
        features=w._cn(X_test),
        protected=[] if protected_data is None else [str(c) for c in protected_data.columns],
        predictions=outputs,
        fairness=fairness,
        source_mapping=mapping,
    )
    return result, X_test, protected_data


def validate(model: Any = None, **options: Any) -> ValidationResult:
    return _validate(model, **options)[0]


# Both entry points take _validate's keywords; their signatures say so for help().
_OPTIONS = list(inspect.signature(_validate).parameters.values())
validate.__doc__ = _validate.__doc__
validate.__signature__ = inspect.Signature(_OPTIONS, return_annotation="ValidationResult")  # type: ignore[attr-defined]


def upload(model: Any = None, *, api_key: str, service_url: str, **options: Any) -> ValidationResult:
    """Validate a model and send the run to the service, fairness metrics included.

    Sends a pipeline, one source per column, the graph (one node per column
    and one for the model), one result per test row, the cell values, the
    completion status, and a dashboard document with the fairness report
    linked to the pipeline. Service failures are logged, never raised: the
    result's ``pipeline_id`` is None when the pipeline could not be created.
    The source registry (``corvane.source``) is cleared afterwards.
    """
    _check_str(api_key, "api_key")
    _check_str(service_url, "service_url")
    result, X_test, protected_data = _validate(model, **options)
    w = _wrapper()
    try:
        result.pipeline_id = _sync(w, result, X_test, protected_data, api_key, service_url)
        if result.pipeline_id is not None:
            result.dashboard_sync_id = _send_dashboard(w, result, api_key, service_url)
    finally:
        w._registry.clear()
    return result


def _sync(w: Any, result: ValidationResult, X: Any, protected_data: Any, api_key: str, service_url: str) -> int | None:
    created: list[Any] = []
    pipelines_url = service_url.rstrip("/") + "/v1/pipelines"
    nodes_url = service_url.rstrip("/") + "/v1/nodes"
    source_urls = {service_url.rstrip("/") + "/v1/sources"}
    tables = _registered_tables(w._registry)
    dtypes = _column_dtypes(X, protected_data)
    with _sync_lock:
        original = w._post_json

        def post_json(url: str, key: str, payload: Any, timeout: int = 120) -> Any:
            if tables and (url in source_urls or url == nodes_url):
                payload = _in_registered_tables(payload, tables, result.model_name)
            if url in source_urls:
                payload = _typed_sources(payload, dtypes, created[0] if created else None)
            answer = original(url, key, payload, timeout)
            if url == pipelines_url and isinstance(answer, Mapping):
                created.append(answer.get("pipeline_id"))
            bar.update(len(payload) if isinstance(payload, list) else 1)
            return answer

        # One request per column, the node and edge pages, one results request and
        # the value pages: the bar counts requests.
        columns = len(result.features) + len(result.protected)
        total = 1 + columns + 2 * (columns // 100 + 1) + 1 + result.rows * (columns + 1)
        with _progress.bar(total=total, desc="upload", unit="rec", min_total=100_000) as bar:
            w._post_json = post_json
            try:
                w._sync_prov(
                    X,
                    result.predictions,
                    protected_data,
                    list(result.protected),
                    result.model_name,
                    result.model_version,
                    api_key,
                    service_url,
                    result.model_id,
                )
            finally:
                w._post_json = original
    try:
        return int(created[0]) if created and created[0] is not None else None
    except (TypeError, ValueError):
        return None


def _column_dtypes(*frames: Any) -> dict[Any, str]:
    """{column label: pandas dtype text} of the frames an upload sends (later frames win)."""
    import pandas as pd

    found: dict[Any, str] = {}
    for frame in frames:
        if isinstance(frame, pd.Series):
            pairs = [(frame.name, frame.dtype)]
        elif isinstance(frame, pd.DataFrame):
            pairs = list(frame.dtypes.items())
        else:  # arrays and mappings carry no column types of their own
            continue
        for label, dtype in pairs:
            try:
                found[label] = str(dtype)
            except TypeError:  # an unhashable label: its column stays untyped
                continue
    return found


def _typed_sources(payload: Any, dtypes: Mapping[Any, str], pipeline_id: Any) -> Any:
    """Source records registered for the run (not for no run) and with the dtype
    of their column, so the stored run's inputs are its own and typed."""

    def typed(record: Any) -> Any:
        if not isinstance(record, Mapping):
            return record
        extra: dict[str, Any] = {}
        if "dtype" not in record:
            try:
                dtype = dtypes.get(record.get("column_name"))
            except TypeError:  # an unhashable label cannot have been uploaded
                dtype = None
            if dtype is not None:
                extra["dtype"] = dtype
        if record.get("pipeline_id") is None and isinstance(pipeline_id, int) and pipeline_id > 0:
            extra["pipeline_id"] = pipeline_id
        return {**record, **extra} if extra else record

    return [typed(r) for r in payload] if isinstance(payload, list) else typed(payload)


def _registered_tables(registry: Any) -> dict[Any, str]:
    """{column label: the table ``corvane.source`` registered it under}; a
    label registered twice belongs to the later table, as in the mapping."""
    tables: dict[Any, str] = {}
    for table, labels in dict(getattr(registry, "_source_columns", {}) or {}).items():
        for label in labels:
            tables.pop(label, None)
            tables[label] = str(table)
    return tables


def _in_registered_tables(payload: Any, tables: Mapping[Any, str], model_name: Any) -> Any:
    """The source records of an upload under their registered tables rather
    than the model's name, so the stored run's inputs are the user's tables.
    The model's own node keeps the model's name; records are copied, never
    changed in place."""

    def moved(record: Any) -> Any:
        if (
            isinstance(record, Mapping)
            and record.get("table_name") == model_name
            and str(record.get("node_type", "source")).lower() == "source"
        ):
            try:
                table = tables.get(record.get("column_name"))
            except TypeError:  # an unhashable label cannot have been registered
                table = None
            if table is not None:
                return {**record, "table_name": table}
        return record

    if isinstance(payload, list):
        return [moved(r) for r in payload]
    return moved(payload)


def _send_dashboard(w: Any, result: ValidationResult, api_key: str, service_url: str) -> int | None:
    fairness = result.fairness.to_dict() if result.fairness is not None else None
    document = {
        "pipeline": {
            "pipeline_name": f"{result.model_name}_v{result.model_version}",
            "status": "validation_complete",
            "provenance_pipeline_id": result.pipeline_id,
        },
        "model": {
            "model_id": result.model_id or result.model_name,
            "name": result.model_name,
            "version": result.model_version,
        },
        "fairness": {
            "model_id": result.model_id or result.model_name,
            "protected_attributes": list(result.protected),
            **({"has_disparate_impact": fairness["has_disparate_impact"], "report": fairness} if fairness else {}),
        },
        "sources": result.source_mapping,
    }
    try:
        answer = w._post_json(service_url.rstrip("/") + "/v1/dashboard/sync", api_key, document, 30)
    except Exception as exc:  # the run is stored; a missing summary must not fail the caller
        logger.error("[corvane] upload(): dashboard sync failed: %s", exc)
        return None
    sync_id = answer.get("sync_id") if isinstance(answer, Mapping) else None
    return sync_id if isinstance(sync_id, int) else None


# upload's parameters are validate's plus the service's: one text for both.
upload.__doc__ = (
    (upload.__doc__ or "").rstrip()
    + """

    Parameters
    ----------
    api_key:
        The service's bearer key.
    service_url:
        The service's base address, e.g. ``http://127.0.0.1:8787`` for ``corvane serve``.
"""
    + (_validate.__doc__ or "").split("----------\n", 1)[1]
)
upload.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
    _OPTIONS[:1]
    + [
        inspect.Parameter("api_key", inspect.Parameter.KEYWORD_ONLY, annotation="str"),
        inspect.Parameter("service_url", inspect.Parameter.KEYWORD_ONLY, annotation="str"),
    ]
    + _OPTIONS[1:],
    return_annotation="ValidationResult",
)
