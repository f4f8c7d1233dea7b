#!/usr/bin/env bash
# What block-by-block verification costs, measured side by side in one run
# against an unverified floor: the erofsfuse driver run directly on the same
# bundle file, with no check at all.
#
#   bench/verity_bench.sh [BUILD_DIR]      (default: build-bench; needs ryx-pack,
#                                           ryx-launcher and the dependency build)
#   RUNS=9 BIG_RUNS=5 READ_RUNS=5 COLD_RUNS=3   change the effort
#
# Run:   `bundle -- true` for a 1 MiB and a 1 GiB image, with the Merkle tree,
#        against the floor (driver + loader + fusermount -u), and the same
#        bundle packed --no-verity (the whole image hashed before mounting).
# Read:  `cat` of a 1 GiB file out of a fresh mount, verified (bundle --mount)
#        against the driver run directly; warm: the bundle file is in the page
#        cache; cold: its pages are dropped before each read (this file only).
# RSS:   peak resident memory (VmHWM) of the verified image server and of
#        erofsfuse run directly, after mounting and after reading 64 MiB, the
#        1 GiB file, and the 1 GiB file again.
# Wall clock, medians.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start verity_bench build-bench "${1:-}"
runs=${RUNS:-9}
big_runs=${BIG_RUNS:-5}
read_runs=${READ_RUNS:-5}
cold_runs=${COLD_RUNS:-3}

bench_driver_tools

launcher_pid=
# A launcher still in mount mode is stopped before the work directory goes.
bench_stop() {
    if [ -n "$launcher_pid" ]; then
        kill -INT "$launcher_pid" 2>/dev/null || true
        wait "$launcher_pid" 2>/dev/null || true
    fi
}
bench_work_dir
bench_runtime_dir

mib_per_s() { awk -v bytes="$1" -v ms="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / (ms / 1000) }'; }
image_offset() { local offset size; read -r offset size < <(image_range "$1"); echo "$offset"; }

# Waits until DIR is a mount point, for at most SECONDS.
wait_for_mount() {
    local deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
    until mountpoint -q "$1"; do
        ((${EPOCHREALTIME/./} < deadline)) || bench_fail "$1 was not mounted within $2 s"
        sleep 0.005
    done
}

mount_floor() {
    FUSERMOUNT_PROG=$fusermount_prog "$erofsfuse" --offset="$(image_offset "$1")" "$1" "$2" >/dev/null 2>&1
}

# Starts `bundle --mount=DIR` and waits until DIR is a mount point.
mount_ours() {
    "$1" --mount="$2" >/dev/null 2>&1 &
    launcher_pid=$!
    wait_for_mount "$2" 30
}
unmount_ours() {
    kill -INT "$launcher_pid"
    wait "$launcher_pid" || true
    launcher_pid=
}

echo "== bundle -- true (floor: erofsfuse on the same file + loader + fusermount -u, no check)"
printf '%-30s %10s %10s %8s %14s %8s\n' "case" "ours ms" "floor ms" "ratio" "no tree ms" "ratio"
run_case() {
    local label=$1 bytes=$2 count=$3
    local bundle=$work/bench.ryx plain=$work/plain.ryx mp=$work/mp
    pack_payload_bundle "$bytes" "$bundle"
    pack_payload_bundle "$bytes" "$plain" --no-verity
    mkdir -p "$mp"
    floor() {
        mount_floor "$bundle" "$mp"
        TARNWICK_RYX_APPROOT=$mp/layers/bench/main/files TARNWICK_RYX_LOADER_ONLY_APP=true "$mp/loader" true
        fusermount -u "$mp"
    }
    "$bundle" -- true >/dev/null && "$plain" -- true >/dev/null && floor >/dev/null  # warm-up
    local ours=() floors=() plains=()
    for ((i = 0; i < count; i++)); do
        ours+=("$(elapsed_ms "$bundle" -- true)")
        floors+=("$(elapsed_ms floor)")
        plains+=("$(elapsed_ms "$plain" -- true)")
    done
    local o f p
    o=$(printf '%s\n' "${ours[@]}" | median)
    f=$(printf '%s\n' "${floors[@]}" | median)
    p=$(printf '%s\n' "${plains[@]}" | median)
    printf '%-30s %10s %10s %8s %14s %8s\n' "$label" "$o" "$f" "$(ratio "$o" "$f")" "$p" "$(ratio "$p" "$f")"
}
run_case "1 MiB image" $((1 << 20)) "$runs"
run_case "1 GiB image" $((1 << 30)) "$big_runs"

echo
echo "== reading the 1 GiB file out of a fresh mount (floor: erofsfuse directly)"
bundle=$work/bench.ryx
mp=$work/mp
payload=layers/bench/main/files/payload.bin
size=$((1 << 30))
drop_bundle_pages() { dd if="$bundle" iflag=nocache count=0 status=none; }
read_ours() { mount_ours "$bundle" "$mp"; elapsed_ms cat "$mp/$payload"; unmount_ours; }
read_floor() { mount_floor "$bundle" "$mp"; elapsed_ms cat "$mp/$payload"; fusermount -u "$mp"; }
cat "$bundle" >/dev/null  # warm
declare -A times
for ((i = 0; i < read_runs; i++)); do
    times[ours_warm]+="$(read_ours) "
    times[floor_warm]+="$(read_floor) "
done
for ((i = 0; i < cold_runs; i++)); do
    drop_bundle_pages
    times[ours_cold]+="$(read_ours) "
    drop_bundle_pages
    times[floor_cold]+="$(read_floor) "
done
printf '%-30s %10s %10s %10s %10s %8s\n' "case" "ours ms" "ours MiB/s" "floor ms" "floor MiB/s" "ratio"
for cache in warm cold; do
    o=$(printf '%s\n' ${times[ours_$cache]} | median)
    f=$(printf '%s\n' ${times[floor_$cache]} | median)
    printf '%-30s %10s %10s %10s %10s %8s\n' "1 GiB file, $cache cache" "$o" "$(mib_per_s "$size" "$o")" \
        "$f" "$(mib_per_s "$size" "$f")" "$(ratio "$f" "$o")"
done
echo "(ratio: ours throughput / floor throughput)"

echo
echo "== peak RSS (VmHWM) of the image server: verified, and erofsfuse run directly"
cat "$bundle" >/dev/null
hwm() { awk '/^VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$1/status"; }
mount_ours "$bundle" "$mp"
ours_server=$(pgrep -f -- "$bundle --mount=$mp" | grep -vx "$launcher_pid" | head -n 1)
floor_mp=$work/floor-mp
mkdir -p "$floor_mp"
mount_floor "$bundle" "$floor_mp"
floor_server=$(pgrep -f -- "erofsfuse --offset=[0-9]* $bundle $floor_mp" | head -n 1)
printf '%-30s %12s %12s\n' "" "verified" "floor"
printf '%-30s %12s %12s\n' "after mounting" "$(hwm "$ours_server")" "$(hwm "$floor_server")"
head -c $((64 << 20)) "$mp/$payload" >/dev/null
head -c $((64 << 20)) "$floor_mp/$payload" >/dev/null
printf '%-30s %12s %12s\n' "after reading 64 MiB" "$(hwm "$ours_server")" "$(hwm "$floor_server")"
cat "$mp/$payload" >/dev/null
cat "$floor_mp/$payload" >/dev/null
printf '%-30s %12s %12s\n' "after reading 1 GiB" "$(hwm "$ours_server")" "$(hwm "$floor_server")"
# Out of the kernel's cache of the mounted file, so the server reads it again.
for dir in "$mp" "$floor_mp"; do dd if="$dir/$payload" iflag=nocache count=0 status=none; done
cat "$mp/$payload" >/dev/null
cat "$floor_mp/$payload" >/dev/null
printf '%-30s %12s %12s\n' "after reading 1 GiB again" "$(hwm "$ours_server")" "$(hwm "$floor_server")"
fusermount -u "$floor_mp"
unmount_ours
