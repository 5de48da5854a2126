"""Where a child interpreter finds corvane: the same place this process found it.

Tests that run code in a fresh interpreter (to hide an optional package, or to
watch a process exit) put this directory first on the child's PYTHONPATH, so
the child imports the same build as the test run: the source tree after an
in-place developer build, the installed package in CI.
"""

from pathlib import Path

import corvane

CORVANE_ROOT = str(Path(corvane.__file__).resolve().parent.parent)


def child_env(**extra: str) -> dict[str, str]:
    """The environment of a child interpreter that imports this run's corvane first."""
    import os

    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (CORVANE_ROOT, env.get("PYTHONPATH")) if p)
    return env


def run_isolated(code: str, hide: tuple[str, ...] = ()) -> str:
    """Runs `code` in a fresh interpreter with the named packages hidden; its output."""
    import subprocess
    import sys
    import textwrap

    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in hide)
    done = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={"PYTHONPATH": CORVANE_ROOT, "PATH": "/usr/bin:/bin"},
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def service_command(db: object, *args: str) -> list[str]:
    """The command line of a reference service on ``db`` at a free port, ``args`` after."""
    import sys

    return [sys.executable, "-m", "corvane.service", "--db", str(db), "--port", "0", *args]


def post_json(
    host: str, port: int, api_key: str, path: str, body: object, idempotency_key: str | None = None
) -> tuple[int, bytes]:
    """(status, raw answer) of one POST of ``body`` as JSON to a service on its own connection."""
    import http.client
    import json

    conn = http.client.HTTPConnection(host, port, timeout=60)
    headers = {"Authorization": "Bearer " + api_key, "Content-Type": "application/json"}
    if idempotency_key:
        headers["Idempotency-Key"] = idempotency_key
    try:
        conn.request("POST", path, json.dumps(body), headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def new_key() -> str:
    """A fresh API key, as ``python -m corvane.service --new-key`` prints one."""
    import subprocess
    import sys

    made = subprocess.run(
        [sys.executable, "-m", "corvane.service", "--new-key"],
        capture_output=True,
        text=True,
        timeout=60,
        env=child_env(),
    )
    return made.stdout.strip()
