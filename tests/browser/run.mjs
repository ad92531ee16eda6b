// Real-browser tests of the embedded pages (configuration, run log, refusal).
//
// Usage: node run.mjs --server <path to varnel_test_server> [--artifacts <dir>]
//
// Each server instance runs in a fresh temporary working directory holding
// config.json and run.log, listens on 127.0.0.1 and prints "PORT <n>" first.
// A fake printer listens on 127.0.0.2:9100 (the port the configuration API
// always writes). Headless Chromium is Debian's, driven by playwright-core.
// Every wait has a deadline; polling replaces fixed sleeps.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Checks, EscPosStream, TestServer, assert, assertEq, launchChromium, listScreenshots, noHorizontalOverflow, parseArgs,
  runMain, screenshot, toastState, waitFor as waitForWithin,
} from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');

const kWaitMs = 10000;
// Waits with this script's deadline unless given another.
const waitFor = (desc, fn, timeoutMs = kWaitMs) => waitForWithin(desc, fn, timeoutMs);
const kPrinterPort = 9100;

const kDesktop = { width: 1280, height: 800 };
const kPhone = { width: 390, height: 844 };

function configEntry(address, extra = {}) {
  return {
    address,
    paper_width: 576,
    margin_bottom: 120,
    header: '',
    cut_command: '',
    cash_drawer_command: '',
    print_datetime: false,
    telegram_chat_id: '',
    ...extra,
  };
}

// ---------------------------------------------------------------------------
// The server under test

// An instance of the server with `config` written out as the configuration
// page writes it (none when undefined) and an empty run log.
class Server extends TestServer {
  constructor(binary, config) {
    super(binary, { prefix: 'varnel-web-' });
    if (config !== undefined) this.writeConfig(config, 4);
    fs.writeFileSync(this.logPath, '');
  }
}

// ---------------------------------------------------------------------------
// A fake receipt printer: accepts raw TCP and keeps what each connection sent.

class FakePrinter {
  constructor() {
    this.jobs = [];
    this.connections = 0;
    // Asked for its status, it answers as a ready printer does.
    this.status = 'ready';
    this.statusRequests = 0;
  }

  async listen() {
    // 127.0.0.2 first; a neighbour on the same machine may hold that port, so
    // a few other loopback hosts are tried before giving up.
    const hosts = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6'];
    let lastError;
    for (const host of hosts) {
      const server = net.createServer((sock) => {
        this.connections++;
        const stream = new EscPosStream(sock, this);
        sock.on('data', (d) => stream.take(d));
        sock.on('error', () => {});
        sock.on('end', () => sock.end());
        sock.on('close', () => this.jobs.push(stream.bytes()));
      });
      try {
        await new Promise((resolve, reject) => {
          server.once('error', reject);
          server.listen(kPrinterPort, host, resolve);
        });
        this.server = server;
        this.host = host;
        return this;
      } catch (e) {
        lastError = e;
      }
    }
    throw new Error(`fake printer could not listen on port ${kPrinterPort}: ${lastError && lastError.message}`);
  }

  close() {
    return new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }
}

// ---------------------------------------------------------------------------
// Page helpers

// Waits until the notice shows exactly `text`, and checks its style.
async function expectToast(page, text, isError) {
  const state = await waitFor(`notice "${text}"`, async () => {
    const s = await toastState(page);
    return s.shown && s.text === text ? s : false;
  });
  assertEq(state.error, isError, `error style of notice "${text}"`);
}

async function clearToast(page) {
  await page.evaluate(() => {
    const t = document.getElementById('toast');
    t.classList.remove('show');
    t.textContent = '';
  });
}

async function cardNames(page) {
  return page.$$eval('#list .card .name', (els) => els.map((e) => e.value));
}

async function badges(page) {
  return page.$$eval('#list .card .badge', (els) => els.map((e) => e.textContent));
}

function card(page, index) {
  return page.locator('#list .card').nth(index);
}

// Opens a card's advanced section and waits until its height transition has
// ended: a click at a field the section still clips lands on whatever lies
// there instead.
async function openAdvanced(page, index) {
  await card(page, index).locator('.adv-toggle').click();
  const adv = card(page, index).locator('.adv');
  await waitFor('advanced section fully open', () => adv.evaluate((e) =>
    e.classList.contains('open') && e.getBoundingClientRect().height >= e.scrollHeight - 1 &&
    getComputedStyle(e).maxHeight === '760px'));
}

async function invalidFields(page) {
  return page.$$eval('#list .card', (cards) => cards.map((c) => ({
    name: c.querySelector('.name').classList.contains('invalid'),
    address: c.querySelector('.addr').classList.contains('invalid'),
  })));
}

async function selected(page, index, cls) {
  return card(page, index).locator('select.' + cls).evaluate((s) => ({ value: s.value, label: s.selectedOptions[0].textContent }));
}

// Tracks requests to the test-print route so a test can prove nothing was sent.
function watchTestPrints(page) {
  const seen = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname.startsWith('/api/config/test/')) seen.push(req.url());
  });
  return seen;
}

// ---------------------------------------------------------------------------
// Tests

const tests = [];
function test(name, fn) {
  tests.push({ name, fn });
}

test('config page: lists printers sorted by name and shows stored values', async (ctx) => {
  const server = await ctx.server({
    c: configEntry('192.168.1.5:9100'),
    B: configEntry('10.0.0.9:9101', { paper_width: 600, cash_drawer_command: '1b700019fa', cut_command: '1B6D', margin_bottom: 0 }),
    a: configEntry('127.0.0.1:9100', { cut_command: '', cash_drawer_command: '1B700119FA', header: '后厨', print_datetime: true }),
  });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('three cards', async () => (await cardNames(page)).length === 3);
  assertEq(await cardNames(page), ['a', 'B', 'c'], 'card order');
  assertEq(await badges(page), ['1', '2', '3'], 'badges');
  assertEq(await page.$$eval('#list .addr', (els) => els.map((e) => e.value)), ['127.0.0.1', '10.0.0.9', '192.168.1.5'], 'addresses');

  const cases = [
    { card: 0, select: 'paper', want: { value: '576', label: '576px（80mm，默认）' } },
    { card: 0, select: 'cut', want: { value: '1D5601', label: '半切（默认）— 1D 56 01' } },
    { card: 0, select: 'drawer', want: { value: '1B700119FA', label: '标准端口1 — 1B 70 01 19 FA' } },
    { card: 1, select: 'paper', want: { value: '600', label: '600px（当前配置）' } },
    { card: 1, select: 'cut', want: { value: '', label: '不切纸' } },
    { card: 1, select: 'drawer', want: { value: '1b700019fa', label: '当前配置 — 1b700019fa' } },
    { card: 2, select: 'drawer', want: { value: '', label: '后厨模式，无钱箱' } },
  ];
  for (const c of cases) {
    assertEq(await selected(page, c.card, c.select), c.want, `card ${c.card} drop-down ${c.select}`);
  }
  assertEq(await card(page, 1).locator('.margin').inputValue(), '0', 'stored margin 0 shown as 0');
  assertEq(await card(page, 0).locator('.header').inputValue(), '后厨', 'heading');
  assertEq(await card(page, 0).locator('.datetime').isChecked(), true, 'date switch');

  // The advanced section starts closed and opens from its toggle.
  const adv = card(page, 0).locator('.adv');
  assertEq(await adv.evaluate((e) => e.getBoundingClientRect().height), 0, 'closed advanced section height');
  await card(page, 0).locator('.adv-toggle').click();
  await waitFor('advanced section open', async () => (await adv.evaluate((e) => e.getBoundingClientRect().height)) > 100);

  // Saving the untouched list keeps the unlisted width and drawer command, and the
  // unlisted cut command becomes the empty "no cut" value.
  await page.click('#saveBtn');
  await expectToast(page, '保存成功 ✓', false);
  const saved = JSON.parse(server.readConfig());
  assertEq(Object.keys(saved), ['B', 'a', 'c'], 'file keys in byte order');
  assertEq(saved.B, configEntry('10.0.0.9:9100', { paper_width: 600, cash_drawer_command: '1b700019fa', cut_command: '', margin_bottom: 0 }), 'entry B');
  assertEq(saved.a, configEntry('127.0.0.1:9100', { cut_command: '1D5601', cash_drawer_command: '1B700119FA', header: '后厨', print_datetime: true }), 'entry a');
});

test('config page: adds p0/p1, marks bad names and addresses, saves the file', async (ctx) => {
  const server = await ctx.server(undefined);
  const page = await ctx.page();
  const requests = [];
  page.on('request', (r) => { if (r.method() === 'POST') requests.push(new URL(r.url()).pathname); });
  await page.goto(server.base + '/config');
  // An empty list shows only the add button.
  await waitFor('add button', () => page.isVisible('#addBtn'));
  assertEq(await cardNames(page), [], 'cards of an empty list');

  await page.click('#addBtn');
  await page.click('#addBtn');
  assertEq(await cardNames(page), ['p0', 'p1'], 'names of added cards');
  assertEq(await badges(page), ['1', '2'], 'badges');
  assertEq(await selected(page, 0, 'cut'), { value: '1D5601', label: '半切（默认）— 1D 56 01' }, 'new card cut');
  assertEq(await selected(page, 0, 'drawer'), { value: '', label: '后厨模式，无钱箱' }, 'new card drawer');
  assertEq(await card(page, 0).locator('.margin').inputValue(), '120', 'new card margin');

  // Bad addresses, each alone on card p0 while p1 is valid.
  await card(page, 1).locator('.addr').fill('10.0.0.9');
  const badAddresses = ['', '192.168.1.010', '192.168.1', '192.168.1.256', '192.168.1.5:9100', 'fe80::1', 'printer.local', '1.2.3.-4'];
  for (const addr of badAddresses) {
    await clearToast(page);
    await card(page, 0).locator('.addr').fill(addr);
    await page.click('#saveBtn');
    await expectToast(page, '请检查标红的字段', true);
    assertEq(await invalidFields(page), [{ name: false, address: true }, { name: false, address: false }], `marks for address ${JSON.stringify(addr)}`);
  }

  // Names: empty, and a duplicate after trimming.
  await card(page, 0).locator('.addr').fill(' 127.0.0.1 ');
  const badNames = [
    { names: ['', 'p1'], want: [true, false] },
    { names: ['a', ' a '], want: [false, true] },
  ];
  for (const c of badNames) {
    await clearToast(page);
    await card(page, 0).locator('.name').fill(c.names[0]);
    await card(page, 1).locator('.name').fill(c.names[1]);
    await page.click('#saveBtn');
    await expectToast(page, '请检查标红的字段', true);
    assertEq((await invalidFields(page)).map((f) => f.name), c.want, `name marks for ${JSON.stringify(c.names)}`);
  }
  assertEq(requests, [], 'requests sent while fields were marked');
  assert(!fs.existsSync(server.configPath), 'config.json was written by a refused save');

  // A third card whose name sorts first in byte order, then a valid save.
  await card(page, 0).locator('.name').fill('p0');
  await card(page, 1).locator('.name').fill(' p1 ');
  await page.click('#addBtn');
  assertEq((await cardNames(page))[2], 'p2', 'third card name');
  await card(page, 2).locator('.name').fill('A-front');
  await card(page, 2).locator('.addr').fill('192.168.1.50');
  await openAdvanced(page, 2);
  await card(page, 2).locator('select.paper').selectOption('384');
  await card(page, 2).locator('.margin').fill('');
  await card(page, 2).locator('select.cut').selectOption('1D564200');
  await card(page, 2).locator('select.drawer').selectOption('07');
  await card(page, 2).locator('.chat').fill(' -100123 ');
  await card(page, 2).locator('.header').fill(' <b>吧台</b> & ');
  await card(page, 2).locator('.datetime').check({ force: true });
  await card(page, 2).locator('.adv-toggle').click(); // closing keeps the values
  await card(page, 1).locator('.adv-toggle').click();
  await card(page, 1).locator('.margin').fill('-5');
  await clearToast(page);
  await page.click('#saveBtn');
  await expectToast(page, '保存成功 ✓', false);
  assertEq(await invalidFields(page), [0, 1, 2].map(() => ({ name: false, address: false })), 'marks after a valid save');

  const text = server.readConfig();
  const saved = JSON.parse(text);
  assertEq(Object.keys(saved), ['A-front', 'p0', 'p1'], 'file keys in byte order');
  assertEq(saved['A-front'], configEntry('192.168.1.50:9100', {
    paper_width: 384, margin_bottom: 0, header: '<b>吧台</b> &', cut_command: '1D564200',
    cash_drawer_command: '07', print_datetime: true, telegram_chat_id: '-100123',
  }), 'entry A-front');
  assertEq(saved.p0, configEntry('127.0.0.1:9100', { cut_command: '1D5601' }), 'entry p0');
  assertEq(saved.p1, configEntry('10.0.0.9:9100', { cut_command: '1D5601', margin_bottom: -5 }), 'entry p1');
  assert(text.startsWith('{\n    "A-front": {\n        "address": '), `file is not indented by four spaces: ${text.slice(0, 60)}`);
  assert(!text.endsWith('\n'), 'file ends with a newline');
});

test('config page: test print refuses unsaved cards and prints saved ones', async (ctx) => {
  const printer = ctx.printer;
  const server = await ctx.server({ old: configEntry('10.0.0.9:9100') });
  const page = await ctx.page();
  const testRequests = watchTestPrints(page);
  await page.goto(server.base + '/config');
  await waitFor('one card', async () => (await cardNames(page)).length === 1);

  // A new card, and a saved card whose name was edited, are refused without a request.
  await page.click('#addBtn');
  await card(page, 1).locator('.test-btn').click();
  await expectToast(page, '请先保存配置后再测试打印', true);
  await clearToast(page);
  await card(page, 0).locator('.name').fill('old2');
  await card(page, 0).locator('.test-btn').click();
  await expectToast(page, '请先保存配置后再测试打印', true);
  await clearToast(page);
  await card(page, 1).locator('.name').fill('  ');
  await card(page, 1).locator('.test-btn').click();
  await expectToast(page, '请先填写打印机名称', true);
  assertEq((await invalidFields(page))[1].name, true, 'empty name marked');
  assertEq(testRequests, [], 'test-print requests for refused cards');

  // Save two printers at the fake printer: one plain, one with a heading.
  await card(page, 0).locator('.name').fill('厨房 1');
  await card(page, 0).locator('.addr').fill(printer.host);
  await card(page, 1).locator('.name').fill('bar');
  await card(page, 1).locator('.addr').fill(printer.host);
  await card(page, 1).locator('.adv-toggle').click();
  await card(page, 1).locator('.header').fill('吧台');
  await clearToast(page);
  await page.click('#saveBtn');
  await expectToast(page, '保存成功 ✓', false);
  // The registry is rebuilt on its own task after the save.
  await waitFor('printers reloaded', () => /printers reloaded: 2/.test(server.readLog()));

  const cases = [
    { index: 0, name: '厨房 1', prefix: [0x1d, 0x76, 0x30] },
    { index: 1, name: 'bar', prefix: [0x1b, 0x40] },
  ];
  for (const c of cases) {
    const before = printer.jobs.length;
    await clearToast(page);
    await card(page, c.index).locator('.test-btn').click();
    await expectToast(page, '测试页已发送', false);
    const btn = card(page, c.index).locator('.test-btn');
    assertEq([await btn.textContent(), await btn.isEnabled()], ['测试打印', true], `button of ${c.name} after the print`);
    const job = await waitFor(`bytes at the fake printer for ${c.name}`, () => printer.jobs.slice(before).find((j) => j.length > 0));
    assertEq([...job.subarray(0, c.prefix.length)], c.prefix, `first bytes printed for ${c.name}`);
  }
  assertEq(testRequests.map((u) => new URL(u).pathname), [
    '/api/config/test/' + encodeURIComponent('厨房 1'),
    '/api/config/test/bar',
  ], 'test-print request paths');

  // While the reply is outstanding the button is disabled and says so; an error
  // status shows the service's message and the button comes back.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/config/test/**', async (route) => {
    await held;
    await route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Failed to print test page\n' });
  });
  await clearToast(page);
  const btn = card(page, 1).locator('.test-btn');
  await btn.click();
  await waitFor('button busy', async () => (await btn.textContent()) === '测试中...' && !(await btn.isEnabled()));
  release();
  await expectToast(page, '测试打印失败: Failed to print test page', true);
  assertEq([await btn.textContent(), await btn.isEnabled()], ['测试打印', true], 'button after a failed print');
  await page.unroute('**/api/config/test/**');

  // A printer that the registry does not know gives the service's message.
  await waitFor('config file written', () => server.readConfig().includes('bar'));
  fs.writeFileSync(server.configPath, JSON.stringify({ ghost: configEntry('127.0.0.1:9100') }, null, 4));
  await page.reload();
  await waitFor('ghost card', async () => (await cardNames(page)).join() === 'ghost');
  await clearToast(page);
  await card(page, 0).locator('.test-btn').click();
  await expectToast(page, '测试打印失败: Printer not found', true);
});

test('config page: deletes a card only after the confirmation', async (ctx) => {
  const server = await ctx.server({ a: configEntry('10.0.0.1:9100'), b: configEntry('10.0.0.2:9100'), c: configEntry('10.0.0.3:9100') });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('three cards', async () => (await cardNames(page)).length === 3);
  const fileBefore = server.readConfig();

  const dialogs = [];
  const answer = (accept) => page.once('dialog', async (d) => {
    dialogs.push([d.type(), d.message()]);
    await (accept ? d.accept() : d.dismiss());
  });

  answer(false);
  await card(page, 1).locator('.del-btn').click();
  await waitFor('first dialog', () => dialogs.length === 1);
  assertEq(await cardNames(page), ['a', 'b', 'c'], 'cards after a dismissed dialog');

  answer(true);
  await card(page, 1).locator('.del-btn').click();
  await waitFor('card b removed', async () => (await cardNames(page)).join() === 'a,c');
  assertEq(await badges(page), ['1', '2'], 'badges after removal');

  // An unnamed card gets the generic question.
  await card(page, 1).locator('.name').fill(' ');
  answer(true);
  await card(page, 1).locator('.del-btn').click();
  await waitFor('card c removed', async () => (await cardNames(page)).join() === 'a');

  assertEq(dialogs, [
    ['confirm', '确认删除打印机“b”？'],
    ['confirm', '确认删除打印机“b”？'],
    ['confirm', '确认删除这个打印机？'],
  ], 'confirmation dialogs');
  // With three cards and one removed, the next added card repeats a name in use.
  await page.click('#addBtn');
  assertEq(await cardNames(page), ['a', 'p1'], 'names after adding');
  assertEq(server.readConfig(), fileBefore, 'config.json changed without a save');
});

test('config page: shows names holding markup as text and runs no script', async (ctx) => {
  const evil = '<script>window.__pwned = 1</script>"><img src=x onerror="window.__pwned = 2">';
  const server = await ctx.server({
    [evil]: configEntry('10.0.0.1:9100', { header: evil, telegram_chat_id: evil, cash_drawer_command: evil }),
    plain: configEntry('10.0.0.2:9100'),
  });
  const page = await ctx.page();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.base + '/config');
  await waitFor('two cards', async () => (await cardNames(page)).length === 2);
  const state = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : window.__pwned,
    scripts: document.querySelectorAll('#list script').length,
    images: document.querySelectorAll('#list img').length,
  }));
  assertEq(state, { pwned: null, scripts: 0, images: 0 }, 'injected markup');
  const names = await cardNames(page);
  assert(names.includes(evil), `name not shown literally: ${JSON.stringify(names)}`);
  const idx = names.indexOf(evil);
  assertEq(await card(page, idx).locator('.header').inputValue(), evil, 'heading');
  assertEq(await card(page, idx).locator('.chat').inputValue(), evil, 'chat id');
  assertEq(await selected(page, idx, 'drawer'), { value: evil, label: '当前配置 — ' + evil }, 'extra drawer option');
  assertEq(errors, [], 'page errors');

  // The delete question carries the name as plain text too.
  let message = '';
  page.once('dialog', async (d) => { message = d.message(); await d.dismiss(); });
  await card(page, idx).locator('.del-btn').click();
  await waitFor('dialog', () => message !== '');
  assertEq(message, '确认删除打印机“' + evil + '”？', 'dialog text');
});

test('config page: a list reply that is not JSON shows the load failure', async (ctx) => {
  const server = await ctx.server({ a: configEntry('10.0.0.1:9100') });
  const page = await ctx.page();
  await page.route('**/api/config', (route) => route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Failed to parse config file\n' }));
  await page.goto(server.base + '/config');
  await expectToast(page, '加载失败', true);
  assertEq(await cardNames(page), [], 'cards after a failed load');
});

test('config page: save errors from the service are shown', async (ctx) => {
  const server = await ctx.server({ a: configEntry('10.0.0.1:9100', { cut_command: '1D5601' }) });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('one card', async () => (await cardNames(page)).length === 1);
  // A directory in place of the file makes the service's write fail.
  fs.rmSync(server.configPath);
  fs.mkdirSync(server.configPath);
  await page.click('#saveBtn');
  await expectToast(page, '保存失败: Failed to write config file', true);
  assertEq(await cardNames(page), ['a'], 'cards keep what was typed');
  fs.rmdirSync(server.configPath);

  // With the service gone, a save is a network error.
  await server.stop();
  await clearToast(page);
  await page.click('#saveBtn');
  await expectToast(page, '网络错误', true);
});

test('config page: the status query switch, and the label printer card without till addresses', async (ctx) => {
  const server = await ctx.server({
    kitchen: configEntry('127.0.0.1:9100'),
    clone: configEntry('10.0.0.9:9100', { status_queries: false }),
    'xp-236b': configEntry('10.0.0.8:9100'),
  });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('three cards', async () => (await cardNames(page)).length === 3);
  assertEq(await cardNames(page), ['clone', 'kitchen', 'xp-236b'], 'card order');
  const switches = () => page.$$eval('#list .statusq', (els) => els.map((e) => e.checked));
  assertEq(await switches(), [false, true, true], 'status query switches as stored');

  // The label printer's card names no address for a till; the others do.
  await waitFor('the label printer hint', async () =>
    (await card(page, 2).locator('.till').textContent()) === '标签打印机：由标签接口打印，收银台无需连接地址');
  assertEq(await card(page, 2).locator('.till code').count(), 0, 'till addresses on the label printer card');
  assertEq((await card(page, 1).locator('.till code').allTextContents()).length, 3, 'till addresses on the kitchen card');

  // The switch stays inside the advanced section on a phone.
  await page.setViewportSize(kPhone);
  await openAdvanced(page, 1);
  const fits = await card(page, 1).locator('.adv').evaluate((e) => e.scrollHeight <= e.getBoundingClientRect().height + 1);
  assert(fits, 'advanced section clips its last switch at 390px');
  await page.setViewportSize(kDesktop);

  await card(page, 1).locator('.statusq').uncheck({ force: true });
  await openAdvanced(page, 0);
  await card(page, 0).locator('.statusq').check({ force: true });
  await page.click('#saveBtn');
  await expectToast(page, '保存成功 ✓', false);
  const text = server.readConfig();
  const saved = JSON.parse(text);
  assertEq(saved.kitchen, configEntry('127.0.0.1:9100', { cut_command: '1D5601', status_queries: false }), 'entry kitchen');
  assertEq(saved.clone, configEntry('10.0.0.9:9100', { cut_command: '1D5601' }), 'entry clone');
  assertEq(saved['xp-236b'], configEntry('10.0.0.8:9100', { cut_command: '1D5601' }), 'entry xp-236b');
  assertEq(text.split('status_queries').length, 2, 'status_queries written once');

  await page.reload();
  await waitFor('three cards again', async () => (await cardNames(page)).length === 3);
  assertEq(await switches(), [true, false, true], 'status query switches after the save');
});

test('config page: each card chooses its backup among the other printers', async (ctx) => {
  const server = await ctx.server({
    kitchen: configEntry('10.0.0.1:9100', { backup: 'bar' }),
    bar: configEntry('10.0.0.2:9100'),
    front: configEntry('10.0.0.3:9100', { backup: 'ghost' }),
    'xp-236b': configEntry('10.0.0.8:9100'),
  });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('four cards', async () => (await cardNames(page)).length === 4);
  assertEq(await cardNames(page), ['bar', 'front', 'kitchen', 'xp-236b'], 'card order');
  const choices = (index) => card(page, index).locator('select.backup option').allTextContents();
  // The label printer is offered once /api/status has named it: never.
  await waitFor('the label printer left out', async () => !(await choices(0)).includes('xp-236b'));
  assertEq(await choices(2), ['无', 'bar', 'front'], 'choices of kitchen');
  assertEq((await selected(page, 2, 'backup')).label, 'bar', 'kitchen backup as stored');
  assertEq((await selected(page, 0, 'backup')).label, '无', 'bar without a backup');
  // A name that no printer has is shown as such and refused by the service.
  assertEq((await selected(page, 1, 'backup')).label, 'ghost（未找到）', 'front backup as stored');
  await page.click('#saveBtn');
  await expectToast(page, '保存失败: Unknown backup printer for front: ghost', true);

  // A renamed printer stays the backup of the card that chose it.
  await card(page, 0).locator('.name').fill('bar2');
  await waitFor('kitchen follows the rename', async () => (await selected(page, 2, 'backup')).label === 'bar2');
  await openAdvanced(page, 1);
  await card(page, 1).locator('select.backup').selectOption({ label: 'kitchen' });
  await page.click('#saveBtn');
  await expectToast(page, '保存成功 ✓', false);
  const saved = JSON.parse(server.readConfig());
  assertEq(saved.kitchen.backup, 'bar2', 'kitchen backup saved');
  assertEq(saved.front.backup, 'kitchen', 'front backup saved');
  assertEq('backup' in saved.bar2, false, 'no backup key without a backup');
  assertEq('backup' in saved['xp-236b'], false, 'no backup key for the label printer');

  await page.reload();
  await waitFor('four cards again', async () => (await cardNames(page)).length === 4);
  assertEq(await cardNames(page), ['bar2', 'front', 'kitchen', 'xp-236b'], 'card order after the save');
  assertEq((await selected(page, 1, 'backup')).label, 'kitchen', 'front backup after the save');
  assertEq((await selected(page, 2, 'backup')).label, 'bar2', 'kitchen backup after the save');
  // A deleted printer is no one's backup any more.
  page.once('dialog', (d) => d.accept());
  await card(page, 0).locator('.del-btn').click();
  await waitFor('three cards', async () => (await cardNames(page)).length === 3);
  assertEq((await selected(page, 1, 'backup')).label, '无', 'kitchen backup after deleting bar2');
  assertEq(await choices(1), ['无', 'front'], 'choices of kitchen after deleting bar2');
});

test('config page: look at 1280x800 and 390x844', async (ctx) => {
  const server = await ctx.server({
    '前台': configEntry('192.168.1.100:9100', { cash_drawer_command: '1B700019FA', telegram_chat_id: '-1001234567890' }),
    '后厨热菜': configEntry('192.168.1.101:9100', { header: '后厨 A 区', print_datetime: true, paper_width: 600 }),
    'bar': configEntry('192.168.1.102:9100', { paper_width: 384 }),
  });
  const page = await ctx.page();
  await page.goto(server.base + '/config');
  await waitFor('three cards', async () => (await cardNames(page)).length === 3);
  const look = await page.evaluate(() => {
    const bar = getComputedStyle(document.querySelector('.topbar'));
    const main = document.querySelector('main');
    return {
      lang: document.documentElement.lang,
      title: document.title,
      viewport: document.querySelector('meta[name=viewport]').content,
      barBg: bar.backgroundColor,
      barPos: bar.position,
      mainMax: getComputedStyle(main).maxWidth,
      link: [document.querySelector('a.log-link').getAttribute('href'), document.querySelector('a.log-link').target, document.querySelector('a.log-link').rel],
      add: document.getElementById('addBtn').textContent,
      cardRadius: getComputedStyle(document.querySelector('.card')).borderTopLeftRadius,
      external: [...document.querySelectorAll('link[href], script[src], img[src]')].length,
    };
  });
  assertEq(look, {
    lang: 'zh-CN',
    title: '打印机配置',
    viewport: 'width=device-width, initial-scale=1.0, maximum-scale=1.0',
    barBg: 'rgb(21, 101, 192)',
    barPos: 'sticky',
    mainMax: '700px',
    link: ['/log', '_blank', 'noopener noreferrer'],
    add: '＋ 添加打印机',
    cardRadius: '14px',
    external: 0,
  }, 'page frame');

  await card(page, 1).locator('.adv-toggle').click();
  await card(page, 0).locator('.addr').fill('192.168.1.010');
  await page.click('#saveBtn');
  await expectToast(page, '请检查标红的字段', true);
  const toastBg = await page.$eval('#toast', (t) => getComputedStyle(t).backgroundColor);
  assertEq(toastBg, 'rgb(198, 40, 40)', 'error notice colour');
  // The border colour eases in, so it is read until the transition has ended.
  await waitFor('red field border', async () =>
    (await card(page, 0).locator('.addr').evaluate((e) => getComputedStyle(e).borderTopColor)) === 'rgb(229, 57, 53)');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 400))); // let the section finish opening for the picture
  for (const size of [kDesktop, kPhone]) {
    await screenshot(page, ctx.artifacts, 'config', size, ctx.shots);
    await noHorizontalOverflow(page, `config page at ${size.width}px`);
  }
  const mainPad = await page.$eval('main', (m) => getComputedStyle(m).paddingLeft);
  assertEq(mainPad, '16px', 'column spacing on a phone');
});

async function viewerState(page) {
  return page.evaluate(() => {
    const v = document.getElementById('viewer');
    const s = document.getElementById('status');
    return {
      text: v.textContent,
      placeholder: v.classList.contains('empty'),
      elements: v.children.length,
      atBottom: v.scrollHeight - v.scrollTop - v.clientHeight < 2,
      scrollTop: v.scrollTop,
      status: s.textContent,
      statusColor: getComputedStyle(s).color,
    };
  });
}

test('log page: placeholder, new lines, following, truncation, server gone', async (ctx) => {
  const server = await ctx.server({ a: configEntry('10.0.0.1:9100') });
  // Start from an empty log: drop whatever the service wrote while starting.
  await waitFor('start-up lines in run.log', () => server.readLog().length > 0, 3000).catch(() => {});
  fs.truncateSync(server.logPath, 0);

  const page = await ctx.page();
  const logPolls = { count: 0 };
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/log') logPolls.count++; });
  await page.goto(server.base + '/log');
  let st = await waitFor('empty-log placeholder', async () => {
    const s = await viewerState(page);
    return s.text === '当前还没有日志输出。' ? s : false;
  });
  assert(st.placeholder, 'placeholder is not in the muted style');
  assert(/^最后更新: .+ {2}\u00b7 {2}0 bytes$/.test(st.status), `status line: ${st.status}`);

  // The first lines replace the placeholder rather than follow it.
  const first = '2024/05/01 10:00:00 INFO: first <b>line</b> & more\n';
  fs.appendFileSync(server.logPath, first);
  st = await waitFor('first line', async () => {
    const s = await viewerState(page);
    return s.text !== '当前还没有日志输出。' ? s : false;
  });
  assertEq([st.text, st.placeholder, st.elements], [first, false, 0], 'viewer after the first line');
  const bytes = Buffer.byteLength(first);
  assert(st.status.endsWith(`  \u00b7  ${bytes} bytes`), `status line: ${st.status}`);

  // Many lines: the viewer follows the bottom.
  let lines = '';
  for (let i = 0; i < 300; i++) lines += `2024/05/01 10:00:01 INFO: epos request: remote=127.0.0.1:5${i} printer=kitchen line=${i}\n`;
  fs.appendFileSync(server.logPath, lines);
  st = await waitFor('followed bottom after 300 lines', async () => {
    const s = await viewerState(page);
    return s.text === first + lines && s.atBottom ? s : false;
  });

  // Follow off and scrolled up: new text arrives without moving the view. A refresh
  // that was already running when the view moved up still follows, as it decided
  // before its request, so the view is moved up until two later refreshes leave it.
  await page.uncheck('#follow');
  await waitFor('view resting at the top', async () => {
    await page.$eval('#viewer', (v) => { v.scrollTop = 0; });
    const seen = logPolls.count;
    await waitFor('two refreshes', () => logPolls.count >= seen + 2, 5000);
    return (await viewerState(page)).scrollTop === 0;
  });
  const more = '2024/05/01 10:00:02 WARN: while scrolled up\n';
  fs.appendFileSync(server.logPath, more);
  st = await waitFor('text appended while scrolled up', async () => {
    const s = await viewerState(page);
    return s.text.endsWith(more) ? s : false;
  });
  assertEq(st.scrollTop, 0, 'scroll position while reading above');
  // "滚动到底部" goes to the bottom; near the bottom the view keeps following.
  await page.click('#bottomBtn');
  const tail = '2024/05/01 10:00:03 INFO: near the bottom\n';
  fs.appendFileSync(server.logPath, tail);
  await waitFor('kept following near the bottom', async () => {
    const s = await viewerState(page);
    return s.text.endsWith(tail) && s.atBottom;
  });
  await page.check('#follow');

  // The log is emptied and holds fewer bytes than the page's offset: text is replaced.
  const fresh = '2024/05/01 11:00:00 INFO: log restarted\n';
  fs.truncateSync(server.logPath, 0);
  fs.appendFileSync(server.logPath, fresh);
  st = await waitFor('replaced text', async () => {
    const s = await viewerState(page);
    return s.text === fresh ? s : false;
  });
  assert(st.atBottom, 'view not at the bottom after replacement');

  // "立即刷新" fetches at once even between ticks.
  const now = '2024/05/01 11:00:01 INFO: refreshed by hand\n';
  fs.appendFileSync(server.logPath, now);
  await page.click('#refreshBtn');
  await waitFor('manual refresh', async () => (await viewerState(page)).text === fresh + now, 3000);

  // The service is gone: the status line turns red and the text stays.
  const normalColor = (await viewerState(page)).statusColor;
  await server.stop();
  st = await waitFor('refresh failure in status line', async () => {
    const s = await viewerState(page);
    return s.status.startsWith('刷新失败: ') ? s : false;
  });
  assertEq([st.text, st.statusColor], [fresh + now, 'rgb(179, 38, 30)'], 'viewer and status colour with the service gone');
  assert(normalColor !== 'rgb(179, 38, 30)', 'status line was red before the failure');
});

test('log page: a failed refresh keeps the text and reports the failure', async (ctx) => {
  const server = await ctx.server(undefined);
  const cases = [
    { name: 'connection failure', handle: (route) => route.abort('connectionrefused'), status: /^刷新失败: .+/ },
    { name: 'error status', handle: (route) => route.fulfill({ status: 503, body: 'down' }), status: /^刷新失败: HTTP 503$/ },
    { name: 'reply not JSON', handle: (route) => route.fulfill({ status: 200, body: '<html>' }), status: /^刷新失败: .+/ },
  ];
  for (const c of cases) {
    const page = await ctx.page();
    await page.route('**/api/log*', c.handle);
    await page.goto(server.base + '/log');
    const st = await waitFor(`refresh failure (${c.name})`, async () => {
      const s = await viewerState(page);
      return s.status.startsWith('刷新失败') ? s : false;
    });
    assert(c.status.test(st.status), `${c.name}: status line ${JSON.stringify(st.status)}`);
    assertEq([st.text, st.placeholder, st.statusColor], ['日志加载中...', true, 'rgb(179, 38, 30)'], `${c.name}: viewer after a failed first load`);
    // Once the service answers again, the text arrives and the status line is normal.
    await page.unroute('**/api/log*');
    const ok = await waitFor(`recovery after ${c.name}`, async () => {
      const s = await viewerState(page);
      return s.status.startsWith('最后更新: ') ? s : false;
    });
    assert(ok.statusColor !== 'rgb(179, 38, 30)', `${c.name}: status line still red after recovery`);
    assert(ok.text !== '日志加载中...', `${c.name}: viewer kept the loading text after recovery`);
  }
});

test('log page: look at 1280x800 and 390x844', async (ctx) => {
  const server = await ctx.server({ a: configEntry('10.0.0.1:9100') });
  let lines = '';
  const kinds = ['INFO: epos request: remote=192.168.1.23:51234 printer=kitchen', 'INFO: printers reloaded: 3',
    'WARN: test page printer not found: bar', 'ERROR: failed to write data to printer: write tcp 192.168.1.101:9100: broken pipe',
    'INFO: tspl01 printed labels=4 printer=xp-236b a-rather-long-line-without-any-spaces-to-show-wrapping-inside-words-0123456789abcdef0123456789abcdef'];
  for (let i = 0; i < 60; i++) lines += `2024/05/01 10:${String(i).padStart(2, '0')}:00 ${kinds[i % kinds.length]}\n`;
  fs.appendFileSync(server.logPath, lines);
  const page = await ctx.page();
  await page.goto(server.base + '/log');
  await waitFor('log text', async () => (await viewerState(page)).text.includes('10:59:00'));
  const look = await page.evaluate(() => {
    const v = getComputedStyle(document.getElementById('viewer'));
    return {
      lang: document.documentElement.lang,
      title: document.title,
      viewport: document.querySelector('meta[name=viewport]').content,
      viewer: [v.color, v.backgroundColor, v.fontSize, v.lineHeight, v.borderTopLeftRadius, v.whiteSpace],
      refresh: getComputedStyle(document.getElementById('refreshBtn')).backgroundColor,
      follow: document.getElementById('follow').checked,
      headRadius: getComputedStyle(document.querySelector('.head')).borderTopLeftRadius,
      external: [...document.querySelectorAll('link[href], script[src], img[src]')].length,
    };
  });
  assertEq(look, {
    lang: 'zh-CN',
    title: '运行日志',
    viewport: 'width=device-width, initial-scale=1.0',
    viewer: ['rgb(216, 224, 234)', 'rgb(16, 22, 29)', '13px', '20.8px', '24px', 'pre-wrap'],
    refresh: 'rgb(11, 122, 117)',
    follow: true,
    headRadius: '22px',
    external: 0,
  }, 'page frame');
  for (const size of [kDesktop, kPhone]) {
    await page.setViewportSize(size);
    await page.click('#bottomBtn');
    await screenshot(page, ctx.artifacts, 'log', size, ctx.shots);
    await noHorizontalOverflow(page, `log page at ${size.width}px`);
    const share = await page.evaluate(() => document.getElementById('viewer').getBoundingClientRect().height / window.innerHeight);
    const [lo, hi] = size.width > 720 ? [0.70, 0.76] : [0.68, 0.72];
    assert(share >= lo - 0.005 && share <= hi + 0.005, `viewer takes ${(share * 100).toFixed(1)}% of a ${size.height}px window`);
  }
  // On a phone the three controls share the toolbar's width equally.
  const widths = await page.$$eval('.tools > *', (els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
  assert(widths.length === 3 && Math.max(...widths) - Math.min(...widths) <= 1, `toolbar widths on a phone: ${widths}`);
});

test('refusal page: look at 1280x800 and 390x844', async (ctx) => {
  // A loopback client is refused /config when its Host header names another
  // machine, which is what a page from elsewhere (DNS rebinding) sends. The
  // browser cannot set Host itself, so the refusal is fetched here and handed
  // to the page unchanged.
  const server = await ctx.server(undefined);
  const reply = await new Promise((resolve, reject) => {
    const req = http.get(server.base + '/config', { headers: { Host: 'shop.example:8069' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(kWaitMs, () => req.destroy(new Error('no reply to the refused request')));
  });
  assertEq([reply.status, reply.type], [403, 'text/html; charset=utf-8'], 'refusal status and type');
  assert(reply.body.equals(fs.readFileSync(path.join(repoRoot, 'web', 'deny.html'))), 'served refusal differs from web/deny.html');
  await waitFor('refusal log line', () => /WARN: deny config access from 127\.0\.0\.1:\d+/.test(server.readLog()));

  const page = await ctx.page();
  await page.route(server.base + '/config', (route) => route.fulfill({ status: reply.status, contentType: reply.type, body: reply.body }));
  await page.goto(server.base + '/config');
  const look = await page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const card = document.querySelector('.card');
    const c = getComputedStyle(card);
    return {
      lang: document.documentElement.lang,
      title: document.title,
      viewport: !!document.querySelector('meta[name=viewport]'),
      heading: document.querySelector('h1').textContent,
      headingSize: getComputedStyle(document.querySelector('h1')).fontSize,
      text: document.querySelector('p').textContent,
      body: [body.backgroundColor, body.color],
      card: [c.maxWidth, c.marginTop, c.paddingTop, c.paddingLeft, c.borderTopLeftRadius, c.backgroundColor, c.textAlign],
      shadow: c.boxShadow !== 'none',
    };
  });
  assertEq(look, {
    lang: 'zh-CN',
    title: 'Access Denied',
    viewport: true,
    heading: '拒绝访问',
    headingSize: '28px',
    text: '配置页面仅允许本机访问。请在这台设备上使用 127.0.0.1 打开配置页面。',
    body: ['rgb(245, 241, 234)', 'rgb(45, 36, 31)'],
    card: ['420px', '24px', '32px', '28px', '16px', 'rgb(255, 253, 249)', 'center'],
    shadow: true,
  }, 'refusal page');
  for (const size of [kDesktop, kPhone]) {
    await screenshot(page, ctx.artifacts, 'deny', size, ctx.shots);
    await noHorizontalOverflow(page, `refusal page at ${size.width}px`);
    // The card sits in the middle of the window.
    const box = await page.$eval('.card', (e) => e.getBoundingClientRect().toJSON());
    const dx = Math.abs(box.x + box.width / 2 - size.width / 2);
    const dy = Math.abs(box.y + box.height / 2 - size.height / 2);
    assert(dx < 2 && dy < 2, `card off centre by ${dx},${dy} at ${size.width}x${size.height}`);
  }
});

// ---------------------------------------------------------------------------
// Runner

async function main() {
  const args = parseArgs(process.argv.slice(2),
    { artifacts: path.join(repoRoot, 'test-artifacts', 'screenshots'), filter: undefined });
  fs.mkdirSync(args.artifacts, { recursive: true });
  const printer = await new FakePrinter().listen();
  const browser = await launchChromium({ viewport: kDesktop, timeoutMs: kWaitMs });
  for (const p of browser.pages()) await p.close();

  const shots = [];
  let servers = [];
  const checks = new Checks(() => servers.map((s) => s.output).filter(Boolean));
  const selectedTests = args.filter ? tests.filter((t) => t.name.includes(args.filter)) : tests;
  for (const t of selectedTests) {
    servers = [];
    const pages = [];
    const ctx = {
      printer,
      artifacts: args.artifacts,
      shots,
      server: async (config) => {
        const s = new Server(args.server, config);
        servers.push(s);
        return s.start();
      },
      page: async () => {
        const p = await browser.newPage();
        await p.setViewportSize(kDesktop);
        pages.push(p);
        return p;
      },
    };
    try {
      await checks.check(t.name, () => t.fn(ctx));
    } finally {
      for (const p of pages) await p.close().catch(() => {});
      for (const s of servers) {
        await s.stop();
        s.cleanup();
      }
    }
  }

  await browser.close();
  await printer.close();
  listScreenshots(shots);
  return checks.finish();
}

runMain(main);
