-- wrk script for bench/receipt_load.sh: posts the same receipt over
-- keep-alive connections and prints one machine-readable result line.
wrk.method = "POST"
wrk.path = "/bench/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000"
wrk.headers["Content-Type"] = "text/plain;charset=UTF-8"
local f = assert(io.open(os.getenv("RECEIPT_DOC"), "rb"))
wrk.body = f:read("*a")
f:close()

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d non2xx=%d connect_err=%d read_err=%d write_err=%d timeouts=%d " ..
    "p50_us=%d p90_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
