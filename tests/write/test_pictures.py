"""Pictures written into the Ogg comment header (METADATA_BLOCK_PICTURE):
read back equal by Info.pictures, the MIME type and size read from a PNG or
JPEG where left out, and the pictures refused."""

import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import tavro

SILENCE = np.zeros(4800, np.float32)


def png(width, height, colour_type=2):
    samples = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    raw = b"".join(b"\0" + b"\x80" * samples * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@pytest.fixture(scope="module")
def jpeg(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed (tools/dev.py setup test)")
    path = tmp_path_factory.mktemp("jpeg") / "x.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:s=18x12", "-frames:v", "1", str(path)],
                   check=True)
    return path.read_bytes()


@pytest.mark.parametrize("rate", [16000, 48000])  # both encoding paths
def test_pictures_read_back_equal(jpeg, rate):
    cover = png(3, 5)
    given = [tavro.Picture(data=cover),
             tavro.Picture(type=4, description="back, é", data=jpeg),
             tavro.Picture(type=0, mime="image/png", width=1, height=1, data=png(1, 1, 6)),
             tavro.Picture(type=0, mime="image/webp", description="other", data=b"RIFF....WEBP")]
    blob = tavro.write(None, SILENCE, rate, tags={"TITLE": "t"}, pictures=given)
    info = tavro.info(blob)
    assert info.tags == {"TITLE": ["t"]}
    assert info.pictures == [tavro.Picture(3, "image/png", "", 3, 5, cover),
                             tavro.Picture(4, "image/jpeg", "back, é", 18, 12, jpeg),
                             tavro.Picture(0, "image/png", "", 1, 1, png(1, 1, 6)),
                             tavro.Picture(0, "image/webp", "other", 0, 0, b"RIFF....WEBP")]
    # and the audio is untouched by them
    assert np.array_equal(tavro.read(blob)[0], tavro.read(tavro.write(None, SILENCE, rate))[0])


def test_opus_writer_writes_pictures(tmp_path):
    cover = tavro.Picture(data=png(2, 2, 0))
    with tavro.OpusWriter(str(tmp_path / "x.opus"), 48000, 1, pictures=[cover]) as w:
        w.write(SILENCE)
    assert tavro.info(str(tmp_path / "x.opus")).pictures == [tavro.Picture(3, "image/png", "", 2, 2, cover.data)]


def test_other_readers_see_the_picture(tmp_path):
    if shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg is not installed (tools/dev.py setup test)")
    tavro.write(str(tmp_path / "x.opus"), SILENCE, 48000, pictures=[tavro.Picture(data=png(4, 6))])
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                           str(tmp_path / "x.opus")], capture_output=True, check=True)
    assert sorted(done.stdout.decode().split()) == ["opus", "png,4,6"]


@pytest.mark.parametrize("pictures,error,message", [
    ([tavro.Picture(data=b"GIF89a...")], ValueError, "pictures[0] is neither PNG nor JPEG: give its mime type"),
    ([tavro.Picture(data=png(1, 1)), tavro.Picture(data=b"")], ValueError, "pictures[1].data is empty"),
    ([tavro.Picture(type=21, data=png(1, 1))], ValueError, "pictures[0].type must be from 0 to 20, got 21"),
    ([tavro.Picture(width=-1, data=png(1, 1))], ValueError, "pictures[0].width must be from 0 to 4294967295, got -1"),
    ([tavro.Picture(height=2 ** 32, data=png(1, 1))], ValueError,
     "pictures[0].height must be from 0 to 4294967295, got 4294967296"),
    ([tavro.Picture(mime="image/pngé", data=png(1, 1))], ValueError, "pictures[0].mime must be printable ASCII"),
    ([tavro.Picture(width=300, height=200, data=png(1, 2))], ValueError,
     "pictures[0]: width and height 300 x 200 are not the image's 1 x 2 (leave them 0)"),
    ([tavro.Picture(mime="image/webp", width=64, height=32, data=b"RIFF....WEBP")], ValueError,
     "pictures[0]: width and height are read from a PNG or JPEG; leave them 0 for other data"),
    ([png(1, 1)], TypeError, "pictures[0] must be a tavro.Picture, not bytes"),
    (tavro.Picture(data=png(1, 1)), TypeError, "pictures must be None or a list of tavro.Picture, not Picture"),
    ([tavro.Picture(data="x")], TypeError, "pictures[0].data must be bytes, not str"),
    ([tavro.Picture(type=3.0, data=png(1, 1))], TypeError, "pictures[0].type must be an int, not float"),
])
def test_refused_pictures(tmp_path, pictures, error, message):
    with pytest.raises(error) as e:
        tavro.write(str(tmp_path / "x.opus"), SILENCE, 48000, pictures=pictures)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("container", ["webm", "caf"])
def test_pictures_are_for_ogg(container):
    with pytest.raises(ValueError) as e:
        tavro.write(None, SILENCE, 48000, container=container, pictures=[tavro.Picture(data=png(1, 1))])
    assert str(e.value) == f"pictures are written into Ogg only, not {container}"
