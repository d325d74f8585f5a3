"""lhotse through TavroBackend: recordings of files and bytes, crops, forced
rates, and DataLoader workers under every start method."""

import os
import subprocess
import sys

import numpy as np
import pytest

lhotse = pytest.importorskip("lhotse")
torch = pytest.importorskip("torch")

import tavro  # noqa: E402
from lhotse.audio.backend import audio_backend, get_current_audio_backend  # noqa: E402
from lhotse.audio.utils import AudioLoadingError  # noqa: E402
from lhotse.dataset import SimpleCutSampler  # noqa: E402
from lhotse.dataset.collation import collate_audio  # noqa: E402

from tavro.integrations.lhotse import TavroBackend, worker_init_fn  # noqa: E402

# What a loose crop may differ from the whole decode by (the README's crops).
LOOSE = 1e-2


@pytest.fixture
def tavro_backend():
    with audio_backend(TavroBackend()) as backend:
        yield backend


def _recording(ml_streams, kind, rate=None):
    if kind == "bytes":
        with open(ml_streams["music.webm"], "rb") as f:
            data = f.read()
        assert rate is None  # from_bytes asks the backend for the file's own rate
        return lhotse.Recording.from_bytes(data, "music"), data
    path = ml_streams[kind]
    return lhotse.Recording.from_file(path, force_opus_sampling_rate=rate), path


@pytest.mark.parametrize("kind, rate", [("music.opus", None), ("speech.webm", None), ("bytes", None),
                                        ("music.opus", 16000), ("speech.webm", 16000), ("music.webm", 22050)])
def test_recording_is_tavros_read(ml_streams, tavro_backend, kind, rate):
    recording, source = _recording(ml_streams, kind, rate)
    want, want_rate = tavro.read(source, sample_rate=rate)
    assert (recording.sampling_rate, recording.num_samples, recording.num_channels) == (want_rate, *want.shape[::-1])
    assert recording.duration == want.shape[1] / want_rate
    got = recording.load_audio()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kind, rate", [("music.opus", None), ("speech.webm", 16000), ("bytes", None)])
def test_crops_are_loose_crops(ml_streams, tavro_backend, kind, rate):
    recording, source = _recording(ml_streams, kind, rate)
    whole, r = tavro.read(source, sample_rate=rate)
    for offset, duration in [(0.0, 1.0), (1.25, 2.5), (3.0, 0.75)]:
        got = recording.load_audio(offset=offset, duration=duration)
        first, count = round(offset * r), round(duration * r)
        np.testing.assert_array_equal(got, tavro.read(source, start=offset, stop=offset + duration,
                                                      sample_rate=rate)[0])
        assert got.shape == (recording.num_channels, count)
        np.testing.assert_allclose(got, whole[:, first:first + count], atol=LOOSE, rtol=0)
        cut = recording.to_cut().truncate(offset=offset, duration=duration)
        np.testing.assert_array_equal(cut.load_audio(), got)


def test_info_decodes_nothing(ml_streams, tavro_backend, monkeypatch):
    path = ml_streams["music.webm"]
    want = tavro.info(path, sample_rate=16000)

    def no_decode(*args, **kwargs):
        raise AssertionError("info decoded audio")

    monkeypatch.setattr(tavro, "read", no_decode)
    facts = TavroBackend().info(path, force_opus_sampling_rate=16000)
    assert (facts.channels, facts.frames, facts.samplerate, facts.duration) == (
        want.num_channels, want.frames, 16000, want.frames / 16000)


def test_resample_is_never_silently_wrong(ml_streams, tavro_backend):
    """Recording.resample adds a resampling transform and asks the backend
    for the new rate: through the backend that resamples twice, which lhotse
    refuses; the forced rate is the way (TavroBackend's docstring)."""
    path = ml_streams["speech.webm"]
    with pytest.raises(AudioLoadingError):
        lhotse.Recording.from_file(path).resample(16000).load_audio()
    forced = lhotse.Recording.from_file(path, force_opus_sampling_rate=16000)
    np.testing.assert_array_equal(forced.load_audio(), tavro.read(path, sample_rate=16000)[0])


def test_registered_by_name_and_environment(ml_streams):
    assert "TavroBackend" in lhotse.available_audio_backends()
    code = ("import lhotse, tavro.integrations.lhotse\n"
            "print(type(lhotse.audio.backend.get_current_audio_backend()).__name__)")
    env = dict(os.environ, LHOTSE_AUDIO_BACKEND="TavroBackend")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "TavroBackend\n"), done.stderr


class Batches(torch.utils.data.Dataset):
    """A batch of cuts as lhotse's datasets make it, and which backend and
    process loaded it."""

    def __getitem__(self, cuts):
        audio, lens = collate_audio(cuts)
        return {"ids": [c.id for c in cuts], "audio": audio, "lens": lens,
                "backend": type(get_current_audio_backend()).__name__, "pid": os.getpid()}


@pytest.fixture(scope="module")
def cuts(ml_streams):
    recordings = [lhotse.Recording.from_file(ml_streams[name], force_opus_sampling_rate=16000)
                  for name in ("speech.webm", "music.opus", "music.webm", "speech.opus")]
    cuts = []
    for recording in recordings:
        for offset in (0.0, 0.5, 1.75):
            cut = recording.to_cut().truncate(offset=offset, duration=1.5)
            cuts.append(cut.with_id(f"{recording.id}-{recording.sources[0].source[-4:]}-{offset}"))
    return lhotse.CutSet.from_cuts(cuts)


def _batches(cuts, **loader):
    sampler = SimpleCutSampler(cuts, max_cuts=4, shuffle=False)
    return list(torch.utils.data.DataLoader(Batches(), sampler=sampler, batch_size=None, **loader))


@pytest.mark.parametrize("context", ["fork", "spawn", "forkserver"])
def test_dataloader_workers(cuts, tavro_backend, context):
    here = _batches(cuts)
    assert {b["backend"] for b in here} == {"TavroBackend"}
    there = _batches(cuts, num_workers=2, multiprocessing_context=context, worker_init_fn=worker_init_fn)
    assert [b["ids"] for b in there] == [b["ids"] for b in here] and len(here) == 3
    for a, b in zip(here, there):
        torch.testing.assert_close(b["audio"], a["audio"], rtol=0, atol=0)
        assert torch.equal(b["lens"], a["lens"])
    assert {b["backend"] for b in there} == {"TavroBackend"}
    assert len({b["pid"] for b in there}) == 2 and os.getpid() not in {b["pid"] for b in there}


def test_spawned_workers_need_worker_init_fn(cuts, tavro_backend):
    """What docs/ml.md says: the backend is a process global, which a spawned
    worker does not inherit."""
    there = _batches(cuts, num_workers=1, multiprocessing_context="spawn")
    assert "TavroBackend" not in {b["backend"] for b in there}
