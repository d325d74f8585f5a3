"""Hugging Face ``datasets``: decode an ``Audio(decode=False)`` column with tavro.

Neither torchcodec nor FFmpeg is needed, and this module imports neither
``datasets`` nor torch::

    from datasets import Audio, load_dataset
    from tavro.integrations.datasets import decode

    ds = load_dataset("...", split="train").cast_column("audio", Audio(decode=False))
    ds = ds.map(decode, batched=True, num_proc=4, remove_columns=["audio"], try_original_type=False,
                fn_kwargs={"sample_rate": 16000, "num_channels": 1})
    # or, decoding when an example is read:
    ds.set_transform(lambda batch: decode(batch, sample_rate=16000, num_channels=1))

In ``map`` the decoded column must leave the ``Audio`` type behind:
``remove_columns=[column]`` and, on datasets 5, ``try_original_type=False``.
Without the latter, ``map`` first tries to store the new column as the old
one's ``Audio`` type, which encodes the arrays back to WAV bytes: an
``ImportError`` without torchcodec, the decode undone with it.
:class:`AudioDecoder` is shaped like the decoder object ``datasets`` hands out
when it decodes itself.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, Mapping, Optional

import numpy as np
import numpy.typing as npt

import tavro

from .._info import OPUS_RATE
from .._options import _frame as frame_of

__all__ = ["decode", "AudioDecoder", "AudioSamples", "AudioStreamMetadata"]


def _source(entry: Any) -> Any:
    """What tavro reads for one entry of an ``Audio(decode=False)`` column: its
    bytes when it has them, else its path (or URL)."""
    if isinstance(entry, Mapping):
        data = entry.get("bytes")
        if data is not None:
            return data
        path = entry.get("path")
        if path is None:
            raise ValueError("an audio entry needs 'bytes' or 'path'; both are None")
        return path
    return entry


def _decode_one(entry: Any, options: Dict[str, Any]) -> Dict[str, Any]:
    data, rate = tavro.read(_source(entry), dtype="float32", channels_first=True, **options)
    return {"path": _path(entry), "array": data[0] if data.shape[0] == 1 else data, "sampling_rate": rate}


def decode(batch: Dict[str, Any], column: str = "audio", *, sample_rate: Optional[int] = None,
           num_channels: Optional[int] = None, **options: Any) -> Dict[str, Any]:
    """Decodes the ``column`` of a batch (or of one example) from ``{"bytes",
    "path"}`` into ``{"path", "array", "sampling_rate"}``.

    Parameters
    ----------
    batch : dict
        A batch as ``map(batched=True)`` and ``set_transform`` give it (each
        column a list), or a single example (``column`` a dict).
    column : str
        The ``Audio(decode=False)`` column. Its entries are ``{"bytes",
        "path"}`` dicts (the bytes are read when present, else the path or
        URL); a bare path, URL or bytes is taken too.
    sample_rate, num_channels
        As for :func:`tavro.read`: ``None`` is 48000 and the channels as stored.
        A column whose files differ in channel count needs ``num_channels``
        in ``map``: one Arrow column holds 1-D or 2-D arrays, not both.
    **options
        Other keywords of :func:`tavro.read` (``gain``, ``track``, ``stream``,
        ``headers``...).

    Returns
    -------
    dict
        The batch's columns with ``column`` replaced (a new dict; ``batch``
        is left as it was): each entry's ``array`` is float32, 1-D for one
        channel, ``(channels, frames)`` otherwise.
    """
    options.update(sample_rate=sample_rate, num_channels=num_channels)
    entries = batch[column]
    if isinstance(entries, Mapping) or not isinstance(entries, (list, tuple)):
        decoded: Any = _decode_one(entries, options)
    else:
        decoded = [_decode_one(entry, options) for entry in entries]
    # A new dict: map() removes remove_columns from the batch it passed in,
    # which would take the decoded column with it.
    return {**batch, column: decoded}


@dataclasses.dataclass
class AudioStreamMetadata:
    """The stream's facts, as ``metadata`` of the decoder ``datasets`` uses:
    ``sample_rate`` is the stream's own (48000 for Opus), whatever rate the
    samples are decoded at."""

    sample_rate: int
    num_channels: int
    duration_seconds_from_header: Optional[float]
    codec: str = "opus"
    path: Optional[str] = None


@dataclasses.dataclass
class AudioSamples:
    """Decoded samples: ``data`` is ``(channels, frames)`` float32, a torch
    tensor sharing the decoded array's memory when torch is installed, else
    that NumPy array; ``pts_seconds`` is the time of its first frame."""

    data: Any
    sample_rate: int
    pts_seconds: float
    duration_seconds: float


class AudioDecoder:
    """An Opus source decoded on demand, shaped like the audio decoder that
    ``datasets`` returns (``get_all_samples``, ``get_samples_played_in_range``,
    ``metadata``, and ``decoder["array"]``/``decoder["sampling_rate"]``).

    Parameters
    ----------
    source
        What :func:`tavro.read` takes (a path, URL, bytes or binary file
        object), or a ``{"bytes", "path"}`` entry of an ``Audio`` column.
    sample_rate, num_channels
        The samples' rate and channels, as for :func:`tavro.read`.

    The source is opened once (a :class:`tavro.OpusFile`); a range seeks to
    its first frame (``exact=False``, as ``tavro.read`` crops) and decodes only
    the range.
    """

    def __init__(self, source: Any, *, sample_rate: Optional[int] = None, num_channels: Optional[int] = None):
        self._file = tavro.OpusFile(_source(source), sample_rate=sample_rate, num_channels=num_channels)
        stream = self._file.info
        self.metadata = AudioStreamMetadata(sample_rate=OPUS_RATE, num_channels=stream.num_channels,
                                            duration_seconds_from_header=stream.duration, path=_path(source))

    def get_all_samples(self) -> AudioSamples:
        """The whole stream."""
        return self.get_samples_played_in_range(0.0, None)

    def get_samples_played_in_range(self, start_seconds: float = 0.0,
                                    stop_seconds: Optional[float] = None) -> AudioSamples:
        """The frames of ``[start_seconds, stop_seconds)`` (``None``: to the end;
        a range past the end gives what there is, down to none): frame
        ``floor(t * sample_rate + 0.5)`` for a time ``t``, as tavro crops."""
        rate = self._file.sample_rate
        first = frame_of(start_seconds, "start_seconds", rate)
        end = None if stop_seconds is None else frame_of(stop_seconds, "stop_seconds", rate)
        if end is not None and end < first:
            raise ValueError(f"stop_seconds ({stop_seconds}) is before start_seconds ({start_seconds})")
        if self._file.frames is not None:
            first = min(first, self._file.frames)
        self._file.seek(first)
        data = self._file.read(-1 if end is None else max(end - first, 0))
        return AudioSamples(data=_tensor(data), sample_rate=rate, pts_seconds=first / rate,
                            duration_seconds=data.shape[1] / rate)

    def __getitem__(self, key: str) -> Any:
        """``"array"``: the whole stream, 1-D (the channels' mean, as
        ``datasets``' own decoder gives it); ``"sampling_rate"``: its rate."""
        if key == "array":
            self._file.seek(0)
            data = self._file.read()
            return data.mean(axis=0) if data.shape[0] > 1 else data[0]
        if key == "sampling_rate":
            return self._file.sample_rate
        raise KeyError(key)

    def close(self) -> None:
        self._file.close()


def _path(entry: Any) -> Optional[str]:
    if isinstance(entry, Mapping):
        path = entry.get("path")
        return None if path is None else str(path)
    return os.fspath(entry) if isinstance(entry, (str, os.PathLike)) else None


def _tensor(data: npt.NDArray[np.float32]) -> Any:
    try:
        import torch  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        return data
    return torch.from_numpy(data)
