"""The parser of every command, and running one with the exit codes of the
package's docstring."""

from __future__ import annotations

import argparse
import os
import sys
from importlib.metadata import PackageNotFoundError, version as dist_version
from typing import List, Optional

from .._core import READABLE_CONTAINERS
from . import decode, encode, info, plot
from .common import PROG, UsageError
from .files import Interrupted, interruptible

__all__ = ["main", "build_parser"]


def version() -> str:
    try:
        return dist_version("tavro")
    except PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=(
        f"Inspect, decode and plot Opus streams ({READABLE_CONTAINERS}); encode Ogg Opus."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for command in (info, decode, encode, plot):
        command.add_parser(commands)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "stop", None) is not None and args.stop < args.start:
        args.parser.error("--stop is before --start")
    try:
        with interruptible():
            code: int = args.run(args)
            return code
    except UsageError as exc:
        command: argparse.ArgumentParser = args.parser
        command.error(str(exc))
    except (KeyboardInterrupt, Interrupted):
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away: nothing more to say, and Python must not
        # complain again when it flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
