"""The `tavro` command: `info`, `decode` and `plot` over the public API.

Exit codes: 0 when every source succeeded, 1 when any failed (each failure is
one line ``tavro: SOURCE: reason`` on standard error, and the others still
run), 2 for a usage error, 130 after Ctrl-C.
"""

import argparse
import concurrent.futures
import dataclasses
import json
import math
import os
import re
import signal
import struct
import sys
import tempfile
import threading
import time
import urllib.parse

import numpy as np

import tavro

PROG = "tavro"
STDIO = "-"
FORMATS = ("wav", "npy")
GAINS = ("header", "track", "album", "none")
WAV_LIMIT = 0xFFFFFFFF
TAG_DISPLAY_LIMIT = 120


class UsageError(Exception):
    """A command line that cannot be carried out; exit code 2."""


class Interrupted(Exception):
    """SIGTERM, turned into an exception so that temporary files are removed."""


# ---------------------------------------------------------------------------
# Sources

def is_url(source):
    return source[:8].lower().startswith(("http://", "https://"))


def display(source):
    """The source as shown in messages: a URL's password replaced by ***."""
    if source == STDIO:
        return "<stdin>"
    if not is_url(source):
        return source
    parts = urllib.parse.urlsplit(source)
    if parts.password is None:
        return source
    netloc = parts.netloc.rpartition("@")
    user = parts.username or ""
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{netloc[2]}"))


_stdin_lock = threading.Lock()
_stdin_data = None


def open_source(source):
    """What to hand to tavro for a command-line SOURCE.

    Standard input is read whole once: the compressed stream is small next to
    its decoded samples, and held as bytes it can be read more than once
    (`info` then `read`) and its length is known.
    """
    global _stdin_data
    if source != STDIO:
        return source
    with _stdin_lock:
        if _stdin_data is None:
            _stdin_data = sys.stdin.buffer.read()
        return _stdin_data


def reason(exc):
    """The failure text after ``tavro: SOURCE:``."""
    if isinstance(exc, OSError) and not isinstance(exc, tavro.Error) and exc.strerror:
        return exc.strerror
    text = str(exc)
    return text if text else type(exc).__name__


def fail(source, exc_or_text):
    text = exc_or_text if isinstance(exc_or_text, str) else reason(exc_or_text)
    return f"{PROG}: {display(source)}: {text}"


def url_options(args):
    options = {}
    if args.proxy is not None:
        options["proxy"] = args.proxy
    if args.insecure:
        options["verify_tls"] = False
    if args.header:
        options["headers"] = dict(args.header)
    if args.timeout is not None:
        options["timeout"] = None if args.timeout == 0 else args.timeout
    if args.retries is not None:
        options["retries"] = args.retries
    return options


def parse_header(text):
    """(name, value) from ``NAME: VALUE``; the value is never echoed."""
    name, colon, value = text.partition(":")
    if not colon or not name.strip():
        raise argparse.ArgumentTypeError("expected NAME: VALUE")
    return name.strip(), value.strip()


def parse_timeout(text):
    """Seconds, > 0, or 0 or ``none`` for none (0 is kept for url_options)."""
    if text.strip().lower() == "none":
        return 0.0
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"invalid number of seconds: {text!r}")
    return value


def count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0: {text!r}")
    return value


# ---------------------------------------------------------------------------
# Text forms

def clock(seconds):
    """h:mm:ss.sss, hours unbounded."""
    millis = int(round(seconds * 1000))
    hours, millis = divmod(millis, 3600_000)
    minutes, millis = divmod(millis, 60_000)
    return f"{hours}:{minutes:02d}:{millis // 1000:02d}.{millis % 1000:03d}"


def parse_time(text):
    """Seconds from ``S``, ``M:S`` or ``H:M:S`` (each part may have a fraction on S)."""
    parts = text.strip().split(":")
    if len(parts) > 3 or not all(parts):
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}")
    try:
        seconds = float(parts[-1])
        whole = [int(p) for p in parts[:-1]]
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}") from None
    for i, value in enumerate(reversed(whole), 1):
        seconds += value * 60 ** i
    if not math.isfinite(seconds) or seconds < 0 or any(v < 0 for v in whole):
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}")
    return seconds


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def size_text(size):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size} bytes ({size / scale:.1f} {unit})"
    return f"{size} bytes"


def gain_text(db):
    return "none" if db is None else f"{db:+.2f} dB".replace("+0.00", "0.00")


def tag_text(value):
    value = value.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    if len(value) > TAG_DISPLAY_LIMIT:
        return f"{value[:TAG_DISPLAY_LIMIT - 40]}... ({len(value)} characters)"
    return value


def info_block(name, info):
    frames = "unknown" if info.frames is None else str(info.frames)
    duration = "unknown" if info.duration is None else clock(info.duration)
    streams = f"{info.num_streams} stream" + ("s" if info.num_streams != 1 else "")
    bitrate = "unknown" if info.bitrate is None else f"{info.bitrate / 1000:.1f} kbit/s"
    lines = [
        f"Source:          {name}",
        f"Channels:        {info.num_channels}",
        f"Sample rate:     {info.sample_rate} Hz",
        f"Frames:          {frames}",
        f"Duration:        {duration}",
        f"Input rate:      {info.input_sample_rate} Hz",
        f"Pre-skip:        {info.pre_skip}",
        f"Output gain:     {gain_text(info.output_gain)}",
        f"Mapping family:  {info.mapping_family} ({streams})",
        f"Links:           {info.num_links}",
        f"Bitrate:         {bitrate}",
        f"Size:            {size_text(info.size)}",
        f"Vendor:          {info.vendor}",
        f"Track gain:      {gain_text(info.track_gain)}",
        f"Album gain:      {gain_text(info.album_gain)}",
    ]
    if info.tags:
        lines.append("Tags:")
        lines += [f"  {key}={tag_text(value)}" for key, values in info.tags.items() for value in values]
    else:
        lines.append("Tags:            none")
    return "\n".join(lines)


INFO_FIELDS = [f.name for f in dataclasses.fields(tavro.Info)]
TOTAL_FIELDS = ("frames", "duration", "size")


def field_text(value):
    if value is None:
        return ""
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


# ---------------------------------------------------------------------------
# info

def cmd_info(args):
    if args.field is not None and args.json:
        raise UsageError("--field and --json cannot be combined")
    if args.total and args.field is not None and args.field not in TOTAL_FIELDS:
        raise UsageError(f"--total sums only {', '.join(TOTAL_FIELDS)}")
    options = url_options(args)
    failed = 0
    known = []
    unknown_length = 0
    first = True
    for source in args.sources:
        try:
            info = tavro.info(open_source(source), **options)
        except (tavro.Error, OSError, ValueError) as exc:
            print(fail(source, exc), file=sys.stderr, flush=True)
            failed += 1
            continue
        known.append(info)
        if info.frames is None:
            unknown_length += 1
        if args.json:
            record = {"source": display(source)}
            record.update(dataclasses.asdict(info))
            print(json.dumps(record, ensure_ascii=False), flush=True)
        elif args.field is not None:
            if not args.total:
                print(field_text(getattr(info, args.field)), flush=True)
        else:
            if not first:
                print()
            print(info_block(display(source), info), flush=True)
        first = False

    if args.total:
        frames = sum(i.frames for i in known if i.frames is not None)
        duration = frames / tavro_rate(known)
        size = sum(i.size for i in known)
        if args.json:
            total = {"sources": len(known), "failed": failed, "unknown_length": unknown_length,
                     "frames": frames, "duration": duration, "size": size}
            print(json.dumps({"total": total}), flush=True)
        elif args.field is not None:
            print({"frames": frames, "duration": duration, "size": size}[args.field])
        else:
            if known:
                print()
            note = f", {unknown_length} of unknown length not counted" if unknown_length else ""
            print(f"Total duration:  {clock(duration)} ({frames} frames, {len(known)} sources{note})")
            print(f"Total size:      {size_text(size)}")
    return 1 if failed else 0


def tavro_rate(infos):
    return infos[0].sample_rate if infos else 48000


# ---------------------------------------------------------------------------
# WAV and NPY writing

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


def wav_header(frames, channels, rate, float32, mask=None):
    """RIFF/WAVE header for interleaved little-endian samples that follow it."""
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


def wav_layout(data, mapping_family):
    """Samples (frames, channels) in WAV channel order, and the speaker mask."""
    channels = data.shape[1]
    if mapping_family == 1 and channels in WAV_ORDER:
        order, mask = WAV_ORDER[channels]
        return np.ascontiguousarray(data[:, list(order)]), mask
    return data, None


def write_wav(stream, data, rate, mask):
    stream.write(wav_header(data.shape[0], data.shape[1], rate, data.dtype == np.float32, mask))
    # Chunked so that a pipe reader starts early and no second copy is made.
    step = max(1, (1 << 22) // max(1, data.shape[1] * data.itemsize))
    little = data.dtype.newbyteorder("<")
    for begin in range(0, data.shape[0], step):
        piece = np.ascontiguousarray(data[begin:begin + step].astype(little, copy=False))
        stream.write(memoryview(piece).cast("B"))


def write_npy(stream, data):
    np.lib.format.write_array(stream, np.ascontiguousarray(data), allow_pickle=False)


_umask = None


def file_mode():
    global _umask
    if _umask is None:
        _umask = os.umask(0)
        os.umask(_umask)
    return 0o666 & ~_umask


def commit_file(writer, path, overwrite):
    """Write through `writer(stream)` into a temporary name beside `path`, then rename.

    A failure or an interruption removes the temporary file, so nothing
    half-written ever carries the final name. Without `overwrite` an existing
    `path` is never replaced, even one that appears while writing.
    """
    directory, name = os.path.split(os.path.abspath(path))
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(f"{path} exists (use --overwrite to replace it)")
    fd, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
    try:
        with os.fdopen(fd, "wb") as stream:
            os.fchmod(stream.fileno(), file_mode())
            writer(stream)
            stream.flush()
            os.fsync(stream.fileno())
        if overwrite:
            os.replace(temp, path)
        else:
            link_no_replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise


def link_no_replace(temp, path):
    try:
        os.link(temp, path)
    except FileExistsError:
        raise FileExistsError(f"{path} exists (use --overwrite to replace it)") from None
    except OSError:
        # A file system without hard links: check, then rename.
        if os.path.lexists(path):
            raise FileExistsError(f"{path} exists (use --overwrite to replace it)") from None
        os.rename(temp, path)
        return
    os.unlink(temp)


# ---------------------------------------------------------------------------
# decode

def output_name(source):
    """NAME of OUT/NAME.ext for a source: its base name without extension."""
    if source == STDIO:
        return "stdin"
    if is_url(source):
        path = urllib.parse.unquote(urllib.parse.urlsplit(source).path)
        base = path.rstrip("/").rpartition("/")[2]
    else:
        base = os.path.basename(os.path.normpath(source))
    stem = os.path.splitext(base)[0] if not base.startswith(".") or base.count(".") > 1 else base
    stem = re.sub(r"[\x00-\x1f/\\]", "_", stem).strip()
    return stem or "audio"


def unique_names(sources, extension):
    """One file name per source; repeats get -2, -3, ... in command-line order."""
    used, names = set(), []
    for source in sources:
        stem = output_name(source)
        name, n = f"{stem}.{extension}", 1
        while name.casefold() in used:
            n += 1
            name = f"{stem}-{n}.{extension}"
        used.add(name.casefold())
        names.append(name)
    return names


def format_of(path, given):
    if given:
        return given
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext in FORMATS:
        return ext
    raise UsageError(f"cannot tell the format from {path!r}; give --format wav or --format npy")


def plan_outputs(args):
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


class Progress:
    """Files done, audio hours and speed on a terminal; silent otherwise."""

    def __init__(self, total, enabled):
        self.bar = None
        self.audio = 0.0
        self.started = time.monotonic()
        self.lock = threading.Lock()
        if enabled:
            from tqdm import tqdm
            try:
                sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
            except OSError:
                sized = False
            # a terminal that reports no width would get an empty bar
            self.bar = tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=sized,
                            ncols=None if sized else 100, desc="decoding", leave=True)

    def done(self, seconds):
        with self.lock:
            self.audio += seconds
            if self.bar is None:
                return
            elapsed = max(time.monotonic() - self.started, 1e-9)
            self.bar.set_postfix_str(f"{clock(self.audio)[:-4]} audio, {self.audio / elapsed:.0f}x realtime",
                                     refresh=False)
            self.bar.update(1)

    def message(self, text):
        with self.lock:
            if self.bar is None:
                print(text, file=sys.stderr, flush=True)
            else:
                self.bar.write(text, file=sys.stderr)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def read_options(args):
    return dict(start=args.start, stop=args.stop, num_channels=args.num_channels, gain=args.gain,
                exact=args.exact, sample_rate=args.sample_rate, **url_options(args))


def decode_one(source, target, fmt, args, options, cancel):
    """Decode one source into `target`; returns the seconds of audio written."""
    if cancel.is_set():
        raise Interrupted()
    if target != STDIO and not args.overwrite and os.path.lexists(target):
        raise FileExistsError(f"{target} exists (use --overwrite to replace it)")
    dtype = "int16" if args.pcm16 else "float32"
    given = open_source(source)
    data, rate = tavro.read(given, channels_first=(fmt == "npy"), dtype=dtype, **options)
    if fmt == "wav":
        mask = None
        if data.shape[1] > 2:
            data, mask = wav_layout(data, tavro.info(given, **url_options(args)).mapping_family)
        writer = lambda stream: write_wav(stream, data, rate, mask)  # noqa: E731
    else:
        writer = lambda stream: write_npy(stream, data)  # noqa: E731
    frames = data.shape[0] if fmt == "wav" else data.shape[1]
    if cancel.is_set():
        raise Interrupted()
    if target == STDIO:
        writer(sys.stdout.buffer)
        sys.stdout.buffer.flush()
    else:
        commit_file(writer, target, args.overwrite)
    return frames / rate


def cmd_decode(args):
    plan, fmt, folder = plan_outputs(args)
    options = read_options(args)
    if folder:
        os.makedirs(args.output, exist_ok=True)
    file_mode()
    progress = Progress(len(plan), len(plan) > 1 and not args.quiet and sys.stderr.isatty())
    cancel = threading.Event()
    failed = 0

    def finish(source, future_or_call):
        nonlocal failed
        try:
            seconds = future_or_call()
        except (tavro.Error, OSError, ValueError, MemoryError) as exc:
            failed += 1
            progress.message(fail(source, exc))
            seconds = 0.0
        progress.done(seconds)

    try:
        if args.jobs <= 1 or len(plan) == 1:
            for source, target in plan:
                finish(source, lambda: decode_one(source, target, fmt, args, options, cancel))
        else:
            with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
                try:
                    futures = [(s, pool.submit(decode_one, s, t, fmt, args, options, cancel)) for s, t in plan]
                    for source, future in futures:
                        finish(source, future.result)
                except BaseException:
                    cancel.set()
                    pool.shutdown(wait=True, cancel_futures=True)
                    raise
    finally:
        progress.close()
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# plot

def cmd_plot(args):
    try:
        from . import _plot
    except ImportError as exc:
        if getattr(exc, "name", "") and exc.name.split(".")[0] == "matplotlib":
            print(f'{PROG}: plot needs matplotlib: pip install "tavro[plot]"', file=sys.stderr)
            return 1
        raise
    width, height = args.size
    if not args.overwrite and args.output != STDIO and os.path.lexists(args.output):
        print(fail(args.source, f"{args.output} exists (use --overwrite to replace it)"), file=sys.stderr)
        return 1
    options = dict(start=args.start, stop=args.stop, gain=args.gain, **url_options(args))
    try:
        given = open_source(args.source)
        figure = _plot.figure(given, display(args.source), width, height, options)
        fmt = os.path.splitext(args.output)[1].lstrip(".").lower() or "png"
        writer = lambda stream: _plot.save(figure, stream, fmt)  # noqa: E731
        if args.output == STDIO:
            writer(sys.stdout.buffer)
            sys.stdout.buffer.flush()
        else:
            commit_file(writer, args.output, args.overwrite)
    except (tavro.Error, OSError, ValueError, MemoryError) as exc:
        print(fail(args.source, exc), file=sys.stderr)
        return 1
    return 0


def picture_size(text):
    match = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not match or not (16 <= int(match[1]) <= 20000 and 16 <= int(match[2]) <= 20000):
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: WIDTHxHEIGHT in pixels, 16 to 20000 each")
    return int(match[1]), int(match[2])


# ---------------------------------------------------------------------------
# Command line

def version():
    try:
        from importlib.metadata import version as dist_version
        return dist_version("tavro")
    except Exception:
        return "unknown"


def add_source_options(parser):
    group = parser.add_argument_group("URL sources")
    group.add_argument("--proxy", metavar="URL", help="HTTP proxy, http://host:port (default: the *_proxy variables)")
    group.add_argument("--insecure", action="store_true", help="do not check the server's TLS certificate")
    group.add_argument("--header", type=parse_header, action="append", metavar="'NAME: VALUE'",
                       help="send this header with every request to the URL's host; may be repeated")
    group.add_argument("--timeout", type=parse_timeout, metavar="SECONDS",
                       help="give up after this long without data (default 30; 0 or none: wait for ever)")
    group.add_argument("--retries", type=count, metavar="N",
                       help="retries of a dropped connection or a 5xx, resuming where it stopped (default 3)")


def add_crop_options(parser):
    parser.add_argument("--start", type=parse_time, default=0.0, metavar="TIME",
                        help="first second to decode: S, M:S or H:M:S (default 0)")
    parser.add_argument("--stop", type=parse_time, default=None, metavar="TIME",
                        help="second to stop before (default: the end)")
    parser.add_argument("--gain", choices=GAINS, default="header",
                        help="the header's output gain (default), R128 track or album gain on top, or none")


def build_parser():
    parser = argparse.ArgumentParser(prog=PROG, description="Inspect, decode and plot Ogg Opus streams.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    info = commands.add_parser("info", help="show what a stream is", description=(
        "Show each stream's facts. A source is a path, an http(s) URL or - for standard input."))
    info.add_argument("sources", nargs="+", metavar="SOURCE")
    info.add_argument("--json", action="store_true",
                      help="one JSON object per source per line, with the field names of tavro.Info")
    info.add_argument("-T", "--total", action="store_true", help="add the summed duration and size")
    info.add_argument("--field", choices=INFO_FIELDS, metavar="NAME",
                      help="print only this field, one line per source (" + ", ".join(INFO_FIELDS) + ")")
    add_source_options(info)
    info.set_defaults(run=cmd_info, parser=info)

    decode = commands.add_parser("decode", help="decode to WAV or NPY files", description=(
        "Decode one source to one file, or many into a folder as OUT/NAME.wav (or .npy). "
        "Outputs are written under a temporary name and renamed when complete."))
    decode.add_argument("sources", nargs="+", metavar="SOURCE")
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output file, folder, or - for standard output")
    decode.add_argument("--format", choices=FORMATS,
                        help="wav (32-bit float, default) or npy (channels x frames); default: from OUT's extension")
    decode.add_argument("--pcm16", action="store_true", help="16-bit integer samples instead of 32-bit float")
    decode.add_argument("--sample-rate", type=positive_int, metavar="HZ", help="output sample rate")
    decode.add_argument("--num-channels", type=int, choices=(1, 2),
                        help="1: the mean of all channels; 2: stereo downmix (default: as stored)")
    add_crop_options(decode)
    decode.add_argument("--exact", action="store_true", help="crops bit for bit equal to a whole decode")
    decode.add_argument("-j", "--jobs", type=positive_int, default=1, metavar="N",
                        help="decode N sources at once (default 1)")
    decode.add_argument("--overwrite", action="store_true", help="replace existing output files")
    decode.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_source_options(decode)
    decode.set_defaults(run=cmd_decode, parser=decode)

    plot = commands.add_parser("plot", help="draw waveform and spectrogram", description=(
        "Draw the waveform (min/max per pixel column) above a log-frequency spectrogram; "
        'needs matplotlib (pip install "tavro[plot]").'))
    plot.add_argument("source", metavar="SOURCE")
    plot.add_argument("-o", "--output", required=True, metavar="PICTURE",
                      help="picture file (.png, .svg, .pdf), or - for PNG on standard output")
    plot.add_argument("--size", type=picture_size, default=(1200, 700), metavar="WxH",
                      help="picture size in pixels (default 1200x700)")
    add_crop_options(plot)
    plot.add_argument("--overwrite", action="store_true", help="replace an existing picture")
    add_source_options(plot)
    plot.set_defaults(run=cmd_plot, parser=plot)
    return parser


def _terminate(signum, frame):
    raise Interrupted()


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "stop", None) is not None and args.stop < args.start:
        args.parser.error("--stop is before --start")
    on_main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main else None
    try:
        return args.run(args)
    except UsageError as exc:
        args.parser.error(str(exc))
    except (KeyboardInterrupt, Interrupted):
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away: nothing more to say, and Python must not
        # complain again when it flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
