"""The one place where the keyword arguments of read, info, OpusFile,
read_many and iread_many are checked and turned into what the core takes."""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Mapping
from typing import Any, Callable, NamedTuple, Optional, Tuple, Union
from urllib.parse import unquote, urlsplit

import numpy as np

from . import _core
from ._pool import usable_cores

__all__ = ["Options", "Proxy", "Headers", "normalize", "output_dtype", "RATE", "GAIN_NAMES", "check_threads", "check_batch", "Progress"]

RATE = 48000
TIMEOUT = 30.0  # seconds without a byte from a URL's server
RETRIES = 3

_GAINS = {"header": _core.GAIN_HEADER, "track": _core.GAIN_TRACK, "album": _core.GAIN_ALBUM, "none": _core.GAIN_NONE}
_CHANNELS = {None: _core.CHANNELS_STORED, 1: _core.CHANNELS_MONO, 2: _core.CHANNELS_STEREO}
GAIN_NAMES = tuple(_GAINS)
_DTYPES = {np.dtype(np.float32): False, np.dtype(np.int16): True}


class Proxy(NamedTuple):
    host: str
    port: int
    user: str
    password: str


class Headers(Tuple[str, ...]):
    """The "Name: value" lines of the headers= of a URL, in the core's form.
    Shown without their values: a repr never gives a header away."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"<{len(self)} headers>"

    __str__ = __repr__


class Options(NamedTuple):
    start: int  # first frame
    stop: int  # end frame, -1 for the end of the stream
    num_channels: int  # 0 as stored
    channels_first: bool
    dtype: np.dtype
    int16: bool
    gain: int
    exact: bool
    proxy: Optional[Proxy]  # given explicitly; None: from the environment
    verify_tls: bool
    sample_rate: int = RATE  # of the output; RATE is opusfile's own path
    headers: Headers = Headers()  # of a URL's requests
    timeout: float = TIMEOUT  # seconds without progress; 0: none
    retries: int = RETRIES
    stream: int = 0  # among the Opus streams of a multiplexed file
    track: int = -1  # index among a WebM or Matroska file's audio tracks; -1: the first Opus one


def _frame(seconds: Any, name: str, rate: int) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    value = float(seconds)
    if math.isnan(value) or value < 0:
        raise ValueError(f"{name} must be a non-negative number of seconds, got {seconds!r}")
    if math.isinf(value):
        raise ValueError(f"{name} must be finite, got {seconds!r}")
    return math.floor(value * rate + 0.5)


def parse_proxy(proxy: str) -> Proxy:
    """`http://[user:password@]host[:port]` (the scheme may be left out)."""
    if "\0" in proxy:
        raise ValueError("embedded null byte")
    text = proxy if "://" in proxy else "http://" + proxy
    parts = urlsplit(text)
    if parts.scheme.lower() != "http":
        raise ValueError(f"proxy must be an http:// proxy, got {parts.scheme}://")
    try:
        port = parts.port
    except ValueError:
        raise ValueError("proxy has an invalid port") from None
    if not parts.hostname:
        raise ValueError("proxy has no host")
    return Proxy(parts.hostname, 80 if port is None else port, unquote(parts.username or ""),
                 unquote(parts.password or ""))


def normalize(*, start: Any = 0.0, stop: Any = None, num_channels: Any = None, channels_first: Any = True,
              dtype: Any = "float32", gain: Any = "header", exact: Any = False, proxy: Any = None,
              verify_tls: Any = True, sample_rate: Any = None, headers: Any = None, timeout: Any = TIMEOUT,
              retries: Any = RETRIES, stream: Any = 0, track: Any = None) -> Options:
    """Checks every option and returns them as the core takes them.

    Raises TypeError for a value of the wrong type and ValueError for one out
    of range, naming the argument."""
    rate = _sample_rate(sample_rate)
    first = _frame(start, "start", rate)
    end = -1
    if stop is not None:
        end = _frame(stop, "stop", rate)
        if float(stop) < float(start):
            raise ValueError(f"stop ({stop!r}) is before start ({start!r})")
    if num_channels is None:
        channels = _CHANNELS[None]
    else:
        if isinstance(num_channels, bool):
            raise TypeError("num_channels must be None, 1 or 2")
        try:
            channels = operator.index(num_channels)
        except TypeError:
            raise TypeError(f"num_channels must be None, 1 or 2, not {type(num_channels).__name__}") from None
        if channels not in _CHANNELS:
            raise ValueError(f"num_channels must be None, 1 or 2, got {num_channels!r}")
        channels = _CHANNELS[channels]
    dt = output_dtype(dtype)
    if not isinstance(gain, str):
        raise TypeError(f"gain must be a str, not {type(gain).__name__}")
    if gain not in _GAINS:
        raise ValueError(f"gain must be 'header', 'track', 'album' or 'none', got {gain!r}")
    parsed: Optional[Proxy] = None
    if proxy is not None:
        if not isinstance(proxy, str):
            raise TypeError(f"proxy must be a str such as 'http://host:port', not {type(proxy).__name__}")
        parsed = parse_proxy(proxy)
    return Options(first, end, channels, bool(channels_first), dt, _DTYPES[dt], _GAINS[gain], bool(exact),
                   parsed, bool(verify_tls), rate, _headers(headers), _timeout(timeout), _index(retries, "retries"),
                   _index(stream, "stream", below=2 ** 31), _index(track, "track", none=-1))


def output_dtype(dtype: Any) -> np.dtype:
    """The ``dtype=`` of decoded frames: float32 or int16."""
    try:
        dt: np.dtype = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be float32 or int16, got {dtype!r}") from None
    if dt not in _DTYPES:
        raise ValueError(f"dtype must be float32 or int16, got {dtype!r}")
    return dt


def _index(value: Any, name: str, *, none: Optional[int] = None, below: Optional[int] = None) -> int:
    """An int of 0 or more (below `below` where given), not a bool; None
    stands for `none` where that is given."""
    kind = "an int" if none is None else "None or an int"
    if value is None and none is not None:
        return none
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {kind}")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {kind}, not {type(value).__name__}") from None
    if count < 0 or (below is not None and count >= below):
        raise ValueError(f"{name} must be 0 or more, got {value!r}")
    return count


def _headers(value: Any) -> Headers:
    """The header lines of a mapping of str to str; the core checks names and
    values. No message names a value."""
    if value is None:
        return Headers()
    if not isinstance(value, Mapping):
        raise TypeError(f"headers must be a mapping of str to str, not {type(value).__name__}")
    lines = []
    for name, text in value.items():
        if not isinstance(name, str):
            raise TypeError(f"header names must be str, not {type(name).__name__}")
        if not isinstance(text, str):
            raise TypeError(f"the value of header {name!r} must be a str, not {type(text).__name__}")
        lines.append(_core.header_line(name, text))
    return Headers(lines)


def _timeout(value: Any) -> float:
    if value is None:
        return 0.0
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"timeout must be None or a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"timeout must be a positive number of seconds or None, got {value!r}")
    return seconds


def _sample_rate(value: Any) -> int:
    if value is None:
        return RATE
    if isinstance(value, bool):
        raise TypeError("sample_rate must be None or an int")
    try:
        rate = operator.index(value)
    except TypeError:
        raise TypeError(f"sample_rate must be None or an int, not {type(value).__name__}") from None
    _core.check_sample_rate(rate, repr(value))
    return rate


def frame_shape(channels: int, frames: int, channels_first: bool) -> Tuple[int, int]:
    return (channels, frames) if channels_first else (frames, channels)


def _count(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def check_threads(threads: Any) -> Optional[int]:
    """The ``threads=`` of read and OpusFile.read: None, or an int of at least 1."""
    return None if threads is None else _count(threads, "threads")


Progress = Union[bool, Callable[[int], object]]


def check_batch(workers: Any, progress: Any, errors: Any) -> int:
    """Checks the options of read_many and iread_many; returns the number of
    workers (default: the cores this process may use)."""
    count = usable_cores() if workers is None else _count(workers, "workers")
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    if not (isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be a bool or a callable, not {type(progress).__name__}")
    return count
