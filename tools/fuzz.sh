#!/usr/bin/env bash
# Builds the libFuzzer targets tests/fuzz/decode_fuzzer (opusfile's path),
# tests/fuzz/rates_fuzzer (the native-rate demuxer), tests/fuzz/package_fuzzer
# (the package's readers: memory and callback sources, crops, layouts) and
# tests/fuzz/write_fuzzer (the writer into every container, read back), tests/fuzz/http_fuzzer
# (the URL source through a fake transport), tests/fuzz/split_fuzzer
# (split reads against one reader), tests/fuzz/webm_fuzzer (the WebM and
# Matroska demuxer), tests/fuzz/timeline_fuzzer (one timeline on every
# path), tests/fuzz/packets_fuzzer (the packet decoder and encoder) and
# tests/fuzz/caf_fuzzer and tests/fuzz/mp4_fuzzer (the CAF and MP4 demuxers,
# with the same checks) and tests/fuzz/push_fuzzer (a stream fed in pieces)
# with clang and runs them side by side, each for a
# twelfth of a bounded time over the generated test streams and the kept
# regression inputs (the writer and the encoder: over a few made-up option
# patterns).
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
source tools/jobs.sh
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
cmake --build "$out/build" --target decode_fuzzer rates_fuzzer package_fuzzer write_fuzzer http_fuzzer \
    split_fuzzer webm_fuzzer timeline_fuzzer packets_fuzzer caf_fuzzer mp4_fuzzer push_fuzzer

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
    # and the other formats, whose rejection says what they are
    for f in sorted(p for ext in ("opus", "ogg", "oga", "wav", "flac", "mp3", "bin")
                    for p in pathlib.Path(d).glob(f"*.{ext}")):
        data = f.read_bytes()[:65532]
        for i, o in enumerate(options):
            (pathlib.Path(out) / f"{f.stem}-{i}").write_bytes(o + data)
PY

# write_fuzzer reads options, tags and then samples: seeds at a few rates,
# channel counts and sample types, over a tone, into each container (the
# serial's top bits: 0 Ogg, 4 WebM, 6 Matroska, 7 CAF; WebM in its live form).
write_seeds=$out/seeds/write_fuzzer
rm -rf "$write_seeds" && mkdir -p "$write_seeds"
"$python" - "$write_seeds" <<'PY'
import math, pathlib, struct, sys
out = pathlib.Path(sys.argv[1])
seeds = [(0, 0, 0), (2, 1, 1), (7, 1, 2), (4, 5, 0), (9, 0, 0), (0x85, 2, 1)]
for i, ((pick, channels, kind), container) in enumerate((s, c) for c in (0, 4, 6, 7) for s in seeds):
    head = bytes([pick]) + (b"\x10\x20\x00\x00" if pick & 0x80 else b"") + bytes([channels])
    head += struct.pack("<I", 64000 << 12 | 1) + bytes([5, i % 6, i % 3, i % 3]) + struct.pack("<I", container << 29 | i)
    # Every other seed with a loudness target (tag byte bit 32, then the target byte: -23 LUFS).
    loud = i % 2 == 0
    head += bytes([1 | (32 if loud else 0), 5]) + b"TITLE" + bytes([3]) + b"abc" + (bytes([52]) if loud else b"")
    head += bytes([kind, i & 1, (i * 40 | (container == 4)) % 224])
    n = 4000 * (channels + 1)
    tone = [0.3 * math.sin(k / 7) for k in range(n)]
    body = (struct.pack(f"<{n}f", *tone) if kind == 0 else struct.pack(f"<{n}d", *tone) if kind == 1
            else struct.pack(f"<{n}h", *(int(v * 32767) for v in tone)))
    (out / f"seed-{i}").write_bytes(head + body)
PY

# http_fuzzer reads an option byte, 16 answer controls and header text up to
# a NUL before the stream: honest answers, drops, statuses, raw lines.
http_seeds=$out/seeds/http_fuzzer
rm -rf "$http_seeds" && mkdir -p "$http_seeds"
"$python" - "$fixtures" "$http_seeds" <<'PY'
import pathlib, sys
fixtures, out = sys.argv[1:]
scripts = [
    (b"\x00", bytes(16), b""),
    (b"\x07", bytes([0, 0x50, 0, 7, 0, 5, 0, 0x0c, 0, 0, 4, 0, 0, 0, 0, 0]), b""),
    (b"\x13", bytes([6, 0, 0x85, 0x2d, 0, 0xa8, 0, 0, 0x3e, 0, 0, 0, 0, 0, 0, 0]),
     b"HTTP/1.1 206 Partial Content\nContent-Range: bytes 0-99/4000\nLocation: x"),
    (b"\x16", bytes([4, 0, 0, 0, 7, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), b"X-Key: a"),
]
names = ["stereo_96000.opus", "chained_same.opus", "mono_48000.opus"]
for name in names:
    path = pathlib.Path(fixtures) / name
    if not path.exists():
        continue
    data = path.read_bytes()[:60000]
    for i, (option, control, text) in enumerate(scripts):
        (pathlib.Path(out) / f"{path.stem}-{i}").write_bytes(option + control + text + b"\0" + data)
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

# webm_fuzzer reads 2 option bytes before the stream: its seeds are crafted
# remuxes of a few streams (tests/fixtures/ebml.py) in the layouts muxers
# write and with damage, and the regressions kept for it (a first option
# byte added to those kept before the second was).
webm_seeds=$out/seeds/webm_fuzzer
rm -rf "$webm_seeds" && mkdir -p "$webm_seeds"
"$python" - "$fixtures" tests/fuzz/regressions "$webm_seeds" <<'PY'
import pathlib, sys
sys.path.insert(0, "tests/fixtures")
import ebml
fixtures, regressions, out = sys.argv[1:]
layouts = [dict(), dict(lacing="xiph", per_block=3, groups=True), dict(unknown=True, lacing="ebml", per_block=4),
           dict(lacing="fixed", per_block=2, cues=True, doctype="matroska"), dict(lie=("short", 5)),
           dict(lie=("size", 7), unknown=True), dict(lie=("cluster-zero", 50))]
for name in ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus"]:
    path = pathlib.Path(fixtures) / name
    if not path.exists():
        continue
    for i, layout in enumerate(layouts):
        data = ebml.remux(path.read_bytes(), **layout)[:65535]
        for j, o in enumerate([b"\x00\x35", b"\x45\x9c", b"\x92\x07", b"\x2b\xe1"]):
            (pathlib.Path(out) / f"{path.stem}-{i}-{j}").write_bytes(o + data)
for f in sorted(pathlib.Path(regressions).glob("webm-*")):
    kept = f.read_bytes()
    (pathlib.Path(out) / f.name).write_bytes(kept[:1] + b"\x35" + kept[1:])
PY

# timeline_fuzzer reads 2 option bytes before the stream: 48 kHz and 16 kHz,
# with and without a page dropped; the regressions kept for it (timeline-*)
# have theirs.
timeline_seeds=$out/seeds/timeline_fuzzer
rm -rf "$timeline_seeds" && mkdir -p "$timeline_seeds"
"$python" - "$fixtures" tests/fuzz/regressions "$timeline_seeds" <<'PY'
import pathlib, shutil, sys
*dirs, out = sys.argv[1:]
for d in dirs:
    for f in sorted(pathlib.Path(d).glob("*.opus")):
        data = f.read_bytes()[:65534]
        for i, o in enumerate([b"\x00\x84", b"\x21\x4c", b"\x06\x21", b"\x31\xf3"]):
            (pathlib.Path(out) / f"{f.stem}-{i}").write_bytes(o + data)
for f in sorted(pathlib.Path(dirs[1]).glob("timeline-*")):
    shutil.copy(f, pathlib.Path(out) / f.name)
PY

# packets_fuzzer: the fixtures' packets as decoder records (a rate, the
# stream's OpusHead, each packet decoded as it is), with a loss and an FEC
# call among them; and a few encoder option patterns over a tone.
packets_seeds=$out/seeds/packets_fuzzer
rm -rf "$packets_seeds" && mkdir -p "$packets_seeds"
"$python" - "$fixtures" "$packets_seeds" <<'PY'
import math, pathlib, struct, sys
sys.path.insert(0, "tests/fixtures")
import oggpage
fixtures, out = sys.argv[1:]
for name in ["mono_48000", "stereo_48000", "six_channel", "silk_tone_20s", "mono_16k"]:
    pages = oggpage.parse_pages(pathlib.Path(fixtures, name + ".opus").read_bytes())
    packets = [p for p, _ in oggpage.parse_packets(pages)]
    for i, rate in enumerate([0, 2, 4]):
        body = bytes([0x08 | rate, len(packets[0])]) + packets[0]
        for j, p in enumerate(packets[2:40]):
            op = [0x80, 0x01, 0x02][j % 3] if j % 7 == 3 else 0x80
            body += bytes([op]) + struct.pack("<H", len(p)) + p + (b"" if op & 0x80 else b"\x50")
        (pathlib.Path(out) / f"dec-{name}-{i}").write_bytes(body)
for i, (rate, channels, pick, lossy) in enumerate([(0x84, 0, 0x15, 0), (0x82, 1, 0x34, 0x51), (0x80, 5, 0x40, 2)]):
    tone = bytes(int(60 * math.sin(k / 5)) & 0xFF for k in range(3000 * (channels + 1)))
    body = bytes([rate, channels, pick, 3, i % 3, lossy]) + struct.pack("<H", 3000) + tone + b"\x00"
    (pathlib.Path(out) / f"enc-{i}").write_bytes(body)
PY

# push_fuzzer reads 2 option bytes before the stream too: it takes the
# timeline, WebM, CAF and MP4 seeds as they are.

# caf_fuzzer and mp4_fuzzer read 2 option bytes before the stream: their
# seeds are our own writers' layouts of a few streams (tests/fixtures/caf.py,
# isobmff.py), damaged ones included, and the regressions kept for them.
for target in caf_fuzzer mp4_fuzzer; do
    seeds=$out/seeds/$target
    rm -rf "$seeds" && mkdir -p "$seeds"
    "$python" - "$fixtures" tests/fuzz/regressions "$seeds" "$target" <<'PY'
import pathlib, sys
sys.path.insert(0, "tests/fixtures")
import caf, isobmff
fixtures, regressions, out, target = sys.argv[1:]
if target == "caf_fuzzer":
    writer, prefix = caf, "caf"
    layouts = [dict(), dict(rate=24000, frames_per_packet=480), dict(cookie=False, pakt_first=False),
               dict(unknown_data_size=True), dict(lie={3: 1 << 40})]
else:
    writer, prefix = isobmff, "mp4"
    layouts = [dict(), dict(moov_first=True, per_chunk=5, co64=True), dict(fragmented=True, edit=False, per_fragment=5),
               dict(first_short=True, little_endian_dops=True), dict(fragmented=True, edit=False, drop_fragment=1,
                                                                      per_fragment=4)]
for name in ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus"]:
    path = pathlib.Path(fixtures) / name
    if not path.exists():
        continue
    for i, layout in enumerate(layouts):
        data = writer.remux(path.read_bytes(), **layout)[:65534]
        for j, o in enumerate([b"\x00\x84", b"\x0d\x4c", b"\x06\x21", b"\x0b\xf3"]):
            (pathlib.Path(out) / f"{path.stem}-{i}-{j}").write_bytes(o + data)
for f in sorted(pathlib.Path(regressions).glob(prefix + "-*")):
    (pathlib.Path(out) / f.name).write_bytes(f.read_bytes())
PY
done

# The targets are independent single-threaded processes: they run side by
# side, each for its twelfth of the time (tools/jobs.sh; a fault prints the
# target's log and fails the run once all have ended).
share=$(( (seconds + 11) / 12 ))
job decode_fuzzer "$out/decode_fuzzer.job.log" run_target decode_fuzzer "$share" "$fixtures" tests/fuzz/regressions -- "$@"
job rates_fuzzer "$out/rates_fuzzer.job.log" run_target rates_fuzzer "$share" "$fixtures" tests/fuzz/regressions -- "$@"
job package_fuzzer "$out/package_fuzzer.job.log" run_target package_fuzzer "$share" "$package_seeds" -- "$@"
job write_fuzzer "$out/write_fuzzer.job.log" run_target write_fuzzer "$share" "$write_seeds" -- "$@"
job http_fuzzer "$out/http_fuzzer.job.log" run_target http_fuzzer "$share" "$http_seeds" -- "$@"
job split_fuzzer "$out/split_fuzzer.job.log" run_target split_fuzzer "$share" "$split_seeds" -- "$@"
job webm_fuzzer "$out/webm_fuzzer.job.log" run_target webm_fuzzer "$share" "$webm_seeds" -- -dict=tests/fuzz/webm_fuzzer.dict "$@"
job timeline_fuzzer "$out/timeline_fuzzer.job.log" run_target timeline_fuzzer "$share" "$timeline_seeds" -- "$@"
job packets_fuzzer "$out/packets_fuzzer.job.log" run_target packets_fuzzer "$share" "$packets_seeds" -- "$@"
job caf_fuzzer "$out/caf_fuzzer.job.log" run_target caf_fuzzer "$share" "$out/seeds/caf_fuzzer" -- "$@"
job mp4_fuzzer "$out/mp4_fuzzer.job.log" run_target mp4_fuzzer "$share" "$out/seeds/mp4_fuzzer" -- "$@"
job push_fuzzer "$out/push_fuzzer.job.log" run_target push_fuzzer "$share" "$timeline_seeds" "$webm_seeds" \
    "$out/seeds/mp4_fuzzer" "$out/seeds/caf_fuzzer" -- -dict=tests/fuzz/webm_fuzzer.dict "$@"
jobs_wait
