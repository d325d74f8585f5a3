"""tavro: decode Ogg Opus into NumPy arrays, and write it from them.

>>> data, rate = tavro.read("speech.opus")               # doctest: +SKIP
>>> data, rate = tavro.read(blob, start=12.0, stop=16.0)  # doctest: +SKIP
>>> tavro.info("speech.opus").frames                       # doctest: +SKIP
"""

from ._api import OpusFile, info, loudness, read
from ._batch import iread_many, read_many
from ._errors import DamageWarning, DecodeError, Error, FormatError, SourceError
from ._info import Info, Picture
from ._packets import Decoder, Encoder, StreamDecoder
from ._write import OpusWriter, write

__all__ = ["read", "info", "OpusFile", "Info", "Error", "FormatError", "DecodeError", "SourceError", "DamageWarning", "read_many",
           "iread_many", "write", "OpusWriter", "Picture", "Decoder", "Encoder", "StreamDecoder", "loudness"]
__version__ = "0.1.0"
