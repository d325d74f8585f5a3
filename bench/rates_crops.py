"""Crops at a model's rate against crops at 48 kHz.

    python bench/rates_crops.py CORPUS_DIR [--crops N] [--pairs N] [--rate R]

100 random 4 s crops of the 20-minute speech file through tavro.read, at
--rate (16000) and at 48 kHz (opusfile's own seek), timed in alternating
pairs, with exact=False and exact=True; then the bytes one pass of the crops
reads from a file-like source, per crop.
"""
import argparse
import os
import random
import statistics
import sys
import time

import tavro

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
from tavro_testsupport.sources import Counting  # noqa: E402

CROP_SECONDS = 4.0


def crop_starts(total_seconds, count, seed):
    rng = random.Random(seed)
    return [rng.uniform(0.0, total_seconds - CROP_SECONDS) for _ in range(count)]


def crops(source, starts, rate, exact):
    t0 = time.perf_counter()
    for s in starts:
        tavro.read(source, start=s, stop=s + CROP_SECONDS, sample_rate=rate, exact=exact)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus")
    ap.add_argument("--crops", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--rate", type=int, default=16000)
    a = ap.parse_args()
    path = os.path.join(a.corpus, "speech_mono_24k.opus")
    total = tavro.info(path).duration
    starts = crop_starts(total, a.crops, seed=11)
    print(f"{a.crops} random {CROP_SECONDS:.0f} s crops of {os.path.basename(path)} ({total:.0f} s)")
    for exact in (False, True):
        native, opus48 = [], []
        for _ in range(a.pairs):
            opus48.append(crops(path, starts, None, exact))
            native.append(crops(path, starts, a.rate, exact))
        ratios = [n / o for n, o in zip(native, opus48)]
        print(f"exact={exact!s:5s}  {a.rate} Hz {statistics.median(native) * 1000 / a.crops:.2f} ms/crop, "
              f"48 kHz {statistics.median(opus48) * 1000 / a.crops:.2f} ms/crop, "
              f"ratio {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})", flush=True)
    data = open(path, "rb").read()
    for rate in (a.rate, None):
        read = 0
        for s in starts:
            src = Counting(data)
            opened = tavro.OpusFile(src, sample_rate=rate)
            with opened as f:
                src.count = 0
                f.seek(round(s * f.sample_rate))
                f.read(round(CROP_SECONDS * f.sample_rate))
            read += src.count
        print(f"bytes read per seek and 4 s read at {rate or 48000} Hz: {read / len(starts) / 1024:.1f} KiB "
              f"(file {len(data) / 1024:.0f} KiB)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
