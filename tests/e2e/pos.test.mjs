// The till screen in Chromium against the real core: sales by each payment method, parked
// baskets, the sales list and the receipt text.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {recordCommands, registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const grouped = new Intl.NumberFormat('fr-FR');
const F = (n) => grouped.format(n) + ' FCFA';
const text = (page, selector) => page.locator(selector).innerText();

// A registered shop on the till tab, with the given products created through the core.
async function openTill(products) {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  await page.evaluate(async (list) => {
    let answer = null;
    for (const [i, p] of list.entries()) {
      answer = await call('Création', {
        request: 'seed-' + i,
        sku: p.sku,
        name: p.name,
        category: 'Divers',
        unit: 'pièce',
        cost: 100,
        price: p.price,
        threshold: 0,
        qty: p.qty,
      });
    }
    if (answer) update(answer);
  }, products);
  await page.click('#nav [data-tab="pos"]');
  await page.locator('#tillScreen').waitFor({state: 'visible'});
  return {page, sent};
}

function checkouts(sent) {
  return sent.filter((m) => m.command === 'stock_request' && m.args.payload.op === 'checkout')
      .map((m) => m.args.payload);
}

async function coreState(page) { return page.evaluate(() => call('state')); }

async function toastSays(page, message) {
  await page.locator('#toast', {hasText: message}).waitFor({state: 'visible'});
}

async function pick(page, name) {
  await page.fill('#lookup', name);
  await page.locator('#lookupResults button', {hasText: name}).click();
}

async function confirmSale(page) {
  await page.click('#payBtn');
  await page.locator('#reviewDialog[open]').waitFor();
  assert.equal(await text(page, '#reviewTitle'), 'Confirmer la vente');
  await page.click('#reviewOk');
  await page.locator('#reviewDialog').waitFor({state: 'hidden'});
}

test('a cash sale with change, its label in the list and its receipt text', async () => {
  const {page, sent} = await openTill([
    {sku: 'RIZ5', name: 'Riz parfumé 5 kg', price: 1500, qty: 5},
    {sku: 'SAV01', name: 'Savon de Marseille', price: 700, qty: 3},
  ]);
  await pick(page, 'Riz parfumé 5 kg');
  // Enter takes the exact code, typed in any case.
  await page.fill('#lookup', 'sav01');
  await page.press('#lookup', 'Enter');
  await page.click('#basketLines [data-line="0"] [data-step="1"]');
  assert.equal(await text(page, '#basketCount'), '3 articles');
  assert.equal(await text(page, '#basketDue'), F(3700));

  // The quick amounts are the first three above the total.
  const quick = await page.locator('#quickCash button').allInnerTexts();
  assert.deepEqual(quick, [5000, 10000, 15000].map((n) => grouped.format(n) + ' F'));
  await page.locator('#quickCash button').first().click();
  assert.equal(await text(page, '#balanceLine'), 'Monnaie à rendre · ' + F(1300));
  assert.equal(await text(page, '#payBtn'), 'Encaisser · ' + F(3700));

  await page.click('#payBtn');
  await page.locator('#reviewDialog[open]').waitFor();
  const review = await text(page, '#reviewBody');
  for (const part
           of ['Riz parfumé 5 kg × 2', F(3000), 'Espèces reçues', F(5000), 'À rendre', F(1300)]) {
    assert.ok(review.includes(part), `review lacks ${part}: ${review}`);
  }
  // Two clicks in a row send one sale.
  await page.evaluate(() => {
    document.getElementById('reviewOk').click();
    document.getElementById('reviewOk').click();
  });
  await toastSays(page, 'Vente V-000001 enregistrée · À rendre ' + F(1300));
  assert.equal(checkouts(sent).length, 1);

  const state = await coreState(page);
  assert.equal(state.tickets.length, 1);
  const ticket = state.tickets[0];
  assert.equal(ticket.method, 'Espèces');
  assert.equal(ticket.cash, 5000);
  assert.equal(ticket.change, 1300);
  const qty = Object.fromEntries(state.products.map((p) => [p.sku, p.qty]));
  assert.deepEqual(qty, {RIZ5: 3, SAV01: 2});

  // The basket starts again empty, under a new request.
  assert.equal(await text(page, '#basketCount'), 'Panier vide');
  assert.equal(await text(page, '#basketDue'), F(0));
  assert.equal(await page.locator('#payBtn').isDisabled(), true);

  const entry = page.locator('#salesList details.sale').first();
  assert.ok((await entry.locator(':scope > summary').innerText()).startsWith('V-000001 · ' + F(3700)));

  await page.evaluate(() => {
    window.print = () => {};
  });
  await entry.locator(':scope > summary').click();
  await entry.locator('button', {hasText: 'Imprimer le reçu'}).click();
  const lines = (await page.locator('#receiptPrint').textContent()).split('\n');
  // On paper the receipt block is all there is.
  await page.emulateMedia({media: 'print'});
  assert.equal(await page.locator('#receiptPrint').isVisible(), true);
  assert.equal(await page.locator('#app').isVisible(), false);
  await page.emulateMedia({media: 'screen'});
  const stamp = await page.evaluate((ts) => new Date(ts * 1000).toLocaleString('fr-FR'), ticket.ts);
  // The receipt carries the shop title the top bar shows.
  assert.deepEqual(lines.slice(0, -1), [
    await text(page, '#topBrandName'),
    'REÇU · V-000001',
    stamp,
    'Vendeur : Awa',
    '',
    'Riz parfumé 5 kg',
    '2 × ' + F(1500) + ' = ' + F(3000),
    'Savon de Marseille',
    '1 × ' + F(700) + ' = ' + F(700),
    '',
    'Remise : ' + F(0),
    'TOTAL : ' + F(3700),
    'Espèces : ' + F(5000),
    'Monnaie : ' + F(1300),
    'Reste dû à la vente : ' + F(0),
    '',
    'Merci de votre visite !',
  ]);
  assert.notEqual(lines.at(-1), '');

  await entry.locator('button', {hasText: 'Facture / PDF'}).click();
  assert.equal(
      (await page.locator('#receiptPrint').textContent()).split('\n')[1], 'FACTURE · V-000001');
});

test(
    'a Mobile Money sale takes the total, needs a reference, and a reference serves once',
    async () => {
      const {page} = await openTill([{sku: 'HUILE1', name: 'Huile 1 L', price: 2500, qty: 4}]);
      await pick(page, 'Huile 1 L');
      await page.selectOption('#payMethod', 'Mobile Money');
      assert.equal(await page.locator('#cash').isHidden(), true);
      assert.equal(await page.inputValue('#cash'), '2500');
      assert.equal(await page.locator('#payBtn').isDisabled(), true);
      assert.equal(
          await text(page, '#balanceLine'),
          'Vérifiez le transfert sur le compte de la boutique avant de valider.');
      await page.fill('#payRef', 'om-778899');
      await confirmSale(page);
      await toastSays(page, 'Vente V-000001 enregistrée · À rendre ' + F(0));

      const [ticket] = (await coreState(page)).tickets;
      assert.equal(ticket.method, 'Mobile Money');
      assert.equal(ticket.reference, 'OM-778899');
      assert.equal(ticket.cash, 2500);
      const listed = await page.locator('#salesList details.sale').textContent();
      assert.ok(listed.includes('OM-778899'), listed);

      // The core's refusal shows in the open dialog, which stays open.
      await pick(page, 'Huile 1 L');
      await page.selectOption('#payMethod', 'Mobile Money');
      await page.fill('#payRef', 'OM-778899');
      await page.click('#payBtn');
      await page.click('#reviewOk');
      await page.locator('#reviewErr', {hasText: 'Référence Mobile Money déjà utilisée.'})
          .waitFor();
      assert.equal(await page.locator('#reviewDialog').getAttribute('open'), '');
      assert.equal((await coreState(page)).tickets.length, 1);
    });

test('a credit sale to a registered customer with a deposit of 0', async () => {
  const {page, sent} = await openTill([{sku: 'SUCRE', name: 'Sucre 1 kg', price: 900, qty: 10}]);
  const customerId = await page.evaluate(async () => {
    const answer =
        await call('addContact', {kind: 'Client', name: 'Fatou Diop', phone: '771112233'});
    update(answer);
    const card = answer.contacts.find((c) => c.name === 'Fatou Diop');
    // The customer choice is filled by the credit screen; stand in for it when it has not.
    const select = document.getElementById('customer');
    if (![...select.options].some((o) => o.value === String(card.id))) {
      select.append(new Option('Fatou Diop · nº ' + card.id, String(card.id)));
    }
    return card.id;
  });
  await pick(page, 'Sucre 1 kg');
  await page.click('#basketLines [data-step="1"]');
  await page.selectOption('#payMethod', 'Crédit');
  assert.equal(await text(page, '#cashLabel'), 'Acompte espèces (0 si aucun)');
  await page.fill('#cash', '0');
  // No customer and no due date yet.
  assert.equal(await page.locator('#payBtn').isDisabled(), true);
  await page.selectOption('#customer', String(customerId));
  const tomorrow = new Date(Date.now() + 86400000);
  const due = [
    tomorrow.getFullYear(),
    String(tomorrow.getMonth() + 1).padStart(2, '0'),
    String(tomorrow.getDate()).padStart(2, '0'),
  ].join('-');
  await page.fill('#dueDate', due);
  assert.equal(await page.locator('#payBtn').isEnabled(), true);
  assert.equal(await page.locator('#parkBtn').isDisabled(), true);
  assert.equal(await text(page, '#payBtn'), 'Enregistrer le crédit · ' + F(1800));
  assert.equal(
      await text(page, '#balanceLine'),
      'Crédit à la vente · ' + F(1800) + ' · Client et échéance obligatoires');
  // A deposit that covers the total is no credit.
  await page.fill('#cash', '1800');
  assert.equal(await page.locator('#payBtn').isDisabled(), true);
  await page.fill('#cash', '0');

  await page.click('#payBtn');
  await page.locator('#reviewDialog[open]').waitFor();
  const review = await text(page, '#reviewBody');
  const dueShown = due.split('-').reverse().join('/');
  for (const part of ['Client', 'Acompte', 'Crédit initial', F(1800), 'Échéance', dueShown]) {
    assert.ok(review.includes(part), `review lacks ${part}: ${review}`);
  }
  await page.click('#reviewOk');
  await toastSays(page, 'Vente V-000001 enregistrée');

  const [payload] = checkouts(sent);
  assert.equal(payload.customer, customerId);
  assert.equal(payload.dueDate, due);
  assert.equal(payload.mobile, null);
  const state = await coreState(page);
  const [ticket] = state.tickets;
  assert.equal(ticket.method, 'Crédit');
  assert.equal(ticket.debt, 1800);
  assert.equal(ticket.customerName, 'Fatou Diop');
  assert.equal(state.purchases[0].balance, 1800);
  assert.ok(
      (await page.evaluate((t) => receiptText(t, false), ticket)).includes('Échéance : ' + dueShown));
});

test('a discount needs the owner password, and a retry keeps the request', async () => {
  const {page, sent} = await openTill([{sku: 'LAIT', name: 'Lait en poudre', price: 3000, qty: 5}]);
  await pick(page, 'Lait en poudre');
  await page.fill('#discount', '3000');
  assert.equal(await text(page, '#balanceLine'), 'Vérifiez le total et la remise.');
  assert.equal(await text(page, '#basketDue'), 'Montant invalide');
  assert.equal(await page.locator('#payBtn').isDisabled(), true);

  await page.fill('#discount', '500');
  assert.equal(await page.locator('#approval').isVisible(), true);
  await page.fill('#cash', '2500');
  await page.click('#payBtn');
  await toastSays(page, 'Mot de passe du gérant requis.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'approval');
  assert.equal(await page.locator('#reviewDialog').isHidden(), true);

  await page.fill('#approval', 'pas-le-bon-mot');
  await page.click('#payBtn');
  await page.click('#reviewOk');
  await page.locator('#reviewErr', {hasText: 'Mot de passe du gérant incorrect.'}).waitFor();
  assert.equal(await page.inputValue('#approval'), '');
  await page.click('#reviewCancel');
  // The dialog's close event hands the focus back to the search (a scanner types there); the
  // password is typed once that has happened, as a cashier's click in the field would come.
  await page.waitForFunction(() => document.activeElement.id === 'lookup');

  await page.fill('#approval', 'mot-de-passe-1');
  await confirmSale(page);
  await toastSays(page, 'Vente V-000001 enregistrée');
  const [first, second] = checkouts(sent);
  assert.equal(second.request, first.request);
  const [ticket] = (await coreState(page)).tickets;
  assert.equal(ticket.discount, 500);
  assert.equal(ticket.total, 2500);
  // Cleared once the sale is through.
  assert.equal(await page.locator('#approval').isHidden(), true);
});

test('park a basket, take it back, sell it; discard another', async () => {
  const {page, sent} = await openTill([
    {sku: 'THE', name: 'Thé vert', price: 1000, qty: 4},
    {sku: 'CAFE', name: 'Café moulu', price: 1200, qty: 4},
  ]);
  await pick(page, 'Thé vert');
  await page.click('#basketLines [data-step="1"]');
  await page.click('#parkBtn');
  await toastSays(page, 'Panier en attente.');
  assert.equal(await text(page, '#basketCount'), 'Panier vide');
  const parkedItem = page.locator('#parkedList [data-parked]').first();
  assert.ok((await parkedItem.innerText()).includes('Thé vert'));
  assert.ok((await parkedItem.innerText()).includes(F(2000)));
  const parkedRequest =
      sent.find((m) => m.args.payload && m.args.payload.op === 'park').args.payload.request;
  assert.equal((await coreState(page)).parked[0].request, parkedRequest);

  // A basket with lines has to go first.
  await pick(page, 'Café moulu');
  await parkedItem.locator('[data-resume]').click();
  await toastSays(page, 'Mettez d’abord le panier actuel en attente.');
  await page.click('#basketLines [data-remove]');
  assert.equal(await text(page, '#basketCount'), 'Panier vide');

  await parkedItem.locator('[data-resume]').click();
  assert.equal(await page.inputValue('#basketLines .line-qty'), '2');
  await parkedItem.locator('[data-drop]').click();
  await toastSays(page, 'Panier déjà ouvert.');

  await page.fill('#cash', '2000');
  await confirmSale(page);
  await toastSays(page, 'Vente V-000001 enregistrée');
  assert.equal(checkouts(sent)[0].request, parkedRequest);
  let state = await coreState(page);
  assert.deepEqual(state.parked, []);
  assert.equal(state.tickets.length, 1);
  assert.equal(await page.locator('#parkedBox').isHidden(), true);

  // Discarding leaves the basket on screen as it is.
  await pick(page, 'Café moulu');
  await page.click('#parkBtn');
  await toastSays(page, 'Panier en attente.');
  await pick(page, 'Thé vert');
  await page.locator('#parkedList [data-drop]').first().click();
  await page.locator('#reviewDialog[open]').waitFor();
  assert.equal(await text(page, '#reviewTitle'), 'Supprimer le panier en attente ?');
  assert.ok((await text(page, '#reviewBody')).includes('Café moulu'));
  await page.click('#reviewOk');
  await toastSays(page, 'Panier supprimé.');
  state = await coreState(page);
  assert.deepEqual(state.parked, []);
  assert.equal(await text(page, '#basketCount'), '1 article');
  assert.ok((await text(page, '#basketLines')).includes('Thé vert'));
});

test(
    'search: six results for the owner, exact codes, and quantities within what is available',
    async () => {
      const products = Array.from({length: 8}, (_, i) => ({
                                                 sku: 'PAIN' + i,
                                                 name: 'Pain ' + i,
                                                 price: i === 7 ? 0 : 150,
                                                 qty: i === 6 ? 0 : 3,
                                               }));
      const {page} = await openTill(products);
      await page.fill('#lookup', 'pain');
      assert.equal(await page.locator('#lookupResults button').count(), 6);
      // The articles left out are counted, with the way to reach them.
      const more = page.locator('#lookupResults .more-results');
      assert.equal(
          await more.innerText(), 'et 2 autres articles : précisez la recherche ou scannez le code.');
      await page.fill('#lookup', 'pain 6');
      assert.equal(await more.count(), 0);
      const out = page.locator('#lookupResults button');
      assert.equal(await out.isDisabled(), true);
      assert.ok((await out.innerText()).includes('PAIN6 · 0 dispo.'));
      await page.fill('#lookup', 'pain 7');
      assert.ok((await out.innerText()).includes('Prix manquant'));
      assert.equal(await out.isDisabled(), true);
      await page.fill('#lookup', 'brioche');
      assert.equal(await text(page, '#lookupResults'), 'Aucun article trouvé.');

      // Enter wants a whole code, not a part of a name.
      await page.fill('#lookup', 'pai');
      await page.press('#lookup', 'Enter');
      await toastSays(page, 'Scannez un code exact ou touchez un résultat.');

      await page.fill('#lookup', 'pain1');
      await page.press('#lookup', 'Enter');
      const qty = page.locator('#basketLines .line-qty');
      const cases = [
        {name: 'above the stock', value: '4', expected: '1', refused: true},
        {name: 'zero', value: '0', expected: '1', refused: true},
        {name: 'a fraction', value: '1.5', expected: '1', refused: true},
        {name: 'all of it', value: '3', expected: '3', refused: false},
      ];
      for (const c of cases) {
        await page.evaluate(() => document.getElementById('toast').setAttribute('hidden', ''));
        await qty.fill(c.value);
        await qty.dispatchEvent('change');
        assert.equal(await qty.inputValue(), c.expected, c.name);
        assert.equal(
            await page.locator('#toast', {hasText: 'Vérifiez la quantité disponible.'}).isVisible(),
            c.refused, c.name);
      }
      // Nothing remains, so the product is no longer offered.
      await page.fill('#lookup', 'pain1');
      assert.equal(await out.isDisabled(), true);
    });

test('"Mettre en attente" says why it is greyed', async () => {
  const {page} = await openTill([{sku: 'THE', name: 'Thé vert', price: 1000, qty: 9}]);
  const customer = await page.evaluate(async () => {
    const answer = await call('addContact', {kind: 'Client', name: 'Fatou Diop', phone: '771112233'});
    update(answer);
    return String(answer.contacts.find((c) => c.name === 'Fatou Diop').id);
  });
  await pick(page, 'Thé vert');
  const cases = [
    {method: 'Espèces', customer: '', why: null},
    {method: 'Mobile Money', customer: '', why: null},
    {method: 'Mixte', customer: '',
     why: 'Mise en attente impossible en Mixte : un panier en attente se reprend en Espèces ou Mobile Money.'},
    {method: 'Crédit', customer,
     why: 'Mise en attente impossible en Crédit : un panier en attente se reprend en Espèces ou Mobile Money.'},
    {method: 'Espèces', customer,
     why: 'Mise en attente impossible avec un client : un panier en attente reste anonyme.'},
  ];
  for (const c of cases) {
    await page.selectOption('#payMethod', c.method);
    await page.selectOption('#customer', c.customer);
    const name = `${c.method}${c.customer ? ' with a customer' : ''}`;
    const why = page.locator('#parkWhy');
    assert.equal(await page.locator('#parkBtn').isDisabled(), c.why !== null, name);
    assert.equal(await why.isVisible(), c.why !== null, name);
    if (c.why) {
      assert.equal(await why.innerText(), c.why, name);
      assert.equal(await page.getAttribute('#parkBtn', 'aria-describedby'), 'parkWhy', name);
    }
  }
});
