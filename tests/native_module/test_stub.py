"""The installed type stub matches the module and tells mypy what callers get."""

import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=240)


def test_stub_matches_the_runtime_module(tmp_path):
    done = run("mypy.stubtest", "_tavro_native", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_sees_functions_parameters_and_attribute_types(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import _tavro_native
        a = _tavro_native.open_url("http://h/x.opus", proxy_host="p", proxy_port=3128, skip_ssl_cert_check=True)
        b = _tavro_native.open_file("x.opus")
        reveal_type(b.samples)
        reveal_type(b.duration)
        reveal_type(b.vendor)
        n: int = a.channel_count
        bad: int = a.vendor
        _tavro_native.open_url("u", proxy_hots="p")
    """))
    done = run("mypy", "--no-incremental", "--hide-error-context", "use.py", cwd=tmp_path)
    out = done.stdout
    assert 'Revealed type is "numpy.ndarray[' in out and "32Bit" in out, out
    assert re.search(r'use.py:6: note: Revealed type is "(builtins\.)?float"', out), out
    assert re.search(r'use.py:7: note: Revealed type is "(builtins\.)?str"', out), out
    assert 'use.py:9: error: Incompatible types in assignment (expression has type "str", variable has type "int")' in out, out
    assert 'use.py:10: error: Unexpected keyword argument "proxy_hots" for "open_url"' in out, out
    assert "use.py:8" not in out, out
    assert "Found 2 errors in 1 file" in out, out
