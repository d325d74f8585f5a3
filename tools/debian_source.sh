#!/usr/bin/env bash
# Fetches and unpacks Debian source packages from the archives the machine
# already uses, with an apt configuration of its own: the machine's apt
# sources, lists and settings are left as they are.
#
#   tools/debian_source.sh [--suite SUITE] [--keep DIR] DEST PACKAGE[=VERSION]...
#
# Each PACKAGE ends up unpacked (patches applied) in DEST/PACKAGE, replacing
# what was there. --suite takes the sources from another release of the same
# archives (e.g. trixie on a bookworm machine: bookworm-updates becomes
# trixie-updates and so on; for sid, unstable or experimental, which have no
# such suites, only the release's own is kept); its keys must be in the
# machine's keyrings.
# --keep copies the downloaded files (.dsc, tarballs) into DIR, for a caller
# that checks their checksums.
# --binary ARCH fetches the binary packages of ARCH (say arm64) instead, as
# apt checks them against the signed index, and unpacks each into DEST itself
# (a sysroot for a cross build or an emulator); no dependency is followed,
# the caller names every package.
# Needs apt-get and dpkg-source (dpkg-dev). Exits non-zero, saying why, when a
# package cannot be had.
set -euo pipefail

usage() {
    echo "usage: tools/debian_source.sh [--suite SUITE] [--keep DIR] [--binary ARCH] DEST PACKAGE[=VERSION]..." >&2
    exit 2
}
suite="" keep="" binary=""
while [ "${1:-}" = --suite ] || [ "${1:-}" = --keep ] || [ "${1:-}" = --binary ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --suite) suite=$2 ;;
        --keep) keep=$2 ;;
        --binary) binary=$2 ;;
    esac
    shift 2
done
[ $# -ge 2 ] || usage
dest=$1
shift
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

for tool in apt-get dpkg-source; do
    command -v "$tool" >/dev/null || { echo "debian_source: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "$dest/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/parts" "$work/src"

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -n "$suite" ] && [ -z "$codename" ]; then
    echo "debian_source: --suite needs VERSION_CODENAME in /etc/os-release" >&2
    exit 1
fi
# The machine's suites (bookworm, bookworm-updates, ...) renamed to the
# asked-for release's, in both the one-line and the deb822 formats. The
# rolling releases have no -updates, -security or -backports suites (asking
# for one fails: it has no Release file), so for those only the release's own
# suite is kept; a deb822 stanza left with no suite is dropped.
rolling=0
case $suite in
    sid | unstable | experimental | rc-buggy) rolling=1 ;;
esac
rename_suites() {
    if [ -z "$suite" ]; then
        cat
    elif [ "$rolling" = 1 ]; then
        sed -E -e "/^$kind /{/ $codename-[a-z-]+( |\$)/d; s/ $codename( |\$)/ $suite\1/}"
    else
        sed -E -e "/^$kind /s/ $codename([- ]|\$)/ $suite\1/" \
               -e "/^Suites:/{s/ $codename\b/ $suite/g}"
    fi
}
# deb822: one stanza a paragraph.
rename_stanzas() {
    if [ "$rolling" = 1 ]; then
        awk -v RS= -v ORS='\n\n' -v from="$codename" -v to="$suite" '
            {
                n = split($0, lines, "\n"); out = ""; keep = 1
                for (i = 1; i <= n; i++) {
                    line = lines[i]
                    if (line ~ /^Suites:/) {
                        m = split(substr(line, 8), words, /[ \t]+/); suites = ""
                        for (j = 1; j <= m; j++)
                            if (words[j] == from) suites = suites " " to
                        if (suites == "") keep = 0
                        line = "Suites:" suites
                    }
                    out = out line "\n"
                }
                if (keep) printf "%s", out
            }'
    else
        rename_suites
    fi
}
kind=deb-src
[ -z "$binary" ] || kind=deb
grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed "s/^deb /$kind /" | rename_suites >"$apt/sources.list" || true
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed "s/^Types:.*\$/Types: $kind/" "$f" | rename_stanzas >"$apt/parts/$(basename "$f")"
done
if [ ! -s "$apt/sources.list" ] && [ -z "$(ls "$apt/parts")" ]; then
    echo "debian_source: the machine has no apt sources to take deb-src lines from" >&2
    exit 1
fi

# NoDropPrivs: as root apt would download as the _apt user, which may not
# write to DEST.
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoDropPrivs=true)
if [ -n "$binary" ]; then
    # Another architecture's index alone, and none of the machine's installed
    # packages in the way.
    : >"$apt/status"
    opts+=(-o "APT::Architecture=$binary" -o "APT::Architectures::=$binary" -o "Dir::State::status=$apt/status")
fi
if ! apt-get "${opts[@]}" -qq update >"$work/update.log" 2>&1; then
    echo "debian_source: apt-get update failed:" >&2
    tail -n 20 "$work/update.log" >&2
    exit 1
fi

if [ -n "$binary" ]; then
    (cd "$work/src" && apt-get "${opts[@]}" -qq download "$@") >"$work/download.log" 2>&1 || {
        echo "debian_source: cannot download $*:" >&2
        tail -n 20 "$work/download.log" >&2
        exit 1
    }
    for deb in "$work"/src/*.deb; do
        dpkg-deb -x "$deb" "$dest"
    done
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        cp "$work"/src/*.deb "$keep/"
    fi
    echo "debian_source: $# $binary packages in $dest"
    exit 0
fi

for spec in "$@"; do
    package=${spec%%=*}
    (cd "$work/src" && apt-get "${opts[@]}" -qq source --download-only "$spec") >"$work/source.log" 2>&1 || {
        echo "debian_source: cannot fetch the source of $spec:" >&2
        tail -n 20 "$work/source.log" >&2
        exit 1
    }
    dsc=$(ls "$work/src/${package}"_*.dsc | head -n 1)
    # --no-check: apt has checked the files against the signed index already.
    (cd "$work/src" && dpkg-source --no-check -x "$dsc" "$work/src/$package.tree") >"$work/unpack.log" 2>&1 || {
        echo "debian_source: cannot unpack $dsc:" >&2
        tail -n 20 "$work/unpack.log" >&2
        exit 1
    }
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        find "$work/src" -maxdepth 1 -type f -name "${package}_*" -exec cp {} "$keep/" \;
    fi
    rm -rf "${dest:?}/$package"
    mv "$work/src/$package.tree" "$dest/$package"
    echo "debian_source: $(basename "$dsc" .dsc) in $dest/$package"
done
