// The HTTPS listener in real Chromium: a till page served over HTTPS prints a
// receipt through varnel's HTTPS port, /ping and the configuration page open
// over HTTPS, and the printer gets the same bytes as for the same receipt
// sent over plain HTTP.
//
// Usage: node tls.mjs --server <path to varnel_test_server>
//
// The test server runs with "--tls 127.0.0.1:0" in a fresh working
// directory, prints "PORT <n>" and "TLSPORT <n>", and makes its self-signed
// certificate in tls/. Chromium trusts exactly that certificate's key
// (--ignore-certificate-errors-spki-list); the till page comes from a Node
// HTTPS server that shows the same certificate, since a page cannot be
// served by varnel itself. Every wait has a deadline.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  Checks, FakePrinter, TestServer, assert, assertEq, launchChromium, parseArgs, runMain, servePage, shutDown,
  waitFor as waitForWithin,
} from './common.mjs';

const kWaitMs = 10000;
// Waits with this script's deadline unless given another.
const waitFor = (desc, fn, timeoutMs = kWaitMs) => waitForWithin(desc, fn, timeoutMs);
const kRows = 24;
const kSuccess = '<response success="true" code="">ok</response>';

// base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo: the pin
// Chromium's --ignore-certificate-errors-spki-list takes.
function spkiPin(certPem) {
  const der = new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

// A receipt 512 dots wide, as a till draws it, in an ePOS-Print document.
function receiptDocument() {
  const raster = Buffer.alloc(64 * kRows);
  for (let y = 0; y < kRows; y += 2) for (let x = 2 + (y % 7); x < 60; x += 9) raster[64 * y + x] = 0x3c;
  return '<?xml version="1.0" encoding="utf-8"?>\n' +
    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>' +
    '<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">' +
    `<image width="512" height="${kRows}" color="color_1" mode="mono">${raster.toString('base64')}</image>` +
    '<cut type="feed"/></epos-print></s:Body></s:Envelope>';
}

// ---------------------------------------------------------------------------
// The till page's HTTPS server

// The till: one page whose script posts ePOS-Print documents as the tills'
// SDK does (XMLHttpRequest, text/plain, so no preflight).
const kTillPage = `<!doctype html><meta charset="utf-8"><title>till</title>
<script>
function post(url, body) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url, true);
    xhr.setRequestHeader('Content-Type', 'text/plain;charset=UTF-8');
    xhr.onload = () => resolve({ status: xhr.status, body: xhr.responseText });
    xhr.onerror = () => resolve({ status: 0, body: 'network error' });
    xhr.send(body);
  });
}
</script><p>till</p>`;

function httpPost(port, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, timeout: kWaitMs }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('timeout', () => req.destroy(new Error('HTTP request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// ---------------------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const printer = await new FakePrinter().listen();
  const server = new TestServer(args.server, { prefix: 'varnel-tls-', args: ['--tls', '127.0.0.1:0'] });
  const checks = new Checks(() => [server.output]);
  let browser;
  let till;
  try {
    server.writeConfig({ kitchen: { address: printer.address } });
    await server.start();
    const cert = fs.readFileSync(path.join(server.dir, 'tls', 'cert.pem'), 'utf8');
    const key = fs.readFileSync(path.join(server.dir, 'tls', 'key.pem'), 'utf8');
    till = await servePage(kTillPage, { cert, key });
    const tillOrigin = `https://127.0.0.1:${till.address().port}`;
    const varnelTLS = `https://127.0.0.1:${server.tlsPort}`;
    browser = await launchChromium({ args: [`--ignore-certificate-errors-spki-list=${spkiPin(cert)}`], timeoutMs: kWaitMs });
    const page = browser.pages()[0] || await browser.newPage();
    const target = '/kitchen/cgi-bin/epos/service.cgi?devid=local_printer&timeout=10000';
    const doc = receiptDocument();

    await checks.check('a till page over HTTPS prints a receipt through the HTTPS port', async () => {
      const res = await page.goto(tillOrigin + '/till.html');
      assertEq(res.status(), 200, 'till page status');
      assertEq(await page.evaluate(() => window.isSecureContext), true, 'till page is a secure context');
      const reply = await page.evaluate(([url, body]) => window.post(url, body), [varnelTLS + target, doc]);
      assertEq(reply, { status: 200, body: kSuccess }, 'ePOS-Print reply over HTTPS');
      await waitFor('the receipt at the printer', () => printer.jobs.length >= 1);

      // The same document over plain HTTP gives the printer the same bytes.
      const plain = await httpPost(server.port, target, doc);
      assertEq(plain, { status: 200, body: kSuccess }, 'ePOS-Print reply over HTTP');
      await waitFor('the second receipt at the printer', () => printer.jobs.length >= 2);
      assert(printer.jobs[0].length > 64 * kRows, `receipt of ${printer.jobs[0].length} bytes is too short`);
      assertEq(printer.jobs[0].subarray(0, 3).toString('hex'), '1d7630', 'raster command first');
      assert(printer.jobs[0].equals(printer.jobs[1]), 'printer bytes over HTTPS and over HTTP differ');
      await waitFor('two accepted receipts in the run log',
        () => (server.readLog().match(/INFO: epos image accepted: printer=kitchen/g) || []).length === 2);
    });

    await checks.check('/ping and the configuration page open over HTTPS', async () => {
      const ping = await page.goto(varnelTLS + '/ping');
      assertEq(ping.status(), 200, '/ping status');
      assertEq((await page.textContent('body')).trim(), 'pong', '/ping body');

      // The local-access rule with an https Origin: a save from the page.
      const local = `https://localhost:${server.tlsPort}`;
      const cfg = await page.goto(local + '/config');
      assertEq(cfg.status(), 200, '/config status over HTTPS');
      const saved = await page.evaluate(async () => {
        const r = await fetch('/api/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify([{ name: 'bar', address: '127.0.0.1', paper_width: 576, margin_bottom: 0 }]) });
        return { status: r.status, body: await r.text() };
      });
      assertEq(saved, { status: 200, body: '{"status":"ok"}' }, 'save over HTTPS');
      const config = JSON.parse(fs.readFileSync(path.join(server.dir, 'config.json'), 'utf8'));
      assertEq(Object.keys(config), ['bar'], 'printers saved over HTTPS');
    });
  } catch (e) {
    checks.fail(`setup: ${e && e.stack ? e.stack : e}`);
  } finally {
    await shutDown(checks, { browser, pageServer: till, server, printer });
  }
  return checks.finish();
}

runMain(main);
