"""The wheel's check (tools/dev.py check-wheels) runs this folder with the wheel
installed in a fresh environment, the system's codec libraries hidden, and
two things made beforehand, outside the mask:

    TAVRO_WHEEL_REFERENCE   what the source build returned (make_reference.py); for
                            the aarch64 wheels, what the first of them returned
                            under qemu-user (the floats of the x86-64 build
                            differ in their last bits there)
    TAVRO_WHEEL_MASKED      the shared libraries hidden from the process
"""
import json
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _required(name):
    value = os.environ.get(name)
    if not value:
        raise pytest.UsageError(f"{name} is not set: run tools/dev.py check-wheels")
    return value


class Reference:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.index = json.loads((self.dir / "index.json").read_text())

    def entry(self, path):
        return self.index[str(pathlib.Path(path).resolve())]


def pytest_generate_tests(metafunc):
    if "reference_path" in metafunc.fixturenames:
        paths = sorted(Reference(_required("TAVRO_WHEEL_REFERENCE")).index)
        metafunc.parametrize("reference_path", paths, ids=[pathlib.Path(p).name for p in paths])
    if "masked_library" in metafunc.fixturenames:
        metafunc.parametrize("masked_library", _required("TAVRO_WHEEL_MASKED").split())


@pytest.fixture(scope="session")
def reference():
    return Reference(_required("TAVRO_WHEEL_REFERENCE"))


@pytest.fixture(scope="session")
def demo():
    return str(ROOT / "examples" / "demo.opus")
