#!/usr/bin/env bash
# Load run of the receipt route end to end: a realistic 576 x 3000 receipt
# posted again and again over keep-alive connections (wrk, 1, 8 and 64
# connections) to "/bench/cgi-bin/epos/service.cgi" of the Release test
# server, whose printer is a loopback sink that reads and discards.
#
# Prints, per connection count: receipts accepted per second (replies 200),
# receipts printed per second (from the start of the run until every
# accepted receipt's print job has closed its printer connection), reply
# time p50 / p99, the server's CPU time (user + system) per printed receipt
# over that same span, and the server's peak resident memory during the
# step; and, to show how much of the machine the step used, the busy
# share of all cores (every process, this script's wrk and sink included)
# and the CPU the rest of the machine spent per printed receipt. Exits 1 when a receipt is lost (the sink's byte count differs from
# accepted receipts x bytes per receipt), a request fails, or the run
# breaks, so a broken run never reads as a result.
#
# Needs wrk and curl (scripts/install-deps.sh --test). Builds in
# $VARNEL_BENCH_BUILD (default build/bench-receipt). VARNEL_BENCH_DURATION
# sets each wrk run's length (default 10s). VARNEL_BENCH_SERVER names
# another test server binary to measure (for example a build of an older
# commit), with the sink and the receipt of this tree; with
# VARNEL_BENCH_PORT set it may be the program itself (which listens on that
# fixed port and prints no PORT line). VARNEL_BENCH_CONNECTIONS sets the
# connection counts (default "1 8 64"). Run it with VARNEL_HISTORY=off to
# compare with the print history off.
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
server_bin="${VARNEL_BENCH_SERVER:-$build/tests/support/varnel_test_server}"

work="$(mktemp -d)"
me=receipt_load
# shellcheck source=receipt_common.sh
source "$root/bench/receipt_common.sh"

"$build/bench/receipt_doc" "$work/receipt.xml" 576 3000
export RECEIPT_DOC="$work/receipt.xml"

"$build/bench/receipt_sink" "$work/sink.status" >"$work/sink.out" &
sink_pid=$!
sink_port="$(wait_line "$work/sink.out" PORT 10)"

printf '{"bench":{"address":"127.0.0.1:%s"}}' "$sink_port" >"$work/config.json"
# Every connection of the benchmark comes from one address: no cap on them.
(cd "$work" && VARNEL_MAX_CLIENT_CONNS=0 exec "$server_bin") >"$work/server.out" 2>&1 &
server_pid=$!
if [[ -n "${VARNEL_BENCH_PORT:-}" ]]; then
  port="$VARNEL_BENCH_PORT"
  for ((i = 0; i < 200; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break
    sleep 0.1
  done
else
  port="$(wait_line "$work/server.out" PORT 20)"
fi
url="http://127.0.0.1:$port/bench/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000"

# Two receipts alone give the bytes a printer receives per receipt. The
# first one's connection also carries the printer's status question, which
# a printer that does not answer is not asked again for a while.
for warm in first second; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain;charset=UTF-8' \
    --data-binary "@$work/receipt.xml" "$url")"
  [[ "$code" == 200 ]] || { echo "receipt_load: warm-up request answered $code" >&2; exit 1; }
  wait_drained
  [[ "$warm" == first ]] && first_bytes="$(status_field bytes)"
done
per_receipt=$(($(status_field bytes) - first_bytes))
echo "receipt: $(stat -c %s "$work/receipt.xml") request bytes, $per_receipt printer bytes"

# CPU time of the server so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
tick_hz="$(getconf CLK_TCK)"
# Busy and total clock ticks of the whole machine (all cores).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
now_ns() { date +%s%N; }

failed=0
printf '%-6s %10s %10s %8s %8s %8s %12s %9s %7s %7s %13s\n' conns accepted/s printed/s p50_ms p99_ms max_ms cpu_ms/print peak_MiB errors busy_% others_ms/print
for c in "${counts[@]}"; do
  threads=$((c < 2 ? c : 2))
  # Peak RSS per step: writing 5 to clear_refs resets VmHWM.
  echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
  printed_before="$(status_field finished)"
  cpu_before="$(cpu_ticks)"
  read -r busy_before total_before < <(machine_ticks)
  start_ns="$(now_ns)"
  out="$(wrk -t"$threads" -c"$c" -d"$duration" --timeout 60s -s "$root/bench/receipt_load.lua" "$url")"
  line="$(grep '^RESULT ' <<<"$out")" || { echo "$out" >&2; echo "receipt_load: wrk printed no result" >&2; exit 1; }
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$line"; }
  requests="$(field requests)"
  errors=$(($(field non2xx) + $(field connect_err) + $(field read_err) + $(field write_err) + $(field timeouts)))
  rps="$(awk -v n="$requests" -v us="$(field duration_us)" 'BEGIN { printf "%.1f", n / (us / 1e6) }')"
  wait_drained
  end_ns="$(now_ns)"
  printed=$(($(status_field finished) - printed_before))
  cpu=$(($(cpu_ticks) - cpu_before))
  read -r busy_after total_after < <(machine_ticks)
  busy=$((busy_after - busy_before))
  busy_pct="$(awk -v b="$busy" -v t="$((total_after - total_before))" 'BEGIN { printf "%.0f", t ? 100 * b / t : 0 }')"
  others_ms="$(awk -v b="$busy" -v s="$cpu" -v hz="$tick_hz" -v n="$printed" 'BEGIN { printf "%.2f", n ? (b - s) * 1000 / hz / n : 0 }')"
  pps="$(awk -v n="$printed" -v ns="$((end_ns - start_ns))" 'BEGIN { printf "%.1f", n / (ns / 1e9) }')"
  cpu_ms="$(awk -v t="$cpu" -v hz="$tick_hz" -v n="$printed" 'BEGIN { printf "%.2f", n ? t * 1000 / hz / n : 0 }')"
  peak="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")"
  ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
  printf '%-6s %10s %10s %8s %8s %8s %12s %9s %7s %7s %13s\n' "$c" "$rps" "$pps" "$(ms "$(field p50_us)")" \
    "$(ms "$(field p99_us)")" "$(ms "$(field max_us)")" "$cpu_ms" "$((peak / 1024))" "$errors" "$busy_pct" "$others_ms"
  ((errors == 0)) || failed=1
done

total_accepted="$(accepted)"
want_bytes=$((first_bytes + (total_accepted - 1) * per_receipt))
got_bytes="$(status_field bytes)"
peak_kib="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")"
echo "receipts accepted: $total_accepted; printer bytes: $got_bytes (expected $want_bytes)"
echo "server peak RSS of the last step: $((peak_kib / 1024)) MiB ($peak_kib KiB)"
if [[ "$got_bytes" != "$want_bytes" ]]; then
  echo "receipt_load: receipts lost or damaged" >&2
  failed=1
fi
exit "$failed"
