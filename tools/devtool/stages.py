"""Independent stages side by side, each a process with a log of its own.

run() starts every stage at once, waits for all, then prints each passed
stage's log whole in the order given and each failed stage's last (on
standard error, with its status), and raises StageFailed naming the failed
ones. A stage's command may be tools/dev.py itself, which may run stages of
its own."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Mapping, Sequence, TextIO

from .util import ROOT, ToolError


class StageFailed(ToolError):
    """One or more stages failed; their logs have been printed."""


@dataclasses.dataclass(frozen=True)
class Stage:
    name: str
    log: pathlib.Path
    argv: Sequence[str]
    env: Mapping[str, str] | None = None


def dev(*args: str) -> list[str]:
    """The command line of a subcommand of this tool, for a stage."""
    return [sys.executable, str(ROOT / "tools" / "dev.py"), *args]


def _copy(log: pathlib.Path, to: TextIO) -> None:
    """LOG's bytes onto TO as they are (through its binary buffer when it has
    one, so that no encoding of the terminal's can refuse a compiler's
    quotes)."""
    to.flush()
    data = log.read_bytes() if log.exists() else b""
    if hasattr(to, "buffer"):
        to.buffer.write(data)
        to.buffer.flush()
    else:
        to.write(data.decode(errors="replace"))


def run(stages: Sequence[Stage], *, out: TextIO | None = None, err: TextIO | None = None,
        started: float | None = None) -> None:
    out = out or sys.stdout
    err = err or sys.stderr
    started = time.monotonic() if started is None else started
    running = []
    for stage in stages:
        stage.log.parent.mkdir(parents=True, exist_ok=True)
        log = open(stage.log, "wb")
        env = None if stage.env is None else {**os.environ, **stage.env}
        try:
            process = subprocess.Popen([str(a) for a in stage.argv], stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, env=env, cwd=ROOT)
        except OSError as e:
            log.write(f"stages: cannot start {stage.argv[0]}: {e}\n".encode())
            process = None
        log.close()
        running.append((stage, process, time.monotonic()))
        print(f"stages: started {stage.name} ({time.monotonic() - started:.0f}s so far; log {stage.log})",
              file=out, flush=True)

    def wait(entry: tuple) -> tuple[int, float]:
        _, process, start = entry
        status = 127 if process is None else process.wait()
        return status, time.monotonic() - start

    with ThreadPoolExecutor(max_workers=max(1, len(running))) as pool:
        ended = list(pool.map(wait, running))
    failed = []
    for (stage, _, _), (status, seconds) in zip(running, ended):
        if status == 0:
            print(f"\n==== {stage.name}: passed in {seconds:.0f} s (log {stage.log})", file=out)
            _copy(stage.log, out)
        else:
            failed.append((stage, status, seconds))
    for stage, status, seconds in failed:
        print(f"\n==== {stage.name}: FAILED (status {status}) after {seconds:.0f} s; its log ({stage.log}) whole:",
              file=err)
        _copy(stage.log, err)
        print(f"==== end of {stage.name}: FAILED", file=err, flush=True)
    if failed:
        raise StageFailed(f"failed: {' '.join(s.name for s, _, _ in failed)}")
