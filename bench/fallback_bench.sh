#!/usr/bin/env bash
# Start-to-exit time of `bundle -- true` through each way a run can take, side by
# side in one run: the shared FUSE mount (the set-user-ID helper), a mount inside
# a namespace of the run's own (no helper on PATH), and the image extracted into
# a private directory (RYX_EXTRACT_AND_RUN). All runs are made as nobody, so that
# the first two are the ways an ordinary user gets.
#
#   bench/fallback_bench.sh [BUILD_DIR]     (default: build; run as root)
#   RUNS=7 BIG_RUNS=5 TREE_MB=300          change the effort
#
# Images: 1 MiB of random bytes in one file; a tree of 100 KiB and 1 KiB files of
# random bytes (the extraction benchmark's tree, about 304 MiB and 6091 files).
# Wall clock, warm page cache, medians.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start fallback_bench build "${1:-}"
runs=${RUNS:-7}
big_runs=${BIG_RUNS:-5}
tree_mb=${TREE_MB:-300}
pack=$build/ryx-pack
require_tools "$pack"
[ "$(id -u)" = 0 ] || bench_fail "run as root (runs switch to nobody)"

bench_work_dir
chmod 0755 "$work"
runtime=$work/runtime
mkdir -m 0700 "$runtime"
chown nobody:nogroup "$runtime"
# Every program of /usr/bin but the mount helpers.
no_helper=$work/bin
mkdir "$no_helper"
for program in /usr/bin/*; do
    case ${program##*/} in fusermount*) ;; *) ln -s "$program" "$no_helper/" ;; esac
done

as_nobody() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
        env XDG_RUNTIME_DIR="$runtime" "$@"
}
through_mount() { as_nobody "$1" -- true; }
through_namespace() { as_nobody PATH="$no_helper" "$1" -- true; }
through_extraction() { as_nobody RYX_EXTRACT_AND_RUN=1 "$1" -- true; }
ways="through_mount through_namespace through_extraction"

printf '%-28s %10s %12s %12s %8s %8s\n' "image" "mount ms" "namespace ms" "extract ms" \
    "ns/mnt" "ext/mnt"
bench_case() {
    local label=$1 bundle=$2 count=$3
    for way in $ways; do  # warm-up, and every way must work
        "$way" "$bundle" >/dev/null 2>&1 || bench_fail "$way fails"
    done
    declare -A timings=()
    for ((i = 0; i < count; i++)); do
        for way in $ways; do timings[$way]+="$(elapsed_ms "$way" "$bundle" 2>/dev/null) "; done
    done
    local m n e
    m=$(printf '%s\n' ${timings[through_mount]} | median)
    n=$(printf '%s\n' ${timings[through_namespace]} | median)
    e=$(printf '%s\n' ${timings[through_extraction]} | median)
    printf '%-28s %10s %12s %12s %8s %8s\n' "$label" "$m" "$n" "$e" "$(ratio "$n" "$m")" \
        "$(ratio "$e" "$m")"
}

bench_meta >"$work/meta.json"
small=$work/small
make_tree "$small"
head -c $((1 << 20)) /dev/urandom >"$small/layers/bench/main/files/payload.bin"
"$pack" --meta="$work/meta.json" --dir="$small" --compress=none -o "$work/small.ryx" >/dev/null
bench_case "1 MiB, one file" "$work/small.ryx" "$runs"

tree=$work/tree
make_tree "$tree"
files=$tree/layers/bench/main/files
for ((d = 0; d < tree_mb / 10; d++)); do
    mkdir -p "$files/d$d/small"
    head -c $((10 << 20)) /dev/urandom | split -b 100K -d -a 3 - "$files/d$d/part."
    head -c $((100 << 10)) /dev/urandom | split -b 1K -d -a 3 - "$files/d$d/small/s."
done
"$pack" --meta="$work/meta.json" --dir="$tree" -o "$work/tree.ryx" >/dev/null
count=$(find "$tree" -type f | wc -l)
megabytes=$(($(du -sb "$tree" | cut -f1) >> 20))
rm -rf "$tree"
bench_case "$megabytes MiB, $count files" "$work/tree.ryx" "$big_runs"
