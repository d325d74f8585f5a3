"""read_many and iread_many: results in order, options passed through,
failures raised or returned, progress, the bound on results held."""

import io
import os
import re
import threading
import time

import numpy as np
import pytest

import tavro
from tavro_testsupport.arrays import assert_identical

NAMES = ["stereo_96000.opus", "mono_48000.opus", "six_channel.opus", "mono_16k.opus", "chained_same.opus",
         "one_sample.opus", "stereo_47999.opus", "high_bitrate.opus"]


def _paths(streams, times=1):
    return [streams.path(n) for n in NAMES] * times


class Counting(io.BytesIO):
    """A file-like source that records when a decode first reads it."""

    def __init__(self, data, log, index):
        super().__init__(data)
        self._log = log
        self._index = index

    def read(self, *args):
        if self._index is not None:
            self._log.append(self._index)
            self._index = None
        return super().read(*args)


@pytest.mark.parametrize("workers", [1, 3, None])
@pytest.mark.parametrize("options", [{}, {"dtype": "int16", "channels_first": False},
                                     {"start": 0.25, "stop": 0.75, "num_channels": 1}])
def test_read_many_gives_what_read_gives_in_order(streams, workers, options):
    paths = _paths(streams, 3)
    got = tavro.read_many(paths, workers=workers, **options)
    assert len(got) == len(paths)
    for (data, rate), path in zip(got, paths):
        want, want_rate = tavro.read(path, **options)
        assert_identical(data, want)
        assert rate == want_rate


def test_every_source_kind_and_a_generator(streams):
    data = open(streams.path("stereo_96000.opus"), "rb").read()

    def sources():
        return [streams.path("stereo_96000.opus"), data, bytearray(data), memoryview(data), io.BytesIO(data)]

    want, _ = tavro.read(data)
    for many in (tavro.read_many(sources(), workers=2), tavro.read_many(iter(sources()), workers=2),
                 [r for _, r in sorted(tavro.iread_many((s for s in sources()), workers=2), key=lambda x: x[0])]):
        assert len(many) == 5
        for got, rate in many:
            assert_identical(got, want)


def test_iread_many_yields_each_index_once_as_decodes_end(streams):
    paths = _paths(streams, 4)
    seen = [index for index, (data, rate) in tavro.iread_many(paths, workers=4)]
    assert sorted(seen) == list(range(len(paths)))


def test_iread_many_holds_at_most_two_results_per_worker(streams):
    data = open(streams.path("mono_48000.opus"), "rb").read()
    started = []
    sources = (Counting(data, started, i) for i in range(40))
    it = tavro.iread_many(sources, workers=2)
    next(it)
    # While the caller holds one result, the pool fills up to 2 x workers
    # more and stops there.
    deadline = time.monotonic() + 10
    while len(started) < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    assert len(started) == 5
    rest = [i for i, _ in it]
    assert sorted(rest + [i for i in range(40) if i not in rest]) == list(range(40))
    assert len(rest) == 39


def test_breaking_out_of_iread_many_starts_nothing_more(streams):
    data = open(streams.path("mono_48000.opus"), "rb").read()
    started = []
    it = tavro.iread_many((Counting(data, started, i) for i in range(100)), workers=2)
    next(it)
    it.close()
    time.sleep(0.3)
    assert len(started) <= 5


def test_errors_return_puts_each_failure_in_its_place(streams):
    paths = [streams.path("stereo_96000.opus"), streams.path("missing.opus"), streams.path("not_opus.opus"),
             streams.path("bad_packet.opus"), streams.path("mono_48000.opus")]
    got = tavro.read_many(paths, workers=3, errors="return")
    assert isinstance(got[0], tuple) and isinstance(got[4], tuple)
    assert type(got[1]) is FileNotFoundError and got[1].filename == paths[1]
    assert type(got[2]) is tavro.FormatError
    assert type(got[3]) is tavro.DecodeError
    with pytest.raises(tavro.DecodeError) as alone:
        tavro.read(paths[3])
    assert str(got[3]) == str(alone.value)


def test_errors_raise_names_the_source_and_starts_nothing_after(streams):
    data = open(streams.path("mono_48000.opus"), "rb").read()
    started = []
    sources = [Counting(data, started, 0), streams.path("not_opus.opus")] + \
              [Counting(data, started, i) for i in range(2, 10)]
    with pytest.raises(tavro.FormatError) as e:
        tavro.read_many(sources, workers=1)
    assert e.value.__notes__ == [f"while decoding sources[1]: {streams.path('not_opus.opus')}"]
    assert started == [0]


class Slow(io.BytesIO):
    """Reads only once released; records when it has been read to the end."""

    def __init__(self, data):
        super().__init__(data)
        self.release = threading.Event()
        self.end_read_at = None

    def read(self, *args):
        assert self.release.wait(10)
        got = super().read(*args)
        if self.tell() == len(self.getbuffer()):
            self.end_read_at = time.monotonic()
        return got


def test_errors_raise_waits_for_the_running_decodes(streams):
    slow = Slow(open(streams.path("stereo_96000.opus"), "rb").read())
    with pytest.raises(FileNotFoundError):
        tavro.read_many([slow, streams.path("missing.opus")], workers=2, progress=lambda i: slow.release.set())
    raised_at = time.monotonic()
    assert slow.end_read_at is not None and slow.end_read_at < raised_at


def test_a_progress_callable_gets_each_index_on_the_calling_thread(streams):
    paths = _paths(streams, 2) + [streams.path("missing.opus")]
    calls = []
    me = threading.get_ident()
    tavro.read_many(paths, workers=4, errors="return", progress=lambda i: calls.append((i, threading.get_ident())))
    assert sorted(i for i, _ in calls) == list(range(len(paths)))
    assert {t for _, t in calls} == {me}


def test_progress_bar_on_standard_error(streams, capfd):
    paths = [streams.path("stereo_96000.opus")] * 4
    tavro.read_many(paths, workers=2, progress=True)
    out, err = capfd.readouterr()
    assert out == ""
    last = err.replace("\r", "\n").strip().splitlines()[-1]
    assert re.fullmatch(r"tavro: 100%\|.*\| 4/4 \[.*, 8\.0 s audio, \d+x realtime\]", last), last


def test_nested_split_reads_share_the_pool(long_streams):
    paths = [long_streams.path("music_60.opus"), long_streams.path("speech_60.opus")] * 2
    got = tavro.read_many(paths, workers=2, threads=3)
    for (data, _), path in zip(got, paths):
        assert_identical(data, tavro.read(path)[0])


@pytest.mark.parametrize("kwargs, error, text", [
    ({"workers": 0}, ValueError, "workers must be at least 1, not 0"),
    ({"workers": 2.5}, TypeError, "workers must be an int or None, not float"),
    ({"workers": True}, TypeError, "workers must be an int or None, not bool"),
    ({"errors": "ignore"}, ValueError, "errors must be 'raise' or 'return', not 'ignore'"),
    ({"progress": 3}, TypeError, "progress must be a bool or a callable, not int"),
    ({"sample_frequency": 16000}, TypeError, "got an unexpected keyword argument 'sample_frequency'"),
])
@pytest.mark.parametrize("call", [tavro.read_many, tavro.iread_many])
def test_bad_arguments_are_raised_at_the_call(streams, call, kwargs, error, text):
    with pytest.raises(error) as e:
        call([streams.path("mono_48000.opus")], **kwargs)
    assert str(e.value) == text


def test_the_pool_is_made_on_first_use_and_again_after_fork(streams, run):
    code = f"""
import os, sys, warnings
import tavro
from tavro import _pool
assert _pool.shared is None
paths = [{streams.path('stereo_96000.opus')!r}] * 8
tavro.read_many(paths, workers=4)
parent_pool = _pool.shared
# Python 3.12 and later warn at a fork while other threads run: the pool's
# threads are what this forks over on purpose.
warnings.simplefilter("ignore", DeprecationWarning)
pid = os.fork()
if pid == 0:
    try:
        ok = _pool.shared is None and len(tavro.read_many(paths, workers=4)) == 8
        ok = ok and _pool.shared is not parent_pool
    finally:
        os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), len(tavro.read_many(paths, workers=4)))
"""
    done = run(code, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0 8\n", "")


def test_the_note_shows_a_source_as_every_message_does(streams, tmp_path):
    # one way of showing each kind of source, the one the core's messages use
    secret = "http://user:secret@127.0.0.1:1/x.opus"
    name = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"raw-\xff.opus"))
    for source, shown in [(b"abc", "<bytes object, 3 bytes>"), (secret, "http://user:***@127.0.0.1:1/x.opus"),
                          (name, f"{tmp_path}{os.sep}raw-\\udcff.opus")]:
        with pytest.raises((tavro.Error, OSError)) as e:
            tavro.read_many([source])
        assert e.value.__notes__ == [f"while decoding sources[0]: {shown}"]
        if not isinstance(e.value, FileNotFoundError):
            assert shown in str(e.value)
