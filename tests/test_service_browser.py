"""The service's pages in a real browser: Debian's Chromium driven by selenium.

One headless Chromium for the session, through the system chromedriver (never
a downloaded one).  Skipped where Chromium, its driver or selenium is missing.
"""

from __future__ import annotations

import os
import shutil

import pytest

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)


@pytest.fixture(scope="session")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip("Chromium and its driver are not installed (Debian packages chromium, chromium-driver)")
    from selenium.webdriver.chrome.service import Service

    os.environ["SE_OFFLINE"] = "true"  # selenium's own manager must never fetch anything
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1280,1000", "--no-first-run", "--disable-extensions"):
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
    nodes = [{"fingerprint": 1, "pipeline_id": pid, "node_type": "SOURCE", "operation": "loans.sex",
              "table_name": "<script>", "column_name": "sex", "is_protected": True},
             {"fingerprint": 2, "pipeline_id": pid, "node_type": "SOURCE", "operation": "loans.income",
              "table_name": "loans", "column_name": "income"},
             {"fingerprint": 3, "pipeline_id": pid, "node_type": "BINARY", "operation": "mul"}]
    svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})
    ids = dict(svc.call("GET", f"/v1/storage/pipelines/{pid}/fingerprint-map")[1]["entries"])
    svc.call("POST", "/v1/storage/edges/resolved", {"edges": [[ids[1], ids[3], 0], [ids[2], ids[3], 1]]})
    svc.call("POST", "/v1/values", [{"pipeline_id": pid, "row_index": i, "fingerprint": 3, "node_operation": "mul",
                                     "column_name": "score", "value": i / 10} for i in range(5)])
    view = {"model": "LogisticRegression", "attributes": ["sex", "race"], "weight_kind": "coef",
            "proxy": {"sample_rows": 5, "total_rows": 5, "seed": 0, "threshold": 0.3},
            "rows": [{"input": "num__seniority", "derived_from": ["loans.age"], "proxy_strength": {"sex": 0.1, "race": 0.0},
                      "weight": 0.25, "finding": "derived from age"},
                     {"input": "num__postcode", "derived_from": [], "proxy_strength": {"sex": 0.0, "race": 0.9},
                      "weight": 0.5, "finding": "predicts race without deriving from it"}]}
    svc.call("POST", "/v1/dashboard/sync", {"pipeline": {"provenance_pipeline_id": pid}, "model": {"model_id": "m"},
                                            "fairness": {}, "model_view": view})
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
        browser.switch_to.alert.text  # the hostile name stayed text

    browser.find_element(By.LINK_TEXT, str(pid)).click()
    assert browser.current_url == f"{svc.base_url}/runs/{pid}"
    assert browser.find_element(By.ID, "run-title").text == f"Run {pid}: <script>alert(1)</script>"
    assert "<script>" in browser.find_element(By.ID, "nodes").text
    assert browser.execute_script(
        "const i = document.getElementById('lineage'); return i.complete && i.naturalWidth > 0")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#values tbody tr")) == 5
    assert browser.find_element(By.ID, "model-view-title").text == "What the model sees (LogisticRegression)"
    seen = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#model-view tbody tr")]
    assert seen == ["num__seniority loans.age 0.100 0.000 0.250 derived from age",
                    "num__postcode — 0.000 0.900 0.500 predicts race without deriving from it"]
    assert browser.save_screenshot(str(tmp_path / "run.png"))

    _submit(browser, "signout")
    assert browser.current_url.endswith("/signin")
    assert browser.get_cookie("corvane_session") is None
    browser.get(f"{svc.base_url}/runs/{pid}")
    assert browser.current_url.endswith("/signin")
