"""Risk and fairness reports, the lineage picture, the HTML page and stored runs."""

import xml.etree.ElementTree as ET
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

import corvane
from corvane.reports import graph_dot, lineage_graph, lineage_svg

pytest.importorskip("fairlearn")


class _Tables(HTMLParser):
    """Every <table id=...> of a page as a list of rows of cell texts; the <svg> count."""

    def __init__(self):
        super().__init__()
        self.tables, self.svgs, self._current, self._cell = {}, 0, None, None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self._current = self.tables.setdefault(dict(attrs)["id"], [])
        elif tag == "tr" and self._current is not None:
            self._current.append([])
        elif tag in ("td", "th") and self._current is not None:
            self._cell = ""
        elif tag == "svg":
            self.svgs += 1

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._current[-1].append(self._cell.strip())
            self._cell = None
        elif tag == "table":
            self._current = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


@pytest.fixture
def audited():
    rng = np.random.default_rng(5)
    n = 120
    df = pd.DataFrame(
        {
            "amount": rng.integers(500, 5000, n).astype(float),
            "duration": rng.integers(6, 48, n),
            "age": rng.integers(19, 70, n),
            "sex": rng.choice(["female", "male"], n),
        }
    )
    tracker = corvane.DAGTracker(pipeline_name="scoring <test>")
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["sex", "age"])
    frame["monthly"] = frame["amount"] / frame["duration"]
    frame["experience"] = frame["age"] * 0.5 + frame["duration"]
    y = rng.integers(0, 2, n)
    pred = (frame["monthly"].to_numpy() > 100).astype(int)
    fairness = corvane.fairness_report(y, pred, df[["sex"]], features=frame)
    risk = corvane.risk_report(frame)
    lineage = corvane.get_dag_for_series(frame["experience"], row_index=4)
    return tracker, frame, df, risk, fairness, lineage


def test_risk_report_table_and_frame(audited):
    _, _, _, risk, _, _ = audited
    table = risk.to_frame()
    assert table.loc["experience", "risk_level"] == "MEDIUM"
    assert table.loc["experience", "max_risk"] == pytest.approx(0.5)
    assert table.loc["experience", "derived_from"] == "applicants.age"
    assert table.loc["monthly", "risk_level"] == "CLEAN" and not table.loc["monthly", "tainted"]
    assert risk.flagged()[-1] == "experience" and "monthly" not in risk.flagged()
    assert [row["column"] for row in risk] == list(table.index)
    assert "flagged=" in repr(risk)
    with pytest.raises(TypeError, match="tracked frame"):
        corvane.risk_report(pd.DataFrame({"a": [1]}))


def test_html_report_tables_hold_the_numbers(audited):
    _, _, _, risk, fairness, lineage = audited
    page = corvane.html_report(
        title="audit <1>", risk=risk, fairness=fairness, lineage=lineage, lineage_caption="row 4", details={"run": 7}
    )
    parsed = _Tables()
    parsed.feed(page)
    # The lineage picture and one selection-rate chart (one attribute).
    assert "<title>audit &lt;1&gt;</title>" in page and parsed.svgs == 2
    assert "<script" not in page and "http://" not in page.replace("http://www.w3.org/2000/svg", "")

    groups = {(r[0], r[1]): r for r in parsed.tables["fairness-groups"][1:]}
    for (attr, group), row in fairness.by_group.iterrows():
        cells = groups[(attr, group)]
        assert int(cells[2]) == int(row["count"])
        # A rate reads "0.412 (0.371-0.455)": the value, then its interval.
        assert float(cells[3].split()[0]) == pytest.approx(row["selection_rate"], abs=5e-4)
        assert float(cells[6].split()[0]) == pytest.approx(row["accuracy"], abs=5e-4)
    summary = parsed.tables["fairness-summary"][1]
    assert float(summary[3].split()[0]) == pytest.approx(
        fairness.summary.loc["sex", "disparate_impact_ratio"], abs=5e-4
    )
    assert summary[4] == fairness.summary.loc["sex", "four_fifths_rule"]

    risk_rows = {r[0]: r for r in parsed.tables["risk"][1:]}
    assert risk_rows["experience"][4] == "MEDIUM" and risk_rows["experience"][5] == "applicants.age"
    assert float(risk_rows["sex"][2]) == pytest.approx(1.0)


def test_lineage_svg_is_well_formed_and_marks_protected_sources(audited):
    *_, lineage = audited
    svg = lineage_svg(lineage)
    root = ET.fromstring(svg)
    ns = "{http://www.w3.org/2000/svg}"
    classes = [g.get("class") for g in root.iter(f"{ns}g")]
    assert sorted(classes) == ["node protected", "node source", "node tainted"]
    labels = [t.text for t in root.iter(f"{ns}text")]
    assert "applicants.age" in labels and "applicants.duration" in labels and "add" in labels
    assert len(list(root.iter(f"{ns}path"))) == 1 + len(lineage.edges)  # arrow head + one per edge
    assert lineage_svg(lineage.to_dict()) == svg
    with pytest.raises(ValueError, match="at most 1"):
        lineage_svg(lineage, max_nodes=1)


def test_graph_dot_escapes_labels():
    graph = {"nodes": [{"id": 1, "label": 'a"b\\c\nd', "detail": "", "kind": "source"}], "edges": []}
    dot = graph_dot(graph, name='x"y')
    assert 'digraph "x\\"y"' in dot and 'label="a\\"b\\\\c\\nd"' in dot


def test_saved_run_renders_the_same_report_from_the_database(tmp_path, audited):
    tracker, frame, df, risk, fairness, lineage = audited
    db = tmp_path / "runs.db"
    run = corvane.save_run(
        str(db),
        tracker,
        risk=risk,
        fairness=fairness,
        lineage=lineage,
        lineage_caption="experience of row 4",
        outputs={"monthly": frame["monthly"]},
        source_df=df,
    )
    with corvane.SQLiteStorage(db) as storage:
        stored = corvane.load_run(storage, run)
        assert stored["pipeline"]["pipeline_name"] == "scoring <test>"
        assert stored["pipeline"]["counts"]["results"] == len(df)
        document = stored["report"]
        assert document["fairness"]["has_disparate_impact"] == fairness.has_disparate_impact
        assert document["fairness"]["protected_attributes"] == ["applicants.age", "applicants.sex"]
        page = corvane.run_report_html(storage, run)
    parsed = _Tables()
    parsed.feed(page)
    # The lineage picture and the selection-rate chart.
    assert parsed.svgs == 2 and "experience of row 4" in page
    summary = parsed.tables["fairness-summary"][1]
    sex = fairness.summary.loc["sex"]
    value, interval = summary[2].split(" ", 1)
    assert float(value) == pytest.approx(sex["demographic_parity_difference"], abs=5e-4)
    # The stored run keeps the interval the report was made with.
    assert interval == (
        f"({sex['demographic_parity_difference_low']:.3f}-{sex['demographic_parity_difference_high']:.3f})"
    )
    assert {r[0] for r in parsed.tables["risk"][1:]} == set(frame.columns)


def test_lineage_graph_kinds(audited):
    *_, lineage = audited
    graph = lineage_graph(lineage)
    kinds = {n["label"]: n["kind"] for n in graph["nodes"]}
    assert kinds == {"applicants.age": "protected", "applicants.duration": "source", "add": "tainted"}
    assert graph["root"] == lineage.root_id
