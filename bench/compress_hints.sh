#!/usr/bin/env bash
# shellcheck disable=SC2034  # the apps' arrays are read through namerefs
# Per-file compressors (mkfs.erofs --compress-hints) against whole-tree ones, on
# the app start benchmark's trees: the image size against a zstd squashfs of the
# same tree, and mkfs.erofs' wall time. The files a start needs get lz4hc in
# 64 KiB clusters, everything else a dense compressor in 128 KiB clusters.
#
#   bench/compress_hints.sh [BUILD_DIR]   (default: build-bench; as root, it
#                                          installs the apps with install-bench-packages.sh)
#   APPS=python,pandoc,libreoffice        the apps
#
# The files a start needs, two ways:
#   elf      every ELF file of the tree, and the loader
#   opened   the regular files of the tree that the app's start opens, from
#            `strace -f -e trace=openat,open,execve` of the loader run over a
#            copy of the tree with the app start benchmark's command line
# Hints are matched against the path below the tree root without a leading
# '/', one line `65536 1 ^PATH$` a file (config 1 is lz4hc), the ERE special
# characters escaped. Sizes are the image files alone (no tree section), so
# lz4hc in 64 KiB clusters shows 1.502 where the bundle's figure is 1.514.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start compress_hints build-bench "${1:-}"
IFS=, read -r -a apps <<<"${APPS:-python,pandoc,libreoffice}"
app_bench_start "${apps[@]}"
require_tools /usr/bin/mksquashfs /usr/bin/strace "$prefix/bin/mkfs.erofs"
bench_work_dir
# shellcheck source=app_trees.sh
. "$bench_dir/app_trees.sh"
mkdir -p "$work/libreoffice-out"
printf 'A line of text for LibreOffice to convert.\n' >"$work/libreoffice-in.txt"

whole=(
    'lz4hc 64k|-zlz4hc -C65536'
    'lzma 128k|-zlzma -C131072'
    'lzma 128k, tail packing|-zlzma -C131072 -Eztailpacking'
    'zstd 9 128k|-zzstd,level=9 -C131072'
    'zstd 15 128k, tail packing|-zzstd,level=15 -C131072 -Eztailpacking'
)
dense=(
    'lzma 128k|-zlzma:lz4hc -C131072'
    'lzma 128k, tail packing|-zlzma:lz4hc -C131072 -Eztailpacking'
    'zstd 15 128k, tail packing|-zzstd,level=15:lz4hc -C131072 -Eztailpacking'
)

# The ELF files of TREE and its loader, one path a line.
elf_set() {  # TREE
    (cd "$1" && find . -type f -print0 | while IFS= read -r -d '' file; do
        if [ "$file" = ./loader ] || [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            echo "${file#./}"
        fi
    done) | sort
}

# The regular files of TREE that the app's start opens, one path a line.
opened_set() {  # APP TREE
    local run=$work/run
    rm -rf "$run"
    cp -a "$2" "$run"
    if declare -F "${1}_prepare" >/dev/null; then "${1}_prepare"; fi
    local -n args=${1}_args
    TARNWICK_RYX_APPROOT=$run/layers/bench/main/files TARNWICK_RYX_LOADER_ONLY_APP=true \
        strace -f -qq -e trace=openat,open,execve -o "$work/strace.log" \
        "$run/loader" "${args[@]}" </dev/null >/dev/null 2>&1 || bench_fail "$1: the start under strace failed"
    python3 - "$work/strace.log" "$run" "$2" <<'PY'
import os, re, sys
log, run, tree = sys.argv[1:]
call = re.compile(r'^\d+\s+(?:openat\((?:AT_FDCWD|\d+), |open\(|execve\()"((?:[^"\\]|\\.)*)".*\)\s+=\s+(\d+)')
paths = set()
for line in open(log, errors="replace"):
    m = call.match(line)
    if not m:
        continue
    name = m.group(1).encode().decode("unicode_escape").encode("latin-1").decode("utf-8", "surrogateescape")
    real = os.path.realpath(name)
    if real.startswith(run + "/"):
        rel = real[len(run) + 1:]
        if os.path.isfile(os.path.join(tree, rel)) and not os.path.islink(os.path.join(tree, rel)):
            paths.add(rel)
for path in sorted(paths):
    print(path)
PY
    rm -rf "$run"
}

# A hints file giving each path of LIST config 1 in 64 KiB clusters.
hints_for() {  # LIST HINTS
    python3 - "$1" "$2" <<'PY'
import sys
special = set("\\.[]()*+?{}|^$")
with open(sys.argv[1], errors="surrogateescape") as paths, open(sys.argv[2], "w", errors="surrogateescape") as out:
    for path in paths:
        path = path.rstrip("\n")
        if path:
            out.write("65536 1 ^" + "".join("\\" + c if c in special else c for c in path) + "$\n")
PY
}

# Prints "ratio seconds" of one image of TREE made with WORDS, against SQUASHFS_BYTES.
measure() {  # TREE SQUASHFS_BYTES WORDS...
    local tree=$1 squashfs=$2 start end
    shift 2
    rm -f "$work/image"
    start=$EPOCHREALTIME
    "$prefix/bin/mkfs.erofs" "$@" "$work/image" "$tree" >/dev/null 2>"$work/mkfs.err" || {
        cat "$work/mkfs.err" >&2
        bench_fail "mkfs.erofs $* failed"
    }
    end=$EPOCHREALTIME
    awk -v a="$(stat -c %s "$work/image")" -v b="$squashfs" -v s="$start" -v e="$end" \
        'BEGIN { printf "%.3f (%.1f s)", a / b, e - s }'
    rm -f "$work/image"
}

declare -A cell=()
rows=()
for app in "${apps[@]}"; do
    "${app}_tree"
    tree=$work/trees/$app
    mksquashfs "$tree" "$work/squashfs" -comp zstd -noappend -no-xattrs -no-progress -quiet >/dev/null
    squashfs=$(stat -c %s "$work/squashfs")
    rm -f "$work/squashfs"
    elf_set "$tree" >"$work/$app.elf"
    opened_set "$app" "$tree" >"$work/$app.opened"
    for set in elf opened; do
        hints_for "$work/$app.$set" "$work/$app.$set.hints"
        bytes=$(tr '\n' '\0' <"$work/$app.$set" | (cd "$tree" && xargs -0 -r stat -c %s) | awk '{ s += $1 } END { print s + 0 }')
        printf '%s: %s set, %d files, %d bytes\n' "$app" "$set" "$(wc -l <"$work/$app.$set")" "$bytes"
    done
    for variant in "${whole[@]}"; do
        read -r -a words <<<"${variant#*|}"
        row="whole tree: ${variant%%|*}"
        cell[$row:$app]=$(measure "$tree" "$squashfs" "${words[@]}")
        [ "$app" != "${apps[0]}" ] || rows+=("$row")
    done
    for set in elf opened; do
        for variant in "${dense[@]}"; do
            read -r -a words <<<"${variant#*|}"
            row="$set files lz4hc 64k, the rest ${variant%%|*}"
            cell[$row:$app]=$(measure "$tree" "$squashfs" "${words[@]}" --compress-hints="$work/$app.$set.hints")
            [ "$app" != "${apps[0]}" ] || rows+=("$row")
        done
    done
    rm -rf "$tree"
done

echo
header="| image against the zstd squashfs (mkfs.erofs time) |"
rule="|---|"
for app in "${apps[@]}"; do
    header+=" $app |"
    rule+="---|"
done
echo "$header"
echo "$rule"
for row in "${rows[@]}"; do
    line="| $row |"
    for app in "${apps[@]}"; do line+=" ${cell[$row:$app]} |"; done
    echo "$line"
done
