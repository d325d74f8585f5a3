"""The exceptions of tavro."""

__all__ = ["Error", "FormatError", "DecodeError", "SourceError"]


class Error(Exception):
    """Base of every exception tavro raises of its own."""


class FormatError(Error, ValueError):
    """The source is not an Ogg Opus stream, a header is bad, or the stream
    cannot be decoded with the options given (links that differ in channel
    count, with ``num_channels=None``)."""


class DecodeError(Error, RuntimeError):
    """Decoding failed part-way; the message names the source, the position
    in seconds and the cause."""


class SourceError(Error, OSError):
    """Reading the source failed: a URL that cannot be reached or fails
    part-way, or a file-like object whose ``read``/``seek``/``tell`` raised
    (that exception is the ``__cause__``)."""
