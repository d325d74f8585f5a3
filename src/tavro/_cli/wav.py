"""RIFF/WAVE files: the reader `tavro encode` takes its input with, the
writer `tavro decode` puts its output in, and the one speaker table both
reorder channels by (WAV order: by speaker bit; Opus: mapping family 1's
Vorbis order).

The reader takes PCM 16, 24 and 32 bit, float 32 and 64 bit, plain or
WAVE_FORMAT_EXTENSIBLE, from a file or a pipe. A data chunk whose size is 0
or 0xFFFFFFFF (a WAV streamed by a program that could not seek back) runs to
the end of the input."""

from __future__ import annotations

import struct
from typing import Any, BinaryIO, Dict, List, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["Wav", "WavError", "read_wav", "to_vorbis_order", "wav_header", "wav_layout", "write_wav", "WAV_LIMIT"]

WAV_LIMIT = 0xFFFFFFFF
# The format codes: WAVE_FORMAT_PCM, _IEEE_FLOAT, _EXTENSIBLE.
_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE

# Speaker bits of WAVE_FORMAT_EXTENSIBLE's channel mask.
FL, FR, FC, LFE, BL, BR, BC, SL, SR = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x100, 0x200, 0x400
# Mapping family 1's order of the speakers (RFC 7845 5.1.1.2) by channel
# count. A WAV file holds the same speakers by ascending bit; the mask is
# their sum.
VORBIS_ORDER: Dict[int, List[int]] = {
    3: [FL, FC, FR],
    4: [FL, FR, BL, BR],
    5: [FL, FC, FR, BL, BR],
    6: [FL, FC, FR, BL, BR, LFE],
    7: [FL, FC, FR, SL, SR, BC, LFE],
    8: [FL, FC, FR, SL, SR, BL, BR, LFE],
}


def wav_order(channels: int) -> Optional[Tuple[List[int], int]]:
    """For family 1's layout of `channels`: the Vorbis-order channel in each
    WAV position, and the speaker mask; None for a count it has no layout for.
    The same reordering opusdec and ffmpeg apply."""
    layout = VORBIS_ORDER.get(channels)
    if layout is None:
        return None
    return [layout.index(speaker) for speaker in sorted(layout)], sum(layout)


# KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT after their first two bytes (the format code).
KSDATAFORMAT_SUBTYPE = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def wav_header(frames: int, channels: int, rate: int, float32: bool, mask: Optional[int] = None) -> bytes:
    """RIFF/WAVE header for interleaved little-endian samples that follow it.
    ValueError when the file would pass the 4 GiB of RIFF sizes."""
    width = 4 if float32 else 2
    code = _FLOAT if float32 else _PCM
    data_size = frames * channels * width
    extensible = channels > 2 or mask is not None
    fmt = struct.pack("<HHIIHH", _EXTENSIBLE if extensible else code, channels, rate,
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
    order = wav_order(data.shape[1]) if mapping_family == 1 else None
    if order is None:
        return data, None
    positions, mask = order
    return np.ascontiguousarray(data[:, positions]), mask


def write_wav(stream: BinaryIO, data: npt.NDArray[Any], rate: int, mask: Optional[int]) -> None:
    """data (frames, channels), float32 or int16, as a WAV file."""
    stream.write(wav_header(data.shape[0], data.shape[1], rate, data.dtype == np.float32, mask))
    # Chunked so that a pipe reader starts early and no second copy is made.
    step = max(1, (1 << 22) // max(1, data.shape[1] * data.itemsize))
    little = data.dtype.newbyteorder("<")
    for begin in range(0, data.shape[0], step):
        piece = np.ascontiguousarray(data[begin:begin + step].astype(little, copy=False))
        stream.write(piece.data.cast("B"))


# Reading


class WavError(ValueError):
    """The input is not a WAV file this reader takes."""


class Wav(NamedTuple):
    data: npt.NDArray[Any]  # frames x channels: int16 for 16-bit PCM, float32 for other PCM, float32/float64
    rate: int
    mask: Optional[int]  # the speaker mask of an extensible header


def _read_exact(stream: BinaryIO, n: int) -> bytes:
    parts: List[bytes] = []
    while n > 0:
        piece = stream.read(n)
        if not piece:
            break
        parts.append(piece)
        n -= len(piece)
    return b"".join(parts)


def _read_to_end(stream: BinaryIO) -> bytes:
    parts: List[bytes] = []
    while True:
        piece = stream.read(1 << 20)
        if not piece:
            return b"".join(parts)
        parts.append(piece)


def _samples(raw: bytes, code: int, bits: int, channels: int) -> npt.NDArray[Any]:
    width = bits // 8
    usable = len(raw) - len(raw) % (width * channels)
    raw = raw[:usable]
    if code == _FLOAT and bits in (32, 64):
        data = np.frombuffer(raw, dtype="<f4" if bits == 32 else "<f8").astype(
            np.float32 if bits == 32 else np.float64)
    elif code == _PCM and bits == 16:
        data = np.frombuffer(raw, dtype="<i2").astype(np.int16)
    elif code == _PCM and bits == 24:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        value = (b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)) << 8  # sign from the top byte
        data = (value >> 8).astype(np.float32) * np.float32(1 / 8388608)
    elif code == _PCM and bits == 32:
        data = (np.frombuffer(raw, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    else:
        kind = "float" if code == _FLOAT else "PCM"
        raise WavError(f"{bits}-bit {kind} WAV is not supported (PCM 16, 24, 32 bit; float 32, 64 bit)")
    return data.reshape(-1, channels)


def read_wav(stream: BinaryIO) -> Wav:
    """Reads a whole WAV file from stream. Raises WavError for anything else."""
    head = _read_exact(stream, 12)
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise WavError("not a WAV file (no RIFF/WAVE header)")
    fmt: Optional[bytes] = None
    while True:
        chunk = _read_exact(stream, 8)
        if len(chunk) < 8:
            raise WavError("WAV file without a data chunk")
        name, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
        if name == b"data":
            break
        body = _read_exact(stream, size + (size & 1))
        if name == b"fmt ":
            fmt = body[:size]
    if fmt is None or len(fmt) < 16:
        raise WavError("WAV file without a format chunk before its data")
    code, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    mask = None
    if code == _EXTENSIBLE:
        if len(fmt) < 40 or fmt[26:40] != KSDATAFORMAT_SUBTYPE:
            raise WavError("WAVE_FORMAT_EXTENSIBLE with an unknown sub-format")
        mask = struct.unpack("<I", fmt[20:24])[0] or None
        code = struct.unpack("<H", fmt[24:26])[0]
    if channels == 0 or rate == 0:
        raise WavError("WAV header with no channels or a rate of 0")
    raw = _read_to_end(stream) if size in (0, 0xFFFFFFFF) else _read_exact(stream, size)
    return Wav(_samples(raw, code, bits, channels), rate, mask)


def to_vorbis_order(data: npt.NDArray[Any], mask: Optional[int]) -> npt.NDArray[Any]:
    """frames x channels in WAV order (speakers by mask bit) as mapping family
    1 orders them. A mask naming other speakers than family 1's layout for
    that channel count (or none, for 3 to 8 channels: the standard layout
    assumed) leaves the order as it is."""
    order = wav_order(data.shape[1])
    if order is None:
        return data
    positions, layout_mask = order
    if mask is not None and mask != layout_mask:
        return data
    return data[:, [positions.index(channel) for channel in range(len(positions))]]
