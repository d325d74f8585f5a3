"""The whole CI and its fast lane, as stages side by side.

tools/dev.py test installs what the tests need (setup test sanitize wheel
cross), builds the GoogleTests and the streams, then runs CTest beside the
pytest suites (one process each, as a developer runs them: a suite's session
fixtures, and its tests of the process's own memory and threads, see no
other suite) and the ML stage; then the wheel stage beside the sanitizers.
Every stage logs into build/logs; the logs are printed whole once a group
of stages ends, a failed stage's last, and any failure fails the run.

tools/dev.py test --fast is the fast lane: setup test, the build, CTest and
the pytest suites only (no ML stage, wheels, sanitizers or fuzzing)."""

from __future__ import annotations

import os
import shutil
import time

from . import machine, stages
from .stages import Stage
from .util import ROOT, make_fixtures, run, venv_python

# The pytest suites, each a process of its own. A new suite directory goes
# here (and into sanitize.ASAN_SUITES when it tests the package).
SUITES = ("native_module", "package", "rates", "cli", "batch", "write", "packets", "tools")


def prepare() -> None:
    """Builds build/tests (the GoogleTests, the test-only extension) and makes
    the test streams in $TAVRO_FIXTURES once, not by whichever suite gets there
    first."""
    python = venv_python()
    run(["cmake", "-S", ".", "-B", "build/tests", "-G", "Ninja", "-DTAVRO_BUILD_TESTS=ON",
         f"-DPython_EXECUTABLE={python}"], cwd=ROOT, what="configuring build/tests")
    run(["cmake", "--build", "build/tests"], cwd=ROOT, what="building build/tests")
    make_fixtures()


def test(fast: bool) -> None:
    """The whole CI, or with FAST the fast lane; prints the stages' logs and
    the time it took ("test: all passed in N s", "test: the fast lane passed
    in N s"). Raises StageFailed naming the failed stages."""
    start = time.monotonic()
    machine.setup(["test"] if fast else ["test", "sanitize", "wheel", "cross"])
    os.environ["TAVRO_FIXTURES"] = str(ROOT / "build" / "fixtures")
    logs = ROOT / "build" / "logs"
    shutil.rmtree(logs, ignore_errors=True)
    prepare()
    python = str(venv_python())
    # The GoogleTests are processes of their own with nothing shared but the
    # streams, which CTest's make_fixtures test makes (a no-op now) before them.
    first = [Stage("ctest", logs / "ctest.log",
                   ["ctest", "--test-dir", "build/tests", "-L", "native", "--output-on-failure", "-j6"])]
    first += [Stage(f"pytest {suite}", logs / f"pytest-{suite}.log", [python, "-m", "pytest", f"tests/{suite}"])
              for suite in SUITES]
    if not fast:
        first.append(Stage("pytest ml", logs / "pytest-ml.log", stages.dev("ml-stage")))
    stages.run(first, started=start)
    if fast:
        print(f"test: the fast lane passed in {time.monotonic() - start:.0f} s", flush=True)
        return
    # The wheels share nothing with the sanitizers' builds (build/asan,
    # build/tsan, build/memcheck, build/fuzz) but the streams.
    stages.run([Stage("wheels", logs / "wheels.log", stages.dev("wheel-stage")),
                Stage("sanitize", logs / "sanitize.log", stages.dev("sanitize", "120"))], started=start)
    print(f"test: all passed in {time.monotonic() - start:.0f} s", flush=True)


def wheel_stage() -> None:
    """The wheels: the x86-64 matrix, then the aarch64 one, cross-built and
    checked under qemu-user (their interpreters, sysroots and static libraries
    cached under ~/.cache). One after the other: both builds write
    build/bundled. Prints each part's time."""
    start = time.monotonic()
    run(stages.dev("check-wheels"), cwd=ROOT, what="the x86-64 wheels")
    print(f"test: the x86-64 wheels took {time.monotonic() - start:.0f} s", flush=True)
    run(stages.dev("check-wheels", "--arch", "aarch64"), cwd=ROOT, what="the aarch64 wheels")
    print(f"test: the wheel stage took {time.monotonic() - start:.0f} s", flush=True)


def command(args) -> None:
    """tools/dev.py test [--fast] and wheel-stage."""
    if args.command == "wheel-stage":
        wheel_stage()
    else:
        test(args.fast)
