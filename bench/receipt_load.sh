#!/usr/bin/env bash
# Load run of the receipt route end to end: a realistic 576 x 3000 receipt
# posted again and again over keep-alive connections (wrk, 1, 8 and 64
# connections) to "/bench/cgi-bin/epos/service.cgi" of the Release test
# server, whose printer is a loopback sink that reads and discards.
#
# Prints requests per second, latency percentiles and the server's CPU time
# per accepted receipt (user + system, the print jobs included) per
# connection count, and the server's peak resident memory (VmHWM). Run it
# with VARNEL_HISTORY=off to compare with the print history off. Exits 1
# when a receipt is lost (the sink's byte count differs from accepted
# receipts x bytes per receipt), a request fails, or the run breaks, so a
# broken run never reads as a result.
#
# Needs wrk and curl (scripts/install-deps.sh --test). Builds in
# $VARNEL_BENCH_BUILD (default build/bench-receipt). VARNEL_BENCH_DURATION
# sets each wrk run's length (default 10s), VARNEL_BENCH_CONNECTIONS the
# connection counts (default "1 8 64").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build/bench-receipt}"
duration="${VARNEL_BENCH_DURATION:-10s}"
read -r -a counts <<<"${VARNEL_BENCH_CONNECTIONS:-1 8 64}"

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "receipt_load: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON \
  -DVARNEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target varnel_test_server receipt_sink receipt_doc -j2 >/dev/null

work="$(mktemp -d)"
sink_pid=""
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for a "PORT <n>" line in file $1 and prints n.
wait_port() {
  local file="$1" limit="$2" i
  for ((i = 0; i < limit * 10; i++)); do
    if grep -q '^PORT ' "$file" 2>/dev/null; then
      grep -m1 '^PORT ' "$file" | cut -d' ' -f2
      return 0
    fi
    sleep 0.1
  done
  echo "receipt_load: no PORT line in $file" >&2
  return 1
}

# The server's CPU time so far, user + system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
tick_hz="$(getconf CLK_TCK)"

status_field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" "$work/sink.status"; }
accepted() { grep -c 'INFO: epos image accepted: printer=bench' "$work/server.out" || true; }

# Waits (at most 300 s) until every accepted receipt's connection was closed
# by the server, that is until its print job has ended.
wait_drained() {
  local i
  for ((i = 0; i < 3000; i++)); do
    local want got
    want="$(accepted)"
    got="$(status_field finished)"
    if [[ -n "$got" && "$got" -ge "$want" && "$want" -gt 0 ]]; then
      sleep 0.3
      [[ "$(accepted)" == "$want" && "$(status_field finished)" == "$got" ]] && return 0
    fi
    sleep 0.1
  done
  echo "receipt_load: print jobs did not drain (accepted $(accepted), finished $(status_field finished))" >&2
  return 1
}

"$build/bench/receipt_doc" "$work/receipt.xml" 576 3000
export RECEIPT_DOC="$work/receipt.xml"

"$build/bench/receipt_sink" "$work/sink.status" >"$work/sink.out" &
sink_pid=$!
sink_port="$(wait_port "$work/sink.out" 10)"

printf '{"bench":{"address":"127.0.0.1:%s"}}' "$sink_port" >"$work/config.json"
(cd "$work" && exec "$build/tests/support/varnel_test_server") >"$work/server.out" 2>&1 &
server_pid=$!
port="$(wait_port "$work/server.out" 20)"
url="http://127.0.0.1:$port/bench/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000"

# One receipt alone gives the bytes a printer receives per receipt.
code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain;charset=UTF-8' \
  --data-binary "@$work/receipt.xml" "$url")"
[[ "$code" == 200 ]] || { echo "receipt_load: warm-up request answered $code" >&2; exit 1; }
wait_drained
per_receipt="$(status_field bytes)"
echo "receipt: $(stat -c %s "$work/receipt.xml") request bytes, $per_receipt printer bytes"

failed=0
printf '%-6s %10s %10s %10s %10s %10s %10s %14s\n' conns req/s p50_ms p90_ms p99_ms max_ms errors cpu_ms/receipt
for c in "${counts[@]}"; do
  threads=$((c < 2 ? c : 2))
  ticks_before="$(cpu_ticks)"
  accepted_before="$(accepted)"
  out="$(wrk -t"$threads" -c"$c" -d"$duration" --timeout 60s -s "$root/bench/receipt_load.lua" "$url")"
  line="$(grep '^RESULT ' <<<"$out")" || { echo "$out" >&2; echo "receipt_load: wrk printed no result" >&2; exit 1; }
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  requests="$(field requests)"
  errors=$(($(field non2xx) + $(field connect_err) + $(field read_err) + $(field write_err) + $(field timeouts)))
  rps="$(awk -v n="$requests" -v us="$(field duration_us)" 'BEGIN { printf "%.1f", n / (us / 1e6) }')"
  ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
  ((errors == 0)) || failed=1
  wait_drained
  # Measured once the print jobs of this run have ended, so they count.
  cpu="$(awk -v t="$(($(cpu_ticks) - ticks_before))" -v hz="$tick_hz" -v n="$(($(accepted) - accepted_before))" \
    'BEGIN { printf "%.3f", (n > 0 ? t / hz * 1000 / n : 0) }')"
  printf '%-6s %10s %10s %10s %10s %10s %10s %14s\n' "$c" "$rps" "$(ms "$(field p50_us)")" "$(ms "$(field p90_us)")" \
    "$(ms "$(field p99_us)")" "$(ms "$(field max_us)")" "$errors" "$cpu"
done

total_accepted="$(accepted)"
want_bytes=$((total_accepted * per_receipt))
got_bytes="$(status_field bytes)"
peak_kib="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")"
echo "receipts accepted: $total_accepted; printer bytes: $got_bytes (expected $want_bytes)"
echo "server peak RSS: $((peak_kib / 1024)) MiB ($peak_kib KiB)"
if [[ "$got_bytes" != "$want_bytes" ]]; then
  echo "receipt_load: receipts lost or damaged" >&2
  failed=1
fi
exit "$failed"
