"""Computation DAG on top of ORVEX-32 fingerprints."""

__all__ = [
    "NodeType",
    "DAGNode",
    "DAGEdge",
    "ComputationDAG",
    "DAGTracker",
    "DAGTrackedSeries",
    "DAGTrackedDataFrame",
    "wrap_dataframe_dag",
    "get_dag_for_series",
    "combine_provenances",
    "dag_audit",
]

import json as json
import logging as logging
import threading as threading
from collections import deque as deque
from enum import Enum
from types import TracebackType
from typing import Any as Any
from typing import Callable, Iterable, Iterator, Sequence, overload
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
from typing import Tuple, Type, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from corvane.utilities.orvex32 import MAX_PAIRS as MAX_PAIRS
from corvane.utilities.orvex32 import MODE_01_CHAIN_BITS as MODE_01_CHAIN_BITS
from corvane.utilities.orvex32 import MODE_01_ENTITY_BITS as MODE_01_ENTITY_BITS
from corvane.utilities.orvex32 import OpCode as OpCode
from corvane.utilities.orvex32 import ProvenanceTracker as ProvenanceTracker
from corvane.utilities.orvex32 import TrackedDataFrame as TrackedDataFrame
from corvane.utilities.orvex32 import TrackedSeries as TrackedSeries
from corvane.utilities.orvex32 import _hash_entity as _hash_entity
from corvane.utilities.persistence.writer import PipelineRef

logger: logging.Logger

class NodeType(Enum):
    """Types of nodes in the computation DAG."""

    SOURCE = 1
    CONSTANT = 2
    UNARY = 3
    BINARY = 4
    AGGREGATE = 5
    MERGE = 6
    FILTER = 7
    CUSTOM = 8

class DAGNode:
    __match_args__ = (
        "node_id",
        "node_type",
        "operation",
        "inputs",
        "provenance",
        "metadata",
        "table",
        "column",
        "pair_id",
        "is_protected",
    )
    node_id: int
    node_type: NodeType
    operation: str
    inputs: List[int]
    provenance: int
    metadata: Dict[str, Any]
    table: Optional[str]
    column: Optional[str]
    pair_id: Optional[int]
    is_protected: bool
    def __init__(
        self,
        node_id: int,
        node_type: NodeType,
        operation: str,
        inputs: List[int],
        provenance: int,
        metadata: Dict[str, Any] = ...,
        table: Optional[str] = None,
        column: Optional[str] = None,
        pair_id: Optional[int] = None,
        is_protected: bool = False,
    ) -> None: ...
    @property
    def is_source(self) -> bool: ...
    @property
    def is_leaf(self) -> bool: ...
    def to_dict(self) -> Dict[str, Any]: ...

class DAGEdge:
    __match_args__ = ("source_id", "target_id", "input_index")
    source_id: int
    target_id: int
    input_index: int
    def __init__(self, source_id: int, target_id: int, input_index: int) -> None: ...
    def to_dict(self) -> Dict[str, Any]:
        """The edge as a dict: ``source``, ``target``, ``input_index``."""

class ComputationDAG:
    __match_args__ = ("root_id", "nodes", "edges")
    root_id: int
    nodes: Dict[int, DAGNode]
    edges: List[DAGEdge]
    # Set by get_dag_for_series: per source table, the label of the value's
    # source row (a tuple for a group's members, None for none); None when the
    # row's source is not known.
    source_rows: Optional[Dict[str, Any]]
    def __init__(self, root_id: int, nodes: Dict[int, DAGNode], edges: List[DAGEdge]) -> None: ...
    @property
    def depth(self) -> int: ...  # ValueError naming a node on a cycle
    @property
    def source_nodes(self) -> List[DAGNode]: ...
    @property
    def protected_sources(self) -> List[DAGNode]: ...
    @property
    def has_protected(self) -> bool: ...
    @property
    def operation_counts(self) -> Dict[str, int]: ...
    def column_taint_risks(self) -> Dict[str, float]: ...
    def to_dict(self) -> Dict[str, Any]:
        """The lineage as a dict; when ``source_rows`` is set it gains a
        ``source_rows`` key ({table: label, list of labels for a group, or
        None}, labels JSON cannot hold as their text); every other key as before."""
    def to_json(self, indent: int = 2) -> str: ...
    def to_graphviz(self) -> str:
        """DOT text; each source node of a table in ``source_rows`` gains a line
        naming the value's rows of it (``applicants row 17``)."""
    def to_openlineage(
        self,
        namespace: str,
        job: str,
        *,
        run_id: Optional[str] = None,
        event_type: str = "COMPLETE",
        event_time: Optional[str] = None,
    ) -> Dict[str, Any]:
        """This lineage as an OpenLineage RunEvent: a derived field is named after the
        user's column its nodes were put in (``f["x"] = ...``, ``assign``, ``save_run``'s
        outputs, or the column of a derived frame they were selected from); one never
        placed in a column is ``<operation>_<node id>``. Node ids and contents are as logged."""
    def _repr_svg_(self) -> Optional[str]: ...
    def _repr_html_(self) -> Optional[str]: ...

class _NodeTable:
    """The tracker's nodes (id to DAGNode, creation order), held natively. A
    registered ``collections.abc.Mapping`` that equals a dict of the same items."""

    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[int]: ...
    def __contains__(self, key: object) -> bool: ...
    def __getitem__(self, key: int) -> DAGNode: ...
    def get(self, key: int, default: Any = None) -> Any: ...
    def keys(self) -> List[int]: ...
    def values(self) -> List[DAGNode]: ...
    def items(self) -> List[Tuple[int, DAGNode]]: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def memory_bytes(self) -> int: ...

class _FingerprintIndex:
    """Fingerprint to the ids of the nodes carrying it; each lookup returns a new list."""

    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[int]: ...
    def __contains__(self, key: object) -> bool: ...
    def __getitem__(self, key: int) -> List[int]: ...
    def get(self, key: int, default: Any = None) -> Any: ...
    def keys(self) -> List[int]: ...
    def values(self) -> List[List[int]]: ...
    def items(self) -> List[Tuple[int, List[int]]]: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class _RowValueBuffer:
    """Captured row values, oldest first; bounded by ``capacity`` (default
    1,000,000 records) and by ``capacity_bytes`` of the result arrays its runs
    keep alive (default 256 MiB, ``held_bytes`` now), the oldest beyond either
    bound dropped and counted in ``dropped``.
    A registered ``collections.abc.Sequence``: slices give lists, and it
    equals a list of the same records."""

    capacity: int
    capacity_bytes: int
    @property
    def held_bytes(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    @overload
    def __getitem__(self, index: int) -> Any: ...
    @overload
    def __getitem__(self, index: slice) -> List[Any]: ...
    def __reversed__(self) -> Iterator[Any]: ...
    def __contains__(self, record: object) -> bool: ...
    def index(self, record: Any) -> int: ...
    def count(self, record: Any) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def copy(self) -> List[Any]: ...
    def append(self, record: Any) -> None: ...
    def clear(self) -> None: ...

class DAGTracker(ProvenanceTracker):
    """ORVEX-32 tracker with full computation DAG logging."""

    _dag_lock: threading.Lock
    _nodes: _NodeTable
    _next_node_id: int
    _value_buffer: _RowValueBuffer
    _value_buffer_lock: threading.Lock
    _value_flush_threshold: int
    _nodes_persisted: bool
    _max_nodes: int
    _prov_to_nodes: _FingerprintIndex
    _source_nodes: Dict[Tuple[str, str], int]
    _writer: Any
    _storage: Any
    # after a run boundary: a PipelineRef until the writer has created the new pipeline
    _pipeline_id: Optional[Union[int, PipelineRef]]
    _pipeline_name: Optional[str]
    _api_key: Optional[str]
    _tenant_id: Optional[str]
    _service_url: str
    _dashboard_synced: bool
    # set by the first bulk write or a new pipeline run; read with a default of 0
    _nodes_written: int
    _edges_written: int
    # not set by the constructor; read with a default:
    # leaving a `with` block raises PersistenceIncompleteError for a lossy run (default False)
    strict_persistence: bool
    # the time-out of the flush made by leaving a `with` block (default: flush's 30.0)
    exit_flush_timeout: Optional[float]
    def __init__(
        self,
        api_key: Optional[str] = None,
        tenant_id: Optional[str] = None,
        service_url: str = "",
        pipeline_name: Optional[str] = None,
    ) -> None: ...
    def enable_persistence(self) -> None: ...
    def record_row_value(
        self,
        row_index: int,
        fingerprint: int,
        operation: str,
        value: Any = None,
        column_name: Optional[str] = None,
    ) -> None: ...
    def disable_persistence(self) -> None: ...
    def flush(self, timeout: float = 30.0) -> bool: ...
    def _sync_to_dashboard(self) -> None: ...
    def _persist_dag_to_storage(self) -> None: ...
    def get_persistence_stats(self) -> Optional[Dict[str, Any]]: ...
    def persist_to_storage(self, storage: Any, pipeline_id: Optional[int] = None) -> int: ...
    @staticmethod
    def persist_results(
        storage: Any,
        pipeline_id: int,
        row_keys: Iterable[Any],
        outputs: Dict[str, "DAGTrackedSeries"],
        source_df: Optional[pd.DataFrame] = None,
    ) -> None: ...
    def _create_node(
        self, node_type: NodeType, operation: str, inputs: List[int], provenance: int, **kwargs: Any
    ) -> int: ...
    def _merge_node(
        self, node_id: int, node_type: NodeType, operation: str, inputs: List[int], provenance: int, **kwargs: Any
    ) -> bool: ...
    def _export_runs(
        self, lo: int, hi: int
    ) -> Tuple[List[str], List[Tuple[Any, ...]], List[Tuple[Any, ...]], List[Tuple[Any, ...]]]:
        """The nodes with ids in [lo, hi) as columnar runs (operation names, runs, extras, whole nodes)."""
        ...
    def _import_runs(self, payload: Tuple[Any, ...]) -> int:
        """Logs what another tracker's _export_runs gave under the nodes' own ids; the number added."""
        ...
    def _log_rows(
        self, op_name: str, node_columns: List[npt.NDArray[np.int64]], fingerprints: npt.NDArray[np.uint32]
    ) -> Optional[npt.NDArray[np.int64]]:
        """One aggregate node per row over that row's id in each node column, logged as one run;
        the new ids, or None when the tracker must log row by row (its logging overridden, a row
        without a node)."""
        ...
    def _log_group_aggregates(
        self,
        op_name: str,
        node_ids: npt.NDArray[np.int64],
        groups: npt.NDArray[np.int64],
        ngroups: int,
        fingerprints: npt.NDArray[np.uint32],
    ) -> npt.NDArray[np.int64]:
        """One aggregate node per group over its members' nodes (row order); the new ids (-1: an
        empty group or one with a member that has no node)."""
        ...
    def _log_group_lists(
        self,
        op_name: str,
        parts: List[Tuple[npt.NDArray[np.int64], ...]],
        ngroups: int,
        fingerprints: npt.NDArray[np.uint32],
    ) -> npt.NDArray[np.int64]:
        """The same from partitions' member lists: each part is (each group's target among the
        `ngroups`, -1 for none; then what _member_lists gave for the partition)."""
        ...
    def _evict_oldest_nodes(self) -> None: ...
    def __enter__(self) -> "DAGTracker": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_val: Optional[BaseException],
        exc_tb: Optional[TracebackType],
    ) -> bool: ...
    def __del__(self) -> None: ...
    def _persist_node(self, node: DAGNode) -> None: ...
    def _start_new_pipeline(self) -> None: ...
    def create_source_node(self, table: str, column: str, provenance: int) -> int: ...
    def log_unary(
        self, op_name: str, input_node: int, result_prov: int, metadata: Optional[Dict[str, Any]] = None
    ) -> int: ...
    def log_binary(
        self,
        op_name: str,
        left_node: int,
        right_node: int,
        result_prov: int,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> int: ...
    def log_merge(
        self,
        left_nodes: List[int],
        right_nodes: List[int],
        result_prov: int,
        merge_type: str = "inner",
        metadata: Optional[Dict[str, Any]] = None,
    ) -> int: ...
    def log_aggregate(
        self,
        op_name: str,
        input_nodes: List[int],
        result_prov: int,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> int: ...
    def get_node(self, node_id: int) -> Optional[DAGNode]: ...
    def get_nodes_for_provenance(self, provenance: int) -> List[DAGNode]: ...
    # edges to operands evicted from the log are left out; ValueError naming
    # the node when the lineage holds a cycle (an inconsistent log)
    def get_dag(self, root_node_id: int) -> ComputationDAG: ...
    # pickles as a detached, memory-only copy carrying the registry and the
    # node log (columnar); never the API key, the writer or the locks
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def get_dag_for_provenance(self, provenance: int) -> Optional[ComputationDAG]: ...
    def dag_stats(self) -> Dict[str, Any]: ...
    @property
    def pipeline_id(self) -> Optional[int]: ...

class DAGTrackedSeries(pd.Series):
    """Pandas Series with DAG-tracked provenance."""

    _metadata: List[str]
    _prov: npt.NDArray[np.uint32]
    _node_ids: npt.NDArray[np.int64]
    _tracker: Optional[DAGTracker]
    def __init__(
        self,
        *args: Any,
        _prov: Optional[npt.NDArray[np.uint32]] = None,
        _tracker: Optional[DAGTracker] = None,
        _node_ids: Optional[npt.NDArray[np.int64]] = None,
        **kwargs: Any,
    ) -> None: ...
    @property
    def _constructor(self) -> Type["DAGTrackedSeries"]: ...
    def _binop_dag(
        self, other: Any, np_op: Callable[[Any, Any], Any], op_name: str, op_code: int
    ) -> "DAGTrackedSeries": ...
    def _unop_dag(self, np_op: Callable[[Any], Any], op_name: str, op_code: int) -> "DAGTrackedSeries": ...
    def _apply_tracked_unary(
        self, result_values: Any, result_index: Any, op_name: str, op_code: int
    ) -> "DAGTrackedSeries": ...
    def __add__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def subtract(self, *args: Any, **kwargs: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def multiply(self, *args: Any, **kwargs: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def divide(self, *args: Any, **kwargs: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __sub__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __mul__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __truediv__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __floordiv__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __pow__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __radd__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rsub__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rmul__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rtruediv__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __mod__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __and__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __or__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __xor__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __eq__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __ne__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rfloordiv__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rpow__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rmod__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rand__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __ror__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __rxor__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __invert__(self) -> "DAGTrackedSeries": ...  # type: ignore[misc]
    def __abs__(self) -> "DAGTrackedSeries": ...  # type: ignore[misc]
    def __finalize__(self, other: Any, method: Optional[str] = None, **kwargs: Any) -> "DAGTrackedSeries": ...
    def to_openlineage(
        self,
        namespace: str,
        job: str,
        *,
        run_id: Optional[str] = None,
        event_type: str = "COMPLETE",
        event_time: Optional[str] = None,
    ) -> Dict[str, Any]: ...  # fields named after the Series, typed from their dtypes
    @property
    def _constructor_expanddim(self) -> type[Any]: ...
    def __gt__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __lt__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __ge__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __le__(self, other: Any) -> "DAGTrackedSeries": ...  # type: ignore[override]
    def __neg__(self) -> "DAGTrackedSeries": ...  # type: ignore[misc]  # final in pandas-stubs
    def _inplace_method(self, other: Any, op: Any) -> "DAGTrackedSeries":
        """``s += t``: the series takes the result's provenance."""
    # pandas' own signatures; fillna without a value fills with 0. The operators
    # and methods pandas calls on tracked objects inside these (and inside
    # where, mask, between, combine, combine_first, notna, compare,
    # which keep pandas' annotations) are its own steps: they log nothing
    def clip(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """pandas' ``Series.clip`` (its full signature), tracked: every row's provenance is chained
        with ``CLIP``, and a tracked bound is combined in. One node per row in the tracker's log."""
    def fillna(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """pandas' ``Series.fillna`` (its full signature), tracked: every row's provenance is
        chained with ``FILL``, and a tracked fill value is combined in. One node per row in the
        tracker's log."""
    def replace(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """pandas' ``Series.replace`` (its full signature), tracked: every row's provenance is
        chained with ``MAP``. One node per row in the tracker's log."""
    def map(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        """pandas' ``Series.map`` (its full signature), tracked: every row's provenance is chained
        with ``MAP``; the function sees values. One node per row in the tracker's log."""

class DAGTrackedDataFrame(pd.DataFrame):
    """Pandas DataFrame with DAG-tracked provenance."""

    _metadata: List[str]
    _tracker: Optional[DAGTracker]
    _col_prov: Dict[Any, npt.NDArray[np.uint32]]
    _col_nodes: Dict[Any, npt.NDArray[np.int64]]
    def __init__(
        self,
        *args: Any,
        _tracker: Optional[DAGTracker] = None,
        _col_prov: Optional[Dict[Any, npt.NDArray[np.uint32]]] = None,
        _col_nodes: Optional[Dict[Any, npt.NDArray[np.int64]]] = None,
        **kwargs: Any,
    ) -> None: ...
    @property
    def _constructor(self) -> Type["DAGTrackedDataFrame"]: ...
    @property
    def _constructor_sliced(self) -> Type[DAGTrackedSeries]: ...
    def __getitem__(self, key: Any) -> Any: ...
    def __setitem__(self, key: Any, value: Any) -> None: ...
    def merge(self, right: Any, *args: Any, **kwargs: Any) -> "DAGTrackedDataFrame":  # type: ignore[override]
        """pandas' ``DataFrame.merge``, tracked as a lookup: a looked-up column carries the key
        cells that chose it (``MERGE``), the rows looked into keep their own. One ``merge`` node per
        looked-up or key cell."""
    def to_openlineage(
        self,
        namespace: str,
        job: str,
        *,
        run_id: Optional[str] = None,
        event_type: str = "COMPLETE",
        event_time: Optional[str] = None,
    ) -> Dict[str, Any]: ...  # fields named after the columns, typed from their dtypes
    def __finalize__(self, other: Any, method: Optional[str] = None, **kwargs: Any) -> "DAGTrackedDataFrame": ...
    def _arith_method(self, other: Any, op: Any) -> "DAGTrackedDataFrame":
        """pandas' operator, then each column given the provenance of the same operation on that
        column as a series (a frame's column by label, a series by rows with ``axis=0``, else the
        series' cell for the column on every row, a scalar); columns pandas' alignment adds keep
        pandas' conservative provenance. One node per
        cell, with both operands' nodes for that cell as inputs."""
    def _cmp_method(self, other: Any, op: Any) -> "DAGTrackedDataFrame": ...
    def _flex_arith_method(
        self, other: Any, op: Any, *, axis: Any = "columns", level: Any = None, fill_value: Any = None
    ) -> "DAGTrackedDataFrame": ...
    def _flex_cmp_method(
        self, other: Any, op: Any, *, axis: Any = "columns", level: Any = None
    ) -> "DAGTrackedDataFrame": ...
    def _inplace_method(self, other: Any, op: Any) -> "DAGTrackedDataFrame":
        """``f += g``: the written cells take the result's provenance."""
    def __neg__(self) -> "DAGTrackedDataFrame": ...  # type: ignore[misc]  # final in pandas-stubs
    def _merge_col_provenance(
        self,
        col_prov: Dict[Any, npt.NDArray[np.uint32]],
        col_nodes: Dict[Any, npt.NDArray[np.int64]],
        result_columns: set,
        n: int,
        out_prov: Dict[Any, npt.NDArray[np.uint32]],
        out_nodes: Dict[Any, npt.NDArray[np.int64]],
    ) -> None: ...

def wrap_dataframe_dag(
    df: pd.DataFrame,
    tracker: DAGTracker,
    table: str,
    protected: Any = False,
    include_entity: bool = True,
) -> DAGTrackedDataFrame:
    """Wrap a DataFrame with DAG-tracked provenance.

    Creates source nodes for each column in the DAG and records source values
    per row for value-level lineage: every cell but None and NaN, a number as
    ``value``, anything else as its text. Our own tracker keeps a column's
    values as a reference to its array and makes the records when they are
    handed to the writer or the buffer is read.
    """

def get_dag_for_series(series: DAGTrackedSeries, row_index: int = 0) -> Optional[ComputationDAG]:
    """The lineage of one value; its ``source_rows`` names the source rows of
    that value's row per wrapped table (see ``corvane.source_rows``)."""

class _NodeRun:
    """Node ids a DAG operation made, held as a run (``first + row``,
    ``first + rows[i]``, or one node on every row) until Python reads them."""

    def __len__(self) -> int: ...
    def __array__(self, *args: Any, **kwargs: Any) -> npt.NDArray[np.int64]: ...
    def _parts(self) -> Optional[Tuple[int, int, bool, Optional[npt.NDArray[np.int64]]]]:
        """(first, n, constant, rows or None) to make the run again; None
        once Python holds its array."""

def _node_run(first: int, n: int, constant: bool, rows: Optional[npt.ArrayLike]) -> _NodeRun:
    """A node-id run as ``_NodeRun._parts`` described it."""

def _member_lists(
    codes: npt.NDArray[np.signedinteger[Any]], ngroups: int, ids: Union[npt.NDArray[np.int64], Tuple[int, int]]
) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.uint8]]:
    """One partition's members by group from each row's group code (-1: none) and node id
    (or ``(first, n)`` for consecutive ids): (coded bytes, offsets, counts, complete)."""

def _coded_ids(coded: npt.NDArray[np.uint8], count: int) -> npt.NDArray[np.int64]:
    """The ids of a coded member list (an export's input form 4); ValueError when it is
    torn or does not hold ``count`` ids."""

def _raw_fields_call(fn: Any, *args: Any) -> Any:
    """Calls ``fn(*args)`` with node-id fields read as stored (runs stay runs)."""

def _stack_node_ids(parts: Sequence[Union[npt.ArrayLike, _NodeRun]]) -> Union[npt.NDArray[np.int64], _NodeRun]:
    """Node ids of ``parts`` (arrays, or runs read as stored) stacked in order: one
    source node on every row stays one (a broadcast value, or a constant run when the
    first part is one); else one int64 array, runs written straight from their
    description."""

def _pandas_step(fn: Any, *args: Any, **kwargs: Any) -> Any:
    """Calls ``fn(*args, **kwargs)`` as one of pandas' steps inside a tracked operation: the
    tracked operators it reaches compute as pandas' own and log nothing."""

def _require_one_tracker(obj: Any, other: Any, operation: str) -> None:
    """Raises ``ValueError`` when ``other`` carries a tracker other than ``obj``'s (the check
    every tracked operation makes of its operands)."""

def combine_provenances(tracker: DAGTracker, node_ids: Iterable[int], op_code: Optional[int] = None) -> int: ...
def dag_audit(series: DAGTrackedSeries, row_index: int = 0) -> Dict[str, Any]: ...
