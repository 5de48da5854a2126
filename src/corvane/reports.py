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
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

import pandas as pd

from corvane import _html

# The fairness report's HTML goes with the report (corvane.fairness), the
# model view's with the view (corvane.model_audit); their names stay
# importable from here, where they were first published. The service's pages
# read a rate cell as ``_rate``.
from corvane.fairness import fairness_html, selection_rate_svg
from corvane.fairness import rate_html as _rate  # noqa: F401

if TYPE_CHECKING:
    from corvane.fairness import FairnessReport
    from corvane.model_audit import ModelView

__all__ = [
    "RiskReport",
    "risk_report",
    "lineage_graph",
    "lineage_svg",
    "graph_dot",
    "fairness_html",
    "model_view_html",  # noqa: F822 (the module's __getattr__ loads it)
    "html_report",
    "selection_rate_svg",
]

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
    from corvane.model_audit import is_pipeline, model_inputs
    from corvane.utilities.orvex32 import column_risk_report

    if is_pipeline(frame):
        if X is None:
            raise TypeError("risk_report(pipeline, X) needs X, the tracked frame the pipeline is applied to")
        frame = model_inputs(frame, X)[1]
    elif X is not None:
        raise TypeError(f"risk_report(model, X) needs a fitted scikit-learn Pipeline, got {type(frame).__name__}")
    if not hasattr(frame, "_col_prov"):
        raise TypeError(
            f"risk_report needs a tracked frame (wrap_dataframe / wrap_dataframe_dag), got {type(frame).__name__}"
        )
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
    "operation" for a computation). A source node's detail names the value's
    source rows of its table (``applicants row 17``) when the lineage has them.
    """
    from corvane.rows import rows_caption

    data = dag.to_dict() if hasattr(dag, "to_dict") else dag
    rows = data.get("source_rows") if isinstance(data.get("source_rows"), dict) else {}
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
        detail = f"{node.get('type', '').lower()} {node.get('provenance', '')}".strip()
        if is_source and node.get("table") in rows:
            # the value's own source row(s) of this table, as "applicants row 17"
            detail = rows_caption(str(node["table"]), rows[node["table"]])
        nodes.append({"id": int(key), "label": label, "detail": detail, "kind": kind})
    edges = [[int(e["source"]), int(e["target"])] for e in data["edges"]]
    return {"nodes": nodes, "edges": edges, "root": data.get("root_id")}


def _quote(text: Any) -> str:
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def graph_dot(graph: Mapping[str, Any], name: str = "lineage") -> str:
    """Graphviz DOT text of a drawable graph (``lineage_graph`` form); labels escaped."""
    lines = [
        f"digraph {_quote(name)} {{",
        "  rankdir=LR;",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica"];',
    ]
    fills = {"protected": "#f8c9c4", "source": "#d6e6f5", "tainted": "#fde3c4", "operation": "#f1f1f1"}
    for node in graph["nodes"]:
        label = f"{node['label']}\n{node['detail']}" if node.get("detail") else str(node["label"])
        lines.append(f'  n{node["id"]} [label={_quote(label)}, fillcolor="{fills.get(node["kind"], "#f1f1f1")}"];')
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


def _risk_table(rows: Sequence[Mapping[str, Any]]) -> str:
    return _html.table(
        "risk",
        ["column", "tainted", "max risk", "min depth", "level", "derived from"],
        (
            [
                _html.cell(r["column"]),
                _html.cell(bool(r["tainted"])),
                _html.cell(r["max_risk"], 4),
                _html.cell(r["min_depth"]),
                _html.cell(r["risk_level"]),
                _html.cell(list(r.get("derived_from") or [])),
            ]
            for r in rows
        ),
        [f"level-{str(r['risk_level']).lower()}" for r in rows],
    )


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
    retention: pd.DataFrame | None = None,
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
    retention:
        A ``corvane.retention`` table: the "Where the groups changed"
        section, a chart of rows kept per step and group (flagged steps
        first) and the table with its flagged rows marked.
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
    if retention is not None:
        from corvane.rows import FLAG_BELOW, retention_svg, retention_table_html

        flagged = retention[retention["flagged"]] if len(retention) else retention
        steps = sorted({str(x) for x in flagged["label"]}) if len(flagged) else []
        verdict = (
            f"Data preparation changed the protected groups: {'; '.join(steps)} kept some group below "
            f"{FLAG_BELOW:.0%} of the best-kept group's rate."
            if steps
            else "Every preparation step kept the protected groups at similar rates."
        )
        parts += [
            "<h2>Where the groups changed</h2>",
            f'<p class="verdict">{html.escape(verdict)}</p>',
            f'<div class="retention-chart">{retention_svg(retention)}</div>',
            retention_table_html(retention),
        ]
    if model_view is None and data is not None:
        model_view = data.get("model_view")
    if model_view is not None:
        view = model_view.to_dict() if hasattr(model_view, "to_dict") else model_view
        model = f" ({view['model']})" if isinstance(view.get("model"), str) and view.get("model") else ""
        from corvane.model_audit import model_view_html

        parts += [f"<h2>What the model sees{html.escape(model)}</h2>", model_view_html(view)]
    if risk is not None:
        rows = risk.to_dict() if hasattr(risk, "to_dict") else list(risk)
        parts += [
            "<h2>Column risk</h2>",
            "<p>risk = taint / (1 + derivation depth); HIGH &ge; 0.5.</p>",
            _risk_table(rows),
        ]
    if lineage is not None:
        parts += ["<h2>Lineage</h2>"]
        if lineage_caption:
            parts.append(f"<p>{html.escape(lineage_caption)}</p>")
        parts.append(f'<div class="lineage">{lineage_svg(lineage)}</div>')
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


_MODEL_VIEW_NAMES = ("model_view_html", "model_view_rows")


def __getattr__(name: str) -> Any:
    # The model view's module needs scikit-learn, which this one does not:
    # its names load on first use.
    if name in _MODEL_VIEW_NAMES:
        from corvane import model_audit

        return getattr(model_audit, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
