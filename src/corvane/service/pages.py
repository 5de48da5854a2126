"""Pages for people: sign-in, the runs list, a run; and the OpenLineage answer.

Pages are Jinja2 templates with autoescaping, so stored names (a table named
``<script>``) are shown as text.  The lineage picture is served as an SVG
image (drawn by graphviz when installed), never inlined into the page.
"""

from __future__ import annotations

import math
import shutil
import subprocess
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlencode, urlsplit

import jinja2

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response
from starlette.routing import Route

from corvane.lineage_events import run_event
from corvane.service import server as service_app
from corvane.utilities.persistence.sqlite import NotFoundError

SORT_COLUMNS = [
    ("id", "id"),
    ("name", "name"),
    ("status", "status"),
    ("created", "created"),
    ("completed", "completed"),
    ("nodes", "nodes"),
    ("edges", "edges"),
    ("values", "values"),
    ("results", "results"),
]
_SORT_KEYS = {
    "id": lambda r: r["pipeline_id"],
    "name": lambda r: r["pipeline_name"],
    "status": lambda r: r["status"],
    "created": lambda r: r["created_at"],
    "completed": lambda r: r["completed_at"] or "",
    "nodes": lambda r: r["counts"]["nodes"],
    "edges": lambda r: r["counts"]["edges"] + r["counts"]["fingerprint_edges"],
    "values": lambda r: r["counts"]["values"],
    "results": lambda r: r["counts"]["results"],
}
RUNS_SHOWN = 1000
SVG_MAX_NODES = 400
PAGE_ROWS = 50
"""Rows per page of the run page's tables."""

TEMPLATES = jinja2.Environment(
    loader=jinja2.FileSystemLoader(str(Path(__file__).with_name("templates"))),
    autoescape=True,
    undefined=jinja2.StrictUndefined,
)


def page_links(request: Request, name: str, page: int, more: bool) -> dict[str, str | None]:
    """Previous/next links of a paged table, keeping the other tables' pages."""
    params = dict(request.query_params)

    def link(number: int) -> str:
        return request.url.path + "?" + urlencode({**params, name: str(number)})

    return {"prev": link(page - 1) if page > 0 else None, "next": link(page + 1) if more else None}


def page_number(request: Request, name: str) -> int:
    text = request.query_params.get(name, "0")
    return int(text) if text.isdigit() and len(text) < 9 else 0


def graphviz_svg(dot_text: str, timeout: float = 20.0) -> str | None:
    """SVG from graphviz's ``dot`` when installed (None otherwise or on failure)."""
    dot = shutil.which("dot")
    if dot is None:
        return None
    try:
        done = subprocess.run([dot, "-Tsvg"], input=dot_text.encode("utf-8"), capture_output=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.decode("utf-8") if done.returncode == 0 else None


def form_fields(raw: bytes | None) -> dict[str, str]:
    try:
        text = (raw or b"").decode("utf-8")
    except UnicodeDecodeError:
        return {}
    return {k: values[-1] for k, values in parse_qs(text, keep_blank_values=True).items()}


def _num(value: Any) -> str:
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "—"
    if isinstance(value, float):
        return f"{value:.3f}"
    return str(value)


TEMPLATES.filters["num"] = _num


def _render(request: Request, name: str, status: int = 200, **context: Any) -> HTMLResponse:
    session = request.scope["state"].get("session")
    csrf = _service(request).sessions.csrf(session) if session else None
    html = TEMPLATES.get_template(name).render(csrf=csrf, **context)
    headers = {
        "Content-Security-Policy": "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
        "form-action 'self'; frame-ancestors 'none'",
        "X-Content-Type-Options": "nosniff",
        "Referrer-Policy": "same-origin",
    }
    return HTMLResponse(html, status_code=status, headers=headers)


def _service(request: Request) -> Any:
    return request.app.state.service


def _pid(request: Request) -> int:
    return service_app._pid(request)


def fairness_of(storage: Any, pipeline_id: int) -> tuple[dict[str, Any] | None, list[str]]:
    """(measured fairness of the run's latest report, or None; its protected attributes)."""
    documents = storage.get_dashboard_documents(pipeline_id)
    fairness = (documents[-1]["document"].get("fairness") or {}) if documents else {}
    if not isinstance(fairness, dict):
        fairness = {}
    attrs = fairness.get("protected_attributes") or []
    protected = sorted({str(a) for a in attrs} | set(storage.protected_columns(pipeline_id)))
    report = fairness.get("report")
    summary = report.get("summary") if isinstance(report, dict) else None
    if not summary or not isinstance(summary, list):
        return None, protected
    failing = [str(s.get("attribute")) for s in summary if isinstance(s, dict) and s.get("four_fifths_rule") == "fail"]
    verdict = (
        "Disparate impact measured: the four-fifths rule fails for " + ", ".join(failing)
        if failing
        else "Disparate impact measured: the four-fifths rule holds for every protected attribute"
    )
    from markupsafe import Markup

    from corvane.reports import _rate, selection_rate_svg

    # The selection rate with its interval where the report has one, and one bar chart per attribute
    # (the chart escapes every stored name itself and reads only numbers from the document).
    groups = [{**g, "selection_rate_shown": Markup(_rate(g, "selection_rate"))}
              for g in report.get("by_group") or [] if isinstance(g, dict)]
    charts = [Markup(selection_rate_svg(attribute, [g for g in groups if str(g.get("attribute")) == attribute]))
              for attribute in dict.fromkeys(str(g.get("attribute")) for g in groups)]
    return {"verdict": verdict, "summary": [s for s in summary if isinstance(s, dict)], "by_group": groups,
            "charts": charts}, protected


def model_view_of(storage: Any, pipeline_id: int) -> dict[str, Any] | None:
    """What the model sees, from the run's latest report document (None when it holds none)."""
    from corvane.model_audit import _describe
    from corvane.reports import model_view_rows

    documents = storage.get_dashboard_documents(pipeline_id)
    view = documents[-1]["document"].get("model_view") if documents else None
    if not isinstance(view, dict):
        return None
    attributes, rows = model_view_rows(view)
    kind = view.get("weight_kind")
    return {
        "model": view.get("model") if isinstance(view.get("model"), str) else "",
        "note": _describe(view),
        "attributes": attributes,
        "weight_kind": kind if isinstance(kind, str) else "",
        "rows": rows,
    }


def fairness_label(measured: dict[str, Any] | None, protected: list[str]) -> str:
    """The runs list's fairness cell: a claim only where a measurement was made."""
    if measured is not None:
        return measured["verdict"].removeprefix("Disparate impact measured: ")
    if protected:
        return "protected columns present; disparate impact not measured"
    return "no protected columns"


def _runs_page(request: Request) -> HTMLResponse:
    storage = _service(request).storage
    sort = request.query_params.get("sort", "id")
    sort = sort if sort in _SORT_KEYS else "id"
    order = "asc" if request.query_params.get("order") == "asc" else "desc"
    runs = storage.list_pipelines(limit=RUNS_SHOWN)
    for run in runs:
        measured, protected = fairness_of(storage, run["pipeline_id"])
        run["protected"] = protected
        run["fairness"] = fairness_label(measured, protected)
    runs.sort(key=_SORT_KEYS[sort], reverse=order == "desc")
    return _render(request, "runs.html", runs=runs, columns=SORT_COLUMNS, sort=sort, order=order)


def _paged(request: Request, name: str, fetch: Any) -> dict[str, Any]:
    page = page_number(request, name)
    rows = fetch(PAGE_ROWS + 1, page * PAGE_ROWS)
    more = len(rows) > PAGE_ROWS
    return {"rows": rows[: PAGE_ROWS], "links": page_links(request, name, page, more)}


def _run_page(request: Request) -> HTMLResponse:
    storage = _service(request).storage
    pid = _pid(request)
    run = storage.get_pipeline(pid)
    measured, protected = fairness_of(storage, pid)
    edges_all = storage.get_edges(pid)
    edge_rows = edges_all["resolved"] + [e for e in edges_all["fingerprint"]]
    return _render(
        request,
        "run.html",
        run=run,
        protected=protected,
        fairness=measured,
        model_view=model_view_of(storage, pid),
        sources=storage.get_sources(pid),
        nodes=_paged(request, "nodes_page", lambda n, o: storage.get_nodes(pid, limit=n, offset=o)),
        edges=_paged(request, "edges_page", lambda n, o: edge_rows[o : o + n]),
        values=_paged(request, "values_page", lambda n, o: storage.get_row_values(pid, limit=n, offset=o)),
        results=_paged(request, "results_page", lambda n, o: storage.get_results(pid, limit=n, offset=o)),
    )


def lineage_svg_text(storage: Any, pid: int) -> str:
    from corvane.reports import graph_dot, lineage_svg
    from corvane.runs import run_graph

    graph = run_graph(storage, pid)
    if len(graph["nodes"]) > SVG_MAX_NODES:
        graph = _trimmed(graph, SVG_MAX_NODES)
    return graphviz_svg(graph_dot(graph, f"run_{pid}")) or lineage_svg(graph, max_nodes=SVG_MAX_NODES)


def _trimmed(graph: dict[str, Any], limit: int) -> dict[str, Any]:
    kept = {n["id"] for n in graph["nodes"][:limit]}
    return {
        "nodes": graph["nodes"][:limit],
        "edges": [e for e in graph["edges"] if e[0] in kept and e[1] in kept],
    }


def openlineage_event(storage: Any, pid: int, request: Request) -> dict[str, Any]:
    """The stored run as an OpenLineage RunEvent (column-lineage facet included)."""
    run = storage.get_pipeline(pid)
    nodes = [
        {"id": n["node_id"], "operation": n["operation"], "table": n["table_name"], "column": n["column_name"]}
        for n in storage.get_nodes(pid)
    ]
    edges = [(e["parent_node_id"], e["child_node_id"]) for e in storage.get_edges(pid)["resolved"]]
    namespace = request.query_params.get("namespace") or f"corvane://{request.url.netloc}"
    # One run id per stored run and service address: repeated exports describe the same run.
    run_id = str(uuid.uuid5(uuid.NAMESPACE_URL, f"{namespace}/pipelines/{pid}"))
    state = "RUNNING" if run["status"] == "running" else ("FAIL" if run["status"] == "failed" else "COMPLETE")
    return run_event(nodes, edges, namespace=namespace, job=run["pipeline_name"], run_id=run_id, event_type=state,
                     event_time=run["completed_at"] or run["created_at"])


# -- endpoints ---------------------------------------------------------------------------------------


def _blocking(render: Any) -> Any:
    async def endpoint(request: Request) -> Response:
        try:
            return await run_in_threadpool(render, request)
        except NotFoundError:
            raise HTTPException(404) from None

    return endpoint


async def _signin_form(request: Request) -> Response:
    if request.scope["state"].get("session") is not None or _service(request).sessions.valid(
        request.cookies.get(service_app.SESSION_COOKIE)
    ):
        return RedirectResponse("/", status_code=303)
    return _render(request, "signin.html", error=None)


def _same_origin(request: Request) -> bool:
    """A form post from another site is refused (the cookie's SameSite=Strict is the other half)."""
    origin = request.headers.get("origin") or request.headers.get("referer")
    if not origin or origin == "null":
        return origin is None
    return urlsplit(origin).netloc == request.headers.get("host", "")


async def _signin(request: Request) -> Response:
    service = _service(request)
    if not _same_origin(request):
        return _render(request, "signin.html", status=403, error="Sign-in refused: the form came from another site.")
    key = form_fields(request.scope["state"].get("raw_body")).get("api_key", "")
    if not key or not service.key_matches(key):
        return _render(request, "signin.html", status=401, error="That API key is not valid.")
    response = RedirectResponse("/", status_code=303)
    response.set_cookie(service_app.SESSION_COOKIE, service.sessions.issue(), max_age=service_app.SESSION_SECONDS,
                        httponly=True, samesite="strict", path="/", secure=request.url.scheme == "https")
    return response


async def _signout(request: Request) -> Response:
    service = _service(request)
    session = request.scope["state"].get("session")
    fields = form_fields(request.scope["state"].get("raw_body"))
    if session is not None:
        if not _same_origin(request) or fields.get("csrf") != service.sessions.csrf(session):
            return service_app._error(403, "sign-out needs the form of this service")
        service.sessions.revoke(session)
    response = RedirectResponse("/signin", status_code=303)
    response.delete_cookie(service_app.SESSION_COOKIE, path="/", httponly=True, samesite="strict")
    return response


async def _lineage(request: Request) -> Response:
    storage = _service(request).storage
    pid = _pid(request)
    try:
        svg = await run_in_threadpool(lineage_svg_text, storage, pid)
    except NotFoundError:
        raise HTTPException(404) from None
    return Response(svg, media_type="image/svg+xml",
                    headers={"Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
                             "X-Content-Type-Options": "nosniff"})


def routes() -> list[Route]:
    return [
        Route("/", _blocking(_runs_page), methods=["GET"]),
        Route("/signin", _signin_form, methods=["GET"]),
        Route("/signin", _signin, methods=["POST"]),
        Route("/signout", _signout, methods=["POST"]),
        Route("/runs/{pid}", _blocking(_run_page), methods=["GET"]),
        Route("/runs/{pid}/lineage.svg", _lineage, methods=["GET"]),
    ]
