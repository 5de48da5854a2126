"""How corvane's modules import each other: modules that once imported each
other in a circle import in any order in a fresh interpreter, share what
they both need through a module of its own, and reach no private name of
each other; no new import circle appears anywhere in the package."""

from __future__ import annotations

import ast
import itertools
import pathlib
import subprocess
import sys
import textwrap

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

# Modules that imported each other in a circle, each group with the module
# that now holds what its members share.
FORMER_CIRCLES = {
    "dask": ["corvane.dask", "corvane._dask_groupby", "corvane._dask_state"],
    "fairness": ["corvane.fairness", "corvane.reports", "corvane._html"],
    "model view": ["corvane.model_audit", "corvane.reports", "corvane._html"],
    "fairness and model view": ["corvane.fairness", "corvane.model_audit", "corvane._groups"],
}

# Circles still in the package, each waiting for a change of its own: none
# now. The check below fails on any circle.
KNOWN_CIRCLES: set[frozenset[str]] = set()


def _modules(suffix: str) -> dict[str, pathlib.Path]:
    out = {}
    for path in (SRC / "corvane").rglob(f"*{suffix}"):
        parts = list(path.relative_to(SRC).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


MODULES = _modules(".py")
# Extension modules (known by their stubs): nodes of their own, whose imports
# are native and not read here.
EXTENSIONS = set(_modules(".pyi")) - set(MODULES)


def _owner(name: str) -> str:
    """The module a dotted name lives in."""
    while name and name not in MODULES and name not in EXTENSIONS:
        name = name.rpartition(".")[0]
    return name


def _imports(module: str) -> list[tuple[str, str | None]]:
    path = MODULES[module]
    return _imports_in(path.read_text(encoding="utf-8"), module, path.name == "__init__.py")


def _imports_in(source: str, module: str, is_package: bool) -> list[tuple[str, str | None]]:
    """(imported module, imported name or None) for every import of a corvane
    module in `source`, in functions too, leaving out what only a type
    checker reads; `alias.name` on an imported module counts as importing `name`."""
    tree = ast.parse(source)
    checker_only = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            checker_only.update(id(n) for n in ast.walk(node))
    package = module.split(".") if is_package else module.split(".")[:-1]
    out: list[tuple[str, str | None]] = []
    aliases: dict[str, str] = {}
    for node in ast.walk(tree):
        if id(node) in checker_only:
            continue
        if isinstance(node, ast.Import):
            for alias in node.names:
                out.append((alias.name, None))
                if alias.asname:
                    aliases[alias.asname] = alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package[: len(package) - node.level + 1] + ([base] if base else []))
            for alias in node.names:
                full = f"{base}.{alias.name}"
                if full in MODULES or _owner(full) != _owner(base):  # a submodule
                    out.append((full, None))
                    aliases[alias.asname or alias.name] = full
                else:
                    out.append((base, alias.name))
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases:
            out.append((aliases[node.value.id], node.attr))
    return [(target, name) for target, name in out if target.startswith("corvane")]


def _graph() -> dict[str, set[str]]:
    """Module -> the modules it imports. Importing a module runs its parent
    packages first; that is no edge (every module would be in a circle with
    a package that imports one of its submodules)."""
    graph: dict[str, set[str]] = {m: set() for m in [*MODULES, *EXTENSIONS]}
    for module in MODULES:
        for target, _ in _imports(module):
            owner = _owner(target)
            if owner and owner != module and not module.startswith(owner + "."):
                graph[module].add(owner)
    return graph


def _circles(graph: dict[str, set[str]]) -> set[frozenset[str]]:
    """The strongly connected components of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: set[frozenset[str]] = set()

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            members = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.add(member)
                if member == node:
                    break
            if len(members) > 1:
                found.add(frozenset(members))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def test_the_static_check_sees_imports_in_functions_and_names_read_through_a_module():
    source = textwrap.dedent("""
        from typing import TYPE_CHECKING
        from . import _packing
        if TYPE_CHECKING:
            from corvane.model_audit import ModelView
        def f(tracker):
            from corvane import dask as cdask
            from corvane.fairness import _groups
            return cdask._registry(tracker), _packing.pack
    """)
    found = set(_imports_in(source, "corvane.example", is_package=False))
    assert found == {
        ("corvane._packing", None),
        ("corvane._packing", "pack"),
        ("corvane.dask", None),
        ("corvane.dask", "_registry"),
        ("corvane.fairness", "_groups"),
    }
    assert _circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == {frozenset({"a", "b", "c"})}


def test_no_import_circle_but_the_known_ones():
    circles = _circles(_graph())
    new = [sorted(c) for c in circles if c not in KNOWN_CIRCLES]
    assert not new, f"import circles in corvane: {new}"
    # Two members of a group meet in no circle (a known one may pass through one member).
    for group in FORMER_CIRCLES.values():
        assert all(len(set(group) & c) <= 1 for c in circles), group


@pytest.mark.parametrize("group", sorted(FORMER_CIRCLES))
def test_former_circles_reach_no_private_name_of_each_other(group):
    members = FORMER_CIRCLES[group]
    private = sorted(
        f"{module} -> {target}.{name}"
        for module in members
        for target, name in _imports(module)
        if _owner(target) in members and _owner(target) != module and name is not None and name.startswith("_")
    )
    assert not private


ORDERS = [
    (group, order)
    for group, members in sorted(
        {**FORMER_CIRCLES, "lineage": ["corvane.utilities.orvex32_dag", "corvane.lineage_events", "corvane"]}.items()
    )
    for order in itertools.permutations(members)
]


@pytest.mark.parametrize("group,order", ORDERS, ids=[f"{g}:{'>'.join(o)}" for g, o in ORDERS])
def test_modules_import_in_any_order_in_a_fresh_interpreter(group, order):
    if group == "dask":
        pytest.importorskip("dask.dataframe")
    if group == "model view":
        pytest.importorskip("sklearn")
    script = textwrap.dedent(f"""
        import importlib, sys
        for name in {list(order)!r}:
            importlib.import_module(name)
        import corvane, corvane.fairness, corvane.reports, corvane.lineage_events as events
        # The old import paths of the fairness report's HTML still work.
        assert corvane.reports.fairness_html is corvane.fairness.fairness_html
        assert corvane.reports.selection_rate_svg is corvane.fairness.selection_rate_svg
        if "corvane.utilities.orvex32_dag" in sys.modules:
            dag = sys.modules["corvane.utilities.orvex32_dag"]
            assert dag.ComputationDAG.to_openlineage is events.dag_to_openlineage
            assert dag.DAGTrackedDataFrame.to_openlineage is events.frame_to_openlineage
            assert dag.DAGTrackedSeries.to_openlineage is events.frame_to_openlineage
        # No finder of corvane's own watches for its extension modules being imported.
        assert not any("utilities" in type(f).__module__ for f in sys.meta_path), sys.meta_path
        if "corvane.model_audit" in sys.modules:
            assert corvane.reports.model_view_html is sys.modules["corvane.model_audit"].model_view_html
        if "corvane.dask" in sys.modules:
            assert corvane.dask.merge_into is sys.modules["corvane._dask_state"].merge_into
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
