#!/usr/bin/env python3
"""The public package against the bare opusfile loop (bench/limit.c):

    python bench/package.py [--quick] [--corpus DIR] [--out FILE]

  read       tavro.read(path, channels_first=False / True) on the long music,
             long speech and clip workloads, in alternating pairs with the
             limit; peak memory over the output array, in a fresh process
  info       tavro.info on the long files, against decoding them
  crops      100 random 4 s crops of each long file (exact=False, the
             default; and exact=True), against decoding the first 4 s the
             same number of times, and against soundfile's seek + read of the
             same crops
  sources    bytes and file-like (BytesIO) sources against the path

Targets: read <= 1.03 x (interleaved) / 1.05 x (channels first) the limit;
peak memory <= 1.02 x the output; info < 1 % of a decode; crops <= 1.5 x the
front and faster than soundfile; bytes and file-like <= 1.05 x the path.
"""
import argparse
import io
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
from common import RATE, log, med  # noqa: E402

CROP_SECONDS = 4.0


def _tavro():
    import tavro
    return tavro


def read_tool(name):
    tavro = _tavro()
    if name == "interleaved":
        return lambda p: tavro.read(p, channels_first=False)[0]
    if name == "channels_first":
        return lambda p: tavro.read(p)[0]
    raise ValueError(name)


def memory_child(args):
    tool, path = args
    tavro = _tavro()  # noqa: F841 (imported before the baseline)
    fn = read_tool(tool)
    common.report_peak(lambda: fn(path))


def crop_starts(total_seconds, count, seed):
    rng = random.Random(seed)
    return [rng.uniform(0, total_seconds - CROP_SECONDS) for _ in range(count)]


def soundfile_crops(path, starts):
    import soundfile as sf
    with sf.SoundFile(path) as f:
        rate = f.samplerate
        for s in starts:
            f.seek(int(s * rate))
            f.read(int(CROP_SECONDS * rate), dtype="float32")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="short run on the quick corpus")
    ap.add_argument("--corpus", help="corpus directory (made if missing)")
    ap.add_argument("--out", default=os.path.join(HERE, "out", "package.md"))
    ap.add_argument(common.MEMORY_CHILD_FLAG, nargs=2, dest="memory_child")
    a = ap.parse_args()
    if a.memory_child:
        memory_child(a.memory_child)
        return
    tavro = _tavro()
    corpus = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
    pairs = 3 if a.quick else 7
    crops = 30 if a.quick else 100
    load = common.Load()
    lines = [f"# tavro package benchmark ({'quick' if a.quick else 'full'} run)"]

    with common.workdir() as work:
        limit = common.Limit(work)
        # read vs the limit
        lines += ["", "## read against the bare opusfile loop (median ratio of alternating pairs)", "",
                  "| workload | channels_first=False | channels_first=True |", "|---|---|---|"]
        for workload, paths in corpus.workloads.items():
            if workload == "clips":
                paths = paths[:40 if a.quick else 200]
            fns = {t: read_tool(t) for t in ("interleaved", "channels_first")}
            res, _ = common.race(workload, list(fns), lambda t, ps: common.time_inproc(fns[t], ps), limit,
                                 lambda t: paths, pairs, pairs)
            lines.append(f"| {workload} | {med(res['interleaved']['ratio']):.3f} "
                         f"({common.fmt_range(res['interleaved']['ratio'])}) | "
                         f"{med(res['channels_first']['ratio']):.3f} "
                         f"({common.fmt_range(res['channels_first']['ratio'])}) |")

        # peak memory
        lines += ["", "## peak memory over the output array", "", "| file | tool | peak − base / output |",
                  "|---|---|---|"]
        for path in (corpus.music, corpus.speech):
            for tool in ("interleaved", "channels_first"):
                m = common.peak_in_child(__file__, tool, path)
                ratio = (m["peak_kb"] - m["base_kb"]) * 1024 / m["out_bytes"]
                lines.append(f"| {corpus.relative(path)} | {tool} | {ratio:.4f} |")
            lm = limit.memory(path)
            lines.append(f"| {corpus.relative(path)} | limit | "
                         f"{(lm['peak_kb'] - lm['base_kb']) * 1024 / lm['out_bytes']:.4f} |")

        # info vs decode
        lines += ["", "## info against a decode of the same file", "", "| file | info | decode | share |",
                  "|---|---|---|---|"]
        for path in (corpus.music, corpus.speech):
            times = common.alternate({"info": lambda: [tavro.info(path) for _ in range(20)],
                               "decode": lambda: tavro.read(path, channels_first=False)}, 3)
            info_s, dec_s = med(times["info"]) / 20, med(times["decode"])
            lines.append(f"| {corpus.relative(path)} | {info_s * 1e3:.2f} ms | {dec_s:.2f} s | "
                         f"{info_s / dec_s:.4%} |")

        # crops
        lines += ["", f"## {crops} random {CROP_SECONDS:.0f} s crops against {crops} decodes of the first "
                  f"{CROP_SECONDS:.0f} s (median of alternating rounds)", "",
                  "| file | exact=False / front | exact=True / front | soundfile / exact=False |",
                  "|---|---|---|---|"]
        for path in (corpus.music, corpus.speech):
            total = tavro.info(path).duration
            starts = crop_starts(total, crops, seed=10)
            fns = {
                "front": lambda: [tavro.read(path, stop=CROP_SECONDS) for _ in starts],
                "loose": lambda: [tavro.read(path, start=s, stop=s + CROP_SECONDS) for s in starts],
                "exact": lambda: [tavro.read(path, start=s, stop=s + CROP_SECONDS, exact=True) for s in starts],
                "soundfile": lambda: soundfile_crops(path, starts),
            }
            t = common.alternate(fns, 3 if a.quick else 5)
            lines.append(f"| {corpus.relative(path)} | {med(t['loose']) / med(t['front']):.3f} | "
                         f"{med(t['exact']) / med(t['front']):.3f} | "
                         f"{med(t['soundfile']) / med(t['loose']):.2f} |")
            log(f"  crops {corpus.relative(path)}: " + ", ".join(f"{k} {med(v):.2f} s" for k, v in t.items()))

        # sources
        lines += ["", "## bytes and file-like sources against the path (median ratio of alternating rounds)",
                  "", "| workload | bytes / path | BytesIO / path |", "|---|---|---|"]
        for workload, paths in corpus.workloads.items():
            if workload == "clips":
                paths = paths[:40 if a.quick else 200]
            blobs = []
            for p in paths:
                with open(p, "rb") as f:
                    blobs.append(f.read())
            fns = {
                "path": lambda: [tavro.read(p, channels_first=False) for p in paths],
                "bytes": lambda: [tavro.read(b, channels_first=False) for b in blobs],
                "bytesio": lambda: [tavro.read(io.BytesIO(b), channels_first=False) for b in blobs],
            }
            t = common.alternate(fns, pairs)
            ratios_b = [b / p for b, p in zip(t["bytes"], t["path"])]
            ratios_f = [b / p for b, p in zip(t["bytesio"], t["path"])]
            lines.append(f"| {workload} | {med(ratios_b):.3f} | {med(ratios_f):.3f} |")

    common.write_report(a.out, lines, load)


if __name__ == "__main__":
    main()
