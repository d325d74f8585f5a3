"""Sets up a machine: the Debian packages a group of jobs needs (only those
missing, through apt), .venv and the package in it. Safe to run again.

The groups and their packages are tools/build.toml's [setup]; run comes with
every group, since everything builds the package. test adds the package's
test extras, bench bench/requirements.txt, wheel tools/wheel_requirements.txt."""

from __future__ import annotations

import os
import subprocess

from . import config
from .util import ROOT, ToolError, run

DEFAULT = ("run", "test", "sanitize")


def missing(packages: list[str]) -> list[str]:
    """The PACKAGES dpkg does not have installed, sorted."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Status}\n", *packages],
                          capture_output=True, text=True)
    installed = {line.split("\t")[0] for line in done.stdout.splitlines() if line.endswith(" ok installed")}
    return sorted(set(packages) - installed)


def setup(groups: list[str]) -> None:
    """Installs what GROUPS (default run, test, sanitize) need: the missing
    Debian packages (apt-get, through sudo unless root), .venv (made with
    $PYTHON, else python3, when missing), pip upgraded, the package with its
    test extras for test, and the bench and wheel requirements. Fails on an
    unknown group or a failed install."""
    table = config.load().setup
    groups = list(groups or DEFAULT)
    for group in groups:
        if group not in table:
            raise ToolError(f"unknown group '{group}' ({', '.join(table)})")
    packages = [p for group in ["run", *groups] for p in table[group]]
    needed = missing(packages)
    if needed:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        run([*sudo, "apt-get", "update", "-qq"], what="apt-get update")
        run([*sudo, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-qq",
             "--no-install-recommends", *needed], what="apt-get install")
    venv = ROOT / ".venv" / "bin" / "python"
    if not os.access(venv, os.X_OK):
        run([os.environ.get("PYTHON") or "python3", "-m", "venv", ROOT / ".venv"], what="making .venv")
    pip = [venv, "-m", "pip", "install", "-q"]
    run([*pip, "--upgrade", "pip"], cwd=ROOT, what="upgrading pip in .venv")
    run([*pip, ".[test]" if "test" in groups else "."], cwd=ROOT, what="installing the package into .venv")
    requirements = {"bench": "bench/requirements.txt", "wheel": "tools/wheel_requirements.txt"}
    for group in groups:
        if group in requirements:
            run([*pip, "-r", requirements[group]], cwd=ROOT, what=f"installing {requirements[group]}")


def command(args) -> None:
    """tools/dev.py setup [GROUP...]."""
    setup(args.groups)
