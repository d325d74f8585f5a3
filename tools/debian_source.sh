#!/bin/sh
# Fetches and unpacks Debian source packages (or, with --binary ARCH, binary
# ones) from the machine's archives with an apt configuration of its own:
#   tools/debian_source.sh [--suite SUITE] [--keep DIR] [--binary ARCH] DEST PACKAGE[=VERSION]...
# The work is tools/dev.py debian-source's (tools/devtool/debian.py).
exec python3 "$(dirname "$0")/dev.py" debian-source "$@"
