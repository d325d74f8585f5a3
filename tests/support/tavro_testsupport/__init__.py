"""What the test suites share: see tests/support/README.md."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
FIXTURE_TOOL_DIR = ROOT / "tests" / "fixtures"
SUPPORT_DIR = ROOT / "tests" / "support"


def pinned_opus(*flags):
    """`tools/dev.py opus FLAGS` (the pinned libopus build, --opusenc or
    --libopus-so), its result with the path on stdout. dev.py needs Python
    3.11 (tomllib): this interpreter if it is one, else python3 on PATH."""
    import shutil
    import subprocess
    import sys

    python = sys.executable if sys.version_info >= (3, 11) else shutil.which("python3") or "python3"
    return subprocess.run([python, str(ROOT / "tools" / "dev.py"), "opus", *flags], capture_output=True, text=True)
