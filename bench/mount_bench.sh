#!/usr/bin/env bash
# Start-to-mounted time of `bundle --mount=DIR` against its floor, the mapped
# against the read hashing path, and the launcher's peak memory, side by side
# in one run. Run on demand; not part of the tests.
#
#   bench/mount_bench.sh [BUILD_DIR]      (default: build; needs ryx-pack and the
#                                          dependency build it was configured with)
#   RUNS=9 BIG_RUNS=5                     change the effort
#   SAMPLES=1                             also print every sample on stderr
#
# Mounted:  from the start of the launcher until the image can be used (a file
#           in it is visible) and the launcher waits for its signal. Floor: our
#           Sha256 over the image bytes (mapped, one pass), then the erofsfuse
#           driver run directly on the same file and offset, until the image
#           can be used. The launcher is watched through poll() on the mount
#           table (mount_bench_timer), so watching takes no processor time.
# Paths:    the same 1 GiB image page-aligned (hashed through a mapping) and
#           unaligned (read in chunks).
# Memory:   the launcher's peak resident set (VmHWM) once mounted.
# Wall clock, warm page cache, medians. Bars: mounted <= 1.10 x floor; peak
# resident set on the read path < 16 MiB.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
runs=${RUNS:-9}
big_runs=${BIG_RUNS:-5}

prefix=$(sed -n 's/^RYX_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
pack=$build/ryx-pack
erofsfuse=$prefix/bin/erofsfuse
fusermount_prog=$(command -v fusermount3 || command -v fusermount)
for tool in "$pack" "$erofsfuse" "$fusermount_prog"; do
    [ -x "$tool" ] || { echo "mount_bench: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ryx-mount-bench.XXXXXX)
cleanup() {
    awk -v root="$work" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r point; do "$fusermount_prog" -u -z "$point" || true; done
    rm -rf "$work"
}
trap cleanup EXIT

hash_tool=$work/sha256_range
c++ -O2 -std=c++20 -I"$source_dir/src" "$here/sha256_range.cpp" \
    "$build/src/integrity/libryx_integrity.a" -o "$hash_tool"
timer=$work/mount_bench_timer
c++ -O2 -std=c++20 "$here/mount_bench_timer.cpp" -o "$timer"

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset RYX_EROFSFUSE_VERBOSE

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }


# File offset and size (decimal) of the bundle's image section.
image_range() {
    local hex_offset hex_size
    read -r hex_offset hex_size < <(readelf -S -W "$1" | sed -E 's/^ *\[ *[0-9]+\] *//' |
        awk '$1 == "tarnwick.bundle" { print $4, $5 }')
    echo "$((16#$hex_offset)) $((16#$hex_size))"
}

pack_bundle() {  # BYTES OUTPUT [packer options...]
    local bytes=$1 output=$2
    shift 2
    local tree=$work/tree
    rm -rf "$tree"
    mkdir -p "$tree"
    printf '#!/bin/sh\nexec "$@"\n' >"$tree/loader"
    chmod 0755 "$tree/loader"
    head -c "$bytes" /dev/urandom >"$tree/payload.bin"
    cat >"$work/meta.json" <<'JSON'
{ "version": "1", "onlyApp": true, "sections": { "bundle": "tarnwick.bundle" },
  "layers": [ { "minified": false, "info": { "id": "bench", "module": "main", "kind": "app",
    "name": "bench", "version": "1", "arch": ["x86_64"], "base": "", "channel": "main",
    "schema_version": "1.0", "size": 0 } } ] }
JSON
    "$pack" --meta="$work/meta.json" --dir="$tree" --compress=none "$@" -o "$output" >/dev/null
    rm -rf "$tree"
}

# Runs the launcher until the image can be used (its loader is visible) and the
# launcher waits for its signal, then stops it with ctrl+c. Sets last_us
# (microseconds from its start until then) and last_hwm (its peak resident set
# in kB at that moment).
mount_once() {
    read -r last_us last_hwm < <("$timer" "$2" loader "$1" --mount="$2")
    [ -n "$last_hwm" ] || { echo "mount_bench: timing $1 failed" >&2; exit 1; }
}

# Microseconds of the floor: our hash over the bytes, then the driver itself,
# until the image can be used.
floor_time_us() {
    local bundle=$1 mp=$2 offset=$3 size=$4 start end
    start=$(now_us)
    "$hash_tool" "$bundle" "$offset" "$size" >/dev/null
    FUSERMOUNT_PROG=$fusermount_prog "$erofsfuse" --offset="$offset" "$bundle" "$mp" >/dev/null 2>&1
    until [ -e "$mp/loader" ]; do :; done
    end=$(now_us)
    "$fusermount_prog" -u -z "$mp"
    echo $((end - start))
}

printf '%-40s %11s %11s %7s\n' "case" "ours ms" "floor ms" "ratio"

compare_case() {  # LABEL BYTES RUNS
    local label=$1 bytes=$2 count=$3
    local bundle=$work/bench-$bytes.ryx mp=$work/mp-$bytes offset size
    pack_bundle "$bytes" "$bundle"
    read -r offset size < <(image_range "$bundle")
    mkdir -p "$mp"
    mount_once "$bundle" "$mp"  # warm-up
    floor_time_us "$bundle" "$mp" "$offset" "$size" >/dev/null
    local ours=() floors=()
    for ((i = 0; i < count; i++)); do
        mount_once "$bundle" "$mp"
        ours+=("$last_us")
        floors+=("$(floor_time_us "$bundle" "$mp" "$offset" "$size")")
    done
    local ours_median floor_median
    [ -z "${SAMPLES:-}" ] || echo "$label: ours ${ours[*]} floor ${floors[*]}" >&2
    ours_median=$(printf '%s\n' "${ours[@]}" | median)
    floor_median=$(printf '%s\n' "${floors[@]}" | median)
    printf '%-40s %11s %11s %7s\n' "$label" "$(ms "$ours_median")" "$(ms "$floor_median")" \
        "$(ratio "$ours_median" "$floor_median")"
    rm -f "$bundle"
}

compare_case "--mount, 1 MiB image (mapped)" $((1 << 20)) "$runs"
compare_case "--mount, 1 GiB image (mapped)" $((1 << 30)) "$big_runs"

# The same 1 GiB image on both hashing paths.
aligned=$work/aligned.ryx unaligned=$work/unaligned.ryx mp=$work/mp-paths
mkdir -p "$mp"
pack_bundle $((1 << 30)) "$aligned"
pack_bundle $((1 << 30)) "$unaligned" --no-align
read -r offset _ < <(image_range "$unaligned")
[ $((offset % 4096)) -ne 0 ] || { echo "mount_bench: --no-align gave an aligned image" >&2; exit 1; }
mount_once "$aligned" "$mp"
mount_once "$unaligned" "$mp"
mapped=() read_path=() mapped_hwm=() read_hwm=()
for ((i = 0; i < big_runs; i++)); do
    mount_once "$aligned" "$mp"
    mapped+=("$last_us")
    mapped_hwm+=("$last_hwm")
    mount_once "$unaligned" "$mp"
    read_path+=("$last_us")
    read_hwm+=("$last_hwm")
done
mapped_median=$(printf '%s\n' "${mapped[@]}" | median)
read_median=$(printf '%s\n' "${read_path[@]}" | median)
printf '%-40s %11s %11s %7s\n' "--mount 1 GiB: read path vs mapped" "$(ms "$read_median")" \
    "$(ms "$mapped_median")" "$(ratio "$read_median" "$mapped_median")"
printf '%-40s %11s\n' "peak RSS, read path (MiB)" \
    "$(printf '%s\n' "${read_hwm[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')"
printf '%-40s %11s\n' "peak RSS, mapped path (MiB)" \
    "$(printf '%s\n' "${mapped_hwm[@]}" | median | awk '{ printf "%.1f", $1 / 1024 }')"
