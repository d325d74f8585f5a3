import pathlib
import sys

# tools/dev.py's package, as the tool itself imports it.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
