#!/usr/bin/env python3
"""Writes up the measurements of bench/run.py as the Markdown of results.md.

    python bench/report.py MEASUREMENTS.json      (what run.py --json wrote)
"""
import json
import sys

from common import RATE, fmt_range, machine_line, med


def shape_text(m, rate):
    shape = "×".join(str(s) for s in m["shape"])
    return f"({shape}) {m['dtype']}, {rate // 1000} kHz"


def targets(r, pool):
    """(target, met, measured) rows."""
    races, memory = r["races"], r["memory"]
    workloads = list(races)

    def ratio(wl, tool, key="ratio"):
        return med(races[wl]["tools"][tool][key])

    of = {wl: ratio(wl, "tavro open_file") for wl in workloads}
    ofc = {wl: ratio(wl, "tavro open_file", "cpu_ratio") for wl in workloads}
    mem = {wl: (memory[wl]["tavro open_file"]["peak_kb"] - memory[wl]["tavro open_file"]["base_kb"]) * 1024 /
           memory[wl]["tavro open_file"]["out_bytes"] for wl in ("music", "speech")}
    py1, c1 = med(pool["py"][1]), med(pool["c"][1])
    speedup4 = py1 / med(pool["py"][4])
    checks = [
        ("open_file within 3% of the limit, music", of["music"] <= 1.03, f"{of['music']:.3f} (CPU {ofc['music']:.3f})"),
        ("open_file within 3% of the limit, speech", of["speech"] <= 1.03,
         f"{of['speech']:.3f} (CPU {ofc['speech']:.3f})"),
        ("peak memory ≤ 1.1 × output + baseline, music", mem["music"] <= 1.1, f"{mem['music']:.3f}"),
        ("peak memory ≤ 1.1 × output + baseline, speech", mem["speech"] <= 1.1, f"{mem['speech']:.3f}"),
        ("clips: 4 threads ≥ 3.2 × 1 thread", speedup4 >= 3.2,
         f"{speedup4:.2f} (C pool {c1 / med(pool['c'][4]):.2f})"),
    ]
    for wl in ("music", "speech"):
        sf = ratio(wl, "soundfile.read")
        checks.append((f"tie soundfile.read (≤ 1.03 × its time), {wl}", of[wl] <= sf * 1.03,
                       f"open_file {of[wl]:.3f} vs soundfile {sf:.3f}"))
    if "soundfile.read 48k" in races["speech"]["tools"]:
        sf48 = ratio("speech", "soundfile.read 48k")
        checks.append(("tie soundfile.read at 48 kHz, speech", of["speech"] <= sf48 * 1.03,
                       f"open_file {of['speech']:.3f} vs {sf48:.3f}"))
    sfc = ratio("clips", "soundfile.read")
    checks.append(("beat soundfile.read on clips", of["clips"] < sfc, f"open_file {of['clips']:.3f} vs {sfc:.3f}"))
    for wl in workloads:
        av_ = ratio(wl, "PyAV")
        checks.append((f"beat PyAV, {wl}", of[wl] < av_, f"open_file {of[wl]:.3f} vs PyAV {av_:.3f}"))
    return checks


def render(r):
    """The report, from run.measure()'s measurements (or their JSON)."""
    lines = []
    W = lines.append
    corpus, load, memory, races = r["corpus"], r["load"], r["memory"], r["races"]
    limit_tool = r["limit_tool"]
    pool = {kind: {int(n): v for n, v in by_n.items()} for kind, by_n in r["pool"].items()}
    clips = r["clip_count"]
    mismatches = r["mismatches"]

    W("# tavro decoding benchmark")
    W("")
    W(f"Made by `python bench/run.py{' --quick' if r['quick'] else ''}` on {r['date']}, {load['minutes']:.1f} min.")
    W(machine_line(load))
    W("")
    W("| library | version |")
    W("| --- | --- |")
    for k, v in r["versions"].items():
        W(f"| {k} | {v} |")
    W("")
    W("Corpus (bench/make_corpus.py, fixed seeds): "
      f"music: {corpus['music']['minutes']} min stereo, 48 kHz input, 128 kbit/s; "
      f"speech: {corpus['speech']['minutes']} min mono, 16 kHz input, 24 kbit/s; "
      f"clips: {clips} × 4 s mono, 48 kHz input, 32 kbit/s. "
      f"Command-line tools decode the first {min(r['cli_clip_subset'], clips)} clips, one process per clip "
      "(their times include process start), against the limit on the same clips.")
    W("")
    W(f"open_file samples equal the limit's bit for bit on every file: "
      f"**{'yes' if not mismatches else 'NO: ' + ', '.join(mismatches)}** "
      "(open_url equals open_file on the speech file and a clip).")
    W("")
    W("## Time against the limit")
    W("")
    W("The limit is bench/limit.c: opusfile alone, one buffer sized from op_pcm_total, 5760 floats a read. "
      "Each measurement is a pair (limit run, tool run) back to back; ratio = tool / limit of the same pair, "
      f"median over pairs (open_file: {r['pairs']} pairs per workload, others: {r['rounds']} on long files, "
      f"{r['clip_rounds']} on clips; the tool order rotates). CPU ratio uses the decoding thread's CPU time "
      "(children's for commands), which the other load on the machine disturbs less than wall time. "
      "× realtime = audio seconds per wall second of one decode (median).")
    W("")
    W("| workload | tool | returns (shape, rate) | time / limit | range | CPU / limit | × realtime | pairs |")
    W("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for wl, race in races.items():
        limit_walls = race["limit_walls"]
        secs = r["audio_seconds"][wl]
        W(f"| {wl} | {limit_tool} | {shape_text(memory[wl][limit_tool], RATE)} | 1 | | 1 | "
          f"{secs / med(limit_walls):.0f} | {len(limit_walls)} |")
        for t in r["workload_tools"][wl]:
            x = race["tools"][t]
            W(f"| {wl} | {t} | {shape_text(memory[wl][t], r['rates'][wl][t])} | "
              f"{med(x['ratio']):.3f} | {fmt_range(x['ratio'])} | {med(x['cpu_ratio']):.3f} | "
              f"{secs / med(x['wall']):.0f} | {len(x['ratio'])} |")
    W("")
    W("## Peak resident memory")
    W("")
    W("Each tool in a fresh process: peak resident set after decoding minus the peak after the imports (the "
      "interpreter + imports baseline), over the size of the array the tool returns. The peak is VmHWM, the "
      "process image's own high-water mark, which is what ru_maxrss measures, except that ru_maxrss of a "
      "child inherits the peak of the (large) driver that started it. For the limit the baseline is its own "
      "peak before the file; for the command-line tools, which stream their output and hold no array, it is "
      "the same command decoding the smallest clip (ru_maxrss by GNU time), and the ratio is over the bytes "
      "written. Clips: one clip.")
    W("")
    W("| workload | tool | output MiB | baseline MiB | peak − baseline MiB | (peak − baseline) / output |")
    W("| --- | --- | --- | --- | --- | --- |")
    for wl in races:
        for t in [limit_tool] + r["workload_tools"][wl]:
            m = memory[wl][t]
            extra = (m["peak_kb"] - m["base_kb"]) * 1024
            W(f"| {wl} | {t} | {m['out_bytes'] / 2**20:.2f} | {m['base_kb'] / 1024:.1f} | {extra / 2**20:.2f} | "
              f"{extra / m['out_bytes']:.3f} |")
    W("")
    W("## Clip throughput with a thread pool")
    W("")
    W(f"{clips} clips of 4 s; open_file through ThreadPoolExecutor.map, and limit --threads N (a pthread "
      f"pool over the same decode). Median of {r['pool_rounds']} rounds; clips per second and speed-up over 1 "
      "thread.")
    W("")
    W("| threads | open_file clips/s | open_file speed-up | C pool clips/s | C pool speed-up | open_file / C pool |")
    W("| --- | --- | --- | --- | --- | --- |")
    py1, c1 = med(pool["py"][1]), med(pool["c"][1])
    for n in r["thread_counts"]:
        py, c = med(pool["py"][n]), med(pool["c"][n])
        W(f"| {n} | {clips / py:.0f} | {py1 / py:.2f} | {clips / c:.0f} | {c1 / c:.2f} | {c / py:.2f} |")
    W("")
    W("## Targets")
    W("")
    W("| target | met | measured |")
    W("| --- | --- | --- |")
    for name, ok, txt in targets(r, pool):
        W(f"| {name} | {'yes' if ok else '**no**'} | {txt} |")
    W("")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0]) as f:
        sys.stdout.write(render(json.load(f)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
