"""Streams tavro writes, as other programs see them: opusinfo accepts them,
soundfile, ffmpeg and opusdec read them back with the lengths the header
promises, and at opusenc's settings the file is opusenc's, byte for byte."""

import functools
import re
import shutil
import subprocess

import numpy as np
import pytest
import soundfile

import tavro
from tavro import _core
from tavro._cli.wav import read_wav, to_vorbis_order

from conftest import tones
from tavro_testsupport import pinned_opus

NATIVE = (8000, 12000, 16000, 24000, 48000)


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (tools/dev.py setup test)")


@functools.lru_cache(maxsize=None)
def opusenc_like_tavro():
    """An opusenc over the libopus tavro's writer links, as its vendor string
    names it: the system's when the two agree, else opus-tools built over the
    pinned libopus the build links (tools/dev.py opus --opusenc)."""
    vendor = tavro.info(tavro.write(None, np.zeros((1, 960), np.float32), 48000)).vendor
    want = vendor.split(",")[0].strip()  # "libopus 1.5.2"

    def libopus_of(tool):
        done = subprocess.run([tool, "--version"], capture_output=True, text=True)
        found = re.search(r"using (libopus [^)\s]+)", done.stdout + done.stderr)
        return found.group(1) if found else None

    if shutil.which("opusenc") is not None and libopus_of("opusenc") == want:
        return "opusenc"
    done = pinned_opus("--opusenc")
    if done.returncode != 0:
        pytest.skip(f"no opusenc over {want}: tools/dev.py opus --opusenc failed: {done.stderr[-500:]}")
    tool = done.stdout.strip()
    assert libopus_of(tool) == want, f"{tool} does not use {want}"
    return tool


def opusinfo_ok(path):
    need("opusinfo")
    done = subprocess.run(["opusinfo", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not re.search(r"warning|error", done.stdout + done.stderr, re.IGNORECASE), done.stdout


def ffmpeg_frames(path, channels):
    need("ffmpeg")
    done = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"], capture_output=True)
    assert done.returncode == 0, done.stderr
    return len(done.stdout) // (4 * channels)


@pytest.mark.parametrize("rate", [8000, 12000, 16000, 24000, 44100, 48000])
@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("frames", [4801, 12345])
def test_other_readers_agree_on_the_length(tmp_path, rate, channels, frames):
    path = tmp_path / "x.opus"
    tavro.write(path, tones(rate, channels, frames), rate)
    opusinfo_ok(path)
    n48 = _core.frames_at_48k(frames, rate)
    # libsndfile decodes at the header's rate when libopus can, else 48 kHz.
    facts = soundfile.info(str(path))
    assert (facts.samplerate, facts.frames) == ((rate, frames) if rate in NATIVE else (48000, n48))
    assert len(soundfile.read(str(path))[0]) == facts.frames
    assert ffmpeg_frames(path, channels) == n48
    need("opusdec")
    out = tmp_path / "x.wav"
    subprocess.run(["opusdec", "--quiet", "--float", str(path), str(out)], check=True)
    decoded = soundfile.info(str(out))
    assert (decoded.samplerate, decoded.frames) == (rate, frames)


@pytest.mark.parametrize("options", [dict(frame_duration=2.5, application="lowdelay"),
                                     dict(frame_duration=60, vbr="off", bitrate=16000),
                                     dict(frame_duration=5, vbr="on", complexity=0, tags={"A": ["1", "2"]})])
def test_opusinfo_accepts_every_setting(tmp_path, options):
    path = tmp_path / "x.opus"
    tavro.write(path, tones(22050, 2, 22050), 22050, **options)
    opusinfo_ok(path)


@pytest.mark.parametrize("channels", [9, 255])
def test_family_255(tmp_path, channels):
    path = tmp_path / "many.opus"
    x = np.random.RandomState(channels).uniform(-0.3, 0.3, (channels, 4801)).astype(np.float32)
    tavro.write(path, x, 48000)
    opusinfo_ok(path)
    need("ffmpeg")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=channels", "-of", "csv=p=0",
                            str(path)], capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == str(channels)
    if channels == 9:  # ffmpeg's resampler takes no more than 64
        assert ffmpeg_frames(path, channels) == 4801


# opusenc option words and the same settings for tavro.write; the bitrate is
# per channel (opusenc downmixes surround it finds too low on its own).
OPUSENC_SETTINGS = [
    (32, ["--comp", "10", "--framesize", "20", "--cvbr"], dict(complexity=10, frame_duration=20, vbr="constrained")),
    (24, ["--comp", "5", "--framesize", "60", "--vbr"], dict(complexity=5, frame_duration=60, vbr="on")),
    (64, ["--comp", "0", "--framesize", "2.5", "--hard-cbr"], dict(complexity=0, frame_duration=2.5, vbr="off")),
    (20, ["--framesize", "10", "--cvbr"], dict(frame_duration=10)),
]


@pytest.mark.parametrize("kbit,words,options", OPUSENC_SETTINGS)
@pytest.mark.parametrize("subtype,dtype,channels", [("FLOAT", "float32", 2), ("PCM_16", "int16", 1),
                                                    ("PCM_16", "int16", 6), ("PCM_24", "float32", 2)])
def test_same_file_as_opusenc_at_48k(tmp_path, kbit, words, options, subtype, dtype, channels):
    opusenc = opusenc_like_tavro()
    rng = np.random.RandomState(7)
    x = (tones(48000, channels, 48000 * 2 + 333, "float64", channels_first=False)
         + rng.normal(0, 0.05, (48000 * 2 + 333, channels)))
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, 48000, subtype=subtype)
    with open(wav, "rb") as stream:
        data = to_vorbis_order(*read_wav(stream)[::2])  # as tavro encode reads it
    assert data.dtype == np.dtype(dtype)
    args = ["--bitrate", str(kbit * channels), *words, "--serial", "4242"]
    ref = tmp_path / "ref.opus"
    subprocess.run([opusenc, "--quiet", *args, str(wav), str(ref)], check=True)
    # opusenc's own comments, in its order: the rest is the same encoder at
    # the same settings on the same floats.
    comments = tavro.info(str(ref)).tags
    tags = {"ENCODER": comments["ENCODER"], "ENCODER_OPTIONS": comments["ENCODER_OPTIONS"]}
    blob = tavro.write(None, data, 48000, channels_first=False, serial=4242, tags=tags,
                       bitrate=kbit * channels * 1000, **options)
    assert blob == ref.read_bytes()


def test_int16_depth_as_opusenc(tmp_path):
    # A signal of a few LSBs and silence: libopus codes it differently unless
    # told, as opusenc tells it for a 16-bit WAV, that int16 has 16 bits.
    opusenc = opusenc_like_tavro()
    x = np.round(np.random.RandomState(1).normal(0, 2, (48000, 1))).astype(np.int16)
    x[20000:30000] = 0
    wav = tmp_path / "quiet.wav"
    soundfile.write(str(wav), x, 48000, subtype="PCM_16")
    ref = tmp_path / "ref.opus"
    subprocess.run([opusenc, "--quiet", "--serial", "5", "--bitrate", "32", str(wav), str(ref)], check=True)
    comments = tavro.info(str(ref)).tags
    tags = {"ENCODER": comments["ENCODER"], "ENCODER_OPTIONS": comments["ENCODER_OPTIONS"]}
    assert tavro.write(None, x, 48000, channels_first=False, serial=5, bitrate=32000, tags=tags) == ref.read_bytes()
