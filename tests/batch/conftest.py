"""Streams long enough to split over threads, made once per fixture directory
with the benchmark corpus's signal makers (bench/make_corpus.py): music and
speech-like sound, whose decoders take seconds to converge after a seek."""

import ctypes
import ctypes.util
import dataclasses
import fcntl
import pathlib
import shutil
import subprocess
import sys
import tempfile
import wave

import pytest

from tavro_testsupport import ROOT
from tavro_testsupport.streams import fixture_dir

sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

import make_corpus  # noqa: E402
import make_fixtures  # noqa: E402
import oggpage  # noqa: E402

# Bump when the recipes change: the directory is made again.
VERSION = "3"


@dataclasses.dataclass
class LongStreams:
    dir: pathlib.Path

    def path(self, name):
        return str(self.dir / name)

    def bytes(self, name):
        return (self.dir / name).read_bytes()


def _extend_last_granule(src, dst, frames):
    """A copy of src whose last page claims `frames` more frames than it has."""
    pages = oggpage.parse_pages(pathlib.Path(src).read_bytes())
    pages[-1].granule += frames
    pathlib.Path(dst).write_bytes(oggpage.write_pages(pages))


def _ffmpeg_opus(wav, opus, *options):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(wav), *options, "-c:a", "libopus", str(opus)],
                   check=True)


def _splice(silk, celt, dst, run_packets):
    """Runs of run_packets packets taken in turn from two streams of one
    layout and frame size (silk's headers and timeline): CELT-only packets
    next to SILK ones, with no redundancy at the switches."""
    a = oggpage.parse_packets(oggpage.parse_pages(pathlib.Path(silk).read_bytes()))
    b = oggpage.parse_packets(oggpage.parse_pages(pathlib.Path(celt).read_bytes()))
    heads, audio_a, audio_b = a[:2], a[2:], b[2:]
    last_granule = audio_a[-1][1]
    n = min(len(audio_a), len(audio_b))
    frames = 960
    preskip = int.from_bytes(heads[0][0][10:12], "little")
    packets = [(audio_a if (k // run_packets) % 2 == 0 else audio_b)[k][0] for k in range(n)]
    pages = [([heads[0][0]], 0), ([heads[1][0]], 0)]
    for start in range(0, n, 50):
        chunk = packets[start:start + 50]
        granule = preskip + (start + len(chunk)) * frames if start + 50 < n else last_granule
        pages.append((chunk, granule))
    pathlib.Path(dst).write_bytes(oggpage.write_pages(oggpage.paginate(0x7B00A0, pages)))


def _libopus_encode(wav, dst, bitrate, dtx=False, modes=None, application=2048):
    """wav (mono, 16 kHz) encoded by libopus itself in 20 ms packets, through
    ctypes: with DTX on (1-byte packets over silence), or forced into
    modes[(k // 250) % len(modes)] for packet k (1000 SILK, 1002 CELT; the
    encoder covers its own switches with redundancy)."""
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int32]
    lib.opus_encoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int]
    with wave.open(str(wav)) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        pcm = w.readframes(w.getnframes())
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(16000, 1, application, ctypes.byref(err))
    assert err.value == 0
    try:
        lib.opus_encoder_ctl(enc, 4002, ctypes.c_int(bitrate))
        lib.opus_encoder_ctl(enc, 4016, ctypes.c_int(1 if dtx else 0))
        lookahead = ctypes.c_int()
        lib.opus_encoder_ctl(enc, 4027, ctypes.byref(lookahead))
        preskip = lookahead.value * 3
        samples = len(pcm) // 2
        pcm += bytes(2 * (-samples % 320))
        out = ctypes.create_string_buffer(1500)
        packets = []
        for k in range(len(pcm) // 640):
            if modes:
                lib.opus_encoder_ctl(enc, 11002, ctypes.c_int(modes[(k // 250) % len(modes)]))
            frame = ctypes.create_string_buffer(pcm[640 * k:640 * (k + 1)], 640)
            n = lib.opus_encode(enc, frame, 320, out, 1500)
            assert n > 0
            packets.append(out.raw[:n])
    finally:
        lib.opus_encoder_destroy(ctypes.c_void_p(enc))
    head = b"OpusHead" + bytes([1, 1]) + preskip.to_bytes(2, "little") + (16000).to_bytes(4, "little") + bytes(3)
    tags = b"OpusTags" + (5).to_bytes(4, "little") + b"tavro" + bytes(4)
    pages = [([head], 0), ([tags], 0)]
    for start in range(0, len(packets), 50):
        chunk = packets[start:start + 50]
        end = min(start + 50, len(packets))
        granule = preskip + end * 960 if end < len(packets) else preskip + samples * 3
        pages.append((chunk, granule))
    pathlib.Path(dst).write_bytes(oggpage.write_pages(oggpage.paginate(0x7B00A2, pages)))


def _make_speech(directory, work):
    """The speech streams: SILK and hybrid from ffmpeg's libopus and opusenc,
    with DTX over long pauses, and SILK spliced with CELT."""
    mc = make_corpus
    mc.speech(str(work / "speech16.wav"), 60, 11, 16000, str(work))
    # Pauses of 1.5 s every 10 s, long enough for DTX.
    subprocess.run(["sox", str(work / "speech16.wav"), str(work / "paused16.wav"), "pad",
                    *[f"1.5@{t}" for t in range(10, 60, 10)]], check=True)
    _ffmpeg_opus(work / "speech16.wav", directory / "speech_silk_16k.opus", "-application", "voip", "-b:a", "12k")
    _ffmpeg_opus(work / "speech16.wav", directory / "speech_hybrid_48k_stereo.opus", "-ar", "48000", "-ac", "2",
                 "-application", "audio", "-b:a", "32k")
    _libopus_encode(work / "paused16.wav", directory / "speech_dtx.opus", 12000, dtx=True)
    subprocess.run(["opusenc", "--quiet", "--speech", "--bitrate", "16", "--serial", str(0x7B00A1),
                    str(work / "speech16.wav"), str(directory / "speech_opusenc.opus")], check=True)
    mc.write_wav(str(work / "music16.wav"), mc.music(60, 1, 12), 16000)
    # Modes forced in turn, 5 s each: the encoder's own switches, with
    # redundancy.
    _libopus_encode(work / "speech16.wav", directory / "speech_forced_switches.opus", 24000, modes=[1000, 1002])
    _ffmpeg_opus(work / "music16.wav", work / "celt_run.opus", "-application", "audio", "-b:a", "64k")
    _splice(directory / "speech_silk_16k.opus", work / "celt_run.opus", directory / "spliced_silk_celt.opus", 600)
    # Six channels of speech each its own (5.1: four streams, two coupled).
    channels = []
    for k in range(6):
        mc.speech(str(work / f"ch{k}.wav"), 60, 40 + k, 16000, str(work))
        channels.append(str(work / f"ch{k}.wav"))
    subprocess.run(["sox", "-M", *channels, str(work / "six.wav")], check=True)
    _ffmpeg_opus(work / "six.wav", directory / "speech_5_1.opus", "-application", "voip", "-b:a", "96k")


def _make(directory):
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavro-long-"))
    try:
        mc = make_corpus
        mc.write_wav(str(work / "music.wav"), mc.music(60, 2, 7), 48000)
        mc.encode(str(work / "music.wav"), str(directory / "music_60.opus"), 128, 0x7B0001)
        mc.speech(str(work / "speech.wav"), 60, 8, 16000, str(work))
        mc.encode(str(work / "speech.wav"), str(directory / "speech_60.opus"), 24, 0x7B0002)
        mc.write_wav(str(work / "m30.wav"), mc.music(30, 2, 9), 48000)
        mc.encode(str(work / "m30.wav"), str(work / "m30.opus"), 96, 0x7B0003)
        mc.write_wav(str(work / "mono30.wav"), mc.music(30, 1, 10), 48000)
        mc.encode(str(work / "mono30.wav"), str(work / "mono30.opus"), 48, 0x7B0004)
        music = (directory / "music_60.opus").read_bytes()
        m30 = (work / "m30.opus").read_bytes()
        (directory / "chained_90.opus").write_bytes(music + m30)
        (directory / "chained_mixed_60.opus").write_bytes((work / "mono30.opus").read_bytes() + m30)
        # Cut inside an audio page: the length stops at the last whole page.
        (directory / "truncated_40.opus").write_bytes(music[:len(music) * 2 // 3 + 777])
        _extend_last_granule(directory / "music_60.opus", directory / "overlong_60.opus", 12 * 48000)
        pages = oggpage.parse_pages(music)
        (directory / "hole_60.opus").write_bytes(oggpage.write_pages(pages[:len(pages) // 2] + pages[len(pages) // 2 + 1:]))
        spoiled = make_fixtures._spoil_packet(pages, len(pages) * 7 // 10, 0)
        (directory / "bad_packet_60.opus").write_bytes(oggpage.write_pages(spoiled))
        if shutil.which("ffmpeg") is not None:
            _make_speech(directory, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def long_streams():
    """music_60 (stereo, 128 kbit/s), speech_60 (mono, 16 kHz input, 24 kbit/s),
    chained_90 (music_60 + 30 s stereo), chained_mixed_60 (30 s mono + 30 s
    stereo), truncated_40 (music_60 cut mid-page), overlong_60 (music_60
    whose last granule claims 12 s more), hole_60 (music_60 without its
    middle page), bad_packet_60 (music_60 with a packet at 70 % that fails
    to decode); with ffmpeg, the speech streams of _make_speech (60 s each):
    speech_silk_16k, speech_hybrid_48k_stereo, speech_dtx (libopus, DTX on),
    speech_opusenc, speech_forced_switches (libopus), spliced_silk_celt,
    speech_5_1 (SILK, four streams)."""
    if shutil.which("sox") is None or shutil.which("opusenc") is None:
        pytest.skip("sox and opusenc are needed to make the long streams")
    directory = pathlib.Path(fixture_dir()) / "long"
    directory.mkdir(parents=True, exist_ok=True)
    with open(directory / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = directory / ".version"
        if not stamp.exists() or stamp.read_text() != VERSION:
            _make(directory)
            stamp.write_text(VERSION)
    return LongStreams(directory)


@pytest.fixture
def run():
    """Runs Python code in a child interpreter (tavro_testsupport.child.run_python)."""
    from tavro_testsupport.child import run_python
    return run_python
