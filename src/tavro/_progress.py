"""The progress bar of batches (read_many, iread_many and `tavro decode`):
files done, seconds of audio decoded and the speed, on standard error."""

from __future__ import annotations

import os
import sys
import time
from typing import Any, Callable, Optional

__all__ = ["Bar"]


def seconds_text(seconds: float) -> str:
    return f"{seconds:.1f} s"


class Bar:
    """A tqdm bar of `total` files (None: unknown) named `desc`; `audio_text`
    shows the seconds of audio decoded so far."""

    def __init__(self, total: Optional[int], desc: str, audio_text: Callable[[float], str] = seconds_text) -> None:
        # tqdm is imported only when a bar is shown
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

        self._audio_text = audio_text
        self._audio = 0.0
        self._started = time.perf_counter()
        self._bar: Any = tqdm(total=total, unit="file", file=sys.stderr, desc=desc, leave=True, **_width())

    def done(self, seconds: float) -> None:
        """One more file, of `seconds` of audio (0 for a failure)."""
        self._audio += seconds
        elapsed = time.perf_counter() - self._started
        speed = self._audio / elapsed if elapsed > 0 else 0.0
        self._bar.set_postfix_str(f"{self._audio_text(self._audio)} audio, {speed:.0f}x realtime", refresh=False)
        self._bar.update(1)

    def message(self, text: str) -> None:
        """A line on standard error above the bar."""
        self._bar.write(text, file=sys.stderr)

    def close(self) -> None:
        self._bar.close()


def _width() -> "dict[str, Any]":
    # A terminal that reports no width would get an empty bar from
    # dynamic_ncols: give it a fixed one.
    try:
        unsized = os.isatty(sys.stderr.fileno()) and os.get_terminal_size(sys.stderr.fileno()).columns == 0
    except (OSError, ValueError, AttributeError):
        unsized = False
    return {"dynamic_ncols": False, "ncols": 100} if unsized else {"dynamic_ncols": True}
