// The till driven from the keyboard, as a USB barcode scanner drives it: it types the code and
// Enter into whatever has the focus, so the search field must be empty and focused between reads.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const text = (page, selector) => page.locator(selector).innerText();
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

async function openTill(products) {
  const page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  await page.evaluate(async (list) => {
    let answer = null;
    for (const p of list) {
      answer = await call('Création', Object.assign({
        request: newRequest(),
        category: 'Divers',
        unit: 'pièce',
        cost: 100,
        threshold: 0,
        codes: '',
      }, p));
    }
    update(answer);
  }, products);
  await page.click('#nav [data-tab="pos"]');
  await page.locator('#tillScreen').waitFor({state: 'visible'});
  return page;
}

// What a keyboard-wedge scanner does: the code, then Enter, into the focused element.
async function wedge(page, code) {
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
}

async function toastSays(page, message) {
  await page.locator('#toast', {hasText: message}).waitFor({state: 'visible'});
}

test('every read leaves the search field empty, and the leading-zero forms find their product',
     async () => {
       const page = await openTill([
         {sku: 'UPCA', name: 'Lait UPC', price: 500, qty: 9, codes: '012345678905'},
         {sku: 'EAN13', name: 'Sucre EAN', price: 700, qty: 9, codes: '0076543210982'},
         {sku: 'NOPRICE', name: 'Sans prix', price: 0, qty: 9},
       ]);
       assert.equal(await focused(page), 'lookup');
       const reads = [
         {name: 'an unknown code', code: '999', refusal: 'Scannez un code exact ou touchez un résultat.'},
         {name: 'a product without a price', code: 'NOPRICE', refusal: 'Stock ou prix indisponible.'},
         {name: 'a 13-digit read of a stored UPC-A', code: '0012345678905', added: 'Lait UPC'},
         {name: 'a 12-digit read of a stored EAN-13', code: '076543210982', added: 'Sucre EAN'},
         {name: 'the stored form itself', code: '012345678905', added: 'Lait UPC'},
       ];
       for (const read of reads) {
         await wedge(page, read.code);
         if (read.refusal) await toastSays(page, read.refusal);
         else assert.ok((await text(page, '#basketLines')).includes(read.added), read.name);
         assert.equal(await page.inputValue('#lookup'), '', read.name);
         assert.equal(await focused(page), 'lookup', read.name);
       }
       assert.equal(await text(page, '#basketCount'), '3 articles');
     });

test('the search field takes the focus back after a sale, a park, a discard and a dialog',
     async () => {
       const page = await openTill([{sku: 'THE', name: 'Thé vert', price: 1000, qty: 9}]);
       const steps = [
         {
           name: 'a review closed with Retour',
           run: async () => {
             await wedge(page, 'THE');
             await page.click('#exactCash');
             await page.click('#payBtn');
             await page.locator('#reviewDialog[open]').waitFor();
             await page.click('#reviewCancel');
           },
         },
         {
           name: 'a review closed with Escape',
           run: async () => {
             await page.click('#payBtn');
             await page.locator('#reviewDialog[open]').waitFor();
             await page.keyboard.press('Escape');
           },
         },
         {
           name: 'the sale scanner closed',
           run: async () => {
             await page.click('#posScanOpen');
             await page.locator('#scanDlg[open]').waitFor();
             assert.equal(await text(page, '#scanTitle'), 'Scanner pour vendre');
             await page.click('#scanClose');
           },
         },
         {
           name: 'a sale',
           run: async () => {
             await page.click('#payBtn');
             await page.click('#reviewOk');
             await toastSays(page, 'Vente V-000001 enregistrée');
           },
         },
         {
           name: 'a park',
           run: async () => {
             await wedge(page, 'THE');
             await page.click('#parkBtn');
             await toastSays(page, 'Panier en attente.');
           },
         },
         {
           name: 'a discard',
           run: async () => {
             await page.locator('#parkedList [data-drop]').first().click();
             await page.click('#reviewOk');
             await toastSays(page, 'Panier supprimé.');
           },
         },
       ];
       for (const step of steps) {
         await step.run();
         await page.locator('dialog[open]').waitFor({state: 'detached'});
         const back = await page
                          .waitForFunction(
                              () => document.activeElement.id === 'lookup', null, {timeout: 5000})
                          .then(() => true, () => false);
         assert.ok(back, step.name + ': the focus is on ' + await focused(page));
       }
     });

test('a scan right after a tile tap or any change of the basket reaches the basket', async () => {
  const page = await openTill([
    {sku: 'RIZ', name: 'Riz', price: 500, qty: 20},
    {sku: 'THE', name: 'Thé vert', price: 1000, qty: 50},
  ]);
  const customer = await page.evaluate(async () => {
    const answer = await call('addContact', {kind: 'Client', name: 'Fatou Diop', phone: '771112233'});
    update(answer);
    return String(answer.contacts.find((c) => c.name === 'Fatou Diop').id);
  });
  const riz = page.locator('#basketLines .basket-line', {hasText: 'Riz'});
  const steps = [
    {name: 'a tile tap', run: async () => {
      await page.fill('#lookup', 'riz');
      await page.locator('#lookupResults button', {hasText: 'Riz'}).click();
    }},
    {name: 'the + of a line', run: () => riz.locator('[data-step="1"]').click()},
    {name: 'the − of a line', run: () => riz.locator('[data-step="-1"]').click()},
    {name: 'a quantity typed', run: async () => {
      await riz.locator('.line-qty').fill('3');
      await riz.locator('.line-qty').press('Enter');
    }},
    {name: 'a customer chosen', run: async () => {
      await page.focus('#customer');
      await page.selectOption('#customer', customer);
    }},
    {name: 'a removal', run: () => riz.locator('[data-remove]').click()},
  ];
  let scanned = 0;
  for (const step of steps) {
    await step.run();
    await wedge(page, 'THE');
    scanned += 1;
    const tea = page.locator('#basketLines .basket-line', {hasText: 'Thé vert'}).locator('.line-qty');
    assert.equal(await tea.count() && await tea.inputValue(), String(scanned), step.name);
    assert.equal(await focused(page), 'lookup', step.name);
  }
});

test('F3, the jumps and the extra filters do what their keys and buttons say', async () => {
  const page = await openTill([
    {sku: 'RIZ', name: 'Riz', price: 500, qty: 3, category: 'Épicerie'},
    {sku: 'EAU', name: 'Eau', price: 300, qty: 0, category: 'Boissons'},
  ]);
  await page.click('#basketDue');
  await page.keyboard.press('F3');
  assert.equal(await focused(page), 'lookup');

  // Each jump of the till lands on its section, with the focus.
  const jumps = await page.locator('#pos [data-jump]:visible').evaluateAll(
      (buttons) => buttons.map((b) => b.dataset.jump));
  assert.ok(jumps.length >= 2, 'the till offers its jumps');
  for (const target of jumps) {
    await page.click(`#pos [data-jump="${target}"]`);
    assert.equal(await focused(page), target);
  }

  await page.click('#nav [data-tab="stock"]');
  await page.click('#pageTitle');
  await page.keyboard.press('F3');
  assert.equal(await focused(page), 'search');

  const toggle = page.locator('#filtersBtn');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await page.selectOption('#category', 'Boissons');
  await page.click('#filterChips [data-filter="2"]');
  assert.equal(await page.locator('#listBody tr').count(), 1);
  await page.click('#filtersReset');
  assert.equal(await page.inputValue('#category'), '');
  assert.equal(
      await page.locator('#filterChips [data-filter="0"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#listBody tr').count(), 2);
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#extraFilters').isHidden(), true);
  await toggle.click();
  assert.equal(await page.locator('#extraFilters').isVisible(), true);
});
