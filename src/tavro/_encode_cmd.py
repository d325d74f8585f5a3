"""`tavro encode INPUT... -o OUT`: WAV, NPY or standard input to Ogg Opus."""

from __future__ import annotations

import argparse
import concurrent.futures
import io
import os
import sys
import threading
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _core
from ._wavread import WavError, read_wav, to_vorbis_order
from ._write import write

__all__ = ["add_parser", "run"]

STDIO = "-"
_NPY_MAGIC = b"\x93NUMPY"


class _Failure(Exception):
    """One input that cannot be encoded; the message says why."""


def _bitrate(text: str) -> int:
    """bit/s: 24000, 24k or 24.5k."""
    scale = 1000 if text[-1:].lower() == "k" else 1
    try:
        value = float(text[:-1] if scale == 1000 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid bitrate: {text!r} (bit/s, or kbit/s with k: 24k)") from None
    if value != value or value < 1 or value > 1 << 31:
        raise argparse.ArgumentTypeError(f"invalid bitrate: {text!r}")
    return int(round(value))


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _tag(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"a tag is KEY=VALUE, got {text!r}")
    return key, value


def add_parser(subparsers: Any, progress: Optional[Callable[[int, bool], Any]] = None) -> argparse.ArgumentParser:
    """Adds the encode command; progress(total, enabled) makes the progress
    bar (the decode command's)."""
    p = subparsers.add_parser("encode", help="encode WAV or NPY files to Ogg Opus", description=(
        "Encode one input to one file, or many into a folder as OUT/NAME.opus. An input is a WAV file "
        "(PCM 16/24/32 bit or float), an NPY file (channels x frames, or 1-D; give --input-rate) or - for "
        "standard input. Outputs are written under a temporary name and renamed when complete."))
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="output file, folder (for many inputs), or - for standard output")
    p.add_argument("--bitrate", type=_bitrate, metavar="RATE",
                   help="bit/s, or kbit/s with k (24k); default: libopus's for the channels")
    p.add_argument("--sample-rate", type=_positive, metavar="HZ",
                   help="resample to HZ on the way (the rate the stream reads back at); default: the input's")
    p.add_argument("--input-rate", type=_positive, metavar="HZ", help="the sample rate of NPY input")
    p.add_argument("--num-channels", type=_positive, metavar="N",
                   help="1: the mean of all channels; 2 from mono: the channel twice (default: as the input)")
    p.add_argument("--tag", type=_tag, action="append", default=[], metavar="KEY=VALUE",
                   help="a comment to store (repeat for more)")
    p.add_argument("--complexity", type=int, default=10, metavar="N", help="0-10 (default 10)")
    p.add_argument("--frame-duration", type=float, default=20, metavar="MS",
                   help="2.5, 5, 10, 20 (default), 40 or 60")
    p.add_argument("--vbr", choices=("off", "on", "constrained"), default="constrained",
                   help="rate control (default constrained)")
    p.add_argument("--application", choices=("audio", "voip", "lowdelay"), default="audio",
                   help="libopus's tuning (default audio)")
    p.add_argument("--serial", type=int, metavar="N", help="Ogg serial number (default: random)")
    p.add_argument("-j", "--jobs", type=_positive, default=1, metavar="N", help="encode N inputs at once (default 1)")
    p.add_argument("--overwrite", action="store_true", help="replace existing output files")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=run, parser=p, progress=progress)
    return p


def _read_input(source: str, args: argparse.Namespace) -> Tuple[np.ndarray, int]:
    """frames x channels and the rate."""
    stream: BinaryIO
    if source == STDIO:
        stream = io.BytesIO(sys.stdin.buffer.read())
    else:
        stream = open(source, "rb")
    with stream:
        magic = stream.read(6)
        stream.seek(0)
        if magic[:4] == b"RIFF":
            try:
                wav = read_wav(stream)
            except WavError as exc:
                raise _Failure(str(exc)) from None
            return to_vorbis_order(wav.data, wav.mask), args.input_rate or wav.rate
        if magic == _NPY_MAGIC:
            data = np.load(stream, allow_pickle=False)
            if args.input_rate is None:
                raise _Failure("NPY input needs --input-rate")
            if data.ndim not in (1, 2):
                raise _Failure(f"NPY input must be 1-D or channels x frames, got shape {data.shape}")
            return (data[:, np.newaxis] if data.ndim == 1 else data.T), args.input_rate
    raise _Failure("not a WAV or NPY file")


def _floats(data: np.ndarray) -> np.ndarray:
    if data.dtype == np.int16:
        return data.astype(np.float32) * np.float32(1 / 32768)
    return data.astype(np.float32, copy=False)


def _channels(data: np.ndarray, wanted: Optional[int]) -> np.ndarray:
    have = data.shape[1]
    if wanted is None or wanted == have:
        return data
    if wanted == 1:
        return _floats(data).mean(axis=1, keepdims=True, dtype=np.float32)
    if wanted == 2 and have == 1:
        return np.repeat(data, 2, axis=1)
    raise _Failure(f"--num-channels {wanted} from {have} channels: only 1 (the mean) or 2 from mono")


def _options(args: argparse.Namespace) -> Dict[str, Any]:
    tags: Dict[str, List[str]] = {}
    for key, value in args.tag:
        tags.setdefault(key, []).append(value)
    return dict(bitrate=args.bitrate, complexity=args.complexity, application=args.application,
                frame_duration=args.frame_duration, vbr=args.vbr, tags=tags, serial=args.serial)


def encode_one(source: str, target: str, args: argparse.Namespace, cancel: threading.Event) -> float:
    """Encodes one input into target; returns the seconds of audio."""
    if cancel.is_set():
        raise KeyboardInterrupt
    if target != STDIO and not args.overwrite and os.path.lexists(target):
        raise _Failure(f"{target} exists (use --overwrite to replace it)")
    data, rate = _read_input(source, args)
    data = _channels(data, args.num_channels)
    if args.sample_rate is not None and args.sample_rate != rate:
        data = _core.resample(np.ascontiguousarray(_floats(data)), rate, args.sample_rate)
        rate = args.sample_rate
    dest: Any = sys.stdout.buffer if target == STDIO else target
    write(dest, data, rate, channels_first=False, **_options(args))
    if target == STDIO:
        sys.stdout.buffer.flush()
    return data.shape[0] / rate


def _plan(args: argparse.Namespace) -> List[Tuple[str, str]]:
    out = args.output
    if len(args.inputs) == 1 and not os.path.isdir(out):
        return [(args.inputs[0], out)]
    if out == STDIO:
        raise _Failure("many inputs need -o FOLDER, not -")
    if os.path.exists(out) and not os.path.isdir(out):
        raise _Failure(f"{out} is not a folder; many inputs need -o FOLDER")
    plan: List[Tuple[str, str]] = []
    seen: Dict[str, str] = {}
    for source in args.inputs:
        stem = "stdin" if source == STDIO else os.path.splitext(os.path.basename(source))[0]
        target = os.path.join(out, stem + ".opus")
        if target in seen:
            raise _Failure(f"{seen[target]} and {source} would both be written to {target}")
        seen[target] = source
        plan.append((source, target))
    return plan


def _reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror + (f": {exc.filename}" if exc.filename else "")
    return str(exc)


def run(args: argparse.Namespace) -> int:
    try:
        plan = _plan(args)
    except _Failure as exc:
        args.parser.error(str(exc))
    if len(plan) > 1:
        os.makedirs(args.output, exist_ok=True)
    enabled = len(plan) > 1 and not args.quiet and sys.stderr.isatty()
    progress = args.progress(len(plan), enabled) if args.progress is not None else None
    if progress is not None and progress.bar is not None:
        progress.bar.set_description("encoding")
    cancel = threading.Event()
    failed = 0

    def finish(source: str, call: Callable[[], float]) -> None:
        nonlocal failed
        try:
            seconds = call()
        except (_Failure, OSError, ValueError, MemoryError) as exc:
            failed += 1
            text = f"tavro: {source}: {_reason(exc)}"
            if progress is not None:
                progress.message(text)
            else:
                print(text, file=sys.stderr)
            seconds = 0.0
        if progress is not None:
            progress.done(seconds)

    try:
        if args.jobs <= 1 or len(plan) == 1:
            for source, target in plan:
                finish(source, lambda: encode_one(source, target, args, cancel))
        else:
            with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
                try:
                    futures = [(s, pool.submit(encode_one, s, t, args, cancel)) for s, t in plan]
                    for source, future in futures:
                        finish(source, future.result)
                except BaseException:
                    cancel.set()
                    pool.shutdown(wait=True, cancel_futures=True)
                    raise
    finally:
        if progress is not None:
            progress.close()
    return 1 if failed else 0
