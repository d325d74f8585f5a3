# Shared by the tools/ scripts; source it from the repository root.

# The interpreter the scripts build and test with: .venv's (tools/dev.py setup)
# if there is one, else python3 from PATH. Printed as an absolute path, for
# CMake and for commands run from other directories, but not resolved through
# the venv's symlink, which would lose the venv.
tavro_python() {
    local python=.venv/bin/python
    [ -x "$python" ] || python=$(command -v python3)
    echo "$(cd "$(dirname "$python")" && pwd)/$(basename "$python")"
}

# The interpreters the wheels are built and checked for (tools/dev.py wheels
# --matrix, tools/dev.py check-wheels), found, built or unpacked by
# tools/dev.py interpreters; [tool.cibuildwheel] in pyproject.toml names the
# same. A trailing t is a free-threaded build. 3.14t is not here: the
# archives this machine reaches serve neither CPython 3.14's source nor a
# free-threaded build of it.
tavro_wheel_matrix=(3.10 3.11 3.12 3.13 3.13t 3.14)
# The aarch64 rows (tools/dev.py wheels --arch aarch64, tools/dev.py check-wheels
# --arch aarch64): the arm64 CPythons of Debian's releases, run under
# qemu-user. Not 3.10 nor 3.12: no Debian release reachable here has an
# arm64 build of either, and they are left out by name rather than quietly
# (tavro_wheel_missing_aarch64, said by both scripts). 3.13t is cross-built
# from trixie's 3.13 source (Debian builds no free-threaded CPython); not
# 3.14t: the archives here serve no CPython 3.14 source to build it from.
tavro_wheel_matrix_aarch64=(3.11 3.13 3.13t 3.14)
tavro_wheel_missing_aarch64="3.10 3.12 (no arm64 build in any Debian release here), 3.14t (no free-threaded arm64 build, nor a 3.14 source to make one)"
# How an arm64 program runs here: qemu-user on qemu's own CPU with every
# feature on, but pointer authentication signing with qemu's fast hash rather
# than the architected QARMA cipher, which qemu computes in software at every
# signed call and return: trixie's and unstable's builds sign them all, and
# took 11 s rather than 3.5 s to import NumPy.
tavro_qemu_aarch64=(qemu-aarch64 -cpu max,pauth-impdef=on)

# The wheel tag of an interpreter's extensions: cp311, cp313t, ...
tavro_wheel_tag() {
    "$1" -c 'import sys; print("cp%d%d%s" % (sys.version_info[0], sys.version_info[1], sys.abiflags))'
}

# Fails, saying how, unless [tool.cibuildwheel] in pyproject.toml selects
# for ARCH (x86_64, aarch64) the CPython builds of exactly the given versions
# (a trailing t: free-threaded), of those its build and skip patterns can
# name.
tavro_check_cibuildwheel() {
    "$(tavro_python)" - "$@" <<'PY'
import fnmatch, sys, tomllib
arch, wanted = sys.argv[1], set(sys.argv[2:])
config = tomllib.load(open("pyproject.toml", "rb"))["tool"]["cibuildwheel"]
if arch not in config["archs"]:
    sys.exit(f"[tool.cibuildwheel] archs has no {arch}")
chosen = set()
for minor in range(8, 16):
    for flag in ("", "t"):
        version = f"3.{minor}{flag}"
        name = f"cp3{minor}{flag}-manylinux_{arch}"
        if any(fnmatch.fnmatch(name, p) for p in config["build"]) and not any(
                fnmatch.fnmatch(name, p) for p in config["skip"]):
            chosen.add(version)
if chosen != wanted:
    sys.exit(f"[tool.cibuildwheel] builds {sorted(chosen)} for {arch}, tools/lib.sh {sorted(wanted)}")
PY
}
