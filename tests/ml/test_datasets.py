"""Hugging Face datasets: decode in map (worker processes) and in a transform,
and AudioDecoder, all without torchcodec."""

import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("datasets")

import tavro  # noqa: E402
from tavro.integrations.datasets import AudioDecoder, decode  # noqa: E402


def test_map_and_transform_equal_tavros_read(ml_streams, tmp_path):
    """In a fresh interpreter, so that sys.modules shows what datasets and
    decode imported there and in map's worker processes."""
    script = tmp_path / "check.py"
    script.write_text(textwrap.dedent("""
        import sys

        import numpy as np
        from datasets import Audio, Dataset

        import tavro
        from tavro.integrations.datasets import decode

        paths = sys.argv[1:]
        with open(paths[0], "rb") as f:
            data = f.read()
        rows = [{"bytes": data, "path": "in-the-shard.opus"}] + [{"bytes": None, "path": p} for p in paths]
        ds = Dataset.from_dict({"audio": rows, "n": list(range(len(rows)))}).cast_column("audio", Audio(decode=False))
        sources = [data] + paths

        def decode_and_look(batch, **kwargs):
            batch = decode(batch, **kwargs)
            batch["torchcodec"] = ["torchcodec" in sys.modules] * len(batch["n"])
            return batch

        for kwargs in ({"sample_rate": 16000, "num_channels": 1}, {"num_channels": 2}):
            mapped = ds.map(decode_and_look, batched=True, batch_size=2, num_proc=2, remove_columns=["audio"],
                            try_original_type=False, fn_kwargs=kwargs).with_format("numpy")
            assert "array" in mapped.features["audio"]
            shown = ds.with_transform(lambda batch: decode(batch, **kwargs))
            assert not any(mapped["torchcodec"])
            for i, source in enumerate(sources):
                want, rate = tavro.read(source, **kwargs)
                want = want[0] if want.shape[0] == 1 else want
                for got in (mapped[i]["audio"], shown[i]["audio"]):
                    assert got["sampling_rate"] == rate and got["path"] == rows[i]["path"]
                    assert got["array"].dtype == np.float32 and got["array"].shape == want.shape
                    np.testing.assert_array_equal(got["array"], want)
        assert "torchcodec" not in sys.modules and "torch" not in sys.modules
        print("ok")
        """))
    done = subprocess.run([sys.executable, str(script), ml_streams["speech.opus"], ml_streams["music.webm"],
                           ml_streams["music.opus"]], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, HF_DATASETS_CACHE=str(tmp_path / "cache")))
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr[-3000:]


def test_decode_one_example(ml_streams):
    path = ml_streams["music.webm"]
    want, rate = tavro.read(path, sample_rate=24000)
    for entry in ({"bytes": None, "path": path}, path):
        example = decode({"audio": entry, "id": 7}, sample_rate=24000)
        assert example["id"] == 7 and set(example["audio"]) == {"path", "array", "sampling_rate"}
        assert (example["audio"]["path"], example["audio"]["sampling_rate"]) == (path, rate)
        np.testing.assert_array_equal(example["audio"]["array"], want)
    with open(path, "rb") as f:
        batch = decode({"speech": [f.read()]}, "speech", num_channels=1, gain="none")
    assert batch["speech"][0]["path"] is None
    np.testing.assert_array_equal(batch["speech"][0]["array"], tavro.read(path, num_channels=1, gain="none")[0][0])
    with pytest.raises(ValueError) as caught:
        decode({"audio": {"bytes": None, "path": None}})
    assert str(caught.value) == "an audio entry needs 'bytes' or 'path'; both are None"


@pytest.mark.parametrize("rate, channels", [(None, None), (16000, 1), (22050, 2)])
def test_audio_decoder(ml_streams, rate, channels):
    torch = pytest.importorskip("torch")
    path = ml_streams["music.opus"]
    whole, out_rate = tavro.read(path, sample_rate=rate, num_channels=channels)
    with open(path, "rb") as f:
        entry = {"bytes": f.read(), "path": "music.opus"}
    for source in (path, entry):
        dec = AudioDecoder(source, sample_rate=rate, num_channels=channels)
        meta = dec.metadata
        assert (meta.sample_rate, meta.num_channels, meta.codec) == (48000, 2, "opus")
        assert meta.duration_seconds_from_header == tavro.info(path).duration
        assert meta.path == (path if source is path else "music.opus")
        every = dec.get_all_samples()
        assert isinstance(every.data, torch.Tensor) and every.data.dtype == torch.float32
        np.testing.assert_array_equal(every.data.numpy(), whole)
        assert (every.sample_rate, every.pts_seconds, every.duration_seconds) == (
            out_rate, 0.0, whole.shape[1] / out_rate)
        for start, stop in [(1.0, 2.5), (0.25, 0.25), (19.5, 30.0), (40.0, None)]:
            part = dec.get_samples_played_in_range(start, stop)
            want, _ = tavro.read(path, start=start, stop=stop, sample_rate=rate, num_channels=channels)
            np.testing.assert_array_equal(part.data.numpy(), want)
            first = min(math.floor(start * out_rate + 0.5), whole.shape[1])
            assert (part.pts_seconds, part.duration_seconds) == (first / out_rate, want.shape[1] / out_rate)
        assert dec["sampling_rate"] == out_rate
        np.testing.assert_array_equal(dec["array"], whole.mean(axis=0) if whole.shape[0] > 1 else whole[0])
        dec.close()


def test_audio_decoder_without_torch(ml_streams, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    path = ml_streams["speech.webm"]
    part = AudioDecoder(path).get_samples_played_in_range(0.5, 1.0)
    assert isinstance(part.data, np.ndarray)
    np.testing.assert_array_equal(part.data, tavro.read(path, start=0.5, stop=1.0)[0])
    with pytest.raises(ValueError) as caught:
        AudioDecoder(path).get_samples_played_in_range(1.0, 0.5)
    assert str(caught.value) == "stop_seconds (0.5) is before start_seconds (1.0)"
