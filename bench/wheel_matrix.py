#!/usr/bin/env python3
"""The decode speed of installed wheels against one another.

    python bench/wheel_matrix.py CORPUS BASE_PYTHON PYTHON... [--rounds 7]

Each PYTHON (and BASE_PYTHON) is the interpreter of an environment with one
wheel installed, say build/wheel_check/venv-cp313t/bin/python (what
tools/dev.py check-wheels leaves), or one with an older build of the same wheel
for a before-and-after figure. CORPUS is a folder of bench/make_corpus.py.

A round runs each interpreter once, in a child process, in an order that
rotates between rounds; a run decodes every file of the corpus with
_tavro_native.open_file (the whole-stream path) and with tavro.read and
reports its own time for each. The figures are each interpreter's time over
BASE_PYTHON's in the same round, medians over the rounds.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import _tavro_native, tavro
paths = json.loads(sys.argv[1])
out = {}
for name, fn in (("open_file", _tavro_native.open_file), ("read", lambda p: tavro.read(p))):
    fn(paths[0])
    t0 = time.perf_counter()
    for p in paths:
        fn(p)
    out[name] = time.perf_counter() - t0
print(json.dumps(out))
"""


def corpus_files(corpus):
    paths = []
    for root, _, files in os.walk(corpus):
        paths += [os.path.join(root, f) for f in files if f.endswith(".opus")]
    return sorted(paths)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("pythons", nargs="+")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    paths = corpus_files(args.corpus)
    arg = json.dumps(paths)
    ratios = {py: {"open_file": [], "read": []} for py in args.pythons[1:]}
    base_times = []
    for r in range(args.rounds):
        order = args.pythons[r % len(args.pythons):] + args.pythons[:r % len(args.pythons)]
        times = {}
        for py in order:
            done = subprocess.run([py, "-c", CHILD, arg], capture_output=True, text=True, check=True)
            times[py] = json.loads(done.stdout)
        base = times[args.pythons[0]]
        base_times.append(base["open_file"])
        for py in args.pythons[1:]:
            for k in ("open_file", "read"):
                ratios[py][k].append(times[py][k] / base[k])
    print(f"{len(paths)} files; base {args.pythons[0]}: open_file {statistics.median(base_times):.2f} s a round")
    for py, rs in ratios.items():
        print(f"{py}: open_file {statistics.median(rs['open_file']):.3f} x, read {statistics.median(rs['read']):.3f} x "
              f"(open_file rounds: {', '.join(f'{x:.3f}' for x in rs['open_file'])})")


if __name__ == "__main__":
    sys.exit(main())
