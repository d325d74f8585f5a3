"""Shared pytest fixtures: the generated test streams and the test-only extension."""

import importlib
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))


class Streams:
    """The generated streams: `path(name)` and their facts in `manifest`."""

    def __init__(self, directory, manifest):
        self.dir = pathlib.Path(directory)
        self.manifest = manifest

    def path(self, name):
        return str(self.dir / name)

    def facts(self, name):
        return self.manifest[name]


@pytest.fixture(scope="session")
def streams():
    import make_fixtures

    directory = os.environ.get("TAVRO_FIXTURES") or str(ROOT / "build" / "fixtures")
    manifest = make_fixtures.build(directory)
    return Streams(directory, manifest)


@pytest.fixture(scope="session")
def test_ext():
    """The test-only extension built by CMake beside the native tests."""
    directory = os.environ.get("TAVRO_TEST_EXT_DIR") or str(ROOT / "build" / "tests" / "testext")
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("_tavro_test_ext")
    finally:
        sys.path.remove(directory)
