#!/usr/bin/env bash
# All benchmarks, one after another: the launcher's size, SHA-256 throughput,
# start-to-mounted, start-to-exit with extraction, and block-by-block
# verification. Run on demand (`make bench`); not part of the tests.
#   bench/run.sh [BUILD_DIR]   (a Release build with -DRYX_BUILD_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)

echo "== launcher size"
"$here/launcher_size.sh" "$build"
echo
echo "== SHA-256 throughput"
"$build/bench/ryx_sha256_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
echo "== start to mounted"
"$here/mount_bench.sh" "$build"
echo
echo "== start to exit, extraction"
"$here/run_bench.sh" "$build"
echo
echo "== block-by-block verification"
"$here/verity_bench.sh" "$build"
echo
echo "== start to exit where FUSE cannot be used as usual"
"$here/fallback_bench.sh" "$build"
