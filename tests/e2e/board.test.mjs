// The dashboard, the till control and the assistant, in Chromium against the real core.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {OWNER_PASSWORD, openRecordedPage, registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const openPage = () => openRecordedPage(context, harness);

// French grouping separates thousands with a narrow no-break space; compare with plain blanks.
const plain = (s) => (s || '').replace(/\s+/g, ' ').trim();
const text = async (page, selector) => plain(await page.locator(selector).textContent());
const stockOps = (sent, op) =>
    sent.filter((m) => m.command === 'stock_request' && m.args.payload.op === op);

// A shop with two articles, one cash sale of 3 Riz (cost 600, price 1 000) and the refund of one
// of them not put back in stock. Sucre sits below its alert threshold.
async function shopWithSaleAndRefund(page) {
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  const create = (sku, name, unit, cost, price, threshold, qty) => page.evaluate(
      (p) => call('Création', Object.assign({request: 'new-' + p.sku, category: '', codes: ''}, p)),
      {sku, name, unit, cost, price, threshold, qty});
  await create('RIZ', 'Riz', 'sac', 600, 1000, 2, 10);
  const state = await create('SUC', 'Sucre', 'kg', 500, 800, 2, 1);
  const riz = state.products.find((p) => p.sku === 'RIZ').id;
  const sale = await page.evaluate(
      (id) => call('checkout', {
        request: 'sale-1',
        lines: [{id, name: 'Riz', price: 1000, qty: 3}],
        discount: 0,
        customer: null,
        mobile: null,
        dueDate: null,
        shift: null,
        method: 'Espèces',
        reference: '',
        cash: 5000,
        approval: '',
      }),
      riz);
  await page.evaluate(
      (r) => call('refund', {
        request: 'refund-1',
        reason: 'Sac percé',
        ticket: r.ticket,
        product: r.riz,
        qty: 1,
        restock: false,
        amount: 1000,
        reduction: 0,
      }),
      {ticket: sale.number, riz});
  return {ticket: sale.number};
}

async function openBoard(page) {
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
}

test(
    'the dashboard shows the figures of a period with a sale, a refund and an expense',
    async () => {
      const {page} = await openPage();
      const {ticket} = await shopWithSaleAndRefund(page);
      await openBoard(page);

      await page.click('#expenseOpen');
      await page.selectOption('#expenseCategory', 'Loyer');
      await page.fill('#expenseNote', 'Loyer de décembre');
      await page.fill('#expenseAmount', '1500');
      await page.click('#expenseSave');
      await page.locator('#toast', {hasText: 'Dépense enregistrée.'}).waitFor();
      assert.equal(await page.locator('#expenseDialog').isVisible(), false);
      await page.locator('#figExpenses', {hasText: '1 500 FCFA'}).waitFor();

      // Sales 3 000 less the refund of 1 000; its cost leaves the cost of sales and, not restocked,
      // becomes a loss: net = (2 000 − 1 200) − 600 − 1 500.
      const figures = [
        ['#figCount', '1 ticket'],
        ['#figSales', '2 000 FCFA'],
        ['#figDiscount', '0 FCFA'],
        ['#figSoldCost', '1 200 FCFA'],
        ['#figGross', '800 FCFA'],
        ['#figExpenses', '1 500 FCFA'],
        ['#figLosses', '600 FCFA'],
        ['#figNet', '-1 300 FCFA'],
        ['#figStock', '4 700 FCFA'],
        ['#figPotential', '7 800 FCFA'],
        ['#figMargin', '3 100 FCFA'],
      ];
      for (const [selector, expected] of figures) {
        assert.equal(await text(page, selector), expected, selector);
      }
      const negative = (id) =>
          page.evaluate((i) => document.getElementById(i).classList.contains('neg'), id);
      assert.equal(await negative('figNet'), true);
      assert.equal(await negative('figGross'), false);
      assert.equal(await page.locator('#boardNotes').isHidden(), true);
      assert.equal(await page.locator('#boardMissing').isHidden(), true);
      const today = await page.evaluate(() => new Date().toLocaleDateString('fr-FR'));
      assert.equal(await text(page, '#boardRange'), today);
      assert.equal(
          await text(page, '#boardRecent li'), 'Loyer' + today + ' · Loyer de décembre1 500 FCFA');

      const card = plain(await page.locator('#tillControl').innerText());
      for (const line
               of ['Espèces sur ventes 3 000 F',
                   'Espèces totales reçues 3 000 F',
                   `V-${String(ticket).padStart(6, '0')} · Awa · `,
                   'Espèces remboursées hors caisse vendeur 1 000 F',
                   'Réduction de dettes 0 F',
                   'Awa · 1 vente 3 000 F',
                   'Espèces 3 000 F · Mobile Money 0 F',
                   'Aucune session sur cette période.',
      ]) {
        assert.ok(card.includes(line), `${line} in ${card}`);
      }
      assert.deepEqual(
          await page.evaluate(
              () => [...document.querySelectorAll('#boardSeller option')].map(
                  (o) => o.textContent)),
          ['Tous les vendeurs', 'Awa']);
    });

test(
    'the period choice: wrong custom dates send nothing, and only the latest answer shows',
    async () => {
      const {page, sent} = await openPage();
      await shopWithSaleAndRefund(page);
      await openBoard(page);

      const reports = stockOps(sent, 'report').length;
      await page.selectOption('#boardPeriod', 'custom');
      await page.locator('#boardCustom').waitFor({state: 'visible'});
      await page.fill('#boardFrom', '2026-03-10');
      await page.fill('#boardTo', '2026-03-09');
      await page.locator('#boardStatus', {hasText: 'Vérifiez les dates de début et de fin.'})
          .waitFor();
      assert.equal(await page.locator('#boardFigures').isHidden(), true);
      // Choosing "Personnalisée" and then "Du" each asked for a valid period; the wrong pair asked
      // for nothing.
      assert.equal(stockOps(sent, 'report').length, reports + 2);

      // The answer for "Hier" is held back until "Aujourd’hui" has been answered.
      await page.evaluate(() => {
        const realInvoke = invoke;
        window.invoke = (command, args) => {
          const answer = realInvoke(command, args);
          if (args.payload && args.payload.op === 'report' && !window.heldBack) {
            window.heldBack = true;
            return new Promise((resolve) => {
              window.release = () => answer.then(resolve);
            });
          }
          return answer;
        };
      });
      await page.selectOption('#boardPeriod', 'yesterday');
      await page.selectOption('#boardPeriod', 'today');
      await page.locator('#figSales', {hasText: '2 000 FCFA'}).waitFor();
      await page.evaluate(() => window.release());
      await page.evaluate(() => call('state'));
      assert.equal(await text(page, '#figSales'), '2 000 FCFA');
      assert.equal(
          await text(page, '#boardRange'),
          await page.evaluate(() => new Date().toLocaleDateString('fr-FR')));
    });

test('the evening button shows from 20:00 for today only', async () => {
  const {page} = await openPage();
  await shopWithSaleAndRefund(page);
  await openBoard(page);
  const cases = [
    {name: '19:59 today', time: [19, 59], period: 'today', shown: false},
    {name: '21:30 this week', time: [21, 30], period: 'week', shown: false},
    {name: '20:00 today', time: [20, 0], period: 'today', shown: true},
  ];
  for (const c of cases) {
    const at = await page.evaluate(([h, m]) => {
      const d = new Date();
      return new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m).getTime();
    }, c.time);
    await page.clock.setFixedTime(at);
    await page.selectOption('#boardPeriod', c.period);
    await page.evaluate(() => dashboard.refresh());
    const button = page.locator('#quroEvening');
    assert.equal(await button.isVisible(), c.shown, c.name);
    if (c.shown)
      assert.equal(plain(await button.textContent()), 'Résumé du soir · 2 000 FCFA de ventes ›');
  }
  // It opens the assistant on the summary, as the assistant button does.
  await page.click('#quroEvening');
  await page.locator('#quroFeed .quro-a').waitFor();
  assert.ok(plain(await page.locator('#quroFeed').innerText()).startsWith('Bilan'));
});

test('the assistant answers from the local analysis when no model is configured', async () => {
  const {page, sent} = await openPage();
  await shopWithSaleAndRefund(page);
  await openBoard(page);
  await page.click('#quroOpen');
  const today = await page.evaluate(() => new Date().toLocaleDateString('fr-FR'));

  // Opening asks the summary at once.
  const first = page.locator('#quroFeed .quro-a').nth(0);
  await first.waitFor();
  const summary = plain(await first.innerText());
  for (const line
           of ['Local · ' + today, 'Ventes · 1 ticket 2 000 FCFA', 'Bénéfice brut 800 FCFA',
               'Net estimé 200 FCFA', 'Awa 3 000 FCFA', 'Aucune clôture sur cette période.',
               '1 référence à réapprovisionner.']) {
    assert.ok(summary.includes(line), `${line} in ${summary}`);
  }

  const questions = [
    {
      name: 'products',
      ask: 'Quels articles rapportent le plus ?',
      lines: [
        'Meilleures ventes en quantité', 'Riz 3', 'Marges brutes cumulées après remises',
        'Riz 1 200 FCFA'
      ]
    },
    {
      name: 'restocking',
      ask: 'Que faut-il commander ?',
      lines: ['1 référence au seuil ou en dessous.', 'Sucre 1 kg · seuil 2']
    },
    {
      name: 'a change asked for',
      ask: 'Supprime la vente de Riz',
      lines: ['Je consulte les données sans les modifier.']
    },
  ];
  for (const [i, q] of questions.entries()) {
    await page.fill('#quroText', q.ask);
    await page.click('#quroSend');
    const answer = page.locator('#quroFeed .quro-a').nth(i + 1);
    await answer.waitFor();
    const shown = plain(await answer.innerText());
    assert.ok(shown.startsWith('Local · ' + today), q.name);
    for (const line of q.lines) assert.ok(shown.includes(line), `${q.name}: ${line} in ${shown}`);
    assert.equal(await page.locator('#quroText').inputValue(), '', q.name);
  }
  // A follow-up that only names a day keeps the topics of the question before it.
  await page.fill('#quroText', 'Combien chaque caissier a vendu ?');
  await page.click('#quroSend');
  await page.locator('#quroFeed .quro-a').nth(4).waitFor();
  await page.fill('#quroText', 'Et hier ?');
  await page.click('#quroSend');
  const followUp = page.locator('#quroFeed .quro-a').nth(5);
  await followUp.waitFor();
  const yesterday = await page.evaluate(() => {
    const d = new Date();
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).toLocaleDateString('fr-FR');
  });
  const shownFollowUp = plain(await followUp.innerText());
  assert.ok(
      shownFollowUp.startsWith('Local · ' + yesterday + ' Ventes par caissier'), shownFollowUp);
  assert.ok(shownFollowUp.includes('Aucun ticket sur cette période.'), shownFollowUp);
  assert.deepEqual(stockOps(sent, 'assistant').at(-1).args.payload.from, await page.evaluate(() => {
    const d = new Date();
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime() / 1000;
  }));

  assert.equal(sent.filter((m) => m.command === 'assistant_request').length, 0);
  assert.equal(await text(page, '#quroStatus'), 'Lecture seule · Chiffres calculés sur l’appareil');

  // An answer still on its way when the dialog closes is dropped.
  await page.evaluate(() => {
    const realInvoke = invoke;
    window.invoke = (command, args) => {
      const answer = realInvoke(command, args);
      if (args.payload && args.payload.op === 'assistant' && window.holdNext) {
        window.holdNext = false;
        return new Promise((resolve) => {
          window.release = () => answer.then(resolve);
        });
      }
      return answer;
    };
    window.holdNext = true;
  });
  await page.click('#quroChips button[data-topic="gaps"]');
  await page.locator('#quroStatus', {hasText: 'Analyse en cours…'}).waitFor();
  await page.click('#quroExit');
  await page.evaluate(() => window.release());
  await page.evaluate(() => call('state'));
  assert.equal(await page.locator('#quroFeed').innerHTML(), '');
  await page.click('#quroOpen');
  await page.locator('#quroFeed .quro-a').waitFor();
  assert.equal(await page.locator('#quroFeed .quro-a').count(), 1);
  assert.ok(plain(await page.locator('#quroFeed').innerText()).startsWith('Bilan'));
});

// Pushes and pulls until the device has nothing left to send.
async function syncAll(page) {
  for (let round = 0; round < 20; round++) {
    const status = await page.evaluate(() => invoke('unified_request', {
                                               key,
                                               payload: {op: 'syncNow'}
                                             }).catch((e) => ({error: String(e)})));
    if (!status.error && !status.pendingCount) return;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error('the device did not finish syncing');
}

async function switchAccount(page, {cashierLogin = '', password}) {
  await page.click('#lock');
  await page.locator('#switchAccountBtn').waitFor({state: 'visible'});
  await page.click('#switchAccountBtn');
  // The role buttons carry their choice in aria-pressed, which the gate reads when it submits.
  await page.evaluate((asCashier) => {
    document.getElementById('cashierRole').setAttribute('aria-pressed', String(asCashier));
    document.getElementById('ownerRole').setAttribute('aria-pressed', String(!asCashier));
    unified.applyAuthLayout();
  }, !!cashierLogin);
  await page.fill('#shopPhone', '770000001');
  if (cashierLogin) await page.fill('#loginId', cashierLogin);
  await page.fill('#pass', password);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});
}

test(
    'a cashier opens and closes a till; the owner sees the count against the expected cash',
    async () => {
      const {page} = await openPage();
      await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
      const state = await page.evaluate(() => call('Création', {
                                          request: 'new-riz',
                                          sku: 'RIZ',
                                          name: 'Riz',
                                          unit: 'sac',
                                          category: '',
                                          codes: '',
                                          cost: 600,
                                          price: 1000,
                                          threshold: 2,
                                          qty: 10,
                                        }));
      const riz = state.products.find((p) => p.sku === 'RIZ').id;
      await page.evaluate(
          () =>
              call('createCashier', {login: 'caisse1', name: 'Binta', password: 'caisse-pass-1'}));
      await syncAll(page);
      await switchAccount(page, {cashierLogin: 'caisse1', password: 'caisse-pass-1'});
      assert.equal(await text(page, '#tillPanelTitle'), 'Ouvrir ma caisse');
      assert.equal(await text(page, '#tillAmountLabel'), 'Fond de départ en espèces (FCFA)');
      assert.equal(await page.locator('#tillNoteRow').isHidden(), true);
      await page.fill('#tillAmount', '5000');
      await page.click('#tillSubmit');
      await page.locator('#toast', {hasText: 'Caisse ouverte.'}).waitFor();
      const shift = await page.evaluate(() => tills.current());
      assert.equal(await text(page, '#tillPanelTitle'), 'Caisse ouverte · nº ' + shift);
      assert.equal(await page.locator('#tillForm').isHidden(), true);

      // A cash sale of 3 000 on this till.
      await page.evaluate(
          (id) => call('checkout', {
                    request: 'sale-1',
                    lines: [{id, name: 'Riz', price: 1000, qty: 3}],
                    discount: 0,
                    customer: null,
                    mobile: null,
                    dueDate: null,
                    shift: tills.current(),
                    method: 'Espèces',
                    reference: '',
                    cash: 3000,
                    approval: '',
                  }).then(update),
          riz);

      await page.click('#tillToggle');
      assert.equal(await text(page, '#tillAmountLabel'), 'Espèces comptées, fond inclus (FCFA)');
      assert.equal(await page.getAttribute('#tillAmount', 'max'), '9000000000000');
      await page.fill('#tillAmount', '7500');
      await page.fill('#tillNote', 'Billet manquant');
      await page.click('#tillSubmit');
      await page.locator('#tillConfirm').waitFor({state: 'visible'});
      assert.equal(
          await text(page, '#tillConfirmText'),
          'Vous déclarez 7 500 F en espèces. Ce comptage sera définitif.');
      await page.click('#tillClose');
      await page.locator('#toast', {hasText: 'Clôture enregistrée.'}).waitFor();
      assert.equal(await page.locator('#tillConfirm').isVisible(), false);
      assert.equal(await text(page, '#tillPanelTitle'), 'Ouvrir ma caisse');
      assert.equal(await page.evaluate(() => tills.current()), null);
      await syncAll(page);

      // The owner's device receives the session with the sale and the count.
      await switchAccount(page, {password: OWNER_PASSWORD});
      await syncAll(page);
      await openBoard(page);
      // The unfolded session stays unfolded when the card is painted again.
      await page.click('#tillControl details.till-session summary');
      await page.evaluate(() => dashboard.refresh());
      assert.equal(
          await page.locator('#tillControl details.till-session').getAttribute('open'), '');
      const card = plain(await page.locator('#tillControl').innerText());
      for (const line
               of ['1 clôture avec écart à vérifier',
                   'Binta (@caisse1) · nº ',
                   ' · Manquant 500 F',
                   'Fond de départ 5 000 F',
                   'Espèces vendues 3 000 F',
                   '1 vente 3 000 F',
                   'Espèces attendues 8 000 F',
                   'Espèces comptées 7 500 F',
                   'Écart -500 F',
                   'Billet manquant',
                   'Binta (@caisse1) · 1 vente 3 000 F',
      ]) {
        assert.ok(card.includes(line), `${line} in ${card}`);
      }
    });

test('the till control warns of openings outside the hours and of repeated discards', async () => {
  const {page} = await openPage();
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  await openBoard(page);
  const cases = [
    {
      name: 'across midnight, opened at 23:00',
      hours: ['22:00', '06:00'],
      opened: [23, 0],
      discards: 0,
      warnings: []
    },
    {
      name: 'across midnight, opened at 12:00',
      hours: ['22:00', '06:00'],
      opened: [12, 0],
      discards: 0,
      warnings: ['Binta (@caisse1) · ouverture hors horaires · ']
    },
    {
      name: 'opened at the end hour',
      hours: ['08:00', '20:00'],
      opened: [20, 0],
      discards: 0,
      warnings: ['Binta (@caisse1) · ouverture hors horaires · ']
    },
    {
      name: 'opened at the start hour',
      hours: ['08:00', '20:00'],
      opened: [8, 0],
      discards: 0,
      warnings: []
    },
    {
      name: 'equal hours switch the check off',
      hours: ['09:00', '09:00'],
      opened: [3, 0],
      discards: 0,
      warnings: []
    },
    {name: 'two discards', hours: ['00:00', '00:00'], opened: [12, 0], discards: 2, warnings: []},
    {
      name: 'three discards',
      hours: ['00:00', '00:00'],
      opened: [12, 0],
      discards: 3,
      warnings: ['Binta (@caisse1) · 3 paniers en attente supprimés sur la période']
    },
  ];
  for (const c of cases) {
    await page.fill('#tillStart', c.hours[0]);
    await page.fill('#tillEnd', c.hours[1]);
    const warnings = await page.evaluate(({opened, discards}) => {
      const d = new Date();
      const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 1000;
      const at = new Date(d.getFullYear(), d.getMonth(), d.getDate(), opened[0], opened[1]);
      const author = 'Binta (@caisse1)';
      const report = {
        shifts: [{
          id: 4,
          author,
          opened: at.getTime() / 1000,
          float: 0,
          closed: null,
          counted: null,
          expected: null,
          note: null,
          count: 0,
          cash: '0',
          mobile: '0'
        }],
        events: Array.from(
            {length: discards},
            (_, i) =>
                ({kind: 'discard', ts: midnight + 60 * (i + 1), author, value: 500, name: ''})),
        sellers: [],
      };
      tills.paint('tillControl', report, {from: midnight, to: midnight + 86400}, '');
      return [...document.querySelectorAll('#tillControl .till-warnings li')].map(
          (li) => li.textContent.replace(/\d\d\/\d\d\/\d{4} \d\d:\d\d$/, ''));
    }, c);
    assert.deepEqual(warnings, c.warnings, c.name);
  }

  // A closing 500 short of the expected cash is one gap.
  const gaps = await page.evaluate(() => {
    const now = Math.floor(Date.now() / 1000);
    tills.paint(
        'tillControl', {
          shifts: [{
            id: 7,
            author: 'Binta (@caisse1)',
            opened: now - 60,
            float: 0,
            closed: now,
            counted: 9500,
            expected: 10000,
            note: '',
            count: 0,
            cash: '0',
            mobile: '0'
          }],
          events: [],
          sellers: []
        },
        {from: now - 3600, to: now + 3600}, '');
    return document.querySelector('#tillControl .till-alert').textContent;
  });
  assert.equal(
      plain(gaps), '1 clôture avec écart à vérifierBinta (@caisse1) · nº 7 · Manquant 500 F');
  assert.deepEqual(
      await page.evaluate(
          () => [localStorage.getItem('tillStart'), localStorage.getItem('tillEnd')]),
      ['00:00', '00:00']);
});
