"""Threads get the serial results; memory and references stay flat over 2000 calls."""

import gc
import io
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tavro
from tavro_testsupport.values import SANITIZED

JOBS = [
    ("stereo_96000.opus", dict()),
    ("six_channel.opus", dict(num_channels=2, dtype="int16")),
    ("celt_chord_20s.opus", dict(start=7.25, stop=9.0, exact=True)),
    ("silk_tone_20s.opus", dict(start=3.0, channels_first=False)),
    ("chained_mixed.opus", dict(num_channels=1)),
    ("tagged.opus", dict(gain="track")),
]


def _bytes(streams, name):
    with open(streams.path(name), "rb") as f:
        return f.read()


def _run(streams, job):
    i, (name, kw) = job
    source = [streams.path(name), _bytes(streams, name), io.BytesIO(_bytes(streams, name))][i % 3]
    return tavro.read(source, **kw)[0]


def test_pool_gives_the_serial_results(streams):
    jobs = list(enumerate(JOBS * 6))
    serial = [_run(streams, j) for j in jobs]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda j: _run(streams, j), jobs))
    assert all(np.array_equal(a, b) for a, b in zip(serial, parallel))


def test_lock_is_released_while_decoding(long_stream):
    done = threading.Event()
    ticks = 0

    def decode():
        try:
            tavro.read(long_stream)
        finally:
            done.set()

    worker = threading.Thread(target=decode)
    worker.start()
    while not done.is_set():
        ticks += 1
    worker.join()
    # Held through the decode, the lock would let this loop run a handful of
    # times (the switch interval is 5 ms); released, it spins freely.
    assert ticks > 10000


def _rss_kb():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource
    return pages * resource.getpagesize() // 1024


@pytest.mark.skipif(SANITIZED, reason="resident memory means nothing under AddressSanitizer")
def test_memory_and_references_flat_over_2000_calls(streams):
    data = _bytes(streams, "mono_48000.opus")
    path = streams.path("mono_48000.opus")

    def calls():
        tavro.read(data, start=0.1, stop=0.2)
        tavro.info(data)
        with tavro.OpusFile(io.BytesIO(data)) as f:
            f.read(100)
        try:
            tavro.read(b"not opus")
        except tavro.FormatError:
            pass
        try:
            tavro.read(io.BytesIO(data[:3000]))
        except tavro.Error:
            pass
        tavro.read(path, dtype="int16")

    for _ in range(200):
        calls()
    gc.collect()
    refs, objects, rss = sys.getrefcount(data), len(gc.get_objects()), _rss_kb()
    for _ in range(2000):
        calls()
    gc.collect()
    assert sys.getrefcount(data) == refs
    assert len(gc.get_objects()) - objects < 50
    assert _rss_kb() - rss < 4096
