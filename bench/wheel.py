#!/usr/bin/env python3
"""The wheel's benchmark: the bundled libopus against the system's, and the
wheel's decode against the bare opusfile loop on either.

    python3 tools/dev.py wheels && python bench/wheel.py [--quick] [--rounds N] [--out FILE]

Builds bench/limit.c four times: against the system's opusfile and libopus
(pkg-config), and statically against the libraries tools/dev.py libs bundles,
in the default build and in two variants whose libopus is compiled for the
x86-64-v2 and x86-64-v3 levels (for this table only; the wheel never uses
them). Installs dist/'s wheel into a fresh environment (build/bench_wheel)
and runs its decoders in a child process there.

Checks first that the system loop, the bundled loop and the wheel's
open_file return the same floats on the whole corpus (bench/make_corpus.py),
and measures how far the variants' floats are from the default build's
(max |difference|, SNR). Then times every decoder in rounds: one run of each
per round, back to back in an order that rotates, each divided by the
system loop's time of the same round; medians over the rounds. Writes the
tables to --out (default bench/wheel_results.md; none with --quick).
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# name: extra compiler flags for libopus, after the wheel's own (-O3):
# "-O2" is autoconf's default level. GCC contracts a*b+c into one FMA
# where the target has it (v3), which rounds differently; the last variant
# forbids that.
VARIANTS = {"-O2": "-O2", "x86-64-v2": "-march=x86-64-v2", "x86-64-v3": "-march=x86-64-v3",
            "x86-64-v3 no FMA contraction": "-march=x86-64-v3 -ffp-contract=off"}

# The child that runs in the wheel's environment: one JSON request a line,
# {"tool": ..., "paths": [...]} -> {"wall": s, "cpu": s} or {"sha256": [...]}.
CHILD = r"""
import hashlib, json, sys, time
import _tavro_native
try:
    import tavro
except ImportError:
    tavro = None
tools = {"open_file": lambda p: _tavro_native.open_file(p).samples}
if tavro is not None:
    tools["read"] = lambda p: tavro.read(p)
print(json.dumps({"tools": sorted(tools)}), flush=True)
for line in sys.stdin:
    req = json.loads(line)
    fn = tools[req["tool"]]
    if req.get("hash"):
        out = []
        for p in req["paths"]:
            r = fn(p)
            a = getattr(r, "samples", r)
            out.append(hashlib.sha256(memoryview(a).cast("B")).hexdigest())
        print(json.dumps({"sha256": out}), flush=True)
        continue
    wall = cpu = 0.0
    for p in req["paths"]:
        c0 = time.thread_time(); t0 = time.perf_counter()
        r = fn(p)
        t1 = time.perf_counter(); c1 = time.thread_time()
        del r
        wall += t1 - t0; cpu += c1 - c0
    print(json.dumps({"wall": wall, "cpu": cpu}), flush=True)
"""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def prefix_of(cflags=None):
    return run([sys.executable, os.path.join(ROOT, "tools", "dev.py"), "libs"] +
               (["--opus-cflags", cflags] if cflags else [])).strip().splitlines()[-1]


def build_limit(out, prefix=None):
    env = dict(os.environ)
    args = ["pkg-config", "--cflags", "--libs", "opusfile"]
    if prefix:
        env.update(PKG_CONFIG_LIBDIR=os.path.join(prefix, "lib", "pkgconfig"), PKG_CONFIG_PATH="")
        args.insert(1, "--static")
    flags = run(args, env=env).split()
    run(["cc", "-O2", "-o", out, os.path.join(HERE, "limit.c"), *flags, "-lpthread"])
    return out


def limit_time(exe, paths):
    rows = [line.split() for line in run([exe, *paths]).splitlines()]
    return sum(float(r[1]) for r in rows), sum(float(r[2]) for r in rows)


def limit_dump(exe, paths, directory):
    os.makedirs(directory, exist_ok=True)
    run([exe, "--dump", directory, *paths])
    return [os.path.join(directory, f"{i}.f32") for i in range(len(paths))]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 22), b""):
            h.update(chunk)
    return h.hexdigest()


class Wheel:
    """The decoders of the installed wheel, in a child process of its environment."""

    def __init__(self, python):
        self.proc = subprocess.Popen([python, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, cwd=tempfile.gettempdir())
        self.tools = json.loads(self.proc.stdout.readline())["tools"]

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the wheel's child process died")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def wheel_env(work):
    tag = "cp%d%d" % sys.version_info[:2]
    wheels = sorted(glob.glob(os.path.join(ROOT, "dist", f"tavro-*-{tag}-*manylinux*.whl")))
    if not wheels:
        sys.exit("no wheel in dist/: run tools/dev.py wheels first")
    venv = os.path.join(work, "venv")
    if not os.path.exists(venv):
        run([sys.executable, "-m", "venv", venv])
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", wheels[-1]])
    run([python, "-m", "pip", "install", "-q", "numpy"])
    return python, os.path.basename(wheels[-1])


def difference(ref_files, files):
    """max |difference| and SNR (dB) of files against ref_files, all samples pooled."""
    peak = 0.0
    signal = noise = 0.0
    block = 1 << 22
    for r, f in zip(ref_files, files):
        ra = np.memmap(r, dtype=np.float32, mode="r") if os.path.getsize(r) else np.zeros(0, np.float32)
        fa = np.memmap(f, dtype=np.float32, mode="r") if os.path.getsize(f) else np.zeros(0, np.float32)
        if ra.shape != fa.shape:
            return None
        for i in range(0, ra.size, block):
            a = ra[i:i + block].astype(np.float64)
            d = fa[i:i + block].astype(np.float64) - a
            peak = max(peak, float(np.max(np.abs(d))))
            signal += float(a @ a)
            noise += float(d @ d)
    snr = float("inf") if noise == 0 else 10 * np.log10(signal / noise)
    return peak, snr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="the quick corpus, 2 rounds")
    ap.add_argument("--corpus", help="corpus directory (made if missing); default bench/corpus[-quick]")
    ap.add_argument("--rounds", type=int, default=None, help="rounds per workload (default 7, quick 2)")
    ap.add_argument("--out", default=None, help="results file; default bench/wheel_results.md (quick: none)")
    a = ap.parse_args()
    rounds = a.rounds or (2 if a.quick else 7)
    corpus_dir = os.path.abspath(a.corpus or os.path.join(HERE, "corpus-quick" if a.quick else "corpus"))
    out_path = a.out if a.out is not None else (None if a.quick else os.path.join(HERE, "wheel_results.md"))
    started = time.monotonic()
    load0 = os.getloadavg()

    if not os.path.exists(os.path.join(corpus_dir, "corpus.json")):
        print(f"making corpus in {corpus_dir}", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), corpus_dir, "--jobs", "4"] +
                       (["--quick"] if a.quick else []), check=True)
    with open(os.path.join(corpus_dir, "corpus.json")) as f:
        corpus = json.load(f)
    workloads = {"music": [os.path.join(corpus_dir, corpus["music"]["path"])],
                 "speech": [os.path.join(corpus_dir, corpus["speech"]["path"])],
                 "clips": [os.path.join(corpus_dir, p) for p in corpus["clips"]["paths"]]}

    work = os.path.join(ROOT, "build", "bench_wheel")
    os.makedirs(work, exist_ok=True)
    print("building the libraries and the loops", flush=True)
    limits = {"system": build_limit(os.path.join(work, "limit-system")),
              "bundled": build_limit(os.path.join(work, "limit-bundled"), prefix_of())}
    for v, cflags in VARIANTS.items():
        limits[v] = build_limit(os.path.join(work, "limit-" + v.replace(" ", "-")), prefix_of(cflags))
    python, wheel_name = wheel_env(work)
    wheel = Wheel(python)

    print("comparing outputs", flush=True)
    all_paths = [p for ps in workloads.values() for p in ps]
    same = {}
    diffs = {}
    with tempfile.TemporaryDirectory(prefix="bench-wheel-", dir=work) as dumps:
        files = {name: limit_dump(exe, all_paths, os.path.join(dumps, name)) for name, exe in limits.items()}
        hashes = {name: [sha256_file(f) for f in fs] for name, fs in files.items()}
        same["bundled loop = system loop"] = hashes["bundled"] == hashes["system"]
        for tool in wheel.tools:
            same[f"wheel {tool} = system loop"] = wheel.ask(tool=tool, paths=all_paths, hash=True)["sha256"] == \
                hashes["system"]
        start = 0
        for workload, paths in workloads.items():
            span = slice(start, start + len(paths))
            start += len(paths)
            for v in VARIANTS:
                diffs[(workload, v)] = difference(files["bundled"][span], files[v][span])
    for k, v in same.items():
        print(f"  {k}: {'yes' if v else 'NO'}", flush=True)

    tools = ["system", "bundled", *[f"wheel {t}" for t in wheel.tools], *VARIANTS]
    results = {w: {t: {"wall": [], "cpu": []} for t in tools} for w in workloads}
    for workload, paths in workloads.items():
        for r in range(rounds):
            order = tools[r % len(tools):] + tools[:r % len(tools)]
            times = {}
            for t in order:
                if t.startswith("wheel "):
                    res = wheel.ask(tool=t.split(" ", 1)[1], paths=paths)
                    times[t] = (res["wall"], res["cpu"])
                else:
                    times[t] = limit_time(limits[t], paths)
            for t in tools:
                results[workload][t]["wall"].append(times[t][0])
                results[workload][t]["cpu"].append(times[t][1])
            line = ", ".join(f"{t} {times[t][0] / times['system'][0]:.3f}" for t in tools[1:])
            print(f"  [{workload} {r + 1}/{rounds}] system {times['system'][0]:.3f} s; {line}", flush=True)
    wheel.close()

    lines = report(a, corpus, workloads, results, tools, same, diffs, wheel_name, rounds, started, load0)
    print("\n".join(lines))
    if out_path:
        with open(out_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"wrote {out_path}")


def ratios(results, workload, tool, base, key="wall"):
    return [x / y for x, y in zip(results[workload][tool][key], results[workload][base][key])]


def report(a, corpus, workloads, results, tools, same, diffs, wheel_name, rounds, started, load0):
    minutes = (time.monotonic() - started) / 60
    lines = ["# The wheel and its bundled libopus", "",
             f"Made by `python bench/wheel.py{' --quick' if a.quick else ''}` on "
             f"{datetime.datetime.now():%Y-%m-%d %H:%M}, {minutes:.1f} min; {os.cpu_count()} cores "
             f"({platform.machine()}), load average at start {load0[0]:.1f}. Wheel: `{wheel_name}`.", "",
             "Decoders: **system loop** = bench/limit.c on the system's opusfile 0.12 and libopus 1.3.1 "
             "(Debian 12, shared); **bundled loop** = the same loop linked statically against what tools/dev.py "
             "libs builds (libopus 1.5.2 from Debian 13's source package with runtime CPU detection, custom modes, "
             "float approximations and deep-learning options off, `-O3`, no `-march`); **wheel open_file** = "
             "`_tavro_native.open_file(path).samples` from the wheel in a fresh environment"
             + (", **wheel read** = `tavro.read(path)`" if "wheel read" in tools else "")
             + "; the variants = the bundled loop with libopus compiled with extra flags (runtime dispatch "
             "still on; not used by the wheel, which must run on any x86-64): "
             + ", ".join(f"**{v}** `{f}`" for v, f in VARIANTS.items()) + ".", "",
             f"Corpus (bench/make_corpus.py{' --quick' if corpus.get('quick') else ''}): music "
             f"{corpus['music']['minutes']} min stereo 128 kbit/s; speech {corpus['speech']['minutes']} min mono "
             f"16 kHz input 24 kbit/s; clips {len(workloads['clips'])} × {corpus['clips']['seconds']} s mono "
             "32 kbit/s.", "",
             "## Same floats", ""]
    for k, v in same.items():
        lines.append(f"- {k}, bit for bit on every file: **{'yes' if v else 'NO'}**")
    lines += ["", "## Time against the system loop", "",
              f"Rounds: {rounds} per workload; in each round every decoder runs once, back to back, in an order "
              "that rotates from round to round; ratio = decoder time / system loop time of the same round, median "
              "over rounds (range in brackets). CPU = the decoding thread's CPU time, the same way.", "",
              "| workload | decoder | time / system loop | range | CPU / system loop | time / bundled loop |",
              "| --- | --- | --- | --- | --- | --- |"]
    for w in workloads:
        base = statistics.median(results[w]["system"]["wall"])
        lines.append(f"| {w} | system loop | 1 ({base:.3f} s) | | 1 | |")
        for t in tools[1:]:
            r = ratios(results, w, t, "system")
            c = ratios(results, w, t, "system", "cpu")
            b = ratios(results, w, t, "bundled")
            label = t if t.startswith("wheel") or t in VARIANTS else "bundled loop"
            lines.append(f"| {w} | {label} | {statistics.median(r):.3f} | {min(r):.2f}–{max(r):.2f} | "
                         f"{statistics.median(c):.3f} | {statistics.median(b):.3f} |")
    lines += ["", "## Output of the variants against the default build", "",
              "All samples of the workload pooled; SNR = 10 log10(Σ default² / Σ (variant − default)²).", "",
              "| workload | variant | max \\|difference\\| | SNR dB |", "| --- | --- | --- | --- |"]
    for (w, v), d in diffs.items():
        if d is None:
            lines.append(f"| {w} | {v} | length differs | |")
        elif d[0] == 0:
            lines.append(f"| {w} | {v} | 0 (identical) | ∞ |")
        else:
            lines.append(f"| {w} | {v} | {d[0]:.3g} | {d[1]:.1f} |")
    return lines


if __name__ == "__main__":
    main()
