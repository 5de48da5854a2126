"""Storage back-end that speaks HTTP to the service (the reference service or a hosted one).

One storage call is one request (large batches are split into several so
that no body exceeds the service's cap). Errors are classified for the
writer: connection failures before the request was sent and HTTP 5xx raise
:class:`~corvane.utilities.persistence.writer.TransientStorageError` (worth a
retry); a time-out or a dropped connection after the request was sent, and a
torn or garbled answer, raise
:class:`~corvane.utilities.persistence.writer.OutcomeUnknownError` (retried
under the same idempotency key); HTTP 4xx raises :class:`StorageRequestError`
(not retried).

Transport rules:

* every POST of a keyed call carries ``Idempotency-Key`` (one per request:
  the call's key, with ``.N`` for the N-th request of a split batch), so a
  retry is stored once;
* no redirect is followed: the key goes to the configured origin only, and a
  3xx answer is a refused request (:class:`StorageRequestError`);
* each request has one overall deadline (``timeout`` seconds for connecting,
  sending and reading the whole answer, its head included, not per read:
  see :mod:`.deadline`, shared with the upload client), and answers are read
  up to ``max_answer_bytes`` (error bodies only as far as an error text keeps);
* the API key is sent only in the Authorization header; it never appears in
  a repr, a log record or an exception text, even when the service echoes it;
* each thread keeps one connection alive across its requests (never shared,
  never used after ``fork``); one the service closed while idle is replaced,
  and a request that met such a close before any answer is sent once more on
  a new connection when that cannot store it twice (it has a key, or an
  idempotent method);
* row values and nodes go column-wise (one array per field,
  ``column_chunk_records`` rows a request); a service that answers 404 there
  gets the record form from then on (``columnar=False`` asks for it always).
"""

from __future__ import annotations

import contextlib
import http.client
import json
import math
import os
import select
import socket
import threading
import time
import urllib.parse
import weakref
from types import ModuleType
from typing import Any, Iterable, Iterator, Mapping

import numpy as np

from .deadline import within
from .calls import NotFoundError, SourceCalls, source_row
from .storage import StoredRowValue
from .writer import OutcomeUnknownError, TransientStorageError

_orjson: ModuleType | None
try:  # optional: encodes numpy arrays without a Python object per member
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised by the test without orjson
    _orjson = None

__all__ = ["HostedStorage", "StorageRequestError", "StorageHTTPError", "post_document"]

#: Records per request for batch calls; keeps bodies well below the service's
#: default 32 MiB cap while amortising the per-request cost.
DEFAULT_CHUNK_RECORDS = 5000
#: Rows per column-wise request. Each request is one transaction of the
#: service, with a fixed cost in parsing, checks and commit that a persisted
#: run pays once per request: at 100,000 rows a row-value body is a few MB
#: (numbers and a repeated operation), far below the service's 32 MiB cap.
DEFAULT_COLUMN_CHUNK_RECORDS = 100000
#: Seconds one request may take in all before it counts as a (transient) failure.
DEFAULT_TIMEOUT = 30.0
#: Seconds the health check of ``connect()`` may take: a tracker's constructor
#: waits for it, so a black-holed address must not hold it for long.
DEFAULT_CONNECT_TIMEOUT = 3.0
#: Largest answer read (the fingerprint map of a big run is the largest one).
DEFAULT_MAX_ANSWER_BYTES = 64 * 1024 * 1024

_MAX_ERROR_TEXT = 500
_READ_SIZE = 65536


class StorageHTTPError(Exception):
    """The service answered with an error status."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(f"HTTP {status}: {message}")
        self.status = status


class StorageRequestError(StorageHTTPError):
    """The service refused the request (HTTP 4xx); retrying cannot help."""


class _ServerError(StorageHTTPError, TransientStorageError):
    """HTTP 5xx: the service failed; a retry may succeed."""


class _Unsent(TransientStorageError):
    """The request never reached the service (refused, unreachable, time-out connecting)."""


def _opt_int(value: Any) -> int | None:
    return None if value is None else int(value)


def _mask(text: str, secret: str | None) -> str:
    if secret:
        text = text.replace(secret, "***")
    return text


def _finite_or_none(value: Any) -> tuple[float | None, bool]:
    """(number, was_non_finite): JSON has no NaN or infinity."""
    if value is None:
        return None, False
    number = float(value)
    if math.isfinite(number):
        return number, False
    return None, True


_bound = threading.local()


@contextlib.contextmanager
def deadline(at: float):
    """Requests of this thread end by ``time.monotonic()`` value ``at`` (nested: the earlier)."""
    previous = getattr(_bound, "at", None)
    _bound.at = at if previous is None else min(at, previous)
    try:
        yield
    finally:
        _bound.at = previous


class _Deadline:
    def __init__(self, seconds: float) -> None:
        self.at = time.monotonic() + seconds
        outer = getattr(_bound, "at", None)
        if outer is not None:
            self.at = min(self.at, outer)

    def left(self) -> float:
        left = self.at - time.monotonic()
        if left <= 0:
            raise socket.timeout("request deadline passed")
        return left


class _Stale(Exception):
    """A kept-alive connection turned out closed by the service before any answer came."""


def _open(scheme: str, host: str, port: int | None, deadline: _Deadline) -> http.client.HTTPConnection:
    cls = http.client.HTTPSConnection if scheme == "https" else http.client.HTTPConnection
    conn = None
    try:
        conn = cls(host, port, timeout=deadline.left())
        conn.connect()
    except OSError as exc:
        if conn is not None:
            conn.close()
        raise _Unsent(str(exc)) from None
    return conn


# Errors that mean the service had closed a kept-alive connection before our
# request reached it (its idle time-out), as opposed to a request it dropped.
_CLOSED_BY_PEER = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError, http.client.RemoteDisconnected)


@contextlib.contextmanager
def _watched(deadline: _Deadline, sock: socket.socket) -> Iterator[None]:
    """Shut ``sock`` when ``deadline`` passes, and say so with a timeout.

    The socket reads of a round trip each wait only for what is left of the
    deadline, but http.client reads the answer's head on its own: the watch
    shuts the socket when the deadline passes, so a head trickled a byte at a
    time ends then too.
    """
    with within(deadline.at) as watch:
        watch.add(sock)
        try:
            yield
        except BaseException:
            if watch.fired:
                raise socket.timeout("request deadline passed") from None
            raise
        if watch.fired:
            raise socket.timeout("request deadline passed")


def _round_trip(
    conn: http.client.HTTPConnection,
    method: str,
    target: str,
    headers: dict[str, str],
    data: bytes | None,
    deadline: _Deadline,
    max_answer: int,
    reused: bool,
) -> tuple[int, str, bytes, str | None, bool]:
    """One request on an open connection within ``deadline``.

    Returns (status, reason, body, Location, whether the connection can carry
    the next request). On a ``reused`` connection that the service had closed
    before answering anything, raises :class:`_Stale`; the caller closes the
    connection on any exception.
    """
    sock = conn.sock
    with _watched(deadline, sock):
        try:
            conn.putrequest(method, target or "/", skip_host=True, skip_accept_encoding=True)
            for name, value in headers.items():
                conn.putheader(name, value)
            sock.settimeout(deadline.left())
            conn.endheaders(data)
            sock.settimeout(deadline.left())
            response = conn.getresponse()
        except _CLOSED_BY_PEER as exc:
            if reused:
                raise _Stale(str(exc) or type(exc).__name__) from None
            raise
        status = response.status
        # an error body is only quoted in part; a success body is capped
        cap = _MAX_ERROR_TEXT * 4 if status >= 300 else max_answer
        length = response.getheader("Content-Length")
        if status < 300 and length is not None and length.isdigit() and int(length) > cap:
            raise StorageRequestError(
                status, f"{method} {target}: answer of {length} bytes is above the {cap}-byte cap"
            )
        parts: list[bytes] = []
        size = 0
        while size < cap:
            sock.settimeout(deadline.left())
            chunk = response.read1(min(_READ_SIZE, cap - size))
            if not chunk:
                break
            parts.append(chunk)
            size += len(chunk)
        if status < 300 and size >= cap and response.read1(1):
            raise StorageRequestError(status, f"{method} {target}: answer above the {cap}-byte cap")
        # a body read only in part (an error text) leaves the connection mid-answer
        reusable = (response.isclosed() or response.length == 0) and not response.will_close
        response.close()
        return status, response.reason, b"".join(parts), response.getheader("Location"), reusable


def _peer_closed(conn: http.client.HTTPConnection) -> bool:
    """Whether an idle kept-alive connection has been closed (or written to) by the service."""
    sock = conn.sock
    if sock is None:
        return True
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLERR | select.POLLHUP)
    return bool(poller.poll(0))


class _Connections:
    """One kept-alive connection per thread, never shared and never used across ``fork``.

    A thread takes its own connection (opening one when it has none or the
    service closed it while idle) and gives it back after a complete answer;
    a connection that failed mid-exchange is closed, not given back. All are
    closed by ``close_all``, and those of finished threads when a new one is
    opened, so none is left to the garbage collector. In a forked child the
    parent's connections are let go (closed in the child only) and the child
    opens its own.
    """

    def __init__(self, scheme: str, host: str, port: int | None) -> None:
        self._address = (scheme, host, port)
        self._lock = threading.Lock()
        self._pid = os.getpid()
        self._by_thread: dict[threading.Thread, http.client.HTTPConnection] = {}

    def take(self, deadline: _Deadline) -> tuple[http.client.HTTPConnection, bool]:
        """(connection, whether it was kept alive from an earlier request)."""
        thread = threading.current_thread()
        with self._lock:
            if self._pid != os.getpid():
                self._let_go_locked()
            conn = self._by_thread.pop(thread, None)
        if conn is not None:
            if not _peer_closed(conn):
                return conn, True
            conn.close()
        conn = _open(*self._address, deadline)
        with self._lock:
            for other in [t for t in self._by_thread if not t.is_alive()]:
                self._by_thread.pop(other).close()
        return conn, False

    def give_back(self, conn: http.client.HTTPConnection) -> None:
        thread = threading.current_thread()
        with self._lock:
            if self._pid != os.getpid():
                conn.close()
                return
            previous = self._by_thread.get(thread)
            self._by_thread[thread] = conn
        if previous is not None and previous is not conn:
            previous.close()

    def close_all(self) -> None:
        with self._lock:
            conns = list(self._by_thread.values())
            self._by_thread.clear()
        for conn in conns:
            conn.close()

    def _let_go_locked(self) -> None:
        # Closing our copy of a descriptor leaves the parent's connection open.
        for conn in self._by_thread.values():
            conn.close()
        self._by_thread.clear()
        self._pid = os.getpid()


def post_document(url: str, api_key: str, body: bytes, timeout: float) -> int:
    """POST a JSON document with bearer authorisation; return the status.

    The same transport as the storage calls: one deadline for the whole
    exchange, no redirect followed (the key goes to ``url``'s origin only),
    the answer read up to a cap and ignored. An error status, a redirect or a
    transport failure raises (the text never shows the key).
    """
    parsed = urllib.parse.urlsplit(url)
    if parsed.scheme not in ("http", "https") or not parsed.hostname:
        raise ValueError(f"not an http(s) URL: {_mask(url, api_key)!r}")
    target = parsed.path or "/"
    if parsed.query:
        target += "?" + parsed.query
    host = parsed.hostname
    netloc = (f"[{host}]" if ":" in host else host) + (f":{parsed.port}" if parsed.port else "")
    headers = {
        "Host": netloc,
        "Authorization": "Bearer " + api_key,
        "Content-Type": "application/json",
        "Content-Length": str(len(body)),
    }
    deadline = _Deadline(timeout)
    try:
        # one request on a fresh connection
        conn = _open(parsed.scheme, host, parsed.port, deadline)
        try:
            status, reason, raw, location, _ = _round_trip(
                conn, "POST", target, headers, body, deadline, DEFAULT_MAX_ANSWER_BYTES, False
            )
        finally:
            conn.close()
    except (OSError, http.client.HTTPException) as exc:
        raise ConnectionError(_mask(f"POST {target}: {type(exc).__name__}: {exc}", api_key)) from None
    if 300 <= status < 400:
        raise StorageRequestError(status, _mask(f"POST {target}: redirect to {location or '?'} not followed", api_key))
    if status >= 400:
        detail = raw.decode("utf-8", "replace")[:_MAX_ERROR_TEXT]
        raise StorageHTTPError(status, _mask(f"POST {target}: {detail or reason}", api_key))
    return status


class HostedStorage(SourceCalls):
    """Storage calls of the DAG tracker, carried out by the service over HTTP."""

    #: Batch calls take ``idempotency_key=`` and the service stores a key once.
    supports_idempotency_keys = True

    def __init__(
        self,
        api_url: str,
        api_key: str,
        tenant_id: str | None = None,
        *,
        timeout: float = DEFAULT_TIMEOUT,
        chunk_records: int = DEFAULT_CHUNK_RECORDS,
        connect_timeout: float = DEFAULT_CONNECT_TIMEOUT,
        max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
        columnar: bool = True,
        column_chunk_records: int = DEFAULT_COLUMN_CHUNK_RECORDS,
    ) -> None:
        if not isinstance(api_url, str):
            raise TypeError(f"api_url must be a str, got {type(api_url).__name__}")
        if not isinstance(api_key, str) or not api_key:
            raise TypeError("api_key must be a non-empty str")
        if tenant_id is not None and not isinstance(tenant_id, str):
            raise TypeError(f"tenant_id must be a str or None, got {type(tenant_id).__name__}")
        parsed = urllib.parse.urlsplit(api_url)
        if parsed.scheme not in ("http", "https") or not parsed.netloc:
            raise ValueError(f"api_url must be an http:// or https:// URL with a host, got {_mask(api_url, api_key)!r}")
        if chunk_records < 1 or column_chunk_records < 1:
            raise ValueError("chunk_records and column_chunk_records must be positive")
        self._base = api_url.rstrip("/")
        self._scheme = parsed.scheme
        self._host = parsed.hostname or ""
        self._port = parsed.port
        self._prefix = parsed.path.rstrip("/")
        self._api_key = api_key
        self._connect_timeout = float(connect_timeout)
        self._max_answer = int(max_answer_bytes)
        self._tenant_id = tenant_id
        self._timeout = float(timeout)
        self._chunk = int(chunk_records)
        self._column_chunk = int(column_chunk_records)
        self._pipeline_id: int | None = None
        self._connected = False
        self._columnar = bool(columnar)
        self._connections = _Connections(self._scheme, self._host, self._port)
        # a storage dropped without disconnect() still closes its connections
        weakref.finalize(self, self._connections.close_all)

    def __repr__(self) -> str:
        return f"HostedStorage(api_url={self._base!r}, tenant_id={self._tenant_id!r})"

    @property
    def pipeline_id(self) -> int | None:
        """The pipeline created last through this storage (the default for edges and sources)."""
        return self._pipeline_id

    # -- transport -------------------------------------------------------------

    def _request(
        self,
        method: str,
        path: str,
        body: Any = None,
        *,
        idempotency_key: str | None = None,
        timeout: float | None = None,
        encoded: bool = False,
    ) -> Any:
        data = None
        headers = {
            "Authorization": f"Bearer {self._api_key}",
            "Accept": "application/json",
            "User-Agent": "corvane-persistence",
            "Host": self._netloc_header(),
        }
        if body is not None:
            data = body if encoded else json.dumps(body, separators=(",", ":"), allow_nan=False).encode("utf-8")
            headers["Content-Type"] = "application/json"
            headers["Content-Length"] = str(len(data))
        if idempotency_key is not None:
            headers["Idempotency-Key"] = idempotency_key
        deadline = _Deadline(self._timeout if timeout is None else timeout)
        where = f"{method} {path}"
        if deadline.at <= time.monotonic():
            # An enclosing deadline (flush's timeout, say) was spent before
            # this request's turn: nothing was tried, so do not blame the service.
            raise TransientStorageError(f"{where}: not sent: the time allowed for it had already run out")
        try:
            status, reason, raw, location = self._exchange(method, self._prefix + path, headers, data, deadline)
        except _Unsent as exc:
            raise TransientStorageError(_mask(f"{where}: service unreachable: {exc}", self._api_key)) from None
        except (OSError, http.client.HTTPException) as exc:
            # sent, but no whole answer came back: it may have been stored
            raise OutcomeUnknownError(
                _mask(f"{where}: no complete answer ({type(exc).__name__}: {exc})", self._api_key)
            ) from None
        if 300 <= status < 400:
            raise StorageRequestError(
                status, _mask(f"{where}: redirect to {location or '?'} not followed", self._api_key)
            )
        if status >= 400:
            detail = raw[: _MAX_ERROR_TEXT * 4].decode("utf-8", "replace")[:_MAX_ERROR_TEXT]
            message = _mask(f"{where}: {detail or reason}", self._api_key)
            if status >= 500:
                raise _ServerError(status, message)
            raise StorageRequestError(status, message)
        if not raw:
            return None
        try:
            return json.loads(raw)
        except ValueError:
            raise OutcomeUnknownError(f"{where}: answer is not JSON") from None

    def _netloc_header(self) -> str:
        host = f"[{self._host}]" if ":" in self._host else self._host
        return host if self._port is None else f"{host}:{self._port}"

    def _exchange(
        self, method: str, target: str, headers: dict[str, str], data: bytes | None, deadline: _Deadline
    ) -> tuple[int, str, bytes, str | None]:
        """One request on this thread's kept-alive connection.

        When the service had closed that connection before our request reached
        it, the request is sent once more on a new connection, within the same
        deadline, if that cannot store it twice: it carries an idempotency key
        (the service stores a key once) or its method is idempotent.
        """
        resend = "Idempotency-Key" in headers or method in ("GET", "PATCH", "PUT", "DELETE")
        conn, reused = self._connections.take(deadline)
        while True:
            try:
                status, reason, raw, location, reusable = _round_trip(
                    conn, method, target, headers, data, deadline, self._max_answer, reused
                )
            except _Stale as exc:
                conn.close()
                if not resend:
                    raise http.client.RemoteDisconnected(str(exc)) from None
                try:
                    conn, reused = _open(self._scheme, self._host, self._port, deadline), False
                except _Unsent as unsent:
                    # the first copy may have been stored: the outcome is unknown, not "unsent"
                    raise http.client.RemoteDisconnected(f"{exc}; reconnecting: {unsent}") from None
                continue
            except BaseException:
                conn.close()
                raise
            if reusable:
                self._connections.give_back(conn)
            else:
                conn.close()
            return status, reason, raw, location

    def _post_chunks(
        self,
        path: str,
        key: str,
        items: list[Any],
        extra: Mapping[str, Any] | None = None,
        idempotency_key: str | None = None,
    ) -> int:
        for number, start in enumerate(range(0, len(items), self._chunk)):
            body = dict(extra or {})
            body[key] = items[start : start + self._chunk]
            request_key = None if idempotency_key is None else f"{idempotency_key}.{number}"
            self._request("POST", path, body, idempotency_key=request_key)
        return len(items)

    # -- the storage calls -----------------------------------------------------

    def connect(self) -> None:
        """Health check, bounded by ``connect_timeout`` seconds."""
        answer = self._request("GET", "/v1/health", timeout=self._connect_timeout)
        if not isinstance(answer, dict) or answer.get("status") != "ok":
            raise StorageRequestError(200, "health check did not answer ok")
        self._connected = True

    def disconnect(self) -> None:
        self._connected = False
        self._connections.close_all()

    def create_pipeline(
        self,
        pipeline_name: str | None = None,
        config: Any = None,
        git_commit: str | None = None,
        tenant_id: str | None = None,
        *,
        idempotency_key: str | None = None,
    ) -> int:
        body = {
            "pipeline_name": pipeline_name if pipeline_name is not None else "unnamed_pipeline",
            "config": config,
            "git_commit": git_commit,
            "tenant_id": tenant_id if tenant_id is not None else self._tenant_id,
        }
        answer = self._request("POST", "/v1/pipelines", body, idempotency_key=idempotency_key)
        if (
            not isinstance(answer, dict)
            or isinstance(answer.get("pipeline_id"), bool)
            or not isinstance(answer.get("pipeline_id"), int)
        ):
            raise StorageRequestError(200, "pipeline creation answered without a pipeline_id")
        self._pipeline_id = answer["pipeline_id"]
        return self._pipeline_id

    def complete_pipeline(
        self, pipeline_id: int, status: str = "completed", *, idempotency_key: str | None = None
    ) -> None:
        # a PATCH to a status is idempotent by itself; the key is accepted for symmetry
        self._request("PATCH", f"/v1/pipelines/{int(pipeline_id)}", {"status": status})

    def register_sources(
        self, sources: Iterable[tuple[Any, ...]], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        """Register (pair_id, table, column, is_protected[, dtype]) sources, as the embedded storage does."""
        items = []
        for pair_id, table, column, prot, dtype in (source_row(s) for s in sources):
            item = {"pair_id": pair_id, "table_name": table, "column_name": column, "is_protected": bool(prot)}
            if dtype is not None:  # sent only when known: untyped records stay as they were
                item["dtype"] = dtype
            items.append(item)
        return self._post_chunks(
            "/v1/storage/sources", "sources", items, self._pipeline_of(pipeline_id), idempotency_key
        )

    def _pipeline_of(self, pipeline_id: int | None) -> dict[str, Any]:
        """The body member naming the pipeline of a call: its own, else the storage's."""
        return {"pipeline_id": _opt_int(pipeline_id if pipeline_id is not None else self._pipeline_id)}

    def store_nodes(self, nodes: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        nodes = nodes if isinstance(nodes, list) else list(nodes)
        if self._columnar and self._post_columns(_NODE_COLUMNS_PATH, node_columns(nodes), idempotency_key):
            return len(nodes)
        items = [
            {
                "fingerprint": int(node.fingerprint),
                "node_type": node.node_type,
                "operation": node.operation,
                "table_name": node.table_name,
                "column_name": node.column_name,
                "pair_id": _opt_int(node.pair_id),
                "is_protected": bool(node.is_protected),
                "entity_hash": _opt_int(node.entity_hash),
                "chain_hash": _opt_int(node.chain_hash),
                "metadata": _json_safe(node.metadata),
                "pipeline_id": _opt_int(node.pipeline_id),
            }
            for node in nodes
        ]
        return self._post_chunks("/v1/storage/nodes", "nodes", items, idempotency_key=idempotency_key)

    def store_edges(
        self, edges: Iterable[Any], pipeline_id: int | None = None, *, idempotency_key: str | None = None
    ) -> int:
        items = [
            {
                "parent_fingerprint": int(e.parent_fingerprint),
                "child_fingerprint": int(e.child_fingerprint),
                "input_position": int(e.input_position),
            }
            for e in edges
        ]
        return self._post_chunks("/v1/storage/edges", "edges", items, self._pipeline_of(pipeline_id), idempotency_key)

    def store_edges_resolved(self, rows: Iterable[tuple[int, int, int]], *, idempotency_key: str | None = None) -> int:
        items = [[int(parent), int(child), int(pos)] for parent, child, pos in rows]
        return self._post_chunks("/v1/storage/edges/resolved", "edges", items, idempotency_key=idempotency_key)

    def store_results(
        self, pipeline_id: int, rows: Iterable[tuple[Any, ...]], *, idempotency_key: str | None = None
    ) -> int:
        items = []
        for key, name, fingerprint, value, input_hash in rows:
            number, _ = _finite_or_none(value)
            items.append([str(key), str(name), int(fingerprint), number, input_hash])
        return self._post_chunks(
            "/v1/storage/results", "rows", items, {"pipeline_id": int(pipeline_id)}, idempotency_key
        )

    def store_row_values(self, values: Iterable[Any], *, idempotency_key: str | None = None) -> int:
        values = values if isinstance(values, list) else list(values)
        if self._columnar and self._post_columns(_VALUE_COLUMNS_PATH, row_value_columns(values), idempotency_key):
            return len(values)
        items = []
        for v in values:
            number, non_finite = _finite_or_none(v.value)
            text = v.text_value
            if non_finite and text is None:
                text = repr(float(v.value))  # "nan", "inf", "-inf": kept, not lost
            items.append(
                {
                    "pipeline_id": _opt_int(v.pipeline_id),
                    "row_index": int(v.row_index),
                    "fingerprint": int(v.fingerprint),
                    "node_operation": v.node_operation,
                    "column_name": v.column_name,
                    "value": number,
                    "text_value": text,
                    "tenant_id": v.tenant_id,
                }
            )
        return self._post_chunks("/v1/storage/values", "values", items, idempotency_key=idempotency_key)

    write_row_values = store_row_values

    def store_row_value_columns(self, columns: Any, *, idempotency_key: str | None = None) -> int:
        """Row values given column-wise, as the writer hands over a tracked operation's.

        ``columns`` maps each field of :class:`StoredRowValue` to a sequence
        (a numpy array or a list) with one member per value, or to one value
        shared by all; ``row_index`` and ``fingerprint`` are sequences and
        set the count. It may also be a list of parts, each such a mapping or
        a list of :class:`StoredRowValue` records, stored in order as one
        batch. A non-finite value is stored as text ("nan", "inf", "-inf"), as
        by :meth:`store_row_values`. Returns the number of values.
        """
        parts = [columns] if isinstance(columns, Mapping) else list(columns)
        if self._columnar:
            merged = _concat_columns([_value_part(p) for p in parts])
            if self._post_columns(_VALUE_COLUMNS_PATH, merged, idempotency_key):
                return _column_count(merged, "row_index")
        records: list[Any] = []
        for part in parts:
            if isinstance(part, Mapping):
                count = _column_count(part, "row_index")
                records.extend(
                    StoredRowValue(**dict(zip(_VALUE_FIELDS, row)))
                    for row in zip(*(_expand(part.get(name), count) for name in _VALUE_FIELDS))
                )
            else:
                records.extend(part)
        return self.store_row_values(records, idempotency_key=idempotency_key)

    def _post_columns(self, path: str, columns: dict[str, Any], idempotency_key: str | None) -> bool:
        """POST column-wise chunks; False when the service has no such endpoint (an older
        one answers 404): then nothing was stored and the record endpoints are used from now on."""
        count = _column_count(columns, "fingerprint")
        for number, start in enumerate(range(0, count, self._column_chunk)):
            body = _encode_columns(columns, start, min(count, start + self._column_chunk))
            request_key = None if idempotency_key is None else f"{idempotency_key}.{number}"
            try:
                self._request("POST", path, body, idempotency_key=request_key, encoded=True)
            except StorageRequestError as exc:
                if exc.status != 404 or number > 0 or not self._columnar:
                    raise
                if "unknown pipeline" in str(exc):
                    raise  # our own service's answer for a pipeline it does not hold
                self._columnar = False
                return False
        return True

    def store_dashboard_document(self, document: Mapping[str, Any], *, idempotency_key: str | None = None) -> int:
        """Store a report document (as ``save_run`` makes) and return its id."""
        if not isinstance(document, Mapping):
            raise TypeError("dashboard document must be a mapping")
        answer = self._request(
            "POST", "/v1/dashboard/sync", _json_safe(dict(document)), idempotency_key=idempotency_key
        )
        sync_id = answer.get("sync_id") if isinstance(answer, dict) else None
        if isinstance(sync_id, bool) or not isinstance(sync_id, int):
            raise StorageRequestError(200, "dashboard sync answered without a sync_id")
        return sync_id

    def get_pipeline(self, pipeline_id: int) -> dict[str, Any]:
        """One pipeline with its record counts; ``NotFoundError`` when the service has none."""
        return self._read_pipeline(f"/v1/pipelines/{int(pipeline_id)}", pipeline_id)

    def get_dashboard_documents(self, pipeline_id: int | None = None) -> list[dict[str, Any]]:
        """The report documents of a pipeline (all of them for None), oldest first."""
        path = "/v1/dashboard" if pipeline_id is None else f"/v1/pipelines/{int(pipeline_id)}/dashboard"
        answer = self._read_pipeline(path, pipeline_id)
        documents = answer.get("documents") if isinstance(answer, dict) else None
        if not isinstance(documents, list):
            raise StorageRequestError(200, f"GET {path}: answer without documents")
        return documents

    def _read_pipeline(self, path: str, pipeline_id: int | None) -> Any:
        try:
            answer = self._request("GET", path)
        except StorageRequestError as exc:
            if exc.status == 404:
                raise NotFoundError(f"unknown pipeline {pipeline_id}") from None
            raise
        if not isinstance(answer, dict):
            raise StorageRequestError(200, f"GET {path}: answer is not an object")
        return answer

    def get_fingerprint_node_map(self, pipeline_id: int | None) -> dict[int, int]:
        if pipeline_id is None:
            return {}
        answer = self._request("GET", f"/v1/storage/pipelines/{int(pipeline_id)}/fingerprint-map")
        entries = answer.get("entries", []) if isinstance(answer, dict) else []
        return {int(fp): int(node_id) for fp, node_id in entries}


def _json_safe(value: Any) -> Any:
    """Metadata as JSON can carry it: unknown objects become their text."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, Mapping):
        return {str(k): _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return str(value)


# -- column-wise bodies -----------------------------------------------------------------
#
# Row values and nodes go to the service as one array per field; a field that
# every record of a request shares is sent once. What a tracked operation hands
# over already as arrays (row indexes, fingerprints, values) stays an array
# until it is encoded.

_VALUE_COLUMNS_PATH = "/v1/storage/values/columns"
_NODE_COLUMNS_PATH = "/v1/storage/nodes/columns"
_VALUE_FIELDS = (
    "pipeline_id",
    "row_index",
    "fingerprint",
    "node_operation",
    "column_name",
    "value",
    "text_value",
    "tenant_id",
)
_NODE_SHARED = ("node_type", "operation", "table_name", "column_name", "pair_id", "is_protected", "pipeline_id")


def _column_count(columns: Mapping[str, Any], name: str) -> int:
    column = columns.get(name)
    if column is None or isinstance(column, (str, bytes)) or not hasattr(column, "__len__"):
        raise ValueError(f"column {name!r} must be a sequence with one member per record")
    return len(column)


def _expand(column: Any, count: int) -> Any:
    """A field as ``count`` members (one shared value repeated)."""
    if isinstance(column, np.ndarray):
        return column.tolist()
    if isinstance(column, (list, tuple)):
        return column
    return [column] * count


def _shared_or_list(values: list[Any]) -> Any:
    """One value when every member is that value (sent once), else the list."""
    if values and values.count(values[0]) == len(values) and len(set(map(type, values))) == 1:
        return values[0]
    return values


def _ints(values: list[Any]) -> list[Any]:
    if set(map(type, values)) <= {int}:
        return values
    return [_opt_int(v) for v in values]


def _ids(values: list[Any]) -> Any:
    """Pipeline ids (a run's ``PipelineRef`` is resolved here, on the writer thread)."""
    if values and all(v is values[0] for v in values):
        return _opt_int(values[0])
    return _shared_or_list([_opt_int(v) for v in values])


def row_value_columns(records: list[Any]) -> dict[str, Any]:
    """``StoredRowValue`` records as the fields of a column-wise body."""
    numbers = [r.value for r in records]
    texts = [r.text_value for r in records]
    if not set(map(type, numbers)) <= {float} or not all(map(math.isfinite, numbers)):
        for i, raw in enumerate(numbers):
            number, non_finite = _finite_or_none(raw)
            numbers[i] = number
            if non_finite and texts[i] is None:
                texts[i] = repr(float(raw))  # "nan", "inf", "-inf": kept, not lost
    return {
        "pipeline_id": _ids([r.pipeline_id for r in records]),
        "row_index": _ints([r.row_index for r in records]),
        "fingerprint": _ints([r.fingerprint for r in records]),
        "node_operation": _shared_or_list([r.node_operation for r in records]),
        "column_name": _shared_or_list([r.column_name for r in records]),
        "value": numbers,
        "text_value": _shared_or_list(texts),
        "tenant_id": _shared_or_list([r.tenant_id for r in records]),
    }


def node_columns(nodes: list[Any]) -> dict[str, Any]:
    """``StoredNode`` records as the fields of a column-wise body."""
    columns: dict[str, Any] = {"fingerprint": _ints([n.fingerprint for n in nodes])}
    for name in _NODE_SHARED:
        members = [getattr(n, name) for n in nodes]
        if name == "pipeline_id":
            columns[name] = _ids(members)
        elif name == "pair_id":
            columns[name] = _shared_or_list(_ints(members))
        elif name == "is_protected":
            columns[name] = _shared_or_list([bool(m) for m in members])
        else:
            columns[name] = _shared_or_list(members)
    for name in ("entity_hash", "chain_hash"):
        columns[name] = _ints([getattr(n, name, None) for n in nodes])
    metadata = [_json_safe(getattr(n, "metadata", None)) for n in nodes]
    if any(m is not None for m in metadata):
        columns["metadata"] = metadata
    return columns


def _value_part(part: Any) -> dict[str, Any]:
    """One part of a column-wise batch of row values, ready to encode."""
    if not isinstance(part, Mapping):
        return row_value_columns(part)
    out = _text_for_non_finite(part)
    pid = out.get("pipeline_id")
    if isinstance(pid, (list, tuple, np.ndarray)):
        out["pipeline_id"] = _ids(list(pid))
    else:  # a run's PipelineRef becomes its id here, on the writer thread
        out["pipeline_id"] = _opt_int(pid)
    return out


def _concat_columns(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """Parts of a column-wise batch as one: arrays joined, a value all parts share kept once."""
    if len(parts) == 1:
        return parts[0]
    counts = [_column_count(p, "row_index") for p in parts]
    names = list(dict.fromkeys(name for p in parts for name in p))
    out: dict[str, Any] = {}
    for name in names:
        cols = [p.get(name) for p in parts]
        arrays = [c for c in cols if isinstance(c, np.ndarray)]
        if not any(isinstance(c, (np.ndarray, list, tuple)) for c in cols) and all(
            type(c) is type(cols[0]) and c == cols[0] for c in cols
        ):
            out[name] = cols[0]
        elif len(arrays) == len(cols):
            out[name] = np.concatenate(arrays)
        else:
            joined: list[Any] = []
            for column, count in zip(cols, counts):
                if isinstance(column, np.ndarray):
                    joined.extend(column.tolist())
                elif isinstance(column, (list, tuple)):
                    joined.extend(column)
                else:
                    joined.extend([column] * count)
            out[name] = joined
    return out


def _text_for_non_finite(columns: Mapping[str, Any]) -> dict[str, Any]:
    """Row-value columns with non-finite numbers moved to text, as the record form does."""
    out = dict(columns)
    values = out.get("value")
    if values is None:
        return out
    array = np.asarray(values, dtype=np.float64) if not isinstance(values, np.ndarray) else values
    bad = ~np.isfinite(array)
    if not bad.any():
        out["value"] = array
        return out
    count = len(array)
    numbers = array.tolist()
    texts = list(_expand(out.get("text_value"), count))
    for i in np.flatnonzero(bad).tolist():
        if texts[i] is None:
            texts[i] = repr(numbers[i])
        numbers[i] = None
    out["value"] = numbers
    out["text_value"] = texts
    return out


def _encode_columns(columns: Mapping[str, Any], start: int, stop: int) -> bytes:
    """The JSON body of records ``start`` to ``stop`` of a column-wise batch."""
    body: dict[str, Any] = {}
    for name, column in columns.items():
        if isinstance(column, np.ndarray):
            part = column[start:stop]
            body[name] = part if _orjson is not None else part.tolist()
        elif isinstance(column, (list, tuple)):
            body[name] = column[start:stop]
        else:
            body[name] = column
    if _orjson is not None:
        try:
            return _orjson.dumps(body, option=_orjson.OPT_SERIALIZE_NUMPY)
        except TypeError:  # text orjson refuses (a lone surrogate): the standard encoder escapes it
            body = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in body.items()}
    return json.dumps(body, separators=(",", ":"), allow_nan=False).encode("utf-8")
