"""One long source on several threads: bit for bit what one thread gives,
whatever the seams meet, and one thread where splitting cannot help."""

import io
import sys

import numpy as np
import pytest

import tavro
from tavro import _split
from tavro_testsupport import FIXTURE_TOOL_DIR
from tavro_testsupport.arrays import assert_identical


@pytest.fixture
def seams(monkeypatch):
    """The seams of each split read, as the engine reports them."""
    seen = []
    monkeypatch.setattr(_split, "observe", seen.append)
    return seen


@pytest.mark.parametrize("name, options", [
    ("music_60.opus", {}),
    ("music_60.opus", {"channels_first": False}),
    ("music_60.opus", {"dtype": "int16"}),
    ("music_60.opus", {"dtype": "int16", "channels_first": False}),
    ("music_60.opus", {"num_channels": 1, "gain": "none"}),
    ("speech_60.opus", {}),
    ("speech_60.opus", {"num_channels": 2, "dtype": "int16"}),
    ("speech_60.opus", {"sample_rate": 16000}),
    ("music_60.opus", {"sample_rate": 24000, "dtype": "int16", "channels_first": False}),
    ("music_60.opus", {"sample_rate": 44100}),
    ("chained_90.opus", {"gain": "track"}),
    ("chained_mixed_60.opus", {"num_channels": 2}),
    ("chained_mixed_60.opus", {"num_channels": 1, "channels_first": False}),
    ("hole_60.opus", {}),
    ("truncated_40.opus", {}),
    ("overlong_60.opus", {}),
])
def test_split_read_equals_one_thread(long_streams, seams, name, options):
    path = long_streams.path(name)
    want, rate = tavro.read(path, **options)
    got, got_rate = tavro.read(path, threads=4, **options)
    assert_identical(got, want)
    assert got_rate == rate
    assert len(seams) == 1 and len(seams[0]) >= 2


@pytest.mark.parametrize("container", ["ogg", "webm"])
@pytest.mark.parametrize("rate, provable", [(48000, True), (16000, True), (44100, False)])
def test_seams_say_whether_states_proved_them(long_streams, monkeypatch, tmp_path, container, rate, provable):
    # A pre-roll long enough for the decoders' states to meet on music; a
    # resampled rate never shows its state. The same packets in WebM split
    # as they do in Ogg: the demuxers' places agree as the decoders' do.
    seen = []
    monkeypatch.setattr(_split, "observe_detail", seen.append)
    monkeypatch.setattr(_split, "PREROLL_SECONDS", 12.0)
    path = long_streams.path("music_60.opus")
    if container == "webm":
        sys.path.insert(0, str(FIXTURE_TOOL_DIR))
        import ebml
        path = tmp_path / "music_60.webm"
        path.write_bytes(ebml.remux(long_streams.bytes("music_60.opus")))
    want, _ = tavro.read(path, sample_rate=rate)
    got, _ = tavro.read(path, sample_rate=rate, threads=2)
    assert_identical(got, want)
    assert [proven for _, _, _, proven, _ in seen[0]] == [provable]


@pytest.mark.parametrize("dtype", ["float32", "int16"])
def test_requiring_proof_leaves_no_seam_on_the_window_alone(long_streams, monkeypatch, dtype):
    seen = []
    monkeypatch.setattr(_split, "observe_detail", seen.append)
    monkeypatch.setattr(_split, "REQUIRE_PROOF", True)
    path = long_streams.path("speech_60.opus")
    want, _ = tavro.read(path, dtype=dtype)
    got, _ = tavro.read(path, dtype=dtype, threads=4)
    assert_identical(got, want)
    assert len(seen[0]) == 3
    assert all(proven or how == "redecoded" for _, how, _, proven, _ in seen[0])


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "url"])
def test_every_reopenable_source_kind_splits(long_streams, nginx, seams, kind):
    data = long_streams.bytes("speech_60.opus")
    source = {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
              "url": nginx.http("long/speech_60.opus")}[kind]
    want, _ = tavro.read(data)
    got, _ = tavro.read(source, threads=3)
    assert_identical(got, want)
    assert len(seams) == 1


@pytest.mark.parametrize("name, dtype, repair, masked", [
    ("music_60.opus", "float32", "caught up", True),
    ("music_60.opus", "int16", "caught up", True),
    # speech's decoders, started late, meet the true chain's state only
    # with what concealment alone reads left out; byte for byte they never
    # do within a chunk: the true reader decodes them all
    ("speech_60.opus", "float32", "caught up", True),
    ("speech_60.opus", "float32", "redecoded", False),
    ("speech_60.opus", "int16", "redecoded", False),
])
def test_seams_that_fail_the_check_are_repaired(long_streams, seams, monkeypatch, name, dtype, repair, masked):
    # Without pre-roll a chunk starts right at opusfile's seek, far from
    # converged: most seams stand only once a later state proves them.
    monkeypatch.setattr(_split, "PREROLL_SECONDS", 0.0)
    monkeypatch.setattr(_split, "MASKED_PROOF", masked)
    path = long_streams.path(name)
    want, _ = tavro.read(path, dtype=dtype)
    got, _ = tavro.read(path, dtype=dtype, threads=6)
    assert_identical(got, want)
    assert repair in {how for _, how, _ in seams[0]}


@pytest.mark.parametrize("name", ["music_60.opus", "speech_60.opus"])
def test_joins_left_unchecked_would_differ(long_streams, monkeypatch, name):
    # What the check guards against is there to be caught on these streams.
    monkeypatch.setattr(_split, "PREROLL_SECONDS", 0.0)
    monkeypatch.setattr(_split, "CHECK_SEAMS", False)
    path = long_streams.path(name)
    want, _ = tavro.read(path)
    got, _ = tavro.read(path, threads=6)
    assert got.shape == want.shape
    assert not np.array_equal(got, want)


@pytest.mark.parametrize("dtype", ["float32", "int16"])
@pytest.mark.parametrize("step", ["open", "seek", "read"])
def test_a_chunk_that_fails_is_decoded_by_its_neighbour(long_streams, seams, monkeypatch, step, dtype):
    # One chunk's reader, whichever opens first, fails at that step.
    monkeypatch.setattr(_split, "_SPLIT_FAULT", step)
    path = long_streams.path("music_60.opus")
    want, _ = tavro.read(path, dtype=dtype)
    got, _ = tavro.read(path, dtype=dtype, threads=4)
    assert_identical(got, want)
    # the failing chunk is the true reader's to decode; the others stand as
    # their states prove them
    hows = [how for _, how, _ in seams[0]]
    assert len(hows) == 3 and "redecoded" in hows


def test_a_decoding_failure_is_raised_as_one_thread_raises_it(long_streams, seams):
    path = long_streams.path("bad_packet_60.opus")
    with pytest.raises(tavro.DecodeError) as one:
        tavro.read(path)
    with pytest.raises(tavro.DecodeError) as split:
        tavro.read(path, threads=4)
    assert str(split.value) == str(one.value)
    assert seams == []


class _Seekable(io.BytesIO):
    pass


@pytest.mark.parametrize("why, source, options", [
    ("a crop", "music_60.opus", {"start": 1.5}),
    ("a crop to the end", "music_60.opus", {"stop": 59.0}),
    ("one thread", "music_60.opus", {"threads": 1}),
    ("a file-like object", "file-like", {}),
    ("an unseekable URL", "unseekable", {}),
    ("too short to pay", "short", {}),
])
def test_one_thread_where_splitting_cannot_help(long_streams, streams, unseekable_server, seams, why, source,
                                                options):
    options = {"threads": 4, **options}
    threads = options.pop("threads")

    def make():
        if source == "file-like":
            return _Seekable(long_streams.bytes("music_60.opus"))
        if source == "unseekable":
            return unseekable_server.url()
        if source == "short":
            return streams.path("stereo_96000.opus")
        return long_streams.path(source)

    want, _ = tavro.read(make(), **options)
    got, _ = tavro.read(make(), threads=threads, **options)
    assert_identical(got, want)
    assert seams == []


@pytest.mark.parametrize("value, error, text", [
    (0, ValueError, "threads must be at least 1, not 0"),
    (-2, ValueError, "threads must be at least 1, not -2"),
    (2.0, TypeError, "threads must be an int or None, not float"),
    (True, TypeError, "threads must be an int or None, not bool"),
    ("4", TypeError, "threads must be an int or None, not str"),
])
def test_threads_must_be_a_positive_int(long_streams, value, error, text):
    with pytest.raises(error) as e:
        tavro.read(long_streams.path("music_60.opus"), threads=value)
    assert str(e.value) == text
    with tavro.OpusFile(long_streams.path("music_60.opus")) as f, pytest.raises(error) as e:
        f.read(threads=value)
    assert str(e.value) == text


@pytest.mark.parametrize("options", [{}, {"dtype": "int16", "channels_first": False}])
@pytest.mark.parametrize("with_out", [False, True])
def test_opusfile_split_read_leaves_the_file_where_one_thread_would(long_streams, seams, options, with_out):
    path = long_streams.path("chained_90.opus")
    one = tavro.OpusFile(path, **options)
    split = tavro.OpusFile(path, **options)
    with one, split:
        # A part first, so the split starts mid-stream; then a split read of
        # 50 s, then the rest on one thread: every frame as one thread gives.
        head = 5 * 48000 + 17
        parts = []
        for f, threads in ((one, None), (split, 4)):
            first = f.read(head)
            n = 50 * 48000
            if with_out:
                shape = (f.num_channels, n) if f.channels_first else (n, f.num_channels)
                middle = f.read(n, out=np.empty(shape, dtype=f.dtype), threads=threads)
            else:
                middle = f.read(n, threads=threads)
            position = f.tell()
            rest = f.read()
            parts.append((first, np.ascontiguousarray(middle), position, rest))
        for got, want in zip(parts[1], parts[0]):
            if isinstance(want, np.ndarray):
                assert_identical(got, want)
            else:
                assert got == want
    assert len(seams) == 1


def test_opusfile_split_read_to_the_end(long_streams, seams):
    path = long_streams.path("overlong_60.opus")
    with tavro.OpusFile(path) as one, tavro.OpusFile(path) as split:
        one.seek(48000)
        split.seek(48000)
        assert_identical(split.read(threads=3), one.read())
        assert split.tell() == one.tell()
        assert split.read().shape == (2, 0)
    assert len(seams) == 1
