// Redraws on a busy shop: long lists drawn as far as they are seen, repeated warnings grouped,
// and what the user is typing kept across state answers and the sync poll's reloads.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {localDay, registerShop, sellPagnesOnCredit, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness(
    (fresh) => ({browser, harness, context} = fresh), {viewport: {width: 1000, height: 700}});

const plain = (s) => String(s || '').replace(/[\u202f\u00a0\s]+/g, ' ').trim();

async function openShop() {
  const page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa Diop'});
  return page;
}

// One customer card with a credit ticket of 2 900 F, 500 F paid.
async function shopWithCredit(page) {
  await page.evaluate(
      () => call('addContact', {kind: 'Client', name: 'Moussa Sow', phone: '771112233'})
                .then(update));
  const customer = (await page.evaluate(() => call('state'))).contacts[0].id;
  await sellPagnesOnCredit(page, customer, localDay(0));
  return customer;
}

// The sources of a redraw: another op's answer, and the reload the sync poll makes.
const RELOADS = [
  {
    name: 'another op',
    run: (page) => page.evaluate(
        () => call('addContact', {kind: 'Fournisseur', name: 'Grossiste', phone: ''}).then(update)),
  },
  {
    // The change is made without drawing it; the poll's reload brings it.
    name: 'the sync poll',
    run: (page) => page.evaluate(
        () => call('addContact', {kind: 'Fournisseur', name: 'Transporteur', phone: ''})
                  .then(() => unified.refreshSyncBanner(true))),
  },
];

test(
    'a redraw keeps the typed amount and reason, the open card and form, and the focus',
    async () => {
      const page = await openShop();
      await page.click('#nav [data-tab="pos"]');
      const customer = await shopWithCredit(page);
      // The return form under the credit ticket, in the till's list of sales.
      const sale = page.locator('#salesList details.sale').first();
      await sale.locator('summary').first().click();
      await sale.locator('.return-box summary').click();
      await sale.locator('input[name="reason"]').fill('Taille');
      const card = page.locator(`#contactList details[data-contact="${customer}"]`);
      await card.locator('summary').click();
      const amount = card.locator('form.repay-form input[name="amount"]');
      await amount.fill('1234');
      await page.fill('#contactForm input[name="name"]', 'Nouvelle fiche');
      await amount.focus();
      for (const reload of RELOADS) {
        await reload.run(page);
        assert.equal(await amount.inputValue(), '1234', reload.name);
        assert.equal(await card.getAttribute('open'), '', reload.name);
        assert.equal(
            await page.evaluate(() => document.activeElement && document.activeElement.name),
            'amount', reload.name);
        assert.equal(await page.inputValue('#contactForm input[name="name"]'), 'Nouvelle fiche');
        assert.equal(
            await sale.locator('input[name="reason"]').inputValue(), 'Taille', reload.name);
        assert.equal(await sale.locator('.return-box').getAttribute('open'), '', reload.name);
      }
      // A keyboard user on a card's title stays there.
      await card.locator('summary').focus();
      await page.evaluate(
          () => call('addContact', {kind: 'Fournisseur', name: 'Livreur', phone: ''}).then(update));
      assert.equal(
          await page.evaluate(() => document.activeElement.closest('details').dataset.contact),
          String(customer));
      // The figures did follow: the new supplier cards are drawn.
      for (const name of ['Grossiste', 'Transporteur']) {
        assert.equal(await page.locator('#contactList details', {hasText: name}).count(), 1, name);
      }
    });

test('the cashier’s till-close form keeps its count across state answers', async () => {
  const page = await openShop();
  await page.click('#nav [data-tab="pos"]');
  await page.evaluate(() => {
    cashier = true;
    tills.sync({shift: 5});
  });
  await page.click('#tillToggle');
  await page.fill('#tillAmount', '25000');
  await page.fill('#tillNote', 'Billets comptés deux fois');
  await page.evaluate(() => tills.sync({shift: 5}));
  assert.equal(await page.locator('#tillForm').isVisible(), true);
  assert.equal(await page.inputValue('#tillAmount'), '25000');
  assert.equal(await page.inputValue('#tillNote'), 'Billets comptés deux fois');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tillNote');
  // Once the till is closed the form is the opening one again, empty.
  await page.evaluate(() => tills.sync({shift: null}));
  assert.equal(await page.inputValue('#tillAmount'), '');
  assert.equal(await page.textContent('#tillSubmit'), 'Ouvrir ma caisse');
});

// A credit book of a large shop, drawn from a state of the test's own.
function largeCreditState(state) {
  const contacts = [];
  for (let id = 1; id <= 300; id++) {
    const kind = id % 2 ? 'Client' : 'Fournisseur';
    contacts.push({id, kind, name: `Fiche ${String(id).padStart(3, '0')}`, phone: `77${id}`});
  }
  const purchases = [];
  const repayments = [];
  for (let id = 1; id <= 3000; id++) {
    const customer = 1 + 2 * (id % 150);
    purchases.push({
      id,
      ts: 1700000000 + id,
      customer,
      total: 5000,
      dueDate: '2030-01-01',
      debt: 4000,
      balance: 3000
    });
    if (id <= 2000)
      repayments.push({id, ticket: id, ts: 1700000100 + id, amount: 1000, author: 'Awa'});
  }
  const journal = [];
  for (let id = 1; id <= 2000; id++) {
    const supplier = 2 * (1 + (id % 150));
    journal.push({
      id,
      ts: 1700000000 + id,
      kind: 'Réception',
      name: 'Riz',
      delta: 2,
      cost: 500,
      doc: `BL-${id}`,
      reason: `Fiche ${String(supplier).padStart(3, '0')} · nº ${supplier}`,
    });
  }
  return Object.assign({}, state, {contacts, purchases, repayments, journal, refunds: []});
}

test(
    'the credit panel of a large shop draws the cards in view and more as the owner scrolls',
    async () => {
      const page = await openShop();
      await page.click('#nav [data-tab="pos"]');
      const state = largeCreditState(await page.evaluate(() => call('state')));
      await page.evaluate((s) => update(s), state);
      const counts = () =>
          page.evaluate(() => ({
                          cards: document.querySelectorAll('#contactList details').length,
                          forms: document.querySelectorAll('#contactList form').length,
                          elements: document.querySelectorAll('#contactList *').length,
                        }));
      const first = await counts();
      assert.ok(first.cards >= 10 && first.cards <= 60, `${first.cards} cards`);
      assert.ok(first.forms <= 600, `${first.forms} forms`);
      assert.ok(first.elements <= 4000, `${first.elements} elements`);
      assert.equal(
          plain(await page.textContent('#creditTotal')), 'Crédits à recouvrer · 9 000 000 F');

      // An answer that changes nothing the panel shows leaves its cards as they are.
      const kept = await page.evaluate((s) => {
        const card = document.querySelector('#contactList details');
        update(JSON.parse(JSON.stringify(s)));
        return document.querySelector('#contactList details') === card;
      }, state);
      assert.equal(kept, true);

      // Scrolling to the end of what is drawn draws the next cards.
      await page.locator('#contactList details').last().scrollIntoViewIfNeeded();
      await page.waitForFunction(
          (n) => document.querySelectorAll('#contactList details').length > n, first.cards);

      // A supplier card lists its own receptions, and the search finds cards not drawn yet.
      await page.fill('#contactSearch', 'fiche 300');
      const supplier = page.locator('#contactList details[data-contact="300"]');
      assert.equal(await page.locator('#contactList details').count(), 1);
      await supplier.locator('summary').click();
      assert.equal(await supplier.locator('.reception').count(), 13);
      assert.match(
          plain(await supplier.locator('.reception').first().textContent()),
          /^.+ · Riz × 2 · 1 000 F · BL-\d+$/);
      await page.fill('#contactSearch', 'fiche 299');
      const customer = page.locator('#contactList details[data-contact="299"]');
      await customer.locator('summary').click();
      assert.equal(await customer.locator('.purchase').count(), 20);
      assert.equal(await customer.locator('.repayment').count(), 13);
    });

// The real answer of the op, with many inventory corrections and unsold articles added.
async function crowdReports(page, ops) {
  const now = Math.floor(Date.now() / 1000) - 60;
  await page.route('**/__bridge', async (route) => {
    const body = route.request().postDataJSON();
    const op = body.command === 'stock_request' ? body.args.payload.op : '';
    if (!ops.includes(op)) return route.continue();
    const response = await route.fetch();
    const answer = await response.json();
    for (let i = 0; i < 500; i++) {
      answer.ok.events.push(
          {kind: 'inventory', ts: now - i, author: 'Awa Diop', name: `Article ${i}`, value: '-1'});
    }
    // A till opened at 03:00 today and still open.
    const early = new Date();
    early.setHours(3, 0, 0, 0);
    answer.ok.shifts.push(
        {id: 99, author: 'Binta (@caisse1)', opened: Math.floor(early.getTime() / 1000)});
    if (answer.ok.analysis) {
      answer.ok.analysis.slow = Array.from({length: 400}, (_, i) => `Invendu ${i}`);
    }
    return route.fulfill({response, json: answer});
  });
}

test('the till control groups 500 inventory corrections into one folded line', async () => {
  const page = await openShop();
  await crowdReports(page, ['report']);
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
  const card = page.locator('#tillControl');
  const group = card.locator('details', {hasText: '500 inventaires'});
  assert.equal(await group.count(), 1);
  assert.equal(await group.getAttribute('open'), null);
  await group.locator('summary').click();
  const lines = await group.locator('li').allTextContents();
  assert.ok(lines.length <= 21, `${lines.length} lines`);
  assert.match(plain(lines[0]), /^Inventaire · Article 0 · -1 · /);
  assert.match(plain(lines[lines.length - 1]), /^et \d+ autres$/);
  assert.ok((await card.locator('li').count()) <= 40);
});

test('the assistant groups what repeats and shows a screenful before the rest', async () => {
  const page = await openShop();
  await crowdReports(page, ['report', 'assistant']);
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
  await page.click('#quroOpen');
  await page.locator('#quroFeed .quro-a').first().waitFor();
  const asks = [
    {chip: 'Écarts', shows: /500 inventaires/, max: 40},
    {chip: 'À commander', shows: /Invendu 0, .* et \d+ autres/, max: 40},
  ];
  for (const [i, ask] of asks.entries()) {
    await page.click(`#quroChips button:text-is("${ask.chip}")`);
    const answer = page.locator('#quroFeed .quro-a').nth(i + 1);
    await answer.waitFor();
    const shown = plain(await answer.innerText());
    assert.match(shown, ask.shows, ask.chip);
    assert.ok(shown.length < 3000, `${ask.chip}: ${shown.length} characters`);
    assert.ok((await answer.locator('.quro-line').count()) <= ask.max, ask.chip);
  }
});

// What repaints the dashboard while the owner reads or types in it.
const BOARD_REPAINTS = [
  {
    name: 'the sync poll’s reload',
    run: (page) => page.evaluate(() => unified.refreshSyncBanner(true))
  },
  {
    name: 'a change of the monitored hours',
    prepare: (page) => page.focus('#tillStart'),
    run: (page) => page.evaluate(() => {
      const field = document.getElementById('tillStart');
      field.value = '07:30';
      field.dispatchEvent(new Event('change'));
    }),
    focus: 'tillStart',
    // Hours from 07:30 to midnight make the 03:00 opening one outside them.
    shows: 'Binta (@caisse1) · ouverture hors horaires',
  },
];

test('the dashboard keeps its scroll position and focus when it is repainted', async () => {
  const page = await openShop();
  await crowdReports(page, ['report']);
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
  for (const repaint of BOARD_REPAINTS) {
    if (repaint.prepare) await repaint.prepare(page);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const before = await page.evaluate(() => window.scrollY);
    assert.ok(before > 100, `scrolled to ${before}`);
    const reported = page.waitForResponse(
        (r) => r.url().endsWith('/__bridge') &&
            r.request().postDataJSON().args.payload.op === 'report');
    await repaint.run(page);
    await reported;
    await page.evaluate(
        () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(await page.evaluate(() => window.scrollY), before, repaint.name);
    if (repaint.focus) {
      assert.equal(
          await page.evaluate(() => document.activeElement.id), repaint.focus, repaint.name);
    }
    if (repaint.shows) {
      assert.ok((await page.textContent('#tillControl')).includes(repaint.shows), repaint.name);
    }
  }
});
