#!/usr/bin/env bash
# Size of the launcher that every bundle carries (its fixed cost), next to the
# unstripped link and a plain `strip` of it, and checks that the carried one is
# static and has its signature note. Run on demand; not part of the tests.
#
#   bench/launcher_size.sh [BUILD_DIR]    (default: build)
# Bar: the launcher as bundles carry it <= 2 MiB; aim 1.5 MiB.
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start launcher_size build "${1:-}"

carried=$build/ryx-launcher
unstripped=$build/ryx-launcher.unstripped
debug=$build/ryx-launcher.debug
require_tools "$carried" "$unstripped"
[ -f "$debug" ] || bench_fail "missing $debug"

bench_work_dir
strip --strip-all -o "$work/stripped" "$unstripped"

readelf -l -W "$carried" | grep -q INTERP && bench_fail "$carried is not static"
readelf -S -W "$carried" | grep -q ' \.note\.ryx\.sig ' || bench_fail "$carried has no signature note"

size_row() {  # LABEL FILE
    local bytes
    bytes=$(stat -c %s "$2")
    printf '%-44s %11s %9s\n' "$1" "$bytes" "$(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }')"
}

printf '%-44s %11s %9s\n' "launcher" "bytes" "MiB"
size_row "as bundles carry it (ryx-launcher)" "$carried"
size_row "unstripped link (ryx-launcher.unstripped)" "$unstripped"
size_row "strip --strip-all of the link" "$work/stripped"
size_row "debug information (ryx-launcher.debug)" "$debug"
bytes=$(stat -c %s "$carried")
if ((bytes <= 2 * 1048576)); then
    echo "(bar: <= 2 MiB: met; aim: 1.5 MiB)"
else
    echo "(bar: <= 2 MiB: MISSED; aim: 1.5 MiB)"
fi
