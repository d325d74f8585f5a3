"""Decoding under an address-space limit (RLIMIT_AS): streams that announce
far more samples than they hold, a chained stream whose channel count
changes, and a real stream too large for the memory left.

Each case runs in a child interpreter whose address space is capped a fixed
amount above what it uses once numpy and the module are loaded, so the
outcome does not depend on the machine. Under AddressSanitizer (which
reserves terabytes of shadow memory) the limit cannot be set: skipped.
"""

import json

import pytest

from tavro_testsupport.child import run_python
from tavro_testsupport.sentences import EIMPL
from tavro_testsupport.values import SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold a sanitized process")

GiB = 1 << 30
MiB = 1 << 20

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
    proc = run_python(CHILD, allowance, json.dumps(calls), env={"OPENBLAS_NUM_THREADS": 1, "OMP_NUM_THREADS": 1},
                      timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    outcomes = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert len(outcomes) == len(calls), proc.stderr[-4000:]
    return outcomes


@pytest.mark.parametrize("name", ["lying_2_33.opus", "lying_2_40.opus"])
def test_lying_stream_gives_exactly_the_samples_there(streams, name):
    f = streams.facts(name)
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
    assert after["floats"] == streams.facts(small)["read"]["samples"]


def test_stream_larger_than_memory_is_memory_error_and_the_next_call_works(streams, long_stream):
    small = "stereo_96000.opus"
    # 48 MiB to spare: not even half of the 115 MB the long stream decodes to.
    too_big, after = run_limited(48 * MiB, [{"path": long_stream}, {"path": streams.path(small)}])
    assert too_big["kind"] == "MemoryError", too_big
    assert after["kind"] == "ok"
    assert after["floats"] == streams.facts(small)["read"]["samples"] * 2
    # The same stream does decode with room for it.
    [whole] = run_limited(1 * GiB, [{"path": long_stream}])
    assert whole == {"kind": "ok", "floats": 600 * 48000, "channels": 1, "duration": 600.0}
