"""RIFF/WAVE output: the header, the Opus to WAV channel order, the samples."""

from __future__ import annotations

import struct
from typing import Any, BinaryIO, Optional, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["wav_header", "wav_layout", "write_wav", "WAV_LIMIT"]

WAV_LIMIT = 0xFFFFFFFF

# Opus multichannel order (mapping family 1) -> WAV order, and the WAV speaker
# mask for it; the same reordering opusdec and ffmpeg apply.
WAV_ORDER = {
    3: ((0, 2, 1), 0x7),
    4: ((0, 1, 2, 3), 0x33),
    5: ((0, 2, 1, 3, 4), 0x37),
    6: ((0, 2, 1, 5, 3, 4), 0x3F),
    7: ((0, 2, 1, 6, 5, 3, 4), 0x70F),
    8: ((0, 2, 1, 7, 5, 6, 3, 4), 0x63F),
}
KSDATAFORMAT_SUBTYPE = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def wav_header(frames: int, channels: int, rate: int, float32: bool, mask: Optional[int] = None) -> bytes:
    """RIFF/WAVE header for interleaved little-endian samples that follow it.
    ValueError when the file would pass the 4 GiB of RIFF sizes."""
    width = 4 if float32 else 2
    code = 3 if float32 else 1
    data_size = frames * channels * width
    extensible = channels > 2 or mask is not None
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else code, channels, rate,
                      rate * channels * width, channels * width, width * 8)
    if extensible:
        fmt += struct.pack("<HHI", 22, width * 8, mask or 0) + struct.pack("<H", code) + KSDATAFORMAT_SUBTYPE
    elif float32:
        fmt += struct.pack("<H", 0)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if float32:
        chunks += b"fact" + struct.pack("<II", 4, frames)
    riff_size = 4 + len(chunks) + 8 + data_size + (data_size & 1)
    if riff_size > WAV_LIMIT:
        raise ValueError("too long for a WAV file (4 GiB at most); use --format npy or --pcm16")
    return b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + chunks + b"data" + struct.pack("<I", data_size)


def wav_layout(data: npt.NDArray[Any], mapping_family: int) -> Tuple[npt.NDArray[Any], Optional[int]]:
    """Samples (frames, channels) in WAV channel order, and the speaker mask."""
    channels = data.shape[1]
    if mapping_family == 1 and channels in WAV_ORDER:
        order, mask = WAV_ORDER[channels]
        return np.ascontiguousarray(data[:, list(order)]), mask
    return data, None


def write_wav(stream: BinaryIO, data: npt.NDArray[Any], rate: int, mask: Optional[int]) -> None:
    """data (frames, channels), float32 or int16, as a WAV file."""
    stream.write(wav_header(data.shape[0], data.shape[1], rate, data.dtype == np.float32, mask))
    # Chunked so that a pipe reader starts early and no second copy is made.
    step = max(1, (1 << 22) // max(1, data.shape[1] * data.itemsize))
    little = data.dtype.newbyteorder("<")
    for begin in range(0, data.shape[0], step):
        piece = np.ascontiguousarray(data[begin:begin + step].astype(little, copy=False))
        stream.write(piece.data.cast("B"))
