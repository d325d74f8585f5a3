"""The cost of exact crops.

    python bench/exact_crops.py [CORPUS_DIR] [--quick] [--crops N] [--pairs N] [--rate R]

1. Through one OpusFile after one forward pass (which leaves checkpoints):
   N random 4 s crops of the 20-minute music and speech files with
   seek(frame, exact=True), against the same crops with exact=False, in
   alternating pairs (each pair on a new OpusFile and its own forward pass,
   which is not timed). Target: exact at most 2 x loose.
2. One-shot tavro.read(..., exact=True) of 4 s at 10 %, 50 % and 90 % of each
   file (a decode from the start of the link, no checkpoints), against
   decoding the first 4 s and against the loose crop at the same place, in
   alternating rounds.
Ratios are medians over the pairs.
"""
import argparse
import os
import random
import statistics
import sys
import time

import tavro

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

CROP_SECONDS = 4


def crop_frames(frames, rate, count, seed):
    rng = random.Random(seed)
    return [rng.randrange(0, frames - CROP_SECONDS * rate) for _ in range(count)]


def opusfile_crops(path, rate, starts, exact):
    """Seconds for the crops, after an untimed forward pass."""
    with tavro.OpusFile(path, sample_rate=rate) as f:
        f.read()
        t0 = time.perf_counter()
        for s in starts:
            f.seek(s, exact=exact)
            f.read(CROP_SECONDS * rate)
        return time.perf_counter() - t0


def one_shot(path, rate, start, exact):
    t0 = time.perf_counter()
    tavro.read(path, start=start, stop=start + CROP_SECONDS, exact=exact, sample_rate=rate)
    return time.perf_counter() - t0


def bench_opusfile(name, path, rate, crops, pairs):
    frames = tavro.info(path, sample_rate=rate).frames
    starts = crop_frames(frames, rate, crops, seed=23)
    exact, loose = [], []
    for i in range(pairs):
        order = [(True, exact), (False, loose)] if i % 2 == 0 else [(False, loose), (True, exact)]
        for flag, into in order:
            into.append(opusfile_crops(path, rate, starts, flag))
    ratios = [e / lo for e, lo in zip(exact, loose)]
    common.log(f"{name}: {crops} crops through one OpusFile after a forward pass: "
               f"exact {statistics.median(exact) * 1000 / crops:.2f} ms/crop, "
               f"loose {statistics.median(loose) * 1000 / crops:.2f} ms/crop, "
               f"exact/loose {statistics.median(ratios):.2f} ({common.fmt_range(ratios)}), "
               f"target <= 2: {'met' if statistics.median(ratios) <= 2 else 'missed'}")


def bench_one_shot(name, path, rate, pairs):
    seconds = tavro.info(path, sample_rate=rate).duration
    for share in (0.1, 0.5, 0.9):
        start = share * seconds
        exact, loose, front = [], [], []
        for i in range(pairs):
            jobs = [(exact, start, True), (loose, start, False), (front, 0.0, False)]
            jobs = jobs[i % 3:] + jobs[:i % 3]
            for into, at, flag in jobs:
                into.append(one_shot(path, rate, at, flag))
        to_front = [e / f for e, f in zip(exact, front)]
        to_loose = [e / lo for e, lo in zip(exact, loose)]
        common.log(f"{name}: one-shot exact 4 s at {share:.0%} ({start:.0f} s): "
                   f"{statistics.median(exact) * 1000:.0f} ms; x{statistics.median(to_front):.1f} "
                   f"the first 4 s ({statistics.median(front) * 1000:.1f} ms), "
                   f"x{statistics.median(to_loose):.1f} the loose crop ({statistics.median(loose) * 1000:.1f} ms)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus", nargs="?")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--crops", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--rate", type=int, default=48000)
    a = ap.parse_args()
    c = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
    for name, path in (("music", c.music), ("speech", c.speech)):
        bench_opusfile(name, path, a.rate, a.crops, a.pairs)
    for name, path in (("music", c.music), ("speech", c.speech)):
        bench_one_shot(name, path, a.rate, a.pairs)


if __name__ == "__main__":
    main()
