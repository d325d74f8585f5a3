"""`tavro decode`: sources to WAV or NPY files, many at once on the batch
engine of tavro.iread_many (one pool, one progress bar). Each output is
written, whole or not at all, as its decode ends; failure lines come in
command-line order."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import Any, BinaryIO, Callable, Dict, List, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .._api import read_with_info
from .._batch import imap_sources
from .._progress import AudioBar
from .batch import Report, batch_bar, source_bar, unique_names
from .common import (SOURCE_FAILURES, STDIO, UsageError, add_crop_options, add_source_options, crop_options,
                     open_source, positive_int)
from .files import commit_file, refuse_existing
from .wav import wav_layout, write_wav

__all__ = ["add_parser", "run", "plan_outputs"]

FORMATS = ("wav", "npy")
Plan = List[Tuple[str, str]]


def format_of(path: str, given: Optional[str]) -> str:
    if given:
        return given
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext in FORMATS:
        return ext
    raise UsageError(f"cannot tell the format from {path!r}; give --format wav or --format npy")


def plan_outputs(args: argparse.Namespace) -> Tuple[Plan, str, bool]:
    """[(source, output path or '-')], the format and whether OUT is a folder; or UsageError."""
    out, sources = args.output, args.sources
    if out == STDIO:
        if len(sources) != 1:
            raise UsageError("-o - takes exactly one source")
        return [(sources[0], STDIO)], args.format or "wav", False
    if sources.count(STDIO) > 1:
        raise UsageError("standard input (-) can be given only once")
    as_folder = len(sources) > 1 or os.path.isdir(out) or out.endswith(os.sep)
    if not as_folder:
        return [(sources[0], out)], format_of(out, args.format), False
    if os.path.exists(out) and not os.path.isdir(out):
        raise UsageError(f"{out} is not a folder; many sources need -o FOLDER")
    fmt = args.format or "wav"
    names = unique_names(sources, fmt)
    return [(s, os.path.join(out, n)) for s, n in zip(sources, names)], fmt, True


class Decoded(NamedTuple):
    """One source, decoded and laid out for its file."""
    write: Callable[[BinaryIO], None]
    seconds: float


def decode(entry: Tuple[str, str], *, fmt: str, overwrite: bool, options: Dict[str, Any],
           progress: Optional[AudioBar] = None) -> Decoded:
    """Decodes one (source, target) of the plan, opening the source once; on
    a pool thread, telling progress how far it has come. Refuses before
    decoding a target it may not replace."""
    source, target = entry
    if target != STDIO:
        refuse_existing(target, overwrite)
    told = None if progress is None else progress.reached
    data, rate, info = read_with_info(open_source(source), channels_first=(fmt == "npy"), progress=told, **options)
    if fmt == "npy":
        return Decoded(lambda stream: write_npy(stream, data), data.shape[1] / rate)
    samples, mask = wav_layout(data, info.mapping_family)
    return Decoded(lambda stream: write_wav(stream, samples, rate, mask), data.shape[0] / rate)


def write_npy(stream: BinaryIO, data: npt.NDArray[Any]) -> None:
    np.lib.format.write_array(stream, np.ascontiguousarray(data), allow_pickle=False)


def store(decoded: Decoded, target: str, overwrite: bool) -> None:
    if target == STDIO:
        decoded.write(sys.stdout.buffer)
        sys.stdout.buffer.flush()
    else:
        commit_file(decoded.write, target, overwrite)


def read_options(args: argparse.Namespace) -> Dict[str, Any]:
    return dict(num_channels=args.num_channels, exact=args.exact, sample_rate=args.sample_rate,
                dtype="int16" if args.pcm16 else "float32", **crop_options(args))


def run(args: argparse.Namespace) -> int:
    plan, fmt, folder = plan_outputs(args)
    if folder:
        os.makedirs(args.output, exist_ok=True)
    bar = batch_bar(len(plan), args.quiet, "decoding")
    one = source_bar(len(plan), args.quiet, "decoding")
    report = Report([source for source, _ in plan], bar)
    # window=1: no more decoded sources held than jobs run, one of them
    # perhaps being written
    outcomes = imap_sources(decode, plan, workers=args.jobs, errors="return", window=1, fmt=fmt,
                            overwrite=args.overwrite, options=read_options(args), progress=one)
    try:
        with contextlib.closing(outcomes):
            for index, outcome in outcomes:
                if one is not None:
                    one.close()  # before a failure line
                report.ended(index, *stored(outcome, plan[index][1], args.overwrite))
    finally:
        for shown in (bar, one):
            if shown is not None:
                shown.close()
    return 1 if report.failed else 0


def stored(outcome: Any, target: str, overwrite: bool) -> Tuple[float, Optional[BaseException]]:
    """(seconds written, failure) of one ended decode; a failure that is not
    the source's is raised."""
    try:
        if isinstance(outcome, BaseException):
            raise outcome
        store(outcome, target, overwrite)
        return outcome.seconds, None
    except SOURCE_FAILURES as exc:
        return 0.0, exc


def add_parser(commands: Any) -> None:
    parser: argparse.ArgumentParser = commands.add_parser("decode", help="decode to WAV or NPY files", description=(
        "Decode one source to one file, or many into a folder as OUT/NAME.wav (or .npy). "
        "Outputs are written under a temporary name and renamed when complete."))
    parser.add_argument("sources", nargs="+", metavar="SOURCE")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output file, folder, or - for standard output")
    parser.add_argument("--format", choices=FORMATS,
                        help="wav (32-bit float, default) or npy (channels x frames); default: from OUT's extension")
    parser.add_argument("--pcm16", action="store_true", help="16-bit integer samples instead of 32-bit float")
    parser.add_argument("--sample-rate", type=positive_int, metavar="HZ", help="output sample rate")
    parser.add_argument("--num-channels", type=int, choices=(1, 2),
                        help="1: the mean of all channels; 2: stereo downmix (default: as stored)")
    add_crop_options(parser)
    parser.add_argument("--exact", action="store_true", help="crops bit for bit equal to a whole decode")
    parser.add_argument("-j", "--jobs", type=positive_int, default=1, metavar="N",
                        help="decode N sources at once (default 1)")
    parser.add_argument("--overwrite", action="store_true", help="replace existing output files")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_source_options(parser)
    parser.set_defaults(run=run, parser=parser)
