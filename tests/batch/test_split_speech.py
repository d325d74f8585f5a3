"""Split reads of speech (SILK and hybrid, DTX, mode switches): bit for bit
what one thread gives, each seam's proof where the stream makes it certain,
and no masked seam standing over a packet that reads what the mask leaves
out."""

import os

import pytest

import tavro
from tavro import _split
from tavro_testsupport.arrays import assert_identical

import oggpage

STREAMS = ["speech_silk_16k.opus", "speech_hybrid_48k_stereo.opus", "speech_dtx.opus", "speech_opusenc.opus",
           "speech_forced_switches.opus", "spliced_silk_celt.opus", "speech_5_1.opus"]


@pytest.fixture
def detail(monkeypatch):
    seen = []
    monkeypatch.setattr(_split, "observe_detail", seen.append)
    return seen


def speech(long_streams, name):
    path = long_streams.path(name)
    if not os.path.exists(path):
        pytest.skip("ffmpeg is needed to make the speech streams")
    return path


def triggers(path):
    """The seconds where a packet starts that may read concealment state:
    one of at most 2 bytes (DTX, or a frame of one byte), or one whose
    CELT-only-ness differs from the packet before; none from the stream's
    end on, where nothing is decoded."""
    packets = oggpage.parse_packets(oggpage.parse_pages(open(path, "rb").read()))[2:]
    end = tavro.info(path).duration
    out, prev, t = [], None, 0.0
    for data, _ in packets:
        celt = data[0] >= 0x80
        if (len(data) <= 2 or (prev is not None and celt != prev)) and t < end:
            out.append(t)
        prev = celt
        t += 0.02  # every stream here is of 20 ms packets
    return out


def assert_masked_seams_meet_no_trigger(seams, path, rate):
    """A masked seam's chunk stands from its proof to the window after it:
    no trigger may start there."""
    starts = [s[0] / rate for s in seams] + [float("inf")]
    times = triggers(path)
    for k, (frame, how, repaired, proven, proof) in enumerate(seams):
        if proof == "masked" and how != "redecoded":
            lo = frame / rate + max(repaired / rate, 1.0)
            hi = starts[k + 1] + 1.0
            assert not [t for t in times if lo <= t < hi], (k, how, lo, hi)


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("rate, dtype", [(48000, "float32"), (48000, "int16"), (16000, "float32"), (16000, "int16")])
def test_speech_splits_equal_one_thread(long_streams, detail, name, rate, dtype):
    path = speech(long_streams, name)
    want, _ = tavro.read(path, sample_rate=rate, dtype=dtype)
    for threads in (2, 4, 8, 16):
        got, _ = tavro.read(path, sample_rate=rate, dtype=dtype, threads=threads)
        assert_identical(got, want)
        assert_masked_seams_meet_no_trigger(detail[-1], path, rate)


@pytest.mark.parametrize("name", ["speech_opusenc.opus", "speech_hybrid_48k_stereo.opus"])
@pytest.mark.parametrize("rate", [48000, 16000])
def test_dormant_state_leaves_only_masked_proofs(long_streams, detail, monkeypatch, name, rate):
    # Both start with a few hybrid packets: the true chain keeps a CELT half
    # (opusenc: then SILK only) or a SILK decoder (ffmpeg: then CELT only)
    # that a decoder started later never had, so no state is ever
    # byte-equal. With it masked every seam stands at its window.
    if tavro._split.proof_problem() is not None:
        pytest.skip(tavro._split.proof_problem())
    path = speech(long_streams, name)
    want, _ = tavro.read(path, sample_rate=rate)
    got, _ = tavro.read(path, sample_rate=rate, threads=4)
    assert_identical(got, want)
    assert [(how, proof) for _, how, _, _, proof in detail[-1]] == [("checked", "masked")] * 3
    monkeypatch.setattr(_split, "MASKED_PROOF", False)
    got, _ = tavro.read(path, sample_rate=rate, threads=4)
    assert_identical(got, want)
    assert [(how, proof) for _, how, _, _, proof in detail[-1]] == [("redecoded", None)] * 3


def test_a_chunk_with_dtx_after_its_window_is_not_masked(long_streams, detail):
    # Pauses every 10 s: each of 6 chunks holds DTX packets, so none stands
    # masked at its window.
    if tavro._split.proof_problem() is not None:
        pytest.skip(tavro._split.proof_problem())
    path = speech(long_streams, "speech_dtx.opus")
    want, _ = tavro.read(path)
    got, _ = tavro.read(path, threads=6)
    assert_identical(got, want)
    assert len(detail[-1]) == 5
    assert ("checked", "masked") not in [(how, proof) for _, how, _, _, proof in detail[-1]]
    assert_masked_seams_meet_no_trigger(detail[-1], path, 48000)


@pytest.mark.parametrize("rate", [16000, 24000])
def test_multistream_seams_stand_at_their_window(long_streams, detail, rate):
    # One state a stream, each masked at its place; before the decoders were
    # made in cleared memory, two of them were never byte-equal.
    if tavro._split.proof_problem() is not None:
        pytest.skip(tavro._split.proof_problem())
    path = speech(long_streams, "speech_5_1.opus")
    want, _ = tavro.read(path, sample_rate=rate)
    got, _ = tavro.read(path, sample_rate=rate, threads=4)
    assert_identical(got, want)
    assert [how for _, how, _, _, _ in detail[-1]] == ["checked"] * 3
