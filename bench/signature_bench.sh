#!/usr/bin/env bash
# What checking a publisher signature costs. `ryx verify` reads the bytes
# outside the image and the whole Merkle tree (1/128 of the image), not the
# image itself; `ryx verify --full` also reads every image block against the
# tree, and is set against `sha256sum` of the whole file.
#
#   bench/signature_bench.sh [BUILD_DIR]   (default: build-bench; needs ryx and ryx-pack)
#   RUNS=9 BIG_RUNS=5 BIG_BYTES=N          change the effort (BIG_BYTES: the "1 GiB" image)
#
# Wall clock, medians, warm page cache (each file is read once before timing).
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start signature_bench build-bench "${1:-}"
runs=${RUNS:-9}
big_runs=${BIG_RUNS:-5}
big_bytes=${BIG_BYTES:-$((1 << 30))}
pack=$build/ryx-pack
ryx=$build/ryx
require_tools "$pack" "$ryx" "$(command -v sha256sum)"
bench_work_dir
export XDG_DATA_HOME=$work/data

"$ryx" key new "$work/key" >/dev/null

time_runs() {  # RUNS command...
    local count=$1 i
    shift
    for ((i = 0; i < count; i++)); do elapsed_ms "$@"; done | median
}

printf '%-22s %14s %14s %14s %14s %10s\n' image "verify" "verify --full" "sha256sum" "file" "full/sha"
for size in $((1 << 20)) "$big_bytes"; do
    bundle=$work/bundle-$size
    pack_payload_bundle "$size" "$bundle" --sign="$work/key" --sequence=1
    count=$runs
    ((size > (1 << 20))) && count=$big_runs
    cat "$bundle" >/dev/null
    plain=$(time_runs "$count" "$ryx" verify --key="$work/key.pub" "$bundle")
    full=$(time_runs "$count" "$ryx" verify --full --key="$work/key.pub" "$bundle")
    sum=$(time_runs "$count" sha256sum "$bundle")
    printf '%-22s %11s ms %11s ms %11s ms %11s MiB %10s\n' "$((size / 1048576)) MiB payload" "$plain" "$full" "$sum" \
        "$(($(stat -c %s "$bundle") / 1048576))" "$(ratio "$full" "$sum")"
    rm -f "$bundle"
done
