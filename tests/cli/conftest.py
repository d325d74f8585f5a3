"""Fixtures of the command-line tests: the command, and streams made for them."""

import os
import pathlib
import subprocess
import sys

import pytest

from clirun import TIMEOUT, Wav, tavro_command

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def cli():
    """run(*args, input=bytes, cwd=..., **popen) -> CompletedProcess with bytes stdout/stderr."""

    def run(*args, input=b"", **kwargs):
        return subprocess.run(tavro_command() + [str(a) for a in args], input=input,
                              capture_output=True, timeout=TIMEOUT, **kwargs)

    return run


@pytest.fixture(scope="session")
def tagged(streams):
    """A stereo second with tags (a repeated key) and both R128 gains."""
    return streams.path("tagged.opus")


@pytest.fixture
def read_wav():
    """read_wav(path or bytes) -> Wav."""

    def read(source):
        return Wav(source if isinstance(source, bytes) else pathlib.Path(source).read_bytes())

    return read
