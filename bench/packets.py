#!/usr/bin/env python3
"""Decoding packets: tavro.Decoder.decode in a Python loop against libopus's
opus_decode_float in a bare C loop (bench/packets_loop.c).

    python bench/packets.py [--corpus DIR] [--quick] [--pairs N]

The packets are those of the corpus's 20-minute speech file (mono, 24 kbit/s;
bench/make_corpus.py), taken from its Ogg pages. Each side decodes every
packet at 48 kHz and at 16 kHz into one 120 ms buffer reused (the Python loop
with out=), decoder creation included; alternating (loop, tool) pairs, the
ratio of each pair counts (target: at most 1.10 at 48 kHz). Both give the
same frame count (checked, not timed); that they give the same floats is
tested (tests/core/packets_test.cpp).

Writes bench/out/packets.md.
"""
import argparse
import os
import struct
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "fixtures"))
import common  # noqa: E402
import oggpage  # noqa: E402

RATES = (48000, 16000)


class PacketsLoop:
    """bench/packets_loop.c built into workdir; the `limit` of common.race."""

    def __init__(self, work, rate, channels):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opus"], check=True, capture_output=True,
                               text=True).stdout.split()
        self.exe = os.path.join(work, "packets_loop")
        if not os.path.exists(self.exe):
            subprocess.run(["cc", "-O2", "-o", self.exe, os.path.join(HERE, "packets_loop.c"), *flags], check=True)
        self.rate, self.channels = rate, channels

    def run(self, paths):
        out = subprocess.run([self.exe, str(self.rate), str(self.channels), *paths], check=True,
                             capture_output=True, text=True).stdout
        return [line.split() for line in out.splitlines()]

    def time(self, paths):
        rows = self.run(paths)
        return sum(float(r[1]) for r in rows), sum(float(r[2]) for r in rows)


def packets_of(path):
    """The head and the audio packets of an Ogg Opus file."""
    with open(path, "rb") as f:
        packets = [p for p, _ in oggpage.parse_packets(oggpage.parse_pages(f.read()))]
    return packets[0], packets[2:]


def python_loop(tavro, packets, rate, channels):
    """The measured loop: a decoder, every packet into one buffer."""
    dec = tavro.Decoder(rate, channels)
    out = np.empty((channels, 5760), np.float32)
    decode = dec.decode
    for p in packets:
        decode(p, out=out)
    return dec


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus")
    ap.add_argument("--quick", action="store_true", help="the quick corpus (3-minute files)")
    ap.add_argument("--pairs", type=int, default=7)
    a = ap.parse_args()
    import tavro

    load = common.Load()
    corpus = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
    head, packets = packets_of(corpus.speech)
    channels = head[9]
    lines = ["# Decoding packets: tavro.Decoder against opus_decode_float",
             f"Corpus: {corpus.dir}" + (" (quick)" if a.quick else ""), "",
             f"{len(packets)} packets of {os.path.basename(corpus.speech)} ({channels} channel(s), "
             f"{sum(map(len, packets)) / 1e6:.1f} MB), decoded in a Python loop with out= reused "
             "(tavro.Decoder.decode) and in a C loop (opus_decode_float), decoder creation included.", "",
             "| rate | C loop, s | Decoder.decode, s | ratio (wall) | ratio (CPU) | range of the pair ratios "
             "| extra per packet, µs |",
             "|---|---|---|---|---|---|---|"]
    with common.workdir() as work:
        path = os.path.join(work, "speech.packets")
        with open(path, "wb") as f:
            for p in packets:
                f.write(struct.pack("<I", len(p)) + p)
        for rate in RATES:
            loop = PacketsLoop(work, rate, channels)
            frames = int(loop.run([path])[0][3])
            dec = python_loop(tavro, packets, rate, channels)
            assert dec.last_duration > 0
            assert sum(tavro.Decoder(rate, channels).decode(p).shape[1] for p in packets) == frames

            def time_tool(tool, paths):
                t0 = time.perf_counter()
                c0 = time.thread_time()
                python_loop(tavro, packets, rate, channels)
                return time.perf_counter() - t0, time.thread_time() - c0

            res, walls = common.race(f"{rate} Hz", ["Decoder.decode"], time_tool, loop, lambda t: [path], a.pairs,
                                     a.pairs)
            r = res["Decoder.decode"]
            lines.append(f"| {rate} | {common.med(walls):.3f} | {common.med(r['wall']):.3f} | "
                         f"**{common.med(r['ratio']):.3f}** | {common.med(r['cpu_ratio']):.3f} | "
                         f"{common.fmt_range(r['ratio'])} | "
                         f"{(common.med(r['wall']) - common.med(walls)) / len(packets) * 1e6:.2f} |")
    lines += ["", f"Medians of {a.pairs} alternating (C loop, Python loop) pairs; the target is at most 1.10 "
              "at 48 kHz. The Python loop's extra cost is the call: the Python method and its slice of out, "
              "nanobind's dispatch, the packet's and out's buffers, the lock given up and taken back.", ""]
    common.write_report(os.path.join(HERE, "out", "packets.md"), lines, load)


if __name__ == "__main__":
    main()
