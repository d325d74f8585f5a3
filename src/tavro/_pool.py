"""The one pool of threads every batch and split read runs on, and its
handling of fork and interpreter exit.

Decoding runs in C++ without the interpreter lock, so plain threads decode
in parallel. One pool serves every call. It grows whenever a task finds no
idle thread, so a task that waits on other tasks of the pool (a threaded
read inside read_many) never waits for itself, and a source that hangs
holds one thread, never the pool. Its threads are daemons: a source that
never returns cannot keep the interpreter from exiting.

At exit the pool starts nothing more, split reads stop at their next block
and the running decodes get up to EXIT_WAIT_SECONDS to end, before the
interpreter finalizes: CPython before 3.14 ends a thread that takes the
interpreter lock back during finalization with pthread_exit, which aborts
the process when it unwinds through the extension's C++ frames.
"""

from __future__ import annotations

import atexit
import collections
import os
import threading
import time
from typing import Callable, Deque, Optional, Tuple

__all__ = ["Pool", "get_pool", "closing", "usable_cores", "EXIT_WAIT_SECONDS"]

EXIT_WAIT_SECONDS = 10.0


class Pool:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._tasks: Deque[Callable[[], None]] = collections.deque()
        self._waiting = 0
        self._threads = 0
        self._running = 0  # threads inside a task
        self.closing = False

    def submit(self, task: Callable[[], None]) -> bool:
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

    def _work(self) -> None:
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

    def close(self, timeout: float) -> None:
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

    def idle(self) -> Tuple[int, int]:
        """(threads, idle threads), for tests."""
        with self._lock:
            return self._threads, self._waiting


# The pool of this process: made on first use, forgotten in a forked child.
shared: Optional[Pool] = None
_shared_lock = threading.Lock()


def get_pool() -> Pool:
    global shared
    pool = shared
    if pool is None:
        with _shared_lock:
            if shared is None:
                shared = Pool()
            pool = shared
    return pool


def _after_fork_in_child() -> None:
    # The parent's threads do not exist in the child, and its locks may have
    # been held by one of them at the fork.
    global shared, _shared_lock
    shared = None
    _shared_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _close_at_exit() -> None:
    pool = shared
    if pool is not None:
        pool.close(EXIT_WAIT_SECONDS)


atexit.register(_close_at_exit)


def closing() -> bool:
    """Whether the interpreter is exiting: long decodes stop at their next block."""
    pool = shared
    return pool is not None and pool.closing


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1
