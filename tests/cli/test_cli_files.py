"""Output files are whole or absent: an interruption (Ctrl-C, SIGTERM) while
writing or decoding leaves nothing behind, and the command exits 130."""

import os
import pathlib
import signal
import subprocess
import time

import pytest

from clirun import TIMEOUT, tavro_command
from tavro_testsupport.child import run_python
from tavro_testsupport.servers import Stalling

WRITE_AND_SIGNAL = """
import os, signal, sys
from tavro._cli.files import commit_file, interruptible

def writer(stream):
    stream.write(b"half")
    os.kill(os.getpid(), getattr(signal, sys.argv[2]))
    stream.write(b" and the rest")

try:
    with interruptible():
        commit_file(writer, sys.argv[1], overwrite=False)
except BaseException as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("signame, raised", [("SIGTERM", "Interrupted"), ("SIGINT", "KeyboardInterrupt")])
def test_a_signal_while_writing_removes_the_temporary_file(tmp_path, signame, raised):
    done = run_python(WRITE_AND_SIGNAL, tmp_path / "x.wav", signame)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{raised}\n", "")
    assert os.listdir(tmp_path) == []


def test_sigterm_while_decoding_exits_130_and_writes_nothing(streams, tmp_path):
    data = pathlib.Path(streams.path("stereo_96000.opus")).read_bytes()
    out = tmp_path / "out"
    with Stalling(data, head=len(data) // 3) as server:
        process = subprocess.Popen(tavro_command() + ["decode", server.url(), streams.path("mono_48000.opus"),
                                                      "-o", str(out), "--jobs", "2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while server.requests == 0 or not (out / "mono_48000.wav").exists():
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        said = process.stderr.readline()
        # the stalled decode may end now: the command has already stopped
        server.release()
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    assert (process.returncode, said, stdout, stderr) == (130, b"tavro: interrupted\n", b"", b"")
    # the stalled source left no file, whole or partial; the finished one stays
    assert os.listdir(out) == ["mono_48000.wav"]
