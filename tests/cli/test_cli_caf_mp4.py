"""The command on CAF and MP4: `info` tells the container, the input rate of a
voice memo and the track's language, `decode` writes what tavro.read gives,
from a file and from a pipe."""

import sys

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import caf  # noqa: E402
import isobmff  # noqa: E402


@pytest.fixture(scope="module")
def files(streams, tmp_path_factory):
    out = tmp_path_factory.mktemp("caf-mp4")
    memo = out / "memo.caf"
    memo.write_bytes(caf.remux(streams.bytes("mono_48000.opus"), rate=24000, frames_per_packet=480))
    movie = out / "tone.mp4"
    movie.write_bytes(isobmff.remux(streams.bytes("silk_tone_20s.opus"), language="ger"))
    return memo, movie


def test_info_of_a_memo_and_a_movie(cli, files):
    memo, movie = files
    result = cli("info", memo, movie)
    assert result.returncode == 0, result.stderr
    blocks = [b.splitlines() for b in result.stdout.decode().split("\n\n")]
    assert blocks[0][:7] == [f"Source:          {memo}", "Container:       caf", "Channels:        1 (mono)",
                             "Sample rate:     48000 Hz", "Frames:          48000", "Duration:        0:00:01.000",
                             "Input rate:      24000 Hz"]
    assert blocks[1][:2] == [f"Source:          {movie}", "Container:       mp4"]
    assert "Track language:  de" in blocks[1]
    result = cli("info", "--track", "1", movie)
    assert result.returncode == 1
    assert result.stderr.decode() == f"tavro: {movie}: not readable as MP4: it has no audio track 1 (1 audio track)\n"


@pytest.mark.parametrize("which", [0, 1])
def test_decode_from_a_file_and_a_pipe(cli, streams, files, tmp_path, which):
    source = files[which]
    expected = tavro.read(streams.path(["mono_48000.opus", "silk_tone_20s.opus"][which]))[0]
    out = tmp_path / "a.npy"
    result = cli("decode", source, "-o", out)
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.load(out), expected)
    out = tmp_path / "b.npy"
    result = cli("decode", "-", "-o", out, input=source.read_bytes())
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.load(out), expected)
