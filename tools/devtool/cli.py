"""tools/dev.py's command line: one subcommand a step, each the command() of
its module (imported only when run)."""

from __future__ import annotations

import argparse
import importlib
import sys

from .util import ToolError

# subcommand -> (module, help)
COMMANDS = {
    "test": ("ci", "the whole CI (what .ci/run runs); --fast: the fast lane"),
    "setup": ("machine", "the Debian packages a group of jobs needs, .venv and the package in it"),
    "debian-source": ("debian", "fetch and unpack Debian source (or binary) packages"),
    "fetch": ("debian", "unpack the pinned sources of tools/build.toml, checked"),
    "opus": ("opus", "the source build's pinned libopus, opusfile and libopusenc (prints the prefix)"),
    "libs": ("wheels", "the wheel's static libraries (prints the prefix)"),
    "wheels": ("wheels", "the sdist and the self-contained wheels, into dist/"),
    "interpreters": ("interpreters", "find, build or unpack the interpreters of the matrix (prints their paths)"),
    "check-wheels": ("wheel_check", "build the matrix's wheels and prove each stands alone"),
    "matrix": ("matrix", "print the wheel matrix; --check: hold pyproject.toml to it"),
    "wheel-stage": ("ci", "the CI's wheel stage: both matrices' wheels built and checked, one after the other"),
    "sanitize": ("sanitize", "ASan/UBSan, TSan, valgrind and the fuzzers"),
    "fuzz": ("fuzz", "build the libFuzzer targets and run them for a bounded time"),
    "ml-env": ("ml", "the ML stage's environment (prints its python)"),
    "ml-stage": ("ml", "the ML stage: tests/ml in that environment"),
}


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="tools/dev.py", description=__doc__)
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    p = {name: sub.add_parser(name, help=text, description=text) for name, (_, text) in COMMANDS.items()}
    p["test"].add_argument("--fast", action="store_true",
                           help="build the package and run CTest and the pytest suites only")
    p["setup"].add_argument("groups", nargs="*", metavar="GROUP",
                            help="run, test, sanitize, bench, wheel, cross (default: run test sanitize)")
    d = p["debian-source"]
    d.add_argument("--suite", help="another release of the same archives (say trixie)")
    d.add_argument("--keep", metavar="DIR", help="copy the downloaded files here")
    d.add_argument("--binary", metavar="ARCH", help="the binary packages of ARCH, unpacked into DEST itself")
    d.add_argument("dest", metavar="DEST")
    d.add_argument("specs", nargs="+", metavar="PACKAGE[=VERSION]")
    p["fetch"].add_argument("dest", metavar="DEST")
    p["fetch"].add_argument("names", nargs="+", metavar="SOURCE")
    want = p["opus"].add_mutually_exclusive_group()
    want.add_argument("--opusenc", action="store_true", help="an opusenc built over that prefix (prints its path)")
    want.add_argument("--libopus-so", action="store_true", help="a shared libopus of the same code (prints its path)")
    for name in ("libs", "wheels", "check-wheels"):
        p[name].add_argument("--arch", choices=["x86_64", "aarch64"], default="x86_64")
    p["libs"].add_argument("--opus-cflags", default="", metavar="FLAGS",
                           help="extra compiler flags for libopus, in a prefix of their own")
    p["wheels"].add_argument("--python", action="append", default=[], metavar="PY",
                             help="also a wheel for this interpreter (a path or a name on PATH)")
    p["wheels"].add_argument("--matrix", action="store_true", help="a wheel for each interpreter of the matrix")
    p["check-wheels"].add_argument("versions", nargs="*", metavar="VERSION", help="default: the whole matrix")
    # One row of a running check, as a process of its own (check-wheels starts them).
    p["check-wheels"].add_argument("--row", metavar="TAG", help=argparse.SUPPRESS)
    p["check-wheels"].add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    p["interpreters"].add_argument("--arch", choices=["x86_64", "aarch64"], default="x86_64")
    p["interpreters"].add_argument("versions", nargs="+", metavar="VERSION")
    p["matrix"].add_argument("--check", action="store_true",
                             help="fail unless pyproject.toml's [tool.cibuildwheel] and classifiers match")
    p["sanitize"].add_argument("fuzz_seconds", nargs="?", type=int, default=120, metavar="FUZZ_SECONDS",
                               help="the fuzzers' time in all (default 120; 0 skips them)")
    p["sanitize"].add_argument("--chain", choices=["asan", "other"],
                               help="one of its two chains alone (a stage of sanitize): asan, or tsan, memcheck, fuzz")
    p["fuzz"].add_argument("--target", metavar="NAME", help="that target alone, for SECONDS (a stage of fuzz)")
    p["fuzz"].add_argument("--seeds", action="append", default=[], metavar="DIR", help="with --target: a seed folder")
    p["fuzz"].add_argument("seconds", nargs="?", type=int, default=120, metavar="SECONDS")
    p["fuzz"].add_argument("flags", nargs=argparse.REMAINDER, metavar="LIBFUZZER_FLAG")
    return top


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    module = importlib.import_module(f"devtool.{COMMANDS[args.command][0]}")
    try:
        module.command(args)
    except ToolError as e:
        print(f"dev {args.command}: {e}", file=sys.stderr)
        return getattr(e, "status", 1)
    return 0
