// Internal label codes, the label sheets and the scanner's reading of codes, in Chromium against
// the real core. The browser has no camera: codes are typed into the scanner's field, which takes
// the same road as a decoded frame.

import assert from 'node:assert/strict';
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
  // Printing is the web view's; here it only records what the paper held when it was asked.
  await page.evaluate(() => {
    window.printed = [];
    window.print = () => {
      window.printed.push({
        sheets:
            Array.from(document.querySelectorAll('#paper .sheet'))
                .map(
                    (sheet) => Array.from(sheet.children)
                                   .map((c) => c.classList.contains('empty') ? '' : c.textContent)),
        printing: document.body.classList.contains('printing-labels'),
        a4: !$('a4Sheet').disabled,
      });
      window.dispatchEvent(new Event('afterprint'));
    };
  });
  return {page, sent};
}

const text = (page, selector) => page.locator(selector).textContent();

async function seed(page, products) {
  await page.evaluate(async (list) => {
    let answer = null;
    for (const p of list) {
      answer = await call(
          'Création',
          Object.assign(
              {
                request: newRequest(),
                unit: 'pièce',
                category: '',
                codes: '',
                cost: 100,
                price: 1500,
                threshold: 2,
                qty: 5,
              },
              p));
    }
    update(answer);
    render(true);
  }, products);
}

async function generate(page, skus) {
  await page.evaluate(async (list) => {
    const ids = items.filter((p) => list.includes(p.sku)).map((p) => p.id);
    update(await call('generateLabels', {ids}));
    render();
  }, skus);
}

test('a product created without a code gets its label code and prints on a sheet', async () => {
  const {page, sent} = await openShop();
  await seed(page, [{sku: 'AUTRE', name: 'Autre article', codes: '3017620422003'}]);
  await page.click('#fabAdd');
  await page.fill('#formBody [name="name"]', 'Beignets maison');
  await page.fill('#formBody [name="sku"]', 'BEI');
  await page.fill('#formBody [name="cost"]', '50');
  await page.fill('#formBody [name="price"]', '1500');
  await page.click('#formSave');
  await page.locator('#toast', {hasText: 'Création'}).waitFor();

  // Two products listed: the one just made without codes is offered first.
  await page.click('#labelsOpen');
  const chosen = await page.$eval('#labelProduct', (s) => s.selectedOptions[0].textContent);
  assert.equal(chosen, 'Beignets maison · BEI');
  assert.equal(
      await text(page, '#labelSummary'),
      '1 code interne à créer. Les codes fabricant seront conservés.');
  assert.equal(await page.locator('#labelPrint').isHidden(), true);
  await page.click('#labelGenerate');
  await page.locator('#labelPrint').waitFor({state: 'visible'});
  const generated = sent.filter((m) => m.args.payload && m.args.payload.op === 'generateLabels');
  assert.equal(generated.length, 1);
  assert.equal(generated[0].args.payload.ids.length, 1);

  const code = await page.evaluate(() => items.find((p) => p.sku === 'BEI').labelCode);
  assert.match(code, /^KUV\d{6}$/);
  assert.equal(await text(page, '#labelSummary'), '24 étiquettes · 1 page A4');
  assert.equal(
      await text(page, '#labelNote'),
      '24 cases de 63,5 × 33,9 mm. Numérotation de gauche à droite. ' +
          'A4 portrait · taille réelle 100 % · sans marges ni en-têtes. Faites un essai sur papier ordinaire.');

  await page.click('#labelPrint');
  const [job] = await page.evaluate(() => window.printed);
  assert.equal(job.printing, true);
  assert.equal(job.a4, true);
  assert.equal(job.sheets.length, 1);
  assert.equal(job.sheets[0].length, 24);
  const shop = await page.evaluate(() => $('topBrandName').textContent.trim());
  assert.equal(
      job.sheets[0][0].replace(/[\u202f\u00a0]/g, ' '),
      shop.toUpperCase() + 'Beignets maison' + code + '1 500 FCFA');
  // Everything is put back once the web view has printed.
  assert.equal(
      await page.evaluate(() => document.body.classList.contains('printing-labels')), false);
  assert.equal(await page.evaluate(() => $('a4Sheet').disabled), true);
});

test('label pages, the first cell and the catalogue', async () => {
  const {page} = await openShop();
  const products = [];
  for (let i = 1; i <= 13; i += 1)
    products.push({sku: 'C' + String(i).padStart(2, '0'), name: 'Produit ' + i});
  await seed(page, products);
  await page.fill('#search', 'C05');
  await page.click('#labelsOpen');
  // The single row of the list is offered; it has no code yet.
  assert.equal(
      await page.$eval('#labelProduct', (s) => s.selectedOptions[0].textContent),
      'Produit 5 · C05');
  await page.click('#labelsClose');
  await generate(page, products.map((p) => p.sku));
  await page.click('#labelsOpen');

  const cases = [
    {name: 'one sheet', copies: '24', first: '1', summary: '24 étiquettes · 1 page A4'},
    {name: 'one copy', copies: '1', first: '1', summary: '1 étiquette · 1 page A4'},
    {name: 'a 25th cell', copies: '2', first: '24', summary: '2 étiquettes · 2 pages A4'},
    {name: 'most copies', copies: '480', first: '24', summary: '480 étiquettes · 21 pages A4'},
    {
      name: 'no copy',
      copies: '0',
      first: '1',
      summary: 'Choisissez de 1 à 480 copies et une case de 1 à 24.'
    },
    {
      name: 'too many',
      copies: '481',
      first: '1',
      summary: 'Choisissez de 1 à 480 copies et une case de 1 à 24.'
    },
    {
      name: 'cell 25',
      copies: '1',
      first: '25',
      summary: 'Choisissez de 1 à 480 copies et une case de 1 à 24.'
    },
    {
      name: 'half copy',
      copies: '1.5',
      first: '1',
      summary: 'Choisissez de 1 à 480 copies et une case de 1 à 24.'
    },
  ];
  for (const c of cases) {
    await page.fill('#labelCopies', c.copies);
    await page.fill('#labelFirst', c.first);
    assert.equal(await text(page, '#labelSummary'), c.summary, c.name);
  }

  // First cell 24 and two copies: the last cell of page 1 and the first of page 2.
  await page.fill('#labelCopies', '2');
  await page.fill('#labelFirst', '24');
  await page.click('#labelPrint');
  const [single] = await page.evaluate(() => window.printed);
  assert.equal(single.sheets.length, 2);
  assert.deepEqual(single.sheets[0].slice(0, 23), Array(23).fill(''));
  const shop = await page.evaluate(() => $('topBrandName').textContent.trim());
  assert.ok(
      single.sheets[0][23].startsWith(shop.toUpperCase() + 'Produit 5KUV0000'),
      single.sheets[0][23]);
  assert.equal(single.sheets[1].length, 1);
  assert.equal(single.sheets[1][0], single.sheets[0][23]);

  await page.check('#labelCatalogue');
  await page.selectOption('#labelScope', 'all');
  assert.equal(await text(page, '#labelSummary'), '13 références · 2 pages A4');
  assert.match(await text(page, '#labelNote'), /^12 références par page\. A4 portrait/);
  await page.uncheck('#includePrice');
  await page.click('#labelPrint');
  const catalogue = (await page.evaluate(() => window.printed))[1];
  assert.equal(catalogue.sheets.length, 2);
  assert.equal(catalogue.sheets[0][0], shop + ' · Catalogue de caisse · 1 / 2');
  assert.equal(catalogue.sheets[0].length, 13);
  assert.deepEqual(
      catalogue.sheets[1], [shop + ' · Catalogue de caisse · 2 / 2', 'Produit 9KUV000009']);

  // The filtered scope takes the stock list's rows.
  await page.selectOption('#labelScope', 'filtered');
  assert.equal(await text(page, '#labelSummary'), '1 référence · 1 page A4');
});

// Read back through the scanner's own reader, so the bars and the reader's formats are both
// checked.
test('the drawn bars read back as the code', async () => {
  const {page} = await openShop();
  const cases = ['KUV000007', 'KUV1234567', 'QX1234567890123456789'];
  for (const code of cases) {
    const read = await page.evaluate(async (c) => {
      const svg =
          symbol(c).replace('<path ', '<rect width="100%" height="100%" fill="#fff"/><path ');
      const image = new Image();
      image.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = 900;
      canvas.height = 120;
      canvas.getContext('2d').drawImage(image, 0, 0, 900, 120);
      return decodeCanvas(canvas);
    }, code);
    assert.equal(read, code, code);
  }
  const refusals = [
    'KUV12345', 'ABC000007',
    'QX' +
        '1'.repeat(20),
    'kuv000007'
  ];
  for (const code of refusals) {
    const message = await page.evaluate((c) => {
      try {
        symbol(c);
        return 'drawn';
      } catch (e) {
        return e.message;
      }
    }, code);
    assert.equal(message, 'Code interne invalide', code);
  }
});

test('typed and scanned codes find their product', async () => {
  const {page} = await openShop();
  const products = [];
  for (let i = 1; i <= 7; i += 1) products.push({sku: 'S' + i, name: 'Stock ' + i});
  products.push({sku: 'UPC', name: 'Conserve', codes: '012345678905'});
  products.push({sku: 'PAD', name: 'Sardines', codes: '0614141000036'});
  products.push({sku: 'EAN', name: 'Biscuits', codes: '3017620422003'});
  products.push({sku: 'OLD', name: 'Ancien', qty: 0, codes: '4006381333931'});
  await seed(page, products);
  await generate(page, ['S7']);
  assert.equal(await page.evaluate(() => items.find((p) => p.sku === 'S7').labelCode), 'KUV000007');
  await page.evaluate(async () => {
    const p = items.find((x) => x.sku === 'OLD');
    update(await call('Archivage', {request: newRequest(), id: p.id, rev: p.rev}));
    render(true);
  });

  // Typed in the search field, in lower case.
  await page.fill('#search', 'kuv000007');
  await page.press('#search', 'Enter');
  await page.locator('#formDlg').waitFor({state: 'visible'});
  assert.equal(await text(page, '#formTitle'), 'Mouvement · Stock 7');
  await page.click('#formCancel');

  await page.click('#scanOpen');
  assert.equal(await text(page, '#scanTitle'), 'Retrouver un article');
  await page.locator('#scanMsg', {hasText: /^(Accès caméra refusé|Caméra indisponible)/})
      .waitFor();

  const cases = [
    {name: 'label code', read: 'kuv000007', message: null, search: 'S7'},
    {name: 'UPC-A read as EAN-13', read: '0012345678905', message: null, search: 'UPC'},
    {
      name: 'EAN-13 with its zero read as UPC-A',
      read: '614141000036',
      message: null,
      search: 'PAD'
    },
    {
      name: 'other lengths keep their digits',
      read: '12345678905',
      message: 'Code inconnu · 12345678905'
    },
    {name: '12 digits are not cut', read: '301762042200', message: 'Code inconnu · 301762042200'},
    {
      name: 'a web address',
      read: 'https://example.test/p/1',
      message: 'Ce code ne correspond pas à une référence produit.'
    },
    {name: 'a comma', read: 'A,B', message: 'Ce code ne correspond pas à une référence produit.'},
    {
      name: 'too long',
      read: 'X'.repeat(81),
      message: 'Ce code ne correspond pas à une référence produit.'
    },
    {name: 'archived', read: '4006381333931', message: 'Article archivé.'},
    {name: 'unknown', read: 'ZZ-404', message: 'Code inconnu · ZZ-404'},
  ];
  for (const c of cases) {
    if (!(await page.locator('#scanDlg').isVisible())) {
      await page.click('#scanOpen');
      await page.locator('#scanMsg', {hasText: /^(Accès caméra refusé|Caméra indisponible)/})
          .waitFor();
    }
    await page.fill('#scanManual', c.read);
    await page.press('#scanManual', 'Enter');
    if (c.message === null) {
      await page.locator('#scanDlg').waitFor({state: 'hidden'});
      assert.equal(await page.inputValue('#search'), c.search, c.name);
      assert.equal(await page.locator('#listBody tr').count(), 1, c.name);
    } else {
      assert.equal(await text(page, '#scanMsg'), c.message, c.name);
    }
  }

  // An unknown code offers the owner a new sheet with it as reference and code.
  await page.fill('#scanManual', 'new-77');
  await page.press('#scanManual', 'Enter');
  await page.click('#scanCreate');
  assert.equal(await page.locator('#scanDlg').isHidden(), true);
  assert.equal(await page.inputValue('#fSku'), 'NEW-77');
  assert.equal(await page.inputValue('#fCodes'), 'NEW-77');

  // From the sheet, a scanned code joins its list once, and another product's code is refused.
  await page.fill('#fSku', 'NEUF');
  await page.fill('#fCodes', 'aaa, ');
  const attach = [
    {read: 'bbb', codes: 'AAA, BBB', closed: true},
    {read: 'AAA', codes: 'AAA', closed: true},
    {read: 'neuf', codes: 'AAA', closed: true},
    {read: '3017620422003', codes: 'AAA', message: 'Code déjà attribué à Biscuits'},
  ];
  for (const c of attach) {
    await page.fill('#fCodes', 'aaa, ');
    await page.click('#fScan');
    assert.equal(await text(page, '#scanTitle'), 'Associer un code');
    await page.fill('#scanManual', c.read);
    await page.press('#scanManual', 'Enter');
    if (c.closed)
      await page.locator('#scanDlg').waitFor({state: 'hidden'});
    else {
      assert.equal(await text(page, '#scanMsg'), c.message, c.read);
      await page.click('#scanClose');
    }
    assert.equal(await page.inputValue('#fCodes'), c.closed ? c.codes : 'aaa, ', c.read);
  }
});
