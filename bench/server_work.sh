#!/usr/bin/env bash
# shellcheck disable=SC2034  # the apps' arrays are read through namerefs
# The image server's work for one first start of the app start benchmark's apps:
# the positioned reads of the bundle (all processes of the run; the launcher's own
# lookups are in it and the same for every launcher), the server's CPU time and
# its peak RSS, for this build's launcher and, side by side, another one.
#
#   bench/server_work.sh [BUILD_DIR]    (default: build-bench)
#   ALT_LAUNCHER=FILE                   also bundles packed with this launcher
#   APPS=python,pandoc,true             the apps
#   RUNS=5                              rounds (the ways interleaved in each)
#   PACK_OPTIONS='--compress=lz4hc'     more ryx-pack options for every bundle
#
# Reads: `strace -f -P BUNDLE -e trace=pread64,read` over one first start, the
# calls counted (strace slows the run; only the count is taken from it).
# CPU and RSS: a run with RYX_KEEP_MOUNTED=30, then utime + stime and VmHWM of
# the server that keeps the mount, read from /proc before its mount is
# detached: the CPU time is the scheduler's run time of its threads
# (se.sum_exec_runtime in /proc/PID/task/*/sched, microseconds; utime and stime
# count clock ticks of 10 ms).
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start server_work build-bench "${1:-}"
runs=${RUNS:-5}
IFS=, read -r -a apps <<<"${APPS:-python,pandoc,true}"
alt_launcher=${ALT_LAUNCHER:-}
read -r -a pack_options <<<"${PACK_OPTIONS:-}"
app_bench_start "${apps[@]}"
require_tools /usr/bin/strace
bench_stop() { release_kept; }
bench_work_dir
bench_runtime_dir
# shellcheck source=app_trees.sh
. "$bench_dir/app_trees.sh"

launchers=(this)
[ -z "$alt_launcher" ] || launchers+=(alt)
bench_meta >"$work/meta.json"
for app in "${apps[@]}"; do
    "${app}_tree"
    "$pack" --meta="$work/meta.json" --dir="$work/trees/$app" "${pack_options[@]}" -o "$work/$app-this.ryx" >/dev/null
    if [ -n "$alt_launcher" ]; then
        "$pack" --meta="$work/meta.json" --dir="$work/trees/$app" "${pack_options[@]}" \
            --launcher="$alt_launcher" -o "$work/$app-alt.ryx" >/dev/null
    fi
done

# Detaches the kept mounts and waits (at most 5 s) for their servers to end.
release_kept() {
    local point deadline=$((${EPOCHREALTIME/./} + 5000000))
    while read -r point; do
        fusermount3 -u -z "$point" || true
    done < <(awk -v root="$XDG_RUNTIME_DIR" 'index($2, root "/") == 1 { print $2 }' /proc/mounts)
    while pgrep -f -- "$work/[a-z]*-[a-z]*\.ryx" >/dev/null; do
        ((${EPOCHREALTIME/./} < deadline)) || bench_fail "a server is still running"
        sleep 0.01
    done
}

declare -A reads=() cpu=() rss=()
for ((round = 0; round < runs; round++)); do
    for app in "${apps[@]}"; do
        declare -n args=${app}_args
        for launcher in "${launchers[@]}"; do
            bundle=$work/$app-$launcher.ryx
            strace -f -qq -c -o "$work/strace" -P "$bundle" -e trace=pread64,read \
                "$bundle" -- "${args[@]}" </dev/null >/dev/null 2>&1 || bench_fail "$app: the run under strace failed"
            reads[$app:$launcher]+="$(awk '$NF == "total" { print $4 }' "$work/strace") "
            RYX_KEEP_MOUNTED=30 "$bundle" -- "${args[@]}" </dev/null >/dev/null 2>&1 || bench_fail "$app: the run failed"
            server=$(pgrep -f -- "$bundle" | head -n1) || bench_fail "$app: no server kept the mount"
            cpu[$app:$launcher]+="$(awk '/^se.sum_exec_runtime/ { ms += $3 } END { printf "%.1f", ms }' \
                "/proc/$server"/task/*/sched) "
            rss[$app:$launcher]+="$(awk '/^VmHWM:/ { print $2 }' "/proc/$server/status") "
            release_kept
        done
    done
done

# shellcheck disable=SC2086  # one number a word
med() { printf '%s\n' $1 | median; }
# shellcheck disable=SC2086
range() { printf '%s\n' $1 | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
echo "medians of $runs rounds (min-max)"
echo "| app | launcher | reads of the bundle | server CPU ms | server peak RSS KiB |"
echo "|---|---|---|---|---|"
for app in "${apps[@]}"; do
    for launcher in "${launchers[@]}"; do
        key=$app:$launcher
        echo "| $app | $launcher | $(med "${reads[$key]}") ($(range "${reads[$key]}")) |" \
            "$(med "${cpu[$key]}") ($(range "${cpu[$key]}")) | $(med "${rss[$key]}") ($(range "${rss[$key]}")) |"
    done
done
