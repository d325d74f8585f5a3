#!/usr/bin/env python3
"""WebM and Matroska: the same packets as the corpus's Ogg files, remuxed.

    python bench/webm.py [--corpus DIR] [--rounds N] [--crops N]

The 20-minute music and speech files are remuxed without re-encoding by ffmpeg
(-c:a copy: Cues, clusters of known size), mkvmerge --no-cues (clusters of
known size, no Cues) and GStreamer's webmmux streamable=true (what a browser
records: Segment and clusters of unknown size, no Cues). Then, in alternating
pairs within one run:

  whole     tavro.read of the WebM against tavro.read of the Ogg file
            (target: at most 1.03)
  threads   the same with threads=8 (target: at most 1.08)
  pyav      PyAV decoding the same WebM against tavro.read of it
            (target: tavro faster, the ratio above 1)
  crops     100 random 4 s crops of each remux against decoding its first
            4 s as often (target: at most 1.5)
  exact     100 random exact 4 s crops of the WebM through one OpusFile
            after one forward pass (checkpoints) against the same crops
            loose (target: at most 1.1, as on Ogg; bench/exact_crops.py)

Checks first that each remux decodes to the Ogg file's samples bit for bit.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402
from exact_crops import crop_frames, opusfile_crops  # noqa: E402


def remux(src, directory):
    stem = os.path.splitext(os.path.basename(src))[0]
    out = {}
    target = os.path.join(directory, stem + ".ffmpeg.webm")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "copy", target], check=True)
    out["ffmpeg (Cues)"] = target
    if shutil.which("mkvmerge"):
        target = os.path.join(directory, stem + ".nocues.mka")
        subprocess.run(["mkvmerge", "-q", "--no-cues", "-o", target, src], check=True)
        out["mkvmerge --no-cues"] = target
    if shutil.which("gst-launch-1.0"):
        target = os.path.join(directory, stem + ".gst.webm")
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={src}", "!", "oggdemux", "!", "webmmux",
                        "streamable=true", "!", "filesink", f"location={target}"], check=True)
        out["webmmux streamable"] = target
    return out


def seconds(fn, count=1):
    t0 = time.perf_counter()
    for _ in range(count):
        fn()
    return time.perf_counter() - t0


def gmean(ratios):
    """The geometric mean: the pairs of both orders weigh alike."""
    return statistics.geometric_mean(ratios)


def pyav_decode(path):
    import av
    with av.open(path) as container:
        stream = container.streams.audio[0]
        return np.concatenate([frame.to_ndarray() for frame in container.decode(stream)], axis=1)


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
            same = {name: bool(np.array_equal(tavro.read(path)[0], reference)) for name, path in files.items()}
            print(f"{workload}: bit-identical to the Ogg decode: {same}", flush=True)
            webm = files["ffmpeg (Cues)"]
            whole, pyav, threads = [], [], []
            for i in range(2 * a.rounds):
                # Each order as often: with 8 threads on a shared machine the
                # file read first of a pair runs measurably slower.
                for kw, ratios in [({}, whole), ({"threads": 8}, threads)]:
                    t = {}
                    for path in ([ogg, webm] if i % 2 == 0 else [webm, ogg]):
                        t[path] = seconds(lambda p=path, k=kw: tavro.read(p, **k))
                    ratios.append(t[webm] / t[ogg])
                if i % 2 == 0:
                    t_av = seconds(lambda: pyav_decode(webm))
                    t_webm = seconds(lambda: tavro.read(webm))
                    pyav.append(t_av / t_webm)
            print(f"{workload}: whole WebM / Ogg {gmean(whole):.3f} (target <= 1.03); "
                  f"threads=8 {gmean(threads):.3f} (target <= 1.08); "
                  f"PyAV / tavro on the WebM {statistics.median(pyav):.2f} (target > 1)", flush=True)
            starts = crop_frames(tavro.info(webm).frames, 48000, a.crops, 23)
            exact = []
            for i in range(max(1, a.rounds // 2)):
                pair = [True, False] if i % 2 == 0 else [False, True]
                t = {x: opusfile_crops(webm, 48000, starts, x) for x in pair}
                exact.append(t[True] / t[False])
            print(f"{workload}: {a.crops} exact / loose 4 s crops of the WebM after a forward pass "
                  f"{statistics.median(exact):.3f} (target <= 1.1)", flush=True)
            length = tavro.info(webm).duration
            for name, path in files.items():
                rng = random.Random(19)
                starts = [rng.uniform(0, length - 4) for _ in range(a.crops)]
                ratios = []
                for _ in range(max(1, a.rounds // 2)):
                    t_front = seconds(lambda: [tavro.read(path, stop=4.0) for _ in starts])
                    t_crop = seconds(lambda: [tavro.read(path, start=s, stop=s + 4.0) for s in starts])
                    ratios.append(t_crop / t_front)
                print(f"{workload}: {a.crops} random 4 s crops / 4 s from the front, {name}: "
                      f"{statistics.median(ratios):.3f} (target <= 1.5)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
