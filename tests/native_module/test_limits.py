"""Decoding under an address-space limit (RLIMIT_AS): streams that announce
far more samples than they hold, a chained stream whose channel count
changes, and a real stream too large for the memory left.

Each case runs in a child interpreter whose address space is capped a fixed
amount above what it uses once numpy and the module are loaded, so the
outcome does not depend on the machine. Under AddressSanitizer (which
reserves terabytes of shadow memory) the limit cannot be set: skipped.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

import _tavro_native

pytestmark = pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                                reason="an address-space limit cannot hold a sanitized process")

GiB = 1 << 30
MiB = 1 << 20

EIMPL = "The stream used a feature that is not implemented, such as an unsupported channel family."

# Runs in the child: argv[1] is the allowance in bytes above the present
# address space, argv[2] a JSON list of calls {"path", "compare_to"}; prints
# one JSON object per call.
CHILD = r"""
import json, resource, sys
import numpy as np
import _tavro_native

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

limit = address_space() + int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for call in json.loads(sys.argv[2]):
    out = {}
    try:
        a = _tavro_native.open_file(call["path"])
    except (RuntimeError, ValueError, MemoryError) as e:
        out.update(kind=type(e).__name__, message=str(e))
    else:
        s = a.samples
        out.update(kind="ok", floats=int(s.size), channels=a.channel_count, duration=a.duration)
        if call.get("compare_to"):
            ref = _tavro_native.open_file(call["compare_to"]).samples
            out["starts_with_reference"] = bool(s.size >= ref.size and np.array_equal(s[:ref.size], ref))
        del a, s
    print(json.dumps(out), flush=True)
"""


def run_limited(allowance, calls):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", CHILD, str(allowance), json.dumps(calls)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcomes = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert len(outcomes) == len(calls), proc.stderr[-4000:]
    return outcomes


def facts(streams, name):
    manifest = streams.manifest
    return manifest["fixtures"][name] if "fixtures" in manifest else streams.facts(name)


@pytest.mark.parametrize("name", ["lying_2_33.opus", "lying_2_40.opus"])
def test_lying_stream_gives_exactly_the_samples_there(streams, name):
    f = facts(streams, name)
    source = f["derived"]["from"]
    # Room for the real samples, not for a reservation sized by the announcement.
    [out] = run_limited(256 * MiB, [{"path": streams.path(name), "compare_to": streams.path(source)}])
    assert out["kind"] == "ok", out
    # What a plain opusfile read loop gets out of the same file; the audio is
    # the intact source's, and nothing is trimmed at the lying end.
    assert out["floats"] == f["read"]["samples"] * f["channels"]
    assert out["starts_with_reference"]
    assert out["duration"] == float(f["pcm_total"] // 48000)


def test_channel_count_change_fails_and_the_process_goes_on(streams):
    path = streams.path("chained_mixed.opus")
    small = "mono_96000.opus"
    failed, after = run_limited(1 * GiB, [{"path": path}, {"path": streams.path(small)}])
    assert failed == {"kind": "RuntimeError", "message": f"Got error during decoding of {path}: {EIMPL}"}
    assert after["kind"] == "ok"
    assert after["floats"] == facts(streams, small)["read"]["samples"]


@pytest.fixture(scope="module")
def long_stream(tmp_path_factory):
    """Ten minutes of mono at 6 kbit/s: 0.4 MB that decode to 115 MB of floats."""
    for tool in ("sox", "opusenc"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    path = tmp_path_factory.mktemp("long") / "ten_minutes.opus"
    sox = subprocess.Popen(["sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", "-t", "wav", "-",
                            "synth", "600", "sine", "440"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    enc = subprocess.run(["opusenc", "--quiet", "--serial", "600", "--bitrate", "6", "--comp", "0",
                          "--framesize", "60", "-", str(path)], stdin=sox.stdout, capture_output=True,
                         timeout=120)
    sox.stdout.close()
    assert sox.wait(timeout=60) == 0 and enc.returncode == 0, enc.stderr
    return path


def test_stream_larger_than_memory_is_memory_error_and_the_next_call_works(streams, long_stream):
    small = "stereo_96000.opus"
    # 48 MiB to spare: not even half of the 115 MB the long stream decodes to.
    too_big, after = run_limited(48 * MiB, [{"path": str(long_stream)}, {"path": streams.path(small)}])
    assert too_big["kind"] == "MemoryError", too_big
    assert after["kind"] == "ok"
    assert after["floats"] == facts(streams, small)["read"]["samples"] * 2
    # The same stream does decode with room for it.
    [whole] = run_limited(1 * GiB, [{"path": str(long_stream)}])
    assert whole == {"kind": "ok", "floats": 600 * 48000, "channels": 1, "duration": 600.0}
