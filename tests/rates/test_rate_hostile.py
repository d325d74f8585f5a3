"""Truncated and bit-flipped streams through the native-rate demuxer and the
resampler: every decode returns or raises a tavro.Error (or MemoryError);
none crashes or hangs, and a truncated stream decodes to a prefix of the
whole one (resampled: but for the last 50 ms, where the resampler's flush
meets the cut). The decoding runs in a child interpreter with a time limit."""

import json
import random

import pytest

from tavro_testsupport.child import run_python

SWEPT = ["mono_96000.opus", "stereo_96000.opus", "six_channel.opus", "chained_same.opus"]
RATES = [16000, 22050]
FLIPS_PER_STREAM = 40
CUTS_PER_STREAM = 40
CHILD_TIMEOUT = 600

CHILD = r"""
import json, sys
import numpy as np
import tavro

whole = {}
for case in json.load(open(sys.argv[1])):
    print(json.dumps({"start": case["id"]}), flush=True)
    data = open(case["path"], "rb").read()
    key = (case["path"], case["rate"])
    if key not in whole:
        whole[key] = tavro.read(data, sample_rate=case["rate"])[0]
    if case["cut"] is not None:
        data = data[:case["cut"]]
    else:
        flipped = bytearray(data)
        flipped[case["byte"]] ^= 1 << case["bit"]
        data = bytes(flipped)
    out = {"id": case["id"]}
    try:
        got = tavro.read(data, sample_rate=case["rate"])[0]
        tavro.read(data, sample_rate=case["rate"], start=0.7, stop=0.9, exact=True)
        with tavro.OpusFile(data, sample_rate=case["rate"]) as f:
            f.seek(case["rate"] // 2)
            f.read(1000)
    except (tavro.Error, MemoryError) as e:
        out.update(kind=type(e).__name__)
    except BaseException as e:
        out.update(kind="unexpected " + type(e).__name__, message=repr(e))
    else:
        ref = whole[key]
        n = got.shape[1] - (0 if case["rate"] in (8000, 12000, 16000, 24000) else case["rate"] // 20)
        out.update(kind="ok", prefix=bool(got.shape[0] == ref.shape[0] and got.shape[1] <= ref.shape[1]
                                          and np.array_equal(got[:, :max(n, 0)], ref[:, :max(n, 0)])))
    print(json.dumps(out), flush=True)
print(json.dumps({"done": True}), flush=True)
"""


def _cases(streams):
    rng = random.Random(20261218)
    cases = []
    for name in SWEPT:
        size = streams.facts(name)["size_in_bytes"]
        for rate in RATES:
            for cut in sorted(rng.sample(range(1, size), CUTS_PER_STREAM)):
                cases.append({"id": f"{name}@{rate} cut {cut}", "path": streams.path(name), "rate": rate,
                              "cut": cut})
            for _ in range(FLIPS_PER_STREAM):
                byte, bit = rng.randrange(size), rng.randrange(8)
                cases.append({"id": f"{name}@{rate} flip {byte}.{bit}", "path": streams.path(name), "rate": rate,
                              "cut": None, "byte": byte, "bit": bit})
    return cases


def test_damaged_streams_fail_cleanly(streams, tmp_path):
    cases = _cases(streams)
    listing = tmp_path / "cases.json"
    listing.write_text(json.dumps(cases))
    proc = run_python(CHILD, listing, timeout=CHILD_TIMEOUT)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    started = [line["start"] for line in lines if "start" in line]
    outcomes = {line["id"]: line for line in lines if "kind" in line}
    assert proc.returncode == 0 and lines and lines[-1] == {"done": True}, (
        f"child died (status {proc.returncode}) in case {started[-1] if started else None}: {proc.stderr[-2000:]}")
    assert len(outcomes) == len(cases)
    unexpected = {i: o for i, o in outcomes.items() if o["kind"].startswith("unexpected")}
    assert unexpected == {}
    not_prefix = [i for i, o in outcomes.items() if " cut " in i and o["kind"] == "ok" and not o["prefix"]]
    assert not_prefix == []
