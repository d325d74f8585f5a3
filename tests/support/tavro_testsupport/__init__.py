"""What the test suites share: see tests/support/README.md."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
FIXTURE_TOOL_DIR = ROOT / "tests" / "fixtures"
SUPPORT_DIR = ROOT / "tests" / "support"


def pinned_opus(*flags):
    """`tools/dev.py opus FLAGS` (the pinned libopus build, --opusenc or
    --libopus-so), its result with the path on stdout. dev.py needs Python
    3.11 (tomllib): this interpreter if it is one, else python3 on PATH. The
    build runs without a preloaded sanitizer runtime (the ASan run's), under
    which apt's hooks hang: it is the tool's work, not what is tested."""
    import os
    import shutil
    import subprocess
    import sys

    python = sys.executable if sys.version_info >= (3, 11) else shutil.which("python3") or "python3"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([python, str(ROOT / "tools" / "dev.py"), "opus", *flags], capture_output=True, text=True,
                          env=env)
