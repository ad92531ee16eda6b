#!/usr/bin/env bash
# Memory of a backlog: a printer that reads nothing while the tills post a
# burst of realistic 576 x 3000 receipts (curl, 8 at a time), then reads.
# Prints the Release test server's resident memory before the burst, with
# the whole burst waiting, its peak, and after the printer has taken every
# receipt; exits 1 when a receipt is lost (the sink's bytes differ from
# accepted receipts x bytes per receipt) or a post fails.
#
# VARNEL_BENCH_RECEIPTS sets the burst (default 400); VARNEL_BENCH_SERVER
# names another test server binary (an older commit's); VARNEL_HISTORY=off
# turns the job records off. Builds in $VARNEL_BENCH_BUILD (default
# build/bench-receipt), as receipt_load.sh does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build/bench-receipt}"
receipts="${VARNEL_BENCH_RECEIPTS:-400}"

command -v curl >/dev/null || { echo "backlog_memory: curl is missing (scripts/install-deps.sh --test)" >&2; exit 2; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON \
  -DVARNEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target varnel_test_server receipt_sink receipt_doc -j2 >/dev/null
server_bin="${VARNEL_BENCH_SERVER:-$build/tests/support/varnel_test_server}"

work="$(mktemp -d)"
me=backlog_memory
# shellcheck source=receipt_common.sh
source "$root/bench/receipt_common.sh"

"$build/bench/receipt_doc" "$work/receipt.xml" 576 3000
"$build/bench/receipt_sink" "$work/sink.status" --hold "$work/hold" >"$work/sink.out" &
sink_pid=$!
sink_port="$(wait_line "$work/sink.out" PORT 10)"
printf '{"bench":{"address":"127.0.0.1:%s"}}' "$sink_port" >"$work/config.json"
(cd "$work" && exec "$server_bin") >"$work/server.out" 2>&1 &
server_pid=$!
port="$(wait_line "$work/server.out" PORT 20)"
url="http://127.0.0.1:$port/bench/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000"

post() {
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: text/plain;charset=UTF-8' \
    --data-binary "@$work/receipt.xml" "$url"
}
kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$server_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Two receipts alone give the bytes a printer receives per receipt (the
# first one's connection also carries the status question).
for warm in first second; do
  [[ "$(post)" == 200 ]] || { echo "backlog_memory: warm-up request failed" >&2; exit 1; }
  wait_drained
  [[ "$warm" == first ]] && first_bytes="$(status_field bytes)"
done
per_receipt=$(($(status_field bytes) - first_bytes))
rest_before="$(kib VmRSS)"
echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true

touch "$work/hold"
export -f post
export work url
codes="$(seq "$receipts" | xargs -P 8 -I{} bash -c post)"
ok="$(grep -c '^200$' <<<"$codes" || true)"
waiting="$(kib VmRSS)"
rm "$work/hold"
wait_drained
peak="$(kib VmHWM)"
sleep 2
rest_after="$(kib VmRSS)"

total_accepted="$(accepted)"
want_bytes=$((first_bytes + (total_accepted - 1) * per_receipt))
got_bytes="$(status_field bytes)"
printf '%-9s %9s %15s %13s %13s %14s\n' receipts answered_200 rss_before_MiB rss_waiting_MiB peak_MiB rss_after_MiB
printf '%-9s %9s %15s %13s %13s %14s\n' "$receipts" "$ok" "$(mib "$rest_before")" "$(mib "$waiting")" \
  "$(mib "$peak")" "$(mib "$rest_after")"
echo "receipts accepted: $total_accepted; printer bytes: $got_bytes (expected $want_bytes)"
failed=0
[[ "$ok" == "$receipts" ]] || { echo "backlog_memory: $((receipts - ok)) posts were not answered 200" >&2; failed=1; }
[[ "$got_bytes" == "$want_bytes" ]] || { echo "backlog_memory: receipts lost or damaged" >&2; failed=1; }
exit "$failed"
