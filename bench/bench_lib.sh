# Shared by the benchmark scripts (sourced, not run): statistics, the bundle
# recipe and bounded waits. The sourcing script sets `bench_name` (its messages'
# prefix) and `work` (its temporary directory) and runs `set -euo pipefail`.

# Microseconds since the epoch, without starting a process.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

# Milliseconds taken by a command; its output is dropped, a failure ends the bench.
elapsed_ms() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) * 1000 }'
}

bench_fail() { echo "$bench_name: $*" >&2; exit 1; }

# Fails unless every argument is an executable file.
require_tools() {
    local tool
    for tool in "$@"; do
        [ -x "$tool" ] || bench_fail "missing $tool"
    done
}

# The helper programs of the benchmark build (bench/CMakeLists.txt).
bench_helper() {
    local helper=$build/bench/$1
    [ -x "$helper" ] || bench_fail "missing $helper: configure $build with -DRYX_BUILD_BENCH=ON"
    echo "$helper"
}

# Waits, busy, until PATH exists (the floors time this to the microsecond),
# but for at most SECONDS: a driver that ends without mounting must not keep
# the benchmark spinning.
wait_for_path() {
    local path=$1 deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
    until [ -e "$path" ]; do
        ((${EPOCHREALTIME/./} < deadline)) || bench_fail "$path did not appear within $2 s"
    done
}

# Unmounts whatever is still mounted under $work, deepest first.
unmount_all_under_work() {
    local fusermount_prog
    fusermount_prog=$(command -v fusermount3 || command -v fusermount)
    awk -v root="$work" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r point; do "$fusermount_prog" -u -z "$point" || true; done
}

# File offset and size (decimal) of the bundle's image section.
image_range() {
    local hex_offset hex_size
    read -r hex_offset hex_size < <(readelf -S -W "$1" | sed -E 's/^ *\[ *[0-9]+\] *//' |
        awk '$1 == "tarnwick.bundle" { print $4, $5 }')
    echo "$((16#$hex_offset)) $((16#$hex_size))"
}

# The bundles' metadata: one application "bench", module "main".
bench_meta() {
    cat <<'JSON'
{ "version": "1", "onlyApp": true, "sections": { "bundle": "tarnwick.bundle" },
  "layers": [ { "minified": false, "info": { "id": "bench", "module": "main", "kind": "app",
    "name": "bench", "version": "1", "arch": ["x86_64"], "base": "", "channel": "main",
    "schema_version": "1.0", "size": 0 } } ] }
JSON
}

# An image directory with a loader that runs its arguments and an empty
# application root (layers/bench/main/files).
make_tree() {
    local tree=$1
    mkdir -p "$tree/layers/bench/main/files"
    printf '#!/bin/sh\nexec "$@"\n' >"$tree/loader"
    chmod 0755 "$tree/loader"
}

# A bundle of an uncompressed image holding BYTES random bytes in one file.
pack_payload_bundle() {  # BYTES OUTPUT [packer options...]
    local bytes=$1 output=$2
    shift 2
    local tree=$work/tree
    rm -rf "$tree"
    make_tree "$tree"
    head -c "$bytes" /dev/urandom >"$tree/layers/bench/main/files/payload.bin"
    bench_meta >"$work/meta.json"
    "$pack" --meta="$work/meta.json" --dir="$tree" --compress=none "$@" -o "$output" >/dev/null
    rm -rf "$tree"
}
