"""The progress bars on standard error: of batches (read_many, iread_many
and `tavro decode` of many files), files done, seconds of audio decoded and
the speed; of one source (`tavro decode` of one file), its seconds decoded."""

from __future__ import annotations

import os
import sys
import time
from typing import Any, Callable, Optional

__all__ = ["Bar", "AudioBar"]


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


class AudioBar:
    """A tqdm bar of one source named `desc`: the seconds of its audio decoded
    of the seconds it gives (reached), as `audio_text` shows them."""

    def __init__(self, desc: str, audio_text: Callable[[float], str] = seconds_text) -> None:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

        self._audio_text = audio_text
        self._started = time.perf_counter()
        self._bar: Any = tqdm(total=None, desc=desc, file=sys.stderr, leave=True, bar_format="{l_bar}{bar}|",
                              **_width())

    def reached(self, seconds: float, total: Optional[float]) -> None:
        """`seconds` of audio decoded so far, of `total` (None: unknown)."""
        if total is not None and self._bar.total != total:
            self._bar.total = total
        elapsed = time.perf_counter() - self._started
        speed = seconds / elapsed if elapsed > 0 else 0.0
        whole = f" of {self._audio_text(total)}" if total is not None else ""
        # The text right of the bar, in place of tqdm's counts (frames are no unit to show).
        self._bar.bar_format = f"{{l_bar}}{{bar}}| {self._audio_text(seconds)}{whole} audio, {speed:.0f}x realtime"
        self._bar.update(seconds - self._bar.n)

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
