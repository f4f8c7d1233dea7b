#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds them from bundles made by the packer, and
# runs each for a bounded time. Fails when any target finds a crash, a
# sanitizer report, a leak or a hang.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET]     (default: $RYX_FUZZ_SECONDS, else 180)
# Settings (environment):
#   RYX_FUZZ_BUILD   build directory (default: build-fuzz beside this folder)
#   RYX_PACK         the packer that makes the seed bundles (default: build/ryx-pack)
#   RYX_FUZZ_TARGETS the targets to run, separated by blanks (default: all four)
#   RYX_FUZZ_PARALLEL set to 1: run the targets at the same time (each gets the
#                    whole time; `make fuzz` does this), else one after another
#   JOBS             parallel build jobs (default: 2)
# Each target keeps its growing corpus in $RYX_FUZZ_BUILD/corpus/TARGET across
# runs, and the log of its last run in $RYX_FUZZ_BUILD/logs/TARGET.log; inputs
# that fail are saved in $RYX_FUZZ_BUILD/artifacts/. A target's run ends at its
# first finding. A summary table (inputs run, inputs per second, crashes and
# time-outs found, corpus size) is printed and written to
# $RYX_FUZZ_BUILD/fuzz-summary.txt; crashes count every failing input saved
# (crash, sanitizer report, leak, out of memory), time-outs the inputs that ran
# past the time limit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-${RYX_FUZZ_SECONDS:-180}}
build=${RYX_FUZZ_BUILD:-$root/build-fuzz}
pack=${RYX_PACK:-$root/build/ryx-pack}
jobs=${JOBS:-2}
parallel=${RYX_FUZZ_PARALLEL:-0}
targets=${RYX_FUZZ_TARGETS:-section_reader_fuzzer meta_round_trip_fuzzer verification_fuzzer verity_fuzzer image_reader_fuzzer}
# The deps build: liberofs' sources for the image reader target, mkfs.erofs for its seeds.
deps_prefix=$("$root/deps/build-deps.sh" --print-prefix)

log() { printf 'fuzz: %s\n' "$*" >&2; }

seed_kind() {
    case $1 in
        meta_round_trip_fuzzer) echo meta ;;
        verity_fuzzer) echo verity ;;
        image_reader_fuzzer) echo image ;;
        *) echo elf ;;
    esac
}

# Largest input generated: room for documents several times the size of the
# seeds; the ELF targets keep libFuzzer's default, the largest seed bundle.
max_len_option() {
    case $1 in
        meta_round_trip_fuzzer) echo -max_len=16384 ;;
    esac
}

# The value of one libFuzzer final statistic in a log, or "?".
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1 | grep . || echo '?'; }

# The whole run is one function, so that bash has read all of it before it
# starts (an edit of this file during a long run cannot derail it).
main() {
    [[ $seconds =~ ^[1-9][0-9]*$ ]] || { log "seconds per target must be a positive number: $seconds"; exit 2; }
    command -v clang++ >/dev/null || { log "clang++ is missing (deps/install-packages.sh installs it)"; exit 1; }

    # Readable stack traces in crash reports, when the symbolizer is not on PATH.
    if ! command -v llvm-symbolizer >/dev/null; then
        for symbolizer in /usr/lib/llvm-*/bin/llvm-symbolizer; do
            [[ -x $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
        done
    fi

    [[ -d $deps_prefix ]] || { log "no deps build at $deps_prefix (run deps/build-deps.sh)"; exit 1; }
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DRYX_DEPS_PREFIX="$deps_prefix" >/dev/null
    cmake --build "$build" -j"$jobs" >/dev/null

    work=$(mktemp -d "${TMPDIR:-/tmp}/ryx-fuzz.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    RYX_MKFS_EROFS=$deps_prefix/bin/mkfs.erofs "$here/make_seeds.sh" "$work/seeds" "$build" "$pack"

    mkdir -p "$build/artifacts" "$build/logs"
    summary=$build/fuzz-summary.txt
    if [[ $parallel == 1 ]]; then
        local pids=()
        for target in $targets; do
            run_target "$target" &
            pids+=($!)
        done
        for pid in "${pids[@]}"; do wait "$pid" || true; done
    else
        for target in $targets; do run_target "$target" || true; done
    fi

    printf '%-24s %8s %12s %10s %8s %9s %8s  %s\n' \
        target seconds inputs inputs/s crashes time-outs corpus result >"$summary"
    failed=0
    for target in $targets; do
        cat "$work/$target.row" >>"$summary" 2>/dev/null ||
            printf '%-24s %8s  %s\n' "$target" "$seconds" 'FAILED (no result)' >>"$summary"
        grep -q ' ok$' "$work/$target.row" 2>/dev/null || failed=1
    done
    cat "$summary"
    return "$failed"
}

# Saved failing inputs of TARGET newer than the file STAMP, by kind.
findings() {
    local target=$1 stamp=$2 kinds=$3 count=0 kind
    for kind in $kinds; do
        count=$((count + $(find "$build/artifacts" -name "$target-$kind-*" -newer "$stamp" | wc -l)))
    done
    echo "$count"
}

# Runs one target for the given time and writes its summary row to
# $work/TARGET.row.
run_target() {
    local target=$1 corpus=$build/corpus/$1 run_log=$build/logs/$1.log result=ok
    local stamp=$work/$target.start
    mkdir -p "$corpus"
    touch "$stamp"
    log "$target: ${seconds}s"
    "$build/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -dict="$here/meta.dict" $(max_len_option "$target") \
        -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$work/seeds/$(seed_kind "$target")" >"$run_log" 2>&1 || result=FAILED
    if [[ $result != ok ]]; then
        tail -n 60 "$run_log" >&2
        log "$target failed; full log in $run_log"
    fi
    printf '%-24s %8s %12s %10s %8s %9s %8s  %s\n' "$target" "$seconds" \
        "$(stat number_of_executed_units "$run_log")" "$(stat average_exec_per_sec "$run_log")" \
        "$(findings "$target" "$stamp" 'crash leak oom')" "$(findings "$target" "$stamp" timeout)" \
        "$(find "$corpus" -type f | wc -l)" "$result" >"$work/$target.row"
    [[ $result == ok ]]
}

main "$@"
