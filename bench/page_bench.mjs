// node bench/page_bench.mjs [--build DIR] [--runs N] [--keep FOLDER]
//
// The page's own speed on the large generated shop: the real page in Chromium through
// kuv-ui-harness, each op timed from the click to the frame that shows its outcome, against the
// same op through kuv-ops on a copy of the same shop, side by side in one run. Prints the median
// of N runs of each (5 by default) with the single runs, the ratio (target at most 1.3), the
// page's share broken down (bridge, parse, draw), and the time of one key press in every search
// box and in the journal search at 400 000 and 1 000 000 rows (target at most 100 ms). Build DIR
// (build/release by default) must hold kuv-ui-harness, kuv-ops and kuv-bench-generate; figures
// only mean something from a Release build.

import {spawn, spawnSync} from 'node:child_process';
import {copyFileSync, existsSync, mkdtempSync, readdirSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';

import {launchBrowser, OWNER_PASSWORD as PAGE_PASSWORD, registerShop} from '../tests/e2e/support.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const OWNER_PASSWORD = 'banc-essai-2024';
const PHONE = '770000001';
const RATIO_TARGET = 1.3;
const KEY_TARGET_MS = 100;

function options() {
  const args = process.argv.slice(2);
  const out = {build: path.join(HERE, '..', 'build', 'release'), runs: 5, keep: ''};
  for (let i = 0; i < args.length; i += 2) {
    if (args[i] === '--build')
      out.build = path.resolve(args[i + 1]);
    else if (args[i] === '--runs')
      out.runs = Math.max(1, Number(args[i + 1]) || 5);
    else if (args[i] === '--keep')
      out.keep = path.resolve(args[i + 1]);
    else
      throw new Error(`unknown argument ${args[i]}`);
  }
  return out;
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (n) => `${n.toFixed(0).padStart(6)} ms`;
const runsText = (list) => list.map((n) => n.toFixed(0)).join(' ');

// ---- the harness, on a data root the bench keeps between two starts ----

async function startHarness(binary, data) {
  const child =
      spawn(binary, ['--data', data, '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    createInterface({input: child.stdout}).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`kuv-ui-harness exited with ${code}`)));
  });
  return {
    url,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// The shop database of the profile the registration bound (the only one under `profiles`).
function boundShop(data) {
  const profiles = path.join(data, 'data', 'KUVPosSaaS', 'boutique-saas', 'profiles');
  const [profile] = readdirSync(profiles);
  return path.join(profiles, profile, 'stock.sqlite3');
}

// Puts the generated shop in place of a shop database, the old one's journal files removed.
function placeShop(source, target) {
  for (const suffix of ['-wal', '-shm', '-journal']) rmSync(target + suffix, {force: true});
  copyFileSync(source, target);
}

// ---- kuv-ops: one JSON line in, one out ----

function startOps(binary, folder) {
  const child = spawn(binary, [folder], {stdio: ['pipe', 'pipe', 'inherit']});
  const waiting = [];
  createInterface({input: child.stdout}).on('line', (line) => waiting.shift()(line));
  return {
    // The time from the request written to its whole answer read, and the answer.
    async run(payload) {
      const started = performance.now();
      const line = await new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(JSON.stringify({payload}) + '\n');
      });
      const took = performance.now() - started;
      const answer = JSON.parse(line);
      if (answer.err) throw new Error(`kuv-ops: ${answer.err}`);
      return {took, answer: answer.ok};
    },
    stop() { child.stdin.end(); },
  };
}

// ---- the page side ----

// Arms the page to time what follows the next click: the click's time, the bridge's exchange
// (resource timing), the answer handed to the page (its mark) and the first frame where `done`
// holds (`done` answers that frame's time, or 0). Resolves with the parts in milliseconds.
async function timedClick(page, selector, done, arg) {
  await page.evaluate(() => {
    performance.clearResourceTimings();
    performance.clearMarks('kuv-answer');
    window.benchClick = 0;
    document.addEventListener(
        'click', () => (window.benchClick = performance.now()), {capture: true, once: true});
  });
  await page.click(selector);
  const end = await page.waitForFunction(done, arg, {polling: 'raf', timeout: 120000});
  const finished = await end.jsonValue();
  return page.evaluate((finished) => {
    const start = window.benchClick;
    const bridge = performance.getEntriesByType('resource')
                       .filter((e) => e.name.endsWith('/__bridge') && e.startTime >= start)
                       .sort((a, b) => b.encodedBodySize - a.encodedBodySize)[0];
    const mark = performance.getEntriesByName('kuv-answer').pop();
    const answered = mark ? mark.startTime : finished;
    const received = bridge ? bridge.responseEnd : answered;
    const firstByte = bridge ? bridge.responseStart : received;
    return {
      total: finished - start,
      bridge: received - start,
      server: firstByte - start,
      transfer: received - firstByte,
      parse: answered - received,
      draw: finished - answered,
    };
  }, finished);
}

// The harness's cloud takes a new port at each start, so the device logs in online again: the
// binding finds its own profile, keeps the shop data and sets the owner's password to the one
// typed.
async function enterGenerated(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => unified.isActive());
  if (await page.locator('#switchAccountBtn').isVisible()) await page.click('#switchAccountBtn');
  await page.fill('#shopPhone', PHONE);
  await page.fill('#pass', PAGE_PASSWORD);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible', timeout: 120000});
  await page.waitForFunction(() => items.length > 0);
}

// Products to sell and to move: active, priced, well in stock, with a plain sku.
function pickProducts(page, count) {
  return page.evaluate(
      (count) => items
                     .filter(
                         (p) => !p.archived && Number(p.price) > 0 && avail(p) > 20 &&
                             /^[A-Z0-9-]+$/.test(p.sku))
                     .slice(0, count)
                     .map((p) => ({id: p.id, sku: p.sku, name: p.name, price: p.price})),
      count);
}

async function pageSale(page, product) {
  await page.click('#nav [data-tab="pos"]');
  await page.fill('#lookup', product.sku);
  await page.press('#lookup', 'Enter');
  await page.click('#exactCash');
  await page.click('#payBtn');
  await page.locator('#reviewDialog').waitFor({state: 'visible'});
  return timedClick(page, '#reviewOk', () => {
    const t = document.getElementById('toast');
    const shown = !t.hidden && t.textContent.startsWith('Vente ') &&
        document.getElementById('basketCount').textContent === 'Panier vide';
    return shown ? performance.now() : 0;
  });
}

async function pageEntry(page, product) {
  await page.click('#nav [data-tab="stock"]');
  await page.fill('#search', product.sku);
  await page.press('#search', 'Enter');
  await page.locator('#formDlg').waitFor({state: 'visible'});
  await page.click('#formBody [data-move="Entrée"]');
  await page.fill('#mQty', '1');
  await page.fill('#mReason', 'Banc d’essai');
  const want = await page.evaluate((id) => (Number(productById(id).qty) || 0) + 1, product.id);
  return timedClick(page, '#formSave', ({id, want}) => {
    const cell = document.querySelector(`#listBody tr[data-id="${id}"] td:nth-child(5)`);
    return cell && cell.textContent === fmt(want) ? performance.now() : 0;
  }, {id: product.id, want});
}

async function pageRepay(page, debt) {
  await page.click('#nav [data-tab="pos"]');
  await page.fill('#contactSearch', debt.label);
  const card = page.locator(`#contactList details[data-contact="${debt.customer}"]`);
  if ((await card.getAttribute('open')) === null) await card.locator('summary').click();
  await card.locator(`form.repay-form[data-ticket="${debt.ticket}"] input[name="amount"]`)
      .fill('1');
  return timedClick(
      page, `form.repay-form[data-ticket="${debt.ticket}"] button[type="submit"]`, () => {
        const t = document.getElementById('toast');
        return !t.hidden && t.textContent === 'Règlement enregistré.' ? performance.now() : 0;
      });
}

// Open credit tickets of customers, one per run, each with enough left to repay 1 F.
function pickDebts(page, count) {
  return page.evaluate(
      (count) => call('state').then((s) => {
        const byId = new Map(s.contacts.map((c) => [c.id, c]));
        const seen = new Set();
        return s.purchases
            .filter((p) => p.balance > 10 && !seen.has(p.customer) && seen.add(p.customer))
            .slice(0, count)
            .map((p) => ({
                   ticket: p.id,
                   customer: p.customer,
                   label: `${byId.get(p.customer).name} · nº ${p.customer}`,
                 }));
      }),
      count);
}

// One key typed into a search box: from its keydown to the frame after its list was drawn.
async function keyPress(page, selector, letter) {
  await page.evaluate((selector) => {
    window.benchKey = new Promise((resolve) => {
      document.querySelector(selector).addEventListener('keydown', () => {
        const start = performance.now();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
      }, {once: true});
    });
  }, selector);
  await page.focus(selector);
  await page.keyboard.press(letter);
  return page.evaluate(() => window.benchKey);
}

const SEARCHES = [
  {name: 'stock list', tab: 'stock', selector: '#search'},
  {name: 'journal', tab: 'history', selector: '#search'},
  {name: 'till articles', tab: 'pos', selector: '#lookup'},
  {name: 'credit cards', tab: 'pos', selector: '#contactSearch'},
];

// The journal search of a shop after years of trading: the page's journal grown to each size
// with copies of its rows under new ids (the search only reads their texts), then one key press
// as above. The first press after a growth makes the new rows' texts; the median is the rest.
const JOURNAL_SIZES = [400000, 1000000];

async function journalSearchAtSize(page, runs) {
  console.log(`\nkey press in the journal search as the journal grows, median of ${runs}`);
  await page.click('#nav [data-tab="history"]');
  for (const size of JOURNAL_SIZES) {
    await page.evaluate((size) => {
      const base = logs.slice();
      let id = logs.reduce((top, row) => Math.max(top, row.id), 0);
      const grown = [];
      for (let i = 0; grown.length + base.length < size; i++)
        grown.push(Object.assign({}, base[i % base.length], {id: ++id}));
      logs = grown.reverse().concat(base);
    }, size);
    const times = [];
    for (let i = 0; i <= runs; i++) {
      await page.fill('#search', '');
      times.push(await keyPress(page, '#search', 'r'));
    }
    const first = times.shift();
    const m = median(times);
    console.log(
        `  ${(size.toLocaleString('fr-FR') + ' rows').padEnd(14)} ${ms(m)}   runs ` +
        `${runsText(times)}   first ${first.toFixed(0)}   target at most ${KEY_TARGET_MS} ms` +
        (m <= KEY_TARGET_MS ? '' : '   (over)'));
  }
}

// ---- the run ----

// The shops measured: the generated one, and the same with many customers on credit, whose
// credit cards every answer carries.
const SHOPS = [
  {name: 'the generated shop', folder: 'generated', args: []},
  {name: 'the generated shop with 2 620 contacts', folder: 'customers', args: ['--contacts', '2620']},
];

async function main() {
  const opt = options();
  const tool = (name) => {
    for (const sub of ['tests/tools', 'bench']) {
      const candidate = path.join(opt.build, sub, name);
      if (existsSync(candidate)) return candidate;
    }
    throw new Error(`${name} not found under ${opt.build}`);
  };
  const work = opt.keep || mkdtempSync(path.join(tmpdir(), 'kuv-page-bench-'));
  const browser = await launchBrowser();
  for (const shop of SHOPS) {
    console.log(`\n==== ${shop.name}`);
    await measureShop(opt, tool, browser, work, shop);
  }
  await browser.close();
  if (!opt.keep) rmSync(work, {recursive: true, force: true});
}

async function measureShop(opt, tool, browser, work, shape) {
  const generated = path.join(work, shape.folder);
  if (!existsSync(path.join(generated, 'stock.sqlite3'))) {
    const made =
        spawnSync(tool('kuv-bench-generate'), [generated, ...shape.args], {stdio: 'inherit'});
    if (made.status !== 0) throw new Error('kuv-bench-generate failed');
  }
  const shop = path.join(generated, 'stock.sqlite3');

  // A device registered online on an empty vault, whose shop database then becomes the
  // generated one; kuv-ops gets its own copy of the same file.
  const data = path.join(work, 'harness');
  rmSync(data, {recursive: true, force: true});
  const opsFolder = path.join(work, 'ops');
  rmSync(opsFolder, {recursive: true, force: true});
  spawnSync('mkdir', ['-p', opsFolder]);
  placeShop(shop, path.join(opsFolder, 'stock.sqlite3'));

  let harness = await startHarness(tool('kuv-ui-harness'), data);
  let context = await browser.newContext({viewport: {width: 1280, height: 900}});
  let page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Banc d’essai', owner: 'Awa Koné', phone: PHONE});
  await context.close();
  await harness.stop();
  placeShop(shop, boundShop(data));

  harness = await startHarness(tool('kuv-ui-harness'), data);
  context = await browser.newContext({viewport: {width: 1280, height: 900}});
  page = await context.newPage();
  const entered = performance.now();
  await enterGenerated(page, harness.url);
  console.log(`page session opened on the generated shop in ${ms(performance.now() - entered)}`);

  const ops = startOps(tool('kuv-ops'), opsFolder);
  const login = await ops.run({op: 'login', role: 'owner', password: OWNER_PASSWORD});
  const opsKey = login.answer.key;

  const runs = opt.runs;
  const products = await pickProducts(page, 2 * runs);
  const debts = await pickDebts(page, runs);
  const results = {
    sale: {page: [], ops: [], parts: []},
    entry: {page: [], ops: [], parts: []},
    repay: {page: [], ops: [], parts: []}
  };
  let opsState = (await ops.run({op: 'state', key: opsKey})).answer;
  const opsRev = (id) => opsState.products.find((p) => p.id === id).rev;
  for (let i = 0; i < runs; i++) {
    const sold = products[i];
    const sale = await pageSale(page, sold);
    results.sale.page.push(sale.total);
    results.sale.parts.push(sale);
    // The fields the page leaves empty (no customer, no reference, no approval) take their
    // defaults, as in the snapshot benchmark's checkout.
    const opsSale = await ops.run({
      op: 'checkout',
      key: opsKey,
      request: `banc-vente-${i}`,
      lines: [{id: sold.id, qty: 1, price: sold.price}],
      discount: 0,
      cash: sold.price,
    });
    results.sale.ops.push(opsSale.took);
    opsState = opsSale.answer;

    const moved = products[runs + i];
    const entry = await pageEntry(page, moved);
    results.entry.page.push(entry.total);
    results.entry.parts.push(entry);
    const opsEntry = await ops.run({
      op: 'Entrée',
      key: opsKey,
      request: `banc-entree-${i}`,
      id: moved.id,
      rev: opsRev(moved.id),
      qty: 1,
      reason: 'Banc d’essai',
      doc: '',
    });
    results.entry.ops.push(opsEntry.took);
    opsState = opsEntry.answer;

    const debt = debts[i];
    const repay = await pageRepay(page, debt);
    results.repay.page.push(repay.total);
    results.repay.parts.push(repay);
    const opsRepay = await ops.run(
        {op: 'repay', key: opsKey, request: `banc-reglement-${i}`, ticket: debt.ticket, amount: 1});
    results.repay.ops.push(opsRepay.took);
  }

  const names = {sale: 'cash sale, one line', entry: 'stock entry', repay: 'repayment'};
  console.log(
      `\nops: page (click to frame) against kuv-ops (request to answer), median of ${runs}`);
  for (const [op, r] of Object.entries(results)) {
    const ratio = median(r.page) / median(r.ops);
    console.log(`${names[op]}`);
    console.log(`  page       ${ms(median(r.page))}   runs ${runsText(r.page)}`);
    console.log(`  kuv-ops    ${ms(median(r.ops))}   runs ${runsText(r.ops)}`);
    console.log(
        `  ratio      ${ratio.toFixed(2).padStart(6)}      target at most ${RATIO_TARGET}` +
        (ratio <= RATIO_TARGET ? '' : '   (over)'));
    for (const part of ['bridge', 'server', 'transfer', 'parse', 'draw']) {
      const list = r.parts.map((p) => p[part]);
      const name = part === 'server' || part === 'transfer' ? `  ${part}` : part;
      console.log(`  ${name.padEnd(10)} ${ms(median(list))}   runs ${runsText(list)}`);
    }
  }

  console.log(`\nkey press in each search box, keydown to the frame after, median of ${runs}`);
  for (const search of SEARCHES) {
    await page.click(`#nav [data-tab="${search.tab}"]`);
    await page.fill(search.selector, '');
    const times = [];
    for (let i = 0; i < runs; i++) {
      await page.fill(search.selector, '');
      times.push(await keyPress(page, search.selector, 'r'));
    }
    const m = median(times);
    console.log(
        `  ${search.name.padEnd(14)} ${ms(m)}   runs ${runsText(times)}   target at most ` +
        `${KEY_TARGET_MS} ms${m <= KEY_TARGET_MS ? '' : '   (over)'}`);
  }

  await journalSearchAtSize(page, runs);

  ops.stop();
  await context.close();
  await harness.stop();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
