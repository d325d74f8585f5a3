"""Damage met while decoding: each hole concealed and each stream cut short
is a :class:`tavro.DamageWarning`, once for each read that gives its frames.

The binding hands each one's text (the core's, naming the source) to
:func:`report`. A batch keeps what each source's read met (:func:`collect`,
on the thread that read it) and warns on the caller's thread as it hands
that source's outcome over (:func:`replay`).
"""

from __future__ import annotations

import threading
import warnings
from contextlib import contextmanager
from typing import Iterator, List

from ._errors import DamageWarning

__all__ = ["report", "collect", "replay"]

_local = threading.local()


def report(message: str) -> None:
    """Warns (or keeps, inside :func:`collect` on this thread) one piece of
    damage. Called by the binding after a read."""
    kept = getattr(_local, "kept", None)
    if kept is not None:
        kept.append(message)
    else:
        warnings.warn(DamageWarning(message), stacklevel=3)


@contextmanager
def collect(kept: List[str]) -> Iterator[List[str]]:
    """Keeps the damage this thread's reads meet in `kept` instead of warning."""
    before = getattr(_local, "kept", None)
    _local.kept = kept
    try:
        yield kept
    finally:
        _local.kept = before


def replay(kept: List[str]) -> None:
    """Warns of what :func:`collect` kept."""
    for message in kept:
        warnings.warn(DamageWarning(message), stacklevel=4)
