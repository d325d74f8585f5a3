"""Chromium plays what tavro writes as WebM: an <audio> element on a page
served from here reports the duration it found and that playback ended."""

import functools
import http.server
import os
import queue
import shutil
import subprocess
import threading
import urllib.parse

import numpy as np
import pytest

import tavro

from conftest import tones

PAGE = b"""<!doctype html><html><body><audio id="a" src="x.webm"></audio><script>
const a = document.getElementById('a');
const say = (what) => fetch('/report?' + what);
a.addEventListener('loadedmetadata', () => { say('duration=' + a.duration); a.play().catch(e => say('refused=' + e.name)); });
a.addEventListener('ended', () => say('ended'));
a.addEventListener('error', () => say('error=' + a.error.code));
</script></body></html>"""


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/report?"):
            self.server.reports.put(urllib.parse.unquote(self.path[len("/report?"):]))
            self.send_response(204)
            self.end_headers()
        elif self.path == "/page.html":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
        else:
            super().do_GET()

    def log_message(self, *args):
        pass


def play(folder):
    """What the page reports: the duration, then 'ended' (or an error)."""
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("chromium is not installed (tools/dev.py setup test)")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=str(folder)))
    server.reports = queue.Queue()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{server.server_address[1]}/page.html"
    # The browser runs without a sanitizer preloaded into this process (the
    # ASan run's): its own allocator does not start under one.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    process = subprocess.Popen([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
                                "--autoplay-policy=no-user-gesture-required", f"--user-data-dir={folder / 'profile'}",
                                page], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        return [server.reports.get(timeout=60) for _ in range(2)]
    finally:
        process.terminate()
        process.wait(30)
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("rate,channels", [(16000, 1), (44100, 2), (48000, 2)])
def test_chromium_plays_webm(tmp_path, rate, channels):
    tavro.write(str(tmp_path / "x.webm"), tones(rate, channels, rate * 3 // 4), rate)
    assert play(tmp_path) == ["duration=0.75", "ended"]
