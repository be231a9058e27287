// The stock and journal screens, the product sheet, the move form and the CSV export, in
// Chromium against the real core.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {recordCommands, registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh), {viewport: {width: 1280, height: 900}});

async function openShop() {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.goto(harness.url);
  await registerShop(page);
  return {page, sent};
}

const text = (page, selector) => page.locator(selector).textContent();

// Products and moves sent straight through the page's request helper, then drawn as the screen
// draws every answer.
async function seed(page, ops) {
  await page.evaluate(async (list) => {
    let answer = null;
    for (const [op, data] of list) {
      answer = await call(op, Object.assign({request: newRequest()}, data));
    }
    if (answer) update(answer);
    render(true);
  }, ops);
}

function product(sku, extra = {}) {
  return [
    'Création',
    Object.assign(
        {
          sku,
          name: 'Article ' + sku,
          unit: 'pièce',
          category: '',
          codes: '',
          cost: 100,
          price: 150,
          threshold: 2,
          qty: 0,
        },
        extra)
  ];
}

async function moveOf(page, sku, kind, data) {
  await page.evaluate(async ([s, k, d]) => {
    const p = items.find((x) => x.sku === s);
    update(await call(k, Object.assign({request: newRequest(), id: p.id, rev: p.rev}, d)));
    render();
  }, [sku, kind, data]);
}

function rowOf(page, sku) { return page.locator('#listBody tr', {hasText: sku}); }

async function toastText(page, prefix) {
  await page.locator('#toast', {hasText: prefix}).waitFor();
  return text(page, '#toast');
}

test('the product sheet creates and edits a product', async () => {
  const {page, sent} = await openShop();
  await page.click('#fabAdd');
  assert.equal(await text(page, '#formHead'), 'Les quantités sont saisies en unités entières.');
  assert.equal(await page.inputValue('#formBody [name="unit"]'), 'pièce');
  assert.equal(await page.inputValue('#formBody [name="threshold"]'), '2');
  assert.equal(await page.inputValue('#formBody [name="qty"]'), '0');
  await page.fill('#formBody [name="name"]', 'Savon <b>doux</b>');
  await page.fill('#formBody [name="sku"]', 'sav-1');
  await page.fill('#formBody [name="codes"]', '6111111111111');
  await page.fill('#formBody [name="category"]', 'Hygiène');
  await page.fill('#formBody [name="cost"]', '250');
  await page.fill('#formBody [name="price"]', '400');
  await page.fill('#formBody [name="qty"]', '12');
  await page.click('#formSave');
  assert.equal(await toastText(page, 'Création'), 'Création · Enregistrement effectué.');
  assert.equal(await page.locator('#formDlg').isVisible(), false);

  const creation =
      sent.find((m) => m.command === 'stock_request' && m.args.payload.op === 'Création');
  const payload = creation.args.payload;
  assert.match(payload.request, /^\d+-\d+-\d+-\d+$/);
  for (const name of ['qty', 'cost', 'price', 'threshold'])
    assert.equal(typeof payload[name], 'number', name);

  // The name is text, never markup; the sku is kept in capitals by the core.
  const row = rowOf(page, 'SAV-1');
  assert.equal(await row.locator('b').count(), 0);
  assert.match(await row.textContent(), /Savon <b>doux<\/b>SAV-1 · Hygiène/);
  assert.match(await row.textContent(), /Disponible/);
  assert.match(await row.textContent(), /6111111111111/);

  await row.locator('button', {hasText: 'Modifier'}).click();
  assert.equal(
      await text(page, '#formHead'), 'SAV-1 · 12 en stock · 0 réservé(s) · 12 disponible(s)');
  assert.equal(await page.locator('#formBody [name="qty"]').count(), 0);
  await page.fill('#formBody [name="price"]', '450');
  await page.click('#formSave');
  assert.equal(await toastText(page, 'Modification'), 'Modification · Enregistrement effectué.');
  assert.match(await rowOf(page, 'SAV-1').textContent(), /450/);

  // A sheet filled from a revision that changed meanwhile is refused, in the form.
  await rowOf(page, 'SAV-1').locator('button', {hasText: 'Modifier'}).click();
  await page.evaluate(() => {
    action.rev = 1;
  });
  await page.click('#formSave');
  await page.locator('#formErr', {hasText: 'Fiche modifiée ailleurs. Actualisez la page.'})
      .waitFor();
  assert.equal(await page.locator('#formDlg').isVisible(), true);
  assert.equal(await page.locator('#formSave').isEnabled(), true);
});

test('the product sheet says when a price of 0 or a cut name is about to be saved', async () => {
  const {page, sent} = await openShop();
  await page.click('#fabAdd');
  const priceNote = page.locator('#fPriceNote');
  const cutNote = page.locator('#fCutNote');
  assert.equal(await priceNote.isHidden(), true);
  assert.equal(await cutNote.isHidden(), true);

  const cases = [
    {price: '0', shown: true},
    {price: '00', shown: true},
    {price: '400', shown: false},
    {price: '', shown: false},
  ];
  for (const c of cases) {
    await page.fill('#formBody [name="price"]', c.price);
    assert.equal(await priceNote.isVisible(), c.shown, c.price);
  }
  await page.fill('#formBody [name="price"]', '0');
  assert.equal(
      await priceNote.textContent(),
      'Prix 0 : cet article ne pourra pas être vendu en caisse (« Prix manquant »).');

  // A pasted name longer than the sheet allows is cut, and the sheet says so; an accent counts as
  // one character.
  const long = 'é'.repeat(95) + 'abcdefghij';
  await page.fill('#formBody [name="name"]', long);
  assert.equal(await page.inputValue('#formBody [name="name"]'), long.slice(0, 100));
  assert.equal(
      await cutNote.textContent(), 'Nom du produit : 100 caractères au plus, la fin a été coupée.');
  await page.fill('#formBody [name="name"]', 'Savon');
  assert.equal(await cutNote.isHidden(), true);

  // Said, not refused: the sheet still saves a free article.
  await page.fill('#formBody [name="sku"]', 'GRATUIT');
  await page.fill('#formBody [name="cost"]', '0');
  await page.click('#formSave');
  await page.locator('#toast', {hasText: 'Création · Enregistrement effectué.'}).waitFor();
  const creation = sent.find((m) => m.command === 'stock_request' && m.args.payload.op === 'Création');
  assert.equal(creation.args.payload.price, 0);

  // Reopened, the sheet of a product without a price says it at once.
  await rowOf(page, 'GRATUIT').locator('button', {hasText: 'Modifier'}).click();
  assert.equal(await priceNote.isVisible(), true);
});

test('the move form: kinds, the counted stock line and the delivery note', async () => {
  const {page} = await openShop();
  await seed(page, [product('INV', {qty: 3, cost: 250, unit: 'kg'})]);
  await rowOf(page, 'INV').locator('button', {hasText: 'Mouvement'}).click();

  assert.equal(
      await page.locator('#formBody [data-move][aria-pressed="true"]').textContent(), 'Vente');
  assert.equal(await text(page, '#mQtyLabel'), 'Quantité en kg');
  assert.equal(await page.inputValue('#mQty'), '1');
  assert.match(await text(page, '#mHint'), /^Sortie de stock uniquement/);
  assert.equal(await page.locator('#mCostRow').isHidden(), true);

  await page.click('#formBody [data-move="Inventaire"]');
  const cases = [
    {name: 'more counted', typed: '7', line: 'Écart physique · +4 kg · 1 000 FCFA au coût actuel'},
    {name: 'fewer counted', typed: '1', line: 'Écart physique · -2 kg · -500 FCFA au coût actuel'},
    {name: 'empty', typed: '', line: 'Saisissez le stock compté.'},
    {name: 'not whole', typed: '2.5', line: 'Vérifiez la quantité comptée.'},
  ];
  for (const c of cases) {
    await page.fill('#mQty', c.typed);
    // fr-FR groups with a narrow no-break space and writes minus as U+2212 in some builds.
    const line =
        (await text(page, '#mCount')).replace(/[\u202f\u00a0]/g, ' ').replace(/\u2212/g, '-');
    assert.equal(line, c.line, c.name);
  }

  await page.click('#formBody [data-move="Réception"]');
  assert.equal(await text(page, '#mDocLabel'), 'Référence du bon obligatoire');
  assert.equal(await page.locator('#mCostRow').isVisible(), true);
  assert.equal(await page.inputValue('#mCost'), '250');
  await page.click('#formBody [data-move="Inventaire"]');
  assert.equal(await page.locator('#mCostRow').isHidden(), true);
  assert.equal(await text(page, '#mDocLabel'), 'Pièce / bon (facultatif)');

  await page.fill('#mQty', '7');
  await page.fill('#mReason', 'Comptage');
  await page.click('#formSave');
  assert.equal(await toastText(page, 'Inventaire'), 'Inventaire · Enregistrement effectué.');
  const after = await page.evaluate(() => [items[0].qty, logs[0].kind, logs[0].delta]);
  assert.deepEqual(after, [7, 'Inventaire', 4]);

  // Only a reception carries the purchase cost; a refusal of the core stays in the form.
  await rowOf(page, 'INV').locator('button', {hasText: 'Mouvement'}).click();
  await page.click('#formBody [data-move="Sortie"]');
  await page.fill('#mQty', '8');
  await page.fill('#mReason', 'Casse');
  await page.click('#formSave');
  await page
      .locator(
          '#formErr', {hasText: 'Quantité impossible. Vérifiez le disponible et les réservations.'})
      .waitFor();
  const sortie = await page.evaluate(() => values($('stockForm')));
  assert.equal('purchaseCost' in sortie, false);
  await page.click('#formBody [data-move="Réception"]');
  await page.fill('#mDoc', 'bl-9');
  await page.fill('#mCost', '300');
  await page.fill('#mQty', '2');
  await page.click('#formSave');
  await toastText(page, 'Réception');
  assert.deepEqual(
      await page.evaluate(() => [items[0].qty, items[0].cost, logs[0].doc]), [9, 300, 'BL-9']);
});

test('archive and reactivate a product', async () => {
  const {page} = await openShop();
  await seed(page, [product('ARC'), product('FULL', {qty: 4})]);
  assert.equal(await rowOf(page, 'FULL').locator('button', {hasText: 'Archiver'}).count(), 0);

  await rowOf(page, 'ARC').locator('button', {hasText: 'Archiver'}).click();
  assert.equal(await text(page, '#formTitle'), 'Archivage · Article ARC');
  assert.match(await text(page, '#formBody'), /La fiche et son historique seront conservés\./);
  await page.click('#formSave');
  await toastText(page, 'Archivage');
  assert.equal(await rowOf(page, 'ARC').count(), 0);

  await page.click('#filterChips [data-filter="4"]');
  const archived = rowOf(page, 'ARC');
  assert.match(await archived.textContent(), /Archivé/);
  assert.deepEqual(await archived.locator('button').allTextContents(), ['Réactiver']);
  await archived.locator('button', {hasText: 'Réactiver'}).click();
  await page.click('#formSave');
  await toastText(page, 'Réactivation');
  // Back on the first filter, where the product is active again.
  assert.equal(await page.locator('#filterChips [aria-pressed="true"]').textContent(), 'Actifs');
  assert.match(await rowOf(page, 'ARC').textContent(), /Rupture/);
});

test('stock filters, key figures, search and the pager', async () => {
  const {page} = await openShop();
  const ops = [];
  for (let i = 1; i <= 31; i += 1)
    ops.push(product(
        'P' + String(i).padStart(2, '0'), {qty: 10, cost: 3, category: i % 2 ? 'Impair' : 'Pair'}));
  ops.push(product('LOW', {qty: 2, cost: 1000000000 - 1, threshold: 2}));
  ops.push(product('HELD', {qty: 5, threshold: 1}));
  ops.push(product('NONE'));
  ops.push(product('BIG', {qty: 999999999, cost: 999999999}));
  await seed(page, ops);
  await moveOf(page, 'HELD', 'Réservation', {qty: 5, reason: 'Commande'});
  await page.evaluate(() => renderKpis());

  const cases = [
    {filter: 0, label: 'Actifs', pager: '1 – 30 sur 35'},
    {filter: 1, label: 'Stock bas', pager: '1 – 1 sur 1', only: ['LOW']},
    {filter: 2, label: 'Ruptures', pager: '1 – 2 sur 2', only: ['HELD', 'NONE']},
    {filter: 3, label: 'Réservations', pager: '1 – 1 sur 1', only: ['HELD']},
    {filter: 4, label: 'Archives', pager: '0 résultat', only: []},
  ];
  for (const c of cases) {
    await page.click(`#filterChips [data-filter="${c.filter}"]`);
    assert.equal(await text(page, '#filterChips [aria-pressed="true"]'), c.label, c.label);
    assert.equal(await text(page, '#pagerText'), c.pager, c.label);
    if (c.only) {
      const skus = await page.locator('#listBody tr td.article small').allTextContents();
      assert.deepEqual(skus.map((s) => s.split(' · ')[0]).sort(), c.only, c.label);
    }
  }
  // Reserved to the last unit: nothing available, so the product is empty.
  await page.click('#filterChips [data-filter="2"]');
  assert.match(await rowOf(page, 'HELD').textContent(), /Rupture/);

  // Stock value in exact integers, past what a double holds:
  // 31 × 10 × 3 + 2 × 999 999 999 + 5 × 100 + 999 999 999 × 999 999 999.
  const figures = await page.locator('#kpis .kpi strong').allTextContents();
  assert.deepEqual(
      figures.map((f) => f.replace(/[\u202f\u00a0]/g, ' ')),
      ['1 000 000 000 000 001 429 FCFA', '35', '1', '2']);
  await page.click('#kpis .kpi:nth-child(3)');
  assert.equal(await text(page, '#filterChips [aria-pressed="true"]'), 'Stock bas');

  // The 31st row of a filter goes to the second page.
  await page.click('#filterChips [data-filter="0"]');
  await page.fill('#search', 'article p');
  assert.equal(await text(page, '#pagerText'), '1 – 30 sur 31');
  assert.equal(await page.isDisabled('#prevPage'), true);
  await page.click('#nextPage');
  assert.equal(await text(page, '#pagerText'), '31 – 31 sur 31');
  assert.equal(await page.locator('#listBody tr').count(), 1);
  assert.equal(await page.isDisabled('#nextPage'), true);

  // A new search starts again on the first page; the category narrows it.
  await page.selectOption('#category', 'Pair');
  assert.equal(await text(page, '#pagerText'), '1 – 15 sur 15');

  // Enter looks up an exact code and opens its move form; anything else is a toast.
  await page.selectOption('#category', '');
  await page.fill('#search', '  p07 ');
  await page.press('#search', 'Enter');
  await page.locator('#formDlg').waitFor({state: 'visible'});
  assert.equal(await text(page, '#formTitle'), 'Mouvement · Article P07');
  await page.click('#formCancel');
  await page.fill('#search', 'p0');
  await page.press('#search', 'Enter');
  assert.equal(await toastText(page, 'Code'), 'Code exact introuvable. Vérifiez la référence.');
});

test('journal filters by kind and by author', async () => {
  const {page} = await openShop();
  await seed(page, [product('J1', {qty: 5}), product('J2')]);
  await moveOf(page, 'J1', 'Réservation', {qty: 2, reason: 'Client'});
  await moveOf(page, 'J1', 'Perte', {qty: 1, reason: 'Périmé'});
  await page.click('#nav [data-tab="history"]');
  assert.equal(await text(page, '#pageTitle'), 'Journal du stock');
  assert.equal(await page.locator('#kpis').isHidden(), true);
  assert.equal(await page.locator('#authorFilter').isVisible(), true);
  assert.equal(await text(page, '#pagerText'), '1 – 4 sur 4');
  assert.deepEqual(await page.locator('#listHead th').allTextContents(), [
    'Date locale', 'Référence', 'Article', 'Opération', 'Écart physique', 'Stock après',
    'Réservé après', 'Unité', 'Motif', 'Pièce', 'Auteur', 'Coût FCFA'
  ]);

  const cases = [
    {kind: 'Création', count: 2},
    {kind: 'Perte', count: 1},
    {kind: 'Retour client', count: 0},
    {kind: '', count: 4},
  ];
  for (const c of cases) {
    await page.click(`#filterChips [data-kind="${c.kind}"]`);
    assert.equal(await page.locator('#listBody tr').count(), c.count, c.kind || 'all');
  }
  await page.click('#filterChips [data-kind="Perte"]');
  assert.match(await text(page, '#listBody tr'), /Périmé/);

  const authors = await page.locator('#authorFilter option').allTextContents();
  assert.equal(authors[0], 'Tous les auteurs');
  await page.click('#filterChips [data-kind=""]');
  await page.selectOption('#authorFilter', authors[1]);
  assert.equal(await page.locator('#listBody tr').count(), 4);
  await page.evaluate(() => {
    $('authorFilter').appendChild(new Option('Personne', 'Personne'));
  });
  await page.selectOption('#authorFilter', 'Personne');
  assert.equal(await text(page, '#pagerText'), '0 résultat');

  // Cards of a narrow window: the sign follows the move.
  await page.selectOption('#authorFilter', '');
  await page.setViewportSize({width: 480, height: 900});
  const marks = await page.locator('#listCards .delta').allTextContents();
  assert.deepEqual(marks, ['-1', '⇄ Réserv.', 'Création', '+5']);
});

test('a journal longer than the text cache keeps every row’s searched text', async () => {
  const {page} = await openShop();
  await seed(page, ['A1', 'A2', 'A3', 'A4', 'A5', 'A6'].map((sku) => product(sku)));
  // A cache emptied whenever it is full would rebuild the text of every row at every key press.
  await page.evaluate(() => {
    JOURNAL_TEXTS_MAX = 4;
  });
  await page.click('#nav [data-tab="history"]');
  for (const typed of ['a', 'a5', 'a']) {
    await page.fill('#search', typed);
    const kept = await page.evaluate(() => logs.filter((row) => journalTexts.has(row.id)).length);
    assert.equal(kept, 6, typed);
  }
  assert.equal(await text(page, '#pagerText'), '1 – 6 sur 6');
  await page.fill('#search', 'a5');
  assert.equal(await text(page, '#pagerText'), '1 – 1 sur 1');

  // The rows an answer brings in front of the journal are searched with the others, each by its
  // own text.
  await page.fill('#search', '');
  await moveOf(page, 'A2', 'Entrée', {qty: 3, reason: 'Arrivage', doc: 'BL-9'});
  const found = [
    {typed: 'bl-9', rows: ['A2']},
    {typed: 'a5', rows: ['A5']},
    {typed: 'a2', rows: ['A2', 'A2']},
  ];
  for (const c of found) {
    await page.fill('#search', c.typed);
    const skus = await page.locator('#listBody tr td:nth-child(2)').allTextContents();
    assert.deepEqual(skus, c.rows, c.typed);
  }
});

test('CSV export writes the listed rows to a file', async () => {
  const {page, sent} = await openShop();
  await seed(page, [
    product('CSV1', {name: '=SOMME(A1)', qty: 3, category: 'Boissons'}),
    product('CSV2', {name: 'Jus "frais"', category: 'Boissons'}),
    product('CSV3', {name: 'Autre', category: 'Divers'}),
  ]);
  await page.selectOption('#category', 'Boissons');
  await page.click('#csvBtn');
  const shown = await toastText(page, 'Export enregistré · ');
  const path = shown.slice('Export enregistré · '.length);
  assert.match(path, /KUV-POS-Stock-\d+\.csv$/);
  const body = readFileSync(path, 'utf8');
  assert.equal(body[0], '\uFEFF');
  const lines = body.slice(1).split('\r\n');
  assert.equal(
      lines[0],
      '"Référence";"Article";"Catégorie";"Unité";"Physique";"Réservé";' +
          '"Disponible";"Seuil";"Coût FCFA";"Prix FCFA";"Codes-barres";"État"');
  // Only the listed rows, a formula defused, inner quotes doubled.
  assert.deepEqual(lines.slice(1), [
    `"CSV1";"'=SOMME(A1)";"Boissons";"pièce";"3";"0";"3";"2";"100";"150";"";"Disponible"`,
    `"CSV2";"Jus ""frais""";"Boissons";"pièce";"0";"0";"0";"2";"100";"150";"";"Rupture"`,
  ]);

  // The vault's journal row exports every journal row, whatever the stock list shows.
  await page.click('#nav [data-tab="vault"]');
  await page.click('#exportJournalBtn');
  const journalPath =
      (await toastText(page, 'KUV-POS-Journal-')).slice('Export enregistré · '.length);
  const journal = readFileSync(journalPath, 'utf8').slice(1).split('\r\n');
  assert.equal(journal.length, 4);
  assert.match(journal[0], /^"Date locale";"Référence"/);
  assert.match(
      journal[3],
      /^"[^"]+";"CSV1";"'=SOMME\(A1\)";"Création";"3";"3";"0";"pièce";"Stock initial";"";/);
  const exports = sent.filter((m) => m.command === 'export_csv').map((m) => m.args.history);
  assert.deepEqual(exports, [false, true]);

  await page.click('#refreshBtn');
  assert.equal(await toastText(page, 'Stock actualisé'), 'Stock actualisé et vérifié.');
});
