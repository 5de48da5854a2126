"""Small runs the tests share: a credit data set with a fitted model, and a three-row
loan run with derived columns."""

from __future__ import annotations

from typing import Any


def credit_applications(seed: int, n: int) -> tuple[Any, Any]:
    """(frame, fitted model) of ``n`` applications drawn with ``seed``."""
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "income": rng.normal(3000, 800, n).round(0),
            "debt": rng.normal(900, 300, n).round(0),
            "sex": rng.choice(["female", "male"], n),
            "age": rng.integers(19, 70, n),
        }
    )
    frame["approved"] = ((frame["income"] - frame["debt"] + 600 * (frame["sex"] == "male")) > 2600).astype(int)
    model = LogisticRegression(max_iter=500).fit(frame[["income", "debt"]], frame["approved"])
    return frame, model


def upload_credit(service: Any, frame: Any, model: Any, **options: Any) -> Any:
    """``corvane.upload`` of a ``credit_applications`` frame and model to ``service``
    (a reference service), its sex and age protected; ``options`` add to or override
    the call's arguments."""
    import corvane

    arguments: dict[str, Any] = {
        "test_df": frame,
        "label_column": "approved",
        "protected": ["sex", "age"],
        "api_key": service.api_key,
        "service_url": service.base_url,
    }
    arguments.update(options)
    return corvane.upload(model, **arguments)


def small_run(pipeline_name: str) -> tuple[Any, Any, Any, Any]:
    """(plain frame, tracker, DAG-tracked frame, lineage of row 1's "experience") of a
    three-row loan run with two derived columns ("monthly", "experience")."""
    import pandas as pd

    import corvane

    df = pd.DataFrame({"amount": [900.0, 2000.0, 1500.0], "duration": [6, 12, 24], "age": [23, 45, 31]})
    tracker = corvane.DAGTracker(pipeline_name=pipeline_name)
    frame = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
    frame["monthly"] = frame["amount"] / frame["duration"]
    frame["experience"] = frame["age"] + frame["duration"]
    return df, tracker, frame, corvane.get_dag_for_series(frame["experience"], row_index=1)
