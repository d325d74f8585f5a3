"""`tavro info`: each stream's facts as a block of text, JSON lines or one
field, and their total. A fact the source cannot tell (the length of a live
stream) is "unknown" in the text and for --field, null in JSON, and left out
of the total, which says how many it left out."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from typing import Any, Dict, List

from .._api import info as read_info
from .._api import loudness as read_loudness
from .._info import Info, Link, Picture
from .._options import RATE
from .common import (PROG, SOURCE_FAILURES, UsageError, add_source_options, display, fail, open_source,
                     source_options)
from .text import UNKNOWN, bitrate_text, clock, field_text, gain_text, json_value, known, size_text, tag_text

__all__ = ["add_parser", "run", "info_block", "INFO_FIELDS"]

INFO_FIELDS = [f.name for f in dataclasses.fields(Info)]
TOTAL_FIELDS = ("frames", "duration", "size")


def link_line(number: int, link: Link) -> str:
    frames = known(link.frames, str)
    layout = f" ({link.channel_layout})" if link.channel_layout else ""
    channels = f"{link.num_channels} channel" + ("s" if link.num_channels != 1 else "")
    return (f"  {number}: at {clock(link.start)}, {frames} frames, {channels}{layout}, "
            f"input {link.input_sample_rate} Hz, pre-skip {link.pre_skip}, gain {gain_text(link.output_gain)}, "
            f"mapping {link.mapping_family}, vendor {link.vendor}")


def picture_line(picture: Picture) -> str:
    size = f"{picture.width}x{picture.height}, " if picture.width and picture.height else ""
    return (f"  type {picture.type}, {picture.mime}, {size}{len(picture.data)} bytes: "
            f"{tag_text(picture.description)}")


def loudness_text(lufs: float) -> str:
    return "silent or under 400 ms" if lufs == float("-inf") else f"{lufs:.1f} LUFS"


def info_block(name: str, info: Info) -> str:
    streams = f"{info.num_streams} stream" + ("s" if info.num_streams != 1 else "")
    layout = f" ({info.channel_layout})" if info.channel_layout else ""
    lines = [
        f"Source:          {name}",
        f"Channels:        {info.num_channels}{layout}",
        f"Sample rate:     {info.sample_rate} Hz",
        f"Frames:          {known(info.frames, str)}",
        f"Duration:        {known(info.duration, clock)}",
        f"Input rate:      {info.input_sample_rate} Hz",
        f"Pre-skip:        {info.pre_skip}",
        f"Output gain:     {gain_text(info.output_gain)}",
        f"Mapping family:  {info.mapping_family} ({streams})",
        f"Links:           {known(info.num_links, str)}",
        f"Bitrate:         {known(info.bitrate, bitrate_text)}",
        f"Size:            {known(info.size, size_text)}",
        # no line where there is no vendor text: WebM and Matroska carry none
        *([f"Vendor:          {info.vendor}"] if info.vendor else []),
        f"Track gain:      {gain_text(info.track_gain)}",
        f"Album gain:      {gain_text(info.album_gain)}",
    ]
    if info.start_time:
        lines.insert(5, f"Start time:      {info.start_time:.6f} s (the first sample's granule position)")
    if len(info.streams) > 1:
        lines.append("Ogg streams:     " + ", ".join(f"{s.codec} ({s.serial:08x})" for s in info.streams))
    if len(info.links) > 1:
        lines.append("Links (the fields above are the first's):")
        lines += [link_line(n, link) for n, link in enumerate(info.links, 1)]
    if info.pictures:
        lines.append("Pictures:")
        lines += [picture_line(p) for p in info.pictures]
    if info.container != "ogg":
        lines.insert(1, f"Container:       {info.container}")
        if info.track_name is not None:
            lines.append(f"Track name:      {info.track_name}")
        if info.track_language is not None:
            lines.append(f"Track language:  {info.track_language}")
    if info.tags:
        lines.append("Tags:")
        lines += [f"  {key}={tag_text(value)}" for key, values in info.tags.items() for value in values]
    else:
        lines.append("Tags:            none")
    return "\n".join(lines)


def print_total(args: argparse.Namespace, known_infos: List[Info], failed: int) -> None:
    frames = sum(i.frames for i in known_infos if i.frames is not None)
    unknown_length = sum(1 for i in known_infos if i.frames is None)
    duration = frames / (known_infos[0].sample_rate if known_infos else RATE)
    size = sum(i.size for i in known_infos if i.size is not None)
    unknown_size = sum(1 for i in known_infos if i.size is None)
    if args.json:
        total = {"sources": len(known_infos), "failed": failed, "unknown_length": unknown_length,
                 "unknown_size": unknown_size, "frames": frames, "duration": duration, "size": size}
        print(json.dumps({"total": total}), flush=True)
    elif args.field is not None:
        print({"frames": frames, "duration": duration, "size": size}[args.field])
        left_out = unknown_size if args.field == "size" else unknown_length
        if left_out:
            what = "size" if args.field == "size" else "length"
            print(f"{PROG}: the total leaves out {left_out} of {len(known_infos)} sources, of unknown {what}",
                  file=sys.stderr)
    else:
        if known_infos:
            print()
        note = f", {unknown_length} of unknown length not counted" if unknown_length else ""
        size_note = f" ({unknown_size} of unknown size not counted)" if unknown_size else ""
        print(f"Total duration:  {clock(duration)} ({frames} frames, {len(known_infos)} sources{note})")
        print(f"Total size:      {size_text(size)}{size_note}")


def run(args: argparse.Namespace) -> int:
    if args.field is not None and args.json:
        raise UsageError("--field and --json cannot be combined")
    if args.total and args.field is not None and args.field not in TOTAL_FIELDS:
        raise UsageError(f"--total sums only {', '.join(TOTAL_FIELDS)}")
    options = source_options(args)
    failed = 0
    infos: List[Info] = []
    for source in args.sources:
        try:
            info = read_info(open_source(source), **options)
            lufs = read_loudness(open_source(source), **options) if args.loudness else None
        except SOURCE_FAILURES as exc:
            if args.field is not None and not args.total:
                print(UNKNOWN, flush=True)  # one line per source, as for any value it cannot tell
            print(fail(source, exc), file=sys.stderr, flush=True)
            failed += 1
            continue
        if args.json:
            record: Dict[str, Any] = {"source": display(source)}
            record.update(json_value(info))
            if lufs is not None:
                record["loudness"] = None if lufs == float("-inf") else lufs
            print(json.dumps(record, ensure_ascii=False), flush=True)
        elif args.field is not None:
            if not args.total:
                print(field_text(args.field, getattr(info, args.field)), flush=True)
        else:
            if infos:
                print()
            block = info_block(display(source), info)
            if lufs is not None:
                block += f"\nLoudness:        {loudness_text(lufs)}"
            print(block, flush=True)
        infos.append(info)
    if args.total:
        print_total(args, infos, failed)
    return 1 if failed else 0


def add_parser(commands: Any) -> None:
    parser: argparse.ArgumentParser = commands.add_parser("info", help="show what a stream is", description=(
        "Show each stream's facts. A source is a path, an http(s) URL or - for standard input. "
        "A fact the source cannot tell (the length of a live stream) shows as unknown "
        "(null in JSON; with --field the word unknown, or none for an absent gain tag or layout); "
        "with --field a source that fails gives unknown too, and its failure on standard error. "
        "A field the container does not carry (the vendor of WebM) is left out of the text. "
        "The header fields are the first link's; a chain adds a line per link. "
        "JSON gives a picture's size in bytes instead of its image."))
    parser.add_argument("sources", nargs="+", metavar="SOURCE")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per source per line, with the field names of tavro.Info")
    parser.add_argument("-T", "--total", action="store_true",
                        help="add the summed duration and size (sources of unknown length or size left out, "
                        "and counted)")
    parser.add_argument("--field", choices=INFO_FIELDS, metavar="NAME",
                        help="print only this field, one line per source (" + ", ".join(INFO_FIELDS) + ")")
    parser.add_argument("--loudness", action="store_true",
                        help="decode each stream and add its integrated loudness as played (EBU R128, with the "
                        "header's output gain); JSON null for silence or under 400 ms")
    add_source_options(parser)
    parser.set_defaults(run=run, parser=parser)
