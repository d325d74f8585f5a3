"""What Info says beyond the first link's headers (links, logical streams,
start time, pictures, channel layout), what a rejected stream is said to be,
and OpusFile's end."""

import io
import struct

import numpy as np
import pytest

import tavro

READS_OPUS = "; tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4"
REJECTED = [
    ("tone.wav", 'not an Ogg stream (starts with "RIFF": a WAV file?)' + READS_OPUS),
    ("tone.flac", 'not an Ogg stream (starts with "fLaC": a FLAC file?)' + READS_OPUS),
    ("tone.mp3", 'not an Ogg stream (starts with "ID3": an MP3 file?)' + READS_OPUS),
    ("vorbis.ogg", "an Ogg stream without Opus (it holds Vorbis)" + READS_OPUS),
    ("flac.oga", "an Ogg stream without Opus (it holds FLAC)" + READS_OPUS),
    ("random.bin", "not an Ogg stream"),
    ("not_opus.opus", "not an Ogg stream"),
    ("zero_bytes.opus", "the stream is empty (0 bytes)"),
]


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._inner = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._inner.readinto(b)


@pytest.mark.parametrize("rate", [None, 16000])
@pytest.mark.parametrize("name, reason", REJECTED)
def test_a_rejected_stream_says_what_it_is(streams, name, reason, rate):
    path = streams.path(name)
    data = open(path, "rb").read()
    for source, shown in ((path, path), (data, f"<bytes object, {len(data)} bytes>"),
                          (Unseekable(data), "<Unseekable object>")):
        with pytest.raises(tavro.FormatError) as e:
            tavro.read(source, sample_rate=rate)
        assert str(e.value) == f"Could not open {shown}: {reason}"
        assert e.value.reason == reason


def test_an_opus_header_fault_keeps_opusfiles_sentence(streams):
    with pytest.raises(tavro.FormatError) as e:
        tavro.info(streams.path("head_only.opus"))
    sentence = ("A required header packet was not properly formatted, contained illegal values, "
                "or was missing altogether.")
    assert str(e.value) == f"Could not open {streams.path('head_only.opus')} as Ogg Opus: {sentence}"
    assert e.value.reason == f"not Ogg Opus: {sentence}"


# (start in s, frames, channels, input rate) per link, at 48 and 16 kHz
LINKS = {
    "chained_rates.opus": [(0.0, 96000, 1, 16000), (2.0, 48000, 2, 48000), (3.0, 48000, 1, 48000)],
    "chained_mixed.opus": [(0.0, 48000, 1, 48000), (1.0, 48000, 2, 48000)],
    "stereo_96000.opus": [(0.0, 96000, 2, 48000)],
}


@pytest.mark.parametrize("rate", [48000, 16000])
@pytest.mark.parametrize("name", sorted(LINKS))
def test_links(streams, name, rate):
    info = tavro.info(streams.path(name), sample_rate=rate)
    want = [(start, frames * rate // 48000, ch, input_rate) for start, frames, ch, input_rate in LINKS[name]]
    assert [(link.start, link.frames, link.num_channels, link.input_sample_rate) for link in info.links] == want
    assert sum(link.frames for link in info.links) == info.frames
    first = info.links[0]
    assert (first.num_channels, first.input_sample_rate, first.vendor, first.tags, first.pre_skip) == (
        info.num_channels, info.input_sample_rate, info.vendor, info.tags, info.pre_skip)


def test_an_unseekable_chain_tells_its_first_link(streams):
    data = open(streams.path("chained_rates.opus"), "rb").read()
    info = tavro.info(Unseekable(data))
    assert [(link.start, link.frames, link.num_channels, link.input_sample_rate) for link in info.links] == [
        (0.0, None, 1, 16000)]


STREAMS = {
    "two_opus.opus": ([(0x7A0012, "opus"), (0x7A0001, "opus")], "stereo_48000.opus"),
    "vorbis_opus.opus": ([(31, "vorbis"), (0x7A0002, "opus")], "mono_48000.opus"),
    "skeleton_two_opus.opus": ([(0x7A00C0, "skeleton"), (0x7A0002, "opus"), (0x7A0012, "opus")],
                               "mono_48000.opus"),
    "mono_48000.opus": ([(0x7A0002, "opus")], "mono_48000.opus"),
}


@pytest.mark.parametrize("rate", [None, 16000])
@pytest.mark.parametrize("name", sorted(STREAMS))
def test_logical_streams_and_the_one_decoded(streams, name, rate):
    listed, alone = STREAMS[name]
    data = open(streams.path(name), "rb").read()
    for source in (streams.path(name), Unseekable(data)):
        info = tavro.info(source, sample_rate=rate)
        assert [(s.serial, s.codec) for s in info.streams] == listed
    # The first Opus stream, bit for bit what the file it came from decodes to.
    got, _ = tavro.read(streams.path(name), sample_rate=rate)
    want, _ = tavro.read(streams.path(alone), sample_rate=rate)
    assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("rate", [None, 16000])
def test_start_time_of_a_capture_from_mid_stream(streams, rate):
    path = streams.path("start_granule.opus")
    data = open(path, "rb").read()
    for source in (path, data, Unseekable(data)):
        info = tavro.info(source, sample_rate=rate)
        assert info.start_time == (3 * 48000 + 4321) / 48000  # ffprobe: 3.090021
    assert tavro.info(streams.path("stereo_48000.opus"), sample_rate=rate).start_time == 0.0
    # Positions stay relative to the first sample.
    got, _ = tavro.read(path, sample_rate=rate, start=0.25, stop=0.5)
    want, _ = tavro.read(streams.path("stereo_48000.opus"), sample_rate=rate, start=0.25, stop=0.5)
    assert np.array_equal(got, want)


def test_pictures_are_decoded_and_left_out_of_the_tags(streams):
    for rate in (None, 16000):
        info = tavro.info(streams.path("picture.opus"), sample_rate=rate)
        assert [(p.type, p.mime, p.description, p.width, p.height) for p in info.pictures] == [
            (3, "image/png", "Front cover", 24, 16)]
        image = info.pictures[0].data
        assert image[:8] == b"\x89PNG\r\n\x1a\n" and image[12:16] == b"IHDR"
        assert struct.unpack(">II", image[16:24]) == (24, 16)
        assert "METADATA_BLOCK_PICTURE" not in info.tags
        assert info.tags["TITLE"] == ["With a picture"]
        assert info.links[0].pictures == info.pictures


@pytest.mark.parametrize("name, layout", [("mono_48000.opus", "mono"), ("stereo_48000.opus", "stereo"),
                                          ("six_channel.opus", "5.1")])
def test_channel_layout(streams, name, layout):
    assert tavro.info(streams.path(name)).channel_layout == layout


@pytest.mark.parametrize("rate", [None, 16000])
def test_opusfile_ends_at_its_end(streams, rate):
    with tavro.OpusFile(streams.path("mono_48000.opus"), sample_rate=rate) as f:
        end = f.frames
        for exact in (False, True):
            with pytest.raises(ValueError) as e:
                f.seek(end + 1, exact=exact)
            assert str(e.value) == f"frame {end + 1} is past the end of the stream ({end} frames)"
        with pytest.raises(ValueError):
            f.seek(10 ** 9)
        assert f.seek(end) == end and f.tell() == end
        assert f.read().shape == (1, 0) and f.tell() == end
        f.seek(end - 10, exact=True)
        assert f.read().shape == (1, 10) and f.tell() == end


def test_the_errors_keep_their_reason_through_pickling(streams):
    import pickle
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(streams.path("tone.wav"))
    again = pickle.loads(pickle.dumps(e.value))
    assert (str(again), again.reason) == (str(e.value), e.value.reason)


# (file, stream, the single-stream file its pages came from)
CHOSEN = [
    ("two_opus.opus", 0, "stereo_48000.opus"),
    ("two_opus.opus", 1, "mono_96000.opus"),
    ("skeleton_two_opus.opus", 1, "stereo_48000.opus"),
    ("vorbis_opus.opus", 0, "mono_48000.opus"),
    # the second link has one Opus stream only: stream=1 has none of it
    ("chained_two_opus.opus", 1, "mono_96000.opus"),
]


@pytest.mark.parametrize("rate", [None, 16000, 44100])
@pytest.mark.parametrize("name, stream, alone", CHOSEN)
def test_a_chosen_stream_decodes_as_its_own_file(streams, name, stream, alone, rate):
    want, _ = tavro.read(streams.path(alone), sample_rate=rate)
    data = open(streams.path(name), "rb").read()
    for source in (streams.path(name), data, Unseekable(data)):
        got, _ = tavro.read(source, stream=stream, sample_rate=rate)
        assert got.dtype == want.dtype and np.array_equal(got, want)
    info = tavro.info(streams.path(name), stream=stream, sample_rate=rate)
    assert (info.frames, info.num_channels) == (want.shape[1], want.shape[0])
    assert info.streams == tavro.info(streams.path(name)).streams  # as stored, whichever is decoded
    # crops and exact seeks within the chosen stream
    rate_out = rate or 48000
    crop, _ = tavro.read(streams.path(name), stream=stream, sample_rate=rate, start=0.5, exact=True)
    assert np.array_equal(crop, want[:, rate_out // 2:])
    with tavro.OpusFile(data, stream=stream, sample_rate=rate) as f:
        whole = f.read()
        f.seek(rate_out // 4, exact=True)
        part = f.read(rate_out // 10)
    assert np.array_equal(whole, want)
    assert np.array_equal(part, want[:, rate_out // 4:rate_out // 4 + rate_out // 10])


def test_a_stream_that_is_not_there(streams):
    path = streams.path("two_opus.opus")
    data = open(path, "rb").read()
    reason = "stream=2 asks for Opus stream 2 (counting from 0), and the first link has 2"
    for source, shown in ((path, path), (Unseekable(data), "<Unseekable object>")):
        with pytest.raises(tavro.FormatError) as e:
            tavro.info(source, stream=2)
        assert (str(e.value), e.value.reason) == (f"Could not open {shown}: {reason}", reason)
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(streams.path("tone.wav"), stream=1)
    assert e.value.reason == 'not an Ogg stream (starts with "RIFF": a WAV file?)' + READS_OPUS
    with pytest.raises(ValueError) as e:
        tavro.read(path, stream=-1)
    assert str(e.value) == "stream must be 0 or more, got -1"
    with pytest.raises(TypeError) as e:
        tavro.info(path, stream=1.0)
    assert str(e.value) == "stream must be an int, not float"


@pytest.mark.parametrize("rate", [None, 16000])
def test_a_chosen_stream_splits_across_threads(streams, rate):
    path = streams.path("music_beside_tone.opus")
    want, _ = tavro.read(streams.path("celt_music_30s.opus"), sample_rate=rate)
    for threads in (1, 3):
        got, _ = tavro.read(path, stream=1, sample_rate=rate, threads=threads)
        assert np.array_equal(got, want)
    with tavro.OpusFile(path, stream=1, sample_rate=rate) as f:
        got = f.read(threads=3)
        assert len(f._decoder.seams()) == 2  # split, not read on one thread
    assert np.array_equal(got, want)
