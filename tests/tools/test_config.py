"""tools/build.toml as the tool reads it, pyproject.toml held to it, and the
refusal of a download whose checksum is not the pinned one."""

import hashlib
import pathlib
import tomllib

import pytest

from devtool import config, debian, matrix
from devtool.util import ROOT, ChecksumError, check_sha256

SUM = "ab" * 32


def test_the_pyproject_table_is_the_matrix():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert {k: pyproject["tool"]["cibuildwheel"][k] for k in ("build", "skip")} == config.load().cibuildwheel()
    matrix.check(pyproject)


def test_a_pyproject_out_of_step_is_refused():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    pyproject["tool"]["cibuildwheel"]["skip"].remove("cp312-*_aarch64")
    with pytest.raises(matrix.ToolError) as e:
        matrix.check(pyproject)
    assert str(e.value) == ("[tool.cibuildwheel] builds ['3.11', '3.12', '3.13', '3.13t', '3.14'] for aarch64, "
                            "tools/build.toml ['3.11', '3.13', '3.13t', '3.14']")
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    pyproject["project"]["classifiers"].remove("Programming Language :: Python :: 3.12")
    with pytest.raises(matrix.ToolError) as e:
        matrix.check(pyproject)
    named = [f"Programming Language :: Python :: 3.{minor}" for minor in (10, 11, 12, 13, 14)]
    assert str(e.value) == (f"pyproject.toml's classifiers name {[n for n in named if '3.12' not in n]}, "
                            f"tools/build.toml's matrix {named}")


def test_the_file_reads_whole():
    c = config.load()
    assert c.source("opus").version == "1.5.2-2" and not c.source("opus-tools").bundled
    assert c.missing("aarch64") == ("3.10 3.12 (no arm64 build in any Debian release here), 3.14t (no "
                                    "free-threaded arm64 build, nor a 3.14 source to make one)")
    assert set(c.sysroots["aarch64"]) == {v for v in c.matrix["aarch64"]}
    assert all(len(s.debs) > 5 for arch in c.sysroots.values() for s in arch.values())


GOOD = f"""
[matrix]
x86_64 = ["3.11"]
aarch64 = []
[qemu]
[sources.libogg]
suite = "bookworm"
version = "1.3.5-3"
dsc = "{SUM}"
orig = "{SUM}"
[opus]
configure = []
cflags = ""
[interpreters.recipes]
[interpreters.sysroots.aarch64."3.11"]
suite = "bookworm"
debs = [["libc6", "2.36", "{SUM}"]]
[setup]
"""


@pytest.mark.parametrize("edit, message", [
    (("", ""), None),
    (('x86_64 = ["3.11"]\n', ""), "build.toml: matrix.x86_64 is missing"),
    (('x86_64 = ["3.11"]', 'x86_64 = "3.11"'), "build.toml: matrix.x86_64 must be an array"),
    (('x86_64 = ["3.11"]', 'x86_64 = ["three"]'),
     'build.toml: matrix.x86_64 must be an array of versions such as "3.13" or "3.13t"'),
    (('version = "1.3.5-3"\n', ""), "build.toml: sources.libogg.version is missing"),
    ((f'dsc = "{SUM}"', f'dsc = "{SUM.upper()}"'),
     "build.toml: sources.libogg.dsc must be a sha256 (64 lowercase hex digits)"),
    ((f'["libc6", "2.36", "{SUM}"]', '["libc6", "2.36"]'),
     'build.toml: interpreters.sysroots.aarch64."3.11".debs[0] must be [package, version, sha256]'),
    (('[interpreters.sysroots.aarch64."3.11"]', '[interpreters.sysroots.arm."3.11"]'),
     "build.toml: interpreters.sysroots.arm must be one of x86_64, aarch64"),
    (("[setup]", "[setup\n"), None),
])
def test_a_malformed_file_is_refused_naming_the_field(tmp_path, edit, message):
    path = tmp_path / "build.toml"
    path.write_text(GOOD.replace(*edit))
    if edit == ("", ""):
        assert config.parse(path).sources["libogg"].dsc == SUM
        return
    with pytest.raises(config.ConfigError) as e:
        config.parse(path)
    if message is None:  # not TOML at all: tomllib's own words follow
        with pytest.raises(tomllib.TOMLDecodeError) as decoding:
            tomllib.loads(path.read_text())
        message = f"build.toml is not TOML: {decoding.value}"
    assert str(e.value) == message


def test_a_wrong_pin_is_refused_naming_the_file_and_both_sums(tmp_path, monkeypatch):
    dsc_bytes, orig_bytes = b"Source: libogg\n", b"not really a tarball"
    sums = {name: hashlib.sha256(data).hexdigest() for name, data in (("dsc", dsc_bytes), ("orig", orig_bytes))}

    def fake_source(dest, specs, *, suite=None, keep=None):
        (dest / "libogg").mkdir(parents=True, exist_ok=True)
        keep.mkdir(parents=True, exist_ok=True)
        (keep / "libogg_1.3.5-3.dsc").write_bytes(dsc_bytes)
        (keep / "libogg_1.3.5.orig.tar.gz").write_bytes(orig_bytes)
        (keep / "libogg_1.3.5.orig.tar.gz.asc").write_bytes(b"signature")

    monkeypatch.setattr(debian, "source", fake_source)
    tree, tarball = debian.fetch_checked(tmp_path, "libogg", "1.3.5-3", "bookworm", sums["dsc"], sums["orig"])
    assert tarball.name == "libogg_1.3.5.orig.tar.gz" and tree == tmp_path / "debian" / "libogg"
    for wrong in ("dsc", "orig"):
        pins = {**sums, wrong: SUM}
        with pytest.raises(ChecksumError) as e:
            debian.fetch_checked(tmp_path, "libogg", "1.3.5-3", "bookworm", pins["dsc"], pins["orig"])
        name = {"dsc": "libogg_1.3.5-3.dsc", "orig": "libogg_1.3.5.orig.tar.gz"}[wrong]
        assert str(e.value) == f"{name} has sha256 {sums[wrong]}, expected {SUM}"


def test_check_sha256_reads_the_whole_file(tmp_path):
    path = pathlib.Path(tmp_path, "big")
    data = bytes(range(256)) * 9000  # more than one read's block
    path.write_bytes(data)
    check_sha256(path, hashlib.sha256(data).hexdigest())
    with pytest.raises(ChecksumError):
        check_sha256(path, hashlib.sha256(data[:-1]).hexdigest())
