#!/usr/bin/env python3
"""Measures what idle keep-alive connections cost a server in resident memory.

Opens N connections to a loopback HTTP server, sends one request on each and
reads its whole reply (so every connection is established and served), keeps
them all open and idle, then reads the server's VmRSS and thread count from
/proc/<pid>/status. Prints one line:

  conns=<n> ok=<replies 200> rss_before_kib=<k> rss_idle_conns_kib=<k> threads_before=<t> threads_idle_conns=<t>

Standard library only; loopback only; bounded in count and time.
"""

import argparse
import ipaddress
import resource
import socket
import sys
import time


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name} for pid {pid}")


def read_reply(sock, deadline):
    """Reads one HTTP/1.1 reply with a Content-Length body; gives its status."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError("reply headers")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(body) < length:
        if time.monotonic() > deadline:
            raise TimeoutError("reply body")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        body += chunk
    return status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="the server's process id")
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--path", default="/log")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds to wait before reading VmRSS")
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("idle_conns: only loopback addresses")
    if not 1 <= args.conns <= 20000:
        sys.exit("idle_conns: --conns must be 1..20000")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, args.conns + 64)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    rss_before = status_field(args.pid, "VmRSS")
    threads_before = status_field(args.pid, "Threads")
    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n".encode()
    socks = []
    ok = 0
    deadline = time.monotonic() + 120
    try:
        for _ in range(args.conns):
            s = socket.create_connection((args.host, args.port), timeout=10)
            socks.append(s)
            s.sendall(request)
            if read_reply(s, deadline) == 200:
                ok += 1
        time.sleep(args.settle)
        rss_idle = status_field(args.pid, "VmRSS")
        threads_idle = status_field(args.pid, "Threads")
        # Every connection must still be open (a server that closed them
        # would not be holding their cost).
        open_now = 0
        for s in socks:
            s.setblocking(False)
            try:
                open_now += 1 if s.recv(1) else 0
            except BlockingIOError:
                open_now += 1
            except OSError:
                pass
    finally:
        for s in socks:
            s.close()
    print(f"conns={len(socks)} ok={ok} still_open={open_now} rss_before_kib={rss_before} "
          f"rss_idle_conns_kib={rss_idle} threads_before={threads_before} threads_idle_conns={threads_idle}")
    return 0 if ok == args.conns and open_now == args.conns else 1


if __name__ == "__main__":
    sys.exit(main())
