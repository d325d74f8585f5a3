#!/usr/bin/env python3
"""How decoding from Python file-like sources scales over threads.

    python bench/free_threading.py [--threads 8] [--rounds 5] [--jobs 4]

Run it with the interpreter of an installed wheel: a free-threaded one
(3.13t), where nothing serialises the Python in the callbacks, and one with
the interpreter lock for comparison, where the decoding runs in parallel but
each callback's Python waits for the lock. tools/wheel_check.sh leaves a
venv of each interpreter in build/wheel_check/venv-TAG.

Each job decodes examples/demo.opus from a file-like object whose read() does
a little Python per call (a checksum over the bytes it hands out, as a reader
that decrypts, verifies or counts would). A round times the same number of
jobs per thread once on one thread and once on N threads, in an order that
alternates between rounds; the figure is the throughput ratio (jobs per
second on N threads over jobs per second on one), the median over rounds.
"""
import argparse
import io
import os
import statistics
import sys
import sysconfig
import threading
import time

import tavro

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(os.path.dirname(HERE), "examples", "demo.opus")


class CheckedReader(io.RawIOBase):
    """Bytes handed out with a running checksum done in Python."""

    def __init__(self, blob, stride):
        self._data = io.BytesIO(blob)
        self._stride = stride
        self.checksum = 0

    def readable(self):
        return True

    def read(self, n=-1):
        chunk = self._data.read(n)
        c = self.checksum
        for b in chunk[::self._stride]:
            c = (c * 31 + b) & 0xFFFFFFFF
        self.checksum = c
        return chunk


def job(blob, stride):
    samples, _ = tavro.read(CheckedReader(blob, stride))
    return samples.shape


def run(threads, jobs_per_thread, blob, stride):
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for _ in range(jobs_per_thread):
            job(blob, stride)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=4, help="jobs per thread in a run")
    ap.add_argument("--stride", type=int, default=4, help="the checksum reads every STRIDE-th byte")
    args = ap.parse_args()
    with open(DEMO, "rb") as f:
        blob = f.read()
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    run(1, 1, blob, args.stride)  # warm up: imports, first allocations
    ratios = []
    one_times = []
    for r in range(args.rounds):
        order = (1, args.threads) if r % 2 == 0 else (args.threads, 1)
        times = {n: run(n, args.jobs, blob, args.stride) for n in order}
        one_times.append(times[1] / args.jobs)
        ratios.append((args.threads * args.jobs / times[args.threads]) / (args.jobs / times[1]))
    print(f"python {sys.version.split()[0]}{'t' if free else ''}, lock {'on' if gil else 'off'} "
          f"after import, cores usable {len(os.sched_getaffinity(0))}")
    print(f"checksum over every {args.stride}th byte; one job on one thread: {statistics.median(one_times) * 1000:.1f} ms")
    print(f"{args.threads} threads / 1 thread, throughput: median {statistics.median(ratios):.2f} x "
          f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)})")


if __name__ == "__main__":
    main()
