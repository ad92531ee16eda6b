#!/usr/bin/env bash
# The job records' cost end to end: receipt_load.sh run twice one after the
# other, records on (the default) then off (VARNEL_HISTORY=off), at 1, 8
# and 64 connections, printed side by side per connection count: printed
# receipts per second, the server's CPU per printed receipt and the records'
# share of it (on minus off), reply p50 and p99 and their ratio, peak RSS.
# With --soak it then runs the default soak (bench/soak/run.sh) and prints
# its memory at rest after warm-up and after the run.
#
# Takes what receipt_load.sh takes (VARNEL_BENCH_SERVER, _DURATION,
# _CONNECTIONS, _BUILD). Exits 1 when a run fails (a receipt lost, a
# request failed). On a machine busy with other work the figures move by
# 10-30% between runs: compare trees in one sitting, one after the other.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
soak=0
[[ "${1:-}" == "--soak" ]] && soak=1

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
failed=0
for mode in on off; do
  VARNEL_HISTORY="$mode" "$root/bench/receipt_load.sh" >"$out/$mode.txt" 2>&1 || failed=1
done

# The rows of one run: conns accepted/s printed/s p50 p99 max cpu peak errors busy others.
rows() { awk '$1 ~ /^[0-9]+$/ && NF == 11' "$out/$1.txt"; }
printf '%-6s %17s %21s %11s %15s %15s %7s %13s %8s\n' conns printed/s_on/off cpu_ms/print_on/off records_ms \
  p50_ms_on/off p99_ms_on/off p99_x peak_MiB_on/off busy_%
join <(rows on | sort -k1,1) <(rows off | sort -k1,1) | sort -n -k1,1 |
  awk '{ printf "%-6s %8s/%-8s %10s/%-10s %11.2f %7s/%-7s %7s/%-7s %7.2f %6s/%-6s %4s/%-3s\n",
         $1, $3, $13, $7, $17, $7 - $17, $4, $14, $5, $15, ($15 > 0 ? $5 / $15 : 0), $8, $18, $10, $20 }'
for mode in on off; do
  if ! rows "$mode" | grep -q .; then
    echo "records_compare: the run with records $mode printed no figures:" >&2
    cat "$out/$mode.txt" >&2
  fi
  grep -E '^receipts accepted|lost|receipt_load:' "$out/$mode.txt" | sed "s/^/records $mode: /"
done

if ((soak)); then
  "$root/bench/soak/run.sh" >"$out/soak.txt" 2>&1 || failed=1
  grep -iE 'rest|rss|heap|arena' "$out/soak.txt" | sed 's/^/soak: /'
fi
exit "$failed"
