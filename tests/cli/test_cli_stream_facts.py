"""`tavro info` and `tavro plot` on chains, multiplexed files, a start granule
and a picture; times given with a colon."""

import json

import pytest

import tavro
from tavro._cli.common import parse_time


def out_lines(result):
    return result.stdout.decode().splitlines()


@pytest.mark.parametrize("text, seconds", [("1:30", 90.0), ("59.5", 59.5), ("1:59:59.25", 7199.25),
                                           ("0:05", 5.0), ("75", 75.0)])
def test_times(text, seconds):
    assert parse_time(text) == seconds


def test_a_chain_gets_a_line_per_link(cli, streams):
    result = cli("info", streams.path("chained_rates.opus"))
    assert result.returncode == 0
    lines = out_lines(result)
    at = lines.index("Links (the fields above are the first's):")
    vendor = "libopus 1.3.1, libopusenc 0.2.1"
    assert tavro.info(streams.path("chained_rates.opus")).vendor == vendor
    assert lines[at + 1:at + 4] == [
        f"  1: at 0:00:00.000, 96000 frames, 1 channel (mono), input 16000 Hz, pre-skip 312, gain 0.00 dB, "
        f"mapping 0, vendor {vendor}",
        f"  2: at 0:00:02.000, 48000 frames, 2 channels (stereo), input 48000 Hz, pre-skip 312, gain 0.00 dB, "
        f"mapping 0, vendor {vendor}",
        f"  3: at 0:00:03.000, 48000 frames, 1 channel (mono), input 48000 Hz, pre-skip 312, gain 0.00 dB, "
        f"mapping 0, vendor {vendor}"]
    record = json.loads(out_lines(cli("info", "--json", streams.path("chained_rates.opus")))[0])
    assert [(link["start"], link["frames"], link["num_channels"]) for link in record["links"]] == [
        (0.0, 96000, 1), (2.0, 48000, 2), (3.0, 48000, 1)]


def test_one_link_gets_no_link_lines(cli, streams):
    lines = out_lines(cli("info", streams.path("stereo_48000.opus")))
    assert not [line for line in lines if line.startswith(("Links (", "Ogg streams:", "Pictures:", "Start time:"))]


def test_pictures_streams_and_start(cli, streams):
    lines = out_lines(cli("info", streams.path("picture.opus")))
    image = tavro.info(streams.path("picture.opus")).pictures[0].data
    at = lines.index("Pictures:")
    assert lines[at + 1] == f"  type 3, image/png, 24x16, {len(image)} bytes: Front cover"
    assert not [line for line in lines if "METADATA_BLOCK_PICTURE" in line]
    record = json.loads(out_lines(cli("info", "--json", streams.path("picture.opus")))[0])
    assert record["pictures"] == [{"type": 3, "mime": "image/png", "description": "Front cover", "width": 24,
                                   "height": 16, "size": len(image)}]
    lines = out_lines(cli("info", streams.path("skeleton_two_opus.opus")))
    assert "Ogg streams:     skeleton (007a00c0), opus (007a0002), opus (007a0012)" in lines
    lines = out_lines(cli("info", streams.path("start_granule.opus")))
    assert lines[5] == "Start time:      3.090021 s (the first sample's granule position)"
    assert cli("info", "--field", "start_time", streams.path("start_granule.opus")).stdout == (
        f"{(3 * 48000 + 4321) / 48000}\n".encode())


@pytest.mark.parametrize("name, reason", [
    ("tone.wav", 'not an Ogg stream (starts with "RIFF": a WAV file?); tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4'),
    ("vorbis.ogg", "an Ogg stream without Opus (it holds Vorbis); tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4"),
    ("zero_bytes.opus", "the stream is empty (0 bytes)"),
])
def test_a_failure_names_the_source_once(cli, streams, name, reason):
    path = streams.path(name)
    for command in (["info", path], ["decode", path, "-o", "-"]):
        result = cli(*command)
        assert (result.returncode, result.stderr.decode().splitlines()) == (1, [f"tavro: {path}: {reason}"])


def test_plot_marks_the_links_of_a_chain(cli, streams, tmp_path):
    pytest.importorskip("matplotlib")
    from tavro._cli import figure

    path = streams.path("chained_rates.opus")
    info = tavro.info(path)
    assert figure.link_marks(info, 0.0, 4.0) == [(2.0, 2), (3.0, 3)]
    assert figure.link_marks(info, 2.5, 4.0) == [(3.0, 3)]
    assert [figure.output_channels(info, asked) for asked in (None, 1, 2)] == [2, 1, 2]
    assert figure.output_channels(tavro.info(streams.path("six_channel.opus")), None) == 1
    assert figure.output_channels(tavro.info(streams.path("stereo_48000.opus")), None) is None
    for extra in ([], ["--num-channels", "1"]):
        result = cli("plot", path, "-o", tmp_path / f"chain{len(extra)}.png", *extra)
        assert (result.returncode, result.stderr) == (0, b"")
        assert (tmp_path / f"chain{len(extra)}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_command_reads_a_chosen_stream(cli, streams, tmp_path):
    path = streams.path("two_opus.opus")
    lines = out_lines(cli("info", "--stream", "1", path))
    assert lines[1:4] == ["Channels:        1 (mono)", "Sample rate:     48000 Hz", "Frames:          96000"]
    out = tmp_path / "second.npy"
    result = cli("decode", path, "--stream", "1", "-o", out)
    assert (result.returncode, result.stderr) == (0, b"")
    import numpy as np
    assert np.array_equal(np.load(out), tavro.read(streams.path("mono_96000.opus"))[0])
    result = cli("info", "--stream", "2", path)
    assert (result.returncode, result.stderr.decode()) == (
        1, f"tavro: {path}: stream=2 asks for Opus stream 2 (counting from 0), and the first link has 2\n")
