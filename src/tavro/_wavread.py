"""Reading WAV files for `tavro encode`: PCM 16, 24 and 32 bit, float 32 and
64 bit, plain or WAVE_FORMAT_EXTENSIBLE, from a file or a pipe.

A data chunk whose size is 0 or 0xFFFFFFFF (a WAV streamed by a program that
could not seek back) runs to the end of the input."""

from __future__ import annotations

import struct
from typing import BinaryIO, List, NamedTuple, Optional

import numpy as np

__all__ = ["Wav", "read_wav", "to_vorbis_order", "WavError"]

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE
# The GUID tail shared by KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT.
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"

# Speaker bits of WAVE_FORMAT_EXTENSIBLE's channel mask.
FL, FR, FC, LFE, BL, BR, BC, SL, SR = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x100, 0x200, 0x400
# Mapping family 1's order of the same speakers (RFC 7845 5.1.1.2).
VORBIS_ORDER = {
    3: [FL, FC, FR],
    4: [FL, FR, BL, BR],
    5: [FL, FC, FR, BL, BR],
    6: [FL, FC, FR, BL, BR, LFE],
    7: [FL, FC, FR, SL, SR, BC, LFE],
    8: [FL, FC, FR, SL, SR, BL, BR, LFE],
}


class WavError(ValueError):
    """The input is not a WAV file this reader takes."""


class Wav(NamedTuple):
    data: np.ndarray  # frames x channels: int16 for 16-bit PCM, float32 for other PCM, float32/float64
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


def _samples(raw: bytes, code: int, bits: int, channels: int) -> np.ndarray:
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
        if len(fmt) < 40 or fmt[26:40] != _GUID_TAIL:
            raise WavError("WAVE_FORMAT_EXTENSIBLE with an unknown sub-format")
        mask = struct.unpack("<I", fmt[20:24])[0] or None
        code = struct.unpack("<H", fmt[24:26])[0]
    if channels == 0 or rate == 0:
        raise WavError("WAV header with no channels or a rate of 0")
    raw = _read_to_end(stream) if size in (0, 0xFFFFFFFF) else _read_exact(stream, size)
    return Wav(_samples(raw, code, bits, channels), rate, mask)


def to_vorbis_order(data: np.ndarray, mask: Optional[int]) -> np.ndarray:
    """frames x channels in WAV order (speakers by mask bit) as mapping family
    1 orders them. A mask naming other speakers than family 1's layout for
    that channel count (or none, for 3 to 8 channels: the standard layout
    assumed) leaves the order as it is."""
    channels = data.shape[1]
    layout = VORBIS_ORDER.get(channels)
    if layout is None:
        return data
    if mask is None:
        mask = sum(layout)
    if mask != sum(layout):
        return data
    wav_order = sorted(layout)
    return data[:, [wav_order.index(speaker) for speaker in layout]]
