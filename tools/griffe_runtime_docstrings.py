"""Griffe extension for the API reference: docstrings of the native modules.

The extension modules (``corvane._orvex32``, ``corvane.utilities.orvex32``,
``corvane.utilities.orvex32_dag``, ``corvane.wrapper``,
``corvane.utilities.fastcodec``) are read from their ``.pyi`` stubs, which
state the signatures exactly but carry few docstrings: the text lives in the
C++ sources, attached to the objects the modules create at import. For every
object read from a stub without a docstring of its own, this extension takes
the one the built module gives at runtime, so the reference has one source of
text and no copy to drift.

Only the docstring is taken from the runtime object; signatures, members and
annotations stay the stub's. A class's method is looked up along the class's
own corvane bases (a ``DAGTracker`` method inherited from
``ProvenanceTracker``), never on pandas' or ``object``'s, whose text would
describe something else. When a stubbed module cannot be imported (corvane not
built) the extension says so as a warning, which ``mkdocs build --strict``
turns into a failure: the reference is never built silently empty.
"""

from __future__ import annotations

import importlib
import inspect
from typing import Any

import griffe


class RuntimeDocstrings(griffe.Extension):
    def __init__(self) -> None:
        super().__init__()
        self._modules: dict[str, Any] = {}
        self._failed: set[str] = set()

    def on_instance(self, *, obj: griffe.Object, **kwargs: Any) -> None:
        if obj.docstring is not None or obj.is_alias:
            return
        filepath = getattr(obj.module, "filepath", None)
        if filepath is None or not str(filepath).endswith(".pyi"):
            return
        if obj.kind not in (griffe.Kind.MODULE, griffe.Kind.CLASS, griffe.Kind.FUNCTION, griffe.Kind.ATTRIBUTE):
            return
        text = self._runtime_doc(obj)
        if text:
            obj.docstring = griffe.Docstring(text, parent=obj)

    def _module(self, name: str) -> Any:
        if name in self._failed:
            return None
        if name not in self._modules:
            try:
                self._modules[name] = importlib.import_module(name)
            except ImportError as exc:
                self._failed.add(name)
                # griffe's own logger: mkdocstrings routes it into the build log.
                griffe.logger.warning(
                    f"corvane's native module {name} cannot be imported ({exc}): build or install corvane "
                    "first, or its API reference has no docstrings"
                )
                return None
        return self._modules[name]

    def _runtime_doc(self, obj: griffe.Object) -> str | None:
        module = self._module(obj.module.path)
        if module is None:
            return None
        if obj.is_module:
            return _clean(obj.name, module.__doc__)
        parts = obj.path[len(obj.module.path) + 1:].split(".")
        owner: Any = module
        for part in parts[:-1]:
            owner = getattr(owner, part, None)
            if owner is None:
                return None
        name = parts[-1]
        if inspect.isclass(owner):
            member = None
            for base in owner.__mro__:
                if not getattr(base, "__module__", "").startswith("corvane"):
                    break  # pandas' or object's text describes something else
                if name in vars(base):
                    member = vars(base)[name]
                    break
        else:
            member = vars(owner).get(name)
        if member is None:
            return None
        if obj.is_attribute and not isinstance(member, property):
            return None  # a constant's __doc__ is its type's (int, str)
        if inspect.isclass(member):
            doc = vars(member).get("__doc__")
        else:
            doc = getattr(member, "__doc__", None)
        return _clean(name, doc)


def _clean(name: str, doc: str | None) -> str | None:
    if not doc or not doc.strip():
        return None
    lines = inspect.cleandoc(doc).splitlines()
    # A binding may open its docstring with the signature; the stub already states it.
    if lines and lines[0].startswith(f"{name}(") and (len(lines) == 1 or not lines[1].strip()):
        lines = lines[2:]
    text = "\n".join(lines).strip()
    return text or None
