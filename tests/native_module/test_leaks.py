"""Repeated calls, successful or failing, leave neither memory nor references
behind."""

import gc
import os
import sys

import pytest

from _tavro_native import OpusAudio, open_file, open_url
from tavro_testsupport.values import REFUSED_URL as URL
from tavro_testsupport.values import SANITIZED, Truthless

CALLS = 2000
WARM_UP = 200
# Room for the allocators settling; a leak of even a few hundred bytes per
# call, or of any sample buffer, is far beyond it. Under AddressSanitizer
# freed memory waits in a quarantine, so resident memory says nothing there
# (the sanitizer checks leaks itself).
SLACK_BYTES = 256 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")

# Objects of their own, so that their reference counts move only with these
# calls: not the shared empty string, not a cached small int. The proxy at
# port 1 of the loopback refuses at once, as the URL does.
HOST = ".".join(["127", "0", "0", "1"])
PORT = int("8081")
FLAG = object()
TRUTHLESS = Truthless()
BAD_PORT = "8080"


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def opens(name):
    """open_file of a generated stream, watching its path."""
    def make(streams):
        path = streams.path(name)
        return (lambda: open_file(path)), [path]
    return make


def calls(call, *watched):
    return lambda streams: (call, list(watched))


def run(call, exc_type, times):
    for _ in range(times):
        if exc_type is None:
            call()
        else:
            try:
                call()
            except exc_type:
                pass


@pytest.mark.parametrize("make, exc_type", [
    pytest.param(opens("mono_24000.opus"), None, id="success"),
    pytest.param(opens("missing.opus"), RuntimeError, id="missing"),
    pytest.param(opens("not_opus.opus"), RuntimeError, id="not_opus"),
    pytest.param(opens("bad_packet.opus"), RuntimeError, id="bad_packet"),
    pytest.param(opens("empty.opus"), ValueError, id="empty"),
    pytest.param(opens("vendor_not_utf8.opus"), UnicodeDecodeError, id="vendor_not_utf8"),
    pytest.param(calls(lambda: open_file(None)), AttributeError, id="open_file_none"),
    pytest.param(calls(lambda: open_file("a\0b")), ValueError, id="embedded_nul"),
    pytest.param(calls(lambda: open_url(URL, HOST, 1, FLAG), URL, HOST, FLAG), RuntimeError, id="url_refused"),
    pytest.param(calls(lambda: open_url(url=URL, proxy_port=PORT, skip_ssl_cert_check=FLAG), URL, PORT, FLAG),
                 RuntimeError, id="url_keywords"),
    pytest.param(calls(lambda: open_url(URL.encode())), TypeError, id="url_bytes"),
    pytest.param(calls(lambda: open_url(URL, HOST, BAD_PORT), URL, HOST, BAD_PORT), TypeError, id="url_port_type"),
    pytest.param(calls(lambda: open_url(URL, HOST, 2 ** 40), URL, HOST), OverflowError, id="url_port_range"),
    pytest.param(calls(lambda: open_url(URL, HOST, PORT, TRUTHLESS), URL, HOST, PORT, TRUTHLESS),
                 ZeroDivisionError, id="url_truth"),
    pytest.param(calls(lambda: open_url(URL, nothing=PORT), URL, PORT), TypeError, id="url_unknown_keyword"),
    pytest.param(calls(lambda: OpusAudio(URL), URL), TypeError, id="init_count"),
])
def test_repeated_calls_do_not_leak(streams, make, exc_type):
    call, watched = make(streams)
    if exc_type is not None:
        with pytest.raises(exc_type):
            call()
    run(call, exc_type, WARM_UP)
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    before = rss()
    run(call, exc_type, CALLS)
    gc.collect()
    grown = rss() - before
    assert [sys.getrefcount(obj) for obj in watched] == refs
    if not SANITIZED:
        assert grown <= SLACK_BYTES, f"RSS grew by {grown} bytes over {CALLS} calls"
