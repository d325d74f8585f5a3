"""The ML stage's environment (a venv under ~/.cache keyed on
tools/ml_requirements.txt) and the stage itself: tests/ml, the integrations
(lhotse, datasets, torch) and the whisper example, in that environment."""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time

from .util import ROOT, ToolError, locked, run, say

REQUIREMENTS = ROOT / "tools" / "ml_requirements.txt"


def environment() -> pathlib.Path:
    """Makes the ML stage's environment once per machine and returns its
    python: a venv at ${XDG_CACHE_HOME:-~/.cache}/tavro/ml-venv-KEY, KEY the
    first 12 hex digits of the sha256 of the interpreter's `-VV` line and the
    requirements file, so a warm run installs nothing (pip's download cache
    is ~/.cache/pip). The interpreter is TAVRO_ML_PYTHON, else python3.11 (the
    CPU build of torch that the requirements pin is there for it). Two runs
    on one machine make it once: the second waits for the first. Progress and
    pip's output go to standard error. Fails when the interpreter is missing
    or an install fails."""
    python = os.environ.get("TAVRO_ML_PYTHON") or "python3.11"
    if shutil.which(python) is None:
        raise ToolError(f"{python} not found (the ML stage needs CPython 3.11)")
    version = subprocess.run([python, "-VV"], capture_output=True, check=True).stdout
    key = hashlib.sha256(version + REQUIREMENTS.read_bytes()).hexdigest()[:12]
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    venv = cache / "tavro" / f"ml-venv-{key}"
    with locked(f"{venv}.lock"):
        if not (venv / ".ready").is_file():
            say("ml-env", f"making {venv}")
            shutil.rmtree(venv, ignore_errors=True)
            for argv in ([python, "-m", "venv", venv],
                         [venv / "bin" / "python", "-m", "pip", "install", "-q", "--upgrade", "pip"],
                         [venv / "bin" / "python", "-m", "pip", "install", "-q", "-r", REQUIREMENTS]):
                done = subprocess.run([str(a) for a in argv], stdout=sys.stderr, cwd=ROOT)
                if done.returncode:
                    raise ToolError(f"{' '.join(map(str, argv))} failed (status {done.returncode})")
            (venv / ".ready").touch()
    return venv / "bin" / "python"


def stage() -> None:
    """The ML stage: the environment (saying how long it took), the package
    installed into it afresh, then tests/ml. The model downloads by name; the
    environment, HF_HUB_* included, goes through."""
    start = time.monotonic()
    python = environment()
    print(f"test: the ML environment took {time.monotonic() - start:.0f} s", flush=True)
    run([python, "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall", "."], cwd=ROOT,
        env={"CMAKE_BUILD_PARALLEL_LEVEL": "4"}, what="installing the package into the ML environment")
    run([python, "-m", "pytest", "tests/ml"], cwd=ROOT, what="pytest tests/ml")


def command(args) -> None:
    """tools/dev.py ml-env (prints the environment's python on stdout) and ml-stage."""
    if args.command == "ml-env":
        print(environment())
    else:
        stage()
