"""tavro.read, info and OpusFile at other output rates: lengths, layouts,
gains, sources, and the 48 kHz path left as it was."""

import numpy as np
import pytest

import _tavro_native
import tavro
from tavro_testsupport.sentences import BY_CODE, EBADPACKET
from tavro_testsupport.sources import Unseekable

NATIVE = [8000, 12000, 16000, 24000]
RESAMPLED = [(11025, 12000), (22050, 24000), (32000, 48000), (44100, 48000)]
# odd lengths, pre-skips that are not a multiple of 48000 / rate, gains of both
# signs, 6 channels, a chain, a hole, an end without an end-of-stream page
STREAMS = ["mono_47999.opus", "stereo_71999.opus", "one_sample.opus", "preskip313_mono_71999.opus",
           "preskip314_stereo_71999.opus", "preskip1000_mono_47999.opus", "gain-2000_preskip314_mono_96000.opus",
           "six_channel.opus", "chained_same.opus", "hole.opus", "truncated_audio.opus", "underannounced_1.opus",
           "mono_16k.opus", "empty.opus"]


def _half_up(numerator, denominator):
    return (2 * numerator + denominator) // (2 * denominator)


@pytest.mark.parametrize("name", STREAMS)
def test_length_at_a_native_rate_is_the_48k_length_scaled_and_rounded(streams, name):
    n48 = tavro.read(streams.path(name))[0].shape[1]
    for rate in NATIVE:
        data, got_rate = tavro.read(streams.path(name), sample_rate=rate)
        assert got_rate == rate
        assert data.shape == (streams.facts(name)["channels"], _half_up(n48 * rate, 48000))


@pytest.mark.parametrize("name", ["stereo_71999.opus", "preskip313_mono_71999.opus", "one_sample.opus",
                                  "chained_same.opus"])
@pytest.mark.parametrize("rate, native", RESAMPLED)
def test_length_at_a_resampled_rate_follows_the_native_one(streams, name, rate, native):
    decoded = tavro.read(streams.path(name), sample_rate=native)[0].shape[1]
    data, got_rate = tavro.read(streams.path(name), sample_rate=rate)
    assert got_rate == rate and data.shape[1] == _half_up(decoded * rate, native)


@pytest.mark.parametrize("rate", NATIVE + [22050])
@pytest.mark.parametrize("name", ["stereo_71999.opus", "six_channel.opus", "chained_same.opus"])
def test_frames_of_info_and_opusfile_match_what_is_decoded(streams, name, rate):
    data, _ = tavro.read(streams.path(name), sample_rate=rate)
    facts = tavro.info(streams.path(name), sample_rate=rate)
    assert (facts.sample_rate, facts.frames, facts.duration) == (rate, data.shape[1], data.shape[1] / rate)
    at48 = tavro.info(streams.path(name))
    for field in ("num_channels", "pre_skip", "output_gain", "mapping_family", "num_streams", "num_links",
                  "bitrate", "size", "vendor", "tags", "input_sample_rate"):
        assert getattr(facts, field) == getattr(at48, field), field
    with tavro.OpusFile(streams.path(name), sample_rate=rate) as f:
        assert (f.sample_rate, f.frames) == (rate, data.shape[1])
        assert np.array_equal(f.read(), data)


@pytest.mark.parametrize("rate", [None, 48000])
@pytest.mark.parametrize("name", ["stereo_71999.opus", "six_channel.opus", "preskip313_mono_71999.opus",
                                  "chained_same.opus"])
def test_48k_stays_opusfiles_decode(streams, name, rate):
    data, got_rate = tavro.read(streams.path(name), sample_rate=rate, channels_first=False)
    assert got_rate == 48000
    assert np.array_equal(data.reshape(-1), _tavro_native.open_file(streams.path(name)).samples)


@pytest.mark.parametrize("rate", [16000, 22050])
def test_layouts_dtypes_and_channel_modes_at_another_rate(streams, rate):
    path = streams.path("six_channel.opus")
    stored, _ = tavro.read(path, sample_rate=rate)
    interleaved, _ = tavro.read(path, sample_rate=rate, channels_first=False)
    assert interleaved.flags.c_contiguous and np.array_equal(interleaved, stored.T)
    expected16 = np.clip(np.rint(stored.astype(np.float64) * 32768), -32768, 32767).astype(np.int16)
    assert np.array_equal(tavro.read(path, sample_rate=rate, dtype="int16")[0], expected16)
    mono, _ = tavro.read(path, sample_rate=rate, num_channels=1)
    assert mono.shape == (1, stored.shape[1])
    if rate == 16000:  # the mean is taken before resampling
        total = stored[0].copy()
        for row in stored[1:]:
            total += row
        assert np.array_equal(mono[0], total * np.float32(1 / 6))
    stereo, _ = tavro.read(path, sample_rate=rate, num_channels=2)
    assert stereo.shape == (2, stored.shape[1])
    one = tavro.read(streams.path("mono_47999.opus"), sample_rate=rate)[0]
    assert np.array_equal(tavro.read(streams.path("mono_47999.opus"), sample_rate=rate, num_channels=2)[0],
                          np.vstack([one, one]))


@pytest.mark.parametrize("rate", [8000, 24000])
def test_gains_at_another_rate(streams, rate):
    path = streams.path("gain-2000_preskip314_mono_96000.opus")
    header, _ = tavro.read(path, sample_rate=rate)
    none, _ = tavro.read(path, sample_rate=rate, gain="none")
    loud = np.abs(none) > 1e-2
    ratio = header[loud] / none[loud]
    assert np.allclose(ratio, 10 ** (-2000 / 5120), rtol=1e-4)
    tagged = streams.path("tagged.opus")
    track, _ = tavro.read(tagged, sample_rate=rate, gain="track")
    plain, _ = tavro.read(tagged, sample_rate=rate)
    loud = np.abs(plain) > 1e-2
    assert np.allclose(track[loud] / plain[loud], 10 ** (-1280 / 5120), rtol=1e-4)


@pytest.mark.parametrize("rate", [16000, 44100])
def test_every_kind_of_source_gives_the_same_frames(streams, rate):
    path = streams.path("chained_same.opus")
    expected, _ = tavro.read(path, sample_rate=rate)
    data = open(path, "rb").read()
    with open(path, "rb") as f:
        assert np.array_equal(tavro.read(f, sample_rate=rate)[0], expected)
    assert np.array_equal(tavro.read(data, sample_rate=rate)[0], expected)
    assert np.array_equal(tavro.read(Unseekable(data), sample_rate=rate)[0], expected)
    with tavro.OpusFile(Unseekable(data), sample_rate=rate) as f:
        assert f.frames is None
        assert np.array_equal(f.read(), expected)


@pytest.mark.parametrize("rate", [16000, 22050])
def test_failures_read_as_at_48k(streams, rate):
    path = streams.path("not_opus.opus")
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(path, sample_rate=rate)
    code = streams.facts("not_opus.opus")["failure"]["code"]
    assert str(e.value) == f"Could not open {path}: not an Ogg stream"
    assert code == -132
    mixed = streams.path("chained_mixed.opus")
    for source in (mixed, Unseekable(open(mixed, "rb").read())):
        with pytest.raises(tavro.FormatError) as e:
            tavro.read(source, sample_rate=rate)
        shown = mixed if source is mixed else "<Unseekable object>"
        assert str(e.value) == (f"Cannot decode {shown} with its channels as stored: link 1 has 2 channels, "
                                "link 0 has 1; choose 1 or 2 output channels")
    assert tavro.read(mixed, sample_rate=rate, num_channels=2)[0].shape[0] == 2
    bad = streams.path("bad_packet.opus")
    after = streams.facts("bad_packet.opus")["failure"]["after_samples"]
    with pytest.raises(tavro.DecodeError) as e:
        tavro.read(bad, sample_rate=rate)
    assert str(e.value) == f"Could not decode {bad} at {after / 48000:.3f} s: {EBADPACKET}"


@pytest.mark.parametrize("value, error, message", [
    (0, ValueError, "sample_rate must be from 1 to 384000 Hz, got 0"),
    (384001, ValueError, "sample_rate must be from 1 to 384000 Hz, got 384001"),
    (-16000, ValueError, "sample_rate must be from 1 to 384000 Hz, got -16000"),
    (16000.0, TypeError, "sample_rate must be None or an int, not float"),
    ("16000", TypeError, "sample_rate must be None or an int, not str"),
    (True, TypeError, "sample_rate must be None or an int"),
])
def test_bad_sample_rates(streams, value, error, message):
    for call in (tavro.read, tavro.info, tavro.OpusFile):
        with pytest.raises(error) as e:
            call(streams.path("mono_48000.opus"), sample_rate=value)
        assert str(e.value) == message


def test_numpy_integer_rate(streams):
    data, rate = tavro.read(streams.path("mono_48000.opus"), sample_rate=np.int64(16000))
    assert rate == 16000 and type(rate) is int and data.shape == (1, 16000)
