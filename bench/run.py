#!/usr/bin/env python3
"""Decoding benchmark: tavro against the opusfile limit and its peers.

    pip install . && pip install -r bench/requirements.txt
    python bench/run.py [--quick] [--corpus DIR] [--out bench/results.md] [--json FILE]

Steps: build bench/limit.c, make the corpus (bench/make_corpus.py) unless it
is there, start a local nginx for open_url, check that open_file's samples
equal the limit's bit for bit, then time every tool against the limit run in
the same run (alternating pairs, medians), measure peak memory of each tool in
a fresh subprocess, and the clip throughput of thread pools. Prints the
tables (bench/report.py) and writes them to --out; --json keeps the raw
measurements, which `python bench/report.py FILE` renders again.
"""
import argparse
import datetime
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import common
import report
from common import RATE, log

THREAD_COUNTS = (1, 2, 4, 8)
CLI_CLIP_SUBSET = 40  # clips decoded by the command-line tools (one process per clip)
LIMIT_TOOL = "limit (C, opusfile)"


# ---------------------------------------------------------------------------
# Tools. Each in-process tool maps a path to its decoded array; its result is
# dropped before the next call.

def _tavro():
    import _tavro_native
    return _tavro_native


def tavro_open_file(path):
    return _tavro().open_file(path).samples


def soundfile_read(path):
    import soundfile
    data, _ = soundfile.read(path, dtype="float32")
    return data


SFC_GET_CURRENT_SF_INFO = 0x1002
SFC_SET_ORIGINAL_SAMPLERATE = 0x1500


def soundfile_read_48k(path):
    """soundfile asked to decode at 48 kHz: libsndfile decodes Opus at the
    original input rate unless SFC_SET_ORIGINAL_SAMPLERATE says otherwise
    before the first read; soundfile caches the stream info, so refresh it."""
    import soundfile
    from soundfile import _ffi, _snd
    with soundfile.SoundFile(path) as f:
        rate = _ffi.new("int*", RATE)
        if not _snd.sf_command(f._file, SFC_SET_ORIGINAL_SAMPLERATE, rate, _ffi.sizeof("int")):
            raise RuntimeError("libsndfile refused SFC_SET_ORIGINAL_SAMPLERATE")
        _snd.sf_command(f._file, SFC_GET_CURRENT_SF_INFO, f._info, _ffi.sizeof("SF_INFO"))
        return f.read(dtype="float32")


def pyav_decode(path):
    import av
    with av.open(path) as container:
        stream = container.streams.audio[0]
        frames = [frame.to_ndarray() for frame in container.decode(stream)]
    return np.concatenate(frames, axis=1)


def inproc_tools(url_base, corpus_dir):
    """name -> path -> array; open_url reads the file from nginx at url_base."""
    def tavro_open_url(path):
        return _tavro().open_url(url_base + os.path.relpath(path, corpus_dir)).samples

    return {
        "tavro open_file": tavro_open_file,
        "tavro open_url": tavro_open_url,
        "soundfile.read": soundfile_read,
        "soundfile.read 48k": soundfile_read_48k,
        "PyAV": pyav_decode,
    }


CLI = {
    "opusdec --float": lambda p: ["opusdec", "--quiet", "--float", p, "-"],
    "opusdec --float --rate 48000": lambda p: ["opusdec", "--quiet", "--float", "--rate", "48000", p, "-"],
    "ffmpeg opus": lambda p: ["ffmpeg", "-v", "error", "-nostdin", "-i", p, "-f", "f32le", "-"],
    "ffmpeg libopus": lambda p: ["ffmpeg", "-v", "error", "-nostdin", "-c:a", "libopus", "-request_sample_fmt",
                                 "flt", "-i", p, "-f", "f32le", "-"],
}

# Tools per workload: the 48 kHz variants only differ from the plain ones for
# the 16 kHz speech input.
WORKLOAD_TOOLS = {
    "music": ["tavro open_file", "tavro open_url", "soundfile.read", "PyAV", "opusdec --float", "ffmpeg opus",
              "ffmpeg libopus"],
    "speech": ["tavro open_file", "tavro open_url", "soundfile.read", "soundfile.read 48k", "PyAV",
               "opusdec --float", "opusdec --float --rate 48000", "ffmpeg opus", "ffmpeg libopus"],
    "clips": ["tavro open_file", "tavro open_url", "soundfile.read", "PyAV", "opusdec --float", "ffmpeg opus",
              "ffmpeg libopus"],
}


def tool_rate(name, path):
    """Output rate of a tool for a file (for the table of what each returns)."""
    if name.startswith("soundfile.read") and "48k" not in name:
        import soundfile
        return soundfile.info(path).samplerate
    if name == "opusdec --float":
        rate = _tavro().open_file(path).input_sample_rate
        return rate if rate in (8000, 12000, 16000, 24000, 48000) else RATE
    return RATE


def versions():
    import av
    import soundfile
    v = common.base_versions()
    v.update({
        "soundfile": soundfile.__version__,
        "libsndfile (bundled with soundfile)": soundfile.__libsndfile_version__,
        "PyAV": av.__version__,
        "PyAV's libavcodec": ".".join(map(str, av.library_versions.get("libavcodec", ()))),
        "ffmpeg CLI": common.first_line(["ffmpeg", "-version"]),
        "opusdec": common.first_line(["opusdec", "--version"]),
        "nginx": subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip(),
    })
    return v


# ---------------------------------------------------------------------------
# Running.

def memory_child(tool, path, url_base, corpus_dir):
    """Entry of the fresh subprocess: imports, baseline, decode, peak."""
    fn = inproc_tools(url_base, corpus_dir)[tool]
    if tool.startswith("tavro"):
        _tavro()
    elif tool.startswith("soundfile"):
        import soundfile  # noqa: F401
    elif tool == "PyAV":
        import av  # noqa: F401
    common.report_peak(lambda: fn(path))


def check_bit_exact(corpus, limit, url_base, work):
    """The race is fair only if both produce the same floats: the files
    whose open_file (or open_url) samples differ from the limit's."""
    import _tavro_native
    dump = os.path.join(work, "dump")
    os.makedirs(dump)
    all_paths = [corpus.music, corpus.speech] + corpus.clips
    limit.run(all_paths, dump=dump)
    mismatches = []
    for k, p in enumerate(all_paths):
        ref = np.fromfile(os.path.join(dump, f"{k}.f32"), dtype="<u4")
        got = _tavro_native.open_file(p).samples
        if got.dtype != np.float32 or not np.array_equal(got.view("<u4"), ref):
            mismatches.append(corpus.relative(p))
        os.remove(os.path.join(dump, f"{k}.f32"))
    for p in (corpus.speech, corpus.clips[0]):
        if not np.array_equal(_tavro_native.open_url(url_base + corpus.relative(p)).samples.view("<u4"),
                              _tavro_native.open_file(p).samples.view("<u4")):
            mismatches.append("open_url " + corpus.relative(p))
    return mismatches


def measure_memory(tool, path, corpus, limit, url_base):
    if tool == LIMIT_TOOL:
        return limit.memory(path)
    if tool in CLI:
        return common.cli_peak(CLI[tool], path, corpus.smallest_clip)
    return common.peak_in_child(__file__, tool, path, url_base, corpus.dir)


def thread_pools(clips, limit, rounds):
    """{"py" | "c": {threads: [seconds per round]}}: open_file through a
    ThreadPoolExecutor and the limit's pthread pool over the clips."""
    import _tavro_native
    pool = {"py": {n: [] for n in THREAD_COUNTS}, "c": {n: [] for n in THREAD_COUNTS}}
    for r in range(rounds):
        for n in THREAD_COUNTS:
            with ThreadPoolExecutor(max_workers=n) as ex:
                t0 = time.perf_counter()
                for _ in ex.map(lambda p: _tavro_native.open_file(p).samples.size, clips):
                    pass
                pool["py"][n].append(time.perf_counter() - t0)
            pool["c"][n].append(limit.pool(n, clips))
            log(f"  round {r + 1}: {n} threads: open_file {pool['py'][n][-1]:.3f} s, C pool "
                f"{pool['c'][n][-1]:.3f} s")
    return pool


def measure(quick, corpus_dir, pairs, rounds, clip_rounds, pool_rounds):
    """Runs everything; returns the measurements report.render() writes up."""
    load = common.Load()
    corpus = common.corpus(corpus_dir, quick)
    workloads = corpus.workloads
    with common.workdir() as work:
        limit = common.Limit(work)
        with common.nginx(corpus.dir, work) as url_base:
            import av  # noqa: F401  (loaded before the check: the race runs with every peer imported)
            import soundfile  # noqa: F401

            log("checking open_file against the limit, bit for bit")
            mismatches = check_bit_exact(corpus, limit, url_base, work)
            log("  bit exact" if not mismatches else f"  MISMATCH: {mismatches}")

            log("peak memory, one fresh process per tool")
            memory = {}
            for wl, paths in workloads.items():
                memory[wl] = {}
                for t in [LIMIT_TOOL] + WORKLOAD_TOOLS[wl]:
                    m = memory[wl][t] = measure_memory(t, paths[0], corpus, limit, url_base)
                    log(f"  {wl} {t}: +{(m['peak_kb'] - m['base_kb']) / 1024:.1f} MiB for "
                        f"{m['out_bytes'] / 2**20:.1f} MiB output, shape {m['shape']}")

            inproc = inproc_tools(url_base, corpus.dir)

            def time_tool(tool, paths):
                if tool in inproc:
                    return common.time_inproc(inproc[tool], paths)
                return common.time_cli(CLI[tool], paths)

            races = {}
            for wl, paths in workloads.items():
                log(f"timing {wl}")

                def paths_for(tool, paths=paths, wl=wl):
                    return paths[:CLI_CLIP_SUBSET] if tool in CLI and wl == "clips" else paths

                res, limit_walls = common.race(wl, WORKLOAD_TOOLS[wl], time_tool, limit, paths_for, pairs,
                                               clip_rounds if wl == "clips" else rounds,
                                               first_tool="tavro open_file")
                races[wl] = {"tools": res, "limit_walls": limit_walls}

            log("thread pools over the clips")
            pool = thread_pools(corpus.clips, limit, pool_rounds)

    rates = {wl: {t: tool_rate(t, paths[0]) for t in [LIMIT_TOOL] + WORKLOAD_TOOLS[wl]}
             for wl, paths in workloads.items()}
    return {
        "quick": quick,
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "load": load.finish(),
        "versions": versions(),
        "corpus": corpus.facts,
        "clip_count": len(corpus.clips),
        "cli_clip_subset": CLI_CLIP_SUBSET,
        "audio_seconds": corpus.audio_seconds,
        "mismatches": mismatches,
        "pairs": pairs, "rounds": rounds, "clip_rounds": clip_rounds, "pool_rounds": pool_rounds,
        "workload_tools": WORKLOAD_TOOLS,
        "limit_tool": LIMIT_TOOL,
        "memory": memory,
        "rates": rates,
        "races": races,
        "thread_counts": list(THREAD_COUNTS),
        "pool": pool,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="3-minute long files, 80 clips, fewer pairs")
    ap.add_argument("--corpus", help="corpus directory (made if missing); default bench/corpus[-quick]")
    ap.add_argument("--out", default=None, help="results file; default bench/results.md (quick: none)")
    ap.add_argument("--json", default=None, help="also write the raw measurements here")
    ap.add_argument("--pairs", type=int, default=None, help="limit/open_file pairs per workload")
    ap.add_argument("--rounds", type=int, default=None, help="limit/peer pairs per workload and peer")
    ap.add_argument(common.MEMORY_CHILD_FLAG, nargs=4, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_child:
        memory_child(*a.memory_child)
        return

    results = measure(
        quick=a.quick,
        corpus_dir=a.corpus or common.default_corpus_dir(a.quick),
        pairs=a.pairs or (2 if a.quick else 5),
        rounds=a.rounds or 1,
        clip_rounds=a.rounds or (1 if a.quick else 2),
        pool_rounds=1 if a.quick else 3,
    )
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    text = report.render(results)
    print()
    print(text)
    out_path = a.out if a.out is not None else (None if a.quick else os.path.join(common.HERE, "results.md"))
    if out_path:
        with open(out_path, "w") as f:
            f.write(text)
        print(f"written to {out_path}")


if __name__ == "__main__":
    sys.exit(main())
