"""Background batching writer between a tracker and a storage back-end.

The tracker hands records to :class:`AsyncWriter` on its own thread (node
write-through happens while the tracker holds its node lock), so every call
here must be quick and must never do I/O. One daemon thread drains the queue
in batches and talks to the storage.

Policy, in one place:

* **Queue bound.** At most ``queue_size`` records and ``queue_bytes`` bytes
  wait in memory (queued or in flight). A write that does not fit waits up to
  ``put_timeout`` seconds for room (without holding any lock the writer thread
  needs; not at all while the writer has made no progress for that long, so a
  hung service does not slow tracking down), then is dropped whole and counted
  under ``dropped["queue_full"]``. A single batch larger than the whole queue
  is accepted only into an empty queue, so one big hand-off never starves.
* **Exactly once.** Every batch gets an idempotency key when the thread takes
  it; retries send the same key, and a storage that declares
  ``supports_idempotency_keys`` stores a key's batch once however often it
  arrives. A failure after the request may have reached the storage (a
  time-out while waiting for the answer, a torn answer) is an *unknown
  outcome*: retried under the same key like any transient error, and counted
  under ``dropped["unknown"]`` only when the retries run out. A batch one of
  whose attempts had an unknown outcome stays unknown whatever the later
  attempts answer (a refused connection, a 4xx): it may be stored.
  :meth:`AsyncWriter.resend_unknown` queues such batches again under their
  first key (the latest ``queue_size`` records of them are kept for it).
* **Failures.** A storage error marked transient (connection errors, time-outs,
  HTTP 5xx, a locked database) is retried up to ``max_retries`` times with
  exponential back-off starting at ``retry_backoff`` seconds (capped at
  ``max_backoff``); then the batch is dropped under ``dropped["failed"]``. Any
  other error (HTTP 4xx, a malformed record) is not retried and the batch is
  dropped under ``dropped["rejected"]``.
* **Batches.** A batch holds records of one kind. Among the hand-offs at the
  queue's head the lowest-ranked kind goes first (sources, nodes, edges, row
  values: a record may name one of an earlier kind, never of a later one), so
  hand-offs that alternate kinds still fill batches; nothing moves past a call
  or a columnar batch.
* **Calls.** :meth:`AsyncWriter.call` queues one storage request that is not
  a record (a pipeline's completion or creation at a run boundary) behind the
  records queued before it, retried like a batch under one idempotency key.
  Calls are never dropped for room; they are counted in ``get_stats()["calls"]``.
* **Stop and exit.** :meth:`AsyncWriter.stop` drains what it can within
  ``stop_timeout`` seconds; whatever is still queued is dropped under
  ``dropped["shutdown"]``. At interpreter exit running writers are stopped
  with ``exit_timeout`` seconds in all, so a dead service can never hold the
  process for longer than that (the thread is a daemon besides).
* **Columnar batches.** :meth:`AsyncWriter.write_columnar` takes one object
  that stands for many records (a tracked operation over n rows) and is
  turned into records only on the writer thread, chunk by chunk. It counts
  its ``records`` in the account like any other hand-off, but takes only its
  ``weight`` from the record bound (the tracker's batches take 1) and its
  ``nbytes`` (what it keeps alive, result arrays included) from the byte bound,
  which is what bounds a tracker's queued operations. It is
  written whole, never merged with other work, in chunks of at most
  ``columnar_chunk_size`` stored records (one storage call each: a per-row
  hand-off of a million values must not become ten thousand requests of
  ``batch_size``), each chunk retried on its own; if stop's
  time runs out between chunks, the rest is dropped under
  ``dropped["shutdown"]``. A batch with ``columns(size)`` gives its row
  values as arrays per field, and a storage with ``store_row_value_columns``
  takes them so: no record object is made per row.
* **Fork.** In a child process the parent's thread does not exist; the child
  gets fresh locks, drops the inherited queue under ``dropped["fork"]`` (the
  parent still owns and writes those records) and restarts its thread if the
  writer was running.

The account ``accepted == written + sum(dropped.values()) + pending`` holds at
every moment :meth:`AsyncWriter.get_stats` can observe.
"""

from __future__ import annotations

import atexit
import http.client
import logging
import os
import threading
import time
import uuid
import weakref
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable

logger = logging.getLogger(__name__)

__all__ = [
    "WriterConfig",
    "AsyncWriter",
    "TransientStorageError",
    "OutcomeUnknownError",
    "PersistenceIncompleteError",
    "PipelineRef",
    "PipelineUnavailableError",
    "is_transient_error",
    "is_unknown_outcome",
]


class PersistenceIncompleteError(RuntimeError):
    """A strict tracker's run was not stored whole; the message says what was lost."""


class PipelineUnavailableError(ValueError):
    """Records name a pipeline whose creation has not succeeded (yet)."""


class PipelineRef:
    """The id of a pipeline being created by the writer at a run boundary.

    Records made before the creation is answered carry this reference; the
    writer sends them after the creation (the queue is in order), when
    ``int(ref)`` gives the id. If the creation failed, ``int(ref)`` raises
    :class:`PipelineUnavailableError` and those records are rejected.
    """

    __slots__ = ("id", "__weakref__")

    def __init__(self) -> None:
        self.id: int | None = None

    def __index__(self) -> int:
        if self.id is None:
            raise PipelineUnavailableError("the pipeline of this run has not been created")
        return self.id

    __int__ = __index__

    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"PipelineRef({'pending' if self.id is None else self.id})"


class TransientStorageError(Exception):
    """A storage failure worth retrying (service unavailable, time-out, lock)."""


class OutcomeUnknownError(TransientStorageError):
    """The request may or may not have been stored (no answer, or a torn one).

    Retrying is safe only under the same idempotency key.
    """


def is_unknown_outcome(exc: BaseException) -> bool:
    """Whether a failed request may nevertheless have been stored."""
    return isinstance(exc, (OutcomeUnknownError, http.client.HTTPException, TimeoutError))


def is_transient_error(exc: BaseException) -> bool:
    """Whether a storage error may go away on its own and deserves a retry."""
    if isinstance(exc, (TransientStorageError, ConnectionError, TimeoutError, http.client.HTTPException)):
        return True
    # sqlite3 reports a busy/locked database as OperationalError.
    if type(exc).__name__ == "OperationalError" and "locked" in str(exc).lower():
        return True
    return bool(getattr(exc, "transient", False))


@dataclass
class WriterConfig:
    """Tuning of an :class:`AsyncWriter`.

    ``batch_size`` records are written per storage call; a partial batch is
    written after ``flush_interval`` seconds; at most ``queue_size`` records
    wait in memory, and at most ``queue_bytes`` bytes (list records count
    ``record_bytes`` each, columnar batches their ``nbytes``). Columnar
    batches are written ``columnar_chunk_size`` records per storage call, or
    ``column_chunk_size`` rows when they go as arrays per field (such a call
    costs the service about as much as a record, so fewer, larger ones pay).
    """

    batch_size: int = 100
    flush_interval: float = 1.0
    queue_size: int = 10000
    queue_bytes: int = 64 * 1024 * 1024
    record_bytes: int = 256
    put_timeout: float = 1.0
    max_retries: int = 5
    retry_backoff: float = 0.1
    max_backoff: float = 5.0
    stop_timeout: float = 10.0
    exit_timeout: float = 5.0
    columnar_chunk_size: int = 5000
    column_chunk_size: int = 100000

    def __post_init__(self) -> None:
        for name in (
            "batch_size",
            "queue_size",
            "columnar_chunk_size",
            "column_chunk_size",
            "queue_bytes",
            "record_bytes",
        ):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        for name in ("flush_interval", "put_timeout", "retry_backoff", "max_backoff", "stop_timeout", "exit_timeout"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError(f"{name} must be a non-negative number, got {value!r}")
            setattr(self, name, float(value))
        if isinstance(self.max_retries, bool) or not isinstance(self.max_retries, int) or self.max_retries < 0:
            raise ValueError(f"max_retries must be a non-negative integer, got {self.max_retries!r}")


# Kinds of queued work, in the order a batch of mixed work is written: sources
# before the nodes that name them, nodes before the edges between them.
_SOURCE, _NODES, _EDGES, _VALUES = "sources", "nodes", "edges", "values"
_COLUMNAR = "columnar"
_CALL = "call"
_RESEND = "resend"  # a batch whose outcome was unknown, sent again under its own key
_KINDS = (_SOURCE, _NODES, _EDGES, _VALUES)
_RANK = {kind: rank for rank, kind in enumerate(_KINDS)}
# hand-offs looked at per batch: bounds the writer thread's work under the lock
_WINDOW = 1024


def _new_key() -> str:
    return uuid.uuid4().hex


class _Item:
    __slots__ = ("kind", "records", "count", "weight", "nbytes", "key")

    def __init__(
        self, kind: str, records: Any, count: int | None = None, weight: int | None = None, nbytes: int = 0
    ) -> None:
        self.kind = kind
        self.records = records
        # records in the account / room taken from the record and byte bounds
        self.count = len(records) if count is None else count
        self.weight = self.count if weight is None else weight
        self.nbytes = nbytes
        self.key: str | None = None


class _Call:
    """A storage request queued behind records: ``fn(idempotency_key)``."""

    __slots__ = ("label", "fn")

    def __init__(self, label: str, fn: Callable[[str], Any]) -> None:
        self.label = label
        self.fn = fn


class _Parts(list):
    """Consecutive column-wise chunks of one batch, written as one storage call."""


def _coalesced(chunks: Any, size: int) -> Any:
    """Joins consecutive chunks of ``columns(size)`` (arrays per field, or records that
    were buffered one by one) into parts of up to ``size`` rows: an operation whose
    rows alternate between the two would otherwise make one request per few rows."""
    parts, settled, rows = _Parts(), 0, 0
    for _kind, records, count in chunks:
        n = len(records["row_index"]) if isinstance(records, dict) else len(records)
        if parts and rows + n > size:
            yield _VALUES, parts, settled
            parts, settled, rows = _Parts(), 0, 0
        parts.append(records)
        settled += int(count)
        rows += n
    if parts:
        yield _VALUES, parts, settled


_live_writers: "weakref.WeakSet[AsyncWriter]" = weakref.WeakSet()


class AsyncWriter:
    """Writes tracker records to a storage on one background thread."""

    def __init__(self, storage: Any, config: WriterConfig | None = None) -> None:
        if config is None:
            config = WriterConfig()
        if not isinstance(config, WriterConfig):
            raise TypeError(f"config must be a WriterConfig, got {type(config).__name__}")
        self._storage = storage
        self._config = config
        self._init_runtime_state()
        self._accepted = 0
        self._written = 0
        self._dropped: dict[str, int] = {}
        self._calls = {"done": 0, "failed": 0, "dropped": 0}
        self._batches = 0
        self._retries = 0
        self._last_error: str | None = None
        self._running = False
        self._pid = os.getpid()
        self._exit_call: tuple[str, Callable[[str], Any]] | None = None
        _live_writers.add(self)

    def _init_runtime_state(self) -> None:
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._queue: deque[_Item] = deque()
        self._pending = 0  # records queued, not yet taken by the thread
        self._in_flight = 0  # records taken by the thread, not yet settled
        self._held = 0  # record room taken by queued and in-flight items
        self._held_bytes = 0  # byte room taken by queued and in-flight items
        self._calls_open = 0  # calls queued or running
        self._last_progress = time.monotonic()
        self._stopping = False
        self._flush_waiters = 0
        self._thread: threading.Thread | None = None
        # Batches counted "unknown", kept with their keys for resend_unknown();
        # at most queue_size records, the oldest let go first (they stay counted).
        self._unknown_held: deque[tuple[str, Any, int, str]] = deque()
        self._unknown_held_count = 0

    @property
    def _keyed(self) -> bool:
        return bool(getattr(self._storage, "supports_idempotency_keys", False))

    # -- lifecycle -----------------------------------------------------------

    def start(self) -> None:
        """Start the background thread (a second call does nothing)."""
        with self._lock:
            if self._running:
                return
            self._running = True
            self._stopping = False
            self._last_progress = time.monotonic()
            self._thread = threading.Thread(target=self._run, name="corvane-writer", daemon=True)
            self._thread.start()

    def stop(self, timeout: float | None = None) -> None:
        """Write what can be written within ``timeout`` seconds, then stop.

        Records still queued afterwards are dropped (``dropped["shutdown"]``).
        Calling it twice, or on a writer never started, is harmless.
        """
        if timeout is None:
            timeout = self._config.stop_timeout
        with self._lock:
            if not self._running:
                self._drop_queued_locked("shutdown")
                return
            self._stopping = True
            self._changed.notify_all()
            thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(max(0.0, float(timeout)))
        with self._lock:
            self._running = False
            self._drop_queued_locked("shutdown")
            self._changed.notify_all()

    @property
    def running(self) -> bool:
        return self._running

    # -- hand-off from the tracker (never does I/O) --------------------------

    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool) -> None:
        self._put(_SOURCE, [(pair_id, table, column, bool(is_protected))])

    def write_node(self, node: Any) -> None:
        self._put(_NODES, [node])

    def write_nodes(self, nodes: list[Any]) -> None:
        self._put(_NODES, list(nodes))

    def write_edges(self, edges: list[Any]) -> None:
        self._put(_EDGES, list(edges))

    def write_row_values(self, values: list[Any]) -> None:
        self._put(_VALUES, list(values))

    def write_columnar(self, batch: Any) -> None:
        """Queue a columnar batch: many records in one object, built lazily.

        ``batch.records`` (int) is the number of records it stands for in the
        account; ``batch.weight`` (int, at least 1) the room it takes from
        the record bound; ``batch.nbytes`` (optional) the bytes it keeps
        alive, taken from the byte bound; ``batch.kind`` names it in
        logs; ``batch.chunks(size)`` is called on
        the writer thread and yields ``(kind, records, count)`` tuples: a
        list of at most ``size`` records for ``store_nodes`` ("nodes"),
        ``store_edges`` ("edges") or ``store_row_values`` ("values"), and how
        many of the batch's ``records`` the chunk settles (more than the
        list's length when the batch left out records that storage would
        have collapsed anyway). The counts of all chunks add up to
        ``records``.
        """
        count = int(batch.records)
        if count <= 0:
            return
        weight = max(1, int(getattr(batch, "weight", count)))
        nbytes = max(0, int(getattr(batch, "nbytes", 0)))
        self._enqueue(_Item(_COLUMNAR, batch, count, weight, nbytes), str(getattr(batch, "kind", "columnar")))

    def call(self, label: str, fn: Callable[[str], Any]) -> bool:
        """Queue ``fn(idempotency_key)``, a storage request behind the records queued so far.

        Transient failures are retried with the same key; the outcome is only
        logged and counted. Returns False (and counts it dropped) when the
        writer is not running.
        """
        with self._lock:
            if not self._running or self._stopping:
                self._calls["dropped"] += 1
                logger.warning("Writer not running: %s not sent", label)
                return False
            self._queue.append(_Item(_CALL, _Call(label, fn), 0, 0))
            self._calls_open += 1
            self._changed.notify_all()
        return True

    def set_exit_call(self, label: str, fn: Callable[[str], Any] | None) -> None:
        """A call queued when the interpreter exits, before the exit drain (None: none).

        The tracker completes its pipeline this way, so that a script that
        never leaves a ``with`` block still closes its run within the exit bound.
        """
        self._exit_call = None if fn is None else (label, fn)

    def resend_unknown(self) -> int:
        """Queue again the batches counted ``dropped["unknown"]``, each under the
        idempotency key of its first attempt; return the records queued.

        Such a batch may already be stored: under its own key a storage that
        declares ``supports_idempotency_keys`` stores it at most once, so the
        re-send fills the gap without duplicating. Its records move from
        ``dropped["unknown"]`` back to ``pending`` and are then written or
        dropped again like any batch. Only batches sent to such a storage are
        kept (at most ``queue_size`` records, the latest ones); a stopped
        writer queues nothing.
        """
        with self._lock:
            if not self._running or self._stopping:
                return 0
            queued = 0
            while self._unknown_held:
                kind, records, count, key = self._unknown_held.popleft()
                self._unknown_held_count -= count
                item = _Item(_RESEND, (kind, records), count=count, nbytes=count * self._config.record_bytes)
                item.key = key
                self._dropped["unknown"] -= count
                if not self._dropped["unknown"]:
                    del self._dropped["unknown"]
                self._queue.append(item)
                self._pending += count
                self._held += item.weight
                self._held_bytes += item.nbytes
                queued += count
            if queued:
                self._changed.notify_all()
            return queued

    def _put(self, kind: str, records: list[Any]) -> None:
        if not records:
            return
        self._enqueue(_Item(kind, records, nbytes=len(records) * self._config.record_bytes), kind)

    def _enqueue(self, item: _Item, label: str) -> None:
        count = item.count
        deadline = time.monotonic() + self._config.put_timeout
        with self._lock:
            self._accepted += count
            while not self._fits_locked(item):
                now = time.monotonic()
                remaining = deadline - now
                stalled = now - self._last_progress > self._config.put_timeout
                if remaining <= 0 or stalled or not self._running or self._stopping:
                    self._count_drop_locked("queue_full", count)
                    logger.warning("Writer queue full: dropped %d %s record(s)", count, label)
                    return
                self._changed.wait(remaining)
            self._queue.append(item)
            self._pending += count
            self._held += item.weight
            self._held_bytes += item.nbytes
            if self._pending >= self._config.batch_size or item.kind == _COLUMNAR:
                self._changed.notify_all()

    def _fits_locked(self, item: _Item) -> bool:
        if self._held == 0 and self._held_bytes == 0:
            return True
        return (
            self._held + item.weight <= self._config.queue_size
            and self._held_bytes + item.nbytes <= self._config.queue_bytes
        )

    # -- waiting and statistics ----------------------------------------------

    def flush(self, timeout: float = 30.0) -> bool:
        """Wait until everything queued so far is written or dropped.

        Returns True when the queue drained within ``timeout`` seconds.
        """
        deadline = time.monotonic() + max(0.0, float(timeout))
        with self._lock:
            if not self._running:
                return self._pending == 0 and self._in_flight == 0 and self._calls_open == 0
            self._flush_waiters += 1
            try:
                self._changed.notify_all()
                while self._pending or self._in_flight or self._calls_open:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0 or not self._running:
                        return False
                    self._changed.wait(remaining)
                return True
            finally:
                self._flush_waiters -= 1

    def get_stats(self) -> dict[str, Any]:
        """A consistent snapshot of the writer's account."""
        with self._lock:
            dropped = dict(self._dropped)
            return {
                "running": self._running,
                "accepted": self._accepted,
                "written": self._written,
                "pending": self._pending + self._in_flight,
                "dropped": dropped,
                "dropped_total": sum(dropped.values()),
                "batches": self._batches,
                "retries": self._retries,
                "calls": dict(self._calls),
                "unknown_held": self._unknown_held_count,
                "queued_records": self._held,
                "queued_bytes": self._held_bytes,
                "last_error": self._last_error,
            }

    # -- the background thread -----------------------------------------------

    def _run(self) -> None:
        interval = self._config.flush_interval
        batch_size = self._config.batch_size
        with self._lock:
            oldest_wait_started = time.monotonic()
        while True:
            with self._lock:
                while True:
                    if self._stopping or self._flush_waiters or self._calls_open or self._pending >= batch_size:
                        break
                    if self._pending:
                        remaining = oldest_wait_started + interval - time.monotonic()
                        if remaining <= 0:
                            break
                    else:
                        oldest_wait_started = time.monotonic()
                        remaining = interval
                    self._changed.wait(remaining)
                if self._stopping and not self._queue:
                    return
                batch = self._take_batch_locked()
                oldest_wait_started = time.monotonic()
            if batch is not None:
                self._write(batch)

    def _take_batch_locked(self) -> _Item | None:
        """Takes up to batch_size records of one kind from the queue's head.

        The per-row protocol hands over a node, then its edges, then the next
        node, ...: taking only the run of one kind at the head would send a
        request per two or three records. So the records of the lowest-ranked
        kind (sources, nodes, edges, values) among the hand-offs at the head
        are taken together. They only ever move ahead of higher-ranked ones,
        which may name them but are never named by them, and never past a
        call or a columnar batch.
        """
        if not self._queue:
            return None
        head = self._queue[0]
        limit = self._config.batch_size
        if head.kind in (_COLUMNAR, _CALL, _RESEND):
            taken = self._queue.popleft()
        else:
            taken = self._take_records_locked(limit)
        # one key per batch, kept across its retries (a re-sent batch keeps its first one)
        if taken.kind != _RESEND:
            taken.key = _new_key()
        self._pending -= taken.count
        self._in_flight += taken.count
        return taken

    def _hand_offs_locked(self) -> Any:
        """(position, hand-off) of the record hand-offs at the queue's head:
        at most _WINDOW of them, none past a call or a columnar batch."""
        for position, item in enumerate(self._queue):
            if position == _WINDOW or item.kind not in _RANK:
                return
            yield position, item

    def _take_records_locked(self, limit: int) -> _Item:
        kind = _KINDS[min(_RANK[item.kind] for _, item in self._hand_offs_locked())]
        chosen: list[int] = []
        rows = 0
        for position, item in self._hand_offs_locked():
            if item.kind != kind:
                continue
            if not chosen and len(item.records) > limit:
                # Too big for one batch: its first records go, the rest stays
                # where it is (only higher-ranked hand-offs are before it).
                share = item.nbytes * limit // max(1, len(item.records))
                taken = _Item(kind, item.records[:limit], weight=limit, nbytes=share)
                item.records = item.records[limit:]
                item.count -= limit
                item.weight -= limit
                item.nbytes -= share
                return taken
            if rows + len(item.records) > limit:
                break  # and the later ones of its kind wait behind it
            chosen.append(position)
            rows += len(item.records)
        # Only the queue's front up to the last chosen hand-off is rearranged.
        front = [self._queue.popleft() for _ in range(chosen[-1] + 1)]
        picked = set(chosen)
        taken = front[chosen[0]]
        for position in chosen[1:]:
            item = front[position]
            taken.records.extend(item.records)
            taken.count += item.count
            taken.weight += item.weight
            taken.nbytes += item.nbytes
        self._queue.extendleft(reversed([item for position, item in enumerate(front) if position not in picked]))
        return taken

    def _write(self, item: _Item) -> None:
        try:
            if item.kind == _COLUMNAR:
                self._write_columnar(item)
            elif item.kind == _CALL:
                self._write_call(item)
            elif item.kind == _RESEND:
                kind, records = item.records
                self._write_records(kind, records, item.count, item.key, stored_maybe=True)
            else:
                self._write_records(item.kind, item.records, item.count, item.key)
        finally:
            with self._lock:
                self._held -= item.weight
                self._held_bytes -= item.nbytes
                self._last_progress = time.monotonic()
                self._changed.notify_all()

    def _write_call(self, item: _Item) -> None:
        call: _Call = item.records
        outcome = self._attempt(lambda: call.fn(item.key or _new_key()))
        with self._lock:
            self._calls_open -= 1
            if outcome is None:
                self._calls["done"] += 1
            else:
                self._calls["failed"] += 1
                self._last_error = outcome[1]
            self._changed.notify_all()
        if outcome is not None:
            logger.warning("Writer could not send %s: %s", call.label, outcome[1])

    def _write_columnar(self, item: _Item) -> None:
        left = item.count
        label = str(getattr(item.records, "kind", "columnar"))
        size = self._config.columnar_chunk_size
        rows = self._config.column_chunk_size
        # A batch that can give its rows as arrays per field goes to a storage
        # that takes them so, with no record object made per row.
        as_columns = getattr(item.records, "columns", None)
        if as_columns is None or getattr(self._storage, "store_row_value_columns", None) is None:
            as_columns = None
        try:
            for number, (kind, records, count) in enumerate(
                _coalesced(as_columns(rows), rows) if as_columns is not None else item.records.chunks(size)
            ):
                if not self._running:
                    break  # stop's time ran out: the rest is dropped below
                count = min(int(count), left)
                left -= count
                self._write_records(kind, records, count, f"{item.key}-{number}")
        except Exception as exc:  # a batch that cannot be materialised is rejected, not raised
            message = f"{type(exc).__name__}: {exc}"
            logger.warning("Writer dropped %d %s record(s) (%s): %s", left, label, "rejected", message)
            with self._lock:
                self._last_error = message
                self._in_flight -= left
                self._count_drop_locked("rejected", left)
            return
        if left:
            reason = "shutdown" if not self._running else "rejected"
            logger.warning("Writer dropped %d unwritten %s record(s) (%s)", left, label, reason)
            with self._lock:
                self._in_flight -= left
                self._count_drop_locked(reason, left)

    def _attempt(self, send: Callable[[], Any]) -> tuple[str, str] | None:
        """Runs ``send`` with the retry policy; None on success, else (reason, message)."""
        attempt = 0
        delay = self._config.retry_backoff
        # Once an attempt may have been stored, the batch stays "unknown" whatever
        # later attempts say: counting it "failed" would claim it is not stored.
        unknown = False
        while True:
            try:
                send()
            except Exception as exc:  # storage errors of any kind are accounted, never raised
                transient = is_transient_error(exc)
                unknown = unknown or is_unknown_outcome(exc)
                message = f"{type(exc).__name__}: {exc}"
                if transient and attempt < self._config.max_retries and not self._stopping:
                    attempt += 1
                    with self._lock:
                        self._retries += 1
                        self._last_error = message
                    time.sleep(delay)
                    delay = min(delay * 2, self._config.max_backoff)
                    continue
                if unknown:
                    return "unknown", message
                return ("failed" if transient else "rejected"), message
            return None

    def _write_records(
        self, kind: str, records: list[Any], count: int, key: str | None, stored_maybe: bool = False
    ) -> None:
        outcome = self._attempt(lambda: self._send(kind, records, key))
        if outcome is not None and stored_maybe:
            # an earlier attempt may have stored it: never "failed" nor "rejected"
            outcome = ("unknown", outcome[1])
        with self._lock:
            self._in_flight -= count
            self._last_progress = time.monotonic()
            if outcome is None:
                self._written += count
                self._batches += 1
            else:
                reason, message = outcome
                self._last_error = message
                self._count_drop_locked(reason, count)
                if reason == "unknown" and key is not None and self._keyed:
                    self._hold_unknown_locked(kind, records, count, key)
            self._changed.notify_all()
        if outcome is not None:
            logger.warning("Writer dropped %d %s record(s) (%s): %s", count, kind, outcome[0], outcome[1])

    def _send(self, kind: str, records: list[Any], key: str | None) -> None:
        storage = self._storage
        if not records:
            return
        extra = {"idempotency_key": key} if key is not None and self._keyed else {}
        if kind == _NODES:
            storage.store_nodes(records, **extra)
        elif kind == _EDGES:
            storage.store_edges(records, **extra)
        elif kind == _VALUES and isinstance(records, _Parts):
            storage.store_row_value_columns(records, **extra)
        elif kind == _VALUES:
            storage.store_row_values(records, **extra)
        else:
            register_many: Callable[..., Any] | None = getattr(storage, "register_sources", None)
            if register_many is not None:
                register_many(records, **extra)
            else:
                for pair_id, table, column, is_protected in records:
                    storage.register_source(pair_id, table, column, is_protected=is_protected)

    # -- bookkeeping ---------------------------------------------------------

    def _hold_unknown_locked(self, kind: str, records: Any, count: int, key: str) -> None:
        self._unknown_held.append((kind, records, count, key))
        self._unknown_held_count += count
        while self._unknown_held_count > self._config.queue_size and len(self._unknown_held) > 1:
            self._unknown_held_count -= self._unknown_held.popleft()[2]

    def _count_drop_locked(self, reason: str, count: int) -> None:
        self._dropped[reason] = self._dropped.get(reason, 0) + count

    def _drop_queued_locked(self, reason: str) -> None:
        # a re-sent batch may be stored from its first attempt: it stays "unknown"
        maybe_stored = sum(item.count for item in self._queue if item.kind == _RESEND)
        if maybe_stored:
            self._count_drop_locked("unknown", maybe_stored)
        if self._pending - maybe_stored:
            self._count_drop_locked(reason, self._pending - maybe_stored)
            logger.warning("Writer dropped %d unwritten record(s) (%s)", self._pending - maybe_stored, reason)
        for item in self._queue:
            self._held -= item.weight
            self._held_bytes -= item.nbytes
            if item.kind == _CALL:
                self._calls_open -= 1
                self._calls["dropped"] += 1
                logger.warning("Writer stopped before sending %s", item.records.label)
        self._queue.clear()
        self._pending = 0

    def _after_fork_in_child(self) -> None:
        # The parent's thread and lock holders do not exist here; the parent
        # keeps writing what it had queued, so the child's copy is let go.
        was_running = self._running
        lost = self._pending + self._in_flight
        self._init_runtime_state()
        if lost:
            self._count_drop_locked("fork", lost)
        self._running = False
        self._pid = os.getpid()
        if was_running:
            self.start()

    def __repr__(self) -> str:
        return (
            f"<AsyncWriter running={self._running} pending={self._pending + self._in_flight} written={self._written}>"
        )


def _reset_after_fork() -> None:
    for writer in list(_live_writers):
        writer._after_fork_in_child()


def _stop_all_at_exit() -> None:
    writers = [w for w in list(_live_writers) if w.running]
    if not writers:
        return
    budget = max(w._config.exit_timeout for w in writers)
    deadline = time.monotonic() + budget
    for writer in writers:
        if writer._exit_call is not None:
            writer.call(*writer._exit_call)
    for writer in writers:
        writer.stop(timeout=max(0.0, deadline - time.monotonic()))


atexit.register(_stop_all_at_exit)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)
