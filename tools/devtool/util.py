"""What every step shares: the repository's paths, the caches, checksums,
running commands and one error type the command line reports."""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import inspect
import os
import pathlib
import subprocess
import sys
from typing import Iterator, Mapping, Sequence

ROOT = pathlib.Path(__file__).resolve().parents[2]


class ToolError(Exception):
    """A step failed, saying why; tools/dev.py prints the message and exits 1."""


class ChecksumError(ToolError):
    """A downloaded file does not have its pinned sha256."""


def sha256_file(path: os.PathLike | str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_sha256(path: os.PathLike | str, expected: str) -> None:
    """Raises ChecksumError naming the file and both sums unless PATH's sha256
    is EXPECTED."""
    got = sha256_file(path)
    if got != expected:
        raise ChecksumError(f"{pathlib.Path(path).name} has sha256 {got}, expected {expected}")


def stamp(*parts: str, length: int = 64) -> str:
    """A cache key: the sha256 of the parts, one a line, cut to LENGTH hex digits."""
    return hashlib.sha256("".join(f"{p}\n" for p in parts).encode()).hexdigest()[:length]


def source_of(*objects: object) -> str:
    """The source text of functions or modules, for a key that changes when
    the steps that build something do."""
    return "".join(inspect.getsource(o) for o in objects)  # type: ignore[arg-type]


def cache_dir(kind: str, override: str | None = None) -> pathlib.Path:
    """~/.cache/tavro/KIND, or the folder the environment variable OVERRIDE names."""
    if override and os.environ.get(override):
        return pathlib.Path(os.environ[override])
    return pathlib.Path.home() / ".cache" / "tavro" / kind


@contextlib.contextmanager
def locked(path: os.PathLike | str) -> Iterator[None]:
    """Holds an exclusive lock on PATH (created) for the block: one build of a
    cached thing at a time across processes."""
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def venv_python() -> pathlib.Path:
    """The interpreter the steps build and test with: .venv's (tools/dev.py
    setup makes it) if there is one, else this one. Not resolved through the
    venv's symlink, which would lose the venv."""
    python = ROOT / ".venv" / "bin" / "python"
    return python if python.exists() else pathlib.Path(sys.executable)


def jobs(default: int = 4) -> int:
    """The parallel level of a build: CMAKE_BUILD_PARALLEL_LEVEL, else DEFAULT."""
    return int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or default)


def run(argv: Sequence[os.PathLike | str], *, cwd: os.PathLike | str | None = None,
        env: Mapping[str, str] | None = None, log: os.PathLike | str | None = None,
        tail: int = 40, what: str | None = None) -> None:
    """Runs ARGV. With LOG, its output goes there and a failure raises
    ToolError with the log's last TAIL lines; without, it is the caller's."""
    full_env = None if env is None else {**os.environ, **env}
    if log is None:
        done = subprocess.run([str(a) for a in argv], cwd=cwd, env=full_env)
        if done.returncode:
            raise ToolError(f"{what or argv[0]} failed (status {done.returncode})")
        return
    pathlib.Path(log).parent.mkdir(parents=True, exist_ok=True)
    with open(log, "wb") as out:
        done = subprocess.run([str(a) for a in argv], cwd=cwd, env=full_env, stdout=out,
                              stderr=subprocess.STDOUT)
    if done.returncode:
        lines = pathlib.Path(log).read_text(errors="replace").splitlines()[-tail:]
        raise ToolError(f"{what or argv[0]} failed (status {done.returncode}); the end of {log}:\n"
                        + "\n".join(lines))


def output(argv: Sequence[os.PathLike | str], *, cwd: os.PathLike | str | None = None,
           env: Mapping[str, str] | None = None) -> str:
    """ARGV's standard output, stripped; a failure raises ToolError with its
    standard error."""
    full_env = None if env is None else {**os.environ, **env}
    done = subprocess.run([str(a) for a in argv], cwd=cwd, env=full_env, capture_output=True, text=True)
    if done.returncode:
        raise ToolError(f"{argv[0]} failed (status {done.returncode}): {done.stderr.strip()[-2000:]}")
    return done.stdout.strip()


def say(tool: str, message: str) -> None:
    """One line of progress on standard error, as 'TOOL: MESSAGE'."""
    print(f"{tool}: {message}", file=sys.stderr, flush=True)


def wheel_tag(python: os.PathLike | str) -> str:
    """The wheel tag of an interpreter's extensions: cp311, cp313t, ..."""
    return output([python, "-c", 'import sys; print("cp%d%d%s" % (*sys.version_info[:2], sys.abiflags))'])


def make_fixtures() -> pathlib.Path:
    """The test streams in $TAVRO_FIXTURES (set to build/fixtures when unset,
    for the steps started from here) and the CAF and MP4 files made of them in
    its containers/ (what CTest's make_fixtures and make_containers tests
    make before the GoogleTests, which the sanitizers' builds run without
    CTest), each made where missing; returns the folder. Fails when a maker
    does."""
    folder = os.environ.setdefault("TAVRO_FIXTURES", str(ROOT / "build" / "fixtures"))
    for maker in (["make_fixtures.py", folder], ["make_containers.py", folder, f"{folder}/containers"]):
        done = subprocess.run([str(venv_python()), f"tests/fixtures/{maker[0]}", *maker[1:]], cwd=ROOT,
                              stdout=subprocess.DEVNULL)
        if done.returncode:
            raise ToolError(f"tests/fixtures/{maker[0]} failed (status {done.returncode})")
    return pathlib.Path(folder)
