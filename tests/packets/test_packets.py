"""tavro.Decoder and tavro.Encoder, the packet-level classes.

The core classes are checked against libopus's own calls bit for bit in
tests/core/packets_test.cpp; here the Python layer: the packets of the
fixtures decoded as tavro.read decodes the files, losses, bad packets and
arguments, the encoder against tavro.write and round trips."""

import sys
import threading

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR
from tavro_testsupport.arrays import assert_identical

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import oggpage  # noqa: E402

RATES = (8000, 12000, 16000, 24000, 48000)


def ogg_packets(data):
    """The packets of an Ogg Opus stream: (OpusHead, audio packets)."""
    packets = [p for p, _ in oggpage.parse_packets(oggpage.parse_pages(data))]
    return packets[0], packets[2:]


def pre_skip(head):
    return int.from_bytes(head[10:12], "little")


def signal(rate, channels, frames, seed=0):
    """Tones and noise, different per channel (55 Hz on the LFE of 6 to 8
    channels, which the encoder low-passes), with a pause."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    hz = [55 if 6 <= channels <= 8 and c == channels - 1 else 180 + 90 * c for c in range(channels)]
    x = np.stack([0.3 * np.sin(2 * np.pi * hz[c] * t) * (0.6 + 0.4 * np.sin(3 * t))
                  + 0.03 * rng.standard_normal(frames) for c in range(channels)])
    x[:, frames // 2: frames // 2 + rate // 4] = 0
    return x.astype(np.float32)


@pytest.mark.parametrize("name", ["mono_48000.opus", "stereo_48000.opus", "six_channel.opus",
                                  "gain1536_stereo_96000.opus"])
@pytest.mark.parametrize("rate", RATES)
def test_packets_decode_as_read_decodes_the_file(streams, name, rate):
    """Every packet through Decoder.from_head, with and without out=, in
    float32 and int16: with the pre-skip dropped, tavro.read's samples."""
    head, packets = ogg_packets(streams.bytes(name))
    for dtype in ("float32", "int16"):
        want = tavro.read(streams.path(name), sample_rate=rate, dtype=dtype)[0]
        fresh = tavro.Decoder.from_head(head, rate, dtype=dtype)
        reused = tavro.Decoder.from_head(head, rate, dtype=dtype)
        out = np.full((fresh.num_channels, rate // 10), 7, dtype=dtype)
        pieces = []
        for packet in packets:
            got = fresh.decode(packet)
            into = reused.decode(packet, out=out)
            assert np.shares_memory(into, out) and into.ctypes.data == out.ctypes.data
            np.testing.assert_array_equal(into, got)
            assert got.flags.c_contiguous and got.shape[0] == fresh.num_channels
            pieces.append(got)
        start = (pre_skip(head) * rate + 24000) // 48000  # the readers' rounding, half up
        decoded = np.concatenate(pieces, axis=1)[:, start:start + want.shape[1]]
        assert_identical(np.ascontiguousarray(decoded), want)
        assert fresh.last_duration == got.shape[1]
        assert fresh.final_range == reused.final_range != 0


def test_attributes_follow_the_last_packet():
    enc = tavro.Encoder(16000, 1, application="voip", bitrate=24000)
    packets = enc.encode(signal(16000, 1, 3200))
    dec = tavro.Decoder(16000, 1)
    assert (dec.last_duration, dec.mode, dec.bandwidth, dec.sample_rate, dec.num_channels, dec.dtype) == \
        (0, None, None, 16000, 1, np.float32)
    dec.decode(packets[3])
    assert (dec.last_duration, dec.mode, dec.bandwidth) == (320, "silk", "wideband")
    dec.decode(None, frames=160)  # a concealment keeps the packet's mode
    assert (dec.last_duration, dec.mode, dec.bandwidth) == (160, "silk", "wideband")
    music = tavro.Encoder(48000, 2, bitrate=128000).encode(signal(48000, 2, 4800))
    dec = tavro.Decoder(48000, 2)
    dec.decode(music[2])
    assert (dec.last_duration, dec.mode, dec.bandwidth) == (960, "celt", "fullband")
    dec.reset()
    assert (dec.last_duration, dec.mode, dec.bandwidth) == (0, None, None)


def fec_packets():
    """Voiced, speech-like packets with FEC (SILK codes FEC for frames its
    voice detector marks as speech only)."""
    t = np.arange(16000) / 16000
    speech = 0.4 * np.sin(2 * np.pi * 140 * t) * np.sin(2 * np.pi * 900 * t) * (0.6 + 0.4 * np.sin(5 * t))
    enc = tavro.Encoder(16000, 1, application="voip", bitrate=28000, fec=True, packet_loss=20)
    return enc.encode(speech.astype(np.float32))


def test_loss_concealment_and_fec():
    """None and an empty packet conceal alike; fec=True recovers a loss from
    the next packet (other frames than concealment, of that packet's
    duration by default), and that packet then decodes as it would have."""
    packets = fec_packets()
    decoders = [tavro.Decoder(16000, 1) for _ in range(4)]
    for d in decoders:
        for p in packets[:10]:
            d.decode(p)
    concealed = decoders[0].decode(None, frames=320)
    assert_identical(decoders[1].decode(b"", frames=320), concealed)
    recovered = decoders[2].decode(packets[11], fec=True)
    assert_identical(decoders[3].decode(packets[11], fec=True, frames=320), recovered)
    assert recovered.shape == concealed.shape == (1, 320)
    assert not np.array_equal(recovered, concealed)
    after = [d.decode(packets[11]) for d in decoders]
    assert_identical(after[3], after[2])


def test_bad_packets_raise_and_leave_the_decoder_usable(streams):
    """A TOC with an impossible frame count, a length that overruns: libopus's
    reason, and the packets after decode as if the bad ones never came."""
    _, packets = ogg_packets(streams.bytes("stereo_48000.opus"))
    toc = 31 << 3 | 4  # CELT fullband 20 ms, stereo
    bad = [bytes([0x03, 0x00]), bytes([16 << 3 | 3, 49]), bytes([toc | 1, 1, 2, 3]), bytes([toc | 2, 200, 1, 2])]
    dec, clean = tavro.Decoder(48000, 2), tavro.Decoder(48000, 2)
    for i, packet in enumerate(packets):
        if i % 4 == 1:
            with pytest.raises(tavro.DecodeError) as caught:
                dec.decode(bad[i // 4 % len(bad)])
            assert str(caught.value) == "libopus refused the packet: corrupted stream"
            assert caught.value.reason == "corrupted stream"
        assert_identical(dec.decode(packet), clean.decode(packet))


def test_downmix_is_libopus_own():
    """num_channels=1 on a stereo stream: libopus's downmix, close to the
    mean of the two channels but not the mean (which tavro.read gives)."""
    packets = tavro.Encoder(48000, 2, bitrate=96000).encode(signal(48000, 2, 9600))
    mono, stereo = tavro.Decoder(48000, 1), tavro.Decoder(48000, 2)
    for p in packets:
        m, s = mono.decode(p), stereo.decode(p)
    mean = s.mean(axis=0, dtype=np.float32)
    assert m.shape == (1, 960)
    assert not np.array_equal(m[0], mean)
    assert np.max(np.abs(m[0] - mean)) < 0.05


@pytest.mark.parametrize("channels", [1, 2])
def test_encoder_packets_decode_as_the_writers(channels):
    """At 48 kHz, the same input and settings as tavro.write: the packets
    of the Ogg file decode alike, all but the last (which libopusenc pads
    with an extrapolation, the encoder with silence). Complexity 5: from 7
    up libopus's analysis looks at the frames libopusenc holds ahead."""
    x = signal(48000, channels, 48000 + 1234)
    options = dict(bitrate=32000 * channels, complexity=5, frame_duration=20)
    _, written = ogg_packets(tavro.write(None, x, 48000, **options))
    enc = tavro.Encoder(48000, channels, **options)
    ours = enc.encode(x[:, :777]) + enc.encode(x[:, 777:]) + enc.flush()
    assert len(ours) == len(written)
    a, b = tavro.Decoder(48000, channels), tavro.Decoder(48000, channels)
    for mine, theirs in zip(ours[:-1], written[:-1]):
        assert_identical(a.decode(mine), b.decode(theirs))


@pytest.mark.parametrize("rate,channels,frame_duration", [(8000, 1, 20), (12000, 2, 10), (16000, 1, 60),
                                                          (24000, 2, 2.5), (48000, 6, 20), (16000, 3, 40)])
def test_encoder_round_trip(rate, channels, frame_duration):
    """Blocks of any size give the packets one block gives; flush pads to
    the lookahead, so the decode with pre_skip dropped holds every frame;
    nothing more to flush then; encoding goes on after."""
    x = signal(rate, channels, rate + 333)
    whole = tavro.Encoder(rate, channels, frame_duration=frame_duration)
    pieces = tavro.Encoder(rate, channels, frame_duration=frame_duration)
    packets = whole.encode(x) + whole.flush()
    split, at = [], 0
    for size in [0, 1, 7, 500, 13, 2000] * 100:
        split += pieces.encode(x[:, at:at + size])
        at = min(at + size, x.shape[1])
    split += pieces.flush()
    assert split == packets
    assert whole.flush() == []
    size = whole.frame_size
    assert size == rate * frame_duration / 1000
    assert len(packets) == -(-(x.shape[1] + whole.pre_skip) // size)
    dec = tavro.Decoder.from_head(whole.opus_head, rate)
    y = np.concatenate([dec.decode(p) for p in packets], axis=1)[:, whole.pre_skip:whole.pre_skip + x.shape[1]]
    assert y.shape == x.shape
    error = np.sum((y - x) ** 2) / np.sum(x ** 2)
    assert error < 0.1
    assert len(whole.encode(x[:, :size])) == 1


def test_opus_head_describes_the_packets():
    """The ID header: pre-skip at 48 kHz, the input rate, the layout."""
    stereo = tavro.Encoder(16000, 2)
    assert stereo.pre_skip == 104
    assert stereo.opus_head == b"OpusHead\x01\x02" + (312).to_bytes(2, "little") + (16000).to_bytes(4, "little") + \
        b"\x00\x00\x00"
    six = tavro.Encoder(48000, 6)
    assert six.opus_head[18:] == b"\x01\x04\x02\x00\x04\x01\x02\x03\x05"
    assert tavro.Decoder.from_head(six.opus_head).num_channels == 6


def test_dtx_and_int16_input():
    """DTX: packets of 1 or 2 bytes in the pause. int16 frames encode as
    their float32 equivalents would (x / 32768), with 16-bit depth."""
    x = signal(16000, 1, 16000)
    packets = tavro.Encoder(16000, 1, application="voip", dtx=True).encode(x)
    assert min(len(p) for p in packets) <= 2 < max(len(p) for p in packets)
    pcm = np.round(x * 20000).astype(np.int16)
    by_int = tavro.Encoder(16000, 1).encode(pcm)
    assert len(by_int) == 50 and all(len(p) > 2 for p in by_int)


DECODER_ERRORS = [
    (lambda: tavro.Decoder(44100), ValueError, "sample_rate must be 8000, 12000, 16000, 24000 or 48000 Hz, got 44100"),
    (lambda: tavro.Decoder(48000, 3), ValueError, "num_channels must be 1 or 2, got 3"),
    (lambda: tavro.Decoder(48000, 2.0), TypeError, "num_channels must be an int, not float"),
    (lambda: tavro.Decoder(dtype="float64"), ValueError, "dtype must be float32 or int16, got 'float64'"),
    (lambda: tavro.Decoder.from_head("OpusHead"), TypeError, "opus_head must be a bytes-like object, not str"),
    (lambda: tavro.Decoder.from_head(b"OpusHeaX\x01\x02" + bytes(9)), tavro.FormatError,
     "opus_head is not an OpusHead tavro can decode: A purported Ogg Opus stream did not begin with an Ogg page, "
     "a purported header packet did not start with one of the required strings, 'OpusHead' or 'OpusTags', or a "
     "link in a chained file was encountered that did not contain any logical Opus streams."),
    (lambda: tavro.Decoder().decode("packet"), TypeError, "packet must be None or a bytes-like object, not str"),
    (lambda: tavro.Decoder().decode(None), ValueError,
     "frames must be given to conceal a lost packet (packet None or empty)"),
    (lambda: tavro.Decoder().decode(None, frames=100), ValueError,
     "frames must be a multiple of 120 (2.5 ms at 48000 Hz) from 120 to 5760, got 100"),
    (lambda: tavro.Decoder(8000).decode(b"", frames=980), ValueError,
     "frames must be a multiple of 20 (2.5 ms at 8000 Hz) from 20 to 960, got 980"),
    (lambda: tavro.Decoder().decode(None, fec=True, frames=960), ValueError,
     "fec=True decodes the lost packet from the packet after it: give that packet"),
    (lambda: tavro.Decoder().decode(b"\xfc\xff\xfe", frames=960), ValueError,
     "frames is only for a lost packet (packet None or empty) or fec=True"),
    (lambda: tavro.Decoder().decode(None, frames=960, out=np.zeros((2, 960), np.int16)), TypeError,
     "out must be a writable C-contiguous 2-D float32 array (channels, frames)"),
    (lambda: tavro.Decoder().decode(None, frames=960, out=np.zeros((960, 2), np.float32).T), TypeError,
     "out must be a writable C-contiguous 2-D float32 array (channels, frames)"),
    (lambda: tavro.Decoder().decode(None, frames=960, out=np.zeros((1, 960), np.float32)), ValueError,
     "out has 1 channels, the decoder gives 2"),
    (lambda: tavro.Decoder().decode(None, frames=960, out=np.zeros((2, 959), np.float32)), ValueError,
     "out holds 959 frames, the call gives 960"),
]

ENCODER_ERRORS = [
    (lambda: tavro.Encoder(44100, 1), ValueError, "sample_rate must be 8000, 12000, 16000, 24000 or 48000 Hz, got 44100"),
    (lambda: tavro.Encoder(48000, 0), ValueError, "data must have 1 to 255 channels, got 0"),
    (lambda: tavro.Encoder(48000, 1, packet_loss=101), ValueError,
     "packet_loss must be from 0 to 100 (percent), got 101"),
    (lambda: tavro.Encoder(48000, 1, bitrate=100), ValueError,
     "bitrate must be None or from 500 to 512000 bit/s for 1 channel(s), got 100"),
    (lambda: tavro.Encoder(48000, 1, frame_duration=30), ValueError,
     "frame_duration must be 2.5, 5, 10, 20, 40 or 60 ms, got 30"),
    (lambda: tavro.Encoder(48000, 1, application="music"), ValueError,
     "application must be one of 'audio', 'voip', 'lowdelay', got 'music'"),
    (lambda: tavro.Encoder(48000, 1).encode(np.zeros((2, 960), np.float32)), ValueError,
     "frames has 2 channels, the encoder 1"),
    (lambda: tavro.Encoder(48000, 1).encode(np.zeros(960, np.int32)), ValueError,
     "data must be float32, float64 or int16, got int32"),
    (lambda: tavro.Encoder(48000, 1).encode(np.array([0, 0, 0, np.nan], np.float32)), ValueError,
     "data has a sample that is NaN, infinite or beyond float32's range at frame 3, channel 0"),
]


@pytest.mark.parametrize("call,kind,message", DECODER_ERRORS + ENCODER_ERRORS)
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert str(caught.value) == message


def test_a_refused_block_encodes_nothing():
    enc, clean = tavro.Encoder(48000, 1), tavro.Encoder(48000, 1)
    x = signal(48000, 1, 2000)
    bad = x.copy()
    bad[0, 1500] = np.inf
    assert enc.encode(x[:, :500]) == clean.encode(x[:, :500])
    with pytest.raises(ValueError):
        enc.encode(bad)
    assert enc.encode(x[:, 500:]) + enc.flush() == clean.encode(x[:, 500:]) + clean.flush()


def test_one_object_per_thread(streams):
    """Decoders on threads of their own (the lock released while libopus
    works) give what one thread gives."""
    head, packets = ogg_packets(streams.bytes("six_channel.opus"))

    def run(results, i):
        dec = tavro.Decoder.from_head(head, 24000)
        results[i] = np.concatenate([dec.decode(p) for p in packets], axis=1)

    results = [None] * 4
    threads = [threading.Thread(target=run, args=(results, i)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alone = [None]
    run(alone, 0)
    for r in results:
        assert_identical(r, alone[0])
