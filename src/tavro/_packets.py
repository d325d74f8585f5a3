"""Opus packets without a file: tavro.Decoder and tavro.Encoder; and a
stream that arrives in pieces: tavro.StreamDecoder.

A thin layer over the core's packet decoder and encoder (tavro._core): the
arguments are typed here, every range is checked by the core. Each object
is for one thread at a time (another thread's call raises RuntimeError);
any number of objects work at once, each call releasing the interpreter
lock while libopus works."""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np

from . import _core
from ._info import Info
from ._options import normalize, output_dtype
from ._write import _block, _integer, _options

__all__ = ["Decoder", "Encoder", "StreamDecoder"]


def _bytes_like(value: Any, name: str) -> bytes:
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{name} must be a bytes-like object, not {type(value).__name__}") from None


class Decoder:
    """Decodes Opus packets one at a time, as libopus's ``opus_decode_float``.

    >>> dec = tavro.Decoder(48000, 2)                     # doctest: +SKIP
    >>> frames = dec.decode(packet)                        # (2, 960) float32

    `sample_rate`: 8000, 12000, 16000, 24000 or 48000 (libopus decodes at
    these only). `num_channels`: the output's, 1 or 2, whatever the stream
    holds: 1 on a stereo stream is libopus's own downmix, made inside the
    codec, which is not the mean of the two decoded channels that
    ``tavro.read(num_channels=1)`` gives. `dtype`: float32, or int16 by the
    conversion of ``tavro.read`` (round to nearest, clipped).

    Use `from_head` for streams of more than two channels (multistream).
    """

    __slots__ = ("_dec", "_dtype")

    def __init__(self, sample_rate: int = 48000, num_channels: int = 2, *, dtype: Any = "float32") -> None:
        dt = output_dtype(dtype)
        self._dec = _core.PacketDecoder(_integer(sample_rate, "sample_rate"), _integer(num_channels, "num_channels"),
                                        dt == np.int16)
        self._init(dt)

    @classmethod
    def from_head(cls, opus_head: Any, sample_rate: int = 48000, *, dtype: Any = "float32") -> "Decoder":
        """A decoder for the stream an OpusHead describes (the ID header of
        Ogg Opus, the CodecPrivate of WebM; RFC 7845): its channel count,
        streams and mapping family (0, 1, 255...), its output gain applied.
        Raises tavro.FormatError for bytes that are not such a header."""
        dt = output_dtype(dtype)
        self = cls.__new__(cls)
        self._dec = _core.PacketDecoder(_bytes_like(opus_head, "opus_head"), _integer(sample_rate, "sample_rate"),
                                        dt == np.int16)
        self._init(dt)
        return self

    def _init(self, dt: np.dtype) -> None:
        self._dtype = dt

    @property
    def sample_rate(self) -> int:
        return self._dec.rate

    @property
    def num_channels(self) -> int:
        """The output's channels."""
        return self._dec.channels

    @property
    def dtype(self) -> np.dtype:
        return self._dtype

    def decode(self, packet: Any, *, fec: bool = False, frames: Optional[int] = None,
               out: Optional[np.ndarray] = None) -> np.ndarray:
        """Decodes one packet; returns its frames, (channels, frames).

        `packet` None or empty: the packet was lost, and `frames` frames (a
        multiple of 2.5 ms, at most 120 ms) are concealed. `fec=True`:
        `packet` is the one after a lost packet, whose in-band FEC data gives
        the lost one (`frames` of it, by default `packet`'s duration; where
        `packet` has none, the loss is concealed); decode `packet` itself
        with the next call. `out`: a C-contiguous (channels, N) array of the
        decoder's dtype to decode into; the result is a view of its start.

        Raises tavro.DecodeError with libopus's reason (``reason``) for a
        packet libopus refuses; the decoder stays usable."""
        count = -1 if frames is None else _integer(frames, "frames")
        if out is None:
            return self._dec.decode(packet, bool(fec), count)
        return out[:, :self._dec.decode_into(packet, bool(fec), count, out)]

    def reset(self) -> None:
        """Forgets every packet, as a new decoder (for a new stream)."""
        self._dec.reset()

    @property
    def last_duration(self) -> int:
        """The frames the last call gave; 0 before any."""
        return self._dec.last_duration

    @property
    def mode(self) -> Optional[str]:
        """The last packet's mode from its TOC byte: "silk", "hybrid" or
        "celt"; None before any packet."""
        return self._dec.mode

    @property
    def bandwidth(self) -> Optional[str]:
        """The last packet's audio bandwidth from its TOC byte: "narrowband"
        (4 kHz), "mediumband" (6), "wideband" (8), "superwideband" (12) or
        "fullband" (20); None before any packet."""
        return self._dec.bandwidth

    @property
    def final_range(self) -> int:
        """libopus's final range coder state of the last call
        (OPUS_GET_FINAL_RANGE), equal to the encoder's for an intact packet."""
        return self._dec.final_range

    def __repr__(self) -> str:
        return f"<tavro.Decoder {self.sample_rate} Hz, {self.num_channels} channel(s), {self.dtype}>"


class Encoder:
    """Encodes frames into Opus packets, as libopus's ``opus_encode_float``.

    >>> enc = tavro.Encoder(48000, 1, bitrate=24000)     # doctest: +SKIP
    >>> packets = enc.encode(block) + enc.flush()         # list of bytes

    `sample_rate`: 8000, 12000, 16000, 24000 or 48000. `num_channels`: 1 or
    2 (libopus's plain encoder: the packets are ``opus_encode_float``'s with
    the same settings, byte for byte), or more (its multistream surround
    encoder, family 1 up to 8 channels, 255 beyond; decode with
    ``Decoder.from_head(enc.opus_head)``). `application`, `bitrate`,
    `complexity`, `frame_duration` and `vbr` are those of ``tavro.write``;
    `fec`: in-band FEC (carried by SILK and hybrid packets, which libopus
    chooses at speech bitrates), sized for `packet_loss` percent of packets
    lost; `dtx`: packets of 1 or 2 bytes in silence (not to be sent).
    """

    __slots__ = ("_enc",)

    def __init__(self, sample_rate: int, num_channels: int, *, application: str = "audio",
                 bitrate: Optional[int] = None, complexity: int = 10, frame_duration: float = 20,
                 fec: bool = False, packet_loss: int = 0, dtx: bool = False, vbr: str = "constrained") -> None:
        options = _options(sample_rate, _integer(num_channels, "num_channels"), bitrate, complexity, application,
                           frame_duration, vbr, None, None, check=False)
        lossy = _core.PacketOptions()
        lossy.fec = bool(fec)
        lossy.packet_loss = _integer(packet_loss, "packet_loss")
        lossy.dtx = bool(dtx)
        self._enc = _core.PacketEncoder(options, lossy)

    @property
    def sample_rate(self) -> int:
        return self._enc.rate

    @property
    def num_channels(self) -> int:
        return self._enc.channels

    def encode(self, frames: Any) -> List[bytes]:
        """Encodes any number of frames (1-D for one channel, or channels x
        frames; float32, float64 or int16); returns the packets completed.
        The frames short of a whole packet wait for the next call.

        ValueError for frames of the wrong shape or dtype, or with a NaN or
        infinite sample: nothing of them is encoded."""
        array, channels = _block(frames, True)
        if channels != self.num_channels:
            raise ValueError(f"frames has {channels} channels, the encoder {self.num_channels}")
        return self._enc.encode(array)

    def flush(self) -> List[bytes]:
        """Encodes the waiting frames padded with silence, and the silence
        the lookahead needs, so that the packets so far, decoded with
        `pre_skip` frames dropped, give every frame encoded; [] when nothing
        came since the last flush. Frames encoded later follow the silence."""
        return self._enc.flush()

    @property
    def pre_skip(self) -> int:
        """The encoder's lookahead, in frames at `sample_rate`: the frames a
        decoder of these packets drops from its start."""
        return self._enc.pre_skip

    @property
    def frame_size(self) -> int:
        """The frames of each packet, at `sample_rate`."""
        return self._enc.frame_size

    @property
    def opus_head(self) -> bytes:
        """The OpusHead (RFC 7845) of the packets' stream, for
        ``Decoder.from_head`` and for a container; its pre-skip in samples
        at 48 kHz."""
        return self._enc.head

    def __repr__(self) -> str:
        return f"<tavro.Encoder {self.sample_rate} Hz, {self.num_channels} channel(s)>"


class StreamDecoder:
    """Decodes a stream that arrives in pieces (a websocket, a socket, a
    recorder's chunks): Ogg, WebM/Matroska and fragmented MP4, and CAF and
    MP4 whose index comes before the audio.

    >>> dec = tavro.StreamDecoder(sample_rate=16000)      # doctest: +SKIP
    >>> for chunk in chunks:
    ...     audio = dec.feed(chunk)                       # (channels, frames)
    >>> audio = dec.end()                                 # the rest

    The options are those of :func:`tavro.read`. The frames of every
    ``feed`` and of ``end``, joined, are those ``tavro.read`` gives for the
    same bytes whole, however they are cut. ``feed`` returns what the bytes
    so far decode to (up to 2.5 ms may wait for the next call); before the
    headers are in it returns a (0, 0) array. Damage (bytes lost or garbage
    between pages) is warned of as :class:`tavro.DamageWarning` and read on,
    as ``read`` does; what ``read`` raises (not Opus, a ``stream=`` the
    stream lacks, a channel change without ``num_channels``) is raised by the
    call that meets it and by every later one. The decoding runs on a thread
    of the object's own, the interpreter lock released while each call
    waits; one thread at a time may call an object.
    """

    __slots__ = ("_dec", "_rate")

    def __init__(self, *, sample_rate: Optional[int] = None, num_channels: Optional[int] = None,
                 dtype: Any = "float32", stream: Optional[int] = None, track: Optional[int] = None) -> None:
        opts = normalize(sample_rate=sample_rate, num_channels=num_channels, dtype=dtype,
                         stream=0 if stream is None else stream, track=track)
        options = _core.ReaderOptions(rate=opts.sample_rate, gain=opts.gain, channels=opts.num_channels,
                                      stream=opts.stream, track=opts.track)
        self._dec = _core.StreamDecoder(_DISPLAY, options, opts.int16)
        self._rate = opts.sample_rate

    def feed(self, chunk: Any) -> np.ndarray:
        """Takes the next bytes of the stream (any bytes-like object, of any
        length); returns the frames they complete, (channels, frames)."""
        return self._dec.feed(_bytes_like(chunk, "chunk"))

    def end(self) -> np.ndarray:
        """Marks the end of the stream; returns the frames still to come.
        Later calls return no frames."""
        return self._dec.end()

    @property
    def sample_rate(self) -> int:
        return self._rate

    @property
    def info(self) -> Optional[Info]:
        """The stream's :class:`tavro.Info` from its headers (its first
        link; ``frames``, ``size`` and ``bitrate`` unknown, None), once they
        are in; None before."""
        facts = self._dec.info()
        return None if facts is None else Info._from_core(facts, self._rate)

    def __repr__(self) -> str:
        return f"<tavro.StreamDecoder {self._rate} Hz>"


_DISPLAY = "<fed stream>"
