"""What the service's API (server.py) and its pages (pages.py) both use of HTTP:
the logger, the session cookie, JSON answers and error answers, and the run id
of a path. Kept apart so that neither module imports the other's internals."""

from __future__ import annotations

import json
import logging
from typing import Any

from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

__all__ = ["SESSION_COOKIE", "SESSION_SECONDS", "JSONAnswer", "error", "json_bytes", "logger", "pid_of", "service_of"]

logger = logging.getLogger("corvane.service")

SESSION_SECONDS = 12 * 3600
"""How long a browser session lasts."""

SESSION_COOKIE = "corvane_session"


def json_bytes(value: Any) -> bytes:
    return json.dumps(value, allow_nan=False, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class JSONAnswer(JSONResponse):
    """A JSON answer as the service writes it: compact, UTF-8, no NaN."""

    def render(self, content: Any) -> bytes:
        return json_bytes(content)


def error(status: int, message: str, headers: dict[str, str] | None = None) -> Response:
    """The API's error answer: {"error": message, "status": status}."""
    return JSONAnswer({"error": message, "status": status}, status_code=status, headers=headers)


def service_of(request: Request) -> Any:
    """The ServiceApp serving ``request``."""
    return request.app.state.service


def pid_of(request: Request) -> int:
    """The run (pipeline) id of the path; 404 when it is not one."""
    text = request.path_params["pid"]
    if not text.isdigit() or len(text) > 18:
        raise HTTPException(404)
    return int(text)
