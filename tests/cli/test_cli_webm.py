"""The command on WebM and Matroska: `info` tells the container and the track, `--track` picks one in
every command, and `decode` writes what tavro.read gives."""

import subprocess
import sys

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import ebml  # noqa: E402


@pytest.fixture(scope="module")
def two_tracks(streams, tmp_path_factory):
    """Matroska with a Vorbis track and then the Opus packets of silk_tone_20s.opus, named and tagged."""
    path = tmp_path_factory.mktemp("webm") / "two.mka"
    path.write_bytes(ebml.remux(streams.bytes("silk_tone_20s.opus"), doctype="matroska", extra_tracks=[(1, 2, "A_VORBIS")],
                                track_number=2, title="Tone"))
    return path


def test_info_block_and_track(cli, two_tracks):
    result = cli("info", "--track", "1", two_tracks)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert lines[:3] == [f"Source:          {two_tracks}", "Container:       matroska", "Channels:        1 (mono)"]
    assert "  TITLE=Tone" in lines
    result = cli("info", "--track", "0", two_tracks)
    assert result.returncode == 1
    assert result.stderr.decode() == f"tavro: {two_tracks}: not readable as Matroska: its audio track 0 is " \
                                     "A_VORBIS, not Opus\n"


def test_decode_from_a_pipe(cli, streams, two_tracks, tmp_path):
    out = tmp_path / "tone.npy"
    result = cli("decode", "-", "-o", out, input=two_tracks.read_bytes())
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.load(out), tavro.read(streams.path("silk_tone_20s.opus"))[0])


def test_bad_track_number_is_a_usage_error(cli, two_tracks):
    result = cli("info", "--track", "-1", two_tracks)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == b"tavro info: error: argument --track: must be 0 or more: '-1'"
