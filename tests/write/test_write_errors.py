"""What the writer refuses, and what a failure leaves behind: the message of
every bad argument, nothing written before it is raised, nothing under the
final name after a failed write."""

import errno
import io
import os

import numpy as np
import pytest

import tavro
from tavro_testsupport.child import run_python

from conftest import tones

X = np.zeros((2, 960), np.float32)


@pytest.mark.parametrize("data,kwargs,error,message", [
    (X, dict(bitrate=499), ValueError, "bitrate must be None or from 500 to 1024000 bit/s for 2 channel(s), got 499"),
    (X[:1], dict(bitrate=512001), ValueError,
     "bitrate must be None or from 500 to 512000 bit/s for 1 channel(s), got 512001"),
    (X, dict(bitrate=2 ** 80), ValueError,
     "bitrate must be None or from 500 to 1024000 bit/s for 2 channel(s), got 9223372036854775807"),
    (X, dict(bitrate=32.0), TypeError, "bitrate must be None or an int, not float"),
    (X, dict(complexity=-1), ValueError, "complexity must be from 0 to 10, got -1"),
    (X, dict(complexity=True), TypeError, "complexity must be an int, not bool"),
    (X, dict(frame_duration=30), ValueError, "frame_duration must be 2.5, 5, 10, 20, 40 or 60 ms, got 30"),
    (X, dict(frame_duration="20"), TypeError, "frame_duration must be a number of ms, not str"),
    (X, dict(vbr="cbr"), ValueError, "vbr must be one of 'off', 'on', 'constrained', got 'cbr'"),
    (X, dict(application="music"), ValueError,
     "application must be one of 'audio', 'voip', 'lowdelay', got 'music'"),
    (X, dict(application=None), TypeError, "application must be a str, not NoneType"),
    (X, dict(serial=2 ** 32), ValueError, "serial must be None or from 0 to 4294967295, got 4294967296"),
    (X, dict(tags={"A=B": "x"}), ValueError,
     "tag key 'A=B' is not valid: a key is one or more ASCII characters from ' ' to '}', without '='"),
    (X, dict(tags={"": "x"}), ValueError,
     "tag key '' is not valid: a key is one or more ASCII characters from ' ' to '}', without '='"),
    (X, dict(tags={"TITLÉ": "x"}), ValueError,
     "tag key 'TITLÉ' is not valid: a key is one or more ASCII characters from ' ' to '}', without '='"),
    (X, dict(tags={"TITLE": "a\0b"}), ValueError, "tag 'TITLE' has a value with a NUL character"),
    (X, dict(tags={"TITLE": 3}), TypeError, "tag TITLE must be a str or a list of str, not int"),
    (X, dict(tags={"TITLE": [b"x"]}), TypeError,
     "tag TITLE must be a str or a list of str, not a list holding bytes"),
    (X, dict(tags=[("A", "b")]), TypeError,
     "tags must be None or a mapping of str to str or list of str, not list"),
    (X, dict(sample_rate=7999), ValueError, "sample_rate must be from 8000 to 384000 Hz, got 7999"),
    (X, dict(sample_rate=384001), ValueError, "sample_rate must be from 8000 to 384000 Hz, got 384001"),
    (X, dict(sample_rate=16000.0), TypeError, "sample_rate must be an int, not float"),
    (np.zeros((2, 3, 4), np.float32), {}, ValueError, "data must be 1-D (mono) or 2-D, got 3 dimensions"),
    (np.zeros(10, np.int32), {}, ValueError, "data must be float32, float64 or int16, got int32"),
    (np.zeros((0, 10), np.float32), {}, ValueError,
     "data must have 1 to 255 channels, got 0 (shape (0, 10); with channels_first=True the first axis is the "
     "channels)"),
    (np.zeros((4800, 2), np.float32), {}, ValueError,
     "data must have 1 to 255 channels, got 4800 (shape (4800, 2); with channels_first=True the first axis is "
     "the channels)"),
    (np.array([[0.0, np.nan, 0.0]], np.float32), {}, ValueError,
     "data has a sample that is NaN, infinite or beyond float32's range at frame 1, channel 0"),
    (np.array([[0.0, 0.0], [0.0, -np.inf]]), {}, ValueError,
     "data has a sample that is NaN, infinite or beyond float32's range at frame 1, channel 1"),
    (np.array([[1e39]]), {}, ValueError,
     "data has a sample that is NaN, infinite or beyond float32's range at frame 0, channel 0"),
])
def test_bad_arguments_raise_before_anything_is_written(tmp_path, data, kwargs, error, message):
    kwargs = dict(kwargs)
    rate = kwargs.pop("sample_rate", 48000)
    sink = io.BytesIO()
    path = tmp_path / "out.opus"
    path.write_bytes(b"old")
    for dest in (None, sink, path):
        with pytest.raises(error) as e:
            tavro.write(dest, data, rate, **kwargs)
        assert str(e.value) == message
    assert sink.getvalue() == b""
    assert path.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.opus"]


def test_bad_destinations_and_writer_arguments(tmp_path):
    with pytest.raises(TypeError) as e:
        tavro.write(3, X, 48000)
    assert str(e.value) == "dest must be None, a path or a binary file-like object, not int"
    with pytest.raises(TypeError) as e:
        tavro.OpusWriter(None, 48000, "2")
    assert str(e.value) == "num_channels must be an int, not str"
    with pytest.raises(ValueError) as e:
        tavro.OpusWriter(tmp_path / "w.opus", 48000, 256)
    assert str(e.value) == "data must have 1 to 255 channels, got 256"
    with pytest.raises(FileNotFoundError):
        tavro.write(tmp_path / "missing" / "x.opus", X, 48000)
    assert list(tmp_path.iterdir()) == []


def test_writer_refuses_a_block_and_goes_on():
    x = tones(48000, 2, 9600)
    with tavro.OpusWriter(None, 48000, 2, serial=1) as w:
        w.write(x[:, :4800])
        with pytest.raises(ValueError) as e:
            w.write(np.full((2, 10), np.nan, np.float32))
        assert str(e.value) == "data has a sample that is NaN, infinite or beyond float32's range at frame 0, channel 0"
        with pytest.raises(ValueError) as e:
            w.write(x[:1])
        assert str(e.value) == "block has 1 channels, the writer 2"
        w.write(x[:, 4800:])
    assert w.getvalue() == tavro.write(None, x, 48000, serial=1)
    with pytest.raises(ValueError) as e:
        w.write(x)
    assert str(e.value) == "I/O operation on closed file."
    w.close()  # idempotent


def test_getvalue_only_for_memory_once_closed(tmp_path):
    w = tavro.OpusWriter(None, 16000, 1)
    with pytest.raises(ValueError) as e:
        w.getvalue()
    assert str(e.value) == "the stream is complete only after close()"
    w.close()
    assert tavro.info(w.getvalue()).frames == 0
    with tavro.OpusWriter(tmp_path / "a.opus", 16000, 1) as f:
        pass
    with pytest.raises(ValueError) as e:
        f.getvalue()
    assert str(e.value) == "getvalue() is for a writer whose dest is None"


class Failing(io.RawIOBase):
    """Takes `good` writes, then raises OSError(ENOSPC)."""

    def __init__(self, good):
        self.good = good
        self.chunks = []

    def writable(self):
        return True

    def write(self, b):
        if len(self.chunks) >= self.good:
            raise OSError(errno.ENOSPC, "No space left on device")
        self.chunks.append(bytes(b))
        return len(b)


class Trickle:
    """A file-like that takes at most 7 bytes a call, or returns None."""

    def __init__(self, none):
        self.data = bytearray()
        self.none = none

    def write(self, b):
        if self.none:
            self.data += b
            return None
        self.data += b[:7]
        return min(7, len(b))


@pytest.mark.parametrize("none", [False, True])
def test_short_and_none_writes(none):
    x = tones(24000, 1, 24000)
    sink = Trickle(none)
    tavro.write(sink, x, 24000, serial=2)
    assert bytes(sink.data) == tavro.write(None, x, 24000, serial=2)


@pytest.mark.parametrize("rate", [48000, 16000])  # libopusenc's path, libopus and libogg's
def test_file_like_failure_is_raised_as_is(rate):
    sink = Failing(good=2)
    with pytest.raises(OSError) as e:
        tavro.write(sink, tones(rate, 2, rate * 10), rate)
    assert (e.value.errno, e.value.strerror) == (errno.ENOSPC, "No space left on device")
    assert len(sink.chunks) == 2


def test_exception_in_writer_block_leaves_nothing(tmp_path):
    path = tmp_path / "x.opus"
    with pytest.raises(KeyError):
        with tavro.OpusWriter(path, 48000, 1) as w:
            w.write(np.zeros(48000 * 3, np.float32))
            raise KeyError("stop")
    assert list(tmp_path.iterdir()) == []
    # Never closed: nothing renamed into place either.
    w = tavro.OpusWriter(path, 48000, 1)
    w.write(np.zeros(48000, np.float32))
    del w
    assert list(tmp_path.iterdir()) == []


def test_replaces_an_existing_file_keeping_its_mode(tmp_path):
    # as open(path, "wb") keeps it; the umask is for new files only
    path = tmp_path / "x.opus"
    path.write_bytes(b"old contents")
    os.chmod(path, 0o600)
    old = os.umask(0o027)
    try:
        tavro.write(str(path), X, 48000)
    finally:
        os.umask(old)
    assert tavro.info(str(path)).frames == 960
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert [p.name for p in tmp_path.iterdir()] == ["x.opus"]


@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("how", ["write", "writer"])
@pytest.mark.parametrize("rate", [44100, 16000])
def test_full_disk_leaves_nothing_under_the_final_name(tmp_path, existing, how, rate):
    # RLIMIT_FSIZE stands in for a full disk: write() fails with EFBIG part-way.
    path = tmp_path / "x.opus"
    if existing:
        path.write_bytes(b"old")
    code = f"""
import resource, sys, numpy as np, tavro
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
x = np.random.RandomState(1).uniform(-0.5, 0.5, (2, 48000 * 20)).astype(np.float32)
try:
    if {how!r} == "write":
        tavro.write(sys.argv[1], x, {rate}, bitrate=256000)
    else:
        with tavro.OpusWriter(sys.argv[1], {rate}, 2, bitrate=256000) as w:
            for i in range(0, x.shape[1], 4800):
                w.write(x[:, i:i + 4800])
except OSError as e:
    print(type(e).__name__, e.errno)
"""
    done = run_python(code, path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["OSError", str(errno.EFBIG)]
    if existing:
        assert path.read_bytes() == b"old"
        assert [p.name for p in tmp_path.iterdir()] == ["x.opus"]
    else:
        assert list(tmp_path.iterdir()) == []


def _no_hard_links(src, dst):
    raise PermissionError(errno.EPERM, os.strerror(errno.EPERM), src, None, dst)


@pytest.mark.parametrize("links", [True, False], ids=["hard-links", "no-hard-links"])
def test_a_file_that_appears_while_writing_is_never_replaced(tmp_path, monkeypatch, links):
    from tavro._atomic import AtomicFile

    if not links:
        monkeypatch.setattr(os, "link", _no_hard_links)
    path = tmp_path / "x.opus"
    target = AtomicFile(path, replace=False, fsync=True)
    os.write(target.fd, b"new")
    path.write_bytes(b"came meanwhile")
    with pytest.raises(FileExistsError) as e:
        target.commit()
    assert (e.value.errno, e.value.filename) == (errno.EEXIST, str(path))
    assert path.read_bytes() == b"came meanwhile"
    assert [p.name for p in tmp_path.iterdir()] == ["x.opus"]
    # with the name free the same commit puts the file there, and only there
    path.unlink()
    with AtomicFile(path, replace=False) as target:
        os.write(target.fd, b"new")
    assert path.read_bytes() == b"new"
    assert [p.name for p in tmp_path.iterdir()] == ["x.opus"]
