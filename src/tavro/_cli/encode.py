"""`tavro encode INPUT... -o OUT`: WAV, NPY or standard input to Ogg Opus,
many at once on the package's pool (one progress bar). Each output is
encoded straight into its temporary file and takes its name when complete;
failure lines come in command-line order."""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import threading
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .. import _core
from .._batch import imap_sources
from .._write import write
from .batch import Report, batch_bar, unique_names
from .common import SOURCE_FAILURES, STDIO, UsageError, open_source, positive_int
from .files import commit_file, refuse_existing
from .wav import read_wav, to_vorbis_order

__all__ = ["add_parser", "run", "plan_outputs"]

NPY_MAGIC = b"\x93NUMPY"
Plan = List[Tuple[str, str]]
# The suffix a folder's outputs get, by --container.
SUFFIXES = {None: "opus", "ogg": "opus", "webm": "webm", "matroska": "mka", "caf": "caf"}


def bitrate(text: str) -> int:
    """bit/s: 24000, 24k or 24.5k."""
    scale = 1000 if text[-1:].lower() == "k" else 1
    try:
        value = float(text[:-1] if scale == 1000 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid bitrate: {text!r} (bit/s, or kbit/s with k: 24k)") from None
    if value != value or value < 1 or value > 1 << 31:
        raise argparse.ArgumentTypeError(f"invalid bitrate: {text!r}")
    return int(round(value))


def tag(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"a tag is KEY=VALUE, got {text!r}")
    return key, value


def plan_outputs(args: argparse.Namespace) -> Plan:
    """[(input, output path or '-')]; or UsageError."""
    out, inputs = args.output, args.inputs
    if len(inputs) == 1 and not os.path.isdir(out):
        return [(inputs[0], out)]
    if out == STDIO:
        raise UsageError("many inputs need -o FOLDER, not -")
    if os.path.exists(out) and not os.path.isdir(out):
        raise UsageError(f"{out} is not a folder; many inputs need -o FOLDER")
    if inputs.count(STDIO) > 1:
        raise UsageError("standard input (-) can be given only once")
    names = unique_names(inputs, SUFFIXES[args.container])
    return [(source, os.path.join(out, name)) for source, name in zip(inputs, names)]


def read_input(source: str, input_rate: Optional[int]) -> Tuple[npt.NDArray[Any], int]:
    """frames x channels, in the Vorbis order for 3 to 8 channels, and the rate."""
    opened = open_source(source)
    stream: BinaryIO = io.BytesIO(opened) if isinstance(opened, bytes) else open(opened, "rb")
    with stream:
        magic = stream.read(len(NPY_MAGIC))
        stream.seek(0)
        if magic[:4] == b"RIFF":
            wav = read_wav(stream)
            return to_vorbis_order(wav.data, wav.mask), input_rate or wav.rate
        if magic == NPY_MAGIC:
            data = np.load(stream, allow_pickle=False)
            if input_rate is None:
                raise ValueError("NPY input needs --input-rate")
            if data.ndim not in (1, 2):
                raise ValueError(f"NPY input must be 1-D or channels x frames, got shape {data.shape}")
            return (data[:, np.newaxis] if data.ndim == 1 else data.T), input_rate
    raise ValueError("not a WAV or NPY file")


def floats(data: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    if data.dtype == np.int16:
        return data.astype(np.float32) * np.float32(1 / 32768)
    return data.astype(np.float32, copy=False)


def channels(data: npt.NDArray[Any], wanted: Optional[int]) -> npt.NDArray[Any]:
    have = data.shape[1]
    if wanted is None or wanted == have:
        return data
    if wanted == 1:
        mean: npt.NDArray[np.float32] = floats(data).mean(axis=1, keepdims=True, dtype=np.float32)
        return mean
    if wanted == 2 and have == 1:
        return np.repeat(data, 2, axis=1)
    raise ValueError(f"--num-channels {wanted} from {have} channels: only 1 (the mean) or 2 from mono")


def write_options(args: argparse.Namespace) -> Dict[str, Any]:
    tags: Dict[str, List[str]] = {}
    for key, value in args.tag:
        tags.setdefault(key, []).append(value)
    return dict(bitrate=args.bitrate, complexity=args.complexity, application=args.application,
                frame_duration=args.frame_duration, vbr=args.vbr, tags=tags, serial=args.serial,
                loudness=args.loudness)


class Stopping:
    """A stream that raises KeyboardInterrupt once the command has stopped, so
    that an encode still running on the pool ends at its next page and its
    temporary file is removed."""

    def __init__(self, stream: BinaryIO, stop: threading.Event) -> None:
        self._stream = stream
        self._stop = stop

    def write(self, data: bytes) -> int:
        if self._stop.is_set():
            raise KeyboardInterrupt
        return self._stream.write(data)

    # A seekable output lets the containers that note sizes at the end
    # (WebM's Cues, CAF) do so.
    def seekable(self) -> bool:
        return self._stream.seekable()

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._stream.seek(offset, whence)

    def tell(self) -> int:
        return self._stream.tell()

    def fileno(self) -> int:
        return self._stream.fileno()


def encode(entry: Tuple[str, str], *, args: argparse.Namespace, stop: threading.Event) -> float:
    """Encodes one (input, target) of the plan, on a pool thread; returns the
    seconds of audio. Refuses before reading an output it may not replace."""
    source, target = entry
    # The container the name asks for, decided before anything is read.
    container = _core.container_name(_core.container_for(b"" if target == STDIO else os.fsencode(target), args.container))
    if target != STDIO:
        refuse_existing(target, args.overwrite)
    data, rate = read_input(source, args.input_rate)
    data = channels(data, args.num_channels)
    if args.sample_rate is not None and args.sample_rate != rate:
        data = _core.resample(np.ascontiguousarray(floats(data)), rate, args.sample_rate)
        rate = args.sample_rate
    options = write_options(args)

    def encode_into(stream: BinaryIO) -> None:
        write(Stopping(stream, stop), data, rate, channels_first=False, container=container, **options)

    if target == STDIO:
        encode_into(sys.stdout.buffer)
        sys.stdout.buffer.flush()
    else:
        commit_file(encode_into, target, args.overwrite)
    return float(data.shape[0] / rate)


def run(args: argparse.Namespace) -> int:
    plan = plan_outputs(args)
    if len(plan) > 1:
        os.makedirs(args.output, exist_ok=True)
    bar = batch_bar(len(plan), args.quiet, "encoding")
    report = Report([source for source, _ in plan], bar)
    stop = threading.Event()
    # window=1: no more inputs held in memory than jobs run
    outcomes = imap_sources(encode, plan, workers=args.jobs, errors="return", window=1, args=args, stop=stop)
    try:
        with contextlib.closing(outcomes):
            for index, outcome in outcomes:
                report.ended(index, *ended(outcome))
    finally:
        stop.set()
        if bar is not None:
            bar.close()
    return 1 if report.failed else 0


def ended(outcome: Any) -> Tuple[float, Optional[BaseException]]:
    """(seconds encoded, failure) of one ended encode; a failure that is not
    the input's is raised."""
    if not isinstance(outcome, BaseException):
        return outcome, None
    if isinstance(outcome, SOURCE_FAILURES):
        return 0.0, outcome
    raise outcome


def add_parser(commands: Any) -> None:
    parser: argparse.ArgumentParser = commands.add_parser(
        "encode", help="encode WAV or NPY files to Opus", description=(
        "Encode one input to one file, or many into a folder as OUT/NAME.opus (.webm, .mka, .caf with "
        "--container). The container follows --container, else the output's suffix (.webm WebM, .mka/.mkv "
        "Matroska, .caf CAF, any other Ogg). An input is a WAV file "
        "(PCM 16/24/32 bit or float), an NPY file (channels x frames, or 1-D; give --input-rate) or - for "
        "standard input. Outputs are written under a temporary name and renamed when complete."))
    parser.add_argument("inputs", nargs="+", metavar="INPUT")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output file, folder (for many inputs), or - for standard output")
    parser.add_argument("--bitrate", type=bitrate, metavar="RATE",
                        help="bit/s, or kbit/s with k (24k); default: libopus's for the channels")
    parser.add_argument("--sample-rate", type=positive_int, metavar="HZ",
                        help="resample to HZ on the way (the rate the stream reads back at); default: the input's")
    parser.add_argument("--input-rate", type=positive_int, metavar="HZ", help="the sample rate of NPY input")
    parser.add_argument("--num-channels", type=positive_int, metavar="N",
                        help="1: the mean of all channels; 2 from mono: the channel twice (default: as the input)")
    parser.add_argument("--tag", type=tag, action="append", default=[], metavar="KEY=VALUE",
                        help="a comment to store (repeat for more)")
    parser.add_argument("--complexity", type=int, default=10, metavar="N", help="0-10 (default 10)")
    parser.add_argument("--frame-duration", type=float, default=20, metavar="MS",
                        help="2.5, 5, 10, 20 (default), 40 or 60")
    parser.add_argument("--vbr", choices=("off", "on", "constrained"), default="constrained",
                        help="rate control (default constrained)")
    parser.add_argument("--application", choices=("audio", "voip", "lowdelay"), default="audio",
                        help="libopus's tuning (default audio)")
    parser.add_argument("--serial", type=int, metavar="N", help="Ogg serial number (default: random)")
    parser.add_argument("--loudness", type=float, metavar="LUFS",
                        help="measure the input's loudness (EBU R128) and set the output gain that plays it at "
                        "this target, -70 to 0 (Ogg, WebM, Matroska; not to standard output)")
    parser.add_argument("--container", choices=("ogg", "webm", "matroska", "caf"),
                        help="the container (default: by the output's suffix; Ogg for standard output)")
    parser.add_argument("-j", "--jobs", type=positive_int, default=1, metavar="N",
                        help="encode N inputs at once (default 1)")
    parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    parser.set_defaults(run=run, parser=parser)
