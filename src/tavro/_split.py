"""One long source on several threads, joined bit for bit to a one-thread
decode: the engine of ``tavro.read(..., threads=)`` and
``OpusFile.read(..., threads=)``."""
# mypy: allow-untyped-defs, allow-untyped-calls, no-check-untyped-defs

import threading

import numpy as np

from . import _core, _sources
from ._options import check_threads
from ._pool import closing as _closing, get_pool as _get_pool

__all__ = ["decode_parallel", "read_whole", "read_opusfile", "plan_chunks"]


# ---------------------------------------------------------------------------
# One long source on several threads.
#
# The output frames are split into chunks, one per thread. The first chunk is
# decoded from where the caller's decoder stands; every other chunk by a
# decoder of its own that seeks PREROLL before the chunk's first frame and
# drops what it decodes up to it. A decoder that starts mid-stream needs time
# to converge on what a decode from the front gives (measured after a seek:
# median 0.5 s, worst 6.3 s on speech, up to full scale before), and once two
# decoders have agreed bit for bit for longer than ~100 ms they were never
# seen to differ again. So each chunk's decoder goes on WINDOW past its
# chunk's end, and the next chunk stands only if its first WINDOW of frames
# equals that, bit for bit. Where it does not, the previous decoder, whose
# output is right, goes on through the next chunk, replacing its frames,
# until the two have agreed for a whole WINDOW again (or to the end). The
# comparisons are of float32 frames; for int16 output, whose rounding could
# hide a difference, the repair decodes the whole chunk.

# 3 s covers the convergence of 99 % of seeks measured on speech (all but
# ~2 % of seams pass the check); a seam that fails costs only its repair.
PREROLL_SECONDS = 3.0
WINDOW_SECONDS = 1.0
# Below this many seconds per chunk the pre-roll costs more than the threads
# gain.
MIN_CHUNK_SECONDS = 10.0
BLOCK_SECONDS = 1.0
REPAIR_BLOCK_SECONDS = 0.25

# Called, when set, with each split read's seams: [(seam frame, how, frames
# the previous decoder wrote past the seam)], how one of "checked" (the
# chunk stood as decoded), "caught up" (repaired until the chunk's decoder
# agreed), "redecoded" (the whole chunk decoded again). For tests and bench.
observe = None


class _Cancelled(RuntimeError):
    def __init__(self):
        super().__init__("decoding was stopped: the interpreter is exiting")


class _Short(Exception):
    """The stream ended before the frames its length promised."""


class _Chunk:
    __slots__ = ("lo", "hi", "decoder", "head", "ext", "error", "finished", "lock", "cancelled")

    def __init__(self, lo, hi):
        self.lo = lo
        self.hi = hi
        self.decoder = None
        self.head = None  # float32 of its first WINDOW frames (int16 output only)
        self.ext = None   # float32 of the WINDOW frames after hi, from its decoder
        self.error = None
        self.finished = threading.Event()
        self.lock = threading.Lock()
        self.cancelled = False


def plan_chunks(start, count, rate, threads):
    """[(lo, hi)] output frames per chunk, or None when one thread is as good.

    Every chunk but the first also decodes PREROLL before it, every one but
    the last WINDOW after it; the split evens out the work."""
    if threads is None or threads <= 1:
        return None
    pre = round(PREROLL_SECONDS * rate)
    win = round(WINDOW_SECONDS * rate)
    n = min(threads, count // round(MIN_CHUNK_SECONDS * rate))
    if n < 2:
        return None
    share = count + (n - 1) * (pre + win)
    bounds = [start] + [start + (k * share) // n - k * win - (k - 1) * pre for k in range(1, n)] + [start + count]
    return list(zip(bounds, bounds[1:]))


class _Writer:
    """The caller's array; stream frame `base` is its frame 0."""

    def __init__(self, out, planar, base):
        self.out = out
        self.planar = planar
        self.base = base
        self.int16 = out.dtype == np.int16

    def region(self, lo, hi):
        """Stream frames [lo, hi) of out, as (frames, channels)."""
        a, b = lo - self.base, hi - self.base
        return self.out[:, a:b].T if self.planar else self.out[a:b]

    def store(self, lo, frames):
        """Writes float32 frames (n, channels) at stream frame lo."""
        dst = self.region(lo, lo + len(frames))
        dst[...] = _to_int16(frames) if self.int16 else frames

    def decode(self, decoder, lo, count):
        """Decodes up to count frames straight into out at stream frame lo;
        returns how many came."""
        return decoder.read_into(self.out, lo - self.base, count, self.planar)


def _to_int16(x):
    # The core's rule: round half to even of x * 32768, clipped; NaN -> -32768.
    v = x * np.float32(32768.0)
    np.rint(v, out=v)
    np.clip(v, -32768.0, 32767.0, out=v)
    nan = np.isnan(v)
    if nan.any():
        v[nan] = -32768.0
    return v.astype(np.int16)


def _read_float(decoder, count, channels):
    buf = np.empty((count, channels), dtype=np.float32)
    got = decoder.read_into(buf, 0, count, False)
    return buf[:got]


def _equal_frames(a, b):
    """Per frame, whether every channel is bit-identical; (frames, channels)
    float32 each."""
    return ~(a.view(np.uint32) != b.view(np.uint32)).any(axis=1)


def _trailing_run(eq):
    bad = np.flatnonzero(~eq)
    return len(eq) if bad.size == 0 else len(eq) - 1 - int(bad[-1])


class _Parallel:
    def __init__(self, first, open_sibling, plan, out, planar):
        self.first = first
        self.open_sibling = open_sibling
        self.rate = int(first.rate)
        self.channels = int(first.channels)
        self.win = round(WINDOW_SECONDS * self.rate)
        self.pre = round(PREROLL_SECONDS * self.rate)
        self.block = max(1, round(BLOCK_SECONDS * self.rate))
        self.repair_block = max(1, round(REPAIR_BLOCK_SECONDS * self.rate))
        self.writer = _Writer(out, planar, plan[0][0])
        self.chunks = [_Chunk(lo, hi) for lo, hi in plan]
        self.trusted = first
        self.seams = []

    # -- the chunks, one per thread --------------------------------------

    def _decode(self, c, decoder, last):
        """Chunk c's frames into out, and its head/ext windows. Chunk 0
        returns how many frames came; the others raise _Short instead."""
        w = self.writer
        pos = c.lo
        if decoder is not self.first:
            seek_to = max(0, c.lo - self.pre)
            decoder.seek(seek_to, _core.SEEK_RAW)
            if decoder.position() != seek_to:
                raise _Short()
            self._drop(c, decoder, c.lo - seek_to)
            if w.int16:
                c.head = _read_float(decoder, self.win, self.channels)
                if len(c.head) < self.win:
                    raise _Short()
                w.store(pos, c.head)
                pos += self.win
        while pos < c.hi:
            if c.cancelled or _closing():
                raise _Cancelled()
            n = min(self.block, c.hi - pos)
            got = w.decode(decoder, pos, n)
            pos += got
            if got < n:
                if decoder is self.first:
                    return pos - c.lo
                raise _Short()
        if not last:
            c.ext = _read_float(decoder, self.win, self.channels)
            if len(c.ext) < self.win and decoder is not self.first:
                raise _Short()
        return pos - c.lo

    def _drop(self, c, decoder, count):
        buf = np.empty((min(count, self.block) or 1, self.channels), dtype=np.float32)
        while count > 0:
            if c.cancelled or _closing():
                raise _Cancelled()
            n = min(len(buf), count)
            if decoder.read_into(buf, 0, n, False) < n:
                raise _Short()
            count -= n

    def _work(self, k):
        c = self.chunks[k]
        try:
            d = self.open_sibling()
            with c.lock:
                c.decoder = d
                if c.cancelled:
                    raise _Cancelled()
            self._decode(c, d, k == len(self.chunks) - 1)
        except BaseException as e:  # kept; the join repairs this chunk
            c.error = e
        finally:
            with c.lock:
                c.finished.set()
                if c.cancelled:
                    self._close(c)

    def _close(self, c):
        if c.decoder is not None:
            if c.decoder is not self.first and c.decoder is not self.trusted:
                c.decoder.close()
            c.decoder = None

    def run(self):
        pool = _get_pool()
        chunks = self.chunks
        try:
            for k in range(1, len(chunks)):
                if not pool.submit(lambda k=k: self._work(k)):
                    chunks[k].error = _Cancelled()
                    chunks[k].finished.set()
            got = self._decode(chunks[0], self.first, len(chunks) == 1)
            if got < chunks[0].hi - chunks[0].lo:
                self._cancel()
                return got, self.first
            for c in chunks[1:]:
                c.finished.wait()
            result = self._join()
            if observe is not None:
                observe(self.seams)
            return result
        except BaseException:
            self._cancel()
            if self.trusted is not self.first:
                self.trusted.close()
            raise

    def _cancel(self):
        # A chunk still decoding closes its own decoder when it stops; the
        # others are closed here. No decode outlives its decoder or its
        # output array (each chunk holds both).
        for c in self.chunks[1:]:
            with c.lock:
                c.cancelled = True
                if c.finished.is_set():
                    self._close(c)

    # -- the seams -------------------------------------------------------

    def _adopt(self, c):
        """c's decoder is right from here on: it becomes the trusted one."""
        if self.trusted is not self.first:
            self.trusted.close()
        self.trusted = c.decoder
        c.decoder = None

    def _join(self):
        """Checks every seam in order, repairing where needed. Returns
        (frames written, the trusted decoder)."""
        w, win, chunks = self.writer, self.win, self.chunks
        start = chunks[0].lo
        ext = chunks[0].ext
        j = 1
        while j < len(chunks):
            c = chunks[j]
            # ext holds the right frames from c.lo on, read by self.trusted.
            ok = c.error is None
            if len(ext) < win:
                w.store(c.lo, ext)
                return self._ended(j, c.lo + len(ext) - start)
            run = 0
            if ok:
                eq = _equal_frames(ext, c.head if w.int16 else w.region(c.lo, c.lo + win))
                if eq.all():
                    self.seams.append((c.lo, "checked", 0))
                    self._adopt(c)
                    ext = c.ext
                    j += 1
                    continue
                run = _trailing_run(eq)
            w.store(c.lo, ext)
            pos = c.lo + win
            if ok and not w.int16:
                # Go on, comparing, until the chunk's decoder has caught up.
                while pos < c.hi and run < win:
                    m = min(self.repair_block, c.hi - pos)
                    got = _read_float(self.trusted, m, self.channels)
                    eq = _equal_frames(got, w.region(pos, pos + len(got)))
                    w.store(pos, got)
                    pos += len(got)
                    if len(got) < m:
                        return self._ended(j, pos - start)
                    r = _trailing_run(eq)
                    run = run + m if r == m else r
                if run >= win:
                    self.seams.append((c.lo, "caught up", pos - c.lo))
                    self._adopt(c)
                    ext = c.ext
                    j += 1
                    continue
            elif pos < c.hi:
                got = w.decode(self.trusted, pos, c.hi - pos)
                if got < c.hi - pos:
                    return self._ended(j, pos + got - start)
            self.seams.append((c.lo, "redecoded", c.hi - c.lo))
            self._close(c)
            j += 1
            if j < len(chunks):
                ext = _read_float(self.trusted, win, self.channels)
        return chunks[-1].hi - start, self.trusted

    def _ended(self, j, frames):
        # The stream ended before the length it announced; what the trusted
        # decoder gave is all there is.
        for c in self.chunks[j:]:
            self._close(c)
        return frames, self.trusted


def decode_parallel(first, open_sibling, start, count, out, planar, threads):
    """Decodes stream frames [start, start + count) into out (its frame 0 on)
    on up to `threads` threads, bit for bit as `first` alone would.

    first:        a core decoder standing at start; the first chunk is its.
    open_sibling: opens another core decoder on the same source with the
                  same options.
    Returns None, having touched nothing, when splitting would not help;
    else (frames written, decoder): the decoder stands where `first` would
    after reading those frames (it may be `first`; every other decoder is
    closed except `first`, which stays the caller's to close). Raises what a
    decode by `first` alone would raise.
    """
    plan = plan_chunks(start, count, int(first.rate), threads)
    if plan is None:
        return None
    return _Parallel(first, open_sibling, plan, out, planar).run()


# ---------------------------------------------------------------------------
# The entry points of tavro.read(..., threads=) and OpusFile.read(..., threads=).

def _length(decoder):
    """Frames a split can be planned on, or None: the source seeks and knows
    its length, and the length is one its bytes could hold (a packet of at
    least two bytes gives at most 5760 frames), so a lying last granule
    cannot make us reserve terabytes."""
    if not decoder.seekable or decoder.frames < 0:
        return None
    size = decoder.info()["size"]
    if size is None or decoder.frames > size * 2880:
        return None
    return int(decoder.frames)


def _shape(channels, frames, planar):
    return (channels, frames) if planar else (frames, channels)


def _cut(data, got, planar):
    if planar:
        return np.ascontiguousarray(data[:, :got]) if got < data.shape[1] else data
    return data[:got]


def _append_rest(data, decoder, int16, planar):
    # A stream may hold more than its length announced; a one-thread read
    # would give those frames too.
    rest = decoder.read(-1, int16, planar)
    if rest.shape[1 if planar else 0] == 0:
        return data
    return np.concatenate([data, rest], axis=1 if planar else 0)


def read_whole(source, opts, threads):
    """tavro.read of a whole source on up to `threads` threads, or None when
    the call is not one to split (a crop, a file-like object, one thread)."""
    threads = check_threads(threads)
    if threads is None or threads == 1 or opts.start != 0 or opts.stop != -1 or not _sources.reopenable(source):
        return None
    first = _sources.open_decoder(source, opts)
    try:
        planar = opts.channels_first
        frames = _length(first)
        if frames is not None:
            out = np.empty(_shape(int(first.channels), frames, planar), dtype=opts.dtype)
            result = decode_parallel(first, lambda: _sources.open_decoder(source, opts), 0, frames, out, planar, threads)
            if result is not None:
                got, last = result
                try:
                    data = _cut(out, got, planar)
                    if got == frames:
                        data = _append_rest(data, last, opts.int16, planar)
                finally:
                    if last is not first:
                        last.close()
                return data, int(first.rate)
        return first.read(-1, opts.int16, planar), int(first.rate)
    finally:
        first.close()


def read_opusfile(f, frames, out, threads):
    """OpusFile.read(frames, out) on up to `threads` threads; None when it is
    not one to split. frames: -1 (to the end) or a count out can hold."""
    threads = check_threads(threads)
    decoder = f._decoder
    if threads is None or threads == 1 or not _sources.reopenable(f._source):
        return None
    total = _length(decoder)
    if total is None:
        return None
    pos = int(decoder.position())
    count = max(0, total - pos) if frames == -1 else min(frames, max(0, total - pos))
    opts = f._opts
    planar = opts.channels_first
    own = out is None
    target = np.empty(_shape(int(decoder.channels), count, planar), dtype=opts.dtype) if own else out
    result = decode_parallel(decoder, lambda: _sources.open_decoder(f._source, opts), pos, count, target, planar, threads)
    if result is None:
        return None
    got, last = result
    if last is not decoder:
        f._decoder = last
        decoder.close()
    if own:
        data = _cut(target, got, planar)
        if got == count and (frames == -1 or frames > count):
            if frames == -1:
                data = _append_rest(data, last, opts.int16, planar)
            else:
                more = last.read(frames - count, opts.int16, planar)
                if more.shape[1 if planar else 0]:
                    data = np.concatenate([data, more], axis=1 if planar else 0)
        return data
    if got == count and frames > count:
        got += last.read_into(out, got, frames - got, planar)
    return out[:, :got] if planar else out[:got]
