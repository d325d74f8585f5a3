"""tools/build.toml read once, checked, into plain objects: the pinned
sources, libopus's options, the interpreter matrix and its missing rows, the
interpreters' recipes and sysroots, and the setup groups. A missing or
ill-typed field fails naming the file and the field."""

from __future__ import annotations

import dataclasses
import fnmatch
import functools
import pathlib
import tomllib
from typing import Any

from .util import ROOT, ToolError

PATH = ROOT / "tools" / "build.toml"
ARCHS = ("x86_64", "aarch64")


class ConfigError(ToolError):
    """tools/build.toml (or the file given) is not what the tool reads."""


@dataclasses.dataclass(frozen=True)
class Source:
    """A pinned Debian source package: its release, version and the sha256 of
    its .dsc and of its .orig tarball. bundled: built into the wheel (else a
    tool the tests build)."""
    name: str
    suite: str
    version: str
    dsc: str
    orig: str
    bundled: bool = True

    def line(self) -> str:
        """The pin as one line, for cache keys."""
        return f"{self.name} {self.suite} {self.version} {self.dsc} {self.orig}"


@dataclasses.dataclass(frozen=True)
class Recipe(Source):
    """A CPython (NAME: the version it gives, say 3.13t) built from the
    upstream tarball in the Debian source package PACKAGE, pinned as a source
    is, configured with CONFIGURE."""
    package: str = ""
    configure: tuple[str, ...] = ()
    bundled: bool = False


@dataclasses.dataclass(frozen=True)
class Deb:
    package: str
    version: str
    sha256: str


@dataclasses.dataclass(frozen=True)
class Sysroot:
    """Debian's build of one CPython with what it loads, from SUITE's binary
    packages."""
    version: str
    suite: str
    debs: tuple[Deb, ...]


@dataclasses.dataclass(frozen=True)
class Unavailable:
    arch: str
    versions: tuple[str, ...]
    why: str


@dataclasses.dataclass(frozen=True)
class Config:
    path: pathlib.Path
    matrix: dict[str, tuple[str, ...]]
    unavailable: tuple[Unavailable, ...]
    qemu: dict[str, tuple[str, ...]]
    sources: dict[str, Source]
    opus_configure: tuple[str, ...]
    opus_cflags: str
    recipes: dict[str, Recipe]
    sysroots: dict[str, dict[str, Sysroot]]
    setup: dict[str, tuple[str, ...]]

    def source(self, name: str) -> Source:
        try:
            return self.sources[name]
        except KeyError:
            raise ConfigError(f"{self.path.name} pins no source {name}") from None

    def bundled(self) -> list[Source]:
        return [s for s in self.sources.values() if s.bundled]

    def missing(self, arch: str) -> str:
        """The rows of ARCH that cannot be had, with why, as the tools say it:
        "3.10 3.12 (why), 3.14t (why)"."""
        return ", ".join(f"{' '.join(u.versions)} ({u.why})" for u in self.unavailable if u.arch == arch)

    def cibuildwheel(self) -> dict[str, list[str]]:
        """[tool.cibuildwheel]'s build and skip for the matrix: every version of
        any arch built, the others skipped per arch, and no musllinux."""
        every = sorted({v for versions in self.matrix.values() for v in versions}, key=_version_key)
        skip = ["*-musllinux_*"]
        for arch in ARCHS:
            skip += [f"{_cp(v)}-*_{arch}" for v in every if v not in self.matrix[arch]]
        return {"build": [f"{_cp(v)}-*" for v in every], "skip": skip}

    def classifiers(self) -> list[str]:
        """The Python version classifiers of the matrix."""
        minors = sorted({v.rstrip("t") for versions in self.matrix.values() for v in versions}, key=_version_key)
        return [f"Programming Language :: Python :: {v}" for v in minors]


def _cp(version: str) -> str:
    return "cp" + version.replace(".", "")


def _version_key(version: str) -> tuple[int, int, str]:
    major, minor = version.rstrip("t").split(".")
    return int(major), int(minor), version[len(version.rstrip("t")):]


def selected(table: dict[str, Any], arch: str) -> set[str]:
    """The versions (a trailing t: free-threaded) that a [tool.cibuildwheel]
    table's build and skip patterns select for ARCH."""
    chosen = set()
    for minor in range(8, 20):
        for flag in ("", "t"):
            name = f"cp3{minor}{flag}-manylinux_{arch}"
            if any(fnmatch.fnmatch(name, p) for p in table["build"]) and not any(
                    fnmatch.fnmatch(name, p) for p in table.get("skip", [])):
                chosen.add(f"3.{minor}{flag}")
    return chosen


class _Reader:
    """Typed access to one table of the file, failing with the field's path."""

    def __init__(self, path: pathlib.Path, table: Any, where: str):
        self.path, self.table, self.where = path, table, where
        if not isinstance(table, dict):
            self.fail(where, "a table")

    def fail(self, key: str, kind: str) -> None:
        raise ConfigError(f"{self.path.name}: {key} must be {kind}")

    def _key(self, key: str) -> str:
        return f"{self.where}.{key}" if self.where else key

    def get(self, key: str, kind: type, default: Any = None, required: bool = True) -> Any:
        if key not in self.table:
            if required:
                raise ConfigError(f"{self.path.name}: {self._key(key)} is missing")
            return default
        value = self.table[key]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            self.fail(self._key(key), {str: "a string", bool: "true or false", dict: "a table",
                                       list: "an array"}.get(kind, kind.__name__))
        return value

    def strings(self, key: str, required: bool = True) -> tuple[str, ...]:
        values = self.get(key, list, [], required)
        if not all(isinstance(v, str) for v in values):
            self.fail(self._key(key), "an array of strings")
        return tuple(values)

    def sha256(self, key: str) -> str:
        value = self.get(key, str)
        if len(value) != 64 or any(c not in "0123456789abcdef" for c in value):
            self.fail(self._key(key), "a sha256 (64 lowercase hex digits)")
        return value

    def sub(self, key: str, required: bool = True) -> "_Reader":
        return _Reader(self.path, self.get(key, dict, {}, required), self._key(key))

    def items(self) -> list[tuple[str, "_Reader"]]:
        return [(k, _Reader(self.path, v, self._key(f'"{k}"' if "." in k else k))) for k, v in self.table.items()]


def parse(path: pathlib.Path) -> Config:
    """Reads and checks PATH (tools/build.toml's layout)."""
    try:
        data = tomllib.loads(path.read_text())
    except FileNotFoundError:
        raise ConfigError(f"{path} is missing") from None
    except tomllib.TOMLDecodeError as e:
        raise ConfigError(f"{path.name} is not TOML: {e}") from None
    top = _Reader(path, data, "")

    m = top.sub("matrix")
    matrix = {arch: m.strings(arch) for arch in ARCHS}
    for arch, versions in matrix.items():
        for v in versions:
            try:
                _version_key(v)
            except ValueError:
                m.fail(f"matrix.{arch}", 'an array of versions such as "3.13" or "3.13t"')
    unavailable = []
    for i, row in enumerate(m.get("unavailable", list, [], required=False)):
        r = _Reader(path, row, f"matrix.unavailable[{i}]")
        arch = r.get("arch", str)
        if arch not in ARCHS:
            r.fail(f"matrix.unavailable[{i}].arch", " or ".join(ARCHS))
        unavailable.append(Unavailable(arch, r.strings("versions"), r.get("why", str)))

    q = top.sub("qemu")
    qemu = {arch: q.strings(arch) for arch in q.table}

    sources = {}
    for name, s in top.sub("sources").items():
        sources[name] = Source(name, s.get("suite", str), s.get("version", str), s.sha256("dsc"),
                               s.sha256("orig"), s.get("bundled", bool, True, required=False))
    o = top.sub("opus")
    interpreters = top.sub("interpreters")
    recipes = {}
    for name, r in interpreters.sub("recipes").items():
        recipes[name] = Recipe(name, r.get("suite", str), r.get("version", str), r.sha256("dsc"), r.sha256("orig"),
                               package=r.get("package", str), configure=r.strings("configure"))
    sysroots: dict[str, dict[str, Sysroot]] = {}
    for arch, table in interpreters.sub("sysroots").items():
        if arch not in ARCHS:
            table.fail(f"interpreters.sysroots.{arch}", f"one of {', '.join(ARCHS)}")
        sysroots[arch] = {}
        for version, s in table.items():
            debs = []
            for i, deb in enumerate(s.get("debs", list)):
                if not (isinstance(deb, list) and len(deb) == 3 and all(isinstance(x, str) for x in deb)):
                    s.fail(f"{s.where}.debs[{i}]", "[package, version, sha256]")
                _Reader(path, {"sha256": deb[2]}, f"{s.where}.debs[{i}]").sha256("sha256")
                debs.append(Deb(*deb))
            sysroots[arch][version] = Sysroot(version, s.get("suite", str), tuple(debs))
    st = top.sub("setup")
    setup = {group: st.strings(group) for group in st.table}
    return Config(path, matrix, tuple(unavailable), qemu, sources, o.strings("configure"),
                  o.get("cflags", str), recipes, sysroots, setup)


@functools.cache
def load() -> Config:
    """tools/build.toml, read once a process."""
    return parse(PATH)
