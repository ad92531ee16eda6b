// The print history page in real headless Chromium against the real server:
// the list and its thumbnails, filters, the full-size view, reprints with
// their outcome, polling, the links between the three pages, and the look at
// 1280x800 and 390x844.
//
// Usage: node history.mjs --server <path to varnel_test_server> [--artifacts <dir>]
//
// The server runs in a fresh temporary working directory, listens on
// 127.0.0.1 and prints "PORT <n>" first. Its printers are loopback listeners
// started here on ports chosen by the system; the Telegram relay is not set,
// so Telegram sends fail at once without leaving the machine. Every wait has
// a deadline; polling replaces fixed sleeps.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Checks, FakePrinter, TestServer, assert, assertEq, indent, launchChromium, listScreenshots, noHorizontalOverflow,
  parseArgs, runMain, screenshot, sleep, toastState, waitFor as waitForWithin,
} from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');

const kWaitMs = 15000;
// Waits with this script's deadline unless given another.
const waitFor = (desc, fn, timeoutMs = kWaitMs) => waitForWithin(desc, fn, timeoutMs);
const kDesktop = { width: 1280, height: 800 };
const kPhone = { width: 390, height: 844 };

// ---------------------------------------------------------------------------
// The server

// The test server with its printers in config.json, recording on and no
// Telegram relay: sends fail at once, nothing leaves the machine.
class Server extends TestServer {
  constructor(binary, config) {
    super(binary, { prefix: 'varnel-history-web-' });
    this.writeConfig(config, 4);
  }

  // Starts it with `extraEnv` added to this process's environment.
  async start(extraEnv = {}) {
    this.env = { ...process.env, ...extraEnv };
    delete this.env.VARNEL_TELEGRAM_RELAY_URL;
    delete this.env.VARNEL_HISTORY;
    return super.start();
  }

  // kill -9: the process ends with its jobs wherever they were.
  async kill() {
    this.proc.kill('SIGKILL');
    await this.exited;
  }

  // One request from this process (loopback), with optional headers.
  request(method, target, body = '', headers = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: this.port, method, path: target, headers }, (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks).toString() }));
      });
      req.on('error', reject);
      req.setTimeout(kWaitMs, () => req.destroy(new Error(`no reply to ${method} ${target}`)));
      req.end(body);
    });
  }

  async history() {
    const r = await this.request('GET', '/api/history?limit=200');
    assertEq(r.status, 200, 'history list status');
    return JSON.parse(r.body).entries;
  }
}

// Runs `body` against `server`, showing the server's output when it throws;
// stops the server, removes its directory and closes `printers` after.
async function withServer(server, printers, body) {
  try {
    await body();
  } catch (e) {
    if (server.output) console.log(`    server output:\n${indent(server.output, 6)}`);
    throw e;
  } finally {
    await server.stop();
    server.cleanup();
    for (const p of printers) await p.close();
  }
}

// ---------------------------------------------------------------------------
// Receipts

function soap(inner) {
  return '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>' +
    '<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">' + inner + '</epos-print></s:Body></s:Envelope>';
}

// A 576-dot receipt drawn like a till's: a bold title block, text-like rows
// of short strokes, and, between parts, a cut bar (three black rows with
// three white ones on either side).
function receiptRaster(parts, seed, lines = 14) {
  const rowBytes = 72;
  const rows = [];
  let x = seed;
  const rnd = () => { x = (x * 1103515245 + 12345) & 0x7fffffff; return x; };
  for (let p = 0; p < parts; p++) {
    if (p > 0) {
      for (let i = 0; i < 3; i++) rows.push(Buffer.alloc(rowBytes));
      for (let i = 0; i < 3; i++) rows.push(Buffer.alloc(rowBytes, 0xff));
      for (let i = 0; i < 3; i++) rows.push(Buffer.alloc(rowBytes));
    }
    for (let i = 0; i < 24; i++) {  // title
      const r = Buffer.alloc(rowBytes);
      if (i > 3 && i < 20) for (let b = 20; b < 52; b++) r[b] = (b + i) % 5 === 0 ? 0 : 0xff;
      rows.push(r);
    }
    for (let line = 0; line < lines; line++) {  // text lines
      const len = 20 + (rnd() % 40);
      for (let i = 0; i < 12; i++) {
        const r = Buffer.alloc(rowBytes);
        if (i > 1 && i < 10) for (let b = 4; b < 4 + len; b++) r[b] = rnd() & 0x76;
        rows.push(r);
      }
    }
  }
  return { raster: Buffer.concat(rows), height: rows.length };
}

function imageDocument(parts, seed, lines) {
  const { raster, height } = receiptRaster(parts, seed, lines);
  return soap(`<image width="576" height="${height}" color="color_1" mode="mono">${raster.toString('base64')}</image><cut type="feed"/>`);
}

// Blanks the text of every date line ("\n" ESC a 1, 19 characters, "\n").
function withoutDates(buf) {
  return buf.toString('latin1').replace(/\n\x1b\x61\x01\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n/g, '\n\x1b\x61\x01<date>\n');
}

// ---------------------------------------------------------------------------
// Page helpers

async function cards(page) {
  return page.$$eval('#list .entry', (els) => els.map((e) => ({
    id: e.dataset.id,
    status: e.querySelector('.st').textContent,
    printer: e.querySelector('.printer').textContent,
    kind: e.querySelector('.tag').textContent,
    details: [...e.querySelectorAll('.details li')].map((li) => li.textContent),
    reprintOf: (e.querySelector('.tag.reprint') || { dataset: {} }).dataset.of || '',
    reprintText: (e.querySelector('.tag.reprint') || { textContent: '' }).textContent,
    thumb: [...e.querySelectorAll('.thumb .lab')].map((l) => [...l.children].map((c) => c.textContent)),
  })));
}

// The history page of `server` in a new tab at desktop size.
async function openHistory(browser, server) {
  const page = await browser.newPage();
  await page.setViewportSize(kDesktop);
  await page.goto(server.base + '/history');
  return page;
}

// Waits until the page shows `n` cards and gives them.
function waitForCards(page, desc, n) {
  return waitFor(desc, async () => {
    const c = await cards(page);
    return c.length === n ? c : false;
  });
}

function entryCard(page, id) {
  return page.locator(`#list .entry[data-id="${id}"]`);
}

// ---------------------------------------------------------------------------
// The test

async function run(args, browser, shots) {
  const kitchen = await new FakePrinter().listen();
  const bar = await new FakePrinter().listen();
  const flaky = await new FakePrinter('reset').listen();
  const labels = await new FakePrinter().listen();
  const refused = await new FakePrinter().listen();
  await refused.close();  // a port where nothing listens any more
  const printers = [kitchen, bar, flaky, labels];
  const entry = (address, extra = {}) => ({
    address, paper_width: 576, margin_bottom: 120, header: '', cut_command: '', cash_drawer_command: '',
    print_datetime: false, telegram_chat_id: '', ...extra,
  });
  const server = new Server(args.server, {
    '后厨': entry(kitchen.address, { header: '后厨 A 区', print_datetime: true }),
    '吧台': entry(bar.address, { header: '后厨 A 区', print_datetime: true }),
    'flaky': entry(flaky.address),
    'refused': entry(refused.address),
    'xp-236b': entry(labels.address),
  });
  return withServer(server, printers, async () => {
    await server.start();
    const eposPath = (name) => `/${encodeURIComponent(name)}/cgi-bin/epos/service.cgi?devid=local_printer`;
    const post = async (target, body, what) => {
      const r = await server.request('POST', target, body, { 'Content-Type': 'text/plain;charset=UTF-8' });
      assertEq(r.status, 200, `${what} reply status (${r.body})`);
    };
    // Seed: a two-part kitchen receipt, a receipt whose page is lost, label
    // lists of both kinds, a Telegram receipt (no relay: it fails), a test page.
    await post(eposPath('后厨'), imageDocument(2, 1), 'kitchen receipt');
    await post(eposPath('flaky'), imageDocument(1, 2, 600), 'flaky receipt');  // 7,224 rows, 520 KB
    await post('/tspl/label02', JSON.stringify([
      { tracking_number: 'A-017', table_number: 12, page: '1/2', product_name: 'Iced latte', product_attributes: 'Large, oat milk', notes: 'less ice', price_unit: 3.5, currency_code: 'USD' },
      { tracking_number: 'A-017', table_number: 12, page: '2/2', product_name: '牛肉面', notes: '不要香菜', price_unit: 12500, currency_code: 'KHR' },
    ]), 'order labels');
    await post('/tspl/label01', JSON.stringify([{ name: 'Milk', barcode: '6901234567892', price: 2.5, copies: 2 }]), 'price labels');
    await post('/telegram/123456789/cgi-bin/epos/service.cgi', imageDocument(1, 3), 'telegram receipt');
    await post(eposPath('吧台'), soap('<text>Test print</text>'), 'test page');
    const seeded = await waitFor('six finished entries', async () => {
      const all = await server.history();
      return all.length === 6 && all.every((e) => e.done) ? all : false;
    });
    const kitchenEntry = seeded.find((e) => e.printer === '后厨');
    const flakyEntry = seeded.find((e) => e.printer === 'flaky');
    const labelEntry = seeded.find((e) => e.kind === 'label02');
    await waitFor('kitchen job at its printer', () => kitchen.jobs.length === 1);

    const page = await openHistory(browser, server);

    // 1. The list: newest first, each with its status, printer and details.
    let shown = await waitForCards(page, 'six cards', 6);
    assertEq(shown.map((c) => c.id), seeded.map((e) => e.id), 'cards in the API order');
    assert(seeded.map((e) => e.id).join() === seeded.map((e) => e.id).sort().reverse().join(), 'API order is not newest first');
    const byId = Object.fromEntries(shown.map((c) => [c.id, c]));
    assertEq([byId[kitchenEntry.id].status, byId[kitchenEntry.id].printer, byId[kitchenEntry.id].kind, byId[kitchenEntry.id].details],
      ['已打印', '后厨', '小票', ['2/2 页已打印']], 'kitchen card');
    const flakyCard = byId[flakyEntry.id];
    assertEq([flakyCard.status, flakyCard.details[0]], ['失败', '0/1 页已打印'], 'flaky card');
    assert(/^第 1 页丢失: .+/.test(flakyCard.details[1]), `flaky card lost page line: ${flakyCard.details[1]}`);
    const telegramCard = shown.find((c) => c.printer === 'Telegram 123456789');
    assertEq(telegramCard.status, '失败', 'telegram card status');
    assert(telegramCard.details.some((d) => d.includes('VARNEL_TELEGRAM_RELAY_URL is not set')), `telegram card error: ${telegramCard.details}`);
    assertEq(byId[labelEntry.id].thumb, [['Iced latte', '#A-017 · 桌 12 · 1/2'], ['牛肉面', '#A-017 · 桌 12 · 2/2']], 'label texts in the thumbnail');
    const testCard = shown.find((c) => c.kind === '测试页');
    assertEq([testCard.printer, testCard.status], ['吧台', '已打印'], 'test page card');
    // Receipt thumbnails are the PNG of the raster, loaded once.
    const thumb = await waitFor('kitchen thumbnail loaded', () => entryCard(page, kitchenEntry.id).locator('.thumb img')
      .evaluate((img) => img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight]));
    assertEq(thumb, [576, kitchenEntry.height], 'thumbnail size');

    // 2. Filters: by printer, by status, both; back to all.
    const filterCases = [
      { printer: '后厨', status: '', want: [kitchenEntry.id] },
      { printer: '', status: 'failed', want: seeded.filter((e) => e.status === 'failed').map((e) => e.id) },
      { printer: 'flaky', status: 'printed', want: [] },
      { printer: '', status: '', want: seeded.map((e) => e.id) },
    ];
    for (const c of filterCases) {
      await page.selectOption('#printerFilter', c.printer);
      await page.selectOption('#statusFilter', c.status);
      // The list empties while a new page of results is fetched, so wait
      // for the cards and the empty note to settle together.
      await waitFor(`filter ${c.printer}/${c.status}`, async () =>
        (await cards(page)).map((x) => x.id).join() === c.want.join() &&
        (await page.isVisible('#emptyNote')) === (c.want.length === 0));
      assertEq(await page.isVisible('#emptyNote'), c.want.length === 0, `empty note for ${c.printer}/${c.status}`);
    }
    const filterOptions = await page.$$eval('#printerFilter option', (os) => os.map((o) => o.value));
    assertEq(filterOptions, ['', 'flaky', 'refused', 'xp-236b', '后厨', '吧台'].sort((a, b) => a.localeCompare(b)), 'printer filter options');

    // 3. The full-size view of a receipt, and the labels of a list.
    await entryCard(page, kitchenEntry.id).locator('.view-btn').click();
    const full = await waitFor('full-size image', () => page.$eval('#viewerBody img', (img) => img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width));
    assert(full >= 500, `full-size image shown ${full}px wide at 1280`);
    await screenshot(page, args.artifacts, 'history-full', kDesktop, shots);
    await page.click('#viewer .close-btn');
    assertEq(await page.isVisible('#viewer'), false, 'viewer closed');
    await entryCard(page, labelEntry.id).locator('.view-btn').click();
    const labelTexts = await page.$$eval('#viewerBody .label-card b', (bs) => bs.map((b) => b.textContent));
    assertEq(labelTexts, ['Iced latte', '牛肉面'], 'label view');
    await page.keyboard.press('Escape');
    assertEq(await page.isVisible('#viewer'), false, 'viewer closed by Escape');

    // 4. Reprint on another printer: the outcome is shown, the bytes match the
    // first print but for the date text, and the new entry comes to the top.
    await entryCard(page, kitchenEntry.id).locator('.reprint-btn').click();
    await waitFor('reprint dialog', async () => (await page.isVisible('#reprint')) && (await page.$$('#reprintTarget option')).length > 0);
    const targets = await page.$$eval('#reprintTarget option', (os) => os.map((o) => [o.value, o.textContent]));
    assert(targets.some(([v, t]) => v === '后厨' && t === '后厨（原打印机）'), `reprint targets: ${JSON.stringify(targets)}`);
    assertEq(await page.inputValue('#reprintTarget'), '后厨', 'default reprint target');
    await page.selectOption('#reprintTarget', '吧台');
    await screenshot(page, args.artifacts, 'history-reprint', kDesktop, shots);
    const barJobs = bar.jobs.length;
    await page.click('#reprintGo');
    await waitFor('reprint outcome', async () => (await page.textContent('#reprintState')) === '重印完成 ✓');
    await waitFor('reprint at 吧台', () => bar.jobs.length > barJobs);
    assert(withoutDates(bar.jobs[barJobs]) === withoutDates(kitchen.jobs[0]), 'reprint bytes differ from the first print beyond the date line');
    assertEq((withoutDates(kitchen.jobs[0]).match(/<date>/g) || []).length, 2, 'date lines in the first print');
    await page.click('#reprint .btn.plain');
    shown = await waitFor('reprint card on top', async () => {
      const c = await cards(page);
      return c.length === 7 && c[0].reprintOf === kitchenEntry.id ? c : false;
    });
    assertEq([shown[0].printer, shown[0].status], ['吧台', '已打印'], 'reprint card');
    assert(/^重印自 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 的记录$/.test(shown[0].reprintText), `reprint tag: ${shown[0].reprintText}`);

    // 5. A reprint that cannot reach its printer shows the service's reason.
    await entryCard(page, labelEntry.id).locator('.reprint-btn').click();
    await waitFor('reprint dialog for the labels', async () => (await page.isVisible('#reprint')) &&
      (await page.textContent('#reprintTitle')) === '重印订单标签');
    assertEq(await page.inputValue('#reprintTarget'), 'xp-236b', 'labels reprint to the label printer');
    await page.selectOption('#reprintTarget', 'refused');
    await page.click('#reprintGo');
    await waitFor('refused reprint', async () => (await page.textContent('#reprintState')).startsWith('重印失败: Failed to print: dial tcp'));
    const st = await toastState(page);
    assert(st.shown && st.error && st.text.startsWith('重印失败'), `notice: ${JSON.stringify(st)}`);
    // Back on the label printer it prints.
    await page.selectOption('#reprintTarget', 'xp-236b');
    await page.click('#reprintGo');
    await waitFor('labels reprinted', async () => (await page.textContent('#reprintState')) === '重印完成 ✓');
    await page.keyboard.press('Escape');

    // 6. Polling: a receipt printed while the page is open appears by itself.
    const before = (await cards(page)).length;
    await post(eposPath('后厨'), imageDocument(1, 9), 'late receipt');
    await waitFor('polled new entry', async () => {
      const c = await cards(page);
      return c.length === before + 1 && c[0].printer === '后厨' && c[0].status === '已打印';
    }, 10000);

    // 7. The look at both sizes; nothing wider than the window.
    const look = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      barBg: getComputedStyle(document.querySelector('.topbar')).backgroundColor,
      links: [...document.querySelectorAll('.topbar a')].map((a) => [a.getAttribute('href'), a.textContent]),
      external: [...document.querySelectorAll('link[href], script[src]')].length,
      cardRadius: getComputedStyle(document.querySelector('.entry')).borderTopLeftRadius,
    }));
    assertEq(look, {
      lang: 'zh-CN',
      title: '打印记录',
      barBg: 'rgb(21, 101, 192)',
      links: [['/config', '打印机配置'], ['/log', '查看日志']],
      external: 0,
      cardRadius: '14px',
    }, 'page frame');
    for (const size of [kDesktop, kPhone]) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, args.artifacts, 'history', size, shots);
      await noHorizontalOverflow(page, `history page at ${size.width}px`);
    }
    // On a phone the buttons sit side by side under each entry.
    const btns = await entryCard(page, kitchenEntry.id).locator('.entry-actions .btn').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().toJSON()));
    assert(btns.length === 2 && Math.abs(btns[0].top - btns[1].top) < 1, `phone buttons: ${JSON.stringify(btns)}`);
    await entryCard(page, kitchenEntry.id).locator('.reprint-btn').click();
    await waitFor('reprint dialog on a phone', () => page.isVisible('#reprint'));
    await screenshot(page, args.artifacts, 'history-reprint', kPhone, shots);
    await noHorizontalOverflow(page, 'reprint dialog at 390px');
    await page.keyboard.press('Escape');
    await entryCard(page, kitchenEntry.id).locator('.view-btn').click();
    await waitFor('full view on a phone', () => page.$eval('#viewerBody img', (img) => img.complete && img.naturalWidth > 0));
    await screenshot(page, args.artifacts, 'history-full', kPhone, shots);
    await page.keyboard.press('Escape');
    await page.setViewportSize(kDesktop);

    // 8. Links between the three pages.
    await page.goto(server.base + '/config');
    assertEq(await page.$eval('a.history-link', (a) => [a.getAttribute('href'), a.textContent]), ['/history', '打印记录'], 'config page link');
    await page.goto(server.base + '/log');
    assertEq(await page.$$eval('.links a', (as) => as.map((a) => [a.getAttribute('href'), a.textContent])),
      [['/config', '打印机配置'], ['/history', '打印记录']], 'log page links');
    for (const size of [kDesktop, kPhone]) {
      await page.setViewportSize(size);
      await noHorizontalOverflow(page, `log page with links at ${size.width}px`);
      await screenshot(page, args.artifacts, 'log-links', size, shots);
    }
    await page.close();

    // 9. Another site's page cannot reach the history through this browser's
    // loopback: a foreign Host or Origin is refused, like on /config.
    const refusedPage = await server.request('GET', '/history', '', { Host: 'shop.example:8069' });
    assertEq([refusedPage.status, refusedPage.type], [403, 'text/html; charset=utf-8'], 'page for a foreign Host');
    const refusedAPI = await server.request('POST', `/api/history/${kitchenEntry.id}/reprint`, '{}',
      { Origin: 'http://shop.example', 'Content-Type': 'application/json' });
    assertEq([refusedAPI.status, refusedAPI.body], [403, 'Forbidden\n'], 'reprint from a foreign Origin');
  });
}

// A printer that accepts connections and never reads: a job on it stays in flight.
async function stalledPrinter() {
  const sockets = [];
  const server = net.createServer((sock) => {
    sock.pause();
    sock.on('error', () => {});
    sockets.push(sock);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `127.0.0.1:${server.address().port}`,
    connections: () => sockets.length,
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(() => resolve()); }),
  };
}

// The states of jobs the till was told were printing when things went wrong:
// a printer not reached, a job in flight, one cut off by kill -9 and carried
// on at the next start, and one cut off again and found after the resume
// window, as the page shows them.
async function runStates(args, browser, shots) {
  const ok = await new FakePrinter().listen();
  const stalled = await stalledPrinter();
  const gone = await new FakePrinter().listen();
  const goneAddress = gone.address;
  await gone.close();  // nothing listens there any more: connections are refused
  const server = new Server(args.server, {
    '厨房': { address: ok.address },
    '卡住': { address: stalled.address },
    '离线': { address: goneAddress },
  });
  const eposPath = (name) => `/${encodeURIComponent(name)}/cgi-bin/epos/service.cgi`;
  const post = async (name, doc, want) => {
    const r = await server.request('POST', eposPath(name), doc, { 'Content-Type': 'text/plain;charset=UTF-8' });
    assertEq(r.status, want, `receipt to ${name}`);
  };
  const byStatus = async (status) => (await server.history()).filter((e) => e.status === status);
  return withServer(server, [ok, stalled], async () => {
    await server.start();
    await post('离线', imageDocument(1, 21), 500);
    // Pages larger than what the socket buffers take: the job stays in flight.
    await post('卡住', imageDocument(2, 22, 300), 200);
    const cutOff = (await byStatus('pending'))[0];
    assert(cutOff, 'a job in flight');
    await server.kill();
    await server.start();
    const resumed = await waitFor('job resumed', async () => (await byStatus('resumed'))[0]);
    assertEq(resumed.id, cutOff.id, 'the cut-off job is the resumed one');
    await waitFor('resumed job dials again', () => stalled.connections() >= 2);
    // Cut off again, and started after a window of 1 s has passed.
    await server.kill();
    await sleep(2200);
    await server.start({ VARNEL_RESUME_WINDOW: '1' });
    const interrupted = await waitFor('job interrupted', async () => (await byStatus('interrupted'))[0]);
    assertEq(interrupted.resume_of, cutOff.id, 'the interrupted job carried on the first');
    await post('卡住', imageDocument(1, 23, 300), 200);  // in flight while the page is open

    const page = await openHistory(browser, server);
    const shown = await waitForCards(page, 'four states', 4);
    assertEq(shown.map((c) => c.status), ['打印中', '已中断', '已续打', '未连上打印机'], 'states newest first');
    const tags = await page.$$eval('#list .entry', (els) => els.map((e) => [...e.querySelectorAll('.tag.resume')].map((t) => t.textContent)));
    assert(/^续打 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 的记录$/.test(tags[1][0] || ''), `resume tag: ${tags[1]}`);
    assert(/^已由 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 的记录续打$/.test(tags[2][0] || ''), `resumed tag: ${tags[2]}`);
    assert(shown[3].details.some((d) => d.startsWith('错误: ') && d.includes('connection refused')), `unreached details: ${shown[3].details}`);
    // Each state can be picked in the filter.
    for (const [value, text] of [['unreached', '未连上打印机'], ['interrupted', '已中断'], ['resumed', '已续打']]) {
      await page.selectOption('#statusFilter', value);
      const c = await waitFor(`filter ${value}`, async () => {
        const got = await cards(page);
        return got.length === 1 && got[0].status === text ? got : false;
      });
      assertEq(c[0].status, text, `filter ${value}`);
    }
    await page.selectOption('#statusFilter', '');
    await waitFor('all again', async () => (await cards(page)).length === 4);
    for (const size of [kDesktop, kPhone]) {
      await screenshot(page, args.artifacts, 'history-states', size, shots);
      await noHorizontalOverflow(page, `history states at ${size.width}px`);
    }
    await page.close();
  });
}

// A receipt its printer could not take (out of paper), printed on the
// printer's backup: the page names the backup and why.
async function runMoved(args, browser, shots) {
  const kitchen = await new FakePrinter('accept', { status: 'paper_end' }).listen();
  const bar = await new FakePrinter().listen();
  const server = new Server(args.server, {
    '厨房': { address: kitchen.address, backup: '吧台' },
    '吧台': { address: bar.address },
  });
  return withServer(server, [kitchen, bar], async () => {
    await server.start();
    const r = await server.request('POST', `/${encodeURIComponent('厨房')}/cgi-bin/epos/service.cgi`, imageDocument(2, 41),
      { 'Content-Type': 'text/plain;charset=UTF-8' });
    assertEq(r.status, 200, 'receipt to 厨房');
    assert(r.body.includes('success="true"'), `the till hears it prints: ${r.body}`);
    const moved = await waitFor('receipt printed on the backup', async () =>
      (await server.history()).find((e) => e.status === 'printed' && e.moved_to === '吧台'));
    assertEq(moved.move_reason, 'paper_out', 'move reason');
    assertEq(kitchen.jobs.filter((j) => j.length > 0).length, 0, 'bytes printed on 厨房');

    const page = await openHistory(browser, server);
    const shown = await waitForCards(page, 'the moved receipt', 1);
    assertEq(shown[0].status, '已打印', 'status');
    assertEq(shown[0].printer, '厨房', 'the printer it was meant for');
    assertEq(shown[0].kind, '小票', 'kind');
    const tag = await page.$eval('#list .entry .tag.moved', (t) => ({ text: t.textContent, to: t.dataset.to }));
    assertEq(tag, { text: '已转至 吧台', to: '吧台' }, 'moved tag');
    assert(shown[0].details.includes('厨房 缺纸，改由备用打印机 吧台 打印'), `details: ${shown[0].details}`);
    for (const size of [kDesktop, kPhone]) {
      await screenshot(page, args.artifacts, 'history-moved', size, shots);
      await noHorizontalOverflow(page, `moved receipt at ${size.width}px`);
    }
    await page.close();
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2), { artifacts: path.join(repoRoot, 'test-artifacts', 'history') });
  fs.mkdirSync(args.artifacts, { recursive: true });
  const browser = await launchChromium({ viewport: kDesktop, timeoutMs: kWaitMs });
  for (const p of browser.pages()) await p.close();
  const shots = [];
  const checks = new Checks();
  try {
    await checks.check('history page: list, filters, full view, reprint, polling, links, job states, a moved receipt', async () => {
      await run(args, browser, shots);
      await runStates(args, browser, shots);
      await runMoved(args, browser, shots);
    });
  } finally {
    await browser.close();
  }
  listScreenshots(shots);
  return checks.finish();
}

runMain(main);
