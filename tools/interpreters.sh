#!/usr/bin/env bash
# Finds or builds the CPython interpreters the wheels are made for, and
# prints the path of each one's python, one a line, in the order asked.
#
#   tools/interpreters.sh VERSION...      say 3.10 3.13 3.13t
#
# A plain version is taken from pyenv (`pyenv root`/versions/X.Y.*, the
# newest patch level), where the machine image carries it. A version in the
# recipes below is built from the upstream tarball inside Debian's source
# package of that CPython (its .orig, as Debian took it from python.org;
# Debian's own patches are for the system's layout and are left out), fetched
# by tools/debian_source.sh and checked against the checksums here, then
# configured without PGO or LTO (a few minutes on six cores rather than half
# an hour; the wheel's extension, not the interpreter, is what the checks
# measure) and installed under ~/.cache/tavro/python/, keyed by the version,
# the options and the tarball's checksum, so it is built once per machine.
# Exits non-zero, saying why, for a version neither way can give.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-6}
cache=${TAVRO_PYTHON_CACHE:-$HOME/.cache/tavro/python}

#          name    package     suite   version             .dsc sha256 / .orig sha256           configure options
recipes=(
    "3.13t   python3.13  trixie  3.13.5-2+deb13u5    4be84e20fb902354fa86955e2fbea6e8bdbd158f54833423488308a9b3532662
                                                     93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640  --disable-gil"
)

check_sha256() {
    local got
    got=$(sha256sum "$1" | cut -d' ' -f1)
    if [ "$got" != "$2" ]; then
        echo "interpreters: $(basename "$1") has sha256 $got, expected $2" >&2
        exit 1
    fi
}

from_pyenv() {
    local want=$1 base dir
    command -v pyenv >/dev/null || return 1
    base=$(pyenv root)/versions
    dir=$(ls -d "$base/$want".* 2>/dev/null | grep -E "/$want\.[0-9]+$" | sort -V | tail -n 1) || return 1
    [ -n "$dir" ] && [ -x "$dir/bin/python$want" ] || return 1
    echo "$dir/bin/python$want"
}

build_recipe() {
    local name=$1 line fields package suite version dsc orig options key prefix work orig_file
    for line in "${recipes[@]}"; do
        read -r -d '' -a fields <<<"$line" || true
        [ "${fields[0]}" = "$name" ] || continue
        package=${fields[1]} suite=${fields[2]} version=${fields[3]} dsc=${fields[4]} orig=${fields[5]}
        options=("${fields[@]:6}")
        key="$name-${version}-${orig:0:16}-$(printf '%s ' "${options[@]}" | sha256sum | cut -c1-8)"
        prefix=$cache/$key
        local exe=$prefix/bin/python${name%t}
        [ "${name: -1}" = t ] && exe=$prefix/bin/python${name}
        if [ -x "$exe" ] && [ -f "$prefix/.complete" ]; then
            echo "$exe"
            return 0
        fi
        work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-python-XXXXXX")
        # shellcheck disable=SC2064
        trap "rm -rf '$work'" RETURN
        bash tools/debian_source.sh --suite "$suite" --keep "$work/files" "$work/debian" "$package=$version" >&2
        check_sha256 "$work/files/${package}_${version}.dsc" "$dsc"
        orig_file=$(ls "$work/files/${package}_${version%-*}".orig.tar.* | grep -v '\.asc$' | head -n 1)
        check_sha256 "$orig_file" "$orig"
        mkdir -p "$work/src"
        tar -xf "$orig_file" -C "$work/src" --strip-components=1
        rm -rf "$prefix"
        echo "interpreters: building CPython $name ($package $version) into $prefix" >&2
        (cd "$work/src" && ./configure --prefix="$prefix" "${options[@]}" --with-ensurepip=no \
            >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
         make -j"$jobs" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
         make install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; })
        [ -x "$exe" ] || { echo "interpreters: the build of $name left no $exe" >&2; exit 1; }
        touch "$prefix/.complete"
        echo "$exe"
        return 0
    done
    return 1
}

[ $# -gt 0 ] || { echo "usage: tools/interpreters.sh VERSION..." >&2; exit 2; }
for want in "$@"; do
    if [[ $want != *t ]] && from_pyenv "$want"; then
        continue
    fi
    if ! build_recipe "$want"; then
        echo "interpreters: CPython $want is neither in pyenv nor in a recipe of tools/interpreters.sh" >&2
        exit 1
    fi
done
