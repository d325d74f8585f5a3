#!/usr/bin/env bash
# Installs what the tests need and runs every test: GoogleTest through CTest,
# pytest against the installed modules (the contract module, the package), then both again under the sanitizers,
# valgrind and a bounded fuzzing run (tools/sanitize.sh).
#
# Independent stages run side by side (tools/jobs.sh), each into a log of its
# own under build/logs: first CTest, the seven pytest suites (one process
# each, as a developer runs them: a suite's session fixtures, and its tests of
# the process's own memory and threads, see no other suite) and the ML stage
# (tests/ml in its own environment), then the wheel
# stage beside tools/sanitize.sh. Every log is printed whole once its stage
# ends, a failed job's last; any failure fails the run.
#
#   tools/test.sh           the whole CI
#   tools/test.sh --fast    the fast lane: builds the package and runs CTest
#                           and the pytest suites only (no ML stage, wheels,
#                           sanitizers or fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
fast=0
case "${1:-}" in
    --fast) fast=1 ;;
    "") ;;
    *) echo "test: unknown option '$1' (--fast, or nothing for the whole CI)" >&2; exit 2 ;;
esac
if [ "$fast" = 1 ]; then
    bash tools/setup.sh test
else
    bash tools/setup.sh test sanitize wheel cross
fi
source tools/jobs.sh

export TAVRO_FIXTURES="$PWD/build/fixtures"
logs=$PWD/build/logs
rm -rf "$logs"
cmake -S . -B build/tests -G Ninja -DTAVRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python"
cmake --build build/tests
# The streams are made once here, not by whichever suite gets there first.
.venv/bin/python tests/fixtures/make_fixtures.py "$TAVRO_FIXTURES" >/dev/null

# The GoogleTests are processes of their own with nothing shared but the
# streams, which CTest's make_fixtures test makes (a no-op now) before them.
job ctest "$logs/ctest.log" ctest --test-dir build/tests -L native --output-on-failure -j6
for suite in native_module package rates cli batch write packets; do
    job "pytest $suite" "$logs/pytest-$suite.log" .venv/bin/python -m pytest "tests/$suite"
done
# The integrations (lhotse, datasets, torch) and the whisper example, in an
# environment of their own with those libraries (tools/ml_env.sh: made once
# per machine under ~/.cache, keyed on tools/ml_requirements.txt). The model
# downloads by name; the environment, HF_HUB_* included, goes through.
ml_stage() {
    local start=$SECONDS python
    python=$(bash tools/ml_env.sh)
    echo "test: the ML environment took $((SECONDS - start)) s"
    CMAKE_BUILD_PARALLEL_LEVEL=4 "$python" -m pip install -q --no-deps --force-reinstall .
    "$python" -m pytest tests/ml
}
[ "$fast" = 1 ] || job "pytest ml" "$logs/pytest-ml.log" ml_stage
jobs_wait
if [ "$fast" = 1 ]; then
    echo "test: the fast lane passed in $SECONDS s"
    exit 0
fi

# The wheels: the x86-64 matrix, then the aarch64 one, cross-built and checked
# under qemu-user (their interpreters, sysroots and static libraries cached
# under ~/.cache; a cold run builds the free-threaded interpreter in a few
# minutes and unpacks Debian's interpreters into their sysroots, or skips a
# row, saying so, whose packages the archive serves no more). One after the
# other: both builds write build/bundled. The stage shares nothing with the
# sanitizers' builds (build/asan, build/tsan, build/memcheck, build/fuzz) but
# the streams.
wheel_stage() {
    local start=$SECONDS
    python3 tools/dev.py check-wheels
    echo "test: the x86-64 wheels took $((SECONDS - start)) s"
    python3 tools/dev.py check-wheels --arch aarch64
    echo "test: the wheel stage took $((SECONDS - start)) s"
}
job wheels "$logs/wheels.log" wheel_stage
job sanitize "$logs/sanitize.log" bash tools/sanitize.sh 120
jobs_wait
echo "test: all passed in $SECONDS s"
