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


# Until the shared layer's root conftest provides it.
@pytest.fixture(scope="session")
def streams():
    sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
    import make_fixtures

    class Streams:
        def __init__(self, directory, manifest):
            self.dir = pathlib.Path(directory)
            self.manifest = manifest

        def path(self, name):
            return str(self.dir / name)

    directory = os.environ.get("TAVRO_FIXTURES") or str(ROOT / "build" / "fixtures")
    return Streams(directory, make_fixtures.build(directory))


@pytest.fixture(scope="session")
def tagged(tmp_path_factory):
    """A short stereo stream with tags and both R128 gains."""
    directory = tmp_path_factory.mktemp("tagged")
    wav, opus = directory / "in.wav", directory / "tagged.opus"
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", str(wav), "synth", "0.5", "sine", "330",
                    "sine", "550", "gain", "-6"], check=True, timeout=TIMEOUT)
    subprocess.run(["opusenc", "--quiet", "--serial", "4242", "--title", "A title",
                    "--comment", "R128_TRACK_GAIN=-1280", "--comment", "R128_ALBUM_GAIN=256",
                    "--comment", "ARTIST=first", "--comment", "ARTIST=second", str(wav), str(opus)],
                   check=True, timeout=TIMEOUT)
    return str(opus)


@pytest.fixture
def read_wav():
    """read_wav(path or bytes) -> Wav."""

    def read(source):
        return Wav(source if isinstance(source, bytes) else pathlib.Path(source).read_bytes())

    return read
