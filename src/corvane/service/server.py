"""The service as an ASGI application (Starlette) served by uvicorn.

Two kinds of clients share one application:

* programs send ``Authorization: Bearer <key>`` and JSON bodies to ``/v1/...``;
* people sign in once with the key at ``/signin`` and browse ``/`` (the runs)
  and ``/runs/<id>`` with an HttpOnly, SameSite=Strict session cookie.

Every request passes one gate (``ServiceApp.__call__``) before routing: the
test hook (recording and injected faults), the size cap (413), chunked bodies
(411) and authentication (401), in the order the clients rely on; the body is
read there, within the cap, so no handler sees an unchecked body.  Bodies are
then validated by the pydantic models of ``validation`` (column-wise bodies
by its whole-column checks).  Storage calls block,
so they run in worker threads.
"""

from __future__ import annotations

import asyncio
import contextvars
import hashlib
import hmac
import json
import secrets
import socket
import threading
import time
from collections.abc import Awaitable, Callable, MutableMapping
from dataclasses import dataclass
from typing import Any, NoReturn

import sqlalchemy.exc
import uvicorn
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import RedirectResponse, Response
from starlette.routing import Route
from uvicorn.protocols.http.h11_impl import H11Protocol

from corvane.service import pages
from corvane.service import validation as v
from corvane.service.http import SESSION_COOKIE, SESSION_SECONDS, logger
from corvane.service.http import JSONAnswer as _JSON
from corvane.service.http import error as _error
from corvane.service.http import pid_of as _pid
from corvane.service.http import service_of as _service
from corvane.utilities.persistence.calls import ROW_VALUE_COLUMNS, NotFoundError
from corvane.utilities.persistence.storage import StoredNode, StoredRowValue

__all__ = [
    "DEFAULT_MAX_BODY_BYTES",
    "Fault",
    "RequestInfo",
    "ServiceProtocol",
    "ServiceServer",
    "create_app",
    "make_server",
]


DEFAULT_MAX_BODY_BYTES = 32 * 1024 * 1024
"""Default body-size cap (32 MiB); larger bodies get 413."""

MAX_PAGE = 100_000
"""Largest ``limit`` accepted by the paged GET endpoints."""


_DRAIN_LIMIT = 1024 * 1024
"""A rejected body up to (cap +) this size is read and discarded so the client sees the answer."""

SIGNIN_MAX_BYTES = 4096
"""Largest sign-in body: the form holds one key. Read before anyone is known, so kept small."""

SIGNIN_BODY_SECONDS = 5.0
"""Time a sign-in body has to arrive whole; a slower one is answered 408 and its connection closed."""

SIGNIN_FAILURES = 10
SIGNIN_WINDOW_SECONDS = 60.0
"""A client with SIGNIN_FAILURES wrong keys within the window waits for the oldest to leave it (429)."""

_KEY_CHARS = frozenset(chr(c) for c in range(0x21, 0x7F))
_PUBLIC_PATHS = frozenset({"/signin"})
_PAGE_PREFIXES = ("/runs",)


@dataclass
class RequestInfo:
    """What a request hook sees of a request (the body after the size check)."""

    method: str
    path: str
    query: str
    headers: dict[str, str]
    raw_body: bytes | None
    status: int | None = None

    def header(self, name: str) -> str | None:
        """A header's value by case-insensitive name, or None."""
        lower = name.lower()
        for key, value in self.headers.items():
            if key.lower() == lower:
                return value
        return None

    @property
    def body(self) -> Any:
        """The body parsed as JSON, or None when absent or not JSON."""
        if not self.raw_body:
            return None
        try:
            return json.loads(self.raw_body)
        except ValueError:
            return None


@dataclass
class Fault:
    """What a request hook can ask for instead of normal handling.

    ``delay`` seconds are waited first; then ``close`` drops the connection
    without an answer, or ``status`` answers with that code and ``body`` (a
    JSON value, default an error object) and ``headers`` without touching the
    storage. Neither: the request is then handled normally, and ``after``
    decides what becomes of its answer: "close" drops the connection instead
    of answering (the service died after committing), "torn" sends the head
    and half the body, then drops the connection.
    """

    status: int | None = None
    delay: float = 0.0
    close: bool = False
    body: Any = None
    headers: dict[str, str] | None = None
    after: str | None = None


RequestHook = Callable[[RequestInfo], "Fault | None"]


# -- the connection: a header time-out and a way to drop it ------------------------------------

_TRANSPORT: contextvars.ContextVar[asyncio.Transport | None] = contextvars.ContextVar("transport", default=None)


class ServiceProtocol(H11Protocol):
    """uvicorn's HTTP/1.1 protocol with a time-out for a request's head.

    A client that connects and sends nothing, or trickles its head, is
    dropped after ``header_timeout`` seconds, so it holds no resources
    beyond that.  The transport is made known to the request's task so a
    test fault can drop the connection without answering.
    """

    header_timeout = 10.0

    def connection_made(self, transport: Any) -> None:
        super().connection_made(transport)
        self._head_timer: asyncio.TimerHandle | None = None
        self._arm_head_timer()

    def _arm_head_timer(self) -> None:
        if self._head_timer is not None:
            self._head_timer.cancel()
        self._head_timer = self.loop.call_later(self.header_timeout, self._head_expired, self.cycle)

    def _head_expired(self, cycle: Any) -> None:
        # No new request since the timer was armed, and none in progress.
        if self.cycle is cycle and (cycle is None or cycle.response_complete) and not self.transport.is_closing():
            self.transport.close()

    def handle_events(self) -> None:
        _TRANSPORT.set(self.transport)  # copied into the task of each request started here
        super().handle_events()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if not self.transport.is_closing():
            self._arm_head_timer()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._head_timer is not None:
            self._head_timer.cancel()
        super().connection_lost(exc)


# -- sessions of people ------------------------------------------------------------------------


class Sessions:
    """Signed, expiring session tokens derived from the API key.

    A token is "expiry.nonce.signature"; any service process holding the
    same key accepts it, so a team's processes behind one address share
    sign-ins.  Signing out revokes the token in the database (when the
    storage keeps revocations), so every process on it, and any started
    later, refuses the token from then on; the cookie is deleted too.  The
    CSRF token of a session's forms is derived from its nonce.
    """

    def __init__(self, api_key: str, storage: Any = None) -> None:
        self._secret = hashlib.sha256(b"corvane-session\0" + api_key.encode("utf-8")).digest()
        self._revoked: dict[str, float] = {}
        self._lock = threading.Lock()
        self._storage = storage if hasattr(storage, "session_revoked") else None

    def _sign(self, text: str) -> str:
        return hmac.new(self._secret, text.encode("ascii"), hashlib.sha256).hexdigest()

    def issue(self) -> str:
        body = f"{int(time.time()) + SESSION_SECONDS}.{secrets.token_urlsafe(18)}"
        return body + "." + self._sign(body)

    def valid(self, token: str | None) -> bool:
        """Whether ``token`` opens the pages (may ask the database: call it off the event loop)."""
        if not token or token.count(".") != 2:
            return False
        expiry, nonce, signature = token.split(".")
        if not hmac.compare_digest(self._sign(f"{expiry}.{nonce}"), signature):
            return False
        if not (expiry.isdigit() and int(expiry) > time.time()):
            return False
        with self._lock:
            if nonce in self._revoked:
                return False
        if self._storage is not None:
            try:
                return not self._storage.session_revoked(nonce)
            except Exception:  # the database cannot say: the session is not trusted
                logger.exception("session check failed")
                return False
        return True

    def csrf(self, token: str) -> str:
        return self._sign("csrf." + token.split(".")[1])

    def revoke(self, token: str) -> None:
        """Sign a session out here and (may ask the database) everywhere."""
        now = time.time()
        expiry, nonce = token.split(".")[:2]
        until = float(expiry) if expiry.isdigit() else now + SESSION_SECONDS
        with self._lock:
            self._revoked = {n: t for n, t in self._revoked.items() if t > now}
            self._revoked[nonce] = until
        if self._storage is not None:
            self._storage.revoke_session(nonce, until)


class SignInThrottle:
    """Wrong keys per client: after ``failures`` within ``window`` seconds a client waits.

    Kept per process and bounded: the clients seen last are remembered, at
    most ``clients`` of them.
    """

    def __init__(
        self, failures: int = SIGNIN_FAILURES, window: float = SIGNIN_WINDOW_SECONDS, clients: int = 10_000
    ) -> None:
        self._failures, self._window, self._clients = failures, window, clients
        self._seen: dict[str, list[float]] = {}
        self._lock = threading.Lock()

    def wait(self, client: str) -> float:
        """Seconds ``client`` must wait before its next try (0: it may try now)."""
        now = time.monotonic()
        with self._lock:
            times = [t for t in self._seen.get(client, []) if t > now - self._window]
            if times:
                self._seen[client] = times
            else:
                self._seen.pop(client, None)
            return 0.0 if len(times) < self._failures else times[0] + self._window - now

    def failed(self, client: str) -> None:
        with self._lock:
            times = self._seen.pop(client, [])
            times.append(time.monotonic())
            self._seen[client] = times[-self._failures :]
            while len(self._seen) > self._clients:
                self._seen.pop(next(iter(self._seen)))

    def succeeded(self, client: str) -> None:
        with self._lock:
            self._seen.pop(client, None)


# -- the application ---------------------------------------------------------------------------


class ServiceApp:
    """The gate in front of the routes (see the module docstring)."""

    def __init__(
        self,
        storage: Any,
        api_key: str,
        *,
        max_body_bytes: int = DEFAULT_MAX_BODY_BYTES,
        request_hook: RequestHook | None = None,
    ) -> None:
        if not api_key:
            raise ValueError("an API key is required")
        self.storage = storage
        self.max_body_bytes = int(max_body_bytes)
        self.request_hook = request_hook
        self.sessions = Sessions(api_key, storage)
        self.signin_throttle = SignInThrottle()
        self._key_digest = hashlib.sha256(("Bearer " + api_key).encode("utf-8")).digest()
        self._api_key_digest = hashlib.sha256(api_key.encode("utf-8")).digest()
        self.closing = asyncio.Event()
        self.routes = Starlette(routes=_routes(self), exception_handlers={HTTPException: _http_error})
        self.routes.state.service = self

    def authorized(self, header: str | None) -> bool:
        """Constant-time check of an Authorization header against "Bearer <key>"."""
        given = hashlib.sha256((header or "").encode("utf-8", "surrogateescape")).digest()
        return hmac.compare_digest(given, self._key_digest)

    def key_matches(self, key: str) -> bool:
        given = hashlib.sha256(key.encode("utf-8", "surrogateescape")).digest()
        return hmac.compare_digest(given, self._api_key_digest)

    async def __call__(
        self,
        scope: dict[str, Any],
        receive: Callable[[], Awaitable[dict[str, Any]]],
        send: Callable[[dict[str, Any]], Awaitable[None]],
    ) -> None:
        if scope["type"] != "http":
            if scope["type"] == "lifespan":
                await _lifespan(receive, send)
            return
        method = scope["method"]
        path = scope["path"]
        if len(path) > 1 and path.endswith("/"):
            path = path[:-1]
        headers = {k.decode("latin-1"): val.decode("latin-1") for k, val in scope["headers"]}
        info = RequestInfo(method, path, scope.get("query_string", b"").decode("latin-1"), headers, None)
        answer = _Answer(send, info, _TRANSPORT.get(), receive)
        try:
            await self._gate(scope, receive, answer, info)
        except _Dropped:
            pass
        finally:
            status = info.status if info.status is not None else "-"
            # Request line and status only: headers (and so the key) are never logged.
            logger.info("%s %s %s", method, path, status)

    async def _gate(self, scope: dict[str, Any], receive: Any, answer: _Answer, info: RequestInfo) -> None:
        length_text = info.header("content-length")
        length = None
        if length_text is not None:
            length = int(length_text) if length_text.isdigit() else -1
            if length < 0:
                await answer.respond(_error(400, "invalid Content-Length"), scope, receive)
                return
        session = _cookie(info.header("cookie"), SESSION_COOKIE)
        authorized = self.authorized(info.header("authorization"))
        signed_in = (
            await run_in_threadpool(self.sessions.valid, session)
            if (session and not authorized and _is_page(info.path))
            else False
        )
        public = info.path in _PUBLIC_PATHS
        too_big = length is not None and length > self.max_body_bytes
        hook = self.request_hook
        if public and not (authorized or signed_in) and (length or info.header("transfer-encoding")):
            # Anyone may send this body: it is small and arrives in time, or the connection ends.
            if length is None or length > SIGNIN_MAX_BYTES:
                await answer.respond(
                    _error(413, f"a sign-in body has at most {SIGNIN_MAX_BYTES} bytes", {"Connection": "close"}),
                    scope,
                    receive,
                )
                await answer.drop()  # the rest of that body is never read
            try:
                body = await asyncio.wait_for(_read_body(receive, length), SIGNIN_BODY_SECONDS)
            except TimeoutError:
                await answer.respond(
                    _error(
                        408,
                        f"the sign-in body did not arrive within {SIGNIN_BODY_SECONDS:g} s",
                        {"Connection": "close"},
                    ),
                    scope,
                    receive,
                )
                await answer.drop()
                return
            if body is None:
                return
            info.raw_body = body
        # An unauthenticated body is only read when a hook (the test fixture) wants to see it.
        may_read = (authorized or signed_in or public or hook is not None) and not too_big
        if length and may_read and info.raw_body is None:
            body = await _read_body(receive, length)
            if body is None:
                return  # the client went away mid-body
            info.raw_body = body
        elif length == 0 and may_read and info.raw_body is None:
            info.raw_body = b""
        unread = length if (length and info.raw_body is None) else None
        if hook is not None:
            fault = await run_in_threadpool(hook, info)
            if fault is not None and await self._apply_fault(fault, answer, receive, unread, scope):
                return
        if self.closing.is_set():
            await answer.drop()
            return
        if length is None and info.header("transfer-encoding"):
            await _drain(receive, self.max_body_bytes + _DRAIN_LIMIT)
            await answer.respond(
                _error(411, "chunked bodies are not supported; send Content-Length", {"Connection": "close"}),
                scope,
                receive,
            )
            return
        if not (authorized or signed_in or public):
            await self._reject_body(receive, unread)
            if _is_page(info.path) and "text/html" in (info.header("accept") or ""):
                await answer.respond(RedirectResponse("/signin", status_code=303), scope, receive)
                return
            await answer.respond(
                _error(401, "missing or invalid bearer token", {"WWW-Authenticate": "Bearer"}), scope, receive
            )
            return
        if too_big:
            await self._reject_body(receive, length)
            await answer.respond(_error(413, f"body larger than {self.max_body_bytes} bytes"), scope, receive)
            return
        key = info.header("idempotency-key")
        if key is not None and not (0 < len(key) <= 200 and set(key) <= _KEY_CHARS):
            await answer.respond(
                _error(400, "Idempotency-Key must be 1 to 200 visible ASCII characters"), scope, receive
            )
            return
        scope = dict(scope, path=info.path)
        scope.setdefault("state", {})
        scope["state"].update(raw_body=info.raw_body, idempotency_key=key, session=session if signed_in else None)
        await answer.run(self.routes, scope)

    async def _reject_body(self, receive: Any, unread: int | None) -> None:
        if unread is not None and unread <= self.max_body_bytes + _DRAIN_LIMIT:
            await _drain(receive, unread)

    async def _apply_fault(
        self, fault: Fault, answer: _Answer, receive: Any, unread: int | None, scope: dict[str, Any]
    ) -> bool:
        if fault.delay:
            try:
                await asyncio.wait_for(self.closing.wait(), fault.delay)
            except TimeoutError:
                pass
        if self.closing.is_set() or fault.close:
            await answer.drop()
            return True
        if fault.status is not None:
            await self._reject_body(receive, unread)
            body = fault.body if fault.body is not None else {"error": "injected fault", "status": fault.status}
            await answer.respond(_JSON(body, status_code=fault.status, headers=fault.headers), scope, receive)
            return True
        answer.after = fault.after
        return False


class _Dropped(Exception):
    pass


class _Answer:
    """Sends the answer of one request, noting its status; a fault may drop or tear it."""

    def __init__(self, send: Any, info: RequestInfo, transport: asyncio.Transport | None, receive: Any) -> None:
        self._send = send
        self._info = info
        self._transport = transport
        self._receive = receive
        self.after: str | None = None
        self._length = 0
        self._sent = 0

    async def drop(self) -> NoReturn:
        if self._transport is not None:
            self._transport.close()
            # wait until the server has seen the connection end, so it answers nothing itself
            while (await self._receive())["type"] != "http.disconnect":
                pass
        raise _Dropped

    async def send(self, message: MutableMapping[str, Any]) -> None:
        if message["type"] == "http.response.start":
            if self.after == "close":
                await self.drop()
            headers = [(k, val) for k, val in message.get("headers", []) if k.lower() != b"cache-control"]
            headers.append((b"cache-control", b"no-store"))
            message = dict(message, headers=headers)
            self._info.status = message["status"]
            for name, value in headers:
                if name.lower() == b"content-length":
                    self._length = int(value)
        elif message["type"] == "http.response.body" and self.after == "torn":
            body = message.get("body", b"")
            half = max(0, self._length // 2 - self._sent)
            if len(body) >= half:
                await self._send({"type": "http.response.body", "body": body[:half], "more_body": True})
                await self.drop()
            self._sent += len(body)
        await self._send(message)

    async def respond(self, response: Response, scope: dict[str, Any], receive: Any) -> None:
        await response(scope, receive, self.send)

    async def run(self, app: Any, scope: dict[str, Any]) -> None:
        async def no_body() -> dict[str, Any]:
            return {"type": "http.request", "body": b"", "more_body": False}

        await app(scope, no_body, self.send)


async def _read_body(receive: Any, length: int) -> bytes | None:
    chunks, got = [], 0
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            return None
        chunk = message.get("body", b"")
        chunks.append(chunk)
        got += len(chunk)
        if not message.get("more_body", False):
            break
    body = b"".join(chunks)
    return body if got >= length else None


async def _drain(receive: Any, limit: int) -> None:
    seen = 0
    while seen <= limit:
        try:
            message = await asyncio.wait_for(receive(), 0.5)
        except TimeoutError:
            return
        if message["type"] == "http.disconnect":
            return
        seen += len(message.get("body", b""))
        if not message.get("more_body", False):
            return


async def _lifespan(receive: Any, send: Any) -> None:
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


def _cookie(header: str | None, name: str) -> str | None:
    for part in (header or "").split(";"):
        key, _, value = part.strip().partition("=")
        if key == name:
            return value
    return None


def _is_page(path: str) -> bool:
    return path == "/" or path in _PUBLIC_PATHS or path == "/signout" or path.startswith(_PAGE_PREFIXES)


def _wants_html(request: Request) -> bool:
    """A browser on one of the pages: it gets an HTML page, programs keep their JSON."""
    return _is_page(request.url.path) and "text/html" in request.headers.get("accept", "")


async def _http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    if _wants_html(request):
        return pages.error_page(request, exc.status_code)
    if exc.status_code == 404:
        return _error(404, f"no such resource: {request.url.path}")
    if exc.status_code == 405:
        return _error(405, f"method {request.method} not allowed here", dict(exc.headers or {}))
    return _error(exc.status_code, str(exc.detail), dict(exc.headers or {}))


# -- the routes --------------------------------------------------------------------------------


def _page(request: Request) -> dict[str, int | None]:
    page: dict[str, int | None] = {"limit": None, "offset": 0}
    params = request.query_params
    for key in page:
        if key in params:
            text = params.getlist(key)[-1]
            if not text.isdigit() or int(text) > (MAX_PAGE if key == "limit" else 2**62):
                raise v.BadRequest(f"query parameter {key} must be an integer from 0 to {MAX_PAGE}")
            page[key] = int(text)
    return page


# PostgreSQL ends one of two transactions that wait on each other (writers of
# one pipeline inserting overlapping keys in different orders), or one that
# cannot be serialised; the call stored nothing and is simply run again.
_RETRIED_STATES = frozenset({"40P01", "40001"})
_ATTEMPTS = 4


def _retrying(handler: Callable[..., Any], *args: Any) -> Any:
    for attempt in range(_ATTEMPTS):
        try:
            return handler(*args)
        except sqlalchemy.exc.OperationalError as exc:
            if getattr(exc.orig, "sqlstate", None) not in _RETRIED_STATES or attempt == _ATTEMPTS - 1:
                raise
            time.sleep(0.01 * (attempt + 1))
    raise AssertionError("unreachable")  # pragma: no cover


def _api(
    handler: Callable[..., Any], *, body: bool = False, status: int = 200, raw: bool = False
) -> Callable[[Request], Awaitable[Response]]:
    """A JSON endpoint: ``handler(storage, request[, parsed body], key=idempotency key)`` in a worker thread
    (``raw``: the body's bytes instead, for a handler that reads a large body there)."""

    async def endpoint(request: Request) -> Response:
        service = _service(request)
        state = request.scope["state"]
        try:
            if body:
                data = state.get("raw_body")
                if data is None:
                    raise v.BadRequest("a JSON body is required")
                parsed = data if raw else v.parse_json(data)
                value = await run_in_threadpool(
                    _retrying, handler, service.storage, request, parsed, state["idempotency_key"]
                )
            else:
                value = await run_in_threadpool(_retrying, handler, service.storage, request)
        except HTTPException:
            raise
        except v.BadRequest as exc:
            return _error(400, str(exc))
        except NotFoundError as exc:
            return _error(404, str(exc))
        except sqlalchemy.exc.DataError as exc:
            # e.g. a NUL character, which PostgreSQL text cannot hold
            return _error(400, f"value not storable: {str(exc.orig).splitlines()[0]}")
        except Exception:
            logger.exception("internal error on %s %s", request.method, request.url.path)
            return _error(500, "internal error", {"Connection": "close"})
        return _JSON(value, status_code=status)

    return endpoint


def _routes(service: ServiceApp) -> list[Route]:
    def stored(result: int) -> dict[str, int]:
        return {"stored": result}

    def pipeline_of(storage: Any, request: Request) -> int:
        pid = _pid(request)
        storage.get_pipeline(pid)
        return pid

    api = [
        ("/v1/health", "GET", lambda s, r: {"status": "ok", "schema_version": s.schema_version()}),
        ("/v1/pipelines", "GET", lambda s, r: {"pipelines": s.list_pipelines(**_page(r))}),
        ("/v1/pipelines/{pid}", "GET", lambda s, r: s.get_pipeline(_pid(r))),
        (
            "/v1/pipelines/{pid}/sources",
            "GET",
            lambda s, r: {"pipeline_id": (p := pipeline_of(s, r)), "sources": s.get_sources(p)},
        ),
        (
            "/v1/pipelines/{pid}/nodes",
            "GET",
            lambda s, r: {"pipeline_id": _pid(r), "nodes": s.get_nodes(_pid(r), **_page(r))},
        ),
        ("/v1/pipelines/{pid}/edges", "GET", lambda s, r: _edges_answer(s, _pid(r))),
        (
            "/v1/pipelines/{pid}/results",
            "GET",
            lambda s, r: {"pipeline_id": _pid(r), "results": s.get_results(_pid(r), **_page(r))},
        ),
        (
            "/v1/pipelines/{pid}/values",
            "GET",
            lambda s, r: {"pipeline_id": _pid(r), "values": s.get_row_values(_pid(r), **_page(r))},
        ),
        (
            "/v1/pipelines/{pid}/dashboard",
            "GET",
            lambda s, r: {"pipeline_id": (p := pipeline_of(s, r)), "documents": s.get_dashboard_documents(p)},
        ),
        ("/v1/pipelines/{pid}/openlineage", "GET", lambda s, r: pages.openlineage_event(s, _pid(r), r)),
        ("/v1/sources", "GET", lambda s, r: {"sources": s.get_sources(None)}),
        ("/v1/dashboard", "GET", lambda s, r: {"documents": s.get_dashboard_documents()}),
        (
            "/v1/storage/pipelines/{pid}/fingerprint-map",
            "GET",
            lambda s, r: {
                "pipeline_id": (p := pipeline_of(s, r)),
                "entries": [list(item) for item in sorted(s.get_fingerprint_node_map(p).items())],
            },
        ),
    ]
    writes = [
        (
            "/v1/pipelines",
            "POST",
            201,
            lambda s, r, b, k: {
                "pipeline_id": s.create_pipeline(**v.pipeline_create(b), idempotency_key=k),
                "status": "running",
            },
        ),
        ("/v1/pipelines/{pid}", "PATCH", 200, _patch_pipeline),
        ("/v1/sources", "POST", 200, lambda s, r, b, k: stored(_register(s, v.sources(b), k))),
        ("/v1/storage/sources", "POST", 200, lambda s, r, b, k: stored(_register(s, v.storage_sources(b), k))),
        ("/v1/nodes", "POST", 200, lambda s, r, b, k: stored(s.store_nodes(v.nodes(b), idempotency_key=k))),
        (
            "/v1/storage/nodes",
            "POST",
            200,
            lambda s, r, b, k: stored(s.store_nodes(v.storage_nodes(b), idempotency_key=k)),
        ),
        ("/v1/edges", "POST", 200, lambda s, r, b, k: stored(_edges(s, v.edges(b), k))),
        ("/v1/storage/edges", "POST", 200, lambda s, r, b, k: stored(_edges(s, v.storage_edges(b), k))),
        (
            "/v1/storage/edges/resolved",
            "POST",
            200,
            lambda s, r, b, k: stored(s.store_edges_resolved(v.resolved_edges(b), idempotency_key=k)),
        ),
        ("/v1/results", "POST", 200, lambda s, r, b, k: stored(s.store_results(*v.results(b), idempotency_key=k))),
        (
            "/v1/storage/results",
            "POST",
            200,
            lambda s, r, b, k: stored(s.store_results(*v.storage_results(b), idempotency_key=k)),
        ),
        ("/v1/values", "POST", 200, lambda s, r, b, k: stored(s.store_row_values(v.values(b), idempotency_key=k))),
        (
            "/v1/storage/values",
            "POST",
            200,
            lambda s, r, b, k: stored(s.store_row_values(v.storage_values(b), idempotency_key=k)),
        ),
        (
            "/v1/dashboard/sync",
            "POST",
            200,
            lambda s, r, b, k: {
                "sync_id": s.store_dashboard_document(v.dashboard(b), idempotency_key=k),
                "status": "ok",
            },
        ),
    ]
    by_path: dict[str, dict[str, Callable[[Request], Awaitable[Response]]]] = {}
    for path, method, handler in api:
        by_path.setdefault(path, {})[method] = _api(handler)
    for path, method, status, write in writes:
        by_path.setdefault(path, {})[method] = _api(write, body=True, status=status)
    # column-wise bodies are large: read in the worker thread, off the event loop
    columns = [
        (
            "/v1/storage/values/columns",
            lambda s, r, b, k: stored(_value_columns(s, v.checked_columns(v.value_columns, b), k)),
        ),
        (
            "/v1/storage/nodes/columns",
            lambda s, r, b, k: stored(_node_columns(s, v.checked_columns(v.node_columns, b), k)),
        ),
    ]
    for path, write in columns:
        by_path.setdefault(path, {})["POST"] = _api(write, body=True, raw=True)
    routes = [Route(path, _dispatch(methods), methods=list(methods)) for path, methods in by_path.items()]
    return routes + pages.routes()


def _dispatch(methods: dict[str, Callable[[Request], Awaitable[Response]]]) -> Callable[[Request], Awaitable[Response]]:
    async def endpoint(request: Request) -> Response:
        return await methods[request.method](request)

    return endpoint


def _patch_pipeline(storage: Any, request: Request, body: Any, key: str | None) -> dict[str, Any]:
    status = v.pipeline_patch(body)
    pid = _pid(request)
    storage.complete_pipeline(pid, status=status)
    return storage.get_pipeline(pid)


def _register(storage: Any, parsed: tuple[int | None, list[Any]], key: str | None) -> int:
    pid, items = parsed
    return storage.register_sources(items, pipeline_id=pid, idempotency_key=key)


def _edges(storage: Any, parsed: tuple[int | None, list[Any]], key: str | None) -> int:
    pid, items = parsed
    return storage.store_edges(items, pipeline_id=pid, idempotency_key=key)


def _value_columns(storage: Any, columns: v.Columns, key: str | None) -> int:
    bulk = getattr(storage, "store_row_value_columns", None)
    if bulk is not None:
        return bulk(columns, idempotency_key=key)
    # a storage without a column-wise call (the embedded SQLiteStorage) takes the records
    names = ROW_VALUE_COLUMNS
    records = [StoredRowValue(**dict(zip(names, row))) for row in columns.rows(names)]
    return storage.store_row_values(records, idempotency_key=key)


def _node_columns(storage: Any, columns: v.Columns, key: str | None) -> int:
    bulk = getattr(storage, "store_node_columns", None)
    if bulk is not None:
        return bulk(columns, idempotency_key=key)
    names = tuple(columns.fields)
    records = [StoredNode(**dict(zip(names, row))) for row in columns.rows(names)]
    return storage.store_nodes(records, idempotency_key=key)


def _edges_answer(storage: Any, pid: int) -> dict[str, Any]:
    edges = storage.get_edges(pid)
    return {"pipeline_id": pid, "edges": edges["resolved"], "fingerprint_edges": edges["fingerprint"]}


def create_app(
    storage: Any, api_key: str, *, max_body_bytes: int = DEFAULT_MAX_BODY_BYTES, request_hook: RequestHook | None = None
) -> ServiceApp:
    """The ASGI application over a storage (``SQLStore`` or ``SQLiteStorage``)."""
    return ServiceApp(storage, api_key, max_body_bytes=max_body_bytes, request_hook=request_hook)


# -- serving -------------------------------------------------------------------------------------


class ServiceServer:
    """uvicorn serving a ``ServiceApp`` on a socket bound at construction.

    ``serve_forever()`` runs until ``shutdown()`` (from another thread, or a
    signal in the main thread); ``server_close()`` then releases the socket.
    """

    def __init__(self, app: ServiceApp, host: str, port: int, *, graceful_seconds: float = 5.0) -> None:
        self.app = app
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        # IPPROTO_TCP by name: asyncio turns Nagle off (TCP_NODELAY) only on sockets
        # that say they are TCP, and with it on, an answer's body written after its
        # head waits for the client's delayed ACK on a kept-alive connection (~40 ms)
        self.socket = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.socket.bind((host, port))
            # Connections beyond the running handlers wait in the backlog, not reset.
            self.socket.listen(1024)
        except BaseException:
            self.socket.close()
            raise
        self.server_address = self.socket.getsockname()[:2]
        config = uvicorn.Config(
            app,
            http=ServiceProtocol,
            lifespan="off",
            log_config=None,
            access_log=False,
            # uvicorn's own start-up chatter stays out of the request log (corvane.service)
            log_level="warning",
            server_header=False,
            date_header=True,
            timeout_keep_alive=10,
            # uvicorn annotates an int, but only hands it to asyncio.timeout, which takes
            # any number of seconds: a fraction of a second is what the tests stop with
            timeout_graceful_shutdown=graceful_seconds,  # type: ignore[arg-type]
            backlog=1024,
            h11_max_incomplete_event_size=64 * 1024,
        )
        self.server = uvicorn.Server(config)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._running = threading.Event()
        self._stopped = threading.Event()
        self._stopped.set()

    @property
    def url(self) -> str:
        host, port = self.server_address
        if ":" in str(host):
            host = f"[{host}]"
        return f"http://{host}:{port}"

    def serve_forever(self, poll_interval: float = 0.1) -> None:
        self._stopped.clear()
        try:
            asyncio.run(self._serve())
        finally:
            self._stopped.set()

    async def _serve(self) -> None:
        self._loop = asyncio.get_running_loop()
        self.app.closing = asyncio.Event()
        self._running.set()
        await self.server.serve(sockets=[self.socket])

    def wait_started(self, timeout: float = 10.0) -> None:
        """Wait until ``serve_forever`` (in another thread) runs its event loop."""
        self._running.wait(timeout)

    def shutdown(self) -> None:
        """Stop serving (from another thread); in-flight fault delays end at once."""
        self.server.should_exit = True
        loop = self._loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self.app.closing.set)
            except RuntimeError:
                pass
        self._stopped.wait(30)

    def server_close(self) -> None:
        self.socket.close()


def make_server(
    storage: Any,
    api_key: str,
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    max_body_bytes: int = DEFAULT_MAX_BODY_BYTES,
    request_hook: RequestHook | None = None,
) -> ServiceServer:
    """Bind a server (port 0: a free port) over a storage; call ``serve_forever`` to run it."""
    storage.connect()
    app = create_app(storage, api_key, max_body_bytes=max_body_bytes, request_hook=request_hook)
    return ServiceServer(app, host, port)
