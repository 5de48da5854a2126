"""Reports in forms people read: tables with an HTML form, lineage as SVG, one HTML page.

``risk_report(frame)`` ranks the columns of a tracked frame by fairness risk
and names the protected columns each tainted column was derived from;
``risk_report(pipeline, X)`` does so for what a fitted pipeline's model sees.
``lineage_svg(dag)`` draws the lineage of one value (a ``ComputationDAG`` or
its ``to_dict()`` form) as a self-contained SVG picture, without graphviz.
``html_report(...)`` puts the risk table, the group fairness metrics (each
rate with its interval, and a bar chart of selection rate per group), what
the model sees and a lineage picture on one self-contained HTML page (no scripts, no external
files), so it can be mailed or archived as it is.
"""

from __future__ import annotations

import html
import math
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

import pandas as pd

if TYPE_CHECKING:
    from corvane.fairness import FairnessReport
    from corvane.model_audit import ModelView

__all__ = ["RiskReport", "risk_report", "lineage_graph", "lineage_svg", "graph_dot", "fairness_html", "model_view_html",
           "html_report", "selection_rate_svg"]

_RISK_COLUMNS = ["column", "tainted", "max_risk", "min_depth", "risk_level", "derived_from"]


class RiskReport:
    """Columns of a tracked frame ranked by fairness risk.

    Each row: column, tainted, max_risk (taint / (1 + depth)), min_depth,
    risk_level (HIGH / MEDIUM / LOW / CLEAN / UNKNOWN) and derived_from (the
    protected "table.column" sources of a tainted column). UNKNOWN is a
    column without provenance (every fingerprint 0: values that came from
    no tracked source, such as a plain array or a constant assigned as a
    column): nothing says whether it was derived from a protected column, so
    it is not CLEAN. Iterating gives the rows as dicts, as
    ``column_risk_report`` does.
    """

    def __init__(self, rows: Iterable[Mapping[str, Any]]):
        self.rows = [dict(r) for r in rows]
        for row in self.rows:
            row.setdefault("derived_from", [])

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Any:
        return iter(self.rows)

    def __getitem__(self, index: int) -> dict[str, Any]:
        return self.rows[index]

    def flagged(self) -> list[str]:
        """Columns with a risk level other than CLEAN, highest risk first:
        the tainted ones, then the UNKNOWN ones (no provenance to vouch for)."""
        return [str(r["column"]) for r in self.rows if r.get("risk_level") not in (None, "CLEAN")]

    def to_frame(self) -> pd.DataFrame:
        """One row per column, indexed by column name."""
        frame = pd.DataFrame(self.rows, columns=_RISK_COLUMNS)
        frame["derived_from"] = [", ".join(v) for v in frame["derived_from"]]
        return frame.set_index("column")

    def to_dict(self) -> list[dict[str, Any]]:
        """The rows, JSON-safe."""
        out = []
        for row in self.rows:
            item = {k: row.get(k) for k in _RISK_COLUMNS}
            item["column"] = str(item["column"])
            item["tainted"] = bool(item["tainted"])
            item["max_risk"] = None if item["max_risk"] is None else float(item["max_risk"])
            item["derived_from"] = list(item["derived_from"] or [])
            out.append(item)
        return out

    def __repr__(self) -> str:
        flagged = self.flagged()
        return f"<RiskReport columns={len(self.rows)} flagged={flagged}>"

    def __str__(self) -> str:
        return self.to_frame().to_string(float_format="{:.4f}".format)

    def _repr_html_(self) -> str:
        return _risk_table(self.rows)


def risk_report(frame: Any, X: Any = None) -> RiskReport:
    """Columns of a tracked frame ranked by risk, with the protected columns behind each.

    Parameters
    ----------
    frame:
        A ``TrackedDataFrame`` or ``DAGTrackedDataFrame``; or a fitted
        scikit-learn ``Pipeline`` whose final step is the model, with ``X``:
        the report is then of the model's inputs, ``trace_features(frame[:-1], X)``.
    X:
        With a pipeline: the tracked frame it is applied to.
    """
    from corvane.fairness import proxies_of
    from corvane.model_audit import _is_pipeline, model_inputs
    from corvane.utilities.orvex32 import column_risk_report

    if _is_pipeline(frame):
        if X is None:
            raise TypeError("risk_report(pipeline, X) needs X, the tracked frame the pipeline is applied to")
        frame = model_inputs(frame, X)[1]
    elif X is not None:
        raise TypeError(f"risk_report(model, X) needs a fitted scikit-learn Pipeline, got {type(frame).__name__}")
    if not hasattr(frame, "_col_prov"):
        raise TypeError(f"risk_report needs a tracked frame (wrap_dataframe / wrap_dataframe_dag), got {type(frame).__name__}")
    rows = column_risk_report(frame, frame._tracker)
    derived = proxies_of(frame, ())
    for row in rows:
        row["derived_from"] = derived.get(str(row["column"]), [])
        if row["risk_level"] == "CLEAN" and not _has_provenance(frame, row["column"]):
            row["risk_level"] = "UNKNOWN"
    # Tainted columns by risk, then the ones nothing vouches for, then the clean ones.
    rows.sort(key=lambda r: (-float(r["max_risk"] or 0.0), r["risk_level"] == "CLEAN"))
    return RiskReport(rows)


def _has_provenance(frame: Any, column: Any) -> bool:
    """Whether a column has a fingerprint other than 0 (fingerprint 0 is no
    provenance: what a column without an entry reads as)."""
    import numpy as np

    prov = frame._col_prov.get(column) if isinstance(frame._col_prov, dict) else None
    return prov is not None and bool(np.any(np.asarray(prov, dtype=np.uint32)))


# ---- graphs ----------------------------------------------------------------------------


def lineage_graph(dag: Any) -> dict[str, Any]:
    """The drawable form of a lineage: {"nodes": [...], "edges": [[source, target], ...]}.

    ``dag`` is a ``ComputationDAG`` or its ``to_dict()`` form. Each node:
    id, label, detail, kind ("protected" or "source" for a source, "tainted" or
    "operation" for a computation).
    """
    data = dag.to_dict() if hasattr(dag, "to_dict") else dag
    nodes = []
    for key, node in data["nodes"].items():
        is_source = node.get("type") == "SOURCE" or not node.get("inputs")
        if is_source and node.get("table") is not None:
            label = f"{node['table']}.{node['column']}"
        else:
            label = str(node.get("operation") or node.get("name"))
        if is_source:
            kind = "protected" if node.get("is_protected") else "source"
        else:
            kind = "tainted" if node.get("is_protected") else "operation"
        nodes.append({"id": int(key), "label": label, "detail": f"{node.get('type', '').lower()} {node.get('provenance', '')}".strip(), "kind": kind})
    edges = [[int(e["source"]), int(e["target"])] for e in data["edges"]]
    return {"nodes": nodes, "edges": edges, "root": data.get("root_id")}


def _quote(text: Any) -> str:
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def graph_dot(graph: Mapping[str, Any], name: str = "lineage") -> str:
    """Graphviz DOT text of a drawable graph (``lineage_graph`` form); labels escaped."""
    lines = [f"digraph {_quote(name)} {{", "  rankdir=LR;", '  node [shape=box, style="rounded,filled", fontname="Helvetica"];']
    fills = {"protected": "#f8c9c4", "source": "#d6e6f5", "tainted": "#fde3c4", "operation": "#f1f1f1"}
    for node in graph["nodes"]:
        label = f"{node['label']}\n{node['detail']}" if node.get("detail") else str(node["label"])
        lines.append(f"  n{node['id']} [label={_quote(label)}, fillcolor=\"{fills.get(node['kind'], '#f1f1f1')}\"];")
    for source, target in graph["edges"]:
        lines.append(f"  n{source} -> n{target};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def _layers(graph: Mapping[str, Any]) -> dict[int, int]:
    """Column of each node: the longest path from a source, so edges run left to right."""
    ids = [n["id"] for n in graph["nodes"]]
    parents: dict[int, list[int]] = {i: [] for i in ids}
    for source, target in graph["edges"]:
        if source in parents and target in parents:
            parents[target].append(source)
    layer: dict[int, int] = {}
    for start in ids:
        stack = [(start, False)]
        while stack:
            node, ready = stack.pop()
            if node in layer:
                continue
            if ready:
                layer[node] = 1 + max((layer.get(p, 0) for p in parents[node]), default=-1)
                continue
            stack.append((node, True))
            # A cycle cannot come from a DAG export; a stored graph could hold one
            # only through a corrupt file, and the walk then simply stops there.
            stack.extend((p, False) for p in parents[node] if p not in layer)
    return layer


def lineage_svg(dag: Any, *, max_nodes: int = 400) -> str:
    """An SVG picture of a lineage (sources left, the value right); no graphviz needed.

    Parameters
    ----------
    dag:
        A ``ComputationDAG``, its ``to_dict()`` form or a ``lineage_graph``.
    max_nodes:
        ValueError above this many nodes (a larger picture is unreadable).

    Notes
    -----
    Protected sources are red, other sources blue, operations on tainted
    values orange.
    """
    graph = dag if isinstance(dag, Mapping) and isinstance(dag.get("nodes"), list) else lineage_graph(dag)
    nodes = graph["nodes"]
    if len(nodes) > max_nodes:
        raise ValueError(f"the graph has {len(nodes)} nodes; an SVG picture is drawn for at most {max_nodes}")
    layer = _layers(graph)
    columns: dict[int, list[dict[str, Any]]] = {}
    for node in sorted(nodes, key=lambda n: (layer.get(n["id"], 0), n["kind"] != "protected", n["id"])):
        columns.setdefault(layer.get(node["id"], 0), []).append(node)
    box_w, box_h, gap_x, gap_y, pad = 170, 42, 60, 18, 16
    height = max((len(c) for c in columns.values()), default=1) * (box_h + gap_y) - gap_y + 2 * pad
    width = max(len(columns), 1) * (box_w + gap_x) - gap_x + 2 * pad
    pos: dict[int, tuple[float, float]] = {}
    for col, members in columns.items():
        top = (height - (len(members) * (box_h + gap_y) - gap_y)) / 2
        for row, node in enumerate(members):
            pos[node["id"]] = (pad + col * (box_w + gap_x), top + row * (box_h + gap_y))
    fills = {
        "protected": ("#f8c9c4", "#b23b2e"),
        "source": ("#d6e6f5", "#2f5f8a"),
        "tainted": ("#fde3c4", "#b86e1f"),
        "operation": ("#f1f1f1", "#666666"),
    }
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" viewBox="0 0 {width} {height}" '
        'font-family="Helvetica, Arial, sans-serif" font-size="12" role="img">',
        "<title>lineage</title>",
        '<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
        'orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" fill="#555"/></marker></defs>',
    ]
    for source, target in graph["edges"]:
        if source not in pos or target not in pos:
            continue
        x1, y1 = pos[source][0] + box_w, pos[source][1] + box_h / 2
        x2, y2 = pos[target][0], pos[target][1] + box_h / 2
        mid = (x1 + x2) / 2
        parts.append(
            f'<path d="M {x1:.0f} {y1:.0f} C {mid:.0f} {y1:.0f}, {mid:.0f} {y2:.0f}, {x2:.0f} {y2:.0f}" '
            'fill="none" stroke="#555" stroke-width="1.2" marker-end="url(#arrow)"/>'
        )
    for node in nodes:
        x, y = pos[node["id"]]
        fill, stroke = fills.get(node["kind"], fills["operation"])
        label = str(node["label"])
        label = label if len(label) <= 24 else label[:23] + "\u2026"
        detail = str(node.get("detail", ""))[:28]
        parts.append(
            f'<g class="node {node["kind"]}"><title>{html.escape(str(node["label"]))}</title>'
            f'<rect x="{x:.0f}" y="{y:.0f}" width="{box_w}" height="{box_h}" rx="7" fill="{fill}" stroke="{stroke}"/>'
            f'<text x="{x + box_w / 2:.0f}" y="{y + 17:.0f}" text-anchor="middle" font-weight="bold">{html.escape(label)}</text>'
            f'<text x="{x + box_w / 2:.0f}" y="{y + 32:.0f}" text-anchor="middle" fill="#555" font-size="10">'
            f"{html.escape(detail)}</text></g>"
        )
    parts.append("</svg>")
    return "\n".join(parts)


# ---- HTML ------------------------------------------------------------------------------


def _cell(value: Any, digits: int = 3) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "&ndash;"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    if isinstance(value, (list, tuple)):
        return html.escape(", ".join(str(v) for v in value))
    return html.escape(str(value))


def _table(table_id: str, header: Sequence[str], rows: Iterable[Sequence[Any]], classes: Iterable[str] = ()) -> str:
    out = [f'<table id="{table_id}"><thead><tr>' + "".join(f"<th>{html.escape(h)}</th>" for h in header) + "</tr></thead><tbody>"]
    classes = list(classes)
    for i, row in enumerate(rows):
        attr = f' class="{classes[i]}"' if i < len(classes) and classes[i] else ""
        out.append(f"<tr{attr}>" + "".join(f"<td>{v}</td>" for v in row) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _risk_table(rows: Sequence[Mapping[str, Any]]) -> str:
    return _table(
        "risk",
        ["column", "tainted", "max risk", "min depth", "level", "derived from"],
        (
            [_cell(r["column"]), _cell(bool(r["tainted"])), _cell(r["max_risk"], 4), _cell(r["min_depth"]),
             _cell(r["risk_level"]), _cell(list(r.get("derived_from") or []))]
            for r in rows
        ),
        [f"level-{str(r['risk_level']).lower()}" for r in rows],
    )


def _rate(row: Mapping[str, Any], metric: str) -> str:
    """A rate with its interval where the document has one: "0.412 (0.371-0.455)"."""
    from corvane.fairness import with_interval

    value = row.get(metric)
    if value is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        return "&ndash;"
    low, high = row.get(f"{metric}_low"), row.get(f"{metric}_high")
    return html.escape(with_interval(value, _number(low), _number(high)))


def selection_rate_svg(attribute: str, groups: Sequence[Mapping[str, Any]]) -> str:
    """An SVG bar chart of one attribute's selection rate per group, each bar with its interval.

    ``groups``: the ``by_group`` rows of a ``FairnessReport.to_dict()`` of
    that attribute. The dashed line is four fifths of the highest rate: a
    bar short of it fails the four-fifths rule. Small groups are drawn pale.
    """
    from corvane.fairness import FOUR_FIFTHS, with_interval

    label_w, plot_w, value_w, row_h, top, pad = 190, 300, 240, 24, 34, 10
    width = label_w + plot_w + value_w + 2 * pad
    height = top + row_h * max(len(groups), 1) + 26
    x0 = pad + label_w

    def x(rate: float) -> float:
        return x0 + plot_w * min(max(rate, 0.0), 1.0)

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="selection-rates" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="Helvetica, Arial, sans-serif" font-size="12" role="img">',
        f"<title>selection rate by {html.escape(attribute)}</title>",
        f'<text x="{pad}" y="16" font-weight="bold">Selection rate by {html.escape(attribute)}</text>',
    ]
    bottom = top + row_h * len(groups)
    for tick in (0.0, 0.25, 0.5, 0.75, 1.0):
        parts.append(f'<line x1="{x(tick):.1f}" y1="{top - 4}" x2="{x(tick):.1f}" y2="{bottom}" stroke="#e4e4e4"/>'
                     f'<text x="{x(tick):.1f}" y="{bottom + 16}" text-anchor="middle" fill="#666" font-size="10">'
                     f"{tick:g}</text>")
    rates = [_number(g.get("selection_rate")) for g in groups]
    highest = max((r for r in rates if r is not None), default=None)
    for i, (group, rate) in enumerate(zip(groups, rates)):
        y = top + i * row_h
        small = bool(group.get("small_group"))
        low, high = _number(group.get("selection_rate_low")), _number(group.get("selection_rate_high"))
        count = _number(group.get("count"))
        text = with_interval(rate, low, high) if rate is not None else "no rate"
        hover = f"{group.get('group', '')}: {text}" + ("" if count is None else f", {count:.0f} rows")
        parts.append(f'<g class="group{" small" if small else ""}"><title>{html.escape(hover)}</title>')
        label = str(group.get("group", ""))
        label = label if len(label) <= 30 else label[:29] + "\u2026"
        parts.append(f'<text x="{x0 - 6}" y="{y + row_h / 2 + 4:.1f}" text-anchor="end">{html.escape(label)}</text>')
        if rate is not None:
            fill = "#b9cfe4" if small else "#4f81b3"
            parts.append(f'<rect class="bar" x="{x0}" y="{y + 4}" width="{x(rate) - x0:.1f}" height="{row_h - 8}" '
                         f'fill="{fill}"/>')
        if low is not None and high is not None:
            mid = y + row_h / 2
            parts.append(f'<path class="interval" d="M {x(low):.1f} {mid:.1f} H {x(high):.1f} '
                         f'M {x(low):.1f} {mid - 6:.1f} V {mid + 6:.1f} M {x(high):.1f} {mid - 6:.1f} V {mid + 6:.1f}" '
                         'stroke="#222" stroke-width="1.4" fill="none"/>')
        note = " (small group)" if small else ""
        parts.append(f'<text x="{x0 + plot_w + 8}" y="{y + row_h / 2 + 4:.1f}" fill="#333">'
                     f"{html.escape(text + note)}</text></g>")
    if highest:
        cut = x(FOUR_FIFTHS * highest)
        parts.append(f'<line class="four-fifths" x1="{cut:.1f}" y1="{top - 6}" x2="{cut:.1f}" y2="{bottom}" '
                     'stroke="#b23b2e" stroke-dasharray="4 3"/>'
                     f'<text x="{cut:.1f}" y="{top - 9}" text-anchor="middle" fill="#b23b2e" font-size="10">'
                     "4/5 of highest</text>")
    parts.append("</svg>")
    return "\n".join(parts)


def fairness_html(report: FairnessReport | Mapping[str, Any]) -> str:
    """The two fairness tables (per group, per attribute), with intervals where measured, and a
    bar chart of the selection rate per group for each attribute, as HTML."""
    data = report.to_dict() if hasattr(report, "to_dict") else report
    by_group = [g for g in data.get("by_group") or [] if isinstance(g, Mapping)]
    summary_rows = [s for s in data.get("summary") or [] if isinstance(s, Mapping)]
    flagged = any("small_group" in g for g in by_group)
    minimum = data.get("min_group_size")
    groups = _table(
        "fairness-groups",
        ["attribute", "group", "count", "selection rate", "TPR", "FPR", "accuracy",
         *(["small group"] if flagged else [])],
        (
            [_cell(g.get("attribute")), _cell(g.get("group")),
             _cell(None if _number(g.get("count")) is None else int(g["count"])),
             *[_rate(g, m) for m in ("selection_rate", "true_positive_rate", "false_positive_rate", "accuracy")],
             *([("yes" if g.get("small_group") else "")] if flagged else [])]
            for g in by_group
        ),
        ["small-group" if g.get("small_group") else "" for g in by_group],
    )
    summary = _table(
        "fairness-summary",
        ["attribute", "groups", "demographic parity difference", "disparate impact ratio", "four-fifths rule",
         "equalized odds difference"],
        (
            [_cell(s.get("attribute")), _cell(s.get("groups")), _rate(s, "demographic_parity_difference"),
             _rate(s, "disparate_impact_ratio"), _cell(s.get("four_fifths_rule")), _rate(s, "equalized_odds_difference")]
            for s in summary_rows
        ),
        [f"rule-{s.get('four_fifths_rule')}" for s in summary_rows],
    )
    notes = []
    uncertainty = data.get("uncertainty") if isinstance(data.get("uncertainty"), Mapping) else {}
    if _number(uncertainty.get("n_boot")) and _number(uncertainty.get("ci")):
        notes.append(f"In brackets: the {float(uncertainty['ci']):.0%} bootstrap interval over "
                     f"{int(uncertainty['n_boot'])} resamples of the rows.")
    if any(g.get("small_group") for g in by_group) and isinstance(minimum, int):
        notes.append(f"Small group: fewer than {minimum} rows; its rates say little.")
    note = f'<p class="fairness-note">{html.escape(" ".join(notes))}</p>' if notes else ""
    charts = []
    for attribute in dict.fromkeys(str(g.get("attribute")) for g in by_group):
        members = [g for g in by_group if str(g.get("attribute")) == attribute]
        charts.append(selection_rate_svg(attribute, members))
    chart = f'<div class="fairness-charts">{"".join(charts)}</div>' if charts else ""
    return groups + note + summary + chart


def _number(value: Any) -> float | None:
    """A finite number of a stored document, else None (a stored NaN or infinity shows as "-")."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def model_view_rows(data: Mapping[str, Any]) -> tuple[list[str], list[dict[str, Any]]]:
    """(attributes, rows) of a ``ModelView.to_dict()`` document, as text and numbers only.

    A stored document is read defensively: members of the wrong type are left
    out, so a page never shows a Python repr of what it could not read.
    """
    attrs = data.get("attributes")
    attrs = [str(a) for a in attrs if isinstance(a, str)] if isinstance(attrs, list) else []
    listed = data.get("rows")
    rows = []
    for row in listed if isinstance(listed, list) else []:
        if not isinstance(row, Mapping):
            continue
        strengths = row.get("proxy_strength")
        strengths = strengths if isinstance(strengths, Mapping) else {}
        derived = row.get("derived_from")
        derived = [str(s) for s in derived if isinstance(s, str)] if isinstance(derived, list) else []
        rows.append({
            "input": str(row.get("input", "")),
            "derived_from": derived,
            "proxy_strength": {a: _number(strengths.get(a)) for a in attrs},
            "weight": _number(row.get("weight")),
            "finding": str(row.get("finding") or ""),
        })
    return attrs, rows


def model_view_html(view: ModelView | Mapping[str, Any]) -> str:
    """What the model sees, as HTML: how it was measured, then one table row per model input."""
    from corvane.model_audit import WEIGHT_KINDS, _describe

    data = view.to_dict() if hasattr(view, "to_dict") else view
    attrs, rows = model_view_rows(data)
    kind = data.get("weight_kind") if isinstance(data.get("weight_kind"), str) else None
    header = ["model input", "derived from (provenance)", *[f"predicts {a}" for a in attrs],
              f"weight ({kind})" if kind in WEIGHT_KINDS else "weight", "finding"]
    table = _table(
        "model-view",
        header,
        (
            [_cell(r["input"]), _cell(r["derived_from"]) if r["derived_from"] else "&ndash;",
             *[_cell(r["proxy_strength"][a]) for a in attrs], _cell(r["weight"], 4), _cell(r["finding"])]
            for r in rows
        ),
        ["derived" if r["derived_from"] else ("proxy" if r["finding"] else "") for r in rows],
    )
    return f'<p class="model-view-note">{html.escape(_describe(data))}</p>' + table


_STYLE = """
body { font-family: Helvetica, Arial, sans-serif; margin: 2em auto; max-width: 1100px; color: #222; }
h1 { font-size: 1.6em; margin-bottom: .2em; } h2 { font-size: 1.2em; margin-top: 1.8em; border-bottom: 1px solid #ddd; }
.meta { color: #666; font-size: .9em; }
table { border-collapse: collapse; margin: .8em 0; font-size: .92em; }
th, td { border: 1px solid #ddd; padding: .3em .7em; text-align: right; }
th { background: #f4f4f4; } td:first-child, th:first-child { text-align: left; }
#fairness-groups td:nth-child(2), #fairness-summary td:nth-child(5), #risk td:nth-child(5), #risk td:nth-child(6) { text-align: left; }
tr.level-high td { background: #fbe3e0; } tr.level-medium td { background: #fdf1dc; }
tr.level-unknown td { background: #eeeeee; font-style: italic; }
tr.small-group td { background: #fdf1dc; font-style: italic; }
.fairness-charts svg { display: block; margin: .6em 0; } .fairness-note { color: #555; font-size: .9em; }
tr.rule-fail td { background: #fbe3e0; } tr.rule-pass td { background: #e6f4e6; }
tr.derived td { background: #fbe3e0; } tr.proxy td { background: #fdf1dc; }
#model-view td:nth-child(2), #model-view td:last-child { text-align: left; }
.verdict { font-weight: bold; } .lineage { overflow-x: auto; border: 1px solid #eee; padding: .5em; }
"""


def html_report(
    *,
    title: str,
    risk: RiskReport | Sequence[Mapping[str, Any]] | None = None,
    fairness: FairnessReport | Mapping[str, Any] | None = None,
    lineage: Any = None,
    lineage_caption: str = "",
    details: Mapping[str, Any] | None = None,
    model_view: ModelView | Mapping[str, Any] | None = None,
) -> str:
    """One self-contained HTML page: group fairness, what the model sees, risk table, lineage picture.

    Parameters
    ----------
    title:
        The page title.
    risk:
        A ``RiskReport`` (or its ``to_dict()`` rows).
    fairness:
        A ``FairnessReport`` (or its ``to_dict()`` form): its tables, each
        figure with its interval where the report has one, small groups
        shaded, and per attribute an SVG bar chart of selection rate per group.
    lineage:
        The lineage of one value: a ``ComputationDAG``, its ``to_dict()`` form
        or a ``lineage_graph``; drawn as inline SVG.
    lineage_caption:
        The sentence above the picture (which value, which row).
    details:
        Extra facts shown under the title (pipeline id, model, rows, ...).
    model_view:
        A ``ModelView`` (or its ``to_dict()`` form): the "What the model
        sees" section. By default the one the fairness report carries.
    """
    when = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f'<p class="meta">corvane report, {when}'
        + "".join(f" &middot; {html.escape(str(k))}: {html.escape(str(v))}" for k, v in (details or {}).items())
        + "</p>",
    ]
    data = fairness if fairness is None or isinstance(fairness, Mapping) else fairness.to_dict()
    if data is not None:
        failing = [s["attribute"] for s in data["summary"] if s.get("four_fifths_rule") == "fail"]
        verdict = (
            f"Disparate impact: the four-fifths rule fails for {', '.join(failing)}."
            if failing
            else "The four-fifths rule holds for every protected attribute."
        )
        parts += ["<h2>Group fairness</h2>", f'<p class="verdict">{html.escape(verdict)}</p>', fairness_html(data)]
        proxies = data.get("proxies") or {}
        if proxies:
            parts.append(
                "<p>Features derived from protected columns: "
                + "; ".join(f"<b>{html.escape(f)}</b> &larr; {html.escape(', '.join(s))}" for f, s in proxies.items())
                + "</p>"
            )
    if model_view is None and data is not None:
        model_view = data.get("model_view")
    if model_view is not None:
        view = model_view.to_dict() if hasattr(model_view, "to_dict") else model_view
        model = f" ({view['model']})" if isinstance(view.get("model"), str) and view.get("model") else ""
        parts += [f"<h2>What the model sees{html.escape(model)}</h2>", model_view_html(view)]
    if risk is not None:
        rows = risk.to_dict() if hasattr(risk, "to_dict") else list(risk)
        parts += ["<h2>Column risk</h2>", "<p>risk = taint / (1 + derivation depth); HIGH &ge; 0.5.</p>", _risk_table(rows)]
    if lineage is not None:
        parts += ["<h2>Lineage</h2>"]
        if lineage_caption:
            parts.append(f"<p>{html.escape(lineage_caption)}</p>")
        parts.append(f'<div class="lineage">{lineage_svg(lineage)}</div>')
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"
