"""Each integration imports its own library, and only when it is imported."""

import json
import subprocess
import sys

import pytest

LIBRARIES = ["lhotse", "datasets", "torch", "torchcodec", "transformers"]


def _imported(statement):
    code = f"import sys, json\n{statement}\nprint(json.dumps([m for m in {LIBRARIES!r} if m in sys.modules]))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("statement, libraries", [
    ("import tavro, tavro.integrations", []),
    ("import tavro.integrations.datasets", []),
    ("import tavro.integrations.torch", ["torch"]),
    ("import tavro.integrations.lhotse", ["lhotse", "torch"]),
])
def test_imports(statement, libraries):
    for library in libraries + ["lhotse", "datasets", "torch"]:
        pytest.importorskip(library)
    assert _imported(statement) == libraries
