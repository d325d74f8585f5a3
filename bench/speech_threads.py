#!/usr/bin/env python3
"""Split reads of long speech: tavro.read(path, threads=8) against one
thread, in alternating pairs, on SILK and hybrid streams:

    python bench/speech_threads.py [--minutes M] [--rounds R] [--dir DIR] [--out FILE]

  opusenc   opusenc --speech --bitrate 16 (a few hybrid packets, then SILK)
  write     tavro.write at 48 kHz, application voip, 16 kbit/s
  silk      ffmpeg's libopus, voip, 12 kbit/s (SILK)
  hybrid    ffmpeg's libopus, 48 kHz stereo, 32 kbit/s
  music     the corpus's music file (bench/make_corpus.py), if it is made

Targets: threads=8 at most 0.2 x one thread on opusenc's and tavro.write's
files, at most 0.16 x on the others; every read bit-identical to one
thread; the seams' proofs reported.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
import make_corpus  # noqa: E402
from common import log, med  # noqa: E402


def make(directory, minutes):
    """The speech streams (made once per directory and length)."""
    os.makedirs(directory, exist_ok=True)
    wav = os.path.join(directory, f"speech_{minutes}.wav")
    files = {k: os.path.join(directory, f"{k}_{minutes}.opus") for k in ("opusenc", "write", "silk", "hybrid")}
    if all(os.path.exists(f) for f in files.values()):
        return files
    log(f"making {minutes} min of speech in {directory}")
    make_corpus.speech(wav, minutes * 60, 31, 16000, directory)
    subprocess.run(["opusenc", "--quiet", "--speech", "--bitrate", "16", wav, files["opusenc"]], check=True)
    ff = ["ffmpeg", "-loglevel", "error", "-y", "-i", wav]
    subprocess.run(ff + ["-application", "voip", "-b:a", "12k", "-c:a", "libopus", files["silk"]], check=True)
    subprocess.run(ff + ["-ar", "48000", "-ac", "2", "-application", "audio", "-b:a", "32k", "-c:a", "libopus",
                         files["hybrid"]], check=True)
    import tavro
    data, rate = tavro.read(files["silk"], sample_rate=48000)
    tavro.write(files["write"], data, rate, bitrate=16000, application="voip")
    for name in os.listdir(directory):
        if name.startswith("sp_") and name.endswith(".wav"):
            os.remove(os.path.join(directory, name))
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--dir", default=os.path.join(HERE, "out", "speech"))
    ap.add_argument("--out", default=os.path.join(HERE, "out", "speech_threads.md"))
    a = ap.parse_args()
    import tavro
    from tavro import _split
    load = common.Load()
    files = make(a.dir, a.minutes)
    corpus_dir = common.default_corpus_dir(False)
    if os.path.exists(os.path.join(corpus_dir, "corpus.json")):
        files["music"] = common.corpus(corpus_dir, False).music
    seen = []
    _split.observe_detail = seen.append
    lines = ["# Split reads of speech", "",
             f"threads={a.threads} against one thread, {a.rounds} alternating pairs a file; seam proof: "
             f"{_split.proof_problem() or 'masked comparison'}; pre-roll: the core's default.", "",
             "| file | stream | one thread s | ratio (median) | range | identical | seams |",
             "|---|---|---|---|---|---|---|"]
    for name, path in files.items():
        one, _ = tavro.read(path)
        del seen[:]
        many, _ = tavro.read(path, threads=a.threads)
        identical = one.tobytes() == many.tobytes()
        proofs = {}
        for s in seen[-1]:
            key = f"{s[1]} {s[4]}"
            proofs[key] = proofs.get(key, 0) + 1
        del one, many
        t = common.alternate({"one": lambda: tavro.read(path),
                              "many": lambda: tavro.read(path, threads=a.threads)}, 2 * a.rounds)
        ratios = [m / o for o, m in zip(t["one"], t["many"])]
        info = tavro.info(path)
        log(f"  {name}: {med(ratios):.3f} x ({min(ratios):.3f}-{max(ratios):.3f}), identical {identical}, {proofs}")
        lines.append(f"| {name} | {info.num_channels} ch, {info.duration / 60:.0f} min | {med(t['one']):.2f} | "
                     f"{med(ratios):.3f} | {min(ratios):.3f}-{max(ratios):.3f} | {identical} | "
                     + ", ".join(f"{v} {k}" for k, v in sorted(proofs.items())) + " |")
    _split.observe_detail = None
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    common.write_report(a.out, lines, load)


if __name__ == "__main__":
    sys.exit(main())
