"""Writing Opus (Ogg, WebM, Matroska, CAF): tavro.write and tavro.OpusWriter.

The arguments are checked here for their types and turned into the core's
EncodeOptions; the core checks every range (and raises ValueError naming the
argument) before anything is written."""

from __future__ import annotations

import numbers
import operator
import os
import warnings
from typing import Any, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._atomic import AtomicFile
from ._info import Picture

__all__ = ["write", "OpusWriter"]

_APPLICATIONS = {"audio": _core.Application.AUDIO, "voip": _core.Application.VOIP,
                 "lowdelay": _core.Application.LOWDELAY}
_VBR = {"off": _core.Vbr.OFF, "on": _core.Vbr.ON, "constrained": _core.Vbr.CONSTRAINED}
_DTYPES = (np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.int16))
_INT64 = (-(1 << 63), (1 << 63) - 1)

TagValue = Union[str, Sequence[str]]


def _integer(value: Any, name: str, expected: str = "an int") -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {expected}, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {expected}, not {type(value).__name__}") from None
    # The core reports the value; one beyond 64 bits is out of every range.
    return min(max(number, _INT64[0]), _INT64[1])


def _optional_integer(value: Any, name: str) -> Optional[int]:
    return None if value is None else _integer(value, name, "None or an int")


def _choice(value: Any, name: str, table: Mapping[str, Any]) -> Any:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if value not in table:
        names = ", ".join(repr(k) for k in table)
        raise ValueError(f"{name} must be one of {names}, got {value!r}")
    return table[value]


def _tags(tags: Optional[Mapping[str, TagValue]]) -> List[Tuple[str, str]]:
    if tags is None:
        return []
    if not isinstance(tags, Mapping):
        raise TypeError(f"tags must be None or a mapping of str to str or list of str, not {type(tags).__name__}")
    pairs: List[Tuple[str, str]] = []
    for key, value in tags.items():
        if not isinstance(key, str):
            raise TypeError(f"tag keys must be str, not {type(key).__name__}")
        values = [value] if isinstance(value, str) else value
        if isinstance(values, (bytes, bytearray)) or not isinstance(values, Sequence):
            raise TypeError(f"tag {key} must be a str or a list of str, not {type(value).__name__}")
        for v in values:
            if not isinstance(v, str):
                raise TypeError(f"tag {key} must be a str or a list of str, not a list holding {type(v).__name__}")
            pairs.append((key, v))
    return pairs


def _container(dest: Any, container: Any) -> _core.Container:
    """The core's choice (container_for): container=, else a path's suffix."""
    if container is not None and not isinstance(container, str):
        raise TypeError(f"container must be None or a str, not {type(container).__name__}")
    name = os.fsencode(dest) if isinstance(dest, (str, bytes, os.PathLike)) else b""
    return _core.container_for(name, container)


def _pictures(pictures: Any) -> List[_core.PictureOption]:
    if pictures is None:
        return []
    if isinstance(pictures, (str, bytes, Picture)) or not isinstance(pictures, Sequence):
        raise TypeError(f"pictures must be None or a list of tavro.Picture, not {type(pictures).__name__}")
    out = []
    for i, p in enumerate(pictures):
        if not isinstance(p, Picture):
            raise TypeError(f"pictures[{i}] must be a tavro.Picture, not {type(p).__name__}")
        o = _core.PictureOption()
        o.type = _integer(p.type, f"pictures[{i}].type")
        o.width = _integer(p.width, f"pictures[{i}].width")
        o.height = _integer(p.height, f"pictures[{i}].height")
        for name in ("mime", "description"):
            if not isinstance(getattr(p, name), str):
                raise TypeError(f"pictures[{i}].{name} must be a str, not {type(getattr(p, name)).__name__}")
        o.mime, o.description = p.mime, p.description
        if not isinstance(p.data, (bytes, bytearray, memoryview)):
            raise TypeError(f"pictures[{i}].data must be bytes, not {type(p.data).__name__}")
        o.data = bytes(p.data)
        out.append(o)
    return out


def _options(sample_rate: Any, channels: int, bitrate: Any, complexity: Any, application: Any,
             frame_duration: Any, vbr: Any, tags: Any, serial: Any, container: Any = None,
             pictures: Any = None, loudness: Any = None, check: bool = True) -> _core.EncodeOptions:
    """The writer's options, typed; their ranges checked by the core's
    check_encode_options unless check is false (for a caller whose core
    class checks them itself). container: a _core.Container, None for Ogg."""
    o = _core.EncodeOptions()
    o.rate = _integer(sample_rate, "sample_rate")
    o.channels = channels
    o.bitrate = _optional_integer(bitrate, "bitrate")
    o.complexity = _integer(complexity, "complexity")
    o.application = _choice(application, "application", _APPLICATIONS)
    if isinstance(frame_duration, bool) or not isinstance(frame_duration, numbers.Real):
        raise TypeError(f"frame_duration must be a number of ms, not {type(frame_duration).__name__}")
    o.frame_duration = float(frame_duration)
    o.vbr = _choice(vbr, "vbr", _VBR)
    o.serial = _optional_integer(serial, "serial")
    o.tags = _tags(tags)
    if container is not None:
        o.container = container
    o.pictures = _pictures(pictures)
    if loudness is not None:
        if isinstance(loudness, bool) or not isinstance(loudness, numbers.Real):
            raise TypeError(f"loudness must be None or a number of LUFS, not {type(loudness).__name__}")
        o.loudness = float(loudness)
    if check:
        _core.check_encode_options(o)
    return o


def _block(data: Any, channels_first: bool) -> Tuple[np.ndarray, int]:
    """data as a 2-D array in the layout given (no copy for an array of a
    dtype the core takes), and its channel count."""
    array = np.asarray(data)
    if array.dtype.kind in "fi" and array.dtype.newbyteorder("=") in _DTYPES:
        array = array.astype(array.dtype.newbyteorder("="), copy=False)
    if array.dtype not in _DTYPES:
        raise ValueError(f"data must be float32, float64 or int16, got {array.dtype}")
    if array.ndim == 1:
        array = array[np.newaxis, :] if channels_first else array[:, np.newaxis]
    elif array.ndim != 2:
        raise ValueError(f"data must be 1-D (mono) or 2-D, got {array.ndim} dimensions")
    channels = array.shape[0 if channels_first else 1]
    if not 1 <= channels <= 255:
        axis = "first" if channels_first else "second"
        raise ValueError(f"data must have 1 to 255 channels, got {channels} (shape {array.shape}; "
                         f"with channels_first={channels_first} the {axis} axis is the channels)")
    return array, channels


class OpusWriter:
    """An Opus stream written block by block, in constant memory.

    >>> with tavro.OpusWriter("out.opus", 16000, 1, bitrate=24000) as w:  # doctest: +SKIP
    ...     for block in blocks:
    ...         w.write(block)

    `dest` is a path (written under a temporary name beside it and renamed
    by `close`; an existing file is replaced), a binary file-like object, or
    None (the stream is kept in memory: `getvalue()` after `close`). The
    options are those of `tavro.write`, `container` among them. Leaving a ``with`` block by an
    exception abandons the stream: nothing is left under a path's name.
    """

    def __init__(self, dest: Any, sample_rate: int, num_channels: int, *, channels_first: bool = True,
                 bitrate: Optional[int] = None, complexity: int = 10, application: str = "audio",
                 frame_duration: float = 20, vbr: str = "constrained",
                 tags: Optional[Mapping[str, TagValue]] = None, serial: Optional[int] = None,
                 container: Optional[str] = None, pictures: Optional[Sequence[Picture]] = None,
                 loudness: Optional[float] = None) -> None:
        self._writer: Optional[_core.Writer] = None
        self._file: Optional[AtomicFile] = None
        self._value: Optional[bytes] = None
        self._memory = dest is None
        channels = _integer(num_channels, "num_channels")
        self.num_channels = channels
        self.sample_rate = sample_rate
        self._channels_first = bool(channels_first)
        options = _options(sample_rate, channels, bitrate, complexity, application, frame_duration, vbr, tags,
                           serial, _container(dest, container), pictures, loudness)
        if dest is None:
            kind, target = _core.DEST_MEMORY, None
        elif isinstance(dest, (str, bytes, os.PathLike)):
            self._file = AtomicFile(dest)
            kind, target = _core.DEST_FD, self._file.fd
        elif callable(getattr(dest, "write", None)):
            kind, target = _core.DEST_FILELIKE, dest
        else:
            raise TypeError(f"dest must be None, a path or a binary file-like object, not {type(dest).__name__}")
        try:
            self._writer = _core.Writer(kind, target, options)
        except BaseException:
            self._abandon()
            raise

    @property
    def closed(self) -> bool:
        return self._writer is None

    @property
    def frames(self) -> int:
        """The frames written so far, at the input rate."""
        return self._live().frames

    def write(self, block: Any) -> None:
        """Encodes a block: 1-D for one channel, or 2-D in the writer's layout.

        ValueError for a block of the wrong shape or dtype, or with a sample
        that is NaN or infinite: nothing of it is encoded and the writer goes
        on. Any other failure (OSError writing to dest) abandons the stream."""
        writer = self._live()
        array, channels = _block(block, self._channels_first)
        if channels != self.num_channels:
            raise ValueError(f"block has {channels} channels, the writer {self.num_channels}")
        try:
            writer.write(array, self._channels_first)
        except ValueError:
            raise
        except BaseException:
            self._abandon()
            raise

    def close(self) -> None:
        """Writes the end of the stream and, for a path, renames the file into
        place. Idempotent."""
        if self._writer is None:
            return
        try:
            value = self._writer.close()
            if self._writer.warning:
                warnings.warn(self._writer.warning, stacklevel=2)
            if self._file is not None:
                self._file.commit()
        except BaseException:
            self._abandon()
            raise
        self._writer = None
        self._value = value

    def getvalue(self) -> bytes:
        """The stream written, for dest None, once closed."""
        if not self._memory:
            raise ValueError("getvalue() is for a writer whose dest is None")
        if self._value is None:
            raise ValueError("the stream is complete only after close()")
        return self._value

    def _live(self) -> _core.Writer:
        if self._writer is None:
            raise ValueError("I/O operation on closed file.")
        return self._writer

    def _abandon(self) -> None:
        writer, self._writer = self._writer, None
        if writer is not None:
            writer.abort()
        if self._file is not None:
            self._file.discard()

    def __enter__(self) -> "OpusWriter":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            self.close()
        else:
            self._abandon()

    def __del__(self) -> None:
        # Never closed: nothing is renamed into place.
        if getattr(self, "_writer", None) is not None or getattr(self, "_file", None) is not None:
            self._abandon()


def write(dest: Any, data: Any, sample_rate: int, *, channels_first: bool = True, bitrate: Optional[int] = None,
          complexity: int = 10, application: str = "audio", frame_duration: float = 20, vbr: str = "constrained",
          tags: Optional[Mapping[str, TagValue]] = None, serial: Optional[int] = None,
          container: Optional[str] = None, pictures: Optional[Sequence[Picture]] = None,
          loudness: Optional[float] = None) -> Optional[bytes]:
    """Encodes `data` as Opus into `dest`; returns the bytes for dest None.

    data: float32 or float64 (nominal range -1 to 1) or int16, 1-D for one
    channel or 2-D, channels x frames (`channels_first`, the default) or
    frames x channels; 1 to 255 channels (1-2: mapping family 0; 3-8:
    family 1, channels in the Vorbis order; more: family 255).
    sample_rate: the input's rate, 8000 to 384000 Hz; reading the stream
    back at that rate gives exactly data's frame count (up to 48 kHz; see
    docs/writing.md above it).
    bitrate: bit/s, None for libopus's default; complexity 0-10;
    application "audio", "voip" or "lowdelay"; frame_duration 2.5, 5, 10,
    20, 40 or 60 ms; vbr "off", "on" or "constrained"; tags: a mapping of
    key to a str or a list of str (Vorbis comments); serial: the Ogg stream
    serial number, None for a random one (Ogg only); container: "ogg",
    "webm", "matroska" or "caf", None for the one a path's suffix names
    (.opus/.ogg/.oga, .webm, .mka/.mkv, .caf; another suffix, a file-like
    and None: Ogg); pictures: tavro.Picture objects (Ogg only), written as
    METADATA_BLOCK_PICTURE after the tags; loudness: a target in LUFS
    (-70 to 0), None for none: the input's integrated loudness (EBU R128)
    is measured and the header's output gain set so that a player applying
    it plays at the target, with R128_TRACK_GAIN (RFC 7845, relative to
    -23 LUFS); silence or input under 400 ms leaves the gain at 0 with a
    warning. Ogg, WebM and Matroska, on a seekable destination (a path, a
    seekable file-like or None): the header is rewritten at close.

    Raises TypeError or ValueError for a bad argument and ValueError for a
    NaN or infinite sample, before anything is written, and the OSError of
    a failed write (nothing is then left under a path's name).
    """
    array, channels = _block(data, channels_first)
    writer = OpusWriter(dest, sample_rate, channels, channels_first=channels_first, bitrate=bitrate,
                        complexity=complexity, application=application, frame_duration=frame_duration, vbr=vbr,
                        tags=tags, serial=serial, container=container, pictures=pictures, loudness=loudness)
    try:
        writer.write(array)
    except BaseException:
        writer._abandon()
        raise
    writer.close()
    return writer.getvalue() if dest is None else None
