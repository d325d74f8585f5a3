"""Speed of decoding at a model's rate, against the bare opusfile loop.

    python bench/rates.py CORPUS_DIR [--pairs N]

Builds bench/limit.c and bench/rates_loop.cpp, then for the speech and music
files of the corpus (bench/make_corpus.py) times, in alternating pairs with
the 48 kHz limit so that the machine's noise hits both alike:
  native 16000   the native-rate path at 16 kHz
  soxr 16000     opusfile at 48 kHz, then libsoxr HQ to 16 kHz
  hooked         opusfile at 48 kHz with the plain decoder under it
  tavro.read     the package at 48 kHz (in this process)
  open_file      _tavro_native.open_file (in this process)
and prints the median ratio of each to the limit. It also checks that the
hooked decode, tavro.read and open_file give the limit's output bit for bit.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def pkg(*names):
    out = subprocess.run(["pkg-config", "--cflags", "--libs", *names], check=True, capture_output=True, text=True)
    return out.stdout.split()


def build(outdir):
    os.makedirs(outdir, exist_ok=True)
    limit = os.path.join(outdir, "limit")
    loop = os.path.join(outdir, "rates_loop")
    subprocess.run(["cc", "-O2", "-o", limit, os.path.join(HERE, "limit.c"), *pkg("opusfile"), "-lpthread"], check=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-I", os.path.join(ROOT, "native", "core"), "-o", loop,
                    os.path.join(HERE, "rates_loop.cpp"), *pkg("opusfile", "ogg", "opus", "soxr")], check=True)
    return limit, loop


def time_limit(limit, path):
    out = subprocess.run([limit, path], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1])


def time_loop(loop, args, dump=None):
    cmd = [loop] + (["--dump", dump] if dump else []) + args
    return float(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()[0])


def in_process(way, path):
    import _tavro_native
    import tavro
    t0 = time.perf_counter()
    if way == "tavro.read":
        out = tavro.read(path, channels_first=False)[0]
    else:
        out = _tavro_native.open_file(path).samples
    seconds = time.perf_counter() - t0
    return seconds, np.asarray(out, dtype=np.float32).reshape(-1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    a = ap.parse_args()
    limit, loop = build(a.out)
    files = {"speech": os.path.join(a.corpus, "speech_mono_24k.opus"),
             "music": os.path.join(a.corpus, "music_stereo_128k.opus")}
    ways = {"native 16000": ["native", "16000"], "soxr 16000": ["soxr", "16000"], "hooked": ["hooked"]}
    results = {}
    for kind, path in files.items():
        with tempfile.TemporaryDirectory() as tmp:
            ref, got = os.path.join(tmp, "ref"), os.path.join(tmp, "got")
            os.makedirs(ref)
            subprocess.run([limit, "--dump", ref, path], check=True, capture_output=True)
            time_loop(loop, ["hooked", path], dump=got)
            with open(os.path.join(ref, "0.f32"), "rb") as f1, open(got, "rb") as f2:
                want = f1.read()
                identical = want == f2.read()
            want = np.frombuffer(want, dtype=np.float32)
            for way in ("tavro.read", "open_file"):
                same = np.array_equal(in_process(way, path)[1], want)
                print(f"{kind:7s} {way} output identical to the limit's: {same}", flush=True)
            del want
        for way, args in list(ways.items()) + [("tavro.read", None), ("open_file", None)]:
            ratios = []
            for _ in range(a.pairs):
                base = time_limit(limit, path)
                took = time_loop(loop, args + [path]) if args else in_process(way, path)[0]
                ratios.append(took / base)
            results[(kind, way)] = statistics.median(ratios)
            print(f"{kind:7s} {way:13s} {statistics.median(ratios):.3f} x limit "
                  f"(min {min(ratios):.3f}, max {max(ratios):.3f})", flush=True)
        print(f"{kind:7s} hooked output identical to the limit's: {identical}", flush=True)
    sp = results[("speech", "native 16000")]
    print(f"speech 16 kHz vs 48 kHz + soxr: {results[('speech', 'soxr 16000')] / sp:.2f}x faster")
    return 0


if __name__ == "__main__":
    sys.exit(main())
