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
