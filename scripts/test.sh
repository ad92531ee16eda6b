#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# three times: a normal build (with the browser tests), an address and
# undefined-behaviour sanitizer build, and a thread sanitizer build of the
# concurrency-heavy tests. Ends with one "N passed, N failed" line.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --test || exit 1
if [[ -f "$root/tests/browser/package-lock.json" ]]; then
  npm ci --prefix "$root/tests/browser" --no-audit --no-fund --loglevel=error || exit 1
fi
jobs="$(nproc)"
passed=0
failed=0
status=0

# run_suite <name> <build dir> <ctest args...>: runs ctest and adds its counts.
run_suite() {
  local name="$1" dir="$2"
  shift 2
  echo "=== $name ==="
  local out
  out="$(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1)"
  local rc=$?
  echo "$out"
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' <<<"$out" | tail -n1)"
  if [[ -n "$line" ]]; then
    local f t
    f="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    t="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    passed=$((passed + t - f))
    failed=$((failed + f))
  elif ((rc != 0)); then
    failed=$((failed + 1))
  fi
  ((rc == 0)) || status=1
}

build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
}

# 1. The normal build: every test, browser pages included. A compiler
# warning fails it, so new ones are not left for the next reader. The test
# code itself at -O1: it compiles a third faster than at -O2.
if build "$root/build/test" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2" -DVARNEL_WERROR=ON -DVARNEL_TEST_CODE_FLAGS=-O1; then
  run_suite "tests" "$root/build/test"
else
  echo "build failed"; failed=$((failed + 1)); status=1
fi

# 2. Address and undefined-behaviour sanitizers over the whole suite.
if build "$root/build/asan" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DVARNEL_SANITIZE=address -DVARNEL_BROWSER_TESTS=OFF; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "tests under address and undefined-behaviour sanitizers" "$root/build/asan"
else
  echo "sanitizer build failed"; failed=$((failed + 1)); status=1
fi

# 3. Thread sanitizer over the tests of tasks and locks, and over the real
# binary's stops (process_test), where threads end as the process does.
tsan_tests="server_test;worker_pool_test;service_test;executor_test;runlog_test;tcp_printer_test;print_job_test;send_test;config_api_test;epos_test;telegram_test;history_test;job_resume_test;metrics_test;process_test;backup_printer_test"
if build "$root/build/tsan" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DVARNEL_SANITIZE=thread \
    -DVARNEL_BROWSER_TESTS=OFF "-DVARNEL_TEST_ONLY=$tsan_tests"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "concurrency tests under the thread sanitizer" "$root/build/tsan"
else
  echo "thread sanitizer build failed"; failed=$((failed + 1)); status=1
fi

echo "$passed passed, $failed failed"
exit "$status"
