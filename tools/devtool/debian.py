"""Debian packages fetched from the archives the machine already uses, with an
apt configuration of its own: the machine's apt sources, lists and settings
are left as they are.

source() unpacks source packages (patches applied); binary() downloads binary
packages of an architecture, as apt checks them against the signed index, and
unpacks them into one folder (a sysroot). Both can take the suites of another
release of the same archives (trixie on a bookworm machine: bookworm-updates
becomes trixie-updates and so on; for sid, unstable or experimental, which
have no such suites, only the release's own is kept); its keys must be in the
machine's keyrings. Needs apt-get, and dpkg-source (dpkg-dev) for sources.
Also pinned(): the pinned sources of tools/build.toml, checked."""

from __future__ import annotations

import contextlib
import pathlib
import re
import shutil
import subprocess
import tempfile
from typing import Iterable, Iterator, Sequence

from . import config
from .util import ToolError, check_sha256, say

ROLLING = {"sid", "unstable", "experimental", "rc-buggy"}


def _codename() -> str:
    for line in pathlib.Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip().strip('"')
    return ""


def _one_line_sources(kind: str, codename: str, suite: str | None) -> list[str]:
    """The machine's one-line 'deb' entries as KIND entries, their suites
    (CODENAME, CODENAME-updates, ...) renamed to SUITE's; for a rolling SUITE,
    which has no -updates, -security or -backports suites, only the release's
    own is kept."""
    files = [pathlib.Path("/etc/apt/sources.list"), *sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.list"))]
    lines = []
    for f in files:
        for line in f.read_text().splitlines() if f.is_file() else []:
            if not line.startswith("deb "):
                continue
            words = [kind, *line.split()[1:]]
            if suite:
                if suite in ROLLING and any(w.startswith(codename + "-") for w in words[1:]):
                    continue
                words = [suite + w[len(codename):] if w == codename or w.startswith(codename + "-") else w
                         for w in words]
            lines.append(" ".join(words))
    return lines


def _stanzas(kind: str, codename: str, suite: str | None) -> dict[str, str]:
    """The machine's deb822 .sources files with Types set to KIND and their
    suites renamed to SUITE's; a stanza left with no suite is dropped."""
    parts = {}
    for f in sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.sources")):
        kept = []
        for stanza in re.split(r"\n\s*\n", f.read_text()):
            if not stanza.strip():
                continue
            lines, keep = [], True
            for line in stanza.splitlines():
                if line.startswith("Types:"):
                    line = f"Types: {kind}"
                elif line.startswith("Suites:") and suite:
                    words = line[len("Suites:"):].split()
                    if suite in ROLLING:
                        words = [suite for w in words if w == codename]
                        keep = bool(words)
                    else:
                        words = [re.sub(rf"^{re.escape(codename)}(?=$|-)", suite, w) for w in words]
                    line = "Suites: " + " ".join(words)
                lines.append(line)
            if keep:
                kept.append("\n".join(lines))
        parts[f.name] = "\n\n".join(kept) + "\n"
    return parts


class _Apt:
    """apt-get with a configuration of its own under WORK."""

    def __init__(self, work: pathlib.Path, suite: str | None, arch: str | None):
        codename = _codename()
        if suite and not codename:
            raise ToolError("debian: a suite needs VERSION_CODENAME in /etc/os-release")
        kind = "deb" if arch else "deb-src"
        apt = work / "apt"
        (apt / "lists" / "partial").mkdir(parents=True)
        (apt / "parts").mkdir()
        lines = _one_line_sources(kind, codename, suite)
        (apt / "sources.list").write_text("".join(f"{line}\n" for line in lines))
        parts = _stanzas(kind, codename, suite)
        for name, text in parts.items():
            (apt / "parts" / name).write_text(text)
        if not lines and not any(t.strip() for t in parts.values()):
            raise ToolError("debian: the machine has no apt sources to take deb-src lines from")
        # NoDropPrivs: as root apt would download as the _apt user, which may
        # not write to the destination.
        self.options = ["-o", f"Dir::Etc::SourceList={apt}/sources.list", "-o", f"Dir::Etc::SourceParts={apt}/parts",
                        "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}/cache",
                        "-o", "Debug::NoDropPrivs=true"]
        if arch:
            # Another architecture's index alone, and none of the machine's
            # installed packages in the way.
            (apt / "status").write_text("")
            self.options += ["-o", f"APT::Architecture={arch}", "-o", f"APT::Architectures::={arch}",
                             "-o", f"Dir::State::status={apt}/status"]
        self.work = work
        self.get("update", what="apt-get update")

    def get(self, *args: str, cwd: pathlib.Path | None = None, what: str) -> None:
        done = subprocess.run(["apt-get", *self.options, "-qq", *args], cwd=cwd, capture_output=True, text=True)
        if done.returncode:
            tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-20:])
            raise ToolError(f"debian: {what} failed:\n{tail}")


def _need(*tools: str) -> None:
    for tool in tools:
        if shutil.which(tool) is None:
            raise ToolError(f"debian: {tool} is not installed")


@contextlib.contextmanager
def _session(dest: pathlib.Path, suite: str | None, arch: str | None,
             tool: str) -> Iterator[tuple[_Apt, pathlib.Path]]:
    """An apt of its own (updated) and an empty download folder, in a scratch
    folder under DEST removed afterwards; TOOL must be installed too."""
    _need("apt-get", tool)
    dest.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".fetch-", dir=dest) as tmp:
        work = pathlib.Path(tmp)
        apt = _Apt(work, suite, arch)
        (work / "src").mkdir()
        yield apt, work / "src"


def source(dest: pathlib.Path, specs: Sequence[str], *, suite: str | None = None,
           keep: pathlib.Path | None = None) -> None:
    """Unpacks each PACKAGE[=VERSION] of SPECS into DEST/PACKAGE, replacing
    what was there; KEEP gets a copy of the downloaded files (.dsc, tarballs)
    for a caller that checks their checksums."""
    with _session(dest, suite, None, "dpkg-source") as (apt, src):
        for spec in specs:
            package = spec.split("=", 1)[0]
            apt.get("source", "--download-only", spec, cwd=src, what=f"fetching the source of {spec}")
            dsc = sorted(src.glob(f"{package}_*.dsc"))[0]
            # --no-check: apt has checked the files against the signed index already.
            done = subprocess.run(["dpkg-source", "--no-check", "-x", str(dsc), str(src / f"{package}.tree")],
                                  cwd=src, capture_output=True, text=True)
            if done.returncode:
                tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-20:])
                raise ToolError(f"debian: cannot unpack {dsc.name}:\n{tail}")
            if keep:
                keep.mkdir(parents=True, exist_ok=True)
                for f in src.glob(f"{package}_*"):
                    if f.is_file():
                        shutil.copy2(f, keep / f.name)
            target = dest / package
            if target.exists():
                shutil.rmtree(target)
            (src / f"{package}.tree").rename(target)
            say("debian", f"{dsc.stem} in {target}")


def binary(dest: pathlib.Path, arch: str, specs: Sequence[str], *, suite: str | None = None,
           keep: pathlib.Path | None = None) -> None:
    """Downloads the binary packages SPECS (PACKAGE[=VERSION]) of ARCH (say
    arm64) and unpacks each into DEST itself; no dependency is followed, the
    caller names every package. KEEP gets a copy of the .debs."""
    with _session(dest, suite, arch, "dpkg-deb") as (apt, src):
        apt.get("download", *specs, cwd=src, what=f"downloading {' '.join(specs)}")
        for deb in sorted(src.glob("*.deb")):
            if subprocess.run(["dpkg-deb", "-x", str(deb), str(dest)]).returncode:
                raise ToolError(f"debian: cannot unpack {deb.name}")
            if keep:
                keep.mkdir(parents=True, exist_ok=True)
                shutil.copy2(deb, keep / deb.name)
    say("debian", f"{len(specs)} {arch} packages in {dest}")


def _orig(files: pathlib.Path, package: str, version: str) -> pathlib.Path:
    upstream = version.split(":", 1)[-1].rsplit("-", 1)[0]
    found = sorted(f for f in files.glob(f"{package}_{upstream}.orig.tar.*") if not f.name.endswith(".asc"))
    if not found:
        raise ToolError(f"debian: no .orig tarball of {package} {version} was fetched")
    return found[0]


def fetch_checked(work: pathlib.Path, package: str, version: str, suite: str, dsc: str, orig: str,
                  ) -> tuple[pathlib.Path, pathlib.Path]:
    """Fetches PACKAGE=VERSION's source from SUITE into WORK/debian/PACKAGE,
    its files into WORK/files, and checks the .dsc's and the .orig tarball's
    sha256 (dpkg-source checks the rest against the .dsc). Returns the
    unpacked tree and the .orig tarball."""
    files = work / "files"
    for old in files.glob(f"{package}_*"):
        old.unlink()
    source(work / "debian", [f"{package}={version}"], suite=suite, keep=files)
    check_sha256(files / f"{package}_{version.split(':', 1)[-1]}.dsc", dsc)
    tarball = _orig(files, package, version)
    check_sha256(tarball, orig)
    return work / "debian" / package, tarball


def pinned(src: pathlib.Path, names: Iterable[str]) -> dict[str, pathlib.Path]:
    """The pinned source of each NAME (tools/build.toml's [sources]) unpacked
    in SRC/NAME, checked; a tree already unpacked from the same pin is kept.
    Returns the trees by name."""
    trees = {}
    for name in names:
        pin = config.load().source(name)
        tree = src / name
        mark = tree / ".pinned"
        want = f"{pin.version} {pin.dsc} {pin.orig}"
        if not (mark.is_file() and mark.read_text().strip() == want):
            fetched, _ = fetch_checked(src / ".pinned", name, pin.version, pin.suite, pin.dsc, pin.orig)
            if tree.exists():
                shutil.rmtree(tree)
            fetched.rename(tree)
            mark.write_text(want + "\n")
        trees[name] = tree
    return trees


def command(args) -> None:
    """tools/dev.py debian-source and fetch."""
    if args.command == "fetch":
        for name, tree in pinned(pathlib.Path(args.dest), args.names).items():
            print(tree)
        return
    keep = pathlib.Path(args.keep) if args.keep else None
    if args.binary:
        binary(pathlib.Path(args.dest), args.binary, args.specs, suite=args.suite, keep=keep)
    else:
        source(pathlib.Path(args.dest), args.specs, suite=args.suite, keep=keep)
