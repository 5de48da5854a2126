"""The ``corvane`` command: serve, runs, report, export.

    corvane serve --db runs.db [--host H] [--port N] [--api-key-file F]   the reference service
    corvane runs --db runs.db                                              the stored runs
    corvane report RUN --db runs.db [-o report.html]                       the HTML report of a run
    corvane export RUN --db runs.db --format json|dot|svg [-o FILE]        the stored graph of a run
    corvane export RUN --db runs.db --format openlineage [--namespace NS]  the run as an OpenLineage event

``--db`` takes a SQLite file or a ``postgresql://`` URL. ``runs``, ``report``
and ``export`` only read: they open the database read-only and refuse one
that is not a corvane database, leaving it as it was.

Exit status: 0 done; 1 an error the user can act on (a missing or foreign
database, an unknown run, a port in use, a missing extra), one line on
stderr, never a traceback; 2 bad usage; 130 interrupted.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import sys
from typing import Any

__all__ = ["main"]


class CommandError(Exception):
    """A failure the user can act on: printed as one line, exit status 1."""


_DB_HELP = "SQLite database file or postgresql:// URL (opened read-only)"
_EXIT_STATUS = "exit status: 0 done, 1 error (one line on stderr), 2 bad usage, 130 interrupted"

# What the service extra brings; an import of one of them failing means the extra is missing.
_SERVICE_MODULES = frozenset({"starlette", "uvicorn", "sqlalchemy", "psycopg", "jinja2", "pydantic", "pydantic_core"})


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _extra_missing(exc: ImportError, what: str) -> CommandError:
    """The error for a missing module of the service extra; other import errors are not ours to explain."""
    module = (exc.name or "").split(".")[0]
    if module not in _SERVICE_MODULES:
        raise exc
    return CommandError(
        f"{what} needs the 'service' extra: pip install 'corvane[service]' (module {module} is missing)"
    )


def _parser() -> argparse.ArgumentParser:
    from corvane import __version__

    parser = argparse.ArgumentParser(
        prog="corvane",
        description="corvane: provenance and fairness audits",
        epilog=_EXIT_STATUS,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"corvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    # serve hands its arguments to the service's own parser (corvane serve --help lists them).
    sub.add_parser("serve", add_help=False, help="run the reference service: corvane serve --db PATH [--port N] ...")

    runs = sub.add_parser("runs", help="list the runs of a database")
    runs.add_argument("--db", required=True, help=_DB_HELP)
    runs.add_argument("--limit", type=_positive, default=50, help="at most this many runs, newest first (default 50)")

    report = sub.add_parser("report", help="write the HTML report of a stored run")
    report.add_argument("run", type=int, help="run (pipeline) id")
    report.add_argument("--db", required=True, help=_DB_HELP)
    report.add_argument("-o", "--output", help="output file (default corvane-run-RUN.html; - for stdout)")

    export = sub.add_parser("export", help="export the stored graph of a run")
    export.add_argument("run", type=int, help="run (pipeline) id")
    export.add_argument("--db", required=True, help=_DB_HELP)
    export.add_argument(
        "--format",
        choices=["json", "dot", "svg", "openlineage"],
        default="json",
        help="output format (default json); openlineage: the run as an OpenLineage RunEvent",
    )
    export.add_argument(
        "--namespace",
        default="corvane://local",
        help="OpenLineage namespace of the run's job and datasets (default corvane://local)",
    )
    export.add_argument(
        "--lineage", action="store_true", help="the stored lineage of the run's flagged value, not the whole graph"
    )
    export.add_argument("-o", "--output", help="output file (default stdout)")
    return parser


def _storage(db: str) -> Any:
    """The database of ``--db``, opened read-only: every command but serve only reads."""
    from corvane.runs import open_storage
    from corvane.utilities.persistence import StorageError

    shown = _shown(db)
    try:
        storage = open_storage(db, must_exist=True, read_only=True)
        storage.connect()
    except FileNotFoundError:
        raise CommandError(f"no database at {shown}") from None
    except ImportError as exc:
        raise _extra_missing(exc, "a postgresql:// database") from None
    except StorageError as exc:
        raise CommandError(str(exc)) from None
    except Exception as exc:
        # a driver's message runs over several lines (hints, links): its first says what failed
        cause = str(getattr(exc, "orig", None) or exc).strip().splitlines()[:1] or [type(exc).__name__]
        raise CommandError(f"cannot open database {shown}: {_shown(cause[0])}") from None
    return storage


def _shown(text: str) -> str:
    """``text`` without the password of a database URL in it."""
    import re

    return re.sub(r"(://[^:/@\s]*:)[^@\s]*@", r"\1***@", text)


def _run_or_fail(storage: Any, run: int, db: str) -> None:
    from corvane.utilities.persistence import NotFoundError

    try:
        storage.get_pipeline(run)
    except NotFoundError:
        raise CommandError(f"no run {run} in {_shown(db)} (see: corvane runs --db {_shown(db)})") from None


def _write(text: str, output: str | None) -> None:
    if output in (None, "-"):
        sys.stdout.write(text)
        return
    try:
        with open(output, "w", encoding="utf-8") as handle:
            handle.write(text)
    except OSError as exc:
        raise CommandError(f"cannot write {output}: {exc.strerror}") from None
    print(f"wrote {output}", file=sys.stderr)


def _cmd_runs(args: argparse.Namespace) -> int:
    from corvane.runs import retention_summary

    storage = _storage(args.db)
    try:
        pipelines = storage.list_pipelines(limit=args.limit)
        groups = {}
        for p in pipelines:
            documents = storage.get_dashboard_documents(p["pipeline_id"])
            groups[p["pipeline_id"]] = retention_summary(documents[-1]["document"] if documents else None)
    finally:
        storage.disconnect()
    if not pipelines:
        print(f"no runs in {_shown(args.db)}")
        return 0
    header = f"{'run':>5}  {'name':<32} {'status':<20} {'created':<26} {'nodes':>7} {'results':>8}  groups"
    print(header)
    for p in pipelines:
        counts = p.get("counts", {})
        print(
            f"{p['pipeline_id']:>5}  {str(p['pipeline_name'])[:32]:<32} {str(p['status'])[:20]:<20} "
            f"{str(p['created_at'])[:26]:<26} {counts.get('nodes', 0):>7} {counts.get('results', 0):>8}  "
            f"{groups[p['pipeline_id']]}"
        )
    return 0


def _cmd_report(args: argparse.Namespace) -> int:
    from corvane import _progress
    from corvane.runs import run_report_html

    storage = _storage(args.db)
    try:
        _run_or_fail(storage, args.run, args.db)
        with _progress.bar(total=3, desc="report", unit="step", min_total=0) as bar:
            text = run_report_html(storage, args.run)
            bar.update(3)
    finally:
        storage.disconnect()
    _write(text, args.output or f"corvane-run-{args.run}.html")
    return 0


def _cmd_export(args: argparse.Namespace) -> int:
    from corvane.reports import graph_dot, lineage_graph, lineage_svg
    from corvane.runs import load_run, run_graph

    if args.format == "openlineage" and args.lineage:
        raise CommandError("--format openlineage exports the whole run: leave out --lineage")
    storage = _storage(args.db)
    try:
        _run_or_fail(storage, args.run, args.db)
        if args.format == "openlineage":
            from corvane.runs import run_openlineage

            event = run_openlineage(storage, args.run, namespace=args.namespace)
            _write(json.dumps(event, indent=2, default=str) + "\n", args.output)
            return 0
        if args.lineage:
            report = load_run(storage, args.run)["report"] or {}
            dag = (report.get("lineage") or {}).get("dag")
            if dag is None:
                raise CommandError(f"run {args.run} has no stored lineage (save_run(..., lineage=...) stores one)")
            graph = lineage_graph(dag)
            records: Any = dag
        else:
            graph = run_graph(storage, args.run)
            records = graph.pop("records")
    finally:
        storage.disconnect()
    if args.format == "json":
        text = json.dumps(records, indent=2, default=str) + "\n"
    elif args.format == "dot":
        text = graph_dot(graph, name=f"run_{args.run}")
    else:
        try:
            text = lineage_svg(graph) + "\n"
        except ValueError as exc:
            raise CommandError(f"{exc}: use --format dot, or --lineage for one value") from None
    _write(text, args.output)
    return 0


def _cmd_serve(rest: list[str]) -> int:
    try:
        from corvane.service.__main__ import main as serve_main
    except ImportError as exc:
        raise _extra_missing(exc, "the service") from None

    try:
        return serve_main(rest)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            raise CommandError("the port is already in use: pick another with --port N (0 picks a free one)") from None
        if exc.errno == errno.EACCES:
            raise CommandError(f"not allowed to listen there: {exc.strerror}") from None
        raise CommandError(f"cannot start the service: {exc}") from None


def main(argv: list[str] | None = None) -> int:
    """Entry point of the ``corvane`` console script."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        args = argparse.Namespace(command="serve")
        call = lambda: _cmd_serve(argv[1:])  # noqa: E731
    else:
        args = _parser().parse_args(argv)
        handlers = {"runs": _cmd_runs, "report": _cmd_report, "export": _cmd_export}
        call = lambda: handlers[args.command](args)  # noqa: E731
    try:
        return call()
    except CommandError as exc:
        print(f"corvane {args.command}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # `corvane export ... | head` closed the pipe: not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
