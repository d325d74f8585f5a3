"""Running the command and reading what it writes, for the command-line tests."""

import pathlib
import struct
import sys

import numpy as np

TIMEOUT = 120


def tavro_command():
    """The installed console script, beside the interpreter running the tests."""
    script = pathlib.Path(sys.executable).parent / "tavro"
    return [str(script)] if script.exists() else [sys.executable, "-m", "tavro"]


class Wav:
    """A RIFF/WAVE file taken apart without the code under test."""

    def __init__(self, data):
        assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
        assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
        self.chunks = {}
        offset = 12
        while offset < len(data):
            tag, size = data[offset:offset + 4], struct.unpack_from("<I", data, offset + 4)[0]
            self.chunks[tag] = data[offset + 8:offset + 8 + size]
            offset += 8 + size + (size & 1)
        assert offset == len(data)
        fmt = self.chunks[b"fmt "]
        self.code, self.channels, self.rate, _, _, self.bits = struct.unpack_from("<HHIIHH", fmt)
        self.mask = None
        if self.code == 0xFFFE:
            _, _, self.mask, self.code = struct.unpack_from("<HHIH", fmt, 16)
        dtype = {(3, 32): "<f4", (1, 16): "<i2"}[(self.code, self.bits)]
        self.samples = np.frombuffer(self.chunks[b"data"], dtype).reshape(-1, self.channels)
        if self.code == 3:
            assert struct.unpack("<I", self.chunks[b"fact"])[0] == self.samples.shape[0]
