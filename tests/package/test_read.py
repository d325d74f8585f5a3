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
    planar, _ = tavro.read(streams.bytes(name), dtype=dtype)
    assert planar.flags.c_contiguous and planar.dtype == np.dtype(dtype)
    assert np.array_equal(planar, interleaved.T)
