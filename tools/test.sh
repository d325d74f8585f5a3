#!/usr/bin/env bash
# Installs what the tests need and runs every test: GoogleTest through CTest,
# pytest against the installed modules (the contract module, the package), then both again under the sanitizers,
# valgrind and a bounded fuzzing run (tools/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh test sanitize wheel

export TAVRO_FIXTURES="$PWD/build/fixtures"
cmake -S . -B build/tests -G Ninja -DTAVRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python"
cmake --build build/tests
ctest --test-dir build/tests -L native --output-on-failure
.venv/bin/python -m pytest tests/native_module
.venv/bin/python -m pytest tests/package
.venv/bin/python -m pytest tests/rates
.venv/bin/python -m pytest tests/cli
.venv/bin/python -m pytest tests/batch
.venv/bin/python -m pytest tests/write
# The wheels: the x86-64 matrix (its interpreters and static libraries cached
# under ~/.cache; a cold run builds the free-threaded interpreter in a few
# minutes and unpacks Debian unstable's 3.14 in half a minute, or skips that
# row, saying so, if unstable serves no 3.14 any more). The aarch64 wheel's check under emulation (tools/wheel_check.sh
# --arch aarch64, about five minutes more) is not part of this run.
wheel_start=$SECONDS
bash tools/wheel_check.sh
echo "test: the wheel stage took $((SECONDS - wheel_start)) s"
bash tools/sanitize.sh 120
