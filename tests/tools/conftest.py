"""The tests of tools/dev.py import its modules (tools/devtool) directly."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
