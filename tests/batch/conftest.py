"""Streams long enough to split over threads, made once per fixture directory
with the benchmark corpus's signal makers (bench/make_corpus.py): music and
speech-like sound, whose decoders take seconds to converge after a seek."""

import dataclasses
import fcntl
import pathlib
import shutil
import sys
import tempfile

import pytest

from tavro_testsupport import ROOT
from tavro_testsupport.streams import fixture_dir

sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

import make_corpus  # noqa: E402
import make_fixtures  # noqa: E402
import oggpage  # noqa: E402

# Bump when the recipes change: the directory is made again.
VERSION = "1"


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
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def long_streams():
    """music_60 (stereo, 128 kbit/s), speech_60 (mono, 16 kHz input, 24 kbit/s),
    chained_90 (music_60 + 30 s stereo), chained_mixed_60 (30 s mono + 30 s
    stereo), truncated_40 (music_60 cut mid-page), overlong_60 (music_60
    whose last granule claims 12 s more), hole_60 (music_60 without its
    middle page), bad_packet_60 (music_60 with a packet at 70 % that fails
    to decode)."""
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
