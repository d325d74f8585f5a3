"""`tavro decode`: files equal to tavro.read, folders, failures, refusals, pipes, progress."""

import fcntl
import os
import pathlib
import pty
import re
import resource
import select
import struct
import subprocess
import termios
import wave

import numpy as np
import pytest

import tavro
from clirun import TIMEOUT, tavro_command

# Opus order L C R BL BR LFE to WAV order FL FR FC LFE BL BR
WAV_ORDER_6 = [0, 2, 1, 5, 3, 4]


def expected(path, **options):
    data, rate = tavro.read(path, channels_first=False, **options)
    return data, rate


@pytest.mark.parametrize("name", ["mono_48000.opus", "stereo_71999.opus", "six_channel.opus", "one_sample.opus"])
@pytest.mark.parametrize("pcm16", [False, True], ids=["float32", "pcm16"])
def test_wav_equals_read(cli, streams, read_wav, tmp_path, name, pcm16):
    out = tmp_path / "out.wav"
    result = cli("decode", streams.path(name), "-o", out, *(["--pcm16"] if pcm16 else []))
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == (b"", b"")
    data, rate = expected(streams.path(name), dtype="int16" if pcm16 else "float32")
    wav = read_wav(out)
    assert (wav.rate, wav.channels, wav.bits) == (rate, data.shape[1], 16 if pcm16 else 32)
    if data.shape[1] == 6:
        assert wav.mask == 0x3F
        data = data[:, WAV_ORDER_6]
        # the fixture's peaks, in WAV order, fall from FL to BR
        peaks = np.abs(wav.samples.astype(np.float64)).max(axis=0)
        assert list(np.argsort(-peaks)) == [0, 1, 2, 3, 4, 5]
    np.testing.assert_array_equal(wav.samples, data)
    if pcm16 and data.shape[1] <= 2:
        with wave.open(str(out)) as w:
            assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (data.shape[1], 2, rate)
            frames = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, data.shape[1])
        np.testing.assert_array_equal(frames, data)
    soundfile = pytest.importorskip("soundfile")
    samples, sf_rate = soundfile.read(str(out), dtype="int16" if pcm16 else "float32", always_2d=True)
    assert sf_rate == rate
    np.testing.assert_array_equal(samples, data)


@pytest.mark.parametrize("options, args", [
    ({}, []),
    (dict(dtype="int16"), ["--pcm16"]),
    (dict(start=0.25, stop=0.75, num_channels=1, gain="none"),
     ["--start", "0.25", "--stop", "0:00.75", "--num-channels", "1", "--gain", "none"]),
    (dict(start=0.5, num_channels=2, exact=True), ["--start", "0.5", "--num-channels", "2", "--exact"]),
])
def test_npy_equals_read(cli, streams, tmp_path, options, args):
    path = streams.path("stereo_96000.opus")
    out = tmp_path / "out.npy"
    assert cli("decode", path, "-o", out, *args).returncode == 0
    data, _ = tavro.read(path, **options)
    stored = np.load(out, allow_pickle=False)
    assert stored.dtype == data.dtype
    np.testing.assert_array_equal(stored, data)


def test_sample_rate_passed_to_read(cli, streams, read_wav, tmp_path):
    path = streams.path("stereo_96000.opus")
    assert cli("decode", path, "--sample-rate", "16000", "-o", tmp_path / "x.wav").returncode == 0
    data, rate = tavro.read(path, sample_rate=16000, channels_first=False)
    wav = read_wav(tmp_path / "x.wav")
    assert (wav.rate, rate) == (16000, 16000)
    np.testing.assert_array_equal(wav.samples, data)


def test_folder_with_unique_names(cli, streams, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    copy = other / "mono_48000.opus"
    copy.write_bytes(pathlib.Path(streams.path("stereo_48000.opus")).read_bytes())
    sources = [streams.path("mono_48000.opus"), str(copy), streams.path("six_channel.opus")]
    out = tmp_path / "out"
    result = cli("decode", *sources, "-o", out, "--format", "npy", "--jobs", "2")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out)) == ["mono_48000-2.npy", "mono_48000.npy", "six_channel.npy"]
    for source, name in zip(sources, ["mono_48000.npy", "mono_48000-2.npy", "six_channel.npy"]):
        np.testing.assert_array_equal(np.load(out / name), tavro.read(source)[0])


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_failing_source_among_good(cli, streams, read_wav, tmp_path, jobs):
    good = [streams.path("mono_48000.opus"), streams.path("stereo_96000.opus")]
    bad, missing = streams.path("not_opus.opus"), str(tmp_path / "missing.opus")
    out = tmp_path / "out"
    result = cli("decode", good[0], bad, missing, good[1], "-o", out, "--jobs", jobs)
    assert result.returncode == 1
    with pytest.raises(tavro.FormatError) as format_error:
        tavro.read(bad)
    assert result.stderr.decode().splitlines() == [
        f"tavro: {bad}: not an Ogg stream",
        f"tavro: {missing}: No such file or directory",
    ]
    assert sorted(os.listdir(out)) == ["mono_48000.wav", "stereo_96000.wav"]
    for source in good:
        wav = read_wav(out / (pathlib.Path(source).stem + ".wav"))
        np.testing.assert_array_equal(wav.samples, expected(source)[0])


def limit_file_size(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def test_write_failing_midway_leaves_no_file(cli, streams, read_wav, tmp_path):
    # 1 s mono float is 192 kB and fits; 2 s stereo is 768 kB and fails part-way through
    small, large = streams.path("mono_48000.opus"), streams.path("stereo_96000.opus")
    out = tmp_path / "out"
    result = cli("decode", large, small, "-o", out, preexec_fn=limit_file_size(400_000))
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [f"tavro: {large}: File too large"]
    assert os.listdir(out) == ["mono_48000.wav"]
    np.testing.assert_array_equal(read_wav(out / "mono_48000.wav").samples, expected(small)[0])


def test_output_mode_follows_umask(cli, streams, tmp_path):
    out = tmp_path / "x.wav"
    old = os.umask(0o027)
    try:
        assert cli("decode", streams.path("mono_48000.opus"), "-o", out).returncode == 0
    finally:
        os.umask(old)
    assert out.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("command, name", [("decode", "x.wav"), ("decode", "x.npy"), ("plot", "x.png")])
def test_refuses_to_replace_without_overwrite(cli, streams, tmp_path, command, name):
    path = streams.path("mono_48000.opus")
    out = tmp_path / name
    out.write_bytes(b"keep me")
    result = cli(command, path, "-o", out)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [f"tavro: {path}: {out} exists (use --overwrite to replace it)"]
    assert out.read_bytes() == b"keep me"
    assert os.listdir(tmp_path) == [name]
    assert cli(command, path, "-o", out, "--overwrite").returncode == 0
    assert out.read_bytes() != b"keep me"
    assert os.listdir(tmp_path) == [name]


def test_refusal_in_a_batch_spares_the_others(cli, streams, tmp_path):
    sources = [streams.path("mono_48000.opus"), streams.path("stereo_48000.opus")]
    (tmp_path / "mono_48000.wav").write_bytes(b"keep me")
    result = cli("decode", *sources, "-o", tmp_path)
    assert result.returncode == 1
    assert (tmp_path / "mono_48000.wav").read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["mono_48000.wav", "stereo_48000.wav"]


@pytest.mark.parametrize("name", ["stereo_96000.opus", "six_channel.opus"])
def test_pipe_in_and_out(cli, streams, read_wav, name):
    path = streams.path(name)
    result = cli("decode", "-", "-o", "-", input=pathlib.Path(path).read_bytes())
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    wav = read_wav(result.stdout)
    data = expected(path)[0]
    np.testing.assert_array_equal(wav.samples, data[:, WAV_ORDER_6] if data.shape[1] == 6 else data)


def test_pipe_in_to_file_and_file_to_pipe(cli, streams, tmp_path):
    path = streams.path("stereo_48000.opus")
    assert cli("decode", "-", "-o", tmp_path / "x.npy", input=pathlib.Path(path).read_bytes()).returncode == 0
    np.testing.assert_array_equal(np.load(tmp_path / "x.npy"), tavro.read(path)[0])
    piped = subprocess.run(" ".join(tavro_command()) + f" decode {path} -o - | head -c 1000 > /dev/null",
                           shell=True, capture_output=True, timeout=TIMEOUT)
    assert piped.stderr == b""


@pytest.mark.parametrize("args, message", [
    (["a.opus", "b.opus", "-o", "-"], "-o - takes exactly one source"),
    (["-", "-", "-o", "out"], "standard input (-) can be given only once"),
    (["a.opus", "-o", "a.flac"], "cannot tell the format from 'a.flac'; give --format wav or --format npy"),
    (["a.opus", "-o", "a.wav", "--start", "2", "--stop", "1"], "--stop is before --start"),
    (["a.opus", "-o", "a.wav", "--start", "-1"], "argument --start: invalid time: '-1'"),
    (["a.opus", "-o", "a.wav", "--start", "1:70"],
     "argument --start: invalid time: '1:70' (minutes and seconds must be below 60)"),
    (["a.opus", "-o", "a.wav", "--stop", "1:60:00"],
     "argument --stop: invalid time: '1:60:00' (minutes and seconds must be below 60)"),
    (["a.opus", "-o", "a.wav", "--jobs", "0"], "argument -j/--jobs: must be at least 1: '0'"),
])
def test_usage_errors(cli, tmp_path, args, message):
    result = cli("decode", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == f"tavro decode: error: {message}"
    assert os.listdir(tmp_path) == []


def test_one_source_into_a_new_folder(cli, streams, tmp_path):
    path = streams.path("stereo_48000.opus")
    assert cli("decode", path, "-o", f"{tmp_path / 'new'}{os.sep}", "--format", "npy").returncode == 0
    np.testing.assert_array_equal(np.load(tmp_path / "new" / "stereo_48000.npy"), tavro.read(path)[0])


def test_many_sources_need_a_folder(cli, streams, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    result = cli("decode", streams.path("mono_48000.opus"), streams.path("stereo_48000.opus"), "-o",
                 tmp_path / "file")
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == (
        f"tavro decode: error: {tmp_path / 'file'} is not a folder; many sources need -o FOLDER")


def run_on_terminal(args, cwd, columns=120):
    """Run the command with standard error on a pseudo-terminal; returns (exit code, what it showed)."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen(tavro_command() + [str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([controller], [], [], TIMEOUT)
            if not ready:
                raise TimeoutError("no output from the command")
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
        code = process.wait(timeout=TIMEOUT)
    return code, shown.decode(errors="replace")


@pytest.mark.parametrize("columns", [120, 0], ids=["sized", "unsized"])
def test_progress_on_a_terminal_only(cli, streams, tmp_path, columns):
    sources = [streams.path(n) for n in ("mono_48000.opus", "stereo_96000.opus", "mono_96000.opus")]
    code, shown = run_on_terminal(["decode", *sources, "-o", tmp_path / "a"], tmp_path, columns)
    assert code == 0
    final = shown.replace("\r", "\n").strip().splitlines()[-1]
    # five seconds of audio in all
    assert re.fullmatch(r"decoding: 100%\|█+\| 3/3 \[00:\d\d<00:00, +[\d.]+file/s, 0:00:05 audio, \d+x realtime\]",
                        final), final

    quiet_code, quiet = run_on_terminal(["decode", *sources, "-o", tmp_path / "b", "--quiet"], tmp_path)
    assert (quiet_code, quiet) == (0, "")
    piped = cli("decode", *sources, "-o", tmp_path / "c")
    assert (piped.returncode, piped.stderr) == (0, b"")


def test_progress_of_one_long_file(long_stream, tmp_path, read_wav):
    # One source: the bar counts its audio (ten minutes) instead of files.
    code, shown = run_on_terminal(["decode", long_stream, "-o", tmp_path / "one.wav"], tmp_path)
    assert code == 0
    steps = shown.replace("\r", "\n").strip().splitlines()
    assert re.fullmatch(r"decoding: 100%\|█+\| 0:10:00 of 0:10:00 audio, \d+x realtime", steps[-1]), steps[-1]
    assert any(re.fullmatch(r"decoding: +[1-9]\d?%\|.*\| 0:0\d:\d0 of 0:10:00 audio, \d+x realtime", step)
               for step in steps), steps
    np.testing.assert_array_equal(read_wav(tmp_path / "one.wav").samples,
                                  tavro.read(long_stream, channels_first=False)[0])
    assert run_on_terminal(["decode", long_stream, "-o", tmp_path / "two.wav", "-q"], tmp_path) == (0, "")
