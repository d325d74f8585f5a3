"""Opus in CAF and MP4: the Ogg packets copied by ffmpeg, GStreamer and our own
writers give the Ogg samples at every rate wherever the file records the
trimming, through every source kind and option; damage is concealed or cut
and warned of, and crops stay slices."""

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

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import make_containers  # noqa: E402

RATES = [48000, 16000, 44100]


@pytest.fixture(scope="module")
def made(streams, tmp_path_factory):
    """{file name: (path, Made)} of every CAF and MP4 file."""
    out = tmp_path_factory.mktemp("caf-mp4")
    built = make_containers.build(streams.dir, out)
    return {name: (str(out / name), m) for name, m in built.items()}


def _whole(streams, name, **kw):
    return tavro.read(streams.path(name), **kw)[0]


def _quiet_read(source, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = tavro.read(source, **kw)[0]
    return data, [str(w.message) for w in caught if issubclass(w.category, tavro.DamageWarning)]


def test_every_file_gives_the_ogg_samples_at_every_rate(streams, made):
    for name, (path, m) in sorted(made.items()):
        if m.muxer == "damaged":
            continue
        for rate in RATES:
            expected = _whole(streams, m.source, sample_rate=rate)
            data, got_rate = tavro.read(path, sample_rate=rate)
            assert got_rate == rate
            assert tavro.info(path, sample_rate=rate).frames == data.shape[1], (name, rate)
            if m.trimmed:
                assert data.shape == expected.shape and np.array_equal(data, expected), (name, rate)
                continue
            # The start as the Ogg file's where the pre-skip is recorded (ffmpeg's
            # CAF records none: its decode holds the encoder's pre-roll first,
            # a whole number of frames at 48 and 16 kHz only).
            if not m.pre_skip and rate == 44100:
                continue
            lead = 0 if m.pre_skip else tavro.info(streams.path(m.source)).pre_skip * rate // 48000
            n = min(data.shape[1] - lead, expected.shape[1]) - (0 if rate in (48000, 16000) else 4096)
            assert np.array_equal(data[:, lead:lead + n], expected[:, :n]), (name, rate)


def test_info_of_each_container(streams, made):
    ogg = tavro.info(streams.path("preskip313_mono_71999.opus"))
    for suffix, container in [("ffmpeg.mp4", "mp4"), ("ffmpeg-frag.mp4", "mp4"), ("gst.mp4", "mp4"),
                              ("ffmpeg.caf", "caf")]:
        path = made["preskip313_mono_71999." + suffix][0]
        facts = tavro.info(path)
        assert facts.container == container
        assert (facts.num_channels, facts.mapping_family, facts.num_streams, facts.input_sample_rate) == (
            ogg.num_channels, ogg.mapping_family, ogg.num_streams, ogg.input_sample_rate)
        assert facts.pre_skip == (0 if container == "caf" else 313)
        assert facts.start_time == 0.0 and facts.num_links == 1
        assert facts.size == os.path.getsize(path)
    memo = tavro.info(made["mono_48000.memo.caf"][0])
    assert (memo.input_sample_rate, memo.pre_skip, memo.frames) == (24000, 312, 48000)
    assert memo.tags == {"ENCODER": ["tests/fixtures/caf.py"]}
    assert tavro.info(made["celt_music_30s.chunks.mp4"][0]).track_language == "de"
    assert tavro.info(made["six_channel.mp4"][0]).track_language == "en"
    assert tavro.info(made["stereo_71999.ffmpeg.mp4"][0]).track_language is None


def test_ffmpeg_libopus_decode_agrees_where_it_reads_the_trimming(made):
    # ffmpeg ignores the edit list's end and CAF's priming: only the plain
    # MP4's start and the fragmented file's samples are compared.
    for name in ["celt_music_30s.ffmpeg.mp4", "celt_music_30s.ffmpeg-frag.mp4"]:
        path = made[name][0]
        ours = tavro.read(path, dtype="int16", channels_first=False)[0]
        out = subprocess.run(["ffmpeg", "-v", "error", "-c:a", "libopus", "-i", path, "-f", "s16le", "-"],
                             capture_output=True, check=True).stdout
        theirs = np.frombuffer(out, np.int16).reshape(-1, ours.shape[1])
        n = min(len(theirs), len(ours))
        assert n >= len(ours) - 960, name
        assert np.abs(theirs[:n].astype(np.int32) - ours[:n]).max() <= 1, name


@pytest.mark.parametrize("name", ["celt_music_30s.ffmpeg.mp4", "celt_music_30s.ffmpeg-frag.mp4",
                                  "celt_music_30s.unknown.caf", "celt_music_30s.gst.mp4"])
def test_every_source_kind(streams, made, name):
    path = made[name][0]
    expected = tavro.read(path)[0]
    if made[name][1].trimmed:
        assert np.array_equal(expected, _whole(streams, "celt_music_30s.opus"))
    raw = open(path, "rb").read()
    assert np.array_equal(tavro.read(raw)[0], expected)
    assert np.array_equal(tavro.read(memoryview(raw))[0], expected)
    assert np.array_equal(tavro.read(io.BytesIO(raw))[0], expected)
    with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
        assert np.array_equal(tavro.read(cat.stdout)[0], expected)
    with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
        with tavro.OpusFile(cat.stdout) as f:
            assert f.frames is None and f.info.container == name.rsplit(".", 1)[1]
            assert np.array_equal(f.read(), expected)
    with tavro.OpusFile(path) as f:
        assert f.frames == expected.shape[1]
        assert np.array_equal(f.read(), expected)


def test_urls_with_ranges(made, tmp_path_factory):
    from tavro_testsupport import servers

    directory = pathlib.Path(made["celt_music_30s.ffmpeg.mp4"][0]).parent
    proc, nginx = servers.start_nginx(directory, tmp_path_factory.mktemp("nginx-caf-mp4"))
    try:
        for name in ["celt_music_30s.ffmpeg.mp4", "celt_music_30s.frag.mp4", "celt_music_30s.unknown.caf"]:
            whole = tavro.read(made[name][0])[0]
            url = nginx.http(name)
            facts = tavro.info(url)
            assert facts.frames == whole.shape[1] and facts.size == os.path.getsize(made[name][0])
            assert np.array_equal(tavro.read(url)[0], whole)
            assert np.array_equal(tavro.read(url, start=21.5, stop=22.0, exact=True)[0],
                                  whole[:, 21 * 48000 + 24000: 22 * 48000])
    finally:
        servers.stop(proc)


@pytest.mark.parametrize("rate", [48000, 24000, 22050])
def test_crops_are_slices(streams, made, rate):
    whole = _whole(streams, "celt_music_30s.opus", sample_rate=rate)
    rng = np.random.default_rng(rate)
    for name in ["celt_music_30s.ffmpeg.mp4", "celt_music_30s.ffmpeg-frag.mp4", "celt_music_30s.chunks.mp4",
                 "celt_music_30s.unknown.caf"]:
        path = made[name][0]
        for _ in range(5):
            start = float(rng.uniform(0, 28))
            stop = start + float(rng.uniform(0.01, 2))
            first, end = (int(np.floor(t * rate + 0.5)) for t in (start, stop))
            exact = tavro.read(path, start=start, stop=stop, exact=True, sample_rate=rate)[0]
            loose = tavro.read(path, start=start, stop=stop, sample_rate=rate)[0]
            assert np.array_equal(exact, whole[:, first:end]), (name, start)
            assert loose.shape == exact.shape and np.abs(loose - exact).max() < 1e-2, (name, start)


def test_opusfile_seeks_threads_and_options(streams, made):
    whole = _whole(streams, "silk_tone_20s.opus", sample_rate=16000, dtype="int16")
    for name in ["silk_tone_20s.ffmpeg.mp4", "silk_tone_20s.ffmpeg-frag.mp4"]:
        with tavro.OpusFile(made[name][0], sample_rate=16000, dtype="int16") as f:
            assert f.frames == whole.shape[1]
            f.seek(16000 * 7 + 3, exact=True)
            assert np.array_equal(f.read(8000), whole[:, 16000 * 7 + 3: 16000 * 7 + 8003])
            f.seek(0)
            assert np.array_equal(np.concatenate(list(f.blocks(16000)), axis=1), whole)
        assert np.array_equal(tavro.read(made[name][0], sample_rate=16000, dtype="int16", threads=3)[0], whole)
    for name, source in [("tagged.ffmpeg.mp4", "tagged.opus"), ("six_channel.caf", "six_channel.opus")]:
        for options in [dict(num_channels=1), dict(channels_first=False), dict(gain="none"),
                        dict(num_channels=2, sample_rate=12000)]:
            assert np.array_equal(tavro.read(made[name][0], **options)[0], _whole(streams, source, **options))



# name: (warnings, frames): each damaged file decodes to the frames its
# damage left, with its warning, the same from every source kind, and its
# exact crops are slices of its whole read.
DAMAGE = {
    "stereo_71999.badentry.caf": ([], 71999),
    "stereo_71999.bigchunk.caf": ([], 71999),
    "stereo_71999.bigmdat.mp4": ([], 71999),
    "celt_music_30s.jump.mp4": ([], 1440000),
    "stereo_71999.twobad.caf": (["{} is cut short at 0.194 s: it ends before the packets its packet table lists"], 9288),
    "celt_music_30s.cut.caf": (["{} is cut short at 13.133 s: it ends before the packets its packet table lists"], 630408),
    "celt_music_30s.cut.mp4": (["{} is cut short at 12.694 s: it ends before the samples its tables list"], 609288),
    "celt_music_30s.fragcut.mp4": (["{} is cut short at 12.993 s: it ends before the samples its tables list"], 623688),
    "stereo_71999.bigsample.mp4": (["{} is damaged at 0.194 s: 0.020 s missing, concealed"], 71999),
    "stereo_71999.faroffset.mp4": (["{} is damaged at 0.194 s: 0.020 s missing, concealed"], 71999),
    "celt_music_30s.nofrag.mp4": (["{} is damaged at 1.494 s: 0.500 s missing, concealed"], 1440000),
    "celt_music_30s.bigmoof.mp4": (["{} is damaged at 1.494 s: 0.500 s missing, concealed"], 1440000),
}


@pytest.mark.parametrize("name", sorted(DAMAGE))
def test_damage_is_concealed_or_cut_and_warned_of(streams, made, name):
    path, m = made[name]
    messages, frames = DAMAGE[name]
    data, caught = _quiet_read(path)
    assert caught == [t.format(path) for t in messages]
    assert data.shape[1] == frames == tavro.info(path).frames
    ogg = _whole(streams, m.source)
    # Up to the damage the samples are the Ogg file's.
    assert np.array_equal(data[:, :9000], ogg[:, :9000])
    raw = open(path, "rb").read()
    assert np.array_equal(_quiet_read(raw)[0], data)
    with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
        piped, caught = _quiet_read(cat.stdout)
    assert np.array_equal(piped, data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with tavro.OpusFile(path) as f:
            assert np.array_equal(f.read(), data)
        for start, stop in [(0.05, 0.17), (0.1, 1.4), (max(0.0, frames / 48000 - 0.3), frames / 48000)]:
            exact = tavro.read(path, start=start, stop=stop, exact=True)[0]
            first, end = (int(np.floor(t * 48000 + 0.5)) for t in (start, stop))
            assert np.array_equal(exact, data[:, first:end]), (start, stop)


def test_stream_picks_are_refused(made):
    path = made["stereo_71999.ffmpeg.mp4"][0]
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(path, stream=1)
    assert str(e.value) == (f"Could not open {path}: stream= picks among the Opus streams of an Ogg file; this is "
                            "mp4, whose tracks track= picks")
    path = made["stereo_71999.vbr.caf"][0]
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(path, track=1)
    assert str(e.value) == f"Could not open {path} as CAF: it has no audio track 1 (1 audio track)"
