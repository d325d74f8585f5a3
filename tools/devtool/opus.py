"""The source build's libopus: the pinned Debian source the wheel builds, static,
with the same options, and opusfile, opusurl and libopusenc over it, with the
layout header of its decoder; cached under ~/.cache/tavro/opus."""

from __future__ import annotations

import pathlib

from .util import ToolError


def prefix() -> pathlib.Path:
    """The cached prefix, built once."""
    raise ToolError("not written yet")


def command(args) -> None:
    raise ToolError("not written yet")
