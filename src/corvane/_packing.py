"""Compact pickles of the per-row arrays tracked objects carry.

A row's fingerprint varies only in a few bit fields (entity, chain) and
often not at all: a derived column combines operands of the same row, so
the entity bits cancel and every row carries one value. A pickle of a
tracked partition therefore stores each fingerprint or node-id array as the bits
all its rows share plus, per row, the bits in which rows differ, shifted down
and kept in the narrowest unsigned type that holds them (nothing at all for
a constant array). Decoding is exact: ``fixed ^ (bits << low)`` gives back
every row as it was, in the original dtype.

Node ids have one more shape: a DAG operation's n nodes are consecutive,
so its result's ids are ``first + row`` (or ``first + position`` of the rows
a filter or merge kept). Such an array pickles as ``(first, n)`` and, while
it is still held as a run (never read by Python), as the run itself, whose
positions (shared by every column of a filtered frame) are written once, in
a byte a row when they increase in small steps.

Stacked, runs of many partitions lose both shapes: their ids differ row to
row in the high (namespace) bits. Such an array, and the member ids of a
group (rising in small steps through each partition), pickles as its steps:
a byte or two a row, the few jumps from one partition's ids to the next's
kept apart.

What crosses processes under Dask's distributed scheduler is these pickles,
so their size is what tracking adds to every transfer. Stacked runs that
are each still ``first + row`` (row-wise results, a merge's looked-up
columns) keep that shape stretch by stretch: where each stretch starts and
its first id, nothing per row.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

import numpy as np

from corvane import _orvex32

# Arrays shorter than this pickle as they are: the header would outweigh
# what packing saves.
MIN_ROWS = 64

# The per-row fields of the tracked classes (both flavours): a frame keeps a
# dict of arrays by column, a series one array.
FRAME_FIELDS = ("_col_prov", "_col_nodes")
SERIES_FIELDS = ("_prov", "_node_ids")

_UNSIGNED: Dict[int, Any] = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}


def _unpacked(dtype: str, n: int, fixed: int, low: int, bits: Optional[np.ndarray]) -> np.ndarray:
    kind = np.dtype(dtype)
    if kind.itemsize in (4, 8) and (
        bits is None
        or (
            isinstance(bits, np.ndarray)
            and bits.ndim == 1
            and bits.dtype.kind == "u"
            and len(bits) == n
            and bits.flags.c_contiguous
        )
    ):
        # Decoded in one pass into the native pool's storage: a worker frees
        # arrays of its partitions' sizes all the time, and a fresh array
        # would fault in every page again (that, not the arithmetic, was
        # most of what a received partition cost).
        return _orvex32.unpack_bits(bits, n, fixed, low, kind.itemsize).view(kind)
    unsigned = _UNSIGNED[kind.itemsize]
    if bits is None:
        return np.full(n, fixed, dtype=unsigned).view(kind)
    out = bits.astype(unsigned)
    if low:
        np.left_shift(out, unsigned(low), out=out)
    np.bitwise_xor(out, unsigned(fixed), out=out)
    return out.view(kind)


class Packed:
    """An integer array as its pickle carries it; unpickles as the array."""

    __slots__ = ("dtype", "n", "fixed", "low", "bits")

    def __init__(self, dtype: str, n: int, fixed: int, low: int, bits: Optional[np.ndarray]) -> None:
        self.dtype, self.n, self.fixed, self.low, self.bits = dtype, n, fixed, low, bits

    def __reduce__(self) -> Any:
        return (_unpacked, (self.dtype, self.n, self.fixed, self.low, self.bits))


def _affine(dtype: str, n: int, first: int) -> np.ndarray:
    if n > 0:  # into the native pool's storage, as _unpacked
        return _orvex32.fill_pieces(n, np.zeros(1, np.int64), np.array([first], np.int64)).view(np.dtype(dtype))
    return np.arange(first, first + n, dtype=np.dtype(dtype))


class Affine:
    """An int64 array ``first + row`` as its pickle carries it (nothing per
    row); unpickles as the array."""

    __slots__ = ("dtype", "n", "first")

    def __init__(self, dtype: str, n: int, first: int) -> None:
        self.dtype, self.n, self.first = dtype, n, first

    def __reduce__(self) -> Any:
        return (_affine, (self.dtype, self.n, self.first))


def _is_affine(raw: np.ndarray) -> bool:
    """Whether int64 `raw` is ``raw[0] + row`` on every row."""
    return _orvex32.affine_pieces(np.ascontiguousarray(raw), 1) is not None


def _from_pieces(dtype: str, n: int, starts: np.ndarray, firsts: np.ndarray) -> np.ndarray:
    return _orvex32.fill_pieces(n, starts, firsts).view(np.dtype(dtype))


class Pieces:
    """An int64 array that is ``first + row`` within each of a few stretches
    (the runs of several partitions, stacked in one result) as its pickle
    carries it: where each stretch starts and its first value, nothing per
    row; unpickles as the array."""

    __slots__ = ("dtype", "n", "starts", "firsts")

    def __init__(self, dtype: str, n: int, starts: np.ndarray, firsts: np.ndarray) -> None:
        self.dtype, self.n, self.starts, self.firsts = dtype, n, starts, firsts

    def __reduce__(self) -> Any:
        return (_from_pieces, (self.dtype, self.n, self.starts, self.firsts))


# A stretch costs two int64 in the pickle: up to one per this many rows it is
# smaller than the byte a row the step form takes at best. Capped, so that
# looking for stretches in ids in no order stops early.
_ROWS_PER_PIECE = 32
_MAX_PIECES = 4096


def _pieces(values: np.ndarray) -> Any:
    """Affine (one stretch) or Pieces for contiguous int64 `values` made of
    few stretches of ``first + row``; None otherwise."""
    n = len(values)
    found = _orvex32.affine_pieces(values, max(1, min(n // _ROWS_PER_PIECE, _MAX_PIECES)))
    if found is None:
        return None
    starts, firsts = found
    if len(starts) == 1:
        return Affine(values.dtype.str, n, int(firsts[0]))
    return Pieces(values.dtype.str, n, starts, firsts)


def _from_steps(n: int, first: int, steps: np.ndarray) -> np.ndarray:
    out = np.empty(n, dtype=np.int64)
    out[0] = first
    np.cumsum(steps, dtype=np.int64, out=out[1:])
    out[1:] += first
    return out


class Steps:
    """Increasing int64 positions (the rows a filter kept) as their pickle
    carries them: the first and each step to the next in a byte; unpickles
    as the array."""

    __slots__ = ("n", "first", "steps")

    def __init__(self, n: int, first: int, steps: np.ndarray) -> None:
        self.n, self.first, self.steps = n, first, steps

    def __reduce__(self) -> Any:
        return (_from_steps, (self.n, self.first, self.steps))


def _pack_positions(rows: Any) -> Any:
    """A run's positions as they should be pickled: a byte a row when they
    increase in steps below 256 (a filter's kept rows), else as any array."""
    if isinstance(rows, np.ndarray) and rows.dtype == np.int64 and rows.ndim == 1 and len(rows) >= MIN_ROWS:
        steps = np.diff(rows)
        if int(steps.min()) >= 0 and int(steps.max()) < 256:
            return Steps(len(rows), int(rows[0]), steps.astype(np.uint8))
    return pack(rows)


class PackedRun:
    """A DAG result's node ids still held as a run (consecutive ids, or
    ``first`` plus the positions of the rows kept): pickled as the run, its
    positions packed; unpickles as the same run."""

    __slots__ = ("first", "n", "constant", "rows")

    def __init__(self, first: int, n: int, constant: bool, rows: Any) -> None:
        self.first, self.n, self.constant, self.rows = first, n, constant, rows

    def __reduce__(self) -> Any:
        return (_node_run, (self.first, self.n, self.constant, self.rows))


def _node_run(first: int, n: int, constant: bool, rows: Any) -> Any:
    # By name in this module: a native function would pickle through eval().
    from corvane.utilities import orvex32_dag

    return orvex32_dag._node_run(first, n, constant, rows)


def _node_run_type() -> Optional[type]:
    from corvane.utilities import orvex32_dag

    return getattr(orvex32_dag, "_NodeRun", None)


def _from_deltas(dtype: str, n: int, first: int, steps: np.ndarray, jumps: Any, offset: int) -> np.ndarray:
    if n == 0:
        return np.empty(0, dtype=np.dtype(dtype))
    if not (isinstance(steps, np.ndarray) and steps.ndim == 1 and steps.dtype.kind == "u" and len(steps) == n):
        raise ValueError(f"a packed array of {n} rows whose steps do not describe them")
    # Summed in one pass into the native pool's storage: no widened copy of
    # the steps, and no fresh array to fault in (see _unpacked). Sums wrap
    # modulo 2**64, as the differences were taken: every row comes back
    # exactly, whatever the jumps' signs.
    at, values = np.asarray(jumps, dtype=np.uint64).reshape(2, -1)
    out = _orvex32.unpack_steps(np.ascontiguousarray(steps), n, first, offset, at, values)
    return out.view(np.dtype(dtype))


class Deltas:
    """A 64-bit array that mostly rises in small steps (node ids of many
    partitions' runs stacked, the members of a group in row order) as its
    pickle carries them: the first value, each step in one or two bytes, and
    the few steps that do not fit (a jump to another partition's namespace)
    apart; unpickles as the array."""

    __slots__ = ("dtype", "n", "first", "steps", "jumps", "offset")

    def __init__(self, dtype: str, n: int, first: int, steps: np.ndarray, jumps: Any, offset: int) -> None:
        # jumps: the rows whose step did not fit, then those steps (one
        # uint64 array, or a list of ints when they are a few)
        self.dtype, self.n, self.first, self.steps, self.jumps, self.offset = dtype, n, first, steps, jumps, offset

    def __reduce__(self) -> Any:
        return (_from_deltas, (self.dtype, self.n, self.first, self.steps, self.jumps, self.offset))


# A step that does not fit the narrow type costs its position and its value.
_JUMP_BYTES = 16
# Rows whose steps decide, for a long array, whether stepping is tried at all.
_PROBE_ROWS = 4096
_FEW_JUMPS = 32


def _pack_deltas(values: np.ndarray, raw: np.ndarray, budget: int) -> Any:
    """`values` (64-bit) as Deltas when that takes fewer than `budget` bytes,
    else None. Steps are differences modulo 2**64, so a step down is a jump
    like any other and nothing overflows."""
    n = len(raw)
    if n > _PROBE_ROWS and _pack_deltas(values[:_PROBE_ROWS], raw[:_PROBE_ROWS], budget * _PROBE_ROWS // n) is None:
        return None  # ids in no order (a shuffle's): no array of the input's size is made for nothing
    steps = np.empty(n, dtype=np.uint64)
    steps[0] = 0
    np.subtract(raw[1:], raw[:-1], out=steps[1:])
    # Steps up (rows in order) fit from 0; steps either way (ids read in
    # reverse) fit around 0, stored with an offset.
    for signed in (False, True):
        for size in (1, 2):
            offset = 1 << (8 * size - 1) if signed else 0
            shifted = steps + np.uint64(offset) if signed else steps
            jumps_at = np.flatnonzero(shifted >= np.uint64(1 << (8 * size)))
            if n * size + len(jumps_at) * _JUMP_BYTES >= budget:
                continue
            narrow = shifted.astype(_UNSIGNED[size])  # the jumps' rows are overwritten on the way back
            jumps: Any = np.concatenate([jumps_at.astype(np.uint64), steps[jumps_at]])
            if len(jumps_at) <= _FEW_JUMPS:  # an array's header would outweigh them
                jumps = [int(v) for v in jumps]
            return Deltas(values.dtype.str, n, int(raw[0]), narrow, jumps, offset)
    return None


def pack(values: Any, memo: Optional[Dict[int, Any]] = None) -> Any:
    """`values` as it should be pickled: a Packed stand-in for a long 1-D
    integer array whose varying bits span at most 32 (and fewer than its own
    width), an Affine one for int64 ids ``first + row`` (a Pieces one when
    they are that in a few stretches), a Deltas one for a
    64-bit array that mostly rises in small steps (when that is smaller than
    the bit-wise form), a PackedRun for node
    ids held as a run, else `values` itself. `memo` (by id) lets runs that
    share their positions share one packed copy of them."""
    if not isinstance(values, np.ndarray):
        run_type = _node_run_type() if type(values).__name__ == "_NodeRun" else None
        if run_type is None or type(values) is not run_type:
            return values
        run: Any = values  # the native run class (type(values) is run_type narrows it to nothing useful)
        parts = run._parts()
        if parts is None:  # Python holds its array: that array is what counts
            return pack(np.asarray(values), memo)
        first, n, constant, rows = parts
        if rows is not None:
            if memo is None:
                rows = _pack_positions(rows)
            else:
                packed_rows = memo.get(id(rows))
                if packed_rows is None:
                    # kept alive beside its packed form, so its id is not reused
                    packed_rows = memo[id(rows)] = (_pack_positions(rows), rows)
                rows = packed_rows[0]
        return PackedRun(first, n, constant, rows)
    if (
        values.ndim != 1
        or values.dtype.kind not in "iu"
        or len(values) < MIN_ROWS
        or values.dtype.itemsize not in _UNSIGNED
    ):
        return values
    unsigned = _UNSIGNED[values.dtype.itemsize]
    if values.strides[0] == 0:
        # One value on every row (a wrapped column's source node): nothing to
        # read past the first, and no copy of the broadcast to make.
        return Packed(values.dtype.str, len(values), int(values[:1].view(unsigned)[0]), 0, None)
    raw = values.view(unsigned) if values.flags.c_contiguous else np.ascontiguousarray(values).view(unsigned)
    if values.dtype == np.int64:
        pieces = _pieces(raw.view(np.int64))
        if pieces is not None:
            return pieces
    # The bits some rows set and others do not, from two reductions: no
    # array of the input's size is made to find them (in a Dask worker each
    # fresh one pays its page faults).
    spread = int(np.bitwise_or.reduce(raw) ^ np.bitwise_and.reduce(raw))
    if spread == 0:
        return Packed(values.dtype.str, len(values), int(raw[0]), 0, None)
    low = (spread & -spread).bit_length() - 1
    width = (spread >> low).bit_length()
    for size in (1, 2, 4):
        if width <= 8 * size:
            break
    else:
        size = 8
    if size >= 4 and values.dtype.itemsize == 8:
        # Runs of several partitions (or namespaces) differ in their high bits
        # row to row, but each rises in small steps: step-wise it is a byte or
        # two a row where bit-wise it is four or eight.
        deltas = _pack_deltas(values, raw, min(size, 8) * len(values))
        if deltas is not None:
            return deltas
    if size >= values.dtype.itemsize:
        return values
    # Every bit outside the varying ones is the same on all rows: kept once,
    # with the window the narrowing cast keeps (8 * size bits from `low`)
    # cleared, since the rows' own bits come back there.
    fixed = int(raw[0]) & ~(((1 << (8 * size)) - 1) << low)
    # Shifted straight into the narrow type (the cast keeps the window): no
    # shifted copy at the input's width on the way.
    bits = np.empty(len(values), _UNSIGNED[size])
    np.right_shift(raw, unsigned(low), out=bits, casting="unsafe")
    return Packed(values.dtype.str, len(values), fixed, low, bits)


def packed_state(state: Any, frame: bool) -> Any:
    """A tracked object's pickled state with its per-row arrays packed (a new
    dict; the object's own arrays and dicts are left as they are)."""
    if not isinstance(state, dict):
        return state
    fields = FRAME_FIELDS if frame else SERIES_FIELDS
    out: Optional[Dict[Any, Any]] = None
    memo: Dict[int, Any] = {}
    for name in fields:
        value = state.get(name)
        if value is None:
            continue
        if frame:
            if not isinstance(value, dict):
                continue
            replaced = {column: pack(arr, memo) for column, arr in value.items()}
        else:
            replaced = pack(value, memo)
        if out is None:
            out = dict(state)
        out[name] = replaced
    return state if out is None else out


def install(cls: type, frame: bool, raw_call: Any = None) -> None:
    """Pickles of `cls` carry their per-row arrays packed. Only pickling
    changes: ``__getstate__`` (and copies) still see the arrays themselves.
    `raw_call(fn, *args)` (the DAG classes') runs the pickle's own reduce with
    node ids read as stored, so that ids held as runs are pickled as runs
    instead of being written out as arrays first."""
    if cls.__dict__.get("_packed_pickles_installed"):
        return
    base: Any = cls.__reduce_ex__

    def __reduce_ex__(self: Any, protocol: int) -> Any:
        rv = base(self, protocol) if raw_call is None else raw_call(base, self, protocol)
        if not isinstance(rv, tuple) or len(rv) < 3:
            return rv
        return rv[:2] + (packed_state(rv[2], frame),) + rv[3:]

    cls.__reduce_ex__ = __reduce_ex__  # type: ignore[method-assign, assignment]
    cls._packed_pickles_installed = True  # type: ignore[attr-defined]
