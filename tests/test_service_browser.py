"""The service's pages in a real browser: Debian's Chromium driven by selenium.

One headless Chromium for the session, through the system chromedriver (never
a downloaded one).  Skipped where Chromium, its driver or selenium is missing.
"""

from __future__ import annotations

import os
import shutil

import pytest

from support.records import source_node_body

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None
)


@pytest.fixture(scope="session")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip("Chromium and its driver are not installed (Debian packages chromium, chromium-driver)")
    from selenium.webdriver.chrome.service import Service

    os.environ["SE_OFFLINE"] = "true"  # selenium's own manager must never fetch anything
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1280,1000",
        "--no-first-run",
        "--disable-extensions",
    ):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def stored_run(reference_service_factory):
    """A service holding one run with a hostile name, a protected source and a lineage."""
    svc = reference_service_factory()
    pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": "<script>alert(1)</script>"})[1]["pipeline_id"]
    nodes = [
        source_node_body(1, pid, "loans.sex", "<script>", "sex", protected=True),
        source_node_body(2, pid, "loans.income", "loans", "income"),
        {"fingerprint": 3, "pipeline_id": pid, "node_type": "BINARY", "operation": "mul"},
    ]
    svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})
    ids = dict(svc.call("GET", f"/v1/storage/pipelines/{pid}/fingerprint-map")[1]["entries"])
    svc.call("POST", "/v1/storage/edges/resolved", {"edges": [[ids[1], ids[3], 0], [ids[2], ids[3], 1]]})
    svc.call(
        "POST",
        "/v1/values",
        [
            {
                "pipeline_id": pid,
                "row_index": i,
                "fingerprint": 3,
                "node_operation": "mul",
                "column_name": "score",
                "value": i / 10,
            }
            for i in range(5)
        ],
    )
    view = {
        "model": "LogisticRegression",
        "attributes": ["sex", "race"],
        "weight_kind": "coef",
        "proxy": {"sample_rows": 5, "total_rows": 5, "seed": 0, "threshold": 0.3},
        "rows": [
            {
                "input": "num__seniority",
                "derived_from": ["loans.age"],
                "proxy_strength": {"sex": 0.1, "race": 0.0},
                "weight": 0.25,
                "finding": "derived from age",
            },
            {
                "input": "num__postcode",
                "derived_from": [],
                "proxy_strength": {"sex": 0.0, "race": 0.9},
                "weight": 0.5,
                "finding": "predicts race without deriving from it",
            },
        ],
    }
    svc.call(
        "POST",
        "/v1/dashboard/sync",
        {"pipeline": {"provenance_pipeline_id": pid}, "model": {"model_id": "m"}, "fairness": {}, "model_view": view},
    )
    return svc, pid


def _submit(browser, button_id):
    """Click a form's button and wait for the answer's page to replace this one."""
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    button = browser.find_element(By.ID, button_id)
    button.click()

    def replaced(_):
        # While the new page replaces this one, Chromium reports the old node
        # as stale or, caught mid-swap, as "does not belong to the document".
        try:
            button.is_enabled()
        except WebDriverException:
            return True
        return False

    WebDriverWait(browser, 10).until(replaced)


def _sign_in(browser, svc, key):
    from selenium.webdriver.common.by import By

    browser.get(svc.base_url + "/")
    assert browser.current_url.endswith("/signin")
    browser.find_element(By.ID, "api_key").send_keys(key)
    _submit(browser, "signin")


def test_sign_in_browse_a_run_see_its_lineage_and_sign_out(browser, stored_run, tmp_path):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By

    svc, pid = stored_run
    browser.delete_all_cookies()
    _sign_in(browser, svc, "wrong-key")
    assert browser.find_element(By.ID, "error").text == "That API key is not valid."
    assert "wrong-key" not in browser.page_source

    _sign_in(browser, svc, svc.api_key)
    assert browser.current_url == svc.base_url + "/"
    assert svc.api_key not in browser.current_url + browser.page_source
    cookie = browser.get_cookie("corvane_session")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    assert browser.execute_script("return document.cookie") == ""  # HttpOnly: scripts cannot read it
    table = browser.find_element(By.ID, "runs").text
    assert "<script>alert(1)</script>" in table and "disparate impact not measured" in table
    with pytest.raises(NoAlertPresentException):
        _ = browser.switch_to.alert.text  # the hostile name stayed text

    browser.find_element(By.LINK_TEXT, str(pid)).click()
    assert browser.current_url == f"{svc.base_url}/runs/{pid}"
    assert browser.find_element(By.ID, "run-title").text == f"Run {pid}: <script>alert(1)</script>"
    assert "<script>" in browser.find_element(By.ID, "nodes").text
    assert browser.execute_script(
        "const i = document.getElementById('lineage'); return i.complete && i.naturalWidth > 0"
    )
    assert len(browser.find_elements(By.CSS_SELECTOR, "#values tbody tr")) == 5
    assert browser.find_element(By.ID, "model-view-title").text == "What the model sees (LogisticRegression)"
    seen = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#model-view tbody tr")]
    assert seen == [
        "num__seniority loans.age 0.100 0.000 0.250 derived from age",
        "num__postcode — 0.000 0.900 0.500 predicts race without deriving from it",
    ]
    assert browser.save_screenshot(str(tmp_path / "run.png"))

    _submit(browser, "signout")
    assert browser.current_url.endswith("/signin")
    assert browser.get_cookie("corvane_session") is None
    browser.get(f"{svc.base_url}/runs/{pid}")
    assert browser.current_url.endswith("/signin")


# -- what the pages show of stored runs ---------------------------------------------------------------


@pytest.fixture
def audited_runs(reference_service_factory):
    """A service holding an upload run (its sources registered with corvane.source, one column unused)
    and a run saved through HostedStorage with its risk table, fairness metrics and lineage."""
    pytest.importorskip("sklearn.linear_model")
    import corvane
    from corvane.utilities.persistence import HostedStorage
    from support.runs import credit_applications, upload_credit

    svc = reference_service_factory()
    frame, model = credit_applications(3, 80)
    corvane.source(frame.assign(branch="north"), "applications")
    # 80 applicants: the age quartiles are groups of about 20, which the fairness report warns about.
    with pytest.warns(corvane.SmallGroupWarning, match="age = "):
        upload = upload_credit(svc, frame, model, model_name="credit", model_version="3")

    tracker = corvane.DAGTracker(pipeline_name="scoring")
    tracked = corvane.wrap_dataframe_dag(frame, tracker, "applicants", protected=["sex", "age"])
    tracked["monthly"] = tracked["income"] / 12
    tracked["burden"] = tracked["debt"] / tracked["income"] + tracked["age"] * 0.001
    fairness = corvane.fairness_report(
        frame["approved"], model.predict(frame[["income", "debt"]]), frame[["sex"]], features=tracked
    )
    storage = HostedStorage(svc.base_url, svc.api_key)
    saved = corvane.save_run(
        storage,
        tracker,
        risk=corvane.risk_report(tracked),
        fairness=fairness,
        lineage=corvane.get_dag_for_series(tracked["burden"], row_index=2),
        lineage_caption="burden of row 2",
        outputs={"monthly": tracked["monthly"]},
    )
    storage.disconnect()
    return svc, upload.pipeline_id, saved, fairness


def _cells(browser, table_id):
    from selenium.webdriver.common.by import By

    return [
        [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
        for tr in browser.find_elements(By.CSS_SELECTOR, f"#{table_id} tbody tr")
    ]


def _drawn_edges(browser, url):
    """Edges drawn in a lineage picture: graphviz's edge groups, or the built-in drawing's curves."""
    browser.get(url)
    return browser.execute_script(
        "const g = document.querySelectorAll('g.edge').length;"
        "return g || document.querySelectorAll('svg > path').length;"
    )


def test_runs_list_shows_each_runs_counts(browser, audited_runs):
    svc, uploaded, saved, _ = audited_runs
    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    from selenium.webdriver.common.by import By

    header = [th.text.split(" ")[0] for th in browser.find_elements(By.CSS_SELECTOR, "#runs thead th")]
    rows = {row[0]: dict(zip(header, row)) for row in _cells(browser, "runs")}
    for pid in (uploaded, saved):
        counts = svc.call("GET", f"/v1/pipelines/{pid}")[1]["counts"]
        row = rows[str(pid)]
        assert (row["nodes"], row["values"], row["results"]) == tuple(
            str(counts[k]) for k in ("nodes", "values", "results")
        )
    # each edge once: the saved run's as the API lists them, the upload's four model inputs
    assert rows[str(saved)]["edges"] == str(len(svc.call("GET", f"/v1/pipelines/{saved}/edges")[1]["edges"]))
    assert rows[str(uploaded)]["edges"] == "4"
    assert rows[str(uploaded)]["protected"] == "applications.age, applications.sex"
    assert "fails for sex" in rows[str(saved)]["fairness"]


def test_a_saved_run_page_shows_what_was_stored(browser, audited_runs, tmp_path):
    from selenium.webdriver.common.by import By

    svc, _, saved, fairness = audited_runs
    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    browser.get(f"{svc.base_url}/runs/{saved}")
    assert browser.save_screenshot(str(tmp_path / "run.png"))
    groups = {(r[0], r[1]): r for r in _cells(browser, "fairness-groups")}
    for (attr, group), row in fairness.by_group.iterrows():
        cells = groups[(attr, group)]
        assert cells[2] == str(int(row["count"]))
        metrics = ["selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"]
        # Each rate reads "0.412 (0.371-0.455)": the value and its stored interval.
        assert cells[3:7] == [f"{row[m]:.3f} ({row[m + '_low']:.3f}-{row[m + '_high']:.3f})" for m in metrics]
    charts = browser.find_elements(By.CSS_SELECTOR, "div.selection-rate-chart svg")
    assert len(charts) == 1 and charts[0].is_displayed()
    assert len(charts[0].find_elements(By.CSS_SELECTOR, "rect.bar")) == len(fairness.by_group)
    risk = {r[0]: r for r in _cells(browser, "risk")}
    assert risk["burden"][1] == "MEDIUM" and "applicants.age" in risk["burden"][4]
    assert risk["monthly"][1] == "CLEAN"
    stored = svc.storage.get_edges(saved)["resolved"]
    assert len(_cells(browser, "edges")) == len(stored)  # each edge listed once
    assert browser.find_element(By.ID, "run-title").text == f"Run {saved}: scoring"

    browser.find_element(By.ID, "report-link").click()
    assert browser.current_url == f"{svc.base_url}/runs/{saved}/report.html"
    assert "burden of row 2" in browser.page_source and browser.find_element(By.ID, "risk").is_displayed()
    assert _drawn_edges(browser, f"{svc.base_url}/runs/{saved}/lineage.svg") == len(stored)
    # the wrapped columns that feed nothing are not drawn (the label), except a protected one (sex),
    # which is drawn marked unused; those that feed something are drawn as they are
    assert "applicants.income" in browser.page_source and "applicants.age" in browser.page_source
    assert "applicants.approved" not in browser.page_source
    assert "applicants.sex (unused)" in browser.page_source


def test_an_upload_run_page_shows_its_sources_and_lineage(browser, audited_runs):
    from selenium.webdriver.common.by import By

    svc, uploaded, _, _ = audited_runs
    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    browser.get(f"{svc.base_url}/runs/{uploaded}")
    protected_cell = browser.find_elements(By.CSS_SELECTOR, "main > table:first-of-type td")[-1]
    assert protected_cell.text == "applications.age, applications.sex"  # once each, not also as "age, sex"
    sources = {r[2]: r for r in _cells(browser, "sources")}
    assert set(sources) == {"income", "debt", "sex", "age"}
    assert sources["income"][5] == "applications.income" and sources["sex"][3] == "yes"
    assert len(_cells(browser, "edges")) == 4
    assert len(_cells(browser, "fairness-groups")[0]) == 7  # count, selection rate, TPR, FPR, accuracy
    # the model's four inputs, drawn
    assert _drawn_edges(browser, f"{svc.base_url}/runs/{uploaded}/lineage.svg") == 4


def test_a_browser_gets_html_error_pages(browser, audited_runs):
    from selenium.webdriver.common.by import By

    svc, *_ = audited_runs
    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    browser.get(f"{svc.base_url}/runs/99")
    assert browser.find_element(By.ID, "error-title").text == "404: Not found"
    assert "/runs/99" in browser.find_element(By.ID, "error-message").text
    assert svc.call("GET", "/runs/99", headers={"Accept": "application/json"})[1]["status"] == 404


@pytest.mark.parametrize(
    "fields,shown",
    [
        ({"name": "SCOR"}, ["saved"]),
        ({"status": "validation_complete"}, ["uploaded"]),
        ({"verdict": "fails"}, ["saved", "uploaded"]),
        ({"verdict": "holds"}, []),
        ({"since": "2999-01-01"}, []),
        ({"until": "2999-01-01", "name": "credit"}, ["uploaded"]),
    ],
    ids=["name", "status", "fails", "holds", "since", "until-and-name"],
)
def test_runs_list_filters_and_shows_the_model(browser, audited_runs, fields, shown):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    svc, uploaded, saved, _ = audited_runs
    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    for name, value in fields.items():
        field = browser.find_element(By.NAME, name)
        if field.tag_name == "select":
            Select(field).select_by_visible_text(value)
        elif field.get_attribute("type") == "date":  # typed as a person would, in the browser's order
            browser.execute_script("arguments[0].value = arguments[1]", field, value)
        else:
            field.send_keys(value)
    _submit(browser, "filter")
    rows = _cells(browser, "runs")
    ids = {str(uploaded): "uploaded", str(saved): "saved"}
    if shown:
        assert sorted(ids[row[0]] for row in rows) == sorted(shown)
    else:
        assert rows == [["No runs match these filters."]]
    if "uploaded" in shown:
        assert [row[9] for row in rows if row[0] == str(uploaded)] == ["credit v3"]
    browser.find_element(By.LINK_TEXT, "name").click()  # sorting keeps the filters
    assert len(_cells(browser, "runs")) == max(1, len(shown))


def test_a_run_page_shows_where_the_groups_changed(browser, reference_service_factory, tmp_path):
    """The retention chart and table a saved run stores, as a person sees them: the flagged step
    first, its label and the group it kept too few of as visible text, that row marked."""
    import pandas as pd
    from selenium.webdriver.common.by import By

    import corvane
    from corvane.utilities.persistence import HostedStorage

    svc = reference_service_factory()
    frame = pd.DataFrame(
        {
            "income": [500.0, 1500.0, 600.0, 2500.0, 700.0, 3000.0, 1200.0, 1800.0, 900.0, 2200.0],
            "band": ["under 25", "25+"] * 5,
            "debt": [100.0, 200.0, None, 300.0, 400.0, 500.0, 50.0, 60.0, 70.0, 80.0],
        }
    )
    tracker = corvane.DAGTracker(pipeline_name="screening")
    tracked = corvane.wrap_dataframe_dag(frame, tracker, "applicants", protected=["band"])
    kept = tracked.dropna(subset=["debt"])  # one under-25 of five: not flagged
    kept = kept[kept["income"] > 1000]  # keeps one under-25 of four: flagged
    kept["score"] = kept["income"] / 100
    storage = HostedStorage(svc.base_url, svc.api_key)
    pid = corvane.save_run(storage, tracker, outputs={"score": kept["score"]})
    storage.disconnect()

    browser.delete_all_cookies()
    _sign_in(browser, svc, svc.api_key)
    browser.get(f"{svc.base_url}/runs/{pid}")
    assert browser.save_screenshot(str(tmp_path / "retention.png"))
    assert browser.find_element(By.ID, "retention-title").is_displayed()
    assert "mask on income" in browser.find_element(By.ID, "retention-verdict").text
    chart = browser.find_element(By.CSS_SELECTOR, "#retention-chart svg")
    assert chart.is_displayed()
    # the chart's text as drawn, in order: the flagged step (2) comes before step 1
    texts = [t.text for t in chart.find_elements(By.TAG_NAME, "text")]
    titles = [t for t in texts if t.startswith("step ")]
    assert titles[0].startswith("step 2: mask on income (band)") and "FLAGGED" in titles[0]
    assert titles[1].startswith("step 1: dropna") and "FLAGGED" not in titles[1]
    assert "under 25" in texts and "25% (1/4)" in texts
    marked = browser.find_elements(By.CSS_SELECTOR, "#retention tr.flagged")
    assert len(marked) == 1 and marked[0].is_displayed() and "under 25" in marked[0].text
    cell = marked[0].find_element(By.TAG_NAME, "td")
    assert cell.value_of_css_property("font-weight") in ("600", "bold")
