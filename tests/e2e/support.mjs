// Shared by the browser tests: one harness on a temporary data root and a free port, and
// Debian's Chromium driven by Playwright.

import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync, accessSync, constants} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {after, afterEach, before, beforeEach} from 'node:test';
import {chromium} from 'playwright-core';

const CHROMIUM_FLAGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

function chromiumOnPath() {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(folder, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium not found on the PATH');
}

export async function launchBrowser() {
  return chromium.launch({executablePath: chromiumOnPath(), args: CHROMIUM_FLAGS});
}

// One browser for the file, and for each test a fresh harness (a new device) and a fresh browser
// context; `ready` receives {browser, harness, context} before each test.
export function useFreshHarness(ready, contextOptions = {}) {
  let browser;
  let harness;
  let context;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    harness = await startHarness();
    context = await browser.newContext(contextOptions);
    ready({browser, harness, context});
  });
  afterEach(async () => {
    await context.close();
    await harness.stop();
  });
}

// Starts kuv-ui-harness (path in KUV_UI_HARNESS) and resolves once it printed its URL.
export async function startHarness() {
  const binary = process.env.KUV_UI_HARNESS;
  if (!binary) throw new Error('KUV_UI_HARNESS is not set');
  const data = mkdtempSync(path.join(tmpdir(), 'kuv-ui-'));
  const child = spawn(binary, ['--data', data, '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({input: child.stdout});
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`kuv-ui-harness exited with ${code}`)));
  });
  return {
    url,
    // Stops or restarts the harness's cloud service.
    async setCloud(up) {
      const response = await fetch(new URL('/__harness/cloud', url), {
        method: 'POST',
        body: JSON.stringify({up}),
      });
      if (!response.ok) throw new Error(`cloud control answered ${response.status}`);
    },
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      rmSync(data, {recursive: true, force: true});
      if (code !== 0) throw new Error(`kuv-ui-harness ended with ${code}`);
    },
  };
}

// Every command the page sent through the bridge, in order: {command, args}.
export function recordCommands(page) {
  const sent = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__bridge') sent.push(request.postDataJSON());
  });
  return sent;
}

// A new page of the context on the harness, with the commands it sends recorded.
export async function openRecordedPage(context, harness) {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.goto(harness.url);
  return {page, sent};
}

export function unifiedOps(sent, op) {
  return sent.filter((m) => m.command === 'unified_request' && m.args.payload.op === op);
}

export const OWNER_PASSWORD = 'mot-de-passe-1';

// Registers a shop through the gate and waits for the session to open. The owner's recovery
// sheet opens over the session; it is closed unless the test wants to read it.
export async function registerShop(
    page, {shop = 'Chez Awa', owner = 'Awa', phone = '770000001', keepRecoverySheet = false} = {}) {
  // The gate takes its mode from the core's first status answer.
  await page.waitForFunction(() => unified.isActive());
  await page.click('#modeRegister');
  await page.fill('#shopTitle', shop);
  await page.fill('#owner', owner);
  await page.fill('#shopPhone', phone);
  await page.fill('#pass', OWNER_PASSWORD);
  await page.fill('#confirmPass', OWNER_PASSWORD);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});
  const sheet = page.locator('#recoverySheetDialog');
  await sheet.waitFor({state: 'visible'});
  if (keepRecoverySheet) return;
  await page.click('#recDone');
  await sheet.waitFor({state: 'hidden'});
}

// Makes the page hidden or visible as the browser would, with its visibilitychange event.
export async function setHidden(page, hidden) {
  await page.evaluate((state) => {
    Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => state});
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => state === 'hidden'});
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden ? 'hidden' : 'visible');
}

// The local day `offsetDays` from today as the core stores a due date: yyyy-mm-dd.
export function localDay(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Three Pagnes at 1 000 F sold on credit to the customer, 100 F off and 500 F paid now: a debt of
// 2 400 F due on `due`. The page draws the answer, which is returned.
export function sellPagnesOnCredit(page, customer, due) {
  return page.evaluate(async ({customer, due, password}) => {
    const created = await call('Création', {
      request: 'c-pagne',
      sku: 'PAGNE',
      name: 'Pagne',
      unit: 'pièce',
      category: '',
      cost: 600,
      price: 1000,
      threshold: 1,
      qty: 10,
      codes: '',
    });
    const product = created.products.find((p) => p.sku === 'PAGNE');
    const answer = await call('checkout', {
      request: 's-credit',
      lines: [{id: product.id, qty: 3, price: 1000}],
      discount: 100,
      approval: password,
      cash: 500,
      method: 'Crédit',
      customer,
      dueDate: due,
    });
    update(answer);
    return answer;
  }, {customer, due, password: OWNER_PASSWORD});
}
