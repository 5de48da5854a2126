"""The README's links and the API reference's coverage, read from the sources.

The site itself is built with ``mkdocs build --strict`` in CI, which fails on a
broken link inside docs/; the README is not part of the site, and a public
name nobody added to a reference page is no warning at all: both are checked
here.
"""

import re
from pathlib import Path

import pytest

import corvane

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
REFERENCE = ROOT / "docs" / "reference"

pytestmark = pytest.mark.skipif(not REFERENCE.is_dir(), reason="runs from a source checkout")


def test_readme_links_and_pictures_exist():
    text = README.read_text()
    targets = re.findall(r"\]\(([^)\s]+)\)", text)
    local = [t.split("#")[0] for t in targets if "://" not in t and not t.startswith("#")]
    assert any(t.startswith("docs/") for t in local), "the README points into docs/"
    assert "docs/credit_audit_report.png" in local and "docs/images/run-page.png" in local
    missing = [t for t in local if not (ROOT / t).exists()]
    assert not missing, f"README links to missing files: {missing}"


def _documented() -> tuple[set[str], set[str]]:
    """(modules rendered whole, objects rendered one by one) on the reference pages."""
    modules, objects = set(), set()
    for page in REFERENCE.glob("*.md"):
        for ident in re.findall(r"^::: ([\w.]+)\s*$", page.read_text(), flags=re.M):
            # A whole module is rendered where the identifier is a module.
            (modules if _is_module(ident) else objects).add(ident)
    return modules, objects


def _is_module(ident: str) -> bool:
    import importlib.util

    try:
        return importlib.util.find_spec(ident) is not None
    except (ImportError, ValueError):
        return False


def test_every_public_name_is_in_the_api_reference():
    modules, objects = _documented()
    undocumented = []
    for name in corvane.__all__:
        if name == "__version__":
            continue
        home = corvane._LAZY.get(name, "corvane")
        if home in modules or f"{home}.{name}" in objects:
            continue
        undocumented.append(f"{home}.{name}")
    assert not undocumented, f"public names missing from docs/reference: {undocumented}"
