"""The bundled libraries' cache (tools/devtool/wheels.py, opus.py): what a
new build evicts, and the copy-in's path rewrite."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

from devtool import opus, wheels  # noqa: E402


def test_a_new_build_evicts_only_its_own_kind(tmp_path):
    names = ["x86_64-aaa", "x86_64--march=x86-64-v3-bbb", "aarch64-ccc", "x86_64-ddd", ".lock-x86_64"]
    for name in names[:-1]:
        (tmp_path / name).mkdir()
    (tmp_path / names[-1]).touch()
    wheels._keep_newest(tmp_path, "x86_64", tmp_path / "x86_64-ddd")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(set(names) - {"x86_64-aaa"})


def test_rewrite_paths_leaves_binaries_alone(tmp_path):
    old, new = "/old/build/bundled", "/a/much/longer/clone/build/bundled"
    (tmp_path / "lib" / "pkgconfig").mkdir(parents=True)
    pc = tmp_path / "lib" / "pkgconfig" / "opus.pc"
    pc.write_text(f"prefix={old}/prefix\nlibdir=${{prefix}}/lib\nCflags: -I{old}/prefix/include\n")
    archive = tmp_path / "lib" / "libopus.a"
    binary = b"!<arch>\n\0\0" + old.encode() + b"\0tail"
    archive.write_bytes(binary)
    opus.rewrite_paths(tmp_path, old, new)
    assert pc.read_text() == f"prefix={new}/prefix\nlibdir=${{prefix}}/lib\nCflags: -I{new}/prefix/include\n"
    assert archive.read_bytes() == binary
