"""The `tavro` command: `info`, `decode`, `encode` and `plot` over the public API.

Exit codes: 0 when every source succeeded, 1 when any failed (each failure is
one line ``tavro: SOURCE: reason`` on standard error, and the others still
run), 2 for a usage error, 130 after Ctrl-C or SIGTERM.

Layers, each importing only those above it: ``common`` (sources, messages,
options shared by the commands), ``text`` (how values are written),
``files`` (atomic output files), ``wav`` (reading and writing WAV),
``batch`` (output names, the progress bar and failure lines of many
sources), ``figure`` (matplotlib, imported only by ``plot``), the commands
``info``, ``decode``, ``encode``, ``plot``, and ``main``.
"""

from .main import main

__all__ = ["main"]
