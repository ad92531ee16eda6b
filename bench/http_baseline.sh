#!/usr/bin/env bash
# HTTP baseline: varnel's routes that never block (the configuration page,
# the run-log page and /ping with no printers), and the configuration and
# history APIs with nothing configured or recorded (the listing is made on
# the I/O thread while the job store is idle, else on a worker), against
# nginx serving the same bytes as static files, both on loopback, with wrk
# at 1, 16 and 256 connections; then varnel's resident memory idle and with
# 1,000 idle keep-alive connections.
#
# Installs nothing: needs wrk, nginx, curl and python3 (scripts/install-deps.sh
# --test lists them). Builds the Release test server in build-soak (or
# $VARNEL_BENCH_BUILD), or uses $VARNEL_BENCH_SERVER when set. Prints a table;
# exits 1 when a goal is missed or a run fails, so the figures are never taken
# for a pass by mistake.
#
# Goals: varnel req/s >= 0.8 of nginx's on every route at every count;
# anonymous resident memory idle <= 2 MiB (RSS and PSS are printed beside
# it: clean library pages are shared and cost the machine little); 1,000
# idle connections cost <= 64 MiB more.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARNEL_BENCH_BUILD:-$root/build-soak}"
duration="${VARNEL_BENCH_DURATION:-10s}"
idle_conns="${VARNEL_BENCH_IDLE_CONNS:-1000}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_baseline: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 2; }
done

server="${VARNEL_BENCH_SERVER:-}"
if [[ -z "$server" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target varnel_test_server -j2 >/dev/null
  server="$build/tests/support/varnel_test_server"
fi
server="$(realpath "$server")"

# 1,000 connections need more descriptors than the usual soft limit of 1,024
# leaves; both servers inherit this.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/varnel-http-baseline.XXXXXX)"
chmod 755 "$work"  # nginx workers run as an unprivileged user
varnel_pid=""
nginx_pid=""
conn_failed=0
cleanup() {
  local rc=$?
  if [[ -n "$varnel_pid" ]]; then kill "$varnel_pid" 2>/dev/null || true; wait "$varnel_pid" 2>/dev/null || true; fi
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

vmrss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# Anonymous (heap, stacks) and file-backed (code, libraries) parts of VmRSS,
# and the proportional share (shared library pages divided among the
# processes that map them).
rss_split() {
  local pss
  pss="$(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || true)"
  awk -v pss="${pss:-?}" '/^RssAnon:/ {a=$2} /^RssFile:/ {f=$2} END {printf "anon %s, file %s, Pss %s", a, f, pss}' "/proc/$1/status"
}

# varnel with no printers: /ping then answers at once without dialling.
mkdir -p "$work/varnel"
echo '{}' >"$work/varnel/config.json"
# Every connection of the benchmark comes from one address: no cap on them.
(cd "$work/varnel" && VARNEL_MAX_CLIENT_CONNS=0 exec "$server" --listen 127.0.0.1:0 >"$work/varnel/stdout.log" 2>&1) &
varnel_pid=$!
varnel_port=""
for _ in $(seq 1 200); do
  varnel_port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/varnel/stdout.log" 2>/dev/null | head -1)"
  [[ -n "$varnel_port" ]] && break
  kill -0 "$varnel_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$varnel_port" ]] || { echo "http_baseline: varnel did not start" >&2; cat "$work/varnel/stdout.log" >&2; exit 1; }
sleep 1
rss_idle="$(vmrss_kib "$varnel_pid")"
anon_idle="$(awk '/^RssAnon:/ {print $2}' "/proc/$varnel_pid/status")"
rss_split_idle="$(rss_split "$varnel_pid")"
threads_idle="$(threads "$varnel_pid")"

# 1,000 idle keep-alive connections on the fresh process, so the heap that
# the load runs leave behind does not hide their cost.
conn_line="$(python3 "$root/bench/idle_conns.py" --port "$varnel_port" --pid "$varnel_pid" --conns "$idle_conns")" || conn_failed=1
rss_split_conns="$(rss_split "$varnel_pid")"

# The same bytes for nginx, fetched once from varnel.
routes=(config log ping api/config api/history)
mkdir -p "$work/www/api"
for r in "${routes[@]}"; do
  curl -sS -o "$work/www/$r" "http://127.0.0.1:$varnel_port/$r"
  chmod 644 "$work/www/$r"
done

nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /config { default_type "text/html; charset=utf-8"; }
    location = /log { default_type "text/html; charset=utf-8"; }
    location = /ping { default_type "text/plain; charset=utf-8"; }
    location /api/ { default_type "application/json"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/log" && break
  sleep 0.05
done
for r in "${routes[@]}"; do
  cmp -s "$work/www/$r" <(curl -sS "http://127.0.0.1:$nginx_port/$r") || { echo "http_baseline: nginx does not serve /$r" >&2; exit 1; }
done

# wrk's requests per second and average latency for one target. /ping with
# no printers answers 503 by design, so only varnel's /ping may be non-2xx.
run_wrk() {
  local conns="$1" url="$2" threads=2 out errors="Non-2xx\|Socket errors"
  ((conns < threads)) && threads="$conns"
  [[ "$url" == *:"$varnel_port"/ping ]] && errors="Socket errors"
  out="$(wrk -t"$threads" -c"$conns" -d"$duration" "$url")"
  if grep -q "$errors" <<<"$out"; then
    echo "http_baseline: errors against $url with $conns connections:" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/Requests\/sec:/ {rps=$2} /^ +Latency/ {lat=$2} END {printf "%s %s\n", rps, lat}' <<<"$out"
}

failed=0
echo "HTTP baseline: wrk -d$duration, $(nproc) cores, $(date -u +%Y-%m-%d)"
printf '%-12s %7s %12s %14s %12s %14s %12s %8s\n' route bytes connections "varnel req/s" "latency" "nginx req/s" "latency" ratio
for r in "${routes[@]}"; do
  bytes="$(stat -c %s "$work/www/$r")"
  for conns in 1 16 256; do
    read -r v_rps v_lat < <(run_wrk "$conns" "http://127.0.0.1:$varnel_port/$r") || failed=1
    read -r n_rps n_lat < <(run_wrk "$conns" "http://127.0.0.1:$nginx_port/$r") || failed=1
    ratio="$(awk -v v="${v_rps:-0}" -v n="${n_rps:-0}" 'BEGIN { if (n > 0) printf "%.2f", v / n; else print "n/a" }')"
    printf '%-12s %7s %12s %14s %12s %14s %12s %8s\n' "/$r" "$bytes" "$conns" "${v_rps:-?}" "${v_lat:-?}" "${n_rps:-?}" "${n_lat:-?}" "$ratio"
    awk -v r="$ratio" 'BEGIN { exit !(r >= 0.8) }' || { echo "  goal missed: varnel below 0.8 of nginx on /$r at $conns connections"; failed=1; }
  done
done
kill -0 "$varnel_pid" || { echo "http_baseline: varnel died under load" >&2; exit 1; }

sleep 1
rss_after_load="$(vmrss_kib "$varnel_pid")"
rss_conns="$(sed -n 's/.*rss_idle_conns_kib=\([0-9]*\).*/\1/p' <<<"$conn_line")"
rss_conns_before="$(sed -n 's/.*rss_before_kib=\([0-9]*\).*/\1/p' <<<"$conn_line")"
threads_conns="$(sed -n 's/.*threads_idle_conns=\([0-9]*\).*/\1/p' <<<"$conn_line")"
echo
printf '%-44s %10s\n' "varnel VmRSS" "KiB"
printf '%-44s %10s  (%s threads; %s)\n' "idle, after start" "$rss_idle" "$threads_idle" "$rss_split_idle"
printf '%-44s %10s  (%s threads; %s)\n' "with $idle_conns idle keep-alive connections" "${rss_conns:-?}" "${threads_conns:-?}" "$rss_split_conns"
cost=$(( ${rss_conns:-0} - ${rss_conns_before:-0} ))
printf '%-44s %10s\n' "cost of the connections" "$cost"
printf '%-44s %10s\n' "idle again, after the wrk runs" "$rss_after_load"
echo "  ($conn_line)"
((conn_failed == 0)) || { echo "  idle connections: not every connection was served and kept open"; failed=1; }
((anon_idle <= 2 * 1024)) || { echo "  goal missed: idle anonymous memory above 2 MiB"; failed=1; }
((cost <= 64 * 1024)) || { echo "  goal missed: $idle_conns idle connections cost more than 64 MiB"; failed=1; }
exit "$failed"
