"""Memory-safety checks: ASan+UBSan, TSan, valgrind, then the fuzzers."""

from __future__ import annotations

from .util import ToolError




def command(args) -> None:
    raise ToolError("not written yet")
