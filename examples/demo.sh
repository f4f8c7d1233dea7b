#!/bin/sh
# Packs the example application in examples/hello into a single-file bundle and
# shows the three things a user does with one: run it, print its metadata, and
# extract its image. Usage: examples/demo.sh [BUILD_DIR]   (default: build)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
pack="$build/ryx-pack"
[ -x "$pack" ] || { echo "demo: $pack is missing; build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ryx-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

step() { printf '\n== %s\n' "$*"; }
# Echoes a command, quoting words that hold blanks, then runs it.
show() {
    printf '$'
    for word in "$@"; do
        case $word in
            *[[:space:]]*) printf " '%s'" "$word" ;;
            *) printf ' %s' "$word" ;;
        esac
    done
    printf '\n'
    "$@"
}

step "1. Pack examples/hello (image directory + metadata) into one executable file"
show "$pack" --meta="$here/hello/meta.json" --dir="$here/hello/image" -o "$work/hello.ryx"
ls -l "$work/hello.ryx" | awk '{ print "   " $1, $5, "bytes" }'

step "2. Run it: words after \"--\" go to the application unchanged"
cd "$work"
show ./hello.ryx -- "first word" second

step "3. Print the metadata it carries (\"verity\": the Merkle tree that every block read is checked against)"
show ./hello.ryx --print-meta

step "4. Extract its image into a directory"
show ./hello.ryx --extract="$work/extracted"
(cd "$work/extracted" && find . -mindepth 1 | sort | sed 's/^/   /')

printf '\ndemo finished: the bundle ran, printed its metadata and extracted its image\n'
