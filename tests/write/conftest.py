"""Signals for the writer's tests: short, with a distinct tone per channel so
that a swapped or lost channel shows."""

import numpy as np
import pytest


def tone_hz(channel, channels):
    """220 Hz * (channel + 1); 55 Hz on the LFE of 6 to 8 channels (last in the
    Vorbis order), which the encoder low-passes."""
    return 55.0 if 6 <= channels <= 8 and channel == channels - 1 else 220.0 * (channel + 1)


def tones(rate, channels, frames, dtype="float32", channels_first=True):
    """A sine of tone_hz per channel, amplitude 0.4, in the layout asked."""
    t = np.arange(frames) / rate
    x = np.stack([0.4 * np.sin(2 * np.pi * tone_hz(c, channels) * t) for c in range(channels)])
    if np.dtype(dtype) == np.int16:
        x = np.round(x * 32767).astype(np.int16)
    else:
        x = x.astype(dtype)
    return x if channels_first else np.ascontiguousarray(x.T)


def dominant_hz(signal, rate):
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(len(signal))))
    return np.argmax(spectrum) * rate / len(signal)


@pytest.fixture
def make_tones():
    return tones


@pytest.fixture
def encode_cmd():
    """run(*args, input=bytes) -> CompletedProcess (bytes) of `tavro encode args...`."""
    import subprocess
    import sys

    def run(*args, input=b""):
        return subprocess.run([sys.executable, "-m", "tavro", "encode", *map(str, args)], input=input,
                              capture_output=True, timeout=120)

    return run
