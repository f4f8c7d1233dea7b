#!/usr/bin/env bash
# Start-to-mounted time of `bundle --mount=DIR` against its floor, the mapped
# against the read hashing path, and the launcher's peak memory, side by side
# in one run. Run on demand; not part of the tests.
#
#   bench/mount_bench.sh [BUILD_DIR]      (default: build-bench, configured with
#                                          -DRYX_BUILD_BENCH=ON)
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
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start mount_bench build-bench "${1:-}"
runs=${RUNS:-9}
big_runs=${BIG_RUNS:-5}

bench_driver_tools
hash_tool=$(bench_helper ryx_sha256_range)
timer=$(bench_helper ryx_mount_bench_timer)

bench_work_dir
bench_runtime_dir
unset RYX_EROFSFUSE_VERBOSE

# Runs the launcher until the image can be used (its loader is visible) and the
# launcher waits for its signal, then stops it with ctrl+c. Sets last_us
# (microseconds from its start until then) and last_hwm (its peak resident set
# in kB at that moment).
mount_once() {
    read -r last_us last_hwm < <("$timer" "$2" loader "$1" --mount="$2")
    [ -n "$last_hwm" ] || bench_fail "timing $1 failed"
}

# Microseconds of the floor: our hash over the bytes, then the driver itself,
# until the image can be used.
floor_time_us() {
    local bundle=$1 mp=$2 offset=$3 size=$4 start end
    start=$(now_us)
    "$hash_tool" "$bundle" "$offset" "$size" >/dev/null
    FUSERMOUNT_PROG=$fusermount_prog "$erofsfuse" --offset="$offset" "$bundle" "$mp" >/dev/null 2>&1
    wait_for_path "$mp/loader" 60
    end=$(now_us)
    "$fusermount_prog" -u -z "$mp"
    echo $((end - start))
}

printf '%-40s %11s %11s %7s\n' "case" "ours ms" "floor ms" "ratio"

compare_case() {  # LABEL BYTES RUNS
    local label=$1 bytes=$2 count=$3
    local bundle=$work/bench-$bytes.ryx mp=$work/mp-$bytes offset size
    pack_payload_bundle "$bytes" "$bundle"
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
pack_payload_bundle $((1 << 30)) "$aligned"
pack_payload_bundle $((1 << 30)) "$unaligned" --no-align
read -r offset _ < <(image_range "$unaligned")
[ $((offset % 4096)) -ne 0 ] || bench_fail "--no-align gave an aligned image"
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
