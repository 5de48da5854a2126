"""Validation of the service's request bodies: pydantic models, the service's own messages.

Every body is checked completely before anything is written, so a rejected
request stores nothing.  Unknown members are ignored; known members must have
the documented type (strictly: no text for a number, no 1 for true).
Failures raise ``BadRequest`` with a message naming the first offending
member (for example ``body[3].fingerprint must be an integer, got string``).

The models describe one record each.  Column-wise bodies (one array per
field, for bulk uploads) are checked a whole column at a time with the same
field types and the same messages, naming the first offending member (for
example ``body.fingerprint[3] must be an integer, got string``).
"""

from __future__ import annotations

import dataclasses
import itertools
import json
import math
from collections.abc import Iterable
from types import ModuleType
from typing import Annotated, Any, Optional, TypeVar

from pydantic import BaseModel, ConfigDict, Field, StringConstraints, TypeAdapter, ValidationError
from pydantic.functional_validators import AfterValidator, BeforeValidator
from pydantic_core import PydanticCustomError

from corvane.utilities.persistence.calls import MAX_DTYPE_TEXT
from corvane.utilities.persistence.storage import StoredEdge, StoredNode, StoredRowValue

_orjson: ModuleType | None
try:  # optional: reads a large column-wise body several times faster
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised by the test without orjson
    _orjson = None

INT64_MAX = 2**63 - 1
MAX_NAME_LENGTH = 1000
MAX_STATUS_LENGTH = 64


class BadRequest(ValueError):
    """The request body is malformed; the message says where."""


def _reject_constant(name: str) -> Any:
    raise BadRequest(f"invalid JSON: {name} is not allowed")


def parse_json(raw: bytes) -> Any:
    """Decode a UTF-8 JSON body (NaN and infinities are rejected)."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise BadRequest(f"body is not UTF-8: {exc.reason} at byte {exc.start}") from None
    try:
        return json.loads(text, parse_constant=_reject_constant)
    except json.JSONDecodeError as exc:
        raise BadRequest(f"invalid JSON: {exc.msg} (line {exc.lineno}, column {exc.colno})") from None
    except RecursionError:
        raise BadRequest("invalid JSON: nested too deeply") from None


def checked_columns(check: Any, raw: bytes) -> Any:
    """``check(body)`` of a large column-wise body, read by orjson when it is installed.

    orjson reads the same values as ``parse_json`` for every body it accepts,
    except integers beyond 64 bits (a float); such a body fails ``check``
    either way. A body that fails is read again by ``parse_json``, so a
    refusal says exactly what the record endpoints would say.
    """
    if _orjson is not None:
        try:
            return check(_orjson.loads(raw))
        except (_orjson.JSONDecodeError, BadRequest):
            pass
    return check(parse_json(raw))


def _type_name(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def _number(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PydanticCustomError("number_type", "must be a number, got {got}", {"got": _type_name(value)})
    number = float(value) if isinstance(value, int) and abs(value) < 2**1023 else value
    if not isinstance(number, float) or not math.isfinite(number):
        raise PydanticCustomError("out_of_range", "is out of range")
    return number


def _length(limit: int) -> Any:
    def check(value: str) -> str:
        if not 0 < len(value) <= limit:
            raise PydanticCustomError("length", f"must be a non-empty string of at most {limit} characters")
        return value

    return AfterValidator(check)


Nat = Annotated[int, Field(ge=0, le=INT64_MAX)]
Number = Annotated[float, BeforeValidator(_number)]
Name = Annotated[str, _length(MAX_NAME_LENGTH)]


def _row(value: Any) -> Any:
    # a JSON array arrives as a list; the strict fixed-length row wants a tuple
    return tuple(value) if isinstance(value, list) else value


Status = Annotated[str, _length(MAX_STATUS_LENGTH)]


class _Model(BaseModel):
    model_config = ConfigDict(strict=True, extra="ignore")


class PipelineCreate(_Model):
    pipeline_name: Name
    config: Optional[dict[str, Any]] = None
    git_commit: Optional[str] = None
    tenant_id: Optional[str] = None


class PipelinePatch(_Model):
    status: Status


class Source(_Model):
    pair_id: Nat
    table_name: str
    column_name: str
    is_protected: bool = False
    pipeline_id: Optional[Nat] = None
    #: the pandas dtype text of the column, for typed lineage exports
    dtype: Optional[Annotated[str, StringConstraints(max_length=MAX_DTYPE_TEXT)]] = None


class StorageSources(_Model):
    pipeline_id: Optional[Nat] = None
    sources: list[Source]


class Node(_Model):
    fingerprint: Nat
    node_type: Optional[str] = None
    operation: Optional[str] = None
    table_name: Optional[str] = None
    column_name: Optional[str] = None
    pair_id: Optional[Nat] = None
    is_protected: bool = False
    entity_hash: Optional[Nat] = None
    chain_hash: Optional[Nat] = None
    metadata: Any = None
    pipeline_id: Optional[Nat] = None


class StorageNodes(_Model):
    nodes: list[Node]


class Edge(_Model):
    parent_fingerprint: Nat
    child_fingerprint: Nat
    input_position: Nat = 0
    pipeline_id: Optional[Nat] = None


class StorageEdges(_Model):
    pipeline_id: Optional[Nat] = None
    edges: list[Edge]


class ResolvedEdges(_Model):
    edges: list[Annotated[tuple[Nat, Nat, Nat], BeforeValidator(_row)]]


class Result(_Model):
    row_key: str
    output_name: str
    fingerprint: Nat
    output_value: Optional[Number] = None
    input_hash: Optional[str] = None


class Results(_Model):
    pipeline_id: Nat
    results: list[Result]


class StorageResults(_Model):
    pipeline_id: Nat
    rows: list[Annotated[tuple[str, str, Nat, Optional[Number], Optional[str]], BeforeValidator(_row)]]


class RowValue(_Model):
    pipeline_id: Optional[Nat]
    row_index: Nat
    fingerprint: Nat
    node_operation: str
    column_name: Optional[str] = None
    value: Optional[Number] = None
    text_value: Optional[str] = None
    tenant_id: Optional[str] = None


class StorageValues(_Model):
    values: list[RowValue]


class DashboardPipeline(_Model):
    model_config = ConfigDict(strict=True, extra="allow")
    pipeline_name: str = ""
    status: str = ""
    node_count: Nat = 0
    edge_count: Nat = 0
    provenance_pipeline_id: Optional[Nat] = None


class DashboardFairness(_Model):
    model_config = ConfigDict(strict=True, extra="allow")
    has_disparate_impact: bool = False
    protected_attributes: list[str] = []


# The members of a dashboard document that the pages show.  A document is
# checked against them when it arrives, and the pages read stored documents
# through them again, so a page never meets a member of the wrong type nor
# misses one: absent numbers are None and shown as a dash.


class _Shown(BaseModel):
    model_config = ConfigDict(strict=True, extra="ignore")


class GroupMetrics(_Shown):
    attribute: str
    group: str
    count: Optional[float] = None
    selection_rate: Optional[float] = None
    true_positive_rate: Optional[float] = None
    false_positive_rate: Optional[float] = None
    accuracy: Optional[float] = None
    # Bootstrap intervals and the small-group flag, in documents made since they existed.
    selection_rate_low: Optional[float] = None
    selection_rate_high: Optional[float] = None
    true_positive_rate_low: Optional[float] = None
    true_positive_rate_high: Optional[float] = None
    false_positive_rate_low: Optional[float] = None
    false_positive_rate_high: Optional[float] = None
    accuracy_low: Optional[float] = None
    accuracy_high: Optional[float] = None
    small_group: Optional[bool] = None


class AttributeSummary(_Shown):
    attribute: str
    groups: Optional[int] = None
    demographic_parity_difference: Optional[float] = None
    disparate_impact_ratio: Optional[float] = None
    four_fifths_rule: Optional[str] = None
    equalized_odds_difference: Optional[float] = None
    demographic_parity_difference_low: Optional[float] = None
    demographic_parity_difference_high: Optional[float] = None
    disparate_impact_ratio_low: Optional[float] = None
    disparate_impact_ratio_high: Optional[float] = None
    equalized_odds_difference_low: Optional[float] = None
    equalized_odds_difference_high: Optional[float] = None


class FairnessMeasured(_Shown):
    by_group: list[GroupMetrics] = []
    summary: list[AttributeSummary] = []
    has_disparate_impact: Optional[bool] = None


class RiskRow(_Shown):
    column: str
    tainted: bool = False
    max_risk: Optional[float] = None
    min_depth: Optional[int] = None
    risk_level: Optional[str] = None
    derived_from: list[str] = []


class DashboardFairnessShown(_Shown):
    protected_attributes: list[str] = []
    has_disparate_impact: Optional[bool] = None
    report: Optional[FairnessMeasured] = None


class DashboardShown(_Shown):
    """What the pages read of a stored dashboard document."""

    fairness: DashboardFairnessShown = DashboardFairnessShown()
    risk: Optional[list[RiskRow]] = None
    sources: Optional[dict[str, str]] = None
    model: dict[str, Any] = {}


class Dashboard(_Model):
    pipeline: DashboardPipeline
    model: dict[str, Any]
    fairness: DashboardFairness


#: Deepest nesting of a dashboard document (save_run's lineage needs 5 levels).
MAX_DOCUMENT_DEPTH = 32
#: Largest dashboard document, as JSON text.
MAX_DOCUMENT_BYTES = 8 * 1024 * 1024


def _check_document_bounds(body: Any) -> None:
    """Depth first, iteratively: a hostile nesting never reaches a recursive walk."""
    stack: list[tuple[Any, int]] = [(body, 1)]
    while stack:
        value, depth = stack.pop()
        if depth > MAX_DOCUMENT_DEPTH:
            raise BadRequest(f"body nests deeper than {MAX_DOCUMENT_DEPTH} levels")
        if isinstance(value, dict):
            stack.extend((v, depth + 1) for v in value.values() if isinstance(v, (dict, list)))
        elif isinstance(value, list):
            stack.extend((v, depth + 1) for v in value if isinstance(v, (dict, list)))
    size = len(json.dumps(body, separators=(",", ":")))
    if size > MAX_DOCUMENT_BYTES:
        raise BadRequest(f"body is {size} bytes as JSON; a dashboard document may have at most {MAX_DOCUMENT_BYTES}")


def shown_dashboard(document: Any) -> DashboardShown | None:
    """A stored document as the pages read it; None for one they cannot (stored before the checks)."""
    try:
        return DashboardShown.model_validate(document)
    except ValidationError:
        return None


# What a fixed-length row must hold, by the member that holds the rows.
_ROW_SHAPES = {
    "edges": "3 integers: parent id, child id, input position",
    "rows": "5 items: row key, output name, fingerprint, value, input hash",
}
_TYPE_WORDS = {
    "int_type": "an integer",
    "string_type": "a string",
    "bool_type": "a boolean",
    "model_type": "an object",
    "dict_type": "an object",
    "model_attributes_type": "an object",
    "list_type": "an array",
    "tuple_type": "an array",
    "float_type": "a number",
}


def _where(loc: tuple[Any, ...]) -> str:
    text = "body"
    for part in loc:
        text += f"[{part}]" if isinstance(part, int) else f".{part}"
    return text


def _message(error: Any) -> str:
    loc, kind, value = tuple(error["loc"]), error["type"], error.get("input")
    # pydantic names the branch of a nullable or constrained type in the location; the body does not
    loc = tuple(p for p in loc if not (isinstance(p, str) and ("[" in p or p.startswith("function-"))))
    if kind == "missing" and len(loc) >= 3 and isinstance(loc[-1], int) and loc[-3] in _ROW_SHAPES:
        return f"{_where(loc[:-1])} must hold {_ROW_SHAPES[loc[-3]]}"
    where = _where(loc)
    if kind == "missing":
        return f"{where} is required"
    if kind in ("too_short", "too_long") and len(loc) >= 2 and loc[-2] in _ROW_SHAPES:
        return f"{where} must hold {_ROW_SHAPES[loc[-2]]}"
    if kind in _TYPE_WORDS:
        if value is None:
            return f"{where} must not be null"
        return f"{where} must be {_TYPE_WORDS[kind]}, got {_type_name(value)}"
    if kind in ("greater_than_equal", "less_than_equal"):
        return f"{where} is out of range"
    return f"{where} {error['msg']}"


def _validate(shape: Any, body: Any) -> Any:
    """``body`` checked against a model class or a ``TypeAdapter``."""
    check = shape.validate_python if isinstance(shape, TypeAdapter) else shape.model_validate
    try:
        return check(body)
    except ValidationError as exc:
        raise BadRequest(_message(exc.errors(include_url=False)[0])) from None


def _one_pipeline(ids: list[int | None], where: str) -> int | None:
    distinct = {pid or 0 for pid in ids}
    if len(distinct) > 1:
        raise BadRequest(f"{where}: all items of one request must belong to the same pipeline")
    return distinct.pop() if distinct else None


_SOURCE_LIST = TypeAdapter(list[Source])
_SOURCE_ONE = TypeAdapter(Source)
_NODE_LIST = TypeAdapter(list[Node])
_EDGE_LIST = TypeAdapter(list[Edge])
_VALUE_LIST = TypeAdapter(list[RowValue])


# -- pipelines ---------------------------------------------------------------------


def pipeline_create(body: Any) -> dict[str, Any]:
    """POST /v1/pipelines: {"pipeline_name", "config"?, "git_commit"?, "tenant_id"?}."""
    return _validate(PipelineCreate, body).model_dump()


def pipeline_patch(body: Any) -> str:
    """PATCH /v1/pipelines/<id>: {"status": str}."""
    return _validate(PipelinePatch, body).status


# -- sources -----------------------------------------------------------------------


def _source_tuple(s: Source) -> tuple[int, str, str, bool, str | None]:
    return (s.pair_id, s.table_name, s.column_name, s.is_protected, s.dtype)


def sources(body: Any) -> tuple[int | None, list[tuple[int, str, str, bool, str | None]]]:
    """POST /v1/sources: one source object or an array of them."""
    parsed = [_validate(_SOURCE_ONE, body)] if isinstance(body, dict) else _validate(_SOURCE_LIST, body)
    return _one_pipeline([s.pipeline_id for s in parsed], "body"), [_source_tuple(s) for s in parsed]


def storage_sources(body: Any) -> tuple[int | None, list[tuple[int, str, str, bool, str | None]]]:
    """POST /v1/storage/sources: {"pipeline_id"?, "sources": [...]}."""
    parsed = _validate(StorageSources, body)
    pid = _pipeline_of_body(parsed.pipeline_id, [s.pipeline_id for s in parsed.sources], "body.sources")
    return pid, [_source_tuple(s) for s in parsed.sources]


# -- nodes and edges -----------------------------------------------------------------


_Record = TypeVar("_Record", StoredNode, StoredEdge, StoredRowValue)


_RECORD_FIELDS: dict[type, tuple[str, ...]] = {
    kind: tuple(f.name for f in dataclasses.fields(kind)) for kind in (StoredNode, StoredEdge, StoredRowValue)
}


def _records(kind: type[_Record], models: Iterable[BaseModel]) -> list[_Record]:
    """The storage records of checked models: each record's fields from the model's of the same names."""
    names = _RECORD_FIELDS[kind]
    return [kind(**{name: getattr(m, name) for name in names}) for m in models]


def _pipeline_of_body(outer: int | None, inner: list[int | None], where: str) -> int | None:
    """The one pipeline of a body that names it beside its records, in its records, or both alike."""
    pid = _one_pipeline(inner, where)
    if pid and outer and pid != outer:
        raise BadRequest(f"{where}: pipeline_id differs from body.pipeline_id")
    return outer or pid


def nodes(body: Any) -> list[StoredNode]:
    """POST /v1/nodes: an array of node objects."""
    return _records(StoredNode, _validate(_NODE_LIST, body))


def storage_nodes(body: Any) -> list[StoredNode]:
    """POST /v1/storage/nodes: {"nodes": [...]}."""
    return _records(StoredNode, _validate(StorageNodes, body).nodes)


def edges(body: Any) -> tuple[int | None, list[StoredEdge]]:
    """POST /v1/edges: an array of edge objects (one pipeline per request)."""
    parsed = _validate(_EDGE_LIST, body)
    return _one_pipeline([e.pipeline_id for e in parsed], "body"), _records(StoredEdge, parsed)


def storage_edges(body: Any) -> tuple[int | None, list[StoredEdge]]:
    """POST /v1/storage/edges: {"pipeline_id"?, "edges": [...]}."""
    parsed = _validate(StorageEdges, body)
    pid = _pipeline_of_body(parsed.pipeline_id, [e.pipeline_id for e in parsed.edges], "body.edges")
    return pid, _records(StoredEdge, parsed.edges)


def resolved_edges(body: Any) -> list[tuple[int, int, int]]:
    """POST /v1/storage/edges/resolved: {"edges": [[parent id, child id, position], ...]}."""
    return list(_validate(ResolvedEdges, body).edges)


# -- results and values ----------------------------------------------------------------


def results(body: Any) -> tuple[int, list[tuple[str, str, int, float | None, str | None]]]:
    """POST /v1/results: {"pipeline_id", "results": [result objects]}."""
    parsed = _validate(Results, body)
    return parsed.pipeline_id, [
        (r.row_key, r.output_name, r.fingerprint, r.output_value, r.input_hash) for r in parsed.results
    ]


def storage_results(body: Any) -> tuple[int, list[tuple[str, str, int, float | None, str | None]]]:
    """POST /v1/storage/results: {"pipeline_id", "rows": [[key, name, fingerprint, value, hash], ...]}."""
    parsed = _validate(StorageResults, body)
    return parsed.pipeline_id, list(parsed.rows)


def values(body: Any) -> list[StoredRowValue]:
    """POST /v1/values: an array of value objects."""
    return _records(StoredRowValue, _validate(_VALUE_LIST, body))


def storage_values(body: Any) -> list[StoredRowValue]:
    """POST /v1/storage/values: {"values": [...]}."""
    return _records(StoredRowValue, _validate(StorageValues, body).values)


# -- dashboard ---------------------------------------------------------------------------


def dashboard(body: Any) -> dict[str, Any]:
    """POST /v1/dashboard/sync: the dashboard document (members checked when present), kept as sent.

    Its nesting and size are bounded, and every member the pages show has
    the type they read, so an accepted document always renders.
    """
    _check_document_bounds(body)
    _validate(Dashboard, body)
    _validate(DashboardShown, body)
    return body


# -- column-wise bodies ------------------------------------------------------------------
#
# One array per field instead of one object per record: a million values are
# checked by a few passes over each column instead of a model per record.
# A field of a single value (not an array) stands for that value in every
# record, where the field allows it (texts, ids and flags that a batch
# usually shares); numbers of each record are always arrays.


class Repeat:
    """A field given once for every record of a column-wise body."""

    __slots__ = ("value",)

    def __init__(self, value: Any) -> None:
        self.value = value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Repeat) and other.value == self.value

    def __repr__(self) -> str:
        return f"Repeat({self.value!r})"


class Columns:
    """A checked column-wise body: ``count`` records, ``fields`` by name (a list or a ``Repeat``)."""

    __slots__ = ("count", "fields")

    def __init__(self, count: int, fields: dict[str, Any]) -> None:
        self.count = count
        self.fields = fields

    def column(self, name: str) -> Any:
        """The field as an iterable of ``count`` values."""
        field = self.fields[name]
        return itertools.repeat(field.value, self.count) if isinstance(field, Repeat) else field

    def rows(self, names: tuple[str, ...]) -> list[tuple[Any, ...]]:
        """One tuple per record with the named fields, in that order."""
        return list(zip(*(self.column(name) for name in names))) if self.count else []


_KIND_TYPES = {"nat": (int,), "number": (int, float), "str": (str,), "bool": (bool,), "any": ()}
_KIND_WORDS = {"nat": "an integer", "number": "a number", "str": "a string", "bool": "a boolean"}
_NONE = type(None)


def _element_error(kind: str, value: Any, nullable: bool) -> str | None:
    """What is wrong with one member, in the words of the record endpoints (None: nothing)."""
    if value is None:
        return None if nullable else "must not be null"
    if kind == "any":
        return None
    if type(value) not in _KIND_TYPES[kind]:
        return f"must be {_KIND_WORDS[kind]}, got {_type_name(value)}"
    if kind == "nat" and not 0 <= value <= INT64_MAX:
        return "is out of range"
    if kind == "number":
        try:
            _number(value)
        except PydanticCustomError:
            return "is out of range"
    return None


def _column_ok(kind: str, values: list[Any], nullable: bool) -> bool:
    """Whether every member is valid, in a few C-level passes (no per-member Python code)."""
    if kind == "any":
        return True
    allowed: set[type] = set(_KIND_TYPES[kind])
    if nullable:
        allowed.add(_NONE)
    types = set(map(type, values))
    if not types <= allowed:
        return False
    present = values if _NONE not in types else [v for v in values if v is not None]
    if not present:
        return True
    if kind == "nat":
        return min(present) >= 0 and max(present) <= INT64_MAX
    if kind == "number":
        if int in types and not max(map(abs, present)) < 2**1023:
            return False
        return all(map(math.isfinite, present))
    return True


def _field(
    body: dict[str, Any],
    name: str,
    kind: str,
    count: int | None,
    *,
    required: bool = False,
    nullable: bool = True,
    once: bool = True,
    default: Any = None,
) -> Any:
    """One field of a column-wise body, checked; ``count`` None: this field sets it."""
    where = f"body.{name}"
    if name not in body:
        if required:
            raise BadRequest(f"{where} is required")
        return Repeat(default)
    value = body[name]
    if isinstance(value, list):
        if count is not None and len(value) != count:
            raise BadRequest(f"{where} has {len(value)} items, expected {count} like the other arrays")
        if not _column_ok(kind, value, nullable):
            for index, member in enumerate(value):
                problem = _element_error(kind, member, nullable)
                if problem is not None:
                    raise BadRequest(f"{where}[{index}] {problem}")
        if kind == "number" and int in set(map(type, value)):
            value = [None if v is None else float(v) for v in value]
        return value
    if not once or count is None:
        raise BadRequest(f"{where} must be an array, got {_type_name(value)}")
    problem = _element_error(kind, value, nullable)
    if problem is not None:
        raise BadRequest(f"{where} {problem}")
    return Repeat(value)


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise BadRequest(f"body must be an object, got {_type_name(body)}")
    return body


def value_columns(body: Any) -> Columns:
    """POST /v1/storage/values/columns: row values, one array per field.

    ``row_index`` and ``fingerprint`` are arrays of integers of one length
    (the number of values); ``value`` an array of numbers or nulls (absent or
    null: no number); ``pipeline_id`` (required, may be null), ``node_operation``
    (required), ``column_name``, ``text_value`` and ``tenant_id`` are arrays
    of that length or one value for all.
    """
    body = _object(body)
    rows = _field(body, "row_index", "nat", None, required=True, nullable=False, once=False)
    count = len(rows)
    fields = {
        "pipeline_id": _field(body, "pipeline_id", "nat", count, required=True),
        "row_index": rows,
        "fingerprint": _field(body, "fingerprint", "nat", count, required=True, nullable=False, once=False),
        "node_operation": _field(body, "node_operation", "str", count, required=True, nullable=False),
        "column_name": _field(body, "column_name", "str", count),
        "value": Repeat(None) if body.get("value") is None else _field(body, "value", "number", count, once=False),
        "text_value": _field(body, "text_value", "str", count),
        "tenant_id": _field(body, "tenant_id", "str", count),
    }
    return Columns(count, fields)


def node_columns(body: Any) -> Columns:
    """POST /v1/storage/nodes/columns: nodes, one array per field.

    ``fingerprint`` is an array of integers (its length is the number of
    nodes); ``metadata`` an array of that length (absent or null: none);
    every other field of a node is an array of that length or one value for all.
    """
    body = _object(body)
    fps = _field(body, "fingerprint", "nat", None, required=True, nullable=False, once=False)
    count = len(fps)
    fields: dict[str, Any] = {"fingerprint": fps}
    for name in ("node_type", "operation", "table_name", "column_name"):
        fields[name] = _field(body, name, "str", count)
    for name in ("pair_id", "entity_hash", "chain_hash", "pipeline_id"):
        fields[name] = _field(body, name, "nat", count)
    fields["is_protected"] = _field(body, "is_protected", "bool", count, nullable=False, default=False)
    fields["metadata"] = (
        Repeat(None) if body.get("metadata") is None else _field(body, "metadata", "any", count, once=False)
    )
    return Columns(count, fields)
