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

# The interpreters the wheels are built and checked for (tools/wheel.sh
# --matrix, tools/wheel_check.sh), found, built or unpacked by
# tools/interpreters.sh; [tool.cibuildwheel] in pyproject.toml names the
# same. A trailing t is a free-threaded build. 3.14t is not here: the
# archives this machine reaches serve neither CPython 3.14's source nor a
# free-threaded build of it.
tavro_wheel_matrix=(3.10 3.11 3.12 3.13 3.13t 3.14)
# The aarch64 rows (tools/wheel.sh --arch aarch64, tools/wheel_check.sh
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

# Sets tavro_interpreters to the pythons of the given versions
# (tools/interpreters.sh) and tavro_skipped to the versions left out because
# the archive serves them no more (tools/interpreters.sh's exit 3: 3.14 once
# unstable has moved past every CPython 3.14 build), each with its reason on
# stderr. Any other failure fails. With --arch aarch64 first, the arm64
# interpreters (tools/interpreters.sh --arch aarch64).
tavro_find_interpreters() {
    tavro_interpreters=() tavro_skipped=()
    local version found status arch=()
    if [ "${1:-}" = --arch ]; then
        arch=(--arch "$2")
        shift 2
    fi
    for version in "$@"; do
        status=0
        found=$(bash tools/interpreters.sh "${arch[@]}" "$version") || status=$?
        case $status in
            0) tavro_interpreters+=("$found") ;;
            3) tavro_skipped+=("$version")
               echo "interpreters: SKIPPING CPython $version: it cannot be had on this machine now (above)" >&2 ;;
            *) echo "interpreters: CPython $version failed" >&2; return 1 ;;
        esac
    done
}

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

# The Debian source packages built into the wheel (tools/wheel.sh) and, for
# libopus and opusfile, into the source build (tools/pinned_opus.sh): package,
# release, version, and the sha256 of its .dsc and of its .orig tarball.
tavro_pinned_sources=(
    "opus      trixie    1.5.2-2    cffb4091c9fc81ac4320402c061845200c2c21a63470587fd10c0d08e4f59215
                                    65c1d2f78b9f2fb20082c38cbe47c951ad5839345876e46941612ee87f9a7ce1"
    "libogg    bookworm  1.3.5-3    dd0bac7c6961f95290250f82940aba93582edc3924372afc8fd310af5db995a0
                                    c4d91be36fc8e54deae7575241e03f4211eb102afb3fc0775fbbc1b740016705"
    "opusfile  bookworm  0.12-4     e5140fec9df17ad2981e8d2a4bfd6b3e1bb01eeeb38e04982ee7e373d598f6cf
                                    118d8601c12dd6a44f52423e68ca9083cc9f2bfe72da7a8c1acb22a80ae3550b"
    "libsoxr   bookworm  0.1.3-4    ce1af0b2dda238ffb7ad2ccea606d132d4153a2bf1b63994fcebc7e0a8db8970
                                    b111c15fdc8c029989330ff559184198c161100a59312f5dc19ddeb9b5a15889"
    "libopusenc bookworm 0.2.1-2    c7cf7308df1c87b80da9b1f01f66e21b9dd3c26f33f1a40a8059f6cecebb3890
                                    8298db61a8d3d63e41c1a80705baa8ce9ff3f50452ea7ec1c19a564fe106cbb9"
    "libebur128 bookworm 1.2.6-1    46140388068887be8fe9916e9c01f34a1117a7b37e972be512df5afb6aaa31fe
                                    baa7fc293a3d4651e244d8022ad03ab797ca3c2ad8442c43199afe8059faa613"
    "nghttp2   bookworm  1.52.0-1+deb12u3  d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393
                                    6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0"
    "curl      bookworm  7.88.1-10+deb12u15  2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4
                                    cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"
)

# libopus's configure options: release options with runtime CPU detection
# (the default), no custom modes (they make every decoder size query run
# cpuid, which traps on a virtual machine), no deep-learning extras (they
# change the decoder's layout), and exact floats: with the fast
# approximations off the output equals the system's libopus 1.3.1 bit for
# bit. -O3 rather than autoconf's -O2: about 0.9 x the decode time, and the
# same floats, since without -ffast-math GCC keeps IEEE order and baseline
# x86-64 has no FMA to contract into (bench/wheel_results.md compares both).
tavro_opus_options=(--disable-custom-modes --disable-float-approx --disable-deep-plc --disable-dred --disable-osce
    --enable-rtcd --disable-extra-programs --disable-doc)
tavro_opus_cflags="-O3 -fPIC"

# The Debian source packages of tools that the tests build over the pinned
# libopus (tools/pinned_opus.sh --opusenc), with the same fields; not built
# into the wheel.
tavro_pinned_tools=(
    "opus-tools bookworm 0.2-1      f23db91505c7c54a6243945f254811c903ce0a91e1aa8942f63af934764c959d
                                    b4e56cb00d3e509acfba9a9b627ffd8273b876b4e2408642259f6da28fa0ff86"
)

# The pinned line of PACKAGE in tavro_pinned_sources or tavro_pinned_tools.
tavro_pinned_line() {
    local line
    for line in "${tavro_pinned_sources[@]}" "${tavro_pinned_tools[@]}"; do
        [ "${line%% *}" = "$1" ] && { echo "$line"; return 0; }
    done
    echo "lib: no pinned source for $1" >&2
    return 1
}

tavro_check_sha256() {
    local got
    got=$(sha256sum "$1" | cut -d' ' -f1)
    if [ "$got" != "$2" ]; then
        echo "pinned: $(basename "$1") has sha256 $got, expected $2" >&2
        return 1
    fi
}

# Unpacks the pinned Debian source of each PACKAGE into SRC/PACKAGE
# (tools/debian_source.sh), checking the .dsc's and the .orig tarball's
# sha256 (dpkg-source checks the rest against the .dsc); a tree already
# unpacked from the same pin is kept.
tavro_fetch_pinned() {
    local src=$1 line fields package suite version dsc orig files
    shift
    files=$src/files
    for package in "$@"; do
        line=$(tavro_pinned_line "$package") || return 1
        read -r -d '' -a fields <<<"$line" || true
        [ "${#fields[@]}" -eq 5 ] || { echo "pinned: bad source line: $line" >&2; return 1; }
        suite=${fields[1]} version=${fields[2]} dsc=${fields[3]} orig=${fields[4]}
        [ "$(cat "$src/$package/.pinned" 2>/dev/null)" = "$version $dsc $orig" ] && continue
        rm -f "$files/${package}"_*
        bash tools/debian_source.sh --suite "$suite" --keep "$files" "$src" "$package=$version" >&2 || return 1
        tavro_check_sha256 "$files/${package}_${version#*:}.dsc" "$dsc" || return 1
        tavro_check_sha256 "$(ls "$files/${package}_${version%-*}".orig.tar.* | grep -v '\.asc$' | head -n 1)" "$orig" ||
            return 1
        echo "$version $dsc $orig" >"$src/$package/.pinned"
    done
}

# Writes HEADER from libopus's tree TREE as configured in BUILD (its
# config.h): the offsets and sizes of the decoder's private structs, which
# tools/opus_layout_probe.c reads by compiling, never running, inside that
# tree with CC (default: cc), so that a cross build reads the target's.
tavro_opus_layout() {
    local tree=$1 build=$2 header=$3 cc=${4:-cc} part asm version
    version=$(sed -n 's/^#define PACKAGE_VERSION "\(.*\)"$/\1/p' "$build/config.h")
    [ -n "$version" ] || { echo "pinned: no PACKAGE_VERSION in $build/config.h" >&2; return 1; }
    {
        echo "// Written by tools/lib.sh (tavro_opus_layout) from the libopus tree it was"
        echo "// built from: the private layout of its decoder (tools/opus_layout_probe.c)."
        echo "#ifndef TAVRO_OPUS_LAYOUT_H"
        echo "#define TAVRO_OPUS_LAYOUT_H"
        echo "#define TAVRO_OPUS_LAYOUT_VERSION \"libopus $version\""
        for part in 1 2 3; do
            asm=$("$cc" -S -o - -O2 -DPART=$part -DHAVE_CONFIG_H -I"$build" -I"$tree" -I"$tree/include" \
                -I"$tree/celt" -I"$tree/silk" -I"$tree/silk/float" -I"$tree/silk/fixed" -I"$tree/src" -I"$tree/dnn" \
                "$(pwd)/tools/opus_layout_probe.c" 2>"$header.log") || { cat "$header.log" >&2; echo "pinned: the layout probe failed" >&2; return 1; }
            grep -o -- '->TAVRO [A-Z0-9_]* [$#]*[0-9-]*' <<<"$asm" | tr -d '$#' |
                awk '{ printf "#define TAVRO_OPUS_%s %s\n", $2, $3 }'
        done
        echo "#endif"
    } >"$header.tmp"
    [ "$(grep -c '^#define TAVRO_OPUS_[A-Z]' "$header.tmp")" -ge 50 ] ||
        { echo "pinned: the layout probe gave too few fields" >&2; return 1; }
    rm -f "$header.log"
    mv "$header.tmp" "$header"
}

# Configures, builds and installs libopus from TREE in WORK into PREFIX
# (static, with the options above and CFLAGS), with its layout header
# (tavro_opus_layout) beside its headers. Further arguments go to configure.
tavro_build_opus() {
    local tree=$1 work=$2 prefix=$3 cflags=$4 jobs=$5
    shift 5
    (rm -rf "$work" && mkdir -p "$work" && cd "$work" &&
        CFLAGS="$cflags" "$tree/configure" --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
            --with-pic --disable-dependency-tracking "${tavro_opus_options[@]}" "$@" >/dev/null &&
        make -s -j"$jobs" install >/dev/null) || { echo "pinned: libopus failed to build" >&2; return 1; }
    tavro_opus_layout "$tree" "$work" "$prefix/include/opus/tavro_opus_layout.h" "${CC:-cc}"
}
