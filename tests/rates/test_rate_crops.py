"""Crops and seeks at other output rates land on frame floor(t * rate + 0.5)
of a whole decode at that rate, with the pre-roll rule of 48 kHz."""

import math

import numpy as np
import pytest

import tavro
from tavro_testsupport.sources import Counting, Unseekable

RATES = [8000, 16000, 24000, 22050, 44100]
# CELT tones, SILK tones (whose mid-stream decodes never match a whole one),
# a chain (the crop in its second link), a pre-skip that rounds
CROPS = [("celt_chord_20s.opus", 7.3, 9.1), ("silk_tone_20s.opus", 12.25, 12.75),
         ("chained_same.opus", 1.1, 1.4), ("preskip313_mono_71999.opus", 0.2, 1.0)]


def _frame(seconds, rate):
    return math.floor(seconds * rate + 0.5)


@pytest.fixture(scope="module")
def whole(streams):
    cache = {}

    def get(name, rate):
        if (name, rate) not in cache:
            cache[name, rate] = tavro.read(streams.path(name), sample_rate=rate)[0]
        return cache[name, rate]
    return get


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name, start, stop", CROPS)
def test_exact_crop_is_the_whole_decode_bit_for_bit(streams, whole, name, start, stop, rate):
    got, got_rate = tavro.read(streams.path(name), start=start, stop=stop, exact=True, sample_rate=rate)
    expected = whole(name, rate)[:, _frame(start, rate):_frame(stop, rate)]
    assert got_rate == rate and got.shape == expected.shape
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name, start, stop", CROPS)
def test_loose_crop_lands_on_the_same_frames(streams, whole, name, start, stop, rate):
    got, _ = tavro.read(streams.path(name), start=start, stop=stop, sample_rate=rate)
    expected = whole(name, rate)[:, _frame(start, rate):_frame(stop, rate)]
    assert got.shape == expected.shape
    assert np.max(np.abs(got - expected)) < 1e-2


@pytest.mark.parametrize("rate", [16000, 22050])
def test_crop_of_an_unseekable_source_is_exact(streams, whole, rate):
    data = open(streams.path("celt_chord_20s.opus"), "rb").read()
    got, _ = tavro.read(Unseekable(data), start=3.3, stop=3.9, sample_rate=rate)
    assert np.array_equal(got, whole("celt_chord_20s.opus", rate)[:, _frame(3.3, rate):_frame(3.9, rate)])


@pytest.mark.parametrize("rate", RATES)
def test_opusfile_seek_and_tell(streams, whole, rate):
    expected = whole("celt_chord_20s.opus", rate)
    with tavro.OpusFile(streams.path("celt_chord_20s.opus"), sample_rate=rate) as f:
        for frame in (_frame(15.01, rate), _frame(2.5, rate), 7, 0):
            assert f.seek(frame) == frame and f.tell() == frame
            got = f.read(rate // 10)
            assert f.tell() == frame + rate // 10
            assert np.max(np.abs(got - expected[:, frame:frame + rate // 10])) < 1e-2
        f.seek(f.frames - 5)
        assert f.read().shape == (2, 5)
        f.seek(f.frames)
        assert f.read().shape == (2, 0)
        with pytest.raises(ValueError):
            f.seek(f.frames + 100)


@pytest.fixture(scope="module")
def long_stream(streams):
    """Two minutes in a page per packet (about 1.7 MB in 6000 pages): the
    audio packets of a 20 s stream six times over, one link."""
    import oggpage
    pages = oggpage.parse_pages(open(streams.path("celt_chord_20s.opus"), "rb").read())
    packets = [p for p, _ in oggpage.parse_packets(pages)]
    head, tags, audio = packets[0], packets[1], packets[2:] * 6
    granules, at = [], 0
    for p in audio:
        at += _packet_samples(p)
        granules.append(at)
    serial = pages[0].serial
    out = oggpage.paginate(serial, [([head], 0), ([tags], 0)], eos=False)
    out += oggpage.packets_to_pages(serial, audio, granules, seq_start=len(out), bos=False)
    return oggpage.write_pages(out)


def _packet_samples(packet):
    """Samples at 48 kHz in one Opus packet, from its TOC byte."""
    config, code = packet[0] >> 3, packet[0] & 3
    if config < 12:
        size = (480, 960, 1920, 2880)[config & 3]
    elif config < 16:
        size = (480, 960)[config & 1]
    else:
        size = (120, 240, 480, 960)[config & 3]
    return size * (1 if code == 0 else 2 if code < 3 else packet[1] & 0x3F)


@pytest.mark.parametrize("rate", [16000, 22050])
def test_a_deep_seek_reads_a_few_pages_not_the_link(long_stream, rate):
    source = Counting(long_stream)
    with tavro.OpusFile(source, sample_rate=rate) as f:
        whole = f.read()
        frame = _frame(110.0, rate)
        source.count = 0
        f.seek(frame)
        got = f.read(rate // 10)
    # Reading the link up to the target would take 1.6 MB.
    assert source.count < 200_000
    assert np.max(np.abs(got - whole[:, frame:frame + rate // 10])) < 1e-2


@pytest.mark.parametrize("rate", [8000, 22050])
def test_crops_past_the_end_and_empty_ranges(streams, whole, rate):
    path = streams.path("stereo_71999.opus")
    n = whole("stereo_71999.opus", rate).shape[1]
    assert tavro.read(path, start=2.0, sample_rate=rate)[0].shape == (2, 0)
    assert tavro.read(path, start=0.5, stop=0.5, sample_rate=rate)[0].shape == (2, 0)
    tail, _ = tavro.read(path, start=1.0, stop=5.0, sample_rate=rate, exact=True)
    assert np.array_equal(tail, whole("stereo_71999.opus", rate)[:, _frame(1.0, rate):n])
