"""Upload client routines behind corvane.upload() (internal; every name is private)."""

__all__: list[str] = []

import hashlib as hashlib
import json as json
import logging
import pickle as pickle
import threading as threading
import urllib as urllib
from collections.abc import Callable, Iterable
from typing import Any, Optional

logger: logging.Logger
_MAX_ERROR_TEXT: int
_MAX_ANSWER_BYTES: int
# Present only when orjson could be imported (the JSON back-end then is orjson).
_orjson: Any

# ---- sanitising and serialisation ----------------------------------------------------

def _sanitize_value(v: Any) -> Any: ...
def _sanitize_list(lst: Iterable[Any]) -> list[Any]: ...
def _sanitize_rows(rows: Iterable[Iterable[Any]]) -> list[list[Any]]: ...
def _serialize(arr: Any) -> Optional[dict[str, Any]]: ...
def _gs(val: Any) -> tuple[Optional[float], Optional[str]]: ...
def _fast_dumps(obj: Any, default: Optional[Callable[[Any], Any]] = None, sort_keys: bool = False) -> str: ...
def _fast_loads(s: str | bytes) -> Any: ...

# ---- HTTP transport ------------------------------------------------------------------

def _post_json(url: str, api_key: str, payload: Any, timeout: int = 120) -> Optional[dict[str, Any]]: ...
def _patch_json(url: str, api_key: str, payload: dict[str, Any], timeout: int = 30) -> Optional[dict[str, Any]]: ...

# ---- source registry -----------------------------------------------------------------

class _ProvenanceRegistry:
    _lock: threading.Lock
    _sources: dict[Any, str]
    _source_columns: dict[str, list[Any]]
    _source_dtypes: dict[str, dict[str, str]]
    def __init__(self) -> None: ...
    def register(self, df: Any, table_name: str) -> Any: ...
    def resolve(self, df: Any) -> dict[Any, str]: ...
    def build_source_snapshots(self, final_df: Any) -> dict[str, Optional[dict[str, Any]]]: ...
    def get_source_mapping(self) -> dict[Any, str]: ...
    def get_source_metadata(self) -> dict[str, dict[str, str]]: ...
    def clear(self) -> None: ...

_registry: _ProvenanceRegistry

# ---- model inputs and local prediction -------------------------------------------------

def _resolve_inputs(
    train_df: Any,
    test_df: Any,
    label_column: Any,
    X_train: Any,
    y_train: Any,
    X_test: Any,
    y_test: Any,
    protected_columns: Iterable[Any],
) -> tuple[Any, Any, Any, Any, Any]: ...
def _run_local_predict(model: Any, X: Any) -> Any: ...  # 1-D numpy.ndarray of float64
def _compute_model_hash(model: Any) -> Optional[str]: ...
def _cn(X: Any, fallback_prefix: str = "feature") -> list[str]: ...
def _rc(X: Any) -> int: ...
def _trd(X: Any, cols: list[Any]) -> list[dict[Any, Any]]: ...
def _fo(outputs: Any, n: int) -> list[Any]: ...

# ---- provenance sync ---------------------------------------------------------------

def _content_hash(*parts: Any) -> int: ...
def _rh(row_dict: dict[Any, Any]) -> str: ...
def _sync_prov(
    X: Any,
    y: Any,
    protected_data: Any,
    protected_columns: list[Any],
    model_name: str,
    model_version: str,
    api_key: str,
    service_url: str,
    model_id: str = "",
) -> None: ...
