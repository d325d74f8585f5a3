"""Finds, builds or unpacks the CPython interpreters the wheels are made for."""

from __future__ import annotations

import pathlib

from .util import ToolError


class Unavailable(ToolError):
    """The way to an interpreter exists but the archive serves it no more:
    a caller may skip that row, saying so."""


def find(versions: list[str], arch: str = "x86_64") -> tuple[list[pathlib.Path], list[str]]:
    """The python of each VERSION (arm64 ones: SYSROOT/usr/bin/pythonX.Y, for
    qemu-user -L SYSROOT), and the versions skipped as Unavailable, each
    said on standard error. Any other failure raises."""
    raise ToolError("not written yet")


def command(args) -> None:
    raise ToolError("not written yet")
