"""Native provenance modules, the JSON codec and the persistence component."""

# The submodules are imported by name; nothing is star-imported from the package.
__all__: list[str] = []
