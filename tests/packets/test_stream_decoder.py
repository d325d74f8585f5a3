"""tavro.StreamDecoder: a stream fed in pieces of any size gives, joined, the
frames and warnings of one tavro.read of the same bytes, in every container
that can be read front to back; info once the headers are in; damage
warned of and read on; failures raised as read raises them; an object
dropped part-way stops its thread."""

import os
import random
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import make_containers  # noqa: E402
import make_webm  # noqa: E402

FED = "<fed stream>"

# name: piece sizes, drawn from a generator seeded by the name (the same
# pieces on every run).
PATTERNS = {
    "bytes": lambda rng: 1,
    "small": lambda rng: rng.randint(1, 17),
    "mixed": lambda rng: rng.choice([1, 2, 3, 27, 28, 255, 4096]) + rng.randint(0, 300),
    "large": lambda rng: rng.randint(1, 70000),
    "4KiB": lambda rng: 4096,
}


def _pieces(data, pattern):
    rng = random.Random(pattern)
    at = 0
    while at < len(data):
        n = PATTERNS[pattern](rng)
        yield data[at:at + n]
        at += n


def _damage(caught):
    return [str(w.message) for w in caught if issubclass(w.category, tavro.DamageWarning)]


def _read(data, **options):
    """The whole read's frames and warnings, the source named as fed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames, _ = tavro.read(data, **options)
    shown = f"<bytes object, {len(data)} bytes>"
    return frames, [m.replace(shown, FED) for m in _damage(caught)]


def _fed(data, pattern, **options):
    """The frames of every feed and of end joined, and the warnings."""
    dec = tavro.StreamDecoder(**options)
    parts = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for piece in _pieces(data, pattern):
            got = dec.feed(piece)
            assert got.ndim == 2 and got.flags.c_contiguous
            parts.append(got)
        parts.append(dec.end())
        assert dec.end().shape[1] == 0
    opened = [p for p in parts if p.shape[0] > 0]
    assert all(p.shape[1] == 0 for p in parts if p.shape[0] == 0)
    return np.concatenate(opened, axis=1), _damage(caught)


@pytest.fixture(scope="module")
def webm(streams, tmp_path_factory):
    out = tmp_path_factory.mktemp("fed-webm")
    made = make_webm.build(streams.dir, out)
    if not made:
        pytest.skip("ffmpeg, mkvmerge and GStreamer are missing (tools/dev.py setup test installs them)")
    return out


@pytest.fixture(scope="module")
def mp4(streams, tmp_path_factory):
    out = tmp_path_factory.mktemp("fed-mp4")
    make_containers.build(streams.dir, out)
    return out


def _bytes_of(kind, name, streams, webm, mp4):
    folder = {"ogg": streams.dir, "webm": webm, "mp4": mp4}[kind]
    path = os.path.join(str(folder), name)
    if not os.path.exists(path):
        pytest.skip(f"{name} was not made here (its muxer is missing)")
    with open(path, "rb") as f:
        return f.read()


# (container folder, file, read options, piece patterns)
CASES = [
    ("ogg", "stereo_48000.opus", {}, ["bytes", "small", "mixed", "large"]),
    ("ogg", "preskip313_mono_71999.opus", {}, ["small", "mixed"]),
    ("ogg", "six_channel.opus", {}, ["mixed"]),
    ("ogg", "chained_same.opus", {}, ["small", "mixed", "large"]),
    ("ogg", "chained_mixed.opus", {"num_channels": 2}, ["mixed", "large"]),
    ("ogg", "two_opus.opus", {"stream": 1}, ["small", "mixed"]),
    ("ogg", "skeleton_two_opus.opus", {}, ["mixed"]),
    ("ogg", "hole.opus", {}, ["mixed", "large"]),
    ("ogg", "damaged_pages3_5.opus", {}, ["mixed"]),
    ("ogg", "damaged_no_eos.opus", {}, ["mixed"]),
    ("ogg", "damaged_same_serial.opus", {}, ["mixed"]),
    ("ogg", "truncated_audio.opus", {}, ["mixed"]),
    ("webm", "stereo_71999.ffmpeg.webm", {}, ["bytes", "mixed", "large"]),
    ("webm", "celt_music_30s.mkvmerge.mka", {}, ["mixed"]),
    ("webm", "preskip313_mono_71999.gst.webm", {}, ["small", "mixed"]),
    ("webm", "six_channel.ffmpeg.mka", {}, ["mixed"]),
    ("mp4", "celt_music_30s.frag.mp4", {}, ["small", "mixed", "large"]),
    ("mp4", "stereo_71999.ffmpeg-frag.mp4", {}, ["mixed"]),
    ("mp4", "stereo_71999.first.mp4", {}, ["mixed"]),
    ("mp4", "mono_48000.memo.caf", {}, ["small", "mixed"]),
]


@pytest.mark.parametrize("rate", [48000, 16000])
@pytest.mark.parametrize("kind,name,options,patterns", CASES, ids=[c[1] for c in CASES])
def test_fed_in_pieces_equals_the_whole_read(kind, name, options, patterns, rate, streams, webm, mp4):
    data = _bytes_of(kind, name, streams, webm, mp4)
    want, warned = _read(data, sample_rate=rate, **options)
    for pattern in patterns:
        got, fed_warned = _fed(data, pattern, sample_rate=rate, **options)
        assert got.dtype == want.dtype and got.shape == want.shape, (pattern, got.shape, want.shape)
        assert np.array_equal(got, want), pattern
        assert fed_warned == warned, pattern


@pytest.mark.parametrize("options", [dict(dtype="int16"), dict(num_channels=1), dict(sample_rate=44100),
                                     dict(sample_rate=8000, num_channels=2)])
def test_options_as_read(options, streams):
    data = _bytes_of("ogg", "chained_music.opus", streams, None, None)
    want, _ = _read(data, **options)
    got, _ = _fed(data, "mixed", **options)
    assert got.dtype == want.dtype and np.array_equal(got, want)


def test_feed_gives_what_the_bytes_make_certain(streams):
    data = _bytes_of("ogg", "celt_music_6s.opus", streams, None, None)
    whole, _ = _read(data)
    pages = _ogg_pages(data)
    pre_skip = tavro.info(data).pre_skip
    granule = [int.from_bytes(p[6:14], "little", signed=True) for p in pages]
    dec = tavro.StreamDecoder()
    parts = [dec.feed(b"".join(pages[:2]))]
    for k in range(2, len(pages)):
        parts.append(dec.feed(pages[k]))
        out = sum(p.shape[1] for p in parts)
        # Every packet through the page before is out (all but less than a
        # 2.5 ms piece), none past the page fed.
        assert granule[k - 1] - pre_skip - 120 < out <= granule[k] - pre_skip, k
    parts.append(dec.end())
    assert np.array_equal(np.concatenate(parts[1:], axis=1), whole)


def test_info_once_the_headers_are_in(streams, webm):
    # Ogg's timeline starts with the granule of its first audio page: the
    # reader opens once that page is in.
    for data, container in [(_bytes_of("ogg", "tagged.opus", streams, None, None), "ogg"),
                            (_bytes_of("webm", "tagged.ffmpeg.webm", streams, webm, None), "webm")]:
        whole = tavro.info(data, sample_rate=16000)
        dec = tavro.StreamDecoder(sample_rate=16000)
        assert dec.info is None
        assert dec.feed(data[:20]).shape == (0, 0)
        assert dec.info is None
        seen = None
        frames = 0
        for at in range(20, len(data), 512):
            frames += dec.feed(data[at:at + 512]).shape[1]
            if dec.info is not None:
                seen = dec.info
                break
        assert seen is not None, container
        assert (seen.container, seen.num_channels, seen.pre_skip, seen.vendor, seen.tags, seen.sample_rate) == (
            container, whole.num_channels, whole.pre_skip, whole.vendor, whole.tags, 16000)
        assert (seen.frames, seen.size, seen.bitrate) == (None, None, None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frames += dec.end().shape[1]
        lacks = {"ogg": "it ends without its end-of-stream page", "webm": "it ends inside an EBML element"}[container]
        cut = f"{FED} is cut short at {frames / 16000:.3f} s: {lacks}"
        assert _damage(caught) == [cut], container
        assert dec.info == seen


def _ogg_pages(data):
    starts = []
    at = data.find(b"OggS")
    while at >= 0:
        starts.append(at)
        at = data.find(b"OggS", at + 1)
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def _garbage(pages):
    return b"".join(pages[:5]) + b"\x00garbage between pages" * 40 + b"".join(pages[5:])


def _truncated(pages):
    return b"".join(pages[:5]) + pages[5][: len(pages[5]) // 2] + b"".join(pages[6:])


def _two_lost(pages):
    return b"".join(pages[:4]) + b"".join(pages[6:])


@pytest.mark.parametrize("damage,lost", [(_garbage, False), (_truncated, True), (_two_lost, True)])
def test_garbage_and_truncation_resync(damage, lost, streams):
    intact_bytes = _bytes_of("ogg", "celt_music_6s.opus", streams, None, None)
    data = damage(_ogg_pages(intact_bytes))
    want, warned = _read(data)
    intact, _ = _read(intact_bytes)
    # Garbage that loses nothing is skipped as read skips it; lost audio is
    # concealed and warned of.
    assert bool(warned) == lost and np.array_equal(want, intact) != lost
    for pattern in ["small", "mixed"]:
        got, fed_warned = _fed(data, pattern)
        assert np.array_equal(got, want) and fed_warned == warned
    # What follows the damage is decoded: the end of the stream is there.
    assert np.array_equal(got[:, -48000:], intact[:, -48000:])


def test_webm_with_a_lost_chunk_reads_as_read(streams, webm):
    data = _bytes_of("webm", "celt_music_30s.ffmpeg.webm", streams, webm, None)
    cut = data[: len(data) // 3] + data[len(data) // 3 + 4096:]
    try:
        want, warned = _read(cut)
    except tavro.Error as e:
        with pytest.raises(type(e)):
            _fed(cut, "mixed")
        return
    got, fed_warned = _fed(cut, "mixed")
    assert np.array_equal(got, want) and fed_warned == warned


def _error_of(call):
    try:
        call()
    except tavro.Error as e:
        return type(e), str(e)
    raise AssertionError("no error")


@pytest.mark.parametrize("name,options", [("not_opus.opus", {}), ("random.bin", {}), ("flac.oga", {}),
                                          ("two_opus.opus", {"stream": 5}), ("chained_mixed.opus", {}),
                                          ("truncated_head.opus", {})])
def test_failures_raise_as_read_does(name, options, streams):
    data = _bytes_of("ogg", name, streams, None, None)
    kind, message = _error_of(lambda: tavro.read(data, **options))
    shown = f"<bytes object, {len(data)} bytes>"
    dec = tavro.StreamDecoder(**options)

    def feed_all():
        for piece in _pieces(data, "mixed"):
            dec.feed(piece)
        dec.end()

    assert _error_of(feed_all) == (kind, message.replace(shown, FED))
    # and again on every later call
    assert _error_of(lambda: dec.feed(b"OggS")) == (kind, message.replace(shown, FED))
    assert _error_of(dec.end) == (kind, message.replace(shown, FED))


def test_arguments():
    with pytest.raises(TypeError, match="^chunk must be a bytes-like object, not str$"):
        tavro.StreamDecoder().feed("OggS")
    with pytest.raises(ValueError):
        tavro.StreamDecoder(num_channels=3)
    with pytest.raises(ValueError):
        tavro.StreamDecoder(sample_rate=0)
    dec = tavro.StreamDecoder(sample_rate=16000)
    assert dec.sample_rate == 16000 and dec.feed(b"").shape == (0, 0) and dec.feed(bytearray(b"Og")).shape == (0, 0)


_DROP = """
import gc, os, sys, tavro
data = open(sys.argv[1], "rb").read()
threads = len(os.listdir("/proc/self/task"))
for n in range(200):
    dec = tavro.StreamDecoder(sample_rate=16000)
    dec.feed(data[: (n * 997) % len(data)])
    del dec
    tavro.StreamDecoder()                  # never fed
gc.collect()
print(len(os.listdir("/proc/self/task")) - threads)
dec = tavro.StreamDecoder()
dec.feed(data[: len(data) // 2])           # left to the interpreter's exit
"""


def test_dropped_part_way_stops_its_thread(streams):
    done = subprocess.run([sys.executable, "-c", _DROP, streams.path("celt_music_6s.opus")], capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "0\n")
