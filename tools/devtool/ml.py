"""The ML stage's environment (a venv under ~/.cache keyed on
tools/ml_requirements.txt) and the stage itself."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
