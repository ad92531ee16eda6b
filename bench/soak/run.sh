#!/usr/bin/env bash
# Soak test: builds the Release test server and runs the soak driver against
# it for about three minutes. Extra arguments go to soak.py (--warmup,
# --duration, --seed, --restarts). Exits non-zero when a check fails.
#   run.sh --restarts 5   stops (SIGTERM) and kills (SIGKILL) the service 5
#                         times each during the run and checks that no
#                         accepted job was lost.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build-soak}"
server="${VARNEL_BENCH_SERVER:-}"
if [[ -z "$server" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target varnel_test_server -j2 >/dev/null
  server="$build/tests/support/varnel_test_server"
fi
exec python3 "$root/bench/soak/soak.py" --server "$server" "$@"
