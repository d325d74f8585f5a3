"""Fixtures of the package tests: the generated streams."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))


class Streams:
    def __init__(self, directory, manifest):
        self.dir = pathlib.Path(directory)
        self.manifest = manifest

    def path(self, name):
        return str(self.dir / name)

    def bytes(self, name):
        return (self.dir / name).read_bytes()

    def facts(self, name):
        return self.manifest[name]


@pytest.fixture(scope="session")
def streams():
    import make_fixtures

    directory = os.environ.get("TAVRO_FIXTURES") or str(ROOT / "build" / "fixtures")
    return Streams(directory, make_fixtures.build(directory))
