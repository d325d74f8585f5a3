"""Pieces every benchmark script shares: the corpus, the limit (bench/limit.c),
alternating-pair timing, peak memory in a fresh process, nginx, and the
machine's load.

A script races a tool against the limit with `race()`: each measurement is a
pair (limit run, tool run) back to back on the same files, and the ratio of
the pair is what counts, because the machine is shared and noisy.
"""
import argparse
import contextlib
import dataclasses
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RATE = 48000

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tavro_testsupport import servers  # noqa: E402


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------------------
# Corpus.

@dataclasses.dataclass
class Corpus:
    dir: str
    facts: dict           # corpus.json
    music: str
    speech: str
    clips: list

    @property
    def smallest_clip(self):
        return min(self.clips, key=os.path.getsize)

    @property
    def workloads(self):
        """workload -> files, in the order the reports list them."""
        return {"music": [self.music], "speech": [self.speech], "clips": self.clips}

    @property
    def audio_seconds(self):
        """workload -> seconds of audio in one of its files."""
        f = self.facts
        return {"music": f["music"]["minutes"] * 60, "speech": f["speech"]["minutes"] * 60,
                "clips": f["clips"]["seconds"]}

    def relative(self, path):
        return os.path.relpath(path, self.dir)


def default_corpus_dir(quick):
    return os.path.join(HERE, "corpus-quick" if quick else "corpus")


def corpus_from_args(doc, pairs=7):
    """The arguments of a bench script over the corpus (--corpus, --quick,
    --pairs) and its corpus: (args, Corpus)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--corpus")
    ap.add_argument("--quick", action="store_true", help="the quick corpus (3-minute files)")
    ap.add_argument("--pairs", type=int, default=pairs)
    a = ap.parse_args()
    return a, corpus(a.corpus or default_corpus_dir(a.quick), a.quick)


def corpus(directory, quick):
    """The corpus in directory, made by bench/make_corpus.py if it is not there."""
    directory = os.path.abspath(directory)
    if not os.path.exists(os.path.join(directory, "corpus.json")):
        log(f"making corpus in {directory}")
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), directory]
                       + (["--quick"] if quick else []), check=True)
    with open(os.path.join(directory, "corpus.json")) as f:
        facts = json.load(f)
    return Corpus(dir=directory, facts=facts, music=os.path.join(directory, facts["music"]["path"]),
                  speech=os.path.join(directory, facts["speech"]["path"]),
                  clips=[os.path.join(directory, p) for p in facts["clips"]["paths"]])


# ---------------------------------------------------------------------------
# The limit.

@dataclasses.dataclass
class LimitRow:
    path: str
    wall: float
    cpu: float
    frames: int
    channels: int
    rss0_kb: int
    rss1_kb: int


class Limit:
    """bench/limit.c built into workdir."""

    def __init__(self, workdir):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opusfile"], check=True, capture_output=True,
                               text=True).stdout.split()
        self.exe = os.path.join(workdir, "limit")
        subprocess.run(["cc", "-O2", "-o", self.exe, os.path.join(HERE, "limit.c"), *flags, "-lpthread"],
                       check=True)

    def run(self, paths, dump=None):
        """Decodes the files one after another; dump=DIR writes DIR/<index>.f32."""
        cmd = [self.exe] + (["--dump", dump] if dump else []) + list(paths)
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        rows = []
        for line in out.splitlines():
            p, wall, cpu, frames, ch, r0, r1 = line.split()
            rows.append(LimitRow(p, float(wall), float(cpu), int(frames), int(ch), int(r0), int(r1)))
        return rows

    def time(self, paths):
        """(wall, cpu) seconds summed over the files."""
        rows = self.run(paths)
        return sum(r.wall for r in rows), sum(r.cpu for r in rows)

    def pool(self, threads, paths):
        """Wall seconds of a pool of pthreads decoding the files."""
        out = subprocess.run([self.exe, "--threads", str(threads)] + list(paths), check=True,
                             capture_output=True, text=True).stdout.split()
        return float(out[3])

    def memory(self, path):
        """Peak memory of decoding one file, in the form of peak_in_child()."""
        row = self.run([path])[0]
        return {"base_kb": row.rss0_kb, "peak_kb": row.rss1_kb, "out_bytes": row.frames * row.channels * 4,
                "shape": [row.frames * row.channels], "dtype": "float32"}


# ---------------------------------------------------------------------------
# Timing.

def time_inproc(fn, paths):
    """(wall, cpu) seconds of fn(path) over the files; cpu is this thread's.
    Each result is dropped before the next call."""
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


def time_cli(make_cmd, paths):
    """(wall, cpu) seconds of one process per file; cpu is the children's."""
    wall = cpu = 0.0
    for p in paths:
        w, c, _, _ = run_cli(make_cmd(p))
        wall += w
        cpu += c
    return wall, cpu


def race(workload, tools, time_tool, limit, paths_for, pairs, rounds, first_tool=None):
    """Alternating (limit, tool) pairs on the same files. first_tool gets
    `pairs` pairs, every other tool `rounds`; the tool order rotates round by
    round. time_tool(tool, paths) -> (wall, cpu); paths_for(tool) -> files.
    Returns ({tool: {"ratio", "cpu_ratio", "wall"}}, limit walls), walls per file."""
    res = {t: {"ratio": [], "cpu_ratio": [], "wall": []} for t in tools}
    limit_walls = []
    schedule = []
    for r in range(max(pairs, rounds)):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for t in order:
            if r < (pairs if t == first_tool else rounds):
                schedule.append(t)
    for i, t in enumerate(schedule):
        paths = paths_for(t)
        lw, lc = limit.time(paths)
        w, c = time_tool(t, paths)
        limit_walls.append(lw / len(paths))
        res[t]["ratio"].append(w / lw)
        res[t]["cpu_ratio"].append(c / lc)
        res[t]["wall"].append(w / len(paths))
        log(f"  [{workload} {i + 1}/{len(schedule)}] {t}: {w:.3f} s, limit {lw:.3f} s, ratio {w / lw:.3f}")
    return res, limit_walls


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_range(xs):
    if len(xs) < 2:
        return ""
    return f"{min(xs):.2f}–{max(xs):.2f}"


# ---------------------------------------------------------------------------
# Peak memory, each measurement in a fresh interpreter.

MEMORY_CHILD_FLAG = "--memory-child"


def peak_rss_kb():
    """VmHWM of this process image. Not ru_maxrss: across exec Linux carries
    the parent's peak into the child's ru_maxrss, so every child of this
    (large) driver would start at the driver's size."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def peak_in_child(script, *args):
    """Runs `python script --memory-child args...` (which ends in
    report_peak()) and returns its report: base_kb, peak_kb, out_bytes,
    shape, dtype."""
    out = subprocess.run([sys.executable, os.path.abspath(script), MEMORY_CHILD_FLAG, *args], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def report_peak(decode):
    """In the child, after the imports: the baseline, then decode() (an
    array), then the peak, printed for peak_in_child()."""
    base = peak_rss_kb()
    out = decode()
    peak = peak_rss_kb()
    print(json.dumps({"base_kb": base, "peak_kb": peak, "out_bytes": int(out.nbytes), "shape": list(out.shape),
                      "dtype": str(out.dtype)}))


def cli_peak(make_cmd, path, baseline_path):
    """Peak memory of a command that streams its output: a streaming command
    holds no output array, so its baseline is the same command decoding
    baseline_path (a small file). GNU time reports the command's ru_maxrss
    as a child of a small process (see peak_rss_kb)."""
    def timed_peak(p):
        rss = os.path.join(tempfile.gettempdir(), f"tavro-bench-rss-{os.getpid()}")
        _, _, _, nbytes = run_cli(["/usr/bin/time", "-f", "%M", "-o", rss] + make_cmd(p), count_bytes=True)
        with open(rss) as f:
            kb = int(f.read().split()[-1])
        os.remove(rss)
        return kb, nbytes

    peak, nbytes = timed_peak(path)
    base, _ = timed_peak(baseline_path)
    return {"base_kb": base, "peak_kb": peak, "out_bytes": nbytes, "shape": [nbytes // 4], "dtype": "float32"}


# ---------------------------------------------------------------------------
# Environment.

@contextlib.contextmanager
def workdir():
    """A scratch directory, removed afterwards."""
    work = tempfile.mkdtemp(prefix="tavro-bench-")
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def nginx(root, work):
    """nginx serving root over HTTP (the tests' server, without access log);
    yields the base URL, ending in '/'."""
    proc, state = servers.start_nginx(root, os.path.join(work, "nginx"), access_log=False, sendfile=True)
    try:
        log(f"nginx pid {proc.pid} at {state.http('')}")
        yield state.http("")
    finally:
        servers.stop(proc)


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout + ""
        return out.strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def base_versions():
    """Versions of what every benchmark runs on."""
    import numpy as np
    from importlib.metadata import version
    return {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "tavro": version("tavro"),
        "opusfile (pkg-config)": first_line(["pkg-config", "--modversion", "opusfile"]),
        "libopus (pkg-config)": first_line(["pkg-config", "--modversion", "opus"]),
    }


class Load:
    """How busy the machine was besides this process, from /proc/stat."""

    def __init__(self):
        self.start = time.monotonic()
        self.loadavg = os.getloadavg()[0]
        self._busy0 = self._busy()

    @staticmethod
    def _busy():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]

    def finish(self):
        """Facts for the report: cores, machine, load at start, other busy cores, minutes."""
        busy1 = self._busy()
        total, idle = busy1[0] - self._busy0[0], busy1[1] - self._busy0[1]
        ncpu = os.cpu_count()
        others = max(0.0, (total - idle) / total * ncpu - 1.0) if total else 0.0
        return {"ncpu": ncpu, "processor": platform.processor() or platform.machine(),
                "platform": platform.platform(), "loadavg": self.loadavg, "others_busy": others,
                "minutes": (time.monotonic() - self.start) / 60}


def machine_line(load):
    """The report's line about the machine, from Load.finish()."""
    return (f"Machine: {load['ncpu']} cores ({load['processor']}), {load['platform']}; "
            f"load average at start {load['loadavg']:.1f}; on average {load['others_busy']:.1f} cores busy "
            "with other work during the run besides the benchmark (from /proc/stat).")


def alternate(fns, rounds):
    """Each round runs every fn once, the order rotating; returns {name: [seconds]}."""
    names = list(fns)
    out = {n: [] for n in names}
    for r in range(rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            t0 = time.perf_counter()
            fns[n]()
            out[n].append(time.perf_counter() - t0)
    return out


def write_report(path, lines, load):
    """Writes the tables of a bench script to path (and prints them), the
    machine's load during the run under the title line."""
    lines[1:1] = ["", machine_line(load.finish())]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    print(text)
