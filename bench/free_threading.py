#!/usr/bin/env python3
"""How decoding from Python file-like sources scales over threads.

    python bench/free_threading.py [--threads 8] [--rounds 7] [--seconds 0.5] [--stride 1]

Run it with the interpreter of an installed wheel: a free-threaded one
(3.13t), where nothing serialises the Python in the callbacks, and one with
the interpreter lock for comparison, where the decoding runs in parallel but
each callback's Python waits for the lock. tools/dev.py check-wheels leaves a
venv of each interpreter in build/wheel_check/venv-TAG.

Each job decodes examples/demo.opus from a file-like object whose read() does
a little Python per call (a checksum over the bytes it hands out, as a reader
that decrypts, verifies or counts would). Two controls of the same shape
split the job in its halves: "python only" reads the same object to its end
in the size tavro asks for (65536 bytes: read whole, an unseekable source
is taken into memory first) without decoding, the
Python part alone, which no change to tavro can make scale better; "decode
only" decodes the same bytes handed over as a bytes object, no Python
called back.

A round times the same number of jobs per thread once on one thread and once
on N threads, in an order that alternates between rounds; the figure is the
throughput ratio (jobs per second on N threads over jobs per second on one),
the median over rounds. Where it falls short of N the accounting beside it
says why, from the kernel's own counts for each worker thread
(/proc/thread-self/schedstat and status):

- cpu/job: CPU time per job on N threads over that on one; above 1 the
  threads slow each other down while they run (cache lines bouncing between
  cores: a shared reference count, a spinning lock).
- of the N threads' time: the share spent waiting for a core (the run queue:
  the machine's other load), the share off the CPU otherwise while at work
  (asleep on a lock, the kernel's mmap lock included, or the host's steal),
  and the share done early (a thread through its jobs, waiting for the last
  one); the rest is running.
- sleeps/job: voluntary context switches per job (the times a thread
  blocked) on N threads, less those on one.

Run it as a script. On 3.13t the constants of code that the builtin compile()
makes (runpy, exec, a module imported from source with no .pyc) stay mortal,
so the checksum's 0xFFFFFFFF is one object whose reference count every thread
writes to; the first line says which it is, and cpu/job shows the cost.

The machine is shared: the load average and the cores other processes kept
busy during the run (from /proc/stat, less this process's CPU time) are
printed with the figures.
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


def job_filelike(blob, stride):
    samples, _ = tavro.read(CheckedReader(blob, stride))
    return samples.shape


def job_python(blob, stride):
    reader = CheckedReader(blob, stride)
    while reader.read(65536):
        pass
    return reader.checksum


def job_decode(blob, stride):
    samples, _ = tavro.read(blob)
    return samples.shape


WORKLOADS = {"file-like": job_filelike, "python only": job_python, "decode only": job_decode}


def _thread_counts():
    """(ns on the CPU, ns waiting for one, voluntary context switches) of
    the calling thread so far; None where /proc does not tell."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            on_cpu, waiting = (int(x) for x in f.read().split()[:2])
        with open("/proc/thread-self/status") as f:
            sleeps = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
    except (OSError, StopIteration, ValueError):
        return None
    return on_cpu, waiting, sleeps


class Run:
    """One timed run: threads x jobs, what each worker thread spent."""

    def __init__(self, threads, jobs, job, blob, stride):
        barrier = threading.Barrier(threads + 1)
        counts = []

        def work():
            barrier.wait()
            start, t = _thread_counts(), time.perf_counter()
            for _ in range(jobs):
                job(blob, stride)
            end, spent = _thread_counts(), time.perf_counter() - t
            if start is not None and end is not None:
                counts.append([b - a for a, b in zip(start, end)] + [spent * 1e9])

        pool = [threading.Thread(target=work) for _ in range(threads)]
        for t in pool:
            t.start()
        barrier.wait()
        t0, c0 = time.perf_counter(), time.process_time()
        for t in pool:
            t.join()
        self.wall = time.perf_counter() - t0
        self.cpu = time.process_time() - c0
        self.threads, self.jobs = threads, threads * jobs
        self.counts = [sum(c[i] for c in counts) for i in range(4)] if len(counts) == threads else None

    def throughput(self):
        return self.jobs / self.wall

    def cpu_per_job(self):
        return self.cpu / self.jobs

    def shares(self):
        """(waiting for a core, off the CPU otherwise while at work, done
        and waiting for the last thread) of the threads' time."""
        if self.counts is None:
            return None
        total = self.threads * self.wall * 1e9
        on_cpu, waiting, _, working = self.counts
        return waiting / total, max(0.0, working - on_cpu - waiting) / total, max(0.0, total - working) / total

    def sleeps_per_job(self):
        return None if self.counts is None else self.counts[2] / self.jobs


def _constant_kind():
    mask = next(c for c in CheckedReader.read.__code__.co_consts if isinstance(c, int) and c > 256)
    immortal = sys._is_immortal(mask) if hasattr(sys, "_is_immortal") else sys.getrefcount(mask) >= 1 << 29
    return "immortal" if immortal else "mortal (one reference count all threads write)"


def _busy_cores():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields), fields[3] + fields[4]


def measure(name, job, args, blob):
    # The warm-up (imports, first allocations), which also counts the jobs
    # that fill half a run.
    done, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < args.seconds / 2:
        job(blob, args.stride)
        done += 1
    jobs = max(4, 2 * done)
    ratios, cpu, waiting, off, tail, sleeps, one = [], [], [], [], [], [], []
    for r in range(args.rounds):
        order = (1, args.threads) if r % 2 == 0 else (args.threads, 1)
        runs = {n: Run(n, jobs, job, blob, args.stride) for n in order}
        single, many = runs[1], runs[args.threads]
        one.append(single.wall / jobs)
        ratios.append(many.throughput() / single.throughput())
        cpu.append(many.cpu_per_job() / single.cpu_per_job())
        if many.shares() is not None:
            w, o, d = many.shares()
            waiting.append(w)
            off.append(o)
            tail.append(d)
            sleeps.append(many.sleeps_per_job() - single.sleeps_per_job())
    med = statistics.median
    line = (f"{name:12s} one job on one thread {med(one) * 1000:5.1f} ms, {jobs} a run; {args.threads} threads / 1: "
            f"median {med(ratios):.2f} x (rounds: {', '.join(f'{x:.2f}' for x in ratios)}); "
            f"cpu/job {med(cpu):.2f} x")
    if waiting:
        line += (f"; of the threads' time {med(waiting) * 100:.0f} % waiting for a core, "
                 f"{med(off) * 100:.0f} % off the CPU otherwise, {med(tail) * 100:.0f} % done early; "
                 f"sleeps/job {med(sleeps):+.1f}")
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=0.5,
                    help="a run on one thread lasts about this long (the jobs per thread are set from it)")
    ap.add_argument("--stride", type=int, default=1, help="the checksum reads every STRIDE-th byte")
    ap.add_argument("--workload", choices=sorted(WORKLOADS), action="append",
                    help="only these (default: all three)")
    args = ap.parse_args()
    with open(DEMO, "rb") as f:
        blob = f.read()
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(f"python {sys.version.split()[0]}{'t' if free else ''}, lock {'on' if gil else 'off'} "
          f"after import, cores usable {len(os.sched_getaffinity(0))}; "
          f"checksum over every {args.stride}th byte" + (f", its constant {_constant_kind()}" if free else ""),
          flush=True)
    load0, busy0, cpu0, t0 = os.getloadavg()[0], _busy_cores(), time.process_time(), time.monotonic()
    for name in args.workload or list(WORKLOADS):
        job = WORKLOADS[name]
        measure(name, job, args, blob)
    busy1 = _busy_cores()
    total, idle = busy1[0] - busy0[0], busy1[1] - busy0[1]
    ticks = os.sysconf("SC_CLK_TCK")
    elapsed = time.monotonic() - t0
    others = ((total - idle) / ticks - (time.process_time() - cpu0)) / elapsed if elapsed else 0.0
    print(f"machine: load average {load0:.1f} at start, {os.getloadavg()[0]:.1f} at the end; "
          f"other processes kept {max(0.0, others):.1f} of {os.cpu_count()} cores busy on average")


if __name__ == "__main__":
    main()
