"""Real servers on loopback for the URL tests and the benchmark.

nginx (HTTP with ranges, and HTTPS with certificates made here by openssl),
tinyproxy and an unseekable HTTP/1.0 server, each in a process of its own on a
free port of 127.0.0.1. Each start_* returns (process, state) once every port
accepts; stop(process) ends it by its id. The pytest fixtures over these are
in tests/conftest.py.
"""

import dataclasses
import pathlib
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
# A second loopback address, for a certificate addressed by an IP it lacks.
OTHER_HOST = "127.0.0.2"

NGINX = "/usr/sbin/nginx"
TINYPROXY = "/usr/bin/tinyproxy"
OPENSSL = "openssl"

START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
# A port taken between free_port() and the server's bind makes the server
# exit at once; such a start is tried again on fresh ports.
START_ATTEMPTS = 3


def free_port(host=HOST):
    """A TCP port nobody listens on at host right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def can_bind(host):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
        return True
    except OSError:
        return False


def _listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def _tail(path, limit=4000):
    try:
        text = pathlib.Path(path).read_text(errors="replace")
    except OSError:
        return "(no log)"
    return text[-limit:]


def stop(proc):
    """Stops the process by its id: SIGTERM, then SIGKILL if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)


def _start(what, prepare):
    """Starts a server and waits until every one of its ports accepts.

    prepare() picks fresh ports, writes the configuration and returns
    (argv, [(host, port), ...], log_path, state). Returns (proc, state).
    Raises RuntimeError with the server's log when it does not come up.
    """
    failure = ""
    for _ in range(START_ATTEMPTS):
        argv, endpoints, log_path, state = prepare()
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        try:
            pending = list(endpoints)
            while pending and proc.poll() is None and time.monotonic() < deadline:
                if _listening(*pending[0]):
                    pending.pop(0)
                else:
                    time.sleep(0.05)
            if not pending and proc.poll() is None:
                return proc, state
        except BaseException:
            stop(proc)
            raise
        stop(proc)
        if proc.returncode is not None and time.monotonic() < deadline:
            failure = f"{what} exited with status {proc.returncode} before listening on {endpoints}"
        else:
            failure = f"{what} did not listen on {endpoints} within {START_TIMEOUT:.0f} s"
        failure += f"; {argv}\nlog {log_path}:\n{_tail(log_path)}"
    raise RuntimeError(failure)


# ---------------------------------------------------------------- certificates


@dataclasses.dataclass
class Certificates:
    ca: pathlib.Path            # the test CA, PEM: trust it with SSL_CERT_FILE
    ca_dir: pathlib.Path        # a directory holding only the CA under its hash name, for SSL_CERT_DIR
    good: tuple                 # (cert, key): CA-signed for IP 127.0.0.1 and DNS localhost
    self_signed: tuple          # (cert, key): self-signed for IP 127.0.0.1 and DNS localhost
    wrong_name: tuple           # (cert, key): CA-signed for DNS example.invalid only


_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
"""


def _openssl(*args, cwd):
    done = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{done.stderr}")
    return done.stdout


def make_certificates(directory):
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    config = d / "openssl.cnf"
    config.write_text(_OPENSSL_CONFIG)
    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def self_signed(name, subject, section, san=None):
        extra = ["-addext", f"subjectAltName = {san}"] if san else []
        _openssl("req", "-x509", *key_args, "-keyout", f"{name}.key", "-out", f"{name}.pem",
                 "-days", "3", "-subj", subject, "-config", str(config), "-extensions", section,
                 *extra, cwd=d)
        return d / f"{name}.pem", d / f"{name}.key"

    def signed(name, subject, san, serial):
        _openssl("req", "-new", *key_args, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", subject, "-config", str(config), cwd=d)
        ext = d / f"{name}.ext"
        ext.write_text(_OPENSSL_CONFIG.split("[leaf]\n", 1)[1] + f"subjectAltName = {san}\n")
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", str(serial), "-days", "3", "-extfile", str(ext), "-out", f"{name}.pem",
                 cwd=d)
        return d / f"{name}.pem", d / f"{name}.key"

    ca, _ = self_signed("ca", "/CN=tavro test CA", "ca")
    good = signed("good", "/CN=localhost", "IP:127.0.0.1, DNS:localhost", 2)
    wrong = signed("wrong_name", "/CN=example.invalid", "DNS:example.invalid", 3)
    plain = self_signed("self_signed", "/CN=localhost", "leaf", "IP:127.0.0.1, DNS:localhost")

    ca_dir = d / "ca_dir"
    ca_dir.mkdir(exist_ok=True)
    subject_hash = _openssl("x509", "-in", "ca.pem", "-noout", "-subject_hash", cwd=d).strip()
    (ca_dir / f"{subject_hash}.0").write_bytes(ca.read_bytes())
    return Certificates(ca=ca, ca_dir=ca_dir, good=good, self_signed=plain, wrong_name=wrong)


# ----------------------------------------------------------------------- nginx


@dataclasses.dataclass
class Nginx:
    root: pathlib.Path
    http_port: int
    https_port: object           # certificate signed by the test CA (None without certificates)
    self_signed_port: object     # self-signed certificate
    wrong_name_port: object      # CA-signed, for example.invalid only
    other_host_port: object      # the CA-signed certificate on 127.0.0.2 (None if unavailable)
    access_log: object           # None when not logging
    pid: int = 0

    def http(self, name, host=HOST):
        return f"http://{host}:{self.http_port}/{name}"

    def https(self, name, host=HOST, port=None):
        return f"https://{host}:{port or self.https_port}/{name}"


def _nginx_temp_paths(prefix):
    """A temp path for every module compiled in, so none falls back to /var/lib/nginx."""
    built = subprocess.run([NGINX, "-V"], capture_output=True, text=True, timeout=30).stderr
    lines = []
    for module in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        if module != "client_body" and f"--without-http_{module}_module" in built:
            continue
        (prefix / "temp" / module).mkdir(parents=True, exist_ok=True)
        lines.append(f"    {module}_temp_path {prefix / 'temp' / module};")
    return "\n".join(lines)


def start_nginx(root, prefix, certificates=None, access_log=True, sendfile=False, http2=False):
    """nginx serving the directory root over HTTP (with ranges) and, given
    Certificates, three HTTPS servers (offering HTTP/2 too with http2);
    prefix is a directory of its own for the configuration and logs.
    Returns (process, Nginx)."""
    prefix = pathlib.Path(prefix)
    (prefix / "logs").mkdir(parents=True, exist_ok=True)
    temp_paths = _nginx_temp_paths(prefix)
    other_host = certificates is not None and can_bind(OTHER_HOST)
    root = pathlib.Path(root).resolve()
    error_log = prefix / "logs" / "error.log"

    def tls_server(ports, cert):
        listens = "\n".join(f"        listen {host}:{port} ssl{' http2' if http2 else ''};" for host, port in ports)
        return f"""
    server {{
{listens}
        ssl_certificate {cert[0]};
        ssl_certificate_key {cert[1]};
        root {root};
    }}"""

    def prepare():
        tls = certificates is not None
        state = Nginx(root=root, http_port=free_port(), https_port=free_port() if tls else None,
                      self_signed_port=free_port() if tls else None, wrong_name_port=free_port() if tls else None,
                      other_host_port=free_port(OTHER_HOST) if other_host else None,
                      access_log=prefix / "logs" / "access.log" if access_log else None)
        endpoints = [(HOST, state.http_port)]
        servers = ""
        if tls:
            good = [(HOST, state.https_port)] + ([(OTHER_HOST, state.other_host_port)] if other_host else [])
            servers = (tls_server(good, certificates.good)
                       + tls_server([(HOST, state.self_signed_port)], certificates.self_signed)
                       + tls_server([(HOST, state.wrong_name_port)], certificates.wrong_name))
            endpoints += [*good, (HOST, state.self_signed_port), (HOST, state.wrong_name_port)]
        conf = prefix / "nginx.conf"
        # One process (no master, no workers): nothing switches user, so it
        # runs alike as root and not, and its pid is the whole server.
        conf.write_text(f"""\
master_process off;
pid {prefix / 'nginx.pid'};
error_log {error_log} info;
events {{
    worker_connections 64;
}}
http {{
    access_log {state.access_log or 'off'};
    sendfile {'on' if sendfile else 'off'};
{temp_paths}
    types {{
        audio/ogg opus;
    }}
    default_type application/octet-stream;
    server {{
        listen {HOST}:{state.http_port};
        root {root};
    }}
{servers}
}}
""")
        argv = [NGINX, "-p", str(prefix), "-c", str(conf), "-e", str(error_log), "-g", "daemon off;"]
        return argv, endpoints, prefix / "logs" / "stdout.log", state

    proc, state = _start("nginx", prepare)
    state.pid = proc.pid
    return proc, state


# ------------------------------------------------------------------- tinyproxy


@dataclasses.dataclass
class Tinyproxy:
    port: int
    log: pathlib.Path
    pid: int = 0

    def log_size(self):
        return self.log.stat().st_size if self.log.exists() else 0

    def log_since(self, offset):
        with open(self.log, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")


def start_tinyproxy(directory, connect_ports=(), basic_auth=None):
    """tinyproxy for 127.0.0.1 that may CONNECT to 443 and connect_ports,
    asking for basic_auth=(user, password) when given.
    Returns (process, Tinyproxy)."""
    d = pathlib.Path(directory)
    log = d / "tinyproxy.log"

    def prepare():
        state = Tinyproxy(port=free_port(), log=log)
        conf = d / "tinyproxy.conf"
        # CONNECT goes only to ports listed here; tinyproxy refuses every
        # other one with 403.
        ports = "".join(f"ConnectPort {p}\n" for p in (443, *connect_ports))
        if basic_auth is not None:
            ports += f"BasicAuth {basic_auth[0]} {basic_auth[1]}\n"
        conf.write_text(f"""\
Port {state.port}
Listen {HOST}
Timeout 30
LogFile "{log}"
LogLevel Info
PidFile "{d / 'tinyproxy.pid'}"
MaxClients 16
Allow {HOST}
{ports}""")
        return [TINYPROXY, "-d", "-c", str(conf)], [(HOST, state.port)], d / "stdout.log", state

    proc, state = _start("tinyproxy", prepare)
    state.pid = proc.pid
    return proc, state


# ------------------------------------------------------------- unseekable HTTP

_UNSEEKABLE_SERVER = r"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

path, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "rb") as f:
    body = f.read()


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.0, no Content-Length, Range ignored: the body ends when the
    # connection closes, so a client can neither learn the size nor seek.
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/ogg")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))
        sys.stderr.flush()


ThreadingHTTPServer((host, port), Handler).serve_forever()
"""


@dataclasses.dataclass
class Unseekable:
    port: int
    log: pathlib.Path
    pid: int = 0

    def url(self, name="stream.opus"):
        return f"http://{HOST}:{self.port}/{name}"


def start_unseekable(path, directory):
    """Serves the file at path close-delimited, without a length, to every
    GET. Returns (process, Unseekable)."""
    d = pathlib.Path(directory)
    log = d / "unseekable.log"

    def prepare():
        state = Unseekable(port=free_port(), log=log)
        argv = [sys.executable, "-c", _UNSEEKABLE_SERVER, str(path), HOST, str(state.port)]
        return argv, [(HOST, state.port)], log, state

    proc, state = _start("unseekable server", prepare)
    state.pid = proc.pid
    return proc, state


def start_python_http(root, directory):
    """Python's own `python -m http.server` over root: a length on every
    answer, Range ignored (a 200 and the whole file). Returns (process,
    Unseekable), whose url(name) names a file of root."""
    d = pathlib.Path(directory)

    def prepare():
        state = Unseekable(port=free_port(), log=d / "http_server.log")
        argv = [sys.executable, "-m", "http.server", "--bind", HOST, "--directory", str(root), str(state.port)]
        return argv, [(HOST, state.port)], state.log, state

    proc, state = _start("python -m http.server", prepare)
    state.pid = proc.pid
    return proc, state


class Stalling:
    """An HTTP/1.0 server in this process, on loopback: to every GET it sends
    a 200 without a length and the first `head` bytes of `data`, then holds
    the connection until release() (or `limit` seconds) and closes it. For
    tests of a URL that stops delivering. Use it as a context manager."""

    def __init__(self, data, head, limit=30.0):
        import threading

        self._data = data[:head]
        self._limit = limit
        self._released = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((HOST, 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self.requests = 0
        self._closed = False
        self._thread = threading.Thread(target=self._serve, name="stalling-server", daemon=True)
        self._thread.start()

    def url(self, name="stalled.opus"):
        return f"http://{HOST}:{self.port}/{name}"

    def release(self):
        self._released.set()

    def _serve(self):
        import threading

        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests += 1
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(self._limit)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/ogg\r\n\r\n" + self._data)
            self._released.wait(self._limit)

    def close(self):
        self._closed = True
        self._released.set()
        self._thread.join(5)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------- HTTP with faults

_FAULT_SERVER = r"""
import json, os, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

root, host, port, log_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
tls_port, cert, key = (int(sys.argv[5]), sys.argv[6], sys.argv[7]) if len(sys.argv) > 5 else (0, "", "")
lock = threading.Lock()
fired = set()      # drop points already used
counts = {}        # path -> requests seen
REASONS = {401: "Unauthorized", 404: "Not Found", 418: "I'm a teapot", 500: "Internal Server Error",
           503: "Service Unavailable"}
SECRET = "Bearer tavro-test-token-7f3a"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def note(self, **entry):
        entry.update(path=self.path, range=self.headers.get("Range"), peer=self.client_address[1],
                     authorization=self.headers.get("Authorization") == SECRET,
                     host=self.headers.get("Host"))
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def status(self, code, headers=(), body=b""):
        # Logged before the client can see the answer end.
        self.note(status=code, sent=len(body))
        self.send_response(code, REASONS.get(code))
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = [unquote(p) for p in self.path.split("?")[0].split("/")[1:]]
        kind, args, name = parts[0], parts[1:-1], parts[-1]
        with lock:
            counts[self.path] = counts.get(self.path, 0) + 1
            seen = counts[self.path]
        if kind == "status":
            return self.status(int(args[0]), body=b"no")
        if kind == "flaky" and seen <= int(args[0]):
            return self.status(503, body=b"later")
        if kind == "fails-after" and seen > int(args[0]):
            return self.status(int(args[1]), body=b"now")
        if kind == "redirect":
            n = int(args[0])
            to = f"/redirect/{n - 1}/{name}" if n > 1 else f"/file/{name}"
            return self.status(302, [("Location", to)])
        if kind == "redirect-to":
            return self.status(302, [("Location", args[0] + name)])
        if kind == "header" and self.headers.get("Authorization") != SECRET:
            return self.status(401, body=b"who are you")
        if kind == "stall-head":
            self.note(status=0, sent=0)
            time.sleep(float(args[0]))
            return
        self.send_file(kind, args, name)

    def send_file(self, kind, args, name):
        try:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
        except OSError:
            return self.status(404, body=b"none")
        first, last = 0, len(data) - 1
        ranged = False
        asked = self.headers.get("Range")
        if asked and kind != "norange":
            a, _, b = asked.split("=", 1)[1].partition("-")
            first, last = int(a), min(int(b) if b else len(data) - 1, len(data) - 1)
            ranged = True
        body = data[first:last + 1]
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "audio/ogg")
        if ranged:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        cut = len(body)
        if kind == "drop":
            with lock:
                for point in sorted(int(p) for p in args[0].split(",")):
                    if point not in fired and first < point <= last:
                        fired.add(point)
                        cut = point - first
                        break
        if kind == "stall":
            cut = max(0, min(cut, int(args[0]) - first))
        self.note(status=206 if ranged else 200, sent=cut)
        self.end_headers()
        try:
            self.wfile.write(body[:cut])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if kind == "stall" and cut < len(body):
            time.sleep(float(args[1]))
        if cut < len(body):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


server = ThreadingHTTPServer((host, port), Handler)
server.daemon_threads = True
if tls_port:
    tls = ThreadingHTTPServer((host, tls_port), Handler)
    tls.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    threading.Thread(target=tls.serve_forever, daemon=True).start()
server.serve_forever()
"""

FAULT_SECRET = "Bearer tavro-test-token-7f3a"


@dataclasses.dataclass
class Faults:
    """A server of the files in root with faults chosen by the path:

    /file/NAME                 ranges, lengths, keep-alive
    /norange/NAME              ignores Range: 200 and the whole file
    /drop/A,B,.../NAME         as /file, but closes the connection once at each
                               byte offset A, B, ... (each point once per server)
    /stall/OFFSET/S/NAME       sends up to OFFSET, then holds the connection S s
    /stall-head/S/NAME         answers nothing for S s
    /status/CODE/NAME          answers CODE
    /flaky/K/NAME              503 to the first K requests of that path, then the file
    /fails-after/K/CODE/NAME   the file to the first K requests of that path, then CODE
    /redirect/N/NAME           a chain of N 302s ending at /file/NAME
    /redirect-to/URL/NAME      a 302 to URL + NAME (URL percent-encoded)
    /header/NAME               401 unless Authorization is FAULT_SECRET

    Every answer is logged as a line of JSON (path, range, status, sent
    bytes, the client's port, whether the Authorization was FAULT_SECRET,
    Host); requests() gives them."""
    port: int
    tls_port: object
    log: pathlib.Path
    pid: int = 0

    def url(self, path, host=HOST):
        return f"http://{host}:{self.port}/{path}"

    def https(self, path, host=HOST):
        return f"https://{host}:{self.tls_port}/{path}"

    def requests(self, since=0):
        import json

        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()[since:]]


def start_faults(root, directory, certificates=None):
    """The fault server over root, in a process of its own (and on a second
    port over TLS with the test CA's certificate, given Certificates).
    Returns (process, Faults)."""
    d = pathlib.Path(directory)
    log = d / "faults.jsonl"

    def prepare():
        tls = certificates is not None
        state = Faults(port=free_port(), tls_port=free_port() if tls else None, log=log)
        argv = [sys.executable, "-c", _FAULT_SERVER, str(root), HOST, str(state.port), str(log)]
        endpoints = [(HOST, state.port)]
        if tls:
            argv += [str(state.tls_port), str(certificates.good[0]), str(certificates.good[1])]
            endpoints.append((HOST, state.tls_port))
        return argv, endpoints, d / "faults.stderr", state

    proc, state = _start("fault server", prepare)
    state.pid = proc.pid
    return proc, state
