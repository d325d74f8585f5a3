"""Speed of decoding at a model's rate, against the bare opusfile loop.

    python bench/rates.py CORPUS_DIR [--pairs N]

Builds bench/limit.c and bench/rates_loop.cpp, then for the speech and music
files of the corpus (bench/make_corpus.py) times, in alternating pairs with
the 48 kHz limit so that the machine's noise hits both alike:
  native 16000   the native-rate path at 16 kHz
  soxr 16000     opusfile at 48 kHz, then libsoxr HQ to 16 kHz
  hooked         opusfile at 48 kHz with the plain decoder under it
and prints the median ratio of each to the limit. It also checks that the
hooked decode is the limit's output bit for bit.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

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
                identical = f1.read() == f2.read()
        for way, args in ways.items():
            ratios = []
            for _ in range(a.pairs):
                base = time_limit(limit, path)
                ratios.append(time_loop(loop, args + [path]) / base)
            results[(kind, way)] = statistics.median(ratios)
            print(f"{kind:7s} {way:13s} {statistics.median(ratios):.3f} x limit "
                  f"(min {min(ratios):.3f}, max {max(ratios):.3f})", flush=True)
        print(f"{kind:7s} hooked output identical to the limit's: {identical}", flush=True)
    sp = results[("speech", "native 16000")]
    print(f"speech 16 kHz vs 48 kHz + soxr: {results[('speech', 'soxr 16000')] / sp:.2f}x faster")
    return 0


if __name__ == "__main__":
    sys.exit(main())
