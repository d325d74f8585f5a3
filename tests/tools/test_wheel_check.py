"""check-wheels' choices that need no build: which suites run where, the
platforms of a sysroot's wheels, and the files the mask hides."""
import os
import re
import sys
import time

import pytest

from devtool import wheel_check as wc
from devtool.util import ToolError

MATRIX = ["cp310", "cp311", "cp312", "cp313", "cp313t", "cp314"]


def rows_of(tags, own):
    return {r.tag: r for r in wc.plan({t: f"/py/{t}" for t in tags}, own)}


def test_which_suites_run_where():
    rows = rows_of(MATRIX, "cp311")
    assert list(rows) == MATRIX
    assert {t: (r.extras, r.more, r.peers_optional, r.suites) for t, r in rows.items()} == {
        "cp310": (True, (), False, (wc.PACKAGE_SUITE,)),
        "cp311": (True, (), False, wc.OWN_SUITES),
        "cp312": (False, (), False, ()),
        "cp313": (False, (), False, ()),
        "cp313t": (False, ("dask",), True, (wc.FREE_THREADED_SUITE,)),
        "cp314": (True, (), False, (wc.PACKAGE_SUITE,)),
    }
    assert rows["cp311"].python == "/py/cp311"


@pytest.mark.parametrize("tags, own, ends", [
    (["cp314", "cp39", "cp310"], "cp311", {"cp39", "cp314"}),  # by number, not by text
    (["cp313t", "cp312"], "cp312", {"cp312"}),  # one with the lock: oldest and newest
    (["cp313t"], "cp311", set()),
])
def test_the_package_suite_runs_on_the_oldest_and_newest_with_the_lock(tags, own, ends):
    rows = rows_of(tags, own)
    assert {t for t, r in rows.items() if wc.PACKAGE_SUITE in r.suites} == ends
    assert all(r.extras == (t in ends or t == own) for t, r in rows.items())


BOOKWORM = """python3.11-minimal 3.11.2-6+deb12u9 617855dbf3299e03873926c75d61feaf3d36924586aecc1951a0b965a95bc694
libc6-dev 2.40-1 00
libc6 2.36-9+deb12u15 dff0a62dbb82a2ddb37dfd8e5726e283aa69c8fae4863effb06256a3989d154d
"""


def test_pip_platforms_from_the_sysroots_glibc():
    assert wc.pip_platforms(BOOKWORM) == [f"manylinux_2_{m}_aarch64" for m in range(17, 37)] + [
        "manylinux2014_aarch64"]


@pytest.mark.parametrize("packages, message", [
    ("libc6-dev 2.36-9 00\n", "the sysroot's .packages names no libc6"),
    ("libc6 1:2.36-9 00\n", "libc6 1:2.36-9: not a glibc 2 version"),
])
def test_pip_platforms_refuse_a_sysroot_without_a_glibc(packages, message):
    with pytest.raises(ToolError) as e:
        wc.pip_platforms(packages)
    assert str(e.value) == message


def test_masked_files_are_every_copy_resolved_once(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    (a / "libopus.so.0.8.0").write_bytes(b"")
    os.symlink("libopus.so.0.8.0", a / "libopus.so.0")
    os.symlink(a / "libopus.so.0.8.0", b / "libopus.so")
    (b / "libopusfile.so.0.4.5").write_bytes(b"")
    (b / "libssl.so.3").write_bytes(b"")
    os.symlink("gone.so.3", b / "libcrypto.so.3")  # dangling: nothing to hide
    (b / "libopus-other.so.0").write_bytes(b"")  # another library
    (b / "libfoo.so.1").write_bytes(b"")
    assert wc.masked_files([a, b, tmp_path / "none"]) == sorted(
        str(p) for p in (a / "libopus.so.0.8.0", b / "libopusfile.so.0.4.5", b / "libssl.so.3"))


def test_rpath_dirs_of_an_interpreter(tmp_path):
    dynamic = """
Dynamic section at offset 0x2d8 contains 30 entries:
  Tag        Type                         Name/Value
 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
 0x000000000000000f (RPATH)              Library rpath: [/opt/root/usr/lib/x86_64-linux-gnu:$ORIGIN/../lib]
 0x000000000000001d (RUNPATH)            Library runpath: [${ORIGIN}/lib]
"""
    assert wc.rpath_dirs(dynamic, tmp_path) == ["/opt/root/usr/lib/x86_64-linux-gnu", f"{tmp_path}/../lib",
                                                f"{tmp_path}/lib"]
    assert wc.rpath_dirs(" 0x0000000000000001 (NEEDED)  Shared library: [libc.so.6]\n", tmp_path) == []


def test_auditwheel_summary():
    show = """
tavro-0.1.0-cp312-cp312-linux_x86_64.whl is consistent with the
following platform tag: "manylinux_2_35_x86_64".

The wheel references external versioned symbols in these
system-provided shared libraries: libc.so.6 with versions
"""
    assert wc.auditwheel_summary(show) == ('tavro-0.1.0-cp312-cp312-linux_x86_64.whl is consistent with the '
                                           'following platform tag: "manylinux_2_35_x86_64". ')
    assert wc.auditwheel_summary("") == ""


def test_side_by_side_prints_each_log_in_order_and_names_the_failed(tmp_path, monkeypatch, capsys):
    # Each row a process: the first ends last, the second fails.
    rows = {"cp310": "import time; time.sleep(0.5); print('ten')",
            "cp311": "print('WARNING: Location x is ignored'); print('WARNING: other'); raise SystemExit(1)",
            "cp312": "print('twelve')"}
    monkeypatch.setattr(wc.stages, "dev", lambda *args: [sys.executable, "-c", rows[args[-1]]])
    assert wc.side_by_side(list(rows), "aarch64", tmp_path, time.monotonic()) == ["cp311"]
    lines = capsys.readouterr().out.splitlines()
    assert [re.sub(r"at \d+ s", "at N s", line) for line in lines] == [
        "ten", "wheel_check: cp310 aarch64 done at N s",
        "WARNING: other", "wheel_check: cp311 aarch64 done at N s",
        "twelve", "wheel_check: cp312 aarch64 done at N s"]
    assert (tmp_path / "check-cp311.log").read_text() == "WARNING: Location x is ignored\nWARNING: other\n"
