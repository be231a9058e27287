// The owner's credit panel and the return form of a ticket, in Chromium against the real core.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {localDay, recordCommands, registerShop, sellPagnesOnCredit, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

// fr-FR groups thousands with a narrow no-break space; the assertions are written with blanks.
const plain = (text) => String(text).replace(/[\u202f\u00a0]/g, ' ');
const text = async (locator) => plain(await locator.textContent());

const DATE = '\\d{2}/\\d{2}/\\d{4}';
// A due date as every date of the page reads: dd/mm/yyyy.
const shownDay = (offsetDays) => localDay(offsetDays).split('-').reverse().join('/');
const ticketLabel = (number) => 'V-' + String(number).padStart(6, '0');

function stockOps(sent, op) {
  return sent.filter((m) => m.command === 'stock_request' && m.args.payload.op === op);
}

async function openShop() {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa Diop'});
  await page.click('#nav [data-tab="pos"]');
  return {page, sent};
}

async function addCard(page, {kind, name, phone}) {
  await page.selectOption('#contactForm select[name="kind"]', kind);
  await page.fill('#contactForm input[name="name"]', name);
  await page.fill('#contactForm input[name="phone"]', phone);
  await page.click('#contactForm button[type="submit"]');
  await page.locator('#toast', {hasText: 'Fiche enregistrée.'}).waitFor();
}

// The till screen places the return block under each ticket it lists; here the test does.
async function showReturns(page, number) {
  await page.evaluate(
      (n) => call('state').then((state) => {
        update(state);
        let box = document.getElementById('testReturns');
        if (!box) {
          box = document.createElement('div');
          box.id = 'testReturns';
          document.getElementById('pos').appendChild(box);
        }
        box.innerHTML = commerce.returns(state.tickets.find((t) => t.number === n));
      }),
      number);
  return page.locator('#testReturns');
}

test('a credit sale, a repayment whose answer was lost, and a return of a discounted line', async () => {
  const {page, sent} = await openShop();

  await addCard(page, {kind: 'Client', name: 'Moussa Sow', phone: '771112233'});
  assert.equal(await page.inputValue('#contactForm input[name="name"]'), '');
  const state0 = await page.evaluate(() => call('state'));
  const customer = state0.contacts[0].id;
  const card = page.locator(`#contactList details[data-contact="${customer}"]`);
  assert.equal(
      await text(card.locator('summary')), `Client · Moussa Sow · nº ${customer} · 771112233`);
  assert.equal(await text(card.locator('.empty')), 'Aucune opération associée.');
  assert.equal(await text(page.locator('#creditTotal')), 'Crédits à recouvrer · 0 F');

  // Three units at 1 000 F with 100 F off, 500 F paid now: a debt of 2 400 F due today.
  const {number} = await sellPagnesOnCredit(page, customer, localDay(0));

  assert.equal(await text(page.locator('#creditTotal')), 'Crédits à recouvrer · 2 400 F');
  await card.locator('summary').click();
  assert.equal(
      await text(card.locator('summary')),
      `Client · Moussa Sow · nº ${customer} · 771112233 · Dû 2 400 F`);
  assert.match(
      await text(card.locator('.purchase-line')),
      new RegExp(
          `^${ticketLabel(number)} · ${DATE} · 2 900 F · Reste 2 400 F · Échéance ${shownDay(0)}$`));

  // The answer of the first repayment is lost after the core recorded it; the retry from the
  // same form must be the same request, so the debt falls by 2 000 F once.
  await page.evaluate(() => {
    const realInvoke = invoke;
    let lose = true;
    window.invoke = (command, args) => {
      const answer = realInvoke(command, args);
      if (!lose || command !== 'stock_request' || args.payload.op !== 'repay') return answer;
      lose = false;
      return answer.then(() => Promise.reject('Connexion interrompue.'));
    };
  });
  const repay = card.locator('form.repay-form');
  assert.equal(await repay.locator('input[name="amount"]').getAttribute('max'), '2400');
  await repay.locator('input[name="amount"]').fill('2000');
  await repay.locator('button[type="submit"]').click();
  await page.locator('#toast.err', {hasText: 'Connexion interrompue.'}).waitFor();
  await repay.locator('button[type="submit"]').click();
  await page.locator('#toast', {hasText: 'Règlement enregistré.'}).waitFor();

  const repays = stockOps(sent, 'repay');
  assert.equal(repays.length, 2);
  assert.match(repays[0].args.payload.request, /^\d+-\d+-\d+-\d+$/);
  assert.equal(repays[1].args.payload.request, repays[0].args.payload.request);
  const afterRepay = await page.evaluate(() => call('state'));
  assert.equal(afterRepay.repayments.length, 1);
  assert.equal(afterRepay.purchases[0].balance, 400);
  assert.equal(await text(page.locator('#creditTotal')), 'Crédits à recouvrer · 400 F');
  assert.match(
      await text(card.locator('.repayment')), new RegExp(`^Reçu le ${DATE} · 2 000 F · Awa Diop$`));

  // One unit of the discounted line: 1 000 F less its part of the 100 F, 400 F off the debt.
  let returns = await showReturns(page, number);
  await returns.locator('summary', {hasText: 'Retour sur ce ticket'}).click();
  const form = returns.locator('form.return-form');
  assert.equal(
      await text(form.locator('select[name="product"] option')), 'Pagne · 3 disponible(s)');
  await form.locator('input[name="reason"]').fill('Taille');
  await form.locator('select[name="restock"]').selectOption('1');
  await form.locator('input[name="qty"]').fill('1');
  assert.equal(
      await text(form.locator('.return-preview')),
      'Dette réduite de 400 F · Espèces à rendre par la propriétaire hors caisse vendeur · 567 F');
  // Nothing is paid out before the owner has seen the amount and said yes; "Retour" sends nothing.
  await form.locator('button[type="submit"]').click();
  const confirm = page.locator('#refundConfirm');
  await confirm.waitFor({state: 'visible'});
  assert.equal(
      await text(confirm.locator('#refundConfirmText')),
      '1 × Pagne · Retour de 967 F · Dette réduite de 400 F · À rendre 567 F');
  await page.click('#refundBack');
  await confirm.waitFor({state: 'hidden'});
  assert.equal(stockOps(sent, 'refund').length, 0);
  await form.locator('button[type="submit"]').click();
  await page.click('#refundOk');
  await page.locator('#toast', {hasText: 'Retour enregistré · À rendre 567 F'}).waitFor();
  assert.equal(await confirm.isHidden(), true);

  const [refund] = stockOps(sent, 'refund');
  assert.equal(refund.args.payload.amount, 967);
  assert.equal(refund.args.payload.reduction, 400);
  assert.equal(refund.args.payload.restock, true);
  const afterRefund = await page.evaluate(() => call('state'));
  assert.equal(afterRefund.refunds.length, 1);
  assert.equal(afterRefund.refunds[0].amount, 967);
  assert.equal(afterRefund.products.find((p) => p.sku === 'PAGNE').qty, 8);

  // The debt is settled: the ticket reads "Soldé", has no form, and the title no "Dû".
  assert.equal(await text(page.locator('#creditTotal')), 'Crédits à recouvrer · 0 F');
  assert.equal(
      await text(card.locator('summary')), `Client · Moussa Sow · nº ${customer} · 771112233`);
  assert.match(await text(card.locator('.purchase-line')), / · 2 900 F · Soldé$/);
  assert.equal(await card.locator('form.repay-form').count(), 0);

  // Two units are left; three is refused before the core is asked, two is the rest of the line.
  returns = await showReturns(page, number);
  assert.match(
      await text(returns.locator('.refund')),
      new RegExp(`^Retour · ${DATE} · 1 × Pagne · 967 F · Taille$`));
  assert.equal(
      await text(form.locator('select[name="product"] option')), 'Pagne · 2 disponible(s)');
  await returns.locator('summary', {hasText: 'Retour sur ce ticket'}).click();
  const cases = [
    {qty: '3', preview: 'Vérifiez la quantité.', enabled: false},
    {qty: '0', preview: 'Vérifiez la quantité.', enabled: false},
    {qty: '1.5', preview: 'Vérifiez la quantité.', enabled: false},
    {
      qty: '2',
      enabled: true,
      preview:
          'Dette réduite de 0 F · Espèces à rendre par la propriétaire hors caisse vendeur · 1 933 F'
    },
  ];
  for (const c of cases) {
    await form.locator('input[name="qty"]').fill(c.qty);
    assert.equal(await text(form.locator('.return-preview')), c.preview, c.qty);
    assert.equal(await form.locator('button[type="submit"]').isEnabled(), c.enabled, c.qty);
  }
  await form.locator('input[name="reason"]').fill('Défaut');
  await form.locator('select[name="restock"]').selectOption('0');
  await form.locator('button[type="submit"]').click();
  assert.equal(
      await text(page.locator('#refundConfirmText')),
      '2 × Pagne · Retour de 1 933 F · Dette réduite de 0 F · À rendre 1 933 F');
  await page.click('#refundOk');
  await page.locator('#toast', {hasText: 'Retour enregistré · À rendre 1 933 F'}).waitFor();
  assert.equal(
      await text((await showReturns(page, number)).locator('.returned')),
      'Ticket intégralement retourné.');
});

test('cards, search, due dates and the customer choice follow the state', async () => {
  const {page} = await openShop();
  await addCard(page, {kind: 'Client', name: 'Moussa Sow', phone: '771112233'});
  await addCard(page, {kind: 'Fournisseur', name: 'Grossiste Dakar', phone: '338000000'});
  const state = await page.evaluate(() => call('state'));
  const client = state.contacts.find((c) => c.kind === 'Client');
  const supplier = state.contacts.find((c) => c.kind === 'Fournisseur');

  // A supplier's phone is not part of its label but does end its title.
  assert.equal(
      await text(page.locator(`details[data-contact="${supplier.id}"] summary`)),
      `Fournisseur · Grossiste Dakar · nº ${supplier.id} · 338000000`);
  assert.equal(
      await page.evaluate(() => commerce.suppliers()),
      `<option value="Grossiste Dakar · nº ${supplier.id}"></option>`);

  const searches = [
    {query: '  MOUSSA ', shown: [client.id]},
    {query: '338000', shown: [supplier.id]},
    {query: 'nº', shown: [supplier.id, client.id]},
    {query: 'personne', shown: []},
  ];
  for (const c of searches) {
    await page.fill('#contactSearch', c.query);
    const ids = await page.$$eval(
        '#contactList details', (cards) => cards.map((d) => Number(d.dataset.contact)));
    assert.deepEqual(ids.sort(), c.shown.sort(), c.query);
    if (!c.shown.length)
      assert.equal(await text(page.locator('#contactList .empty')), 'Aucune fiche.');
  }
  await page.fill('#contactSearch', '');

  // A sale or a stock move leaves the cards as they were drawn; a reception redraws them, since
  // the supplier's card lists it.
  const journalGrows = [
    {name: 'a sale', row: {id: 900001, kind: 'Vente'}, redrawn: false},
    {name: 'a reception', row: {id: 900002, kind: 'Réception', reason: 'Grossiste Dakar'},
     redrawn: true},
  ];
  for (const c of journalGrows) {
    const redrawn = await page.evaluate(({state, row}) => {
      const drawn = document.querySelector('#contactList details');
      logs = [row].concat(logs);
      commerce.sync(state);
      return document.querySelector('#contactList details') !== drawn;
    }, {state, row: c.row});
    assert.equal(redrawn, c.redrawn, c.name);
  }

  // Due dates the core no longer accepts, drawn from a state of the test's own.
  const dues = [
    {name: 'due today', due: localDay(0), reads: `Échéance ${shownDay(0)}`},
    {name: 'due yesterday', due: localDay(-1), reads: `En retard depuis le ${shownDay(-1)}`},
  ];
  for (const c of dues) {
    await page.evaluate(
        ({state, client, due}) => commerce.sync(Object.assign({}, state, {
          purchases: [{
            id: 7,
            ts: 1700000000,
            customer: client,
            total: 5000,
            dueDate: due,
            debt: 5000,
            balance: 5000
          }],
        })),
        {state, client: client.id, due: c.due});
    assert.match(
        await text(page.locator('.purchase-line')), new RegExp(` · Reste 5 000 F · ${c.reads}$`),
        c.name);
  }

  // The till's customer choice keeps its selection while the card exists.
  await page.evaluate(() => {
    const select = document.createElement('select');
    select.id = 'customer';
    document.getElementById('pos').appendChild(select);
  });
  await page.evaluate((state) => commerce.sync(state), state);
  const options =
      await page.$$eval('#customer option', (list) => list.map((o) => [o.value, o.textContent]));
  assert.deepEqual(
      options,
      [['', 'Vente anonyme'], [String(client.id), `Moussa Sow · nº ${client.id} · 771112233`]]);
  await page.selectOption('#customer', String(client.id));
  await page.evaluate(() => {
    window.drawnOption = document.querySelector('#customer option:last-child');
  });
  await page.evaluate(() => call('state').then(update));
  assert.equal(await page.inputValue('#customer'), String(client.id));
  // An answer whose customers are those listed leaves the choice as it was drawn: rebuilt on
  // every answer, a list of thousands of customers slows every op of the till.
  assert.equal(
      await page.evaluate(
          () => document.querySelector('#customer option:last-child') === window.drawnOption),
      true);
  await page.evaluate((state) => commerce.sync(Object.assign({}, state, {contacts: []})), state);
  assert.equal(await page.inputValue('#customer'), '');
});

test('a refused card shows the core’s sentence and keeps what was typed', async () => {
  const {page} = await openShop();
  await page.selectOption('#contactForm select[name="kind"]', 'Client');
  await page.fill('#contactForm input[name="name"]', 'Awa');
  // The phone field's own limit is 30 characters, so the refusal is the core's.
  await page.evaluate(() => {
    document.querySelector('#contactForm input[name="phone"]').removeAttribute('maxlength');
  });
  await page.fill('#contactForm input[name="phone"]', '7'.repeat(31));
  await page.click('#contactForm button[type="submit"]');
  await page.locator('#toast.err', {hasText: 'Nom ou téléphone trop long.'}).waitFor();
  assert.equal(await page.inputValue('#contactForm input[name="name"]'), 'Awa');
  assert.equal(await page.locator('#contactForm button[type="submit"]').isEnabled(), true);
  assert.equal((await page.evaluate(() => call('state'))).contacts.length, 0);
});

// A credit sale of one Pagne to a new customer, on a browser that formats dates the American way:
// the due date must not follow it.
async function creditForm() {
  const american = await browser.newContext({locale: 'en-US', timezoneId: 'Africa/Dakar'});
  const page = await american.newPage();
  const sent = recordCommands(page);
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa Diop'});
  await page.evaluate(async () => {
    update(await call('Création', {
      request: 'c-pagne', sku: 'PAGNE', name: 'Pagne', unit: 'pièce', category: '', cost: 600,
      price: 1000, threshold: 1, qty: 10, codes: '',
    }));
    update(await call('addContact', {kind: 'Client', name: 'Moussa Sow', phone: ''}));
  });
  await page.click('#nav [data-tab="pos"]');
  await page.fill('#lookup', 'Pagne');
  await page.locator('#lookupResults button', {hasText: 'Pagne'}).click();
  await page.selectOption('#payMethod', 'Crédit');
  await page.selectOption('#customer', {index: 1});
  await page.fill('#cash', '0');
  return {page, sent, american};
}

const FRENCH_MONTHS = ['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août',
  'septembre', 'octobre', 'novembre', 'décembre'];

test('the due date is typed and read as dd/mm/yyyy whatever the locale, with a French calendar',
     async () => {
       const {page, sent, american} = await creditForm();
       const field = page.locator('#dueDate');
       const pay = page.locator('#payBtn');
       // Empty looks empty: no date stands in the field, only what to type.
       assert.equal(await field.inputValue(), '');
       assert.equal(await field.getAttribute('placeholder'), 'jj/mm/aaaa');
       assert.equal(await pay.isDisabled(), true);

       const yesterday = shownDay(-1).replace(/\//g, '');
       const cases = [
         {typed: '15022031', shown: '15/02/2031', payable: true},
         {typed: '31022031', shown: '31/02/2031', payable: false},
         {typed: '1502203', shown: '15/02/203', payable: false},
         {typed: '15/02/2031', shown: '15/02/2031', payable: true},
         {typed: '150220319', shown: '15/02/2031', payable: true},
         {typed: yesterday, shown: shownDay(-1), payable: false},
         {typed: shownDay(0).replace(/\//g, ''), shown: shownDay(0), payable: true},
       ];
       for (const c of cases) {
         await field.fill('');
         await field.pressSequentially(c.typed);
         assert.equal(await field.inputValue(), c.shown, c.typed);
         assert.equal(await pay.isEnabled(), c.payable, c.typed);
       }

       // The calendar: French months and weekdays from Monday, no day before today, and a day
       // chosen there is written as typed ones are.
       await field.fill('');
       await page.click('#dueCalendarBtn');
       const calendar = page.locator('#dueCalendar');
       await calendar.waitFor({state: 'visible'});
       const now = new Date();
       assert.equal(
           await calendar.locator('.calendar-title').textContent(),
           `${FRENCH_MONTHS[now.getMonth()]} ${now.getFullYear()}`);
       assert.deepEqual(
           await calendar.locator('thead th').allTextContents(),
           ['lu', 'ma', 'me', 'je', 've', 'sa', 'di']);
       assert.equal(await calendar.locator('[data-step="-1"]').isDisabled(), true);
       if (now.getDate() > 1)
         assert.equal(await calendar.locator('[data-day] >> text="1"').first().isDisabled(), true);
       await calendar.locator('[data-step="1"]').click();
       const next = new Date(now.getFullYear(), now.getMonth() + 1, 1);
       assert.equal(
           await calendar.locator('.calendar-title').textContent(),
           `${FRENCH_MONTHS[next.getMonth()]} ${next.getFullYear()}`);
       await calendar.locator('[data-day]', {hasText: /^15$/}).click();
       await calendar.waitFor({state: 'hidden'});
       const chosen = `15/${String(next.getMonth() + 1).padStart(2, '0')}/${next.getFullYear()}`;
       assert.equal(await field.inputValue(), chosen);

       // The sale sends the day as the core keeps it, and its review reads it as typed.
       await pay.click();
       await page.locator('#reviewDialog[open]').waitFor();
       assert.ok((await page.locator('#reviewBody').textContent()).includes(chosen));
       await page.click('#reviewOk');
       await page.locator('#toast', {hasText: 'enregistrée'}).waitFor();
       const [checkout] = stockOps(sent, 'checkout');
       assert.equal(checkout.args.payload.dueDate, chosen.split('/').reverse().join('-'));
       await american.close();
     });
