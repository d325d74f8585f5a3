"""Writing a file under a temporary name beside it, renamed when complete.

Nothing half-written ever carries the final name: a failure or an
interruption removes the temporary file, and an existing file under the final
name stays as it was until the rename replaces it (as ``open(path, "wb")``
would, except that the old contents survive a failure). The new file gets the
mode ``open`` would give it (0o666 less the umask).
"""

from __future__ import annotations

import os
import secrets
from typing import Union

__all__ = ["AtomicFile"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class AtomicFile:
    """A file descriptor open for writing on a temporary name beside `path`.

    `commit()` renames it to `path`; `discard()` (or leaving a ``with`` block
    by an exception) removes it. Both close the descriptor; either may be
    called more than once.
    """

    def __init__(self, path: PathArg) -> None:
        final = os.fspath(path)
        directory, name = os.path.split(os.path.abspath(final))
        if isinstance(name, bytes):
            name = os.fsdecode(name)
            directory = os.fsdecode(directory)
        if not name:
            raise IsADirectoryError(f"{os.fsdecode(final)!r} names a folder, not a file")
        self.path = final
        while True:
            temp = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.part")
            try:
                # The kernel applies the umask to 0o666, as open() does.
                self.fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            except FileExistsError:
                continue
            break
        self.temp = temp
        self._done = False

    def commit(self) -> None:
        if self._done:
            return
        try:
            self._close()
            os.replace(self.temp, self.path)
        except BaseException:
            self.discard()
            raise
        self._done = True

    def discard(self) -> None:
        if self._done:
            return
        self._done = True
        try:
            self._close()
        except OSError:
            pass
        try:
            os.unlink(self.temp)
        except FileNotFoundError:
            pass

    def _close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __enter__(self) -> "AtomicFile":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.discard()
