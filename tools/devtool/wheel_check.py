"""Proves each wheel stands alone: built for the matrix, installed into a fresh
environment of its interpreter, tests/wheel run with the system's codec
libraries hidden."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
