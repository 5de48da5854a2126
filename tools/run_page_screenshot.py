"""Screenshot of a run page for the README and the docs (docs/images/run-page.png): python tools/run_page_screenshot.py OUT.png

Starts the service on a temporary SQLite file, stores a run as a user would
(``save_run`` of a DAG-tracked scoring run with its fairness report, risk table,
lineage and one output), signs in with headless Chromium (Debian's, through the
system chromedriver) and saves the whole run page.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from support.service import ReferenceService  # noqa: E402


def _stored_run(svc: ReferenceService) -> int:
    """A scoring run as a user stores one: a DAG-tracked frame, screened by a rule, with a
    protected column the model never reads, a fitted model's fairness report, the risk table, the lineage of one
    value and one output, saved through the service with ``save_run``."""
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LogisticRegression

    import corvane
    from corvane.utilities.persistence import HostedStorage

    rng = np.random.default_rng(7)
    n = 400
    frame = pd.DataFrame({"income": rng.normal(3000, 800, n).round(0), "debt": rng.normal(900, 300, n).round(0),
                          "sex": rng.choice(["female", "male"], n), "age": rng.integers(19, 70, n)})
    frame["approved"] = ((frame["income"] - frame["debt"] + 500 * (frame["sex"] == "male")) > 2500).astype(int)
    model = LogisticRegression(max_iter=500).fit(frame[["income", "debt"]], frame["approved"])
    tracker = corvane.DAGTracker(pipeline_name="credit_scoring")
    tracked = corvane.wrap_dataframe_dag(frame, tracker, "applicants", protected=["sex", "age"])
    # A screening rule that drops young applicants more often: the page's retention section shows it.
    tracked = tracked[tracked["debt"] < 600 + 20 * tracked["age"]]
    tracked["monthly"] = tracked["income"] / 12
    tracked["burden"] = tracked["debt"] / tracked["income"] + tracked["age"] * 0.001
    fairness = corvane.fairness_report(frame["approved"], model.predict(frame[["income", "debt"]]),
                                       frame[["sex"]], features=tracked)
    storage = HostedStorage(svc.base_url, svc.api_key)
    try:
        return corvane.save_run(storage, tracker, risk=corvane.risk_report(tracked), fairness=fairness,
                                lineage=corvane.get_dag_for_series(tracked["burden"], row_index=2),
                                lineage_caption="burden of row 2", outputs={"monthly": tracked["monthly"]},
                                model={"name": "credit_logreg", "version": "3"})
    finally:
        storage.disconnect()


def main(out: str) -> None:
    os.environ["SE_OFFLINE"] = "true"
    with tempfile.TemporaryDirectory() as tmp, ReferenceService(Path(tmp) / "runs.db") as svc:
        pid = _stored_run(svc)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1200,1250"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
        try:
            driver.get(svc.base_url + "/signin")
            driver.find_element(By.ID, "api_key").send_keys(svc.api_key)
            driver.find_element(By.ID, "signin").click()
            driver.get(f"{svc.base_url}/runs/{pid}")
            # from the title down to the first rows of the results: what the run stored, not 400 result rows
            height = driver.execute_script(
                "const r = document.evaluate(\"//h2[starts-with(normalize-space(.), 'Results')]\", document, null, "
                "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                "return r ? r.getBoundingClientRect().top + window.scrollY + 200 : document.body.scrollHeight;")
            driver.set_window_size(1200, min(int(height), 6000))
            driver.save_screenshot(out)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/images/run-page.png")
