"""exact=True on the music stream whose mid-stream decoders all agree with each
other and not with the whole decode: the crop comes from the start of the link."""

import math

import numpy as np
import pytest

import tavro


@pytest.mark.parametrize("rate", [48000, 16000])
def test_music_crop_is_the_whole_decode_bit_for_bit(streams, rate):
    path = streams.path("celt_music_30s.opus")
    whole, _ = tavro.read(path, sample_rate=rate)
    got, got_rate = tavro.read(path, start=14.3163, stop=14.3163 + 4, exact=True, sample_rate=rate)
    first = math.floor(14.3163 * rate + 0.5)
    assert got_rate == rate
    assert np.array_equal(got, whole[:, first:first + 4 * rate])


@pytest.mark.parametrize("kw", [dict(dtype="int16"), dict(num_channels=1), dict(channels_first=False)],
                         ids=["int16", "mono", "interleaved"])
def test_opusfile_exact_seeks_after_a_forward_pass(streams, kw):
    path = streams.path("chained_music.opus")
    whole, rate = tavro.read(path, **kw)
    frames_axis = 0 if kw.get("channels_first") is False else 1
    rng = np.random.default_rng(3)
    with tavro.OpusFile(path, **kw) as f:
        f.read()
        for frame in [int(x) for x in rng.integers(0, f.frames, 10)] + [6 * rate - 100, 6 * rate]:
            assert f.seek(frame, exact=True) == frame and f.tell() == frame
            got = f.read(rate)
            assert f.tell() == frame + got.shape[frames_axis]
            assert np.array_equal(got, np.take(whole, range(frame, min(frame + rate, f.frames)), axis=frames_axis))
