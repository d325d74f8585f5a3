#!/usr/bin/env python3
"""Decoding benchmark: tavro against the opusfile limit and its peers.

    pip install . && pip install -r bench/requirements.txt
    python bench/run.py [--quick] [--corpus DIR] [--out bench/results.md]

Steps: build bench/limit.c, make the corpus (bench/make_corpus.py) unless it
is there, start a local nginx for open_url, check that open_file's samples
equal the limit's bit for bit, then time every tool against the limit run in
the same run (alternating pairs, medians), measure peak memory of each tool in
a fresh subprocess, and the clip throughput of thread pools. Prints the
tables and writes them to --out.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000
THREAD_COUNTS = (1, 2, 4, 8)
CLI_CLIP_SUBSET = 40  # clips decoded by the command-line tools (one process per clip)


# ---------------------------------------------------------------------------
# Tools. Each in-process tool maps a path to its decoded array; its result is
# dropped before the next call.

def _tavro():
    import _tavro_native
    return _tavro_native


def tavro_open_file(path):
    return _tavro().open_file(path).samples


def tavro_open_url(path):
    return _tavro().open_url(URL_BASE + os.path.relpath(path, CORPUS)).samples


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


def tool_rate(name, path):
    """Output rate of a tool for a file (for the table of what each returns)."""
    if name.startswith("soundfile.read") and "48k" not in name:
        import soundfile
        return soundfile.info(path).samplerate
    if name == "opusdec --float":
        return _input_rate(path)
    return RATE


def _input_rate(path):
    rate = _tavro().open_file(path).input_sample_rate
    return rate if rate in (8000, 12000, 16000, 24000, 48000) else RATE


INPROC = {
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

RETURNS = {
    "limit (C, opusfile)": "flat interleaved float32, 48 kHz",
    "tavro open_file": "flat interleaved float32 ndarray, 48 kHz",
    "tavro open_url": "flat interleaved float32 ndarray, 48 kHz",
    "soundfile.read": "float32 (frames,) mono / (frames, channels), at the original input rate "
                      "(8/12/16/24/48 kHz, else 48 kHz)",
    "soundfile.read 48k": "as soundfile.read, decoded at 48 kHz (SFC_SET_ORIGINAL_SAMPLERATE)",
    "PyAV": "float32 (channels, frames) from planar fltp frames concatenated, 48 kHz",
    "opusdec --float": "raw float32 interleaved on stdout, at the original input rate when Opus supports it",
    "opusdec --float --rate 48000": "raw float32 interleaved on stdout, 48 kHz",
    "ffmpeg opus": "raw f32le interleaved on stdout (ffmpeg's own decoder), 48 kHz",
    "ffmpeg libopus": "raw f32le interleaved on stdout (libopus, request_sample_fmt flt), 48 kHz",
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

URL_BASE = ""
CORPUS = ""
LIMIT = ""


# ---------------------------------------------------------------------------
# Running and timing.

def run_limit(paths, dump=None):
    """Returns [(path, wall, cpu, frames, channels, rss0_kb, rss1_kb)]."""
    cmd = [LIMIT] + (["--dump", dump] if dump else []) + list(paths)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        p, wall, cpu, frames, ch, r0, r1 = line.split()
        rows.append((p, float(wall), float(cpu), int(frames), int(ch), int(r0), int(r1)))
    return rows


def time_inproc(fn, paths):
    wall = cpu = 0.0
    for p in paths:
        c0 = time.thread_time()
        t0 = time.perf_counter()
        result = fn(p)
        t1 = time.perf_counter()
        c1 = time.thread_time()
        del result
        wall += t1 - t0
        cpu += c1 - c0
    return wall, cpu


def run_cli(cmd, count_bytes=False):
    """Runs one command with stdout to /dev/null (or counted). Returns
    (wall, cpu, maxrss_kb, bytes)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if count_bytes else subprocess.DEVNULL)
    nbytes = 0
    if count_bytes:
        while True:
            chunk = proc.stdout.read(1 << 20)
            if not chunk:
                break
            nbytes += len(chunk)
        proc.stdout.close()
    _, status, ru = os.wait4(proc.pid, 0)
    t1 = time.perf_counter()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd} exited {proc.returncode}")
    return t1 - t0, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, nbytes


def time_tool(name, paths):
    if name in INPROC:
        return time_inproc(INPROC[name], paths)
    wall = cpu = 0.0
    for p in paths:
        w, c, _, _ = run_cli(CLI[name](p))
        wall += w
        cpu += c
    return wall, cpu


def time_limit(paths):
    rows = run_limit(paths)
    return sum(r[1] for r in rows), sum(r[2] for r in rows)


def race(workload, paths, tools, pairs, rounds, log):
    """Alternating (limit, tool) pairs. open_file gets `pairs` pairs, every
    other tool `rounds` pairs; the tool order rotates round by round.
    Returns {tool: {"ratio": [...], "cpu_ratio": [...], "wall": [...]}} and
    the limit's walls."""
    res = {t: {"ratio": [], "cpu_ratio": [], "wall": []} for t in tools}
    limit_walls = []
    schedule = []
    n_rounds = max(pairs, rounds)
    for r in range(n_rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for t in order:
            need = pairs if t == "tavro open_file" else rounds
            if r < need:
                schedule.append(t)
    for i, t in enumerate(schedule):
        tool_paths = paths
        if t in CLI and workload == "clips":
            tool_paths = paths[:CLI_CLIP_SUBSET]
        lw, lc = time_limit(tool_paths)
        w, c = time_tool(t, tool_paths)
        limit_walls.append(lw / len(tool_paths))
        res[t]["ratio"].append(w / lw)
        res[t]["cpu_ratio"].append(c / lc)
        res[t]["wall"].append(w / len(tool_paths))
        log(f"  [{workload} {i + 1}/{len(schedule)}] {t}: {w:.3f} s, limit {lw:.3f} s, ratio {w / lw:.3f}")
    return res, limit_walls


# ---------------------------------------------------------------------------
# Peak memory, each tool in a fresh interpreter.

def peak_rss_kb():
    """VmHWM of this process image. Not ru_maxrss: across exec Linux carries
    the parent's peak into the child's ru_maxrss, so every child of this
    (large) driver would start at the driver's size."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def memory_child(tool, path, url_base, corpus):
    """Entry of the fresh subprocess: imports, baseline, decode, peak."""
    global URL_BASE, CORPUS
    URL_BASE, CORPUS = url_base, corpus
    fn = INPROC[tool]
    if tool.startswith("tavro"):
        _tavro()
    elif tool.startswith("soundfile"):
        import soundfile  # noqa: F401
    elif tool == "PyAV":
        import av  # noqa: F401
    base = peak_rss_kb()
    out = fn(path)
    peak = peak_rss_kb()
    print(json.dumps({"base_kb": base, "peak_kb": peak, "out_bytes": int(out.nbytes), "shape": list(out.shape),
                      "dtype": str(out.dtype)}))


def measure_memory(tool, path):
    """Returns dict with base_kb, peak_kb, out_bytes, shape, dtype."""
    if tool in INPROC:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", tool, path, URL_BASE,
                              CORPUS], check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])
    if tool == "limit (C, opusfile)":
        row = run_limit([path])[0]
        return {"base_kb": row[5], "peak_kb": row[6], "out_bytes": row[3] * row[4] * 4,
                "shape": [row[3] * row[4]], "dtype": "float32"}
    # A streaming command holds no output array: its baseline is the same
    # command decoding the smallest clip. GNU time reports the command's
    # ru_maxrss as a child of a small process (see peak_rss_kb).
    def timed_peak(p):
        rss = os.path.join(tempfile.gettempdir(), f"tavro-bench-rss-{os.getpid()}")
        _, _, _, nbytes = run_cli(["/usr/bin/time", "-f", "%M", "-o", rss] + CLI[tool](p), count_bytes=True)
        with open(rss) as f:
            kb = int(f.read().split()[-1])
        os.remove(rss)
        return kb, nbytes

    peak, nbytes = timed_peak(path)
    base, _ = timed_peak(SMALLEST_CLIP)
    return {"base_kb": base, "peak_kb": peak, "out_bytes": nbytes, "shape": [nbytes // 4], "dtype": "float32"}


SMALLEST_CLIP = ""


# ---------------------------------------------------------------------------
# Environment: nginx, limit build, versions.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(root, workdir):
    port = free_port()
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path {workdir}/body;
    proxy_temp_path {workdir}/proxy;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", workdir, "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("nginx exited; see " + os.path.join(workdir, "nginx-error.log"))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc, f"http://127.0.0.1:{port}/"
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start")


def stop_nginx(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def build_limit(workdir):
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "opusfile"], check=True, capture_output=True,
                            text=True).stdout.split()
    exe = os.path.join(workdir, "limit")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "limit.c"), *cflags, "-lpthread"], check=True)
    return exe


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout + ""
        return out.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def versions():
    import _tavro_native  # noqa: F401
    import av
    import soundfile
    from importlib.metadata import version
    v = {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "tavro": version("tavro"),
        "opusfile (pkg-config)": first_line(["pkg-config", "--modversion", "opusfile"]),
        "libopus (pkg-config)": first_line(["pkg-config", "--modversion", "opus"]),
        "soundfile": soundfile.__version__,
        "libsndfile (bundled with soundfile)": soundfile.__libsndfile_version__,
        "PyAV": av.__version__,
        "PyAV's libavcodec": ".".join(map(str, av.library_versions.get("libavcodec", ()))),
        "ffmpeg CLI": first_line(["ffmpeg", "-version"]),
        "opusdec": first_line(["opusdec", "--version"]),
        "nginx": subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip(),
    }
    return v


def cpu_busy():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields), idle


# ---------------------------------------------------------------------------

def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_range(xs):
    if len(xs) < 2:
        return ""
    return f"{min(xs):.2f}–{max(xs):.2f}"


def main():
    global URL_BASE, CORPUS, LIMIT, SMALLEST_CLIP
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="3-minute long files, 80 clips, fewer pairs")
    ap.add_argument("--corpus", help="corpus directory (made if missing); default bench/corpus[-quick]")
    ap.add_argument("--out", default=None, help="results file; default bench/results.md (quick: none)")
    ap.add_argument("--pairs", type=int, default=None, help="limit/open_file pairs per workload")
    ap.add_argument("--rounds", type=int, default=None, help="limit/peer pairs per workload and peer")
    ap.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_child:
        memory_child(*a.memory_child)
        return

    pairs = a.pairs or (2 if a.quick else 5)
    rounds = a.rounds or 1
    clip_rounds = a.rounds or (1 if a.quick else 2)
    pool_rounds = 1 if a.quick else 3
    CORPUS = os.path.abspath(a.corpus or os.path.join(HERE, "corpus-quick" if a.quick else "corpus"))
    out_path = a.out if a.out is not None else (None if a.quick else os.path.join(HERE, "results.md"))
    lines = []

    def log(msg):
        print(msg, flush=True)

    t_start = time.monotonic()
    busy0 = cpu_busy()
    load0 = os.getloadavg()
    if not os.path.exists(os.path.join(CORPUS, "corpus.json")):
        log(f"making corpus in {CORPUS}")
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), CORPUS] + (["--quick"] if a.quick else []),
                       check=True)
    with open(os.path.join(CORPUS, "corpus.json")) as f:
        corpus = json.load(f)
    music = os.path.join(CORPUS, corpus["music"]["path"])
    speech = os.path.join(CORPUS, corpus["speech"]["path"])
    clips = [os.path.join(CORPUS, p) for p in corpus["clips"]["paths"]]
    SMALLEST_CLIP = min(clips, key=os.path.getsize)
    workloads = {"music": [music], "speech": [speech], "clips": clips}
    audio_seconds = {"music": corpus["music"]["minutes"] * 60, "speech": corpus["speech"]["minutes"] * 60,
                     "clips": corpus["clips"]["seconds"]}  # per file

    work = tempfile.mkdtemp(prefix="tavro-bench-")
    nginx = None
    try:
        LIMIT = build_limit(work)
        nginx, URL_BASE = start_nginx(CORPUS, work)
        log(f"nginx pid {nginx.pid} at {URL_BASE}")
        import _tavro_native
        import av  # noqa: F401  (loaded before the check: the race runs with every peer imported)
        import soundfile  # noqa: F401

        # The race is fair only if both produce the same floats.
        log("checking open_file against the limit, bit for bit")
        dump = os.path.join(work, "dump")
        os.makedirs(dump)
        all_paths = [music, speech] + clips
        run_limit(all_paths, dump=dump)
        mismatches = []
        for k, p in enumerate(all_paths):
            ref = np.fromfile(os.path.join(dump, f"{k}.f32"), dtype="<u4")
            got = _tavro_native.open_file(p).samples
            if got.dtype != np.float32 or not np.array_equal(got.view("<u4"), ref):
                mismatches.append(os.path.relpath(p, CORPUS))
            os.remove(os.path.join(dump, f"{k}.f32"))
        for p in (speech, clips[0]):
            if not np.array_equal(_tavro_native.open_url(URL_BASE + os.path.relpath(p, CORPUS)).samples.view("<u4"),
                                  _tavro_native.open_file(p).samples.view("<u4")):
                mismatches.append("open_url " + os.path.relpath(p, CORPUS))
        bit_exact = not mismatches
        log("  bit exact" if bit_exact else f"  MISMATCH: {mismatches}")

        # Peak memory.
        log("peak memory, one fresh process per tool")
        memory = {}
        for wl, paths in workloads.items():
            for t in ["limit (C, opusfile)"] + WORKLOAD_TOOLS[wl]:
                memory[(wl, t)] = measure_memory(t, paths[0])
                m = memory[(wl, t)]
                log(f"  {wl} {t}: +{(m['peak_kb'] - m['base_kb']) / 1024:.1f} MiB for {m['out_bytes'] / 2**20:.1f} MiB "
                    f"output, shape {m['shape']}")

        # Races.
        results = {}
        for wl, paths in workloads.items():
            log(f"timing {wl}")
            results[wl] = race(wl, paths, WORKLOAD_TOOLS[wl], pairs, clip_rounds if wl == "clips" else rounds, log)

        # Thread pools over the clips.
        log("thread pools over the clips")
        from concurrent.futures import ThreadPoolExecutor
        pool = {("py", n): [] for n in THREAD_COUNTS}
        pool.update({("c", n): [] for n in THREAD_COUNTS})
        for r in range(pool_rounds):
            for n in THREAD_COUNTS:
                with ThreadPoolExecutor(max_workers=n) as ex:
                    t0 = time.perf_counter()
                    for _ in ex.map(lambda p: _tavro_native.open_file(p).samples.size, clips):
                        pass
                    pool[("py", n)].append(time.perf_counter() - t0)
                out = subprocess.run([LIMIT, "--threads", str(n)] + clips, check=True, capture_output=True,
                                     text=True).stdout.split()
                pool[("c", n)].append(float(out[3]))
                log(f"  round {r + 1}: {n} threads: open_file {pool[('py', n)][-1]:.3f} s, C pool "
                    f"{pool[('c', n)][-1]:.3f} s")
    finally:
        if nginx is not None:
            stop_nginx(nginx)
        shutil.rmtree(work, ignore_errors=True)

    busy1 = cpu_busy()
    total, idle = busy1[0] - busy0[0], busy1[1] - busy0[1]
    ncpu = os.cpu_count()
    others_busy = max(0.0, (total - idle) / total * ncpu - 1.0) if total else 0.0
    elapsed = time.monotonic() - t_start

    # ---------------------------------------------------------------------
    # Report.
    W = lines.append
    W("# tavro decoding benchmark")
    W("")
    W(f"Made by `python bench/run.py{' --quick' if a.quick else ''}` on "
      f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {elapsed / 60:.1f} min.")
    W(f"Machine: {ncpu} cores ({platform.processor() or platform.machine()}), {platform.platform()}; "
      f"load average at start {load0[0]:.1f}; on average {others_busy:.1f} cores busy with other work "
      f"during the run besides the benchmark (from /proc/stat).")
    W("")
    W("| library | version |")
    W("| --- | --- |")
    for k, v in versions().items():
        W(f"| {k} | {v} |")
    W("")
    W("Corpus (bench/make_corpus.py, fixed seeds): "
      f"music: {corpus['music']['minutes']} min stereo, 48 kHz input, 128 kbit/s; "
      f"speech: {corpus['speech']['minutes']} min mono, 16 kHz input, 24 kbit/s; "
      f"clips: {len(clips)} × 4 s mono, 48 kHz input, 32 kbit/s. "
      f"Command-line tools decode the first {min(CLI_CLIP_SUBSET, len(clips))} clips, one process per clip "
      "(their times include process start), against the limit on the same clips.")
    W("")
    W(f"open_file samples equal the limit's bit for bit on every file: **{'yes' if bit_exact else 'NO: ' + ', '.join(mismatches)}** "
      "(open_url equals open_file on the speech file and a clip).")
    W("")
    W("## Time against the limit")
    W("")
    W("The limit is bench/limit.c: opusfile alone, one buffer sized from op_pcm_total, 5760 floats a read. "
      "Each measurement is a pair (limit run, tool run) back to back; ratio = tool / limit of the same pair, "
      f"median over pairs (open_file: {pairs} pairs per workload, others: {rounds} on long files, {clip_rounds} "
      "on clips; the tool order rotates). CPU ratio uses the decoding thread's CPU time (children's for "
      "commands), which the other load on the machine disturbs less than wall time. "
      "× realtime = audio seconds per wall second of one decode (median).")
    W("")
    W("| workload | tool | returns (shape, rate) | time / limit | range | CPU / limit | × realtime | pairs |")
    W("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for wl in workloads:
        res, limit_walls = results[wl]
        secs = audio_seconds[wl]
        W(f"| {wl} | limit (C, opusfile) | {shape_text(memory[(wl, 'limit (C, opusfile)')], RATE)} | 1 | | 1 | "
          f"{secs / med(limit_walls):.0f} | {len(limit_walls)} |")
        for t in WORKLOAD_TOOLS[wl]:
            r = res[t]
            W(f"| {wl} | {t} | {shape_text(memory[(wl, t)], tool_rate(t, workloads[wl][0]))} | "
              f"{med(r['ratio']):.3f} | {fmt_range(r['ratio'])} | {med(r['cpu_ratio']):.3f} | "
              f"{secs / med(r['wall']):.0f} | {len(r['ratio'])} |")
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
    for wl in workloads:
        for t in ["limit (C, opusfile)"] + WORKLOAD_TOOLS[wl]:
            m = memory[(wl, t)]
            extra = (m["peak_kb"] - m["base_kb"]) * 1024
            W(f"| {wl} | {t} | {m['out_bytes'] / 2**20:.2f} | {m['base_kb'] / 1024:.1f} | {extra / 2**20:.2f} | "
              f"{extra / m['out_bytes']:.3f} |")
    W("")
    W("## Clip throughput with a thread pool")
    W("")
    W(f"{len(clips)} clips of 4 s; open_file through ThreadPoolExecutor.map, and limit --threads N (a pthread "
      f"pool over the same decode). Median of {pool_rounds} rounds; clips per second and speed-up over 1 thread.")
    W("")
    W("| threads | open_file clips/s | open_file speed-up | C pool clips/s | C pool speed-up | open_file / C pool |")
    W("| --- | --- | --- | --- | --- | --- |")
    py1, c1 = med(pool[("py", 1)]), med(pool[("c", 1)])
    for n in THREAD_COUNTS:
        py, c = med(pool[("py", n)]), med(pool[("c", n)])
        W(f"| {n} | {len(clips) / py:.0f} | {py1 / py:.2f} | {len(clips) / c:.0f} | {c1 / c:.2f} | {c / py:.2f} |")
    W("")
    W("## Targets")
    W("")
    of = {wl: med(results[wl][0]["tavro open_file"]["ratio"]) for wl in workloads}
    ofc = {wl: med(results[wl][0]["tavro open_file"]["cpu_ratio"]) for wl in workloads}
    mem = {wl: (memory[(wl, "tavro open_file")]["peak_kb"] - memory[(wl, "tavro open_file")]["base_kb"]) * 1024 /
           memory[(wl, "tavro open_file")]["out_bytes"] for wl in ("music", "speech")}
    speedup4 = py1 / med(pool[("py", 4)])
    checks = [
        ("open_file within 3% of the limit, music", of["music"] <= 1.03, f"{of['music']:.3f} (CPU {ofc['music']:.3f})"),
        ("open_file within 3% of the limit, speech", of["speech"] <= 1.03,
         f"{of['speech']:.3f} (CPU {ofc['speech']:.3f})"),
        ("peak memory ≤ 1.1 × output + baseline, music", mem["music"] <= 1.1, f"{mem['music']:.3f}"),
        ("peak memory ≤ 1.1 × output + baseline, speech", mem["speech"] <= 1.1, f"{mem['speech']:.3f}"),
        ("clips: 4 threads ≥ 3.2 × 1 thread", speedup4 >= 3.2,
         f"{speedup4:.2f} (C pool {c1 / med(pool[('c', 4)]):.2f})"),
    ]
    for wl in ("music", "speech"):
        sf = med(results[wl][0]["soundfile.read"]["ratio"])
        checks.append((f"tie soundfile.read (≤ 1.03 × its time), {wl}", of[wl] <= sf * 1.03,
                       f"open_file {of[wl]:.3f} vs soundfile {sf:.3f}"))
    if "soundfile.read 48k" in results["speech"][0]:
        sf48 = med(results["speech"][0]["soundfile.read 48k"]["ratio"])
        checks.append(("tie soundfile.read at 48 kHz, speech", of["speech"] <= sf48 * 1.03,
                       f"open_file {of['speech']:.3f} vs {sf48:.3f}"))
    sfc = med(results["clips"][0]["soundfile.read"]["ratio"])
    checks.append(("beat soundfile.read on clips", of["clips"] < sfc, f"open_file {of['clips']:.3f} vs {sfc:.3f}"))
    for wl in workloads:
        av_ = med(results[wl][0]["PyAV"]["ratio"])
        checks.append((f"beat PyAV, {wl}", of[wl] < av_, f"open_file {of[wl]:.3f} vs PyAV {av_:.3f}"))
    W("| target | met | measured |")
    W("| --- | --- | --- |")
    for name, ok, txt in checks:
        W(f"| {name} | {'yes' if ok else '**no**'} | {txt} |")
    W("")
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if out_path:
        with open(out_path, "w") as f:
            f.write(text)
        print(f"written to {out_path}")


def shape_text(m, rate):
    shape = "×".join(str(s) for s in m["shape"])
    return f"({shape}) {m['dtype']}, {rate // 1000} kHz"


if __name__ == "__main__":
    main()
