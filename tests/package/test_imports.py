"""The package's modules are layered: the imports among them, at any depth
(a function-level import counts), form no cycle, and each module imports
first in a fresh interpreter."""

import ast
import importlib.util
import pathlib

import pytest

import tavro
from tavro_testsupport.child import run_python

ROOT = pathlib.Path(tavro.__file__).resolve().parent


def module_files():
    """{module name: path} of every Python module of the installed package."""
    found = {}
    for path in sorted(ROOT.rglob("*.py")):
        parts = ("tavro",) + path.relative_to(ROOT).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


MODULES = module_files()
# tavro.integrations' modules that import their library (an extra): imported
# here where it is installed (tests/ml runs them all).
NEEDS = {"tavro.integrations.lhotse": "lhotse", "tavro.integrations.torch": "torch"}
IMPORTABLE = {m for m in MODULES if m not in NEEDS or importlib.util.find_spec(NEEDS[m]) is not None}
# compiled modules: imported, importing nothing of the package
EXTENSIONS = {f"tavro.{path.name.partition('.')[0]}" for path in ROOT.glob("*.so")}


def _base(name, path, level):
    """The module a relative import of `level` in module `name` starts from."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for _ in range(level - 1):
        package = package.rpartition(".")[0]
    return package


def imports_of(name, path):
    """The package's modules that module `name` imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = _base(name, path, node.level) if node.level else ""
            module = ".".join(p for p in (base, node.module) if p)
            for alias in node.names:
                # `from package import submodule` imports the submodule
                sub = f"{module}.{alias.name}"
                found.add(sub if sub in MODULES or sub in EXTENSIONS else module)
    return {m for m in found if m in MODULES and m != name}


def find_cycle(graph):
    """A list of modules each importing the next and the last the first, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        state[node] = "done"
        stack.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def test_the_import_graph_has_no_cycle():
    graph = {name: imports_of(name, path) for name, path in MODULES.items()}
    assert find_cycle(graph) is None
    assert "tavro._core" in EXTENSIONS
    # the graph is read right: the layering it checks is there
    assert "tavro._api" in graph["tavro._batch"] and "tavro._batch" not in graph["tavro._api"]
    assert "tavro._cli.text" in graph["tavro._cli.figure"] and "tavro._cli.figure" in graph["tavro._cli.plot"]


def test_a_cycle_is_found():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c"]
    assert find_cycle({"a": {"b"}, "b": set()}) is None


@pytest.mark.parametrize("first", sorted(IMPORTABLE - {"tavro.__main__"}))
def test_each_module_imports_first_in_a_fresh_interpreter(first):
    code = ("import importlib, sys\n"
            "for name in sys.argv[1:]:\n"
            "    importlib.import_module(name)\n")
    done = run_python(code, first, *sorted(IMPORTABLE - {"tavro.__main__", first}))
    assert done.returncode == 0, done.stderr
