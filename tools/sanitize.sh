#!/usr/bin/env bash
# Memory-safety checks, run after tools/setup.sh test sanitize:
#   1. an ASan+UBSan build (build/asan, gcc): the GoogleTest suite, then the
#      pytest suites of the contract module and of the package against the
#      sanitized extensions, with the sanitizer runtimes preloaded into the
#      interpreter;
#   1b. a ThreadSanitizer build (build/tsan, gcc): the core's threaded
#      GoogleTests (split reads, concurrent readers);
#   2. valgrind memcheck over the GoogleTest binary of a plain build
#      (build/memcheck): no invalid access, no definite leak;
#   3. the libFuzzer targets for a bounded time in all (tools/fuzz.sh).
#
# They run as two chains side by side (tools/jobs.sh, a log each under
# build/logs/sanitize): 1, whose four test runs go side by side once its build
# is done, and 1b, 2, 3 one after another, so that the fuzzers get their time
# on the cores the valgrind shards have left. Every log is printed whole at the
# end, a failed job's last; any failure fails the run.
#
#   tools/sanitize.sh [FUZZ_SECONDS]     (default 120; 0 skips the fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_seconds=${1:-120}

source tools/lib.sh
source tools/jobs.sh
python=$(tavro_python)

export TAVRO_FIXTURES=${TAVRO_FIXTURES:-$root/build/fixtures}
"$python" tests/fixtures/make_fixtures.py "$TAVRO_FIXTURES" >/dev/null

logs=$root/build/logs/sanitize
rm -rf "$logs"
step() { printf '\n== %s (%ds so far)\n' "$1" "$SECONDS"; }

# --- 1. AddressSanitizer + UndefinedBehaviorSanitizer ------------------------
asan_lib=$(g++ -print-file-name=libasan.so)
ubsan_lib=$(g++ -print-file-name=libubsan.so)
[ -f "$asan_lib" ] && [ -f "$ubsan_lib" ] || { echo "sanitize: no libasan/libubsan for g++" >&2; exit 1; }

# allocator_may_return_null: a refused giant reservation must come back as
# std::bad_alloc (the core's fallback), not end the process.
common=allocator_may_return_null=1:halt_on_error=1:abort_on_error=0

asan_ctest() {
    ASAN_OPTIONS=$common:detect_leaks=1 ctest --test-dir build/asan -L native --output-on-failure -j4
}

# CPython itself never frees some of what it allocates: no leak check here.
asan_pytest() {
    ASAN_OPTIONS=$common:detect_leaks=0 LD_PRELOAD="$asan_lib $ubsan_lib" \
        "$python" -m pytest -q -p no:cacheprovider "$@"
}

asan_native_module() {
    PYTHONPATH="$root/build/asan" TAVRO_TEST_EXT_DIR="$root/build/asan/testext" asan_pytest tests/native_module
}

# The package as installed: its Python files beside the sanitized extension.
asan_package() {
    PYTHONPATH="$root/build/asan/pkg:$root/build/asan" asan_pytest "tests/$1"
}

asan_chain() {
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export TAVRO_SANITIZED=1
    step "asan: build"
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
        -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$python" \
        -DTAVRO_FIXTURES_DIR="$TAVRO_FIXTURES" >/dev/null
    # Fewer compilers than cores: the other chain and the wheel stage build beside it.
    cmake --build build/asan -j8
    rm -rf build/asan/pkg && mkdir -p build/asan/pkg
    cp -r src/tavro build/asan/pkg/tavro && cp build/asan/_core*.so build/asan/pkg/tavro/

    # The GoogleTest suite, the contract module's pytest suite and the
    # package's (other output rates, batch decoding, writing), each suite a
    # process of its own as in tools/test.sh.
    step "asan: GoogleTest and pytest, side by side"
    job "asan: GoogleTest" "$logs/asan-ctest.log" asan_ctest
    job "asan: pytest native_module" "$logs/asan-native_module.log" asan_native_module
    local suite
    for suite in package rates batch write packets; do
        job "asan: pytest $suite" "$logs/asan-$suite.log" asan_package "$suite"
    done
    jobs_wait
    step "asan: clean"
}

# --- 1b. ThreadSanitizer over the core's threaded tests -----------------------
# Split reads (C++ threads over reopened readers) and readers of their own on
# many threads: what the free-threaded interpreter runs without the lock.
tsan() {
    step "tsan: build"
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
        -DTAVRO_SANITIZE_THREAD=ON -DTAVRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$python" \
        -DTAVRO_FIXTURES_DIR="$TAVRO_FIXTURES" >/dev/null
    cmake --build build/tsan --target tavro_core_tests -j6
    step "tsan: GoogleTest of split reads, concurrent readers and pushed streams"
    TAVRO_FIXTURES=$TAVRO_FIXTURES TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build/tsan/tests/core/tavro_core_tests --gtest_brief=1 --gtest_filter='*Split*:*ConcurrentReaders*:PushReader*'
}

# --- 2. valgrind memcheck ----------------------------------------------------
memcheck() {
    step "memcheck: build"
    cmake -S . -B build/memcheck -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$python" -DTAVRO_FIXTURES_DIR="$TAVRO_FIXTURES" >/dev/null
    cmake --build build/memcheck --target tavro_core_tests -j6

    # valgrind runs one process on one core at a time: the tests are split into
    # one GoogleTest shard per core, each under a valgrind of its own.
    step "memcheck: GoogleTest under valgrind"
    local shards i failed=0
    shards=$(nproc)
    local pids=()
    for ((i = 0; i < shards; i++)); do
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
            valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
            --show-leak-kinds=definite --track-origins=yes \
            build/memcheck/tests/core/tavro_core_tests --gtest_brief=1 >"build/memcheck/shard-$i.log" 2>&1 &
        pids+=($!)
    done
    for ((i = 0; i < shards; i++)); do
        if ! wait "${pids[$i]}"; then
            failed=1
            echo "memcheck: shard $i of $shards failed:" >&2
            cat "build/memcheck/shard-$i.log" >&2
        fi
    done
    [ "$failed" -eq 0 ]
}

# --- 3. libFuzzer ------------------------------------------------------------
fuzz() {
    if [ "$fuzz_seconds" -gt 0 ]; then
        step "fuzz: ${fuzz_seconds}s"
        bash tools/fuzz.sh "$fuzz_seconds"
    fi
}

other_chain() {
    tsan
    memcheck
    fuzz
}

job "asan" "$logs/asan.log" asan_chain
job "tsan, memcheck, fuzz" "$logs/other.log" other_chain
jobs_wait
step "sanitize: all clean"
