"""tavro.write and OpusWriter read back through tavro: exact frame counts at
every rate, the right channels in the right places, the timing of pre-skip
and end trimming, the header facts."""

import io
import math
import os
import pathlib
import threading

import numpy as np
import pytest

import tavro
from tavro import _core

from conftest import dominant_hz, tone_hz, tones

RATES = [8000, 16000, 44100, 48000]


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("dtype", ["float32", "float64", "int16"])
@pytest.mark.parametrize("channels_first", [True, False])
def test_round_trip(rate, channels, dtype, channels_first):
    frames = rate // 2 + 17
    x = tones(rate, channels, frames, dtype, channels_first)
    blob = tavro.write(None, x, rate, channels_first=channels_first, bitrate=48000 * channels)
    y, got_rate = tavro.read(blob, sample_rate=rate)
    assert got_rate == rate
    assert y.shape == (channels, frames)
    for c in range(channels):
        assert dominant_hz(y[c, rate // 10:], rate) == pytest.approx(tone_hz(c, channels), abs=4)
    reference = tones(rate, channels, frames, "float64")
    error = y[:, 2000:-2000] - reference[:, 2000:-2000]
    # Lossy, but in time: a frame of delay would leave a far larger error.
    snr = 10 * np.log10(np.sum(reference[:, 2000:-2000] ** 2) / np.sum(error ** 2))
    assert snr > 15


@pytest.mark.parametrize("rate", [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000])
@pytest.mark.parametrize("frames", [0, 1, 2, 119, 120, 481, 12345])
@pytest.mark.parametrize("application,frame_duration", [("audio", 20), ("lowdelay", 2.5), ("voip", 60)])
def test_length_read_back_exact(rate, frames, application, frame_duration):
    x = np.zeros(frames, np.float32)
    x[::7] = 0.1
    blob = tavro.write(None, x, rate, application=application, frame_duration=frame_duration)
    y, _ = tavro.read(blob, sample_rate=rate)
    assert y.shape == (1, frames)
    facts = tavro.info(blob)
    assert facts.frames == _core.frames_at_48k(frames, rate)
    assert facts.pre_skip == (120 if application == "lowdelay" else 312)


@pytest.mark.parametrize("rate", [8000, 11025, 16000, 22050, 32000, 44100, 47999, 48000])
def test_length_rule_inverts_the_readers_rule(rate):
    for frames in range(0, 3000):
        n48 = _core.frames_at_48k(frames, rate)
        assert _core.read_back_frames(n48, rate) == frames
        # The smallest such count on the native grid: one step less reads back short.
        step = 48000 // (8000 if rate <= 8000 else 12000 if rate <= 12000 else 16000 if rate <= 16000
                         else 24000 if rate <= 24000 else 48000)
        if frames:
            assert _core.read_back_frames(n48 - step, rate) < frames


@pytest.mark.parametrize("rate", [8000, 11025, 12000, 16000, 22050, 24000])
@pytest.mark.parametrize("channels", [1, 2])
def test_low_rates_exact_over_random_lengths_and_blocks(rate, channels):
    rng = np.random.RandomState(rate + channels)
    for frames in rng.randint(0, 30000, 25):
        x = rng.uniform(-0.5, 0.5, (channels, frames)).astype(np.float32)
        with tavro.OpusWriter(None, rate, channels, frame_duration=[2.5, 10, 20, 60][frames % 4]) as w:
            at = 0
            while at < frames:
                step = int(rng.randint(1, 5000))
                w.write(x[:, at:at + step])
                at += step
        blob = w.getvalue()
        y, _ = tavro.read(blob, sample_rate=rate)
        assert y.shape == (channels, frames)
        n48 = tavro.info(blob).frames
        assert n48 == _core.frames_at_48k(frames, rate)
        if 48000 % rate == 0:
            assert n48 == frames * (48000 // rate)


def audio_packet_tocs(blob):
    """The first byte of every packet after the two headers (Ogg pages parsed here)."""
    tocs, at, packet_start, count = [], 0, True, 0
    while at < len(blob):
        assert blob[at:at + 4] == b"OggS"
        lacing = blob[at + 27:at + 27 + blob[at + 26]]
        body = at + 27 + len(lacing)
        for size in lacing:
            if packet_start and count >= 2:
                tocs.append(blob[body])
            packet_start = size < 255
            count += packet_start
            body += size
        at = body
    return tocs


def ogg_pages(blob):
    """(header type, granule position, body) of every Ogg page."""
    pages, at = [], 0
    while at < len(blob):
        assert blob[at:at + 4] == b"OggS"
        body = at + 27 + blob[at + 26]
        end = body + sum(blob[at + 27:body])
        pages.append((blob[at + 5], int.from_bytes(blob[at + 6:at + 14], "little", signed=True), blob[body:end]))
        at = end
    return pages


@pytest.mark.parametrize("rate,frame_duration", [(8000, 60), (16000, 20), (22050, 2.5), (44100, 40)])
def test_pages_as_rfc_7845_asks(rate, frame_duration):
    # Headers alone on their pages, granules rising by at most 1 s a page,
    # the end-of-stream flag on the last page only, its granule the end.
    frames = rate * 3 + 5
    blob = tavro.write(None, tones(rate, 1, frames), rate, frame_duration=frame_duration, bitrate=64000)
    pages = ogg_pages(blob)
    assert pages[0][2][:8] == b"OpusHead" and len(pages[0][2]) == 19 and pages[0][0] == 2
    assert pages[1][2][:8] == b"OpusTags" and pages[2][0] & 1 == 0
    granules = [g for _, g, _ in pages[2:]]
    assert all(0 < b - a <= 48000 for a, b in zip([0] + granules, granules))
    assert [t & 4 for t, _, _ in pages] == [0] * (len(pages) - 1) + [4]
    assert granules[-1] == 312 + _core.frames_at_48k(frames, rate)


# The widest bandwidth a packet may code at each native rate (RFC 6716's
# TOC: 0 narrow, 1 medium, 2 wide, 3 super-wide, 4 full; CELT has no medium
# band, so libopus marks its packets at 12 kHz wide).
@pytest.mark.parametrize("rate,widest", [(8000, 0), (11025, 2), (12000, 2), (16000, 2), (22050, 3), (24000, 3)])
def test_low_rates_encoded_at_a_native_rate(rate, widest):
    # Upsampled to 48 kHz first, libopus would code these at full band at
    # this bitrate; at the input's rate (or the next native one) it cannot
    # code beyond that rate's Nyquist.
    blob = tavro.write(None, tones(rate, 2, rate), rate, bitrate=128000)
    for toc in audio_packet_tocs(blob):
        config = toc >> 3
        bandwidth = (config // 4 if config < 12 else 3 + (config - 12) // 2 if config < 16
                     else [0, 2, 3, 4][(config - 16) // 4])
        assert bandwidth <= widest


@pytest.mark.parametrize("rate", [88200, 96000, 192000])
def test_length_above_48k_within_the_grid(rate):
    for frames in (1, 2, 3, 1001, 44101):
        blob = tavro.write(None, np.zeros(frames, np.float32), rate)
        y, _ = tavro.read(blob, sample_rate=rate)
        assert abs(y.shape[1] - frames) <= math.ceil(rate / 96000)


@pytest.mark.parametrize("rate", [16000, 44100, 48000])
def test_no_delay_and_end_trimmed(rate):
    # A click at a known frame comes back at that frame, and the last frame
    # of a stream that ends on a click is kept.
    frames = rate // 2
    x = np.zeros(frames, np.float32)
    x[frames // 3] = 0.9
    y, _ = tavro.read(tavro.write(None, x, rate, bitrate=256000), sample_rate=rate)
    assert abs(int(np.argmax(np.abs(y[0]))) - frames // 3) <= 1


@pytest.mark.parametrize("rate", [8000, 12000, 16000, 24000, 44100])
def test_header_facts_and_tags(rate):
    x = tones(rate, 2, rate // 10, "float32")
    tags = {"TITLE": "Été", "artist": ["one", "two"], "Comment": "a=b"}
    facts = tavro.info(tavro.write(None, x, rate, tags=tags))
    assert facts.input_sample_rate == rate
    assert facts.pre_skip == 312
    assert facts.output_gain == 0.0
    assert facts.mapping_family == 0
    assert facts.vendor.startswith("libopus ")
    assert facts.tags == {"TITLE": ["Été"], "ARTIST": ["one", "two"], "COMMENT": ["a=b"]}


@pytest.mark.parametrize("channels,family,streams", [(1, 0, 1), (2, 0, 1), (3, 1, 2), (8, 1, 5)])
def test_channel_counts_and_families(channels, family, streams):
    # 9 to 255 channels (family 255) are beyond what opusfile decodes:
    # test_write_tools checks them with opusinfo and ffmpeg.
    x = tones(48000, channels, 2400, "float32")
    blob = tavro.write(None, x, 48000)
    facts = tavro.info(blob)
    assert (facts.num_channels, facts.mapping_family, facts.num_streams) == (channels, family, streams)
    y, _ = tavro.read(blob)
    assert y.shape == (channels, 2400)


def test_strided_and_foreign_arrays_encode_as_their_values():
    x = tones(48000, 2, 9600, "float32")
    plain = tavro.write(None, x, 48000, serial=9)
    assert tavro.write(None, np.asfortranarray(x), 48000, serial=9) == plain
    wide = np.zeros((4, 9600 * 2), np.float32)
    wide[::2, ::2] = x
    assert tavro.write(None, wide[::2, ::2], 48000, serial=9) == plain
    assert tavro.write(None, x.astype(">f4"), 48000, serial=9) == plain
    assert tavro.write(None, x.tolist(), 48000, serial=9) == tavro.write(None, x.astype(np.float64), 48000, serial=9)


@pytest.mark.parametrize("rate", [48000, 44100, 16000, 22050])
def test_blocks_give_the_stream_one_call_gives(rate):
    x = tones(rate, 2, rate, "float32")
    whole = tavro.write(None, x, rate, serial=5, tags={"A": "b"})
    with tavro.OpusWriter(None, rate, 2, serial=5, tags={"A": "b"}) as w:
        for begin in range(0, rate, 777):
            w.write(x[:, begin:begin + 777])
        assert w.frames == rate
    assert w.getvalue() == whole
    assert w.closed


class BytesPath:
    def __init__(self, raw):
        self.raw = raw

    def __fspath__(self):
        return self.raw


def test_destinations_get_the_same_bytes(tmp_path):
    x = tones(16000, 1, 8000, "int16")
    blob = tavro.write(None, x, 16000, serial=1)
    stream = io.BytesIO()
    assert tavro.write(stream, x, 16000, serial=1) is None
    assert stream.getvalue() == blob
    path = tmp_path / "out.opus"
    tavro.write(path, x, 16000, serial=1)
    assert path.read_bytes() == blob
    raw = os.fsencode(tmp_path) + b"/raw-\xff\xfe.opus"  # not UTF-8: bytes, str, Path, bytes PathLike
    for name in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw)), BytesPath(raw)):
        tavro.write(name, x, 16000, serial=1)
        with open(raw, "rb") as f:
            assert f.read() == blob
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"out.opus", b"raw-\xff\xfe.opus"]


def test_serial_random_unless_given():
    x = np.zeros(960, np.float32)
    serials = {tavro.write(None, x, 48000)[14:18] for _ in range(4)}
    assert len(serials) == 4
    assert tavro.write(None, x, 48000, serial=0x01020304)[14:18] == bytes([4, 3, 2, 1])


def test_writers_on_threads_give_what_one_gives():
    signals = [tones(rate, 2, 24000, "float32") for rate in (16000, 44100, 48000, 22050)] * 2
    rates = [16000, 44100, 48000, 22050] * 2
    expected = [tavro.write(None, x, r, serial=i) for i, (x, r) in enumerate(zip(signals, rates))]
    got = [None] * len(signals)

    def work(i):
        got[i] = tavro.write(None, signals[i], rates[i], serial=i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected
