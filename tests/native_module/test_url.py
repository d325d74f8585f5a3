"""open_url against real servers on loopback: nginx (HTTP, HTTPS), tinyproxy, an unseekable server.

Every open_url call runs in a child process with a timeout: the call releases
the GIL and may block in the network, where no signal in this process could
stop it. The servers are processes of their own (tavro_testsupport.servers).
"""

import dataclasses
import json
import os
import pathlib

import numpy as np
import pytest

import _tavro_native
from tavro_testsupport.child import run_python
from tavro_testsupport.sentences import EFAULT as EFAULT_TEXT
from tavro_testsupport.sentences import EINVAL as EINVAL_TEXT
from tavro_testsupport.servers import HOST, free_port

CALL_TIMEOUT = 60
pytestmark = pytest.mark.timeout(180)

FIELDS = ("samples_dtype", "input_sample_rate", "output_gain", "mapping_family", "size_in_bytes", "duration",
          "num_streams", "pre_skip", "channel_count", "vendor")

# Every way a URL fails to open (refused or unanswered connection, HTTP error
# status, TLS failure, unknown scheme, proxy port out of range) leaves
# op_open_url as OP_EFAULT; its sentence is shared with OP_EREAD.
STREAM = "stereo_96000.opus"

_CHILD = r"""
import json, sys
import numpy as np
import _tavro_native

request = json.loads(sys.argv[1])
try:
    audio = _tavro_native.open_url(request["url"], **request["kwargs"])
    fields = {name: (str(audio.samples.dtype) if name == "samples_dtype" else getattr(audio, name))
              for name in request["fields"]}
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
else:
    np.save(request["samples"], audio.samples)
    print(json.dumps({"fields": fields}))
"""


@dataclasses.dataclass
class Outcome:
    error: object = None      # exception type name, None on success
    message: object = None
    fields: object = None
    samples: object = None
    stderr: str = ""


def open_url_in_child(url, tmp_path, env=None, **kwargs):
    """open_url(url, **kwargs) in a fresh interpreter; env adds variables (SSL_CERT_FILE...)."""
    samples = tmp_path / f"samples-{os.urandom(4).hex()}.npy"
    request = {"url": url, "kwargs": kwargs, "fields": FIELDS, "samples": str(samples)}
    done = run_python(_CHILD, json.dumps(request), env=env, network_defaults=False, timeout=CALL_TIMEOUT)
    assert done.returncode == 0, f"child died with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if "error" in result:
        return Outcome(error=result["error"], message=result["message"], stderr=done.stderr)
    return Outcome(fields=result["fields"], samples=np.load(samples), stderr=done.stderr)


def open_file_here(path):
    try:
        audio = _tavro_native.open_file(path)
        fields = {name: (str(audio.samples.dtype) if name == "samples_dtype" else getattr(audio, name))
                  for name in FIELDS}
    except Exception as e:
        return Outcome(error=type(e).__name__, message=str(e))
    return Outcome(fields=fields, samples=audio.samples)


def assert_decoded_like_file(outcome, streams, name):
    expected = open_file_here(streams.path(name))
    assert expected.error is None, expected.message
    assert outcome.error is None, outcome.message
    assert outcome.fields == expected.fields
    assert np.array_equal(outcome.samples, expected.samples)


def could_not_open(url):
    return f"Could not open {url}: {EFAULT_TEXT}"


def read_log(path):
    return pathlib.Path(path).read_text(errors="replace") if pathlib.Path(path).exists() else ""


# ------------------------------------------------------------------------ HTTP

# Decoded or failed, a stream gives over HTTP what it gives as a file, with
# the URL in place of the path. Chained, lying and holed streams make
# opusfile seek, that is, send range requests.
HTTP_STREAMS = [
    "stereo_96000.opus", "mono_47999.opus", "six_channel.opus", "mono_16k.opus", "one_sample.opus",
    "patched_head.opus", "vendor_empty.opus", "chained_same.opus", "lying_2_40.opus",
    "truncated_audio.opus", "bad_packet.opus", "chained_mixed.opus", "not_opus.opus", "head_only.opus",
    "zero_bytes.opus", "empty.opus", "vendor_not_utf8.opus",
]


@pytest.mark.parametrize("name", HTTP_STREAMS)
def test_http_gives_what_the_file_gives(nginx, streams, tmp_path, name):
    url = nginx.http(name)
    got = open_url_in_child(url, tmp_path)
    expected = open_file_here(streams.path(name))
    assert got.error == expected.error
    if expected.error is not None:
        assert got.message == expected.message.replace(streams.path(name), url)
        return
    assert got.fields == expected.fields
    assert np.array_equal(got.samples, expected.samples)


def test_http_hole_is_reported_and_skipped(nginx, streams, tmp_path):
    got = open_url_in_child(nginx.http("hole.opus"), tmp_path)
    assert_decoded_like_file(got, streams, "hole.opus")
    assert got.stderr.splitlines().count("Hole detected. Corrupt file segment?") == 1


# ----------------------------------------------------------------------- HTTPS

@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
@pytest.mark.parametrize("host", [HOST, "localhost"])
def test_https_with_trusted_ca_checks_and_succeeds(nginx, certificates, streams, tmp_path, variable, host):
    trust = certificates.ca if variable == "SSL_CERT_FILE" else certificates.ca_dir
    got = open_url_in_child(nginx.https(STREAM, host=host), tmp_path, env={variable: trust})
    assert_decoded_like_file(got, streams, STREAM)


def _rejected_servers(nginx):
    return {
        # the system store alone does not know the test CA
        "untrusted_ca": (nginx.https(STREAM), False),
        "self_signed": (nginx.https(STREAM, port=nginx.self_signed_port), True),
        # CA-signed, but for example.invalid only
        "name_not_in_cert": (nginx.https(STREAM, port=nginx.wrong_name_port), True),
        # CA-signed for 127.0.0.1 and localhost, reached as 127.0.0.2
        "ip_not_in_cert": (nginx.https(STREAM, host="127.0.0.2", port=nginx.other_host_port)
                           if nginx.other_host_port else None, True),
    }


@pytest.mark.parametrize("server", ["untrusted_ca", "self_signed", "name_not_in_cert", "ip_not_in_cert"])
def test_https_certificate_check(nginx, certificates, streams, tmp_path, server):
    url, trust_ca = _rejected_servers(nginx)[server]
    if url is None:
        pytest.skip("127.0.0.2 cannot be bound here")
    env = {"SSL_CERT_FILE": certificates.ca} if trust_ca else {}

    checked = open_url_in_child(url, tmp_path, env=env)
    assert (checked.error, checked.message) == ("RuntimeError", could_not_open(url))

    skipped = open_url_in_child(url, tmp_path, env=env, skip_ssl_cert_check=True)
    assert_decoded_like_file(skipped, streams, STREAM)


# ----------------------------------------------------------------------- proxy

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_through_tinyproxy(nginx, tinyproxy, certificates, streams, tmp_path, scheme):
    marker = f"via-proxy-{os.urandom(4).hex()}"
    if scheme == "http":
        url = f"{nginx.http(STREAM)}?{marker}"
        seen_by_proxy = f"GET {url} HTTP/"
    else:
        url = f"{nginx.https(STREAM)}?{marker}"
        seen_by_proxy = f"CONNECT {HOST}:{nginx.https_port} HTTP/"
    before = tinyproxy.log_size()

    got = open_url_in_child(url, tmp_path, env={"SSL_CERT_FILE": certificates.ca},
                            proxy_host=HOST, proxy_port=tinyproxy.port)
    assert_decoded_like_file(got, streams, STREAM)
    assert seen_by_proxy in tinyproxy.log_since(before)
    assert marker in read_log(nginx.access_log)


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("proxy", [
    pytest.param((HOST, 70000), id="port_out_of_range"),
    pytest.param(("", 70000), id="port_out_of_range_without_proxy_host"),
    pytest.param((HOST, None), id="nothing_listening"),
])
def test_unusable_proxy_fails_to_open(nginx, certificates, tmp_path, scheme, proxy):
    proxy_host, proxy_port = proxy
    if proxy_port is None:
        proxy_port = free_port()
    marker = f"no-proxy-{os.urandom(4).hex()}"
    url = f"{nginx.http(STREAM) if scheme == 'http' else nginx.https(STREAM)}?{marker}"

    got = open_url_in_child(url, tmp_path, env={"SSL_CERT_FILE": certificates.ca},
                            proxy_host=proxy_host, proxy_port=proxy_port)
    assert (got.error, got.message) == ("RuntimeError", could_not_open(url))
    # no quiet fallback to a direct connection
    assert marker not in read_log(nginx.access_log)


# ---------------------------------------------------------- unseekable, errors

def test_unseekable_stream_fails_in_decoding(unseekable_server, tmp_path):
    url = unseekable_server.url()
    got = open_url_in_child(url, tmp_path)
    assert (got.error, got.message) == ("RuntimeError", f"Got error during decoding of {url}: {EINVAL_TEXT}")
    assert '"GET /stream.opus HTTP/1.' in read_log(unseekable_server.log)


def _failing_urls(nginx):
    return {
        "nothing_listening_http": f"http://{HOST}:{free_port()}/x.opus",
        "nothing_listening_https": f"https://{HOST}:{free_port()}/x.opus",
        "not_found": nginx.http("missing.opus"),
        "unknown_scheme": f"ftp://{HOST}/x.opus",
        "tls_to_plain_http": f"https://{HOST}:{nginx.http_port}/{STREAM}",
        "plain_http_to_tls": f"http://{HOST}:{nginx.https_port}/{STREAM}",
    }


@pytest.mark.parametrize("case", ["nothing_listening_http", "nothing_listening_https", "not_found",
                                  "unknown_scheme", "tls_to_plain_http", "plain_http_to_tls"])
def test_url_that_cannot_be_opened(nginx, tmp_path, case):
    url = _failing_urls(nginx)[case]
    got = open_url_in_child(url, tmp_path)
    assert (got.error, got.message) == ("RuntimeError", could_not_open(url))


# ------------------------------------------------------------------ user info

@pytest.mark.parametrize("userinfo, shown", [
    ("user:secret", "user:***"),
    ("user:se@cret", "user:***"),
    ("user", "user"),
])
def test_password_is_hidden_in_open_failure(nginx, tmp_path, userinfo, shown):
    url = f"http://{userinfo}@{HOST}:{nginx.http_port}/missing.opus"
    got = open_url_in_child(url, tmp_path)
    assert (got.error, got.message) == (
        "RuntimeError", could_not_open(f"http://{shown}@{HOST}:{nginx.http_port}/missing.opus"))
    assert "secret" not in got.message and "cret" not in got.message


def test_password_is_hidden_in_decoding_failure(unseekable_server, tmp_path):
    url = f"http://user:secret@{HOST}:{unseekable_server.port}/stream.opus"
    got = open_url_in_child(url, tmp_path)
    assert (got.error, got.message) == (
        "RuntimeError",
        f"Got error during decoding of http://user:***@{HOST}:{unseekable_server.port}/stream.opus: {EINVAL_TEXT}")


def test_credentials_reach_the_server_unchanged(nginx, streams, tmp_path):
    marker = f"creds-{os.urandom(4).hex()}"
    url = f"http://user:secret@{HOST}:{nginx.http_port}/{STREAM}?{marker}"
    got = open_url_in_child(url, tmp_path)
    assert_decoded_like_file(got, streams, STREAM)
    lines = [line for line in read_log(nginx.access_log).splitlines() if marker in line]
    assert lines and all(" - user [" in line for line in lines)
