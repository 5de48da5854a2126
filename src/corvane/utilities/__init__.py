"""Native provenance modules, the JSON codec and the persistence component."""

from corvane import _dask_hook

# Tracked partitions reach Dask workers that never import corvane.dask: the
# dispatch registrations must follow the tracked classes themselves.
_dask_hook.install()
# pd.merge, join and pd.get_dummies build their results outside the tracked
# classes; they are routed wherever a tracked class can exist, which is
# nowhere without pandas (the codec and the persistence component work
# without numpy and pandas).
try:
    from corvane import _pandas_hooks
except ImportError:
    pass
else:
    _pandas_hooks.install()

# The submodules are imported by name; nothing is star-imported from the package.
__all__: list[str] = []


# ComputationDAG is native; its OpenLineage export is Python
# (corvane.lineage_events) and is attached to the class as the extension module
# loads, however it is first imported.
import importlib.abc as _abc
import importlib.machinery as _machinery
import sys as _sys
from typing import Any as _Any

_DAG_MODULE = __name__ + ".orvex32_dag"


class _AttachingLoader(_abc.Loader):
    def __init__(self, inner: _Any) -> None:
        self._inner = inner

    def create_module(self, spec: _Any) -> _Any:
        return self._inner.create_module(spec)

    def exec_module(self, module: _Any) -> None:
        self._inner.exec_module(module)
        from corvane.lineage_events import dag_to_openlineage, frame_to_openlineage

        module.ComputationDAG.to_openlineage = dag_to_openlineage
        module.DAGTrackedDataFrame.to_openlineage = frame_to_openlineage
        module.DAGTrackedSeries.to_openlineage = frame_to_openlineage


class _DagFinder(_abc.MetaPathFinder):
    def find_spec(self, name: str, path: _Any, target: _Any = None) -> _Any:
        if name != _DAG_MODULE:
            return None
        spec = _machinery.PathFinder.find_spec(name, path, target)
        if spec is not None and spec.loader is not None:
            spec.loader = _AttachingLoader(spec.loader)
        return spec


if not any(isinstance(f, _DagFinder) for f in _sys.meta_path):
    _sys.meta_path.insert(0, _DagFinder())
