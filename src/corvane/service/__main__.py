"""``python -m corvane.service --db PATH|URL [--host H] [--port N] [--api-key KEY]``.

``--db`` is a SQLite file (created when absent) or ``postgresql://user@host/db``.

Prints the bound address as ``corvane-service listening on http://HOST:PORT``
(the last start-up line, flushed) so scripts can read it.  Without
``--api-key``/``--api-key-file`` a random key is generated and printed once,
and only on a loopback host; on any other host the service refuses to start.
"""

from __future__ import annotations

import argparse
import ipaddress
import logging
import math
import secrets
import signal
import string
import sys
import zlib

from corvane.service.server import DEFAULT_MAX_BODY_BYTES


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


#: The least strength of a key given with ``--api-key`` or ``--api-key-file``, in bits.
MIN_KEY_BITS = 128

# Alphabets a key's characters are drawn from, smallest first. A key is
# read as runs of characters, each counted in the smallest alphabet that
# holds the whole run: "bench-" followed by 16 hex digits is a word, a dash
# and 64 bits, not 22 characters of a 64-letter alphabet.
_ALPHABETS = [
    string.digits,
    string.digits + "abcdef",
    string.digits + "ABCDEF",
    string.ascii_lowercase,
    string.ascii_uppercase,
    string.ascii_lowercase + string.digits,
    string.ascii_uppercase + string.digits,
    string.ascii_letters,
    string.ascii_letters + string.digits,
    string.ascii_letters + string.digits + "-_",
    string.ascii_letters + string.digits + "+/=",
    "".join(chr(c) for c in range(33, 127)),
]
_ALPHABET_SETS = [frozenset(a) for a in _ALPHABETS]
#: Bits a run costs to say which alphabet it is in; charged again at every
#: switch, so a random key is not split into many cheap short runs.
_SWITCH_BITS = math.log2(len(_ALPHABETS) + 1)
#: The run search looks at this many characters; a longer key counts its
#: remaining characters in the alphabet of the whole key.
_RUN_SEARCH_CHARS = 256


def _pool(chars: set[str]) -> int:
    for alphabet in _ALPHABET_SETS:
        if chars <= alphabet:
            return len(alphabet)
    # anything else (spaces, accents): the printable characters and whatever the key adds
    return 94 + len(chars - _ALPHABET_SETS[-1])


def key_bits(key: str) -> float:
    """An upper estimate of a key's entropy in bits.

    The key is cut into runs of characters so that the run lengths times
    the bits of a character of the smallest alphabet holding each run (plus
    the few bits naming each run's alphabet) sum to the least total (hex
    digits count 4 bits a character, decimal digits 3.3, a lower-case word
    4.7); the estimate is that sum, capped by the key's compressed size, so
    a repeated pattern ("abcdabcd...") counts for little whatever its
    length. A key of ``corvane serve --new-key`` measures about 250 bits.
    """
    if not key:
        return 0.0
    head, tail = key[:_RUN_SEARCH_CHARS], key[_RUN_SEARCH_CHARS:]
    n = len(head)
    # best[i]: the least bits of head[:i] cut into runs
    best = [0.0] + [math.inf] * n
    for end in range(1, n + 1):
        chars: set[str] = set()
        for start in range(end - 1, -1, -1):
            chars.add(head[start])
            cost = best[start] + _SWITCH_BITS + (end - start) * math.log2(_pool(chars))
            if cost < best[end]:
                best[end] = cost
    by_runs = best[n] + len(tail) * math.log2(_pool(set(key)))
    # zlib adds about 8 bytes of its own to anything it compresses
    by_compression = 8 * max(0, len(zlib.compress(key.encode("utf-8"), 9)) - 8)
    return float(min(by_runs, by_compression))


def new_key() -> str:
    """A fresh key: 256 random bits, URL-safe text that never starts with "-"."""
    while True:
        key = secrets.token_urlsafe(32)
        # One key in 64 would start with "-", and `--api-key KEY` would then
        # read it as an option ("expected one argument").
        if not key.startswith("-"):
            return key


def _parser(argv: list[str] | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m corvane.service", description="corvane reference service")
    parser.add_argument(
        "--new-key", action="store_true", help="print a new random API key and exit (corvane serve --new-key > key.txt)"
    )
    parser.add_argument(
        "--db",
        required="--new-key" not in (argv or []),
        help="SQLite database file (created when absent) or postgresql://user[:password]@host[:port]/database",
    )
    parser.add_argument("--host", default="127.0.0.1", help="interface to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8787, help="port (default 8787; 0 picks a free port)")
    keys = parser.add_mutually_exclusive_group()
    keys.add_argument("--api-key", help="bearer key clients must send (visible in the process list)")
    keys.add_argument("--api-key-file", help="file whose first line is the bearer key")
    parser.add_argument(
        "--max-body-bytes",
        type=int,
        default=DEFAULT_MAX_BODY_BYTES,
        help=f"largest accepted request body (default {DEFAULT_MAX_BODY_BYTES}); larger bodies get 413",
    )
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    return parser


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    args = _parser(argv).parse_args(argv)
    if args.new_key:
        print(new_key(), flush=True)
        return 0
    api_key = args.api_key
    if args.api_key_file:
        with open(args.api_key_file, encoding="utf-8") as handle:
            api_key = handle.readline().strip()
        if not api_key:
            print("corvane-service: the API key file is empty", file=sys.stderr)
            return 2
    if args.api_key is not None and not api_key:
        print("corvane-service: --api-key must not be empty", file=sys.stderr)
        return 2
    if api_key is not None:
        bits = key_bits(api_key)
        if bits < MIN_KEY_BITS:
            where = f"in {args.api_key_file}" if args.api_key_file else "given with --api-key"
            target = args.api_key_file or "key.txt"
            print(
                f"corvane-service: the API key {where} is too weak (about {bits:.0f} bits of "
                f"entropy; at least {MIN_KEY_BITS} needed): make one with "
                f"'corvane serve --new-key > {target}'",
                file=sys.stderr,
            )
            return 2
    generated = api_key is None
    if generated:
        if not is_loopback(args.host):
            print(
                f"corvane-service: refusing to listen on non-loopback host {args.host!r} without "
                "--api-key or --api-key-file",
                file=sys.stderr,
            )
            return 2
        api_key = new_key()
    if args.max_body_bytes < 1:
        print("corvane-service: --max-body-bytes must be positive", file=sys.stderr)
        return 2
    logging.basicConfig(
        level=logging.WARNING if args.quiet else logging.INFO,
        format="%(asctime)s %(name)s %(levelname)s %(message)s",
        stream=sys.stderr,
    )
    try:
        from corvane.service.server import make_server
        from corvane.service.store import SQLStore
    except ImportError as exc:  # pragma: no cover - depends on the installed extras
        print(f"corvane-service: {exc.name} is missing: pip install 'corvane[service]'", file=sys.stderr)
        return 2
    try:
        storage = SQLStore(args.db)
        server = make_server(storage, api_key, args.host, args.port, max_body_bytes=args.max_body_bytes)
    except OSError:
        raise  # the port: the command line says what to do about it
    except Exception as exc:  # the database: bad URL, unreachable server, newer schema
        print(f"corvane-service: cannot open the database: {exc}", file=sys.stderr)
        return 2
    if generated:
        print(f"corvane-service api key (generated, shown once): {api_key}", flush=True)
    print(f"corvane-service listening on {server.url}", flush=True)
    try:
        # uvicorn catches SIGINT and SIGTERM while serving and raises them again
        # afterwards; SIGTERM then meets this handler, so the exit status stays 0.
        signal.signal(signal.SIGTERM, lambda signum, frame: None)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        storage.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
