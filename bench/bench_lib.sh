# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): their common start, statistics,
# the bundle recipe and bounded waits. Each script begins with
#     . "$(dirname "$0")/bench_lib.sh"
#     bench_start NAME DEFAULT_BUILD "${1:-}"
# and takes from here what else it needs: bench_driver_tools, bench_work_dir,
# bench_runtime_dir.
set -euo pipefail
export LC_ALL=C
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$bench_dir/.." && pwd)

# Names the script in its messages (`bench_name`) and sets `build` to the build
# directory given, else DEFAULT_BUILD below the source tree.
bench_start() {  # NAME DEFAULT_BUILD [BUILD_DIR]
    bench_name=$1
    build=$(cd "${3:-$source_dir/$2}" && pwd)
}

# The packer of the build, the driver tools of its dependency prefix and the
# system's mount helper: sets pack, prefix, erofsfuse, fsck_erofs and
# fusermount_prog, and fails unless the packer, erofsfuse and the helper are there.
# shellcheck disable=SC2034  # the variables are the sourcing script's
bench_driver_tools() {
    pack=$build/ryx-pack
    prefix=$(sed -n 's/^RYX_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    erofsfuse=$prefix/bin/erofsfuse
    fsck_erofs=$prefix/bin/fsck.erofs
    fusermount_prog=$(command -v fusermount3 || command -v fusermount) || bench_fail "no fusermount"
    require_tools "$pack" "$erofsfuse" "$fusermount_prog"
}

# A fresh temporary directory `work`, removed on exit with whatever is still
# mounted below it; a script that has more to end first defines bench_stop,
# which runs before.
bench_work_dir() {
    work=$(mktemp -d "/tmp/ryx-$bench_name.XXXXXX")
    trap bench_cleanup EXIT
}
bench_cleanup() {
    if declare -F bench_stop >/dev/null; then bench_stop; fi
    unmount_all_under_work
    rm -rf "$work"
}

# The launcher's private runtime directory $work/runtime, as XDG_RUNTIME_DIR, and
# its cache directory $work/cache (start profiles), as XDG_CACHE_HOME.
bench_runtime_dir() {
    export XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache
    mkdir -m 0700 "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
}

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
    local points helper point
    points=$(awk -v root="$work" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r)
    [ -n "$points" ] || return 0
    helper=$(command -v fusermount3 || command -v fusermount) || return 0
    while read -r point; do "$helper" -u -z "$point" || true; done <<<"$points"
}

# Runs a command and sets took_us (read by the scripts) to its wall time;
# returns its status.
# shellcheck disable=SC2034
took_us=0
# shellcheck disable=SC2034
timed() {
    local start=${EPOCHREALTIME/./} status=0
    "$@" || status=$?
    took_us=$((${EPOCHREALTIME/./} - start))
    return "$status"
}

# The unverified launch the app benchmarks compare with: squashfuse_ll of IMAGE
# on $work/squashfuse-mnt (made by the caller), the loader, fusermount3 -u.
squashfuse_launch() {  # IMAGE ARGS...
    local mnt=$work/squashfuse-mnt status=0
    squashfuse_ll "$1" "$mnt" || return
    shift
    "$mnt/loader" "$@" || status=$?
    fusermount3 -u "$mnt" || return
    return "$status"
}

# Size in bytes of the section NAME of a bundle (0 when it has none).
section_size() {  # BUNDLE NAME
    local hex
    hex=$(readelf -S -W "$1" | sed -E 's/^ *\[ *[0-9]+\] *//' | awk -v n="$2" '$1 == n { print $5 }')
    echo $((16#${hex:-0}))
}

# The start of the real-app benchmarks: the environment everything they run
# gets (these VMs fault fresh anonymous pages slowly; the caller's Python
# variables stay out), the app names checked, what the apps need installed,
# and the driver tools.
app_bench_start() {  # APP...
    export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
    unset PYTHONHOME PYTHONPATH PYTHONSTARTUP
    local app extras=()
    for app in "$@"; do
        case $app in
            python | pandoc | true) ;;
            libreoffice) extras+=(libreoffice) ;;
            *) bench_fail "unknown app \"$app\" (known: python, pandoc, libreoffice, true)" ;;
        esac
    done
    "$bench_dir/install-bench-packages.sh" "${extras[@]}"
    bench_driver_tools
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
