"""A lhotse audio backend that decodes Opus with tavro.

Importing this module registers :class:`TavroBackend` with lhotse, so that
``lhotse.set_current_audio_backend("TavroBackend")`` and the
``LHOTSE_AUDIO_BACKEND=TavroBackend`` environment variable find it::

    import lhotse
    import tavro.integrations.lhotse

    lhotse.set_current_audio_backend("TavroBackend")
    rec = lhotse.Recording.from_file("note.webm", force_opus_sampling_rate=16000)
    audio = rec.load_audio()            # tavro's 16 kHz decode, (channels, frames) float32

The current backend is a process global: a ``DataLoader`` worker started by
fork inherits it, one started by spawn or forkserver does not. Pass
``worker_init_fn=tavro.integrations.lhotse.worker_init_fn`` to the
``DataLoader`` (or call it from your own ``worker_init_fn``).
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt
from lhotse.audio.backend import (  # type: ignore[import-not-found, import-untyped, unused-ignore]
    AudioBackend, LibsndfileCompatibleAudioInfo, set_current_audio_backend)

import tavro

__all__ = ["TavroBackend", "worker_init_fn"]


class TavroBackend(AudioBackend):  # type: ignore[misc, unused-ignore]
    """Reads Opus in every container tavro reads (told by the content, never by
    the file name) from paths, bytes and file objects.

    ``offset``/``duration`` are tavro's crops with ``exact=False``: they seek,
    and start within the loose tolerance of the whole decode (see the README's
    crops). ``force_opus_sampling_rate=R`` is tavro's decode at ``R`` (libopus'
    own rates decode natively, others are resampled by libsoxr); ``info``
    reports the frames at ``R`` without decoding.

    ``Recording.load_audio`` asks every backend for audio at the recording's
    ``sampling_rate``, and ``Recording.resample(R)`` (``CutSet.resample``)
    sets that rate to ``R`` *and* adds a resampling transform from the file's
    rate: through this backend that would resample twice, which lhotse then
    refuses as a sample-count mismatch. Make Opus recordings at the rate you
    want instead, ``Recording.from_file(path, force_opus_sampling_rate=R)``
    (``RecordingSet.from_dir(..., force_opus_sampling_rate=R)``): one decode at
    ``R``, no second pass.
    """

    def read_audio(self, path_or_fd: Any, offset: float = 0.0, duration: Optional[float] = None,
                   force_opus_sampling_rate: Optional[int] = None) -> Tuple[npt.NDArray[np.float32], int]:
        stop = None if duration is None else offset + duration
        data, rate = tavro.read(path_or_fd, start=offset, stop=stop, sample_rate=force_opus_sampling_rate)
        return data, rate

    def is_applicable(self, path_or_fd: Any) -> bool:
        return True

    def supports_info(self) -> bool:
        return True

    def info(self, path_or_fd: Any, force_opus_sampling_rate: Optional[int] = None) -> LibsndfileCompatibleAudioInfo:
        facts = tavro.info(path_or_fd, sample_rate=force_opus_sampling_rate)
        return LibsndfileCompatibleAudioInfo(channels=facts.num_channels, frames=facts.frames,
                                             samplerate=facts.sample_rate, duration=facts.duration)


def worker_init_fn(worker_id: int) -> None:
    """Makes :class:`TavroBackend` lhotse's current backend in a ``DataLoader``
    worker (a spawn or forkserver worker starts with lhotse's default)."""
    set_current_audio_backend(TavroBackend())
