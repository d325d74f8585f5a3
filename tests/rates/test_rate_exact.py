"""Exact seeks through one OpusFile at every kind of rate: after a forward pass
(from its checkpoints where the rate has them), across the links of a chain,
and mixed with loose seeks."""

import numpy as np
import pytest

import tavro

RATES = [48000, 8000, 12000, 16000, 24000, 22050, 44100]


@pytest.fixture(scope="module")
def whole(streams):
    cache = {}

    def get(name, rate):
        if (name, rate) not in cache:
            cache[name, rate] = tavro.read(streams.path(name), sample_rate=rate)[0]
        return cache[name, rate]
    return get


@pytest.mark.parametrize("rate", RATES)
@pytest.mark.parametrize("name", ["celt_music_30s.opus", "chained_music.opus"])
def test_exact_seeks_after_a_forward_pass(streams, whole, name, rate):
    expected = whole(name, rate)
    rng = np.random.default_rng(rate)
    with tavro.OpusFile(streams.path(name), sample_rate=rate) as f:
        assert np.array_equal(f.read(), expected)
        positions = [int(x) for x in rng.integers(0, f.frames, 8)]
        # the end of the first link of the chain, and a crop across it
        positions += [6 * rate - rate // 2, 6 * rate, 6 * rate + 1]
        for frame in positions:
            f.seek(frame, exact=True)
            got = f.read(rate)
            assert np.array_equal(got, expected[:, frame:frame + rate]), frame


@pytest.mark.parametrize("rate", [48000, 16000, 22050])
def test_exact_and_loose_seeks_mixed(streams, whole, rate):
    expected = whole("chained_music.opus", rate)
    with tavro.OpusFile(streams.path("chained_music.opus"), sample_rate=rate) as f:
        for frame, exact in [(20 * rate, False), (20 * rate, True), (3 * rate, True), (30 * rate, False),
                             (29 * rate + 7, True), (4 * rate, False)]:
            f.seek(frame, exact=exact)
            got = f.read(rate // 2)
            ref = expected[:, frame:frame + rate // 2]
            if exact:
                assert np.array_equal(got, ref), frame
            else:
                assert got.shape == ref.shape and np.max(np.abs(got - ref)) < 1e-2, frame
        # reading on after an exact seek goes into the next link bit for bit
        f.seek(5 * rate, exact=True)
        assert np.array_equal(f.read(2 * rate), expected[:, 5 * rate:7 * rate])
