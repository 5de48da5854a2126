"""Both HTTP clients of the service end an exchange at its deadline, however slowly the answer's head comes."""

from __future__ import annotations

import socket
import threading
import time

import pytest

from corvane import wrapper
from corvane.utilities.persistence import HostedStorage
from corvane.utilities.persistence.writer import OutcomeUnknownError, TransientStorageError

HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


class TricklingServer:
    """A loopback server that answers every connection with its head a byte every ``pause`` seconds."""

    def __init__(self, pause):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.pause = pause
        self.threads[0].start()

    def _accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._trickle, args=(conn,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _trickle(self, conn):
        with conn:
            conn.recv(65536)
            for byte in HEAD:
                if self.done.wait(self.pause):
                    return
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    return

    def stop(self):
        self.done.set()
        self.sock.close()
        for thread in self.threads:
            thread.join(timeout=10)


@pytest.fixture
def trickling():
    server = TricklingServer(pause=0.5)  # a byte more often than any socket time-out below
    yield server
    server.stop()


@pytest.mark.parametrize("send", ["post", "patch"])
def test_the_upload_client_ends_a_trickled_head_at_the_deadline(trickling, send):
    call = wrapper._post_json if send == "post" else wrapper._patch_json
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="within the 2 s time-out"):
        call(trickling.url + "/v1/x", "k", {}, 2)
    assert time.monotonic() - start < 3.5


@pytest.mark.parametrize("call", ["get_pipeline", "create_pipeline"])
def test_hosted_storage_ends_a_trickled_head_at_the_deadline(trickling, call):
    storage = HostedStorage(trickling.url, "k", timeout=2.0)
    start = time.monotonic()
    with pytest.raises((OutcomeUnknownError, TransientStorageError)):
        storage.get_pipeline(1) if call == "get_pipeline" else storage.create_pipeline("run")
    assert time.monotonic() - start < 3.5
    storage.disconnect()


def test_an_answer_within_the_deadline_is_untouched(reference_service):
    """The watch ends with the exchange: a kept-alive connection still serves the next request."""
    svc = reference_service
    storage = HostedStorage(svc.base_url, svc.api_key, timeout=1.0)
    pid = storage.create_pipeline("run")
    time.sleep(1.5)  # past the first request's deadline: its watch must not shut the kept connection
    assert storage.get_pipeline(pid)["pipeline_name"] == "run"
    assert wrapper._post_json(svc.base_url + "/v1/pipelines", svc.api_key, {"pipeline_name": "b"}, 1)
    storage.disconnect()
