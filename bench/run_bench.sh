#!/usr/bin/env bash
# Start-to-exit time of a bundle run and extraction time, each against what the
# same work costs without the launcher, measured side by side in one run.
#
#   bench/run_bench.sh [BUILD_DIR]        (default: build-bench, configured with
#                                          -DRYX_BUILD_BENCH=ON)
#   RUNS=7 BIG_RUNS=5 EXTRACT_RUNS=5 EXTRACT_MB="300 1024"   change the effort
#   EXTRACT_ONLY=1             only the extraction rows
#   MOUNT_COPY_LAUNCHER=FILE   an unpackaged launcher that extracts through a
#                              FUSE mount and a copy, for one more row
#
# Run:      `bundle -- true` for a 1 MiB and a 1 GiB image. Its floor is the
#           same work done by hand: our Sha256 over the image bytes, mounting
#           with the erofsfuse driver directly, running the loader, fusermount -u.
# Extract:  `bundle --extract` (hash, then read the image in-process) of a tree
#           of many files, for a 300 MiB and a 1 GiB tree, against our Sha256
#           plus `fsck.erofs --extract`, against `fsck.erofs --extract` alone,
#           against `cp -a` out of a held FUSE mount, and (MOUNT_COPY_LAUNCHER)
#           against a launcher that extracts by mounting and copying.
# All timings are wall clock with a warm page cache; medians are reported.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start run_bench build-bench "${1:-}"
runs=${RUNS:-7}
big_runs=${BIG_RUNS:-5}
extract_runs=${EXTRACT_RUNS:-5}
extract_mb=${EXTRACT_MB:-300 1024}
# A launcher that extracts by mounting the image and copying the tree out (the
# previous design), to compare against; empty leaves that row out.
mount_copy_launcher=${MOUNT_COPY_LAUNCHER:-}

bench_driver_tools
require_tools "$fsck_erofs"
sha_tool=$(bench_helper ryx_sha256_range)

bench_work_dir
bench_runtime_dir


printf '%-34s %12s %12s %8s\n' "case" "ours ms" "floor ms" "ratio"

run_case() {
    local label=$1 bytes=$2 count=$3
    local bundle=$work/bench-$bytes.ryx mp=$work/mp-$bytes
    pack_payload_bundle "$bytes" "$bundle"
    read -r offset size < <(image_range "$bundle")
    mkdir -p "$mp"

    floor() {
        "$sha_tool" "$bundle" "$offset" "$size"
        FUSERMOUNT_PROG=$fusermount_prog "$erofsfuse" --offset="$offset" "$bundle" "$mp" >/dev/null 2>&1
        TARNWICK_RYX_APPROOT=$mp/layers/bench/main/files TARNWICK_RYX_LOADER_ONLY_APP=true \
            "$mp/loader" true
        fusermount -u "$mp"
    }

    "$bundle" -- true >/dev/null 2>&1 && floor >/dev/null 2>&1  # warm-up
    local ours=() floors=()
    for ((i = 0; i < count; i++)); do
        ours+=("$(elapsed_ms "$bundle" -- true)")
        floors+=("$(elapsed_ms floor)")
    done
    local ours_median floor_median
    ours_median=$(printf '%s\n' "${ours[@]}" | median)
    floor_median=$(printf '%s\n' "${floors[@]}" | median)
    printf '%-34s %12s %12s %8s\n' "$label" "$ours_median" "$floor_median" \
        "$(ratio "$ours_median" "$floor_median")"
    rm -f "$bundle"
}

if [[ -z ${EXTRACT_ONLY:-} ]]; then
    run_case "bundle -- true, 1 MiB image" $((1 << 20)) "$runs"
    run_case "bundle -- true, 1 GiB image" $((1 << 30)) "$big_runs"
fi

# Extraction: directories of 100 KiB and 1 KiB files, random bytes, for each
# size in EXTRACT_MB.
extract_case() {
    local mb=$1
    local tree=$work/extract-tree
    make_tree "$tree"
    local files=$tree/layers/bench/main/files
    for ((d = 0; d < mb / 10; d++)); do
        mkdir -p "$files/d$d/small"
        head -c $((10 << 20)) /dev/urandom | split -b 100K -d -a 3 - "$files/d$d/part."
        head -c $((100 << 10)) /dev/urandom | split -b 1K -d -a 3 - "$files/d$d/small/s."
    done
    local file_count
    file_count=$(find "$tree" -type f | wc -l)
    bundle=$work/extract.ryx
    bench_meta >"$work/meta.json"
    "$pack" --meta="$work/meta.json" --dir="$tree" -o "$bundle" >/dev/null
    read -r offset size < <(image_range "$bundle")
    local ways="extract_ours extract_hash_fsck extract_fsck extract_cp"
    if [[ -n $mount_copy_launcher ]]; then
        # The same image behind the launcher that extracted through a FUSE mount.
        dd if="$bundle" of="$work/extract.erofs" bs=1M iflag=skip_bytes,count_bytes \
            skip="$offset" count="$size" status=none
        "$pack" --launcher="$mount_copy_launcher" --meta="$work/meta.json" \
            --image="$work/extract.erofs" -o "$work/mount-copy.ryx" >/dev/null
        rm "$work/extract.erofs"
        ways+=" extract_mount_copy"
    fi
    mp=$work/extract-mp
    mkdir -p "$mp"
    FUSERMOUNT_PROG=$fusermount_prog "$erofsfuse" --offset="$offset" "$bundle" "$mp" >/dev/null 2>&1

    destination=$work/extracted
    local way
    for way in $ways; do  # warm-up, and the same result
        rm -rf "$destination"
        "$way" >/dev/null
        diff -r "$tree" "$destination" >/dev/null || bench_fail "$way differs"
    done
    declare -A timings
    for ((i = 0; i < extract_runs; i++)); do
        for way in $ways; do
            rm -rf "$destination"
            sync
            timings[$way]+="$(elapsed_ms "$way") "
        done
    done
    fusermount -u "$mp"
    rm -rf "$destination" "$tree" "$work/mount-copy.ryx"

    local ours_median floor_median label
    ours_median=$(printf '%s\n' ${timings[extract_ours]} | median)
    for way in ${ways#extract_ours }; do
        case $way in
            extract_hash_fsck) label="vs SHA-256 + fsck.erofs --extract" ;;
            extract_fsck) label="vs fsck.erofs --extract alone" ;;
            extract_cp) label="vs cp -a out of a held mount" ;;
            extract_mount_copy) label="vs mount-and-copy launcher" ;;
        esac
        floor_median=$(printf '%s\n' ${timings[$way]} | median)
        printf '%-34s %12s %12s %8s\n' "extract $((size >> 20)) MiB, $label" "$ours_median" \
            "$floor_median" "$(ratio "$ours_median" "$floor_median")"
    done
    printf '(extraction: %d MiB image, %d files; ours and the mount-and-copy launcher include hashing)\n' \
        "$((size >> 20))" "$file_count"
}

extract_ours() { "$bundle" --extract="$destination"; }
# What the launcher does, each step by its own tool: hash, then unpack without FUSE.
extract_hash_fsck() {
    "$sha_tool" "$bundle" "$offset" "$size" >/dev/null
    "$fsck_erofs" --offset="$offset" --extract="$destination" "$bundle" 2>/dev/null
}
extract_fsck() { "$fsck_erofs" --offset="$offset" --extract="$destination" "$bundle" 2>/dev/null; }
extract_cp() { cp -a "$mp/." "$destination"; }
extract_mount_copy() { "$work/mount-copy.ryx" --extract="$destination"; }

for mb in $extract_mb; do
    extract_case "$mb"
done
