#!/usr/bin/env bash
# Runs every benchmark once, in one Release build (build-bench, or
# $VARNEL_BENCH_BUILD): the raster, printer, core, history and metrics micro-benchmarks, the
# receipt load run, the HTTP baseline against nginx and the soak test.
# Installs nothing (scripts/install-deps.sh --test brings wrk and nginx).
# Exits 1 when any of them reports a missed goal or a failed check, after
# running all of them.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON \
  -DVARNEL_BUILD_BENCHMARKS=ON >/dev/null || exit 1
cmake --build "$build" -j2 --target raster_bench printer_bench core_bench history_bench metrics_bench varnel_test_server \
  receipt_sink receipt_doc >/dev/null || exit 1

export VARNEL_BENCH_BUILD="$build"
export VARNEL_BENCH_SERVER="$build/tests/support/varnel_test_server"
status=0
for step in "$build/bench/raster_bench" "$build/bench/printer_bench" "$build/bench/core_bench" "$build/bench/history_bench" "$build/bench/metrics_bench" \
    "$root/bench/receipt_load.sh" "$root/bench/records_compare.sh" "$root/bench/backlog_memory.sh" \
    "$root/bench/tls_load.sh" "$root/bench/http_baseline.sh" "$root/bench/soak/run.sh"; do
  echo "== $(basename "$step")"
  "$step" || { echo "== $(basename "$step") failed"; status=1; }
done
exit "$status"
