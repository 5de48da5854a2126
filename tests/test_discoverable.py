"""help() and inspect.signature work on the native functions; every module says what it exports."""

import importlib
import inspect
import pydoc

import pytest

import corvane
import corvane.wrapper

MODULES = [
    "corvane",
    "corvane._orvex32",
    "corvane.wrapper",
    "corvane.utilities",
    "corvane.utilities.fastcodec",
    "corvane.utilities.orvex32",
    "corvane.utilities.orvex32_dag",
    "corvane.fairness",
    "corvane.reports",
    "corvane.runs",
    "corvane.model_audit",
    "corvane.cli",
]


@pytest.mark.parametrize("name", MODULES)
def test_every_module_has_all_and_it_resolves(name):
    module = importlib.import_module(name)
    assert isinstance(module.__all__, list)
    for attr in module.__all__:
        assert hasattr(module, attr), (name, attr)
    assert not {"np", "pd", "json", "math", "Any", "Dict", "logger"} & set(module.__all__)


@pytest.mark.parametrize(
    "func,params",
    [
        (corvane.wrap_dataframe, ["df", "tracker", "table", "protected", "include_entity"]),
        (corvane.wrap_dataframe_dag, ["df", "tracker", "table", "protected", "include_entity"]),
        (corvane.column_risk_report, ["df", "tracker"]),
        (corvane.get_dag_for_series, ["series", "row_index"]),
        (corvane.DAGTracker, ["api_key", "tenant_id", "service_url", "pipeline_name"]),
        (corvane.DAGTracker.flush, ["self", "timeout"]),
        (corvane.DAGTracker().log_binary, ["op_name", "left_node", "right_node", "result_prov", "metadata"]),
        (corvane.ComputationDAG.to_json, ["self", "indent"]),
        (corvane.ProvenanceTracker.register, ["self", "table", "column", "protected"]),
        (
            corvane.wrapper._sync_prov,
            [
                "X",
                "y",
                "protected_data",
                "protected_columns",
                "model_name",
                "model_version",
                "api_key",
                "service_url",
                "model_id",
            ],
        ),
        (corvane.wrapper._ProvenanceRegistry.register, ["self", "df", "table_name"]),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_native_signatures(func, params):
    assert list(inspect.signature(func).parameters) == params


def test_signature_defaults_and_help_text():
    sig = inspect.signature(corvane.wrap_dataframe_dag)
    assert sig.parameters["protected"].default is False and sig.parameters["include_entity"].default is True
    assert inspect.signature(corvane.DAGTracker).parameters["service_url"].default == ""
    text = pydoc.render_doc(corvane.wrap_dataframe_dag, renderer=pydoc.plaintext)
    assert "wrap_dataframe_dag(df, tracker, table, protected=False, include_entity=True)" in text


def test_every_native_function_has_a_signature():
    missing = []
    for name in (
        "corvane._orvex32",
        "corvane.wrapper",
        "corvane.utilities.fastcodec",
        "corvane.utilities.orvex32",
        "corvane.utilities.orvex32_dag",
    ):
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if inspect.isbuiltin(value) and value.__module__ == name:
                try:
                    inspect.signature(value)
                except ValueError:
                    missing.append(f"{name}.{attr}")
    assert missing == []
