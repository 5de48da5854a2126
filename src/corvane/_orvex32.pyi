"""Native ORVEX-32 provenance core: payload packing, decoding and whole-array kernels."""

__all__ = [
    "NativeProvenanceTracker",
    "combine_batch",
    "update_chain_batch",
    "fold_batch",
    "combine_groups_batch",
    "combine_groups_columns",
    "encode_source_column",
    "is_tainted_batch",
    "risk_score_batch",
    "explain_batch",
    "unpack_bits",
    "unpack_steps",
    "affine_pieces",
    "fill_pieces",
    "narrow_group_counts",
]

from typing import Any, Iterable, SupportsIndex, TypedDict

import numpy as np
import numpy.typing as npt

class _DecodedFingerprint(TypedDict):
    pairs: list[int]
    entity: int
    chain: int
    taint: bool
    depth: int
    mode: str

_FingerprintArray = npt.ArrayLike

class NativeProvenanceTracker:
    def __init__(self) -> None: ...
    def register(self, table: str, column: str, protected: object = False) -> int: ...
    def mark_table_protected(self, table: str) -> None: ...
    def encode(
        self,
        pair_ids: Iterable[SupportsIndex],
        entity: SupportsIndex = 0,
        chain: SupportsIndex = 0,
        taint: object = False,
        depth: SupportsIndex = 0,
    ) -> int: ...
    def decode_full(self, fingerprint: SupportsIndex) -> _DecodedFingerprint: ...
    def combine(self, a: SupportsIndex, b: SupportsIndex, op: SupportsIndex = 1) -> int: ...
    def update_chain(self, fingerprint: SupportsIndex, op: SupportsIndex) -> int: ...
    @property
    def registered_pairs(self) -> int: ...
    @property
    def dense_entries(self) -> int: ...
    def __copy__(self) -> NativeProvenanceTracker: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> NativeProvenanceTracker: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

def combine_batch(
    native: NativeProvenanceTracker, a: _FingerprintArray, b: _FingerprintArray, op: SupportsIndex = 1
) -> npt.NDArray[np.uint32]: ...
def fold_batch(native: NativeProvenanceTracker, fingerprints: _FingerprintArray, op: SupportsIndex = 15) -> int: ...
def combine_groups_batch(
    native: NativeProvenanceTracker,
    fingerprints: _FingerprintArray,
    groups: npt.ArrayLike,
    ngroups: SupportsIndex,
    op: SupportsIndex = 11,
) -> npt.NDArray[np.uint32]: ...
def combine_groups_columns(
    native: NativeProvenanceTracker,
    columns: list[_FingerprintArray],
    keys: _FingerprintArray | None,
    groups: npt.ArrayLike,
    ngroups: SupportsIndex,
    op: SupportsIndex = 11,
) -> list[npt.NDArray[np.uint32]]: ...
def update_chain_batch(
    native: NativeProvenanceTracker, fingerprints: _FingerprintArray, op: SupportsIndex
) -> npt.NDArray[np.uint32]: ...
def encode_source_column(
    native: NativeProvenanceTracker,
    pair_id: SupportsIndex,
    entities: _FingerprintArray,
    is_protected: object,
) -> npt.NDArray[np.uint32]: ...
def unpack_bits(
    bits: npt.NDArray[np.unsignedinteger[Any]] | None,
    n: SupportsIndex,
    fixed: SupportsIndex,
    low: SupportsIndex,
    itemsize: SupportsIndex,
) -> npt.NDArray[np.unsignedinteger[Any]]: ...
def unpack_steps(
    steps: npt.NDArray[np.unsignedinteger[Any]],
    n: SupportsIndex,
    first: SupportsIndex,
    offset: SupportsIndex,
    jump_rows: npt.ArrayLike,
    jump_steps: npt.ArrayLike,
) -> npt.NDArray[np.uint64]: ...
def affine_pieces(
    values: npt.NDArray[np.int64], limit: SupportsIndex
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None: ...
def fill_pieces(n: SupportsIndex, starts: npt.ArrayLike, firsts: npt.ArrayLike) -> npt.NDArray[np.int64]: ...
def narrow_group_counts(
    values: npt.NDArray[np.integer[Any]], max_span: SupportsIndex
) -> tuple[int, npt.NDArray[np.int64]] | None: ...
def is_tainted_batch(fingerprints: _FingerprintArray) -> npt.NDArray[np.bool_]: ...
def risk_score_batch(fingerprints: _FingerprintArray) -> npt.NDArray[np.float64]: ...
def explain_batch(native: NativeProvenanceTracker, fingerprints: _FingerprintArray) -> list[_DecodedFingerprint]: ...
