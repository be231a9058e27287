// The stock tools as a shop uses them: the vault's exports, whatever screen was drawn last, the
// move form opened by a scanned code, and failures shown in the core's own words.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

async function openShop(products) {
  const page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page);
  await page.evaluate(async (list) => {
    let answer = null;
    for (const p of list) {
      answer = await call('Création', Object.assign({
        request: newRequest(), unit: 'pièce', category: 'Divers', codes: '', cost: 100,
        price: 150, threshold: 2,
      }, p));
    }
    update(answer);
    render(true);
  }, products);
  return page;
}

async function exportedRows(page, button) {
  await page.evaluate(() => document.getElementById('toast').setAttribute('hidden', ''));
  await page.click(button);
  const toast = page.locator('#toast', {hasText: 'Export enregistré · '});
  await toast.waitFor();
  const path = (await toast.innerText()).slice('Export enregistré · '.length);
  // Reference, name and physical stock of each exported row.
  return readFileSync(path, 'utf8').slice(1).split('\r\n').slice(1).map(
      (line) => line.split(';').filter((_, i) => i === 0 || i === 1 || i === 4).join(';'))
      .sort();
}

const WHOLE = ['"PLEIN";"Plein";"9"', '"VIDE";"Vide";"0"'];

test('the vault exports the whole stock, whatever the screens drew last', async () => {
  const page = await openShop([
    {sku: 'PLEIN', name: 'Plein', qty: 9},
    {sku: 'VIDE', name: 'Vide', qty: 0},
  ]);
  const cases = [
    {name: 'after the journal', before: () => page.click('#nav [data-tab="history"]')},
    {
      name: 'after the "Ruptures" filter',
      before: async () => {
        await page.click('#nav [data-tab="stock"]');
        await page.click('#filterChips [data-filter="2"]');
      },
    },
  ];
  for (const c of cases) {
    await c.before();
    await page.click('#nav [data-tab="vault"]');
    assert.deepEqual(await exportedRows(page, '#exportStockBtn'), WHOLE, c.name);
  }
  // The screen's own button still exports what the screen lists.
  await page.click('#nav [data-tab="stock"]');
  await page.click('#filterChips [data-filter="2"]');
  assert.deepEqual(await exportedRows(page, '#csvBtn'), [WHOLE[1]]);
});

test('a scanned code opens the move form with its quantity ready to be typed over', async () => {
  const page = await openShop([{sku: 'RIZ', name: 'Riz', qty: 4, codes: '6001234567890'}]);
  await page.click('#search');
  await page.keyboard.type('6001234567890');
  await page.keyboard.press('Enter');
  await page.locator('#formDlg[open]').waitFor();
  await page.keyboard.type('5');
  assert.equal(await page.inputValue('#mQty'), '5');
});

test('a failure of the core reaches the page in its own words', async () => {
  const page = await openShop([{sku: 'RIZ', name: 'Riz', qty: 4}]);
  const sentence = 'Dossier Téléchargements introuvable. Créez-le puis exportez de nouveau.';
  await page.route('**/__bridge', async (route) => {
    const sent = route.request().postDataJSON();
    if (sent.command !== 'export_csv' &&
        !(sent.command === 'stock_request' && sent.args.payload.op === 'state')) {
      return route.continue();
    }
    return route.fulfill({contentType: 'application/json', body: JSON.stringify({err: sentence})});
  });
  const shown = [
    ['#exportStockBtn', () => page.click('#nav [data-tab="vault"]')],
    ['#refreshBtn', async () => {}],
  ];
  for (const [button, reach] of shown) {
    await reach();
    await page.evaluate(() => document.getElementById('toast').setAttribute('hidden', ''));
    await page.click(button);
    await page.locator('#toast.err').waitFor();
    assert.equal(await page.locator('#toast').innerText(), sentence, button);
  }
});
