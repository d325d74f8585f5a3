"""Crops against the whole decode: exact=True bit for bit, exact=False within 1e-2."""

import math

import numpy as np
import pytest

import tavro

RATE = 48000


@pytest.fixture(scope="module")
def whole(streams):
    cache = {}

    def get(name, **kw):
        key = (name, tuple(sorted(kw.items())))
        if key not in cache:
            cache[key] = tavro.read(streams.path(name), **kw)[0]
        return cache[key]
    return get


def _offsets(streams):
    """(stream, start frame, stop frame or None): inside the pre-skip, mid-packet,
    on the last packet, across and right after a link boundary, far into long
    streams (where the two-decoder check runs)."""
    def frames(name):
        return streams.facts(name)["pcm_total"]
    rows = [
        ("stereo_96000.opus", 100, 2000),
        ("stereo_96000.opus", 24000 + 123, 30000),
        ("stereo_96000.opus", frames("stereo_96000.opus") - 500, None),
        ("mono_71999.opus", 71998, None),
        ("chained_same.opus", 47000, 49000),
        ("chained_same.opus", 48010, None),
        ("six_channel.opus", 50000 + 7, 60000),
        ("celt_chord_20s.opus", 7 * RATE + 311, 11 * RATE),
        ("celt_chord_20s.opus", 15 * RATE + 1, 19 * RATE + 5),
        ("silk_tone_20s.opus", 9 * RATE + 77, 13 * RATE),
        ("loud_silk_tone_20s.opus", 12 * RATE + 960, 16 * RATE),
    ]
    return rows


OFFSET_IDS = ["preskip", "mid_packet", "last_packet", "last_frame", "across_link", "after_link",
              "multistream", "celt_7s", "celt_15s", "silk", "loud_silk"]


def pytest_generate_tests(metafunc):
    if "offset" in metafunc.fixturenames:
        from tavro_testsupport.streams import build_streams
        metafunc.parametrize("offset", _offsets(build_streams()), ids=OFFSET_IDS)


def _crop(streams, name, start, stop, **kw):
    return tavro.read(streams.path(name), start=start / RATE, stop=None if stop is None else stop / RATE, **kw)[0]


def test_exact_crop_is_the_whole_decode_bit_for_bit(streams, whole, offset):
    name, start, stop = offset
    got = _crop(streams, name, start, stop, exact=True)
    assert np.array_equal(got, whole(name)[:, start:stop])


def test_loose_crop_is_close_and_sample_exact(streams, whole, offset):
    name, start, stop = offset
    got = _crop(streams, name, start, stop)
    ref = whole(name)[:, start:stop]
    assert got.shape == ref.shape
    assert np.max(np.abs(got - ref)) < 1e-2


@pytest.mark.parametrize("kw", [dict(dtype="int16"), dict(num_channels=1), dict(num_channels=2, gain="none"),
                                dict(channels_first=False)], ids=["int16", "mono", "stereo_nogain", "interleaved"])
def test_exact_crop_with_other_options(streams, whole, kw):
    name, start, stop = "celt_chord_20s.opus", 8 * RATE + 5, 9 * RATE
    got = _crop(streams, name, start, stop, exact=True, **kw)
    ref = whole(name, **kw)
    ref = ref[start:stop] if kw.get("channels_first") is False else ref[:, start:stop]
    assert np.array_equal(got, ref)


@pytest.mark.parametrize("start, stop, first, end", [
    (0.5 / RATE, None, 1, None),
    (0.49 / RATE, None, 0, None),
    (1.0, 1.0 + 1.5 / RATE, RATE, RATE + 2),
    (1.0, 1.0 + 1.49 / RATE, RATE, RATE + 1),
    (0.25, 0.75, 12000, 36000),
])
def test_frames_are_rounded_half_up(streams, whole, start, stop, first, end):
    got, _ = tavro.read(streams.path("stereo_96000.opus"), start=start, stop=stop)
    assert np.array_equal(got, whole("stereo_96000.opus")[:, first:end])


@pytest.mark.parametrize("start, stop", [(1.0, 1.0), (2.0, None), (5.0, 6.0), (2.0, 2.5)])
@pytest.mark.parametrize("channels_first", [True, False])
def test_empty_ranges(streams, start, stop, channels_first):
    got, rate = tavro.read(streams.path("stereo_96000.opus"), start=start, stop=stop,
                           channels_first=channels_first)
    assert got.shape == ((2, 0) if channels_first else (0, 2)) and rate == RATE
    assert got.dtype == np.float32


def test_stop_past_the_end_is_the_end(streams, whole):
    got, _ = tavro.read(streams.path("mono_47999.opus"), start=0.5, stop=100.0)
    assert np.array_equal(got, whole("mono_47999.opus")[:, 24000:])


@pytest.mark.parametrize("kw, message", [
    (dict(start=-1.0), "start must be a non-negative number of seconds, got -1.0"),
    (dict(start=0.0, stop=-0.5), "stop must be a non-negative number of seconds, got -0.5"),
    (dict(start=2.0, stop=1.0), "stop (1.0) is before start (2.0)"),
    (dict(start=math.nan), "start must be a non-negative number of seconds, got nan"),
    (dict(start=math.inf), "start must be finite, got inf"),
])
def test_bad_ranges(streams, kw, message):
    with pytest.raises(ValueError) as e:
        tavro.read(streams.path("mono_48000.opus"), **kw)
    assert str(e.value) == message
