#!/usr/bin/env bash
# Builds the self-contained wheel: libopus, libogg, opusfile, opusurl,
# libopusenc, libsoxr, libebur128, libcurl (HTTP and HTTPS only, HTTP/2 through nghttp2)
# and OpenSSL linked in statically with their symbols kept local
# (-Wl,--exclude-libs,ALL), so the wheel needs none of them on the target and
# cannot clash with another copy of them in the same process (PyAV's,
# soundfile's, the interpreter's own libssl). auditwheel then gives it the
# lowest manylinux tag its symbol versions allow.
#
#   tools/wheel.sh [--python PY]... [--matrix]
#                                        sdist + wheels into dist/: one for
#                                        .venv's interpreter, one for each PY
#                                        (a path or a name on PATH) and, with
#                                        --matrix, one for each interpreter
#                                        of tools/lib.sh's tavro_wheel_matrix
#                                        (tools/interpreters.sh finds or
#                                        builds them)
#   tools/wheel.sh --arch aarch64        the aarch64 wheels instead, cross-
#                                        built for each arm64 CPython of
#                                        tools/lib.sh's
#                                        tavro_wheel_matrix_aarch64, Debian's
#                                        builds, each in a sysroot of its own
#                                        (tools/interpreters.sh --arch
#                                        aarch64), where tools/wheel_check.sh
#                                        runs them under qemu-user; the
#                                        bundled libraries are built once for
#                                        all of them, against Debian 12's
#                                        arm64 OpenSSL (build/bundled/
#                                        sysroot-arm64)
#   tools/wheel.sh --libs [--opus-cflags F] [--arch aarch64]
#                                        only the static libraries; prints the
#                                        prefix. F: extra compiler flags for
#                                        libopus, such as -march=x86-64-v3, in
#                                        a prefix of their own (for the
#                                        benchmark; the wheel never uses them)
#
# Sources: libopus from Debian 13's opus package, libogg, opusfile, libopusenc,
# libsoxr, libebur128, curl and nghttp2 from Debian 12's, fetched by tools/debian_source.sh at pinned versions whose
# .dsc and .orig checksums are checked here (dpkg-source checks the rest
# against the .dsc); OpenSSL's static archives from the build machine's
# libssl-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
jobs=$CMAKE_BUILD_PARALLEL_LEVEL

source tools/lib.sh

libs_only=0 extra= pythons=() matrix=0 arch=
while [ $# -gt 0 ]; do
    case $1 in
        --libs) libs_only=1 ;;
        --opus-cflags) extra=$2; shift ;;
        --python) pythons+=("$2"); shift ;;
        --matrix) matrix=1 ;;
        --arch) arch=$2; shift ;;
        *) echo "usage: $0 [--python PYTHON]... [--matrix] [--arch aarch64] | --libs [--opus-cflags FLAGS]" >&2
           exit 2 ;;
    esac
    shift
done
if [ "$matrix" = 1 ]; then
    tavro_find_interpreters "${tavro_wheel_matrix[@]}" || { echo "wheel: interpreters missing" >&2; exit 1; }
    pythons+=("${tavro_interpreters[@]}")
fi

# The tools run from .venv; tools/dev.py setup wheel installs what is missing.
python=$root/.venv/bin/python
export PATH=$root/.venv/bin:$PATH   # auditwheel runs patchelf from PATH
if ! command -v dpkg-source >/dev/null || [ ! -f "/usr/lib/$(gcc -print-multiarch 2>/dev/null)/libssl.a" ] ||
        ! "$python" -m auditwheel --version >/dev/null 2>&1; then
    python3 tools/dev.py setup wheel >&2
fi

out=$root/build/bundled
src=$out/src
variant=$(printf '%s' "$extra" | tr -c 'A-Za-z0-9=.-' '_')

# The cross build: Debian's cross toolchain, and a sysroot of the target's
# static OpenSSL for the bundled libraries, fetched through
# tools/debian_source.sh's apt configuration at the version its index gives
# (apt checks it against the signed index). Each wheel's CPython headers come
# from its interpreter's own sysroot (below).
cross= sysroot= host_multiarch=$(gcc -print-multiarch)
case $arch in
    "" | x86_64) arch= ;;
    aarch64)
        cross=aarch64-linux-gnu
        sysroot=$out/sysroot-arm64
        sysroot_packages=(libssl-dev)
        command -v "$cross-g++" >/dev/null && command -v qemu-aarch64 >/dev/null || python3 tools/dev.py setup cross >&2
        want="${sysroot_packages[*]}"
        if [ "$(cat "$sysroot/.packages" 2>/dev/null)" != "$want" ]; then
            rm -rf "$sysroot"
            bash tools/debian_source.sh --binary arm64 "$sysroot" "${sysroot_packages[@]}" >&2
            echo "$want" >"$sysroot/.packages"
        fi
        ;;
    *) echo "wheel: --arch takes aarch64 (or x86_64, the default)" >&2; exit 2 ;;
esac
prefix=$out/prefix${variant:+-$variant}${arch:+-$arch}

# The pinned sources: tools/lib.sh (tavro_pinned_sources).
sources=("${tavro_pinned_sources[@]}")

cflags="-O2 -fPIC"
# libopus: tools/lib.sh (tavro_opus_options, tavro_opus_cflags).
opus_cflags="$tavro_opus_cflags${extra:+ $extra}"
sslver=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || echo unknown)

build_libs() {
    local line package
    declare -A tree
    for line in "${sources[@]}"; do
        package=${line%% *}
        tree[$package]=$src/$package
    done
    tavro_fetch_pinned "$src" "${!tree[@]}"
    local work=$out/work${variant:+-$variant}${arch:+-$arch}
    rm -rf "$prefix" "$work"
    mkdir -p "$prefix/lib/pkgconfig" "$work"
    # Only the prefix: configure must not find the system's copies.
    export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
    local common=(--prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static --with-pic
        --disable-dependency-tracking)
    local cmake_cross=()
    if [ -n "$cross" ]; then
        common+=(--host="$cross")
        cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
        export CC=$cross-gcc CXX=$cross-g++ AR=$cross-ar RANLIB=$cross-ranlib STRIP=$cross-strip
    fi

    # OpenSSL: the build machine's static archives (the sysroot's for a cross
    # build), with a .pc of their own.
    local multiarch=$host_multiarch ssl_root= ssl_cflags="-I/usr/include"
    if [ -n "$cross" ]; then
        multiarch=$cross ssl_root=$sysroot
        ssl_cflags="-I$sysroot/usr/include -I$sysroot/usr/include/$cross"
    fi
    cp "$ssl_root/usr/lib/$multiarch/libssl.a" "$ssl_root/usr/lib/$multiarch/libcrypto.a" "$prefix/lib/"
    mkdir -p "$prefix/include"
    local sslv
    sslv=$(PKG_CONFIG_LIBDIR="$ssl_root/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig" \
        pkg-config --modversion openssl)
    cat >"$prefix/lib/pkgconfig/openssl.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
Name: OpenSSL
Description: OpenSSL from the build machine, static
Version: $sslv
Libs: -L\${libdir} -lssl -lcrypto
Libs.private: -ldl -pthread
Cflags: $ssl_cflags
EOF

    (cd "$work" && rm -rf ogg && mkdir ogg && cd ogg &&
        CFLAGS="$cflags" "${tree[libogg]}/configure" "${common[@]}" >/dev/null && make -s -j"$jobs" install >/dev/null)
    echo "wheel: libogg built" >&2
    tavro_build_opus "${tree[opus]}" "$work/opus" "$prefix" "$opus_cflags" "$jobs" ${cross:+--host="$cross"}
    echo "wheel: libopus built" >&2
    (cd "$work" && rm -rf opusfile && mkdir opusfile && cd opusfile &&
        CFLAGS="$cflags" "${tree[opusfile]}/configure" "${common[@]}" --disable-examples --disable-doc >/dev/null &&
        make -s -j"$jobs" install >/dev/null)
    echo "wheel: opusfile and opusurl built" >&2
    (cd "$work" && rm -rf opusenc && mkdir opusenc && cd opusenc &&
        CFLAGS="$cflags" "${tree[libopusenc]}/configure" "${common[@]}" --disable-examples --disable-doc >/dev/null &&
        make -s -j"$jobs" install >/dev/null)
    echo "wheel: libopusenc built" >&2
    # OpenMP would bring libgomp along; tavro runs one resampler per call.
    cmake -S "${tree[libsoxr]}" -B "$work/soxr" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
        -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_C_FLAGS="-fPIC" -Wno-dev >"$work/soxr.log" 2>&1 ||
        { cat "$work/soxr.log" >&2; exit 1; }
    cmake --build "$work/soxr" -j"$jobs" >/dev/null
    cmake --install "$work/soxr" >/dev/null
    # soxr.pc names no dependency of the archive; a static link needs libm.
    echo "Libs.private: -lm" >>"$prefix/lib/pkgconfig/soxr.pc"
    echo "wheel: libsoxr built" >&2
    # libebur128: the static library alone (its .pc names libm).
    cmake -S "${tree[libebur128]}" -B "$work/ebur128" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DWITH_STATIC_PIC=ON \
        -DENABLE_TESTS=OFF -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-dev >"$work/ebur128.log" 2>&1 ||
        { cat "$work/ebur128.log" >&2; exit 1; }
    cmake --build "$work/ebur128" -j"$jobs" >/dev/null
    cmake --install "$work/ebur128" >/dev/null
    echo "wheel: libebur128 built" >&2

    # nghttp2: the library alone (no tools, no Python, no docs).
    cmake -S "${tree[nghttp2]}" -B "$work/nghttp2" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
        -DENABLE_DOC=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-dev \
        >"$work/nghttp2.log" 2>&1 || { cat "$work/nghttp2.log" >&2; exit 1; }
    cmake --build "$work/nghttp2" -j"$jobs" >/dev/null
    cmake --install "$work/nghttp2" >/dev/null
    echo "wheel: nghttp2 built" >&2
    # libcurl: HTTP and HTTPS only, over the OpenSSL and nghttp2 above, with
    # the threaded resolver; no certificate bundle of its own (tavro gives
    # OpenSSL's default paths), no compression, IDN, PSL, cookies or other
    # protocols.
    (cd "$work" && rm -rf curl && mkdir curl && cd curl &&
        CFLAGS="$cflags" "${tree[curl]}/configure" "${common[@]}" --with-openssl --with-nghttp2 \
            --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp \
            --without-libssh2 --without-libssh --without-wolfssh --without-libgsasl --without-ngtcp2 \
            --without-nghttp3 --without-quiche --without-msh3 --without-hyper \
            --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
            --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
            --disable-gopher --disable-mqtt --disable-websockets --disable-manual --disable-docs \
            --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth --disable-aws \
            --disable-netrc --disable-cookies --disable-alt-svc --disable-hsts --disable-doh \
            --disable-unix-sockets --disable-mime --without-ca-bundle --without-ca-path --without-ca-fallback \
            --enable-threaded-resolver >"$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; exit 1; }
        make -s -j"$jobs" -C lib install >/dev/null && make -s -C include install >/dev/null &&
        make -s install-pkgconfigDATA >/dev/null)
    echo "wheel: libcurl built" >&2

    rm -f "$prefix"/lib/*.la
    rm -rf "$work"
    echo "$stamp" >"$prefix/.stamp"
}

toolchain=
if [ -n "$cross" ]; then
    # For the libraries' CMake builds and the wheel's: the cross compilers,
    # the sysroot's headers and libraries, the build machine's programs.
    toolchain=$out/toolchain-$arch.cmake
    cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $cross-gcc)
set(CMAKE_CXX_COMPILER $cross-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot /usr/$cross)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# BOTH: pkg-config names the bundled prefix's archives by their own paths.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
EOF
fi
# The libraries are rebuilt when what builds them changes (the sources, the
# options, the build steps, the toolchain, the sysroot) or the machine's
# OpenSSL does, and kept under ~/.cache/tavro/bundled keyed by all of that,
# so that a fresh clone (CI's) takes them from there.
stamp=$({
    printf '%s\n' "${sources[@]}" "$cflags" "$opus_cflags" "${tavro_opus_options[@]}" "ssl=$sslver" "${arch:-x86_64}"
    declare -f build_libs tavro_fetch_pinned tavro_build_opus tavro_opus_layout
    cat tools/opus_layout_probe.c
    # The toolchain file names the build folder, which is not part of what
    # the libraries are.
    [ -z "$toolchain" ] || sed "s|$out|@OUT@|g" "$toolchain"
    [ -z "$sysroot" ] || cat "$sysroot/.packages"
} | sha256sum | cut -d' ' -f1)
cached=${TAVRO_BUNDLED_CACHE:-$HOME/.cache/tavro/bundled}/${arch:-x86_64}${variant:+-$variant}-$stamp
if [ ! -f "$prefix/.stamp" ] || [ "$(cat "$prefix/.stamp")" != "$stamp" ]; then
    if [ -f "$cached/.stamp" ]; then
        rm -rf "$prefix"
        mkdir -p "$out"  # a fresh clone has no build folder yet
        cp -a "$cached" "$prefix"
        # The .pc files name the folder they were built in.
        built_in=$(cat "$cached/.built-in")
        if [ "$built_in" != "$out" ]; then
            grep -rlI -F "$built_in" "$prefix" | xargs -r sed -i "s|$built_in|$out|g"
        fi
        echo "wheel: the static libraries from $cached" >&2
    else
        (build_libs)
        echo "$out" >"$prefix/.built-in"
        rm -rf "$cached.tmp"
        mkdir -p "$(dirname "$cached")"
        cp -a "$prefix" "$cached.tmp" && mv "$cached.tmp" "$cached"
        # Only the newest build of each kind is kept.
        for old in "${cached%-*}"-*; do
            [ "$old" = "$cached" ] || rm -rf "$old"
        done
    fi
fi
if [ "$libs_only" = 1 ]; then
    echo "$prefix"
    exit 0
fi


dist=$root/dist
machine=${arch:-x86_64}
raw_dist=$out/dist-$machine
rm -rf "$raw_dist"
mkdir -p "$raw_dist" "$dist"
settings=(-C cmake.define.TAVRO_BUNDLED_PREFIX="$prefix")
cross_env=()
if [ -n "$cross" ]; then
    # A build machine's interpreter of each target's version runs its build
    # (tools/interpreters.sh: pyenv's, or unstable's amd64 3.14); the
    # extensions' suffix, the headers and the wheel's platform are the
    # target's, from the arm64 interpreter's sysroot.
    tavro_find_interpreters --arch "$arch" "${tavro_wheel_matrix_aarch64[@]}" ||
        { echo "wheel: arm64 interpreters missing" >&2; exit 1; }
    targets=("${tavro_interpreters[@]}")
    [ "${#targets[@]}" -gt 0 ] || { echo "wheel: no arm64 interpreter to build for" >&2; exit 1; }
    versions=()
    for target in "${targets[@]}"; do versions+=("${target##*/python}"); done
    tavro_find_interpreters "${versions[@]}" || { echo "wheel: build interpreters missing" >&2; exit 1; }
    [ "${#tavro_interpreters[@]}" -eq "${#versions[@]}" ] ||
        { echo "wheel: a build interpreter of ${versions[*]} cannot be had" >&2; exit 1; }
    pythons=("${tavro_interpreters[@]}")
    echo "wheel: aarch64 for CPython ${versions[*]}; not for $tavro_wheel_missing_aarch64" >&2
    settings+=(-C cmake.define.CMAKE_TOOLCHAIN_FILE="$toolchain")
    declare -A target_of=()
    for i in "${!versions[@]}"; do target_of[${versions[$i]}]=${targets[$i]}; done
fi
# The sdist first and every wheel from it, which shows that it is complete.
"$python" -m build --sdist --outdir "$raw_dist" >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; exit 1; }
sdist=$(ls "$raw_dist"/*.tar.gz)
# One build per interpreter, all at once with the jobs shared out: most of a
# build is one compiler process on the nanobind module, so side by side they
# take about the time of one.
declare -A built=()
tags=() pids=()
hosts=("${pythons[@]}")
[ -n "$cross" ] || hosts=("$python" "${pythons[@]}")
for py in "${hosts[@]}"; do
    tag=$(tavro_wheel_tag "$py")
    # .venv's interpreter is usually in the matrix as well: one wheel a tag.
    [ -z "${built[$tag]+x}" ] || continue
    built[$tag]=$py
    tags+=("$tag")
done
share=$(( jobs / ${#tags[@]} ))
[ "$share" -ge 1 ] || share=1
for tag in "${tags[@]}"; do
    py=${built[$tag]}
    if [ "$py" != "$python" ]; then
        # A pip recent enough for -C, without touching that interpreter's own.
        [ -x "$out/venv-$tag/bin/python" ] || "$py" -m venv "$out/venv-$tag"
        py=$out/venv-$tag/bin/python
        "$py" -m pip install -q --upgrade pip
    fi
    row_settings=()
    if [ -n "$cross" ]; then
        version=$("$py" -c 'import sys; print("%d.%d%s" % (*sys.version_info[:2], sys.abiflags))')
        target_root=${target_of[$version]%/usr/bin/*}
        cross_env=(SETUPTOOLS_EXT_SUFFIX=".cpython-${tag#cp}-$cross.so" _PYTHON_HOST_PLATFORM="linux-$arch")
        row_settings=(-C cmake.define.Python_INCLUDE_DIR="$target_root/usr/include/python$version"
            -C cmake.define.CMAKE_CXX_FLAGS="-I$target_root/usr/include")
        # Cross-compiling, CMake's FindPython asks no interpreter its ABI
        # and takes it for the one with the lock, so it refuses the headers
        # of a free-threaded target: for that row it asks the target's own
        # interpreter, run under qemu-user (its cross-compiling emulator).
        [[ $tag != *t ]] || row_settings+=(-C cmake.define.Python_EXECUTABLE="${target_of[$version]}"
            -C cmake.define.CMAKE_POLICY_DEFAULT_CMP0190=NEW
            -C "cmake.define.Python_CROSSCOMPILING_EMULATOR=$(printf '%s;' "${tavro_qemu_aarch64[@]}")-L;$target_root")
    fi
    env CMAKE_BUILD_PARALLEL_LEVEL=$share "${cross_env[@]}" "$py" -m pip wheel -q --no-deps -w "$raw_dist" \
        "${settings[@]}" "${row_settings[@]}" -C build-dir="$out/cmake-$tag${arch:+-$arch}" "$sdist" >"$out/build-$tag-$machine.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!tags[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "wheel: the ${tags[$i]} wheel failed to build:" >&2
        tail -n 40 "$out/build-${tags[$i]}-$machine.log" >&2
        failed=1
    fi
done
[ "$failed" = 0 ] || exit 1
rm -f "$dist"/tavro-*_"$machine".whl "$dist"/tavro-*.tar.gz
if [ -n "$cross" ]; then
    # auditwheel strips with the strip on PATH: the target's.
    mkdir -p "$out/bin-$arch"
    ln -sf "$(command -v "$cross-strip")" "$out/bin-$arch/strip"
    export PATH=$out/bin-$arch:$PATH
fi
for raw in "$raw_dist"/*.whl; do
    "$python" -m auditwheel show "$raw" 2>/dev/null | tee "$out/auditwheel-show-$(basename "$raw" .whl).txt"
    # --plat auto: the lowest manylinux policy whose symbol versions the wheel
    # meets.
    "$python" -m auditwheel repair --plat auto --strip -w "$dist" "$raw" >"$out/repair.log" 2>&1 ||
        { cat "$out/repair.log"; exit 1; }
done
own=$(tavro_wheel_tag "$python")
[ -n "$arch" ] || cp "$out"/auditwheel-show-tavro-*-"$own"-"$own"-linux_x86_64.txt "$out/auditwheel-show.txt"
# Everything is meant to be inside the extension already: a library that
# auditwheel had to graft is one that the build linked from the system.
for whl in "$dist"/tavro-*_"$machine".whl; do
    grafted=$("$python" -m zipfile -l "$whl" | awk '$1 ~ /^tavro\.libs\// {print $1}')
    if [ -n "$grafted" ]; then
        echo "wheel: $(basename "$whl") links system libraries, grafted by auditwheel: $grafted" >&2
        exit 1
    fi
done
cp "$sdist" "$dist/"
ls "$dist"/tavro-*
