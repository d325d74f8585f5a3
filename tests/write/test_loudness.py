"""Loudness: write(loudness=) sets the output gain that plays the input at
the target, with R128_TRACK_GAIN; tavro.loudness and tavro info --loudness
measure a stream as played; both agree with ffmpeg's ebur128 filter."""

import io
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
import soundfile

import tavro

from conftest import tones

UNMEASURED = "the input is silent or too short (under 400 ms) to measure its loudness: the output gain is left at 0"

needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")


def ffmpeg_lufs(path):
    """The integrated loudness ffmpeg's ebur128 filter reports for a file."""
    done = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", str(path), "-af", "ebur128", "-f", "null",
                           "-"], capture_output=True, text=True, timeout=120, check=True)
    return float(re.findall(r"I:\s+(-?[\d.]+) LUFS", done.stderr)[-1])


def speech(tmp_path):
    if shutil.which("espeak-ng") is None:
        pytest.skip("needs espeak-ng")
    wav = tmp_path / "speech.wav"
    text = "The quick brown fox jumps over the lazy dog. Loudness is measured by gated blocks of speech."
    # Without a sanitizer preloaded into this process (the ASan run's): the
    # speaker hangs under one.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["espeak-ng", "-w", str(wav), text], check=True, timeout=60, env=env)
    x, rate = soundfile.read(str(wav), dtype="float32")
    return x, rate


def music_noise(rate, channels, seconds):
    """Noise in bursts, low-passed, louder on the left: a rough stand-in for music."""
    rng = np.random.default_rng(7)
    n = rate * seconds
    white = rng.standard_normal((n, channels))
    # A one-pole low-pass: most of the energy below a few hundred Hz.
    x = np.empty_like(white)
    state = np.zeros(channels)
    for start in range(0, n, rate):
        block = white[start:start + rate]
        out = np.empty_like(block)
        for i in range(block.shape[0]):
            state = 0.97 * state + 0.03 * block[i]
            out[i] = state
        x[start:start + rate] = out
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 0.7 * np.arange(n) / rate)[:, None]
    x = x * envelope * np.array([2.0, 1.0][:channels])
    return np.clip(x, -1, 1).astype(np.float32)


INPUTS = {
    "speech-mono": lambda tmp: speech(tmp),
    "tone-stereo-48k": lambda tmp: (tones(48000, 2, 48000 * 4, channels_first=False) * 0.3, 48000),
    "noise-stereo-44k": lambda tmp: (music_noise(44100, 2, 6), 44100),
    "noise-mono-16k": lambda tmp: (music_noise(16000, 1, 6), 16000),
}


@needs_ffmpeg
@pytest.mark.parametrize("container", ["ogg", "webm"])
@pytest.mark.parametrize("name", sorted(INPUTS))
def test_gain_plays_at_target_and_agrees_with_ffmpeg(tmp_path, name, container):
    x, rate = INPUTS[name](tmp_path)
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, rate, subtype="FLOAT")
    out = tmp_path / ("out.opus" if container == "ogg" else "out.webm")
    target = -18.0
    tavro.write(str(out), x, rate, channels_first=False, bitrate=96000, loudness=target)
    info = tavro.info(str(out))
    # The gain set says what was measured on the input: ffmpeg's figure for it.
    measured = target - info.output_gain
    assert abs(measured - ffmpeg_lufs(wav)) <= 0.2
    assert info.tags["R128_TRACK_GAIN"] == [str(round((-23 - target) * 256))]
    # As played (the gain applied), by tavro and by ffmpeg.
    played = tavro.loudness(str(out))
    assert abs(played - ffmpeg_lufs(out)) <= 0.2
    assert abs(played - target) <= 0.5
    assert abs(tavro.loudness(str(out), gain="none") - (played - info.output_gain)) <= 0.05


def test_every_destination_and_the_writer_give_the_same_stream(tmp_path):
    x = tones(24000, 2, 24000 * 2) * 0.2
    options = dict(serial=5, loudness=-20.0)
    memory = tavro.write(None, x, 24000, **options)
    tavro.write(str(tmp_path / "a.opus"), x, 24000, **options)
    buffer = io.BytesIO()
    tavro.write(buffer, x, 24000, **options)
    with tavro.OpusWriter(None, 24000, 2, **options) as w:
        for at in range(0, x.shape[1], 4000):
            w.write(x[:, at:at + 4000])
    assert (tmp_path / "a.opus").read_bytes() == memory == buffer.getvalue() == w.getvalue()
    assert memory != tavro.write(None, x, 24000, serial=5)
    assert tavro.info(memory).output_gain != 0
    # The header is rewritten with its page's CRC: the stream reads back whole.
    y, _ = tavro.read(memory, sample_rate=24000)
    assert y.shape == x.shape


@pytest.mark.parametrize("container", ["ogg", "matroska"])
@pytest.mark.parametrize("frames", [0, 4800, 48000])
def test_silence_or_too_short_leaves_the_gain_at_0_with_a_warning(frames, container):
    x = np.zeros(frames, np.float32) if frames != 4800 else tones(48000, 1, 4800)[0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = tavro.write(None, x, 48000, loudness=-16, container=container)
    assert [str(w.message) for w in caught] == [UNMEASURED]
    assert tavro.info(data).output_gain == 0
    assert tavro.loudness(data) == float("-inf")


def test_a_given_track_gain_tag_is_replaced():
    x = tones(48000, 1, 48000) * 0.2
    data = tavro.write(None, x, 48000, loudness=-23, tags={"r128_track_gain": "999", "TITLE": "t"})
    assert tavro.info(data).tags == {"TITLE": ["t"], "R128_TRACK_GAIN": ["0"]}


class Unseekable(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        return len(b)


@pytest.mark.parametrize("call,error,message", [
    (lambda x: tavro.write(None, x, 48000, loudness=-90), ValueError,
     "loudness must be None or from -70 to 0 LUFS, got -90"),
    (lambda x: tavro.write(None, x, 48000, loudness=float("nan")), ValueError,
     "loudness must be None or from -70 to 0 LUFS, got nan"),
    (lambda x: tavro.write(None, x, 48000, loudness="-23"), TypeError,
     "loudness must be None or a number of LUFS, not str"),
    (lambda x: tavro.write(None, x, 48000, loudness=-23, container="caf"), ValueError,
     "loudness is written into Ogg, WebM and Matroska, not CAF: CAF has no output gain to set"),
    (lambda x: tavro.OpusWriter(Unseekable(), 48000, 1, loudness=-23), ValueError,
     "loudness needs a seekable destination (a file, a seekable file-like or None): "
     "the output gain is written at close"),
    (lambda x: tavro.OpusWriter(Unseekable(), 48000, 1, loudness=-23, container="webm"), ValueError,
     "loudness needs a seekable destination (a file, a seekable file-like or None): "
     "the output gain is written at close"),
])
def test_refused(call, error, message):
    with pytest.raises(error) as caught:
        call(tones(48000, 1, 4800)[0])
    assert str(caught.value) == message


def test_loudness_of_every_source_kind(tmp_path):
    x = tones(48000, 2, 48000 * 2) * 0.25
    data = tavro.write(None, x, 48000, loudness=-16)
    path = tmp_path / "a.opus"
    path.write_bytes(data)
    figures = {tavro.loudness(str(path)), tavro.loudness(path), tavro.loudness(data), tavro.loudness(bytearray(data)),
               tavro.loudness(io.BytesIO(data))}
    assert len(figures) == 1
    assert abs(figures.pop() - -16) <= 0.5


def test_cli_encode_and_info_loudness(tmp_path):
    x = tones(16000, 1, 16000 * 3, channels_first=False) * 0.3
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, 16000)
    out = tmp_path / "out.opus"

    def tavro_cmd(*args):
        return subprocess.run([sys.executable, "-m", "tavro", *map(str, args)], capture_output=True, text=True,
                              timeout=120)

    done = tavro_cmd("encode", wav, "-o", out, "--loudness", "-20")
    assert done.returncode == 0, done.stderr
    lufs = tavro.loudness(str(out))
    assert abs(lufs - -20) <= 0.5
    shown = tavro_cmd("info", "--loudness", out)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[-1] == f"Loudness:        {lufs:.1f} LUFS"
    silent = tmp_path / "silent.opus"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tavro.write(str(silent), np.zeros(16000, np.float32), 16000)
    shown = tavro_cmd("info", "--loudness", "--json", silent)
    assert '"loudness": null' in shown.stdout
    piped = subprocess.run(f"{sys.executable} -m tavro encode {wav} -o - --loudness -20 | cat > /dev/null",
                           shell=True, capture_output=True, text=True, timeout=120)
    assert piped.stderr == (f"tavro: {wav}: loudness needs a seekable destination (a file, a seekable file-like "
                            "or None): the output gain is written at close\n")
