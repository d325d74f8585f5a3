"""`tavro plot`: the picture of one source (see figure), to a file or to
standard output."""

from __future__ import annotations

import argparse
import os
import re
import sys
from typing import Any, BinaryIO, Tuple

from .common import (PROG, SOURCE_FAILURES, STDIO, add_crop_options, add_source_options, crop_options, display, fail,
                     open_source)
from .files import commit_file, refuse_existing

__all__ = ["add_parser", "run"]


def picture_size(text: str) -> Tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match or not (16 <= int(match[1]) <= 20000 and 16 <= int(match[2]) <= 20000):
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: WIDTHxHEIGHT in pixels, 16 to 20000 each")
    return int(match[1]), int(match[2])


def run(args: argparse.Namespace) -> int:
    try:
        # matplotlib is optional: imported only here, for this command.
        from . import figure
    except ImportError as exc:
        if exc.name and exc.name.split(".")[0] == "matplotlib":
            print(f"{PROG}: plot needs matplotlib: pip install matplotlib", file=sys.stderr)
            return 1
        raise
    width, height = args.size
    try:
        if args.output != STDIO:
            refuse_existing(args.output, args.overwrite)
        picture = figure.figure(open_source(args.source), display(args.source), width, height, crop_options(args),
                                args.num_channels)
        fmt = os.path.splitext(args.output)[1].lstrip(".").lower() or "png"

        def writer(stream: BinaryIO) -> None:
            figure.save(picture, stream, fmt)

        if args.output == STDIO:
            writer(sys.stdout.buffer)
            sys.stdout.buffer.flush()
        else:
            commit_file(writer, args.output, args.overwrite)
    except SOURCE_FAILURES as exc:
        print(fail(args.source, exc), file=sys.stderr)
        return 1
    return 0


def add_parser(commands: Any) -> None:
    parser: argparse.ArgumentParser = commands.add_parser("plot", help="draw waveform and spectrogram", description=(
        "Draw the waveform (min/max per pixel column) above a log-frequency spectrogram; "
        'needs matplotlib (pip install matplotlib).'))
    parser.add_argument("source", metavar="SOURCE")
    parser.add_argument("-o", "--output", required=True, metavar="PICTURE",
                        help="picture file (.png, .svg, .pdf), or - for PNG on standard output")
    parser.add_argument("--size", type=picture_size, default=(1200, 700), metavar="WxH",
                        help="picture size in pixels (default 1200x700)")
    add_crop_options(parser)
    parser.add_argument("--num-channels", type=int, choices=(1, 2), default=None,
                        help="draw the mean of all channels (1) or the stereo downmix (2); default: as stored up "
                        "to two, one mix of more, and a downmix for a chain whose links differ in channels")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing picture")
    add_source_options(parser)
    parser.set_defaults(run=run, parser=parser)
