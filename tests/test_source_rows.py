"""Source rows, the journal of row changes and retention by group.

Every result row names the wrapped rows it came from: checked against a plain
twin of each pipeline that carries hidden row-id columns (merges of each
`how` with duplicate keys, concat, group aggregates, train_test_split, the
paths a column takes). Retention counts per step and group are checked
against counts made with plain pandas on the twin. The random row pipelines
of test_row_provenance check the single-table operations the same way.
"""

from __future__ import annotations

import pickle
import re

import numpy as np
import pandas as pd

import pytest
from sklearn.model_selection import train_test_split

import corvane
from corvane import rows
from corvane.utilities.orvex32 import ProvenanceTracker
from corvane.utilities.orvex32_dag import DAGTracker
from support.pipelines import FLAVOURS, LiteralDAGTracker, LiteralTracker, new_tracker, wrap


PATHS = ["tracked", "dag", "tracked-literal", "dag-literal"]


def make_tracker(path):
    return {
        "tracked": ProvenanceTracker,
        "dag": DAGTracker,
        "tracked-literal": LiteralTracker,
        "dag-literal": LiteralDAGTracker,
    }[path]()


def wrap_on(path, df, tracker, table, protected=False):
    return wrap(path.split("-")[0], df, tracker, table, protected=protected)


@pytest.fixture(params=PATHS)
def path(request):
    return request.param


@pytest.fixture
def people():
    """Labels that are not positions, a protected group that a filter hits hard."""
    return pd.DataFrame(
        {
            "key": [1, 2, 2, 3, 4, 4, 5, 6],
            "income": [500.0, 1500.0, 900.0, 2500.0, np.nan, 3000.0, 1200.0, 800.0],
            "age": [22, 41, 23, 35, 24, 52, 30, 21],
            "sex": ["f", "m", "f", "m", "f", "m", "f", "m"],
        },
        index=pd.Index([f"p{i}" for i in range(8)], name="person"),
    )


def expected_labels(labels, rid):
    return [labels[int(r)] if not pd.isna(r) else pd.NA for r in rid]


def assert_names(got, want, context):
    got = list(got)
    assert len(got) == len(want), f"{context}: {len(got)} rows, want {len(want)}"
    for k, (g, w) in enumerate(zip(got, want)):
        if w is pd.NA:
            assert g is pd.NA, f"{context}: row {k} names {g!r}, want none"
        else:
            assert g == w, f"{context}: row {k} names {g!r}, want {w!r}"


@pytest.mark.parametrize("how", ["inner", "left", "right", "outer", "cross"])
@pytest.mark.parametrize("module_level", [False, True], ids=["method", "pd.merge"])
def test_merge_names_both_sides_rows(path, people, how, module_level):
    tracker = make_tracker(path)
    right_df = pd.DataFrame({"key": [2, 4, 4, 7], "limit": [1.0, 2.0, 3.0, 4.0]}, index=[10, 11, 12, 13])
    left = wrap_on(path, people, tracker, "people", protected=["sex"])
    right = wrap_on(path, right_df, tracker, "limits")
    on = {} if how == "cross" else {"on": "key"}
    twin = people.assign(lrid=range(8)).merge(right_df.assign(rrid=range(4)), how=how, **on)
    merged = pd.merge(left, right, how=how, **on) if module_level else left.merge(right, how=how, **on)
    pd.testing.assert_frame_equal(pd.DataFrame(merged), twin.drop(columns=["lrid", "rrid"]))
    names = corvane.source_rows(merged)
    assert list(names.columns) == ["people", "limits"]
    assert names.index.equals(merged.index)
    assert_names(names["people"], expected_labels(people.index, twin["lrid"]), f"{how} left")
    assert_names(names["limits"], expected_labels(right_df.index, twin["rrid"]), f"{how} right")


def test_rows_through_columns_concat_groups_and_split(path, people):
    tracker = make_tracker(path)
    w = wrap_on(path, people, tracker, "people", protected=["sex"])
    twin = people.assign(rid=range(8))
    # A derived column and a column taken out keep their rows' identity.
    kept = w[w["income"] > 800].sort_values("age", kind="stable")
    kept["ratio"] = kept["income"] / kept["age"]
    t_kept = twin[twin["income"] > 800].sort_values("age", kind="stable")
    want = expected_labels(people.index, t_kept["rid"])
    assert_names(corvane.source_rows(kept["ratio"])["people"], want, "derived column")
    assert_names(corvane.source_rows(kept[["age", "ratio"]])["people"], want, "column selection")
    assert_names(corvane.source_rows(kept.assign(z=1))["people"], want, "assign")
    if path.startswith("dag"):  # a value's lineage names its row's source row
        assert corvane.get_dag_for_series(kept["ratio"], 1).source_rows == {"people": want[1]}
    # a mask that keeps every row: pandas copies, the rows stay
    assert_names(corvane.source_rows(kept[kept["age"] > 0])["people"], want, "all-true mask")
    # concat stacks, a part of another table gives NA for this one
    other = wrap_on(path, pd.DataFrame({"age": [70]}, index=["x"]), tracker, "other")
    stacked = pd.concat([kept, w.iloc[[0]], other])
    names = corvane.source_rows(stacked)
    assert_names(names["people"], want + ["p0", pd.NA], "concat people")
    assert_names(names["other"], [pd.NA] * (len(want) + 1) + ["x"], "concat other")
    # a group holds all its members, in their order
    groups = w.groupby("sex")["income"].sum()
    members = corvane.source_rows(groups)["people"]
    assert members.to_dict() == {"f": ("p0", "p2", "p4", "p6"), "m": ("p1", "p3", "p5", "p7")}
    # a row of a group aggregate taken further keeps its members
    assert corvane.source_rows(groups.sort_values().iloc[[0]])["people"].iloc[0] == (
        ("p0", "p2", "p4", "p6") if groups["f"] < groups["m"] else ("p1", "p3", "p5", "p7")
    )
    # train_test_split: sklearn's own row selection
    train, test = train_test_split(w, test_size=3, random_state=4)
    t_train, t_test = train_test_split(twin, test_size=3, random_state=4)
    assert_names(corvane.source_rows(train)["people"], list(t_train.index), "train")
    assert_names(corvane.source_rows(test)["people"], list(t_test.index), "test")


# Row-wise operations on one wrapped table: pandas aligns operands by label,
# so every result row comes from the source row of its own label.
OPERAND_CASES = {
    "series + series": lambda w: w["income"] + w["age"],
    "series * scalar": lambda w: w["income"] * 2,
    "scalar - series": lambda w: 2 - w["income"],
    "comparison": lambda w: w["income"] > 800,
    "and of masks": lambda w: (w["income"] > 800) & (w["age"] > 30),
    "invert": lambda w: ~(w["income"] > 800),
    "negate": lambda w: -w["income"],
    "aligned to a reversed operand": lambda w: w["income"] + w["age"][::-1],
    "reversed, aligned to a subset": lambda w: w["income"][::-1] + w["age"].iloc[:3],
    "frame * scalar": lambda w: w[["income", "age"]] * 2,
    "frame + frame": lambda w: w[["income", "age"]] + w[["income", "age"]],
    "frame > series along the columns": lambda w: w[["income", "age"]] > w[["income", "age"]].iloc[0],
    "frame / series along the rows": lambda w: w[["income", "age"]].div(w["age"], axis=0),
}


@pytest.mark.parametrize("case", list(OPERAND_CASES))
def test_row_wise_operations_keep_the_rows_at_their_labels(path, people, case):
    w = wrap_on(path, people, make_tracker(path), "people", protected=["sex"])
    out = OPERAND_CASES[case](w)
    assert set(out.index) == set(people.index)
    assert_names(corvane.source_rows(out)["people"], list(out.index), case)


def test_operands_of_two_tables_name_both_and_a_missing_row_na(path, people):
    tracker = make_tracker(path)
    w = wrap_on(path, people, tracker, "people")
    limits = wrap_on(path, pd.DataFrame({"cap": [1.0, 2.0]}, index=people.index[:2]), tracker, "limits")
    names = corvane.source_rows(w["income"] + limits["cap"])
    assert_names(names["people"], list(people.index), "left side")
    assert_names(names["limits"], list(people.index[:2]) + [pd.NA] * (len(people) - 2), "right side")


def test_identity_survives_pickling(path, people):
    tracker = make_tracker(path)
    w = wrap_on(path, people, tracker, "people", protected=["sex"])
    out = w.dropna().iloc[::-1]
    back = pickle.loads(pickle.dumps(out))
    pd.testing.assert_frame_equal(corvane.source_rows(back), corvane.source_rows(out))
    col = pickle.loads(pickle.dumps(out["age"]))
    assert corvane.source_rows(col)["people"].tolist() == corvane.source_rows(out)["people"].tolist()
    # the pickle carries the labels, not the table's columns; the journal stays home
    (table,) = back._row_ids.tables.values()
    assert table.source.empty and table.labels.equals(people.index)
    with pytest.raises(rows.JournalLimitError, match="unpickled"):
        corvane.retention(back)


# ---- the journal and retention -----------------------------------------------------------


def plain_retention(steps, source, column):
    """Per step and group of `column`: rows in, rows out, counted on the twin's row ids."""
    out = []
    before = set(range(len(source)))
    codes = source[column].to_numpy()
    for k, after_rids in enumerate(steps, start=1):
        after = set(after_rids) & before
        for g in pd.unique(codes):
            n_in = sum(1 for r in before if codes[r] == g)
            if n_in == 0:
                continue
            out.append((k, column, g, n_in, sum(1 for r in after if codes[r] == g)))
        before = after
    return out


def test_retention_counts_equal_plain_pandas(path, people):
    tracker = make_tracker(path)
    w = wrap_on(path, people, tracker, "people", protected=["sex"])
    twin = people.assign(rid=range(8))
    ops = [
        lambda d: d[~(d["income"] < 700)],  # keeps the missing income for dropna
        lambda d: d.dropna(subset=["income"]),
        lambda d: d.drop(columns=["sex"]),  # the protected column gone: still counted
        lambda d: d.sort_values("age"),
        lambda d: d.drop_duplicates(subset=["key"]),
        lambda d: d.head(3),
    ]
    steps = []
    for op in ops:
        before = len(twin)
        twin, w = op(twin), op(w)
        if len(twin) != before or op is ops[3]:
            steps.append(twin["rid"].tolist())
    table = corvane.retention(w, by=["sex", "age"])
    sex = table[table["attribute"] == "sex"]
    got = [(r.step, r.attribute, r.group, r.rows_in, r.rows_out) for r in sex.itertuples()]
    assert got == plain_retention(steps, people, "sex")
    assert list(sex["operation"].unique()) == ["mask", "dropna", "sort_values", "drop_duplicates", "head"]
    assert sex["label"].iloc[0] == "mask on income"
    # rates, the ratio to the best-kept group and the flag follow from the counts
    for _, rows_ in table.groupby(["step", "attribute"]):
        rate = rows_["rows_out"] / rows_["rows_in"]
        np.testing.assert_allclose(rows_["retention"], rate)
        np.testing.assert_allclose(rows_["ratio_to_highest"], rate / rate.max())
        assert (rows_["flagged"] == (rate / rate.max() < rows.FLAG_BELOW)).all()
        np.testing.assert_allclose(rows_["share_before"].sum(), 1.0)
    # protected columns by default
    assert set(corvane.retention(w)["attribute"]) == {"sex"}


@pytest.mark.parametrize("flavour", ["tracked", "dag"])
def test_retention_groups_a_many_valued_number_as_the_fairness_report_does(flavour):
    # An age in years is 40 groups of one or two rows; retention groups it
    # into the fairness report's quartiles instead, counted as plain pandas counts them.
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"age": rng.integers(18, 70, 200), "income": rng.normal(2000, 500, 200)})
    tracker = new_tracker(flavour)
    w = wrap(flavour, df, tracker, "people", protected=["age"])
    table = corvane.retention(w[w["income"] > 1900])
    bands = pd.qcut(df["age"], q=4, duplicates="drop").astype(str)
    kept = df["income"] > 1900
    want = {band: (int((bands == band).sum()), int((kept & (bands == band)).sum())) for band in bands.unique()}
    got = {r.group: (r.rows_in, r.rows_out) for r in table.itertuples()}
    assert got == want and len(got) == 4


_RNG = np.random.default_rng(11)
_MISSING = _RNG.random(300) < 0.1


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(np.where(_MISSING, np.nan, _RNG.normal(40, 12, 300))),
        pd.Series(pd.array(np.where(_MISSING, None, _RNG.integers(18, 80, 300)), dtype="Int64")),
        pd.Series(np.r_[np.zeros(280), np.arange(20.0)]),
        pd.Series(_RNG.integers(0, 3, 300)),
        pd.Series(np.where(_MISSING, None, _RNG.choice(["f", "m"], 300)), dtype=object),
        pd.Series(_RNG.choice(["a", "b"], 300)).astype("category"),
    ],
    ids=["float-nan", "Int64-na", "quartiles-collapse", "few-ints", "text-none", "category"],
)
def test_group_codes_are_the_row_texts_factorized(column):
    # The groups are coded without a text per row; they must be the groups
    # pandas' own per-row conversion gives, missing values a group of their own.
    from corvane import _groups

    codes, groups = _groups.group_codes(column)
    plain = pd.Series(np.asarray(column))
    many = column.dtype.kind in "iuf" and column.nunique() > _groups.MAX_GROUPS
    texts = pd.qcut(plain, q=4, duplicates="drop").astype(str) if many else None
    want_codes, want_groups = pd.factorize(texts.to_numpy() if many else column.to_numpy(), use_na_sentinel=False)
    np.testing.assert_array_equal(codes, want_codes)
    assert [g if g == g else "missing" for g in groups] == [g if g == g else "missing" for g in want_groups]
    if many:
        assert _groups.group_labels(column).equals(texts)


def test_retention_of_a_merge_counts_each_side(path, people):
    tracker = make_tracker(path)
    left = wrap_on(path, people, tracker, "people", protected=["sex"])
    right_df = pd.DataFrame({"key": [2, 4, 4, 6], "band": ["a", "b", "b", "c"]})
    right = wrap_on(path, right_df, tracker, "limits", protected=["band"])
    merged = left.merge(right, on="key", how="inner")
    table = corvane.retention(merged)
    twin = people.assign(lrid=range(8)).merge(right_df.assign(rrid=range(4)), on="key")
    want_people = plain_retention([twin["lrid"].tolist()], people, "sex")
    got_people = [
        (r.step, r.attribute, r.group, r.rows_in, r.rows_out) for r in table[table["table"] == "people"].itertuples()
    ]
    assert got_people == want_people
    band = table[table["table"] == "limits"]
    assert dict(zip(band["group"], band["rows_out"])) == {"a": 1, "b": 2, "c": 1}
    assert (table["operation"] == "merge").all()


def test_why_dropped_names_the_step(path, people):
    tracker = make_tracker(path)
    w = wrap_on(path, people, tracker, "people", protected=["sex"])
    out = w[~(w["income"] < 700)].dropna().sort_values("age")
    fate = corvane.why_dropped("people", "p0", tracker=tracker, obj=out)
    assert (fate.alive, fate.step, fate.detail) == (False, 1, "mask on income")
    fate = corvane.why_dropped("people", "p4", tracker=tracker, obj=out)
    assert not fate.alive and fate.step == 2 and fate.operation == "dropna"
    alive = corvane.why_dropped("people", "p3", tracker=tracker)
    assert alive.alive and "sort_values" in str(alive)


def test_bad_input_gives_clear_errors(people):
    tracker = DAGTracker()
    w = wrap_dataframe_dag_people(people, tracker)
    with pytest.raises(TypeError, match="tracked Series or DataFrame"):
        corvane.retention(people)
    with pytest.raises(TypeError, match="tracked Series or DataFrame"):
        corvane.source_rows(np.arange(3))
    with pytest.raises(KeyError, match="no source table of this object has a column 'height'"):
        corvane.retention(w, by="height")
    with pytest.raises(KeyError, match="no source row labelled 'p99'"):
        corvane.why_dropped("people", "p99", tracker=tracker)
    with pytest.raises(KeyError, match="no wrapped table 'nobody'"):
        corvane.why_dropped("nobody", "p0", tracker=tracker)
    # rows whose origin pandas does not tell: refused, never guessed
    with pytest.raises(ValueError, match="not known"):
        corvane.source_rows(w.T)


def wrap_dataframe_dag_people(people, tracker):
    return corvane.wrap_dataframe_dag(people, tracker, "people", protected=["sex"])


def test_a_journal_past_its_bound_refuses_old_steps(people):
    tracker = DAGTracker()
    rows.set_row_identity(tracker, max_steps=3)
    w = wrap_dataframe_dag_people(people, tracker)
    out = w
    for k in range(1, 6):  # five steps, each dropping one row
        out = out.iloc[: 8 - k]
    with pytest.raises(rows.JournalLimitError, match="dropped the 2 oldest step"):
        corvane.retention(out)
    assert rows.journal_info(tracker)["dropped"] == 2
    # a history that fits still answers
    recent = wrap_dataframe_dag_people(people, tracker).iloc[:4]
    assert corvane.retention(recent)["rows_out"].sum() == 4


def test_row_identity_off(people):
    tracker = ProvenanceTracker()
    rows.set_row_identity(tracker, False)
    w = corvane.wrap_dataframe(people, tracker, "people", protected=["sex"])
    out = w[w["age"] > 25]
    with pytest.raises(ValueError, match="no source-row identity"):
        corvane.source_rows(out)
    assert rows.journal_info(tracker)["steps"] == 0


def test_retention_html_highlights_flagged_rows(people):
    tracker = DAGTracker()
    w = wrap_dataframe_dag_people(people, tracker)
    out = w[w["age"] >= 24]
    table = corvane.retention(out, by="sex")
    html = table._repr_html_()
    assert html.count('class="flagged"') == int(table["flagged"].sum()) > 0
    svg = rows.retention_svg(table)
    assert svg.startswith("<svg") and "<script" not in svg and "mask on age" in svg


def test_retention_chart_leaves_room_for_every_caption():
    # A full bar's caption with million-row counts must end inside the picture,
    # not be cut at its right edge.
    table = pd.DataFrame(
        {
            "step": [1, 1],
            "label": ["mask on income"] * 2,
            "attribute": ["sex"] * 2,
            "group": ["f", "m"],
            "rows_in": [1_000_000, 1_000_000],
            "rows_out": [1_000_000, 400_000],
            "retention": [1.0, 0.4],
            "ratio_to_highest": [1.0, 0.4],
            "flagged": [False, True],
        }
    )
    svg = rows.retention_svg(table, width=320)
    width = float(re.search(r'<svg[^>]* width="([0-9.]+)"', svg).group(1))
    for x, text in re.findall(r'<text x="([0-9.]+)"[^>]*>([^<]*\(\d+/\d+\))</text>', svg):
        assert float(x) + 6.5 * len(text) <= width, text


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_values_are_pandas_values(flavour, people):
    tracker = new_tracker(flavour)
    w = wrap(flavour, people, tracker, "people", protected=["sex"])
    got = w[w["income"] > 700].groupby("sex").agg({"age": "mean"})
    want = people[people["income"] > 700].groupby("sex").agg({"age": "mean"})
    pd.testing.assert_frame_equal(pd.DataFrame(got), want)


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_dask_partitions_name_global_rows(flavour, people):
    dd = pytest.importorskip("dask.dataframe")
    from corvane.dask import wrap_dask_dataframe

    tracker = new_tracker(flavour)
    frame = wrap_dask_dataframe(dd.from_pandas(people, npartitions=3), tracker, "people", protected=["sex"])
    out = frame[frame["age"] > 23].compute(scheduler="sync")
    twin = people.assign(rid=range(8))
    want = twin[twin["age"] > 23]["rid"].tolist()
    assert corvane.source_rows(out)["people"].tolist() == want


@pytest.mark.parametrize("flavour", FLAVOURS)
def test_dask_retention_counts_each_partitions_groups(flavour, people):
    dd = pytest.importorskip("dask.dataframe")
    from corvane.dask import wrap_dask_dataframe

    tracker = new_tracker(flavour)
    frame = wrap_dask_dataframe(dd.from_pandas(people, npartitions=3), tracker, "people", protected=["sex"])
    kept = frame[frame["age"] > 23].dropna(subset=["income"])
    counted = []

    def count(part):
        table = corvane.retention(part, by=["sex", "key"])
        counted.append(table[table["attribute"] == "sex"])
        return part

    kept.map_partitions(count, meta=kept._meta).compute(scheduler="sync")

    def through(t):  # per group: rows in before the partition's first step, out after its last
        first, last = t[t["step"] == t["step"].min()], t[t["step"] == t["step"].max()]
        return {
            g: (int(n), int(last.loc[last["group"] == g, "rows_out"].sum())) for g, n in zip(first.group, first.rows_in)
        }

    # the plain twin, partition by partition as Dask cut them
    plain = dd.from_pandas(people, npartitions=3)
    want = []
    for i in range(plain.npartitions):
        part = plain.partitions[i].compute(scheduler="sync")
        after = part[part["age"] > 23].dropna(subset=["income"])
        want.append({g: (int(n), int((after["sex"] == g).sum())) for g, n in part["sex"].value_counts().items()})
    key = lambda d: sorted(d.items())  # noqa: E731
    assert sorted(map(key, map(through, counted))) == sorted(map(key, want))
    # rows of several partitions together: refused, never counted from one partition's journal
    with pytest.raises(ValueError, match="several partitions"):
        corvane.retention(kept.compute(scheduler="sync"))


@pytest.mark.parametrize("dag_path", ["dag", "dag-literal"])
def test_lineage_exports_and_picture_name_the_source_rows(dag_path, people):
    import json

    from corvane.reports import lineage_graph, lineage_svg

    tracker = make_tracker(dag_path)
    w = wrap_on(dag_path, people, tracker, "people", protected=["sex"])
    kept = w[w["income"] > 800].sort_values("age", kind="stable")
    kept["ratio"] = kept["income"] / kept["age"]
    dag = corvane.get_dag_for_series(kept["ratio"], 1)
    label = corvane.source_rows(kept)["people"].iloc[1]
    assert dag.to_dict()["source_rows"] == {"people": label}
    assert json.loads(dag.to_json())["source_rows"] == {"people": label}
    dot = dag.to_graphviz()
    assert dot.count(f"people row {label}") == 2  # both source columns, income and age
    event = dag.to_openlineage("ns", "job")
    (source,) = event["inputs"]
    assert source["inputFacets"]["corvaneSourceRows"]["rows"] == [label]
    graph = lineage_graph(dag.to_dict())  # the stored form draws the same
    assert {n["detail"] for n in graph["nodes"] if n["kind"] != "operation" and n["kind"] != "tainted"} == {
        f"people row {label}"
    }
    assert f"people row {label}" in lineage_svg(dag)

    # a group's value names its members; labels that JSON cannot hold are written as text
    dated = people.set_index(pd.date_range("2024-01-01", periods=8, name="day"))
    g = wrap_on(dag_path, dated, tracker, "dated", protected=["sex"]).groupby("sex")["income"].sum()
    doc = json.loads(corvane.get_dag_for_series(g, 0).to_json())["source_rows"]
    assert doc == {"dated": [str(d) for d in dated.index[dated["sex"] == "f"]]}
    assert "dated rows 2024-01-01 00:00:00, " in corvane.get_dag_for_series(g, 0).to_graphviz()


def test_a_lineage_without_source_rows_exports_as_before():
    from corvane.utilities.orvex32_dag import ComputationDAG

    dag = ComputationDAG(0, {}, [])
    assert "source_rows" not in dag.to_dict()
    assert all(not i["inputFacets"] for i in dag.to_openlineage("ns", "job")["inputs"])


@pytest.mark.parametrize(
    ("value", "caption"),
    [
        ("p3", "people row p3"),
        (("p1", "p2"), "people rows p1, p2"),
        (tuple(f"p{i}" for i in range(8)), "people rows p0, p1, p2, p3, p4 and 3 more"),
        (None, "people: no row"),
        ((), "people: no row"),
    ],
)
def test_rows_caption(value, caption):
    assert rows.rows_caption("people", value) == caption
