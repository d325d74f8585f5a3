"""Tries an interpreter unpacked or built into a sysroot before
tools/dev.py interpreters keeps it: run by that interpreter,

    python tools/sysroot_check.py PREFIX host       (on the build machine)
    python tools/sysroot_check.py PREFIX emulated   (an arm64 one, under qemu-user)

Every stdlib extension must import (the test modules and nis, which wants the
NIS client libraries, aside), and a free-threaded build must still run
without the lock once they have. On the host its paths must name the
sysroot, ssl must load the host's certificates, and no shared object may be
mapped from outside the sysroot. Fails with an AssertionError saying what.
"""
import importlib
import pathlib
import platform
import sys
import sysconfig

prefix, where = sys.argv[1], sys.argv[2]
assert where in ("host", "emulated"), where
assert sys.prefix == prefix + "/usr", sys.prefix
if where == "emulated":
    assert platform.machine() == "aarch64", platform.machine()
else:
    for key in ("include", "platinclude", "stdlib"):
        assert sysconfig.get_path(key).startswith(prefix), (key, sysconfig.get_path(key))
    assert sysconfig.get_config_var("WHEEL_PKG_DIR").startswith(prefix)

failed = []
stdlib = "python%d.%d%s" % (*sys.version_info[:2], sys.abiflags)
for f in sorted(pathlib.Path(sys.prefix, "lib", stdlib, "lib-dynload").glob("*.so")):
    name = f.name.split(".")[0]
    if name.startswith(("_test", "_xx", "xx", "_ctypes_test")) or name == "nis":
        continue
    try:
        importlib.import_module(name)
    except ImportError as e:
        failed.append(f"{name}: {e}")
assert not failed, failed
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "the GIL is on"

if where == "host":
    import ssl

    ssl.create_default_context()
    outside = set()
    for line in open("/proc/self/maps"):
        path = line.split()[-1]
        if path.startswith("/") and ".so" in path and not path.startswith(prefix):
            outside.add(path)
    assert not outside, f"loaded from outside the sysroot: {sorted(outside)}"
