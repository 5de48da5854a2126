"""A loopback HTTP server answering from a script, for the upload client's tests and benchmark."""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ScriptedServer:
    """A loopback HTTP server answering from a script of (status, body bytes).

    Records every request (method, path, headers, raw body; ``record=False``:
    none, for a benchmark's many requests) and answers ``default`` once the
    script is spent. The reference service always answers well-formed
    objects; the upload client's tests need exact bytes (null, arrays, broken
    UTF-8, an echo of the request headers).
    """

    def __init__(self, default: tuple[int, bytes] = (200, b"{}"), *, record: bool = True) -> None:
        self.requests: list[dict] = []
        self.answers: list[tuple[int, bytes]] = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if record:
                    owner.requests.append(
                        {"method": self.command, "path": self.path, "headers": dict(self.headers), "body": body}
                    )
                status, payload = owner.answers.pop(0) if owner.answers else default
                if payload == b"<echo-authorization>":
                    payload = ("denied for " + self.headers.get("Authorization", "")).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_POST = do_PATCH = _answer

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
