"""What every command shares: the name of a source in messages, opening it,
failure lines, and the options and argument types of more than one command."""

from __future__ import annotations

import argparse
import math
import sys
import threading
from typing import Any, Dict, Optional, Tuple, Union

from .._errors import Error
from .._options import GAIN_NAMES
from .._sources import display as source_display

PROG = "tavro"
STDIO = "-"


class UsageError(Exception):
    """A command line that cannot be carried out; exit code 2."""


def display(source: str) -> str:
    """A command-line SOURCE as messages show it: ``<stdin>`` for ``-``,
    else as tavro shows it (a URL without its password, a file name that is
    not valid UTF-8 escaped)."""
    return "<stdin>" if source == STDIO else source_display(source)


_stdin_lock = threading.Lock()
_stdin_data: Optional[bytes] = None


def open_source(source: str) -> Union[str, bytes]:
    """What to hand to tavro for a command-line SOURCE.

    Standard input is read whole once: the compressed stream is small next to
    its decoded samples, and held as bytes it can be read more than once and
    its length is known.
    """
    global _stdin_data
    if source != STDIO:
        return source
    with _stdin_lock:
        if _stdin_data is None:
            _stdin_data = sys.stdin.buffer.read()
        return _stdin_data


def reason(exc: BaseException) -> str:
    """The failure text after ``tavro: SOURCE:``: the exception's reason,
    which leaves the source's name out, where it has one."""
    if isinstance(exc, OSError) and not isinstance(exc, Error) and exc.strerror:
        return exc.strerror
    if isinstance(exc, Error) and exc.reason:
        return exc.reason
    text = str(exc)
    return text if text else type(exc).__name__


def fail(source: str, exc_or_text: Union[BaseException, str]) -> str:
    text = exc_or_text if isinstance(exc_or_text, str) else reason(exc_or_text)
    return f"{PROG}: {display(source)}: {text}"


# What a command catches of one source and reports as its failure line; any
# other exception is a fault of the command and keeps its traceback.
SOURCE_FAILURES = (Error, OSError, ValueError, MemoryError)


def url_options(args: argparse.Namespace) -> Dict[str, Any]:
    options: Dict[str, Any] = {}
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


def parse_header(text: str) -> Tuple[str, str]:
    """(name, value) from ``NAME: VALUE``; the value is never echoed."""
    name, colon, value = text.partition(":")
    if not colon or not name.strip():
        raise argparse.ArgumentTypeError("expected NAME: VALUE")
    return name.strip(), value.strip()


def parse_timeout(text: str) -> float:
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


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def crop_options(args: argparse.Namespace) -> Dict[str, Any]:
    return dict(start=args.start, stop=args.stop, gain=args.gain, **source_options(args))


def source_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The options of opening a source: the URL options, --stream and --track."""
    options = url_options(args)
    if args.stream:
        options["stream"] = args.stream
    if args.track is not None:
        options["track"] = args.track
    return options


def parse_time(text: str) -> float:
    """Seconds from ``S``, ``M:S`` or ``H:M:S`` (each part may have a fraction on S)."""
    parts = text.strip().split(":")
    if len(parts) > 3 or not all(parts):
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}")
    try:
        seconds = float(parts[-1])
        whole = [int(p) for p in parts[:-1]]
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}") from None
    if not math.isfinite(seconds) or seconds < 0 or any(v < 0 for v in whole):
        raise argparse.ArgumentTypeError(f"invalid time: {text!r}")
    # Minutes and seconds after a colon stay below 60: 1:70 is a typo, not 130 s.
    below_60 = ([seconds] if whole else []) + whole[1:]
    if any(v >= 60 for v in below_60):
        raise argparse.ArgumentTypeError(f"invalid time: {text!r} (minutes and seconds must be below 60)")
    for i, value in enumerate(reversed(whole), 1):
        seconds += value * 60 ** i
    return seconds


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def add_source_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--stream", type=count, default=0, metavar="N",
                        help="the Opus stream of a multiplexed Ogg file to read, from 0 among its Opus streams "
                        "(default 0: the first)")
    parser.add_argument("--track", type=count, metavar="N",
                        help="WebM/Matroska: the audio track to read, 0 the first (default: the first Opus one)")
    group = parser.add_argument_group("URL sources")
    group.add_argument("--proxy", metavar="URL", help="HTTP proxy, http://host:port (default: the *_proxy variables)")
    group.add_argument("--insecure", action="store_true", help="do not check the server's TLS certificate")
    group.add_argument("--header", type=parse_header, action="append", metavar="'NAME: VALUE'",
                       help="send this header with every request to the URL's host; may be repeated")
    group.add_argument("--timeout", type=parse_timeout, metavar="SECONDS",
                       help="give up after this long without data (default 30; 0 or none: wait for ever)")
    group.add_argument("--retries", type=count, metavar="N",
                       help="retries of a dropped connection or a 5xx, resuming where it stopped (default 3)")


def add_crop_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--start", type=parse_time, default=0.0, metavar="TIME",
                        help="first second to decode: S, M:S or H:M:S (default 0)")
    parser.add_argument("--stop", type=parse_time, default=None, metavar="TIME",
                        help="second to stop before (default: the end)")
    parser.add_argument("--gain", choices=GAIN_NAMES, default="header",
                        help="the header's output gain (default), R128 track or album gain on top, or none")
