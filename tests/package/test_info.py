"""tavro.info against the manifest, a full decode and opusinfo; the Info record."""

import dataclasses
import pickle
import re
import subprocess

import pytest

import tavro
from tavro_testsupport.sources import Counting

OPENABLE = ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus", "mono_16k.opus", "patched_head.opus",
            "chained_same.opus", "chained_mixed.opus", "empty.opus", "tagged.opus", "vendor_empty.opus",
            "one_sample.opus", "celt_chord_20s.opus"]


@pytest.mark.parametrize("name", OPENABLE)
def test_header_facts_match_opusfile(streams, name):
    facts = streams.facts(name)
    got = tavro.info(streams.path(name))
    assert (got.sample_rate, got.num_channels, got.frames, got.input_sample_rate, got.pre_skip, got.output_gain,
            got.mapping_family, got.num_streams, got.num_links, got.size, got.vendor) == (
        48000, facts["channels"], facts["pcm_total"], facts["input_sample_rate"], facts["pre_skip"],
        facts["output_gain"] / 256, facts["mapping_family"], facts["stream_count"], facts["links"],
        facts["size_in_bytes"], facts["vendor"])
    assert got.duration == facts["pcm_total"] / 48000


@pytest.mark.parametrize("name", [n for n in OPENABLE if n != "chained_mixed.opus"] + ["lying_2_33.opus"])
def test_frames_match_a_full_decode(streams, name):
    data, _ = tavro.read(streams.path(name), num_channels=1)
    expected = streams.facts(name)["pcm_total"]
    assert tavro.info(streams.path(name)).frames == expected
    if not name.startswith("lying_"):
        assert data.shape[1] == expected


def _opusinfo(path):
    out = subprocess.run(["opusinfo", path], capture_output=True, text=True, timeout=60, check=True).stdout
    first = out.split("Logical stream 1 ended")[0]

    def field(pattern):
        return re.search(pattern, first).group(1)
    minutes, seconds = re.search(r"Playback length: (\d+)m:([\d.]+)s", first).groups()
    comments = first.split("User comments section follows...\n")[1].split("Opus stream 1:")[0]
    return {
        "pre_skip": int(field(r"Pre-skip: (\d+)")),
        "output_gain": float(field(r"Playback gain: (-?[\d.]+) dB")),
        "num_channels": int(field(r"Channels: (\d+)")),
        "input_sample_rate": int(field(r"Original sample rate: (\d+) Hz")),
        "seconds": int(minutes) * 60 + float(seconds),
        "kbps": float(field(r"Average bitrate: ([\d.]+) kbit/s")),
        "comments": [line.strip("\t") for line in comments.splitlines() if line.strip()],
    }


@pytest.mark.parametrize("name", ["tagged.opus", "stereo_96000.opus", "six_channel.opus", "patched_head.opus",
                                  "mono_16k.opus", "celt_chord_20s.opus"])
def test_agrees_with_opusinfo(streams, name):
    ref = _opusinfo(streams.path(name))
    got = tavro.info(streams.path(name))
    assert (got.pre_skip, got.num_channels, got.input_sample_rate) == (
        ref["pre_skip"], ref["num_channels"], ref["input_sample_rate"])
    assert abs(got.output_gain - ref["output_gain"]) < 0.01
    assert abs(got.duration - ref["seconds"]) < 0.0015
    assert abs(got.bitrate / 1000 - ref["kbps"]) < 0.1
    flattened = [f"{key}={value}" for key, values in got.tags.items() for value in values]
    assert sorted(c.split("=", 1)[0].upper() + "=" + c.split("=", 1)[1] for c in ref["comments"]) == sorted(flattened)


def test_tags_and_gains(streams):
    got = tavro.info(streams.path("tagged.opus"))
    assert got.tags["ARTIST"] == ["First Artist", "Second Artist"]
    assert got.tags["TITLE"] == ["Grüße"]
    assert got.tags["R128_TRACK_GAIN"] == ["-1280"] and got.tags["R128_ALBUM_GAIN"] == ["512"]
    assert list(got.tags) == ["ENCODER", "ARTIST", "TITLE", "R128_TRACK_GAIN", "R128_ALBUM_GAIN", "ENCODER_OPTIONS"]
    assert (got.track_gain, got.album_gain) == (-5.0, 2.0)
    plain = tavro.info(streams.path("stereo_96000.opus"))
    assert (plain.track_gain, plain.album_gain) == (None, None)
    assert "R128_TRACK_GAIN" not in plain.tags


def test_vendor_that_is_not_utf8_is_replaced(streams):
    assert tavro.info(streams.path("vendor_not_utf8.opus")).vendor == "\ufffd\ufffdabc"


def test_info_is_frozen_and_picklable(streams):
    got = tavro.info(streams.path("tagged.opus"))
    assert pickle.loads(pickle.dumps(got)) == got
    with pytest.raises(dataclasses.FrozenInstanceError):
        got.frames = 1  # type: ignore[misc]


def _page_lengths(data):
    at, out = 0, []
    while at + 27 <= len(data):
        segments = data[at + 26]
        out.append(27 + segments + sum(data[at + 27:at + 27 + segments]))
        at += out[-1]
    return out


@pytest.mark.parametrize("length", ["celt_chord_20s", "ten_minutes"])
def test_info_reads_headers_the_end_and_page_headers_only(streams, long_stream, length):
    path = streams.path("celt_chord_20s.opus") if length == "celt_chord_20s" else long_stream
    with open(path, "rb") as f:
        data = f.read()
    counting = Counting(data)
    assert tavro.info(counting).frames == (960000 if length == "celt_chord_20s" else 600 * 48000)
    # opusfile's first chunk with the headers, one at the end for the length,
    # and the walk's look at each page's header: 27 bytes and its lacing (one
    # read of 282 bytes at most), or after a page under 4 KiB the next 16 KiB
    # (short pages are read whole, once)
    walk = sum(282 if length >= 4096 else 16384 for length in _page_lengths(data))
    assert counting.count <= 2 * 65536 + min(walk, len(data) + 16384)
