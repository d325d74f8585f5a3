"""Every kind of source the public package takes, made from one stream file,
for tests that check they all decode alike."""

import array
import io
import os
import pathlib
import threading

import numpy as np


class Unseekable(io.RawIOBase):
    """A binary file-like object that reads front to back and says so."""

    def __init__(self, data, chunk=None):
        self._data = memoryview(bytes(data))
        self._pos = 0
        self._chunk = chunk

    def readable(self):
        return True

    def seekable(self):
        return False

    def read(self, n=-1):
        if n is None or n < 0:
            n = len(self._data) - self._pos
        if self._chunk:
            n = min(n, self._chunk)
        out = bytes(self._data[self._pos:self._pos + n])
        self._pos += len(out)
        return out


class Counting(io.BytesIO):
    """A BytesIO that counts the bytes read() handed out (`count`, which a
    test may set back to 0)."""

    def __init__(self, data):
        super().__init__(data)
        self.count = 0

    def read(self, n=-1):
        out = super().read(n)
        self.count += len(out)
        return out


class ReadOnly:
    """Only read(): no seekable(), seek() or tell() at all."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def read(self, n=-1):
        return self._f.read(n)


class Failing(io.BytesIO):
    """A BytesIO whose read raises `error` once `after` bytes were read."""

    def __init__(self, data, error, after=0, method="read"):
        super().__init__(data)
        self.error = error
        self.after = after
        self.method = method

    def read(self, n=-1):
        if self.method == "read" and self.tell() >= self.after:
            raise self.error
        return super().read(n)

    def seek(self, *args):
        if self.method == "seek" and self.tell() >= self.after:
            raise self.error
        return super().seek(*args)


class Pipe:
    """The stream written into an os.pipe by a thread; `reader` is the read
    end as an unbuffered file object. Use as a context manager."""

    def __init__(self, data):
        self._r, self._w = os.pipe()
        self.reader = os.fdopen(self._r, "rb", buffering=0)
        self._thread = threading.Thread(target=self._feed, args=(data,), daemon=True)
        self._thread.start()

    def _feed(self, data):
        try:
            with os.fdopen(self._w, "wb") as w:
                w.write(data)
        except BrokenPipeError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.reader.close()
        self._thread.join(timeout=10)


class Fifo:
    """A named pipe at directory/name fed with the stream by a thread."""

    def __init__(self, directory, data, name="stream.fifo"):
        self.path = str(pathlib.Path(directory) / name)
        os.mkfifo(self.path)
        self._thread = threading.Thread(target=self._feed, args=(data,), daemon=True)
        self._thread.start()

    def _feed(self, data):
        try:
            with open(self.path, "wb") as w:
                w.write(data)
        except BrokenPipeError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._thread.join(timeout=10)


# name -> function(path, data) giving the source (seekable kinds only)
SEEKABLE_KINDS = {
    "str": lambda path, data: str(path),
    "pathlib": lambda path, data: pathlib.Path(path),
    "bytes_pathlike": lambda path, data: _BytesPath(os.fsencode(path)),
    "bytes": lambda path, data: bytes(data),
    "bytearray": lambda path, data: bytearray(data),
    "memoryview": lambda path, data: memoryview(data),
    "array": lambda path, data: array.array("B", data),
    "numpy_uint8": lambda path, data: np.frombuffer(data, dtype=np.uint8),
    "bytesio": lambda path, data: io.BytesIO(data),
    "bytesio_at_offset": lambda path, data: _at_offset(data),
    "open_file": lambda path, data: open(path, "rb"),
    "raw_file": lambda path, data: open(path, "rb", buffering=0),
}

# name -> function(data) giving a file-like source that cannot seek
UNSEEKABLE_KINDS = {
    "unseekable_filelike": lambda data: Unseekable(data),
    "unseekable_small_reads": lambda data: Unseekable(data, chunk=7),
    "read_only_object": lambda data: ReadOnly(data),
}


class _BytesPath(os.PathLike):
    """An os.PathLike whose __fspath__ gives bytes."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


# A file name that is not valid UTF-8, and a function(bytes path) per form a
# caller may give such a name in: the str os.fsdecode makes of it (what
# os.listdir and sys.argv give), a pathlib.Path, an os.PathLike giving bytes.
RAW_NAME = b"raw-\xff\xfe.opus"
NAME_FORMS = {
    "fsdecoded_str": lambda path: os.fsdecode(path),
    "pathlib": lambda path: pathlib.Path(os.fsdecode(path)),
    "bytes_pathlike": lambda path: _BytesPath(path),
}


def raw_named_copy(directory, stream_path, name=RAW_NAME):
    """Copies the stream at stream_path to directory/name (name: bytes);
    returns the copy's path as bytes."""
    path = os.path.join(os.fsencode(directory), name)
    with open(stream_path, "rb") as f, open(path, "wb") as out:
        out.write(f.read())
    return path


def _at_offset(data):
    """A BytesIO positioned after 5 junk bytes: the stream starts where it stands."""
    f = io.BytesIO(b"junk!" + bytes(data))
    f.seek(5)
    return f
