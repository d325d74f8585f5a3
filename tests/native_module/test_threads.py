"""The interpreter lock is given up around the core call: other Python threads
run while a stream is decoded."""

import json
import subprocess
import threading
import time

import pytest

from _tavro_native import open_file
from tavro_testsupport.child import run_python


def test_other_threads_run_during_a_decode(long_stream):
    stop = threading.Event()
    count = [0]

    def tick():
        # Each round sleeps (and gives the lock back): while the decoder held
        # the lock, this thread could make at most a round or two.
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        while count[0] < 3:
            time.sleep(0.001)
        before = count[0]
        audio = open_file(long_stream)
        rounds = count[0] - before
    finally:
        stop.set()
        ticker.join()
    assert audio.duration == 600.0
    assert rounds >= 100


# The server runs in a thread of the process that decodes: were the lock held
# during the call, neither could go on. The whole exchange therefore runs in a
# child process, which the timeout ends.
_SERVE_AND_DECODE = r"""
import http.server, json, os, sys, threading
import numpy as np
import _tavro_native

path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
requests = []

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        requests.append(self.headers.get("Range"))
        start, end = 0, len(data) - 1
        wanted = self.headers.get("Range")
        if wanted is not None and wanted.startswith("bytes="):
            first, _, last = wanted[6:].partition("-")
            start = int(first) if first else max(0, len(data) - int(last))
            if first and last:
                end = min(int(last), len(data) - 1)
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        else:
            self.send_response(200)
        body = data[start:end + 1]
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "audio/ogg")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/stream.opus" % server.server_address[1]
by_url = _tavro_native.open_url(url)
by_file = _tavro_native.open_file(path)
server.shutdown()
print(json.dumps({
    "same_samples": bool(np.array_equal(by_url.samples, by_file.samples)),
    "size_in_bytes": by_url.size_in_bytes,
    "file_size": len(data),
    "channels": by_url.channel_count,
    "duration": by_url.duration,
    "requests": len(requests),
}))
"""


def test_open_url_served_from_the_same_process(streams):
    path = streams.path("stereo_96000.opus")
    try:
        proc = run_python(_SERVE_AND_DECODE, path, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("open_url did not finish while its server ran in another thread of the same process")
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["same_samples"]
    assert got["size_in_bytes"] == got["file_size"]
    assert got["channels"] == 2
    assert got["duration"] == 2.0
    assert got["requests"] >= 1
