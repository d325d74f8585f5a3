#!/usr/bin/env python3
"""MP4 and CAF: the same packets as the corpus's Ogg files, remuxed.

    python bench/mp4.py [--corpus DIR] [--rounds N] [--crops N]

The 20-minute music and speech files are remuxed without re-encoding by ffmpeg
(-c:a copy to a plain MP4, to a fragmented one with +frag_keyframe+empty_moov,
and to CAF). Then, in alternating pairs within one run, for each remux:

  whole     tavro.read of it against tavro.read of the Ogg file
            (target: at most 1.03)
  threads   the same with threads=8 (target: at most 1.08)
  exact     100 random exact 4 s crops through one OpusFile after one
            forward pass (checkpoints) against the same crops loose
            (target: at most 1.1, as on Ogg; bench/exact_crops.py)

Checks first that each MP4 decodes to the Ogg file's samples bit for bit (the
CAF holds the pre-roll: ffmpeg writes no priming).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402
from exact_crops import crop_frames, opusfile_crops  # noqa: E402
from webm import seconds  # noqa: E402

MUXES = {
    "mp4": ["-c:a", "copy"],
    "fragmented mp4": ["-c:a", "copy", "-movflags", "+frag_keyframe+empty_moov"],
    "caf": ["-c:a", "copy", "-f", "caf"],
}


def remux(src, directory):
    stem = os.path.splitext(os.path.basename(src))[0]
    out = {}
    for name, args in MUXES.items():
        target = os.path.join(directory, f"{stem}.{name.replace(' ', '-')}.{'caf' if name == 'caf' else 'mp4'}")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, *args, target], check=True)
        out[name] = target
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=common.default_corpus_dir(False))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--crops", type=int, default=100)
    a = ap.parse_args()
    import tavro

    corpus = common.corpus(a.corpus, False)
    work = tempfile.mkdtemp()
    try:
        for workload, ogg in [("music", corpus.music), ("speech", corpus.speech)]:
            files = remux(ogg, work)
            reference = tavro.read(ogg)[0]
            same = {name: bool(np.array_equal(tavro.read(path)[0], reference))
                    for name, path in files.items() if name != "caf"}
            print(f"{workload}: bit-identical to the Ogg decode: {same}", flush=True)
            for name, path in files.items():
                whole, threads = [], []
                for i in range(a.rounds):
                    # Each pair in both orders in turn: the first read of a
                    # pair pays for what the one before it left (caches,
                    # the threads' start).
                    for kw, out in [({}, whole), ({"threads": 8}, threads)]:
                        order = [path, ogg] if i % 2 == 0 else [ogg, path]
                        t = {src: seconds(lambda: tavro.read(src, **kw)) for src in order}
                        out.append(t[path] / t[ogg])
                starts = crop_frames(tavro.info(path).frames, 48000, a.crops, 23)
                exact = []
                for i in range(max(1, a.rounds // 2)):
                    pair = [True, False] if i % 2 == 0 else [False, True]
                    t = {x: opusfile_crops(path, 48000, starts, x) for x in pair}
                    exact.append(t[True] / t[False])
                print(f"{workload}, {name}: whole / Ogg {statistics.median(whole):.3f} (target <= 1.03); "
                      f"threads=8 {statistics.median(threads):.3f} (target <= 1.08); {a.crops} exact / loose "
                      f"4 s crops after a forward pass {statistics.median(exact):.3f} (target <= 1.1)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
