"""The main job as a new user runs it: examples/credit_audit.py on the German credit data."""

import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import corvane
from support.child import child_env

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "credit_audit.py"

pytest.importorskip("fairlearn")


@pytest.mark.skipif(not EXAMPLE.exists(), reason="runs from a source checkout")
def test_credit_audit_prints_the_audit_and_writes_report_and_database(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--out-dir", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
        env=child_env(CORVANE_PROGRESS="0"),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    # The risk table flags the age proxy, the lineage reaches the protected source, the metrics are there.
    experience = next(line for line in out.splitlines() if line.startswith("experience"))
    assert "MEDIUM" in experience and "applicants.age" in experience
    assert "Lineage of 'experience' for applicant 3" in out and "applicants.age" in out and "PROTECTED" in out
    assert "computed from row 3 of 'applicants'" in out  # the applicant's own source row
    assert "disparate_impact_ratio" in out and "four_fifths_rule" in out
    # The intersection sex x age: its under-25 groups are small, flagged and warned about, each rate with its interval.
    young_men = next(line for line in out.splitlines() if "male & under 25" in line and "female" not in line)
    assert young_men.split()[:4] == ["male", "&", "under", "25"] and young_men.rstrip().endswith("yes")
    assert re.search(r"\d\.\d{3} \(\d\.\d{3}-\d\.\d{3}\)", young_men)
    assert "SmallGroupWarning" in done.stderr and "sex x age = male & under 25" in done.stderr
    # The model sees age through the scaled experience input, one of its inputs after the ColumnTransformer.
    assert "What the model sees (28 inputs of LogisticRegression)" in out
    assert "model inputs (LogisticRegression) derived from protected columns: num__experience <- applicants.age" in out
    seen = next(line for line in out.splitlines() if line.startswith("num__experience"))
    assert "applicants.age" in seen and "derived from age" in seen
    assert not any("derived from" in line for line in out.splitlines() if line.startswith("cat__"))
    # The screening's minimum-experience step keeps under-25s far less often: flagged, and named as the drop.
    young = next(line for line in out.splitlines() if "mask on experience" in line and "under 25" in line)
    assert young.rstrip().endswith("True")
    assert re.search(r"applicants row \d+: dropped at step 2 by mask on experience", out)
    page = (tmp_path / "credit_audit_report.html").read_text()
    assert "<h2>Where the groups changed</h2>" in page and 'class="flagged"' in page
    assert "<h2>What the model sees (LogisticRegression)</h2>" in page and "num__experience" in page
    svg = page[page.index("<svg") : page.index("</svg>") + 6]
    ET.fromstring(svg)
    with corvane.SQLiteStorage(tmp_path / "credit_audit.db") as storage:
        (run,) = storage.list_pipelines()
        assert run["pipeline_name"] == "german-credit-scoring" and run["counts"]["results"] == 1000
        report = corvane.load_run(storage, run["pipeline_id"])["report"]
    assert report["fairness"]["protected_attributes"] == ["applicants.age", "applicants.age_band", "applicants.sex"]
    assert {row["attribute"] for row in report["fairness"]["report"]["summary"]} == {"sex", "age", "sex x age"}
    assert report["model_view"]["rows"][3] == {
        **report["model_view"]["rows"][3],
        "input": "num__experience",
        "derived_from": ["applicants.age"],
    }


@pytest.mark.skipif(not EXAMPLE.exists(), reason="runs from a source checkout")
def test_quickstart_runs():
    done = subprocess.run(
        [sys.executable, str(EXAMPLE.with_name("quickstart.py"))],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_env(),
    )
    assert done.returncode == 0, done.stderr
    assert "Lineage of score for applicant 103" in done.stdout and "digraph ComputationDAG" in done.stdout
