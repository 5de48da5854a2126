"""Reprs: short text forms, and the rich forms a notebook shows (run through a real kernel)."""

import shutil

import pandas as pd
import pytest

import corvane
from support.child import child_env


@pytest.fixture
def lineage():
    df = pd.DataFrame({"income": [10.0, 20.0], "age": [30, 40]})
    tracker = corvane.DAGTracker(pipeline_name="reprs")
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
    score = frame["income"] / frame["age"]
    return tracker, corvane.get_dag_for_series(score, row_index=1)


def test_short_reprs(lineage):
    tracker, dag = lineage
    assert repr(dag) == (
        f"<ComputationDAG root={dag.root_id} nodes=3 edges=2 depth=1 protected_sources=['applicants.age']>"
    )
    assert repr(tracker) == "<DAGTracker pipeline='reprs' nodes=4 pairs=2 protected=1 persistence=off>"
    plain = corvane.ProvenanceTracker()
    corvane.wrap_dataframe(pd.DataFrame({"a": [1], "g": [0]}), plain, "t", protected=["g"])
    assert repr(plain) == "<ProvenanceTracker pairs=2 protected=['t.g']>"


def test_dag_html_falls_back_to_the_dot_text_without_graphviz(lineage, monkeypatch):
    _, dag = lineage
    monkeypatch.setattr(shutil, "which", lambda name, *a, **k: None)
    assert dag._repr_svg_() is None
    page = dag._repr_html_()
    assert "digraph ComputationDAG" in page and "&lt;ComputationDAG root=" in page


def test_dag_svg_with_graphviz(lineage):
    pytest.importorskip("graphviz")
    if shutil.which("dot") is None:
        pytest.skip("graphviz's dot program is not installed")
    _, dag = lineage
    svg = dag._repr_svg_()
    assert svg.lstrip().startswith("<?xml") and "<svg" in svg and "applicants" in svg
    assert dag._repr_html_() is None  # the frontend shows the picture


NOTEBOOK_CELLS = [
    "import pandas as pd, corvane\n"
    "df = pd.DataFrame({'income': [10.0, 20.0, 30.0, 40.0], 'age': [22, 41, 35, 60], 'sex': ['f', 'm', 'f', 'm']})\n"
    "tracker = corvane.DAGTracker(pipeline_name='nb')\n"
    "frame = corvane.wrap_dataframe_dag(df, tracker, 'applicants', protected=['age', 'sex'])\n"
    "frame['score'] = frame['income'] / frame['age']",
    "corvane.get_dag_for_series(frame['score'], row_index=2)",
    "corvane.risk_report(frame)",
    "corvane.fairness_report([1, 0, 1, 1], [1, 0, 0, 1], df[['sex']])",
    "tracker",
    "corvane.validate(X_test=df[['income', 'sex']], y_test=[1, 0, 1, 1], predictions=[1, 0, 0, 1], protected=['sex'])",
]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_notebook_shows_rich_forms(monkeypatch):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    pytest.importorskip("fairlearn")
    for key, value in child_env(JUPYTER_PLATFORM_DIRS="1", CORVANE_PROGRESS="0").items():
        monkeypatch.setenv(key, value)
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in NOTEBOOK_CELLS])
    nbclient.NotebookClient(nb, timeout=120, kernel_name="python3").execute()
    # A cell may print a warning (groups of two rows are small) before its result.
    outputs = [next((o["data"] for o in cell.outputs if "data" in o), {}) for cell in nb.cells]

    dag_out = outputs[1]
    if "image/svg+xml" in dag_out:
        assert "<svg" in dag_out["image/svg+xml"] and "text/html" not in dag_out
    else:
        assert "digraph ComputationDAG" in dag_out["text/html"]
    assert dag_out["text/plain"].startswith("<ComputationDAG root=")
    assert '<table id="risk">' in outputs[2]["text/html"] and "applicants.age" in outputs[2]["text/html"]
    assert '<table id="fairness-summary">' in outputs[3]["text/html"]
    assert outputs[4]["text/plain"].startswith("<DAGTracker pipeline='nb' nodes=")
    assert "&lt;ValidationResult model_v1 rows=4" in outputs[5]["text/html"]
    assert '<table id="fairness-groups">' in outputs[5]["text/html"]
