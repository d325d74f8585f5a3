"""Every core: many sources on a pool of threads, and one long source on
several threads joined bit for bit to a one-thread decode."""

import atexit
import collections
import os
import sys
import threading
import time

from typing import Any, Callable, Iterable, Iterator, List, Tuple, Union

__all__ = ["read_many", "iread_many"]


# ---------------------------------------------------------------------------
# The pool.
#
# Decoding runs in C++ without the interpreter lock, so plain threads decode
# in parallel. One pool serves every call. It grows whenever a task finds no
# idle thread, so a task that waits on other tasks of the pool (a threaded
# read inside read_many) never waits for itself, and a source that hangs
# holds one thread, never the pool. Its threads are daemons: a source that
# never returns cannot keep the interpreter from exiting.
#
# At exit the pool starts nothing more, split reads stop at their next block
# and the running decodes get up to EXIT_WAIT_SECONDS to end, before the
# interpreter finalizes: CPython before 3.14 ends a thread that takes the
# interpreter lock back during finalization with pthread_exit, which aborts
# the process when it unwinds through the extension's C++ frames.

EXIT_WAIT_SECONDS = 10.0


class _Pool:
    def __init__(self):
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._tasks = collections.deque()
        self._waiting = 0
        self._threads = 0
        self._running = 0  # threads inside a task
        self.closing = False

    def submit(self, task):
        """Runs task() on a pool thread; task must not raise. False, and
        nothing runs, once the interpreter is exiting."""
        with self._lock:
            if self.closing:
                return False
            self._tasks.append(task)
            # A thread whose task has returned is free even before it waits
            # again; one inside a task (perhaps this caller) is not.
            if len(self._tasks) > self._threads - self._running:
                self._threads += 1
                t = threading.Thread(target=self._work, name=f"tavro-{self._threads}", daemon=True)
                t.start()
            else:
                self._wake.notify()
            return True

    def _work(self):
        while True:
            with self._lock:
                while not self._tasks:
                    self._waiting += 1
                    self._wake.wait()
                    self._waiting -= 1
                task = self._tasks.popleft()
                self._running += 1
            try:
                task()
            finally:
                del task
                with self._lock:
                    self._running -= 1
                    self._wake.notify_all()

    def close(self, timeout):
        """Starts nothing more and waits up to timeout seconds for the
        running tasks to end."""
        deadline = time.monotonic() + timeout
        with self._lock:
            self.closing = True
            self._tasks.clear()
            while self._running:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._wake.wait(left)

    def idle(self):
        """(threads, idle threads), for tests."""
        with self._lock:
            return self._threads, self._waiting


_pool = None
_pool_lock = threading.Lock()


def _get_pool():
    global _pool
    pool = _pool
    if pool is None:
        with _pool_lock:
            if _pool is None:
                _pool = _Pool()
            pool = _pool
    return pool


def _after_fork_in_child():
    # The parent's threads do not exist in the child, and its locks may have
    # been held by one of them at the fork.
    global _pool, _pool_lock
    _pool = None
    _pool_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _close_at_exit():
    pool = _pool
    if pool is not None:
        pool.close(EXIT_WAIT_SECONDS)


atexit.register(_close_at_exit)


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Many sources.

class _Failure:
    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error


class _Job:
    """One read_many / iread_many call: up to `workers` runners on the pool,
    each taking the next source and decoding it, with at most `window`
    results started and not yet taken by the caller; outcomes are queued as
    decodes end."""

    def __init__(self, sources, workers, window, read, options, halt_on_failure):
        self._sources = sources  # iterator of (index, source); only the caller's thread pulls it
        self._workers = workers
        self._window = window
        self._read = read
        self._options = options
        self._halt_on_failure = halt_on_failure
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._pending = collections.deque()
        self._exhausted = False
        self._runners = 0
        self._running = 0
        self._held = 0  # started and not yet taken: running, or finished and queued
        self._stopped = False
        self._halted = False  # a failure came under errors="raise": start nothing more
        self._done = collections.deque()

    def _top_up(self):
        # Caller's thread, lock not held: the iterable is the caller's code.
        while not self._exhausted and len(self._pending) < self._window:
            try:
                item = next(self._sources)
            except StopIteration:
                self._exhausted = True
                break
            with self._lock:
                if self._stopped:
                    return
                self._pending.append(item)
                self._start_runners_locked()

    def _can_start_locked(self):
        return self._pending and not (self._stopped or self._halted) and self._held < self._window

    def _start_runners_locked(self):
        pool = _get_pool()
        while self._runners < self._workers and self._runners < len(self._pending) and self._can_start_locked():
            if not pool.submit(self._runner):
                self._stopped = True
                self._pending.clear()
                self._ready.notify_all()
                return
            self._runners += 1

    def _runner(self):
        while True:
            with self._lock:
                if not self._can_start_locked():
                    self._runners -= 1
                    self._ready.notify_all()
                    return
                index, source = self._pending.popleft()
                self._running += 1
                self._held += 1
            try:
                outcome = self._read(source, **self._options)
            except BaseException as e:  # handed to the caller's thread
                outcome = _Failure(e)
            with self._lock:
                self._running -= 1
                if self._stopped:
                    self._held -= 1
                else:
                    self._done.append((index, source, outcome))
                    if self._halt_on_failure and isinstance(outcome, _Failure):
                        self._halted = True
                self._ready.notify_all()
            del outcome, source

    def take(self):
        """Next (index, source, outcome), or None when every source is done.
        Caller's thread."""
        while True:
            self._top_up()
            with self._lock:
                self._start_runners_locked()
                if self._done:
                    item = self._done.popleft()
                    self._held -= 1
                    self._start_runners_locked()
                    return item
                if self._runners == 0:
                    # No runner left and nothing queued: _top_up started all
                    # it could, so the sources are used up (or a failure
                    # halted the job, and its outcome was taken).
                    return None
                self._ready.wait()

    def stop(self):
        """No new decodes; those running end on their own and are dropped."""
        with self._lock:
            self._stopped = True
            self._pending.clear()
            self._held -= len(self._done)
            self._done.clear()

    def wait_running(self):
        with self._lock:
            while self._runners:
                self._ready.wait()


class _Progress:
    """progress=True: a tqdm bar on standard error; a callable: called with
    each finished index."""

    def __init__(self, progress, total, frames_axis):
        self._call = None
        self._bar = None
        if callable(progress):
            self._call = progress
        elif progress:
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, unit="file", file=sys.stderr, desc="tavro", dynamic_ncols=True)
            self._axis = frames_axis
            self._audio = 0.0
            self._t0 = time.perf_counter()

    def finished(self, index, outcome):
        if self._call is not None:
            self._call(index)
        elif self._bar is not None:
            if not isinstance(outcome, _Failure):
                data, rate = outcome
                self._audio += data.shape[self._axis] / rate
            elapsed = time.perf_counter() - self._t0
            speed = self._audio / elapsed if elapsed > 0 else 0.0
            self._bar.set_postfix_str(f"{self._audio:.1f} s audio, {speed:.0f}x realtime", refresh=False)
            self._bar.update(1)

    def close(self):
        if self._bar is not None:
            self._bar.close()


def _check(workers, progress, errors, read_options):
    if workers is None:
        workers = _usable_cores()
    elif isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
    elif workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    if not (isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be a bool or a callable, not {type(progress).__name__}")
    read = _read_function()
    _bind_options(read, read_options)
    return workers, read


def _read_function():
    from . import _api
    return _api.read


_signature = None


def _bind_options(read, options):
    # An unknown keyword is the caller's mistake, not a failure of a source:
    # raised once, here, not put into every slot.
    global _signature
    if _signature is None:
        import inspect
        _signature = inspect.signature(read)
    _signature.bind(None, **options)


def _display(source):
    """The source as tavro's messages show it (a URL without its password)."""
    if isinstance(source, str):
        from ._sources import is_url
        if is_url(source):
            return _core().display_url(source)
    if isinstance(source, (str, os.PathLike)):
        return os.fsdecode(os.fspath(source))
    try:
        with memoryview(source) as view:
            return f"<{type(source).__name__} of {view.nbytes} bytes>"
    except TypeError:
        pass
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else f"<{type(source).__name__} object>"


def _note(error, index, source):
    text = f"while decoding sources[{index}]: {_display(source)}"
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:
        error.__notes__ = [*getattr(error, "__notes__", []), text]


def _outcomes(sources, workers, read, progress, errors, read_options, window, total):
    """Yields (index, outcome) as decodes end; the engine of both calls."""
    if window is None:
        window = sys.maxsize
    else:
        window *= workers
    frames_axis = 1 if read_options.get("channels_first", True) else 0
    job = _Job(enumerate(sources), workers, window, read, read_options, errors == "raise")
    bar = _Progress(progress, total, frames_axis)
    failure = None
    try:
        while True:
            item = job.take()
            if item is None:
                break
            index, source, outcome = item
            bar.finished(index, outcome)
            if isinstance(outcome, _Failure):
                if errors == "raise":
                    failure = (index, source, outcome.error)
                    break
                outcome = outcome.error
            yield index, outcome
            del outcome
    finally:
        job.stop()
        bar.close()
    if failure is not None:
        # The running decodes end first, so that when the caller sees the
        # failure none of its sources is still being read.
        job.wait_running()
        index, source, error = failure
        _note(error, index, source)
        try:
            raise error
        finally:
            del error, failure


Outcome = Union[Tuple[Any, int], BaseException]


def read_many(sources: Iterable[Any], *, workers: "int | None" = None,
              progress: "bool | Callable[[int], object]" = False, errors: str = "raise",
              **read_options: Any) -> List[Outcome]:
    """Decode many sources on a pool of threads.

    Parameters
    ----------
    sources : iterable
        Anything :func:`tavro.read` takes, one per item.
    workers : int, optional
        How many sources are decoded at once; default: the cores this process
        may use.
    progress : bool or callable, default False
        ``True`` shows a tqdm bar on standard error (files, seconds of audio
        decoded, speed); a callable is called with the index of each source
        whose decode ended, in the order they end, on the calling thread.
    errors : {"raise", "return"}, default "raise"
        ``"raise"``: at the first failure no further source is started, the
        running decodes are left to end, and that failure is raised, with a
        note naming its index and source. ``"return"``: the exception object
        takes the source's place in the result and the others go on.
    **read_options
        Passed to :func:`tavro.read` unchanged (``start``, ``dtype``,
        ``num_channels``, ...).

    Returns
    -------
    list
        ``(data, sample_rate)`` per source, in the order of `sources` (or an
        exception object with ``errors="return"``).

    Notes
    -----
    ``KeyboardInterrupt`` (or any exception of a `progress` callable) returns
    at once: no further source is started; a decode already running finishes
    into its own buffer, which is then dropped. Each decode holds the
    interpreter lock only to call a file-like source's ``read``/``seek``, so
    a slow URL or a file-like object of the caller holds one thread and
    never blocks the others.
    """
    if not isinstance(sources, (list, tuple)):
        sources = list(sources)
    workers, read = _check(workers, progress, errors, read_options)
    results = [None] * len(sources)
    for index, outcome in _outcomes(sources, workers, read, progress, errors, read_options, None, len(sources)):
        results[index] = outcome
    return results


def iread_many(sources: Iterable[Any], *, workers: "int | None" = None,
               progress: "bool | Callable[[int], object]" = False, errors: str = "raise",
               **read_options: Any) -> Iterator[Tuple[int, Outcome]]:
    """Decode many sources on a pool of threads, yielding each as it ends.

    The same as :func:`read_many`, as a generator of ``(index, result)`` in
    the order the decodes end. At most ``2 * workers`` decoded results are
    held at once (running, or waiting for the caller to take them), and
    `sources` is read only as far as that needs, so a corpus larger than
    memory streams through. Closing the generator early (``break``) starts no
    further source.
    """
    workers, read = _check(workers, progress, errors, read_options)
    try:
        total = len(sources)
    except TypeError:
        total = None
    return _outcomes(iter(sources), workers, read, progress, errors, read_options, 2, total)


# ---------------------------------------------------------------------------
# One long source on several threads: the core's split read (tavro/split.hpp)
# decodes it on threads of its own, with the interpreter lock released, and
# joins the chunks bit for bit to a one-thread decode: a seam stands where
# the two decoders' states are proven equal after the same packet, or where
# the chunk's first second agrees bit for bit with the true decoder's (then
# verified over that second, no more); elsewhere the true decoder decodes on.
# Between blocks it asks whether the interpreter is exiting (the pool's
# closing: split reads stop at once) and takes signals (Ctrl-C).

# The core's split options; None keeps the core's default (pre-roll 3 s,
# window 1 s, at least 10 s a chunk). For tests and bench.
PREROLL_SECONDS = None
WINDOW_SECONDS = None
MIN_CHUNK_SECONDS = None
CHECK_SEAMS = True
# True: a seam stands only where the decoders' states are shown equal; the
# true decoder decodes on through every other chunk.
REQUIRE_PROOF = False
# For tests: "open", "seek" or "read" makes the first chunk reader opened
# fail at that step.
_SPLIT_FAULT = None

# Called, when set, with each split read's seams: [(seam frame, how, frames
# the true decoder wrote past the seam)], how one of "checked" (the chunk
# stood as decoded), "caught up" (the true decoder replaced its start, then
# it stood), "redecoded" (the true decoder decoded all of it). observe_detail
# gets the same with a fourth item: whether the seam stood by state
# equality. For tests and bench.
observe = None
observe_detail = None


def check_threads(threads):
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def _split_options():
    options = {"check": CHECK_SEAMS, "require_proof": REQUIRE_PROOF}
    for key, value in (("preroll", PREROLL_SECONDS), ("window", WINDOW_SECONDS), ("min_chunk", MIN_CHUNK_SECONDS)):
        if value is not None:
            options[key] = float(value)
    if _SPLIT_FAULT is not None:
        options["fault"] = _SPLIT_FAULT
    return options


def _split(decoder, threads, frames, out, opts):
    """decoder.read_split (out None) or read_split_into; None where the core
    finds one thread as good."""
    pool = _get_pool()
    stop = lambda: pool.closing  # noqa: E731
    planar = opts.channels_first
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


def read_whole(source, opts, threads):
    """tavro.read of a whole source on up to `threads` threads, or None when
    the call is not one to split (a crop, one thread)."""
    threads = check_threads(threads)
    if threads is None or threads == 1 or opts.start != 0 or opts.stop != -1:
        return None
    from ._sources import open_decoder
    first = open_decoder(source, opts)
    try:
        data = None
        if first.frames >= 0:
            data = _split(first, threads, first.frames, None, opts)
        if data is None:
            data = first.read_range(0, -1, _core().SEEK_RAW, opts.int16, opts.channels_first)
        return data, int(first.rate)
    finally:
        first.close()


def read_opusfile(f, frames, out, threads):
    """OpusFile.read(frames, out) on up to `threads` threads; None when it is
    not one to split. frames: -1 (to the end) or a count out can hold."""
    threads = check_threads(threads)
    if threads is None or threads == 1:
        return None
    got = _split(f._decoder, threads, frames, out, f._opts)
    if out is None or got is None:
        return got
    return out[:, :got] if f._opts.channels_first else out[:got]


def _core():
    from . import _core as core
    return core
