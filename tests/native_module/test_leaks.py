"""Repeated calls, successful or failing, leave neither memory nor references
behind."""

import gc
import os
import sys

import pytest

from _tavro_native import OpusAudio, open_file, open_url

CALLS = 2000
WARM_UP = 200
# Room for the allocators settling; a leak of even a few hundred bytes per
# call, or of any sample buffer, is far beyond it.
SLACK_BYTES = 256 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")
URL = "http://127.0.0.1:1/x.opus"
# Under AddressSanitizer freed memory waits in a quarantine, so resident
# memory says nothing about leaks there (the sanitizer checks those itself).
SANITIZED = os.environ.get("TAVRO_SANITIZED") == "1"


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def cases(streams):
    """name -> (call, expected exception type or None, objects whose references must not grow)."""
    path = {n: streams.path(n + ".opus") for n in ("mono_24000", "not_opus", "bad_packet", "empty",
                                                     "vendor_not_utf8", "missing")}
    host, port, flag, truthless = "".join(["", ""]), int("8081"), object(), Truthless()
    bad_port = "8080"
    return {
        "success": (lambda: open_file(path["mono_24000"]), None, [path["mono_24000"]]),
        "missing": (lambda: open_file(path["missing"]), RuntimeError, [path["missing"]]),
        "not_opus": (lambda: open_file(path["not_opus"]), RuntimeError, [path["not_opus"]]),
        "bad_packet": (lambda: open_file(path["bad_packet"]), RuntimeError, [path["bad_packet"]]),
        "empty": (lambda: open_file(path["empty"]), ValueError, [path["empty"]]),
        "vendor_not_utf8": (lambda: open_file(path["vendor_not_utf8"]), UnicodeDecodeError,
                            [path["vendor_not_utf8"]]),
        "open_file_none": (lambda: open_file(None), AttributeError, []),
        "embedded_nul": (lambda: open_file("a\0b"), ValueError, []),
        "url_refused": (lambda: open_url(URL, host, port, flag), RuntimeError, [URL, host, port, flag]),
        "url_keywords": (lambda: open_url(url=URL, proxy_port=port, skip_ssl_cert_check=flag), RuntimeError,
                         [URL, port, flag]),
        "url_bytes": (lambda: open_url(URL.encode()), TypeError, []),
        "url_port_type": (lambda: open_url(URL, host, bad_port), TypeError, [URL, host, bad_port]),
        "url_port_range": (lambda: open_url(URL, host, 2 ** 40), OverflowError, [URL, host]),
        "url_truth": (lambda: open_url(URL, host, port, truthless), ZeroDivisionError,
                      [URL, host, port, truthless]),
        "url_unknown_keyword": (lambda: open_url(URL, nothing=port), TypeError, [URL, port]),
        "init_count": (lambda: OpusAudio(URL), TypeError, [URL]),
    }


CASE_NAMES = ["success", "missing", "not_opus", "bad_packet", "empty", "vendor_not_utf8", "open_file_none",
              "embedded_nul", "url_refused", "url_keywords", "url_bytes", "url_port_type", "url_port_range",
              "url_truth", "url_unknown_keyword", "init_count"]


def run(call, exc_type, times):
    for _ in range(times):
        if exc_type is None:
            call()
        else:
            try:
                call()
            except exc_type:
                pass


@pytest.mark.parametrize("name", CASE_NAMES)
def test_repeated_calls_do_not_leak(streams, name):
    call, exc_type, watched = cases(streams)[name]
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
