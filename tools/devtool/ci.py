"""The whole CI and its fast lane, as stages side by side."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
