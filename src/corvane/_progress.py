"""Optional progress bars (the ``progress`` extra, tqdm) for long work.

A bar is shown only when tqdm is installed, stderr is a terminal, the work
is large (``min_total`` units or more) and ``CORVANE_PROGRESS`` is not set to
0/false/no/off. Everywhere else the bar is a no-op with the same methods, so
callers never branch.
"""

from __future__ import annotations

import os
import sys
from contextlib import contextmanager
from typing import Any, Iterator

__all__ = ["bar", "enabled"]

_OFF = {"0", "false", "no", "off"}


def enabled() -> bool:
    """Whether bars may be shown: a terminal on stderr and not switched off."""
    if os.environ.get("CORVANE_PROGRESS", "").strip().lower() in _OFF:
        return False
    stream = sys.stderr
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


class _Silent:
    def update(self, n: int = 1) -> None:
        pass

    def set_postfix_str(self, text: str) -> None:
        pass


@contextmanager
def bar(*, total: int, desc: str, unit: str = "rec", min_total: int = 100_000) -> Iterator[Any]:
    """A tqdm bar over ``total`` units when enabled and ``total >= min_total``."""
    if total < min_total or not enabled():
        yield _Silent()
        return
    try:
        from tqdm import tqdm
    except ImportError:
        yield _Silent()
        return
    with tqdm(total=total, desc=desc, unit=unit, unit_scale=True, leave=False, file=sys.stderr) as progress:
        yield progress
