"""What a typed caller writes; mypy --strict must accept it (test_typing.py)."""

import io
from typing import List, Optional

import numpy as np
import numpy.typing as npt

import tavro


def load(path: str) -> npt.NDArray[np.float32]:
    data, rate = tavro.read(path, start=1.5, stop=5.0, num_channels=1, dtype="float32", exact=True)
    assert rate == 48000
    return data.astype(np.float32)


def facts(blob: bytes) -> Optional[float]:
    info: tavro.Info = tavro.info(blob)
    tags: List[str] = info.tags.get("ARTIST", [])
    assert isinstance(tags, list)
    starts: List[float] = [link.start for link in info.links]
    frames: List[Optional[int]] = [link.frames for link in info.links]
    codecs: List[str] = [stream.codec for stream in info.streams]
    covers: List[bytes] = [picture.data for picture in info.pictures if picture.type == 3]
    layout: Optional[str] = info.channel_layout
    start: Optional[float] = info.start_time
    assert len(starts) == len(frames) and (codecs or covers or layout or start is None or start >= 0)
    return info.duration


def blocks(stream: io.BytesIO) -> int:
    total = 0
    with tavro.OpusFile(stream, channels_first=False, dtype=np.int16) as f:
        frames: Optional[int] = f.frames
        f.seek(0)
        for block in f.blocks(4800, overlap=480):
            total += int(block.shape[0])
        out = np.empty((100, f.num_channels), dtype=np.int16)
        total += int(f.read(out=out).shape[0]) + f.tell() + (frames or 0)
    return total


def failures(path: str) -> str:
    try:
        tavro.read(path)
    except tavro.FormatError as e:
        return str(e)
    except tavro.SourceError as e:
        return repr(e.__cause__)
    except tavro.Error as e:
        return str(e)
    return ""


def writing(path: str) -> bytes:
    data = np.zeros((2, 480), dtype=np.float32)
    tavro.write(path, data, 16000, bitrate=24000, vbr="on", tags={"TITLE": "x", "ARTIST": ["a", "b"]}, serial=1)
    with tavro.OpusWriter(None, 16000, 2, frame_duration=2.5) as w:
        w.write(data)
        frames: int = w.frames
    blob = tavro.write(None, data, 16000)
    return w.getvalue() + (blob or b"") + bytes(frames)


def packets(packet: bytes) -> int:
    enc = tavro.Encoder(48000, 2, bitrate=32000, fec=True, packet_loss=10)
    sent: list[bytes] = enc.encode(np.zeros((2, 960), dtype=np.float32)) + enc.flush()
    dec = tavro.Decoder.from_head(enc.opus_head, 16000, dtype="int16")
    out = np.empty((2, 1920), dtype=np.int16)
    frames = int(dec.decode(packet, out=out).shape[1]) + int(dec.decode(None, frames=320).shape[1])
    frames += int(dec.decode(packet, fec=True).shape[1]) + dec.last_duration + dec.final_range
    mode: Optional[str] = dec.mode
    return frames + len(sent) + enc.pre_skip + enc.frame_size + len(mode or dec.bandwidth or "")
