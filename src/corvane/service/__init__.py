"""The corvane service: a local stand-in for the hosted service, for one person or a team.

Run it with ``corvane serve --db PATH`` (a SQLite file) or ``--db
postgresql://...``; see docs/service.md ("Reference service").  Extra
``service``: Starlette on uvicorn, SQLAlchemy Core, Jinja2 pages.
"""

from corvane.service.server import (
    DEFAULT_MAX_BODY_BYTES,
    Fault,
    RequestInfo,
    ServiceServer,
    create_app,
    make_server,
)

__all__ = ["DEFAULT_MAX_BODY_BYTES", "Fault", "RequestInfo", "ServiceServer", "create_app", "make_server"]
