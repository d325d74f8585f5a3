"""The libFuzzer targets, their seeds, and a bounded run side by side."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
