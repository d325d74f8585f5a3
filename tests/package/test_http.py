"""The package's URLs over libcurl against servers on loopback, each in a
process of its own: the fault server of the test support (drops, stalls,
statuses, redirects, a header it requires, a server that ignores Range),
nginx with HTTP/2 over TLS and a test CA, tinyproxy with and without
authentication. Reads that may hang run in a child with a time limit."""

import errno
import os
import pathlib
import textwrap
from urllib.parse import quote

import numpy as np
import pytest

import tavro
from tavro_testsupport import servers
from tavro_testsupport.streams import make_long_music
from tavro_testsupport.child import run_python
from tavro_testsupport.servers import FAULT_SECRET, HOST, free_port

NAME = "stereo_96000.opus"
LONG = "three_minutes.opus"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
pytestmark = pytest.mark.timeout(120)


@pytest.fixture(autouse=True)
def no_proxy_environment(monkeypatch):
    for v in PROXY_VARIABLES:
        monkeypatch.delenv(v, raising=False)
        monkeypatch.delenv(v.upper(), raising=False)


@pytest.fixture(scope="module")
def long_music(tmp_path_factory):
    path = make_long_music(tmp_path_factory.mktemp("music") / LONG)
    if path is None:
        pytest.skip("sox and opusenc are needed to make the long music stream")
    return path


@pytest.fixture(scope="module")
def faults(streams, long_music, certificates, tmp_path_factory):
    root = tmp_path_factory.mktemp("faults_root")
    for name in (NAME, "chained_same.opus"):
        (root / name).symlink_to(streams.path(name))
    (root / LONG).symlink_to(long_music)
    proc, state = servers.start_faults(root, tmp_path_factory.mktemp("faults"), certificates)
    try:
        yield state
    finally:
        servers.stop(proc)


@pytest.fixture(scope="module")
def nginx2(streams, certificates, tmp_path_factory):
    """nginx offering HTTP/2 on its HTTPS servers."""
    proc, state = servers.start_nginx(streams.dir, tmp_path_factory.mktemp("nginx2"), certificates, http2=True)
    try:
        yield state
    finally:
        servers.stop(proc)


@pytest.fixture(scope="module")
def proxy_with_password(nginx, tmp_path_factory):
    proc, state = servers.start_tinyproxy(tmp_path_factory.mktemp("tinyproxy_auth"), [nginx.https_port],
                                          basic_auth=("tavro", "proxy-pw-93c1"))
    try:
        yield state
    finally:
        servers.stop(proc)


@pytest.fixture(scope="module")
def expected(streams, long_music):
    found = {name: tavro.read(streams.path(name))[0] for name in (NAME, "chained_same.opus")}
    found[LONG] = tavro.read(long_music, start=120.0, stop=124.0)[0]
    return found


def _sent(requests):
    return sum(r["sent"] for r in requests)


# ------------------------------------------------------------ ranges, reuse


def test_ranges_on_one_connection(faults, expected):
    before = len(faults.requests())
    info = tavro.info(faults.url(f"file/{NAME}"))
    assert info.frames == expected[NAME].shape[1]
    seen = faults.requests(before)
    assert len(seen) >= 2 and all(r["status"] == 206 for r in seen)
    assert seen[0]["range"] == "bytes=0-16383"
    assert len({r["peer"] for r in seen}) == 1


def test_a_crop_of_a_long_remote_file_reads_it_once(faults, expected, long_music):
    before = len(faults.requests())
    data, _ = tavro.read(faults.url(f"file/{LONG}"), start=120.0, stop=124.0)
    assert np.array_equal(data, expected[LONG])
    # The walk over every page header at open reads the file on from the
    # first piece (its pages lie closer than a new request is worth); then
    # opusfile's look at the last 64 KiB and the pieces around the crop:
    # the file once, and under a fifth of it again.
    assert _sent(faults.requests(before)) < os.path.getsize(long_music) * 6 // 5


def test_a_server_that_ignores_range_is_read_front_to_back(faults, streams, expected):
    url = faults.url(f"norange/{NAME}")
    before = len(faults.requests())
    data, _ = tavro.read(url)
    assert np.array_equal(data, expected[NAME])
    # The answer has a length: info reads it whole, and knows what a file's info knows.
    local = tavro.info(streams.path(NAME))
    assert (tavro.info(url).frames, tavro.info(url).size, tavro.info(url).bitrate) == (local.frames, local.size,
                                                                                        local.bitrate)
    data, _ = tavro.read(url, start=1.0, stop=1.5, exact=True)
    assert np.array_equal(data, expected[NAME][:, 48000:72000])
    assert [r["status"] for r in faults.requests(before)] == [200] * 5


# -------------------------------------------------------- drops and retries


@pytest.mark.parametrize("name", [NAME, "chained_same.opus"])
def test_two_dropped_connections_give_the_unbroken_samples(faults, streams, expected, name):
    size = os.path.getsize(streams.path(name))
    points = f"{size // 5},{size // 2}"
    before = len(faults.requests())
    data, _ = tavro.read(faults.url(f"drop/{points}/{name}"))
    assert np.array_equal(data, expected[name])
    seen = faults.requests(before)
    cut = [r for r in seen if r["sent"] < _asked(r)]
    assert len(cut) == 2
    # Each resumed request starts at the byte the cut one reached.
    for r in cut:
        resumed = seen[seen.index(r) + 1]
        assert resumed["range"].startswith(f"bytes={_first(r) + r['sent']}-")


def _first(r):
    return int(r["range"].split("=")[1].split("-")[0])


def _asked(r):
    first, _, last = r["range"].split("=")[1].partition("-")
    return int(last) - int(first) + 1


def test_a_dropped_connection_without_retries_fails(faults, streams):
    url = faults.url(f"drop/{os.path.getsize(streams.path(NAME)) // 3}/{NAME}")
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, retries=0)
    assert str(e.value) == f"Could not read {url}: Transferred a partial file"
    assert (e.value.errno, e.value.status) == (None, None)


def test_a_failure_part_way_names_the_time_reached(faults, long_music):
    # The server fails every request after the first 20, which the open (the
    # first piece, the walk over the page headers reading the file on,
    # opusfile's look at the end) and the decode up to 169 s make; a drop
    # would be met by the walk, at the open.
    url = faults.url(f"fails-after/20/500/r0/{LONG}")
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, retries=0)
    why = "HTTP 500 Internal Server Error"
    assert (str(e.value), e.value.reason) == (f"Could not read {url} at 168.994 s: {why}",
                                              f"could not read at 168.994 s: {why}")


def test_a_drop_met_at_the_open_fails_it(faults, long_music):
    # The walk over every page header at open reads the file on: a drop
    # half-way is met there, before any output.
    url = faults.url(f"drop/{os.path.getsize(long_music) // 2}/{LONG}")
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, retries=0)
    why = "Transferred a partial file"
    assert (str(e.value), e.value.reason) == (f"Could not read {url}: {why}", f"could not read: {why}")


@pytest.mark.parametrize("retries, outcome", [(2, None), (1, "HTTP 503 Service Unavailable")])
def test_5xx_answers_are_retried(faults, expected, retries, outcome):
    url = faults.url(f"flaky/2/r{retries}/{NAME}")
    before = len(faults.requests())
    if outcome is None:
        assert np.array_equal(tavro.read(url, retries=retries)[0], expected[NAME])
    else:
        with pytest.raises(tavro.SourceError) as e:
            tavro.read(url, retries=retries)
        assert str(e.value) == f"Could not open {url}: {outcome}"
        assert e.value.status == 503
    statuses = [r["status"] for r in faults.requests(before)]
    assert statuses[:retries + 1] == [503, 503, 206][:retries + 1]


@pytest.mark.parametrize("retries", [0, 2])
def test_a_status_part_way_is_named_with_its_code(faults, retries):
    # Two requests go through, then every one gets a 500.
    url = faults.url(f"fails-after/2/500/r{retries}/{LONG}")
    before = len(faults.requests())
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, start=120.0, stop=121.0, retries=retries)
    assert str(e.value) == f"Could not read {url}: HTTP 500 Internal Server Error"
    assert (e.value.status, e.value.errno) == (500, None)
    assert [r["status"] for r in faults.requests(before)][2:] == [500] * (retries + 1)


# ------------------------------------------------------ statuses, redirects


@pytest.mark.parametrize("path, status, why", [
    (f"status/404/{NAME}", 404, "HTTP 404 Not Found"),
    (f"status/500/{NAME}", 500, "HTTP 500 Internal Server Error"),
    (f"status/418/{NAME}", 418, "HTTP 418 I'm a teapot"),
    (f"header/{NAME}", 401, "HTTP 401 Unauthorized"),
    (f"redirect/11/{NAME}", None, "Too many redirects (more than 10)"),
])
def test_answers_that_are_not_the_stream(faults, path, status, why):
    url = faults.url(path)
    before = len(faults.requests())
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, retries=1)
    assert str(e.value) == f"Could not open {url}: {why}"
    assert (e.value.status, e.value.errno) == (status, None)
    tries = 2 if status == 500 else 1
    assert len(faults.requests(before)) == (11 if status is None else tries)


def test_a_redirect_chain_is_followed_and_remembered(faults, expected):
    before = len(faults.requests())
    data, _ = tavro.read(faults.url(f"redirect/3/{NAME}"), start=1.0, stop=1.5, exact=True)
    assert np.array_equal(data, expected[NAME][:, 48000:72000])
    paths = [r["path"] for r in faults.requests(before)]
    assert paths[:3] == [f"/redirect/{n}/{NAME}" for n in (3, 2, 1)]
    assert set(paths[3:]) == {f"/file/{NAME}"}


def test_https_is_never_redirected_to_http(faults, certificates, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    target = faults.url("file/")
    url = faults.https(f"redirect-to/{quote(target, safe='')}/{NAME}")
    before = len(faults.requests())
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {url}: Refused a redirect from https to {target}{NAME}"
    assert [r["path"] for r in faults.requests(before)] == [f"/redirect-to/{quote(target, safe='')}/{NAME}"]


# ----------------------------------------------------------------- headers


def test_a_required_header_is_sent_on_every_request(faults, expected):
    before = len(faults.requests())
    data, _ = tavro.read(faults.url(f"header/{NAME}"), headers={"Authorization": FAULT_SECRET},
                         start=1.0, stop=1.5, exact=True)
    assert np.array_equal(data, expected[NAME][:, 48000:72000])
    seen = faults.requests(before)
    assert len(seen) >= 3 and all(r["authorization"] for r in seen)
    outcomes = tavro.read_many([faults.url(f"header/{NAME}")], headers={"Authorization": FAULT_SECRET})
    assert np.array_equal(outcomes[0][0], expected[NAME])


def test_headers_stay_with_the_origin_given(faults):
    # 127.0.0.1 redirects to localhost: the same server, another origin.
    target = faults.url("header/", host="localhost")
    url = faults.url(f"redirect-to/{quote(target, safe='')}/{NAME}")
    before = len(faults.requests())
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, headers={"Authorization": FAULT_SECRET})
    assert str(e.value) == f"Could not open {url}: HTTP 401 Unauthorized"
    assert [r["authorization"] for r in faults.requests(before)] == [True, False]


def test_a_header_value_is_never_shown(faults, capfd):
    secret = "Bearer never-shown-5d1e"
    url = faults.url(f"header/{NAME}")
    failures = []
    for call in (lambda: tavro.read(url, headers={"Authorization": secret}),
                 lambda: tavro.info(url, headers={"Authorization": secret}),
                 lambda: tavro.OpusFile(url, headers={"Authorization": secret}),
                 lambda: tavro.read(url, headers={"Authorization": secret + "\n"}),
                 lambda: tavro.read(url, headers={"Authorization": secret}, timeout=-1)):
        with pytest.raises(Exception) as e:
            call()
        failures.append(e.value)
    outcome = tavro.read_many([url], headers={"Authorization": secret}, errors="return")[0]
    failures.append(outcome)
    from tavro._options import normalize
    shown = [repr(normalize(headers={"Authorization": secret}))]
    for f in failures:
        shown += [str(f), repr(f), repr(f.args), str(getattr(f, "__notes__", ""))]
    out, err = capfd.readouterr()
    assert not any(secret in s for s in shown + [out, err])
    assert str(failures[3]) == "the value of header 'Authorization' holds a line break or a NUL byte"


@pytest.mark.parametrize("kw, error, message", [
    (dict(headers=["Authorization: x"]), TypeError, "headers must be a mapping of str to str, not list"),
    (dict(headers={1: "x"}), TypeError, "header names must be str, not int"),
    (dict(headers={"X-Key": b"x"}), TypeError, "the value of header 'X-Key' must be a str, not bytes"),
    (dict(headers={"Bad Name": "x"}), ValueError, "header name 'Bad Name' is not a token"),
    (dict(headers={"": "x"}), ValueError, "header name '' is not a token"),
    (dict(headers={"X\r\nY": "x"}), ValueError, "header name 'X\\x0d\\x0aY' is not a token"),
    (dict(headers={"range": "bytes=0-"}), ValueError, "header 'Range' is tavro's own"),
    (dict(headers={"X-Key": "a\0b"}), ValueError, "the value of header 'X-Key' holds a line break or a NUL byte"),
    (dict(timeout=0), ValueError, "timeout must be a positive number of seconds or None, got 0"),
    (dict(timeout=float("nan")), ValueError, "timeout must be a positive number of seconds or None, got nan"),
    (dict(timeout="5"), TypeError, "timeout must be None or a number of seconds, not str"),
    (dict(timeout=True), TypeError, "timeout must be None or a number of seconds, not bool"),
    (dict(retries=-1), ValueError, "retries must be 0 or more, got -1"),
    (dict(retries=1.5), TypeError, "retries must be an int, not float"),
    (dict(retries=False), TypeError, "retries must be an int"),
])
def test_bad_url_options(streams, kw, error, message):
    for call in (tavro.read, tavro.info, tavro.OpusFile):
        with pytest.raises(error) as e:
            call(streams.path("mono_48000.opus"), **kw)
        assert str(e.value) == message


# ------------------------------------------------------------ stalls, errno

STALLED_CHILD = textwrap.dedent("""
    import sys, threading
    import tavro

    url, timeout = sys.argv[1], float(sys.argv[2])
    said = []

    def work():
        try:
            tavro.read(url, timeout=timeout)
            said.append("read")
        except tavro.SourceError as e:
            said.append(str(e))

    t = threading.Thread(target=work)
    t.start()
    t.join(60)
    print(t.is_alive())
    print(said[0] if said else "")
""")


@pytest.mark.parametrize("path, opening", [(f"stall-head/90/{NAME}", True), (f"stall/20000/90/{NAME}", False)])
def test_a_stalled_server_fails_after_the_timeout_and_frees_the_thread(faults, path, opening):
    url = faults.url(path)
    done = run_python(STALLED_CHILD, url, 1.5, timeout=60)
    assert done.returncode == 0, done.stderr
    alive, said = done.stdout.splitlines()
    why = "Timeout was reached: nothing received for 1.5 s"
    assert alive == "False"
    assert said == (f"Could not open {url}: {why}" if opening else f"Could not read {url}: {why}")


def test_connection_failures_carry_errno_and_curl_text():
    url = f"http://{HOST}:{free_port()}/x.opus"
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {url}: Couldn't connect to server: Connection refused"
    assert (e.value.errno, e.value.status) == (errno.ECONNREFUSED, None)
    with pytest.raises(tavro.SourceError) as e:
        tavro.read("http://host.invalid/x.opus")
    assert str(e.value) == ("Could not open http://host.invalid/x.opus: Couldn't resolve host name: "
                            "Could not resolve host: host.invalid")


def test_query_values_and_passwords_are_hidden(faults):
    url = faults.url(f"status/404/{NAME}").replace("http://", "http://user:pw-9@") + "?token=tk-2&sig=s-3&x#f"
    shown = faults.url(f"status/404/{NAME}").replace("http://", "http://user:***@") + "?token=***&sig=***&x#f"
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {shown}: HTTP 404 Not Found"


# ---------------------------------------------------- TLS, HTTP/2, proxies


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_http2_over_tls_with_a_test_ca(nginx2, certificates, expected, monkeypatch, variable):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv(variable, str(certificates.ca if variable == "SSL_CERT_FILE" else certificates.ca_dir))
    marker = f"h2-{os.urandom(4).hex()}"
    data, _ = tavro.read(nginx2.https(NAME) + f"?{marker}", start=1.0, stop=1.5, exact=True)
    assert np.array_equal(data, expected[NAME][:, 48000:72000])
    lines = [line for line in pathlib.Path(nginx2.access_log).read_text().splitlines() if marker in line]
    assert len(lines) >= 2 and all(f"?{marker} HTTP/2.0\" 206 " in line for line in lines)


@pytest.mark.parametrize("port, why", [
    ("self_signed_port", "SSL certificate problem: self-signed certificate"),
    ("wrong_name_port", "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"),
])
def test_certificate_failures_say_why(nginx2, certificates, expected, monkeypatch, port, why):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    url = nginx2.https(NAME, port=getattr(nginx2, port))
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {url}: SSL peer certificate or SSH remote key was not OK: {why}"
    assert np.array_equal(tavro.read(url, verify_tls=False)[0], expected[NAME])


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_proxy_with_a_password(nginx, proxy_with_password, certificates, expected, monkeypatch, scheme):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates.ca))
    url = nginx.http(NAME) if scheme == "http" else nginx.https(NAME)
    good = f"http://tavro:proxy-pw-93c1@{HOST}:{proxy_with_password.port}"
    assert np.array_equal(tavro.read(url, proxy=good)[0], expected[NAME])
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url, proxy=good.replace("proxy-pw-93c1", "wrong"))
    assert "proxy-pw-93c1" not in str(e.value) and "wrong" not in str(e.value)
    # tinyproxy asks for its password with a 401.
    assert str(e.value) == f"Could not open {url}: " + (
        "HTTP 401 Unauthorized" if scheme == "http" else "The proxy refused the tunnel: HTTP 401 Unauthorized")
    assert e.value.status == 401


# ------------------------------------------------------------- the command


def _command(*args):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "tavro", *args], capture_output=True, text=True, timeout=60)


def test_the_command_sends_headers_and_never_shows_them(faults, tmp_path):
    url = faults.url(f"header/{NAME}")
    out = tmp_path / "out.wav"
    done = _command("decode", "--header", f"Authorization: {FAULT_SECRET}", "--timeout", "5", "--retries", "1",
                    url, "-o", str(out))
    assert done.returncode == 0, done.stderr
    assert out.stat().st_size > 96000 * 2 * 4
    wrong = _command("info", "--header", "Authorization: Bearer wrong-77", url)
    assert (wrong.returncode, wrong.stdout) == (1, "")
    assert wrong.stderr == f"tavro: {url}: HTTP 401 Unauthorized\n"
    shapeless = _command("info", "--header", "Authorization Bearer wrong-78", url)
    assert shapeless.returncode == 2 and "wrong-78" not in shapeless.stderr
    assert shapeless.stderr.endswith("tavro info: error: argument --header: expected NAME: VALUE\n")
