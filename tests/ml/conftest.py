"""The ML stage's streams: a spoken sentence (espeak-ng) and 20 s of music
(sox), each as Ogg Opus (opusenc) and as WebM (GStreamer's opusenc and
webmmux), made once a session."""

import pathlib
import shutil
import subprocess

import pytest

SENTENCE = "please send me the report before the meeting starts tomorrow morning"


def _run(cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, timeout=120, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {done.stderr.decode(errors='replace')}")


def _webm(wav, dst):
    _run(["gst-launch-1.0", "-q", "filesrc", f"location={wav}", "!", "wavparse", "!", "audioconvert", "!",
          "audioresample", "!", "opusenc", "!", "webmmux", "!", "filesink", f"location={dst}"])


class Streams:
    sentence = SENTENCE  # what speech.* say

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)

    def __getitem__(self, name):
        return str(self.dir / name)


@pytest.fixture(scope="session")
def ml_streams(tmp_path_factory):
    """speech.opus, speech.webm (the sentence, mono 22.05 kHz source) and
    music.opus, music.webm (20 s of stereo noise and a sweep)."""
    missing = [tool for tool in ("espeak-ng", "sox", "opusenc", "gst-launch-1.0") if shutil.which(tool) is None]
    if missing:
        pytest.fail(f"the ML stage needs {', '.join(missing)} (tools/dev.py setup test installs them)")
    d = tmp_path_factory.mktemp("ml")
    _run(["espeak-ng", "-s", "140", "-w", str(d / "speech.wav"), SENTENCE])
    _run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", str(d / "music.wav"),
          "synth", "20", "pinknoise", "sine", "200-2000", "vol", "0.3"])
    for name in ("speech", "music"):
        _run(["opusenc", "--quiet", "--serial", "29", str(d / f"{name}.wav"), str(d / f"{name}.opus")])
        _webm(d / f"{name}.wav", d / f"{name}.webm")
    return Streams(d)
