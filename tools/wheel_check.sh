#!/usr/bin/env bash
# Proves each wheel stands alone: builds the matrix (tools/wheel.sh --matrix,
# the interpreters of tools/lib.sh's tavro_wheel_matrix), installs each wheel
# into a fresh virtual environment of its interpreter and runs tests/wheel in a
# private mount namespace where the system's libopus, libogg, opusfile,
# opusurl, libopusenc, libsoxr, libcurl, nghttp2 and OpenSSL files are covered
# by /dev/null. The samples it must return come from the source build in .venv
# (tools/dev.py test installs the tree there first; by hand, `python3 tools/dev.py setup
# test wheel` after a change). Outside the mask, and before it:
#   - .venv's interpreter: the module's own pytest suite against the wheel
#     (opusdec's bit-exact check, the URL tests through the bundled OpenSSL,
#     ...) and the package's URL suites (the bundled libcurl: certificates,
#     HTTP/2, proxies, faults);
#   - the oldest and the newest interpreter with the lock: the package suite;
#   - each free-threaded interpreter: the package's thread, batch and split
#     suites (tests/wheel adds the lock's own checks there).
#
#   tools/wheel_check.sh [VERSION...]     default: the whole matrix
#   tools/wheel_check.sh --arch aarch64   the aarch64 wheels (tools/wheel.sh
#                                         --arch aarch64) under qemu-user,
#                                         side by side, each on the arm64
#                                         CPython of its sysroot: tests/wheel,
#                                         masked as above, with the samples
#                                         of the first row's wheel as the
#                                         reference (below)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

source tools/lib.sh
arch=
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
versions=("$@")
# The release builds (cibuildwheel) are the rows checked here.
if [ "$arch" = aarch64 ]; then
    tavro_check_cibuildwheel aarch64 "${tavro_wheel_matrix_aarch64[@]}"
else
    tavro_check_cibuildwheel x86_64 "${tavro_wheel_matrix[@]}"
fi
if [ -n "$arch" ]; then
    [ "$arch" = aarch64 ] && [ $# -eq 0 ] || { echo "usage: $0 [VERSION...] | --arch aarch64" >&2; exit 2; }
    tavro_find_interpreters --arch aarch64 "${tavro_wheel_matrix_aarch64[@]}" ||
        { echo "wheel_check: arm64 interpreters missing" >&2; exit 1; }
    targets=("${tavro_interpreters[@]}")
    [ "${#targets[@]}" -gt 0 ] || { echo "wheel_check: no arm64 interpreter to check" >&2; exit 1; }
    interpreters=()
    bash tools/wheel.sh --arch aarch64 >/dev/null
else
    [ "${#versions[@]}" -gt 0 ] || versions=("${tavro_wheel_matrix[@]}")
    tavro_find_interpreters "${versions[@]}" || { echo "wheel_check: interpreters missing" >&2; exit 1; }
    interpreters=("${tavro_interpreters[@]}")
    [ "${#interpreters[@]}" -gt 0 ] || { echo "wheel_check: no interpreter to check" >&2; exit 1; }
    python_args=()
    for py in "${interpreters[@]}"; do python_args+=(--python "$py"); done
    bash tools/wheel.sh "${python_args[@]}" >/dev/null
fi
echo "wheel_check: wheels built in $((SECONDS - start)) s"
own=$(tavro_wheel_tag .venv/bin/python)

out=$root/build/wheel_check${arch:+-$arch}
rm -rf "$out"
mkdir -p "$out"

export TAVRO_FIXTURES=${TAVRO_FIXTURES:-$root/build/fixtures}
.venv/bin/python tests/fixtures/make_fixtures.py "$TAVRO_FIXTURES" >/dev/null
if [ -z "$arch" ]; then
    .venv/bin/python tests/wheel/make_reference.py "$out/reference" "$TAVRO_FIXTURES" examples/demo.opus 2>/dev/null
    export TAVRO_WHEEL_REFERENCE=$out/reference
fi


# Every file of those libraries the loader could find, symlinks resolved:
# the system's, those in the folders an interpreter's own RPATH or RUNPATH
# names (the sysroot of unstable's 3.14 has its own OpenSSL), and those of
# the arm64 sysroots (their OpenSSL), where qemu-user's loader looks first.
sonames=(libopus.so.0 libogg.so.0 libopusfile.so.0 libopusurl.so.0 libopusenc.so.0 libsoxr.so.0 libebur128.so.1 libssl.so.3
    libcrypto.so.3 libcurl.so.4 libnghttp2.so.14)
interpreter_dirs=()
for py in "${interpreters[@]}"; do
    exe=$(readlink -f "$py")
    for dir in $(readelf -d "$exe" | sed -n -E 's/.*\((RPATH|RUNPATH)\).*\[(.*)\]/\2/p' | tr : ' '); do
        interpreter_dirs+=("${dir//\$ORIGIN/$(dirname "$exe")}")
    done
done
arm64_dirs=()
for target in "${targets[@]}"; do
    arm64_dirs+=("${target%/usr/bin/*}/usr/lib/aarch64-linux-gnu")
done
masked=()
for dir in /lib /lib64 /usr/lib /usr/lib64 /usr/local/lib $(ldconfig -p | awk -F'=> ' '/=>/ {print $2}' |
        xargs -r -n1 dirname | sort -u) "${interpreter_dirs[@]}" "${arm64_dirs[@]}"; do
    for name in libopus libogg libopusfile libopusurl libopusenc libsoxr libebur128 libssl libcrypto libcurl libnghttp2; do
        for f in "$dir"/"$name".so*; do
            [ -e "$f" ] && masked+=("$(readlink -f "$f")")
        done
    done
done
mapfile -t masked < <(printf '%s\n' "${masked[@]}" | sort -u)
export TAVRO_WHEEL_MASKED="${sonames[*]}"
echo "wheel_check: hiding ${#masked[@]} files: ${masked[*]}"

# Without root, a user namespace grants the mounts.
userns=()
[ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)

# tests/wheel with PYTHON (an interpreter, or a command that runs one) in a
# mount namespace where the masked files are /dev/null. The interpreter and
# the wheel live outside the masked files; the mounts vanish with the
# namespace.
masked_suite() {
    local python=$1
    shift
    unshare "${userns[@]}" --mount --propagation private bash -c '
        set -e
        out=$1 root=$2 python=$3 count=$4
        shift 4
        for ((i = 0; i < count; i++)); do mount --bind /dev/null "$1"; shift; done
        cd "$out"
        exec "$python" -m pytest -q -p no:cacheprovider --rootdir="$root" "$root/tests/wheel" "$@"
    ' mask "$out" "$root" "$python" "${#masked[@]}" "${masked[@]}" "$@"
}

if [ "$arch" = aarch64 ]; then
    # One arm64 interpreter: the wheel and what the tests need, arm64 wheels
    # from PyPI for the manylinux tags its sysroot's glibc meets, into a
    # folder on its path, and a script that runs it under qemu-user by a
    # name of its own: its children (the tests start some) go through
    # qemu-user too, since sys.executable is that script.
    emulated() {
        local target=$1 sysroot version tag wheel site glibc platforms=() minor peers=(soundfile av) abis=() peer
        sysroot=${target%/usr/bin/*} version=${target##*/python}
        [ ! -x "$out/python$version-aarch64" ] || return 0
        tag=cp${version/./}
        # The free-threaded wheel's tags are cp313-cp313t; pip picks its
        # dependencies' wheels of that ABI only when told, and the peers
        # may have none (the test skips a missing one).
        wheel=$(ls "$root"/dist/tavro-*-"${tag%t}-$tag"-*_aarch64.whl)
        # The test extras have no free-threaded wheels of some of
        # dask.distributed's dependencies: pytest alone there, as on x86-64.
        local wanted=("$wheel[test]")
        if [[ $tag == *t ]]; then
            abis=(--abi "$tag" --abi none)
            peers=()
            wanted=("$wheel" "pytest>=7" "pytest-timeout>=2")
        fi
        glibc=$(awk '$1 == "libc6" {print $2}' "$sysroot/.packages" | sed -E 's/^[0-9]+\.([0-9]+).*/\1/')
        for ((minor = 17; minor <= glibc; minor++)); do platforms+=(--platform "manylinux_2_${minor}_aarch64"); done
        platforms+=(--platform manylinux2014_aarch64 --python-version "${version%t}" --implementation cp "${abis[@]}")
        site=$out/site-$tag
        .venv/bin/python -m pip install -q --target "$site" "${platforms[@]}" --only-binary=:all: "${wanted[@]}" \
            "${peers[@]}" 2>&1 | grep -v '^WARNING' || true
        [ -d "$site/tavro" ] || { echo "wheel_check: the $tag aarch64 wheel did not install" >&2; return 1; }
        if [[ $tag == *t ]]; then
            for peer in soundfile av; do
                .venv/bin/python -m pip install -q --target "$site" "${platforms[@]}" --only-binary=:all: \
                    "$peer" >/dev/null 2>&1 || echo "wheel_check: no $peer wheel for $tag aarch64"
            done
        fi
        cat >"$out/python$version-aarch64" <<EOF
#!/bin/sh
PYTHONPATH=$site\${PYTHONPATH:+:\$PYTHONPATH} exec ${tavro_qemu_aarch64[*]} -L "$sysroot" -0 "\$0" "$target" "\$@"
EOF
        chmod +x "$out/python$version-aarch64"
        "$out/python$version-aarch64" -c 'import platform; assert platform.machine() == "aarch64", platform.machine()'
        # Bytecode for the folder and the sysroot's stdlib, compiled by the
        # build machine's interpreter of that version where its bytecode is
        # the same (the magic number): compiled under qemu-user at each
        # import instead, with bytecode not written (PYTHONDONTWRITEBYTECODE),
        # NumPy alone takes over a minute to import on 3.13. Some files are
        # meant not to compile (the stdlib's test data): compileall's status
        # is left aside.
        local host magic='import importlib.util; print(importlib.util.MAGIC_NUMBER.hex())'
        host=$(bash tools/interpreters.sh "$version")
        if [ "$("$host" -c "$magic")" = "$("$out/python$version-aarch64" -c "$magic")" ]; then
            "$host" -m compileall -q -j 4 "$site" "$sysroot/usr/lib/python$version" >/dev/null 2>&1 || true
        else
            echo "wheel_check: $host writes other bytecode than the arm64 $version: none compiled beforehand"
        fi
        local made="Debian's $(head -n 1 "$sysroot/.packages" | cut -d' ' -f1,2)"
        [[ $tag != *t ]] || made="CPython $version cross-built on $(awk '$1 == "libc6" {print $1, $2}' "$sysroot/.packages")"
        echo "wheel_check: $(basename "$wheel") on $made"
    }
    # The reference samples are the first row's wheel's, decoded under
    # qemu-user, not the x86-64 source build's: libopus sums in another order
    # on aarch64 (its NEON and C paths against the SSE ones), so those floats
    # differ in their last bits. Every row bundles the same static libraries,
    # built once, so every row, and that one again, must return them bit for
    # bit: nothing that depends on the interpreter, its glibc or the peers
    # loaded beside it (PyAV's and soundfile's own libopus) may show.
    emulated "${targets[0]}" >"$out/install-first.log" 2>&1 || { cat "$out/install-first.log"; exit 1; }
    first=$out/python${targets[0]##*/python}-aarch64
    (cd "$out" && "$first" "$root/tests/wheel/make_reference.py" "$out/reference-aarch64" "$TAVRO_FIXTURES" \
        "$root/examples/demo.opus" 2>/dev/null)
    echo "wheel_check: the aarch64 reference made at $((SECONDS - start)) s"
    export TAVRO_WHEEL_REFERENCE=$out/reference-aarch64
    pids=() tags=()
    for target in "${targets[@]}"; do
        version=${target##*/python}
        tags+=("cp${version/./}")
        (set -e; emulated "$target"; masked_suite "$out/python$version-aarch64") >"$out/check-${tags[-1]}.log" 2>&1 &
        pids+=($!)
    done
    failed=()
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || failed+=("${tags[$i]}")
        grep -v '^WARNING: Location' "$out/check-${tags[$i]}.log" || true
        echo "wheel_check: ${tags[$i]} aarch64 done at $((SECONDS - start)) s"
    done
    if [ "${#failed[@]}" -gt 0 ]; then
        echo "wheel_check: aarch64 failed: ${failed[*]}" >&2
        exit 1
    fi
    skipped=${tavro_skipped[*]:-}
    echo "wheel_check: aarch64 passed in $((SECONDS - start)) s (${tags[*]}; not built: $tavro_wheel_missing_aarch64${skipped:+; SKIPPED, not to be had here now: $skipped})"
    exit 0
fi

# pytest over the given paths in venv, from $out (no rootdir conftest of a
# checkout on sys.path but the tests' own).
suite() {
    local venv=$1
    shift
    (cd "$out" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" "$@")
}

# The oldest and the newest interpreter with the lock.
gil_tags=()
for py in "${interpreters[@]}"; do
    t=$(tavro_wheel_tag "$py")
    [[ $t == *t ]] || gil_tags+=("$t")
done
mapfile -t gil_tags < <(printf '%s\n' "${gil_tags[@]}" | sort -V)
oldest=${gil_tags[0]:-} newest=${gil_tags[-1]:-}

# One interpreter's check, from a fresh environment on; run side by side
# with the others (the servers of the URL tests take free ports, the long
# test streams are made once under a lock), each into a log of its own.
check_one() {
    local py=$1 tag wheel venv
    tag=$(tavro_wheel_tag "$py")
    # The free-threaded wheel's tags are cp313-cp313t.
    wheel=$(ls "$root"/dist/tavro-*-"${tag%t}"-"$tag"-*manylinux*_x86_64.whl)
    echo "wheel_check: $(basename "$wheel")"
    sed -n '/consistent with/,/tag:/p' "$root/build/bundled/auditwheel-show-$(basename "$wheel" | sed -E 's/-manylinux.*//')"-linux_x86_64.txt 2>/dev/null |
        tr -s ' \n' ' '; echo
    venv=$out/venv-$tag
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    # The test extras where the package's suites run; pytest alone for
    # tests/wheel. A free-threaded interpreter has no wheels of some of
    # dask.distributed's dependencies: dask alone there (the distributed
    # tests skip).
    local extras= more=()
    if [ "$tag" = "$own" ] || [ "$tag" = "$oldest" ] || [ "$tag" = "$newest" ]; then
        extras="[test]"
    elif [[ $tag == *t ]]; then
        more=(dask)
    fi
    "$venv/bin/python" -m pip install -q --only-binary=:all: "$wheel$extras" "pytest>=7" "pytest-timeout>=2" "${more[@]}"
    # The peers of test_peer_in_the_same_process. A free-threaded
    # interpreter may lack a wheel of one (the test skips it there).
    if [[ $tag == *t ]]; then
        for peer in soundfile av; do
            "$venv/bin/python" -m pip install -q --only-binary=:all: "$peer" >/dev/null 2>&1 ||
                echo "wheel_check: no $peer wheel for $tag"
        done
    else
        "$venv/bin/python" -m pip install -q --only-binary=:all: soundfile av
    fi

    # Against the wheel, where the system's libraries are still in reach for
    # the tools the tests run (opusdec, nginx, sox).
    if [ "$tag" = "$own" ]; then
        # Not test_translate.py: it tests the test-only extension, built
        # from source.
        suite "$venv" "$root/tests/native_module" --ignore="$root/tests/native_module/test_translate.py"
        suite "$venv" "$root/tests/package/test_urls.py" "$root/tests/package/test_http.py"
    fi
    # Not test_typing.py: it checks the sources' annotations against the
    # NumPy stubs of .venv's suite, and the newest NumPy an old interpreter
    # gets has other stubs.
    if [ "$tag" = "$oldest" ] || [ "$tag" = "$newest" ]; then
        suite "$venv" "$root/tests/package" --ignore="$root/tests/package/test_typing.py"
    fi
    if [[ $tag == *t ]]; then
        suite "$venv" "$root/tests/package/test_parallel.py" "$root/tests/batch"
    fi

    masked_suite "$venv/bin/python"
}

# The interpreters with the lock side by side, then each free-threaded one
# alone: its batch suite measures memory and waits on stalled workers, which
# a machine loaded by four other suites disturbs.
failed=()
run_checks() {
    local pids=() tags=() py tag i
    for py in "$@"; do
        tag=$(tavro_wheel_tag "$py")
        tags+=("$tag")
        (set -e; check_one "$py") >"$out/check-$tag.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || failed+=("${tags[$i]}")
        grep -v '^WARNING: Location' "$out/check-${tags[$i]}.log" || true
        echo "wheel_check: ${tags[$i]} done at $((SECONDS - start)) s"
    done
}
with_lock=() free=()
for py in "${interpreters[@]}"; do
    if [[ $(tavro_wheel_tag "$py") == *t ]]; then free+=("$py"); else with_lock+=("$py"); fi
done
[ "${#with_lock[@]}" -eq 0 ] || run_checks "${with_lock[@]}"
for py in "${free[@]}"; do
    run_checks "$py"
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "wheel_check: failed: ${failed[*]}" >&2
    exit 1
fi
if [ "${#tavro_skipped[@]}" -gt 0 ]; then
    echo "wheel_check: passed in $((SECONDS - start)) s, SKIPPED (not to be had here now): ${tavro_skipped[*]}"
else
    echo "wheel_check: passed in $((SECONDS - start)) s"
fi
