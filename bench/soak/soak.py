#!/usr/bin/env python3
"""Soak test of the varnel service on loopback.

Eight simulated tills post ePOS-Print receipts, drawer pulses, Telegram-route
receipts and label lists to a running varnel_test_server for a few minutes,
while three fake printers record every byte they receive:

  kitchen  127.77.0.1:9100  no drawer bytes: receipts are cut into pages at
                            their cut bars. Drops its connection every few
                            pages and goes away (closes its listener) for
                            5 seconds now and then.
  counter  127.77.0.2:9100  drawer bytes and Telegram chat ids: receipts print
                            as one page after repeated-pattern removal, and a
                            copy goes to the relay.
  xp-236b  127.77.0.3:9100  the label printer (TSPL).

A fake HTTPS Telegram relay answers slowly and sometimes with 502. The
configuration is saved through POST /api/config a few times (each save
reloads the printers).

Every page drawn into a receipt carries a unique identifier row (a marker
followed by the identifier's bits, one byte per bit, and their complement), so
the pages can be found again in the GS v 0 bands the printers received.

At the end the script checks and prints:
  - every accepted receipt's every page reached its printer at least once,
    whole (followed by its cut), and in order within its connection;
  - every request got one of the replies specified for it;
  - the process never died (and stopped cleanly on SIGTERM);
  - its resident memory at rest after the run is within 2 MiB of its level
    at rest after warm-up (both the lowest reading over 6 s: the level the
    service comes back to at rest); anonymous memory and PSS are printed
    beside it;
  - every run.log line is whole.
It exits 1 when a check fails.

With --restarts N, the measured run also stops the service N times with
SIGTERM and kills it N times with SIGKILL (alternating, spread over the run),
starting it again on the same port each time; the memory checks are left out.
Jobs cut off are carried on at the next start, so the checks are that no job
was lost: every receipt the tills got 200 for has every page printed whole (a
page in flight at a kill may print twice), every Telegram copy of an accepted
receipt reached the relay for each of its chats (told apart by the identifier
rows in the PNG), no job is left pending or marked interrupted in the history,
and every SIGTERM stop ended with status 0.

Standard library only. Only loopback addresses are used; every loop is
bounded in count and in time.
"""

import argparse
import base64
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The configuration API always stores port 9100, so the printers differ by
# loopback address instead of by port.
PRINTER_PORT = 9100
PRINTER_RCVBUF = 4096  # the kernel doubles it
KITCHEN, COUNTER, LABEL = "kitchen", "counter", "xp-236b"
PRINTER_IPS = {KITCHEN: "127.77.0.1", COUNTER: "127.77.0.2", LABEL: "127.77.0.3"}
CUT = bytes.fromhex("1d5601")
DRAWER_HEX = "1b700019fa"
PRINTER_CHATS = " 1001, -1002 "
ROUTE_CHATS = "2001,2002"
PAPER_WIDTH = 576

EPOS_OK = b'<response success="true" code="">ok</response>'
LABELS_OK = b'{"success":true,"msg":"Labels printed successfully"}'
STATUS_OK = b'{"status":"ok"}'
RELAY_502_BODY = b"  Bad Gateway\n"

LOG_LINE = re.compile(rb"^\[\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|WARN|ERROR): ")
TELEGRAM_FAILURE = re.compile(
    rb"^\[[^\]]*\] ERROR: (telegram (send image failed|send test page failed|copy failed)|job resumed and failed): ")
CONTINUATION = re.compile(rb"^chat_id [^:\n]+: ")

# Identifier rows: marker, 24 bytes of bits (0xFF or 0x00), 24 of their
# complement. Any two identifiers differ in at least 16 pixels per row, so
# repeated-pattern removal never takes one page's row for another's.
ID_MARKER = b"\xf0\x0f\xcc\x33\xaa\x55"
ID_BITS = 24


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ---------------------------------------------------------------- receipts


def id_row(ident, width_bytes):
    bits = bytes(0xFF if ident >> (ID_BITS - 1 - i) & 1 else 0 for i in range(ID_BITS))
    comp = bytes(0xFF ^ b for b in bits)
    row = b"\x00\x00" + ID_MARKER + bits + comp
    return row + bytes(width_bytes - len(row))


def find_ids(band):
    """Identifiers drawn into the rows of one GS v 0 band, in row order."""
    out = []
    pos = band.find(ID_MARKER)
    n = len(ID_MARKER)
    while pos >= 0 and len(out) < 10000:
        bits = band[pos + n : pos + n + ID_BITS]
        comp = band[pos + n + ID_BITS : pos + n + 2 * ID_BITS]
        if len(comp) == ID_BITS and all(b in (0, 0xFF) for b in bits) and all(a ^ b == 0xFF for a, b in zip(bits, comp)):
            ident = 0
            for b in bits:
                ident = ident << 1 | (b & 1)
            if not out or out[-1] != ident:  # each page carries its row twice
                out.append(ident)
        pos = band.find(ID_MARKER, pos + 1)
    return out


def png_rows(data):
    """The packed rows of a 1-bit PNG (the relay's copies), or None."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    pos, width, height, bits, idat = 8, 0, 0, 0, []
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            width, height, bits = struct.unpack(">IIB", body[:9])
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + n
    if bits != 1 or not idat:
        return None
    try:
        raw = zlib.decompress(b"".join(idat))
    except zlib.error:
        return None
    stride = (width + 7) // 8
    rows, prev = [], bytes(stride)
    for y in range(height):
        line = raw[y * (stride + 1) : (y + 1) * (stride + 1)]
        if len(line) != stride + 1:
            return None
        f, cur = line[0], bytearray(line[1:])
        if f != 0:  # at one bit per pixel the left neighbour is the byte before
            for i in range(stride):
                a = cur[i - 1] if i else 0
                b = prev[i]
                c = prev[i - 1] if i else 0
                if f == 1:
                    cur[i] = (cur[i] + a) & 0xFF
                elif f == 2:
                    cur[i] = (cur[i] + b) & 0xFF
                elif f == 3:
                    cur[i] = (cur[i] + (a + b) // 2) & 0xFF
                elif f == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = bytes(cur)
        rows.append(prev)
    return rows


def png_ids(data):
    """The identifiers drawn into a PNG copy (black is palette index 1, as
    in the raster)."""
    rows = png_rows(data)
    return find_ids(b"".join(rows)) if rows else []


def text_rows(rng, width_bytes, rows):
    """Rows of printed text: about a quarter of the pixels black, with white
    side margins, never dark enough to pass for a cut bar."""
    inner = width_bytes - 4
    a = int.from_bytes(rng.randbytes(inner * rows), "big")
    b = int.from_bytes(rng.randbytes(inner * rows), "big")
    ink = (a & b).to_bytes(inner * rows, "big")
    return [b"\x00\x00" + ink[i * inner : (i + 1) * inner] + b"\x00\x00" for i in range(rows)]


_logos = {}


def logo_rows(width_bytes):
    """The shop's logo block: identical at the top of every part of every
    receipt, so a drawer printer finds it repeated and prints it once."""
    if width_bytes not in _logos:
        _logos[width_bytes] = text_rows(random.Random(7), width_bytes, 40)
    return _logos[width_bytes]


class IdSource:
    def __init__(self):
        self._mu = threading.Lock()
        self._next = 1

    def take(self):
        with self._mu:
            ident = self._next
            self._next += 1
            return ident


def make_receipt(rng, ids, width, parts, trailing_bar):
    """A receipt image of `parts` parts separated by cut bars (three black
    rows with white margins). Returns (width, height, content, part ids)."""
    wb = width // 8
    white = bytes(wb)
    bar = b"\xff" * wb
    rows = [white] * 8
    part_ids = []
    for p in range(parts):
        ident = ids.take()
        part_ids.append(ident)
        rows += logo_rows(wb)
        rows += [white] * 6 + [id_row(ident, wb)] * 2 + [white] * 6
        for _ in range(rng.randint(3, 10)):
            rows += text_rows(rng, wb, 24) + [white] * 6
        rows += [white] * 8
        if p < parts - 1 or trailing_bar:
            rows += [bar] * 3 + [white] * 10
    return width, len(rows), b"".join(rows), part_ids


def epos_document(width, height, content):
    data = base64.b64encode(content).decode()
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
        '<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">'
        f'<image width="{width}" height="{height}" color="color_1" mode="mono">{data}</image>'
        '<cut type="feed"/></epos-print></s:Body></s:Envelope>'
    ).encode()


PULSE_DOCUMENT = (
    '<?xml version="1.0" encoding="utf-8"?>'
    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
    '<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">'
    '<pulse drawer="drawer_1" time="pulse_100"/></epos-print></s:Body></s:Envelope>'
).encode()


# ---------------------------------------------------------------- printers


class FakePrinter:
    """A raw TCP printer on loopback that records the bytes of every
    connection. A flaky one drops connections every few pages and can go
    away for a while."""

    def __init__(self, name, ip, flaky, seed):
        self.name = name
        self.ip = ip
        self.flaky = flaky
        self.rng = random.Random(seed)
        self.mu = threading.Lock()  # guards everything below
        self.conns = []  # [bytearray] per accepted connection, in accept order
        self.meta = []  # [accepted at, ended at, how it ended] per connection
        self.open = {}  # id -> socket of connections still open
        self.last_byte = time.monotonic()
        self.drops = 0
        self.outages = 0
        self.listener = None
        self.stopping = False
        self.thread = None
        self.down = []  # [start, end] of each outage; end None while away
        self.kill = set()  # ids of open connections to drop now

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A printer's network interface buffers a few kilobytes, not the
        # megabytes of a loopback socket; accepted sockets inherit this.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PRINTER_RCVBUF)
        s.bind((self.ip, PRINTER_PORT))
        s.listen(128)
        s.settimeout(0.2)
        self.listener = s
        self.thread = threading.Thread(target=self._accept, args=(s,), daemon=True)
        self.thread.start()

    def _accept(self, s):
        while not self.stopping and self.listener is s:
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self._register(c)

    def _register(self, c, kill=False):
        with self.mu:
            buf = bytearray()
            self.conns.append(buf)
            meta = [time.monotonic(), None, "open"]
            self.meta.append(meta)
            self.open[id(c)] = c
            if kill:
                self.kill.add(id(c))
        threading.Thread(target=self._read, args=(c, buf, meta), daemon=True).start()

    def _read(self, c, buf, meta):
        # A drop models a printer that prints everything it has read and
        # then resets the connection: it first takes what is waiting in its
        # receive buffer. Bytes that arrive in the moment before the reset
        # are lost, at most one small receive window: the sender cannot
        # have seen that page taken whole, so it prints the page again.
        # Flaky: drop after a few cuts, at the cut or inside the next page.
        drop_after = self.rng.randint(2, 4) if self.flaky else None
        mid_page = self.flaky and self.rng.random() < 0.5
        budget = None
        cuts = 0
        tail = b""
        c.settimeout(0.2)
        deadline = time.monotonic() + 900
        try:
            while time.monotonic() < deadline:
                if id(c) in self.kill:
                    meta[2] = "outage"
                    self._drop(c, buf)
                    return
                try:
                    chunk = c.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    meta[2] = "closed by sender"
                    break
                with self.mu:
                    buf += chunk
                    self.last_byte = time.monotonic()
                if drop_after is None:
                    continue
                cuts += (tail + chunk).count(CUT)
                tail = chunk[-2:]
                if budget is None and cuts >= drop_after:
                    budget = len(buf) + (self.rng.randint(1, 40000) if mid_page else 0)
                if budget is not None and len(buf) >= budget:
                    with self.mu:
                        self.drops += 1
                    meta[2] = "dropped"
                    self._drop(c, buf)
                    return
        except OSError:
            pass
        finally:
            with self.mu:
                meta[1] = time.monotonic()
                self.open.pop(id(c), None)
                self.kill.discard(id(c))
            try:
                c.close()
            except OSError:
                pass

    def _drop(self, c, buf):
        # Bytes that arrive between the last read here and the reset are
        # acknowledged and then thrown away; main() shortens the interpreter's
        # switch interval so that gap stays in the microseconds.
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.setblocking(False)
        for _ in range(10000):
            try:
                chunk = c.recv(1 << 20)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            with self.mu:
                buf += chunk
                self.last_byte = time.monotonic()
        c.close()

    def go_away(self, seconds):
        """Closes the listener and every open connection, then listens again
        after `seconds`."""
        with self.mu:
            s, self.listener = self.listener, None
            self.kill.update(self.open)
            self.outages += 1
            self.down.append([time.monotonic(), None])
        # Connections the kernel completed but nobody accepted yet were
        # acknowledged by this printer too: take them and treat them alike.
        # Then stop listening at once: a plain close would leave the socket
        # listening while the accept thread still waits on it.
        s.setblocking(False)
        for _ in range(1000):
            try:
                c, _ = s.accept()
            except OSError:
                break
            self._register(c, kill=True)
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
        time.sleep(seconds)
        if not self.stopping:
            self.start()
        with self.mu:
            self.down[-1][1] = time.monotonic()

    def was_down(self, t0, t1):
        """Whether the printer was away at some moment between t0 and t1."""
        with self.mu:
            return any(start <= t1 and (end is None or end >= t0) for start, end in self.down)

    def stop(self):
        self.stopping = True
        if self.listener is not None:
            self.listener.close()

    def snapshot(self):
        with self.mu:
            return [bytes(b) for b in self.conns]

    def busy(self):
        with self.mu:
            return len(self.open), self.last_byte


def parse_stream(data, cut=CUT):
    """Splits one connection's bytes into pages: [(ids, whole)], where ids are
    the identifiers found in the page's complete GS v 0 bands and whole says
    whether the page's cut arrived."""
    pages = []
    cur = []
    cut_off = False
    i, n = 0, len(data)
    gsv0 = b"\x1dv0"
    while i < n:
        j = data.find(gsv0, i)
        k = data.find(cut, i)
        if j < 0 and k < 0:
            break
        if j >= 0 and (k < 0 or j < k):
            end = j + 8
            if end <= n:
                width_bytes = data[j + 4] | data[j + 5] << 8
                rows = data[j + 6] | data[j + 7] << 8
                end += width_bytes * rows
            if end > n:
                cut_off = True  # the connection ended inside this band
                break
            cur.extend(find_ids(data[j + 8 : end]))
            i = end
        else:
            pages.append((tuple(cur), True))
            cur = []
            i = k + len(cut)
    if cur or cut_off:
        pages.append((tuple(cur), False))
    return pages


# ---------------------------------------------------------------- relay


class RelayServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, ctx, rng):
        super().__init__(addr, RelayHandler)
        self.ctx = ctx
        self.rng = rng
        self.mu = threading.Lock()  # guards the counters below
        self.chats = {}
        self.requests = 0
        self.replied_502 = 0
        self.in_flight = 0
        self.bad_requests = 0
        self.handshake_failures = 0
        self.decode = False  # whether copies are decoded for their identifiers
        self.copies = {}  # chat -> set of identifiers seen in its copies

    def handle_error(self, request, client_address):
        # A sender that went away mid-request (cut off by a stop, killed)
        # is not the relay's failure; anything else is printed as usual.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a slow
        # client never holds up the accept loop.
        request.settimeout(60)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            with self.mu:
                self.handshake_failures += 1
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


class RelayHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            for _ in range(100000):
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
            return body
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        srv = self.server
        with srv.mu:
            srv.in_flight += 1
        try:
            body = self._body()
            m = re.search(rb'name="chat_id"\r\n\r\n([^\r]*)\r\n', body)
            ok_form = m is not None and b'filename="' in body and b"image/png" in body and b"\x89PNG" in body
            ids = png_ids(body[body.find(b"\x89PNG"):]) if srv.decode and ok_form else []
            with srv.mu:
                srv.requests += 1
                if not ok_form:
                    srv.bad_requests += 1
                chat = m.group(1).decode() if m else "?"
                srv.chats[chat] = srv.chats.get(chat, 0) + 1
                srv.copies.setdefault(chat, set()).update(ids)
                delay = srv.rng.uniform(0.2, 2.5)
                fail = srv.rng.random() < 0.25
            time.sleep(delay)  # a slow relay
            if fail:
                reply, status = RELAY_502_BODY, 502
            else:
                reply, status = b'{"ok":true,"result":{}}', 200
            with srv.mu:
                if fail:
                    srv.replied_502 += 1
            self.send_response(status)
            self.send_header("Content-Type", "text/plain" if fail else "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        finally:
            with srv.mu:
                srv.in_flight -= 1


def make_cert(tmp):
    cert = os.path.join(tmp, "relay.pem")
    key = os.path.join(tmp, "relay.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


# ---------------------------------------------------------------- service


def read_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_cpu_seconds(pid):
    """User and system CPU time the process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_memory_split(pid):
    """Anonymous and file-backed resident memory (KiB) and PSS, as text."""
    anon = file_ = pss = "?"
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                anon = line.split()[1]
            elif line.startswith("RssFile:"):
                file_ = line.split()[1]
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = line.split()[1]
    except OSError:
        pass
    return f"anon {anon} KiB, file {file_} KiB, PSS {pss} KiB"


def read_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def heap_figures(pid, out_path, trim=False):
    """Diagnostics through gdb, when it is installed: the allocator's own
    totals (malloc_stats, printed on the server's stderr) and, with trim,
    VmRSS after malloc_trim(0) gave free heap pages back. Tells a leak (bytes
    in use grow) from memory the allocator keeps for reuse. None without gdb."""
    if not shutil.which("gdb"):
        return None
    with open(out_path, "rb") as f:
        start = len(f.read())
    cmds = ["-ex", "call (void)malloc_stats()"]
    if trim:
        cmds += ["-ex", "call (int)malloc_trim(0)"]
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx"] + cmds, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    time.sleep(0.2)
    with open(out_path, "rb") as f:
        text = f.read()[start:]
    m = re.search(rb"Total \(incl\. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)", text)
    if not m:
        return None
    arenas = len(re.findall(rb"^Arena \d+:", text, re.M))
    return {"system_kib": int(m.group(1)) // 1024, "in_use_kib": int(m.group(2)) // 1024, "arenas": arenas,
            "rss_kib": read_rss_kib(pid)}


def config_body(save_no):
    def entry(name, **kw):
        e = {"name": name, "address": PRINTER_IPS[name], "paper_width": PAPER_WIDTH,
             "margin_bottom": 60 + 20 * (save_no % 5), "header": "", "cut_command": CUT.hex(),
             "cash_drawer_command": "", "print_datetime": False, "telegram_chat_id": ""}
        e.update(kw)
        return e

    return [
        entry(KITCHEN, header=f"Soak kitchen {save_no}", print_datetime=True),
        entry(COUNTER, header=f"Soak counter {save_no}", cash_drawer_command=DRAWER_HEX,
              telegram_chat_id=PRINTER_CHATS),
        entry(LABEL),
    ]


def initial_config():
    out = {}
    for e in config_body(0):
        name = e.pop("name")
        e["address"] = e["address"] + f":{PRINTER_PORT}"
        out[name] = e
    return json.dumps(out, indent=4)


# ---------------------------------------------------------------- tills


class Record:
    """Everything the tills sent and were answered, shared by all tills."""

    def __init__(self):
        self.mu = threading.Lock()  # guards everything below
        self.replies = {}  # (kind, verdict) -> count
        self.bad = []  # descriptions of unexpected replies (first 20 kept)
        self.bad_count = 0
        self.receipts = []  # (printer, [part ids]) of accepted receipts
        self.accepted_at = []  # (request sent, reply read) per accepted receipt
        self.labels = []  # (request no, n labels) of printed label lists
        self.route_sends = 0  # accepted Telegram-route receipts
        self.route_ids = []  # the first identifier of each
        self.across_restart = 0  # requests without a reply because the service restarted
        self.saves = 0
        self.latency = []

    def count(self, kind, verdict):
        with self.mu:
            self.replies[(kind, verdict)] = self.replies.get((kind, verdict), 0) + 1

    def unexpected(self, kind, desc):
        with self.mu:
            self.bad_count += 1
            self.replies[(kind, "UNEXPECTED")] = self.replies.get((kind, "UNEXPECTED"), 0) + 1
            if len(self.bad) < 20:
                self.bad.append(f"{kind}: {desc}")


def plain_error(text):
    return text.encode() + b"\n"


class Client:
    """One keep-alive HTTP connection to the service, reopened on failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.opened = 0.0  # when the connection in use was opened

    def request(self, method, path, body=None, headers=None):
        # The server keeps idle connections open, so a dropped connection is
        # a failure to report, never a race to retry.
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.opened = time.monotonic()
        try:
            self.conn.request(method, path, body=body, headers=headers or {})
            resp = self.conn.getresponse()
            data = resp.read()
            return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data
        except Exception:
            self.conn.close()
            self.conn = None
            raise


def check_reply(rec, kind, got, allowed):
    """allowed: {verdict: (status, content type or None, body)}."""
    status, headers, body = got
    for verdict, (want_status, want_type, want_body) in allowed.items():
        if status == want_status and body == want_body and (want_type is None or headers.get("content-type") == want_type):
            rec.count(kind, verdict)
            return verdict
    rec.unexpected(kind, f"status={status} type={headers.get('content-type')} body={body[:120]!r}")
    return None


EPOS_ACCEPTED = (200, "application/xml", EPOS_OK)
TEXT = "text/plain; charset=utf-8"


def restarted(state, t0, t1):
    """Whether the service was stopped or killed, or not yet back, at some
    moment between t0 and t1 (a request then may get no reply)."""
    with state["mu"]:
        return any(start <= t1 and (end is None or end >= t0) for start, end in state["down"])


def till(no, port, ids, rec, state, kitchen):
    rng = random.Random(1000 + no)
    client = Client(port)
    xml = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}
    label_no = 0
    for _ in range(100000):  # bounded; the phase flags end it long before
        if state["stop"]:
            break
        if state["pause"]:
            time.sleep(0.1)
            continue
        r = rng.random()
        t0 = time.monotonic()
        try:
            if r < 0.50:
                # Kitchen order: cut into pages by the service.
                w, h, content, part_ids = make_receipt(rng, ids, rng.choice((512, 576)), rng.choice((1, 2, 2, 3)),
                                                       rng.random() < 0.3)
                got = client.request("POST", f"/{KITCHEN}/cgi-bin/epos/service.cgi", epos_document(w, h, content), xml)
                v = check_reply(rec, "epos kitchen", got, {
                    "accepted": EPOS_ACCEPTED,
                    "printer away": (500, TEXT, plain_error("Failed to reach printer")),
                })
                if v == "accepted":
                    with rec.mu:
                        rec.receipts.append((KITCHEN, part_ids))
                        rec.accepted_at.append((t0, time.monotonic()))
                elif v == "printer away" and not kitchen.was_down(t0, time.monotonic()):
                    rec.unexpected("epos kitchen", "printer reported unreachable while it was listening")
            elif r < 0.75:
                # Counter receipt: one page after repeated-pattern removal,
                # copied to Telegram.
                w, h, content, part_ids = make_receipt(rng, ids, rng.choice((512, 576)), rng.choice((1, 2, 3)),
                                                       rng.random() < 0.5)
                got = client.request("POST", f"/{COUNTER}/cgi-bin/epos/service.cgi", epos_document(w, h, content), xml)
                if check_reply(rec, "epos counter", got, {"accepted": EPOS_ACCEPTED}) == "accepted":
                    with rec.mu:
                        rec.receipts.append((COUNTER, part_ids))
                        rec.accepted_at.append((t0, time.monotonic()))
            elif r < 0.80:
                got = client.request("POST", f"/{COUNTER}/cgi-bin/epos/service.cgi", PULSE_DOCUMENT, xml)
                check_reply(rec, "epos pulse", got, {"drawer opened": EPOS_ACCEPTED})
            elif r < 0.84:
                w, h, content, route_ids = make_receipt(rng, ids, 576, 1, False)
                got = client.request("POST", f"/telegram/{ROUTE_CHATS}/cgi-bin/epos/service.cgi",
                                     epos_document(w, h, content), xml)
                if check_reply(rec, "telegram route", got, {"accepted": EPOS_ACCEPTED}) == "accepted":
                    with rec.mu:
                        rec.route_sends += 1
                        rec.route_ids.append(route_ids[0])
            else:
                label_no += 1
                req = no * 100000 + label_no
                n = rng.randint(1, 4)
                names = [f"SOAKL{req:07d}x{i}" for i in range(n)]
                if rng.random() < 0.5:
                    path = "/tspl/label01"
                    labels = [{"name": nm, "barcode": "6901234567892", "price": round(rng.uniform(0.5, 99), 2),
                               "copies": rng.randint(0, 2)} for nm in names]
                else:
                    path = "/tspl/label02"
                    labels = [{"company_name": "Soak shop", "table_number": rng.randint(0, 20),
                               "tracking_number": f"{req}", "product_name": nm, "product_attributes": "Large",
                               "notes": "no ice", "price_unit": 3.5, "currency_code": rng.choice(("USD", "KHR")),
                               "page": f"{i + 1}/{n}"} for i, nm in enumerate(names)]
                got = client.request("POST", path, json.dumps(labels).encode(), {"Content-Type": "application/json"})
                if check_reply(rec, path, got, {"printed": (200, "application/json", LABELS_OK)}) == "printed":
                    with rec.mu:
                        rec.labels.append((req, n))
        except Exception as e:  # no reply at all
            if restarted(state, min(t0, client.opened), time.monotonic()):
                with rec.mu:
                    rec.across_restart += 1
                time.sleep(0.2)
                continue
            rec.unexpected("transport", f"{type(e).__name__}: {e}")
        with rec.mu:
            rec.latency.append(time.monotonic() - t0)
        time.sleep(rng.uniform(0.2, 0.8))


def log_watcher(port, rec, state):
    """Follows /api/log once a second, as the run-log page does."""
    client = Client(port)
    offset = 0
    for _ in range(100000):
        if state["stop"]:
            break
        t0 = time.monotonic()
        try:
            status, headers, body = client.request("GET", f"/api/log?offset={offset}")
            payload = json.loads(body) if status == 200 else None
            if (status == 200 and headers.get("content-type") == "application/json" and body.endswith(b"\n")
                    and isinstance(payload, dict) and set(payload) == {"content", "size", "truncated"}):
                rec.count("/api/log", "ok")
                offset = payload["size"]
            else:
                rec.unexpected("/api/log", f"status={status} body={body[:120]!r}")
        except Exception as e:
            if not restarted(state, min(t0, client.opened), time.monotonic()):
                rec.unexpected("/api/log", f"{type(e).__name__}: {e}")
        time.sleep(1)


def save_config(port, rec, save_no, valid=True):
    client = Client(port)
    body = config_body(save_no)
    if not valid:
        body[1]["address"] = "300.1.2.3"
    try:
        got = client.request("POST", "/api/config", json.dumps(body).encode(), {"Content-Type": "application/json"})
    except Exception as e:
        rec.unexpected("/api/config", f"{type(e).__name__}: {e}")
        return
    if valid:
        if check_reply(rec, "/api/config save", got, {"saved": (200, "application/json", STATUS_OK)}) == "saved":
            with rec.mu:
                rec.saves += 1
    else:
        check_reply(rec, "/api/config bad save", got,
                    {"refused": (400, TEXT, plain_error("Invalid IP address: 300.1.2.3"))})


# ---------------------------------------------------------------- checks


def check_receipts(rec, printers):
    """Every accepted receipt's every page reached its printer, whole, at
    least once, and in order within its connection."""
    expected = {}  # page ids -> (receipt index, page index)
    receipt_printer = {}
    for ri, (printer, part_ids) in enumerate(rec.receipts):
        pages = [(i,) for i in part_ids] if printer == KITCHEN else [tuple(part_ids)]
        for pi, page in enumerate(pages):
            expected[(printer, page)] = (ri, pi)
        receipt_printer[ri] = (printer, len(pages))
    seen = {}
    problems = []
    whole_pages = partial_pages = 0
    for printer in (KITCHEN, COUNTER):
        for ci, data in enumerate(printers[printer].snapshot()):
            last = {}
            for ids, whole in parse_stream(data):
                if not whole:
                    partial_pages += 1
                    continue
                whole_pages += 1
                key = (printer, ids)
                if key not in expected:
                    if len(problems) < 10:
                        problems.append(f"{printer} connection {ci}: page with unexpected ids {list(ids)[:6]}")
                    continue
                ri, pi = expected[key]
                seen[key] = seen.get(key, 0) + 1
                if ri in last and pi <= last[ri] and len(problems) < 10:
                    problems.append(f"{printer} connection {ci}: receipt {ri} page {pi} after page {last[ri]}")
                last[ri] = pi
    missing = [k for k in expected if k not in seen]
    for k in missing[:5]:
        problems.append(f"{k[0]}: receipt {expected[k][0]} page {expected[k][1]} never arrived whole")
    reprinted = sum(c - 1 for c in seen.values())
    return problems, len(missing), len(expected), whole_pages, partial_pages, reprinted


def check_labels(rec, printer):
    want = {req: n for req, n in rec.labels}
    found = {}
    problems = []
    for ci, data in enumerate(printer.snapshot()):
        names = re.findall(rb"SOAKL(\d{7})x(\d+)", data)
        reqs = {int(r) for r, _ in names}
        if len(reqs) != 1:
            if len(problems) < 10:
                problems.append(f"label connection {ci}: {len(reqs)} label lists in one program")
            continue
        req = reqs.pop()
        n = want.get(req)
        whole = (data.startswith(b"SIZE 40 mm, 30 mm\r\n") and data.endswith(b"\r\n")
                 and n is not None and data.count(b"\r\nPRINT ") == n and len(names) == n)
        if whole:
            found[req] = found.get(req, 0) + 1
        elif n is not None and len(problems) < 10:
            problems.append(f"label connection {ci}: list {req} arrived incomplete")
    missing = [r for r in want if r not in found]
    for r in missing[:5]:
        problems.append(f"label list {r} never arrived")
    return problems, len(missing), len(want)


def check_run_log(path):
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if data and not data.endswith(b"\n"):
        problems.append("run.log does not end with a line feed")
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    in_telegram_failure = False
    continuation = 0
    for no, line in enumerate(lines, 1):
        if LOG_LINE.match(line):
            in_telegram_failure = TELEGRAM_FAILURE.match(line) is not None
            continue
        if in_telegram_failure and CONTINUATION.match(line):
            continuation += 1
            continue
        in_telegram_failure = False
        if len(problems) < 10:
            problems.append(f"run.log line {no} is not whole: {line[:100]!r}")
    return problems, len(lines), continuation, data


# ---------------------------------------------------------------- main


def resting_rss_kib(proc, settle=6.0, span=6.0):
    """VmRSS of a server at rest: the lowest reading over `span` seconds,
    after `settle` seconds. The one client still polling /api/log keeps
    touching a few pages, so the lowest reading is the level the server keeps
    coming back to.
    Returns (that level, every reading)."""
    time.sleep(settle)
    readings = []
    end = time.monotonic() + span
    while time.monotonic() < end and proc.poll() is None:
        readings.append(read_rss_kib(proc.pid))
        time.sleep(0.5)
    return (min(readings) if readings else None), readings


def wait_quiet(printers, relay, timeout, quiet=3.0):
    """Waits until no printer connection is open, no byte arrived for `quiet`
    seconds and the relay has nothing in flight. Gives the seconds waited."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        now = time.monotonic()
        calm = relay.in_flight == 0
        for p in printers.values():
            n_open, last = p.busy()
            calm = calm and n_open == 0 and now - last >= quiet
        if calm:
            return time.monotonic() - t0
        time.sleep(0.25)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True, help="path of varnel_test_server")
    ap.add_argument("--warmup", type=float, default=20, help="seconds of warm-up load")
    ap.add_argument("--duration", type=float, default=120, help="seconds of measured load after warm-up")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--restarts", type=int, default=0,
                    help="stop (SIGTERM) and kill (SIGKILL) the service this many times each during the measured run")
    args = ap.parse_args()
    args.server = os.path.abspath(args.server)
    # Hand the interpreter lock around often, so a fake printer's drop
    # follows its last read closely.
    sys.setswitchinterval(0.0002)

    checks = []

    def check(name, ok, detail=""):
        checks.append((name, ok))
        log(f"{'PASS' if ok else 'FAIL'}  {name}{'  (' + detail + ')' if detail else ''}")

    tmp = tempfile.mkdtemp(prefix="varnel-soak-")
    log(f"working directory {tmp}")
    cert, key = make_cert(tmp)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    relay = RelayServer(("127.0.0.1", 0), ctx, random.Random(args.seed))
    threading.Thread(target=relay.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    relay_url = f"https://127.0.0.1:{relay.server_address[1]}/bot/sendDocument"

    printers = {
        KITCHEN: FakePrinter(KITCHEN, PRINTER_IPS[KITCHEN], True, args.seed + 1),
        COUNTER: FakePrinter(COUNTER, PRINTER_IPS[COUNTER], False, args.seed + 2),
        LABEL: FakePrinter(LABEL, PRINTER_IPS[LABEL], False, args.seed + 3),
    }
    try:
        for p in printers.values():
            p.start()
    except OSError as e:
        log(f"cannot listen on a printer address ({e}); is another soak running?")
        return 2
    kitchen = printers[KITCHEN]

    with open(os.path.join(tmp, "config.json"), "w") as f:
        f.write(initial_config())
    env = dict(os.environ, VARNEL_TELEGRAM_RELAY_URL=relay_url, VARNEL_TELEGRAM_CA_FILE=cert)
    env.pop("TGSEND_DEBUG", None)
    out = open(os.path.join(tmp, "stdout.log"), "wb")
    chaos = args.restarts > 0
    listen = "127.0.0.1:0"
    if chaos:
        # Each start listens on the same port, so the tills carry on.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            listen = f"127.0.0.1:{probe.getsockname()[1]}"

    def start_server(n):
        """Starts the server, the n-th time; gives (process, port)."""
        path = os.path.join(tmp, "stdout.log" if n == 0 else f"stdout-{n}.log")
        f_out = out if n == 0 else open(path, "wb")
        p = subprocess.Popen([args.server, "--listen", listen], cwd=tmp, env=env, stdout=f_out,
                             stderr=subprocess.STDOUT)
        if f_out is not out:
            f_out.close()
        for _ in range(600):
            with open(path, "rb") as f:
                m = re.search(rb"^PORT (\d+)$", f.read(), re.M)
            if m:
                return p, int(m.group(1))
            if p.poll() is not None:
                break
            time.sleep(0.05)
        p.kill()
        return p, None

    proc, port = start_server(0)
    if port is None:
        log("the server did not start")
        return 1
    log(f"varnel pid {proc.pid} on 127.0.0.1:{port}, relay {relay_url}")

    rec = Record()
    ids = IdSource()
    state = {"stop": False, "pause": False, "mu": threading.Lock(), "down": [], "restarting": False}
    died = {"at": None}
    rss_samples = []
    stops = []  # (signal, exit status, seconds from the signal to the exit) per restart
    relay.decode = chaos

    def watch():
        for _ in range(100000):
            if state["stop"] and state.get("watch_stop"):
                return
            with state["mu"]:
                current, restarting = proc, state["restarting"]
            if not restarting and current.poll() is not None:
                died["at"] = died["at"] or time.monotonic()
                return
            try:
                rss_samples.append(read_rss_kib(current.pid))
            except (OSError, RuntimeError):
                pass
            time.sleep(0.5)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    tills = [threading.Thread(target=till, args=(i, port, ids, rec, state, kitchen), daemon=True) for i in range(8)]
    logw = threading.Thread(target=log_watcher, args=(port, rec, state), daemon=True)
    t_start = time.monotonic()
    for t in tills:
        t.start()
    logw.start()

    save_no = 0
    restart_no = 0

    def restart(sig):
        """Ends the service with `sig` and starts it again on the same port."""
        nonlocal proc, restart_no
        restart_no += 1
        with state["mu"]:
            if proc.poll() is not None:
                died["at"] = died["at"] or time.monotonic()
            state["restarting"] = True
            state["down"].append([time.monotonic(), None])
        old = proc
        t_sig = time.monotonic()
        old.send_signal(sig)
        try:
            status = old.wait(timeout=30)
        except subprocess.TimeoutExpired:
            old.kill()
            status = old.wait(timeout=10)
            status = f"killed after 30 s (then {status})"
        took = time.monotonic() - t_sig
        stops.append((sig, status, took))
        new, new_port = start_server(restart_no)
        with state["mu"]:
            proc = new
            state["down"][-1][1] = time.monotonic()
            state["restarting"] = False
        what = "stopped (SIGTERM)" if sig == signal.SIGTERM else "killed (SIGKILL)"
        log(f"service {what}: exit {status} after {took:.2f} s; started again as pid {new.pid}"
            + ("" if new_port == port else f" -- NOT listening on {port}"))

    def run_events(events, t0, length):
        """Printer outages and configuration saves at their times after t0,
        then waits until `length` seconds after t0."""
        nonlocal save_no
        for at, what in sorted(events):
            delay = t0 + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if what in ("term", "kill"):
                restart(signal.SIGTERM if what == "term" else signal.SIGKILL)
            elif what == "outage":
                log("kitchen printer goes away for 5 s")
                threading.Thread(target=kitchen.go_away, args=(5.0,), daemon=True).start()
            elif what == "save":
                save_no += 1
                save_config(port, rec, save_no)
                log(f"configuration saved ({save_no})")
            else:
                save_config(port, rec, 99, valid=False)
        delay = t0 + length - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    # Warm-up, every kind of event once (so the memory level after it has
    # seen every code path), then a pause until everything is printed, then
    # the level.
    w = args.warmup
    run_events([(w * 0.2, "save"), (w * 0.35, "outage"), (w * 0.5, "bad save")], t_start, w)
    stdout_path = os.path.join(tmp, "stdout.log")
    rss_warm = heap_warm = None
    if not chaos:
        state["pause"] = True
        waited = wait_quiet(printers, relay, 30)
        rss_warm, warm_readings = resting_rss_kib(proc)
        split_warm = read_memory_split(proc.pid) if proc.poll() is None else "?"
        log(f"warm-up done: {len(rec.receipts)} receipts accepted, quiet after "
            f"{waited if waited is None else round(waited, 1)} s, VmRSS {rss_warm} KiB, "
            f"threads {read_threads(proc.pid)}")
        heap_warm = heap_figures(proc.pid, stdout_path) if proc.poll() is None else None
        state["pause"] = False

    # The measured run: printer outages and configuration saves on a
    # schedule; with --restarts, stops and kills of the service in turn
    # instead of the saves (a save is the configuration's test, not this).
    d = args.duration
    events = [(d * f, "outage") for f in (0.12, 0.45, 0.78)]
    if chaos:
        n = 2 * args.restarts
        events += [(d * (i + 0.5) / n, "term" if i % 2 == 0 else "kill") for i in range(n)]
    else:
        events += [(d * f, "save") for f in (0.08, 0.33, 0.58, 0.83)] + [(d * 0.5, "bad save")]
    cpu_start, receipts_start = read_cpu_seconds(proc.pid), len(rec.receipts)
    run_events(events, time.monotonic(), d)
    state["pause"] = True
    for _ in range(100):  # let requests in flight finish
        if kitchen.listener is not None:
            break
        time.sleep(0.1)
    # Each start takes up the jobs the last run left, copies included: with
    # restarts the backlog at the end is larger.
    waited = wait_quiet(printers, relay, 240 if chaos else 45)
    if chaos:
        rss_end = heap_end = None
        log(f"run done: quiet after {waited if waited is None else round(waited, 1)} s")
    else:
        rss_end, end_readings = resting_rss_kib(proc)
        split_end = read_memory_split(proc.pid) if proc.poll() is None else "?"
        threads_end = read_threads(proc.pid) if proc.poll() is None else -1
        log(f"run done: quiet after {waited if waited is None else round(waited, 1)} s, VmRSS {rss_end} KiB, "
            f"threads {threads_end}")
        if proc.poll() is None:
            cpu = read_cpu_seconds(proc.pid) - cpu_start
            accepted = len(rec.receipts) - receipts_start
            log(f"service CPU over the run: {cpu:.2f} s for {accepted} receipts accepted "
                f"({1000 * cpu / max(accepted, 1):.2f} ms each, their pages, labels and copies included)")
        heap_end = heap_figures(proc.pid, stdout_path, trim=True) if proc.poll() is None else None
    state["stop"] = True
    for t in tills:
        t.join(timeout=40)
    logw.join(timeout=5)
    alive = proc.poll() is None

    # Figures.
    elapsed = time.monotonic() - t_start
    with rec.mu:
        lat = sorted(rec.latency)
    log(f"{len(lat)} requests in {elapsed:.0f} s; reply time p50 {lat[len(lat) // 2] * 1000:.0f} ms, "
        f"p99 {lat[int(len(lat) * 0.99)] * 1000:.0f} ms, max {lat[-1] * 1000:.0f} ms" if lat else "no requests")
    for (kind, verdict), n in sorted(rec.replies.items()):
        log(f"  {kind:22s} {verdict:14s} {n}")
    log(f"printer connections: " + ", ".join(f"{n} {len(p.snapshot())}" for n, p in printers.items())
        + f"; kitchen dropped {kitchen.drops} connections and went away {kitchen.outages} times")
    log(f"relay: {relay.requests} requests, {relay.replied_502} answered 502")
    timeline = rss_samples[::20]  # one reading every 10 s
    log("VmRSS every 10 s (KiB): " + " ".join(str(k) for k in timeline))

    # Checks.
    problems, missing, total, whole, partial, reprinted = check_receipts(rec, printers)
    check("every accepted receipt's every page reached its printer, whole and in order", not problems,
          f"{total} pages of {len(rec.receipts)} receipts, {missing} missing; {whole} whole pages received, "
          f"{reprinted} printed again, {partial} cut off by drops")
    for p in problems:
        log(f"      {p}")
    lproblems, lmissing, ltotal = check_labels(rec, printers[LABEL])
    check("every printed label list reached the label printer whole", not lproblems,
          f"{ltotal} lists, {lmissing} missing")
    for p in lproblems:
        log(f"      {p}")
    check("no request got a reply other than the specified ones", rec.bad_count == 0,
          f"{sum(rec.replies.values())} replies, {rec.bad_count} unexpected"
          + (f", {rec.across_restart} without a reply across a restart" if chaos else ""))
    for b in rec.bad:
        log(f"      {b}")
    want_sends = 2 * sum(1 for p, _ in rec.receipts if p == COUNTER) + 2 * rec.route_sends
    if not chaos:
        check("every receipt copy reached the Telegram relay",
              relay.requests == want_sends and relay.bad_requests == 0,
              f"{relay.requests} relay requests, {want_sends} expected, {relay.bad_requests} malformed, "
              f"{relay.handshake_failures} failed handshakes")
    else:
        # A copy cut off by a stop or a kill is sent again: at least once each.
        wanted = [(chat.strip(), p[0]) for pr, p in rec.receipts if pr == COUNTER for chat in PRINTER_CHATS.split(",")]
        wanted += [(chat, i) for i in rec.route_ids for chat in ROUTE_CHATS.split(",")]
        with relay.mu:
            lost = [(c, i) for c, i in wanted if i not in relay.copies.get(c, ())]
        check("every receipt copy reached the Telegram relay for each of its chats",
              not lost and relay.bad_requests == 0,
              f"{len(wanted)} copies, {len(lost)} never arrived; {relay.requests} relay requests, "
              f"{relay.bad_requests} malformed, {relay.handshake_failures} failed handshakes")
        for c, i in lost[:5]:
            log(f"      chat {c}: no copy of the receipt with identifier {i}")
    check("the process never died" + (" on its own" if chaos else ""), alive and died["at"] is None)
    if chaos:
        terms = [(st, took) for sig, st, took in stops if sig == signal.SIGTERM]
        kills = [st for sig, st, _ in stops if sig == signal.SIGKILL]
        check(f"every SIGTERM ended the service with status 0 (within 30 s)",
              len(terms) == args.restarts and all(st == 0 for st, _ in terms),
              f"{len(terms)} stops, took " + ", ".join(f"{took:.2f}" for _, took in terms) + " s; "
              f"{len(kills)} kills")
        cut = len(re.findall(rb"WARN: print cut off by stop: ", open(os.path.join(tmp, "run.log"), "rb").read()))
        hist = {}
        for status in ("pending", "interrupted", "resumed"):
            try:
                st, _, body = Client(port).request("GET", f"/api/history?status={status}&limit=200")
                hist[status] = len(json.loads(body)["entries"]) if st == 200 else None
            except Exception as e:  # the check below fails on None
                log(f"      /api/history?status={status}: {type(e).__name__}: {e}")
                hist[status] = None
        with open(os.path.join(tmp, "run.log"), "rb") as f:
            lg = f.read()
        resumed = len(re.findall(rb"INFO: job resumed: ", lg))
        interrupted = len(re.findall(rb"WARN: job interrupted: ", lg))
        check("no job left pending or marked interrupted after the restarts",
              hist["pending"] == 0 and hist["interrupted"] == 0 and interrupted == 0,
              f"history: {hist['pending']} pending, {hist['interrupted']} interrupted, {hist['resumed']} resumed "
              f"(of the entries kept); run.log: {cut} prints cut off by a stop, {resumed} jobs resumed, "
              f"{interrupted} interrupted")
    memory_check = "resident memory after the run within 2 MiB of its level after warm-up"
    if chaos:
        pass
    elif rss_warm and rss_end:
        check(memory_check, rss_end - rss_warm <= 2048,
              f"{rss_warm} KiB after warm-up, {rss_end} KiB after the run ({rss_end - rss_warm:+d} KiB), "
              f"peak {max(rss_samples)} KiB")
        log(f"      at rest after warm-up: {split_warm}; after the run: {split_end}")
        log(f"      readings at rest after warm-up {warm_readings}")
        log(f"      readings at rest after the run {end_readings}")
    else:
        check(memory_check, False, "no reading")
    if heap_warm and heap_end:
        log(f"      heap in use {heap_warm['in_use_kib']} KiB after warm-up, {heap_end['in_use_kib']} KiB after the run; "
            f"heap held from the system {heap_warm['system_kib']} -> {heap_end['system_kib']} KiB in "
            f"{heap_end['arenas']} arenas; VmRSS after malloc_trim(0) {heap_end['rss_kib']} KiB")

    # Stop the service, then read the whole run log.
    stopped = False
    if alive:
        proc.send_signal(signal.SIGTERM)
        try:
            stopped = proc.wait(timeout=30) == 0
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
    state["watch_stop"] = True
    check("the service stopped cleanly on SIGTERM", stopped)
    lg_problems, n_lines, n_cont, log_data = check_run_log(os.path.join(tmp, "run.log"))
    check("every run.log line is whole", not lg_problems,
          f"{n_lines} lines, {n_cont} continuation lines of joined Telegram errors")
    for p in lg_problems:
        log(f"      {p}")
    reloads = len(re.findall(rb"INFO: printers reloaded: 3\n", log_data))
    check("every configuration save reloaded the printers", reloads == rec.saves and rec.saves > 0,
          f"{rec.saves} saves, {reloads} reloads")

    for p in printers.values():
        p.stop()
    relay.shutdown()
    out.close()
    failed = [name for name, ok in checks if not ok]
    log(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    if failed:
        t_base = t_start
        with open(os.path.join(tmp, "soak-record.json"), "w") as f:
            json.dump({
                "receipts": [{"printer": pr, "ids": ids_, "sent": round(a - t_base, 3), "replied": round(b - t_base, 3)}
                             for (pr, ids_), (a, b) in zip(rec.receipts, rec.accepted_at)],
                "outages": [[round(a - t_base, 3), round(b - t_base, 3) if b else None] for a, b in kitchen.down],
                "connections": {n: [[round(a - t_base, 3), round(b - t_base, 3) if b else None, how]
                                    for a, b, how in p.meta] for n, p in printers.items()},
            }, f, indent=1)
        for name, p in printers.items():
            os.makedirs(os.path.join(tmp, "printers"), exist_ok=True)
            for ci, data in enumerate(p.snapshot()):
                with open(os.path.join(tmp, "printers", f"{name}-{ci:05d}.bin"), "wb") as f:
                    f.write(data)
        log(f"kept {tmp} (run.log, the printers' bytes per connection) for inspection")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
