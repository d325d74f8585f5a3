"""One long source on several threads: ``tavro.read(..., threads=)`` and
``OpusFile.read(..., threads=)`` through the core's split read
(native/core/tavro/read/split.hpp).

The core decodes the stream on threads of its own, with the interpreter lock
released, and joins the chunks to what one thread gives: a seam stands only where
the two decoders' states are proven equal after the same packet; elsewhere the
true decoder decodes on until a state proves the chunk, or through it. Between blocks
it asks whether the interpreter is exiting (the pool's closing: split reads
stop at once) and takes signals (Ctrl-C).
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy.typing as npt

from . import _core, _sources
from ._options import Options, check_threads
from ._pool import get_pool

__all__ = ["read_whole", "read_opusfile"]

# The core's split options; None keeps the core's default (pre-roll 3 s, or
# 10 s where seams are proven by byte equality alone; window 1 s, at least
# 10 s a chunk). For tests and bench.
PREROLL_SECONDS: Optional[float] = None
WINDOW_SECONDS: Optional[float] = None
MIN_CHUNK_SECONDS: Optional[float] = None
CHECK_SEAMS = True
# False: seams stand by byte-equal states alone, never by the masked
# comparison (see proof_problem).
MASKED_PROOF = True
# True: a seam stands only where the decoders' states are shown equal; the
# true decoder decodes on through every other chunk.
REQUIRE_PROOF = False
# For tests: "open", "seek" or "read" makes the first chunk reader opened
# fail at that step.
_SPLIT_FAULT: Optional[str] = None

# Called, when set, with each split read's seams: [(seam frame, how, frames
# the true decoder wrote past the seam)], how one of "checked" (the chunk
# stood as decoded), "caught up" (the true decoder replaced its start, then
# it stood), "redecoded" (the true decoder decoded all of it). observe_detail
# gets the same with a fourth item: whether the seam stood by state
# equality, and a fifth: "exact" (byte-equal states, every chunk before it
# exact), "masked" (equal but for what only concealment reads, see
# proof_problem) or None. For tests and bench.
Seams = List[Tuple[Any, ...]]
observe: Optional[Callable[[Seams], object]] = None
observe_detail: Optional[Callable[[Seams], object]] = None


def proof_problem() -> Optional[str]:
    """Why seams are proven by byte equality alone (a build against the
    system's libopus, or a libopus other than the one whose layout the build
    read), or None when the masked comparison is in use."""
    return _core.seam_proof_problem()


def _split_options() -> Dict[str, Any]:
    options: Dict[str, Any] = {"check": CHECK_SEAMS, "require_proof": REQUIRE_PROOF, "masked": MASKED_PROOF}
    for key, value in (("preroll", PREROLL_SECONDS), ("window", WINDOW_SECONDS), ("min_chunk", MIN_CHUNK_SECONDS)):
        if value is not None:
            options[key] = float(value)
    if _SPLIT_FAULT is not None:
        options["fault"] = _SPLIT_FAULT
    return options


def _split(decoder: _core.Decoder, threads: int, frames: int, out: Optional[npt.NDArray[Any]],
           opts: Options) -> Any:
    """decoder.read_split (out None) or read_split_into; None where the core
    finds one thread as good."""
    pool = get_pool()

    def stop() -> bool:
        return pool.closing

    planar = opts.channels_first
    result: Any
    if out is None:
        result = decoder.read_split(threads, frames, opts.int16, planar, stop, _split_options())
    else:
        result = decoder.read_split_into(threads, out, frames, planar, stop, _split_options())
    if result is not None:
        seams = decoder.seams()
        if observe_detail is not None:
            observe_detail(seams)
        if observe is not None:
            observe([seam[:3] for seam in seams])
    return result


def read_whole(source: Any, opts: Options, threads: Optional[int]) -> Optional[Tuple[npt.NDArray[Any], int]]:
    """tavro.read of a whole source on up to `threads` threads, or None when
    the call is not one to split (a crop, one thread)."""
    threads = check_threads(threads)
    if threads is None or threads == 1 or opts.start != 0 or opts.stop != -1:
        return None
    first = _sources.open_decoder(source, opts)
    try:
        data: Optional[npt.NDArray[Any]] = None
        if first.frames >= 0:
            data = _split(first, threads, first.frames, None, opts)
        if data is None:
            data = first.read_range(0, -1, _core.SEEK_RAW, opts.int16, opts.channels_first)
        return data, int(first.rate)
    finally:
        first.close()


def read_opusfile(decoder: _core.Decoder, opts: Options, frames: int, out: Optional[npt.NDArray[Any]],
                  threads: Optional[int]) -> Optional[npt.NDArray[Any]]:
    """OpusFile.read(frames, out) of an OpusFile's decoder and options on up
    to `threads` threads; None when it is not one to split. frames: -1 (to
    the end) or a count out can hold."""
    threads = check_threads(threads)
    if threads is None or threads == 1:
        return None
    got = _split(decoder, threads, frames, out, opts)
    if out is None or got is None:
        return got  # type: ignore[no-any-return]
    return out[:, :got] if opts.channels_first else out[:got]
