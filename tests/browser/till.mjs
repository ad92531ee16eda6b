// A till built like the tills of the ePOS SDK for JavaScript, in real
// Chromium, from a page on another origin: it posts what that SDK posts
// (Content-Type text/xml; charset=utf-8, If-Modified-Since, SOAPAction, the
// SOAP body of a raster image, the empty status document) and reads the
// reply as it does (responseXML, the first "response" element, its
// success, code, status and battery). The receipt prints; the till's
// status monitor sees the printer online, then out of paper when the fake
// printer says so, then online again; the device API's probes end at once;
// and the configuration page shows the printer's state and the addresses
// to give a till, with a working copy button.
//
// Usage: node till.mjs --server <path to varnel_test_server>

import http from 'node:http';
import {
  assert, assertEq, launchChromium, parseArgs, runMain, runWithKitchen, servePage, waitFor as waitForWithin,
} from './common.mjs';

const kWaitMs = 20000;
// Waits with this script's deadline unless given another.
const waitFor = (desc, fn, timeoutMs = kWaitMs) => waitForWithin(desc, fn, timeoutMs);
const kRows = 24;
const kPaperEnd = 524288;

// The till page. Its script knows nothing of varnel: it speaks to a
// "printer" at the address it is given, as the SDK's ePOSPrint does.
const kTillPage = `<!doctype html><meta charset="utf-8"><title>till</title>
<script>
'use strict';
const kEnvelope = ['<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>',
  '</s:Body></s:Envelope>'];
const kEposPrint = ['<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">', '</epos-print>'];

// One request as the SDK makes it, and its reply as the SDK reads it.
function send(address, request) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', address, true);
    xhr.setRequestHeader('Content-Type', 'text/xml; charset=utf-8');
    xhr.setRequestHeader('If-Modified-Since', 'Thu, 01 Jan 1970 00:00:00 GMT');
    xhr.setRequestHeader('SOAPAction', '""');
    xhr.onreadystatechange = () => {
      if (xhr.readyState !== 4) return;
      const xml = xhr.status === 200 ? xhr.responseXML : null;
      const res = xml ? xml.getElementsByTagName('response')[0] : null;
      if (!res) {
        resolve({ success: false, code: 'EX_NO_REPLY', status: 0, battery: 0, http: xhr.status });
        return;
      }
      resolve({
        success: /^(1|true)$/.test(res.getAttribute('success')),
        code: res.getAttribute('code'),
        status: parseInt(res.getAttribute('status'), 10) || 0,
        battery: parseInt(res.getAttribute('battery'), 10) || 0,
        http: xhr.status,
      });
    };
    xhr.send(kEnvelope[0] + kEposPrint[0] + request + kEposPrint[1] + kEnvelope[1]);
  });
}

// A raster image element, base64 of 1-bit rows.
function image(width, height, bytes) {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return '<image width="' + width + '" height="' + height + '" color="color_1" mode="mono">' + btoa(bin) + '</image>';
}

window.printReceipt = (address, width, height, bytes) => send(address, image(width, height, bytes) + '<cut type="feed"/>');
window.askStatus = (address) => send(address, '');

// The status monitor: what the SDK's monitor reports from the status bits.
window.events = [];
window.lastStatus = null;
let online = null;
let paper = null;
async function poll(address) {
  const res = await send(address, '');
  window.lastStatus = res;
  const on = res.status !== 0 && (res.status & 1) === 0 && (res.status & 8) === 0;
  if (on !== online) window.events.push(on ? 'online' : 'offline');
  online = on;
  const p = res.status & ${kPaperEnd} ? 'paperend' : res.status & 131072 ? 'papernearend' : 'paperok';
  if (on || p === 'paperend') {
    if (p !== paper) window.events.push(p);
    paper = p;
  }
}
window.startMonitor = (address, intervalMs) => {
  poll(address);
  window.monitor = setInterval(() => poll(address), intervalMs);
};

// A GET that ends one way or another, as the device API's probes do.
window.probe = (url) => new Promise((resolve) => {
  const started = performance.now();
  const xhr = new XMLHttpRequest();
  xhr.open('GET', url, true);
  xhr.onloadend = () => resolve({ status: xhr.status, ms: performance.now() - started });
  xhr.send();
});
</script><p>till</p>`;

function httpGet(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method: 'GET', timeout: kWaitMs }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data, headers: res.headers }));
    });
    req.on('timeout', () => req.destroy(new Error('HTTP request timed out')));
    req.on('error', reject);
    req.end();
  });
}

// A receipt 512 dots wide: strokes on every other row.
function receiptRows() {
  const raster = new Array(64 * kRows).fill(0);
  for (let y = 0; y < kRows; y += 2) for (let x = 2 + (y % 7); x < 60; x += 9) raster[64 * y + x] = 0x3c;
  return raster;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  return runWithKitchen(args.server, { prefix: 'varnel-till-' }, async (run) => {
    const { printer, server, checks } = run;
    const till = run.pageServer = await servePage(kTillPage);
    // Another origin than varnel's: its own port, and a name instead of
    // the address.
    const tillOrigin = `http://localhost:${till.address().port}`;
    const varnel = `http://127.0.0.1:${server.port}`;
    const address = `${varnel}/kitchen/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000`;
    const browser = run.browser = await launchChromium({ timeoutMs: kWaitMs });
    const page = browser.pages()[0] || await browser.newPage();
    await page.goto(tillOrigin + '/till.html');

    await checks.check('the device API probes end at once and its createDevice sees success', async () => {
      for (const target of [`/socket.io/1/?t=${Date.now()}`, '/kitchen/cgi-bin/eposDisp/service.cgi']) {
        const direct = await httpGet(server.port, target);
        assertEq([direct.status, direct.body], [404, '404 page not found\n'], `${target} answered directly`);
        const fromTill = await page.evaluate((url) => window.probe(url), varnel + target);
        // Without cross-origin headers the till's request ends in an error,
        // as against a printer without that service; it does not hang.
        assertEq(fromTill.status, 0, `${target} from the till`);
        assert(fromTill.ms < 5000, `${target} took ${fromTill.ms} ms`);
      }
      const created = await page.evaluate((a) => window.askStatus(a), address);
      assertEq(created, { success: true, code: '', status: 2, battery: 0, http: 200 }, 'the empty document');
    });

    await checks.check('the till prints a receipt with the SDK\'s headers', async () => {
      // Chromium lets the request through only after a preflight that
      // allows its three headers. Status requests connect too, and leave
      // empty jobs.
      const before = printer.jobs.length;
      const reply = await page.evaluate(([a, rows]) => window.printReceipt(a, 512, 24, rows), [address, receiptRows()]);
      assertEq(reply, { success: true, code: '', status: 0, battery: 0, http: 200 }, 'print reply as the SDK reads it');
      await waitFor('the receipt at the printer', () => printer.jobs.slice(before).some((j) => j.length > 0));
      const job = printer.jobs.slice(before).find((j) => j.length > 0);
      assertEq(job.subarray(0, 3).toString('hex'), '1d7630', 'raster command first');
      assertEq(job.subarray(job.length - 3).toString('hex'), '1d5601', 'cut last');
      assert(job.length > 64 * kRows, `receipt of ${job.length} bytes is too short`);
      assert(printer.statusRequests > 0, 'the printer was asked for its status');
    });

    await checks.check('the monitor follows the printer: online, paper end, online again', async () => {
      await page.evaluate((a) => window.startMonitor(a, 500), address);
      await waitFor('online', () => page.evaluate(() => window.events.join(',') === 'online,paperok'));

      printer.status = 'paper_end';
      await waitFor('paper end', () => page.evaluate(() => window.events.includes('paperend')));
      const seen = await page.evaluate(() => window.lastStatus);
      assertEq(seen, { success: false, code: 'EPTR_REC_EMPTY', status: 8 | 131072 | kPaperEnd, battery: 0, http: 200 },
        'status at paper end');
      // A receipt now is refused as a printer out of paper refuses it.
      const refused = await page.evaluate(([a, rows]) => window.printReceipt(a, 512, 24, rows), [address, receiptRows()]);
      assertEq(refused, { success: false, code: 'EPTR_REC_EMPTY', status: 8 | 131072 | kPaperEnd, battery: 0, http: 200 },
        'receipt at paper end');
      assert(/WARN: epos receipt refused: printer=kitchen err=printer reports paper end/.test(server.readLog()),
        'the run log says why');

      printer.status = 'ready';
      await waitFor('online again', () => page.evaluate(() => window.events.join(',') === 'online,paperok,offline,paperend,online,paperok'));
      await page.evaluate(() => clearInterval(window.monitor));
      assert(/printer state changed: printer=kitchen state=paper_out/.test(server.readLog()), 'paper_out line');
      assert(/printer state changed: printer=kitchen state=ready/.test(server.readLog()), 'ready line');
    });

    await checks.check('the configuration page shows the state and the address to give a till', async () => {
      await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: varnel });
      await page.goto(varnel + '/config');
      const badge = page.locator('#list .card .state');
      await waitFor('the ready badge', async () => (await badge.getAttribute('data-state')) === 'ready');
      const text = await badge.textContent();
      assert(/^就绪 \d\d:\d\d:\d\d$/.test(text), `badge text ${JSON.stringify(text)}`);

      printer.status = 'cover_open';
      // The page learns of it once something asks the printer: a till's
      // status request, once the last state has gone stale.
      const statusDoc = '<s:Envelope xmlns:s="x"><s:Body><epos-print/></s:Body></s:Envelope>';
      await waitFor('a status reply with the cover open', () => page.evaluate(([a, body]) =>
        fetch(a, { method: 'POST', body }).then((r) => r.text()).then((t) => t.includes('status="40"')), [address, statusDoc]));
      await waitFor('the cover open badge', async () => (await badge.getAttribute('data-state')) === 'cover_open');
      assert((await badge.textContent()).startsWith('盖板打开'), 'cover open text');
      printer.status = 'ready';

      const status = await (await fetch(`${varnel}/api/status`)).json();
      const host = status.hosts.length > 0 ? status.hosts[0] : '127.0.0.1';
      await page.locator('#list .card .till-toggle').click();
      const rows = await page.locator('#list .card .till code').allTextContents();
      assertEq(rows, [
        `${host}:${server.port}/kitchen`,
        `http://${host}:${server.port}/kitchen/cgi-bin/epos/service.cgi`,
        `http://${host}:${server.port}/kitchen/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000`,
      ], 'addresses for tills (no HTTPS listener)');
      await page.locator('#list .card .till .copy-btn').first().click();
      await waitFor('the copy notice', async () => (await page.textContent('#toast')) === '已复制');
      assertEq(await page.evaluate(() => navigator.clipboard.readText()), rows[0], 'copied text');
    });
  });
}

runMain(main);
