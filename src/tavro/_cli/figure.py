"""The picture of `tavro plot`: waveform envelope above a log-frequency
spectrogram, drawn with matplotlib (imported by `plot` only when asked for).

Both are reduced to one value per pixel column while the audio streams past
in blocks, so the cost is one decode plus a fixed number of FFTs, whatever
the length.
"""

from __future__ import annotations

import math
from typing import IO, Any, Dict, Iterator, List, Optional, Tuple

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.layout_engine import ConstrainedLayoutEngine  # noqa: E402

from .._api import OpusFile, info as read_info, read  # noqa: E402
from .._info import Info  # noqa: E402
from .text import clock  # noqa: E402

Block = npt.NDArray[np.float32]

WAVE_COLOR = "#1f5fbf"
LINK_COLOR = "#d62728"
OPEN_OPTIONS = ("proxy", "verify_tls", "headers", "timeout", "retries", "stream", "track")  # of read and info alike
BLOCK = 1 << 18
FFT_SIZE = 2048
WINDOWS_PER_COLUMN = 8
SPEC_ROWS = 320
LOW_HZ = 30.0
DB_RANGE = 90.0
FREQ_TICKS = (50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000)


class Envelope:
    """Min and max per column of `columns` over `frames` frames."""

    def __init__(self, channels: int, frames: int, columns: int) -> None:
        self.frames, self.columns = frames, columns
        self.low = np.full((channels, columns), np.inf, np.float32)
        self.high = np.full((channels, columns), -np.inf, np.float32)

    def column(self, position: Any) -> Any:
        return np.minimum(position * self.columns // self.frames, self.columns - 1)

    def add(self, block: Block, position: int) -> None:
        n = block.shape[1]
        first, last = int(self.column(position)), int(self.column(position + n - 1))
        # start of each column within the block
        edges = [0] + [-(-c * self.frames // self.columns) - position for c in range(first + 1, last + 1)]
        edges = [e for e in edges if e < n]
        low = np.minimum.reduceat(block, edges, axis=1)
        high = np.maximum.reduceat(block, edges, axis=1)
        span = slice(first, first + len(edges))
        self.low[:, span] = np.minimum(self.low[:, span], low)
        self.high[:, span] = np.maximum(self.high[:, span], high)

    def result(self) -> Tuple[Block, Block]:
        empty = ~np.isfinite(self.low)
        self.low[empty] = 0.0
        self.high[empty] = 0.0
        return self.low, self.high


class Spectrogram:
    """Mean power spectrum (dB) of a few windows in each column."""

    def __init__(self, channels: int, frames: int, columns: int, rate: int) -> None:
        self.size = FFT_SIZE if rate >= 32000 else FFT_SIZE // 2
        self.rate = rate
        span = frames / columns
        self.count = int(np.clip(span // (self.size // 4), 1, WINDOWS_PER_COLUMN))
        centres = (np.arange(columns)[:, None] + (np.arange(self.count)[None, :] + 0.5) / self.count) * span
        starts = np.clip(np.round(centres - self.size / 2), 0, max(frames - self.size, 0))
        self.starts = starts.astype(np.int64).ravel()
        self.owner = np.repeat(np.arange(columns), self.count)
        self.next = 0
        self.window = np.hanning(self.size).astype(np.float32)
        # a full-scale sine reads 0 dB
        self.scale = 2.0 / self.window.sum()
        self.power = np.zeros((channels, columns, self.size // 2 + 1), np.float64)
        self.tail = np.zeros((channels, 0), np.float32)
        self.end = 0

    def add(self, block: Block, position: int) -> None:
        buffer = np.concatenate([self.tail, block], axis=1)
        self.end = position + block.shape[1]
        origin = self.end - buffer.shape[1]
        self._windows(buffer, origin, int(np.searchsorted(self.starts, self.end - self.size, side="right")))
        self.tail = buffer[:, max(0, buffer.shape[1] - self.size):].copy()

    def _windows(self, buffer: Block, origin: int, stop: int) -> None:
        ramp = np.arange(self.size)
        while self.next < stop:
            chunk = slice(self.next, min(stop, self.next + 256))
            index = (self.starts[chunk] - origin)[:, None] + ramp[None, :]
            frames = buffer[:, index] * self.window
            spectrum = np.abs(np.fft.rfft(frames, axis=-1)) * self.scale
            owner = self.owner[chunk]
            # owners ascend, so each column's windows are one run
            runs = np.flatnonzero(np.diff(owner, prepend=-1))
            self.power[:, owner[runs]] += np.add.reduceat(spectrum ** 2, runs, axis=1)
            self.next = chunk.stop

    def result(self) -> Tuple[Block, float, float]:
        """(channels, rows, columns) in dB over log-spaced frequencies, and the frequency range."""
        if self.next < len(self.starts):
            # windows reaching past the last frame: zeros beyond it
            buffer = np.concatenate([self.tail, np.zeros((self.tail.shape[0], self.size), np.float32)], axis=1)
            origin = self.end - self.tail.shape[1]
            self.starts[self.next:] = np.clip(self.starts[self.next:], origin, None)
            self._windows(buffer, origin, len(self.starts))
        db = 10.0 * np.log10(self.power / self.count + 1e-14)
        freqs = np.fft.rfftfreq(self.size, 1.0 / self.rate)
        high = self.rate / 2
        low = min(LOW_HZ, high / 10)
        rows = np.geomspace(low, high, SPEC_ROWS)
        image = np.empty((db.shape[0], SPEC_ROWS, db.shape[1]), np.float32)
        for c in range(db.shape[0]):
            for x in range(db.shape[1]):
                image[c, :, x] = np.interp(rows, freqs, db[c, x])
        return image, low, high


def blocks(given: Any, info: Info, num_channels: Optional[int],
           options: Dict[str, Any]) -> Tuple[int, Iterator[Block]]:
    """(frames, iterator of (channels, n) float32 blocks) for the plot.

    A whole stream of known length streams through OpusFile in constant
    memory; a crop or a stream of unknown length is read whole first.
    """
    crop = options["start"] > 0 or options["stop"] is not None
    url = {k: v for k, v in options.items() if k in OPEN_OPTIONS}
    if info.frames and not crop:
        def stream() -> Iterator[Block]:
            with OpusFile(given, num_channels=num_channels, gain=options["gain"], **url) as f:
                yield from f.blocks(BLOCK)
        return info.frames, stream()
    data, _ = read(given, num_channels=num_channels, **options)
    return data.shape[1], (data[:, b:b + BLOCK] for b in range(0, data.shape[1], BLOCK))


def title(name: str, info: Info, channels_note: str) -> str:
    """The facts of the stream; those the source cannot tell (a live stream's
    length, links and bitrate) drawn as unknown."""
    facts = [f"{info.num_channels} ch{channels_note}",
             "length unknown" if info.duration is None else clock(info.duration),
             f"{info.sample_rate / 1000:g} kHz"]
    if info.input_sample_rate and info.input_sample_rate != info.sample_rate:
        facts[-1] += f" (input {info.input_sample_rate / 1000:g} kHz)"
    if info.bitrate is None:
        facts.append("bitrate unknown")
    elif info.bitrate:
        facts.append(f"{info.bitrate / 1000:.0f} kbit/s")
    if info.num_links is None:
        facts.append("links unknown")
    elif info.num_links > 1:
        facts.append(f"{info.num_links} links")
    short = name.rstrip("/").rpartition("/")[2] or name
    return f"{short}  \u2014  " + ", ".join(facts)




def output_channels(info: Info, asked: Optional[int]) -> Optional[int]:
    """The num_channels to decode with: as asked; else as stored up to two,
    the mix of more to one, and for links of differing channel counts the
    stereo downmix (one when a link has more than two)."""
    if asked is not None:
        return asked
    counts = {link.num_channels for link in info.links} | {info.num_channels}
    if len(counts) > 1:
        return 1 if max(counts) > 2 else 2
    return 1 if info.num_channels > 2 else None


def link_marks(info: Info, t0: float, t1: float) -> List[Tuple[float, int]]:
    """(seconds, link number from 1) of each link start after the first within [t0, t1]."""
    return [(link.start, n) for n, link in enumerate(info.links, 1) if n > 1 and t0 <= link.start <= t1]


def figure(given: Any, name: str, width: int, height: int, options: Dict[str, Any],
           num_channels: Optional[int] = None) -> Figure:
    """The finished matplotlib figure, `width` x `height` pixels; links after
    the first are marked where they start."""
    url = {k: v for k, v in options.items() if k in OPEN_OPTIONS}
    info = read_info(given, **url)
    num_channels = output_channels(info, num_channels)
    channels = num_channels or info.num_channels
    frames, source = blocks(given, info, num_channels, options)
    rate = info.sample_rate
    dpi = 100
    fig = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    inner = fig.get_layout_engine()
    assert isinstance(inner, ConstrainedLayoutEngine)
    inner.set(w_pad=0.04, h_pad=0.03, hspace=0.02, wspace=0.01)
    columns = max(16, int(width * 0.9))
    envelope = Envelope(channels, max(frames, 1), columns)
    spectrogram = Spectrogram(channels, max(frames, 1), columns, rate)
    position = 0
    for block in source:
        block = np.ascontiguousarray(block, dtype=np.float32)
        if block.shape[1] == 0:
            continue
        if position + block.shape[1] > frames:  # the stream ran longer than its header said
            block = block[:, :max(frames - position, 0)]
            if block.shape[1] == 0:
                break
        envelope.add(block, position)
        spectrogram.add(block, position)
        position += block.shape[1]
    low, high = envelope.result()
    image, fmin, fmax = spectrogram.result()

    t0 = options["start"]
    t1 = t0 + max(frames, 1) / rate
    x = t0 + (np.arange(columns) + 0.5) * (t1 - t0) / columns
    if channels == 1 and info.num_channels > 1:
        labels = ["mix of %d" % info.num_channels]
    else:
        labels = ["left", "right"] if channels == 2 else ["mono"]
    grid = fig.add_gridspec(2 * channels, 2, width_ratios=(1, 0.015),
                            height_ratios=[1] * channels + [1.5] * channels)
    axes: List[Any] = []
    for c in range(channels):
        ax = fig.add_subplot(grid[c, 0], sharex=axes[0] if axes else None)
        peak = float(max(abs(low[c].min()), abs(high[c].max()), 0.0))
        limit = max(peak * 1.08, 1e-3)
        ax.fill_between(x, low[c], high[c], color=WAVE_COLOR, linewidth=0.6, edgecolor=WAVE_COLOR, step="mid")
        ax.set_ylim(-limit, limit)
        ax.axhline(0, color="#999999", linewidth=0.4, zorder=0)
        dbfs = f"{20 * math.log10(peak):.1f} dBFS" if peak > 0 else "silent"
        ax.set_ylabel(f"{labels[c]}\npeak {dbfs}", fontsize=8)
        ax.tick_params(labelsize=7, labelbottom=False)
        ax.margins(x=0)
        axes.append(ax)
    vmax = float(np.ceil(image.max() / 10) * 10) if image.size else 0.0
    vmin = vmax - DB_RANGE
    shown = None
    for c in range(channels):
        ax = fig.add_subplot(grid[channels + c, 0], sharex=axes[0])
        shown = ax.imshow(image[c], origin="lower", aspect="auto", cmap="magma", vmin=vmin, vmax=vmax,
                          extent=(t0, t1, math.log10(fmin), math.log10(fmax)), interpolation="nearest")
        ticks = [f for f in FREQ_TICKS if fmin <= f <= fmax]
        ax.set_yticks([math.log10(f) for f in ticks])
        ax.set_yticklabels([f"{f // 1000}k" if f >= 1000 else str(f) for f in ticks])
        ax.set_ylabel(f"{labels[c]}\nHz", fontsize=8)
        ax.tick_params(labelsize=7, labelbottom=(c == channels - 1))
        axes.append(ax)
    for at, number in link_marks(info, t0, t1):
        for ax in axes:
            ax.axvline(at, color=LINK_COLOR, linewidth=0.8, linestyle="--")
        axes[0].annotate(f"link {number}", (at, 1.0), xycoords=("data", "axes fraction"), fontsize=7,
                         color=LINK_COLOR, xytext=(2, -2), textcoords="offset points", va="top")
    axes[-1].set_xlabel("time (s)", fontsize=8)
    axes[0].set_xlim(t0, t1)
    assert shown is not None
    bar = fig.colorbar(shown, cax=fig.add_subplot(grid[channels:, 1]))
    bar.set_label("dB", fontsize=8)
    bar.ax.tick_params(labelsize=7)
    note = "" if num_channels is None or num_channels == info.num_channels else f" (as {num_channels})"
    fig.suptitle(title(name, info, note), fontsize=10)
    return fig


def save(fig: Figure, stream: IO[bytes], fmt: str) -> None:
    try:
        fig.savefig(stream, format=fmt, dpi=100)
    finally:
        plt.close(fig)
