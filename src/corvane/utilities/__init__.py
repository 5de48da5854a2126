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
