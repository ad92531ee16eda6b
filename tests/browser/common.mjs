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

// A raw TCP printer on 127.0.0.1. 'accept' keeps every connection's bytes;
// 'reset' reads nothing and resets each connection a moment after accepting
// it, so a page larger than the socket buffers never arrives whole and is
// lost (a smaller one would sit acknowledged in the buffers and count as
// printed, as with a real printer that dies after taking it).
export class FakePrinter {
  constructor(mode = 'accept') {
    this.mode = mode;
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
      sock.on('data', (d) => chunks.push(d));
      sock.on('error', () => {});
      sock.on('end', () => sock.end());
      sock.on('close', () => this.jobs.push(Buffer.concat(chunks)));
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
