#!/usr/bin/env bash
# All benchmarks, one after another: the launcher's size, SHA-256 throughput,
# start-to-mounted, start-to-exit with extraction, block-by-block verification
# and the check of a publisher signature. Run on demand (`make bench`); not
# part of the tests.
#   bench/run.sh [BUILD_DIR]   (a Release build with -DRYX_BUILD_BENCH=ON)
# shellcheck source=bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
bench_start run build-bench "${1:-}"

echo "== launcher size"
"$bench_dir/launcher_size.sh" "$build"
echo
echo "== SHA-256 throughput"
"$build/bench/ryx_sha256_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
echo "== start to mounted"
"$bench_dir/mount_bench.sh" "$build"
echo
echo "== start to exit, extraction"
"$bench_dir/run_bench.sh" "$build"
echo
echo "== block-by-block verification"
"$bench_dir/verity_bench.sh" "$build"
echo
echo "== start to exit where FUSE cannot be used as usual"
"$bench_dir/fallback_bench.sh" "$build"
echo
echo "== publisher signature check"
"$bench_dir/signature_bench.sh" "$build"
echo
echo "== updates: ryx update against a full download and zsync"
"$bench_dir/update_bench.sh" "$build"
