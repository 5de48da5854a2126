"""The service under load: 50 concurrent clients posting 40 requests each.

Starts ``python -m corvane.service`` on 127.0.0.1 for each back-end: one
process on a SQLite file; two processes on one PostgreSQL database (from
Debian's binaries in a temporary cluster, skipped when not installed), with
the clients spread evenly over them; and the earlier standard-library server
taken from this repository's history (SQLite only; skipped outside a git
checkout), then runs the clients: each request is
a fresh connection posting 10 row values with its own Idempotency-Key, as the
client library sends them.  Prints requests/s (min/median/max over the
rounds), and the counts of connection resets, other errors and non-200
answers, then checks that the database holds every value exactly once.

    PYTHONPATH=src python bench/bench_service_load.py [--clients 50] [--requests 40] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from _common import run_clients

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support.child import post_json  # noqa: E402

KEY = secrets.token_urlsafe(32)


# Runs the earlier server module (a file from the history) over SQLiteStorage.
_OLD_RUNNER = """
import sys, types
path, db, key = sys.argv[1:4]
module = types.ModuleType("earlier_server")
module.__file__ = path
sys.modules[module.__name__] = module
exec(compile(open(path).read(), path, "exec"), module.__dict__)
from corvane.utilities.persistence.sqlite import SQLiteStorage
server = module.make_server(SQLiteStorage(db), key, "127.0.0.1", 0)
print("corvane-service listening on", server.url, flush=True)
server.serve_forever()
"""


def earlier_server(tmp: str) -> str | None:
    """The standard-library server as it was before this stack replaced it, as a file (or None)."""
    try:
        found = subprocess.run(["git", "-C", str(ROOT), "log", "--format=%H", "-S", "ThreadingHTTPServer", "--",
                                "src/corvane/service/server.py"], capture_output=True, text=True, timeout=30)
        commit = found.stdout.split()[0]
        text = subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}^:src/corvane/service/server.py"],
                              capture_output=True, text=True, timeout=30, check=True).stdout
    except (OSError, IndexError, subprocess.SubprocessError):
        return None
    path = Path(tmp) / "earlier_server.py"
    path.write_text(text)
    return str(path)


def start_service(db: str, earlier: str | None = None) -> tuple[subprocess.Popen[str], str, int]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT / "src"), os.environ.get("PYTHONPATH")])))
    command = [sys.executable, "-m", "corvane.service", "--db", db, "--port", "0", f"--api-key={KEY}", "--quiet"]
    if earlier is not None:
        command = [sys.executable, "-c", _OLD_RUNNER, earlier, db, KEY]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if "listening on" not in line:
        proc.kill()
        raise SystemExit("the service did not start: " + proc.communicate()[1])
    host, port = line.rsplit("http://", 1)[1].strip().rsplit(":", 1)
    return proc, host, int(port)


def post(host: str, port: int, path: str, body: object, key: str | None = None) -> tuple[int, bytes]:
    return post_json(host, port, KEY, path, body, key)


def one_round(addresses: list[tuple[str, int]], pid: int, clients: int, requests: int, k: int) -> dict[str, float]:
    resets, errors, statuses = [], [], []
    start = threading.Barrier(clients + 1)

    def client(n: int) -> None:
        # clients spread evenly over the service processes, as behind a load balancer
        host, port = addresses[n % len(addresses)]
        start.wait()
        for r in range(requests):
            values = [{"pipeline_id": pid, "row_index": ((k * clients + n) * requests + r) * 10 + i, "fingerprint": 1,
                       "node_operation": "load", "value": float(i)} for i in range(10)]
            try:
                status, _ = post(host, port, "/v1/storage/values", {"values": values}, key=f"r{k}-{n}-{r}")
                statuses.append(status)
            except ConnectionResetError as exc:
                resets.append(exc)
            except OSError as exc:
                errors.append(exc)

    elapsed = run_clients(client, clients, start)
    return {"rate": len(statuses) / elapsed, "resets": len(resets), "errors": len(errors),
            "non_200": sum(s != 200 for s in statuses)}


def run_backend(name: str, db: str, args: argparse.Namespace, earlier: str | None = None,
                processes: int = 1) -> None:
    from corvane.service.store import SQLStore

    started = [start_service(db, earlier) for _ in range(processes)]
    try:
        addresses = [(host, port) for _, host, port in started]
        status, body = post(*addresses[0], "/v1/pipelines", {"pipeline_name": "load"})
        pid = json.loads(body)["pipeline_id"]
        rounds = [one_round(addresses, pid, args.clients, args.requests, k) for k in range(args.rounds)]
    finally:
        for proc, _, _ in started:
            proc.terminate()
            proc.communicate(timeout=30)
    with SQLStore(db) as store:
        rows = [v["row_index"] for v in store.get_row_values(pid)]
    expected = args.rounds * args.clients * args.requests * 10
    exact = len(rows) == len(set(rows)) == expected
    rates = [r["rate"] for r in rounds]
    name = f"{name} x{processes}" if processes > 1 else name
    print(f"{name:<16} requests/s min {min(rates):7.1f}  median {statistics.median(rates):7.1f}  "
          f"max {max(rates):7.1f}   resets {sum(r['resets'] for r in rounds)}  "
          f"other errors {sum(r['errors'] for r in rounds)}  non-200 {sum(r['non_200'] for r in rounds)}  "
          f"stored exactly once: {'yes' if exact else f'NO ({len(rows)} of {expected})'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--requests", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pg-processes", type=int, default=2,
                        help="service processes on the one PostgreSQL database (default 2)")
    parser.add_argument("--no-earlier", action="store_true", help="skip the earlier standard-library server")
    args = parser.parse_args()
    print(f"{args.clients} clients x {args.requests} requests (10 values each), {args.rounds} rounds, "
          f"a new connection per request")
    with tempfile.TemporaryDirectory() as tmp:
        run_backend("SQLite", str(Path(tmp) / "load.db"), args)
        earlier = None if args.no_earlier else earlier_server(tmp)
        if earlier is None:
            print("earlier server  skipped" + ("" if args.no_earlier else ": not in a git checkout with its history"))
        else:
            run_backend("earlier, SQLite", str(Path(tmp) / "earlier.db"), args, earlier)
    try:
        from support.postgres import PostgresServer

        server = PostgresServer()
    except BaseException as exc:  # pytest.skip raises a BaseException subclass
        print(f"PostgreSQL       skipped: {exc}")
        return
    try:
        # one database, several service processes, the clients spread over them
        run_backend("PostgreSQL", server.create_database(), args, processes=args.pg_processes)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
