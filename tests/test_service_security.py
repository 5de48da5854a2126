"""The service's public door: sign-in bodies bounded in size and time, sign-in throttled,
sign-out honoured by every process on the database and after a restart."""

import http.client
import re
import socket
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from corvane.service.server import SIGNIN_BODY_SECONDS, SIGNIN_FAILURES, SIGNIN_MAX_BYTES
from support.child import child_env, service_command, new_key
from support.service import ReferenceService


def _request(base_url, method, path, body=None, headers=None):
    """(status, headers, text) of one request, redirects not followed."""
    parts = urllib.parse.urlsplit(base_url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.headers, answer.read().decode("utf-8", "replace")
    finally:
        conn.close()


def _sign_in(base_url, key):
    form = urllib.parse.urlencode({"api_key": key})
    return _request(base_url, "POST", "/signin", form, {"Content-Type": "application/x-www-form-urlencoded"})


def _page(base_url, cookie):
    return _request(base_url, "GET", "/", headers={"Cookie": cookie, "Accept": "text/html"})


@pytest.fixture
def service_process(tmp_path):
    """The service as its own process (its memory is measured), with a strong key."""
    key_file = tmp_path / "key"
    key = new_key()
    key_file.write_text(key + "\n")
    proc = subprocess.Popen(
        service_command(str(tmp_path / "s.db"), "--api-key-file", str(key_file), "--quiet"),
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=child_env(),
    )
    try:
        url = proc.stdout.readline().rsplit(" ", 1)[1].strip()
        yield proc, url, key
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        proc.stdout.close()


def _rss_mb(pid):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1)) / 1024


def _held_signins(url, count, length, sent):
    parts = urllib.parse.urlsplit(url)
    socks = []
    for _ in range(count):
        sock = socket.create_connection((parts.hostname, parts.port), timeout=SIGNIN_BODY_SECONDS + 5)
        socks.append(sock)
        try:
            sock.sendall(
                f"POST /signin HTTP/1.1\r\nHost: {parts.netloc}\r\nContent-Type: application/x-www-form-urlencoded"
                f"\r\nContent-Length: {length}\r\n\r\n".encode()
                + b"a" * sent
            )
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused from its headers before our body was all sent: its answer is still there to read
    return socks


def _answer_then_closed(sock):
    """The status line the service sent before closing, and whether it closed."""
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:  # closed with our unread bytes still in its buffer
        pass
    except OSError:
        return data.split(b"\r\n", 1)[0], False
    finally:
        sock.close()
    return data.split(b"\r\n", 1)[0], True


@pytest.mark.parametrize(
    "length,sent,status,within",
    [
        (SIGNIN_MAX_BYTES, 100, b"408", SIGNIN_BODY_SECONDS + 3),  # held: a body that never arrives whole
        (32 * 1024 * 1024, 1024 * 1024, b"413", 3),  # claims the whole body cap: never read
    ],
    ids=["held", "oversized"],
)
def test_sign_in_bodies_are_small_and_time_limited(service_process, length, sent, status, within):
    proc, url, _ = service_process
    before = _rss_mb(proc.pid)
    start = time.monotonic()
    socks = _held_signins(url, 12, length, sent)
    answers = [_answer_then_closed(s) for s in socks]
    elapsed = time.monotonic() - start
    assert all(closed and line.split(b" ")[1] == status for line, closed in answers), answers
    assert elapsed < within
    assert _rss_mb(proc.pid) - before < 20  # flat: the bodies were not kept
    assert _sign_in(url, "wrong")[0] == 401  # and the door still opens


def test_wrong_keys_are_throttled_per_client(service_process):
    _, url, key = service_process
    statuses = [_sign_in(url, f"wrong-{i}")[0] for i in range(SIGNIN_FAILURES + 5)]
    assert statuses[:SIGNIN_FAILURES] == [401] * SIGNIN_FAILURES
    assert set(statuses[SIGNIN_FAILURES:]) == {429}
    status, headers, page = _sign_in(url, key)  # the right key waits too: no guessing past the limit
    assert status == 429 and 0 < int(headers["Retry-After"]) <= 60 and "try again in" in page
    assert _request(url, "GET", "/v1/health", headers={"Authorization": f"Bearer {key}"})[0] == 200


@pytest.mark.parametrize("db", ["sqlite", "postgresql"])
def test_sign_out_holds_in_every_process_and_after_a_restart(request, tmp_path, db):
    target = request.getfixturevalue("postgres_url") if db == "postgresql" else tmp_path / "runs.db"
    first = ReferenceService(target)
    second = ReferenceService(target, api_key=first.api_key)
    try:
        status, headers, _ = _sign_in(first.base_url, first.api_key)
        assert status == 303
        cookie = headers["set-cookie"].split(";", 1)[0]
        assert _page(second.base_url, cookie)[0] == 200  # one sign-in opens every process
        page = _page(first.base_url, cookie)[2]
        csrf = re.search(r'name="csrf" value="([^"]+)"', page).group(1)
        out = _request(
            first.base_url,
            "POST",
            "/signout",
            urllib.parse.urlencode({"csrf": csrf}),
            {"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"},
        )
        assert out[0] == 303
        for base in (first.base_url, second.base_url):
            status, headers, _ = _page(base, cookie)
            assert status == 303 and headers["location"] == "/signin"
        second.stop()
        second = ReferenceService(target, api_key=first.api_key)  # a restart
        status, headers, _ = _page(second.base_url, cookie)
        assert status == 303 and headers["location"] == "/signin"
    finally:
        first.stop()
        second.stop()
