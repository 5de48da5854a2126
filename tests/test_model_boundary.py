"""trace_features / feature_sources: provenance through fitted scikit-learn transformers."""

import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

sklearn = pytest.importorskip("sklearn")

from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.feature_selection import VarianceThreshold  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.pipeline import FeatureUnion, Pipeline  # noqa: E402
from sklearn.preprocessing import (  # noqa: E402
    FunctionTransformer,
    KBinsDiscretizer,
    OneHotEncoder,
    PolynomialFeatures,
    SplineTransformer,
    StandardScaler,
    TargetEncoder,
)

import corvane  # noqa: E402
from corvane.model_boundary import FeatureMappingWarning  # noqa: E402
from corvane.utilities.orvex32 import ProvenanceTracker  # noqa: E402
from corvane.utilities.orvex32_dag import DAGTracker  # noqa: E402

PROTECTED = ["sex", "age"]


class LiteralTracker(ProvenanceTracker):
    """Forces the per-call path: combine is no longer our own."""

    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)


class LiteralDAGTracker(DAGTracker):
    def combine(self, prov_a, prov_b, op=1):
        return super().combine(prov_a, prov_b, op)

    def log_aggregate(self, op_name, input_nodes, result_prov, metadata=None):
        return super().log_aggregate(op_name, input_nodes, result_prov, metadata)


TRACKERS = {
    ("fingerprint", "native"): (ProvenanceTracker, corvane.wrap_dataframe),
    ("fingerprint", "literal"): (LiteralTracker, corvane.wrap_dataframe),
    ("dag", "native"): (DAGTracker, corvane.wrap_dataframe_dag),
    ("dag", "literal"): (LiteralDAGTracker, corvane.wrap_dataframe_dag),
}


@pytest.fixture(params=list(TRACKERS), ids=["-".join(k) for k in TRACKERS])
def wrap(request):
    tracker_cls, wrapper = TRACKERS[request.param]

    def wrapped(df):
        tracker = tracker_cls()
        protected = [c for c in PROTECTED if c in df.columns]
        return wrapper(df, tracker, "applicants", protected=protected), tracker

    wrapped.dag = request.param[0] == "dag"
    return wrapped


@pytest.fixture(scope="module")
def applicants():
    rng = np.random.default_rng(5)
    n = 60
    df = pd.DataFrame(
        {
            "income": rng.normal(3000, 800, n).round(0),
            "debt": rng.normal(900, 300, n).round(0),
            "age": rng.integers(19, 70, n).astype(float),
            "sex": rng.choice(["female", "male"], n),
            "region": rng.choice(["north", "south", "east"], n).astype(object),
        },
        index=pd.Index(rng.permutation(np.arange(100, 100 + n)), name="applicant"),
    )
    df.loc[df.index[::7], "region"] = np.nan
    y = (df["income"] - df["debt"] > 2100).astype(int)
    return df, y


def _cat():
    return Pipeline([("impute", SimpleImputer(strategy="most_frequent")), ("encode", OneHotEncoder())])


def _bins(encode):
    return KBinsDiscretizer(n_bins=3, encode=encode, strategy="uniform")


# id: (estimator factory, input columns, tainted outputs (every other output is clean), warns)
CASES = {
    "one-to-one": (lambda: StandardScaler(), ["income", "age"], {"age"}, False),
    "one-hot": (lambda: OneHotEncoder(sparse_output=False), ["sex", "income"], {"sex_female", "sex_male"}, False),
    "one-hot-drop-infrequent": (
        lambda: OneHotEncoder(drop="first", min_frequency=18, sparse_output=False),
        ["region", "sex"],
        {"sex_male"},
        False,
    ),
    "ordinal-bins": (lambda: _bins("ordinal"), ["age", "debt"], {"age"}, False),
    "one-hot-bins": (lambda: _bins("onehot-dense"), ["debt", "age"], {"age_0.0", "age_1.0", "age_2.0"}, False),
    "polynomial": (lambda: PolynomialFeatures(2), ["income", "age"], {"age", "income age", "age^2"}, False),
    "imputer-indicator": (
        lambda: SimpleImputer(strategy="most_frequent", add_indicator=True),
        ["sex", "region"],
        {"sex"},
        False,
    ),
    "spline": (lambda: SplineTransformer(n_knots=3), ["income", "age"], {f"age_sp_{j}" for j in range(5)}, False),
    "elementwise-function": (lambda: FunctionTransformer(np.log1p), ["income", "age"], {"x1"}, False),
    "target-encoder": (lambda: TargetEncoder(random_state=0), ["region", "sex"], {"sex"}, False),
    "passthrough-remainder": (
        lambda: ColumnTransformer([("num", StandardScaler(), ["income"])], remainder="passthrough"),
        ["income", "debt", "age"],
        {"remainder__age"},
        False,
    ),
    "dropped-remainder": (
        lambda: ColumnTransformer([("num", StandardScaler(), ["income", "debt"])]),
        ["income", "debt", "age", "sex"],
        set(),
        False,
    ),
    "nested-pipelines": (
        lambda: ColumnTransformer(
            [
                ("cat", _cat(), ["sex", "region"]),
                ("num", Pipeline([("impute", SimpleImputer()), ("scale", StandardScaler())]), ["income", "age"]),
            ],
            verbose_feature_names_out=False,
        ),
        ["sex", "region", "income", "age"],
        {"sex_female", "sex_male", "age"},
        False,
    ),
    "pipeline-after-columns": (
        lambda: Pipeline(
            [
                (
                    "columns",
                    ColumnTransformer(
                        [("num", StandardScaler(), ["income", "age"]), ("bins", _bins("onehot"), ["debt"])]
                    ),
                ),
                ("poly", PolynomialFeatures(2, interaction_only=True, include_bias=False)),
            ]
        ),
        ["income", "age", "debt"],
        {"num__age", "num__income num__age"} | {f"num__age bins__debt_{b}.0" for b in range(3)},
        False,
    ),
    "feature-union": (
        lambda: FeatureUnion([("scale", StandardScaler()), ("select", VarianceThreshold(0.5))]),
        ["income", "age", "flag"],
        {"scale__age", "select__age"},
        False,
    ),
    "unknown-transformer": (
        lambda: ColumnTransformer([("pca", PCA(2), ["income", "age"]), ("num", StandardScaler(), ["debt"])]),
        ["income", "age", "debt"],
        {"pca__pca0", "pca__pca1"},
        True,
    ),
}


def _fit(case, applicants):
    make, columns, tainted, warns = CASES[case]
    df, y = applicants
    df = df.assign(flag=0.0)[columns]
    return make().fit(df, y), df, tainted, warns


def _trace(est, X, warns):
    if not warns:
        return corvane.trace_features(est, X)
    with pytest.warns(FeatureMappingWarning, match=r"PCA") as caught:
        out = corvane.trace_features(est, X)
    assert len(caught) == 1
    return out


def _dense(values):
    return values.toarray() if sp.issparse(values) else np.asarray(values)


@pytest.mark.parametrize("case", list(CASES))
def test_outputs_are_tainted_exactly_when_computed_from_a_protected_column(case, applicants, wrap):
    est, df, tainted, warns = _fit(case, applicants)
    X, tracker = wrap(df)
    n_nodes = len(tracker._nodes) if wrap.dag else 0
    out = _trace(est, X, warns)

    assert type(out) is type(X) and out._tracker is tracker
    plain = est.transform(df)
    expected = _dense(plain)
    np.testing.assert_array_equal(out.to_numpy(), expected)
    assert (out.dtypes == expected.dtype).all()
    # the same names as feature_sources gives, which runs nothing
    if hasattr(est, "get_feature_names_out"):
        names = est.get_feature_names_out()
    else:
        names = [f"x{i}" for i in range(len(out.columns))]
    assert list(out.columns) == list(names)
    assert out.index.equals(df.index)
    fps = corvane.fingerprints(out)
    got = {col for col in out.columns if tracker.is_tainted(int(fps[col][0]))}
    assert got == tainted
    for col in out.columns:  # every row alike: the inputs' taint is per column here
        assert {tracker.is_tainted(int(fp)) for fp in fps[col]} == {col in tainted}

    if wrap.dag:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FeatureMappingWarning)
            sources = corvane.feature_sources(est, df.columns)
        assert list(sources) == list(out.columns)
        ids = corvane.node_ids(out)
        derived = [col for col in out.columns if sources[col]]
        # nothing but the transformer's own nodes: running transform logged none
        assert len(tracker._nodes) - n_nodes == len(derived) * len(df)
        for col in derived:
            for row in (0, len(df) - 1):
                node = tracker.get_node(int(ids[col][row]))
                assert node.provenance == fps[col][row]
                dag = corvane.get_dag_for_series(out[col], row_index=row)
                assert sorted(s.column for s in dag.source_nodes) == sorted(sources[col])
                assert dag.has_protected == (col in tainted)


@pytest.mark.parametrize("case", ["nested-pipelines", "polynomial", "unknown-transformer"])
def test_literal_path_gives_the_native_fingerprints_and_lineage(case, applicants):
    est, df, _, _ = _fit(case, applicants)
    results = []
    for tracker_cls in (DAGTracker, LiteralDAGTracker):
        tracker = tracker_cls()
        X = corvane.wrap_dataframe_dag(df, tracker, "applicants", protected=["age"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FeatureMappingWarning)
            out = corvane.trace_features(est, X)
        lineage = {
            col: [(n.operation, n.inputs) for n in corvane.get_dag_for_series(out[col], 3).nodes.values()]
            for col in out.columns
            if corvane.node_ids(out)[col][3] >= 0
        }
        results.append((corvane.fingerprints(out), corvane.node_ids(out), lineage))
    (fp_a, ids_a, dag_a), (fp_b, ids_b, dag_b) = results
    assert fp_a.keys() == fp_b.keys()
    for col in fp_a:
        np.testing.assert_array_equal(fp_a[col], fp_b[col])
        np.testing.assert_array_equal(ids_a[col], ids_b[col])
    assert dag_a == dag_b


def test_a_row_combines_its_own_inputs(applicants):
    """Per row, not per column: a row whose protected input is masked by an
    earlier step stays clean beside rows that are tainted."""
    df, _ = applicants
    tracker = ProvenanceTracker()
    X = corvane.wrap_dataframe(df[["income", "age"]], tracker, "applicants", protected=["age"])
    # "mixed" takes age on some rows and income on the others
    X["mixed"] = X["age"].where(X["income"] > 3000, X["income"])
    X = X[["income", "mixed"]]
    est = StandardScaler().fit(pd.DataFrame(X))
    out = corvane.trace_features(est, X)
    expected = [tracker.update_chain(int(fp), 15) for fp in corvane.fingerprints(X["mixed"])]
    np.testing.assert_array_equal(corvane.fingerprints(out["mixed"]), expected)
    for fp, row_in in zip(corvane.fingerprints(out["mixed"]), corvane.fingerprints(X["mixed"])):
        assert tracker.is_tainted(int(fp)) == tracker.is_tainted(int(row_in))
        assert tracker.get_depth(int(fp)) == min(tracker.get_depth(int(row_in)) + 1, 7)


def test_sparse_output_stays_sparse(applicants, wrap):
    df, _ = applicants
    est = OneHotEncoder().fit(df[["sex", "region"]])
    X, tracker = wrap(df[["sex", "region"]])
    out = corvane.trace_features(est, X)
    assert all(isinstance(dtype, pd.SparseDtype) for dtype in out.dtypes)
    np.testing.assert_array_equal(out.sparse.to_dense().to_numpy(), est.transform(df[["sex", "region"]]).toarray())
    assert tracker.is_tainted(int(corvane.fingerprints(out["sex_male"])[0]))
    assert not tracker.is_tainted(int(corvane.fingerprints(out["region_north"])[0]))


def test_pandas_output_keeps_its_dtypes(applicants, wrap):
    df, _ = applicants
    est = ColumnTransformer([("num", StandardScaler(), ["income"])], remainder="passthrough")
    est.set_output(transform="pandas").fit(df[["income", "sex"]])
    X, tracker = wrap(df[["income", "sex"]])
    out = corvane.trace_features(est, X)
    pd.testing.assert_frame_equal(pd.DataFrame(out), est.transform(df[["income", "sex"]]))
    assert tracker.is_tainted(int(corvane.fingerprints(out["remainder__sex"])[0]))


def test_feature_sources_reads_the_fitted_estimator(applicants):
    df, _ = applicants
    ct = ColumnTransformer(
        [("cat", _cat(), ["region"]), ("poly", PolynomialFeatures(2), ["income", "age"])],
        remainder="drop",
    ).fit(df)
    assert corvane.feature_sources(ct, df.columns) == {
        "cat__region_east": ["region"],
        "cat__region_north": ["region"],
        "cat__region_south": ["region"],
        "poly__1": [],
        "poly__income": ["income"],
        "poly__age": ["age"],
        "poly__income^2": ["income"],
        "poly__income age": ["income", "age"],
        "poly__age^2": ["age"],
    }


class _Opaque(sklearn.base.TransformerMixin, sklearn.base.BaseEstimator):
    """A user's transformer without get_feature_names_out."""

    def fit(self, X, y=None):
        self.mean_ = np.asarray(X, dtype=float).mean(axis=0)
        return self

    def transform(self, X):
        values = np.asarray(X, dtype=float)
        return np.column_stack([values.sum(axis=1), values[:, 0] - self.mean_[0]])


def test_bad_input_gets_a_clear_error(applicants):
    df, _ = applicants
    tracker = ProvenanceTracker()
    X = corvane.wrap_dataframe(df, tracker, "applicants", protected=PROTECTED)
    fitted = StandardScaler().fit(df[["income", "age"]])
    with pytest.raises(TypeError, match="wrap_dataframe"):
        corvane.trace_features(fitted, df[["income", "age"]])
    with pytest.raises(TypeError, match=r"pipe\[:-1\]"):
        pipe = Pipeline([("scale", StandardScaler()), ("model", LogisticRegression())])
        corvane.trace_features(pipe.fit(df[["income", "age"]], applicants[1]), X[["income", "age"]])
    with pytest.raises(NotFittedError):
        corvane.trace_features(StandardScaler(), X[["income", "age"]])
    with pytest.raises(NotFittedError):
        corvane.feature_sources(StandardScaler(), ["income", "age"])
    with pytest.raises(ValueError, match="age"):  # scikit-learn's own message
        corvane.trace_features(fitted, X[["income"]])
    with pytest.raises(ValueError, match="income"):
        corvane.trace_features(ColumnTransformer([("s", fitted, ["income", "age"])]).fit(df), X[["age", "sex"]])


def test_an_estimator_without_names_is_numbered_and_read_conservatively(applicants, wrap):
    df, _ = applicants
    columns = ["income", "debt", "age"]
    est = _Opaque().fit(df[columns])
    X, tracker = wrap(df[columns])
    with pytest.warns(FeatureMappingWarning, match="_Opaque") as caught:
        out = corvane.trace_features(est, X)
    assert len(caught) == 1
    assert list(out.columns) == ["x0", "x1"]
    np.testing.assert_array_equal(out.to_numpy(), est.transform(df[columns]))
    fps = corvane.fingerprints(out)
    for col in out.columns:
        for fp in fps[col][:5]:
            assert tracker.decode(int(fp)) == {tracker.get_id("applicants", c) for c in columns}
            # one step from every input, however many: not a step per combine
            assert tracker.is_tainted(int(fp)) and tracker.get_depth(int(fp)) == 1
    # without running it, the number of outputs is not to be had
    with pytest.raises(ValueError, match="trace_features"):
        corvane.feature_sources(est, ["income", "debt"])


@pytest.mark.parametrize("flavour", ["fingerprint", "dag"])
def test_a_usual_credit_pipeline_shows_what_the_model_sees(flavour):
    raw = pd.read_csv(Path(__file__).parents[1] / "examples" / "data" / "german_credit.csv")
    if flavour == "dag":
        tracker = DAGTracker()
        frame = corvane.wrap_dataframe_dag(raw, tracker, "credit", protected=["sex", "age"])
    else:
        tracker = ProvenanceTracker()
        frame = corvane.wrap_dataframe(raw, tracker, "credit", protected=["sex", "age"])
    frame = frame[frame["credit_amount"] < 15000]
    frame = frame.merge(frame.groupby("housing").agg(housing_mean=("credit_amount", "mean")), on="housing")
    frame["monthly"] = frame["credit_amount"] / frame["duration"]
    features = ["sex", "housing", "purpose", "saving_accounts", "age", "monthly", "housing_mean"]
    pipe = Pipeline(
        [
            (
                "prep",
                ColumnTransformer(
                    [
                        ("cat", _cat(), ["sex", "housing", "purpose", "saving_accounts"]),
                        ("age", _bins("onehot-dense"), ["age"]),
                        ("num", StandardScaler(), ["monthly", "housing_mean"]),
                    ],
                    sparse_threshold=0,
                ),
            ),
            ("model", LogisticRegression(max_iter=1000)),
        ]
    ).fit(pd.DataFrame(frame[features]), pd.DataFrame(frame)["risk"])

    seen = corvane.trace_features(pipe[:-1], frame[features])
    np.testing.assert_array_equal(seen.to_numpy(), pipe[:-1].transform(pd.DataFrame(frame[features])))
    np.testing.assert_array_equal(pipe[-1].predict(seen.to_numpy()), pipe.predict(pd.DataFrame(frame[features])))
    fps = corvane.fingerprints(seen)
    tainted = {c for c in seen.columns if any(tracker.is_tainted(int(fp)) for fp in fps[c])}
    expected = {c for c in seen.columns if c.startswith(("cat__sex_", "age__age_"))}
    # the group statistic is as tainted as the merge left it; the scaler adds nothing
    for name in ("monthly", "housing_mean"):
        if any(tracker.is_tainted(int(fp)) for fp in corvane.fingerprints(frame[name])):
            expected.add(f"num__{name}")
    assert tainted == expected
    assert "num__monthly" not in tainted


def test_a_row_without_a_node_gets_none_on_both_paths(applicants):
    df, _ = applicants
    est = PolynomialFeatures(2, include_bias=False).fit(df[["income", "age"]])
    per_path = []
    for tracker_cls in (DAGTracker, LiteralDAGTracker):
        tracker = tracker_cls()
        X = corvane.wrap_dataframe_dag(df[["income", "age"]], tracker, "applicants", protected=["age"])
        X = X.reindex([*df.index[:4], -1]).fillna(1.0)  # label -1 is new: its row has no node
        out = corvane.trace_features(est, X)
        ids = corvane.node_ids(out)
        assert all(ids[col][-1] == -1 and (ids[col][:-1] >= 0).all() for col in out.columns)
        dag = corvane.get_dag_for_series(out["income age"], row_index=2)
        assert {s.column for s in dag.source_nodes} == {"income", "age"} and dag.has_protected
        per_path.append((corvane.fingerprints(out), ids))
    for col in per_path[0][0]:
        np.testing.assert_array_equal(per_path[0][0][col], per_path[1][0][col])
        np.testing.assert_array_equal(per_path[0][1][col], per_path[1][1][col])


def test_the_model_inputs_persist_with_edges_to_their_sources(tmp_path):
    from corvane.utilities.persistence import SQLiteStorage

    df = pd.DataFrame({"income": [1.0, 2.0, 3.0], "sex": [0.0, 1.0, 0.0]})
    tracker = DAGTracker(pipeline_name="model inputs")
    X = corvane.wrap_dataframe_dag(df, tracker, "t", protected=["sex"], include_entity=False)
    out = corvane.trace_features(PolynomialFeatures(2, include_bias=False).fit(df), X)
    storage = SQLiteStorage(tmp_path / "runs.db")
    storage.connect()
    try:
        pipeline = tracker.persist_to_storage(storage)
        nodes = storage.get_nodes(pipeline)
        edges = storage.get_edges(pipeline)["resolved"]
    finally:
        storage.disconnect()
    fps = corvane.fingerprints(out)
    # one node per distinct fingerprint: income and income^2 share theirs, as do sex and sex^2
    assert sorted((n["operation"], n["is_protected"]) for n in nodes if n["node_type"] == "AGGREGATE") == [
        ("PolynomialFeatures", False),
        ("PolynomialFeatures", True),
        ("PolynomialFeatures", True),
    ]
    into_product = {e["parent_fingerprint"] for e in edges if e["child_fingerprint"] == int(fps["income sex"][0])}
    assert into_product == {int(X._col_prov["income"][0]), int(X._col_prov["sex"][0])}
