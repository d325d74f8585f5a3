"""OpusFile: positions, reads into new and given arrays, blocks, closing, the one-thread rule."""

import threading
import tracemalloc

import numpy as np
import pytest

import tavro

NAME = "stereo_96000.opus"
CLOSED = "I/O operation on closed file."


@pytest.fixture(scope="module")
def whole(streams):
    return tavro.read(streams.path(NAME))[0]


def test_properties(streams):
    with tavro.OpusFile(streams.path(NAME), num_channels=1, dtype="int16", channels_first=False) as f:
        assert (f.frames, f.sample_rate, f.num_channels, f.dtype, f.channels_first) == (
            96000, 48000, 1, np.dtype(np.int16), False)
        assert f.info == tavro.info(streams.path(NAME))
        assert f.read(10).shape == (10, 1)


def test_reads_in_parts_give_the_whole(streams, whole):
    with tavro.OpusFile(streams.path(NAME)) as f:
        parts = []
        for n in (1, 999, 5760, 40000, 0, 100000):
            parts.append(f.read(n))
            assert f.tell() == sum(p.shape[1] for p in parts)
        assert f.read().shape == (2, 0) and f.read(5).shape == (2, 0)
    assert [p.shape[1] for p in parts] == [1, 999, 5760, 40000, 0, 96000 - 46760]
    assert all(p.flags.c_contiguous for p in parts)
    assert np.array_equal(np.hstack(parts), whole)


@pytest.mark.parametrize("frame", [0, 1, 311, 48000, 95999])
def test_seek_is_sample_exact(streams, whole, frame):
    with tavro.OpusFile(streams.path(NAME)) as f:
        f.read(20000)
        assert f.seek(frame) == frame and f.tell() == frame
        got = f.read(1000)
        assert f.tell() == frame + got.shape[1]
    ref = whole[:, frame:frame + 1000]
    assert got.shape == ref.shape and np.max(np.abs(got - ref)) < 1e-2


def test_seek_to_the_end_reads_nothing_and_past_it_is_refused(streams):
    with tavro.OpusFile(streams.path(NAME)) as f:
        f.seek(96000)
        assert f.read().shape == (2, 0) and f.tell() == 96000
        with pytest.raises(ValueError) as e:
            f.seek(10 ** 9)
        assert str(e.value) == "frame 1000000000 is past the end of the stream (96000 frames)"
        assert f.tell() == 96000
        with pytest.raises(ValueError) as e:
            f.seek(-1)
        assert str(e.value) == "frame must be >= 0, got -1"


@pytest.mark.parametrize("channels_first", [True, False])
@pytest.mark.parametrize("dtype", ["float32", "int16"])
def test_read_into_out(streams, channels_first, dtype):
    expected = tavro.read(streams.path(NAME), channels_first=channels_first, dtype=dtype)[0]
    if not channels_first:
        expected = expected.T
    out = np.full((2, 70000) if channels_first else (70000, 2), 7, dtype=dtype)
    with tavro.OpusFile(streams.path(NAME), channels_first=channels_first, dtype=dtype) as f:
        got = []
        for _ in range(3):
            view = f.read(out=out)
            assert view.size == 0 or np.shares_memory(view, out)
            got.append((view if channels_first else view.T).copy())
    assert [g.shape[1] for g in got] == [70000, 26000, 0]
    assert np.array_equal(np.hstack(got), expected)


def test_read_into_out_with_a_count(streams, whole):
    out = np.zeros((2, 100), dtype=np.float32)
    with tavro.OpusFile(streams.path(NAME)) as f:
        got = f.read(30, out=out)
        assert got.shape == (2, 30) and np.array_equal(got, whole[:, :30])
        assert not out[:, 30:].any()
        with pytest.raises(ValueError) as e:
            f.read(101, out=out)
        assert str(e.value) == "out holds 100 frames, fewer than the 101 asked for"


@pytest.mark.parametrize("out, message", [
    (np.zeros((2, 10), np.int16), "out must have dtype float32, not int16"),
    (np.zeros((10, 2), np.float32), "out must have shape (num_channels, n) with num_channels=2, not (10, 2)"),
    (np.zeros((2, 10, 1), np.float32), "out must have shape (num_channels, n) with num_channels=2, not (2, 10, 1)"),
    (np.zeros((2, 20), np.float32)[:, ::2], "out must be C-contiguous and writeable"),
    ("not an array", "out must be a numpy.ndarray, not str"),
])
def test_bad_out(streams, out, message):
    with tavro.OpusFile(streams.path(NAME)) as f:
        with pytest.raises((ValueError, TypeError)) as e:
            f.read(out=out)
        assert str(e.value) == message
        assert f.tell() == 0


def test_read_only_out_is_refused(streams):
    out = np.zeros((2, 10), np.float32)
    out.flags.writeable = False
    with tavro.OpusFile(streams.path(NAME)) as f:
        with pytest.raises(ValueError) as e:
            f.read(out=out)
    assert str(e.value) == "out must be C-contiguous and writeable"


@pytest.mark.parametrize("blocksize, overlap", [(10000, 0), (10000, 2500), (96000, 1), (7, 6), (200000, 100)])
@pytest.mark.parametrize("channels_first", [True, False])
def test_blocks_overlap_and_cover_the_stream(streams, blocksize, overlap, channels_first):
    expected = tavro.read(streams.path(NAME), channels_first=channels_first)[0]
    if not channels_first:
        expected = expected.T
    with tavro.OpusFile(streams.path(NAME), channels_first=channels_first) as f:
        blocks = [b if channels_first else b.T for b in f.blocks(blocksize, overlap)]
    step = blocksize - overlap
    assert all(b.shape[1] == blocksize for b in blocks[:-1]) and 0 < blocks[-1].shape[1] <= blocksize
    for i, b in enumerate(blocks):
        assert np.array_equal(b, expected[:, i * step:i * step + blocksize])
    assert (len(blocks) - 1) * step + blocks[-1].shape[1] == 96000


def test_blocks_start_at_the_position(streams, whole):
    with tavro.OpusFile(streams.path(NAME)) as f:
        f.read(90000)
        blocks = list(f.blocks(4000))
    assert [b.shape[1] for b in blocks] == [4000, 2000]
    assert np.array_equal(np.hstack(blocks), whole[:, 90000:])


@pytest.mark.parametrize("args, message", [
    ((0,), "blocksize must be > 0, got 0"),
    ((10, 10), "overlap must be >= 0 and < blocksize, got 10"),
    ((10, -1), "overlap must be >= 0 and < blocksize, got -1"),
])
def test_bad_blocks(streams, args, message):
    with tavro.OpusFile(streams.path(NAME)) as f:
        with pytest.raises(ValueError) as e:
            f.blocks(*args)
    assert str(e.value) == message


def test_blocks_of_a_long_stream_hold_one_block(long_stream):
    blocksize = 48000
    tracemalloc.start()
    try:
        with tavro.OpusFile(long_stream) as f:
            total = 0
            for block in f.blocks(blocksize, overlap=4800):
                total += block.shape[1] - 4800
            _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert total > 599 * 48000
    # the block yielded, the one being filled, the kept overlap: a few
    # blocks' worth, against 115 MB for the whole stream
    assert peak < 5 * blocksize * 4


def test_close_semantics(streams):
    f = tavro.OpusFile(streams.path(NAME))
    f.close()
    f.close()
    assert f.closed
    for call in (lambda: f.read(), lambda: f.seek(0), f.tell, lambda: f.info, lambda: f.frames,
                 lambda: f.blocks(10), lambda: f.__enter__()):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == CLOSED
    with tavro.OpusFile(streams.path(NAME)) as g:
        pass
    assert g.closed


def test_blocks_stop_at_close(streams):
    f = tavro.OpusFile(streams.path(NAME))
    it = f.blocks(1000)
    next(it)
    f.close()
    with pytest.raises(ValueError) as e:
        next(it)
    assert str(e.value) == CLOSED


class Gate:
    """A file-like object whose reads wait for `release` once `armed` is set."""

    def __init__(self, data):
        import io
        self._f = io.BytesIO(data)
        self.armed = threading.Event()
        self.entered = threading.Event()
        self.release = threading.Event()

    def seekable(self):
        return True

    def seek(self, *a):
        return self._f.seek(*a)

    def tell(self):
        return self._f.tell()

    def read(self, n):
        if self.armed.is_set():
            self.entered.set()
            assert self.release.wait(30)
        return self._f.read(n)


BUSY = "OpusFile is in use by another thread; use one object per thread"


def test_second_thread_gets_runtime_error_while_a_call_runs(streams, whole):
    with open(streams.path(NAME), "rb") as fh:
        gate = Gate(fh.read())
    f = tavro.OpusFile(gate)
    gate.armed.set()
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("data", f.read()))
    worker.start()
    try:
        assert gate.entered.wait(30)
        for call in (lambda: f.read(10), lambda: f.seek(0), f.tell, f.close, lambda: f.read(out=np.zeros((2, 5),
                                                                                                  np.float32))):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == BUSY
    finally:
        gate.release.set()
        worker.join(30)
    assert np.array_equal(result["data"], whole)
    f.close()
