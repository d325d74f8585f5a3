"""tavro encode: WAV of every sample format, NPY, standard input, many files
at once, the options, and the failures it reports."""

import os
import struct

import numpy as np
import pytest
import soundfile

import tavro

from conftest import dominant_hz, tone_hz, tones


def snr_db(reference, decoded):
    error = decoded - reference
    return 10 * np.log10(np.sum(reference ** 2) / np.sum(error ** 2))


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"])
@pytest.mark.parametrize("container", ["WAV", "WAVEX"])
@pytest.mark.parametrize("rate,channels", [(44100, 2), (16000, 1)])
def test_wav_formats(tmp_path, encode_cmd, subtype, container, rate, channels):
    x = tones(rate, channels, rate // 2 + 3, "float64", channels_first=False)
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, rate, subtype=subtype, format=container)
    done = encode_cmd(wav, "-o", tmp_path / "out.opus", "--bitrate", f"{64 * channels}k")
    assert done.returncode == 0, done.stderr
    y, _ = tavro.read(str(tmp_path / "out.opus"), sample_rate=rate, channels_first=False)
    assert y.shape == x.shape
    assert snr_db(x[2000:-2000], y[2000:-2000]) > 15
    assert tavro.info(str(tmp_path / "out.opus")).input_sample_rate == rate


def test_surround_wav_in_vorbis_order(tmp_path, encode_cmd):
    # WAV order FL FR FC LFE BL BR; a tone per Vorbis position says where each went.
    vorbis = tones(48000, 6, 24000, "float64", channels_first=False)
    wav_order = vorbis[:, [0, 2, 1, 5, 3, 4]]
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), wav_order, 48000, subtype="PCM_24", format="WAVEX")
    assert encode_cmd(wav, "-o", tmp_path / "out.opus", "--bitrate", "384k").returncode == 0
    y, _ = tavro.read(str(tmp_path / "out.opus"))
    for c in range(6):
        assert dominant_hz(y[c, 4800:], 48000) == pytest.approx(tone_hz(c, 6), abs=4)


def test_streamed_wav_from_standard_input_to_standard_output(tmp_path, encode_cmd):
    x = tones(24000, 2, 12000, "float32", channels_first=False)
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, 24000, subtype="FLOAT")
    raw = bytearray(wav.read_bytes())
    # As a program that could not seek back writes it: no sizes.
    struct.pack_into("<I", raw, 4, 0xFFFFFFFF)
    at = raw.index(b"data")
    struct.pack_into("<I", raw, at + 4, 0xFFFFFFFF)
    done = encode_cmd("-", "-o", "-", "--tag", "TITLE=piped", input=bytes(raw))
    assert done.returncode == 0, done.stderr
    y, rate = tavro.read(done.stdout, sample_rate=24000)
    assert y.shape == (2, 12000)
    assert tavro.info(done.stdout).tags == {"TITLE": ["piped"]}


def test_npy_needs_its_rate(tmp_path, encode_cmd):
    npy = tmp_path / "in.npy"
    np.save(npy, tones(22050, 2, 22050, "float32"))
    done = encode_cmd(npy, "-o", tmp_path / "out.opus")
    assert (done.returncode, done.stderr.decode()) == (1, f"tavro: {npy}: NPY input needs --input-rate\n")
    assert not (tmp_path / "out.opus").exists()
    done = encode_cmd(npy, "-o", tmp_path / "out.opus", "--input-rate", "22050")
    assert done.returncode == 0, done.stderr
    y, _ = tavro.read(str(tmp_path / "out.opus"), sample_rate=22050)
    assert y.shape == (2, 22050)


def test_many_inputs_into_a_folder(tmp_path, encode_cmd):
    names = []
    for i, rate in enumerate([44100, 16000, 48000]):
        path = tmp_path / f"in{i}.wav"
        soundfile.write(str(path), tones(rate, 1, rate // 4, "float64", channels_first=False), rate)
        names.append(path)
    out = tmp_path / "out"
    done = encode_cmd(*names, "-o", out, "-j", "3", "--sample-rate", "16000", "--num-channels", "2",
                      "--bitrate", "24.5k", "--tag", "ALBUM=a", "--tag", "ALBUM=b", "-q")
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == ["in0.opus", "in1.opus", "in2.opus"]
    for i, rate in enumerate([44100, 16000, 48000]):
        info = tavro.info(str(out / f"in{i}.opus"))
        assert (info.input_sample_rate, info.num_channels, info.tags) == (16000, 2, {"ALBUM": ["a", "b"]})
        y, _ = tavro.read(str(out / f"in{i}.opus"), sample_rate=16000)
        assert y.shape == (2, round(rate // 4 * 16000 / rate))


def test_failures_are_reported_per_input(tmp_path, encode_cmd):
    good = tmp_path / "good.wav"
    soundfile.write(str(good), np.zeros(1600), 16000)
    text = tmp_path / "notes.wav"
    text.write_text("hello")
    out = tmp_path / "out"
    out.mkdir()
    (out / "good.opus").write_bytes(b"old")
    done = encode_cmd(good, text, "-o", out)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [
        f"tavro: {good}: {out / 'good.opus'} exists (use --overwrite to replace it)",
        f"tavro: {text}: not a WAV or NPY file"]
    assert (out / "good.opus").read_bytes() == b"old"
    done = encode_cmd(good, "-o", out / "x.opus", "--bitrate", "100")
    assert (done.returncode, done.stderr.decode()) == (
        1, f"tavro: {good}: bitrate must be None or from 500 to 512000 bit/s for 1 channel(s), got 100\n")
    assert sorted(os.listdir(out)) == ["good.opus"]
    done = encode_cmd(good, "-o", out / "good.opus", "--overwrite")
    assert done.returncode == 0, done.stderr
    assert tavro.info(str(out / "good.opus")).frames == 4800


@pytest.mark.parametrize("output,container,expected", [
    ("out.webm", None, "webm"), ("out.mka", None, "matroska"), ("out.bin", "webm", "webm"), ("-", "webm", "webm"),
    ("-", "matroska", "matroska"), ("-", None, "ogg"),
])
def test_encode_follows_the_container_or_the_suffix(tmp_path, encode_cmd, output, container, expected):
    x = tones(16000, 1, 8017, "float64", channels_first=False)
    wav = tmp_path / "in.wav"
    soundfile.write(str(wav), x, 16000, subtype="FLOAT")
    args = [wav, "-o", output if output == "-" else tmp_path / output] + (["--container", container] if container else [])
    done = encode_cmd(*args)
    assert done.returncode == 0, done.stderr
    blob = done.stdout if output == "-" else (tmp_path / output).read_bytes()
    info = tavro.info(blob)
    assert (info.container, info.frames is None or info.frames > 0) == (expected, True)
    y, _ = tavro.read(blob, sample_rate=16000, channels_first=False)
    z, _ = tavro.read(tavro.write(None, x.astype(np.float32), 16000, channels_first=False), sample_rate=16000,
                      channels_first=False)
    assert np.array_equal(y, z)
    # a file has Cues; standard output, a pipe, is the live form without them
    if expected != "ogg":
        assert (b"\x1c\x53\xbb\x6b" in blob) == (output != "-")


def test_encode_many_into_a_folder_as_caf(tmp_path, encode_cmd):
    for name in ("a", "b"):
        soundfile.write(str(tmp_path / f"{name}.wav"), np.zeros(1600), 16000)
    done = encode_cmd(tmp_path / "a.wav", tmp_path / "b.wav", "-o", tmp_path / "out", "--container", "caf")
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.caf", "b.caf"]
    assert (tmp_path / "out" / "a.caf").read_bytes()[:4] == b"caff"


def test_encode_refuses_a_container_it_does_not_write(tmp_path, encode_cmd):
    soundfile.write(str(tmp_path / "in.wav"), np.zeros(1600), 16000)
    done = encode_cmd(tmp_path / "in.wav", "-o", tmp_path / "out.m4a")
    assert done.returncode == 1
    assert list(tmp_path.iterdir()) == [tmp_path / "in.wav"]
    assert done.stderr.decode().splitlines() == [
        f"tavro: {tmp_path / 'in.wav'}: tavro reads but does not write MP4 (.m4a): name the file .opus, .ogg, .webm, "
        ".mka or .caf"]
