"""The fuzz run's table: every target CMake builds runs, and every seed
maker works on the suites' streams."""

import os
import pathlib
import re

import pytest

from devtool import fuzz
from devtool.util import ROOT


def test_every_built_target_runs():
    cmake = (ROOT / "tests" / "fuzz" / "CMakeLists.txt").read_text()
    assert set(re.findall(r"add_executable\((\w+_fuzzer)\b", cmake)) == set(fuzz.TARGETS)


def test_every_target_gets_seeds(tmp_path):
    streams = pathlib.Path(os.environ.get("TAVRO_FIXTURES") or ROOT / "build" / "fixtures")
    if not (streams / "mono_48000.opus").is_file():
        pytest.skip(f"no test streams in {streams} (tests/fixtures/make_fixtures.py makes them)")
    fuzz.make_seeds(streams, tmp_path)
    for name, (seeds, _) in fuzz.TARGETS.items():
        for folder in seeds:
            if folder not in ("fixtures", "regressions"):
                assert any((tmp_path / folder).iterdir()), f"{name} has no seeds in {folder}"
