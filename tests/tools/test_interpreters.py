"""tools/dev.py interpreters without the network: the cache keys (the same as
the shell tool made, so warm caches stay valid), a wrong .deb pin refused,
and the fallbacks of a sysroot whose pinned packages are gone."""

import dataclasses
import os
import pathlib
import subprocess

import pytest

from devtool import cli, config, debian, interpreters
from devtool.util import ChecksumError, ToolError, sha256_file


def make_deb(folder: pathlib.Path, package: str, version: str) -> pathlib.Path:
    """A real, tiny .deb of PACKAGE VERSION holding one file."""
    tree = folder / f"{package}-{version}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {package}\nVersion: {version}\nArchitecture: arm64\nMaintainer: t <t@t>\nDescription: t\n")
    (tree / "usr" / "share").mkdir(parents=True)
    (tree / "usr" / "share" / package).write_text(version)
    deb = folder / f"{package}_{version}_arm64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(deb)], check=True, capture_output=True)
    return deb


@pytest.fixture
def archive(tmp_path, monkeypatch):
    """A fake archive in place of debian.binary: SERVED maps a package to the
    .deb the archive has of it now; a spec naming another version, or a
    package it has not, fails as apt does."""
    served = {}
    fetched = []

    def binary(dest, arch, specs, *, suite=None, keep=None):
        fetched.append(list(specs))
        for spec in specs:
            package, _, version = spec.partition("=")
            deb = served.get(package)
            if deb is None or (version and version != deb.name.split("_")[1]):
                raise ToolError(f"debian: downloading {' '.join(specs)} failed:\n"
                                f"E: Version '{version}' for '{package}' was not found")
        dest.mkdir(parents=True)
        keep.mkdir(parents=True)
        for spec in specs:
            deb = served[spec.partition("=")[0]]
            (keep / deb.name).write_bytes(deb.read_bytes())

    monkeypatch.setattr(debian, "binary", binary)
    monkeypatch.setenv("TAVRO_PYTHON_CACHE", str(tmp_path / "cache"))
    (tmp_path / "debs").mkdir()
    return served, fetched, tmp_path / "debs", tmp_path / "cache"


def sysroot(*debs: tuple[str, str, str]) -> config.Sysroot:
    return config.Sysroot("3.11", "bookworm", tuple(config.Deb(*d) for d in debs))


def test_the_keys_are_the_shell_tools():
    # Worked out with printf and sha256sum, as the shell tool before this one keyed them.
    recipe = config.Recipe("3.13t", "trixie", "3.13.5-2", "0" * 64, "93e583f243454e6e" + "1" * 48,
                           package="python3.13", configure=("--disable-gil",))
    assert interpreters.recipe_key(recipe) == "3.13t-3.13.5-2-93e583f243454e6e-ec7d6ea9"
    assert interpreters.sysroot_key(["tavro-a=1.0-1", "tavro-b=2.0-1"], []) == "487da7a5b41a5f5d"
    assert interpreters.sysroot_key(["tavro-a=1.0-1", "tavro-b=2.0-1"],
                                    ["3.13t 3.13.5-2 abc --disable-gil"]) == "6cafbd08d6c9620e"


def test_a_wrong_deb_pin_is_refused_naming_the_file_and_both_sums(archive):
    served, _, debs, cache = archive
    good = make_deb(debs, "tavro-a", "1.0-1")
    bad = make_deb(debs, "tavro-b", "2.0-1")
    served.update({"tavro-a": good, "tavro-b": bad})
    wrong = "ab" * 32
    with pytest.raises(ChecksumError) as e:
        interpreters._sysroot("aarch64", sysroot(("tavro-a", "1.0-1", sha256_file(good)),
                                                 ("tavro-b", "2.0-1", wrong)))
    assert str(e.value) == f"tavro-b_2.0-1_arm64.deb has sha256 {sha256_file(bad)}, expected {wrong}"
    assert list(cache.glob("*/.complete")) == []
    assert [p.name for p in cache.iterdir() if not p.name.startswith(".")] == []


def test_a_pin_gone_takes_the_current_set_whole(archive, capsys):
    served, fetched, debs, cache = archive
    served.update({"tavro-a": make_deb(debs, "tavro-a", "1.0-2"), "tavro-b": make_deb(debs, "tavro-b", "2.0-1")})
    # The sysroot of the versions served now is made already: found by its key.
    ready = cache / f"aarch64-3.11-bookworm-{interpreters.sysroot_key(['tavro-a=1.0-2', 'tavro-b=2.0-1'], [])}"
    ready.mkdir(parents=True)
    (ready / ".complete").touch()
    got = interpreters._sysroot("aarch64", sysroot(("tavro-a", "1.0-1", "0" * 64), ("tavro-b", "2.0-1", "0" * 64)))
    assert got == ready / "usr/bin/python3.11"
    assert fetched == [["tavro-a=1.0-1", "tavro-b=2.0-1"], ["tavro-a", "tavro-b"]]
    assert capsys.readouterr().err.splitlines() == [
        "interpreters: the pinned arm64 packages of CPython 3.11 cannot be had from bookworm:",
        "E: Version '1.0-1' for 'tavro-a' was not found",
        "interpreters: taking the versions bookworm has now (checked by apt against its signed index, "
        "not against the pins of tools/build.toml)",
        f"interpreters: CPython 3.11 from tavro-a=1.0-2, into {ready}",
    ]


def test_nothing_served_takes_an_earlier_sysroot_else_is_unavailable(archive, monkeypatch, capsys):
    _, _, _, cache = archive
    row = sysroot(("tavro-a", "1.0-1", "0" * 64))
    only = dataclasses.replace(config.load(), sysroots={"aarch64": {"3.11": row}})
    monkeypatch.setattr(config, "load", lambda: only)

    assert cli.main(["interpreters", "--arch", "aarch64", "3.11"]) == 3
    assert capsys.readouterr().err.splitlines()[-2:] == [
        "dev interpreters: CPython 3.11 (arm64) cannot be had: bookworm serves none of its packages here:",
        "E: Version '' for 'tavro-a' was not found",
    ]
    assert interpreters.find(["3.11"], "aarch64") == ([], ["3.11"])
    assert capsys.readouterr().err.splitlines()[-3:] == [
        "interpreters: CPython 3.11 (arm64) cannot be had: bookworm serves none of its packages here:",
        "E: Version '' for 'tavro-a' was not found",
        "interpreters: SKIPPING CPython 3.11: it cannot be had on this machine now (above)",
    ]

    # The newest of the earlier sysroots, by when each was completed.
    for key, when in (("0" * 16, 1000), ("8" * 16, 3000), ("f" * 16, 2000)):
        (cache / f"aarch64-3.11-bookworm-{key}").mkdir()
        (cache / f"aarch64-3.11-bookworm-{key}" / ".complete").touch()
        os.utime(cache / f"aarch64-3.11-bookworm-{key}" / ".complete", (when, when))
    earlier = cache / f"aarch64-3.11-bookworm-{'8' * 16}"
    assert interpreters.find(["3.11"], "aarch64") == ([earlier / "usr/bin/python3.11"], [])
    assert capsys.readouterr().err.splitlines()[-1] == (
        f"interpreters: nor can those be had; taking the sysroot of {earlier}")
