"""Proves each wheel stands alone: built for the matrix, installed into a fresh
environment of its interpreter, tests/wheel run with the system's codec
libraries hidden.

    tools/dev.py check-wheels [VERSION...]     default: the whole x86-64 matrix
    tools/dev.py check-wheels --arch aarch64   the aarch64 wheels under qemu-user

Each wheel goes into a fresh virtual environment of its interpreter and runs
tests/wheel in a private mount namespace where every file of the system's
libopus, libogg, opusfile, opusurl, libopusenc, libsoxr, libebur128, libcurl,
nghttp2 and OpenSSL is covered by /dev/null (TAVRO_WHEEL_MASKED names them to
the tests). The samples it must return (TAVRO_WHEEL_REFERENCE) come from the
source build in .venv. Outside the mask, and before it:
  - .venv's interpreter: the contract module's own suite against the wheel
    (opusdec's bit-exact check, the URL tests through the bundled OpenSSL,
    ...) and the package's URL suites (the bundled libcurl);
  - the oldest and the newest interpreter with the lock: the package suite;
  - each free-threaded interpreter: the package's thread, batch and split
    suites (tests/wheel adds the lock's own checks there).

The aarch64 wheels run each on the arm64 CPython of its sysroot under
qemu-user, side by side, with the first row's samples as the reference.

Each row is a process of its own (tools/dev.py check-wheels --row TAG, reading
the plan the whole check wrote into its folder), its log printed as it ends.
Everything is said on standard output, a line at a time, as
"wheel_check: ..."; a failure raises ToolError naming the failed rows.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import time
from typing import Sequence

from . import config, interpreters, matrix, stages, wheels
from .util import ROOT, ToolError, output, run, venv_python, wheel_tag

# The shared libraries the wheel bundles: none of their files may be found.
SONAMES = ("libopus.so.0", "libogg.so.0", "libopusfile.so.0", "libopusurl.so.0", "libopusenc.so.0",
           "libsoxr.so.0", "libebur128.so.1", "libssl.so.3", "libcrypto.so.3", "libcurl.so.4", "libnghttp2.so.14")
# Where the loader looks besides ldconfig's cache.
LOADER_DIRS = ("/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib")

TESTS = ROOT / "tests"
# .venv's interpreter: the contract module's suite (not test_translate.py: it
# tests the test-only extension, built from source) and the URL suites.
OWN_SUITES = ((str(TESTS / "native_module"), f"--ignore={TESTS / 'native_module' / 'test_translate.py'}"),
              (str(TESTS / "package" / "test_urls.py"), str(TESTS / "package" / "test_http.py")))
# Not test_typing.py: it checks the sources' annotations against the NumPy
# stubs of .venv's suite, and the newest NumPy an old interpreter gets has
# other stubs.
PACKAGE_SUITE = (str(TESTS / "package"), f"--ignore={TESTS / 'package' / 'test_typing.py'}")
FREE_THREADED_SUITE = (str(TESTS / "package" / "test_parallel.py"), str(TESTS / "batch"))
PEERS = ("soundfile", "av")
TEST_TOOLS = ("pytest>=7", "pytest-timeout>=2")


def say(message: str) -> None:
    print(f"wheel_check: {message}", flush=True)


def out_dir(arch: str) -> pathlib.Path:
    """build/wheel_check, or build/wheel_check-aarch64."""
    return ROOT / "build" / ("wheel_check" if arch == "x86_64" else f"wheel_check-{arch}")


def _tag_number(tag: str) -> int:
    return int(tag[2:].rstrip("t"))


@dataclasses.dataclass(frozen=True)
class Row:
    """One x86-64 interpreter's check: the test extras installed or not, more
    packages, whether the peers may be missing (free-threaded: some have no
    wheel yet), and the suites run before tests/wheel, each a pytest command
    line."""
    tag: str
    python: str
    extras: bool
    more: tuple[str, ...]
    peers_optional: bool
    suites: tuple[tuple[str, ...], ...]


def plan(pythons: dict[str, str], own: str) -> list[Row]:
    """The check of each interpreter (PYTHONS: its tag -> its path), in the
    order given. OWN: .venv's tag. The test extras go where the package's
    suites run; a free-threaded interpreter has no wheels of some of
    dask.distributed's dependencies, so it gets dask alone (the distributed
    tests skip), and no extras."""
    with_lock = sorted((t for t in pythons if not t.endswith("t")), key=_tag_number)
    ends = {with_lock[0], with_lock[-1]} if with_lock else set()
    rows = []
    for tag, python in pythons.items():
        free = tag.endswith("t")
        suites: list[tuple[str, ...]] = []
        if tag == own:
            suites += OWN_SUITES
        if tag in ends:
            suites.append(PACKAGE_SUITE)
        if free:
            suites.append(FREE_THREADED_SUITE)
        extras = tag == own or tag in ends
        rows.append(Row(tag, python, extras, ("dask",) if free and not extras else (), free, tuple(suites)))
    return rows


def pip_platforms(packages: str, arch: str = "aarch64") -> list[str]:
    """The manylinux platforms whose wheels a sysroot's glibc can load, from
    its .packages list ("PACKAGE VERSION SHA256" lines): manylinux_2_17 up to
    its libc6's minor version, and manylinux2014."""
    for line in packages.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == "libc6":
            found = re.match(r"2\.(\d+)", fields[1])
            if not found:
                raise ToolError(f"libc6 {fields[1]}: not a glibc 2 version")
            return [f"manylinux_2_{m}_{arch}" for m in range(17, int(found.group(1)) + 1)] + [f"manylinux2014_{arch}"]
    raise ToolError("the sysroot's .packages names no libc6")


def rpath_dirs(dynamic: str, origin: pathlib.Path) -> list[str]:
    """The folders of the RPATH and RUNPATH entries in DYNAMIC (readelf -d's
    output), $ORIGIN being ORIGIN."""
    dirs = []
    for entry in re.findall(r"\((?:RPATH|RUNPATH)\)[^\[]*\[(.*)\]", dynamic):
        for d in entry.split(":"):
            if d:
                dirs.append(d.replace("${ORIGIN}", str(origin)).replace("$ORIGIN", str(origin)))
    return dirs


def masked_files(dirs: Sequence[str | os.PathLike]) -> list[str]:
    """Every file of the bundled libraries (LIB.so*, symlinks resolved, the
    dangling ones left out) in DIRS, sorted, each once."""
    found = set()
    for d in dirs:
        for soname in SONAMES:
            for f in pathlib.Path(d).glob(soname.split(".so")[0] + ".so*"):
                if f.exists():
                    found.add(str(f.resolve()))
    return sorted(found)


def search_dirs(pythons: list[pathlib.Path], sysroots: list[pathlib.Path]) -> list[str]:
    """Where a loader could find a library: the usual folders, those of
    ldconfig's cache, those an interpreter's own RPATH or RUNPATH names (the
    sysroot of unstable's 3.14 has its own OpenSSL), and the arm64 sysroots'
    (qemu-user's loader looks there first)."""
    dirs = list(LOADER_DIRS)
    for line in output(["ldconfig", "-p"]).splitlines():
        if "=> " in line:
            dirs.append(os.path.dirname(line.split("=> ", 1)[1]))
    for py in pythons:
        exe = py.resolve()
        dirs += rpath_dirs(output(["readelf", "-d", exe]), exe.parent)
    dirs += [str(s / "usr" / "lib" / "aarch64-linux-gnu") for s in sysroots]
    return dirs


def masked_suite(python: os.PathLike | str, out: pathlib.Path, masked: list[str]) -> None:
    """tests/wheel with PYTHON (an interpreter, or a script that runs one),
    from OUT, in a private mount namespace where the MASKED files are
    /dev/null; the mounts vanish with the namespace. Without root, a user
    namespace grants the mounts."""
    userns = [] if os.getuid() == 0 else ["--user", "--map-root-user"]
    mask = 'n=$1; shift; while [ "$n" -gt 0 ]; do mount --bind /dev/null "$1"; shift; n=$((n - 1)); done; exec "$@"'
    run(["unshare", *userns, "--mount", "--propagation", "private", "sh", "-ec", mask, "mask", str(len(masked)),
         *masked, python, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--rootdir={ROOT}", TESTS / "wheel"],
        cwd=out, what="tests/wheel, masked")


def auditwheel_summary(show: str) -> str:
    """The lines of auditwheel show's report from the one saying which
    platform tag the wheel is consistent with to the next naming a tag, as
    one line."""
    lines = show.splitlines()
    begin = next((i for i, line in enumerate(lines) if "consistent with" in line), None)
    if begin is None:
        return ""
    end = next((i for i in range(begin + 1, len(lines)) if "tag:" in lines[i]), len(lines) - 1)
    return re.sub(r" +", " ", " ".join(lines[begin:end + 1]) + " ")


def _one_wheel(pattern: str) -> pathlib.Path:
    found = sorted((ROOT / "dist").glob(pattern))
    if len(found) != 1:
        raise ToolError(f"dist/ has {len(found)} wheels {pattern}, expected one")
    return found[0]


def _pip(python: os.PathLike | str, *args: os.PathLike | str, quiet: bool = False) -> bool:
    """pip install -q ARGS; with QUIET its output is dropped and a failure
    returns False, else it raises."""
    argv = [python, "-m", "pip", "install", "-q", *args]
    if not quiet:
        run(argv, what="pip install")
        return True
    return subprocess.run([str(a) for a in argv], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# The row processes

def check_row(row: Row, out: pathlib.Path, masked: list[str]) -> None:
    """One x86-64 interpreter's check, from a fresh environment on."""
    wheel = _one_wheel(f"tavro-*-{row.tag.rstrip('t')}-{row.tag}-*manylinux*_x86_64.whl")
    say(wheel.name)
    # What auditwheel found, from the build's own report.
    raw = wheel.name.split("-manylinux")[0]
    show = ROOT / "build" / "bundled" / f"auditwheel-show-{raw}-linux_x86_64.txt"
    print(auditwheel_summary(show.read_text() if show.exists() else ""), flush=True)
    venv = out / f"venv-{row.tag}"
    run([row.python, "-m", "venv", venv], what="venv")
    python = venv / "bin" / "python"
    _pip(python, "--upgrade", "pip")
    _pip(python, "--only-binary=:all:", f"{wheel}[test]" if row.extras else wheel, *TEST_TOOLS, *row.more)
    # The peers of test_peer_in_the_same_process; the test skips a missing one.
    if row.peers_optional:
        for peer in PEERS:
            if not _pip(python, "--only-binary=:all:", peer, quiet=True):
                say(f"no {peer} wheel for {row.tag}")
    else:
        _pip(python, "--only-binary=:all:", *PEERS)
    # Against the wheel, where the system's libraries are still in reach for
    # the tools the tests run (opusdec, nginx, sox).
    for suite in row.suites:
        run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--rootdir={ROOT}", *suite], cwd=out,
            what=f"pytest {suite[0]}")
    masked_suite(python, out, masked)


def installer(out: pathlib.Path) -> pathlib.Path:
    """The python whose pip installs the arm64 wheels into the rows' folders:
    a venv of its own with today's pip. An older pip (before 24.1, as in a
    .venv made by Python 3.11's ensurepip) takes abi3 wheels for a
    free-threaded interpreter, which cannot load them."""
    return out / "installer" / "bin" / "python"


def script_of(target: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    """The script that runs the arm64 interpreter TARGET (SYSROOT/usr/bin/pythonX.Y)."""
    return out / f"{target.name}-aarch64"


def emulated(target: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    """Makes one arm64 interpreter checkable, once: the wheel and what the
    tests need (arm64 wheels from PyPI for the manylinux tags its sysroot's
    glibc meets) into a folder of its own, and a script that runs the
    interpreter under qemu-user by a name of its own (its children go through
    qemu-user too, since sys.executable is that script). Returns the script.
    Fails if the wheel does not install or the script runs no aarch64."""
    sysroot = target.parents[2]
    version = target.name.removeprefix("python")
    script = script_of(target, out)
    if script.exists():
        return script
    tag = "cp" + version.replace(".", "")
    free = tag.endswith("t")
    wheel = _one_wheel(f"tavro-*-{tag.rstrip('t')}-{tag}-*_aarch64.whl")
    packages = (sysroot / ".packages").read_text()
    # pip picks a free-threaded ABI's wheels only when told; the test extras
    # have no free-threaded wheels of some of dask.distributed's dependencies,
    # and the peers may have none: pytest alone there, as on x86-64.
    abis = ["--abi", tag, "--abi", "none"] if free else []
    wanted = [wheel, *TEST_TOOLS] if free else [f"{wheel}[test]", *PEERS]
    site = out / f"site-{tag}"
    platform = [a for p in pip_platforms(packages) for a in ("--platform", p)]
    pip = [installer(out), "-m", "pip", "install", "-q", "--target", site, *platform,
           "--python-version", version.rstrip("t"), "--implementation", "cp", *abis, "--only-binary=:all:"]
    done = subprocess.run([str(a) for a in [*pip, *wanted]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    print("".join(line for line in done.stdout.splitlines(True) if not line.startswith("WARNING")), end="",
          flush=True)
    if not (site / "tavro").is_dir():
        raise ToolError(f"the {tag} aarch64 wheel did not install")
    if free:
        for peer in PEERS:
            if subprocess.run([str(a) for a in [*pip, peer]], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode:
                say(f"no {peer} wheel for {tag} aarch64")
    qemu = " ".join(shlex.quote(a) for a in config.load().qemu["aarch64"])
    partial = script.with_name(script.name + ".partial")
    partial.write_text("#!/bin/sh\n"
                       f'PYTHONPATH={shlex.quote(str(site))}${{PYTHONPATH:+:$PYTHONPATH}} exec {qemu} '
                       f'-L {shlex.quote(str(sysroot))} -0 "$0" {shlex.quote(str(target))} "$@"\n')
    partial.chmod(0o755)
    run([partial, "-c", 'import platform; assert platform.machine() == "aarch64", platform.machine()'],
        what=f"the arm64 {version}")
    # Bytecode for the folder and the sysroot's stdlib, compiled by the build
    # machine's interpreter of that version where its bytecode is the same
    # (the magic number): compiled under qemu-user at each import instead,
    # NumPy alone takes over a minute to import on 3.13. Some files are meant
    # not to compile (the stdlib's test data): compileall's status is left
    # aside.
    magic = "import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())"
    hosts, _ = interpreters.find([version])
    if hosts and output([hosts[0], "-c", magic]) == output([partial, "-c", magic]):
        subprocess.run([str(hosts[0]), "-m", "compileall", "-q", "-j", "4", str(site),
                        str(sysroot / "usr" / "lib" / f"python{version}")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        host = hosts[0] if hosts else f"no x86-64 {version} here"
        say(f"{host} writes other bytecode than the arm64 {version}: none compiled beforehand")
    first = packages.splitlines()[0].split()[:2]
    libc = next(line.split()[:2] for line in packages.splitlines() if line.split()[:1] == ["libc6"])
    made = f"CPython {version} cross-built on {' '.join(libc)}" if free else f"Debian's {' '.join(first)}"
    say(f"{wheel.name} on {made}")
    partial.rename(script)
    return script


def _read_plan(out: pathlib.Path) -> dict:
    try:
        return json.loads((out / "plan.json").read_text())
    except FileNotFoundError:
        raise ToolError(f"no {out / 'plan.json'}: --row is run by check-wheels itself") from None


def row_command(tag: str, arch: str, prepare: bool) -> None:
    """check-wheels --row TAG: one row of the plan in the check's folder. With
    --prepare (aarch64 only), its folder and script but no tests."""
    out = out_dir(arch)
    p = _read_plan(out)
    if tag not in p["rows"]:
        raise ToolError(f"the plan has no row {tag}")
    if arch == "aarch64":
        script = emulated(pathlib.Path(p["rows"][tag]), out)
        if not prepare:
            masked_suite(script, out, p["masked"])
    else:
        row = p["rows"][tag]
        check_row(Row(**{**row, "more": tuple(row["more"]), "suites": tuple(map(tuple, row["suites"]))}), out,
                  p["masked"])


# The whole check

def side_by_side(tags: list[str], arch: str, out: pathlib.Path, start: float) -> list[str]:
    """Runs the rows TAGS at once, each a process into OUT/check-TAG.log; prints
    each log (less pip's 'WARNING: Location' lines) as its row ends, in the
    order given, with the time since START. Returns the failed tags."""
    started = []
    for tag in tags:
        log = out / f"check-{tag}.log"
        with open(log, "wb") as f:
            argv = stages.dev("check-wheels", "--arch", arch, "--row", tag)
            started.append((tag, log, subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                                       stdin=subprocess.DEVNULL, cwd=ROOT)))
    failed = []
    suffix = "" if arch == "x86_64" else f" {arch}"
    for tag, log, process in started:
        if process.wait():
            failed.append(tag)
        sys.stdout.write("".join(line for line in log.read_text(errors="replace").splitlines(True)
                                 if not line.startswith("WARNING: Location")))
        say(f"{tag}{suffix} done at {time.monotonic() - start:.0f} s")
    return failed


def _build(**how) -> None:
    """wheels.build(**HOW), the list of what it made left out of the output
    (its progress goes to standard error)."""
    with contextlib.redirect_stdout(io.StringIO()):
        wheels.build(**how)


def _prepare(out: pathlib.Path) -> None:
    """A fresh OUT, and the test streams (TAVRO_FIXTURES, default
    build/fixtures) made."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    os.environ.setdefault("TAVRO_FIXTURES", str(ROOT / "build" / "fixtures"))
    run([venv_python(), TESTS / "fixtures" / "make_fixtures.py", os.environ["TAVRO_FIXTURES"]],
        log=out / "fixtures.log", what="make_fixtures.py")


def _reference(python: os.PathLike | str, reference: pathlib.Path) -> None:
    """The samples the wheels must return: the test streams and the demo
    decoded by PYTHON's _tavro_native (tests/wheel/make_reference.py), run
    from the check's folder, into REFERENCE."""
    run([python, TESTS / "wheel" / "make_reference.py", reference, os.environ["TAVRO_FIXTURES"],
         ROOT / "examples" / "demo.opus"], cwd=reference.parent, log=reference.parent / "make_reference.log",
        what="make_reference.py")


def _mask(pythons: list[pathlib.Path], sysroots: list[pathlib.Path]) -> list[str]:
    masked = masked_files(search_dirs(pythons, sysroots))
    os.environ["TAVRO_WHEEL_MASKED"] = " ".join(SONAMES)
    say(f"hiding {len(masked)} files: {' '.join(masked)}")
    return masked


def _ending(arch: str, tags: list[str], skipped: list[str]) -> str:
    missing = config.load().missing(arch)
    parts = [" ".join(tags)]
    if missing:
        parts.append(f"not built: {missing}")
    if skipped:
        parts.append(f"SKIPPED, not to be had here now: {' '.join(skipped)}")
    return f"({'; '.join(parts)})"


def check_x86_64(versions: list[str], start: float) -> None:
    c = config.load()
    pythons, skipped = interpreters.find(versions or list(c.matrix["x86_64"]), "x86_64")
    if not pythons:
        raise ToolError("no interpreter to check")
    _build(pythons=pythons, arch="x86_64")
    say(f"wheels built in {time.monotonic() - start:.0f} s")
    out = out_dir("x86_64")
    _prepare(out)
    _reference(venv_python(), out / "reference")
    os.environ["TAVRO_WHEEL_REFERENCE"] = str(out / "reference")
    masked = _mask(pythons, [])
    rows = plan({wheel_tag(py): str(py) for py in pythons}, wheel_tag(venv_python()))
    (out / "plan.json").write_text(json.dumps({"masked": masked, "rows": {r.tag: dataclasses.asdict(r) for r in rows}},
                                              indent=1))
    # The interpreters with the lock side by side (the servers of the URL tests
    # take free ports, the long test streams are made once under a lock), then
    # each free-threaded one alone: its batch suite measures memory and waits
    # on stalled workers, which a machine loaded by other suites disturbs.
    with_lock = [r.tag for r in rows if not r.tag.endswith("t")]
    failed = side_by_side(with_lock, "x86_64", out, start) if with_lock else []
    for tag in [r.tag for r in rows if r.tag.endswith("t")]:
        failed += side_by_side([tag], "x86_64", out, start)
    if failed:
        raise ToolError(f"failed: {' '.join(failed)}")
    say(f"passed in {time.monotonic() - start:.0f} s {_ending('x86_64', [r.tag for r in rows], skipped)}")


def check_aarch64(start: float) -> None:
    c = config.load()
    targets, skipped = interpreters.find(list(c.matrix["aarch64"]), "aarch64")
    if not targets:
        raise ToolError("no arm64 interpreter to check")
    _build(arch="aarch64")
    say(f"wheels built in {time.monotonic() - start:.0f} s")
    out = out_dir("aarch64")
    _prepare(out)
    run([venv_python(), "-m", "venv", installer(out).parents[1]], what="venv")
    _pip(installer(out), "--upgrade", "pip")
    masked = _mask([], [t.parents[2] for t in targets])
    tags = ["cp" + t.name.removeprefix("python").replace(".", "") for t in targets]
    (out / "plan.json").write_text(json.dumps({"masked": masked, "rows": dict(zip(tags, map(str, targets)))},
                                              indent=1))
    # The reference samples are the first row's wheel's, decoded under
    # qemu-user, not the x86-64 source build's: libopus sums in another order
    # on aarch64 (its NEON and C paths against the SSE ones), so those floats
    # differ in their last bits. Every row bundles the same static libraries,
    # built once, so every row, and that one again, must return them bit for
    # bit: nothing that depends on the interpreter, its glibc or the peers
    # loaded beside it (PyAV's and soundfile's own libopus) may show.
    # The first row's folder and script, into a log of its own, printed if it fails.
    log = out / "install-first.log"
    with open(log, "wb") as f:
        status = subprocess.run(stages.dev("check-wheels", "--arch", "aarch64", "--row", tags[0], "--prepare"),
                                stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=ROOT).returncode
    if status:
        sys.stdout.write(log.read_text(errors="replace"))
        raise ToolError(f"the {tags[0]} aarch64 interpreter could not be made ready")
    _reference(script_of(targets[0], out), out / "reference-aarch64")
    say(f"the aarch64 reference made at {time.monotonic() - start:.0f} s")
    os.environ["TAVRO_WHEEL_REFERENCE"] = str(out / "reference-aarch64")
    failed = side_by_side(tags, "aarch64", out, start)
    if failed:
        raise ToolError(f"aarch64 failed: {' '.join(failed)}")
    say(f"aarch64 passed in {time.monotonic() - start:.0f} s {_ending('aarch64', tags, skipped)}")


def command(args) -> None:
    if args.row:
        row_command(args.row, args.arch, args.prepare)
        return
    start = time.monotonic()
    if args.arch == "aarch64" and args.versions:
        raise ToolError("--arch aarch64 checks the whole aarch64 matrix: no VERSION")
    # The release builds (cibuildwheel) are the rows checked here.
    matrix.check()
    if args.arch == "aarch64":
        check_aarch64(start)
    else:
        check_x86_64(args.versions, start)
