#!/usr/bin/env bash
# Sets up a machine for tavro: the Debian/Ubuntu packages a group of jobs
# needs (through apt, only those missing), a virtual environment in .venv and
# the package itself. Safe to run again.
#
#   tools/setup.sh [GROUP...]      (default: run test sanitize)
#
#   run       build and use the package (tools/demo.sh); dpkg-dev for the
#             pinned libopus the build fetches (tools/dev.py opus)
#   test      the GoogleTest and pytest suites: the test streams, the servers
#             of the URL tests, the tools and the browser (chromium) that read
#             what the writer writes, the package's test extras, espeak-ng for
#             the ML stage's voice note (its Python packages: tools/ml_env.sh)
#   sanitize  tools/sanitize.sh and tools/fuzz.sh: clang, its sanitizer
#             runtimes, valgrind
#   bench     tools/bench.sh: the peers it races and what it measures with
#   wheel     tools/dev.py wheels and tools/dev.py check-wheels: the static OpenSSL,
#             Debian's source tools, build, auditwheel and patchelf, and what
#             tools/dev.py interpreters builds CPython with (Debian's patchelf
#             points unstable's 3.14 at its sysroot)
#   cross     tools/dev.py wheels --arch aarch64: Debian's cross toolchain, and
#             qemu-user for tools/dev.py check-wheels --arch aarch64
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A group_packages=(
  [run]="build-essential cmake ninja-build pkg-config dpkg-dev python3-dev python3-venv libopusfile-dev libogg-dev libopus-dev libopusenc-dev libsoxr-dev libssl-dev libcurl4-openssl-dev libebur128-dev"
  [test]="libgtest-dev sox opus-tools nginx-light tinyproxy openssl ffmpeg mkvtoolnix gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad espeak-ng chromium"
  [sanitize]="clang libclang-rt-14-dev valgrind"
  [bench]="sox opus-tools nginx-light ffmpeg time"
  [wheel]="libssl-dev dpkg-dev patchelf zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev"
  [cross]="crossbuild-essential-arm64 qemu-user"
)

groups=("$@")
[ "${#groups[@]}" -gt 0 ] || groups=(run test sanitize)
# Everything builds the package: run comes with every group.
packages=(${group_packages[run]})
extras=""
for g in "${groups[@]}"; do
  [ -n "${group_packages[$g]+x}" ] || { echo "setup: unknown group '$g' (run, test, sanitize, bench, wheel, cross)" >&2; exit 2; }
  packages+=(${group_packages[$g]})
  [ "$g" = test ] && extras="[test]"
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ".$extras"
for g in "${groups[@]}"; do
  [ "$g" = bench ] && .venv/bin/python -m pip install -q -r bench/requirements.txt
  [ "$g" = wheel ] && .venv/bin/python -m pip install -q -r tools/wheel_requirements.txt
done
exit 0
