#!/usr/bin/env bash
# Builds the project and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build directory and runs the unit and
# integration tests there. Every sanitizer report, from the test programs, the
# launcher, its children or the detached image server, is written to a log
# file; the run fails when a test fails or when any report was written.
#
# Usage: tests/sanitize.sh [CTEST_ARGUMENTS...]
# Settings (environment):
#   RYX_ASAN_BUILD  build directory (default: build-asan beside tests/)
#   JOBS            parallel build jobs (default: 2)
# Needs the dependency build (deps/build-deps.sh, run by `make build`).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${RYX_ASAN_BUILD:-$root/build-asan}
jobs=${JOBS:-2}

log() { printf 'sanitize: %s\n' "$*" >&2; }

prefix=$("$root/deps/build-deps.sh" --print-prefix)
[[ -d $prefix/lib ]] || { log "no dependency build at $prefix: run deps/build-deps.sh first"; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DRYX_SANITIZE=ON -DRYX_DEPS_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j"$jobs"

# Reports go to files rather than to the stderr the tests compare: a detached
# image server has no terminal, and a launcher's report would only show up as
# a changed message. Tests also run programs as an unprivileged user, so the
# folder is writable by everyone, like /tmp.
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
(cd "$build" && ctest --output-on-failure "$@") || status=$?

# The soak tests SIGKILL runs at random moments. One killed while LeakSanitizer
# checks it at exit leaves a file with nothing but the checker's note that it
# lost the process's threads, or an empty one (killed before it wrote): neither
# holds a finding, so they are named and passed over.
lost_to_a_kill() { ! grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$1"; }

shopt -s nullglob
findings=()
for report in "$reports"/*; do
    if lost_to_a_kill "$report"; then
        log "passed over $report (a process killed during its exit-time leak check): $(head -c 200 "$report")"
    else
        findings+=("$report")
    fi
done
if ((${#findings[@]})); then
    log "sanitizer reports in $reports:"
    for report in "${findings[@]}"; do
        printf '==> %s <==\n' "$report" >&2
        head -n 80 "$report" >&2
    done
    status=1
fi
if ((status == 0)); then
    log "all tests passed under AddressSanitizer and UndefinedBehaviorSanitizer, no reports"
fi
exit "$status"
