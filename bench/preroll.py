#!/usr/bin/env python3
"""How much pre-roll a crop needs: python bench/preroll.py FILE... [--crops N] [--seed S]

For random 4 s crops of each file, compares crops decoded after opusfile's
own seek plus P seconds of extra pre-roll with the whole decode (worst
difference, share of crops above 1e-3 / 1e-2, share bit-identical), and for
pairs of starting points (P1, P2) how often two decodes agree bit for bit over
the 200 ms before the crop (the check of exact=True), and whether the crop that
follows such an agreement always equals the whole decode.
"""
import argparse
import random

import numpy as np

import tavro
from tavro import _core
from tavro._options import normalize
from tavro._sources import open_decoder

RATE = 48000
CROP = 4 * RATE
WINDOW = 9600
PREROLLS = [0.0, 0.25, 0.5, 1.0, 2.0, 3.0, 5.0]
PAIRS = [(0.5, 1.0), (1.0, 2.0), (2.0, 4.0), (3.0, 6.0)]


def decode_from(path, at, frames):
    d = open_decoder(path, normalize())
    try:
        d.seek(at, _core.SEEK_RAW)
        return d.read(frames, False, False)
    finally:
        d.close()


def measure(path, crops, rng):
    whole, _ = tavro.read(path, channels_first=False)
    total = whole.shape[0]
    starts = [rng.randrange(6 * RATE, total - CROP) for _ in range(crops)]
    print(f"\n{path}: {total / RATE:.0f} s, {whole.shape[1]} channels, {crops} crops of 4 s")
    print("  pre-roll   worst      >1e-3   >1e-2   identical")
    for p in PREROLLS:
        diffs = []
        for s in starts:
            at = s - int(p * RATE)
            got = decode_from(path, at, s + CROP - at)[s - at:]
            diffs.append(float(np.max(np.abs(got - whole[s:s + CROP]))))
        d = np.array(diffs)
        print(f"  {p:5.2f} s   {d.max():.2e}   {np.mean(d > 1e-3):5.0%}   {np.mean(d > 1e-2):5.0%}   "
              f"{np.mean(d == 0):5.0%}")
    print("  pair (s)     agree   agreed but crop differs")
    for p1, p2 in PAIRS:
        agree = wrong = 0
        for s in starts:
            a = decode_from(path, s - int(p1 * RATE), int(p1 * RATE))[-WINDOW:]
            b_all = decode_from(path, s - int(p2 * RATE), int(p2 * RATE) + CROP)
            b = b_all[int(p2 * RATE) - WINDOW:int(p2 * RATE)]
            if a.tobytes() == b.tobytes():
                agree += 1
                if b_all[int(p2 * RATE):].tobytes() != whole[s:s + CROP].tobytes():
                    wrong += 1
        print(f"  {p1:.1f}/{p2:.1f}      {agree / crops:5.0%}   {wrong}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", nargs="+")
    ap.add_argument("--crops", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    for f in a.files:
        measure(f, a.crops, rng)


if __name__ == "__main__":
    main()
