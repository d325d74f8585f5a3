"""Many sources on the pool of threads: read_many and iread_many, and the
engine under them that `tavro decode -j` runs on too."""

from __future__ import annotations

import collections
import inspect
import sys
import threading
from typing import (Any, Callable, Deque, Dict, Generator, Generic, Iterable, Iterator, List, Optional, Tuple, TypeVar,
                    Union)

import numpy.typing as npt

from . import _api, _damage, _sources
from ._options import Progress, check_batch
from ._pool import get_pool
from ._progress import Bar

__all__ = ["read_many", "iread_many", "imap_sources"]

T = TypeVar("T")
Outcome = Union[Tuple[npt.NDArray[Any], int], BaseException]


class _Failure:
    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error


class _Job(Generic[T]):
    """One batch: up to `workers` runners on the pool, each taking the next
    source and calling `function` on it, with at most `window` results
    started and not yet taken by the caller; outcomes are queued as calls
    end."""

    def __init__(self, sources: Iterator[Tuple[int, Any]], workers: int, window: int,
                 function: Callable[..., T], options: Dict[str, Any], halt_on_failure: bool) -> None:
        self._sources = sources  # only the caller's thread pulls it
        self._workers = workers
        self._window = window
        self._function = function
        self._options = options
        self._halt_on_failure = halt_on_failure
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._pending: Deque[Tuple[int, Any]] = collections.deque()
        self._exhausted = False
        self._runners = 0
        self._running = 0
        self._held = 0  # started and not yet taken: running, or finished and queued
        self._stopped = False
        self._halted = False  # a failure came under errors="raise": start nothing more
        self._done: Deque[Tuple[int, Any, Union[T, _Failure], List[str]]] = collections.deque()

    def _top_up(self) -> None:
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

    def _can_start_locked(self) -> bool:
        return bool(self._pending) and not (self._stopped or self._halted) and self._held < self._window

    def _start_runners_locked(self) -> None:
        pool = get_pool()
        while self._runners < self._workers and self._runners < len(self._pending) and self._can_start_locked():
            if not pool.submit(self._runner):
                self._stopped = True
                self._pending.clear()
                self._ready.notify_all()
                return
            self._runners += 1

    def _runner(self) -> None:
        while True:
            with self._lock:
                if not self._can_start_locked():
                    self._runners -= 1
                    self._ready.notify_all()
                    return
                index, source = self._pending.popleft()
                self._running += 1
                self._held += 1
            outcome: Union[T, _Failure]
            kept: List[str] = []  # the source's damage, warned on the caller's thread
            try:
                with _damage.collect(kept):
                    outcome = self._function(source, **self._options)
            except BaseException as e:  # handed to the caller's thread
                outcome = _Failure(e)
            with self._lock:
                self._running -= 1
                if self._stopped:
                    self._held -= 1
                else:
                    self._done.append((index, source, outcome, kept))
                    if self._halt_on_failure and isinstance(outcome, _Failure):
                        self._halted = True
                self._ready.notify_all()
            del outcome, source

    def take(self) -> Optional[Tuple[int, Any, Union[T, _Failure], List[str]]]:
        """Next (index, source, outcome, the damage its read met), or None
        when every source is done. Caller's thread."""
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

    def stop(self) -> None:
        """No new calls; those running end on their own and are dropped."""
        with self._lock:
            self._stopped = True
            self._pending.clear()
            self._held -= len(self._done)
            self._done.clear()

    def wait_running(self) -> None:
        with self._lock:
            while self._runners:
                self._ready.wait()


class _Progress:
    """progress=True: a bar on standard error; a callable: called with
    each finished index."""

    def __init__(self, progress: Progress, total: Optional[int], frames_axis: int) -> None:
        self._call: Optional[Callable[[int], object]] = None
        self._bar: Optional[Bar] = None
        self._axis = frames_axis
        if callable(progress):
            self._call = progress
        elif progress:
            self._bar = Bar(total, "tavro")

    def finished(self, index: int, outcome: Any) -> None:
        if self._call is not None:
            self._call(index)
        elif self._bar is not None:
            seconds = 0.0
            if not isinstance(outcome, _Failure):
                data, rate = outcome
                seconds = data.shape[self._axis] / rate
            self._bar.done(seconds)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


_read_signature = inspect.signature(_api.read)


def _bind_options(options: Dict[str, Any]) -> None:
    # An unknown keyword is the caller's mistake, not a failure of a source:
    # raised once, here, not put into every slot.
    _read_signature.bind(None, **options)


def _note(error: BaseException, index: int, source: Any) -> None:
    text = f"while decoding sources[{index}]: {_sources.display(source)}"
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:
        setattr(error, "__notes__", [*getattr(error, "__notes__", []), text])  # before Python 3.11


def _outcomes(sources: Iterator[Any], workers: int, function: Callable[..., T], progress: Progress, errors: str,
              options: Dict[str, Any], window: Optional[int], total: Optional[int],
              frames_axis: int = 1) -> Generator[Tuple[int, Union[T, BaseException]], None, None]:
    """Yields (index, outcome) as calls end; the engine of every batch."""
    held = sys.maxsize if window is None else window * workers
    job = _Job(enumerate(sources), workers, held, function, options, errors == "raise")
    bar = _Progress(progress, total, frames_axis)
    failure = None
    try:
        while True:
            item = job.take()
            if item is None:
                break
            index, source, outcome, kept = item
            _damage.replay(kept)
            bar.finished(index, outcome)
            if isinstance(outcome, _Failure):
                if errors == "raise":
                    # Raised from this frame, whose traceback then holds it:
                    # no local of it may refer to the error, or the error,
                    # its traceback and every frame on it (the caller's, with
                    # the arrays they hold) are a cycle that waits for the
                    # cycle collector.
                    failure = (index, source, outcome.error)
                    del item, outcome
                    break
                yield index, outcome.error
            else:
                yield index, outcome
            del outcome
    finally:
        job.stop()
        bar.close()
    if failure is not None:
        # The running calls end first, so that when the caller sees the
        # failure none of its sources is still being read.
        job.wait_running()
        index, source, error = failure
        _note(error, index, source)
        try:
            raise error
        finally:
            del error, failure


def _frames_axis(options: Dict[str, Any]) -> int:
    return 1 if options.get("channels_first", True) else 0


def _length(sources: Any) -> Optional[int]:
    try:
        return len(sources)
    except TypeError:
        return None


def imap_sources(function: Callable[..., T], sources: Iterable[Any], *, workers: Optional[int] = None,
                 errors: str = "raise", window: int = 2,
                 **options: Any) -> Generator[Tuple[int, Union[T, BaseException]], None, None]:
    """`function(source, **options)` for every source on the pool, yielded as
    ``(index, result)`` in the order the calls end, with the failure handling
    of :func:`iread_many` (which is this with :func:`tavro.read`): at most
    ``window * workers`` results held at once. No progress bar: the caller
    shows its own."""
    count = check_batch(workers, False, errors)
    return _outcomes(iter(sources), count, function, False, errors, options, window, _length(sources))


def read_many(sources: Iterable[Any], *, workers: Optional[int] = None, progress: Progress = False,
              errors: str = "raise", **read_options: Any) -> List[Outcome]:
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
    items = sources if isinstance(sources, (list, tuple)) else list(sources)
    count = check_batch(workers, progress, errors)
    _bind_options(read_options)
    results: List[Any] = [None] * len(items)
    for index, outcome in _outcomes(iter(items), count, _api.read, progress, errors, read_options, None, len(items),
                                    _frames_axis(read_options)):
        results[index] = outcome
    return results


def iread_many(sources: Iterable[Any], *, workers: Optional[int] = None, progress: Progress = False,
               errors: str = "raise", **read_options: Any) -> Iterator[Tuple[int, Outcome]]:
    """Decode many sources on a pool of threads, yielding each as it ends.

    The same as :func:`read_many`, as a generator of ``(index, result)`` in
    the order the decodes end. At most ``2 * workers`` decoded results are
    held at once (running, or waiting for the caller to take them), and
    `sources` is read only as far as that needs, so a corpus larger than
    memory streams through. Closing the generator early (``break``) starts no
    further source.
    """
    count = check_batch(workers, progress, errors)
    _bind_options(read_options)
    return _outcomes(iter(sources), count, _api.read, progress, errors, read_options, 2, _length(sources),
                     _frames_axis(read_options))
