"""Output files written whole or not at all: a temporary name in the same
folder, the mode the umask gives, a rename when complete, and the temporary
file removed on a failure, Ctrl-C or SIGTERM."""

from __future__ import annotations

import contextlib
import os
import signal
import tempfile
import threading
from types import FrameType
from typing import BinaryIO, Callable, Iterator, Optional

__all__ = ["Interrupted", "exists_error", "refuse_existing", "file_mode", "commit_file", "interruptible"]


class Interrupted(Exception):
    """SIGTERM, turned into an exception so that temporary files are removed."""


def exists_error(path: str) -> FileExistsError:
    return FileExistsError(f"{path} exists (use --overwrite to replace it)")


def refuse_existing(path: str, overwrite: bool) -> None:
    """FileExistsError when path exists and may not be replaced."""
    if not overwrite and os.path.lexists(path):
        raise exists_error(path)


_umask: Optional[int] = None


def file_mode() -> int:
    """0666 less the umask (read once: setting it is the only way to read it)."""
    global _umask
    if _umask is None:
        _umask = os.umask(0)
        os.umask(_umask)
    return 0o666 & ~_umask


def commit_file(writer: Callable[[BinaryIO], None], path: str, overwrite: bool) -> None:
    """Write through `writer(stream)` into a temporary name beside `path`, then rename.

    A failure or an interruption removes the temporary file, so nothing
    half-written ever carries the final name. Without `overwrite` an existing
    `path` is never replaced, even one that appears while writing.
    """
    directory, name = os.path.split(os.path.abspath(path))
    refuse_existing(path, overwrite)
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
            _link_no_replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise


def _link_no_replace(temp: str, path: str) -> None:
    try:
        os.link(temp, path)
    except FileExistsError:
        raise exists_error(path) from None
    except OSError:
        # A file system without hard links: check, then rename.
        refuse_existing(path, False)
        os.rename(temp, path)
        return
    os.unlink(temp)


def _terminate(signum: int, frame: Optional[FrameType]) -> None:
    raise Interrupted()


@contextlib.contextmanager
def interruptible() -> Iterator[None]:
    """SIGTERM raises Interrupted in the main thread while inside, as Ctrl-C
    raises KeyboardInterrupt, so that commit_file removes its temporary file."""
    on_main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main else None
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
