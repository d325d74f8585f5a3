"""Writing a file under a temporary name beside it, renamed when complete.

Nothing half-written ever carries the final name: a failure or an
interruption removes the temporary file, and an existing file under the final
name stays as it was until the rename replaces it (as ``open(path, "wb")``
would, except that the old contents survive a failure). The new file gets the
mode ``open`` would give it: it is created with 0o666 and the kernel applies
the umask, so the umask is never read or changed.
"""

from __future__ import annotations

import errno
import os
import secrets
from typing import Union

__all__ = ["AtomicFile"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class AtomicFile:
    """A file descriptor open for writing on a temporary name beside `path`.

    `commit()` puts it under `path`; `discard()` (or leaving a ``with`` block
    by an exception) removes it. Both close the descriptor; either may be
    called more than once.

    replace=True: `commit` replaces an existing `path`, atomically.
    replace=False: `commit` never replaces one, even one that appeared while
    writing: it links the file to `path` and raises FileExistsError (the
    temporary file removed) when `path` exists; on a file system without hard
    links it checks, then renames. fsync=True: the data reaches the disk
    before the file takes its name.
    """

    def __init__(self, path: PathArg, *, replace: bool = True, fsync: bool = False) -> None:
        final = os.fsdecode(os.fspath(path))
        directory, name = os.path.split(os.path.abspath(final))
        if not name:
            raise IsADirectoryError(f"{final!r} names a folder, not a file")
        self.path = final
        self._replace = replace
        self._fsync = fsync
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
            if self._fsync:
                os.fsync(self.fd)
            self._close()
            if self._replace:
                os.replace(self.temp, self.path)
            else:
                self._link()
        except BaseException:
            self.discard()
            raise
        self._done = True

    def _link(self) -> None:
        try:
            os.link(self.temp, self.path)
        except FileExistsError:
            raise self._exists() from None
        except OSError:
            # A file system without hard links: check, then rename.
            if os.path.lexists(self.path):
                raise self._exists() from None
            os.rename(self.temp, self.path)
            return
        os.unlink(self.temp)

    def _exists(self) -> FileExistsError:
        return FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.path)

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
