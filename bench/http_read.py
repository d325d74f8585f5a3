#!/usr/bin/env python3
"""tavro.read(url) over libcurl against the package before it (opusurl), on
loopback, and the bytes a crop costs.

    python bench/http_read.py [--corpus DIR] [--quick] [--pairs N] [--baseline DIR]

The files are the 20-minute music and speech files of the corpus
(bench/make_corpus.py), served by the test support's nginx. The baseline is
the package at the last revision whose URLs went through opusurl, built once
into build/bench/http-baseline-<rev> (or the package in --baseline DIR). Each
variant runs in a worker process of its own that decodes on request; a
measurement is a pair (baseline, current) back to back on the same URL, the
order swapped every pair, and the ratio current / baseline of each pair is
what counts. Both must give the same samples bit for bit. Then one crop of
4 s in the middle of each file is read by each variant through an nginx that
logs, and the body bytes it served are summed.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import textwrap

import common
from common import HERE, ROOT, log, med, fmt_range

WORKER = textwrap.dedent("""
    import hashlib, json, sys, time
    import tavro
    for line in sys.stdin:
        job = json.loads(line)
        t0 = time.perf_counter()
        data, _ = tavro.read(job["url"], **job.get("options", {}))
        wall = time.perf_counter() - t0
        digest = hashlib.sha256(data.tobytes()).hexdigest()
        print(json.dumps({"wall": wall, "sha256": digest, "shape": list(data.shape)}), flush=True)
""")


def baseline_revision():
    """The parent of the commit that took the package's URLs off opusurl."""
    last = subprocess.run(["git", "rev-list", "-n", "1", "HEAD", "--", "native/core/tavro/url_source.hpp"],
                          cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()
    if not last:
        raise SystemExit("http: no revision with native/core/tavro/url_source.hpp; give --baseline")
    return subprocess.run(["git", "rev-parse", "--short", f"{last}^"], cwd=ROOT, check=True, capture_output=True,
                          text=True).stdout.strip()


def build_baseline():
    rev = baseline_revision()
    target = os.path.join(ROOT, "build", "bench", f"http-baseline-{rev}")
    if os.path.exists(os.path.join(target, "tavro", "__init__.py")):
        return target, rev
    src = target + "-src"
    os.makedirs(src, exist_ok=True)
    archive = subprocess.run(["git", "archive", rev], cwd=ROOT, check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    log(f"building the baseline package at {rev} into {target}")
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                    "--target", target, "-C", f"build-dir={src}/build", src], check=True,
                   env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")))
    return target, rev


class Worker:
    """A child interpreter that decodes URLs on request, with the package
    found first in path (None: the installed one)."""

    def __init__(self, path):
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env, cwd="/")

    def read(self, url, **options):
        self.proc.stdin.write(json.dumps({"url": url, "options": options}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker ended (status {self.proc.wait()})")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def race(workers, url, pairs):
    """Ratios current / baseline over alternating pairs, and the walls."""
    ratios, walls = [], {"baseline": [], "current": []}
    digests = set()
    for name in workers:
        digests.add(workers[name].read(url)["sha256"])  # warm: the page cache, the worker
    for i in range(pairs):
        order = ["baseline", "current"] if i % 2 == 0 else ["current", "baseline"]
        got = {name: workers[name].read(url) for name in order}
        for name in order:
            walls[name].append(got[name]["wall"])
            digests.add(got[name]["sha256"])
        ratios.append(got["current"]["wall"] / got["baseline"]["wall"])
        log(f"  {os.path.basename(url)} pair {i + 1}/{pairs}: baseline {got['baseline']['wall']:.3f} s, "
            f"current {got['current']['wall']:.3f} s, ratio {ratios[-1]:.3f}")
    if len(digests) != 1:
        raise SystemExit(f"http: the variants differ on {url}")
    return ratios, walls


def served(access_log, marker):
    """Body bytes of the requests whose line holds marker (combined format)."""
    total = requests = 0
    with open(access_log, errors="replace") as f:
        for line in f:
            if marker in line:
                m = re.search(r'" (\d{3}) (\d+) ', line)
                total += int(m.group(2))
                requests += 1
    return total, requests


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--pairs", type=int, default=10)
    ap.add_argument("--baseline", default=None, help="a directory holding the baseline tavro package")
    ap.add_argument("--out", default=os.path.join(HERE, "results-http.md"))
    a = ap.parse_args()
    corpus = common.corpus(a.corpus or common.default_corpus_dir(a.quick), a.quick)
    if a.baseline:
        base, rev = a.baseline, "given"
    else:
        base, rev = build_baseline()
    files = {"music": corpus.music, "speech": corpus.speech}
    rows, crops = {}, {}
    load = common.Load()
    with common.workdir() as work:
        workers = {"baseline": Worker(base), "current": Worker(None)}
        try:
            with common.nginx(corpus.dir, work) as root_url:
                for workload, path in files.items():
                    log(f"{workload}: {corpus.relative(path)}")
                    rows[workload] = race(workers, root_url + corpus.relative(path), a.pairs)
            proc, state = common.servers.start_nginx(corpus.dir, os.path.join(work, "logged"))
            try:
                for workload, path in files.items():
                    seconds = corpus.audio_seconds[workload]
                    for name, worker in workers.items():
                        marker = f"crop-{name}-{workload}-{os.getpid()}"
                        url = state.http(corpus.relative(path)) + f"?{marker}"
                        worker.read(url, start=seconds / 2, stop=seconds / 2 + 4)
                        crops[(workload, name)] = served(state.access_log, marker) + (os.path.getsize(path),)
            finally:
                common.servers.stop(proc)
        finally:
            for w in workers.values():
                w.close()
    report = render(rows, crops, rev, a.pairs, load.finish())
    print(report)
    with open(a.out, "w") as f:
        f.write(report)
    log(f"wrote {a.out}")


def render(rows, crops, rev, pairs, load):
    lines = [
        "# URLs over libcurl against opusurl",
        "",
        f"`python bench/http_read.py` (pairs: {pairs}); baseline: the package at `{rev}` (opusurl). "
        f"{common.machine_line(load)}",
        "",
        "`tavro.read(url)` of a whole 20-minute file from nginx on loopback, alternating pairs; "
        "the ratio is current / baseline, per pair. Target: ≤ 1.03.",
        "",
        "| file | ratio (median) | range | baseline s | current s | met |",
        "| --- | --- | --- | --- | --- | --- |",
    ]
    for workload, (ratios, walls) in rows.items():
        r = med(ratios)
        lines.append(f"| {workload} | {r:.3f} | {fmt_range(ratios)} | {med(walls['baseline']):.3f} | "
                     f"{med(walls['current']):.3f} | {'yes' if r <= 1.03 else 'no'} |")
    lines += ["", "A crop of 4 s at the middle of each file: body bytes nginx served, and requests.", "",
              "| file | variant | bytes served | requests | of the file |", "| --- | --- | --- | --- | --- |"]
    for (workload, name), (total, requests, size) in crops.items():
        lines.append(f"| {workload} | {name} | {total} | {requests} | {100 * total / size:.2f} % |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
