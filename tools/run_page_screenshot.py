"""Screenshot of a run page for the README and the docs (docs/images/run-page.png): python tools/run_page_screenshot.py OUT.png

Starts the service on a temporary SQLite file, stores a small run with measured
fairness metrics, signs in with headless Chromium (Debian's, through the system
chromedriver) and saves the run page.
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


def main(out: str) -> None:
    os.environ["SE_OFFLINE"] = "true"
    with tempfile.TemporaryDirectory() as tmp, ReferenceService(Path(tmp) / "runs.db") as svc:
        pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": "credit_v3", "git_commit": "4e4c5e1"})[1][
            "pipeline_id"]
        columns = [("applicants", "sex", True), ("applicants", "credit_amount", False),
                   ("applicants", "duration", False)]
        svc.call("POST", "/v1/storage/sources", {"pipeline_id": pid, "sources": [
            {"pair_id": i, "table_name": t, "column_name": c, "is_protected": p} for i, (t, c, p) in enumerate(columns)]})
        nodes = [{"fingerprint": i + 1, "pipeline_id": pid, "node_type": "SOURCE", "operation": f"{t}.{c}",
                  "table_name": t, "column_name": c, "is_protected": p} for i, (t, c, p) in enumerate(columns)]
        nodes += [{"fingerprint": 4, "pipeline_id": pid, "node_type": "BINARY", "operation": "div"},
                  {"fingerprint": 5, "pipeline_id": pid, "node_type": "BINARY", "operation": "mul",
                   "is_protected": True}]
        svc.call("POST", "/v1/storage/nodes", {"nodes": nodes})
        ids = dict(svc.call("GET", f"/v1/storage/pipelines/{pid}/fingerprint-map")[1]["entries"])
        svc.call("POST", "/v1/storage/edges/resolved", {"edges": [[ids[2], ids[4], 0], [ids[3], ids[4], 1],
                                                                  [ids[4], ids[5], 0], [ids[1], ids[5], 1]]})
        svc.call("POST", "/v1/values", [{"pipeline_id": pid, "row_index": i, "fingerprint": 5,
                                         "node_operation": "mul", "column_name": "ratio", "value": i * 0.37}
                                        for i in range(8)])
        svc.call("POST", "/v1/results", {"pipeline_id": pid, "results": [
            {"row_key": f"r{i}", "output_name": "approved", "fingerprint": 5, "output_value": i % 2}
            for i in range(4)]})
        report = {
            "by_group": [{"attribute": "sex", "group": "female", "count": 412, "selection_rate": 0.48},
                         {"attribute": "sex", "group": "male", "count": 588, "selection_rate": 0.66}],
            "summary": [{"attribute": "sex", "disparate_impact_ratio": 0.727, "four_fifths_rule": "fail",
                         "demographic_parity_difference": 0.18}],
        }
        svc.call("POST", "/v1/dashboard/sync", {"pipeline": {"provenance_pipeline_id": pid}, "model": {},
                                                "fairness": {"protected_attributes": ["sex"], "report": report}})
        svc.call("PATCH", f"/v1/pipelines/{pid}", {"status": "validation_complete"})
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
            driver.save_screenshot(out)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/images/run-page.png")
