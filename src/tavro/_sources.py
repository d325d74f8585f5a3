"""The one place that tells what kind of source an argument is, how messages
show it, whether a second decoder can be opened on it, and that opens a
decoder on it."""

from __future__ import annotations

import enum
import errno
import os
import stat
import urllib.request
from typing import Any, Optional
from urllib.parse import urlsplit

from . import _core
from ._errors import SourceError
from ._options import Options, Proxy, parse_proxy

__all__ = ["Kind", "kind_of", "display", "display_text", "reopenable", "open_decoder", "is_url"]


class Kind(enum.Enum):
    URL = "url"
    PATH = "path"
    BUFFER = "buffer"
    FILELIKE = "file-like"


def is_url(source: str) -> bool:
    head = source[:8].lower()
    return head.startswith("http://") or head.startswith("https://")


def _is_buffer(source: Any) -> bool:
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def kind_of(source: Any) -> Kind:
    """str starting with http:// or https:// (any case): a URL; other str or
    os.PathLike: a path; an object with the buffer protocol: the stream
    itself (bytes are data, never a file name); else an object with read():
    a binary file-like object. TypeError for anything else."""
    if isinstance(source, str) and is_url(source):
        return Kind.URL
    if isinstance(source, (str, os.PathLike)):
        return Kind.PATH
    if _is_buffer(source):
        return Kind.BUFFER
    if callable(getattr(source, "read", None)):
        return Kind.FILELIKE
    raise TypeError(
        "source must be a path, a URL, a bytes-like object or a binary file-like object, "
        f"not {type(source).__name__}")


def display_text(name: str) -> str:
    """A name as messages show it: as given, except that what is not text (a
    file name that is not valid UTF-8, decoded by os.fsdecode into lone
    surrogates) is shown escaped, as repr() and OSError show it."""
    return name.encode("utf-8", "backslashreplace").decode("utf-8")


def _path_text(source: Any) -> str:
    path = os.fspath(source)
    return os.fsdecode(path) if isinstance(path, bytes) else path


def display(source: Any) -> str:
    """The source as tavro's messages show it: a URL without its password
    (the core's rule), a path as Python shows it, a buffer as
    ``<bytes object, 3 bytes>``, a file-like object by its ``name`` (a str
    or bytes) or as ``<BufferedReader object>``."""
    try:
        kind = kind_of(source)
    except TypeError:
        return f"<{type(source).__name__} object>"
    if kind is Kind.URL:
        return _core.display_url(display_text(source))
    if kind is Kind.PATH:
        return display_text(_path_text(source))
    if kind is Kind.BUFFER:
        with memoryview(source) as view:
            return f"<{type(source).__name__} object, {view.nbytes} bytes>"
    name = getattr(source, "name", None)
    if isinstance(name, (str, bytes)):  # a file opened by a name, not an fd
        return display_text(os.fsdecode(name))
    return f"<{type(source).__name__} object>"


def reopenable(source: Any) -> bool:
    """Whether a second decoder can be opened on source without disturbing
    the first: a path, a URL or a buffer, not a file-like object, whose
    position all decoders would share."""
    try:
        return kind_of(source) is not Kind.FILELIKE
    except TypeError:
        return False


def _environment_proxy(url: str) -> Optional[Proxy]:
    """The proxy urllib would use for url: http_proxy / https_proxy (either
    case), unless no_proxy names the host."""
    proxies = urllib.request.getproxies_environment()
    scheme = urlsplit(url).scheme.lower()
    chosen = proxies.get(scheme)
    if not chosen:
        return None
    host = urlsplit(url).netloc.rpartition("@")[2]
    if urllib.request.proxy_bypass_environment(host, proxies):  # type: ignore[attr-defined]
        return None
    return parse_proxy(chosen)


def _open(kind: int, target: Any, display: str, opts: Options, whole: bool, facts: bool, seekable: bool = False,
          proxy: Optional[Proxy] = None) -> _core.Decoder:
    p = proxy or Proxy("", 8080, "", "")
    options = _core.ReaderOptions(rate=opts.sample_rate, gain=opts.gain, channels=opts.num_channels,
                                  stream=opts.stream, track=opts.track, whole=whole, facts=facts)
    http = _core.HttpOptions()
    if kind == _core.SOURCE_URL:
        http.headers = list(opts.headers)
        http.timeout = opts.timeout
        http.retries = opts.retries
        http.proxy_host, http.proxy_port, http.proxy_user, http.proxy_pass = p.host, p.port, p.user, p.password
        http.verify_tls = opts.verify_tls
    return _core.Decoder.open(kind, target, display, options, http=http, seekable=seekable)


def _open_path(path: str, opts: Options, whole: bool, facts: bool) -> _core.Decoder:
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return _open(_core.SOURCE_FD, fd, display_text(path), opts, whole, facts)
    finally:
        os.close(fd)


def _seekable(source: Any, shown: str) -> bool:
    seekable_method = getattr(source, "seekable", None)
    try:
        return bool(seekable_method()) if callable(seekable_method) else False
    except Exception as e:
        raise SourceError(f"Could not read {shown}: {type(e).__name__}: {e}") from e


def open_decoder(source: Any, opts: Options, whole: bool = False, facts: bool = False) -> _core.Decoder:
    """A _core.Decoder at the start of source (the kinds of kind_of). whole:
    the caller reads one range and closes it (the core then takes an
    unseekable source into memory first, ReaderOptions.whole); facts: the
    caller asks for the facts only (ReaderOptions.facts)."""
    kind = kind_of(source)
    if kind is Kind.URL:
        if "\0" in source:
            raise ValueError("embedded null byte")
        proxy = opts.proxy if opts.proxy is not None else _environment_proxy(source)
        return _open(_core.SOURCE_URL, source, display(source), opts, whole, facts, proxy=proxy)
    if kind is Kind.PATH:
        path = _path_text(source)
        if "\0" in path:
            raise ValueError("embedded null byte")
        return _open_path(path, opts, whole, facts)
    if kind is Kind.BUFFER:
        with memoryview(source) as view:
            target = source if view.contiguous else view.tobytes()
        return _open(_core.SOURCE_MEMORY, target, display(source), opts, whole, facts)
    shown = display(source)
    return _open(_core.SOURCE_FILELIKE, source, shown, opts, whole, facts, seekable=_seekable(source, shown))
