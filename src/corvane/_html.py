"""HTML pieces the report pages share: escaped table cells, tables, numbers read from a stored document."""

from __future__ import annotations

import html
import math
from collections.abc import Iterable, Sequence
from typing import Any

__all__ = ["cell", "number", "table"]


def cell(value: Any, digits: int = 3) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "&ndash;"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    if isinstance(value, (list, tuple)):
        return html.escape(", ".join(str(v) for v in value))
    return html.escape(str(value))


def table(table_id: str, header: Sequence[str], rows: Iterable[Sequence[Any]], classes: Iterable[str] = ()) -> str:
    out = [
        f'<table id="{table_id}"><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in header)
        + "</tr></thead><tbody>"
    ]
    classes = list(classes)
    for i, row in enumerate(rows):
        attr = f' class="{classes[i]}"' if i < len(classes) and classes[i] else ""
        out.append(f"<tr{attr}>" + "".join(f"<td>{v}</td>" for v in row) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def number(value: Any) -> float | None:
    """A finite number of a stored document, else None (a stored NaN or infinity shows as "-")."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)
