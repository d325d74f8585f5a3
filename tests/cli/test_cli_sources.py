"""Every command on sources whose facts are awkward: a file name that is not
valid UTF-8, and a URL whose server sends no length (so the length, size,
bitrate and links are unknown)."""

import dataclasses
import json
import os

import numpy as np
import pytest

import tavro
from tavro_testsupport.sources import raw_named_copy

LIVE = "stereo_96000.opus"  # what the unseekable server sends


def lines(result):
    return result.stdout.decode().splitlines()


def as_dict(info):
    return json.loads(json.dumps(dataclasses.asdict(info)))


@pytest.fixture
def raw_names(streams, tmp_path):
    """(good, bad, how messages show bad): str paths as sys.argv would give
    them for names that are not UTF-8."""
    good = raw_named_copy(tmp_path, streams.path(LIVE))
    bad = raw_named_copy(tmp_path, streams.path("not_opus.opus"), b"bad-\xff.opus")
    return os.fsdecode(good), os.fsdecode(bad), f"{tmp_path}{os.sep}bad-\\udcff.opus"


def test_info_on_names_that_are_not_utf8(cli, streams, tmp_path, raw_names):
    good, bad, shown = raw_names
    with pytest.raises(tavro.FormatError) as error:
        tavro.info(bad)
    result = cli("info", good, bad)
    assert result.returncode == 1
    assert lines(result)[0] == f"Source:          {tmp_path}{os.sep}raw-\\udcff\\udcfe.opus"
    assert result.stderr.decode().splitlines() == [f"tavro: {shown}: not an Ogg stream"]
    (record,) = [json.loads(line) for line in lines(cli("info", "--json", good))]
    assert record.pop("source") == f"{tmp_path}{os.sep}raw-\\udcff\\udcfe.opus"
    assert record == as_dict(tavro.info(streams.path(LIVE)))
    assert cli("info", "--field", "frames", good).stdout == b"96000\n"


def test_decode_and_plot_names_that_are_not_utf8(cli, read_wav, streams, tmp_path, raw_names):
    good, bad, shown = raw_names
    out = tmp_path / "out"
    result = cli("decode", good, bad, "-o", out, "--jobs", "2")
    assert result.returncode == 1
    with pytest.raises(tavro.FormatError) as error:
        tavro.read(bad)
    assert result.stderr.decode().splitlines() == [f"tavro: {shown}: not an Ogg stream"]
    assert os.listdir(os.fsencode(out)) == [b"raw-\xff\xfe.wav"]
    wav = read_wav(os.fsdecode(os.path.join(os.fsencode(out), b"raw-\xff\xfe.wav")))
    np.testing.assert_array_equal(wav.samples, tavro.read(streams.path(LIVE), channels_first=False)[0])
    pytest.importorskip("matplotlib")
    assert cli("plot", good, "-o", tmp_path / "x.png").returncode == 0
    result = cli("plot", bad, "-o", tmp_path / "y.png")
    assert (result.returncode, result.stderr.decode().splitlines()) == (1, [f"tavro: {shown}: not an Ogg stream"])


def test_info_on_a_url_without_length(cli, streams, unseekable_server):
    url = unseekable_server.url()
    info = tavro.info(streams.path(LIVE))
    result = cli("info", url)
    assert (result.returncode, result.stderr) == (0, b"")
    shown = lines(result)
    assert shown[0] == f"Source:          {url}"
    for line in ["Frames:          unknown", "Duration:        unknown", "Links:           unknown",
                 "Bitrate:         unknown", "Size:            unknown", f"Channels:        {info.num_channels} ({info.channel_layout})"]:
        assert line in shown

    (record,) = [json.loads(line) for line in lines(cli("info", "--json", url))]
    assert record.pop("source") == url
    unknown = dict(frames=None, duration=None, num_links=None, bitrate=None, size=None)
    unknown["links"] = [{**as_dict(info)["links"][0], "frames": None}]
    assert record == {**as_dict(info), **unknown}
    for field in ("frames", "duration", "num_links", "bitrate", "size"):
        # a word no value of these fields can be, never an empty line
        assert cli("info", "--field", field, url).stdout == b"unknown\n"


def test_info_on_a_url_with_a_length_but_no_ranges(cli, streams, python_http):
    # python -m http.server: Content-Length, no Range. The length is known,
    # so the size and bitrate are, and the frames (the answer read whole).
    url = python_http.url(LIVE)
    info = tavro.info(streams.path(LIVE))
    result = cli("info", url)
    assert (result.returncode, result.stderr) == (0, b"")
    shown = lines(result)
    for line in [f"Frames:          {info.frames}", f"Size:            {info.size} bytes ({info.size / 1000:.1f} kB)",
                 f"Bitrate:         {info.bitrate / 1000:.1f} kbit/s"]:
        assert line in shown
    (record,) = [json.loads(line) for line in lines(cli("info", "--json", url))]
    assert record.pop("source") == url
    assert record == as_dict(info)


def test_total_leaves_out_a_url_without_length(cli, streams, unseekable_server):
    url, path = unseekable_server.url(), streams.path(LIVE)
    info = tavro.info(path)
    result = cli("info", "-T", path, url)
    assert (result.returncode, result.stderr) == (0, b"")
    assert lines(result)[-2:] == [
        f"Total duration:  0:00:02.000 ({info.frames} frames, 2 sources, 1 of unknown length not counted)",
        f"Total size:      {info.size} bytes ({info.size / 1000:.1f} kB) (1 of unknown size not counted)"]
    total = json.loads(lines(cli("info", "--json", "-T", url, path))[-1])
    assert total == {"total": {"sources": 2, "failed": 0, "unknown_length": 1, "unknown_size": 1, "frames": info.frames,
                               "duration": info.duration, "size": info.size}}
    assert cli("info", "-T", "--field", "size", url, path).stdout == f"{info.size}\n".encode()
    result = cli("info", "-T", "--field", "frames", url)
    assert (result.stdout, result.stderr) == (
        b"0\n", b"tavro: the total leaves out 1 of 1 sources, of unknown length\n")
    assert cli("info", "--field", "frames", url).stdout == b"unknown\n"
    assert cli("info", "--field", "track_gain", url).stdout == b"none\n"


def test_decode_and_plot_a_url_without_length(cli, read_wav, streams, tmp_path, unseekable_server):
    url = unseekable_server.url()
    want = tavro.read(streams.path(LIVE), channels_first=False)[0]
    result = cli("decode", url, "-o", tmp_path / "one.wav")
    assert (result.returncode, result.stderr) == (0, b"")
    np.testing.assert_array_equal(read_wav(tmp_path / "one.wav").samples, want)
    result = cli("decode", url, streams.path("mono_48000.opus"), "-o", tmp_path / "many", "-j", "2")
    assert (result.returncode, result.stderr) == (0, b"")
    np.testing.assert_array_equal(read_wav(tmp_path / "many" / "stream.wav").samples, want)
    pytest.importorskip("matplotlib")
    result = cli("plot", url, "-o", tmp_path / "x.png", "--size", "400x300")
    assert (result.returncode, result.stderr) == (0, b"")
    image = pytest.importorskip("PIL.Image")
    assert image.open(tmp_path / "x.png").size == (400, 300)


def requests_for(nginx, marker):
    with open(nginx.access_log, errors="replace") as f:
        return sum(marker in line for line in f)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_decode_opens_each_source_once(cli, nginx, read_wav, streams, tmp_path, jobs):
    # six channels: the WAV order needs the channel mapping, which comes from
    # the same opening as the samples
    name = "six_channel.opus"
    alone, together = f"m{os.urandom(5).hex()}", f"m{os.urandom(5).hex()}"
    tavro.read(f"{nginx.http(name)}?{alone}")
    result = cli("decode", f"{nginx.http(name)}?{together}", streams.path("mono_48000.opus"), "-o", tmp_path,
                 "--jobs", jobs)
    assert (result.returncode, result.stderr) == (0, b"")
    assert requests_for(nginx, together) == requests_for(nginx, alone) > 0
    assert read_wav(tmp_path / "six_channel.wav").mask == 0x3F


def test_the_plot_title_draws_unknown_facts_as_unknown(streams):
    pytest.importorskip("matplotlib")
    from tavro._cli.figure import title

    info = tavro.info(streams.path(LIVE))
    assert title("http://host/x.opus", info, "") == (f"x.opus  \u2014  2 ch, 0:00:02.000, 48 kHz, "
                                                     f"{info.bitrate / 1000:.0f} kbit/s")
    live = dataclasses.replace(info, frames=None, duration=None, bitrate=None, num_links=None, size=None)
    assert title("http://host/live", live, "") == ("live  \u2014  2 ch, length unknown, 48 kHz, bitrate unknown, "
                                                   "links unknown")


@pytest.mark.parametrize("command", [["info"], ["decode", "-o", "x.wav"], ["plot", "-o", "x.png"]])
def test_a_url_password_never_shows(cli, tmp_path, command):
    if command[0] == "plot":
        pytest.importorskip("matplotlib")
    result = cli(command[0], "http://user:secret@127.0.0.1:1/x.opus", *command[1:], cwd=tmp_path)
    shown = "http://user:***@127.0.0.1:1/x.opus"
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().splitlines() == [
        f"tavro: {shown}: Couldn't connect to server: Connection refused"]
    assert os.listdir(tmp_path) == []
