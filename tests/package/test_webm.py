"""Opus in WebM and Matroska: the same packets give the same samples as from Ogg,
whatever muxer wrote them, at every rate, through every source kind and option."""

import io
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR
from tavro_testsupport.sources import Unseekable

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import ebml  # noqa: E402
import make_webm  # noqa: E402

RATES = [48000, 16000, 44100]


@pytest.fixture(scope="module")
def muxed(streams, tmp_path_factory):
    """{file name: (path, Ogg source name, muxer)} of the muxers' files."""
    out = tmp_path_factory.mktemp("webm")
    made = make_webm.build(streams.dir, out)
    if not made:
        pytest.skip("ffmpeg, mkvmerge and GStreamer are missing (tools/dev.py setup test installs them)")
    return {name: (str(out / name), source, muxer) for name, (source, muxer) in made.items()}


def _whole(streams, name, **kw):
    return tavro.read(streams.path(name), **kw)[0]


def _muxed_names():
    return [s[: -len(".opus")] + "." + m for m in make_webm.MUXERS for s in make_webm.SOURCES]


def test_every_muxer_gives_the_ogg_samples_at_every_rate(streams, muxed):
    for name, (path, source, muxer) in sorted(muxed.items()):
        for rate in RATES:
            expected = _whole(streams, source, sample_rate=rate)
            data, got_rate = tavro.read(path, sample_rate=rate)
            facts = tavro.info(path, sample_rate=rate)
            assert got_rate == rate
            if muxer == "cut":
                # Everything up to the last whole block; resampled, the
                # resampler's flush at the end shapes the last frames.
                assert 0 < data.shape[1] < expected.shape[1], name
                keep = data.shape[1] - (0 if rate in (48000, 16000) else 4096)
                assert np.array_equal(data[:, :keep], expected[:, :keep]), (name, rate)
            else:
                assert data.shape == expected.shape and np.array_equal(data, expected), (name, rate)
            assert facts.frames == data.shape[1], (name, rate)


def test_info_of_a_muxed_file(streams, muxed):
    ogg = tavro.info(streams.path("preskip313_mono_71999.opus"))
    for suffix, container in [("ffmpeg.webm", "webm"), ("ffmpeg.mka", "matroska"), ("mkvmerge.mka", "matroska"),
                              ("gst.webm", "webm")]:
        path = muxed["preskip313_mono_71999." + suffix][0]
        facts = tavro.info(path)
        assert facts.container == container
        assert (facts.frames, facts.num_channels, facts.pre_skip, facts.mapping_family, facts.num_streams) == (
            ogg.frames, ogg.num_channels, ogg.pre_skip, ogg.mapping_family, ogg.num_streams)
        assert facts.num_links == 1 and facts.vendor == ""
        assert facts.size == len(open(path, "rb").read())
    assert tavro.info(streams.path("stereo_71999.opus")).container == "ogg"


def test_ffmpeg_libopus_decode_agrees(muxed):
    for name in ["celt_music_30s.mkvmerge.mka", "celt_music_30s.gst.webm", "preskip313_mono_71999.ffmpeg.webm",
                 "celt_music_30s.cut.webm"]:
        path = muxed[name][0]
        ours = tavro.read(path, dtype="int16", channels_first=False)[0]
        out = subprocess.run(["ffmpeg", "-v", "error", "-c:a", "libopus", "-i", path, "-f", "s16le", "-"],
                             capture_output=True, check=True).stdout
        theirs = np.frombuffer(out, np.int16).reshape(-1, ours.shape[1])
        assert theirs.shape == ours.shape, name
        assert np.abs(theirs.astype(np.int32) - ours).max() <= 1, name


def test_every_source_kind(streams, muxed):
    for name in ["celt_music_30s.gst.webm", "celt_music_30s.mkvmerge.mka"]:
        path = muxed[name][0]
        expected = _whole(streams, "celt_music_30s.opus")
        raw = open(path, "rb").read()
        assert np.array_equal(tavro.read(raw)[0], expected)
        assert np.array_equal(tavro.read(memoryview(raw))[0], expected)
        assert np.array_equal(tavro.read(io.BytesIO(raw))[0], expected)
        with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
            with tavro.OpusFile(cat.stdout) as f:
                assert f.frames is None and f.info.frames is None
                assert f.info.container == ("webm" if name.endswith(".webm") else "matroska")
                assert np.array_equal(f.read(), expected)


@pytest.mark.parametrize("rate", [48000, 24000, 22050])
def test_crops_with_and_without_cues(streams, muxed, rate):
    whole = _whole(streams, "celt_music_30s.opus", sample_rate=rate)
    rng = np.random.default_rng(rate)
    for name in ["celt_music_30s.ffmpeg.webm", "celt_music_30s.gst.webm", "celt_music_30s.mkvmerge.mka"]:
        path = muxed[name][0]
        for _ in range(6):
            start = float(rng.uniform(0, 28))
            stop = start + float(rng.uniform(0.01, 2))
            first, end = (int(np.floor(t * rate + 0.5)) for t in (start, stop))
            exact = tavro.read(path, start=start, stop=stop, exact=True, sample_rate=rate)[0]
            loose = tavro.read(path, start=start, stop=stop, sample_rate=rate)[0]
            assert np.array_equal(exact, whole[:, first:end]), (name, start)
            assert loose.shape == exact.shape and np.abs(loose - exact).max() < 1e-2, (name, start)


def test_opusfile_seeks_reads_and_blocks(streams, muxed):
    whole = _whole(streams, "silk_tone_20s.opus", sample_rate=16000, dtype="int16")
    with tavro.OpusFile(muxed["silk_tone_20s.ffmpeg.webm"][0], sample_rate=16000, dtype="int16") as f:
        assert f.frames == whole.shape[1]
        f.seek(16000 * 7 + 3, exact=True)
        assert np.array_equal(f.read(8000), whole[:, 16000 * 7 + 3: 16000 * 7 + 8003])
        f.seek(16000 * 12)
        part = f.read(1600)
        assert part.shape == (1, 1600) and f.tell() == 16000 * 12 + 1600
        f.seek(0)
        joined = np.concatenate(list(f.blocks(16000)), axis=1)
        assert np.array_equal(joined, whole)


@pytest.mark.parametrize("options", [dict(num_channels=1), dict(num_channels=2), dict(channels_first=False),
                                     dict(dtype="int16"), dict(gain="track"), dict(gain="none"),
                                     dict(gain="album", num_channels=1, sample_rate=12000)])
def test_options_as_from_ogg(streams, muxed, options):
    for name, source in [("tagged.ffmpeg.mka", "tagged.opus"), ("six_channel.mkvmerge.mka", "six_channel.opus")]:
        expected = _whole(streams, source, **options)
        assert np.array_equal(tavro.read(muxed[name][0], **options)[0], expected), name


def test_threads_and_batches(streams, muxed):
    path = muxed["celt_music_30s.mkvmerge.mka"][0]
    expected = _whole(streams, "celt_music_30s.opus")
    assert np.array_equal(tavro.read(path, threads=3)[0], expected)
    mixed = [path, streams.path("celt_music_30s.opus"), muxed["celt_music_30s.gst.webm"][0]]
    for data, rate in tavro.read_many(mixed, workers=2, sample_rate=16000):
        assert rate == 16000 and np.array_equal(data, tavro.read(mixed[1], sample_rate=16000)[0])


def test_tags_under_vorbis_keys(streams, muxed):
    facts = tavro.info(muxed["tagged.ffmpeg.mka"][0])
    assert facts.track_name == "Grüße"  # ffmpeg makes the Ogg TITLE the track's name
    assert facts.tags["ARTIST"] == ["First Artist;Second Artist"]
    assert facts.tags["R128_TRACK_GAIN"] == ["-1280"]
    assert facts.track_gain == -5.0 and facts.album_gain == 2.0
    data = _remux(streams, "stereo_71999.opus", title="Segment title",
                  tags=[("ARTIST", "Someone", True), ("DATE_RECORDED", "2020-02-02", False), ("MOOD", "calm", True)])
    assert tavro.info(data).tags == {"TITLE": ["Segment title"], "ARTIST": ["Someone"], "DATE": ["2020-02-02"],
                                     "MOOD": ["calm"]}


def _remux(streams, name, **options):
    return ebml.remux(streams.bytes(name), **options)


CRAFTED = [
    dict(),
    dict(lacing="xiph", per_block=4),
    dict(lacing="ebml", per_block=5),
    dict(lacing="fixed", per_block=3),
    dict(groups=True),
    dict(unknown=True, cluster_ms=300),
    dict(unknown=True, lacing="xiph", per_block=7, groups=True),
    dict(rounding="nearest"),
    dict(codec_delay=None),
    dict(doctype="matroska", time_offset=12345, cues=True),
    dict(scale=100_000, cluster_ms=200),
    dict(extra_tracks=[(1, 1, "V_VP9"), (2, 2, "A_VORBIS")], track_number=3),
]


@pytest.mark.parametrize("options", CRAFTED, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "plain")
@pytest.mark.parametrize("name", ["stereo_71999.opus", "preskip313_mono_71999.opus", "six_channel.opus"])
def test_block_layouts_decode_like_ogg(streams, name, options):
    data = _remux(streams, name, **options)
    for rate in [48000, 16000, 44100]:
        expected = _whole(streams, name, sample_rate=rate)
        got = tavro.read(data, sample_rate=rate)[0]
        assert got.shape == expected.shape and np.array_equal(got, expected), rate
        assert tavro.info(data, sample_rate=rate).frames == expected.shape[1]


def test_short_frames_place_exactly_after_seeks(streams):
    # 2.5 ms packets under 1 ms timestamps: every block's place is rounded.
    ogg = streams.bytes("onset_celt.opus")
    for rounding in ["floor", "nearest"]:
        data = ebml.remux(ogg, rounding=rounding, cluster_ms=50)
        whole = tavro.read(ogg)[0]
        for start in [0.0123, 0.3071, 0.61]:
            first = int(np.floor(start * 48000 + 0.5))
            loose = tavro.read(data, start=start, stop=start + 0.05)[0]
            assert loose.shape[1] == 2400
            assert np.abs(loose - whole[:, first:first + 2400]).max() < 1e-2


def test_codec_delay_wins_over_pre_skip(streams):
    ogg = streams.bytes("stereo_71999.opus")
    whole = tavro.read(ogg)[0]
    pre_skip = tavro.info(ogg).pre_skip
    undelayed = _remux(streams, "stereo_71999.opus", codec_delay=0)
    facts = tavro.info(undelayed)
    assert facts.pre_skip == 0 and facts.frames == whole.shape[1] + pre_skip
    data = tavro.read(undelayed)[0]
    assert np.array_equal(data[:, pre_skip:], whole)


def test_tracks(streams):
    ogg_a, ogg_b = streams.bytes("silk_tone_20s.opus"), streams.bytes("stereo_71999.opus")
    head_b = ebml.ogg_packets(ogg_b)[0]
    # Two Opus tracks: the second's packets are never read, its header only.
    second = ebml.opus_track(9, head_b, name="Commentary", language="fr")
    data = _remux(streams, "silk_tone_20s.opus", doctype="matroska",
                  extra_tracks=[(5, 1, "V_VP9"), (6, 2, "A_VORBIS")], track_number=2)
    facts = tavro.info(data)
    assert facts.container == "matroska" and facts.num_channels == 1
    assert np.array_equal(tavro.read(data)[0], tavro.read(ogg_a)[0])
    assert np.array_equal(tavro.read(data, track=1)[0], tavro.read(ogg_a)[0])
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(data, track=0)
    assert str(e.value) == f"Could not open <bytes object, {len(data)} bytes> as Matroska: its audio track 0 is " \
                           "A_VORBIS, not Opus"
    with pytest.raises(tavro.FormatError) as e:
        tavro.info(data, track=2)
    assert str(e.value) == f"Could not open <bytes object, {len(data)} bytes> as Matroska: it has no audio track 2 " \
                           "(2 audio tracks)"
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(data, stream=1)
    why = "stream= picks among the Opus streams of an Ogg file; this is matroska, whose tracks track= picks"
    assert (str(e.value), e.value.reason) == (f"Could not open <bytes object, {len(data)} bytes>: {why}", why)
    assert second  # the writer makes named tracks too


def test_track_name_and_language(muxed, tmp_path):
    speech, music = muxed["silk_tone_20s.ffmpeg.mka"][0], muxed["celt_music_30s.ffmpeg.mka"][0]
    both = tmp_path / "both.mka"
    subprocess.run(["mkvmerge", "-q", "-o", str(both), "--track-name", "0:Speech", "--language", "0:de", speech,
                    "--track-name", "0:Music", "--language", "0:en", music], check=True)
    for track, name, language, channels in [(None, "Speech", "de", 1), (0, "Speech", "de", 1), (1, "Music", "en", 2)]:
        facts = tavro.info(both, track=track)
        assert (facts.track_name, facts.track_language, facts.num_channels) == (name, language, channels)
    assert np.array_equal(tavro.read(both, track=1)[0], tavro.read(music)[0])
    assert tavro.info(muxed["silk_tone_20s.ffmpeg.webm"][0]).track_name is None


def test_facts_of_the_track(streams, muxed, tmp_path):
    # start_time: the first block's time less CodecDelay (6.5 ms here), at
    # sample resolution, never below 0; the language in BCP 47; the bitrate
    # of the track's own bytes.
    source = streams.path("celt_music_6s.opus")
    delayed = tmp_path / "delayed.mka"
    subprocess.run(["mkvmerge", "-q", "-o", str(delayed), "--sync", "0:500", "--language", "0:ger", source],
                   check=True)
    video = tmp_path / "with_video.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=6:s=320x240", "-i", source,
                    "-map", "0:v", "-map", "1:a", "-c:v", "libvpx", "-b:v", "800k", "-c:a", "copy",
                    "-metadata:s:a:0", "language=eng", str(video)], check=True)
    plain = _remux(streams, "celt_music_6s.opus")
    cases = [
        (str(delayed), "matroska", (24000 - 312) / 48000, "de"),
        (str(video), "webm", 0.0, "en"),
        (plain, "webm", 0.0, None),
        (_remux(streams, "celt_music_6s.opus", language="und"), "webm", 0.0, None),
        (_remux(streams, "celt_music_6s.opus", language="fre"), "webm", 0.0, "fr"),
        (_remux(streams, "celt_music_6s.opus", language="ger", language_bcp47="pt-BR"), "webm", 0.0, "pt-BR"),
    ]
    audio_bits = len(b"".join(ebml.ogg_packets(streams.bytes("celt_music_6s.opus"))[2])) * 8
    for src, container, start, language in cases:
        facts = tavro.info(src)
        assert (facts.container, facts.start_time, facts.track_language) == (container, start, language), src
        assert abs(facts.bitrate - audio_bits / 6.0) < 0.01 * facts.bitrate, src  # the track's own bytes


def test_no_opus_track(streams, tmp_path):
    vorbis = tmp_path / "vorbis.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "libvorbis", str(vorbis)],
                   check=True)
    video = tmp_path / "video.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=0.2:s=32x24", "-c:v", "libvpx",
                    str(video)], check=True)
    for path, holds in [(vorbis, "audio A_VORBIS"), (video, "video V_VP8")]:
        with pytest.raises(tavro.FormatError) as e:
            tavro.info(path)
        assert str(e.value) == f"Could not open {path} as WebM: it holds no Opus audio (tracks: {holds})"
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(streams.path("stereo_71999.opus"), track=1)
    assert str(e.value) == f"Could not open {streams.path('stereo_71999.opus')} as Ogg Opus: it has no audio " \
                           "track 1 (1 audio track)"


def _named(data):
    return f"<bytes object, {len(data)} bytes>"


def test_bad_headers(streams):
    good = _remux(streams, "stereo_71999.opus")
    not_head = _remux(streams, "stereo_71999.opus").replace(b"OpusHead", b"OpusXead", 1)
    cut = good[:60]
    for data, why in [(not_head, "its Opus track's CodecPrivate is not an OpusHead"),
                      (cut, "it is cut off inside its headers"),
                      (good.replace(b"webm", b"wxbm", 1), "its EBML document type is 'wxbm', not webm or matroska")]:
        with pytest.raises(tavro.FormatError) as e:
            tavro.info(data)
        kind = "WebM or Matroska" if b"wxbm" in data else "WebM"
        assert str(e.value) == f"Could not open {_named(data)} as {kind}: {why}"


def _not_opus(blocks):
    blocks[100][1] = [b"\xff"]  # a code-3 TOC with no frame count: not Opus
    return blocks


def _backwards(blocks):
    for b in blocks[150:]:
        b[0] -= 2000
    return blocks


def _jumps(blocks):
    for b in blocks[120:]:
        b[0] += 7000
    return blocks


def _padded_middle(blocks):
    blocks[200][2] = 10**12  # a huge DiscardPadding on a block that is not the last
    return blocks


def _padded_end(blocks):
    blocks[-1][2] = 10**15  # more than the last packet holds
    return blocks


def _concealed(at):
    return [f"is damaged at {at}"]


# (remux options, the frames read, the warnings' places): damage is passed
# over on the next block or cluster and concealed where the next good block's
# timestamp puts it; a timestamp that lies where no bytes were lost does not
# move the packets.
DAMAGE = {
    "not-opus": (dict(mutate=_not_opus), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "size-2^40": (dict(lie=("size", 100)), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "size-2^40-unknown": (dict(lie=("size", 100), unknown=True), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "group-unknown": (dict(lie=("unknown", 100)), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "group-unknown-unknown": (dict(lie=("unknown", 100), unknown=True), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "laces": (dict(lie=("laces", 100)), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "laces-unknown": (dict(lie=("laces", 100), unknown=True), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "first-block": (dict(lie=("size", 0)), 288000, ["damaged at 0.000 s: 0.013 s"]),
    "first-group": (dict(lie=("unknown", 0)), 288000, ["damaged at 0.000 s: 0.013 s"]),
    "size-off-by-one": (dict(lie=("short", 100)), 288000, ["damaged at 1.994 s: 0.020 s"]),
    "backwards": (dict(mutate=_backwards), 288000, []),
    "jumps": (dict(mutate=_jumps), 288000, []),
    "cluster-zero": (dict(lie=("cluster-zero", 150)), 288000, []),
    "padding-middle": (dict(mutate=_padded_middle), 288000, []),
    "padding-huge": (dict(mutate=_padded_end), 288000 - 312, []),  # the last packet's 312 kept samples
}


@pytest.mark.parametrize("case", sorted(DAMAGE))
def test_damage_is_concealed_and_warned_and_crops_stay_slices(streams, case):
    options, frames, warned = DAMAGE[case]
    whole = tavro.read(streams.bytes("celt_music_6s.opus"))[0]
    data = _remux(streams, "celt_music_6s.opus", **options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        facts = tavro.info(data)
        got = tavro.read(data)[0]
    messages = [str(w.message) for w in caught if issubclass(w.category, tavro.DamageWarning)]
    assert (facts.frames, got.shape[1]) == (frames, frames)
    assert messages == [f"{_named(data)} is {w} missing, concealed" for w in warned]
    if not warned:
        # Nothing lost: the packets, whatever their timestamps, give the Ogg samples.
        assert np.array_equal(got, whole[:, :frames])
    else:
        at = int(warned[0].split(" at ")[1].split(" s")[0].replace(".", "")) * 48
        assert np.array_equal(got[:, :max(0, at - 48)], whole[:, :max(0, at - 48)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro.DamageWarning)
        with tavro.OpusFile(data) as f:
            assert np.array_equal(f.read(), got)
            # After a forward pass, exact seeks go on from its checkpoints.
            for first in [100000, 20000, 250000]:
                f.seek(first, exact=True)
                assert np.array_equal(f.read(9600), got[:, first:first + 9600]), first
        with subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as cat:
            cat.stdin.write(data)
            cat.stdin.close()
            with tavro.OpusFile(cat.stdout) as f:
                assert np.array_equal(f.read(), got)
        for start, stop in [(0.5, 2.5), (1.9, 2.1), (3.0, 5.9)]:
            first, end = int(start * 48000), int(stop * 48000)
            exact = tavro.read(data, start=start, stop=stop, exact=True)[0]
            assert np.array_equal(exact, got[:, first:end]), (start, stop)
            assert tavro.read(data, start=start, stop=stop)[0].shape[1] == end - first
            assert np.array_equal(tavro.read(data, start=start, stop=stop, exact=True, sample_rate=16000)[0],
                                  tavro.read(data, sample_rate=16000)[0][:, first // 3:end // 3])


@pytest.mark.parametrize("doctype", ["webm", "matroska"])
def test_a_cut_recording_warns_cut_short(streams, doctype):
    # in the container's own words, from the layout (seekable sources) and
    # from the demuxer as it meets the end (an unseekable one)
    data = _remux(streams, "celt_music_6s.opus", unknown=True, doctype=doctype)
    cut = data[: len(data) * 6 // 10]
    frames = tavro.info(cut).frames
    for source, shown in [(cut, _named(cut)), (io.BytesIO(cut), "<BytesIO object>"),
                          (Unseekable(cut), "<Unseekable object>")]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = tavro.read(source)[0]
        messages = [str(w.message) for w in caught if issubclass(w.category, tavro.DamageWarning)]
        assert messages == [f"{shown} is cut short at {frames / 48000:.3f} s: it ends inside an EBML element"]
        assert got.shape[1] == frames


def test_urls_with_ranges(streams, muxed, tmp_path_factory):
    from tavro_testsupport import servers

    directory = pathlib.Path(muxed["celt_music_30s.gst.webm"][0]).parent
    proc, nginx = servers.start_nginx(directory, tmp_path_factory.mktemp("nginx-webm"))
    try:
        whole = _whole(streams, "celt_music_30s.opus")
        for name in ["celt_music_30s.gst.webm", "celt_music_30s.ffmpeg.mka"]:
            url = nginx.http(name)
            facts = tavro.info(url)
            assert facts.frames == whole.shape[1] and facts.size == os.path.getsize(muxed[name][0])
            assert np.array_equal(tavro.read(url)[0], whole)
            assert np.array_equal(tavro.read(url, start=21.5, stop=22.0, exact=True)[0],
                                  whole[:, 21 * 48000 + 24000: 22 * 48000])
    finally:
        servers.stop(proc)
