#!/usr/bin/env python3
"""tavro's build and test steps: `python3 tools/dev.py --help` lists them."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from devtool.cli import main  # noqa: E402

sys.exit(main())
