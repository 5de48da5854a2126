"""corvane's main job: audit a credit-scoring pipeline on real data.

The German credit data (1,000 applicants; see examples/data/german_credit.LICENSE.txt
for its source and licence). Sex and age are protected. The pipeline engineers
features, one of which quietly leans on age, trains a scikit-learn model and
asks corvane:

1. which features carry protected information (the risk table);
2. where one flagged value of one applicant came from (its lineage);
3. what the model sees: each input of the model after the ColumnTransformer
   (one-hot encoded categoricals, scaled numerics), the protected columns it
   was derived from, how well it predicts each protected attribute, and the
   model's weight for it;
4. how the model treats each protected group (group fairness metrics);
5. whether data preparation changed the protected groups: the rows a
   screening rule keeps per group and step (retention), and which step
   dropped one applicant;

then writes a self-contained HTML report and stores the run in an embedded
SQLite database (no server needed).

    pip install ".[examples]" && python examples/credit_audit.py
    python examples/credit_audit.py --out-dir /tmp/audit      # where report and database go
    corvane runs --db credit_audit.db                          # the stored runs
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

import corvane

DATA = Path(__file__).resolve().parent / "data" / "german_credit.csv"
PROTECTED = ["sex", "age"]
NUMERIC = ["credit_amount", "duration", "monthly_payment", "experience"]
CATEGORICAL = ["job", "housing", "saving_accounts", "checking_account", "purpose"]
FEATURES = NUMERIC + CATEGORICAL


def engineer(frame):
    """The features of the scoring model, computed on the tracked frame."""
    frame["monthly_payment"] = frame["credit_amount"] / frame["duration"]
    # "Experience" sounds neutral; it is mostly the applicant's age.
    frame["experience"] = frame["age"] * 0.5 + frame["job"] * 10
    return frame


def scoring_pipeline():
    """Categoricals one-hot encoded, numerics scaled, then a logistic regression."""
    prepare = ColumnTransformer([
        ("num", StandardScaler(), NUMERIC),
        ("cat", OneHotEncoder(handle_unknown="ignore", sparse_output=False), CATEGORICAL),
    ])
    return Pipeline([("prepare", prepare), ("model", LogisticRegression(max_iter=1000))])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out-dir", default=".", help="where the report and the database are written")
    parser.add_argument("--db", default=None, help="SQLite database (default OUT_DIR/credit_audit.db)")
    args = parser.parse_args()
    out_dir = Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    db_path = Path(args.db) if args.db else out_dir / "credit_audit.db"
    report_path = out_dir / "credit_audit_report.html"

    applicants = pd.read_csv(DATA)
    applicants.index.name = "applicant"
    # The age band the fairness tables use, kept with the source rows so that
    # retention can count it at every preparation step.
    applicants["age_band"] = np.where(applicants["age"] < 25, "under 25", "25 and over")
    tracker = corvane.DAGTracker(pipeline_name="german-credit-scoring")
    frame = engineer(corvane.wrap_dataframe_dag(applicants, tracker, "applicants",
                                                protected=PROTECTED + ["age_band"]))

    # 1. Which features carry protected information?
    risk = corvane.risk_report(frame)
    print("Column risk (risk = taint / (1 + depth)):")
    print(risk.to_frame().loc[FEATURES + PROTECTED].to_string(float_format="{:.3f}".format))

    # 2. The lineage of one flagged feature for one applicant.
    flagged = next(c for c in risk.flagged() if c in FEATURES)
    applicant = 3
    lineage = corvane.get_dag_for_series(frame[flagged], row_index=applicant)
    print(f"\nLineage of {flagged!r} for applicant {applicant} "
          f"(value {float(frame[flagged].iloc[applicant]):.1f}):")
    for node in sorted(lineage.nodes.values(), key=lambda n: n.node_id):
        inputs = ", ".join(str(i) for i in node.inputs) or "-"
        mark = "  PROTECTED" if node.is_source and node.is_protected else ""
        print(f"  node {node.node_id:>5}  {node.node_type.name:<7} {node.operation:<22} inputs: {inputs}{mark}")
    for table, label in (lineage.source_rows or {}).items():
        print(f"  computed from row {label!r} of {table!r}")

    # 3. Train the model on the features only, through a ColumnTransformer; what does it see?
    X = frame[FEATURES]
    y = applicants["risk"].to_numpy()
    groups = pd.DataFrame({"sex": applicants["sex"], "age": applicants["age_band"]})
    rows = np.arange(len(applicants))
    train, test = train_test_split(rows, test_size=0.3, random_state=7, stratify=y)
    model = scoring_pipeline().fit(X.iloc[train], y[train])
    X_test = X.iloc[test]
    predicted = model.predict(X_test)
    print(f"\nModel accuracy on {len(test)} held-out applicants: {(predicted == y[test]).mean():.3f}")

    # 4. How does it treat each group, and what does it see?
    # The young women are a group of their own: sex x age, with the uncertainty a small group has.
    fairness = corvane.fairness_report(y[test], predicted, groups.iloc[test], model=model, X=X_test,
                                       intersections=[("sex", "age")])
    print("\nGroup fairness (selection = predicted good risk):")
    print(fairness)
    view = fairness.model_view
    print(f"\nWhat the model sees ({len(view)} inputs of {view.model}):")
    print(view.to_frame()[["derived_from", "proxy_sex", "proxy_age", "weight", "finding"]]
          .to_string(float_format="{:.3f}".format))
    print(view.describe())

    # 5. Did data preparation change the groups? A screening the bank proposed:
    # short loans only, then a minimum "experience" (the age proxy of step 1).
    screened = frame[frame["duration"] <= 48]
    screened = screened[screened["experience"] >= 24]
    screened = screened.sort_values("credit_amount", kind="stable")
    retention = corvane.retention(screened, by=["sex", "age_band"])
    print(f"\nRetention through the screening ({len(screened)} of {len(frame)} applicants kept):")
    print(retention[["step", "label", "attribute", "group", "rows_in", "rows_out", "retention",
                     "ratio_to_highest", "flagged"]].to_string(index=False, float_format="{:.3f}".format))
    young = next(a for a in applicants.index[applicants["age"] < 25] if a not in screened.index)
    print(corvane.why_dropped("applicants", young, tracker=tracker, obj=screened))

    # 6. The HTML report and the stored run.
    scores = frame["monthly_payment"]
    run_id = corvane.save_run(
        str(db_path), tracker, risk=risk, fairness=fairness, lineage=lineage,
        lineage_caption=f"How {flagged!r} of applicant {applicant} was computed.",
        outputs={"monthly_payment": scores}, source_df=applicants,
        model={"name": "logistic-regression", "features": FEATURES, "inputs": view.inputs},
    )
    report_path.write_text(corvane.html_report(
        title="German credit scoring: audit",
        risk=risk, fairness=fairness, lineage=lineage,
        lineage_caption=f"How {flagged!r} of applicant {applicant} was computed.",
        retention=retention,
        details={"run": run_id, "applicants": len(applicants), "database": os.fspath(db_path)},
    ), encoding="utf-8")
    print(f"\nReport: {report_path}")
    print(f"Database: {db_path} (run {run_id}; `corvane runs --db {db_path}`)")


if __name__ == "__main__":
    main()
