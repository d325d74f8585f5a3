#!/usr/bin/env bash
# Proves the wheel stands alone: builds it (tools/wheel.sh), installs it into
# a fresh virtual environment and runs tests/wheel in a private mount
# namespace where the system's libopus, libogg, opusfile, opusurl, libopusenc,
# libsoxr, libcurl, nghttp2 and OpenSSL files are covered by /dev/null. The samples it must return come from
# the source build in .venv (tools/test.sh installs the tree there first; by
# hand, `bash tools/setup.sh test wheel` after a change). Before that, outside
# the mask, the module's own pytest suite runs against the wheel (opusdec's
# bit-exact check, the URL tests through the bundled OpenSSL, ...), and so do
# the package's URL suites (the bundled libcurl: certificates, HTTP/2,
# proxies, faults).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

bash tools/wheel.sh >/dev/null
tag=$(python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(ls "$root"/dist/tavro-*-"$tag"-*manylinux*.whl)
echo "wheel_check: $(basename "$wheel")"
sed -n '/consistent with/,/tag:/p' build/bundled/auditwheel-show.txt | tr -s ' \n' ' '; echo

out=$root/build/wheel_check
rm -rf "$out"
mkdir -p "$out"
python3 -m venv "$out/venv"
"$out/venv/bin/python" -m pip install -q --only-binary=:all: "$wheel[test]" soundfile av

export TAVRO_FIXTURES=${TAVRO_FIXTURES:-$root/build/fixtures}
.venv/bin/python tests/fixtures/make_fixtures.py "$TAVRO_FIXTURES" >/dev/null
.venv/bin/python tests/wheel/make_reference.py "$out/reference" "$TAVRO_FIXTURES" examples/demo.opus 2>/dev/null
export TAVRO_WHEEL_REFERENCE=$out/reference

# The module's own suite against the wheel, where the system's libraries are
# still in reach for the tools the tests run (opusdec, nginx, sox). Not
# test_translate.py: it tests the test-only extension, built from source.
(cd "$out" && "$out/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" \
    "$root/tests/native_module" --ignore="$root/tests/native_module/test_translate.py")
(cd "$out" && "$out/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" \
    "$root/tests/package/test_urls.py" "$root/tests/package/test_http.py")

# Every file of those libraries the loader could find, symlinks resolved.
sonames=(libopus.so.0 libogg.so.0 libopusfile.so.0 libopusurl.so.0 libopusenc.so.0 libsoxr.so.0 libssl.so.3
    libcrypto.so.3 libcurl.so.4 libnghttp2.so.14)
masked=()
for dir in /lib /lib64 /usr/lib /usr/lib64 /usr/local/lib $(ldconfig -p | awk -F'=> ' '/=>/ {print $2}' |
        xargs -r -n1 dirname | sort -u); do
    for name in libopus libogg libopusfile libopusurl libopusenc libsoxr libssl libcrypto libcurl libnghttp2; do
        for f in "$dir"/"$name".so*; do
            [ -e "$f" ] && masked+=("$(readlink -f "$f")")
        done
    done
done
mapfile -t masked < <(printf '%s\n' "${masked[@]}" | sort -u)
export TAVRO_WHEEL_MASKED="${sonames[*]}"
echo "wheel_check: hiding ${#masked[@]} files: ${masked[*]}"

# The venv's own interpreter and the wheel live outside the masked files; the
# mounts vanish with the namespace.
# Without root, a user namespace grants the mounts.
userns=()
[ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
unshare "${userns[@]}" --mount --propagation private bash -c '
    set -e
    for f in "$@"; do mount --bind /dev/null "$f"; done
    cd "'"$out"'"
    exec "'"$out"'/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="'"$root"'" "'"$root"'/tests/wheel"
' mask "${masked[@]}"
echo "wheel_check: passed in $((SECONDS - start)) s"
