"""mypy reads the package's types: a typed usage passes --strict, a wrong one fails."""

import pathlib
import subprocess
import sys

import pytest

from tavro_testsupport.values import SANITIZED

HERE = pathlib.Path(__file__).resolve().parent


pytestmark = pytest.mark.skipif(SANITIZED, reason="reads types only: nothing for the sanitizers to see")


def _mypy(*files, tmp_path):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), *map(str, files)],
                          capture_output=True, text=True, timeout=240, cwd=tmp_path)


def test_typed_usage_passes_strict(tmp_path):
    done = _mypy(HERE / "typed_usage.py", tmp_path=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_wrong_usage_is_caught(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import tavro\n"
                     "n: int = tavro.info('x.opus').frames\n"
                     "tavro.read('x.opus', begin=1.0)\n"
                     "s: str = tavro.OpusFile('x.opus').sample_rate\n")
    done = _mypy(wrong, tmp_path=tmp_path)
    assert done.returncode == 1
    lines = [line.split(": error: ")[1] for line in done.stdout.splitlines() if ": error: " in line]
    assert lines == [
        'Incompatible types in assignment (expression has type "int | None", variable has type "int")  [assignment]',
        'Unexpected keyword argument "begin" for "read"  [call-arg]',
        'Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]',
    ]


def test_the_package_itself_passes_strict(tmp_path):
    done = _mypy("-p", "tavro", tmp_path=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
