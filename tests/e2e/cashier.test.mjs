// What a cashier session offers, against the real core and cloud service: only what a cashier may
// use, nothing sold before the till is open, and a scanner that costs no more than the owner's.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const PHONE = '770000077';
const PASSWORD = 'premier-mot-1';
// Codes that share long prefixes, as the products of one maker do: every key press of a scanned
// code matches many of them.
const SKUS = Array.from({length: 30}, (_, i) => '20000000' + String(i).padStart(3, '0'));

// Pushes and pulls until the device has nothing left to send.
async function syncAll(page) {
  for (let round = 0; round < 20; round++) {
    const status = await page.evaluate(
        () => invoke('unified_request', {key, payload: {op: 'syncNow'}})
                  .catch((e) => ({error: String(e)})));
    if (!status.error && !status.pendingCount) return;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error('the device did not finish syncing');
}

// The owner creates the products (`products`: fields of "Création" over the defaults) and the
// cashier account, then the cashier logs in on the same device.
async function cashierSession(products = SKUS.map((sku) => ({sku, name: 'Article ' + sku}))) {
  const page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa', phone: PHONE});
  await page.evaluate(async ({products, password}) => {
    for (const p of products) {
      await call('Création', Object.assign({
        request: newRequest(), category: 'Divers', unit: 'pièce',
        cost: 100, price: 250, threshold: 0, qty: 5, codes: '',
      }, p));
    }
    await call('createCashier', {login: 'aida', name: 'Aïda', password});
  }, {products, password: PASSWORD});
  await syncAll(page);
  await page.click('#lock');
  await page.locator('#switchAccountBtn').waitFor({state: 'visible'});
  await page.click('#switchAccountBtn');
  await page.click('#cashierRole');
  await page.fill('#shopPhone', PHONE);
  await page.fill('#loginId', 'aida');
  await page.fill('#pass', PASSWORD);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});
  await page.locator('#tillPanel').waitFor({state: 'visible'});
  return page;
}

test('a cashier’s scan right after a tile tap reaches the basket', async () => {
  const page = await cashierSession();
  await page.fill('#tillAmount', '5000');
  await page.click('#tillSubmit');
  await page.locator('#toast', {hasText: 'Caisse ouverte.'}).waitFor();
  await page.fill('#lookup', SKUS[1]);
  await page.locator('#lookupResults [data-pick]', {hasText: SKUS[1]}).click();
  // What a keyboard-wedge scanner does: the code, then Enter, into the focused element.
  await page.keyboard.type(SKUS[2]);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#basketCount').innerText(), '2 articles');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lookup');
});

test('a cashier sees only what a cashier may use, and sells only once the till is open',
     async () => {
       const page = await cashierSession();
       // The header names the cashier as every ticket and journal row does.
       assert.match(await page.locator('#who').innerText(), /^Aïda \(@aida\)/);

       const credit = page.locator('#payMethod option[value="Crédit"]');
       assert.equal(await credit.evaluate((o) => o.hidden && o.disabled), true);

       // The tabs a cashier may not open are not offered, in either bar.
       await page.setViewportSize({width: 600, height: 800});
       const offered = async (bar) => page.locator(`${bar} [data-tab]:visible`).evaluateAll(
           (buttons) => buttons.map((b) => b.dataset.tab));
       assert.deepEqual(await offered('#bottomNav'), ['stock', 'pos']);
       await page.setViewportSize({width: 1280, height: 800});
       assert.deepEqual(await offered('#nav'), ['stock', 'pos']);

       // Without an open till: no search to sell from, no result taken, no scanner opened.
       assert.equal(await page.locator('#lookup').isHidden(), true);
       const refused = await page.evaluate(() => {
         const before = register.lines.length;
         document.querySelector('#lookupResults [data-pick]').click();
         return {
           added: register.lines.length - before,
           toast: document.getElementById('toast').textContent,
           opened: openScan('sale'),
           dialog: document.getElementById('scanDlg').open,
         };
       });
       assert.deepEqual(refused, {
         added: 0,
         toast: 'Ouvrez votre caisse avant de scanner.',
         opened: false,
         dialog: false,
       });

       await page.fill('#tillAmount', '5000');
       await page.click('#tillSubmit');
       await page.locator('#toast', {hasText: 'Caisse ouverte.'}).waitFor();
       await page.locator('#lookup').waitFor({state: 'visible'});
       await page.locator('#posScanOpen').waitFor({state: 'visible'});

       // A scanned code draws no more results per key press than the owner's six.
       await page.evaluate(() => {
         window.drawnPicks = 0;
         new MutationObserver((changes) => {
           for (const change of changes) {
             for (const node of change.addedNodes) {
               if (node.nodeType === 1 && node.matches('[data-pick]')) window.drawnPicks += 1;
             }
           }
         }).observe(document.getElementById('lookupResults'), {childList: true});
       });
       const code = SKUS[7];
       await page.focus('#lookup');
       await page.keyboard.type(code);
       await page.keyboard.press('Enter');
       assert.equal(await page.locator('#basketCount').innerText(), '1 article');
       // The owner's six per key press, with room for one full list should the machine pause
       // between two keys; drawing every match at each key would be about ten times more.
       const drawn = await page.evaluate(() => window.drawnPicks);
       assert.ok(drawn <= 6 * (code.length + 1) + SKUS.length, `${drawn} results drawn for one scan`);
       // Once the typing pauses, a cashier still sees every match.
       await page.waitForFunction(
           (count) => document.querySelectorAll('#lookupResults [data-pick]').length === count,
           SKUS.length);
     });

test('the cashier’s stock screen files articles by category and flags those at their threshold',
     async () => {
       const page = await cashierSession([
         {sku: 'RIZ-5', name: 'Riz 5 kg', category: 'Épicerie', threshold: 5, qty: 3},
         {sku: 'SAV-1', name: 'Savon', category: 'Hygiène', threshold: 2, qty: 40},
         {sku: 'SEL-1', name: 'Sel', category: '', threshold: 2, qty: 0},
       ]);
       await page.click('#nav [data-tab="stock"]');
       const rows = () => page.locator('#listBody tr').evaluateAll((trs) => trs.map(
           (tr) => [tr.querySelector('.article small').textContent,
                    tr.querySelector('.pill').textContent]));
       assert.deepEqual(await rows(), [
         ['RIZ-5 · Épicerie', 'Stock bas'],
         ['SAV-1 · Hygiène', 'Disponible'],
         ['SEL-1 · Sans catégorie', 'Rupture'],
       ]);
       await page.click('#filterChips [data-filter="1"]');
       assert.deepEqual(await rows(), [['RIZ-5 · Épicerie', 'Stock bas']]);
       await page.click('#filterChips [data-filter="0"]');
       await page.selectOption('#category', 'Hygiène');
       assert.deepEqual(await rows(), [['SAV-1 · Hygiène', 'Disponible']]);
       // Still no cost reaches a cashier's page.
       assert.equal(await page.evaluate(() => items.some((p) => 'cost' in p)), false);
     });
