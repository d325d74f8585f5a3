"""The generated test streams (tests/fixtures/make_fixtures.py) and their facts."""

import os
import pathlib
import shutil
import subprocess
import sys

from . import FIXTURE_TOOL_DIR, ROOT

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import make_fixtures  # noqa: E402


def fixture_dir():
    """Where the streams go: $TAVRO_FIXTURES, else build/fixtures."""
    return os.environ.get("TAVRO_FIXTURES") or str(ROOT / "build" / "fixtures")


class Streams:
    """The generated streams: `path(name)`, and `facts(name)`, the stream's
    entry of manifest.json (what opusfile reported about it)."""

    def __init__(self, directory, manifest):
        self.dir = pathlib.Path(directory)
        self.manifest = manifest

    def path(self, name):
        return str(self.dir / name)

    def bytes(self, name):
        return (self.dir / name).read_bytes()

    def facts(self, name):
        return self.manifest[name]


def build_streams(directory=None):
    """Makes the streams (a no-op when they are up to date) and returns them."""
    directory = directory or fixture_dir()
    return Streams(directory, make_fixtures.build(directory))


def make_long_music(path, seconds=180):
    """Three minutes of stereo noise and a sweep as music at 96 kbit/s (CELT
    only), 2 MB: a crop of it seeks instead of decoding from the start.
    Returns None when sox or opusenc is missing."""
    if shutil.which("sox") is None or shutil.which("opusenc") is None:
        return None
    sox = subprocess.Popen(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", "-t", "wav", "-",
                            "synth", str(seconds), "pinknoise", "sine", "200-2000", "vol", "0.3"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    enc = subprocess.run(["opusenc", "--quiet", "--serial", "180", "--music", "--bitrate", "96", "--comp", "0",
                          "-", str(path)], stdin=sox.stdout, capture_output=True, timeout=120)
    sox.stdout.close()
    if sox.wait(timeout=60) != 0 or enc.returncode != 0:
        raise RuntimeError(f"could not make {path}: {enc.stderr.decode(errors='replace')}")
    return pathlib.Path(path)


def make_long_stream(path):
    """Ten minutes of mono 440 Hz at 6 kbit/s: 0.4 MB that decode to 115 MB of
    floats, in about a second. Returns None when sox or opusenc is missing."""
    if shutil.which("sox") is None or shutil.which("opusenc") is None:
        return None
    sox = subprocess.Popen(["sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", "-t", "wav", "-",
                            "synth", "600", "sine", "440", "vol", "0.5"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    enc = subprocess.run(["opusenc", "--quiet", "--serial", "600", "--bitrate", "6", "--comp", "0",
                          "--framesize", "60", "-", str(path)], stdin=sox.stdout, capture_output=True,
                         timeout=120)
    sox.stdout.close()
    if sox.wait(timeout=60) != 0 or enc.returncode != 0:
        raise RuntimeError(f"could not make {path}: {enc.stderr.decode(errors='replace')}")
    return pathlib.Path(path)
