"""One overall deadline for an HTTP exchange, the answer's head included.

A socket time-out bounds each read, not the exchange: a service that sends
its status line and headers a byte every two seconds never trips a five
second time-out. Both HTTP clients of the service (``HostedStorage`` and the
upload client's ``_post_json``/``_patch_json``) therefore run each exchange
under :func:`within`: when the deadline passes, the sockets the exchange
opened are shut down, which ends any read blocked on them at once, and the
exchange fails as timed out.

``HostedStorage`` hands its socket over (``watch.add``). The upload client
opens its connection through the standard URL opener (so the user's proxies
and openers apply), which never shows its socket; ``within(...,
capture=True)`` picks up the sockets this thread connects meanwhile from the
interpreter's ``socket.connect`` audit event. The audit hook is installed on
first use and does nothing outside such an exchange.

One watchdog thread serves every exchange of the process (started again in
a forked child).
"""

from __future__ import annotations

import contextlib
import heapq
import itertools
import os
import socket
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

__all__ = ["Watch", "within"]


class Watch:
    """The sockets of one exchange and whether its deadline has passed."""

    __slots__ = ("at", "fired", "_sockets", "_lock", "done")

    def __init__(self, at: float) -> None:
        self.at = at
        self.fired = False
        self.done = False
        self._sockets: list[Any] = []
        self._lock = threading.Lock()

    def add(self, sock: Any) -> None:
        with self._lock:
            if not self.fired:
                self._sockets.append(sock)
                return
        _shut(sock)  # the deadline passed before the socket was even handed over

    def expire(self) -> None:
        with self._lock:
            if self.done or self.fired:
                return
            self.fired = True
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            _shut(sock)

    def finish(self) -> None:
        with self._lock:
            self.done = True
            self._sockets = []


def _shut(sock: Any) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):  # already closed, or not connected yet
        pass


class _Watchdog:
    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._heap: list[tuple[float, int, Watch]] = []
        self._order = itertools.count()
        self._pid = -1

    def add(self, watch: Watch) -> None:
        with self._cond:
            if self._pid != os.getpid():  # first use, or a forked child: the thread is not there
                self._pid = os.getpid()
                self._heap = []
                threading.Thread(target=self._run, name="corvane-http-deadline", daemon=True).start()
            heapq.heappush(self._heap, (watch.at, next(self._order), watch))
            self._cond.notify()

    def _run(self) -> None:
        pid = os.getpid()
        while True:
            with self._cond:
                if self._pid != pid:
                    return
                while self._heap and self._heap[0][2].done:
                    heapq.heappop(self._heap)
                if not self._heap:
                    self._cond.wait()
                    continue
                at, _, watch = self._heap[0]
                left = at - time.monotonic()
                if left > 0:
                    self._cond.wait(left)
                    continue
                heapq.heappop(self._heap)
            watch.expire()

    def after_fork(self) -> None:
        # the parent's watchdog thread is not in the child, and may have held the lock at the fork
        self._cond = threading.Condition()
        self._heap = []
        self._pid = -1


_WATCHDOG = _Watchdog()
os.register_at_fork(after_in_child=_WATCHDOG.after_fork)
_capturing = threading.local()
_hook_lock = threading.Lock()
_hook_installed = False


def _audit(event: str, args: tuple[Any, ...]) -> None:
    if event == "socket.connect":
        watch = getattr(_capturing, "watch", None)
        if watch is not None:
            watch.add(args[0])


def _install_hook() -> None:
    global _hook_installed
    with _hook_lock:
        if not _hook_installed:
            sys.addaudithook(_audit)
            _hook_installed = True


@contextlib.contextmanager
def within(at: float, *, capture: bool = False) -> Iterator[Watch]:
    """Runs an exchange that must end by ``time.monotonic()`` value ``at``.

    Sockets given to ``watch.add`` (and, with ``capture``, those this thread
    connects meanwhile) are shut down when ``at`` passes; ``watch.fired``
    then tells the caller that its failure was the deadline's.
    """
    watch = Watch(at)
    previous = None
    if capture:
        _install_hook()
        previous = getattr(_capturing, "watch", None)
        _capturing.watch = watch
    _WATCHDOG.add(watch)
    try:
        yield watch
    finally:
        watch.finish()
        if capture:
            _capturing.watch = previous


def open_within(opener: Any, request: Any, timeout: Any, at: float, url: str) -> Any:
    """``opener(request, timeout=timeout)`` (the standard URL opener) ended by ``at``,
    its answer's head included. TimeoutError when the deadline ended it."""
    with within(at, capture=True) as watch:
        try:
            return opener(request, timeout=timeout)
        except Exception as exc:
            if watch.fired:
                raise TimeoutError(f"no whole answer from {url} within the {timeout} s time-out") from exc
            raise
