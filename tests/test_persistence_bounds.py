"""Bounds that hold whatever the service does, each measured in a fresh interpreter.

Exit time under a hung, black-holed or dead service (with and without a
``with`` block), a fork while other threads are inside tracked operations,
and the memory of a persisting tracker whose service hangs.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from support.child import CORVANE_ROOT


def run_child(code: str, timeout: float = 120) -> tuple[subprocess.CompletedProcess, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (CORVANE_ROOT, env.get("PYTHONPATH")) if p)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=env
    )
    return done, time.monotonic()


def marks(stdout: str) -> dict[str, float]:
    """Lines "mark NAME MONOTONIC" printed by the child (one clock for all processes)."""
    found = {}
    for line in stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "mark":
            found[parts[1]] = float(parts[2])
    return found


TRACKED_RUN = """
    import time
    import numpy as np, pandas as pd
    from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
    def mark(name):
        print("mark", name, time.monotonic(), flush=True)
    mark("start")
    tracker = DAGTracker(api_key={key!r}, service_url={url!r})
    mark("constructed")
    print("persisting", tracker._writer is not None, flush=True)
    if tracker._writer is not None:
        tracker._writer._config.stop_timeout = 1.0
        tracker._writer._config.exit_timeout = 1.0
    tracker.exit_flush_timeout = 1.0
    def work():
        tdf = wrap_dataframe_dag(pd.DataFrame({{"a": np.arange(20000.0)}}), tracker, "t")
        tdf["a"] + tdf["a"]
    if {use_with}:
        with tracker:
            work()
            mark("leaving")
        mark("left")
    else:
        work()
        mark("leaving")
"""


@pytest.fixture
def black_hole():
    """A port that accepts connections at TCP level and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    sock.close()


@pytest.fixture
def dead_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


@pytest.mark.parametrize("use_with", [True, False], ids=["with", "no-with"])
@pytest.mark.parametrize("service", ["hung", "black-holed", "dead"])
def test_exit_time_is_bounded_whatever_the_service_does(reference_service, black_hole, dead_port, service, use_with):
    svc = reference_service
    url = {"hung": svc.base_url, "black-holed": black_hole, "dead": dead_port}[service]
    if service == "hung":
        # healthy while the tracker starts; every later write and status change hangs
        for method, path in (
            ("POST", "/v1/storage/*"),
            ("PATCH", "/v1/pipelines/*"),
            ("POST", "/v1/dashboard/sync"),
            ("GET", "/v1/storage/*"),
            ("POST", "/v1/pipelines"),
        ):
            svc.inject_fault(method, path, delay=60, times=None)
        svc.inject_fault("POST", "/v1/pipelines", times=1)  # the tracker's first one passes
        svc._faults.insert(0, svc._faults.pop())
    done, ended = run_child(TRACKED_RUN.format(key=svc.api_key, url=url, use_with=use_with))
    assert done.returncode == 0, done.stderr  # leaving `with` never raises for the service
    m = marks(done.stdout)
    assert ("persisting True" in done.stdout) == (service == "hung")
    # the health check is bounded (3 s) and moves on, visibly, in memory-only mode
    assert m["constructed"] - m["start"] < 3 + 4
    if service != "hung":
        assert "Continuing in memory-only mode" in done.stderr
    if use_with:
        # flush (exit_flush_timeout 1 s) + the writer's stop (stop_timeout 1 s), generous margin
        assert m["left"] - m["leaving"] < 2 + 6
    # the writer's exit_timeout (1 s) plus interpreter teardown, generous margin
    assert ended - m["leaving"] < 1 + 8 + (8 if use_with else 0)


def test_strict_mode_says_what_was_lost(reference_service):
    svc = reference_service
    svc.inject_fault("POST", "/v1/storage/*", status=400, times=None)
    done, _ = run_child(f"""
        import pandas as pd
        from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
        from corvane.utilities.persistence import PersistenceIncompleteError
        tracker = DAGTracker(api_key={svc.api_key!r}, service_url={svc.base_url!r})
        tracker.strict_persistence = True
        try:
            with tracker:
                wrap_dataframe_dag(pd.DataFrame({{"a": [1.0, 2.0]}}), tracker, "t")
        except PersistenceIncompleteError as exc:
            print("lost:", exc)
    """)
    assert done.returncode == 0, done.stderr
    assert "lost: run not fully persisted" in done.stdout and "rejected" in done.stdout
    assert svc.api_key not in done.stdout + done.stderr


@pytest.mark.parametrize("attempt", range(3))
def test_threads_making_first_use_at_once_do_not_deadlock(attempt):
    # The first wrap and filter of a process import and build what the tracked
    # classes keep for the process; with the GIL handed over as often as it
    # goes, eight threads doing that at once once deadlocked (a thread waiting
    # for a C++ initialisation guard while holding the GIL its maker needed).
    done, _ = run_child(
        """
        import sys, threading
        import numpy as np, pandas as pd
        from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
        sys.setswitchinterval(1e-6)
        tracker = DAGTracker()
        df = pd.DataFrame({"a": np.arange(200.0), "g": np.arange(200) % 2})
        gate = threading.Barrier(8)
        def first_use():
            gate.wait()
            f = wrap_dataframe_dag(df, tracker, "t", protected=["g"])
            f[f["a"] > 10]
        threads = [threading.Thread(target=first_use) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("all done")
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert "all done" in done.stdout


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("persisting", [False, True], ids=["memory-only", "persisting"])
def test_fork_while_other_threads_track(reference_service, persisting):
    svc = reference_service
    key = svc.api_key if persisting else None
    done, _ = run_child(
        f"""
        import os, threading, time
        import numpy as np, pandas as pd
        from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
        tracker = DAGTracker(api_key={key!r}, service_url={svc.base_url!r})
        df = pd.DataFrame({{"a": np.arange(20000.0), "b": np.arange(20000.0) % 7,
                            "g": np.arange(20000) % 2}})
        stop = threading.Event()
        def busy():
            while not stop.is_set():
                f = wrap_dataframe_dag(df, tracker, "t", protected=["g"])
                (f["a"] + f["b"]) * f["g"]
        threads = [threading.Thread(target=busy) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        ok = 0
        for attempt in range(8):
            pid = os.fork()
            if pid == 0:
                f = wrap_dataframe_dag(df.head(50), tracker, "child")
                r = f["a"] + f["b"]
                assert len(tracker.get_dag(int(r._node_ids[0])).nodes) == 3
                if tracker._writer is not None:  # the child's own writer
                    assert tracker._writer.running and tracker._writer.flush(timeout=20)
                os._exit(0)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                got, status = os.waitpid(pid, os.WNOHANG)
                if got:
                    ok += os.waitstatus_to_exitcode(status) == 0
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        stop.set()
        for t in threads:
            t.join()
        print("children ok", ok, flush=True)
    """,
        timeout=400,
    )
    assert done.returncode == 0, done.stderr
    assert "children ok 8" in done.stdout


def test_queue_memory_stays_flat_with_a_hung_service(reference_service):
    svc = reference_service
    svc.inject_fault("POST", "/v1/storage/*", delay=60, times=None)
    done, _ = run_child(
        f"""
        import numpy as np, pandas as pd
        from corvane.utilities.orvex32_dag import DAGTracker, wrap_dataframe_dag
        def rss_mib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        import os
        tracker = DAGTracker(api_key={svc.api_key!r}, service_url={svc.base_url!r})
        tracker._writer._config.put_timeout = 0.05
        tracker._writer._config.stop_timeout = 0.5
        tracker._writer._config.exit_timeout = 0.5
        n = 1_000_000
        tdf = wrap_dataframe_dag(pd.DataFrame({{"a": np.arange(float(n)), "b": np.ones(n)}}), tracker, "t")
        sizes = []
        for i in range(16):
            tdf["a"] + tdf["b"]
            sizes.append(rss_mib())
        stats = tracker.get_persistence_stats()
        print("rss", sizes[7], sizes[-1], flush=True)
        print("queued", stats["queued_records"], stats["queued_bytes"], flush=True)
        print("dropped", stats["dropped"].get("queue_full", 0), flush=True)
    """,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    early, late = float(words[1]), float(words[2])
    queued_records, queued_bytes, dropped = int(words[4]), int(words[5]), int(words[7])
    # eight more 1M-row operations once the queue's 64 MiB are taken: without
    # a bound each kept its result arrays (12 MiB) and more
    assert late - early < 30
    assert queued_records <= 10_000 and queued_bytes <= 64 * 2**20
    assert dropped >= 8 * 1_000_000  # the row values of the later operations
