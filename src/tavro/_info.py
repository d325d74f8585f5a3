"""tavro.Info: what the headers and the end of a stream say."""

from __future__ import annotations

import dataclasses
from typing import Any, Dict, List, Mapping, Optional

__all__ = ["Info"]


@dataclasses.dataclass(frozen=True)
class Info:
    """Facts of an Opus stream (Ogg, WebM or Matroska), read without decoding any audio.

    The header fields come from the first link of a chained stream.

    Attributes
    ----------
    sample_rate : int
        The output rate: 48000, or the ``sample_rate`` asked for.
    num_channels : int
        Channels stored in the first link.
    frames : int or None
        Frames of the whole stream at ``sample_rate`` (exact: what a full
        decode gives), ``None`` when the source cannot seek and the length is unknown.
    duration : float or None
        ``frames / sample_rate`` seconds, ``None`` with ``frames``.
    input_sample_rate : int
        The rate of the audio before encoding, as the header states it.
    pre_skip : int
        Frames the decoder drops at the start (already dropped in the output).
    output_gain : float
        The header's output gain in dB.
    mapping_family : int
        The channel mapping family (0 mono/stereo, 1 Vorbis order up to 8, 255 none).
    num_streams : int
        Opus streams multiplexed in each packet.
    num_links : int or None
        Links of a chained stream (1 when not chained); ``None`` when unknown.
    bitrate : int or None
        Average bits per second over the whole stream; ``None`` when unknown.
    size : int or None
        Bytes of the whole stream; ``None`` when unknown.
    vendor : str
        The encoder's vendor text (invalid UTF-8 replaced).
    tags : dict of str to list of str
        The comment header: keys upper-cased, every value of a repeated key
        kept in order.
    track_gain, album_gain : float or None
        dB from the ``R128_TRACK_GAIN`` / ``R128_ALBUM_GAIN`` tags, ``None``
        when absent.
    container : str
        ``"ogg"``, ``"webm"`` or ``"matroska"``, as the content says. In WebM
        and Matroska ``tags`` holds the track's and the segment's tags (the
        segment's title as ``TITLE``), under the Vorbis comment key where the
        two name the same thing (``TITLE``, ``ARTIST``, ``DATE`` for
        ``DATE_RECORDED``...), any other as it is; ``vendor`` is empty, and
        ``pre_skip`` is the track's ``CodecDelay`` when it gives one.
    track_name, track_language : str or None
        Matroska: the track's ``Name`` and ``Language``; ``None`` when
        absent, and for Ogg and WebM.
    """

    sample_rate: int
    num_channels: int
    frames: Optional[int]
    duration: Optional[float]
    input_sample_rate: int
    pre_skip: int
    output_gain: float
    mapping_family: int
    num_streams: int
    num_links: Optional[int]
    bitrate: Optional[int]
    size: Optional[int]
    vendor: str
    tags: Dict[str, List[str]]
    track_gain: Optional[float]
    album_gain: Optional[float]
    container: str = "ogg"
    track_name: Optional[str] = None
    track_language: Optional[str] = None

    @classmethod
    def _from_core(cls, facts: Mapping[str, Any], sample_rate: int) -> "Info":
        tags: Dict[str, List[str]] = {}
        for comment in facts["comments"]:
            key, sep, value = comment.partition(b"=")
            if sep:
                tags.setdefault(key.decode("utf-8", "replace").upper(), []).append(value.decode("utf-8", "replace"))
        frames = facts["frames"]

        def db(q8: Optional[int]) -> Optional[float]:
            return None if q8 is None else q8 / 256.0

        output_gain = db(facts["output_gain_q8"])
        assert output_gain is not None
        return cls(
            sample_rate=sample_rate,
            num_channels=facts["channels"],
            frames=frames,
            duration=None if frames is None else frames / sample_rate,
            input_sample_rate=facts["input_sample_rate"],
            pre_skip=facts["pre_skip"],
            output_gain=output_gain,
            mapping_family=facts["mapping_family"],
            num_streams=facts["num_streams"],
            num_links=facts["num_links"],
            bitrate=facts["bitrate"],
            size=facts["size"],
            vendor=facts["vendor"].decode("utf-8", "replace"),
            tags=tags,
            track_gain=db(facts["track_gain_q8"]),
            album_gain=db(facts["album_gain_q8"]),
            container=facts["container"],
            track_name=facts["track_name"] or None,
            track_language=facts["track_language"] or None,
        )
