"""tavro.Info: what the headers and the end of a stream say."""

from __future__ import annotations

import dataclasses
from typing import Any, Dict, List, Mapping, Optional

__all__ = ["Info", "Link", "LogicalStream", "Picture"]

OPUS_RATE = 48000  # granule positions count 48 kHz samples


@dataclasses.dataclass(frozen=True)
class Picture:
    """A picture of the comment header (``METADATA_BLOCK_PICTURE``), as read
    (``Info.pictures``) and as written (``tavro.write(..., pictures=[...])``:
    ``tavro.Picture(data=png)`` is a front cover, its MIME type, width and
    height read from the PNG or JPEG where left empty or 0).

    Attributes
    ----------
    type : int
        The picture type of FLAC and ID3v2: 3 is the front cover, 0 other.
    mime : str
        The MIME type as stored (``"image/png"``; ``"-->"`` when ``data`` is a URL).
    description : str
    width, height : int
        Pixels, as the tag states them (0 when not stated).
    data : bytes
        The image file's bytes.
    """

    type: int = 3
    mime: str = ""
    description: str = ""
    width: int = 0
    height: int = 0
    data: bytes = b""


@dataclasses.dataclass(frozen=True)
class LogicalStream:
    """A logical stream of the first link of an Ogg file: its serial number
    and its codec (``"opus"``, ``"vorbis"``, ``"flac"``, ``"skeleton"``,
    ``"speex"``, ``"theora"``, ``"vp8"``, ``"kate"`` or ``"unknown"``)."""

    serial: int
    codec: str


@dataclasses.dataclass(frozen=True)
class Link:
    """One link of a (chained) stream: its headers and its place in the output.

    Attributes
    ----------
    start : float
        Seconds from the first frame of the output to the link's first frame.
    frames : int or None
        Frames at ``Info.sample_rate``; ``None`` when unknown.
    num_channels, input_sample_rate, pre_skip, output_gain, mapping_family, num_streams, channel_layout,
    vendor, tags, pictures, track_gain, album_gain
        As in :class:`Info`, for this link.
    """

    start: float
    frames: Optional[int]
    num_channels: int
    input_sample_rate: int
    pre_skip: int
    output_gain: float
    mapping_family: int
    num_streams: int
    channel_layout: Optional[str]
    vendor: str
    tags: Dict[str, List[str]]
    pictures: List[Picture]
    track_gain: Optional[float]
    album_gain: Optional[float]


def _db(q8: Optional[int]) -> Optional[float]:
    return None if q8 is None else q8 / 256.0


def _headers(facts: Mapping[str, Any]) -> Dict[str, Any]:
    """The fields Info and Link share, from the core's facts of a link."""
    tags: Dict[str, List[str]] = {}
    for comment in facts["comments"]:
        key, sep, value = comment.partition("=")
        if sep:
            tags.setdefault(key.upper(), []).append(value)
    pictures = [Picture(type=t, mime=mime, description=desc, width=w, height=h, data=data)
                for t, mime, desc, w, h, data in facts["pictures"]]
    return dict(num_channels=facts["channels"], input_sample_rate=facts["input_sample_rate"],
                pre_skip=facts["pre_skip"], output_gain=facts["output_gain_q8"] / 256.0,
                mapping_family=facts["mapping_family"], num_streams=facts["num_streams"],
                channel_layout=facts["channel_layout"], vendor=facts["vendor"], tags=tags,
                pictures=pictures, track_gain=_db(facts["track_gain_q8"]), album_gain=_db(facts["album_gain_q8"]))


@dataclasses.dataclass(frozen=True)
class Info:
    """Facts of an Opus stream (Ogg, WebM or Matroska), read without decoding any audio.

    The header fields (``num_channels`` to ``mapping_family``,
    ``num_streams``, ``channel_layout``, ``vendor``, ``tags``, ``pictures``
    and the gains) are those of the first link of a chained stream; ``links``
    has every link's.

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
        Opus streams coupled in each packet (the channel mapping's streams,
        not the Ogg file's logical streams: see ``streams``).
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
        kept in order; pictures are in ``pictures`` instead.
    track_gain, album_gain : float or None
        dB from the ``R128_TRACK_GAIN`` / ``R128_ALBUM_GAIN`` tags, ``None``
        when absent.
    channel_layout : str or None
        The speakers of mapping families 0 and 1: ``"mono"``, ``"stereo"``,
        ``"3.0"``, ``"quad"``, ``"5.0"``, ``"5.1"``, ``"6.1"``, ``"7.1"``, the
        channels in the Vorbis order in which they are decoded (5.1: L C R
        BL BR LFE); ``None`` for other families.
    pictures : list of Picture
        The ``METADATA_BLOCK_PICTURE`` tags, decoded.
    links : list of Link
        Every link of the stream in order (the first alone when the source
        cannot seek).
    streams : list of LogicalStream
        The logical streams of the first link, Opus or not, in the order of
        their first pages; the one decoded is the ``stream``-th Opus stream.
    start_time : float or None
        Seconds of the first sample's granule position (non-zero for a
        capture that starts mid-stream), as PyAV and ffprobe report it;
        ``None`` when it cannot be read without decoding, and for WebM and
        Matroska, which have no granule positions. Frames and
        positions in tavro count from the first sample all the same.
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
    channel_layout: Optional[str] = None
    pictures: List[Picture] = dataclasses.field(default_factory=list)
    links: List[Link] = dataclasses.field(default_factory=list)
    streams: List[LogicalStream] = dataclasses.field(default_factory=list)
    start_time: Optional[float] = None
    container: str = "ogg"
    track_name: Optional[str] = None
    track_language: Optional[str] = None

    @classmethod
    def _from_core(cls, facts: Mapping[str, Any], sample_rate: int) -> "Info":
        frames = facts["frames"]
        links = [Link(start=link["first_frame"] / sample_rate, frames=link["frames"], **_headers(link))
                 for link in facts["links"]]
        start = facts["start_granule"]
        return cls(
            sample_rate=sample_rate,
            frames=frames,
            duration=None if frames is None else frames / sample_rate,
            num_links=facts["num_links"],
            bitrate=facts["bitrate"],
            size=facts["size"],
            links=links,
            streams=[LogicalStream(serial, codec) for serial, codec in facts["streams"]],
            start_time=None if start is None else start / OPUS_RATE,
            container=facts["container"],
            track_name=facts["track_name"] or None,
            track_language=facts["track_language"] or None,
            **_headers(facts),
        )
