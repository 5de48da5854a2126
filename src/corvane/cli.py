"""The ``corvane`` command: serve, runs, report, export.

    corvane serve --db runs.db [--host H] [--port N] [--api-key-file F]   the reference service
    corvane runs --db runs.db                                              the stored runs
    corvane report RUN --db runs.db [-o report.html]                       the HTML report of a run
    corvane export RUN --db runs.db --format json|dot|svg [-o FILE]        the stored graph of a run

Errors (a missing database, an unknown run, a port in use) are one line on
stderr and exit status 1 (2 for bad usage), never a traceback.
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


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="corvane", description="corvane: provenance and fairness audits")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    # serve hands its arguments to the service's own parser (corvane serve --help lists them).
    sub.add_parser("serve", add_help=False, help="run the reference service: corvane serve --db PATH [--port N] ...")

    runs = sub.add_parser("runs", help="list the runs of a database")
    runs.add_argument("--db", required=True, help="SQLite database file")
    runs.add_argument("--limit", type=int, default=50, help="at most this many runs, newest first (default 50)")

    report = sub.add_parser("report", help="write the HTML report of a stored run")
    report.add_argument("run", type=int, help="run (pipeline) id")
    report.add_argument("--db", required=True, help="SQLite database file")
    report.add_argument("-o", "--output", help="output file (default corvane-run-RUN.html; - for stdout)")

    export = sub.add_parser("export", help="export the stored graph of a run")
    export.add_argument("run", type=int, help="run (pipeline) id")
    export.add_argument("--db", required=True, help="SQLite database file")
    export.add_argument("--format", choices=["json", "dot", "svg"], default="json", help="output format (default json)")
    export.add_argument("--lineage", action="store_true", help="the stored lineage of the run's flagged value, not the whole graph")
    export.add_argument("-o", "--output", help="output file (default stdout)")
    return parser


def _storage(path: str) -> Any:
    from corvane.runs import open_storage

    try:
        storage = open_storage(path, must_exist=True)
        storage.connect()
    except FileNotFoundError:
        raise CommandError(f"no database at {path}") from None
    except Exception as exc:
        raise CommandError(f"cannot open database {path}: {exc}") from None
    return storage


def _run_or_fail(storage: Any, run: int, db: str) -> None:
    from corvane.utilities.persistence import NotFoundError

    try:
        storage.get_pipeline(run)
    except NotFoundError:
        raise CommandError(f"no run {run} in {db} (see: corvane runs --db {db})") from None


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
    storage = _storage(args.db)
    try:
        pipelines = storage.list_pipelines(limit=args.limit)
    finally:
        storage.disconnect()
    if not pipelines:
        print(f"no runs in {args.db}")
        return 0
    header = f"{'run':>5}  {'name':<32} {'status':<20} {'created':<26} {'nodes':>7} {'results':>8}"
    print(header)
    for p in pipelines:
        counts = p.get("counts", {})
        print(
            f"{p['pipeline_id']:>5}  {str(p['pipeline_name'])[:32]:<32} {str(p['status'])[:20]:<20} "
            f"{str(p['created_at'])[:26]:<26} {counts.get('nodes', 0):>7} {counts.get('results', 0):>8}"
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

    storage = _storage(args.db)
    try:
        _run_or_fail(storage, args.run, args.db)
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
    from corvane.service.__main__ import main as serve_main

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
