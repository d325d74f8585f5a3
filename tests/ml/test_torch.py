"""PyTorch: tensors share the decoded memory, crops read only their part, and
AudioDataset gives the same items through DataLoader workers."""

import io
import subprocess

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import tavro  # noqa: E402
from tavro.integrations.torch import AudioDataset, load  # noqa: E402


def test_load_shares_memory(ml_streams):
    path = ml_streams["music.webm"]
    wave, rate = load(path, start=1.0, stop=3.0, sample_rate=16000)
    want, _ = tavro.read(path, start=1.0, stop=3.0, sample_rate=16000)
    assert (rate, wave.dtype, tuple(wave.shape)) == (16000, torch.float32, want.shape)
    np.testing.assert_array_equal(wave.numpy(), want)
    # the tensor is the decoded array itself: a write through it shows in its NumPy view
    array = wave.numpy()
    wave[0, 0] = 42.0
    assert array[0, 0] == 42.0 and wave.is_contiguous()
    samples, _ = load(path, dtype="int16", channels_first=False)
    assert samples.dtype == torch.int16 and samples.shape[1] == 2


class CountingFile(io.RawIOBase):
    """A seekable file object that counts the bytes read from it."""

    def __init__(self, data):
        self._f = io.BytesIO(data)
        self.read_bytes = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._f.seek(offset, whence)

    def tell(self):
        return self._f.tell()

    def readinto(self, b):
        n = self._f.readinto(b)
        self.read_bytes += n
        return n


def test_crop_reads_only_its_part(tmp_path):
    """5 s at 60 s of two minutes of Ogg Opus: the crop reads the headers, the
    header of every page (the walk at open that finds the links), the last
    page (the length), the pages its seek bisects and its own, not the file.
    (A WebM open walks every cluster's header, and through small clusters that
    reads most bytes, though it decodes only the crop.)"""
    wav, path = tmp_path / "long.wav", tmp_path / "long.opus"
    subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", str(wav), "synth", "120",
                    "pinknoise", "vol", "0.3"], check=True, timeout=120)
    subprocess.run(["opusenc", "--quiet", "--bitrate", "96", str(wav), str(path)], check=True, timeout=120)
    data = path.read_bytes()
    source = CountingFile(data)
    wave, _ = load(source, start=60.0, stop=65.0)
    np.testing.assert_array_equal(wave.numpy(), tavro.read(data, start=60.0, stop=65.0)[0])
    assert source.read_bytes < len(data) / 3, (source.read_bytes, len(data))


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_dataset_with_workers(ml_streams, context):
    items = [(ml_streams["music.opus"], 0.5, 2.0), ml_streams["speech.webm"], (ml_streams["music.webm"], 18.0, None),
             (ml_streams["speech.opus"], 1.0, 1.5)]
    dataset = AudioDataset(items, sample_rate=16000, num_channels=1)
    here = [dataset[i] for i in range(len(dataset))]
    for (wave, rate), item in zip(here, items):
        source, start, stop = item if isinstance(item, tuple) else (item, 0.0, None)
        np.testing.assert_array_equal(wave.numpy(), tavro.read(source, start=start, stop=stop, sample_rate=16000,
                                                               num_channels=1)[0])
        assert rate == 16000
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2, multiprocessing_context=context)
    there = list(loader)
    assert len(there) == len(here)
    for (a, ra), (b, rb) in zip(here, there):
        assert torch.equal(a, b) and ra == rb
