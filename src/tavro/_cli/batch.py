"""What the commands over many sources share: the names of their outputs in
a folder, the progress bar, and the failure lines in command-line order."""

from __future__ import annotations

import os
import re
import sys
import urllib.parse
from typing import List, Optional

from .._progress import AudioBar, Bar
from .._sources import is_url
from .common import STDIO, fail
from .text import clock

__all__ = ["output_name", "unique_names", "batch_bar", "source_bar", "Report"]


def output_name(source: str) -> str:
    """NAME of OUT/NAME.ext for a source: its base name without extension."""
    if source == STDIO:
        return "stdin"
    if is_url(source):
        path = urllib.parse.unquote(urllib.parse.urlsplit(source).path)
        base = path.rstrip("/").rpartition("/")[2]
    else:
        base = os.path.basename(os.path.normpath(source))
    stem = os.path.splitext(base)[0] if not base.startswith(".") or base.count(".") > 1 else base
    stem = re.sub(r"[\x00-\x1f/\\]", "_", stem).strip()
    return stem or "audio"


def unique_names(sources: List[str], extension: str) -> List[str]:
    """One file name per source; repeats get -2, -3, ... in command-line order."""
    used, names = set(), []
    for source in sources:
        stem = output_name(source)
        name, n = f"{stem}.{extension}", 1
        while name.casefold() in used:
            n += 1
            name = f"{stem}-{n}.{extension}"
        used.add(name.casefold())
        names.append(name)
    return names


def _audio_text(seconds: float) -> str:
    return clock(seconds)[:-4]


def batch_bar(count: int, quiet: bool, desc: str) -> Optional[Bar]:
    """The bar of a command over `count` sources: for more than one, on a
    terminal, unless -q."""
    if count < 2 or quiet or not sys.stderr.isatty():
        return None
    return Bar(count, desc, _audio_text)


def source_bar(count: int, quiet: bool, desc: str) -> Optional[AudioBar]:
    """The bar of a command over one source: its audio decoded, where
    batch_bar shows none (one source), on a terminal, unless -q."""
    if count != 1 or quiet or not sys.stderr.isatty():
        return None
    return AudioBar(desc, _audio_text)


class Report:
    """The progress bar as each source ends, and the failure lines in
    command-line order: each as soon as every source before it has ended."""

    def __init__(self, sources: List[str], bar: Optional[Bar]) -> None:
        self._sources = sources
        self._bar = bar
        self._lines: List[Optional[str]] = [None] * len(sources)
        self._ended = [False] * len(sources)
        self._next = 0
        self.failed = 0

    def ended(self, index: int, seconds: float, error: Optional[BaseException]) -> None:
        if error is not None:
            self.failed += 1
            self._lines[index] = fail(self._sources[index], error)
        self._ended[index] = True
        if self._bar is not None:
            self._bar.done(seconds)
        while self._next < len(self._sources) and self._ended[self._next]:
            line = self._lines[self._next]
            if line is not None:
                self._message(line)
            self._next += 1

    def _message(self, text: str) -> None:
        if self._bar is None:
            print(text, file=sys.stderr, flush=True)
        else:
            self._bar.message(text)
