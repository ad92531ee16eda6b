// Helpers shared by the page tests: the command line, the test server in a
// scratch directory, Chromium, checks that report as they run, waiting
// with a deadline, plain assertions that throw with what was seen, page
// helpers, and a fake printer.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const kPollMs = 50;
export const kStartDeadlineMs = 20000;
export const kStopDeadlineMs = 5000;

// Chromium without sandbox, GPU or background networking.
export const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The command line: --server <path to varnel_test_server> (or the variable
// VARNEL_TEST_SERVER), and the options named in `defaults`, which also
// gives their default values ({ artifacts: dir } allows --artifacts <dir>).
export function parseArgs(argv, defaults = {}) {
  const args = { server: process.env.VARNEL_TEST_SERVER || '', ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].startsWith('--') ? argv[i].slice(2) : '';
    if (!Object.hasOwn(args, name)) throw new Error(`unknown argument ${argv[i]}`);
    args[name] = argv[++i];
  }
  if (!args.server) throw new Error('missing --server <path to varnel_test_server>');
  return args;
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// `text` with every line moved right by `spaces`.
export function indent(text, spaces) {
  return String(text).replace(/^/gm, ' '.repeat(spaces));
}

// The test server in a fresh scratch directory, its working directory,
// which holds config.json and run.log. start() waits for the "PORT <n>"
// line, and with "--tls" among `args` for "TLSPORT <n>" as well; `output`
// keeps what it printed.
export class TestServer {
  constructor(binary, { prefix = 'varnel-web-', args = [], env } = {}) {
    this.binary = binary;
    this.args = args;
    this.env = env;
    this.dir = makeTempDir(prefix);
    this.configPath = path.join(this.dir, 'config.json');
    this.logPath = path.join(this.dir, 'run.log');
    this.output = '';
  }

  writeConfig(config, space) {
    fs.writeFileSync(this.configPath, JSON.stringify(config, null, space));
  }

  readConfig() {
    return fs.readFileSync(this.configPath, 'utf8');
  }

  readLog() {
    return fs.readFileSync(this.logPath, 'utf8');
  }

  async start() {
    const wanted = this.args.includes('--tls') ? ['PORT', 'TLSPORT'] : ['PORT'];
    this.proc = spawn(this.binary, this.args, { cwd: this.dir, env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stderr.on('data', (d) => { this.output += d; });
    const lines = readline.createInterface({ input: this.proc.stdout });
    const ports = {};
    await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`server printed no ${wanted.join(' and ')} line within ${kStartDeadlineMs} ms`)),
        kStartDeadlineMs);
      this.proc.once('error', (e) => { clearTimeout(timer); reject(e); });
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`server exited early (code ${code}, signal ${signal}): ${this.output}`));
      });
      lines.on('line', (line) => {
        this.output += line + '\n';
        const m = /^(PORT|TLSPORT) (\d+)$/.exec(line.trim());
        if (m) ports[m[1]] = Number(m[2]);
        if (wanted.every((name) => ports[name])) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    this.port = ports.PORT;
    this.tlsPort = ports.TLSPORT;
    this.base = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // Ends the server with SIGTERM, or SIGKILL when it is still running after
  // kStopDeadlineMs. Gives false when it took SIGKILL.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return true;
    this.proc.kill('SIGTERM');
    const done = await Promise.race([this.exited, sleep(kStopDeadlineMs).then(() => null)]);
    if (done) return true;
    this.proc.kill('SIGKILL');
    await this.exited;
    return false;
  }

  cleanup() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A server on a free port of 127.0.0.1 that answers every request with the
// HTML page `html`; over HTTPS with `tls` ({ cert, key }), else over HTTP.
export async function servePage(html, tls) {
  const answer = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  };
  const server = tls ? https.createServer(tls, answer) : http.createServer(answer);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return server;
}

// Ends what a script started, in this order: the browser, the server of
// its page, the test server (a failed check when it needed SIGKILL, then its
// directory removed) and the fake printer. Each may be missing.
export async function shutDown(checks, { browser, pageServer, server, printer }) {
  if (browser) await browser.close();
  if (pageServer) await new Promise((resolve) => pageServer.close(() => resolve()));
  if (server) {
    if (!(await server.stop())) checks.fail('stop: server did not stop on SIGTERM');
    server.cleanup();
  }
  if (printer) await printer.close();
}

// Debian's headless Chromium with a fresh profile, kChromiumArgs plus
// `args`, and `timeoutMs` as the default limit of its actions. Closing it
// also removes the profile.
export async function launchChromium({ args = [], viewport, timeoutMs }) {
  const profile = makeTempDir('varnel-chromium-');
  const options = { executablePath: '/usr/bin/chromium', headless: true, args: [...kChromiumArgs, ...args] };
  if (viewport) options.viewport = viewport;
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, options);
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  browser.setDefaultTimeout(timeoutMs);
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}

// Runs named checks one after another and prints each outcome as it
// comes: "ok - <name> (<seconds> s)", or "FAIL - <name>" with the error and
// the server outputs `outputs()` gives.
export class Checks {
  constructor(outputs = () => []) {
    this.outputs = outputs;
    this.passed = 0;
    this.failed = 0;
  }

  async check(name, fn) {
    const started = Date.now();
    try {
      await fn();
      this.passed++;
      console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      this.fail(`${name}\n${indent(e && e.stack ? e.stack : e, 4)}`);
    }
  }

  // A failure outside the checks (set-up, stop), with the server outputs.
  fail(text) {
    this.failed++;
    console.log(`FAIL - ${text}`);
    for (const output of this.outputs()) console.log(`    server output:\n${indent(output, 6)}`);
  }

  // Prints the count; gives the exit code.
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    return this.failed === 0 ? 0 : 1;
  }
}

// Runs the script's main function, which gives the exit code, and exits
// with it; an error thrown out of it is a failed set-up.
export function runMain(main) {
  main().then((code) => process.exit(code), (e) => {
    console.log(`FAIL - setup: ${e && e.stack ? e.stack : e}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  });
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

// The state of a page's notice (#toast): its text, whether it shows, and
// whether it has the error style.
export async function toastState(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, shown: t.classList.contains('show'), error: t.classList.contains('err') };
  });
}

export async function noHorizontalOverflow(page, what) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert(scroll <= client, `${what}: page is ${scroll}px wide in a ${client}px window`);
}

// Saves a screenshot of the page at `size` as <dir>/<name>-<w>x<h>.png and
// adds its path to `shots`.
export async function screenshot(page, dir, name, size, shots) {
  await page.setViewportSize(size);
  // Let layout settle for the new size before capturing.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const file = path.join(dir, `${name}-${size.width}x${size.height}.png`);
  await page.screenshot({ path: file });
  shots.push(file);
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
