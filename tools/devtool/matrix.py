"""The wheel matrix of tools/build.toml, and pyproject.toml held to it."""

from __future__ import annotations

import tomllib

from . import config
from .util import ROOT, ToolError


def check(pyproject: dict | None = None) -> None:
    """Raises ToolError unless pyproject.toml's [tool.cibuildwheel] build and
    skip select exactly the matrix for each arch, and its classifiers name
    exactly the matrix's Python versions."""
    c = config.load()
    if pyproject is None:
        pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    table = pyproject["tool"]["cibuildwheel"]
    for arch in config.ARCHS:
        if arch not in table["archs"]:
            raise ToolError(f"[tool.cibuildwheel] archs has no {arch}")
        chosen = config.selected(table, arch)
        if chosen != set(c.matrix[arch]):
            raise ToolError(f"[tool.cibuildwheel] builds {sorted(chosen)} for {arch}, "
                            f"tools/build.toml {sorted(c.matrix[arch])}")
    named = [k for k in pyproject["project"]["classifiers"] if k.startswith("Programming Language :: Python :: 3.")]
    if named != c.classifiers():
        raise ToolError(f"pyproject.toml's classifiers name {named}, tools/build.toml's matrix {c.classifiers()}")


def command(args) -> None:
    c = config.load()
    if args.check:
        check()
        return
    for arch in config.ARCHS:
        print(f"{arch}: {' '.join(c.matrix[arch])}")
        missing = c.missing(arch)
        if missing:
            print(f"{arch} not built: {missing}")
