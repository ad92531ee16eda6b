// Helpers shared by the page tests: waiting with a deadline, plain
// assertions that throw with what was seen, and a fake printer.

import net from 'node:net';

export const kPollMs = 50;

// Chromium without sandbox, GPU or background networking.
export const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls fn until it returns a truthy value; throws with the description and the
// last value seen when the deadline passes.
export async function waitFor(desc, fn, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${desc} (last: ${seen})`);
    }
    await sleep(kPollMs);
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function assertEq(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, want ${e}`);
}

// The one-byte answer of a printer in `status` to DLE EOT n: bits 1 and 4
// always set; n=1 bit 3 off line; n=2 bit 2 cover open, bit 5 stopped by
// paper end, bit 6 error; n=3 bit 6 recoverable error; n=4 bits 2-3 near
// end, bits 5-6 paper end.
export function statusAnswer(status, n) {
  const offline = ['paper_end', 'cover_open', 'offline', 'error'].includes(status);
  let b = 0x12;
  if (n === 1 && offline) b |= 0x08;
  if (n === 2 && status === 'cover_open') b |= 0x04;
  if (n === 2 && status === 'paper_end') b |= 0x20;
  if ((n === 2 || n === 3) && status === 'error') b |= 0x40;
  if (n === 4 && (status === 'near_end' || status === 'paper_end')) b |= 0x0c;
  if (n === 4 && status === 'paper_end') b |= 0x60;
  return b;
}

// Takes a connection's bytes in as an ESC/POS printer does: answers the
// real-time status requests (DLE EOT n) that come between commands, as
// `printer.status` says, counting them in `printer.statusRequests`, and
// keeps them out of the data; passes over GS v 0 raster whole, so its bytes
// are never taken for a request. bytes() gives the data taken so far.
export class EscPosStream {
  constructor(sock, printer) {
    this.sock = sock;
    this.printer = printer;
    this.rasterLeft = 0;
    this.head = [];
    this.chunks = [];
  }

  take(d) {
    let i = 0;
    while (i < d.length) {
      if (this.rasterLeft > 0) {
        const run = Math.min(this.rasterLeft, d.length - i);
        this.chunks.push(d.subarray(i, i + run));
        this.rasterLeft -= run;
        i += run;
        continue;
      }
      if (this.head.length === 0) {
        let j = i;
        while (j < d.length && d[j] !== 0x10 && d[j] !== 0x1d) j++;
        if (j > i) this.chunks.push(d.subarray(i, j));
        i = j;
        if (i === d.length) break;
      }
      this.head.push(d[i++]);
      const h = this.head;
      const dle = h[0] === 0x10;
      const notCommand = (h.length >= 2 && h[1] !== (dle ? 0x04 : 0x76)) || (!dle && h.length >= 3 && h[2] !== 0x30) ||
        (dle && h.length === 3 && (h[2] < 1 || h[2] > 4));
      if (notCommand) {
        this.chunks.push(Buffer.from(h));
        this.head = [];
      } else if (dle && h.length === 3) {
        this.printer.statusRequests++;
        this.sock.write(Buffer.from([statusAnswer(this.printer.status, h[2])]));
        this.head = [];
      } else if (!dle && h.length === 8) {
        this.rasterLeft = (h[4] + 256 * h[5]) * (h[6] + 256 * h[7]);
        this.chunks.push(Buffer.from(h));
        this.head = [];
      }
    }
  }

  bytes() {
    return Buffer.concat([...this.chunks, Buffer.from(this.head)]);
  }
}

// A raw TCP printer on 127.0.0.1. 'accept' keeps every connection's bytes
// and answers status requests as `status` says ('ready', 'near_end',
// 'paper_end', 'cover_open', 'offline', 'error'), or not at all when
// `silent`; 'reset' reads nothing and resets each connection a moment
// after accepting it, so a page larger than the socket buffers never
// arrives whole and is lost (a smaller one would sit acknowledged in the
// buffers and count as printed, as with a real printer that dies after
// taking it).
export class FakePrinter {
  constructor(mode = 'accept', { status = 'ready', silent = false } = {}) {
    this.mode = mode;
    this.status = status;
    this.silent = silent;
    this.statusRequests = 0;
    this.jobs = [];
    this.connections = 0;
  }

  async listen() {
    this.server = net.createServer((sock) => {
      this.connections++;
      if (this.mode === 'reset') {
        sock.on('error', () => {});
        sock.pause();
        setTimeout(() => sock.resetAndDestroy(), 200);
        return;
      }
      const chunks = [];
      const stream = new EscPosStream(sock, this);
      sock.on('data', (d) => (this.silent ? chunks.push(d) : stream.take(d)));
      sock.on('error', () => {});
      sock.on('end', () => sock.end());
      sock.on('close', () => this.jobs.push(this.silent ? Buffer.concat(chunks) : stream.bytes()));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.address = `127.0.0.1:${this.server.address().port}`;
    return this;
  }

  close() {
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
