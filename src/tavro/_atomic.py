"""Writing a file under a temporary name beside it, renamed when complete.

The destination is the one ``open(path, "wb")`` writes: a symbolic link is
followed to its target (a dangling one creates its target), and it is that
target which is written, beside it. A regular file or a new name is written
under a temporary name and renamed over it: nothing half-written ever
carries the final name, a failure or an interruption removes the temporary
file, and an existing file stays as it was until the rename replaces it. The
new file gets the mode ``open`` would give it: an existing file's mode (and,
where permitted, owner); a new one is created with 0o666 and the kernel
applies the umask, so the umask is never read or changed. Anything else
that exists under the name (a device, a FIFO, a socket) is opened and
written straight into, as ``open`` does: no atomicity is possible there.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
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
        given = os.fsdecode(os.fspath(path))
        # What open() writes: the target of a link, followed to the end.
        final = os.path.realpath(given) if os.path.islink(given) else given
        directory, name = os.path.split(os.path.abspath(final))
        if not name:
            raise IsADirectoryError(f"{final!r} names a folder, not a file")
        self.path = final
        self._replace = replace
        self._fsync = fsync
        self._done = False
        self.direct = False
        try:
            existing = os.stat(final)
        except FileNotFoundError:
            existing = None
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), given)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            # A device, a FIFO (waiting for a reader, as open() does), a
            # socket: written in place.
            self.fd = os.open(final, os.O_WRONLY | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0))
            self.temp = final
            self.direct = True
            return
        while True:
            temp = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.part")
            try:
                # The kernel applies the umask to 0o666, as open() does.
                self.fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            except FileExistsError:
                continue
            break
        self.temp = temp
        if existing is not None and replace:
            self._keep_mode(existing)

    def _keep_mode(self, existing: os.stat_result) -> None:
        """The temporary file takes the mode and owner of the file it replaces,
        as that file would keep them under open(); the owner only where the
        process may give it (root, or the same owner)."""
        try:
            os.fchmod(self.fd, stat.S_IMODE(existing.st_mode))
            mine = os.fstat(self.fd)
            if (mine.st_uid, mine.st_gid) != (existing.st_uid, existing.st_gid):
                try:
                    os.fchown(self.fd, existing.st_uid, existing.st_gid)
                except PermissionError:
                    pass
        except BaseException:
            self.discard()
            raise

    def commit(self) -> None:
        if self._done:
            return
        if self.direct:
            self._done = True
            self._close()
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
        if self.direct:
            return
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
