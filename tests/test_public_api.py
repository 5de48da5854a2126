"""The package's top level: names, accessors, source(), validate() and upload() end to end."""

import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import corvane

pytest.importorskip("fairlearn")
from support.runs import credit_applications, upload_credit  # noqa: E402


def test_every_public_name_resolves_and_is_documented():
    for name in corvane.__all__:
        value = getattr(corvane, name)
        assert value is not None, name
        if inspect.isfunction(value):  # the top level's own functions: signature and parameters documented
            for param in inspect.signature(value).parameters:
                assert param in value.__doc__, (name, param)
    assert "pd" not in dir(corvane) and "np" not in corvane.__all__
    with pytest.raises(AttributeError):
        corvane.no_such_name  # noqa: B018


def test_dir_lists_the_public_api_and_submodules_only():
    import corvane.dask  # noqa: F401  (binds a submodule on the package)

    corvane.DAGTracker  # noqa: B018  (a lazily loaded name, now a global)
    listed = dir(corvane)
    assert set(corvane.__all__) <= set(listed) and "dask" in listed
    for name in listed:
        if name.startswith("_") or name in corvane.__all__:
            continue
        value = getattr(corvane, name)
        assert inspect.ismodule(value) and value.__name__ == f"corvane.{name}", name


def test_accessors_return_copies_of_provenance():
    df = pd.DataFrame({"income": [10.0, 20.0, 30.0], "sex": [0, 1, 0]})
    tracker = corvane.DAGTracker()
    frame = corvane.wrap_dataframe_dag(df, tracker, "t", protected=["sex"])
    score = frame["income"] / frame["sex"].clip(1, 2)

    fps = corvane.fingerprints(score)
    assert fps.dtype == np.uint32 and len(fps) == 3
    assert all(tracker.is_tainted(int(fp)) for fp in fps)
    fps[:] = 0  # a copy: the series keeps its provenance
    assert corvane.fingerprints(score).all()
    per_column = corvane.fingerprints(frame)
    assert set(per_column) == {"income", "sex"}
    ids = corvane.node_ids(score)
    assert ids.dtype == np.int64 and tracker.get_node(int(ids[0])).operation
    assert corvane.pipeline_id(tracker) is None and tracker.pipeline_id is None

    plain = corvane.wrap_dataframe(df, corvane.ProvenanceTracker(), "t")
    assert len(corvane.fingerprints(plain["income"])) == 3


@pytest.mark.parametrize("func", [corvane.fingerprints, corvane.node_ids, corvane.pipeline_id])
def test_accessors_reject_untracked_objects(func):
    with pytest.raises(TypeError, match="needs"):
        func(pd.Series([1.0, 2.0]))


@pytest.fixture
def credit():
    return credit_applications(11, 240)


def test_upload_sends_the_run_and_its_fairness_metrics(reference_service, credit):
    frame, model = credit
    svc = reference_service
    corvane.source(frame, "applications")
    result = upload_credit(svc, frame, model, service_url=svc.base_url + "/", model_name="credit", model_version="3")
    assert result.pipeline_id is not None and result.rows == len(frame)
    assert result.features == ["income", "debt"] and result.protected == ["sex", "age"]
    assert result.source_mapping == {"income": "applications.income", "debt": "applications.debt"}

    storage = svc.storage
    pipeline = storage.get_pipeline(result.pipeline_id)
    assert pipeline["pipeline_name"] == "credit_v3" and pipeline["status"] == "validation_complete"
    results = storage.get_results(result.pipeline_id)
    assert len(results) == len(frame)
    expected = model.predict_proba(frame[["income", "debt"]])[:, 1]
    np.testing.assert_allclose([r["output_value"] for r in results], expected)
    values = storage.get_row_values(result.pipeline_id)
    assert len(values) == len(frame) * 5  # 2 features, 2 protected, the output
    assert {v["node_operation"] for v in values} == {"source_feature", "source_protected", "model_validate"}

    documents = storage.get_dashboard_documents(result.pipeline_id)
    assert len(documents) == 1
    fairness = documents[0]["document"]["fairness"]
    local = corvane.fairness_report(frame["approved"], expected, frame[["sex", "age"]])
    assert fairness["protected_attributes"] == ["sex", "age"]
    assert fairness["has_disparate_impact"] == local.has_disparate_impact is True
    sent = {s["attribute"]: s for s in fairness["report"]["summary"]}
    assert sent["sex"]["disparate_impact_ratio"] == pytest.approx(local.summary.loc["sex", "disparate_impact_ratio"])
    # The registry is cleared between runs.
    assert corvane.wrapper._registry.get_source_mapping() == {}
    assert svc.requests_to("POST", "/v1/dashboard/sync")[0].header("Authorization") == f"Bearer {svc.api_key}"


def test_upload_in_array_mode_with_predictions(reference_service, credit):
    frame, model = credit
    X = frame[["income", "debt", "sex"]]
    predictions = model.predict(frame[["income", "debt"]])
    result = corvane.upload(
        X_test=X,
        y_test=frame["approved"].to_numpy(),
        predictions=predictions,
        protected=["sex"],
        api_key=reference_service.api_key,
        service_url=reference_service.base_url,
    )
    assert result.features == ["income", "debt"] and result.model_id == ""
    assert result.fairness.attributes == ["sex"]
    outputs = [r["output_value"] for r in reference_service.storage.get_results(result.pipeline_id)]
    assert outputs == [float(p) for p in predictions]


def test_upload_to_a_refusing_service_logs_and_returns_without_a_pipeline(reference_service, credit, caplog):
    frame, model = credit
    reference_service.inject_fault("POST", "/v1/pipelines", status=401, times=1)
    with caplog.at_level(logging.ERROR):
        result = upload_credit(reference_service, frame, model)
    assert result.pipeline_id is None and result.fairness is not None
    assert "pipeline creation failed" in caplog.text
    assert reference_service.api_key not in caplog.text
    assert reference_service.requests_to("POST", "/v1/dashboard/sync") == []


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        ({"test_df": "FRAME"}, ValueError, "label_column is required"),
        ({}, ValueError, "No data provided"),
        ({"test_df": "FRAME", "label_column": "approved", "protected": "sex"}, TypeError, "protected must be a list"),
        ({"test_df": "FRAME", "label_column": "approved", "model_name": 3}, TypeError, "model_name must be a str"),
    ],
    ids=["no-label", "no-data", "protected-str", "model-name-int"],
)
def test_validate_rejects_bad_arguments(credit, kwargs, error, match):
    frame, model = credit
    kwargs = {k: (frame if v == "FRAME" else v) for k, v in kwargs.items()}
    with pytest.raises(error, match=match):
        corvane.validate(model, **kwargs)


def test_upload_needs_a_service_url_str(credit):
    frame, model = credit
    with pytest.raises(TypeError, match="service_url must be a str"):
        corvane.upload(model, test_df=frame, label_column="approved", api_key="k", service_url=None)


def test_validate_without_a_model_or_predictions(credit):
    frame, _ = credit
    with pytest.raises(ValueError, match="predictions="):
        corvane.validate(test_df=frame, label_column="approved")


def test_readme_usage_snippet_runs():
    """The README's "Using it" block runs as it stands (it once used an undefined frame)."""
    from pathlib import Path

    readme = Path(__file__).resolve().parent.parent / "README.md"
    if not readme.exists():
        pytest.skip("runs from a source checkout")
    text = readme.read_text()
    start = text.index("```python", text.index("## Using it")) + len("```python")
    namespace = {}
    exec(compile(text[start : text.index("```", start)], "README.md", "exec"), namespace)
    assert namespace["frame"]["seniority"].shape == (3,)
