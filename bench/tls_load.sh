#!/usr/bin/env bash
# Receipts over HTTPS beside plain HTTP, in one run against one Release test
# server: a realistic 576 x 3000 receipt posted again and again over
# keep-alive connections (wrk, 1, 8 and 64 connections) to
# "/bench/cgi-bin/epos/service.cgi", first on the HTTP port, then on the
# HTTPS port; the printer is a loopback sink that reads and discards. Then
# full handshakes per second: `openssl s_time -new` (one client, a new
# session every time, no request) and wrk with "Connection: close" on
# GET /log (8 connections, a handshake per request), HTTP beside HTTPS.
#
# Prints requests per second and latency percentiles per connection count
# with the HTTPS / HTTP ratio, the handshake rates, and the server's
# resident memory idle and at its peak. Goal: HTTPS at least 0.8 x HTTP at
# every connection count. Exits 1 when the goal is missed, a receipt is lost
# (the sink's byte count differs from accepted receipts x bytes per
# receipt), a request fails or the run breaks, after printing its figures.
#
# Needs wrk, curl and openssl (scripts/install-deps.sh --test). Builds in
# $VARNEL_BENCH_BUILD (default build/bench-tls). VARNEL_BENCH_DURATION sets
# each wrk and s_time run's length (default 10s).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build/bench-tls}"
duration="${VARNEL_BENCH_DURATION:-10s}"
counts=(1 8 64)
goal=0.8

for tool in wrk curl openssl; do
  command -v "$tool" >/dev/null || { echo "tls_load: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON \
  -DVARNEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target varnel_test_server receipt_sink receipt_doc -j2 >/dev/null

work="$(mktemp -d)"
me=tls_load
# shellcheck source=receipt_common.sh
source "$root/bench/receipt_common.sh"
rss_kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$server_pid/status"; }

"$build/bench/receipt_doc" "$work/receipt.xml" 576 3000
export RECEIPT_DOC="$work/receipt.xml"

"$build/bench/receipt_sink" "$work/sink.status" >"$work/sink.out" &
sink_pid=$!
sink_port="$(wait_line "$work/sink.out" PORT 10)"

printf '{"bench":{"address":"127.0.0.1:%s"}}' "$sink_port" >"$work/config.json"
# Every connection of the benchmark comes from one address: no cap on them.
(cd "$work" && VARNEL_MAX_CLIENT_CONNS=0 exec "$build/tests/support/varnel_test_server" --tls 127.0.0.1:0) >"$work/server.out" 2>&1 &
server_pid=$!
http_port="$(wait_line "$work/server.out" PORT 20)"
https_port="$(wait_line "$work/server.out" TLSPORT 20)"
target="/bench/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000"
sleep 1
idle_kib="$(rss_kib VmRSS)"
grep -m1 'TLS certificate:' "$work/server.out" | sed 's/^.*INFO: //'

# One receipt alone on each port gives the bytes a printer receives per
# receipt and shows both ports answer. The first one's connection also
# carries the printer's status question, which a printer that does not
# answer is not asked again for a while.
for base in "http://127.0.0.1:$http_port" "https://127.0.0.1:$https_port"; do
  code="$(curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain;charset=UTF-8' \
    --data-binary "@$work/receipt.xml" "$base$target")"
  [[ "$code" == 200 ]] || { echo "tls_load: warm-up request to $base answered $code" >&2; exit 1; }
  wait_drained
  [[ -z "${first_bytes:-}" ]] && first_bytes="$(status_field bytes)"
done
per_receipt=$(($(status_field bytes) - first_bytes))
echo "receipt: $(stat -c %s "$work/receipt.xml") request bytes, $per_receipt printer bytes"

failed=0
# Runs wrk and prints "req/s p50_ms p90_ms p99_ms max_ms errors".
run_wrk() {
  local c="$1" url="$2" threads out line
  threads=$((c < 2 ? c : 2))
  out="$(wrk -t"$threads" -c"$c" -d"$duration" --timeout 60s -s "$root/bench/receipt_load.lua" "$url")"
  line="$(grep '^RESULT ' <<<"$out")" || { echo "$out" >&2; echo "tls_load: wrk printed no result" >&2; return 1; }
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
  local errors=$(($(field non2xx) + $(field connect_err) + $(field read_err) + $(field write_err) + $(field timeouts)))
  printf '%s %s %s %s %s %s\n' \
    "$(awk -v n="$(field requests)" -v us="$(field duration_us)" 'BEGIN { printf "%.1f", n / (us / 1e6) }')" \
    "$(ms "$(field p50_us)")" "$(ms "$(field p90_us)")" "$(ms "$(field p99_us)")" "$(ms "$(field max_us)")" "$errors"
}

printf '%-6s %-6s %10s %9s %9s %9s %9s %7s %8s\n' conns proto req/s p50_ms p90_ms p99_ms max_ms errors https/http
for c in "${counts[@]}"; do
  read -r plain_rps p50 p90 p99 max errors <<<"$(run_wrk "$c" "http://127.0.0.1:$http_port$target")"
  printf '%-6s %-6s %10s %9s %9s %9s %9s %7s\n' "$c" http "$plain_rps" "$p50" "$p90" "$p99" "$max" "$errors"
  ((errors == 0)) || failed=1
  wait_drained
  read -r tls_rps p50 p90 p99 max errors <<<"$(run_wrk "$c" "https://127.0.0.1:$https_port$target")"
  ratio="$(awk -v a="$tls_rps" -v b="$plain_rps" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-6s %-6s %10s %9s %9s %9s %9s %7s %8s\n' "$c" https "$tls_rps" "$p50" "$p90" "$p99" "$max" "$errors" "$ratio"
  ((errors == 0)) || failed=1
  awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r >= g) }' || { echo "tls_load: goal ${goal}x missed at $c connections"; failed=1; }
  wait_drained
done

# Full handshakes: s_time makes a new session for every connection and
# sends nothing; wrk with "Connection: close" makes one per request.
secs="${duration%s}"
stime="$(openssl s_time -connect "127.0.0.1:$https_port" -new -time "$secs" 2>&1)"
line="$(grep -m1 'connections in .* real seconds' <<<"$stime")" || { echo "$stime" >&2; echo "tls_load: s_time failed" >&2; exit 1; }
read -r n _ _ real _ <<<"$line"
echo "full handshakes, openssl s_time -new (1 client): $(awk -v n="$n" -v s="$real" 'BEGIN { printf "%.1f", n / s }')/s ($n in ${real} s)"
for base in "http://127.0.0.1:$http_port" "https://127.0.0.1:$https_port"; do
  out="$(wrk -t2 -c8 -d"$duration" -H 'Connection: close' "$base/log")"
  rps="$(sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\)/\1/p' <<<"$out")"
  if grep -q 'Socket errors\|Non-2xx' <<<"$out"; then
    grep 'Socket errors\|Non-2xx' <<<"$out" >&2
    failed=1
  fi
  echo "GET /log, a new connection per request (wrk, 8 connections), ${base%%:*}: $rps/s"
done

total_accepted="$(accepted)"
want_bytes=$((first_bytes + (total_accepted - 1) * per_receipt))
got_bytes="$(status_field bytes)"
echo "receipts accepted: $total_accepted; printer bytes: $got_bytes (expected $want_bytes)"
echo "server VmRSS idle after start: $idle_kib KiB; peak (VmHWM): $(rss_kib VmHWM) KiB"
if [[ "$got_bytes" != "$want_bytes" ]]; then
  echo "tls_load: receipts lost or damaged" >&2
  failed=1
fi
kill -0 "$server_pid" 2>/dev/null || { echo "tls_load: the server died" >&2; failed=1; }
exit "$failed"
