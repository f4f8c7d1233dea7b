#!/usr/bin/env bash
# shellcheck disable=SC2034  # the apps' arrays are read through namerefs
# mkfs.erofs options side by side on the app start benchmark's trees: for each
# set of options and each app, the bundle's size against a zstd squashfs of the
# same tree, the packing time, the first start, the time of a full --extract and
# the size of a block-wise update between two versions of the Python tree.
#
#   bench/pack_options.sh [BUILD_DIR]   (default: build-bench; as root, it installs
#                                        the apps with install-bench-packages.sh)
#   RUNS=5                              rounds of starts and extractions
#   APPS=python,pandoc,true             the apps (libreoffice may be added)
#   OPTIONS='lz4hc=-zlz4hc;zstd9-128k=-zzstd,level=9 -C131072;...'
#                                       the option sets: NAME=mkfs.erofs words,
#                                       separated by ";" (default: the grid below)
#   EXTRACT=1                           time --extract (0: skip it)
#
# Every bundle is made by ryx-pack itself, with `--compress=none` and a mkfs.erofs
# wrapper that puts the set's words in front of the packer's own, so packing time
# includes the tree and the bundle is what a user would run. Measured:
#   size      image + tree sections / the squashfs image of `mksquashfs -comp zstd`
#             (its defaults: level 15, 128 KiB blocks); the launcher is the same
#             in every bundle and left out
#   pack      wall time of one ryx-pack run (one round: packing is long)
#   first     `APP.ryx -- ARGS` with nothing mounted, medians of RUNS rounds, the
#             sets interleaved in every round, with squashfuse_ll of the
#             uncompressed and of the zstd squashfs as the reference (mount,
#             loader, fusermount3 -u as three processes)
#   extract   `APP.ryx --extract=DIR` into a fresh directory, medians of RUNS
#             rounds (interleaved), the directory removed untimed
#   update    the Python tree and a second version of it (five stdlib modules
#             edited, one shared library rebuilt with a changed section, one file
#             added), each packed with the set: the 4 KiB image blocks of the new
#             image whose SHA-256 is not among the old image's blocks, times
#             4 KiB, plus the new bundle's tree and head (what a block-wise update
#             downloads)
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start pack_options build-bench "${1:-}"
runs=${RUNS:-5}
IFS=, read -r -a apps <<<"${APPS:-python,pandoc,true}"
extract=${EXTRACT:-1}
default_options='lz4hc=-zlz4hc'
default_options+=';lz4hc-64k=-zlz4hc -C65536'
default_options+=';lz4hc-64k-ztail=-zlz4hc -C65536 -Eztailpacking'
default_options+=';lz4hc-64k-dedupe=-zlz4hc -C65536 -Ededupe'
default_options+=';zstd3-128k=-zzstd -C131072'
default_options+=';zstd9-64k=-zzstd,level=9 -C65536'
default_options+=';zstd9-128k=-zzstd,level=9 -C131072'
default_options+=';zstd9-256k=-zzstd,level=9 -C262144'
default_options+=';zstd9-1m=-zzstd,level=9 -C1048576'
default_options+=';zstd15-128k=-zzstd,level=15 -C131072'
default_options+=';zstd9-128k-ztail=-zzstd,level=9 -C131072 -Eztailpacking'
default_options+=';zstd9-128k-frag=-zzstd,level=9 -C131072 -Efragments'
default_options+=';zstd9-128k-dedupe=-zzstd,level=9 -C131072 -Ededupe'
default_options+=';lzma-128k=-zlzma -C131072'
IFS=';' read -r -a option_sets <<<"${OPTIONS:-$default_options}"

app_bench_start "${apps[@]}"
require_tools /usr/bin/squashfuse_ll /usr/bin/mksquashfs "$prefix/bin/mkfs.erofs"
bench_work_dir
bench_runtime_dir
# shellcheck source=app_trees.sh
. "$bench_dir/app_trees.sh"

names=()
declare -A words=()
for set in "${option_sets[@]}"; do
    [[ $set == *=* ]] || bench_fail "an option set is NAME=WORDS, not \"$set\""
    names+=("${set%%=*}")
    words[${set%%=*}]=${set#*=}
done

# ryx-pack runs this in place of mkfs.erofs: the set's words, then the packer's.
cat >"$work/mkfs-wrapper" <<EOF
#!/bin/sh
# shellcheck disable=SC2086
exec "$prefix/bin/mkfs.erofs" \$RYX_BENCH_MKFS_WORDS "\$@"
EOF
chmod 0755 "$work/mkfs-wrapper"
bench_meta >"$work/meta.json"

pack_with() {  # SET TREE OUTPUT
    RYX_MKFS_EROFS=$work/mkfs-wrapper RYX_BENCH_MKFS_WORDS=${words[$1]} \
        "$pack" --meta="$work/meta.json" --dir="$2" --compress=none -o "$3" >/dev/null
}

# Bytes a block-wise update from OLD to NEW downloads: the new image's blocks
# whose hash the old image lacks, and everything of NEW but its image.
update_bytes() {  # OLD NEW
    local old_offset old_size new_offset new_size
    read -r old_offset old_size < <(image_range "$1")
    read -r new_offset new_size < <(image_range "$2")
    python3 - "$1" "$old_offset" "$old_size" "$2" "$new_offset" "$new_size" <<'PY'
import hashlib, os, sys
def blocks(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        left = size
        while left > 0:
            block = f.read(min(4096, left))
            left -= len(block)
            yield hashlib.sha256(block.ljust(4096, b"\0")).digest()
old = set(blocks(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
new = sum(1 for h in blocks(sys.argv[4], int(sys.argv[5]), int(sys.argv[6])) if h not in old)
print(new * 4096 + os.path.getsize(sys.argv[4]) - int(sys.argv[6]))
PY
}

# The second version of the Python tree: a few modules edited (their cached
# code dropped, as a new release would rebuild it), one shared library changed
# in a section of its own and one file added.
python_v2_tree() {
    local v2=$work/trees/python-v2 stdlib module lib
    rm -rf "$v2"
    cp -a "$work/trees/python" "$v2"
    stdlib=$v2/layers/bench/main/files/lib/python$python_version
    for module in json/decoder.py email/parser.py argparse.py logging/__init__.py csv.py; do
        printf '\n# changed in the next version\n' >>"$stdlib/$module"
    done
    lib=$(find "$v2/layers/bench/main/files/lib" -maxdepth 1 -name 'libsqlite3.so*' -type f | head -n1)
    [ -n "$lib" ] || lib=$(find "$v2/layers/bench/main/files/lib" -maxdepth 1 -name '*.so*' -type f | head -n1)
    printf 'next version' >"$work/note"
    objcopy --add-section .note.bench="$work/note" "$lib"
    printf 'print("new")\n' >"$stdlib/bench_new_module.py"
}

echo "trees and squashfs images"
for app in "${apps[@]}"; do
    "${app}_tree"
    mksquashfs "$work/trees/$app" "$work/$app.sqfs" -noI -noD -noF -noX -no-xattrs -no-progress -quiet >/dev/null
    mksquashfs "$work/trees/$app" "$work/$app-zstd.sqfs" -comp zstd -no-xattrs -no-progress -quiet >/dev/null
    printf '  %-12s tree %5d MiB, %5d files; zstd squashfs %6.1f MiB\n' "$app" \
        $(($(du -sb "$work/trees/$app" | cut -f1) >> 20)) "$(find "$work/trees/$app" -type f | wc -l)" \
        "$(awk -v b="$(stat -c %s "$work/$app-zstd.sqfs")" 'BEGIN { print b / 1048576 }')"
done
have_python=0
for app in "${apps[@]}"; do [ "$app" != python ] || have_python=1; done
((have_python)) && python_v2_tree

declare -A pack_ms=() size=() update=()
echo "packing: ${#names[@]} option sets"
for name in "${names[@]}"; do
    for app in "${apps[@]}"; do
        pack_ms[$name:$app]=$(elapsed_ms pack_with "$name" "$work/trees/$app" "$work/$app-$name.ryx")
        size[$name:$app]=$(($(section_size "$work/$app-$name.ryx" tarnwick.bundle) +
            $(section_size "$work/$app-$name.ryx" tarnwick.verity)))
    done
    if ((have_python)); then
        pack_with "$name" "$work/trees/python-v2" "$work/python-v2-$name.ryx"
        update[$name]=$(update_bytes "$work/python-$name.ryx" "$work/python-v2-$name.ryx")
        rm "$work/python-v2-$name.ryx"
    fi
    echo "  $name"
done

# ---- timed ways ---------------------------------------------------------------

mkdir -p "$work/squashfuse-mnt" "$work/libreoffice-out"
printf 'A line of text for LibreOffice to convert.\n' >"$work/libreoffice-in.txt"
: >"$work/libreoffice-out/libreoffice-in.pdf"

run_start() {  # WAY APP
    local -n args=${2}_args
    case $1 in
        sqfs) timed squashfuse_launch "$work/$2.sqfs" "${args[@]}" ;;
        sqfs-zstd) timed squashfuse_launch "$work/$2-zstd.sqfs" "${args[@]}" ;;
        *) timed "$work/$2-$1.ryx" -- "${args[@]}" ;;
    esac </dev/null >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        bench_fail "$2: $1 failed"
    }
}
run_extract() {  # SET APP
    rm -rf "$work/out"
    timed "$work/$2-$1.ryx" --extract="$work/out" >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        bench_fail "$2: --extract of $1 failed"
    }
    rm -rf "$work/out"
}

for app in "${apps[@]}"; do
    if declare -F "${app}_prepare" >/dev/null; then "${app}_prepare"; fi
done
ways=(sqfs sqfs-zstd "${names[@]}")
echo "warm-up round, then $runs rounds: every app, every way in turn"
declare -A starts=() extracts=()
for ((round = -1; round < runs; round++)); do
    for app in "${apps[@]}"; do
        for way in "${ways[@]}"; do
            run_start "$way" "$app"
            ((round < 0)) || starts[$app:$way]+="$took_us "
        done
        if ((!extract)) || [ "$app" = true ]; then continue; fi
        for name in "${names[@]}"; do
            run_extract "$name" "$app"
            ((round < 0)) || extracts[$app:$name]+="$took_us "
        done
    done
done

# shellcheck disable=SC2086  # one number a word
med() { printf '%s\n' $1 | median; }
# shellcheck disable=SC2086
spread() { printf '%s\n' $1 | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f-%.1f", lo / 1000, hi / 1000 }'; }

echo
echo "first start, ms: median (min-max) of $runs rounds"
for app in "${apps[@]}"; do
    for way in "${ways[@]}"; do
        printf '  %-10s %-20s %8s (%s)\n' "$app" "$way" "$(ms "$(med "${starts[$app:$way]}")")" \
            "$(spread "${starts[$app:$way]}")"
    done
done

echo
line="| options |"
rule="|---|"
for app in "${apps[@]}"; do
    [ "$app" = true ] || { line+=" $app size / zstd sqfs | $app pack s |"; rule+="---|---|"; }
    line+=" $app first / sqfs | $app first / zstd sqfs |"
    rule+="---|---|"
    if ((extract)) && [ "$app" != true ]; then line+=" $app extract ms |"; rule+="---|"; fi
done
((have_python)) && { line+=" python update MiB |"; rule+="---|"; }
echo "$line"
echo "$rule"
for name in "${names[@]}"; do
    line="| \`${words[$name]}\` |"
    for app in "${apps[@]}"; do
        first=$(med "${starts[$app:$name]}")
        if [ "$app" != true ]; then
            line+=" $(ratio "${size[$name:$app]}" "$(stat -c %s "$work/$app-zstd.sqfs")") |"
            line+=" $(awk -v m="${pack_ms[$name:$app]}" 'BEGIN { printf "%.1f", m / 1000 }') |"
        fi
        line+=" $(ratio "$first" "$(med "${starts[$app:sqfs]}")") | $(ratio "$first" "$(med "${starts[$app:sqfs-zstd]}")") |"
        if ((extract)) && [ "$app" != true ]; then line+=" $(ms "$(med "${extracts[$app:$name]}")") |"; fi
    done
    ((have_python)) && line+=" $(awk -v b="${update[$name]}" 'BEGIN { printf "%.1f", b / 1048576 }') |"
    echo "$line"
done
