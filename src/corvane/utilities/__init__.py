"""Native provenance modules, the JSON codec and the persistence component."""

from corvane import _dask_hook

# Tracked partitions reach Dask workers that never import corvane.dask: the
# dispatch registrations must follow the tracked classes themselves.
_dask_hook.install()

# The submodules are imported by name; nothing is star-imported from the package.
__all__: list[str] = []
