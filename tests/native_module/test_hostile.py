"""Damaged and hostile streams: every call returns or raises RuntimeError,
ValueError or MemoryError with its documented text; none crashes, hangs or
leaves a file open.

The decoding runs in a child interpreter with a time limit, so a crash or a
hang is reported with the case that caused it instead of taking pytest down.
"""

import json
import os
import pathlib
import random
import subprocess

import pytest

import _tavro_native
import oggpage
from tavro_testsupport import ROOT, sentences
from tavro_testsupport.child import run_python
from tavro_testsupport.values import SANITIZED

REGRESSIONS = ROOT / "tests" / "fuzz" / "regressions"

SWEPT = ["mono_96000.opus", "stereo_96000.opus", "six_channel.opus", "chained_same.opus"]
FLIPS_PER_STREAM = 48
# Seconds for one child run; a case that hangs shows up as this running out.
CHILD_TIMEOUT = 600


# Runs in the child: decodes every case of the JSON list named by argv[1] and
# prints one JSON line per case ("start" before the call, so the case that
# kills the process is known).
CHILD = r"""
import json, os, sys
import numpy as np
import _tavro_native

if _tavro_native.__file__ != sys.argv[2]:
    sys.exit("child imported %s, not %s" % (_tavro_native.__file__, sys.argv[2]))

def fds():
    return len(os.listdir("/proc/self/fd"))

references = {}
def reference(path):
    if path not in references:
        references[path] = _tavro_native.open_file(path).samples
    return references[path]

for case in json.load(open(sys.argv[1])):
    print(json.dumps({"start": case["id"]}), flush=True)
    ref = reference(case["prefix_of"]) if case.get("prefix_of") else None
    before = fds()
    out = {"id": case["id"]}
    try:
        a = _tavro_native.open_file(case["path"])
    except (RuntimeError, ValueError, MemoryError) as e:
        out.update(kind=type(e).__name__, message=str(e))
    except BaseException as e:
        out.update(kind="unexpected " + type(e).__name__, message=repr(e))
    else:
        s = a.samples
        out.update(kind="ok", floats=int(s.size), channels=a.channel_count, dtype=str(s.dtype))
        if ref is not None:
            out["prefix"] = bool(s.size <= ref.size and np.array_equal(s, ref[:s.size]))
        del a, s
    out["fd_delta"] = fds() - before
    print(json.dumps(out), flush=True)
print(json.dumps({"done": True}), flush=True)
"""


def run_child(cases, tmp_path, **env_changes):
    """Decodes cases in a child interpreter; returns {id: outcome}."""
    listing = tmp_path / "cases.json"
    listing.write_text(json.dumps(cases))
    try:
        proc = run_python(CHILD, listing, _tavro_native.__file__, env=env_changes, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        lines = (e.stdout or b"").decode(errors="replace").splitlines() if isinstance(e.stdout, bytes) \
            else (e.stdout or "").splitlines()
        started = [json.loads(line)["start"] for line in lines if '"start"' in line]
        pytest.fail(f"decoding hung; last case started: {started[-1] if started else None}")
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines or not lines[-1].get("done"):
        started = [line["start"] for line in lines if "start" in line]
        pytest.fail(f"child ended with status {proc.returncode} in case "
                    f"{started[-1] if started else None}:\n{proc.stderr[-4000:]}")
    return {line["id"]: line for line in lines if "id" in line}


def failure_texts(path):
    texts = {sentences.could_not_open(path, s) for s in sentences.ALL}
    texts |= {sentences.decoding_failed(path, s) for s in sentences.ALL}
    return texts


def check_outcome(case, out):
    """The outcome is one of the documented ones; returns a problem or None."""
    kind = out["kind"]
    if out["fd_delta"] != 0:
        return f"{out['fd_delta']} file descriptors left open"
    if kind == "RuntimeError":
        if out["message"] not in failure_texts(case["path"]):
            return f"unexpected text {out['message']!r}"
        return None
    if kind == "ValueError":
        return None if out["message"] == sentences.EMPTY_STREAM else f"unexpected text {out['message']!r}"
    if kind == "MemoryError":
        return None
    if kind != "ok":
        return f"{kind}: {out['message']}"
    if out["dtype"] != "float32" or out["channels"] <= 0 or out["floats"] % out["channels"]:
        return f"malformed result {out}"
    if case.get("prefix_of") and not out["prefix"]:
        return "samples are not the start of the whole stream's"
    if case.get("frames") is not None and out["floats"] != case["frames"] * out["channels"]:
        return f"{out['floats'] // out['channels']} frames, expected {case['frames']}"
    return None


def assert_all_documented(cases, outcomes):
    problems = [f"{c['id']}: {check_outcome(c, outcomes[c['id']])}" for c in cases
                if check_outcome(c, outcomes[c["id"]])]
    assert problems == []


# --- streams cut short ------------------------------------------------------------


def cut_points(data, pages):
    bounds = [p.offset for p in pages] + [len(data)]
    points = set()
    for b in bounds:
        # at the boundary, inside the page header, inside the lacing values
        points.update({b - 1, b, b + 1, b + 14, b + 27, b + 28})
    for start, end in zip(bounds, bounds[1:]):
        points.update(start + (end - start) * k // 8 for k in range(1, 8))
    return sorted(p for p in points if 0 <= p < len(data))


def frames_before(cut, pages, data_len):
    """Frames a single-link stream cut at `cut` still holds: up to the last
    whole audio page, none trimmed at the end (there is no end-of-stream page
    any more). None when no whole audio page is left."""
    pre_skip = int.from_bytes(pages[0].body[10:12], "little")
    ends = [p.offset for p in pages[1:]] + [data_len]
    whole = [p for p, end in zip(pages, ends) if end <= cut and p.granule > 0]
    return whole[-1].granule - pre_skip if whole else None


def test_cut_streams_give_the_start_of_the_stream_or_a_documented_error(streams, tmp_path):
    cases = []
    for name in SWEPT:
        data = pathlib.Path(streams.path(name)).read_bytes()
        pages = oggpage.parse_pages(data)
        single_link = len({p.serial for p in pages}) == 1
        for cut in cut_points(data, pages):
            path = tmp_path / f"{name}.cut{cut}"
            path.write_bytes(data[:cut])
            cases.append({"id": f"{name} cut at {cut}", "path": str(path), "prefix_of": streams.path(name),
                          "frames": frames_before(cut, pages, len(data)) if single_link else None})
    outcomes = run_child(cases, tmp_path)
    assert_all_documented(cases, outcomes)
    # Every stream still decodes once a whole audio page is left.
    decoded = [c for c in cases if c["frames"] is not None]
    assert decoded and all(outcomes[c["id"]]["kind"] == "ok" for c in decoded)


# --- streams with bytes flipped ----------------------------------------------------

INTERESTING_GRANULES = [-1, 0, 1, 2 ** 31, 2 ** 32 + 7, 2 ** 62, 2 ** 63 - 1, -2 ** 63, -2]


def flipped(data, rng):
    """A few bytes anywhere xored: libogg's CRC check drops the page."""
    raw = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        raw[rng.randrange(len(raw))] ^= rng.randrange(1, 256)
    return bytes(raw)


def resealed(data, rng):
    """One page changed and given a fresh CRC, so the damage reaches opusfile
    and the decoder: packet bytes, a granule position, the flags or a lacing
    value."""
    pages = oggpage.parse_pages(data)
    i = rng.randrange(len(pages))
    page = pages[i].copy()
    what = rng.random()
    if what < 0.6 and page.body:
        body = bytearray(page.body)
        for _ in range(rng.randint(1, 4)):
            body[rng.randrange(len(body))] ^= rng.randrange(1, 256)
        page.body = bytes(body)
    elif what < 0.8:
        page.granule = rng.choice(INTERESTING_GRANULES + [page.granule + rng.randint(-5000, 5000)])
    elif what < 0.9:
        page.flags ^= 1 << rng.randrange(3)
    elif page.lacing:
        page.lacing[rng.randrange(len(page.lacing))] = rng.randrange(256)
    pages[i] = page
    return b"".join(p.serialize() for p in pages)


@pytest.mark.parametrize("damage", [flipped, resealed], ids=["crc_broken", "crc_resealed"])
def test_flipped_bytes_give_a_result_or_a_documented_error(streams, tmp_path, damage):
    cases = []
    for n, name in enumerate(SWEPT):
        data = pathlib.Path(streams.path(name)).read_bytes()
        rng = random.Random(9176 + 31 * n + (damage is resealed))
        for k in range(FLIPS_PER_STREAM):
            path = tmp_path / f"{name}.{damage.__name__}{k}"
            path.write_bytes(damage(data, rng))
            cases.append({"id": f"{name} {damage.__name__} #{k}", "path": str(path)})
    outcomes = run_child(cases, tmp_path)
    assert_all_documented(cases, outcomes)


# --- inputs the fuzzer found -------------------------------------------------------


def test_fuzzer_regressions_give_a_result_or_a_documented_error(tmp_path):
    inputs = sorted(p for p in REGRESSIONS.iterdir() if p.is_file() and p.name != "README")
    if not inputs:
        pytest.skip("no kept fuzzer inputs")
    cases = [{"id": p.name, "path": str(p)} for p in inputs]
    outcomes = run_child(cases, tmp_path)
    assert_all_documented(cases, outcomes)


# --- a reservation the allocator refuses ---------------------------------------------


@pytest.mark.skipif(not SANITIZED,
                    reason="needs the sanitized build (elsewhere test_limits covers it with RLIMIT_AS)")
def test_refused_reservation_falls_back_under_the_sanitizer(streams, tmp_path):
    # The lying streams announce far more than AddressSanitizer is now allowed
    # to hand out at once; its refusal must reach the core as std::bad_alloc
    # (not end the process), and the buffer then grows with the real samples.
    cases = [{"id": name, "path": streams.path(name), "prefix_of": None} for name in
             ("lying_2_33.opus", "lying_2_40.opus")]
    asan = os.environ.get("ASAN_OPTIONS", "")
    outcomes = run_child(cases, tmp_path,
                         ASAN_OPTIONS=f"{asan}:allocator_may_return_null=1:max_allocation_size_mb=64")
    assert_all_documented(cases, outcomes)
    assert {c["id"]: (outcomes[c["id"]]["kind"], outcomes[c["id"]].get("floats")) for c in cases} == \
        {c["id"]: ("ok", streams.facts(c["id"])["read"]["samples"]) for c in cases}
