"""On a free-threaded interpreter the wheel leaves the interpreter lock off:
importing it does not turn the lock back on, and decoders on many threads
call their file-like sources at the same time."""
import io
import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pytest

import tavro

pytestmark = pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                                reason="needs a free-threaded interpreter")

THREADS = 8


def test_imports_leave_the_lock_off():
    # A fresh interpreter: an extension without the declaration would turn
    # the lock on at its import and say so in a RuntimeWarning on stderr.
    code = "import sys, tavro, tavro._core, _tavro_native; print(sys._is_gil_enabled())"
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


class MeetingReader(io.RawIOBase):
    """A file-like source whose first read waits until every thread's
    decoder is inside its own first read: it gets there only if the binding
    lets callbacks on different threads run at once."""

    def __init__(self, blob, barrier):
        self._data = io.BytesIO(blob)
        self._barrier = barrier
        self._met = False

    def readable(self):
        return True

    def read(self, n=-1):
        if not self._met:
            self._met = True
            self._barrier.wait()
        return self._data.read(n)


def test_file_like_sources_are_read_on_many_threads_at_once(demo):
    with open(demo, "rb") as f:
        blob = f.read()
    expected, rate = tavro.read(blob)
    barrier = threading.Barrier(THREADS, timeout=60)
    results = [None] * THREADS
    errors = []

    def work(i):
        try:
            results[i] = tavro.read(MeetingReader(blob, barrier))
        except BaseException as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for samples, got_rate in results:
        assert got_rate == rate
        np.testing.assert_array_equal(samples, expected)
    assert sys._is_gil_enabled() is False


def test_one_decoder_shared_by_threads_refuses_instead_of_crashing(demo):
    # Without the lock nothing serialises calls on one OpusFile: the second
    # thread in must be turned away, never share the decoder. Every reader
    # keeps reading until all have started, so the calls overlap.
    barrier = threading.Barrier(THREADS, timeout=60)
    outcomes = []
    with tavro.OpusFile(demo) as audio:
        def work():
            barrier.wait()
            for _ in range(50):
                try:
                    audio.seek(0)
                    audio.read(2400)
                    outcomes.append("read")
                except RuntimeError as e:
                    outcomes.append(str(e))

        threads = [threading.Thread(target=work) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert set(outcomes) <= {"read", "OpusFile is in use by another thread; use one object per thread"}
    assert "read" in outcomes


def test_packet_decoders_and_encoders_run_on_many_threads_at_once():
    """One Encoder and one Decoder per thread, without the lock: each
    thread's packets and frames are what one thread alone gives."""
    t = np.arange(48000) / 48000
    x = (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)

    def work():
        enc = tavro.Encoder(48000, 1, bitrate=32000)
        packets = enc.encode(x) + enc.flush()
        dec = tavro.Decoder(48000, 1)
        return packets, np.concatenate([dec.decode(p) for p in packets], axis=1)

    expected = work()
    barrier = threading.Barrier(THREADS, timeout=60)
    results = [None] * THREADS

    def run(i):
        barrier.wait()
        results[i] = work()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for packets, frames in results:
        assert packets == expected[0]
        assert frames.tobytes() == expected[1].tobytes()
