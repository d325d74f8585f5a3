"""Memory-safety checks, run after tools/dev.py setup test sanitize:

1. an ASan+UBSan build (build/asan, gcc): the GoogleTest suite, then the
   pytest suites of the contract module and of the package against the
   sanitized extensions, with the sanitizer runtimes preloaded into the
   interpreter;
2. a ThreadSanitizer build (build/tsan, gcc): the core's threaded GoogleTests
   (split reads, concurrent readers, pushed streams);
3. valgrind memcheck over the GoogleTest binary of a plain build
   (build/memcheck): no invalid access, no definite leak;
4. the libFuzzer targets for a bounded time in all (fuzz.py).

They run as two chains side by side, each a stage with a log under
build/logs/sanitize: 1, whose test runs go side by side once its build is
done, and 2, 3, 4 one after another, so that the fuzzers get their time on
the cores the valgrind shards have left. Every log is printed whole at the
end, a failed one's last; any failure fails the run."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import time

from . import fuzz, stages
from .stages import Stage
from .util import ROOT, ToolError, jobs, make_fixtures, output, run, venv_python

# The package's pytest suites that run again against the sanitized extension
# (the contract module's suite runs too, against its own).
ASAN_SUITES = ("package", "rates", "batch", "write", "packets")

# allocator_may_return_null: a refused giant reservation must come back as
# std::bad_alloc (the core's fallback), not end the process.
COMMON = "allocator_may_return_null=1:halt_on_error=1:abort_on_error=0"
UBSAN = "halt_on_error=1:print_stacktrace=1"
TSAN = "halt_on_error=1:second_deadlock_stack=1"
TSAN_FILTER = "*Split*:*ConcurrentReaders*:PushReader*"
VALGRIND = ["valgrind", "--quiet", "--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--show-leak-kinds=definite", "--track-origins=yes"]

_START = time.monotonic()


def step(what: str) -> None:
    """A heading in the chain's log: '== WHAT (Ns so far)'."""
    print(f"\n== {what} ({time.monotonic() - _START:.0f}s so far)", flush=True)


def configure(build: str, *options: str) -> None:
    """Configures BUILD (gcc, RelWithDebInfo, the tests over $TAVRO_FIXTURES)
    with OPTIONS; CMake's own output is dropped, its errors are not."""
    run(["cmake", "-S", ".", "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *options,
         "-DTAVRO_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={venv_python()}",
         f"-DTAVRO_FIXTURES_DIR={os.environ['TAVRO_FIXTURES']}"], cwd=ROOT, log=ROOT / build / "configure.log",
        what=f"configuring {build}")


def runtimes() -> list[str]:
    """The paths of g++'s libasan.so and libubsan.so, to preload; fails when
    g++ has none."""
    libs = [output(["g++", f"-print-file-name={name}"]) for name in ("libasan.so", "libubsan.so")]
    if not all(pathlib.Path(lib).is_file() for lib in libs):
        raise ToolError("no libasan/libubsan for g++")
    return libs


def asan_chain() -> None:
    """The ASan+UBSan build, then its GoogleTests and pytest suites side by
    side. CPython itself never frees some of what it allocates: no leak check
    in the pytest runs. The package runs as installed: its Python files beside
    the sanitized extension (build/asan/pkg)."""
    os.environ["UBSAN_OPTIONS"] = UBSAN
    os.environ["TAVRO_SANITIZED"] = "1"
    preload = " ".join(runtimes())
    step("asan: build")
    configure("build/asan", "-DCMAKE_CXX_COMPILER=g++", "-DTAVRO_SANITIZE=ON")
    # Fewer compilers than cores: the other chain and the wheel stage build beside it.
    run(["cmake", "--build", "build/asan", f"-j{jobs(8)}"], cwd=ROOT, what="building build/asan")
    asan = ROOT / "build" / "asan"
    shutil.rmtree(asan / "pkg", ignore_errors=True)
    shutil.copytree(ROOT / "src" / "tavro", asan / "pkg" / "tavro")
    extensions = list(asan.glob("_core*.so"))
    if not extensions:
        raise ToolError("build/asan has no _core extension")
    for ext in extensions:
        shutil.copy2(ext, asan / "pkg" / "tavro")

    step("asan: GoogleTest and pytest, side by side")
    logs = ROOT / "build" / "logs" / "sanitize"
    pytest = [str(venv_python()), "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    python_env = {"ASAN_OPTIONS": f"{COMMON}:detect_leaks=0", "LD_PRELOAD": preload}
    runs = [Stage("asan: GoogleTest", logs / "asan-ctest.log",
                  ["ctest", "--test-dir", "build/asan", "-L", "native", "--output-on-failure", "-j4"],
                  {"ASAN_OPTIONS": f"{COMMON}:detect_leaks=1"}),
            Stage("asan: pytest native_module", logs / "asan-native_module.log", [*pytest, "tests/native_module"],
                  {**python_env, "PYTHONPATH": str(asan), "TAVRO_TEST_EXT_DIR": str(asan / "testext")})]
    runs += [Stage(f"asan: pytest {suite}", logs / f"asan-{suite}.log", [*pytest, f"tests/{suite}"],
                   {**python_env, "PYTHONPATH": f"{asan / 'pkg'}:{asan}"}) for suite in ASAN_SUITES]
    stages.run(runs, started=_START)
    step("asan: clean")


def tsan() -> None:
    """The ThreadSanitizer build and the core's threaded GoogleTests: split
    reads (C++ threads over reopened readers), readers of their own on many
    threads and pushed streams, what the free-threaded interpreter runs
    without the lock."""
    step("tsan: build")
    configure("build/tsan", "-DCMAKE_CXX_COMPILER=g++", "-DTAVRO_SANITIZE_THREAD=ON")
    run(["cmake", "--build", "build/tsan", "--target", "tavro_core_tests", f"-j{jobs(6)}"], cwd=ROOT,
        what="building build/tsan")
    step("tsan: GoogleTest of split reads, concurrent readers and pushed streams")
    run(["build/tsan/tests/core/tavro_core_tests", "--gtest_brief=1", f"--gtest_filter={TSAN_FILTER}"],
        cwd=ROOT, env={"TSAN_OPTIONS": TSAN}, what="the threaded GoogleTests under TSan")


def memcheck() -> None:
    """valgrind memcheck over the GoogleTests of a plain build. valgrind runs
    one process on one core at a time: the tests are split into one GoogleTest
    shard per core, each under a valgrind of its own (its log
    build/memcheck/shard-I.log); a failed shard's log goes to standard error."""
    step("memcheck: build")
    configure("build/memcheck")
    run(["cmake", "--build", "build/memcheck", "--target", "tavro_core_tests", f"-j{jobs(6)}"], cwd=ROOT,
        what="building build/memcheck")
    step("memcheck: GoogleTest under valgrind")
    shards = os.cpu_count() or 1
    build = ROOT / "build" / "memcheck"
    running = []
    for i in range(shards):
        with open(build / f"shard-{i}.log", "wb") as log:
            running.append(subprocess.Popen(
                [*VALGRIND, "build/memcheck/tests/core/tavro_core_tests", "--gtest_brief=1"], cwd=ROOT,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env={**os.environ, "GTEST_TOTAL_SHARDS": str(shards), "GTEST_SHARD_INDEX": str(i)}))
    failed = [i for i, process in enumerate(running) if process.wait()]
    for i in failed:
        print(f"memcheck: shard {i} of {shards} failed:", file=sys.stderr)
        sys.stderr.write((build / f"shard-{i}.log").read_text(errors="replace"))
    sys.stderr.flush()
    if failed:
        raise ToolError(f"memcheck: {len(failed)} of {shards} shards failed")


def other_chain(fuzz_seconds: int) -> None:
    """TSan, memcheck, then the fuzzers for FUZZ_SECONDS in all (0: none)."""
    tsan()
    memcheck()
    if fuzz_seconds > 0:
        step(f"fuzz: {fuzz_seconds}s")
        fuzz.fuzz(fuzz_seconds, [])


def sanitize(fuzz_seconds: int) -> None:
    """Both chains side by side, each a stage (tools/dev.py sanitize --chain)."""
    make_fixtures()
    logs = ROOT / "build" / "logs" / "sanitize"
    shutil.rmtree(logs, ignore_errors=True)
    stages.run([Stage("asan", logs / "asan.log", stages.dev("sanitize", "--chain", "asan")),
                Stage("tsan, memcheck, fuzz", logs / "other.log",
                      stages.dev("sanitize", "--chain", "other", str(fuzz_seconds)))], started=_START)
    step("sanitize: all clean")


def command(args) -> None:
    """tools/dev.py sanitize [FUZZ_SECONDS] (default 120; 0 skips the fuzzers)."""
    if args.chain == "asan":
        asan_chain()
    elif args.chain == "other":
        other_chain(args.fuzz_seconds)
    else:
        sanitize(args.fuzz_seconds)
