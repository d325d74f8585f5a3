"""tavro: decode Ogg Opus into NumPy arrays.

>>> data, rate = tavro.read("speech.opus")               # doctest: +SKIP
>>> data, rate = tavro.read(blob, start=12.0, stop=16.0)  # doctest: +SKIP
>>> tavro.info("speech.opus").frames                       # doctest: +SKIP
"""

from ._api import OpusFile, info, read
from ._errors import DecodeError, Error, FormatError, SourceError
from ._info import Info

__all__ = ["read", "info", "OpusFile", "Info", "Error", "FormatError", "DecodeError", "SourceError"]
__version__ = "0.1.0"

from ._batch import iread_many, read_many  # noqa: E402
__all__ += ["read_many", "iread_many"]

from ._write import OpusWriter, write  # noqa: E402
__all__ += ["write", "OpusWriter"]
