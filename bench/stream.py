#!/usr/bin/env python3
"""Decoding a stream fed in pieces: tavro.StreamDecoder fed 4 KiB pieces
against tavro.read of the same bytes whole.

    python bench/stream.py [--corpus DIR] [--quick] [--pairs N]

Over the corpus's 20-minute speech and music files (Ogg; bench/make_corpus.py)
and the speech file remuxed to WebM (ffmpeg, when it is there), at 48 and
16 kHz: each side starts from the bytes in memory; read ends with one
(channels, frames) array, the stream with the pieces its feed and end calls
return (a streaming user consumes them as they come: joining them is a copy
of its own, not timed). Alternating (read, stream) pairs, the order rotating; the ratio of
each pair counts (target: at most 1.05). Both give the same array (checked,
not timed).

Writes bench/out/stream.md.
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

PIECE = 4096
RATES = (48000, 16000)


def fed(tavro, data, rate):
    """The pieces feed and end give (timed: what a streaming user holds)."""
    dec = tavro.StreamDecoder(sample_rate=rate)
    parts = [dec.feed(data[at:at + PIECE]) for at in range(0, len(data), PIECE)]
    parts.append(dec.end())
    return parts


def joined(parts):
    return np.concatenate([p for p in parts if p.shape[0]], axis=1)


def pairs(fns, count):
    """count alternating pairs (the order rotating): {name: [seconds]}, and
    [first / second] of each pair."""
    names = list(fns)
    times = {n: [] for n in names}
    for i in range(count):
        for n in names[i % 2:] + names[:i % 2]:
            t0 = time.perf_counter()
            fns[n]()
            times[n].append(time.perf_counter() - t0)
    return times, [s / r for r, s in zip(times[names[0]], times[names[1]])]


def main():
    a, corpus = common.corpus_from_args(__doc__)
    import tavro

    load = common.Load()
    lines = ["# A stream fed in pieces: tavro.StreamDecoder against tavro.read",
             f"Corpus: {corpus.dir}" + (" (quick)" if a.quick else ""), "",
             f"tavro.StreamDecoder fed {PIECE}-byte pieces and ended against tavro.read of "
             "the same bytes (in memory) whole; the pieces are not joined (joined, they equal read's array: checked).", "",
             "| file | rate | tavro.read, s | StreamDecoder, s | ratio | range of the pair ratios |",
             "|---|---|---|---|---|---|"]
    with common.workdir() as work:
        files = [corpus.speech, corpus.music]
        if shutil.which("ffmpeg"):
            webm = os.path.join(work, "speech.webm")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", corpus.speech, "-c:a", "copy", webm], check=True)
            files.append(webm)
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            for rate in RATES:
                whole, _ = tavro.read(data, sample_rate=rate)
                assert np.array_equal(joined(fed(tavro, data, rate)), whole)
                times, ratios = pairs({"read": lambda: tavro.read(data, sample_rate=rate),
                                       "stream": lambda: fed(tavro, data, rate)}, a.pairs)
                lines.append(f"| {os.path.basename(path)} | {rate} | {common.med(times['read']):.3f} | "
                             f"{common.med(times['stream']):.3f} | **{common.med(ratios):.3f}** | "
                             f"{common.fmt_range(ratios)} |")
                common.log(lines[-1])
    lines += ["", f"Medians of {a.pairs} alternating pairs; the target is at most 1.05.", ""]
    common.write_report(os.path.join(HERE, "out", "stream.md"), lines, load)


if __name__ == "__main__":
    main()
