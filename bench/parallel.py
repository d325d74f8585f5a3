#!/usr/bin/env python3
"""Every core: tavro.read_many over the clips and tavro.read(..., threads=N)
over the long files, against the bare opusfile loop (bench/limit.c):

    python bench/parallel.py [--quick] [--corpus DIR] [--out FILE]

  clips      read_many with 1 and 8 workers, the C pthread pool of limit.c
             with 8 threads, and tavro.read in a plain loop, in alternating
             rounds over the 400 clips
  long       tavro.read(path, threads=N) for N = 4 and 8 on the long music
             and speech files, each in a pair with the single-thread limit;
             the result checked bit for bit against the limit's own floats
             and against tavro.read on one thread (float32 and int16, both
             layouts); the seams the split met
  seams      how the seams of threads=4 and 8 stood at 48, 16 and 44.1 kHz:
             proven by the decoders' states, on the window alone, repaired

Targets: 8 workers >= 7.5 x 1 worker and <= 1.05 x the C pool's time;
read_many(workers=1) <= 1.03 x the plain loop; music threads=8 <= 0.15 x and
threads=4 <= 0.28 x the single-thread limit, bit-identical.
"""
import argparse
import os
import resource
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402
from common import log, med  # noqa: E402

THREADS = (4, 8)
WORKERS = 8


def _tavro():
    import tavro
    return tavro


def cpu_seconds():
    """CPU of this process, every thread."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def clips_section(corpus, limit, rounds):
    tavro = _tavro()
    clips = corpus.clips
    fns = {
        "loop": lambda: [tavro.read(p) for p in clips],
        "many 1": lambda: tavro.read_many(clips, workers=1),
        f"many {WORKERS}": lambda: tavro.read_many(clips, workers=WORKERS),
        f"C pool {WORKERS}": lambda: limit.pool(WORKERS, clips),
    }
    for f in fns.values():  # warm the page cache and the pool
        f()
    t = common.alternate(fns, rounds)
    # Ratios within a round (the runs of a round are back to back).
    speedup = [a / b for a, b in zip(t["many 1"], t[f"many {WORKERS}"])]
    vs_c = [a / b for a, b in zip(t[f"many {WORKERS}"], t[f"C pool {WORKERS}"])]
    overhead = [a / b for a, b in zip(t["many 1"], t["loop"])]
    for n, v in t.items():
        log(f"  clips {n}: median {med(v):.3f} s ({len(clips) / med(v):.0f} clips/s)")
    return t, {"speedup": speedup, "vs_c": vs_c, "overhead": overhead}


def check_identical(path, limit, work, threads):
    """The split read's floats against the limit's (a file of raw float32)
    and against tavro.read on one thread."""
    tavro = _tavro()
    dump = os.path.join(work, "dump")
    os.makedirs(dump, exist_ok=True)
    limit.run([path], dump=dump)
    ref = np.fromfile(os.path.join(dump, "0.f32"), dtype="<u4")
    os.remove(os.path.join(dump, "0.f32"))
    ok = {}
    for n in threads:
        got, _ = tavro.read(path, channels_first=False, threads=n)
        ok[f"threads={n} vs limit"] = bool(np.array_equal(got.reshape(-1).view("<u4"), ref))
        del got
    del ref
    for dtype in ("float32", "int16"):
        for layout, first in (("channels first", True), ("interleaved", False)):
            want, _ = tavro.read(path, dtype=dtype, channels_first=first)
            for n in threads:
                got, _ = tavro.read(path, threads=n, dtype=dtype, channels_first=first)
                ok[f"threads={n} {dtype} {layout} vs one thread"] = bool(
                    got.shape == want.shape and got.dtype == want.dtype and got.tobytes() == want.tobytes())
                del got
            del want
    return ok


def seam_grounds(path, threads, rates):
    """How the seams of split reads stood: {rate: {ground: count}}, ground
    "proven" (states equal), "window" (the first second agreed),
    "repaired" (caught up or redecoded)."""
    tavro = _tavro()
    from tavro import _split
    seen = []
    _split.observe_detail = seen.append
    out = {}
    try:
        for rate in rates:
            counts = {"proven": 0, "window": 0, "repaired": 0}
            for n in threads:
                del seen[:]
                tavro.read(path, threads=n, sample_rate=rate)
                for _, how, _, proven, _ in seen[0]:
                    key = "proven" if proven and how == "checked" else "window" if how == "checked" else "repaired"
                    counts[key] += 1
            out[rate] = counts
    finally:
        _split.observe_detail = None
    return out


def long_section(path, limit, pairs, threads):
    tavro = _tavro()
    from tavro import _split
    seams = []
    _split.observe = seams.append
    rows = {}
    for n in threads:
        for layout, first in (("channels first", True), ("interleaved", False)):
            ratios, cpu_ratios, walls = [], [], []
            for _ in range(pairs):
                lw, lc = limit.time([path])
                c0, t0 = cpu_seconds(), time.perf_counter()
                data, _ = tavro.read(path, threads=n, channels_first=first)
                w, c = time.perf_counter() - t0, cpu_seconds() - c0
                del data
                ratios.append(w / lw)
                cpu_ratios.append(c / lc)
                walls.append(w)
            rows[(n, layout)] = (ratios, cpu_ratios, walls)
            log(f"  {os.path.basename(path)} threads={n} {layout}: time/limit {med(ratios):.3f} "
                f"(CPU {med(cpu_ratios):.2f})")
    _split.observe = None
    kinds = {}
    for s in seams:
        for _, how, _ in s:
            kinds[how] = kinds.get(how, 0) + 1
    return rows, kinds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="short run on the quick corpus")
    ap.add_argument("--corpus", help="corpus directory (made if missing)")
    ap.add_argument("--out", default=os.path.join(HERE, "out", "parallel.md"))
    a = ap.parse_args()
    corpus = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
    pairs = 3 if a.quick else 7
    load = common.Load()
    lines = ["# Every core: read_many and split reads", ""]
    with common.workdir() as work:
        limit = common.Limit(work)
        log("checking split reads bit for bit")
        identical = {}
        for name, path in (("music", corpus.music), ("speech", corpus.speech)):
            for k, v in check_identical(path, limit, work, THREADS).items():
                identical[f"{name} {k}"] = v
        log(f"  {'all identical' if all(identical.values()) else identical}")

        log("how the seams stood")
        grounds = {}
        for name, path in (("music", corpus.music), ("speech", corpus.speech)):
            grounds[name] = seam_grounds(path, THREADS, (48000, 16000, 44100))
            log(f"  {name}: {grounds[name]}")

        log("clips")
        clip_times, clip_ratios = clips_section(corpus, limit, pairs)
        log("long files")
        long_rows = {}
        seam_kinds = {}
        for name, path in (("music", corpus.music), ("speech", corpus.speech)):
            long_rows[name], seam_kinds[name] = long_section(path, limit, pairs, THREADS)

    n_clips = len(corpus.clips)
    lines += [
        f"Corpus: {corpus.dir}; {n_clips} clips of {corpus.facts['clips']['seconds']} s; music "
        f"{corpus.facts['music']['minutes']} min stereo 128 kbit/s; speech {corpus.facts['speech']['minutes']} min "
        "mono 24 kbit/s. Median over rounds; each round runs every tool once back to back (order rotating), "
        "and ratios are taken within a round.",
        "",
        "## Clips",
        "",
        "| tool | median s | clips/s |",
        "|---|---|---|",
    ]
    for n, v in clip_times.items():
        lines.append(f"| {n} | {med(v):.3f} | {n_clips / med(v):.0f} |")
    lines += ["", "## Long files: tavro.read(path, threads=N) / the single-thread limit, in pairs", "",
              "| file | threads | layout | time / limit | range | CPU / limit CPU |", "|---|---|---|---|---|---|"]
    for name, rows in long_rows.items():
        for (n, layout), (ratios, cpu, _) in rows.items():
            lines.append(f"| {name} | {n} | {layout} | {med(ratios):.3f} | {common.fmt_range(ratios)} | "
                         f"{med(cpu):.2f} |")
    lines += ["", "Seams met by the split reads above: " + "; ".join(
        f"{name}: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) for name, kinds in seam_kinds.items()),
        "", "How the seams of tavro.read(path, threads=N), N = " + ", ".join(map(str, THREADS)) +
        ", stood (proven: the decoders' states byte-equal after the same packet; window: no state met, the "
        "first second agreed bit for bit; repaired: the true decoder went on into the chunk):", "",
        "| file | rate | proven | window | repaired |", "|---|---|---|---|---|"] + [
        f"| {name} | {rate} | {c['proven']} | {c['window']} | {c['repaired']} |"
        for name, by_rate in grounds.items() for rate, c in by_rate.items()] + [
        "", "Bit for bit: " + ", ".join(f"{k}: {'yes' if v else '**NO**'}" for k, v in identical.items()), ""]
    checks = [
        (f"clips: {WORKERS} workers >= 7.5 x 1 worker", med(clip_ratios["speedup"]) >= 7.5,
         f"{med(clip_ratios['speedup']):.2f} x"),
        (f"clips: {WORKERS} workers <= 1.05 x the C pool of {WORKERS}", med(clip_ratios["vs_c"]) <= 1.05,
         f"{med(clip_ratios['vs_c']):.3f}"),
        ("clips: read_many per-clip overhead over a plain loop <= 3 %", med(clip_ratios["overhead"]) <= 1.03,
         f"{(med(clip_ratios['overhead']) - 1) * 100:+.1f} %"),
    ]
    for n, bound in ((8, 0.15), (4, 0.28)):
        r = med(long_rows["music"][(n, "channels first")][0])
        ri = med(long_rows["music"][(n, "interleaved")][0])
        checks.append((f"music threads={n} <= {bound} x the single-thread limit", r <= bound,
                       f"{r:.3f} (interleaved {ri:.3f})"))
    checks.append(("split reads bit-identical", all(identical.values()), "checked above"))
    lines += ["## Targets", "", "| target | met | measured |", "|---|---|---|"]
    for name, ok, txt in checks:
        lines.append(f"| {name} | {'yes' if ok else '**no**'} | {txt} |")
    common.write_report(a.out, lines, load)


if __name__ == "__main__":
    main()
