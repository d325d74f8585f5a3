"""What the walk over every page header at open costs (walkLinks in
container/ogg.hpp, which finds a link started under the serial number of the
link before it): bench/open_walk.cpp in alternating pairs, the open as it was
(opusfile's, no walk) against the open now, over each source kind.

    python bench/open_walk.py [--corpus DIR] [--quick] [--pairs N]

For the corpus's 20-minute files, a 20-minute stream of 20 ms pages (one
packet a page, as live recorders write them) and one 4 s clip: the open and
its info (as tavro.info), a loose 4 s crop from the middle (the open, the
seek, the read), and the walk alone, from memory, a local file (warm, and
cold: its pages dropped from the page cache before every open), and a URL
served by the tests' nginx on loopback. Prints medians in ms and the median
of the pair ratios now / before.
"""
import os
import shutil
import subprocess

import common
from common import HERE, ROOT, log


def build(work):
    exe = os.path.join(work, "open_walk")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opusfile", "ogg", "opus", "soxr", "libcurl",
                            "openssl"], check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["c++", "-O2", "-std=c++17", "-I", os.path.join(ROOT, "native", "core"), "-o", exe,
                    os.path.join(HERE, "open_walk.cpp"), *flags], check=True)
    return exe


def small_pages(work, minutes):
    """minutes of speech-like noise, mono, 24 kbit/s, one 20 ms packet a page."""
    path = os.path.join(work, "small_pages.opus")
    sox = subprocess.Popen(["sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", "-t", "wav", "-", "synth",
                            str(minutes * 60), "pinknoise", "vol", "0.3"], stdout=subprocess.PIPE)
    subprocess.run(["opusenc", "--quiet", "--bitrate", "24", "--comp", "0", "--max-delay", "20", "-", path],
                   stdin=sox.stdout, check=True)
    sox.stdout.close()
    sox.wait()
    return path


def run(exe, kind, where, pairs):
    out = subprocess.run([exe, kind, where, str(pairs)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def main():
    args, corpus = common.corpus_from_args(__doc__, pairs=9)
    with common.workdir() as work:
        exe = build(work)
        served = os.path.join(work, "served")
        os.makedirs(served)
        files = {"music 20 min": corpus.music, "speech 20 min": corpus.speech,
                 "20 ms pages, 20 min": small_pages(work, 3 if args.quick else 20), "clip 4 s": corpus.clips[0]}
        for name, path in files.items():
            shutil.copy(path, os.path.join(served, os.path.basename(path)))
        rows = []
        with common.nginx(served, work) as base:
            for name, path in files.items():
                for kind in ("memory", "file", "cold", "url"):
                    where = base + os.path.basename(path) if kind == "url" else path
                    got = run(exe, kind, where, args.pairs)
                    rows.append((name, kind, got))
                    log(f"{name:20} {kind:6} open {got['open_before'] * 1e3:8.3f} -> {got['open_now'] * 1e3:8.3f} ms "
                        f"({got['open_ratio']:6.2f}x)  crop {got['crop_before'] * 1e3:8.3f} -> "
                        f"{got['crop_now'] * 1e3:8.3f} ms ({got['crop_ratio']:5.2f}x)  walk {got['walk'] * 1e3:8.3f} ms")
        log("")
        log("| file | source | open and info, before → now (ms) | ratio | 4 s crop, before → now (ms) | ratio | walk (ms) |")
        log("| --- | --- | --- | --- | --- | --- | --- |")
        for name, kind, g in rows:
            log(f"| {name} | {kind} | {g['open_before'] * 1e3:.3f} → {g['open_now'] * 1e3:.3f} | {g['open_ratio']:.2f} | "
                f"{g['crop_before'] * 1e3:.2f} → {g['crop_now'] * 1e3:.2f} | {g['crop_ratio']:.2f} | "
                f"{g['walk'] * 1e3:.3f} |")


if __name__ == "__main__":
    main()
