"""`tavro info`: the human block, JSON lines, totals, failures and exit codes."""

import dataclasses
import json
import pathlib
import subprocess
import sys

import pytest

import tavro
import tavro._core
from clirun import TIMEOUT
from tavro._cli.text import clock

SOURCES = ["mono_48000.opus", "stereo_96000.opus", "six_channel.opus", "chained_same.opus", "patched_head.opus",
           "empty.opus"]


def json_lines(result):
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def as_dict(info):
    return json.loads(json.dumps(dataclasses.asdict(info)))


def test_json_fields_equal_info(cli, streams, tagged):
    paths = [streams.path(name) for name in SOURCES] + [tagged]
    result = cli("info", "--json", *paths)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    records = json_lines(result)
    assert [r.pop("source") for r in records] == paths
    for path, record in zip(paths, records):
        assert record == as_dict(tavro.info(path))
    tags = records[-1]
    assert tags["tags"]["ARTIST"] == ["First Artist", "Second Artist"]
    assert (tags["track_gain"], tags["album_gain"]) == (-5.0, 2.0)
    # numbers stay numbers
    assert isinstance(tags["frames"], int) and isinstance(tags["duration"], float)


def test_human_block(cli, tagged):
    info = tavro.info(tagged)
    result = cli("info", tagged)
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"Source:          {tagged}"
    for line in ["Channels:        2 (stereo)", f"Frames:          {info.frames}", "Duration:        0:00:01.000",
                 f"Pre-skip:        {info.pre_skip}", f"Size:            {info.size} bytes ({info.size / 1000:.1f} kB)",
                 "Track gain:      -5.00 dB", "Album gain:      +2.00 dB", "Links:           1",
                 f"Vendor:          {info.vendor}", "  ARTIST=First Artist", "  ARTIST=Second Artist", "  TITLE=Grüße"]:
        assert line in lines


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00.000"), (2.0, "0:00:02.000"), (59.9996, "0:01:00.000"), (3723.4567, "1:02:03.457"),
    (100 * 3600 + 0.001, "100:00:00.001"),
])
def test_clock(seconds, text):
    assert clock(seconds) == text


def test_one_failure_among_good(cli, streams, tmp_path):
    good = [streams.path("mono_48000.opus"), streams.path("stereo_96000.opus")]
    missing = str(tmp_path / "missing.opus")
    bad = streams.path("not_opus.opus")
    result = cli("info", "--json", good[0], missing, bad, good[1])
    assert result.returncode == 1
    assert [r["source"] for r in json_lines(result)] == good
    with pytest.raises(tavro.FormatError) as format_error:
        tavro.info(bad)
    assert result.stderr.decode().splitlines() == [
        f"tavro: {missing}: No such file or directory",
        f"tavro: {bad}: not an Ogg stream",
    ]


def test_total(cli, streams):
    names = ["mono_48000.opus", "stereo_96000.opus", "chained_same.opus"]
    infos = [tavro.info(streams.path(n)) for n in names]
    frames, size = sum(i.frames for i in infos), sum(i.size for i in infos)
    paths = [streams.path(n) for n in names]

    lines = cli("info", "-T", *paths).stdout.decode().splitlines()
    assert lines[-2:] == [f"Total duration:  {clock(frames / 48000)} ({frames} frames, 3 sources)",
                          f"Total size:      {size} bytes ({size / 1000:.1f} kB)"]
    total = json_lines(cli("info", "--json", "--total", *paths))[-1]
    assert total == {"total": {"sources": 3, "failed": 0, "unknown_length": 0, "unknown_size": 0, "frames": frames,
                               "duration": frames / 48000, "size": size}}
    assert cli("info", "-T", "--field", "frames", *paths).stdout == f"{frames}\n".encode()


def test_field(cli, streams):
    paths = [streams.path("mono_48000.opus"), streams.path("six_channel.opus")]
    assert cli("info", "--field", "num_channels", *paths).stdout == b"1\n6\n"
    assert cli("info", "--field", "frames", *paths).stdout == b"48000\n96000\n"


def test_field_keeps_a_line_for_a_failing_source(cli, streams, tmp_path):
    good, bad, missing = streams.path("mono_48000.opus"), streams.path("not_opus.opus"), tmp_path / "missing.opus"
    result = cli("info", "--field", "frames", good, bad, missing, good)
    assert (result.returncode, result.stdout) == (1, b"48000\nunknown\nunknown\n48000\n")
    assert result.stderr.decode().splitlines() == [f"tavro: {bad}: not an Ogg stream",
                                                   f"tavro: {missing}: No such file or directory"]


def test_help_names_what_tavro_reads(cli):
    # One list names the containers, in the core; the help takes it from there.
    assert tavro._core.READABLE_CONTAINERS == "Ogg, WebM, Matroska, CAF and MP4"
    text = " ".join(cli("--help").stdout.decode().split())
    assert f"Inspect, decode and plot Opus streams ({tavro._core.READABLE_CONTAINERS}); encode Ogg Opus." in text


def test_stdin(cli, streams):
    path = streams.path("stereo_96000.opus")
    data = pathlib.Path(path).read_bytes()
    result = cli("info", "--json", "-", input=data)
    assert result.returncode == 0, result.stderr
    (record,) = json_lines(result)
    assert record.pop("source") == "<stdin>"
    assert record == as_dict(tavro.info(data))


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: SOURCE"),
    (["--json", "--field", "size", "x.opus"], "--field and --json cannot be combined"),
    (["--field", "vendor", "-T", "x.opus"], "--total sums only frames, duration, size"),
    (["--field", "nonsense", "x.opus"], None),
])
def test_usage_errors(cli, args, message):
    result = cli("info", *args)
    assert result.returncode == 2
    assert result.stdout == b""
    last = result.stderr.decode().splitlines()[-1]
    if message is not None:
        assert last == f"tavro info: error: {message}"


def test_python_m_and_console_script(cli, streams):
    path = streams.path("mono_48000.opus")
    via_module = subprocess.run([sys.executable, "-m", "tavro", "info", "--json", path], capture_output=True,
                                timeout=TIMEOUT)
    assert via_module.returncode == 0
    assert pathlib.Path(sys.executable).with_name("tavro").exists()
    assert cli("info", "--json", path).stdout == via_module.stdout
