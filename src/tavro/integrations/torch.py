"""PyTorch: Opus straight into tensors.

``tavro.read`` returns a C-contiguous NumPy array that ``torch.from_numpy``
wraps without a copy, so the recipe is two lines::

    data, rate = tavro.read(path, start=12.0, stop=17.0, sample_rate=16000, num_channels=1)
    wave = torch.from_numpy(data)       # (1, 80000) float32, the same memory

A crop seeks: only the pages around it are read and decoded. :func:`load`
is that recipe, and :class:`AudioDataset` a map-style dataset of sources and
crops for a ``DataLoader`` (with any ``num_workers`` and start method: it
holds no open file, each item opens its source in the worker)::

    ds = AudioDataset([("a.opus", 0.0, 5.0), "b.webm"], sample_rate=16000, num_channels=1)
    loader = torch.utils.data.DataLoader(ds, batch_size=None, num_workers=4)
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

import torch  # type: ignore[import-not-found, unused-ignore]
import torch.utils.data  # type: ignore[import-not-found, unused-ignore]

import tavro

__all__ = ["load", "AudioDataset"]


def load(source: Any, **options: Any) -> Tuple[torch.Tensor, int]:
    """``tavro.read(source, **options)`` as a tensor sharing the array's memory
    (float32 or int16, ``(channels, frames)`` unless ``channels_first=False``)."""
    data, rate = tavro.read(source, **options)
    return torch.from_numpy(data), rate


class AudioDataset(torch.utils.data.Dataset):  # type: ignore[misc, type-arg, unused-ignore]
    """A map-style dataset whose item ``i`` is ``load(...)`` of ``items[i]``.

    Parameters
    ----------
    items : sequence
        Each a source (what :func:`tavro.read` takes: a path, URL or bytes)
        or a tuple ``(source, start, stop)`` in seconds (``stop`` may be
        ``None``: to the end).
    **options
        Keywords of :func:`tavro.read` for every item (``sample_rate``,
        ``num_channels``, ``dtype``, ``exact``...).

    An item is ``(tensor, sample_rate)``.
    """

    def __init__(self, items: Sequence[Any], **options: Any) -> None:
        self.items = list(items)
        self.options = options

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index: int) -> Tuple[torch.Tensor, int]:
        item = self.items[index]
        if isinstance(item, tuple):
            source, start, stop = item
            return load(source, start=start, stop=stop, **self.options)
        return load(item, **self.options)
