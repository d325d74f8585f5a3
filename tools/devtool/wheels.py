"""The self-contained wheel: libopus, libogg, opusfile, opusurl, libopusenc,
libsoxr, libebur128, libcurl (HTTP and HTTPS only, HTTP/2 through nghttp2) and
OpenSSL linked in statically with their symbols kept local
(-Wl,--exclude-libs,ALL), so that the wheel needs none of them on the target
and cannot clash with another copy of them in the same process (PyAV's,
soundfile's, the interpreter's own libssl). auditwheel then gives it the
lowest manylinux tag its symbol versions allow.

    tools/dev.py libs [--opus-cflags F] [--arch aarch64]
        only the static libraries; prints the prefix. F: extra compiler
        flags for libopus, such as -march=x86-64-v3, in a prefix of their own
        (for the benchmark; the wheel never uses them)
    tools/dev.py wheels [--python PY]... [--matrix]
        the sdist and wheels into dist/: one for .venv's interpreter, one for
        each PY (a path or a name on PATH) and, with --matrix, one for each
        interpreter of build.toml's x86_64 matrix
    tools/dev.py wheels --arch aarch64
        the aarch64 wheels instead, cross-built for each arm64 CPython of the
        aarch64 matrix (Debian's builds, each in a sysroot of its own, where
        tools/dev.py check-wheels runs them under qemu-user); the bundled
        libraries are built once for all of them, against Debian 12's arm64
        OpenSSL (build/bundled/sysroot-arm64)

Sources: build.toml's pinned Debian sources, checked (debian.pinned);
OpenSSL's static archives from the build machine's libssl-dev (the sysroot's
for aarch64)."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile
from typing import Sequence

from . import config, debian, interpreters, opus, stages
from .util import ROOT, ToolError, cache_dir, jobs, locked, output, run, say, source_of, stamp, venv_python, wheel_tag

OUT = ROOT / "build" / "bundled"
CFLAGS = "-O2 -fPIC"
# The cross builds: a GNU triplet, Debian's architecture name and the
# target's packages the bundled libraries build against (its static OpenSSL).
CROSS = {"aarch64": ("aarch64-linux-gnu", "arm64", ("libssl-dev",))}
# libcurl: HTTP and HTTPS only, over the OpenSSL and nghttp2 of the prefix,
# with the threaded resolver; no certificate bundle of its own (tavro gives
# OpenSSL's default paths), no compression, IDN, PSL, cookies or other
# protocols.
CURL_OPTIONS = (
    "--with-openssl", "--with-nghttp2",
    "--without-zlib", "--without-brotli", "--without-zstd", "--without-libpsl", "--without-libidn2",
    "--without-librtmp", "--without-libssh2", "--without-libssh", "--without-wolfssh", "--without-libgsasl",
    "--without-ngtcp2", "--without-nghttp3", "--without-quiche", "--without-msh3", "--without-hyper",
    "--disable-ftp", "--disable-file", "--disable-ldap", "--disable-ldaps", "--disable-rtsp", "--disable-dict",
    "--disable-telnet", "--disable-tftp", "--disable-pop3", "--disable-imap", "--disable-smb", "--disable-smtp",
    "--disable-gopher", "--disable-mqtt", "--disable-websockets", "--disable-manual", "--disable-docs",
    "--disable-ntlm", "--disable-ntlm-wb", "--disable-kerberos-auth", "--disable-negotiate-auth", "--disable-aws",
    "--disable-netrc", "--disable-cookies", "--disable-alt-svc", "--disable-hsts", "--disable-doh",
    "--disable-unix-sockets", "--disable-mime", "--without-ca-bundle", "--without-ca-path", "--without-ca-fallback",
    "--enable-threaded-resolver",
)
# The CMake-built libraries: each one's options (OpenMP would bring libgomp
# along, and tavro runs one resampler per call; nghttp2: the library alone).
CMAKE_LIBRARIES = {
    "libsoxr": ("soxr", ("-DBUILD_SHARED_LIBS=OFF", "-DCMAKE_POSITION_INDEPENDENT_CODE=ON", "-DWITH_OPENMP=OFF",
                         "-DWITH_LSR_BINDINGS=OFF", "-DBUILD_TESTS=OFF", "-DBUILD_EXAMPLES=OFF",
                         "-DCMAKE_C_FLAGS=-fPIC")),
    "libebur128": ("ebur128", ("-DBUILD_SHARED_LIBS=OFF", "-DWITH_STATIC_PIC=ON", "-DENABLE_TESTS=OFF")),
    "nghttp2": ("nghttp2", ("-DENABLE_LIB_ONLY=ON", "-DENABLE_STATIC_LIB=ON", "-DENABLE_SHARED_LIB=OFF",
                            "-DENABLE_DOC=OFF", "-DCMAKE_POSITION_INDEPENDENT_CODE=ON")),
}


class _Build:
    """What one prefix is built from: the arch, the extra libopus flags and
    the paths and environment that follow from them."""

    def __init__(self, arch: str, opus_cflags: str):
        if arch not in ("x86_64", *CROSS):
            raise ToolError(f"wheel: --arch takes {', '.join(CROSS)} (or x86_64, the default)")
        self.arch = arch
        self.cross = CROSS[arch][0] if arch in CROSS else None
        self.opus_cflags = " ".join(filter(None, [config.load().opus_cflags, opus_cflags]))
        variant = re.sub(r"[^A-Za-z0-9=.-]", "_", opus_cflags)
        suffix = (f"-{variant}" if variant else "") + (f"-{arch}" if self.cross else "")
        self.prefix = OUT / f"prefix{suffix}"
        self.work = OUT / f"work{suffix}"
        self.kind = arch + (f"-{variant}" if variant else "")
        self.sysroot = OUT / "sysroot-arm64" if self.cross else None
        self.toolchain = OUT / f"toolchain-{arch}.cmake" if self.cross else None

    def env(self) -> dict[str, str]:
        """The libraries' build environment: only the prefix's .pc files
        (configure must not find the system's copies) and the cross tools."""
        env = {"PKG_CONFIG_LIBDIR": f"{self.prefix}/lib/pkgconfig", "PKG_CONFIG_PATH": "", "CFLAGS": CFLAGS}
        if self.cross:
            env.update(CC=f"{self.cross}-gcc", CXX=f"{self.cross}-g++", AR=f"{self.cross}-ar",
                       RANLIB=f"{self.cross}-ranlib", STRIP=f"{self.cross}-strip")
        return env


def _need_tools(build: _Build) -> None:
    """Runs tools/dev.py setup wheel (and cross) when what the build needs is missing."""
    python = venv_python()
    multiarch = output(["gcc", "-print-multiarch"])
    have_auditwheel = subprocess.run([python, "-m", "auditwheel", "--version"], capture_output=True).returncode == 0
    groups = []
    if not (shutil.which("dpkg-source") and pathlib.Path(f"/usr/lib/{multiarch}/libssl.a").is_file()
            and have_auditwheel):
        groups.append("wheel")
    if build.cross and not (shutil.which(f"{build.cross}-g++") and shutil.which("qemu-aarch64")):
        groups.append("cross")
    if groups:
        run(stages.dev("setup", *groups), what="tools/dev.py setup")


def _sysroot(build: _Build) -> None:
    """The target's packages the libraries build against, unpacked into the
    sysroot at the versions the index gives (apt checks them against the
    signed index); kept while the list of packages is the same."""
    _, debian_arch, packages = CROSS[build.arch]
    mark = build.sysroot / ".packages"
    want = " ".join(packages)
    if mark.is_file() and mark.read_text().strip() == want:
        return
    if build.sysroot.exists():
        shutil.rmtree(build.sysroot)
    debian.binary(build.sysroot, debian_arch, list(packages))
    mark.write_text(want + "\n")


def _toolchain_text(build: _Build) -> str:
    """For the libraries' CMake builds and the wheel's: the cross compilers,
    the sysroot's headers and libraries, the build machine's programs."""
    return (f"set(CMAKE_SYSTEM_NAME Linux)\n"
            f"set(CMAKE_SYSTEM_PROCESSOR {build.arch})\n"
            f"set(CMAKE_C_COMPILER {build.cross}-gcc)\n"
            f"set(CMAKE_CXX_COMPILER {build.cross}-g++)\n"
            f"set(CMAKE_FIND_ROOT_PATH {build.sysroot} /usr/{build.cross})\n"
            "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n"
            "# BOTH: pkg-config names the bundled prefix's archives by their own paths.\n"
            "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)\n"
            "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)\n"
            "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)\n")


def _openssl(build: _Build) -> None:
    """OpenSSL's static archives, the build machine's (the sysroot's for a
    cross build), copied into the prefix with a .pc of their own."""
    if build.cross:
        root, multiarch = build.sysroot, build.cross
        cflags = f"-I{root}/usr/include -I{root}/usr/include/{multiarch}"
    else:
        root, multiarch = pathlib.Path("/"), output(["gcc", "-print-multiarch"])
        cflags = "-I/usr/include"
    libdir = root / "usr" / "lib" / multiarch
    for name in ("libssl.a", "libcrypto.a"):
        shutil.copy(libdir / name, build.prefix / "lib" / name)
    (build.prefix / "include").mkdir(exist_ok=True)
    version = output(["pkg-config", "--modversion", "openssl"],
                     env={"PKG_CONFIG_LIBDIR": f"{libdir}/pkgconfig:/usr/share/pkgconfig"})
    (build.prefix / "lib" / "pkgconfig" / "openssl.pc").write_text(
        f"prefix={build.prefix}\n"
        "libdir=${prefix}/lib\n"
        "Name: OpenSSL\n"
        "Description: OpenSSL from the build machine, static\n"
        f"Version: {version}\n"
        "Libs: -L${libdir} -lssl -lcrypto\n"
        "Libs.private: -ldl -pthread\n"
        f"Cflags: {cflags}\n")


def _cmake_library(build: _Build, tree: pathlib.Path, name: str, options: tuple[str, ...], env: dict[str, str],
                   n: int) -> None:
    """A CMake library from TREE, built in the work folder and installed, static, into the prefix."""
    work = build.work / name
    cross = [f"-DCMAKE_TOOLCHAIN_FILE={build.toolchain}"] if build.toolchain else []
    run(["cmake", "-S", tree, "-B", work, *cross, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_INSTALL_PREFIX={build.prefix}",
         "-DCMAKE_INSTALL_LIBDIR=lib", *options, "-DCMAKE_POLICY_VERSION_MINIMUM=3.5", "-Wno-dev"],
        env=env, log=build.work / f"{name}.log", what=f"{name}'s cmake")
    run(["cmake", "--build", work, f"-j{n}"], env=env, log=build.work / f"{name}.log", what=f"{name}'s build")
    run(["cmake", "--install", work], env=env, log=build.work / f"{name}.log", what=f"{name}'s install")


def _build_libs(build: _Build, key: str) -> None:
    """Every bundled library from its pin into the prefix (emptied first),
    each built in the work folder, then removed; the prefix's .stamp gets KEY."""
    cfg = config.load()
    trees = debian.pinned(OUT / "src", [s.name for s in cfg.bundled()])
    for old in (build.prefix, build.work):
        if old.exists():
            shutil.rmtree(old)
    (build.prefix / "lib" / "pkgconfig").mkdir(parents=True)
    build.work.mkdir(parents=True)
    env, n, prefix = build.env(), jobs(), build.prefix
    host = [f"--host={build.cross}"] if build.cross else []
    _openssl(build)

    opus.configure_make(trees["libogg"], build.work / "ogg", prefix, n, "libogg", host, env)
    say("wheel", "libogg built")
    opus.build_opus(trees["opus"], build.work / "opus", prefix, build.opus_cflags, n, build.cross)
    say("wheel", "libopus built")
    opus.configure_make(trees["opusfile"], build.work / "opusfile", prefix, n, "opusfile",
                        [*host, "--disable-examples", "--disable-doc"], env)
    say("wheel", "opusfile and opusurl built")
    opus.configure_make(trees["libopusenc"], build.work / "opusenc", prefix, n, "libopusenc",
                        [*host, "--disable-examples", "--disable-doc"], env)
    say("wheel", "libopusenc built")
    # CMake would take CFLAGS for its own flags: the options say them.
    cmake_env = {k: v for k, v in env.items() if k != "CFLAGS"}
    for source, (name, options) in CMAKE_LIBRARIES.items():
        _cmake_library(build, trees[source], name, options, cmake_env, n)
        if name == "soxr":
            # soxr.pc names no dependency of the archive; a static link needs libm.
            with open(prefix / "lib" / "pkgconfig" / "soxr.pc", "a") as pc:
                pc.write("Libs.private: -lm\n")
        say("wheel", f"{source} built")
    opus.configure_make(trees["curl"], build.work / "curl", prefix, n, "libcurl", [*host, *CURL_OPTIONS], env,
                        targets=[["-C", "lib", "install"], ["-C", "include", "install"], ["install-pkgconfigDATA"]])
    say("wheel", "libcurl built")

    for la in (prefix / "lib").glob("*.la"):
        la.unlink()
    shutil.rmtree(build.work)
    (prefix / ".stamp").write_text(key + "\n")


def _key(build: _Build) -> str:
    """The libraries are rebuilt when what builds them changes (the sources,
    the options, the build steps, the toolchain, the sysroot) or the
    machine's OpenSSL does."""
    cfg = config.load()
    ssl = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libssl-dev"], capture_output=True, text=True)
    parts = [*(s.line() for s in cfg.bundled()), CFLAGS, build.opus_cflags, *cfg.opus_configure,
             f"ssl={ssl.stdout.strip() if ssl.returncode == 0 else 'unknown'}", build.arch,
             source_of(_build_libs, _Build.env, _openssl, _cmake_library, opus.configure_make, opus.build_opus,
                       opus.write_layout, opus.layout_header, debian.pinned),
             repr((CURL_OPTIONS, CMAKE_LIBRARIES)), opus.PROBE.read_text()]
    if build.cross:
        # The toolchain file names the build folder, which is not part of
        # what the libraries are.
        parts += [_toolchain_text(build).replace(str(OUT), "@OUT@"), (build.sysroot / ".packages").read_text()]
    return stamp(*parts)


def libs_prefix(arch: str = "x86_64", opus_cflags: str = "") -> pathlib.Path:
    """The prefix of the bundled static libraries for ARCH (build/bundled/
    prefix[-VARIANT][-ARCH]), built once: kept under ~/.cache/tavro/bundled
    (TAVRO_BUNDLED_CACHE) keyed by all that builds them, so that a fresh clone
    (CI's) takes them from there, copied in with the paths in its text files
    rewritten to this build folder. OPUS_CFLAGS: extra flags for libopus, in
    a prefix (and cache entry) of their own. Prints progress on standard
    error; raises ToolError when a source cannot be had or a library built."""
    build = _Build(arch, opus_cflags)
    _need_tools(build)
    OUT.mkdir(parents=True, exist_ok=True)
    if build.cross:
        _sysroot(build)
        build.toolchain.write_text(_toolchain_text(build))
    key = _key(build)
    cache = cache_dir("bundled", "TAVRO_BUNDLED_CACHE")
    cached = cache / f"{build.kind}-{key}"
    stamp_file = build.prefix / ".stamp"
    with locked(OUT / f".lock-{build.kind}"), locked(cache / f".lock-{build.kind}"):
        if stamp_file.is_file() and stamp_file.read_text().strip() == key:
            return build.prefix
        if (cached / ".stamp").is_file():
            if build.prefix.exists():
                shutil.rmtree(build.prefix)
            shutil.copytree(cached, build.prefix, symlinks=True)
            built_in = (cached / ".built-in").read_text().strip()
            if built_in != str(OUT):
                opus.rewrite_paths(build.prefix, built_in, str(OUT))
            say("wheel", f"the static libraries from {cached}")
            return build.prefix
        _build_libs(build, key)
        (build.prefix / ".built-in").write_text(f"{OUT}\n")
        part = cached.with_name(cached.name + ".tmp")
        if part.exists():
            shutil.rmtree(part)
        shutil.copytree(build.prefix, part, symlinks=True)
        part.rename(cached)
        _keep_newest(cache, build.kind, cached)
    return build.prefix


def _keep_newest(cache: pathlib.Path, kind: str, newest: pathlib.Path) -> None:
    """Removes the cached builds of KIND (KIND-KEY) but NEWEST; those of
    other kinds (another arch, a variant's flags) stay."""
    for old in cache.iterdir():
        if old != newest and old.is_dir() and old.name.rsplit("-", 1)[0] == kind:
            shutil.rmtree(old)


def _python_version(python: os.PathLike | str) -> str:
    """3.11, 3.13t, ...: an interpreter's version as the matrix names it."""
    return output([python, "-c", 'import sys; print("%d.%d%s" % (*sys.version_info[:2], sys.abiflags))'])


def _resolve(python: str) -> pathlib.Path:
    """PYTHON as given to --python: a path, or a name on PATH."""
    found = shutil.which(python)
    if found is None:
        raise ToolError(f"wheel: no interpreter {python}")
    return pathlib.Path(found) if "/" not in python else pathlib.Path(python)


def build(pythons: Sequence[os.PathLike | str] = (), matrix: bool = False, arch: str = "x86_64"
          ) -> list[pathlib.Path]:
    """The sdist and the wheels, into dist/ (replacing the ARCH wheels and the
    sdist there), and returns what dist/ holds of tavro (also printed).

    x86_64: a wheel for .venv's interpreter, for each of PYTHONS (paths or
    names on PATH) and, with MATRIX, for each interpreter of the x86_64
    matrix (interpreters.find). aarch64: the wheels of the aarch64 matrix,
    cross-built with the build machine's interpreter of each version, the
    target's headers, suffix and platform from the arm64 interpreter's
    sysroot (PYTHONS and MATRIX are not used).

    The sdist is built first and every wheel from it, which shows that it is
    complete; one build per interpreter, side by side, the jobs shared out
    (most of a build is one compiler process on the nanobind module).
    auditwheel show's report of each goes to build/bundled/auditwheel-show-
    WHEEL.txt (and .venv's x86_64 one to auditwheel-show.txt, which
    check-wheels reads); auditwheel repair --plat auto --strip gives the
    lowest manylinux tag. Raises ToolError when a build or repair fails, or
    when auditwheel had to graft a library: everything is meant to be inside
    the extension already."""
    cfg = config.load()
    python = venv_python()
    prefix = libs_prefix(arch)
    cross = CROSS[arch][0] if arch in CROSS else None
    hosts = [] if cross else [python]
    targets: dict[str, pathlib.Path] = {}
    if cross:
        found, _ = interpreters.find(list(cfg.matrix[arch]), arch)
        if not found:
            raise ToolError("wheel: no arm64 interpreter to build for")
        versions = [t.name[len("python"):] for t in found]
        targets = dict(zip(versions, found))
        builders, skipped = interpreters.find(versions)
        if skipped or len(builders) != len(versions):
            raise ToolError(f"wheel: a build interpreter of {' '.join(versions)} cannot be had")
        hosts += builders
        say("wheel", f"aarch64 for CPython {' '.join(versions)}; not for {cfg.missing(arch)}")
    else:
        hosts += [_resolve(str(p)) for p in pythons]
        if matrix:
            hosts += interpreters.find(list(cfg.matrix["x86_64"]))[0]

    env = {"PATH": f"{python.parent}:{os.environ['PATH']}"}  # auditwheel runs patchelf from PATH
    raw_dist = OUT / f"dist-{arch}"
    dist = ROOT / "dist"
    if raw_dist.exists():
        shutil.rmtree(raw_dist)
    raw_dist.mkdir(parents=True)
    dist.mkdir(exist_ok=True)
    run([python, "-m", "build", "--sdist", "--outdir", raw_dist], env=env, log=OUT / "build.log",
        what="the sdist")
    sdist = next(raw_dist.glob("*.tar.gz"))

    # .venv's interpreter is usually in the matrix as well: one wheel a tag.
    by_tag: dict[str, pathlib.Path] = {}
    for host in hosts:
        by_tag.setdefault(wheel_tag(host), host)
    share = max(1, jobs() // len(by_tag))
    settings = _define("TAVRO_BUNDLED_PREFIX", prefix)
    if cross:
        settings += _define("CMAKE_TOOLCHAIN_FILE", OUT / f"toolchain-{arch}.cmake")
    rows = []
    for tag, host in by_tag.items():
        if host != python:
            # A pip recent enough for -C, without touching that interpreter's own.
            venv = OUT / f"venv-{tag}"
            if not (venv / "bin" / "python").exists():
                run([host, "-m", "venv", venv], what=f"the {tag} venv")
            host = venv / "bin" / "python"
            run([host, "-m", "pip", "install", "-q", "--upgrade", "pip"], what=f"upgrading the {tag} venv's pip")
        row_env = {**env, "CMAKE_BUILD_PARALLEL_LEVEL": str(share)}
        row = list(settings)
        if cross:
            row_env.update(_cross_env(tag, cross, arch))
            row += _cross_settings(tag, targets[_python_version(host)], cfg.qemu[arch])
        cmake_dir = OUT / (f"cmake-{tag}-{arch}" if cross else f"cmake-{tag}")
        rows.append(stages.Stage(
            f"the {tag} wheel", OUT / f"build-{tag}-{arch}.log",
            [str(host), "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(raw_dist), *row,
             "-C", f"build-dir={cmake_dir}", str(sdist)], row_env))
    stages.run(rows, out=sys.stderr)

    for old in [*dist.glob(f"tavro-*_{arch}.whl"), *dist.glob("tavro-*.tar.gz")]:
        old.unlink()
    if cross:
        # auditwheel strips with the strip on PATH: the target's.
        bin_dir = OUT / f"bin-{arch}"
        bin_dir.mkdir(exist_ok=True)
        strip = bin_dir / "strip"
        strip.unlink(missing_ok=True)
        strip.symlink_to(shutil.which(f"{cross}-strip"))
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
    for raw in sorted(raw_dist.glob("*.whl")):
        shown = subprocess.run([python, "-m", "auditwheel", "show", raw], capture_output=True, text=True,
                               env={**os.environ, **env})
        print(shown.stdout, end="", flush=True)
        (OUT / f"auditwheel-show-{raw.stem}.txt").write_text(shown.stdout)
        # --plat auto: the lowest manylinux policy whose symbol versions the wheel meets.
        run([python, "-m", "auditwheel", "repair", "--plat", "auto", "--strip", "-w", dist, raw], env=env,
            log=OUT / "repair.log", what=f"auditwheel repair of {raw.name}")
    if not cross:
        own = wheel_tag(python)
        shutil.copy(next(OUT.glob(f"auditwheel-show-tavro-*-{own}-{own}-linux_x86_64.txt")),
                    OUT / "auditwheel-show.txt")
    for whl in sorted(dist.glob(f"tavro-*_{arch}.whl")):
        with zipfile.ZipFile(whl) as z:
            grafted = [n for n in z.namelist() if n.startswith("tavro.libs/")]
        if grafted:
            raise ToolError(f"wheel: {whl.name} links system libraries, grafted by auditwheel: {' '.join(grafted)}")
    shutil.copy(sdist, dist / sdist.name)
    made = sorted(dist.glob("tavro-*"))
    for path in made:
        print(path)
    return made


def _define(name: str, value: os.PathLike | str) -> list[str]:
    """pip's setting of a CMake variable of the wheel's build."""
    return ["-C", f"cmake.define.{name}={value}"]


def _cross_env(tag: str, cross: str, arch: str) -> dict[str, str]:
    """The extension's suffix and the wheel's platform: the target's."""
    return {"SETUPTOOLS_EXT_SUFFIX": f".cpython-{tag[2:]}-{cross}.so", "_PYTHON_HOST_PLATFORM": f"linux-{arch}"}


def _cross_settings(tag: str, target: pathlib.Path, qemu: tuple[str, ...]) -> list[str]:
    """A cross row's CMake settings: the target interpreter's headers (from
    its sysroot, TARGET being SYSROOT/usr/bin/pythonX.Y)."""
    version = target.name[len("python"):]
    root = str(target).split("/usr/bin/")[0]
    row = [*_define("Python_INCLUDE_DIR", f"{root}/usr/include/python{version}"),
           *_define("CMAKE_CXX_FLAGS", f"-I{root}/usr/include")]
    if tag.endswith("t"):
        # Cross-compiling, CMake's FindPython asks no interpreter its ABI and
        # takes it for the one with the lock, so it refuses the headers of a
        # free-threaded target: for that row it asks the target's own
        # interpreter, run under qemu-user (its cross-compiling emulator).
        row += [*_define("Python_EXECUTABLE", target), *_define("CMAKE_POLICY_DEFAULT_CMP0190", "NEW"),
                *_define("Python_CROSSCOMPILING_EMULATOR", ";".join([*qemu, "-L", root]))]
    return row


def command(args) -> None:
    """tools/dev.py libs (prints the prefix) and wheels."""
    if args.command == "libs":
        print(libs_prefix(args.arch, args.opus_cflags))
    else:
        build(args.python, args.matrix, args.arch)
