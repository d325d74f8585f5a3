"""The `tavro` command: `info`, `decode` and `plot` over the public API.

Exit codes: 0 when every source succeeded, 1 when any failed (each failure is
one line ``tavro: SOURCE: reason`` on standard error, and the others still
run), 2 for a usage error, 130 after Ctrl-C or SIGTERM.

Layers, each importing only those above it: ``common`` (sources, messages,
options shared by the commands), ``text`` (how values are written),
``files`` (atomic output files), ``wav``, ``figure`` (matplotlib, imported
only by ``plot``), the commands ``info``, ``decode``, ``plot``, and ``main``.
"""

from .main import main

__all__ = ["main"]
