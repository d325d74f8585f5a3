"""Sets up a machine: the Debian packages a group of jobs needs (only those
missing), .venv and the package in it."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
