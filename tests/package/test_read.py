"""tavro.read over paths and bytes: layouts, dtypes and the contract module's samples."""

import numpy as np
import pytest

import _tavro_native
import tavro

DECODABLE = ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus", "chained_same.opus", "one_sample.opus",
             "patched_head.opus", "lying_2_33.opus", "truncated_audio.opus", "mono_16k.opus"]


@pytest.mark.parametrize("name", DECODABLE)
def test_interleaved_equals_contract_module_bit_for_bit(streams, name):
    data, rate = tavro.read(streams.path(name), channels_first=False)
    expected = _tavro_native.open_file(streams.path(name)).samples
    channels = streams.facts(name)["channels"]
    assert rate == 48000
    assert data.dtype == np.float32 and data.flags.c_contiguous
    assert data.shape == (expected.size // channels, channels)
    assert np.array_equal(data.reshape(-1), expected)


@pytest.mark.parametrize("name", ["stereo_96000.opus", "six_channel.opus", "mono_47999.opus"])
@pytest.mark.parametrize("dtype", ["float32", "int16", np.int16, np.dtype("float32")])
def test_channels_first_is_the_transpose(streams, name, dtype):
    interleaved, _ = tavro.read(streams.path(name), channels_first=False, dtype=dtype)
    with open(streams.path(name), "rb") as f:
        planar, _ = tavro.read(f.read(), dtype=dtype)
    assert planar.flags.c_contiguous and planar.dtype == np.dtype(dtype)
    assert np.array_equal(planar, interleaved.T)


def _stored(streams, name, **kw):
    return tavro.read(streams.path(name), **kw)[0]


def test_int16_is_the_rounded_clipped_float(streams):
    for name in ("stereo_96000.opus", "high_bitrate.opus", "patched_head.opus"):
        floats = _stored(streams, name)
        expected = np.clip(np.rint(floats.astype(np.float64) * 32768), -32768, 32767).astype(np.int16)
        assert np.array_equal(_stored(streams, name, dtype="int16"), expected)


def test_mono_is_the_mean_of_all_channels(streams):
    for name in ("stereo_96000.opus", "six_channel.opus"):
        stored = _stored(streams, name)
        total = stored[0].copy()
        for row in stored[1:]:
            total += row
        expected = total * np.float32(1.0 / stored.shape[0])
        got = _stored(streams, name, num_channels=1)
        assert got.shape == (1, stored.shape[1])
        assert np.array_equal(got[0], expected)


def test_stereo_of_mono_duplicates_it(streams):
    mono = _stored(streams, "mono_71999.opus")
    stereo = _stored(streams, "mono_71999.opus", num_channels=2)
    assert np.array_equal(stereo, np.vstack([mono, mono]))
    assert np.array_equal(_stored(streams, "stereo_96000.opus", num_channels=2), _stored(streams, "stereo_96000.opus"))


def test_stereo_downmix_of_six_channels_mixes_them(streams):
    stored = _stored(streams, "six_channel.opus")
    down = _stored(streams, "six_channel.opus", num_channels=2)
    assert down.shape == (2, stored.shape[1])
    assert not np.allclose(down, stored[:2], atol=1e-3)
    # Left gets front-left and not front-right, and the other way round.
    assert np.corrcoef(down[0], stored[0])[0, 1] > np.corrcoef(down[0], stored[2])[0, 1]
    assert np.corrcoef(down[1], stored[2])[0, 1] > np.corrcoef(down[1], stored[0])[0, 1]


@pytest.mark.parametrize("num_channels", [1, 2])
def test_chain_of_different_channel_counts_decodes_with_num_channels(streams, num_channels):
    got = _stored(streams, "chained_mixed.opus", num_channels=num_channels)
    first = _stored(streams, "mono_48000.opus", num_channels=num_channels)
    second = _stored(streams, "stereo_48000.opus", num_channels=num_channels)
    assert np.array_equal(got, np.hstack([first, second]))


@pytest.mark.parametrize("name, gain, db", [
    ("patched_head.opus", "none", 1234 / 256),    # undoes the header's -4.82 dB
    ("tagged.opus", "track", -5.0),
    ("tagged.opus", "album", 2.0),
    ("stereo_96000.opus", "track", 0.0),          # no tag: the header gain alone
    ("stereo_96000.opus", "none", 0.0),
])
def test_gain_modes_scale_the_header_gain_decode(streams, name, gain, db):
    header = _stored(streams, name).astype(np.float64)
    got = _stored(streams, name, gain=gain).astype(np.float64)
    factor = 10 ** (db / 20)
    assert np.max(np.abs(got - header * factor)) < 2e-4 * max(factor, 1.0)
