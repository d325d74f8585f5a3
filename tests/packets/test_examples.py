"""The examples of docs/packets.md run as their docstrings say."""

import subprocess
import sys

import pytest

import tavro
from tavro_testsupport import ROOT

CASES = {
    "packets_bot.py": "251 packets sent, 27 lost: 22 decoded from the next one with fec=True, 5 concealed\n"
                      "decoded 240648 frames x 2 channels (last packet: hybrid, superwideband); "
                      "wrote packets_bot.opus\n",
    "packets_rtp.py": "151 RTP packets sent, 121 received, 30 concealed\n"
                      "decoded 48320 frames at 16000 Hz, 1 channel\n",
    "stream_websocket.py": "browser: sent 13593 bytes of WebM; the server says: webm, 1 channel(s) stored: "
                           "48000 frames at 16000 Hz from 9 messages\n"
                           "the same as tavro.read of the whole recording: True\n",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_example_runs(name, tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / name)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", CASES[name])
    if name == "packets_bot.py":
        assert tavro.info(str(tmp_path / "packets_bot.opus")).frames == 240648
