"""Output files written whole or not at all (tavro's AtomicFile: a temporary
name in the same folder, the mode the umask gives, a rename when complete,
and the temporary file removed on a failure, Ctrl-C or SIGTERM), with the
command's refusal to replace a file without --overwrite."""

from __future__ import annotations

import contextlib
import os
import signal
import stat
import threading
from types import FrameType
from typing import BinaryIO, Callable, Iterator, Optional

from .._atomic import AtomicFile

__all__ = ["Interrupted", "exists_error", "refuse_existing", "commit_file", "interruptible"]


class Interrupted(Exception):
    """SIGTERM, turned into an exception so that temporary files are removed."""


def exists_error(path: str) -> FileExistsError:
    return FileExistsError(f"{path} exists (use --overwrite to replace it)")


def refuse_existing(path: str, overwrite: bool) -> None:
    """FileExistsError when path exists and may not be replaced: a file, or a
    link (a dangling one too). A device or a FIFO is written into, never
    replaced, and needs no --overwrite."""
    if overwrite or not os.path.lexists(path):
        return
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = stat.S_IFREG  # a dangling link: a name taken, refused as a file
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        raise exists_error(path)


def commit_file(writer: Callable[[BinaryIO], None], path: str, overwrite: bool) -> None:
    """Write through `writer(stream)` into a temporary name beside `path`, then rename.

    A failure or an interruption removes the temporary file, so nothing
    half-written ever carries the final name. Without `overwrite` an existing
    `path` is never replaced, even one that appears while writing.
    """
    refuse_existing(path, overwrite)
    with AtomicFile(path, replace=overwrite, fsync=True) as target:
        with open(target.fd, "wb", closefd=False) as stream:
            writer(stream)
        try:
            target.commit()
        except FileExistsError:
            raise exists_error(path) from None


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
