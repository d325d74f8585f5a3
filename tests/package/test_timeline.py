"""One timeline for a stream on every path: damaged pages keep their length
(concealed, with a DamageWarning), a stream cut short says so, and badly timed
pages read the same whole, cropped, on threads and from every kind of source.

The fixtures derive from mono_240000.opus: five audio pages of one second
(pages 2 to 6, ending at 48000 * (page - 1)), an end-of-stream page ending at
240312, pre-skip 312. The expectations below are worked out from those
positions by hand, in frames at 48 kHz."""

import io
import warnings

import numpy as np
import pytest

import tavro
from tavro import _sources, _split

# name: (frames, holes as (first frame, frames concealed), frame where the
# stream is cut short or None)
TIMELINE = {
    # page 3 held [48000, 96000): frames [47688, 95688) after the pre-skip
    "damaged_page3.opus": (240000, [(47688, 48000)], None),
    "damaged_page5.opus": (240000, [(143688, 48000)], None),
    # the end-of-stream page after the hole is timed back from 240312 over
    # its one 20 ms packet: the hole is [192000, 239352)
    "damaged_page6.opus": (240000, [(191688, 47352)], None),
    "damaged_pages3_5.opus": (240000, [(47688, 48000), (143688, 48000)], None),
    "hole.opus": (240000, [(95688, 48000)], None),
    "damaged_no_eos.opus": (239688, [], 239688),
    "truncated_audio.opus": (95688, [], 95688),
    # a page given twice: the repeat stands where the timeline already gave
    # audio
    "damaged_dup_page.opus": (240000, [], None),
    # a stream given twice under one serial number: a chain of two links
    "damaged_same_serial.opus": (480000, [], None),
    # no page missing: positions that fall back, jump ahead or are off by a
    # sample do not move the packets
    "damaged_backwards.opus": (240000, [], None),
    "damaged_late.opus": (240000, [], None),
    "damaged_off_by_one.opus": (240000, [], None),
    # the first page's position one late: the stream starts one sample later
    "damaged_first_off_by_one.opus": (239999, [], None),
    # an empty packet (no TOC byte) is no packet, at every rate
    "damaged_empty_packet.opus": (240000, [], None),
    "damaged_empty_first.opus": (240000, [], None),
    # the last position short of the audio: the link ends there
    "underannounced_47688.opus": (47688, [], None),
    # the packets end short of the last position (a page left out with no
    # gap in the sequence; a last position past the packets): what they
    # leave of the link's length is concealed at its end. The end-of-stream
    # packet (20 ms) then stands right after the packets before it, whole.
    "damaged_renumbered.opus": (240000, [(192648, 47352)], None),
    "damaged_overannounced.opus": (264000, [(240648, 23352)], None),
    # text before the first page, no end-of-stream page, a last position
    # short of the packets: the link's length is the position's, on every
    # path (the link's first byte is the stream's, as opusfile counts it)
    "damaged_lead_text.opus": (215688, [], 215688),
    # the same before a chain's links (mono_48000, then mono_96000 with its
    # last position 9000 short): the second link's first byte is its page
    "damaged_lead_chain.opus": (48000 + 87000, [], 48000 + 87000),
    # a chain whose first link (mono_48000) lacks its end-of-stream page and
    # with it the frames after 47688: cut short there, then mono_24000
    "damaged_chain_cut.opus": (47688 + 24000, [], 47688),
}
RATES = [48000, 16000]


def at_rate(frames, rate):
    return (frames * rate // 24000 + 1) // 2  # round half up, as the readers count


def expected_warnings(display, name, rate):
    _, holes, cut = TIMELINE[name]
    out = [f"{display} is damaged at {at_rate(at, rate) / rate:.3f} s: {at_rate(n, rate) / rate:.3f} s missing, "
           f"concealed" for at, n in holes]
    if cut is not None:
        out.append(f"{display} is cut short at {at_rate(cut, rate) / rate:.3f} s: "
                   f"it ends without its end-of-stream page")
    return out


def recorded(call):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        warnings.simplefilter("ignore", ResourceWarning)
        result = call()
    return result, got


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._f = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._f.readinto(b)


@pytest.fixture
def short_chunks(monkeypatch):
    """Split reads of these five-second streams into chunks of a second."""
    monkeypatch.setattr(_split, "MIN_CHUNK_SECONDS", 1.0)
    monkeypatch.setattr(_split, "PREROLL_SECONDS", 0.3)
    monkeypatch.setattr(_split, "WINDOW_SECONDS", 0.2)


def every_path(path, data, rate, **kw):
    """(source shown in messages, a call reading the whole stream) for each path."""
    def opusfile():
        with tavro.OpusFile(path, sample_rate=rate, **kw) as f:
            return f.read(-1)

    def opusfile_threads():
        with tavro.OpusFile(path, sample_rate=rate, **kw) as f:
            return f.read(-1, threads=3)

    return [
        (path, lambda: tavro.read(path, sample_rate=rate, **kw)[0]),
        (_sources.display(data), lambda: tavro.read(data, sample_rate=rate, **kw)[0]),
        ("<BytesIO object>", lambda: tavro.read(io.BytesIO(data), sample_rate=rate, **kw)[0]),
        ("<Unseekable object>", lambda: tavro.read(Unseekable(data), sample_rate=rate, **kw)[0]),
        (path, opusfile),
        (path, lambda: tavro.read(path, sample_rate=rate, threads=3, **kw)[0]),
        (path, opusfile_threads),
    ]


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", sorted(TIMELINE))
def test_every_path_gives_the_timeline(streams, short_chunks, name, rate):
    path = streams.path(name)
    data = streams.bytes(name)
    frames = at_rate(TIMELINE[name][0], rate)
    assert tavro.info(path, sample_rate=rate).frames == frames
    whole = None
    for display, call in every_path(path, data, rate):
        got, met = recorded(call)
        assert got.shape == (1, frames), display
        if whole is None:
            whole = got
        np.testing.assert_array_equal(got, whole, err_msg=display)
        assert [str(w.message) for w in met] == expected_warnings(display, name, rate), display
        assert all(w.category is tavro.DamageWarning for w in met)


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name, num_channels", [("damaged_chain_overannounced.opus", None),
                                                ("damaged_chain_mixed_overannounced.opus", 2)])
def test_a_link_short_of_its_length_is_concealed_before_the_next(streams, short_chunks, name, num_channels,
                                                                 rate):
    # mono_48000 (pre-skip 312, its packets end at 48960) whose last
    # position says 72312, then a link of 24000 (mono) or 48000 (stereo)
    # frames: the first link's packets give [0, 48648), the rest of its
    # 72000 frames is concealed, with the first link's channels, and the next
    # link starts at 72000 on every path.
    path = streams.path(name)
    frames = at_rate(72000 + (24000 if num_channels is None else 48000), rate)
    assert tavro.info(path, sample_rate=rate).frames == frames
    whole = tavro.read(path, sample_rate=rate, num_channels=num_channels)[0]
    second = tavro.read(streams.path("mono_24000.opus" if num_channels is None else "stereo_48000.opus"),
                        sample_rate=rate, num_channels=num_channels)[0]
    np.testing.assert_array_equal(whole[:, at_rate(72000, rate):], second)
    for display, call in every_path(path, streams.bytes(name), rate, num_channels=num_channels):
        got, met = recorded(call)
        np.testing.assert_array_equal(got, whole, err_msg=display)
        assert [str(w.message) for w in met] == [
            f"{display} is damaged at {at_rate(48648, rate) / rate:.3f} s: "
            f"{at_rate(72000, rate) / rate - at_rate(48648, rate) / rate:.3f} s missing, concealed"], display


# Streams in which a link starts under the serial number of the link before
# it (make_fixtures.py's RESTARTS: files of one serial concatenated): a chain,
# each link decoded as its source alone. name: (num_channels, holes as in
# TIMELINE, where the links start in seconds).
RESTARTS = {
    "restart_6ch_2ch.opus": (2, [], [2.0]),
    "restart_2ch_6ch.opus": (2, [], [1.0]),
    "restart_preskip_gain.opus": (None, [], [1.0]),
    "restart_after_hole.opus": (None, [(95688, 48000)], [5.0]),
    "restart_third_link.opus": (None, [], [1.0, 1.5]),
}


def restart_paths(path, data, rate, num_channels):
    def unseekable_opusfile():
        with tavro.OpusFile(Unseekable(data), sample_rate=rate, num_channels=num_channels) as f:
            return f.read(-1)

    return every_path(path, data, rate, num_channels=num_channels) + [("<Unseekable object>", unseekable_opusfile)]


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", sorted(RESTARTS))
def test_a_link_started_under_the_serial_before_is_a_new_link(streams, short_chunks, name, rate):
    num_channels, holes, starts = RESTARTS[name]
    path, data = streams.path(name), streams.bytes(name)
    sources = streams.facts(name)["derived"]["links"]
    alone = [recorded(lambda: tavro.read(streams.path(s), sample_rate=rate, num_channels=num_channels)[0])[0]
             for s in sources]
    info = tavro.info(path, sample_rate=rate)
    assert (info.frames, info.num_links) == (sum(a.shape[1] for a in alone), len(sources))
    assert [(link.start, link.frames, link.num_channels, link.pre_skip, link.output_gain) for link in info.links] == [
        (start, a.shape[1], s.num_channels, s.pre_skip, s.output_gain)
        for start, a, s in zip([0.0] + starts, alone, (tavro.info(streams.path(s)) for s in sources))]
    whole = np.concatenate(alone, axis=1)
    for display, call in restart_paths(path, data, rate, num_channels):
        got, met = recorded(call)
        np.testing.assert_array_equal(got, whole, err_msg=display)
        assert [str(w.message) for w in met] == [
            f"{display} is damaged at {at_rate(at, rate) / rate:.3f} s: {at_rate(n, rate) / rate:.3f} s missing, "
            f"concealed" for at, n in holes], display
    if num_channels is not None:
        with pytest.raises(tavro.FormatError):
            tavro.read(path, sample_rate=rate)


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", sorted(RESTARTS))
def test_exact_crops_across_a_restart_are_slices(streams, name, rate):
    num_channels, _, starts = RESTARTS[name]
    path = streams.path(name)
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=rate, num_channels=num_channels)[0])
    for at in starts:
        for start, stop in [(at - 0.4, at + 0.3), (at - 0.01, at + 0.01), (at, at + 0.5), (0.2, at + 0.1)]:
            crop, _ = recorded(lambda: tavro.read(path, sample_rate=rate, num_channels=num_channels, start=start,
                                                  stop=stop, exact=True)[0])
            lo, hi = round(start * rate), round(stop * rate)
            np.testing.assert_array_equal(crop, whole[:, lo:hi], err_msg=f"{start}-{stop}")
        with tavro.OpusFile(path, sample_rate=rate, num_channels=num_channels) as f:
            recorded(lambda: f.read(-1))  # checkpoints of the whole decode
            lo = round((at - 0.3) * rate)
            f.seek(lo, exact=True)
            got, _ = recorded(lambda: f.read(rate // 2))
            np.testing.assert_array_equal(got, whole[:, lo:lo + rate // 2], err_msg=f"OpusFile at {at}")


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", ["damaged_page3.opus", "damaged_pages3_5.opus", "damaged_page6.opus"])
def test_a_hole_keeps_its_place(streams, name, rate):
    # Before the first hole the decode is the intact stream's bit for bit;
    # the hole is concealment, not the audio that was lost; after it the
    # stream goes on at its own positions, so it ends where the intact one
    # does.
    damaged, _ = recorded(lambda: tavro.read(streams.path(name), sample_rate=rate)[0])
    intact, _ = tavro.read(streams.path("mono_240000.opus"), sample_rate=rate)
    assert damaged.shape == intact.shape
    first, length = TIMELINE[name][1][0]
    lo, hi = at_rate(first, rate), at_rate(first + length, rate)
    np.testing.assert_array_equal(damaged[:, :lo], intact[:, :lo])
    assert not np.array_equal(damaged[:, lo:hi], intact[:, lo:hi])
    # libopus fades the concealment out: the hole's last tenth is far quieter
    # than the tone it stands for
    tail = damaged[:, hi - (hi - lo) // 10:hi]
    assert np.abs(tail).max() < 0.25 * np.abs(intact[:, lo:hi]).max()


@pytest.mark.parametrize("name, start, stop, rate", [
    # opusfile's bisection fails (OP_EBADLINK) where a whole decode does not
    ("damaged_page3.opus", 2.74, 3.0, 48000), ("hole.opus", 3.74, 4.0, 48000),
    ("damaged_backwards.opus", 3.74, 4.0, 48000),
    # a hole, whose concealment depends on all before it, in the pre-roll or
    # in the crop; the end of a link concealed
    ("hole.opus", 2.74, 3.0, 16000), ("damaged_page5.opus", 3.74, 4.0, 16000),
    ("damaged_page6.opus", 4.58, 4.83, 16000), ("damaged_page5.opus", 2.5, 4.5, 16000),
    ("damaged_page6.opus", 3.1, 4.9, 16000), ("damaged_overannounced.opus", 4.5, 5.5, 16000),
    # a page whose position disagrees with the packets before it: placed
    # by its position after the seek, after them in a whole decode
    ("damaged_backwards.opus", 3.74, 4.0, 16000), ("damaged_late.opus", 4.58, 4.83, 16000),
    ("damaged_late.opus", 2.5, 4.5, 16000), ("damaged_off_by_one.opus", 4.58, 4.83, 48000),
])
def test_a_loose_crop_meeting_damage_is_placed_as_an_exact_one(streams, name, start, stop, rate):
    path = streams.path(name)
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=rate)[0])
    got, _ = recorded(lambda: tavro.read(path, start=start, stop=stop, sample_rate=rate)[0])
    first, end = at_rate(round(start * 48000), rate), at_rate(round(stop * 48000), rate)
    np.testing.assert_array_equal(got, whole[:, first:end])


@pytest.mark.parametrize("name", ["damaged_page3.opus", "damaged_pages3_5.opus", "hole.opus"])
def test_a_resampled_crop_reads_on_past_a_hole(streams, name):
    # The crop's decode before its start crosses the hole; libsoxr's fresh
    # start keeps a resampled loose crop near the whole read, not equal.
    path = streams.path(name)
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=22050)[0])
    got, _ = recorded(lambda: tavro.read(path, start=1.2, stop=4.6, sample_rate=22050)[0])
    expected = whole[:, round(1.2 * 22050):round(4.6 * 22050)]
    assert got.shape == expected.shape
    assert np.abs(got - expected).max() < 1e-5


CROPS = [(0.5, 1.5), (1.2, 2.6), (2.0, 2.5), (3.1, 4.9), (4.0, 6.0)]


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", ["damaged_pages3_5.opus", "damaged_page6.opus", "damaged_backwards.opus",
                                  "damaged_off_by_one.opus", "damaged_dup_page.opus"])
def test_exact_crops_are_slices_of_the_whole(streams, name, rate):
    path = streams.path(name)
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=rate)[0])
    for start, stop in CROPS:
        crop, _ = recorded(lambda: tavro.read(path, sample_rate=rate, start=start, stop=stop, exact=True)[0])
        lo, hi = round(start * rate), min(round(stop * rate), whole.shape[1])
        np.testing.assert_array_equal(crop, whole[:, lo:hi], err_msg=f"{start}-{stop}")
    with tavro.OpusFile(path, sample_rate=rate) as f:
        recorded(lambda: f.read(-1))  # checkpoints of the whole decode
        for start, _ in CROPS[:4]:
            lo = round(start * rate)
            f.seek(lo, exact=True)
            got, _ = recorded(lambda: f.read(rate // 2))
            np.testing.assert_array_equal(got, whole[:, lo:lo + rate // 2], err_msg=f"OpusFile at {start}")


@pytest.mark.parametrize("rate", [48000, 16000, 44100])
@pytest.mark.parametrize("name", ["damaged_lead_text.opus", "damaged_lead_chain.opus"])
def test_bytes_before_a_link_keep_its_length(streams, name, rate):
    # Bytes that are no page before a link: info's frames are the frames
    # read on every path and rate, and exact crops are slices of them.
    path = streams.path(name)
    data = streams.bytes(name)
    frames = tavro.info(path, sample_rate=rate).frames
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=rate)[0])
    assert whole.shape == (1, frames)
    if rate != 44100:
        assert frames == at_rate(TIMELINE[name][0], rate)

    def opusfile():
        with tavro.OpusFile(path, sample_rate=rate) as f:
            assert f.frames == frames
            return f.read(-1)

    for display, call in [("OpusFile", opusfile),
                          ("unseekable", lambda: tavro.read(Unseekable(data), sample_rate=rate)[0])]:
        got, _ = recorded(call)
        np.testing.assert_array_equal(got, whole, err_msg=display)
    for start, stop in [(0.5, 1.5), (0.9, 1.1), (2.6, 4.0), (4.2, 6.0)]:
        crop, _ = recorded(lambda: tavro.read(path, sample_rate=rate, start=start, stop=stop, exact=True)[0])
        lo, hi = min(round(start * rate), frames), min(round(stop * rate), frames)
        np.testing.assert_array_equal(crop, whole[:, lo:hi], err_msg=f"{start}-{stop}")


@pytest.mark.parametrize("name", ["damaged_page3.opus", "damaged_pages3_5.opus"])
def test_a_crop_warns_of_the_holes_it_holds(streams, name):
    path = streams.path(name)
    _, met = recorded(lambda: tavro.read(path, start=4.2, stop=4.8, exact=True))
    assert [str(w.message) for w in met] == []
    _, met = recorded(lambda: tavro.read(path, start=0.5, stop=1.5, exact=True))
    assert [str(w.message) for w in met] == [f"{path} is damaged at 0.994 s: 1.000 s missing, concealed"]


@pytest.mark.parametrize("rate", RATES)
def test_a_crop_warns_of_a_cut_link_it_holds(streams, rate):
    # A link shorter than a loose crop's pre-roll: loose crops decode from
    # their link's start, as exact ones do.
    path = streams.path("damaged_chain_cut.opus")
    whole, _ = recorded(lambda: tavro.read(path, sample_rate=rate)[0])
    for start, stop, warned in [(0.5, 1.2, [f"{path} is cut short at 0.994 s: it ends without its end-of-stream page"]),
                                (1.0, 1.4, []), (0.2, 0.9, [])]:
        for exact in (True, False):
            got, met = recorded(lambda: tavro.read(path, sample_rate=rate, start=start, stop=stop, exact=exact)[0])
            assert [str(w.message) for w in met] == warned, (start, exact)
            np.testing.assert_array_equal(got, whole[:, round(start * rate):round(stop * rate)])


def test_a_batch_keeps_each_sources_warning(streams):
    names = ["damaged_page3.opus", "mono_240000.opus", "truncated_audio.opus", "not_opus.opus"]
    paths = [streams.path(n) for n in names]
    outcomes, met = recorded(lambda: tavro.read_many(paths, workers=2, errors="return"))
    assert isinstance(outcomes[3], tavro.FormatError)
    # on the caller's thread, as each source's outcome comes in
    assert sorted(str(w.message) for w in met) == sorted([
        f"{paths[0]} is damaged at 0.994 s: 1.000 s missing, concealed",
        f"{paths[2]} is cut short at 1.994 s: it ends without its end-of-stream page",
    ])
    assert all(w.category is tavro.DamageWarning for w in met)


def test_damage_warning_is_a_user_warning():
    assert issubclass(tavro.DamageWarning, UserWarning)
    assert tavro.DamageWarning.__module__ == "tavro"


class TellRaises(io.BytesIO):
    def tell(self):
        raise OSError("tell refused")


class TellFloat(io.BytesIO):
    def tell(self):
        return 0.0


@pytest.mark.parametrize("cls, cause, text", [
    (TellRaises, OSError, "OSError: tell refused"),
    (TellFloat, TypeError, "TypeError: 'float' object cannot be interpreted as an integer"),
])
def test_a_file_like_whose_tell_fails_is_a_source_error(streams, cls, cause, text):
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(cls(streams.bytes("mono_48000.opus")))
    assert str(e.value) == f"Could not read <{cls.__name__} object>: {text}"
    assert type(e.value.__cause__) is cause


@pytest.mark.parametrize("rate", [48000, 16000])
def test_a_last_page_cut_in_its_body_is_a_cut_end_on_every_path(streams, short_chunks, tmp_path, rate):
    # tagged.opus ends with a 21 KiB page and a small end-of-stream page: cut
    # 19 bytes short, the last whole page is the long one, which a look at
    # the last 16 KiB alone does not hold whole.
    data = open(streams.path("tagged.opus"), "rb").read()[:-19]
    path = str(tmp_path / "cut.opus")
    with open(path, "wb") as f:
        f.write(data)
    for display, call in every_path(path, data, rate):
        frames, got = recorded(call)
        assert frames.shape[1] == at_rate(47688, rate), display
        assert [str(w.message) for w in got] == [
            f"{display} is cut short at 0.994 s: it ends without its end-of-stream page"], display
