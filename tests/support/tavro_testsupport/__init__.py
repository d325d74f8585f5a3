"""What the test suites share: see tests/support/README.md."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
FIXTURE_TOOL_DIR = ROOT / "tests" / "fixtures"
SUPPORT_DIR = ROOT / "tests" / "support"
