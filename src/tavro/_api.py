"""read, info and OpusFile."""

from __future__ import annotations

import operator
from typing import Any, Callable, Iterator, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _core, _split
from ._info import Info
from ._options import RETRIES, TIMEOUT, Options, frame_shape, normalize
from ._sources import open_decoder

__all__ = ["read", "read_with_info", "info", "loudness", "OpusFile", "Source"]

Source = Any
"""A path (str or os.PathLike), an http(s):// URL, a bytes-like object holding
the stream, or a binary file-like object."""

DTypeLike = Union[str, "np.dtype[Any]", type]

_CLOSED = "I/O operation on closed file."


def read(source: Source, *, start: float = 0.0, stop: Optional[float] = None, num_channels: Optional[int] = None,
         channels_first: bool = True, dtype: DTypeLike = "float32", gain: str = "header", exact: bool = False,
         proxy: Optional[str] = None, verify_tls: bool = True,
         sample_rate: Optional[int] = None, threads: Optional[int] = None,
         headers: Optional[Mapping[str, str]] = None, timeout: Optional[float] = TIMEOUT,
         retries: int = RETRIES, stream: int = 0, track: Optional[int] = None) -> Tuple[npt.NDArray[Any], int]:
    """Decode Opus (in Ogg, WebM or Matroska), or the part of it between two times.

    Parameters
    ----------
    source : str, os.PathLike, bytes-like or file-like
        A ``str`` starting with ``http://`` or ``https://`` (any case) is a
        URL; any other ``str`` or an ``os.PathLike`` is a path; ``bytes``,
        ``bytearray``, ``memoryview`` and other objects with the buffer
        protocol hold the encoded stream itself (never a file name); any
        other object with ``read`` is a binary file-like object, whose
        ``seek``/``tell`` are used when its ``seekable()`` is true. The stream
        of a file-like object starts at its current position. An unseekable
        source (a pipe, a socket, an HTTP answer without a length) is taken
        into memory first (its encoded bytes) and read as those bytes are.
    start, stop : float, optional
        Seconds; the half-open range ``[start, stop)``. The first frame
        returned is ``floor(start * sample_rate + 0.5)``, the end frame follows
        the same rule; ``stop=None`` is the end of the stream. An empty range, or
        a start past the end, gives zero frames.
    num_channels : {None, 1, 2}, optional
        ``None`` as stored; ``1`` the mean of all channels; ``2`` opusfile's
        stereo downmix (mono duplicated). A chained stream whose links differ
        in channel count needs 1 or 2.
    channels_first : bool, optional
        Shape ``(channels, frames)`` (default) or ``(frames, channels)``, the
        decoder's own interleaved order, handed over without a copy.
    dtype : {"float32", "int16"} or numpy dtype, optional
        int16 samples are ``round(x * 32768)`` clipped to [-32768, 32767].
    gain : {"header", "track", "album", "none"}, optional
        ``"header"`` applies the header's output gain (opusfile's default);
        ``"track"``/``"album"`` add the ``R128_TRACK_GAIN``/``R128_ALBUM_GAIN``
        tag (RFC 7845; nothing when absent); ``"none"`` applies no gain.
    exact : bool, optional
        How a crop (``start > 0``) starts; see Notes.
    proxy : str, optional
        ``"http://host:port"`` (``user:password@`` allowed) for URLs. Without
        it ``http_proxy``/``https_proxy``/``no_proxy`` are honoured as urllib
        and curl do.
    verify_tls : bool, optional
        ``False`` turns the certificate check of ``https://`` URLs off.
    headers : mapping of str to str, optional
        Sent with every request of a URL to its own scheme, host and port
        (not to another one a redirect leads to), such as
        ``{"Authorization": "Bearer ..."}``. Never shown in a message, a
        ``repr`` or an exception. ``Range`` is tavro's own.
    timeout : float or None, optional
        Seconds a URL's server may send nothing (while connecting, before
        the answer, or part-way) before the read fails; default 30, ``None``
        waits for ever.
    retries : int, optional
        How many times in a row a dropped connection or a 5xx answer of a URL
        is tried again, after 0.25 s, then twice as long each time (at most
        8 s), resuming with a ``Range`` request from the byte reached; the
        count starts again with every byte received. Default 3. A server that
        ignores ``Range`` is read front to back and not resumed.
    stream : int, optional
        Which Opus stream of a multiplexed Ogg file to decode, counting from
        0 among the Opus streams of each link (other codecs, such as Vorbis
        or Skeleton, are not counted; ``Info.streams`` lists them all); the
        default is the first. A stream above 0 is decoded from its own pages
        alone, bit for bit what a file of that stream decodes to; opening it
        reads the page headers of the whole source once (no audio).
    track : int, optional
        WebM and Matroska: the index of the track among the file's audio
        tracks (0 the first), which must be Opus; ``None`` (default) the first
        Opus audio track. An Ogg Opus stream has track 0 only. The container
        is told by the content, never by the file name.
    sample_rate : int, optional
        Frames per second of the output. ``None`` or 48000: opusfile's own
        decode. 8000, 12000, 16000 and 24000: libopus decodes at that rate
        itself. Any other rate from 1 to 384000: decoded at the lowest of
        those at or above it (48000 above 24000) and resampled by libsoxr at
        its high quality (``SOXR_HQ``), chunk by chunk while decoding.
    threads : int, optional
        Decode a whole stream on up to this many threads, joined to what one
        thread gives: bit for bit after every seam where the decoders' states
        were shown equal, verified over 1 s against the true decoder where
        they were not (see the README). Used for a seekable path, URL or
        buffer of at least ten seconds a thread, without ``start``/``stop``;
        anything else decodes on one thread. See :func:`tavro.read_many` for
        many sources at once.

    Returns
    -------
    data : numpy.ndarray
        2-D, C-contiguous, float32 or int16.
    sample_rate : int
        The output rate: 48000 unless ``sample_rate`` asked for another.

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError
        For a path that cannot be opened, with ``errno`` and ``filename``.
    tavro.FormatError
        Not Ogg Opus, a bad header, or links of different channel counts with
        ``num_channels=None`` (a ``ValueError``).
    tavro.DecodeError
        Decoding failed part-way (a ``RuntimeError``); the message names the
        source, the position in seconds and the cause.
    tavro.SourceError
        A URL or a file-like object failed (an ``OSError``); a file-like
        object's own exception is the ``__cause__``. For a URL the message
        is ``Could not open <url>: <why>`` when it does not open, and ``Could
        not read <url>: ... (<why>)`` part-way, where ``<why>`` is
        ``HTTP 404 Not Found`` for an answer other than the stream (``status``
        is 404), curl's sentence and the system's for a failed connection
        (``Couldn't connect to server: Connection refused``, with ``errno``),
        curl's sentence and detail for a host name or TLS failure (``SSL peer
        certificate or SSH remote key was not OK: SSL certificate problem:
        self-signed certificate``), ``Timeout was reached: nothing received
        for 30 s``, ``Too many redirects (more than 10)`` or ``Refused a
        redirect from https to <url>``. The URL's password and the values of
        its query are shown as ``***``.
    ValueError
        A negative or reversed range, an option out of range, or a NUL byte
        in a path or URL.

    Notes
    -----
    A crop seeks (nothing before it is decoded from the front of the file)
    and its positions are sample-exact. An Opus decoder that starts
    mid-stream needs time to converge on what a whole decode gives:

    * ``exact=False`` decodes and drops 1 s before ``start`` (never before
      the start of its link). When that decode met SILK or hybrid packets,
      a second decode from 0.5 s before ``start`` must agree with it within
      1e-3 over the 200 ms before it, or the crop is decoded from the start
      of its link. No crop starts with a click: every crop of every stream
      measured was within 1e-2 of the whole decode, most bit-identical.
      Cost: 1 to 1.5 s of decoding more than the crop, plus a seek.
    * ``exact=True`` returns the frames of a whole decode bit for bit, by
      construction: only a decoder whose history reaches back to the start
      of the link gives them, so the decode starts at the start of the link
      holding ``start`` (at an output rate libopus does not decode at, the
      start of the stream: the resampler's state cannot be resumed), and
      what precedes ``start`` is decoded and dropped, never converted or
      copied out. Cost: decoding everything of the link before ``start``,
      about as long as reading it whole that far (about 250 times the loose
      crop 90 % into a 20-minute file). :class:`OpusFile` keeps checkpoints
      instead, so its exact seeks into what it has read cost about what a
      loose crop costs.

    The interpreter lock is released while opening, seeking and decoding.
    """
    opts = normalize(start=start, stop=stop, num_channels=num_channels, channels_first=channels_first,
                     dtype=dtype, gain=gain, exact=exact, proxy=proxy, verify_tls=verify_tls,
                     sample_rate=sample_rate, headers=headers, timeout=timeout, retries=retries, stream=stream,
                     track=track)
    if threads is not None:
        whole: Optional[Tuple[npt.NDArray[Any], int]]
        whole = _split.read_whole(source, opts, threads)
        if whole is not None:
            return whole
    decoder = open_decoder(source, opts, whole=True)
    try:
        return _read_range(decoder, opts), decoder.rate
    finally:
        decoder.close()


def _read_range(decoder: _core.Decoder, opts: Options,
                progress: Optional[Callable[[float, Optional[float]], None]] = None) -> npt.NDArray[Any]:
    mode = _core.SEEK_EXACT if opts.exact else _core.SEEK_LOOSE
    told = None if progress is None else _in_seconds(progress, decoder.rate)
    return decoder.read_range(opts.start, opts.stop, mode, opts.int16, opts.channels_first, told)


def _in_seconds(progress: Callable[[float, Optional[float]], None], rate: int) -> Callable[[int, Optional[int]], None]:
    """progress of seconds, told frames at rate."""
    def told(done: int, total: Optional[int]) -> None:
        progress(done / rate, None if total is None else total / rate)
    return told


def read_with_info(source: Source, *, start: float = 0.0, stop: Optional[float] = None,
                   num_channels: Optional[int] = None, channels_first: bool = True, dtype: DTypeLike = "float32",
                   gain: str = "header", exact: bool = False, proxy: Optional[str] = None, verify_tls: bool = True,
                   sample_rate: Optional[int] = None, headers: Optional[Mapping[str, str]] = None,
                   timeout: Optional[float] = TIMEOUT, retries: int = RETRIES,
                   stream: int = 0, track: Optional[int] = None,
                   progress: Optional[Callable[[float, Optional[float]], None]] = None,
                   ) -> Tuple[npt.NDArray[Any], int, Info]:
    """:func:`read` on one thread, and the :func:`info` of the source from the
    same opening (a source that can be read only once, such as a live URL,
    is read once). progress, when given, is called on the reading thread with
    (seconds read, seconds the read gives or None when unknown) after every
    ten seconds of output and at its end; what it raises stops the read."""
    opts = normalize(start=start, stop=stop, num_channels=num_channels, channels_first=channels_first,
                     dtype=dtype, gain=gain, exact=exact, proxy=proxy, verify_tls=verify_tls,
                     sample_rate=sample_rate, headers=headers, timeout=timeout, retries=retries, stream=stream,
                     track=track)
    decoder = open_decoder(source, opts, whole=True)
    try:
        facts = Info._from_core(decoder.info(), decoder.rate)
        return _read_range(decoder, opts, progress), decoder.rate, facts
    finally:
        decoder.close()


def info(source: Source, *, proxy: Optional[str] = None, verify_tls: bool = True,
         sample_rate: Optional[int] = None, headers: Optional[Mapping[str, str]] = None,
         timeout: Optional[float] = TIMEOUT, retries: int = RETRIES, stream: int = 0,
         track: Optional[int] = None) -> Info:
    """The facts of an Opus stream (Ogg, WebM or Matroska), without decoding audio.

    Reads the headers and, when the source can seek, the last page of each
    link (a few kilobytes), so it costs far less than 1 % of a decode. A
    source that cannot seek but whose length is known (a server that sends
    ``Content-Length`` but ignores ``Range``) and at most 256 MiB is read
    whole, without decoding, so that ``frames``, ``size`` and ``bitrate`` are
    known; a live stream's stay ``None``.

    Parameters
    ----------
    source : str, os.PathLike, bytes-like or file-like
        As for :func:`read`.
    proxy, verify_tls, headers, timeout, retries, stream, track
        As for :func:`read`.
    sample_rate : int, optional
        As for :func:`read`: ``frames`` and ``sample_rate`` of the result are
        at that rate.

    Returns
    -------
    tavro.Info

    Raises
    ------
    As :func:`read`.
    """
    opts = normalize(proxy=proxy, verify_tls=verify_tls, sample_rate=sample_rate, headers=headers,
                     timeout=timeout, retries=retries, stream=stream, track=track)
    decoder = open_decoder(source, opts, facts=True)
    try:
        return Info._from_core(decoder.info(), decoder.rate)
    finally:
        decoder.close()


def loudness(source: Source, *, gain: str = "header", proxy: Optional[str] = None, verify_tls: bool = True,
             headers: Optional[Mapping[str, str]] = None, timeout: Optional[float] = TIMEOUT,
             retries: int = RETRIES, stream: int = 0, track: Optional[int] = None) -> float:
    """The integrated loudness of the stream as played, in LUFS (EBU R128,
    ITU-R BS.1770): decoded as :func:`read` decodes it (``gain`` as there:
    the header's output gain applied by default) and measured whole;
    ``-inf`` for silence or a stream under 400 ms.

    The other parameters are as for :func:`read`; raises as :func:`read`.
    """
    opts = normalize(gain=gain, proxy=proxy, verify_tls=verify_tls, headers=headers, timeout=timeout,
                     retries=retries, stream=stream, track=track)
    decoder = open_decoder(source, opts, whole=True)
    try:
        return decoder.loudness()
    finally:
        decoder.close()


class OpusFile:
    """An open Opus stream (Ogg, WebM or Matroska), read in parts.

    Parameters
    ----------
    source, num_channels, channels_first, dtype, gain, proxy, verify_tls, sample_rate, headers, timeout, retries, stream, track
        As for :func:`read`.

    Notes
    -----
    Frames and positions are at the output rate (``sample_rate``, 48 kHz by
    default). As it decodes, an object keeps checkpoints of a decode from
    the start of each link (decoder state and stream position, about every
    2 s, taken where a page ends; at most 32 MiB of decoder state, past
    which every second one goes and the spacing doubles), so
    ``seek(frame, exact=True)`` into what it has decoded decodes from the
    last checkpoint before ``frame`` (about 1 s on average) instead of the
    link up to ``frame``. Checkpoints come from every read at 8, 12, 16, 24 and
    48 kHz; at 48 kHz from reading front to back from the open on, and from
    the reads after an exact seek; at other rates there are none (the
    resampler's state cannot be saved), so an exact seek decodes from the
    start of the stream. One object is for
    one thread at a time: a call made while another thread's call on the
    same object runs raises ``RuntimeError``. ``close`` may be called more
    than once; any other use after it raises ``ValueError``. Use it as a
    context manager to close it on the way out.

    Examples
    --------
    >>> with tavro.OpusFile("speech.opus", num_channels=1) as f:  # doctest: +SKIP
    ...     for block in f.blocks(48000, overlap=4800):
    ...         process(block)
    """

    def __init__(self, source: Source, *, num_channels: Optional[int] = None, channels_first: bool = True,
                 dtype: DTypeLike = "float32", gain: str = "header", proxy: Optional[str] = None,
                 verify_tls: bool = True, sample_rate: Optional[int] = None,
                 headers: Optional[Mapping[str, str]] = None, timeout: Optional[float] = TIMEOUT,
                 retries: int = RETRIES, stream: int = 0, track: Optional[int] = None) -> None:
        self._decoder: Optional[_core.Decoder] = None
        self._opts = normalize(num_channels=num_channels, channels_first=channels_first, dtype=dtype, gain=gain,
                               proxy=proxy, verify_tls=verify_tls, sample_rate=sample_rate, headers=headers,
                               timeout=timeout, retries=retries, stream=stream, track=track)
        self._decoder = open_decoder(source, self._opts)
        self._decoder.keep_checkpoints(True)
        self._source = source  # for the decoders of read(..., threads=)
        self._info = Info._from_core(self._decoder.info(), self._decoder.rate)
        self._channels = int(self._decoder.channels)
        self._rate = int(self._decoder.rate)
        frames = self._decoder.frames
        self._frames: Optional[int] = None if frames < 0 else int(frames)

    def _live(self) -> _core.Decoder:
        if self._decoder is None:
            raise ValueError(_CLOSED)
        return self._decoder

    @property
    def info(self) -> Info:
        """The stream's :class:`tavro.Info`."""
        self._live()
        return self._info

    @property
    def frames(self) -> Optional[int]:
        """Frames of the whole stream, ``None`` when unknown (unseekable source)."""
        self._live()
        return self._frames

    @property
    def sample_rate(self) -> int:
        """Frames per second of the output (48000 unless asked otherwise)."""
        return self._rate

    @property
    def num_channels(self) -> int:
        """Channels of the output."""
        return self._channels

    @property
    def dtype(self) -> np.dtype:
        """dtype of the arrays read."""
        return self._opts.dtype

    @property
    def channels_first(self) -> bool:
        """Whether arrays are ``(channels, frames)``."""
        return self._opts.channels_first

    @property
    def closed(self) -> bool:
        return self._decoder is None

    def seek(self, frame: int, exact: bool = False) -> int:
        """Move to ``frame`` (0 is the first); returns it.

        Sample-exact, with the pre-roll of ``read(..., exact=False)``, or with
        ``exact=True`` the frames of a whole decode bit for bit (from the last
        checkpoint before ``frame`` in its link, or from the start of the
        link; see the class notes). ``frames`` itself is the end, with nothing
        left to read; a frame past a known end raises ``ValueError``, as
        soundfile's seek does. An unseekable source moves forward by decoding
        (a frame past its end leaves it at the end); going back raises
        :class:`tavro.SourceError`.
        """
        decoder = self._live()
        frame = operator.index(frame)
        if frame < 0:
            raise ValueError(f"frame must be >= 0, got {frame}")
        if self._frames is not None and frame > self._frames:
            raise ValueError(f"frame {frame} is past the end of the stream ({self._frames} frames)")
        decoder.seek(frame, _core.SEEK_EXACT if exact else _core.SEEK_LOOSE)
        return frame

    def tell(self) -> int:
        """The frame the next read starts at; never past ``frames`` when it is known."""
        position = int(self._live().position())
        return position if self._frames is None else min(position, self._frames)

    def read(self, frames: int = -1, out: Optional[npt.NDArray[Any]] = None,
             threads: Optional[int] = None) -> npt.NDArray[Any]:
        """Read ``frames`` frames (``-1``: to the end), fewer at the end.

        Parameters
        ----------
        frames : int, optional
            How many; ``-1`` reads to the end, or as many as ``out`` holds.
        out : numpy.ndarray, optional
            A C-contiguous array of this file's dtype and layout
            (``(num_channels, n)`` or ``(n, num_channels)``) to fill.
        threads : int, optional
            Decode on up to this many threads, joined to what one thread
            gives as :func:`tavro.read` joins them, and leave the file where
            one thread would; a file-like source reads on one thread.

        Returns
        -------
        numpy.ndarray
            A new array, or the filled part of ``out`` (a view).
        """
        decoder = self._live()
        frames = operator.index(frames)
        if frames < -1:
            raise ValueError(f"frames must be >= 0, or -1 for all, got {frames}")
        planar = self._opts.channels_first
        if out is None:
            if threads is not None:
                data: Optional[npt.NDArray[Any]] = _split.read_opusfile(
                    decoder, self._opts, frames, None, threads)
                if data is not None:
                    return data
            return decoder.read(frames, self._opts.int16, planar)
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
        if out.dtype != self._opts.dtype:
            raise ValueError(f"out must have dtype {self._opts.dtype}, not {out.dtype}")
        if out.ndim != 2 or out.shape[0 if planar else 1] != self._channels:
            want = "(num_channels, n)" if planar else "(n, num_channels)"
            raise ValueError(f"out must have shape {want} with num_channels={self._channels}, not {out.shape}")
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be C-contiguous and writeable")
        capacity = out.shape[1] if planar else out.shape[0]
        if frames == -1:
            frames = capacity
        elif frames > capacity:
            raise ValueError(f"out holds {capacity} frames, fewer than the {frames} asked for")
        if threads is not None:
            filled: Optional[npt.NDArray[Any]] = _split.read_opusfile(
                decoder, self._opts, frames, out, threads)
            if filled is not None:
                return filled
        got = decoder.read_into(out, 0, frames, planar)
        view: npt.NDArray[Any] = out[:, :got] if planar else out[:got]
        return view

    def blocks(self, blocksize: int, overlap: int = 0) -> Iterator[npt.NDArray[Any]]:
        """Yield consecutive blocks of ``blocksize`` frames from the position on.

        Each block starts ``blocksize - overlap`` frames after the one
        before; the last may be shorter. One block is held at a time, so a
        stream of any length is processed in constant memory.
        """
        self._live()
        blocksize = operator.index(blocksize)
        overlap = operator.index(overlap)
        if blocksize <= 0:
            raise ValueError(f"blocksize must be > 0, got {blocksize}")
        if not 0 <= overlap < blocksize:
            raise ValueError(f"overlap must be >= 0 and < blocksize, got {overlap}")
        return self._blocks(blocksize, overlap)

    def _blocks(self, blocksize: int, overlap: int) -> Iterator[npt.NDArray[Any]]:
        planar = self._opts.channels_first
        shape = frame_shape(self._channels, blocksize, planar)
        tail: Optional[npt.NDArray[Any]] = None
        while True:
            decoder = self._live()
            block = np.empty(shape, dtype=self._opts.dtype)
            have = 0
            if tail is not None:
                have = overlap
                if planar:
                    block[:, :have] = tail
                else:
                    block[:have] = tail
            got = decoder.read_into(block, have, blocksize - have, planar)
            if got == 0:
                return
            n = have + got
            if overlap:
                tail = (block[:, n - overlap:n] if planar else block[n - overlap:n]).copy()
            if n < blocksize:
                yield np.ascontiguousarray(block[:, :n] if planar else block[:n])
                return
            yield block

    def close(self) -> None:
        """Free the decoder; further calls other than ``close`` raise ``ValueError``."""
        if self._decoder is not None:
            self._decoder.close()
            self._decoder = None

    def __enter__(self) -> "OpusFile":
        self._live()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._decoder is None:
            return "<tavro.OpusFile (closed)>"
        return (f"<tavro.OpusFile: {self._channels} channels, {self._frames} frames, "
                f"{self._rate} Hz, {self._opts.dtype}>")
