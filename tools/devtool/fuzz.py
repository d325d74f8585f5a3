"""The libFuzzer targets of tests/fuzz, their seeds, and a bounded run of
them side by side.

fuzz() builds the targets with clang (-fsanitize=fuzzer,address,undefined)
in build/fuzz/build, makes the seed folders of the targets that read option
bytes before a stream (build/fuzz/seeds/TARGET), then runs every target at
once, each for its share of the time, over the test streams, the kept
regression inputs (tests/fuzz/regressions) or its seeds, its corpus growing
in build/fuzz/corpus/TARGET.

Debian's opusfile and libogg sources are fetched once (into build/fuzz/src)
and built in instrumented; when they cannot be had the targets link the
system libraries instead, saying so. A fault fails the run and leaves the
input in build/fuzz/artifacts/; keep it under tests/fuzz/regressions/ once
fixed."""

from __future__ import annotations

import importlib
import math
import pathlib
import re
import shutil
import struct
import subprocess
import sys
from typing import Callable

from . import debian, stages
from .stages import Stage
from .util import ROOT, ToolError, make_fixtures, run, venv_python

OUT = ROOT / "build" / "fuzz"
REGRESSIONS = ROOT / "tests" / "fuzz" / "regressions"
DECODE_DICT = "-dict=tests/fuzz/decode_fuzzer.dict"
WEBM_DICT = "-dict=tests/fuzz/webm_fuzzer.dict"


def _fixture_module(name: str):
    """One of the test streams' writers in tests/fixtures (ebml, oggpage,
    caf, isobmff: standard library only)."""
    folder = str(ROOT / "tests" / "fixtures")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name)


# --- the seeds -----------------------------------------------------------------
# Each maker writes the seeds of one target into OUT, from the test streams
# in FIXTURES and the kept regressions.

def package_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """package_fuzzer reads 4 option bytes before the stream: its seeds are the
    streams (and the other formats, whose rejection says what they are) behind
    a few option patterns."""
    options = [b"\x03\x00\x00\x00", b"\xd1\x07\x80\x81", b"\x32\x00\x40\x04", b"\x4e\x80\x60\x80"]
    for d in (fixtures, REGRESSIONS):
        for f in sorted(p for ext in ("opus", "ogg", "oga", "wav", "flac", "mp3", "bin")
                        for p in pathlib.Path(d).glob(f"*.{ext}")):
            data = f.read_bytes()[:65532]
            for i, o in enumerate(options):
                (out / f"{f.stem}-{i}").write_bytes(o + data)


def write_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """write_fuzzer reads options, tags and then samples: seeds at a few rates,
    channel counts and sample types, over a tone, into each container (the
    serial's top bits: 0 Ogg, 4 WebM, 6 Matroska, 7 CAF; WebM in its live
    form), every other one with a loudness target (tag byte bit 32, then the
    target byte: -23 LUFS)."""
    seeds = [(0, 0, 0), (2, 1, 1), (7, 1, 2), (4, 5, 0), (9, 0, 0), (0x85, 2, 1)]
    for i, ((pick, channels, kind), container) in enumerate((s, c) for c in (0, 4, 6, 7) for s in seeds):
        head = bytes([pick]) + (b"\x10\x20\x00\x00" if pick & 0x80 else b"") + bytes([channels])
        head += struct.pack("<I", 64000 << 12 | 1) + bytes([5, i % 6, i % 3, i % 3])
        head += struct.pack("<I", container << 29 | i)
        loud = i % 2 == 0
        head += bytes([1 | (32 if loud else 0), 5]) + b"TITLE" + bytes([3]) + b"abc" + (bytes([52]) if loud else b"")
        head += bytes([kind, i & 1, (i * 40 | (container == 4)) % 224])
        n = 4000 * (channels + 1)
        tone = [0.3 * math.sin(k / 7) for k in range(n)]
        body = (struct.pack(f"<{n}f", *tone) if kind == 0 else struct.pack(f"<{n}d", *tone) if kind == 1
                else struct.pack(f"<{n}h", *(int(v * 32767) for v in tone)))
        (out / f"seed-{i}").write_bytes(head + body)


def http_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """http_fuzzer reads an option byte, 16 answer controls and header text up
    to a NUL before the stream: honest answers, drops, statuses, raw lines."""
    scripts = [
        (b"\x00", bytes(16), b""),
        (b"\x07", bytes([0, 0x50, 0, 7, 0, 5, 0, 0x0c, 0, 0, 4, 0, 0, 0, 0, 0]), b""),
        (b"\x13", bytes([6, 0, 0x85, 0x2d, 0, 0xa8, 0, 0, 0x3e, 0, 0, 0, 0, 0, 0, 0]),
         b"HTTP/1.1 206 Partial Content\nContent-Range: bytes 0-99/4000\nLocation: x"),
        (b"\x16", bytes([4, 0, 0, 0, 7, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), b"X-Key: a"),
    ]
    for name in ["stereo_96000.opus", "chained_same.opus", "mono_48000.opus"]:
        path = fixtures / name
        if not path.exists():
            continue
        data = path.read_bytes()[:60000]
        for i, (option, control, text) in enumerate(scripts):
            (out / f"{path.stem}-{i}").write_bytes(option + control + text + b"\0" + data)


def _behind_options(fixtures: pathlib.Path, out: pathlib.Path, options: list[bytes]) -> None:
    """Every .opus of the streams and the regressions, cut to fit 64 KiB with
    its options, behind each of OPTIONS (all of one length)."""
    for d in (fixtures, REGRESSIONS):
        for f in sorted(pathlib.Path(d).glob("*.opus")):
            data = f.read_bytes()[:65536 - len(options[0])]
            for i, o in enumerate(options):
                (out / f"{f.stem}-{i}").write_bytes(o + data)


def split_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """split_fuzzer reads 1 option byte before the stream."""
    _behind_options(fixtures, out, [b"\xc3", b"\xd6", b"\x69", b"\x0c"])


def timeline_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """timeline_fuzzer reads 2 option bytes before the stream: 48 kHz and
    16 kHz, with and without a page dropped; the regressions kept for it
    (timeline-*) have theirs."""
    _behind_options(fixtures, out, [b"\x00\x84", b"\x21\x4c", b"\x06\x21", b"\x31\xf3"])
    for f in sorted(REGRESSIONS.glob("timeline-*")):
        shutil.copy(f, out / f.name)


def _remuxed(fixtures: pathlib.Path, out: pathlib.Path, remux: Callable[..., bytes], layouts: list[dict],
             options: list[bytes], cut: int = 65534) -> None:
    """A few streams remuxed by REMUX in each of LAYOUTS, cut to CUT bytes,
    behind each of OPTIONS."""
    for name in ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus"]:
        path = fixtures / name
        if not path.exists():
            continue
        for i, layout in enumerate(layouts):
            data = remux(path.read_bytes(), **layout)[:cut]
            for j, o in enumerate(options):
                (out / f"{path.stem}-{i}-{j}").write_bytes(o + data)


def webm_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """webm_fuzzer reads 2 option bytes before the stream: its seeds are
    crafted remuxes of a few streams (tests/fixtures/ebml.py) in the layouts
    muxers write and with damage, and the regressions kept for it (a first
    option byte added to those kept before the second was). Their streams
    are cut to 65535 bytes: with the options, one byte more than the
    targets' -max_len, which libFuzzer drops."""
    layouts = [dict(), dict(lacing="xiph", per_block=3, groups=True), dict(unknown=True, lacing="ebml", per_block=4),
               dict(lacing="fixed", per_block=2, cues=True, doctype="matroska"), dict(lie=("short", 5)),
               dict(lie=("size", 7), unknown=True), dict(lie=("cluster-zero", 50))]
    _remuxed(fixtures, out, _fixture_module("ebml").remux, layouts,
             [b"\x00\x35", b"\x45\x9c", b"\x92\x07", b"\x2b\xe1"], cut=65535)
    for f in sorted(REGRESSIONS.glob("webm-*")):
        kept = f.read_bytes()
        (out / f.name).write_bytes(kept[:1] + b"\x35" + kept[1:])


def _ours(fixtures: pathlib.Path, out: pathlib.Path, writer: str, prefix: str, layouts: list[dict]) -> None:
    """caf_fuzzer and mp4_fuzzer read 2 option bytes before the stream: their
    seeds are our own writer's (tests/fixtures/WRITER.py) layouts of a few
    streams, damaged ones included, and the regressions kept for them
    (PREFIX-*)."""
    _remuxed(fixtures, out, _fixture_module(writer).remux, layouts,
             [b"\x00\x84", b"\x0d\x4c", b"\x06\x21", b"\x0b\xf3"])
    for f in sorted(REGRESSIONS.glob(prefix + "-*")):
        (out / f.name).write_bytes(f.read_bytes())


def caf_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    _ours(fixtures, out, "caf", "caf",
          [dict(), dict(rate=24000, frames_per_packet=480), dict(cookie=False, pakt_first=False),
           dict(unknown_data_size=True), dict(lie={3: 1 << 40})])


def mp4_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    _ours(fixtures, out, "isobmff", "mp4",
          [dict(), dict(moov_first=True, per_chunk=5, co64=True), dict(fragmented=True, edit=False, per_fragment=5),
           dict(first_short=True, little_endian_dops=True),
           dict(fragmented=True, edit=False, drop_fragment=1, per_fragment=4)])


def packets_seeds(fixtures: pathlib.Path, out: pathlib.Path) -> None:
    """packets_fuzzer: the streams' packets as decoder records (a rate, the
    stream's OpusHead, each packet decoded as it is), with a loss and an FEC
    call among them; and a few encoder option patterns over a tone."""
    oggpage = _fixture_module("oggpage")
    for name in ["mono_48000", "stereo_48000", "six_channel", "silk_tone_20s", "mono_16k"]:
        pages = oggpage.parse_pages((fixtures / f"{name}.opus").read_bytes())
        packets = [p for p, _ in oggpage.parse_packets(pages)]
        for i, rate in enumerate([0, 2, 4]):
            body = bytes([0x08 | rate, len(packets[0])]) + packets[0]
            for j, p in enumerate(packets[2:40]):
                op = [0x80, 0x01, 0x02][j % 3] if j % 7 == 3 else 0x80
                body += bytes([op]) + struct.pack("<H", len(p)) + p + (b"" if op & 0x80 else b"\x50")
            (out / f"dec-{name}-{i}").write_bytes(body)
    for i, (rate, channels, pick, lossy) in enumerate([(0x84, 0, 0x15, 0), (0x82, 1, 0x34, 0x51), (0x80, 5, 0x40, 2)]):
        tone = bytes(int(60 * math.sin(k / 5)) & 0xFF for k in range(3000 * (channels + 1)))
        body = bytes([rate, channels, pick, 3, i % 3, lossy]) + struct.pack("<H", 3000) + tone + b"\x00"
        (out / f"enc-{i}").write_bytes(body)


SEEDS: dict[str, Callable[[pathlib.Path, pathlib.Path], None]] = {
    "package_fuzzer": package_seeds, "write_fuzzer": write_seeds, "http_fuzzer": http_seeds,
    "split_fuzzer": split_seeds, "webm_fuzzer": webm_seeds, "timeline_fuzzer": timeline_seeds,
    "packets_fuzzer": packets_seeds, "caf_fuzzer": caf_seeds, "mp4_fuzzer": mp4_seeds,
}


def make_seeds(fixtures: pathlib.Path, seeds: pathlib.Path) -> None:
    """Every seed folder afresh: SEEDS/TARGET for each maker above."""
    for target, maker in SEEDS.items():
        out = seeds / target
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        maker(fixtures, out)


# --- the targets ---------------------------------------------------------------
# Each target: what it fuzzes, what it starts from ("fixtures", "regressions"
# or a seed folder's name) and its own libFuzzer flags.
TARGETS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "decode_fuzzer": (("fixtures", "regressions"), ()),        # opusfile's path
    "rates_fuzzer": (("fixtures", "regressions"), ()),         # the native-rate demuxer
    "package_fuzzer": (("package_fuzzer",), ()),               # memory and callback sources, crops, layouts
    "write_fuzzer": (("write_fuzzer",), ()),                   # the writer into every container, read back
    "http_fuzzer": (("http_fuzzer",), ()),                     # the URL source through a fake transport
    "split_fuzzer": (("split_fuzzer",), ()),                   # split reads against one reader
    "webm_fuzzer": (("webm_fuzzer",), (WEBM_DICT,)),           # the WebM and Matroska demuxer
    "timeline_fuzzer": (("timeline_fuzzer",), ()),             # one timeline on every path
    "packets_fuzzer": (("packets_fuzzer",), ()),               # the packet decoder and encoder
    "caf_fuzzer": (("caf_fuzzer",), ()),                       # the CAF demuxer
    "mp4_fuzzer": (("mp4_fuzzer",), ()),                       # the MP4 demuxer
    # a stream fed in pieces: the timeline, WebM, MP4 and CAF seeds as they are
    "push_fuzzer": (("timeline_fuzzer", "webm_fuzzer", "mp4_fuzzer", "caf_fuzzer"), (WEBM_DICT,)),
}


def _sources() -> tuple[list[str], bool]:
    """The CMake options that build opusfile and libogg in from Debian's
    sources (fetched into build/fuzz/src once), or link the system's when they
    cannot be had; says which. True when built in."""
    src = OUT / "src"
    if not ((src / "opusfile" / "src" / "opusfile.c").is_file() and (src / "libogg" / "src" / "framing.c").is_file()):
        try:
            debian.source(src, ["opusfile", "libogg"])
        except ToolError as e:
            print(f"fuzz: sources not available ({e}), linking the system opusfile (no coverage inside it)",
                  flush=True)
            return ["-DTAVRO_FUZZ_OPUSFILE_SRC=", "-DTAVRO_FUZZ_OGG_SRC="], False
    print(f"fuzz: opusfile and libogg built in from {src}", flush=True)
    return [f"-DTAVRO_FUZZ_OPUSFILE_SRC={src / 'opusfile'}", f"-DTAVRO_FUZZ_OGG_SRC={src / 'libogg'}"], True


def sanitizer_env(built_in: bool) -> dict[str, str]:
    """The targets' sanitizer options. allocator_may_return_null: a refused
    reservation is the core's std::bad_alloc fallback, not a fault. The leak
    suppression is opusfile's own (see lsan.supp). The system library has no
    frame pointers: its allocations are only traced back to opus_tags_parse
    (for the suppression) by the slow unwinder."""
    return {"ASAN_OPTIONS": f"allocator_may_return_null=1:halt_on_error=1:fast_unwind_on_malloc={int(built_in)}",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
            "LSAN_OPTIONS": f"suppressions={ROOT / 'tests' / 'fuzz' / 'lsan.supp'}"}


def fuzz(seconds: int, flags: list[str]) -> None:
    """Builds the targets and the seeds and runs every target side by side,
    each for its share of SECONDS (rounded up) with the extra libFuzzer FLAGS.
    Raises StageFailed naming the targets that found a fault."""
    OUT.mkdir(parents=True, exist_ok=True)
    libs, built_in = _sources()
    run(["cmake", "-S", ".", "-B", OUT / "build", "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++",
         "-DCMAKE_C_COMPILER=clang", "-DTAVRO_FUZZ=ON", f"-DPython_EXECUTABLE={venv_python()}", *libs],
        cwd=ROOT, log=OUT / "configure.log", what="configuring build/fuzz/build")
    run(["cmake", "--build", OUT / "build", "--target", *TARGETS], cwd=ROOT, what="building the fuzz targets")
    fixtures = make_fixtures()
    (OUT / "corpus").mkdir(exist_ok=True)
    (OUT / "artifacts").mkdir(exist_ok=True)
    make_seeds(fixtures, OUT / "seeds")
    folders = {"fixtures": fixtures, "regressions": REGRESSIONS,
               **{name: OUT / "seeds" / name for name in SEEDS}}
    share = -(-seconds // len(TARGETS))
    env = sanitizer_env(built_in)
    stages.run([Stage(name, OUT / f"{name}.job.log",
                      stages.dev("fuzz", "--target", name, *(a for f in seeds for a in ("--seeds", folders[f])),
                                 str(share), *own, *flags), env)
                for name, (seeds, own) in TARGETS.items()])


def target(name: str, seconds: int, seeds: list[str], flags: list[str]) -> None:
    """Runs the built target NAME for SECONDS over its corpus and SEEDS, its
    output into build/fuzz/NAME.log; prints its final stats. A fault prints
    the log's end and raises ToolError saying where the input is."""
    if name not in TARGETS:
        raise ToolError(f"no fuzz target {name} ({', '.join(TARGETS)})")
    corpus = OUT / "corpus" / name
    corpus.mkdir(parents=True, exist_ok=True)
    log = OUT / f"{name}.log"
    with open(log, "wb") as err:
        done = subprocess.run([OUT / "build" / "tests" / "fuzz" / name, f"-max_total_time={seconds}", "-timeout=10",
                               "-rss_limit_mb=4096", "-max_len=65536", DECODE_DICT,
                               f"-artifact_prefix={OUT / 'artifacts'}/", "-print_final_stats=1", *flags, corpus,
                               *seeds], cwd=ROOT, stdin=subprocess.DEVNULL, stderr=err)
    lines = log.read_text(errors="replace").splitlines()
    if done.returncode:
        print("\n".join(lines[-60:]), flush=True)
        raise ToolError(f"{name} failed (status {done.returncode}); the input is in {OUT / 'artifacts'}/")
    print(f"fuzz: {name}")
    print("\n".join([line for line in lines if re.match(r"(stat::|Done)", line)] or lines[-5:]), flush=True)


def command(args) -> None:
    """tools/dev.py fuzz [SECONDS] [LIBFUZZER_FLAG...] (default 120 s in all),
    or one target with --target (a stage of it)."""
    if args.target:
        target(args.target, args.seconds, args.seeds, args.flags)
    else:
        fuzz(args.seconds, args.flags)
