"""The self-contained wheel: the bundled static libraries and the sdist and
wheels built over them."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
