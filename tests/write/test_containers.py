"""WebM, Matroska and CAF output: the container chosen (container=, else the
suffix), the samples read back bit-identical to the Ogg written from the same
input, the seekable and live forms, the tags, and other tools reading them
(ffmpeg, mkvinfo, GStreamer; ffmpeg and a small reader of our own for CAF)."""

import io
import json
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import tavro

from conftest import tones

RATES = [8000, 16000, 44100, 48000]
MAGIC = {"ogg": b"OggS", "webm": b"\x1a\x45\xdf\xa3", "matroska": b"\x1a\x45\xdf\xa3", "caf": b"caff"}


class Unseekable:
    """A file-like with write only: a pipe, a socket."""

    def __init__(self):
        self.data = bytearray()

    def write(self, b):
        self.data += b
        return len(b)


def doctype(blob):
    return b"matroska" if b"\x42\x82\x88matroska" in blob[:64] else b"webm" if b"\x42\x82\x84webm" in blob[:64] else None


@pytest.mark.parametrize("name,container,expected", [
    ("x.opus", None, "ogg"), ("x.OGG", None, "ogg"), ("x.oga", None, "ogg"), ("x.wav", None, "ogg"),
    ("noext", None, "ogg"), ("x.webm", None, "webm"), ("x.mka", None, "matroska"), ("x.mkv", None, "matroska"),
    ("x.caf", None, "caf"), ("x.webm", "matroska", "matroska"), ("x.mka", "webm", "webm"),
    ("x.bin", "webm", "webm"), ("x.opus", "ogg", "ogg"),
])
def test_the_container_follows_the_argument_then_the_suffix(tmp_path, name, container, expected):
    path = tmp_path / name
    tavro.write(str(path), np.zeros(4800, np.float32), 48000, container=container)
    blob = path.read_bytes()
    assert blob[:4] == MAGIC[expected]
    if expected in ("webm", "matroska"):
        assert doctype(blob) == expected.encode()
    if expected != "caf":
        assert tavro.info(str(path)).container == expected


@pytest.mark.parametrize("name,container,message", [
    ("x.mp4", None, "tavro reads but does not write MP4 (.mp4): name the file .opus, .ogg, .webm, .mka or .caf"),
    ("x.M4A", "ogg", "tavro reads but does not write MP4 (.m4a): name the file .opus, .ogg, .webm, .mka or .caf"),
    ("x.opus", "webm", "container 'webm' does not match the suffix .opus (ogg)"),
    ("x.webm", "caf", "container 'caf' does not match the suffix .webm (webm)"),
    ("x.caf", "matroska", "container 'matroska' does not match the suffix .caf (caf)"),
    ("x.opus", "mp3", "container must be None or one of 'ogg', 'webm', 'matroska', 'caf', got 'mp3'"),
])
@pytest.mark.parametrize("how", ["write", "writer"])
def test_a_container_that_cannot_be_is_refused_before_anything_is_written(tmp_path, name, container, message, how):
    path = tmp_path / name
    with pytest.raises(ValueError) as e:
        if how == "write":
            tavro.write(str(path), np.zeros(480, np.float32), 48000, container=container)
        else:
            tavro.OpusWriter(str(path), 48000, 1, container=container)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


def test_container_must_be_a_str():
    with pytest.raises(TypeError) as e:
        tavro.write(None, np.zeros(480, np.float32), 48000, container=1)
    assert str(e.value) == "container must be None or a str, not int"


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("container", ["webm", "matroska"])
@pytest.mark.parametrize("form", ["memory", "live"])
def test_webm_reads_back_as_the_ogg(rate, channels, container, form):
    frames = rate // 2 + 17
    x = tones(rate, channels, frames)
    ogg = tavro.write(None, x, rate, bitrate=48000 * channels)
    if form == "memory":
        blob = tavro.write(None, x, rate, bitrate=48000 * channels, container=container)
    else:
        sink = Unseekable()
        tavro.write(sink, x, rate, bitrate=48000 * channels, container=container)
        blob = bytes(sink.data)
    assert doctype(blob) == container.encode()
    # the live form: a segment of unknown size, no Cues
    assert (blob.find(b"\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff") > 0) == (form == "live")
    assert (b"\x1c\x53\xbb\x6b" in blob) == (form == "memory")
    want, _ = tavro.read(ogg, sample_rate=rate)
    got, got_rate = tavro.read(blob, sample_rate=rate)
    assert got_rate == rate and want.shape == (channels, frames)
    assert np.array_equal(got, want)
    info = tavro.info(blob)
    assert (info.container, info.num_channels, info.input_sample_rate) == (container, channels, rate)


@pytest.mark.parametrize("rate", [8000, 11025, 22050, 44100, 48000])
@pytest.mark.parametrize("frames", [0, 1, 119, 481, 12345])
@pytest.mark.parametrize("application,frame_duration", [("audio", 20), ("lowdelay", 2.5), ("voip", 60)])
def test_webm_lengths_and_trimming(rate, frames, application, frame_duration):
    x = np.random.RandomState(frames).uniform(-0.5, 0.5, (1, frames)).astype(np.float32)
    options = dict(application=application, frame_duration=frame_duration)
    want, _ = tavro.read(tavro.write(None, x, rate, **options), sample_rate=rate)
    got, _ = tavro.read(tavro.write(None, x, rate, container="webm", **options), sample_rate=rate)
    assert got.shape == (1, frames)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("seekable", [True, False])
def test_opus_writer_writes_webm_block_by_block(tmp_path, seekable):
    x = tones(16000, 2, 16000 * 3 + 5)
    target = tmp_path / "x.webm"
    stream = open(target, "wb") if seekable else Unseekable()
    with tavro.OpusWriter(stream, 16000, 2, container="webm") as w:
        for i in range(0, x.shape[1], 1000):
            w.write(x[:, i:i + 1000])
    if seekable:
        stream.close()
        blob = target.read_bytes()
    else:
        blob = bytes(stream.data)
    want, _ = tavro.read(tavro.write(None, x, 16000), sample_rate=16000)
    got, _ = tavro.read(blob, sample_rate=16000)
    assert np.array_equal(got, want)
    assert (b"\x1c\x53\xbb\x6b" in blob) == seekable


@pytest.mark.parametrize("container", ["webm", "caf"])
def test_a_seekable_file_like_is_written_from_where_it_stands(container):
    stream = io.BytesIO()
    stream.write(b"prefix")
    x = tones(48000, 1, 30000)
    tavro.write(stream, x, 48000, container=container)
    blob = stream.getvalue()
    assert blob[:6] == b"prefix" and blob[6:] == tavro.write(None, x, 48000, container=container)
    assert stream.tell() == len(blob)


def ebml_elements(blob, start, end):
    """{first byte: (id, payload start, payload end)} of the elements in
    blob[start:end], in order (an unknown size runs to end)."""
    out = {}
    while start < end:
        first = start
        width = 9 - blob[start].bit_length()
        element = int.from_bytes(blob[start:start + width], "big")
        start += width
        width = 9 - blob[start].bit_length()
        size = int.from_bytes(blob[start:start + width], "big") & ((1 << (7 * width)) - 1)
        start += width
        stop = end if size == (1 << (7 * width)) - 1 else start + size
        out[first] = (element, start, stop)
        start = stop
    return out


def ebml_uint(blob, element):
    return int.from_bytes(blob[element[1]:element[2]], "big")


def ebml_find(elements, wanted):
    return [e for e in elements.values() if e[0] == wanted]


@pytest.mark.parametrize("tags", [None, {"TITLE": "x" * 20000}])  # a Tags element of a wider size
@pytest.mark.parametrize("rate,frames", [(48000, 48000 * 3), (16000, 12345), (44100, 1)])
def test_webm_index_and_sizes(tags, rate, frames):
    blob = tavro.write(None, tones(rate, 1, frames), rate, container="webm", tags=tags)
    top = list(ebml_elements(blob, 0, len(blob)).values())
    segment, start, end = top[1]
    assert segment == 0x18538067 and end == len(blob)
    children = ebml_elements(blob, start, end)
    at = {first - start: element for first, (element, _, _) in children.items()}
    # the SeekHead: every position is its element's first byte
    (seek_head,) = ebml_find(children, 0x114D9B74)
    targets = {}
    for _, b, e in ebml_elements(blob, seek_head[1], seek_head[2]).values():
        entry = list(ebml_elements(blob, b, e).values())
        targets[ebml_uint(blob, entry[0])] = ebml_uint(blob, entry[1])
    assert set(targets) == {0x1549A966, 0x1654AE6B, 0x1C53BB6B} | ({0x1254C367} if tags else set())
    assert all(at[position] == element for element, position in targets.items())
    # Duration: the frames at 48 kHz, in ms
    (info,) = ebml_find(children, 0x1549A966)
    (duration,) = ebml_find(ebml_elements(blob, info[1], info[2]), 0x4489)
    assert struct.unpack(">d", blob[duration[1]:duration[2]]) == (tavro._core.frames_at_48k(frames, rate) / 48,)
    # Cues: a point per cluster, at the cluster
    clusters = sorted(position for position, element in at.items() if element == 0x1F43B675)
    (cues,) = ebml_find(children, 0x1C53BB6B)
    points = []
    for _, b, e in ebml_elements(blob, cues[1], cues[2]).values():
        (where,) = ebml_find(ebml_elements(blob, b, e), 0xB7)
        (position,) = ebml_find(ebml_elements(blob, where[1], where[2]), 0xF1)
        points.append(ebml_uint(blob, position))
    assert points == clusters and len(clusters) >= frames // rate


def test_a_file_open_to_append_gets_the_live_form(tmp_path):
    # A rewrite in place would land at the end: the form that needs none.
    path = tmp_path / "x.webm"
    path.write_bytes(b"before")
    x = tones(16000, 1, 20000)
    with open(path, "ab") as stream:
        tavro.write(stream, x, 16000, container="webm")
    sink = Unseekable()
    tavro.write(sink, x, 16000, container="webm")
    assert path.read_bytes() == b"before" + bytes(sink.data)
    with open(path, "ab") as stream:
        with pytest.raises(ValueError) as e:
            tavro.write(stream, x, 16000, container="caf")
    assert str(e.value) == ("CAF needs a seekable destination (a file, a seekable file-like or None): its sizes are "
                            "written at the end")


@pytest.mark.parametrize("container", ["webm", "matroska"])
def test_webm_tags(container):
    tags = {"TITLE": "Take 1", "ARTIST": ["A", "B"], "COMMENT": "é ü"}
    blob = tavro.write(None, np.zeros(4800, np.float32), 48000, container=container, tags=tags)
    assert tavro.info(blob).tags == {"TITLE": ["Take 1"], "ARTIST": ["A", "B"], "COMMENT": ["é ü"]}


def tool(name):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed (tools/dev.py setup test)")
    return name


def run(*args):
    done = subprocess.run(args, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return done


def packets(path):
    """The MD5 of each audio packet, by ffprobe."""
    out = run(tool("ffprobe"), "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=data_hash",
              "-show_data_hash", "MD5", "-of", "json", str(path)).stdout
    return [p["data_hash"] for p in json.loads(out)["packets"]]


@pytest.mark.parametrize("rate,channels", [(16000, 1), (44100, 2), (48000, 6)])
@pytest.mark.parametrize("suffix", ["webm", "mka"])
def test_other_tools_read_webm(tmp_path, rate, channels, suffix):
    x = tones(rate, channels, rate + 17)
    for form in ("file", "live"):
        path = tmp_path / f"{form}.{suffix}"
        if form == "file":
            tavro.write(str(path), x, rate)
        else:
            sink = Unseekable()
            tavro.write(sink, x, rate, container="webm" if suffix == "webm" else "matroska")
            path.write_bytes(sink.data)
        tavro.write(str(tmp_path / "same.opus"), x, rate)
        # ffmpeg: the same packets as the Ogg stream, decoded to the same length
        ogg_packets = packets(tmp_path / "same.opus")
        assert packets(path) == ogg_packets[:len(packets(path))]
        pcm = run(tool("ffmpeg"), "-v", "error", "-i", str(path), "-f", "f32le", "-").stdout
        ogg_pcm = run("ffmpeg", "-v", "error", "-i", str(tmp_path / "same.opus"), "-f", "f32le", "-").stdout
        assert len(pcm) == len(ogg_pcm)
        info = run(tool("mkvinfo"), "-v", str(path)).stdout.decode()
        assert "A_OPUS" in info and "Discard padding" in info and ("Cues" in info) == (form == "file")
        assert "Error" not in info and "Warning" not in info
        run(tool("gst-launch-1.0"), "-q", "filesrc", f"location={path}", "!", "matroskademux", "!", "opusdec", "!",
            "fakesink")


def read_caf(blob):
    """The chunks of a CAF file: {type: payload}, and the packet table read."""
    assert blob[:8] == b"caff\x00\x01\x00\x00"
    chunks, at = {}, 8
    while at < len(blob):
        kind, size = blob[at:at + 4].decode(), struct.unpack(">q", blob[at + 4:at + 12])[0]
        chunks[kind] = blob[at + 12:at + 12 + size]
        at += 12 + size
    assert at == len(blob)
    desc = struct.unpack(">d4sIIIII", chunks["desc"])
    count, valid, priming, remainder = struct.unpack(">qqii", chunks["pakt"][:24])
    numbers, value = [], 0
    for byte in chunks["pakt"][24:]:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    # bytes per packet 0: each entry has the size; frames per packet 0: its frames too
    per_packet = desc[4]
    sizes = numbers if per_packet else numbers[0::2]
    durations = [per_packet] * len(numbers) if per_packet else numbers[1::2]
    info = {}
    if "info" in chunks:
        fields = chunks["info"][4:].split(b"\0")[:-1]
        info = {fields[i].decode(): fields[i + 1].decode() for i in range(0, len(fields), 2)}
        assert struct.unpack(">I", chunks["info"][:4])[0] == len(info)
    assert "kuki" not in chunks
    return dict(desc=desc, count=count, valid=valid, priming=priming, remainder=remainder, sizes=sizes,
                durations=durations,
                data=chunks["data"], info=info)


@pytest.mark.parametrize("rate", RATES + [11025, 22050])
@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("frames", [1, 12345])
@pytest.mark.parametrize("frame_duration", [20, 60])
def test_caf_packet_table(tmp_path, rate, channels, frames, frame_duration):
    x = tones(rate, channels, frames)
    path = tmp_path / "x.caf"
    tavro.write(str(path), x, rate, frame_duration=frame_duration, tags={"title": "memo"})
    caf = read_caf(path.read_bytes())
    durations = caf["durations"]
    # one duration in 'desc', or 0 there and each in the table (libopusenc
    # ends a stream with shorter packets)
    uniform = len(set(durations)) == 1
    assert caf["desc"] == (48000.0, b"opus", 0, 0, durations[0] if uniform else 0, channels, 0)
    assert set(durations) <= {120, 240, 480, 960, 1920, 2880} and max(durations) <= frame_duration * 48
    if frames > rate // 10:
        assert durations[0] == frame_duration * 48
    n48 = tavro._core.frames_at_48k(frames, rate)
    pre_skip = 312
    assert (caf["valid"], caf["priming"]) == (n48, pre_skip)
    assert caf["count"] == len(caf["sizes"]) == len(durations)
    assert caf["remainder"] == sum(durations) - pre_skip - n48
    assert 0 <= caf["remainder"] < durations[-1]
    assert caf["data"][:4] == b"\0\0\0\0" and len(caf["data"]) == 4 + sum(caf["sizes"])
    assert caf["info"] == {"title": "memo"}
    # ffmpeg reads the same packets as in the Ogg stream written from the same
    # input, and decodes them to the same samples: all of them, as its CAF
    # reader ignores priming and remainder
    tavro.write(str(tmp_path / "x.opus"), x, rate, frame_duration=frame_duration)
    assert packets(path) == packets(tmp_path / "x.opus")[:caf["count"]]
    caf_pcm = np.frombuffer(run("ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-").stdout, np.float32)
    ogg_pcm = np.frombuffer(run("ffmpeg", "-v", "error", "-i", str(tmp_path / "x.opus"), "-f", "f32le", "-").stdout,
                            np.float32)
    assert len(caf_pcm) == sum(durations) * channels
    assert np.array_equal(caf_pcm[pre_skip * channels:][:len(ogg_pcm)], ogg_pcm)


def test_caf_refuses_what_it_cannot_hold(tmp_path):
    with pytest.raises(ValueError) as e:
        tavro.write(Unseekable(), np.zeros(480, np.float32), 48000, container="caf")
    assert str(e.value) == ("CAF needs a seekable destination (a file, a seekable file-like or None): its sizes are "
                            "written at the end")
    with pytest.raises(ValueError) as e:
        tavro.write(str(tmp_path / "x.caf"), np.zeros((6, 480), np.float32), 48000)
    assert str(e.value) == "CAF is written for 1 or 2 channels, got 6"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("channels", [1, 2])
def test_caf_reads_back_as_the_ogg(rate, channels):
    x = tones(rate, channels, rate // 2 + 17)
    blob = tavro.write(None, x, rate, container="caf", tags={"TITLE": "memo"})
    try:
        info = tavro.info(blob)
    except tavro.FormatError as e:
        if str(e) == "Could not open <bytes object, %d bytes>: not an Ogg stream" % len(blob):
            pytest.skip("this tavro does not read CAF")
        raise
    assert (info.container, info.tags) == ("caf", {"TITLE": ["memo"]})
    want, _ = tavro.read(tavro.write(None, x, rate), sample_rate=rate)
    got, _ = tavro.read(blob, sample_rate=rate)
    assert np.array_equal(got, want)


class Refusing(Unseekable):
    """A file-like that fails after a few writes, with an error of its own."""

    class Full(Exception):
        pass

    def __init__(self, good, seekable):
        super().__init__()
        self.good = good
        self._seekable = seekable

    def write(self, b):
        if self.good == 0:
            raise self.Full("no room")
        self.good -= 1
        return super().write(b)

    def seekable(self):
        return self._seekable

    def tell(self):
        return len(self.data)

    def seek(self, offset, whence=0):
        return offset


@pytest.mark.parametrize("rate", [16000, 48000])  # both encoding paths
@pytest.mark.parametrize("container,seekable", [("webm", True), ("webm", False), ("matroska", True), ("caf", True)])
@pytest.mark.parametrize("good", [0, 3])
def test_a_file_like_failure_comes_out_unchanged(rate, container, seekable, good):
    x = np.random.RandomState(1).uniform(-0.5, 0.5, (1, rate * 4)).astype(np.float32)
    sink = Refusing(good, seekable)
    with pytest.raises(Refusing.Full) as e:
        tavro.write(sink, x, rate, bitrate=128000, container=container)
    assert str(e.value) == "no room"
    writer = tavro.OpusWriter(Refusing(good, seekable), rate, 1, container=container)
    with pytest.raises(Refusing.Full):
        for i in range(0, x.shape[1], 4800):
            writer.write(x[:, i:i + 4800])
        writer.close()
    assert writer.closed
