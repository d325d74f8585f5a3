"""Fixtures every test suite shares; the code behind them is the support
package tests/support/tavro_testsupport (see tests/support/README.md)."""

import importlib
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))

from tavro_testsupport import ROOT, servers, streams as streams_  # noqa: E402


@pytest.fixture(scope="session")
def streams():
    """The generated test streams (tavro_testsupport.streams.Streams)."""
    return streams_.build_streams()


@pytest.fixture(scope="session")
def long_stream(tmp_path_factory):
    """Path (str) of ten minutes of mono at 6 kbit/s; skips without sox and opusenc."""
    path = streams_.make_long_stream(tmp_path_factory.mktemp("long") / "ten_minutes.opus")
    if path is None:
        pytest.skip("sox and opusenc are needed to make the long stream")
    return str(path)


@pytest.fixture(scope="session")
def test_ext():
    """The test-only extension CMake builds beside the native tests
    (tests/native_module/_tavro_test_ext.cpp)."""
    configured = os.environ.get("TAVRO_TEST_EXT_DIR")
    directory = configured or str(ROOT / "build" / "tests" / "testext")
    if not configured and not any(pathlib.Path(directory).glob("_tavro_test_ext*.so")):
        pytest.skip(f"the test-only extension is not built in {directory}: build it with "
                    "`cmake -S . -B build/tests -DTAVRO_BUILD_TESTS=ON && cmake --build build/tests` "
                    "(tools/dev.py test does), or point TAVRO_TEST_EXT_DIR at it")
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("_tavro_test_ext")
    finally:
        sys.path.remove(directory)


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A test CA and server certificates (servers.Certificates)."""
    return servers.make_certificates(tmp_path_factory.mktemp("certs"))


def _running(started):
    """Yields the state of a server servers.start_* started; stops it after."""
    proc, state = started
    try:
        yield state
    finally:
        servers.stop(proc)


@pytest.fixture(scope="module")
def nginx(streams, certificates, tmp_path_factory):
    """nginx serving streams.dir: HTTP with ranges and three HTTPS servers."""
    yield from _running(servers.start_nginx(streams.dir, tmp_path_factory.mktemp("nginx"), certificates))


@pytest.fixture(scope="module")
def tinyproxy(nginx, tmp_path_factory):
    """tinyproxy for 127.0.0.1 that may CONNECT to 443 and nginx's HTTPS port."""
    yield from _running(servers.start_tinyproxy(tmp_path_factory.mktemp("tinyproxy"), [nginx.https_port]))


@pytest.fixture(scope="module")
def unseekable_server(streams, tmp_path_factory):
    """Serves stereo_96000.opus close-delimited, without a length, to every GET."""
    yield from _running(servers.start_unseekable(streams.path("stereo_96000.opus"),
                                                 tmp_path_factory.mktemp("unseekable")))


@pytest.fixture(scope="module")
def python_http(streams, tmp_path_factory):
    """`python -m http.server` over streams.dir: lengths, no ranges."""
    yield from _running(servers.start_python_http(streams.dir, tmp_path_factory.mktemp("http_server")))
