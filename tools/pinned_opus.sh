#!/usr/bin/env bash
# The source build's libopus: the pinned Debian source the wheel builds
# (tools/lib.sh's tavro_pinned_sources), static, with the same options, and
# opusfile, opusurl and libopusenc built over it (static too: the decode hook calls
# libopus on opusfile's own decoder, so both must be the same copy), with
# the layout header of its decoder (tavro_opus_layout). Kept under
# ~/.cache/tavro/opus (TAVRO_OPUS_CACHE) keyed by the pins, the options and
# this build's steps, so that a second clone or a CI run with a warm cache
# builds nothing. Prints the prefix. CMake runs it at configure time
# (TAVRO_SYSTEM_OPUS=OFF, the default).
#
#   tools/pinned_opus.sh             prints the prefix
#   tools/pinned_opus.sh --opusenc   prints an opusenc (opus-tools, pinned in
#                                    tavro_pinned_tools) built over that
#                                    prefix, once: what the tests compare the
#                                    writer with at 48 kHz, the same libopus
#                                    and libopusenc on both sides
#   tools/pinned_opus.sh --libopus-so
#                                    prints a shared libopus made once of
#                                    the prefix's archive: the same code,
#                                    for the tests that call libopus through
#                                    ctypes beside the extension
#
# Needs apt-get and dpkg-source (tools/dev.py setup installs dpkg-dev) on a cold
# cache. Exits non-zero, saying why, when the sources cannot be had or built.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh
want=prefix
case "${1:-}" in
    --opusenc) want=opusenc ;;
    --libopus-so) want=libopus-so ;;
    "") ;;
    *) echo "pinned: unknown option '$1' (--opusenc, --libopus-so, or nothing for the prefix)" >&2; exit 2 ;;
esac

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
build_pinned() {
    local prefix=$1 work=$2 src=$2/src
    mkdir -p "$prefix" "$src"
    tavro_fetch_pinned "$src" opus opusfile libopusenc || return 1
    tavro_build_opus "$src/opus" "$work/opus" "$prefix" "$tavro_opus_cflags" "$jobs" || return 1
    (mkdir -p "$work/opusfile" && cd "$work/opusfile" &&
        PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" CFLAGS="-O2 -fPIC" \
            "$src/opusfile/configure" --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
            --with-pic --disable-dependency-tracking --disable-examples --disable-doc >/dev/null &&
        make -s -j"$jobs" install >/dev/null) || { echo "pinned: opusfile failed to build" >&2; return 1; }
    # The writer's libopusenc over the same libopus, so that tavro.write's
    # packets at 48 kHz come from the libopus tavro.Encoder and the decoder use.
    (mkdir -p "$work/opusenc" && cd "$work/opusenc" &&
        PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" CFLAGS="-O2 -fPIC" \
            "$src/libopusenc/configure" --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
            --with-pic --disable-dependency-tracking --disable-examples --disable-doc >/dev/null &&
        make -s -j"$jobs" install >/dev/null) || { echo "pinned: libopusenc failed to build" >&2; return 1; }
    rm -f "$prefix"/lib/*.la
}
stamp=$({
    tavro_pinned_line opus
    tavro_pinned_line opusfile
    tavro_pinned_line libopusenc
    printf '%s\n' "$tavro_opus_cflags" "${tavro_opus_options[@]}" "$(uname -m)"
    declare -f build_pinned tavro_fetch_pinned tavro_build_opus tavro_opus_layout
    cat tools/opus_layout_probe.c
} | sha256sum | cut -c1-16)
version=$(tavro_pinned_line opus | awk '{print $3}')
cache=${TAVRO_OPUS_CACHE:-$HOME/.cache/tavro/opus}
prefix=$cache/$version-$stamp
mkdir -p "$cache"
# One build at a time (parallel wheel builds, CI jobs sharing the cache).
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$prefix/.done" ]; then
    tmp=$(mktemp -d "$cache/.build-XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    echo "pinned: building libopus $version and opusfile into $prefix" >&2
    # Built where it is kept (the .pc files name their prefix), then moved
    # into place whole.
    rm -rf "$prefix.part"
    build_pinned "$prefix.part" "$tmp" >&2 || { rm -rf "$prefix.part"; exit 1; }
    grep -rlI -F "$prefix.part" "$prefix.part" | xargs -r sed -i "s|$prefix.part|$prefix|g"
    touch "$prefix.part/.done"
    rm -rf "$prefix"
    mv "$prefix.part" "$prefix"
    # Only the newest build is kept.
    for old in "$cache"/*; do
        [ "$old" = "$prefix" ] || rm -rf "$old"
    done
fi
if [ "$want" = libopus-so ]; then
    if [ ! -f "$prefix/shared/libopus.so" ]; then
        mkdir -p "$prefix/shared"
        ${CC:-cc} -shared -o "$prefix/shared/libopus.so.part" -Wl,--whole-archive "$prefix/lib/libopus.a" \
            -Wl,--no-whole-archive -lm || { echo "pinned: the shared libopus failed to link" >&2; exit 1; }
        mv "$prefix/shared/libopus.so.part" "$prefix/shared/libopus.so"
    fi
    echo "$prefix/shared/libopus.so"
    exit 0
fi
if [ "$want" = opusenc ]; then
    if [ ! -x "$prefix/bin/opusenc" ]; then
        echo "pinned: building opusenc over $prefix" >&2
        tools_tmp=$(mktemp -d "$cache/.tools-XXXXXX")
        trap 'rm -rf "$tools_tmp" ${tmp:+"$tmp"}' EXIT
        tavro_fetch_pinned "$tools_tmp/src" opus-tools >&2
        (mkdir -p "$tools_tmp/build" && cd "$tools_tmp/build" &&
            PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" CFLAGS="-O2" \
                "$tools_tmp/src/opus-tools/configure" --disable-dependency-tracking --without-flac --disable-oggtest \
                --disable-opustest --disable-opusfiletest --disable-libopusenctest >/dev/null &&
            make -s -j"$jobs" opusenc >/dev/null) >&2 || { echo "pinned: opusenc failed to build" >&2; exit 1; }
        mkdir -p "$prefix/bin"
        install -m 755 "$tools_tmp/build/opusenc" "$prefix/bin/opusenc.part"
        mv "$prefix/bin/opusenc.part" "$prefix/bin/opusenc"
    fi
    echo "$prefix/bin/opusenc"
    exit 0
fi
echo "$prefix"
