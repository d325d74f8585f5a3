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


def test_no_line_for_a_field_the_container_does_not_carry(cli, streams, two_tracks):
    lines = cli("info", "--track", "1", two_tracks).stdout.decode().splitlines()
    assert [line for line in lines if line.startswith("Vendor:")] == []
    vendor = tavro.info(streams.path("mono_48000.opus")).vendor
    assert f"Vendor:          {vendor}" in cli("info", streams.path("mono_48000.opus")).stdout.decode().splitlines()


def test_plot_reads_the_track_asked_for(cli, two_tracks, tmp_path):
    pytest.importorskip("matplotlib")
    assert cli("plot", "--track", "1", two_tracks, "-o", tmp_path / "one.png").returncode == 0
    for track in ("0", "5"):
        info = cli("info", "--track", track, two_tracks)
        plot = cli("plot", "--track", track, two_tracks, "-o", tmp_path / f"{track}.png")
        assert (plot.returncode, plot.stderr) == (info.returncode, info.stderr)
        assert plot.returncode == 1 and not (tmp_path / f"{track}.png").exists()


def test_text_that_is_not_utf8(cli, streams, tmp_path):
    # A failing source is one line and the command goes on; a field's bad
    # bytes show as U+FFFD.
    ogg = streams.bytes("mono_48000.opus")
    bad = tmp_path / "bad.webm"
    bad.write_bytes(ebml.remux(ogg, doctype=b"web\xffm"))
    named = tmp_path / "named.mka"
    named.write_bytes(ebml.remux(ogg, doctype="matroska", track_extra=ebml.text(ebml.NAME, b"Voice \xff1"),
                                 tags=[(b"TI\xffTLE", b"caf\xe9", False)]))
    result = cli("info", bad, named)
    assert result.returncode == 1
    assert result.stderr.decode() == (f"tavro: {bad}: not readable as WebM or Matroska: its EBML document type is "
                                      "'web\ufffdm', not webm or matroska\n")
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"Source:          {named}"
    assert "Track name:      Voice \ufffd1" in lines and "  TI\ufffdTLE=caf\ufffd" in lines


def test_decode_from_a_pipe(cli, streams, two_tracks, tmp_path):
    out = tmp_path / "tone.npy"
    result = cli("decode", "-", "-o", out, input=two_tracks.read_bytes())
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.load(out), tavro.read(streams.path("silk_tone_20s.opus"))[0])


def test_bad_track_number_is_a_usage_error(cli, two_tracks):
    result = cli("info", "--track", "-1", two_tracks)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == b"tavro info: error: argument --track: must be 0 or more: '-1'"
