"""Pages for people: sign-in, the runs list, a run; and the OpenLineage answer.

Pages are Jinja2 templates with autoescaping, so stored names (a table named
``<script>``) are shown as text.  The lineage picture is served as an SVG
image (drawn by graphviz when installed), never inlined into the page.
"""

from __future__ import annotations

import math
import shutil
import subprocess
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlencode, urlsplit

import jinja2

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response
from starlette.routing import Route

from corvane.service import http as service_app
from corvane.service import validation as v
from corvane.utilities.persistence.calls import NotFoundError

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
    "edges": lambda r: r["counts"]["distinct_edges"],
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


def _whole(value: Any) -> str:
    """A count: 28.0 as 28."""
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return str(int(value))
    return _num(value)


TEMPLATES.filters["num"] = _num
TEMPLATES.filters["whole"] = _whole

_ERROR_TITLES = {
    400: "Bad request",
    403: "Not allowed",
    404: "Not found",
    405: "Not allowed",
    500: "Something went wrong",
}


def error_page(request: Request, status: int, message: str | None = None) -> HTMLResponse:
    """The HTML answer of a failed page request (a program asking the same gets JSON)."""
    title = _ERROR_TITLES.get(status, f"Error {status}")
    if message is None:
        message = (
            f"There is no page at {request.url.path}: the run may not exist (the runs list shows those that do)."
            if status == 404
            else f"The service could not show {request.url.path}."
        )
    return _render(request, "error.html", status=status, title=f"{status}: {title}", message=message)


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
    return service_app.service_of(request)


def _pid(request: Request) -> int:
    return service_app.pid_of(request)


def latest_document(storage: Any, pipeline_id: int) -> tuple[Any, int | None]:
    """(the run's latest dashboard document as the pages read it, or None; its id)."""
    documents = storage.get_dashboard_documents(pipeline_id)
    if not documents:
        return None, None
    return v.shown_dashboard(documents[-1]["document"]), documents[-1].get("sync_id")


def protected_names(attributes: list[str], columns: list[str]) -> list[str]:
    """Protected attributes once each: a bare name ("sex") that a stored column
    ("loans.sex") already names is the same attribute."""
    qualified = sorted(set(columns))
    covered = {c.rpartition(".")[2] for c in qualified}
    return sorted(set(qualified) | {a for a in attributes if a not in covered and a not in qualified})


def fairness_of(storage: Any, pipeline_id: int, document: Any = False) -> tuple[dict[str, Any] | None, list[str]]:
    """(measured fairness of the run's latest report, or None; its protected attributes)."""
    if document is False:
        document, _ = latest_document(storage, pipeline_id)
    fairness = document.fairness if document is not None else v.DashboardFairnessShown()
    protected = protected_names(fairness.protected_attributes, storage.protected_columns(pipeline_id))
    report = fairness.report
    if report is None or not report.summary:
        return None, protected
    failing = [s.attribute for s in report.summary if s.four_fifths_rule == "fail"]
    verdict = (
        "Disparate impact measured: the four-fifths rule fails for " + ", ".join(failing)
        if failing
        else "Disparate impact measured: the four-fifths rule holds for every protected attribute"
    )
    from markupsafe import Markup

    from corvane.reports import _rate, selection_rate_svg

    # Each rate with its interval where the report has one, and one bar chart per attribute
    # (the chart escapes every stored name itself and reads only numbers from the document).
    def shown(row: dict[str, Any], figures: tuple[str, ...]) -> dict[str, Any]:
        return {**row, "shown": {f: Markup(_rate(row, f)) if row.get(f) is not None else _num(None) for f in figures}}

    groups = [
        shown(g.model_dump(), ("selection_rate", "true_positive_rate", "false_positive_rate", "accuracy"))
        for g in report.by_group
    ]
    summary = [
        shown(s.model_dump(), ("disparate_impact_ratio", "demographic_parity_difference")) for s in report.summary
    ]
    charts = [
        Markup(selection_rate_svg(attribute, [g for g in groups if g["attribute"] == attribute]))
        for attribute in dict.fromkeys(g["attribute"] for g in groups)
    ]
    return {"verdict": verdict, "summary": summary, "by_group": groups, "charts": charts}, protected


def retention_of(storage: Any, pipeline_id: int) -> dict[str, Any] | None:
    """ "Where the groups changed", from the run's latest report document: the
    verdict, the chart (flagged steps first) and the table with its flagged
    rows marked; None when the run stored no retention table."""
    from markupsafe import Markup

    from corvane.rows import FLAG_BELOW, retention_svg, retention_table_html
    from corvane.runs import stored_retention

    documents = storage.get_dashboard_documents(pipeline_id)
    table = stored_retention(documents[-1]["document"]) if documents else None
    if table is None:
        return None
    flagged = sorted({str(x) for x in table.loc[table["flagged"], "label"]})
    verdict = (
        f"Data preparation changed the protected groups: {'; '.join(flagged)} kept some group below "
        f"{FLAG_BELOW:.0%} of the best-kept group's rate."
        if flagged
        else "Every preparation step kept the protected groups at similar rates."
    )
    # Both escape every stored name themselves.
    return {"verdict": verdict, "chart": Markup(retention_svg(table)), "table": Markup(retention_table_html(table))}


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


VERDICTS = ("fails", "holds", "not measured")


def _verdict_kind(measured: dict[str, Any] | None) -> str:
    if measured is None:
        return "not measured"
    return "fails" if "fails for" in measured["verdict"] else "holds"


def model_label(document: Any) -> str:
    """The runs list's model cell: name and version, then the numbers its report stored about it."""
    model = document.model if document is not None else {}
    name = str(model.get("name") or model.get("model_id") or "")
    version = model.get("version")
    label = f"{name} v{version}" if name and version not in (None, "") else name
    numbers = [
        f"{key} {_num(float(value))}"
        for key, value in model.items()
        if isinstance(value, (int, float)) and not isinstance(value, bool)
    ]
    return ", ".join(x for x in [label, *numbers] if x)


def _run_filters(request: Request) -> dict[str, str]:
    params = request.query_params
    filters = {key: params.get(key, "").strip()[:200] for key in ("name", "status", "since", "until", "verdict")}
    if filters["verdict"] not in VERDICTS:
        filters["verdict"] = ""
    return filters


def _matches(run: dict[str, Any], filters: dict[str, str]) -> bool:
    created = str(run["created_at"])[:10]  # ISO dates compare as text
    return (
        filters["name"].lower() in str(run["pipeline_name"]).lower()
        and (not filters["status"] or run["status"] == filters["status"])
        and (not filters["since"] or created >= filters["since"])
        and (not filters["until"] or created <= filters["until"])
        and (not filters["verdict"] or run["verdict"] == filters["verdict"])
    )


def _runs_page(request: Request) -> HTMLResponse:
    storage = _service(request).storage
    sort = request.query_params.get("sort", "id")
    sort = sort if sort in _SORT_KEYS else "id"
    order = "asc" if request.query_params.get("order") == "asc" else "desc"
    filters = _run_filters(request)
    runs = storage.list_pipelines(limit=RUNS_SHOWN)
    statuses = sorted({str(run["status"]) for run in runs})
    for run in runs:
        document, _ = latest_document(storage, run["pipeline_id"])
        measured, protected = fairness_of(storage, run["pipeline_id"], document)
        run["protected"] = protected
        run["fairness"] = fairness_label(measured, protected)
        run["verdict"] = _verdict_kind(measured)
        run["model"] = model_label(document)
    shown = [run for run in runs if _matches(run, filters)]
    shown.sort(key=_SORT_KEYS[sort], reverse=order == "desc")
    kept = urlencode({k: val for k, val in filters.items() if val})
    return _render(
        request,
        "runs.html",
        runs=shown,
        columns=SORT_COLUMNS,
        sort=sort,
        order=order,
        filters=filters,
        statuses=statuses,
        verdicts=VERDICTS,
        kept="&" + kept if kept else "",
        filtered=len(shown) < len(runs),
    )


def _paged(request: Request, name: str, fetch: Any) -> dict[str, Any]:
    page = page_number(request, name)
    rows = fetch(PAGE_ROWS + 1, page * PAGE_ROWS)
    more = len(rows) > PAGE_ROWS
    return {"rows": rows[:PAGE_ROWS], "links": page_links(request, name, page, more)}


def run_sources(storage: Any, pid: int, document: Any) -> list[dict[str, Any]]:
    """The run's sources: those registered for it, else its source nodes (an upload
    registers its sources for no run); each with the table it was registered
    from by ``corvane.source(...)`` where the run's report says so."""
    rows = storage.get_sources(pid)
    if not rows:
        rows = [
            {
                "pair_id": n.get("pair_id"),
                "table_name": n["table_name"] or "",
                "column_name": n["column_name"] or "",
                "is_protected": n["is_protected"],
                "registered_at": "",
            }
            for n in storage.get_nodes(pid)
            if str(n["node_type"]).lower() == "source"
        ]
    registered = (document.sources if document is not None else None) or {}
    return [{**row, "registered_as": registered.get(row["column_name"], "")} for row in rows]


def _run_page(request: Request) -> HTMLResponse:
    from corvane.runs import run_edges

    storage = _service(request).storage
    pid = _pid(request)
    run = storage.get_pipeline(pid)
    document, _ = latest_document(storage, pid)
    measured, protected = fairness_of(storage, pid, document)
    edge_rows = run_edges(storage, pid)
    return _render(
        request,
        "run.html",
        run=run,
        protected=protected,
        fairness=measured,
        risk=document.risk if document is not None else None,
        has_report=document is not None,
        model_view=model_view_of(storage, pid),
        retention=retention_of(storage, pid),
        sources=run_sources(storage, pid, document),
        nodes=_paged(request, "nodes_page", lambda n, o: storage.get_nodes(pid, limit=n, offset=o)),
        edges=_paged(request, "edges_page", lambda n, o: edge_rows[o : o + n]),
        values=_paged(request, "values_page", lambda n, o: storage.get_row_values(pid, limit=n, offset=o)),
        results=_paged(request, "results_page", lambda n, o: storage.get_results(pid, limit=n, offset=o)),
    )


def lineage_svg_text(storage: Any, pid: int) -> str:
    from corvane.reports import graph_dot, lineage_svg
    from corvane.runs import run_graph

    graph = used_sources_only(run_graph(storage, pid))
    if len(graph["nodes"]) > SVG_MAX_NODES:
        graph = _trimmed(graph, SVG_MAX_NODES)
    return graphviz_svg(graph_dot(graph, f"run_{pid}")) or lineage_svg(graph, max_nodes=SVG_MAX_NODES)


def used_sources_only(graph: dict[str, Any]) -> dict[str, Any]:
    """The graph without the source columns that feed nothing (a registered
    table's other columns), unless nothing in it is connected. A protected
    column stays even when it feeds nothing, marked "unused": that the model
    did not read it is a finding an auditor must see, not clutter."""
    if not graph["edges"]:
        return graph
    linked = {end for edge in graph["edges"] for end in edge[:2]}
    nodes = []
    for n in graph["nodes"]:
        if n["id"] in linked or n["kind"] not in ("source", "protected"):
            nodes.append(n)
        elif n["kind"] == "protected":
            nodes.append({**n, "label": f"{n['label']} (unused)", "unused": True})
    return {**graph, "nodes": nodes}


def _trimmed(graph: dict[str, Any], limit: int) -> dict[str, Any]:
    kept = {n["id"] for n in graph["nodes"][:limit]}
    return {
        "nodes": graph["nodes"][:limit],
        "edges": [e for e in graph["edges"] if e[0] in kept and e[1] in kept],
    }


def openlineage_event(storage: Any, pid: int, request: Request) -> dict[str, Any]:
    """The stored run as an OpenLineage RunEvent (column-lineage facet included)."""
    from corvane.runs import run_openlineage

    namespace = request.query_params.get("namespace") or f"corvane://{request.url.netloc}"
    return run_openlineage(storage, pid, namespace=namespace)


# -- endpoints ---------------------------------------------------------------------------------------


def _blocking(render: Any) -> Any:
    async def endpoint(request: Request) -> Response:
        try:
            return await run_in_threadpool(render, request)
        except NotFoundError:
            raise HTTPException(404) from None
        except HTTPException:
            raise
        except Exception:
            service_app.logger.exception("internal error on %s %s", request.method, request.url.path)
            return error_page(request, 500)

    return endpoint


def _report_page(request: Request) -> Response:
    """The run's HTML report, as ``corvane report`` writes it, from its stored report document."""
    from corvane.runs import run_report_html

    storage = _service(request).storage
    pid = _pid(request)
    if not storage.get_dashboard_documents(pid):
        return error_page(request, 404, f"Run {pid} has no stored report.")
    return HTMLResponse(
        run_report_html(storage, pid),
        headers={
            "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
            "frame-ancestors 'none'",
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "same-origin",
        },
    )


async def _signin_form(request: Request) -> Response:
    if request.scope["state"].get("session") is not None or await run_in_threadpool(
        _service(request).sessions.valid, request.cookies.get(service_app.SESSION_COOKIE)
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
    client = request.client.host if request.client else "?"
    wait = service.signin_throttle.wait(client)
    if wait > 0:
        response = _render(
            request, "signin.html", status=429, error=f"Too many wrong keys: try again in {math.ceil(wait)} s."
        )
        response.headers["Retry-After"] = str(math.ceil(wait))
        return response
    key = form_fields(request.scope["state"].get("raw_body")).get("api_key", "")
    if not key or not service.key_matches(key):
        service.signin_throttle.failed(client)
        return _render(request, "signin.html", status=401, error="That API key is not valid.")
    service.signin_throttle.succeeded(client)
    redirect = RedirectResponse("/", status_code=303)
    redirect.set_cookie(
        service_app.SESSION_COOKIE,
        service.sessions.issue(),
        max_age=service_app.SESSION_SECONDS,
        httponly=True,
        samesite="strict",
        path="/",
        secure=request.url.scheme == "https",
    )
    return redirect


async def _signout(request: Request) -> Response:
    service = _service(request)
    session = request.scope["state"].get("session")
    fields = form_fields(request.scope["state"].get("raw_body"))
    if session is not None:
        if not _same_origin(request) or fields.get("csrf") != service.sessions.csrf(session):
            return service_app.error(403, "sign-out needs the form of this service")
        await run_in_threadpool(service.sessions.revoke, session)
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
    return Response(
        svg,
        media_type="image/svg+xml",
        headers={
            "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
            "X-Content-Type-Options": "nosniff",
        },
    )


def routes() -> list[Route]:
    return [
        Route("/", _blocking(_runs_page), methods=["GET"]),
        Route("/signin", _signin_form, methods=["GET"]),
        Route("/signin", _signin, methods=["POST"]),
        Route("/signout", _signout, methods=["POST"]),
        Route("/runs/{pid}", _blocking(_run_page), methods=["GET"]),
        Route("/runs/{pid}/lineage.svg", _lineage, methods=["GET"]),
        Route("/runs/{pid}/report.html", _blocking(_report_page), methods=["GET"]),
    ]
