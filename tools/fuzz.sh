#!/usr/bin/env bash
# Builds the libFuzzer targets tests/fuzz/decode_fuzzer (opusfile's path),
# tests/fuzz/rates_fuzzer (the native-rate demuxer), tests/fuzz/package_fuzzer
# (the package's readers: memory and callback sources, crops, layouts) and
# tests/fuzz/split_fuzzer (split reads against one reader) with clang and runs
# each for a quarter of a bounded time over the generated test streams and the
# kept regression inputs.
#
#   tools/fuzz.sh [SECONDS] [extra libFuzzer flags...]      (default 120 s in all)
#
# Debian's opusfile and libogg sources are fetched once (tools/debian_source.sh,
# into build/fuzz/src) and built in instrumented; when they cannot be had the
# target links the system libraries instead and says so. A fault ends the run
# with a non-zero status and leaves the input in build/fuzz/artifacts/; keep
# it under tests/fuzz/regressions/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-120}
shift || true

source tools/lib.sh
python=$(tavro_python)

out=$root/build/fuzz
src=$out/src
mkdir -p "$out"

fetch_sources() {
    [ -f "$src/opusfile/src/opusfile.c" ] && [ -f "$src/libogg/src/framing.c" ] && return 0
    bash tools/debian_source.sh "$src" opusfile libogg
}

# The system library has no frame pointers: its allocations are only traced
# back to opus_tags_parse (for the suppression) by the slow unwinder.
unwind=1
if fetch_sources; then
    libs=(-DTAVRO_FUZZ_OPUSFILE_SRC="$src/opusfile" -DTAVRO_FUZZ_OGG_SRC="$src/libogg")
    echo "fuzz: opusfile and libogg built in from $src"
else
    libs=(-DTAVRO_FUZZ_OPUSFILE_SRC= -DTAVRO_FUZZ_OGG_SRC=)
    unwind=0
    echo "fuzz: sources not available, linking the system opusfile (no coverage inside it)"
fi

cmake -S . -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DTAVRO_FUZZ=ON -DPython_EXECUTABLE="$python" "${libs[@]}" >/dev/null
cmake --build "$out/build" --target decode_fuzzer rates_fuzzer package_fuzzer split_fuzzer

fixtures=${TAVRO_FIXTURES:-$root/build/fixtures}
"$python" tests/fixtures/make_fixtures.py "$fixtures" >/dev/null
mkdir -p "$out/corpus" "$out/artifacts"

# allocator_may_return_null: a refused reservation is the core's std::bad_alloc
# fallback, not a fault. The leak suppression is opusfile's own (see lsan.supp).
export ASAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1:fast_unwind_on_malloc=$unwind
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$root/tests/fuzz/lsan.supp

# run_target NAME SECONDS SEED_DIR... -- [libFuzzer flags...]
run_target() {
    local name=$1 time=$2
    shift 2
    local seeds=()
    while [ "$1" != "--" ]; do
        seeds+=("$1")
        shift
    done
    shift
    mkdir -p "$out/corpus/$name"
    "$out/build/tests/fuzz/$name" -max_total_time="$time" -timeout=10 -rss_limit_mb=4096 \
        -max_len=65536 -dict=tests/fuzz/decode_fuzzer.dict -artifact_prefix="$out/artifacts/" \
        -print_final_stats=1 "$@" "$out/corpus/$name" "${seeds[@]}" 2> "$out/$name.log" || {
        status=$?
        tail -n 60 "$out/$name.log"
        echo "fuzz: $name failed (status $status); the input is in $out/artifacts/" >&2
        exit "$status"
    }
    echo "fuzz: $name"
    grep -E '^(stat::|Done)' "$out/$name.log" || tail -n 5 "$out/$name.log"
}

# package_fuzzer reads 4 option bytes before the stream: its seeds are the
# streams behind a few option patterns.
package_seeds=$out/seeds/package_fuzzer
rm -rf "$package_seeds" && mkdir -p "$package_seeds"
"$python" - "$fixtures" tests/fuzz/regressions "$package_seeds" <<'PY'
import pathlib, sys
*dirs, out = sys.argv[1:]
options = [b"\x03\x00\x00\x00", b"\xd1\x07\x80\x81", b"\x32\x00\x40\x04", b"\x4e\x80\x60\x80"]
for d in dirs:
    for f in sorted(pathlib.Path(d).glob("*.opus")):
        data = f.read_bytes()[:65532]
        for i, o in enumerate(options):
            (pathlib.Path(out) / f"{f.stem}-{i}").write_bytes(o + data)
PY

# split_fuzzer reads 1 option byte before the stream.
split_seeds=$out/seeds/split_fuzzer
rm -rf "$split_seeds" && mkdir -p "$split_seeds"
"$python" - "$fixtures" tests/fuzz/regressions "$split_seeds" <<'PY'
import pathlib, sys
*dirs, out = sys.argv[1:]
for d in dirs:
    for f in sorted(pathlib.Path(d).glob("*.opus")):
        data = f.read_bytes()[:65535]
        for i, o in enumerate([b"\xc3", b"\xd6", b"\x69", b"\x0c"]):
            (pathlib.Path(out) / f"{f.stem}-{i}").write_bytes(o + data)
PY

quarter=$(( (seconds + 3) / 4 ))
run_target decode_fuzzer "$quarter" "$fixtures" tests/fuzz/regressions -- "$@"
run_target rates_fuzzer "$quarter" "$fixtures" tests/fuzz/regressions -- "$@"
run_target package_fuzzer "$quarter" "$package_seeds" -- "$@"
run_target split_fuzzer "$quarter" "$split_seeds" -- "$@"
