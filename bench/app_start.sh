#!/usr/bin/env bash
# shellcheck disable=SC2034  # the apps' arrays are read through namerefs
# Starting real applications from Debian packages relocated into bundles, side by
# side in one run with the same programs started natively and with an unverified
# squashfuse_ll launch of the same tree.
#
#   bench/app_start.sh [BUILD_DIR]      (default: build-bench; as root, it installs
#                                        the apps with install-bench-packages.sh)
#   RUNS=11                             timed rounds
#   APPS=python,pandoc,true             the apps; add libreoffice for LibreOffice
#                                       headless txt->pdf (a large install)
#   COMPRESS=ALG                        ryx-pack --compress for the bundles
#                                       (default: the packer's own)
#   CLUSTER_SIZE=BYTES                  ryx-pack --cluster-size for the bundles
#   TAIL_PACKING=1                      ryx-pack --tail-packing for the bundles
#   ALT_LAUNCHER=FILE                   also pack every app with this launcher
#                                       (ryx-pack --launcher) and time its first
#                                       start as one more way, "alt first"
#   ALT_PACK_OPTIONS="OPTION..."        the same with these ryx-pack options
#                                       after the others (e.g. "--compress=lzma
#                                       --cluster-size=131072 --tail-packing"),
#                                       with or without ALT_LAUNCHER; its size
#                                       is reported too
#
# Apps, each a tree with the loader at its root and the application root
# layers/bench/main/files holding the program, the shared libraries of every ELF
# file in it (as ldd resolves them here) and the dynamic loader; the loader runs
# the program through that ld-linux with --library-path:
#   python       Debian's python3 and its stdlib (PYTHONHOME in the tree), an
#                import-heavy one-liner
#   pandoc       pandoc --version: a 170 MB binary of which a start reads little
#   libreoffice  soffice.bin --headless --convert-to pdf of a small text file
#   true         a loader that exits 0 and nothing else
# Ways, round-robin in every round, each app in turn:
#   native       the system's program (true: its loader on local disk)
#   first        `APP.ryx -- ARGS` with nothing mounted before; the launcher reads
#                the start profile that an earlier start of the bundle left in
#                the cache directory ahead of the loader
#   unprofiled   the same with no start profile kept (removed before the run,
#                which records it again: its server writes it as it ends)
#   second       a run while a mount of the same bundle is kept: a first run with
#                RYX_KEEP_MOUNTED=30, then the timed run with the same setting.
#                A launcher that keeps nothing after its run gets "kept mount
#                (--mount)" instead: `APP.ryx --mount=DIR` in the background, the
#                loader run once inside DIR, then the timed run of it
#   squashfuse   squashfuse_ll of the same tree as an uncompressed squashfs image,
#                the loader, fusermount3 -u, timed as one launch (no check)
#   squashfuse zstd  the same with a zstd squashfs image (mksquashfs -comp zstd,
#                its defaults: level 15, 128 KiB blocks), whose size the bundle's
#                image and tree sections are compared with
# GLIBC_TUNABLES=glibc.malloc.hugetlb=1 is set for everything the run starts:
# these VMs fault fresh anonymous pages slowly. A warm-up round first checks that
# every way prints what the native program prints. Wall clock, warm page cache,
# medians of RUNS rounds.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start app_start build-bench "${1:-}"
runs=${RUNS:-11}
IFS=, read -r -a apps <<<"${APPS:-python,pandoc,true}"
compress=${COMPRESS:-}
cluster_size=${CLUSTER_SIZE:-}
tail_packing=${TAIL_PACKING:-}
alt_launcher=${ALT_LAUNCHER:-}
read -r -a alt_pack_options <<<"${ALT_PACK_OPTIONS:-}"
alt=${alt_launcher}${ALT_PACK_OPTIONS:-}

app_bench_start "${apps[@]}"
require_tools /usr/bin/squashfuse_ll /usr/bin/mksquashfs

kept_pid=
# A launcher kept in mount mode is stopped, kept mounts are detached and their
# servers are given a moment to end before the work directory goes.
bench_stop() {
    stop_kept_launcher
    release_kept_mounts
}
bench_work_dir
bench_runtime_dir
# shellcheck source=app_trees.sh
. "$bench_dir/app_trees.sh"

# ---- ways: each runs APP once, its output on standard output, and sets took_us
# ---- to the time of the part it measures

way_native() {
    local -n native=${1}_native args=${1}_args
    timed "${native[@]}" "${args[@]}"
}

way_first() {
    local -n args=${1}_args
    timed "$work/$1.ryx" -- "${args[@]}"
}

# The bundle's start profile, named after its image digest.
profile_of() { echo "$XDG_CACHE_HOME/tarnwick/RYX/starts/${digests[$1]}"; }

way_first_unprofiled() {
    local -n args=${1}_args
    local profile deadline
    profile=$(profile_of "$1")
    rm -f "$profile"
    timed "$work/$1.ryx" -- "${args[@]}" || return
    deadline=$((${EPOCHREALTIME/./} + 5000000))
    until [ -e "$profile" ]; do
        ((${EPOCHREALTIME/./} < deadline)) || { echo "no start profile at $profile" >&2; return 1; }
        sleep 0.005
    done
}

way_alt_first() {
    local -n args=${1}_args
    timed "$work/$1-alt.ryx" -- "${args[@]}"
}

way_second_kept() {
    local -n args=${1}_args
    RYX_KEEP_MOUNTED=30 "$work/$1.ryx" -- "${args[@]}" >/dev/null || return
    RYX_KEEP_MOUNTED=30 timed "$work/$1.ryx" -- "${args[@]}" || return
    release_kept_mounts
}

way_second_mount() {
    local -n args=${1}_args
    local dir=$work/kept
    mkdir -p "$dir"
    "$work/$1.ryx" --mount="$dir" >/dev/null 2>&1 &
    kept_pid=$!
    wait_for_mount "$dir" 30 || return
    local run=(env TARNWICK_RYX_APPROOT="$dir/layers/bench/main/files" TARNWICK_RYX_LOADER_ONLY_APP=true
        "$dir/loader" "${args[@]}")
    "${run[@]}" >/dev/null || return
    timed "${run[@]}" || return
    stop_kept_launcher
}

way_squashfuse() {
    local -n args=${1}_args
    timed squashfuse_launch "$work/$1.sqfs" "${args[@]}"
}

way_squashfuse_zstd() {
    local -n args=${1}_args
    timed squashfuse_launch "$work/$1-zstd.sqfs" "${args[@]}"
}

# Waits until DIR is a mount point, for at most SECONDS.
wait_for_mount() {
    local deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
    until mountpoint -q "$1"; do
        ((${EPOCHREALTIME/./} < deadline)) || { echo "$1 was not mounted within $2 s" >&2; return 1; }
        sleep 0.005
    done
}

stop_kept_launcher() {
    [ -n "$kept_pid" ] || return 0
    kill -INT "$kept_pid" 2>/dev/null || true
    wait "$kept_pid" 2>/dev/null || true
    kept_pid=
}

mounts_under() { awk -v root="$1" 'index($2, root "/") == 1 { print $2 }' /proc/mounts; }

# Detaches what is still mounted under the runtime directory (a kept mount) and
# waits, at most 5 s, until no process of a bundle of this run is left.
release_kept_mounts() {
    local point deadline=$((${EPOCHREALTIME/./} + 5000000))
    for point in $(mounts_under "$XDG_RUNTIME_DIR" | sort -r); do
        fusermount3 -u -z "$point" || true
    done
    while pgrep -f -- "$work/[a-z]*\.ryx" >/dev/null; do
        ((${EPOCHREALTIME/./} < deadline)) || { echo "$bench_name: a bundle's process is still running" >&2; return 1; }
        sleep 0.01
    done
}

# ---- the run ------------------------------------------------------------------

declare -A sections=() alt_sections=() digests=()
echo "packing the apps (compression: ${compress:-default of ryx-pack}, clusters: ${cluster_size:-default}${tail_packing:+, tail packing})"
bench_meta >"$work/meta.json"
mkdir -p "$work/squashfuse-mnt" "$work/libreoffice-out"
printf 'A line of text for LibreOffice to convert.\n' >"$work/libreoffice-in.txt"
# Every conversion then says the same thing ("Overwriting: ...").
: >"$work/libreoffice-out/libreoffice-in.pdf"
for app in "${apps[@]}"; do
    "${app}_tree"
    "$pack" --meta="$work/meta.json" --dir="$work/trees/$app" ${compress:+--compress="$compress"} \
        ${cluster_size:+--cluster-size="$cluster_size"} ${tail_packing:+--tail-packing} -o "$work/$app.ryx" >/dev/null
    if [ -n "$alt" ]; then
        "$pack" --meta="$work/meta.json" --dir="$work/trees/$app" ${compress:+--compress="$compress"} \
            ${cluster_size:+--cluster-size="$cluster_size"} ${tail_packing:+--tail-packing} \
            ${alt_launcher:+--launcher="$alt_launcher"} "${alt_pack_options[@]}" -o "$work/$app-alt.ryx" >/dev/null
        alt_sections[$app]=$(($(section_size "$work/$app-alt.ryx" tarnwick.bundle) +
            $(section_size "$work/$app-alt.ryx" tarnwick.verity)))
    fi
    mksquashfs "$work/trees/$app" "$work/$app.sqfs" -noI -noD -noF -noX -no-xattrs -no-progress \
        -quiet >/dev/null
    mksquashfs "$work/trees/$app" "$work/$app-zstd.sqfs" -comp zstd -no-xattrs -no-progress \
        -quiet >/dev/null
    digests[$app]=$("$work/$app.ryx" --print-meta | python3 -c 'import json, sys; print(json.load(sys.stdin)["digest"])')
    sections[$app]=$(($(section_size "$work/$app.ryx" tarnwick.bundle) +
        $(section_size "$work/$app.ryx" tarnwick.verity)))
    printf '  %-12s tree %5d MiB, %5d files; bundle %5d MiB; squashfs %5d MiB; image + tree %d B' \
        "$app" $(($(du -sb "$work/trees/$app" | cut -f1) >> 20)) \
        "$(find "$work/trees/$app" -type f | wc -l)" $(($(stat -c %s "$work/$app.ryx") >> 20)) \
        $(($(stat -c %s "$work/$app.sqfs") >> 20)) "${sections[$app]}"
    printf ' = %s x the zstd squashfs (%d B)\n' \
        "$(ratio "${sections[$app]}" "$(stat -c %s "$work/$app-zstd.sqfs")")" \
        "$(stat -c %s "$work/$app-zstd.sqfs")"
done

# Does the launcher keep a mount after its run when asked to?
declare -n probe_args=${apps[0]}_args
RYX_KEEP_MOUNTED=30 "$work/${apps[0]}.ryx" -- "${probe_args[@]}" </dev/null >/dev/null 2>&1 || true
if [ -n "$(mounts_under "$work")" ]; then
    second_way=way_second_kept
    second_label="second start (RYX_KEEP_MOUNTED)"
    release_kept_mounts
else
    second_way=way_second_mount
    second_label="kept mount (--mount)"
fi
ways=(way_native way_first way_first_unprofiled "$second_way" way_squashfuse way_squashfuse_zstd)
if [ -n "$alt" ]; then ways+=(way_alt_first); fi
declare -A way_labels=([way_native]="native" [way_first]="bundle, first start"
    [way_first_unprofiled]="bundle, first start without a start profile" [way_alt_first]="alt first"
    [$second_way]="bundle, $second_label" [way_squashfuse]="squashfuse_ll, uncompressed squashfs"
    [way_squashfuse_zstd]="squashfuse_ll, zstd squashfs")

# Runs one way of an app, standard output to FILE; a failure ends the bench.
run_way() {  # WAY APP OUTPUT
    "$1" "$2" </dev/null >"$3" 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        bench_fail "$2: ${way_labels[$1]} failed"
    }
}

echo "warm-up: every way must print what the native program prints"
for app in "${apps[@]}"; do
    if declare -F "${app}_prepare" >/dev/null; then "${app}_prepare"; fi
    run_way way_native "$app" "$work/native.out"
    for way in "${ways[@]}"; do
        run_way "$way" "$app" "$work/way.out"
        cmp -s "$work/native.out" "$work/way.out" || {
            diff "$work/native.out" "$work/way.out" >&2 || true
            bench_fail "$app: ${way_labels[$way]} prints something else than native"
        }
    done
done

echo "$runs rounds, each: every app, every way in turn"
declare -A samples=()
for ((round = 0; round < runs; round++)); do
    for app in "${apps[@]}"; do
        for way in "${ways[@]}"; do
            run_way "$way" "$app" /dev/null
            samples[$app:$way]+="$took_us "
        done
    done
done

declare -A medians=()
for app in "${apps[@]}"; do
    for way in "${ways[@]}"; do
        # shellcheck disable=SC2086  # one number a word
        medians[$app:$way]=$(printf '%s\n' ${samples[$app:$way]} | median)
    done
done

declare -A app_labels=([python]="Python $python_version imports" [pandoc]="pandoc --version"
    [libreoffice]="LibreOffice headless txt->pdf" [true]="\`true\` loader")
first_of() { echo "${medians[$1:way_first]}"; }
second_of() { echo "${medians[$1:$second_way]}"; }
native_of() { echo "${medians[$1:way_native]}"; }
squashfuse_of() { echo "${medians[$1:way_squashfuse]}"; }
squashfuse_zstd_of() { echo "${medians[$1:way_squashfuse_zstd]}"; }

echo
echo "medians of $runs rounds, ms (second: $second_label)"
printf '%-12s %9s %9s %9s %10s %11s %13s %12s\n' app native first second squashfuse \
    first/sqfs second/native first/native
for app in "${apps[@]}"; do
    printf '%-12s %9s %9s %9s %10s %11s %13s %12s\n' "$app" "$(ms "$(native_of "$app")")" \
        "$(ms "$(first_of "$app")")" "$(ms "$(second_of "$app")")" "$(ms "$(squashfuse_of "$app")")" \
        "$(ratio "$(first_of "$app")" "$(squashfuse_of "$app")")" \
        "$(ratio "$(second_of "$app")" "$(native_of "$app")")" \
        "$(ratio "$(first_of "$app")" "$(native_of "$app")")"
done

# The same as a markdown table.
row() {  # LABEL FUNCTION (prints one cell of an app)
    local label=$1 cell=$2 line app
    line="| $label |"
    for app in "${apps[@]}"; do line+=" $("$cell" "$app") |"; done
    echo "$line"
}
cell_ms() { echo "$(ms "$("$1_of" "$2")") ms"; }
native_ms() { cell_ms native "$1"; }
first_ms() { cell_ms first "$1"; }
second_ms() { cell_ms second "$1"; }
unprofiled_of() { echo "${medians[$1:way_first_unprofiled]}"; }
unprofiled_ms() { cell_ms unprofiled "$1"; }
first_per_unprofiled() { ratio "$(first_of "$1")" "$(unprofiled_of "$1")"; }
squashfuse_ms() { cell_ms squashfuse "$1"; }
squashfuse_zstd_ms() { cell_ms squashfuse_zstd "$1"; }
first_per_squashfuse() { ratio "$(first_of "$1")" "$(squashfuse_of "$1")"; }
first_per_squashfuse_zstd() { ratio "$(first_of "$1")" "$(squashfuse_zstd_of "$1")"; }
size_per_zstd() { ratio "${sections[$1]}" "$(stat -c %s "$work/$1-zstd.sqfs")"; }
second_per_native() { ratio "$(second_of "$1")" "$(native_of "$1")"; }
first_per_native() { ratio "$(first_of "$1")" "$(native_of "$1")"; }

echo
header="| |"
rule="|---|"
for app in "${apps[@]}"; do
    header+=" ${app_labels[$app]} |"
    rule+="---|"
done
echo "$header"
echo "$rule"
row "native" native_ms
row "${way_labels[way_first]}" first_ms
row "${way_labels[way_first_unprofiled]}" unprofiled_ms
row "${way_labels[$second_way]}" second_ms
row "${way_labels[way_squashfuse]}" squashfuse_ms
row "${way_labels[way_squashfuse_zstd]}" squashfuse_zstd_ms
row "first / squashfuse" first_per_squashfuse
row "first / squashfuse zstd" first_per_squashfuse_zstd
row "image + tree / zstd squashfs" size_per_zstd
row "second / native" second_per_native
row "first / native" first_per_native
row "first / first without a profile" first_per_unprofiled
if [ -n "$alt" ]; then
    alt_first_ms() { echo "$(ms "${medians[$1:way_alt_first]}") ms"; }
    alt_per_first() { ratio "${medians[$1:way_alt_first]}" "$(first_of "$1")"; }
    alt_per_squashfuse() { ratio "${medians[$1:way_alt_first]}" "$(squashfuse_of "$1")"; }
    alt_per_squashfuse_zstd() { ratio "${medians[$1:way_alt_first]}" "$(squashfuse_zstd_of "$1")"; }
    alt_size_per_zstd() { ratio "${alt_sections[$1]}" "$(stat -c %s "$work/$1-zstd.sqfs")"; }
    alt_label="alt first (${alt_launcher:+$alt_launcher}${alt_launcher:+${ALT_PACK_OPTIONS:+, }}${ALT_PACK_OPTIONS:-})"
    row "$alt_label" alt_first_ms
    row "alt first / first" alt_per_first
    row "alt first / squashfuse" alt_per_squashfuse
    row "alt first / squashfuse zstd" alt_per_squashfuse_zstd
    row "alt image + tree / zstd squashfs" alt_size_per_zstd
fi
