"""Text in a stream that is not valid UTF-8 (a vendor, comments, a document
type, a codec ID, a track's name and language, tags): every field and every
message gives it with U+FFFD for each bad part, as bytes.decode("utf-8",
"replace") does, and nothing raises but tavro's errors, through every way in."""

import sys

import numpy as np
import pytest

import tavro
from tavro._info import Picture
from tavro_testsupport import FIXTURE_TOOL_DIR

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import ebml  # noqa: E402
from make_fixtures import TAGS_NOT_UTF8, TAGS_NOT_UTF8_PICTURE  # noqa: E402

LANGUAGE_BCP47 = 0x22B59D


def replaced(raw):
    return raw.decode("utf-8", "replace")


def facts_everywhere(source, **options):
    """(info, OpusFile's info, frames read): the three ways in agree on it."""
    info = tavro.info(source, **options)
    with tavro.OpusFile(source, **options) as f:
        assert f.info == info
    data, _ = tavro.read(source, **options)
    assert data.shape[1] == info.frames
    return info


def test_ogg_vendor_and_comments(streams):
    vendor, comments = TAGS_NOT_UTF8
    tags = {}
    for comment in comments:
        key, _, value = comment.partition(b"=")
        tags.setdefault(replaced(key).upper(), []).append(replaced(value))
    # Each bad part once: the stray byte, the two of the overlong form, the
    # three of the surrogate, the four above U+10FFFF, each cut sequence.
    assert replaced(vendor) == "enc\ufffdoder \ufffd\ufffdv1"
    assert tags == {"TITLE": ["caf\ufffd \ufffd"], "ARTIST": ["\ufffd\ufffd\ufffdx\ufffd\ufffd\ufffd\ufffdy"],
                    "AL\ufffdBUM": ["ok \U0001F600"], "COMMENT": ["\ufffd"]}
    kind, mime, description, width, height, _, _, data = TAGS_NOT_UTF8_PICTURE
    picture = Picture(type=kind, mime=replaced(mime), description=replaced(description), width=width,
                            height=height, data=data)
    for rate in (48000, 16000):
        info = facts_everywhere(streams.path("tags_not_utf8.opus"), sample_rate=rate)
        assert (info.vendor, info.tags, info.links[0].vendor) == (replaced(vendor), tags, replaced(vendor))
        assert info.pictures == [picture]
    np.testing.assert_array_equal(tavro.read(streams.path("tags_not_utf8.opus"))[0],
                                  tavro.read(streams.path("mono_48000.opus"))[0])


@pytest.mark.parametrize("options, field, want", [
    (dict(doctype="matroska", track_extra=ebml.text(ebml.NAME, b"Voice \xff1")), "track_name", "Voice \ufffd1"),
    (dict(doctype="matroska", track_extra=ebml.text(ebml.LANGUAGE, b"en\xff")), "track_language", "en\ufffd"),
    (dict(doctype="matroska", track_extra=ebml.text(LANGUAGE_BCP47, b"en-\xffGB")), "track_language",
     "en-\ufffdGB"),
    (dict(tags=[(b"TI\xffTLE", b"caf\xe9", False), (b"ARTIST", b"\xed\xa0\x80", True)], title=b"T\xfe"), "tags",
     {"TITLE": ["T\ufffd"], "TI\ufffdTLE": ["caf\ufffd"], "ARTIST": ["\ufffd\ufffd\ufffd"]}),
], ids=["name", "language", "language-bcp47", "tags"])
def test_matroska_text_fields(streams, options, field, want):
    data = ebml.remux(streams.bytes("mono_48000.opus"), **options)
    assert getattr(facts_everywhere(data), field) == want


@pytest.mark.parametrize("options, size, track, container, why", [
    (dict(doctype=b"web\xffm"), None, None, "WebM or Matroska",
     "its EBML document type is 'web\ufffdm', not webm or matroska"),
    (dict(extra_tracks=[(1, 2, b"A_VORB\xffIS")], track_number=2), None, 0, "WebM",
     "its audio track 0 is A_VORB\ufffdIS, not Opus"),
    # The DocType's size byte says 8 where "webm" has 4: the type runs into
    # the next elements' bytes.
    (dict(), 0x88, None, "WebM or Matroska",
     "its EBML document type is 'webmB\ufffd\ufffd\x04', not webm or matroska"),
], ids=["doctype", "codec-id", "doctype-size"])
def test_text_in_failures(streams, tmp_path, options, size, track, container, why):
    data = ebml.remux(streams.bytes("mono_48000.opus"), **options)
    if size is not None:
        at = data.index(b"\x42\x82\x84webm") + 2
        data = data[:at] + bytes([size]) + data[at + 1:]
    path = tmp_path / "bad.webm"
    path.write_bytes(data)
    for call in (tavro.info, tavro.read, tavro.OpusFile):
        with pytest.raises(tavro.FormatError) as e:
            call(str(path), track=track)
        assert (str(e.value), e.value.reason) == (f"Could not open {path} as {container}: {why}",
                                                  f"not readable as {container}: {why}")
