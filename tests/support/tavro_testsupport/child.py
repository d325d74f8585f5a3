"""One way to run Python code in a child interpreter.

A child is used where a test must survive what it provokes (a crash, a hang,
an address-space limit, a second interpreter, a call blocked in the network).
It sees the modules this process sees: its PYTHONPATH is this process's
sys.path, so the module under test, the test support and the fixture tool
resolve to the same files.
"""

import os
import subprocess
import sys

NETWORK_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR")


def child_env(extra=None, network_defaults=True):
    """The child's environment. network_defaults=False drops the proxy and
    certificate variables, so that a test sets exactly those it needs."""
    env = dict(os.environ)
    if not network_defaults:
        env = {k: v for k, v in env.items() if k not in NETWORK_VARIABLES and not k.lower().endswith("_proxy")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update({k: str(v) for k, v in (extra or {}).items()})
    return env


# A test runner started in the background (nohup, a CI job) has SIGINT
# ignored, and an interpreter that starts with it ignored keeps it so. A child
# behaves as one started at a terminal: Ctrl-C raises KeyboardInterrupt.
AS_AT_A_TERMINAL = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def _command(code, args, unbuffered=False):
    return [sys.executable, *(["-u"] if unbuffered else []), "-c", AS_AT_A_TERMINAL + code, *map(str, args)]


def run_python(code, *args, env=None, network_defaults=True, timeout=120):
    """Runs `python -c code args...`; returns the CompletedProcess (text).
    env adds variables; subprocess.TimeoutExpired goes to the caller."""
    return subprocess.run(_command(code, args),
                          env=child_env(env, network_defaults), capture_output=True, text=True, timeout=timeout)


def start_python(code, *args, env=None, network_defaults=True):
    """Starts `python -c code args...` with pipes for stdout and stderr (text,
    line-buffered) and returns the Popen, for a test that acts on the child
    while it runs (a signal). The caller waits for it, with a time limit."""
    return subprocess.Popen(_command(code, args, unbuffered=True),
                            env=child_env(env, network_defaults), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
