#!/usr/bin/env python3
"""At 48 kHz: `_tavro_native.open_file` and `tavro.read` (both layouts) against the bare opusfile loop.

    python bench/read48.py [--corpus DIR] [--rounds N] [WORKLOAD...]      (music, speech, clips)

Each round times the limit (bench/limit.c) right before each tool, so every ratio comes from a pair
run back to back; the medians over the rounds are printed. Checks first that the tools' floats
equal the limit's bit for bit.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402


def timed(fn, paths):
    t0 = time.perf_counter()
    for p in paths:
        fn(p)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=common.default_corpus_dir(False))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("workloads", nargs="*", default=["music", "speech", "clips"])
    a = ap.parse_args()
    import _tavro_native
    import tavro

    corpus = common.corpus(a.corpus, False)
    limit = common.Limit(tempfile.mkdtemp())
    tools = {
        "open_file": lambda p: _tavro_native.open_file(p).samples,
        "read, channels_first=False": lambda p: tavro.read(p, channels_first=False),
        "read": lambda p: tavro.read(p),
    }
    for workload in a.workloads:
        paths = {"music": [corpus.music], "speech": [corpus.speech], "clips": corpus.clips}[workload]
        with tempfile.TemporaryDirectory() as dump:
            limit.run(paths[:20], dump=dump)
            same = all(np.array_equal(np.fromfile(os.path.join(dump, f"{i}.f32"), np.float32),
                                      tavro.read(p, channels_first=False)[0].ravel())
                       for i, p in enumerate(paths[:20]))
        ratios = {name: [] for name in tools}
        for _ in range(a.rounds):
            for name, fn in tools.items():
                reference = limit.time(paths)[0]
                ratios[name].append(timed(fn, paths) / reference)
        cells = "  ".join(f"{name} {statistics.median(r):.3f}" for name, r in ratios.items())
        print(f"{workload}: {cells}  (bit-identical to the limit: {same})", flush=True)


if __name__ == "__main__":
    main()
