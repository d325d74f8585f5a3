"""Temporary: interpreters.find and wheels.build through the old scripts,
until their ports land. Installed by wheel_check when TAVRO_DEVTOOL_ADAPTERS
is set."""

from __future__ import annotations

import pathlib
import subprocess
import sys

from . import interpreters, wheels
from .util import ROOT, ToolError


def find(versions, arch="x86_64"):
    found, skipped = [], []
    for version in versions:
        argv = ["bash", str(ROOT / "tools" / "interpreters.sh")]
        if arch != "x86_64":
            argv += ["--arch", arch]
        done = subprocess.run([*argv, version], stdout=subprocess.PIPE, text=True)
        if done.returncode == 3:
            skipped.append(version)
            print(f"interpreters: SKIPPING CPython {version}: it cannot be had on this machine now (above)",
                  file=sys.stderr)
        elif done.returncode:
            raise ToolError(f"CPython {version} failed")
        else:
            found.append(pathlib.Path(done.stdout.strip()))
    return found, skipped


def build(pythons=(), arch="x86_64"):
    argv = ["bash", str(ROOT / "tools" / "wheel.sh")]
    if arch == "aarch64":
        argv += ["--arch", arch]
    else:
        for py in pythons:
            argv += ["--python", str(py)]
    if subprocess.run(argv, stdout=subprocess.DEVNULL).returncode:
        raise ToolError("the wheels failed to build")


def install() -> None:
    interpreters.find = find
    wheels.build = build
