"""What the model sees: derived inputs by provenance, statistical proxies, weights, and the reports showing them."""

from __future__ import annotations

import http.client
import json
from urllib.parse import urlsplit

import numpy as np
import pandas as pd
import pytest

import corvane
from corvane.cli import main as cli_main

pytest.importorskip("fairlearn")
from sklearn.base import clone  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.metrics import normalized_mutual_info_score, roc_auc_score  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder, StandardScaler  # noqa: E402


class LiteralTracker(corvane.ProvenanceTracker):
    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)


class LiteralDAGTracker(corvane.DAGTracker):
    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)


TRACKERS = {
    ("fingerprint", "native"): (corvane.ProvenanceTracker, corvane.wrap_dataframe),
    ("fingerprint", "literal"): (LiteralTracker, corvane.wrap_dataframe),
    ("dag", "native"): (corvane.DAGTracker, corvane.wrap_dataframe_dag),
    ("dag", "literal"): (LiteralDAGTracker, corvane.wrap_dataframe_dag),
}
PROTECTED = ["sex", "age", "race"]
# The inputs of the model computed from protected columns, worked out by hand from the pipeline below.
DERIVED = {
    "num__seniority": ["applicants.age"],
    "cat__sex_f": ["applicants.sex"],
    "cat__sex_m": ["applicants.sex"],
    "bins__age": ["applicants.age"],
}


def applicants(n=400, seed=5):
    rng = np.random.default_rng(seed)
    race = rng.choice(["a", "b"], n, p=[0.6, 0.4])
    frame = pd.DataFrame(
        {
            "income": rng.normal(3000, 700, n).round(0),
            "debt": rng.normal(900, 300, n).round(0),
            "age": rng.integers(18, 80, n),
            "sex": rng.choice(["f", "m"], n),
            "race": race,
            # Where people live: not race, never computed from it, but it tells race apart.
            "postcode": np.where(race == "a", rng.integers(1000, 1600, n), rng.integers(1500, 2000, n)),
            # Missing as NaN: pandas 2 keeps a None in an object column, which the imputer does not see.
            "housing": pd.Series(rng.choice(["own", "rent", None], n, p=[0.5, 0.4, 0.1])).fillna(np.nan),
        }
    )
    frame["approved"] = ((frame["income"] - frame["debt"] + rng.normal(0, 300, n)) > 2100).astype(int)
    return frame


def prepared(frame):
    """The usual pandas preparation, on a tracked (or plain) frame."""
    frame = frame[frame["income"] > 0]
    frame["seniority"] = frame["age"] * 0.5 + frame["debt"] / 1000
    return frame[["income", "debt", "seniority", "postcode", "housing", "sex", "age"]]


def pipeline(model=None, sparse=False):
    prep = ColumnTransformer(
        [
            ("num", StandardScaler(), ["income", "debt", "seniority", "postcode"]),
            (
                "cat",
                Pipeline(
                    [
                        ("impute", SimpleImputer(strategy="most_frequent")),
                        ("onehot", OneHotEncoder(handle_unknown="ignore", sparse_output=sparse)),
                    ]
                ),
                ["housing", "sex"],
            ),
            ("bins", KBinsDiscretizer(n_bins=3, encode="ordinal", quantile_method="averaged_inverted_cdf"), ["age"]),
        ],
        sparse_threshold=1.0 if sparse else 0.0,
    )
    return Pipeline([("prep", prep), ("model", LogisticRegression(max_iter=1000) if model is None else clone(model))])


@pytest.fixture(scope="module")
def data():
    df = applicants()
    X_plain = prepared(df.copy())
    return df, X_plain, df.loc[X_plain.index, "approved"].to_numpy()


def tracked(df, flavour="dag", path="native"):
    tracker_cls, wrap = TRACKERS[(flavour, path)]
    tracker = tracker_cls()
    return prepared(wrap(df, tracker, "applicants", protected=PROTECTED)), tracker


@pytest.mark.parametrize("flavour,path", list(TRACKERS), ids=["-".join(k) for k in TRACKERS])
def test_derived_inputs_are_exactly_those_computed_from_protected_columns(data, flavour, path):
    df, X_plain, y = data
    pipe = pipeline().fit(X_plain, y)
    X, _ = tracked(df, flavour, path)
    view = corvane.model_view(pipe, X, df.loc[X_plain.index, ["sex", "race", "age"]])

    assert view.inputs == list(pipe[:-1].get_feature_names_out())
    assert view.derived() == DERIVED
    # The postcode predicts race without deriving from it: statistics, not provenance.
    postcode = next(r for r in view if r["input"] == "num__postcode")
    assert postcode["derived_from"] == [] and postcode["proxy_strength"]["race"] > 0.8
    assert postcode["finding"] == "predicts race without deriving from it"
    assert view.statistical_proxies() == {"num__postcode": ["race"]}
    # The model's inputs in the risk report: flagged exactly where derived.
    risk = corvane.risk_report(pipe, X)
    assert sorted(risk.flagged()) == sorted(DERIVED)
    assert {r["column"]: r["derived_from"] for r in risk if r["derived_from"]} == DERIVED


def test_a_model_fed_the_frame_itself_sees_its_columns_protected_ones_included(data):
    df, X_plain, y = data
    X, _ = tracked(df, "fingerprint", "literal")
    columns = ["income", "seniority", "age"]
    model = LogisticRegression(max_iter=1000).fit(X_plain[columns], y)
    view = corvane.model_view(model, X[columns], sensitive=df.loc[X_plain.index, ["age"]])
    assert view.inputs == columns and view.model == "LogisticRegression"
    # The protected column itself is a model input derived from age, not left out as a "group".
    assert view.derived() == {"seniority": ["applicants.age"], "age": ["applicants.age"]}
    assert [r["finding"] for r in view] == ["", "derived from age", "derived from age"]


def test_a_sparse_transform_gives_the_view_of_the_dense_one(data):
    df, X_plain, y = data
    X, _ = tracked(df)
    sensitive = df.loc[X_plain.index, ["sex", "race"]]
    dense = corvane.model_view(pipeline().fit(X_plain, y), X, sensitive).to_frame()
    sparse_pipe = pipeline(sparse=True).fit(X_plain, y)
    assert isinstance(corvane.trace_features(sparse_pipe[:-1], X).dtypes.iloc[0], pd.SparseDtype)
    sparse = corvane.model_view(sparse_pipe, X, sensitive).to_frame()
    pd.testing.assert_frame_equal(sparse.drop(columns="weight"), dense.drop(columns="weight"))
    np.testing.assert_allclose(sparse["weight"], dense["weight"], rtol=1e-3)
    knn = corvane.model_view(pipeline(KNeighborsClassifier(), sparse=True).fit(X_plain, y), X, y=y)
    assert knn.weight_kind == "permutation" and all(np.isfinite(r["weight"]) for r in knn)


def test_proxy_strength_is_one_documented_measure_per_input_type_on_a_bounded_sample():
    df = applicants(n=3000, seed=9)
    X_plain = prepared(df.copy())
    y = df["approved"].to_numpy()
    pipe = pipeline().fit(X_plain, y)
    X, _ = tracked(df, "fingerprint")
    sensitive = df[["race", "sex"]]
    view = corvane.model_view(pipe, X, sensitive, sample_rows=500, seed=3)

    assert (view.sample_rows, view.total_rows, view.seed) == (500, 3000, 3)
    assert "a random sample of 500 of 3,000 rows (seed 3)" in view.describe()
    measures = {r["input"]: r["proxy_measure"] for r in view}
    assert measures == {
        "num__income": "auc",
        "num__debt": "auc",
        "num__seniority": "auc",
        "num__postcode": "auc",
        "cat__housing_own": "nmi",
        "cat__housing_rent": "nmi",
        "cat__sex_f": "nmi",
        "cat__sex_m": "nmi",
        "bins__age": "nmi",
    }
    # The same numbers scikit-learn gives on the same sample.
    rows = np.sort(np.random.default_rng(3).choice(3000, size=500, replace=False))
    values = pipe[:-1].transform(X_plain)
    by_name = dict(zip(pipe[:-1].get_feature_names_out(), values.T))
    race = df["race"].to_numpy()[rows]
    strength = {r["input"]: r["proxy_strength"] for r in view}
    assert strength["num__postcode"]["race"] == pytest.approx(
        abs(2 * roc_auc_score(race == "a", by_name["num__postcode"][rows]) - 1)
    )
    assert strength["cat__sex_f"]["sex"] == pytest.approx(1.0)
    assert strength["bins__age"]["race"] == pytest.approx(
        normalized_mutual_info_score(race, by_name["bins__age"][rows])
    )
    assert strength["num__income"]["race"] < 0.2 and strength["cat__housing_own"]["sex"] < 0.05
    # Seeded: the same view again.
    assert corvane.model_view(pipe, X, sensitive, sample_rows=500, seed=3).to_dict() == view.to_dict()


@pytest.mark.parametrize(
    "model,kind",
    [
        (LogisticRegression(max_iter=1000), "coef"),
        (RandomForestClassifier(n_estimators=20, random_state=0), "feature_importances"),
        (KNeighborsClassifier(), "permutation"),
    ],
    ids=["coef", "importances", "permutation"],
)
def test_weight_kinds(data, model, kind):
    df, X_plain, y = data
    pipe = pipeline(model).fit(X_plain, y)
    X, _ = tracked(df)
    view = corvane.model_view(pipe, X, y=y)
    weights = np.array([r["weight"] for r in view])
    assert view.weight_kind == kind and view.to_frame()["weight_kind"].eq(kind).all()
    if kind == "coef":
        # The coefficient on a standardised input: |coef| x the input's spread on X's transformed values.
        expected = np.abs(pipe[-1].coef_[0]) * pipe[:-1].transform(X_plain).std(axis=0)
        np.testing.assert_allclose(weights, expected)
    elif kind == "feature_importances":
        np.testing.assert_allclose(weights, pipe[-1].feature_importances_)
    else:
        assert np.isfinite(weights).all()
        # Income decides the label; the one-hot housing columns do not.
        assert weights[view.inputs.index("num__income")] > 5 * max(weights[view.inputs.index("cat__housing_own")], 0.01)
    # Protected columns found in X are the default attributes.
    assert view.attributes == ["sex", "age"]


def test_fairness_report_lists_derived_model_inputs_with_their_weight(data):
    df, X_plain, y = data
    pipe = pipeline().fit(X_plain, y)
    X, _ = tracked(df)
    sensitive = df.loc[X_plain.index, ["sex", "race"]]
    report = corvane.fairness_report(y, pipe.predict(X_plain), sensitive, model=pipe, X=X, features=X)

    view = report.model_view
    assert view.attributes == ["sex", "race"] and view.weight_kind == "coef"
    # Features given as before keep working beside the model's inputs.
    assert report.proxies == {"seniority": ["applicants.age"], **DERIVED}
    text = str(report)
    assert "\nderived from protected columns: seniority <- applicants.age\n" in text
    weight = {r["input"]: r["weight"] for r in view}
    assert (
        f"model inputs (LogisticRegression) derived from protected columns: num__seniority <- applicants.age "
        f"(weight {weight['num__seniority']:.3f} coef), cat__sex_f <- applicants.sex"
    ) in text
    assert f"without deriving from it: num__postcode ~ race (weight {weight['num__postcode']:.3f} coef)" in text
    document = json.loads(json.dumps(report.to_dict(), allow_nan=False))
    again = corvane.FairnessReport.from_dict(document)
    assert again.model_view.to_dict() == view.to_dict() and again.proxies == report.proxies


@pytest.mark.parametrize(
    "case",
    ["unfitted", "plain_X", "sensitive_rows", "y_rows", "model_without_X", "pipeline_without_X", "risk_of_a_model"],
)
def test_bad_input_is_refused_clearly(data, case):
    df, X_plain, y = data
    X, _ = tracked(df, "fingerprint")
    fitted = pipeline().fit(X_plain, y)
    calls = {
        "unfitted": (NotFittedError, "not fitted", lambda: corvane.model_view(pipeline(), X)),
        "plain_X": (TypeError, "wrap_dataframe", lambda: corvane.model_view(fitted, X_plain)),
        "sensitive_rows": (ValueError, "'race' has 10 rows", lambda: corvane.model_view(fitted, X, df["race"][:10])),
        "y_rows": (ValueError, "y has 3 rows", lambda: corvane.model_view(fitted, X, y=y[:3])),
        "model_without_X": (
            TypeError,
            "both model= .* and X=",
            lambda: corvane.fairness_report(y, y, df.loc[X_plain.index, ["sex"]], model=fitted),
        ),
        "pipeline_without_X": (TypeError, "needs X", lambda: corvane.risk_report(fitted)),
        "risk_of_a_model": (
            TypeError,
            "needs a fitted scikit-learn Pipeline",
            lambda: corvane.risk_report(fitted[-1], X),
        ),
    }
    error, match, call = calls[case]
    with pytest.raises(error, match=match):
        call()
    if case == "unfitted":
        with pytest.raises(NotFittedError):
            corvane.risk_report(pipeline(), X)


REPRS = ("<built-in", "object at 0x", "{'", "[&#x27;", ">nan<", ">None<", ">[", ">{")


def section(page, start='id="model-view"', end="</table>"):
    return page[page.index(start) : page.index(end, page.index(start))]


def test_html_report_stored_run_and_command_show_what_the_model_sees(data, tmp_path, capsys):
    df, X_plain, y = data
    pipe = pipeline().fit(X_plain, y)
    X, tracker = tracked(df)
    sensitive = df.loc[X_plain.index, ["sex", "race"]]
    report = corvane.fairness_report(y, pipe.predict(X_plain), sensitive, model=pipe, X=X)
    db = tmp_path / "runs.db"
    run = corvane.save_run(str(db), tracker, fairness=report, risk=corvane.risk_report(pipe, X))
    assert cli_main(["report", str(run), "--db", str(db), "-o", str(tmp_path / "r.html")]) == 0
    capsys.readouterr()

    pages = {
        "html_report": corvane.html_report(title="audit", fairness=report),
        "stored": corvane.run_report_html(corvane.SQLiteStorage(db), run),
        "command": (tmp_path / "r.html").read_text(),
    }
    for name, page in pages.items():
        assert "<h2>What the model sees (LogisticRegression)</h2>" in page, name
        table = section(page)
        for text in (
            "num__seniority",
            "applicants.age",
            "derived from age",
            "num__postcode",
            "predicts race without deriving from it",
            "predicts sex",
            "weight (coef)",
        ):
            assert text in table, (name, text)
        assert f"measured on all {len(X_plain)} rows" in page, name
        assert not any(r in table for r in REPRS), name
    with corvane.SQLiteStorage(db) as storage:
        stored = corvane.load_run(storage, run)["report"]
    assert stored["model_view"] == report.model_view.to_dict() and "model_view" not in stored["fairness"]["report"]


def _get(svc, path):
    parts = urlsplit(svc.base_url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        conn.request("GET", path, headers={"Authorization": "Bearer " + svc.api_key})
        answer = conn.getresponse()
        return answer.status, answer.read().decode("utf-8")
    finally:
        conn.close()


def test_run_page_shows_what_the_model_sees_and_only_text(reference_service, data):
    df, X_plain, y = data
    pipe = pipeline().fit(X_plain, y)
    X, _ = tracked(df)
    view = corvane.model_view(pipe, X, df.loc[X_plain.index, ["sex", "race"]]).to_dict()
    view["rows"][0]["input"] = "<b>income</b>"
    view["rows"].append(["not", "a", "row"])  # a stored document is read defensively
    view["rows"].append({"input": "odd", "derived_from": "age", "proxy_strength": [1], "weight": "heavy"})
    svc = reference_service
    pid = svc.call("POST", "/v1/pipelines", {"pipeline_name": "scoring"})[1]["pipeline_id"]
    svc.call(
        "POST",
        "/v1/dashboard/sync",
        {"pipeline": {"provenance_pipeline_id": pid}, "model": {"model_id": "m"}, "fairness": {}, "model_view": view},
    )
    status, page = _get(svc, f"/runs/{pid}")
    assert status == 200
    assert "What the model sees (LogisticRegression)" in page and "a one-feature score" in page
    table = section(page)
    assert "&lt;b&gt;income&lt;/b&gt;" in table and "<b>" not in table
    assert "derived from age" in table and "predicts race without deriving from it" in table
    assert "<td>odd</td><td>—</td>" in table
    assert not any(r in table for r in REPRS)
    # Members of the wrong type anywhere are left out, never shown as Python objects.
    junk = {"model": ["x"], "attributes": "sex", "weight_kind": {"a": 1}, "proxy": "all", "rows": {"a": 1}}
    svc.call(
        "POST",
        "/v1/dashboard/sync",
        {"pipeline": {"provenance_pipeline_id": pid}, "model": {"model_id": "m"}, "fairness": {}, "model_view": junk},
    )
    status, page = _get(svc, f"/runs/{pid}")
    assert status == 200 and "proxy strengths were not measured" in page
    assert '<h2 id="model-view-title">What the model sees</h2>' in page
    assert not any(r in section(page, start='id="model-view-title"') for r in REPRS)
    assert "<th>predicts" not in page
    # A run without the section shows none.
    other = svc.call("POST", "/v1/pipelines", {"pipeline_name": "other"})[1]["pipeline_id"]
    assert "What the model sees" not in _get(svc, f"/runs/{other}")[1]
