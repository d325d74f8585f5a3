"""Start-up of _tavro_native: one module object per process, its namespace, and the
refusal to load into a second interpreter."""

import importlib
import json
import sys
import textwrap

import numpy
import pytest

import _tavro_native
from tavro_testsupport.child import run_python

INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")


def test_reimport_gives_the_same_module():
    assert importlib.import_module("_tavro_native") is _tavro_native
    import _tavro_native as again

    assert again is _tavro_native


def test_import_after_removal_from_sys_modules_returns_the_same_object(monkeypatch):
    monkeypatch.setattr(_tavro_native, "user_attribute", ["kept"], raising=False)
    # The import system stores its new __spec__ on the module; the first one goes back afterwards.
    monkeypatch.setattr(_tavro_native, "__spec__", _tavro_native.__spec__)
    monkeypatch.delitem(sys.modules, "_tavro_native")
    fresh = importlib.import_module("_tavro_native")
    assert fresh is _tavro_native
    assert fresh.user_attribute == ["kept"]
    assert sys.modules["_tavro_native"] is _tavro_native


def test_namespace():
    m = _tavro_native
    assert m.np is numpy
    assert m.__doc__ is None
    assert m.__test__ == {}
    assert not hasattr(m, "__path__")
    assert m.__loader__ is m.__spec__.loader
    assert m.__file__ == m.__spec__.origin
    assert m.__package__ == m.__spec__.parent
    assert m.__name__ == "_tavro_native"
    assert m.OpusAudio.__module__ == "_tavro_native"
    assert "SampleBuffer" not in vars(m)
    for func in (m.open_file, m.open_url):
        assert func.__self__ is None
        assert func.__module__ == "_tavro_native"
        assert func.__doc__ is None


# --- subprocesses -------------------------------------------------------------
# Each case needs a process of its own: the first interpreter that imports the
# module is recorded for the life of the process.

_PRELUDE = """
import json, os, sys

def outcome(call):
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return None

def in_subinterpreter(source):
    # The subinterpreter reports through a file: its exceptions do not cross over.
    report = os.environ["TAVRO_SUBINTERP_REPORT"]
    code = (
        "import json\\n"
        "try:\\n"
        + "".join("    " + line + "\\n" for line in source.splitlines())
        + "    got = None\\n"
        "except BaseException as e:\\n"
        "    got = [type(e).__name__, str(e)]\\n"
        "with open(%r, 'w') as f:\\n"
        "    json.dump(got, f)\\n" % report
    )
    try:
        import _testcapi
        _testcapi.run_in_subinterp(code)
    except ImportError:
        import _xxsubinterpreters as si
        interp = si.create()
        try:
            si.run_string(interp, code)
        finally:
            si.destroy(interp)
    with open(report) as f:
        return json.load(f)

class NumpyBlocker:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
        return None
"""


def _have_subinterpreters():
    for name in ("_testcapi", "_xxsubinterpreters"):
        try:
            importlib.import_module(name)
            return True
        except ImportError:
            pass
    return False


needs_subinterpreters = pytest.mark.skipif(not _have_subinterpreters(),
                                           reason="no way to start a subinterpreter")


def _run(body, tmp_path):
    proc = run_python(_PRELUDE + textwrap.dedent(body), env={"TAVRO_SUBINTERP_REPORT": tmp_path / "subinterp.json"})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@needs_subinterpreters
def test_second_interpreter_is_refused(tmp_path):
    got = _run("""
        import _tavro_native
        first = in_subinterpreter("import _tavro_native")
        second = in_subinterpreter("import _tavro_native")
        print(json.dumps({"first": first, "second": second,
                          "still_usable": callable(sys.modules["_tavro_native"].open_file)}))
    """, tmp_path)
    assert got == {"first": ["ImportError", INTERPRETER_CHANGE],
                   "second": ["ImportError", INTERPRETER_CHANGE],
                   "still_usable": True}


def test_numpy_absent_then_present(tmp_path):
    got = _run("""
        blocker = NumpyBlocker()
        sys.meta_path.insert(0, blocker)
        failed = outcome(lambda: __import__("_tavro_native"))
        left_behind = "_tavro_native" in sys.modules
        sys.meta_path.remove(blocker)
        import _tavro_native, numpy
        print(json.dumps({"failed": failed, "left_behind": left_behind,
                          "np_is_numpy": _tavro_native.np is numpy,
                          "has_api": all(hasattr(_tavro_native, n)
                                         for n in ("OpusAudio", "open_file", "open_url"))}))
    """, tmp_path)
    assert got == {"failed": ["ModuleNotFoundError", "No module named 'numpy'"], "left_behind": False,
                   "np_is_numpy": True, "has_api": True}


@needs_subinterpreters
def test_second_interpreter_is_refused_after_a_failed_start_up(tmp_path):
    got = _run("""
        blocker = NumpyBlocker()
        sys.meta_path.insert(0, blocker)
        failed = outcome(lambda: __import__("_tavro_native"))
        sys.meta_path.remove(blocker)
        other = in_subinterpreter("import _tavro_native")
        import _tavro_native
        print(json.dumps({"failed": failed[0], "other": other,
                          "imported": callable(_tavro_native.open_file)}))
    """, tmp_path)
    assert got == {"failed": "ModuleNotFoundError", "other": ["ImportError", INTERPRETER_CHANGE],
                   "imported": True}
