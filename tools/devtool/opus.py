"""The source build's libopus: the pinned Debian source the wheel builds, static,
with the same options (tools/build.toml's [opus]), and opusfile, opusurl and
libopusenc over it (static too: the decode hook calls libopus on opusfile's own
decoder, so both must be the same copy), with the layout header of its decoder.

Kept under ~/.cache/tavro/opus (TAVRO_OPUS_CACHE) keyed by the pins, the
options, the machine and the source of the steps that build it, so that a
second clone or a CI run with a warm cache builds nothing. CMake runs
`tools/dev.py opus` at configure time (TAVRO_SYSTEM_OPUS=OFF, the default):

    tools/dev.py opus               prints the prefix
    tools/dev.py opus --opusenc     prints an opusenc (opus-tools, pinned in
                                    build.toml) built over that prefix, once:
                                    what the tests compare the writer with at
                                    48 kHz, the same libopus and libopusenc on
                                    both sides
    tools/dev.py opus --libopus-so  prints a shared libopus made once of the
                                    prefix's archive: the same code, for the
                                    tests that call libopus through ctypes
                                    beside the extension

Standard output carries the path only; progress goes to standard error. Needs
apt-get and dpkg-source (dpkg-dev) on a cold cache."""

from __future__ import annotations

import os
import pathlib
import platform
import re
import shutil
import tempfile
from typing import Iterable

from . import config, debian
from .util import ROOT, ToolError, cache_dir, jobs, locked, run, say, source_of, stamp

PROBE = ROOT / "tools" / "opus_layout_probe.c"
# The probe's constants in its assembly: "->TAVRO NAME 123", the number
# possibly after an immediate's $ or #.
_FIELD = re.compile(r"->TAVRO ([A-Z0-9_]*) [$#]*([0-9-]*)")
# Fewer defines than this means the probe read nothing useful.
_MIN_FIELDS = 50


def layout_header(version: str, assembly: Iterable[str]) -> str:
    """The text of tavro_opus_layout.h for libopus VERSION from the probe's
    assembly of each part: one TAVRO_OPUS_NAME define a field, in order.
    Raises ToolError when the assembly names fewer than 50 fields."""
    defines = [f"#define TAVRO_OPUS_{name} {value}\n"
               for text in assembly for name, value in _FIELD.findall(text)]
    if sum(1 for d in defines if re.match(r"#define TAVRO_OPUS_[A-Z]", d)) < _MIN_FIELDS:
        raise ToolError("pinned: the layout probe gave too few fields")
    return ("// Written by tools/devtool/opus.py (layout_header) from the libopus tree it was\n"
            "// built from: the private layout of its decoder (tools/opus_layout_probe.c).\n"
            "#ifndef TAVRO_OPUS_LAYOUT_H\n"
            "#define TAVRO_OPUS_LAYOUT_H\n"
            f'#define TAVRO_OPUS_LAYOUT_VERSION "libopus {version}"\n'
            + "".join(defines) + "#endif\n")


def write_layout(tree: pathlib.Path, build: pathlib.Path, header: pathlib.Path, cc: str) -> None:
    """Writes HEADER from libopus's TREE as configured in BUILD (its config.h):
    the offsets and sizes of the decoder's private structs, which
    tools/opus_layout_probe.c gives by being compiled, never run, inside that
    tree with the compiler CC, so that a cross build reads the target's.
    Raises ToolError (with the compiler's messages) when the probe fails."""
    found = re.search(r'^#define PACKAGE_VERSION "(.*)"$', (build / "config.h").read_text(), re.M)
    if not found:
        raise ToolError(f"pinned: no PACKAGE_VERSION in {build}/config.h")
    includes = [f"-I{build}"] + [f"-I{tree}/{d}".rstrip("/") for d in
                                 ("", "include", "celt", "silk", "silk/float", "silk/fixed", "src", "dnn")]
    assembly = []
    for part in (1, 2, 3):
        log = header.with_name(header.name + ".log")
        try:
            run([cc, "-S", "-o", header.with_name(header.name + ".s"), "-O2", f"-DPART={part}", "-DHAVE_CONFIG_H",
                 *includes, PROBE], log=log, what="the layout probe")
        except ToolError as e:
            raise ToolError(f"pinned: {e}") from None
        assembly.append(header.with_name(header.name + ".s").read_text())
    for extra in (".s", ".log"):
        header.with_name(header.name + extra).unlink()
    part = header.with_name(header.name + ".tmp")
    part.write_text(layout_header(found.group(1), assembly))
    part.replace(header)


def build_opus(tree: pathlib.Path, work: pathlib.Path, prefix: pathlib.Path, cflags: str, jobs: int,
               host: str | None = None) -> None:
    """Configures, builds and installs libopus from TREE in WORK (emptied
    first) into PREFIX: static, with build.toml's options and CFLAGS, for
    HOST (a GNU triplet such as aarch64-linux-gnu, built with its
    cross compilers) or this machine (CC, else cc); then its layout header
    in PREFIX/include/opus/tavro_opus_layout.h, read with the same compiler.
    Raises ToolError with the end of the failed step's log."""
    cfg = config.load()
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    env = {"CFLAGS": cflags}
    cc = os.environ.get("CC", "cc")
    args = []
    if host:
        cc = f"{host}-gcc"
        env.update(CC=cc, AR=f"{host}-ar", RANLIB=f"{host}-ranlib", STRIP=f"{host}-strip")
        args.append(f"--host={host}")
    run([tree / "configure", f"--prefix={prefix}", f"--libdir={prefix}/lib", "--disable-shared", "--enable-static",
         "--with-pic", "--disable-dependency-tracking", *cfg.opus_configure, *args],
        cwd=work, env=env, log=work / "configure.log", what="libopus's configure")
    run(["make", "-s", f"-j{jobs}", "install"], cwd=work, log=work / "make.log", what="libopus's build")
    write_layout(tree, work, prefix / "include" / "opus" / "tavro_opus_layout.h", cc)


def configure_make(tree: pathlib.Path, work: pathlib.Path, prefix: pathlib.Path, jobs: int, what: str,
                   args: Iterable[str] = (), env: dict[str, str] | None = None,
                   targets: Iterable[Iterable[str]] = (("install",),)) -> None:
    """An autoconf library from TREE, built in WORK (emptied first) and
    installed into PREFIX, static and position-independent, with ARGS for
    configure, ENV over the environment and the make TARGETS (each a list of
    make's arguments) in turn. Raises ToolError naming WHAT, with the end of
    the failed step's log."""
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    run([tree / "configure", f"--prefix={prefix}", f"--libdir={prefix}/lib", "--disable-shared", "--enable-static",
         "--with-pic", "--disable-dependency-tracking", *args],
        cwd=work, env=env, log=work / "configure.log", what=f"{what}'s configure")
    for target in targets:
        run(["make", "-s", f"-j{jobs}", *target], cwd=work, env=env, log=work / "make.log", what=f"{what}'s build")


def rewrite_paths(tree: pathlib.Path, old: str, new: str) -> None:
    """Replaces OLD by NEW in every text file under TREE (the .pc files and
    libtool's scripts name the folder they were built for); binaries (a NUL
    byte) are left as they are."""
    for path in tree.rglob("*"):
        if path.is_symlink() or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data or old.encode() not in data:
            continue
        path.write_bytes(data.replace(old.encode(), new.encode()))


def _build_pinned(prefix: pathlib.Path, work: pathlib.Path) -> None:
    """libopus, opusfile and libopusenc from their pins into PREFIX, built in WORK."""
    cfg = config.load()
    trees = debian.pinned(work / "src", ["opus", "opusfile", "libopusenc"])
    build_opus(trees["opus"], work / "opus", prefix, cfg.opus_cflags, jobs())
    pkg = {"PKG_CONFIG_PATH": _pkg_config_path(prefix), "CFLAGS": "-O2 -fPIC"}
    # The writer's libopusenc over the same libopus, so that tavro.write's
    # packets at 48 kHz come from the libopus tavro.Encoder and the decoder use.
    for name, work_name in (("opusfile", "opusfile"), ("libopusenc", "opusenc")):
        configure_make(trees[name], work / work_name, prefix, jobs(), name,
                       ["--disable-examples", "--disable-doc"], pkg)
    for la in (prefix / "lib").glob("*.la"):
        la.unlink()


def _key() -> tuple[str, str]:
    """The opus pin's version and the cache key of the build."""
    cfg = config.load()
    key = stamp(*(cfg.source(n).line() for n in ("opus", "opusfile", "libopusenc")), cfg.opus_cflags,
                *cfg.opus_configure, platform.machine(),
                source_of(_build_pinned, _pkg_config_path, build_opus, configure_make, write_layout,
                          layout_header, debian.pinned),
                PROBE.read_text(), length=16)
    return cfg.source("opus").version, key


def _cache() -> pathlib.Path:
    cache = cache_dir("opus", "TAVRO_OPUS_CACHE")
    cache.mkdir(parents=True, exist_ok=True)
    return cache


def _built(cache: pathlib.Path) -> pathlib.Path:
    """The prefix in CACHE, built if missing; the caller holds CACHE's lock.
    Built where it is kept (PREFIX.part, its text files then rewritten to
    name PREFIX) and moved into place whole; only the newest build is kept."""
    version, key = _key()
    done = cache / f"{version}-{key}"
    if (done / ".done").is_file():
        return done
    say("pinned", f"building libopus {version} and opusfile into {done}")
    part = done.with_name(done.name + ".part")
    if part.exists():
        shutil.rmtree(part)
    with tempfile.TemporaryDirectory(prefix=".build-", dir=cache) as tmp:
        try:
            _build_pinned(part, pathlib.Path(tmp))
        except BaseException:
            shutil.rmtree(part, ignore_errors=True)
            raise
    rewrite_paths(part, str(part), str(done))
    (part / ".done").touch()
    if done.exists():
        shutil.rmtree(done)
    part.rename(done)
    for old in cache.iterdir():
        if old != done and not old.name.startswith("."):
            shutil.rmtree(old) if old.is_dir() else old.unlink()
    return done


def prefix() -> pathlib.Path:
    """The cached prefix, built once, under the cache's lock (parallel
    builds, CI jobs sharing the cache). Prints progress on standard error;
    raises ToolError when the sources cannot be had or built."""
    cache = _cache()
    with locked(cache / ".lock"):
        return _built(cache)


def libopus_so() -> pathlib.Path:
    """A shared libopus linked once from the prefix's archive (with CC, else cc)."""
    cache = _cache()
    with locked(cache / ".lock"):
        pre = _built(cache)
        lib = pre / "shared" / "libopus.so"
        if not lib.is_file():
            lib.parent.mkdir(exist_ok=True)
            part = lib.with_name(lib.name + ".part")
            try:
                run([os.environ.get("CC", "cc"), "-shared", "-o", part, "-Wl,--whole-archive",
                     pre / "lib" / "libopus.a", "-Wl,--no-whole-archive", "-lm"],
                    log=pre / "shared" / "link.log", what="linking")
            except ToolError as e:
                raise ToolError(f"pinned: the shared libopus failed to link: {e}") from None
            part.replace(lib)
    return lib


def opusenc() -> pathlib.Path:
    """opus-tools' opusenc (its pin in build.toml) built once over the prefix."""
    cache = _cache()
    with locked(cache / ".lock"):
        pre = _built(cache)
        tool = pre / "bin" / "opusenc"
        if os.access(tool, os.X_OK):
            return tool
        say("pinned", f"building opusenc over {pre}")
        with tempfile.TemporaryDirectory(prefix=".tools-", dir=cache) as tmp:
            work = pathlib.Path(tmp)
            tree = debian.pinned(work / "src", ["opus-tools"])["opus-tools"]
            build = work / "build"
            build.mkdir()
            env = {"PKG_CONFIG_PATH": _pkg_config_path(pre), "CFLAGS": "-O2"}
            run([tree / "configure", "--disable-dependency-tracking", "--without-flac", "--disable-oggtest",
                 "--disable-opustest", "--disable-opusfiletest", "--disable-libopusenctest"],
                cwd=build, env=env, log=build / "configure.log", what="opus-tools' configure")
            run(["make", "-s", f"-j{jobs()}", "opusenc"], cwd=build, env=env, log=build / "make.log",
                what="opusenc's build")
            tool.parent.mkdir(exist_ok=True)
            part = tool.with_name("opusenc.part")
            shutil.copy(build / "opusenc", part)
            part.chmod(0o755)
            part.replace(tool)
    return tool


def _pkg_config_path(pre: pathlib.Path) -> str:
    """PKG_CONFIG_PATH with PRE's .pc files first."""
    return ":".join(filter(None, [f"{pre}/lib/pkgconfig", os.environ.get("PKG_CONFIG_PATH")]))


def command(args) -> None:
    """tools/dev.py opus [--opusenc | --libopus-so]: prints the path only."""
    if args.opusenc:
        print(opusenc())
    elif args.libopus_so:
        print(libopus_so())
    else:
        print(prefix())
