"""The exceptions of tavro."""

from typing import Optional

__all__ = ["Error", "FormatError", "DecodeError", "SourceError", "DamageWarning"]


class Error(Exception):
    """Base of every exception tavro raises of its own.

    ``reason`` is the message without the source's name (``"not an Ogg
    stream"`` for ``"Could not open x.wav: not an Ogg stream"``), for a
    caller that names the source itself, as the ``tavro`` command does;
    ``None`` when the message has no such part."""

    reason: Optional[str] = None


class FormatError(Error, ValueError):
    """The source is not an Ogg Opus stream, a header is bad, or the stream
    cannot be decoded with the options given (links that differ in channel
    count, with ``num_channels=None``)."""


class DecodeError(Error, RuntimeError):
    """Decoding failed part-way; the message names the source, the position
    in seconds and the cause. From tavro.Decoder: libopus refused a packet,
    ``reason`` is libopus's (``"corrupted stream"``), and the decoder goes
    on."""


class SourceError(Error, OSError):
    """Reading the source failed: a URL that cannot be reached or fails
    part-way, or a file-like object whose ``read``/``seek``/``tell`` raised
    (that exception is the ``__cause__``).

    For a URL, ``status`` is the HTTP status of an answer that was not the
    stream (``404``) and ``errno`` the system's error number of a failed
    connection (``errno.ECONNREFUSED``); each is ``None`` when there is none."""

    status: Optional[int] = None


class DamageWarning(UserWarning):
    """The stream is damaged and was read on: pages are missing (the hole
    keeps its length on the timeline and is filled by libopus's packet-loss
    concealment, fading to silence) or the stream is cut short (it ends
    before its container's end: an Ogg file without its end-of-stream page,
    WebM inside an element). Warned once for each read that gives the
    frames; the message names the source and the time."""


for _cls in (Error, FormatError, DecodeError, SourceError, DamageWarning):
    _cls.__module__ = "tavro"
del _cls
