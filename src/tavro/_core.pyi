"""The decoding core of tavro (nanobind extension); use the tavro package instead."""

from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt

SOURCE_FD: int
SOURCE_MEMORY: int
SOURCE_FILELIKE: int
SOURCE_URL: int
SEEK_RAW: int
SEEK_LOOSE: int
SEEK_EXACT: int
GAIN_HEADER: int
GAIN_TRACK: int
GAIN_ALBUM: int
GAIN_NONE: int
CHANNELS_STORED: int
CHANNELS_MONO: int
CHANNELS_STEREO: int
MIN_RATE: int
MAX_RATE: int

def seam_proof_problem() -> str | None: ...
def display_url(url: str) -> str: ...
def max_frames_in_bytes(size: int, rate: int) -> int: ...
def check_sample_rate(rate: int, shown: str) -> None: ...

class ReaderOptions:
    rate: int
    gain: int
    channels: int
    stream: int
    track: int
    whole: bool
    def __init__(self, rate: int = 48000, gain: int = ..., channels: int = ..., stream: int = 0,
                 track: int = -1, whole: bool = False) -> None: ...

def header_line(name: str, value: str) -> str: ...

class HttpOptions:
    headers: list[str]
    timeout: float
    retries: int
    backoff: float
    proxy_host: str
    proxy_port: int
    proxy_user: str
    proxy_pass: str
    verify_tls: bool
    def __init__(self) -> None: ...

class Decoder:
    @staticmethod
    def open(kind: int, target: Any, display: str, options: ReaderOptions, http: HttpOptions = ...,
             seekable: bool = False) -> "Decoder": ...
    @property
    def channels(self) -> int: ...
    @property
    def rate(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def seekable(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    def position(self) -> int: ...
    def seek(self, frame: int, mode: int) -> None: ...
    def read(self, count: int, int16: bool, planar: bool) -> npt.NDArray[Any]: ...
    def read_range(self, start: int, stop: int, mode: int, int16: bool, planar: bool) -> npt.NDArray[Any]: ...
    def read_into(self, out: npt.NDArray[Any], offset: int, count: int, planar: bool) -> int: ...
    def info(self) -> dict[str, Any]: ...
    def close(self) -> None: ...
    def keep_checkpoints(self, on: bool) -> None: ...
    def read_split(self, threads: int, count: int, int16: bool, planar: bool, stop: Callable[[], bool],
                   options: dict[str, Any]) -> Optional[npt.NDArray[Any]]: ...
    def read_split_into(self, threads: int, out: npt.NDArray[Any], count: int, planar: bool,
                        stop: Callable[[], bool], options: dict[str, Any]) -> Optional[int]: ...
    def seams(self) -> list[tuple[int, str, int, bool, str | None]]: ...
    def set_policy(self, loose: int, loose_check: int, tolerance: float, first: int, second: int,
                   window: int) -> None: ...

# The writer (native/_core/encoder.hpp).
DEST_FD: int
DEST_MEMORY: int
DEST_FILELIKE: int

class Vbr:
    OFF: "Vbr"
    ON: "Vbr"
    CONSTRAINED: "Vbr"

class Application:
    AUDIO: "Application"
    VOIP: "Application"
    LOWDELAY: "Application"

class EncodeOptions:
    rate: int
    channels: int
    bitrate: Optional[int]
    complexity: int
    application: Application
    frame_duration: float
    vbr: Vbr
    serial: Optional[int]
    tags: list[tuple[str, str]]
    def __init__(self) -> None: ...

def check_encode_options(options: EncodeOptions) -> None: ...
def read_back_frames(n48: int, rate: int) -> int: ...
def frames_at_48k(frames: int, rate: int) -> int: ...
def resample(data: npt.NDArray[np.float32], from_rate: int, to_rate: int) -> npt.NDArray[np.float32]: ...

class Writer:
    def __init__(self, kind: int, target: Any, options: EncodeOptions) -> None: ...
    def write(self, data: npt.NDArray[Any], channels_first: bool) -> None: ...
    def close(self) -> Optional[bytes]: ...
    def abort(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def frames(self) -> int: ...
