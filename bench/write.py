#!/usr/bin/env python3
"""Writing Ogg Opus: tavro.write against libopusenc in a bare C loop (bench/write_loop.c).

    python bench/write.py [--corpus DIR] [--quick] [--rounds N] [--skip PART...]
        parts: speed threads memory quality containers loudness

speed    on the corpus decoded to PCM (music 48 kHz stereo at 128 kbit/s, speech at its 16 kHz at
         24 kbit/s, clips 48 kHz mono at 32 kbit/s; complexity 10, 20 ms, constrained VBR, one
         thread): alternating (loop, tool) pairs, the ratio of each pair counts. Tools:
         tavro.write to a path, soundfile.write(format="OGG", subtype="OPUS") (libsndfile's own
         settings: it takes no bitrate), opusenc and ffmpeg -c:a libopus as processes from float
         WAV files.
threads  the clips by 8 writers on 8 threads against one thread, alternating.
memory   peak resident set of OpusWriter writing 20 minutes of stereo in 1 s blocks, in a fresh
         process, after 1, 5, 10 and 20 minutes.
containers  WebM and CAF against Ogg: tavro.write of the same input to a path as .webm (or .caf)
         and as .opus, alternating pairs, the ratio of each pair counts (target: WebM at most
         1.03 x Ogg).
loudness tavro.write(loudness=-23) of the speech against tavro.write without it, to a path,
         alternating pairs, the ratio of each pair counts (target: at most 1.10 x).
quality  the resampler for rates libopus has not: libsoxr HQ (tavro) against libopusenc's speex
         resampler (the loop at that rate), each stream read back at the input rate by tavro,
         SNR against the input, at 256 kbit/s.

Writes bench/out/write.md.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

SETTINGS = {"music": (48000, 2, 128000), "speech": (16000, 1, 24000), "clips": (48000, 1, 32000)}
MEMORY_MINUTES = (1, 5, 10, 20)


class WriteLoop:
    """bench/write_loop.c built into workdir; the `limit` of common.race."""

    def __init__(self, work, workload, out):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libopusenc", "opus", "ogg"], check=True, capture_output=True,
                               text=True).stdout.split()
        self.exe = os.path.join(work, "write_loop")
        if not os.path.exists(self.exe):
            subprocess.run(["cc", "-O2", "-o", self.exe, os.path.join(HERE, "write_loop.c"), *flags, "-lpthread"],
                           check=True)
        self.rate, self.channels, self.bitrate = SETTINGS[workload]
        self.out = out

    def command(self, paths, threads=0):
        pool = ["--threads", str(threads)] if threads else []
        return [self.exe, *pool, str(self.rate), str(self.channels), str(self.bitrate), self.out, *paths]

    def time(self, paths):
        out = subprocess.run(self.command(paths), check=True, capture_output=True, text=True).stdout
        rows = [line.split() for line in out.splitlines()]
        return sum(float(r[1]) for r in rows), sum(float(r[2]) for r in rows)

    def pool(self, threads, paths):
        out = subprocess.run(self.command(paths, threads), check=True, capture_output=True, text=True).stdout
        return float(out.split()[3])


def prepare(corpus, work, quick):
    """workload -> list of (f32 path, wav path, array frames x channels)."""
    import soundfile
    import tavro

    sources = {"music": [corpus.music], "speech": [corpus.speech], "clips": corpus.clips[:40 if quick else 100]}
    made = {}
    for workload, paths in sources.items():
        rate, channels, _ = SETTINGS[workload]
        rows = []
        for i, p in enumerate(paths):
            data, _ = tavro.read(p, sample_rate=rate, channels_first=False)
            data = np.ascontiguousarray(data[:, :channels])
            f32 = os.path.join(work, f"{workload}-{i}.f32")
            data.tofile(f32)
            wav = os.path.join(work, f"{workload}-{i}.wav")
            soundfile.write(wav, data, rate, subtype="FLOAT")
            rows.append((f32, wav, data))
        made[workload] = rows
    return made


def speed(made, work, rounds, lines):
    import soundfile
    import tavro

    lines += ["## One thread, against the loop", "",
              "| workload | tavro.write | soundfile.write | opusenc | ffmpeg -c:a libopus |",
              "|---|---|---|---|---|"]
    tools = ["tavro.write", "soundfile.write", "opusenc", "ffmpeg"]
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    for workload, rows in made.items():
        rate, channels, bitrate = SETTINGS[workload]
        by_f32 = {r[0]: r for r in rows}
        kbit = f"{bitrate // 1000}"

        def time_tool(tool, paths):
            t0 = time.perf_counter()
            c0 = time.thread_time()
            child_cpu = 0.0
            for i, p in enumerate(paths):
                _, wav, data = by_f32[p]
                target = os.path.join(out, f"{tool}-{i}.opus")
                if tool == "tavro.write":
                    tavro.write(target, data, rate, channels_first=False, bitrate=bitrate, serial=i + 1)
                elif tool == "soundfile.write":
                    soundfile.write(target, data, rate, format="OGG", subtype="OPUS")
                elif tool == "opusenc":
                    child_cpu += common.run_cli(["opusenc", "--quiet", "--bitrate", kbit, "--comp", "10",
                                                 "--framesize", "20", "--cvbr", wav, target])[1]
                else:
                    child_cpu += common.run_cli(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libopus",
                                                 "-b:a", str(bitrate), "-vbr", "constrained", "-compression_level",
                                                 "10", "-frame_duration", "20", target])[1]
            # One thread in process (tavro, libsndfile), the children's time for the processes.
            return time.perf_counter() - t0, time.thread_time() - c0 + child_cpu

        loop = WriteLoop(work, workload, out)
        res, _ = common.race(workload, tools, time_tool, loop, lambda t: [r[0] for r in rows], rounds, rounds)
        cells = [f"{common.med(res[t]['ratio']):.3f} / {common.med(res[t]['cpu_ratio']):.3f}" for t in tools]
        lines.append(f"| {workload} | " + " | ".join(cells) + " |")
    lines += ["", "Wall / CPU time over the loop's, medians of the pairs. The processes' times include "
              "starting and reading their WAV file; soundfile.write runs libsndfile's own settings "
              "(it takes no bitrate).", ""]


def containers(made, work, rounds, lines):
    import tavro

    lines += ["## Containers, against Ogg", "", "| workload | WebM / Ogg | CAF / Ogg | pairs |", "|---|---|---|---|"]
    out = os.path.join(work, "containers")
    os.makedirs(out, exist_ok=True)
    for workload, rows in made.items():
        rate, channels, bitrate = SETTINGS[workload]

        def one(suffix):
            t0 = time.perf_counter()
            for i, (_, _, data) in enumerate(rows):
                tavro.write(os.path.join(out, f"{i}{suffix}"), data, rate, channels_first=False, bitrate=bitrate,
                            serial=i + 1)
            return time.perf_counter() - t0

        ratios = {".webm": [], ".caf": []}
        for r in range(rounds):
            for suffix in ratios if channels <= 2 else [".webm"]:
                # alternating, the order turned each round
                if r % 2:
                    other, ogg = one(suffix), one(".opus")
                else:
                    ogg, other = one(".opus"), one(suffix)
                ratios[suffix].append(other / ogg)
                common.log(f"  [{workload} {r + 1}/{rounds}] {suffix}: {other:.3f} s, Ogg {ogg:.3f} s, "
                           f"ratio {other / ogg:.3f}")
        lines.append(f"| {workload} | {common.med(ratios['.webm']):.3f} ({common.fmt_range(ratios['.webm'])}) | "
                     f"{common.med(ratios['.caf']):.3f} ({common.fmt_range(ratios['.caf'])}) | {rounds} |")
    lines += ["", "Wall time of tavro.write to a path, medians of the pairs (range in brackets); the same "
              "packets go into each container.", ""]


def loudness(made, work, rounds, lines):
    import tavro

    lines += ["## Loudness, against none", "", "| workload | loudness / none | pairs |", "|---|---|---|"]
    rate, _, bitrate = SETTINGS["speech"]
    rows = made["speech"]

    def one(target):
        t0 = time.perf_counter()
        for i, (_, _, data) in enumerate(rows):
            tavro.write(os.path.join(work, f"loudness-{i}.opus"), data, rate, channels_first=False, bitrate=bitrate,
                        serial=i + 1, loudness=target)
        return time.perf_counter() - t0

    ratios = []
    for r in range(rounds):
        if r % 2:
            measured, plain = one(-23.0), one(None)
        else:
            plain, measured = one(None), one(-23.0)
        ratios.append(measured / plain)
        common.log(f"  [speech {r + 1}/{rounds}] loudness {measured:.3f} s, none {plain:.3f} s, "
                   f"ratio {measured / plain:.3f}")
    minutes = sum(data.shape[0] for _, _, data in rows) / rate / 60
    lines.append(f"| speech ({minutes:.0f} min) | {common.med(ratios):.3f} ({common.fmt_range(ratios)}) | {rounds} |")
    lines += ["", "Wall time of tavro.write to a path, medians of the pairs (range in brackets).", ""]


def threads(made, work, rounds, lines):
    import tavro

    rows = made["clips"]
    rate, _, bitrate = SETTINGS["clips"]
    out = os.path.join(work, "threads")
    os.makedirs(out, exist_ok=True)

    def one(i):
        tavro.write(os.path.join(out, f"{i}.opus"), rows[i][2], rate, channels_first=False, bitrate=bitrate)

    def serial():
        for i in range(len(rows)):
            one(i)

    def pooled():
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(one, range(len(rows))))

    loop = WriteLoop(work, "clips", out)
    times = common.alternate({"1 thread": serial, "8 threads": pooled,
                              "loop, 1 thread": lambda: loop.pool(1, [r[0] for r in rows]),
                              "loop, 8 threads": lambda: loop.pool(8, [r[0] for r in rows])}, rounds)
    m = {k: common.med(v) for k, v in times.items()}
    lines += ["## 8 writers on 8 threads", "",
              f"{len(rows)} clips: tavro.write one thread {m['1 thread']:.3f} s, 8 threads {m['8 threads']:.3f} s: "
              f"**{m['1 thread'] / m['8 threads']:.2f} x** (target 6 x); the C loop's pool: "
              f"{m['loop, 1 thread'] / m['loop, 8 threads']:.2f} x. Medians of {rounds} alternating rounds.", ""]


def memory_child():
    import tavro

    path = os.path.join(tempfile.mkdtemp(), "long.opus")
    t = np.arange(48000) / 48000
    base = common.peak_rss_kb()
    marks = []
    with tavro.OpusWriter(path, 48000, 2, bitrate=128000, complexity=5) as w:
        for second in range(MEMORY_MINUTES[-1] * 60):
            phase = 2 * np.pi * (220 + second % 50) * t
            block = np.stack([np.sin(phase), np.cos(phase * 1.5)]).astype(np.float32) * 0.3
            w.write(block)
            if (second + 1) % 60 == 0 and (second + 1) // 60 in MEMORY_MINUTES:
                marks.append(common.peak_rss_kb())
    size = os.path.getsize(path)
    os.remove(path)
    print(" ".join(map(str, [base, *marks, size])))


def memory(lines):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), common.MEMORY_CHILD_FLAG], check=True,
                         capture_output=True, text=True).stdout.split()
    base, *marks, size = map(int, out)
    cells = ", ".join(f"{m} min: {kb - base} kB" for m, kb in zip(MEMORY_MINUTES, marks))
    lines += ["## OpusWriter's peak memory", "",
              f"Stereo, 1 s blocks, 128 kbit/s, {size / 1e6:.1f} MB written: peak resident set above the "
              f"interpreter's after {cells}.", ""]


def quality(work, lines):
    import tavro

    loop_out = os.path.join(work, "quality")
    os.makedirs(loop_out, exist_ok=True)
    lines += ["## Resampling on the way in (SNR against the input, dB)", "",
              "| rate | libsoxr HQ (tavro) | libopusenc's speex (loop) |", "|---|---|---|"]
    rng = np.random.RandomState(3)
    for rate in (11025, 16000, 22050, 44100):
        t = np.arange(rate * 10) / rate
        x = sum(0.1 * np.sin(2 * np.pi * f * t + rng.uniform(0, 6)) for f in (110, 440, 1250, 3100, 0.4 * rate))
        x = (x + rng.normal(0, 0.01, t.shape)).astype(np.float32)[:, None]
        tavro_y, _ = tavro.read(tavro.write(None, x, rate, channels_first=False, bitrate=256000), sample_rate=rate,
                                channels_first=False)
        f32 = os.path.join(work, f"q{rate}.f32")
        x.tofile(f32)
        loop = WriteLoop(work, "clips", loop_out)
        loop.rate, loop.bitrate = rate, 256000
        subprocess.run(loop.command([f32]), check=True, capture_output=True)
        speex_y, _ = tavro.read(os.path.join(loop_out, "0.opus"), sample_rate=rate, channels_first=False)

        def snr(y):
            n = min(len(y), len(x)) - rate
            ref = x[rate // 2:n].astype(np.float64)
            return 10 * np.log10(np.sum(ref ** 2) / np.sum((y[rate // 2:n] - ref) ** 2))

        lines.append(f"| {rate} | {snr(tavro_y):.1f} | {snr(speex_y):.1f} |")
    lines += ["", "Five tones (one at 0.4 x the rate, near the band edge) and noise, 10 s, read back at the "
              "input rate by tavro (the same reader for both).", ""]


def main():
    if sys.argv[1:] == [common.MEMORY_CHILD_FLAG]:
        return memory_child()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus")
    ap.add_argument("--quick", action="store_true", help="the quick corpus (3-minute files, 40 clips)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--skip", nargs="*", default=[], choices=["speed", "threads", "memory", "quality", "containers",
                                                                   "loudness"])
    a = ap.parse_args()
    load = common.Load()
    lines = ["# Writing Ogg Opus"]
    with common.workdir() as work:
        if any(part not in a.skip for part in ("speed", "threads", "containers", "loudness")):
            corpus = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
            lines.append(f"Corpus: {corpus.dir}" + (" (quick)" if a.quick else ""))
            made = prepare(corpus, work, a.quick)
        if "speed" not in a.skip:
            speed(made, work, a.rounds, lines)
        if "threads" not in a.skip:
            threads(made, work, a.rounds, lines)
        if "containers" not in a.skip:
            containers(made, work, a.rounds, lines)
        if "loudness" not in a.skip:
            loudness(made, work, a.rounds, lines)
        if "memory" not in a.skip:
            memory(lines)
        if "quality" not in a.skip:
            quality(work, lines)
    common.write_report(os.path.join(HERE, "out", "write.md"), lines, load)


if __name__ == "__main__":
    main()
