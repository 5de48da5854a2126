"""Registers the tracked classes with Dask's dispatch in every process that
holds them, without importing Dask where it is not used.

A Dask worker unpickles tracked partitions without ever importing
``corvane.dask``; what it does import is the module of the tracked classes
(and so ``corvane.utilities``), which calls ``install()``. Dask's dispatchers
take lazy registrations keyed by a class's top-level package: the first
dispatch of a ``corvane`` class imports ``corvane.dask``, which registers the
real functions. When Dask's dispatch module is not loaded yet, an import hook
adds the lazy registrations the moment it is.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import sys
import threading
from typing import Any, Optional, Sequence

_DISPATCH = "dask.dataframe.dispatch"
_lock = threading.Lock()
_done = False


def _register_with_dask() -> None:
    importlib.import_module("corvane.dask")


def _add_lazy(module: Any) -> None:
    global _done
    with _lock:
        if _done:
            return
        for name in ("concat_dispatch", "make_meta_dispatch", "meta_nonempty"):
            dispatcher = getattr(module, name, None)
            if dispatcher is not None and hasattr(dispatcher, "register_lazy"):
                dispatcher.register_lazy("corvane", _register_with_dask)
        _done = True


class _Loader(importlib.abc.Loader):
    def __init__(self, inner: importlib.abc.Loader) -> None:
        self._inner = inner

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> Any:
        return self._inner.create_module(spec)

    def exec_module(self, module: Any) -> None:
        self._inner.exec_module(module)  # type: ignore[attr-defined]
        _add_lazy(module)


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname: str, path: Optional[Sequence[str]], target: Any = None) -> Any:
        if fullname != _DISPATCH:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                    spec.loader = _Loader(spec.loader)
                return spec
        return None


_finder = _Finder()


def install() -> None:
    module = sys.modules.get(_DISPATCH)
    if module is not None:
        _add_lazy(module)
    elif not _done and _finder not in sys.meta_path:
        sys.meta_path.insert(0, _finder)
