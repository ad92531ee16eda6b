# Shared by receipt_load.sh and tls_load.sh, which source it after setting
# `me` (their name, for messages) and `work` (their scratch folder): the
# test server's and the sink's processes, and waits on them.

sink_pid=""
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $3 seconds for a "$2 <n>" line in file $1 and prints n.
wait_line() {
  local file="$1" key="$2" limit="$3" i
  for ((i = 0; i < limit * 10; i++)); do
    if grep -q "^$key " "$file" 2>/dev/null; then
      grep -m1 "^$key " "$file" | cut -d' ' -f2
      return 0
    fi
    sleep 0.1
  done
  echo "$me: no $key line in $file" >&2
  return 1
}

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
  echo "$me: print jobs did not drain (accepted $(accepted), finished $(status_field finished))" >&2
  return 1
}
