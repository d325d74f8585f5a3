"""Telling what kind of source an argument is, and opening a decoder on it."""

from __future__ import annotations

import errno
import os
import stat
import urllib.request
from typing import Any, Optional
from urllib.parse import urlsplit

from . import _core
from ._errors import SourceError
from ._options import Options, Proxy, parse_proxy

__all__ = ["open_decoder", "is_url"]


def is_url(source: str) -> bool:
    head = source[:8].lower()
    return head.startswith("http://") or head.startswith("https://")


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


def _open(kind: int, target: Any, display: str, opts: Options, seekable: bool = False,
          proxy: Optional[Proxy] = None) -> _core.Decoder:
    p = proxy or Proxy("", 8080, "", "")
    http = None
    if kind == _core.SOURCE_URL:
        http = _core.HttpOptions()
        http.headers = list(opts.headers)
        http.timeout = opts.timeout
        http.retries = opts.retries
    return _core.Decoder.open(kind, target, display, opts.gain, opts.num_channels, seekable, p.host, p.port,
                              p.user, p.password, opts.verify_tls, opts.sample_rate, http)


def _open_path(path: str, display: str, opts: Options) -> _core.Decoder:
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return _open(_core.SOURCE_FD, fd, display, opts)
    finally:
        os.close(fd)


def open_decoder(source: Any, opts: Options) -> _core.Decoder:
    """A _core.Decoder at the start of source.

    str starting with http:// or https:// (any case): a URL; other str or
    os.PathLike: a path; an object with the buffer protocol: the stream
    itself; else an object with read(): a binary file-like object.
    """
    if isinstance(source, str) and is_url(source):
        if "\0" in source:
            raise ValueError("embedded null byte")
        proxy = opts.proxy if opts.proxy is not None else _environment_proxy(source)
        return _open(_core.SOURCE_URL, source, _core.display_url(source), opts, proxy=proxy)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if "\0" in path:
            raise ValueError("embedded null byte")
        return _open_path(path, path, opts)
    try:
        view = memoryview(source)
    except TypeError:
        view = None
    if view is not None:
        with view:
            display = f"<{type(source).__name__} object, {view.nbytes} bytes>"
            target = source if view.contiguous else view.tobytes()
        return _open(_core.SOURCE_MEMORY, target, display, opts)
    if callable(getattr(source, "read", None)):
        name = getattr(source, "name", None)
        display = name if isinstance(name, str) else f"<{type(source).__name__} object>"
        seekable_method = getattr(source, "seekable", None)
        try:
            seekable = bool(seekable_method()) if callable(seekable_method) else False
        except Exception as e:
            raise SourceError(f"Could not read {display}: {type(e).__name__}: {e}") from e
        return _open(_core.SOURCE_FILELIKE, source, display, opts, seekable=seekable)
    raise TypeError(
        "source must be a path, a URL, a bytes-like object or a binary file-like object, "
        f"not {type(source).__name__}")
