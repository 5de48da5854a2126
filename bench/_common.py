"""What the benchmarks share: the size options, timings, and how a spread is printed.

A benchmark runs as ``python bench/bench_x.py``, so this folder is first on its
path and ``from _common import ...`` finds this module.
"""

from __future__ import annotations

import argparse
import statistics
import threading
import time
from collections.abc import Callable


def size_parser(rows: int | None, repeat: int, *, repeat_flag: str = "--repeat",
                description: str | None = None) -> argparse.ArgumentParser:
    """The options every benchmark takes: ``--rows`` (left out when ``rows`` is None) and how
    many times each measurement repeats (``repeat_flag``); the caller adds its own."""
    raw = description is not None and "\n" in description.strip()
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter if raw
                                     else argparse.HelpFormatter)
    if rows is not None:
        parser.add_argument("--rows", type=int, default=rows)
    parser.add_argument(repeat_flag, type=int, default=repeat)
    return parser


def timings(fn: Callable[[], object], repeat: int) -> list[float]:
    """Seconds of each of ``repeat`` calls of ``fn``."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def spread(values: list[float], unit: str = "x", fmt: str = "5.2f", scale: float = 1.0) -> str:
    """min / median / max of ``values`` (times ``scale``), each followed by ``unit``."""
    lo, mid, hi = (v * scale for v in (min(values), statistics.median(values), max(values)))
    return f"min {lo:{fmt}}{unit}  median {mid:{fmt}}{unit}  max {hi:{fmt}}{unit}"


def run_clients(client: Callable[[int], None], clients: int, ready: threading.Barrier) -> float:
    """Starts ``clients`` threads of ``client(n)``, which each wait on ``ready`` (of
    ``clients + 1`` parties) before their first request; seconds from then until all end."""
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    ready.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - began


# The inputs of the model benchmarks: categorical columns (3 to 8 values) to one-hot
# encode, numeric ones to scale, numeric ones to bin.
CATEGORICAL = [f"c{i}" for i in range(6)]
SCALED = [f"n{i}" for i in range(8)]
BINNED = [f"b{i}" for i in range(6)]


def model_input_columns(rng, n: int) -> dict:
    """``n`` rows of the model benchmarks' inputs, drawn from ``rng``, as numpy columns."""
    import numpy as np

    cols = {}
    for i, c in enumerate(CATEGORICAL):
        cols[c] = rng.choice(np.array([f"v{k}" for k in range(3 + i)], dtype=object), n)
    for c in SCALED + BINNED:
        cols[c] = rng.normal(size=n)
    return cols
