"""URLs against nginx, tinyproxy and an unseekable server on loopback: proxies
from arguments and the environment, the certificate check, hidden passwords."""

import os

import numpy as np
import pytest

import tavro
from tavro_testsupport.sentences import EBADPACKET
from tavro_testsupport.servers import HOST, free_port

NAME = "stereo_96000.opus"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")


@pytest.fixture(autouse=True)
def no_proxy_environment(monkeypatch):
    for v in PROXY_VARIABLES:
        monkeypatch.delenv(v, raising=False)
        monkeypatch.delenv(v.upper(), raising=False)


@pytest.fixture(scope="module")
def expected(streams):
    return {name: tavro.read(streams.path(name))[0] for name in (NAME, "chained_same.opus")}


def _log(path):
    with open(path, errors="replace") as f:
        return f.read()


def _marked(url):
    marker = f"m{os.urandom(5).hex()}"
    return f"{url}?{marker}", marker


@pytest.mark.parametrize("name", [NAME, "chained_same.opus"])
def test_http_gives_what_the_file_gives(nginx, streams, expected, name):
    data, _ = tavro.read(nginx.http(name))
    assert np.array_equal(data, expected[name])
    assert tavro.info(nginx.http(name)) == tavro.info(streams.path(name))


def test_http_crop_seeks_with_ranges(nginx, expected):
    data, _ = tavro.read(nginx.http(NAME), start=1.0, stop=1.5, exact=True)
    assert np.array_equal(data, expected[NAME][:, 48000:72000])


def test_https_certificate_check(nginx, certificates, expected, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    assert np.array_equal(tavro.read(nginx.https(NAME))[0], expected[NAME])
    untrusted = nginx.https(NAME, port=nginx.self_signed_port)
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(untrusted)
    assert str(e.value) == (f"Could not open {untrusted}: SSL peer certificate or SSH remote key was not OK: "
                            "SSL certificate problem: self-signed certificate")
    assert np.array_equal(tavro.read(untrusted, verify_tls=False)[0], expected[NAME])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_proxy_argument(nginx, tinyproxy, certificates, expected, monkeypatch, scheme):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    url, marker = _marked(nginx.http(NAME) if scheme == "http" else nginx.https(NAME))
    before = tinyproxy.log_size()
    data, _ = tavro.read(url, proxy=f"http://{HOST}:{tinyproxy.port}")
    assert np.array_equal(data, expected[NAME])
    seen = f"GET {url} HTTP/" if scheme == "http" else f"CONNECT {HOST}:{nginx.https_port} HTTP/"
    assert seen in tinyproxy.log_since(before)
    assert marker in _log(nginx.access_log)


@pytest.mark.parametrize("variable, scheme", [("http_proxy", "http"), ("HTTP_PROXY", "http"),
                                              ("https_proxy", "https"), ("HTTPS_PROXY", "https")])
def test_proxy_from_the_environment(nginx, tinyproxy, certificates, expected, monkeypatch, variable, scheme):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    monkeypatch.setenv(variable, f"http://{HOST}:{tinyproxy.port}")
    url, marker = _marked(nginx.http(NAME) if scheme == "http" else nginx.https(NAME))
    before = tinyproxy.log_size()
    assert np.array_equal(tavro.read(url)[0], expected[NAME])
    assert (marker in tinyproxy.log_since(before)) == (scheme == "http")
    assert (f"CONNECT {HOST}:{nginx.https_port}" in tinyproxy.log_since(before)) == (scheme == "https")


@pytest.mark.parametrize("no_proxy", [HOST, "localhost,127.0.0.1", "*"])
def test_no_proxy_goes_direct(nginx, tinyproxy, expected, monkeypatch, no_proxy):
    monkeypatch.setenv("http_proxy", f"http://{HOST}:{free_port()}")  # nothing listens there
    monkeypatch.setenv("no_proxy", no_proxy)
    url, marker = _marked(nginx.http(NAME))
    assert np.array_equal(tavro.read(url)[0], expected[NAME])
    assert marker in _log(nginx.access_log)


def test_proxy_argument_wins_over_the_environment(nginx, tinyproxy, expected, monkeypatch):
    monkeypatch.setenv("http_proxy", f"http://{HOST}:{free_port()}")
    url, marker = _marked(nginx.http(NAME))
    before = tinyproxy.log_size()
    assert np.array_equal(tavro.read(url, proxy=f"{HOST}:{tinyproxy.port}")[0], expected[NAME])
    assert marker in tinyproxy.log_since(before)


def test_unusable_proxy_is_no_quiet_fallback(nginx, monkeypatch):
    monkeypatch.setenv("http_proxy", f"http://{HOST}:{free_port()}")
    url, marker = _marked(nginx.http(NAME))
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {url}: Couldn't connect to server: Connection refused"
    assert marker not in _log(nginx.access_log)


def test_passwords_never_appear(nginx, unseekable_server, streams):
    base = f"http://user:secret@{HOST}:{nginx.http_port}"
    shown = f"http://user:***@{HOST}:{nginx.http_port}"
    cases = [
        (f"{base}/missing.opus", tavro.SourceError, f"Could not open {shown}/missing.opus: HTTP 404 Not Found"),
        (f"{base}/not_opus.opus", tavro.FormatError, f"Could not open {shown}/not_opus.opus: not an Ogg stream"),
    ]
    for url, error, message in cases:
        with pytest.raises(error) as e:
            tavro.read(url)
        assert str(e.value) == message
    with pytest.raises(tavro.DecodeError) as e:
        tavro.read(f"{base}/bad_packet.opus")
    at = streams.facts("bad_packet.opus")["failure"]["after_samples"] / 48000
    assert str(e.value) == f"Could not decode {shown}/bad_packet.opus at {at:.3f} s: {EBADPACKET}"
    data, _ = tavro.read(f"http://user:secret@{HOST}:{unseekable_server.port}/stream.opus", start=1.0)
    assert data.shape == (2, 48000)
