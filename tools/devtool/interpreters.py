"""Finds, builds or unpacks the CPython interpreters the wheels are made for
(tools/dev.py interpreters [--arch aarch64] VERSION...).

On x86-64 a version is had the first of these ways that gives it:
- pyenv's newest patch level of X.Y (`pyenv root`/versions/X.Y.*), where the
  machine image carries it; not for a free-threaded build (a trailing t);
- a sysroot of tools/build.toml's [interpreters.sysroots.x86_64] (3.14, whose
  source the archives here do not serve): Debian's own build, unpacked from
  pinned binary packages with the glibc and the libraries it was built for,
  into a private sysroot the host can run it from (_host_sysroot);
- a recipe of [interpreters.recipes] (3.13t): built from the upstream tarball
  inside Debian's source package of that CPython (its .orig, as Debian took it
  from python.org; Debian's own patches are for the system's layout and are
  left out), checked against the pins, configured without PGO or LTO (a few
  minutes rather than half an hour; the wheel's extension, not the
  interpreter, is what the checks measure).

On aarch64 every row is a sysroot of [interpreters.sysroots.aarch64], of its
release's arm64 packages, run under qemu-user ([qemu] of tools/build.toml) as
`qemu-aarch64 -L SYSROOT SYSROOT/usr/bin/pythonX.Y`; 3.13t, which Debian does
not build, is the recipe cross-built into a sysroot of Debian 12's arm64
packages (_cross_build).

Everything made goes under ~/.cache/tavro/python (TAVRO_PYTHON_CACHE), keyed
by what made it, so it is made once per machine: a recipe by its name,
version, tarball sum and options; a sysroot by the package versions it was
unpacked from (and, for a cross build, its recipe).
"""

from __future__ import annotations

import hashlib
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from . import config, debian
from .util import ROOT, ToolError, cache_dir, check_sha256, jobs, locked, output, run, say, sha256_file, stamp

DEB_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}
TRIPLET = "aarch64-linux-gnu"


class Unavailable(ToolError):
    """The way to an interpreter exists but the archive serves it no more:
    a caller may skip that row, saying so. tools/dev.py exits 3 for it."""
    status = 3


def find(versions: list[str], arch: str = "x86_64") -> tuple[list[pathlib.Path], list[str]]:
    """The python of each VERSION (arm64 ones: SYSROOT/usr/bin/pythonX.Y, for
    qemu-user -L SYSROOT), and the versions skipped as Unavailable, each
    said on standard error. Any other failure raises."""
    paths, skipped = [], []
    for version in versions:
        try:
            paths.append(interpreter(version, arch))
        except Unavailable as e:
            print(f"interpreters: {e}", file=sys.stderr)
            say("interpreters", f"SKIPPING CPython {version}: it cannot be had on this machine now (above)")
            skipped.append(version)
    return paths, skipped


def interpreter(version: str, arch: str = "x86_64") -> pathlib.Path:
    """The python of VERSION for ARCH, found, built or unpacked (see the
    module's text). Raises Unavailable where a sysroot's packages can be had
    no more, ToolError where no way gives VERSION or a step fails."""
    c = config.load()
    if arch == "aarch64":
        sysroot = c.sysroots.get("aarch64", {}).get(version)
        if sysroot is None:
            raise ToolError(f"no Debian release here has an arm64 CPython {version}")
        if not version.endswith("t"):
            return _sysroot("aarch64", sysroot)
        recipe = _recipe(version)
        build_python = _build_recipe(recipe)
        return _sysroot("aarch64", sysroot, recipe, build_python)
    if arch != "x86_64":
        raise ToolError(f"no interpreters for {arch}")
    if not version.endswith("t"):
        found = _from_pyenv(version)
        if found:
            return found
    if version in c.sysroots.get("x86_64", {}):
        return _sysroot("x86_64", c.sysroots["x86_64"][version])
    if version in c.recipes:
        return _build_recipe(c.recipes[version])
    raise ToolError(f"CPython {version} is neither in pyenv nor in a recipe of tools/build.toml")


def _cache() -> pathlib.Path:
    return cache_dir("python", "TAVRO_PYTHON_CACHE")


def _from_pyenv(version: str) -> pathlib.Path | None:
    """pyenv's newest X.Y.Z of VERSION X.Y, if pyenv is here and has one."""
    if shutil.which("pyenv") is None:
        return None
    base = pathlib.Path(output(["pyenv", "root"])) / "versions"
    patches = [d for d in base.glob(f"{version}.*") if re.fullmatch(rf"{re.escape(version)}\.[0-9]+", d.name)]
    if not patches:
        return None
    newest = max(patches, key=lambda d: int(d.name.rsplit(".", 1)[1]))
    exe = newest / "bin" / f"python{version}"
    return exe if exe.is_file() and exe.stat().st_mode & 0o111 else None


def _recipe(name: str) -> config.Recipe:
    recipe = config.load().recipes.get(name)
    if recipe is None:
        raise ToolError(f"no recipe of CPython {name} in tools/build.toml")
    return recipe


def _recipe_source(work: pathlib.Path, recipe: config.Recipe) -> pathlib.Path:
    """RECIPE's upstream tarball fetched into WORK, checked against its pins
    (ChecksumError naming the file and both sums), and unpacked into WORK/src,
    which is returned."""
    _, tarball = debian.fetch_checked(work, recipe.package, recipe.version, recipe.suite, recipe.dsc, recipe.orig)
    src = work / "src"
    src.mkdir()
    run(["tar", "-xf", tarball, "-C", src, "--strip-components=1"], what=f"unpacking {tarball.name}")
    return src


def recipe_key(recipe: config.Recipe) -> str:
    """The cache folder's name of RECIPE's build: name-version-orig[:16]-
    and the first 8 hex digits of the sha256 of its options, each followed
    by a space."""
    options = hashlib.sha256("".join(f"{o} " for o in recipe.configure).encode()).hexdigest()[:8]
    return f"{recipe.name}-{recipe.version}-{recipe.orig[:16]}-{options}"


def _build_recipe(recipe: config.Recipe) -> pathlib.Path:
    """RECIPE built for the build machine (see the module's text) under the
    cache, once; prints progress on standard error, returns its python."""
    prefix = _cache() / recipe_key(recipe)
    exe = prefix / "bin" / f"python{recipe.name}"
    with locked(_cache() / ".locks" / prefix.name):
        if exe.is_file() and (prefix / ".complete").is_file():
            return exe
        with tempfile.TemporaryDirectory(prefix="tavro-python-") as tmp:
            work = pathlib.Path(tmp)
            src = _recipe_source(work, recipe)
            if prefix.exists():
                shutil.rmtree(prefix)
            say("interpreters", f"building CPython {recipe.name} ({recipe.package} {recipe.version}) into {prefix}")
            run(["./configure", f"--prefix={prefix}", *recipe.configure, "--with-ensurepip=no"], cwd=src,
                log=work / "configure.log", tail=30, what=f"configuring CPython {recipe.name}")
            run(["make", f"-j{jobs(6)}"], cwd=src, log=work / "make.log", what=f"building CPython {recipe.name}")
            run(["make", "install"], cwd=src, log=work / "install.log", what=f"installing CPython {recipe.name}")
        if not exe.is_file():
            raise ToolError(f"the build of {recipe.name} left no {exe}")
        (prefix / ".complete").touch()
    return exe


def sysroot_key(specs: list[str], extra: list[str]) -> str:
    """A sysroot's key: the sha256 of its PACKAGE=VERSION specs and EXTRA,
    one a line, cut to 16 hex digits."""
    return stamp(*specs, *extra, length=16)


def _debs_by_package(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """The .debs in FOLDER by the package each holds."""
    return {output(["dpkg-deb", "-f", deb, "Package"]): deb for deb in sorted(folder.glob("*.deb"))}


def _deb_of(debs: dict[str, pathlib.Path], package: str) -> pathlib.Path:
    if package not in debs:
        raise ToolError(f"no .deb of {package} was fetched")
    return debs[package]


def _apt_errors(error: ToolError) -> str:
    """apt's E: lines of a failed fetch (the first five), else its last five lines."""
    lines = str(error).splitlines()
    return "\n".join([line for line in lines if line.startswith("E:")][:5] or lines[-5:])


def _sysroot(arch: str, sysroot: config.Sysroot, recipe: config.Recipe | None = None,
             build_python: pathlib.Path | None = None) -> pathlib.Path:
    """The interpreter SYSROOT.version of ARCH in a sysroot of its own under the
    cache, keyed by the package versions used (and, with RECIPE, cross-built
    by BUILD_PYTHON into a sysroot of those packages). The pinned .debs are
    checked by sha256; when a pinned package is gone, the set the index has
    now is taken instead, whole, saying so; when neither can be had, an
    earlier such sysroot of this machine; else Unavailable. An x86-64 one is
    made to run on the host (_host_sysroot), an arm64 one is tried under
    qemu-user (_emulated_sysroot). Returns the python's path."""
    want, suite, deb_arch = sysroot.version, sysroot.suite, DEB_ARCH[arch]
    tag = "" if arch == "x86_64" else "aarch64-"
    exe = f"usr/bin/python{want}"
    extra = [f"{want} {recipe.version} {recipe.orig} {' '.join(recipe.configure)}"] if recipe else []
    specs = [f"{d.package}={d.version}" for d in sysroot.debs]
    names = [d.package for d in sysroot.debs]
    cache = _cache()
    prefix = cache / f"{tag}{want}-{suite}-{sysroot_key(specs, extra)}"
    with locked(cache / ".locks" / f"{tag}{want}-{suite}"):
        if (prefix / ".complete").is_file():
            return prefix / exe
        if arch == "x86_64" and shutil.which("patchelf") is None:
            raise ToolError("patchelf is missing (python3 tools/dev.py setup wheel)")
        cache.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix=".unpack-", dir=cache) as tmp:
            work = pathlib.Path(tmp)
            root, keep = work / "root", work / "debs"
            try:
                debian.binary(root, deb_arch, specs, suite=suite, keep=keep)
                pinned = True
            except ToolError as e:
                say("interpreters", f"the pinned {deb_arch} packages of CPython {want} cannot be had from {suite}:")
                print(_apt_errors(e), file=sys.stderr)
                say("interpreters", f"taking the versions {suite} has now (checked by apt against its signed "
                                    "index, not against the pins of tools/build.toml)")
                pinned = False
            if pinned:
                debs = _debs_by_package(keep)
                for d in sysroot.debs:
                    check_sha256(_deb_of(debs, d.package), d.sha256)
            else:
                shutil.rmtree(root, ignore_errors=True)
                shutil.rmtree(keep, ignore_errors=True)
                try:
                    debian.binary(root, deb_arch, names, suite=suite, keep=keep)
                except ToolError as e:
                    earlier = sorted(cache.glob(f"{tag}{want}-{suite}-*/.complete"), key=lambda f: f.stat().st_mtime)
                    if earlier:
                        say("interpreters", f"nor can those be had; taking the sysroot of {earlier[-1].parent}")
                        return earlier[-1].parent / exe
                    raise Unavailable(f"CPython {want} ({deb_arch}) cannot be had: {suite} serves none of its "
                                      f"packages here:\n{_apt_errors(e)}") from None
                debs = _debs_by_package(keep)
                specs = [f"{n}={output(['dpkg-deb', '-f', _deb_of(debs, n), 'Version'])}" for n in names]
                prefix = cache / f"{tag}{want}-{suite}-{sysroot_key(specs, extra)}"
                say("interpreters", f"CPython {want} from {specs[0]}, into {prefix}")
                if (prefix / ".complete").is_file():
                    return prefix / exe
            if prefix.exists():
                shutil.rmtree(prefix)
            root.rename(prefix)
            (prefix / ".packages").write_text("".join(
                f"{n} {output(['dpkg-deb', '-f', _deb_of(debs, n), 'Version'])} {sha256_file(_deb_of(debs, n))}\n"
                for n in names))
            if arch == "x86_64":
                _host_sysroot(want, prefix, prefix / exe, work)
            else:
                if recipe:
                    _cross_build(recipe, build_python, prefix, work)
                _emulated_sysroot(want, prefix, prefix / exe)
        (prefix / ".complete").touch()
    say("interpreters", f"CPython {want} ({deb_arch}) of {suite} in {prefix}")
    return prefix / exe


def _fix_sysconfigdata(path: pathlib.Path, prefix: pathlib.Path) -> None:
    """The build's paths in PATH (a _sysconfigdata module) made to name the
    sysroot PREFIX: whole-path values under /usr only, not the tools (DTRACE,
    INSTALL) nor the time zones, which are the host's."""
    pattern = re.compile(r"^( *'[A-Za-z_]+': )'(/usr(/[^ :']*)?)',$")
    lines = [line if re.match(r" *'DTRACE'", line) else pattern.sub(lambda m: f"{m[1]}'{prefix}{m[2]}',", line)
             for line in path.read_text().split("\n")]
    path.write_text("\n".join(lines))


def _host_sysroot(want: str, prefix: pathlib.Path, exe: pathlib.Path, work: pathlib.Path) -> None:
    """Debian's amd64 interpreter in PREFIX made to run on the host, whose glibc
    is older than the one it was built for: its python gets the sysroot's
    loader and a DT_RPATH to the sysroot's libraries (DT_RPATH, unlike
    RUNPATH, also serves the libraries its extension modules and theirs
    load), and so runs on the host, as does every child started from
    sys.executable or through a venv's link to it. sysconfig's paths are made
    to name the sysroot (the headers, ensurepip's wheels), and Debian's
    multiarch pyconfig.h includes its other half by a relative path, so
    extensions build against it with the host's compiler. Then everything is
    tried: each stdlib extension imports with nothing mapped from outside the
    sysroot (tools/sysroot_check.py), a venv with pip, the headers."""
    libdir = prefix / "usr/lib/x86_64-linux-gnu"
    run(["patchelf", "--set-interpreter", libdir / "ld-linux-x86-64.so.2", "--force-rpath",
         "--set-rpath", libdir, exe], what="patchelf")
    _fix_sysconfigdata((prefix / f"usr/lib/python{want}/_sysconfigdata__x86_64-linux-gnu.py").resolve(), prefix)
    pyconfig = prefix / f"usr/include/python{want}/pyconfig.h"
    pyconfig.write_text(re.sub(rf"^(# *)include <([^/>]+)/python{re.escape(want)}/pyconfig\.h>",
                               rf'\1include "../\2/python{want}/pyconfig.h"', pyconfig.read_text(), flags=re.M))
    _try(f"the sysroot of CPython {want} is not usable", [exe, "tools/sysroot_check.py", prefix, "host"])
    _try(f"the sysroot of CPython {want} makes no venv", [exe, "-m", "venv", work / "venv"])
    _try(f"the sysroot of CPython {want} gives a venv without pip", [work / "venv/bin/python", "-m", "pip", "--version"])
    include = output([exe, "-c", "import sysconfig; print(sysconfig.get_path('include'))"])
    _try(f"the headers of CPython {want} do not compile", ["gcc", "-fsyntax-only", "-x", "c", f"-I{include}", "-"],
         stdin="#include <Python.h>\n")


def _cross_build(recipe: config.Recipe, build_python: pathlib.Path, prefix: pathlib.Path, work: pathlib.Path) -> None:
    """The free-threaded arm64 CPython of RECIPE cross-built with Debian's cross
    toolchain against the -dev packages of the sysroot PREFIX, and installed
    into it as its /usr, the layout of the other rows. BUILD_PYTHON, the build
    machine's interpreter of the same recipe, runs the build's own Python
    steps. configure cannot run the target's programs: the answers it would
    get from them are given (config.site), and pkg-config sees only the
    sysroot's .pc files, so no extension is configured against a library of
    the build machine."""
    src = _recipe_source(work, recipe)
    site = work / "config.site"
    site.write_text("ac_cv_file__dev_ptmx=yes\nac_cv_file__dev_ptc=no\nac_cv_buggy_getaddrinfo=no\n")
    env = {"CONFIG_SITE": str(site), "CC": f"{TRIPLET}-gcc", "CXX": f"{TRIPLET}-g++", "AR": f"{TRIPLET}-ar",
           "READELF": f"{TRIPLET}-readelf",
           "PKG_CONFIG_LIBDIR": f"{prefix}/usr/lib/{TRIPLET}/pkgconfig:{prefix}/usr/share/pkgconfig",
           "PKG_CONFIG_SYSROOT_DIR": str(prefix),
           "CPPFLAGS": f"-I{prefix}/usr/include -I{prefix}/usr/include/{TRIPLET}",
           "LDFLAGS": f"-L{prefix}/usr/lib/{TRIPLET} -L{prefix}/lib/{TRIPLET} -Wl,-rpath-link,{prefix}/lib/{TRIPLET}"}
    say("interpreters", f"cross-building CPython {recipe.name} ({recipe.package} {recipe.version}) for arm64 "
                        f"into {prefix}")
    run(["./configure", "--build=x86_64-linux-gnu", f"--host={TRIPLET}", f"--with-build-python={build_python}",
         "--prefix=/usr", *recipe.configure, "--with-ensurepip=no"], cwd=src, env=env,
        log=work / "configure.log", tail=30, what=f"configuring CPython {recipe.name} for arm64")
    run(["make", f"-j{jobs(6)}"], cwd=src, env=env, log=work / "make.log",
        what=f"cross-building CPython {recipe.name}")
    run(["make", "install", f"DESTDIR={prefix}"], cwd=src, env=env, log=work / "install.log",
        what=f"installing CPython {recipe.name} for arm64")
    if not (prefix / f"usr/bin/python{recipe.name}").is_file():
        raise ToolError(f"the cross build of {recipe.name} left no python{recipe.name}")


def _emulated_sysroot(want: str, prefix: pathlib.Path, exe: pathlib.Path) -> None:
    """An arm64 interpreter for qemu-user -L PREFIX: the loader is looked up in
    the sysroot by its path, which for the releases after Debian 12 (merged
    /usr) is /lib through a link that no package here ships. Then tried under
    qemu (tools/sysroot_check.py), and the headers compile with the cross
    compiler."""
    if not (prefix / "lib").exists() and not (prefix / "lib").is_symlink():
        (prefix / "lib").symlink_to("usr/lib")
    qemu = config.load().qemu["aarch64"]
    _try(f"the arm64 sysroot of CPython {want} is not usable",
         [*qemu, "-L", prefix, exe, "tools/sysroot_check.py", prefix, "emulated"])
    _try(f"the arm64 headers of CPython {want} do not compile",
         [f"{TRIPLET}-gcc", "-fsyntax-only", "-x", "c", f"-I{prefix}/usr/include",
          f"-I{prefix}/usr/include/python{want}", "-"], stdin="#include <Python.h>\n")


def _try(failure: str, argv: list, stdin: str | None = None) -> None:
    """Runs ARGV from the repository's root, its output on standard error;
    raises ToolError saying FAILURE if it fails."""
    done = subprocess.run([str(a) for a in argv], cwd=ROOT, input=stdin, text=True, stdout=sys.stderr)
    if done.returncode:
        raise ToolError(f"{failure} ({argv[0]} exited with status {done.returncode})")


def command(args) -> None:
    """tools/dev.py interpreters: each python's path, one a line, in the order
    asked; an Unavailable row ends it with status 3."""
    for version in args.versions:
        print(interpreter(version, args.arch), flush=True)
