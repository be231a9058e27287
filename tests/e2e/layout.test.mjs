// How the page looks where it matters to a shop: receipts on a receipt printer, text that can be
// read in the light appearance, a header that fits a narrow window, the brand's texts and the
// dashboard's large figures.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

async function openShop(appearance = 'dark') {
  const page = await context.newPage();
  await page.addInitScript((choice) => {
    window.localStorage.setItem('kuv.pos.appearance', choice);
  }, appearance);
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  return page;
}

test('a receipt prints black on white, at 11 points, its long words broken', async () => {
  const page = await openShop('system');
  await page.evaluate(() => {
    window.print = () => {};
    printReceipt({
      number: 5, ts: 1767225600, author: 'Awa', total: 1500, cash: 2000, change: 500,
      method: 'Espèces', discount: 0,
      lines: [{name: 'Savon' + 'X'.repeat(200), qty: 1, price: 1500}],
    }, false);
  });
  for (const colorScheme of ['dark', 'light']) {
    await page.emulateMedia({media: 'print', colorScheme});
    const printed = await page.evaluate(() => {
      const receipt = document.getElementById('receiptPrint');
      const style = getComputedStyle(receipt);
      const body = getComputedStyle(document.body);
      return {
        color: style.color,
        background: style.backgroundColor,
        page: body.backgroundColor,
        size: style.fontSize,
        monospace: /monospace/.test(style.fontFamily),
        spaces: style.whiteSpace,
        fits: receipt.scrollWidth <= receipt.clientWidth,
      };
    });
    assert.deepEqual(printed, {
      color: 'rgb(0, 0, 0)',
      background: 'rgb(255, 255, 255)',
      page: 'rgb(255, 255, 255)',
      size: (11 * 96 / 72).toFixed(4).replace(/0+$/, '') + 'px',
      monospace: true,
      spaces: 'pre-wrap',
      fits: true,
    }, colorScheme);
  }
});

// Every visible text of the page against the colour behind it, as WCAG computes contrast.
function lowContrastTexts() {
  const channel = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const rgba = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return {r, g, b, a};
  };
  const luminance = ({r, g, b}) =>
    0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const behind = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a === 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), {r: 255, g: 255, b: 255, a: 1});
  };
  const low = [];
  for (const element of document.querySelectorAll('body *')) {
    const own = Array.from(element.childNodes).some(
        (n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || !element.checkVisibility() || element.closest(':disabled')) continue;
    const style = getComputedStyle(element);
    const ink = over(rgba(style.color), behind(element));
    const [a, b] = [luminance(ink), luminance(behind(element))].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    if (ratio < 4.5) low.push(`${element.id || element.className || element.tagName}: ${ratio.toFixed(2)} "${element.textContent.trim().slice(0, 30)}"`);
  }
  return low;
}

test('in the light appearance every text meets a 4.5:1 contrast', async () => {
  const page = await openShop('light');
  const screens = [
    ['stock', () => page.click('#nav [data-tab="stock"]')],
    ['till', () => page.click('#nav [data-tab="pos"]')],
    ['vault', () => page.click('#nav [data-tab="vault"]')],
    ['dashboard', async () => {
      await page.click('#openBoard');
      await page.locator('#boardFigures').waitFor({state: 'visible'});
    }],
  ];
  for (const [name, open] of screens) {
    await open();
    assert.deepEqual(await page.evaluate(lowContrastTexts), [], name);
  }
  await page.click('#lock');
  await page.locator('#gate').waitFor({state: 'visible'});
  await page.click('#switchAccountBtn');
  assert.deepEqual(await page.evaluate(lowContrastTexts), [], 'gate');
});

test('from 350 to 540 pixels the header fits the window, its lock and add buttons shown',
     async () => {
       const page = await openShop();
       for (const width of [540, 520, 480, 400, 360, 350]) {
         await page.setViewportSize({width, height: 700});
         const outside = await page.evaluate(() => {
           const limit = document.documentElement.clientWidth;
           return Array.from(document.querySelectorAll('#topBar, #topBar *'))
               .filter((e) => e.checkVisibility())
               .filter((e) => {
                 const box = e.getBoundingClientRect();
                 return box.left < -0.5 || box.right > limit + 0.5;
               })
               .map((e) => e.id || e.className || e.tagName);
         });
         assert.deepEqual(outside, [], `${width} px`);
         for (const id of ['#lock', '#fabAdd']) {
           assert.equal(await page.locator(id).isVisible(), true, `${id} at ${width} px`);
         }
       }
     });

test('the brand names the assistant and shows no placeholder address', async () => {
  const page = await openShop();
  const brand = await page.evaluate(() => {
    document.getElementById('quroName').textContent = '';
    applyBrandUI('Chez Awa');
    return {
      assistant: document.getElementById('quroName').textContent,
      foot: document.getElementById('versionFoot').textContent,
      receipt: receiptText({number: 1, lines: [], total: 0}, false),
    };
  });
  assert.equal(brand.assistant, 'KUV Assist');
  assert.equal(brand.foot, 'KUV POS v1.0.5 · Propulsé par KUV Factory');
  assert.ok(!/example|\(\s*\)/.test(brand.receipt), brand.receipt);
});

test('the dashboard groups the ticket count and keeps each amount on one line', async () => {
  const page = await openShop();
  await page.evaluate(() => {
    const real = window.call;
    window.call = (op, data) => op !== 'report' ? real(op, data) : real(op, data).then((r) =>
      Object.assign(r, {count: 10104, sales: '123456789012', potential: '987654321098'}));
  });
  for (const width of [1280, 700, 400]) {
    await page.setViewportSize({width, height: 800});
    await page.evaluate(() => setTab('board'));
    await page.evaluate(() => dashboard.refresh());
    await page.locator('#boardFigures').waitFor({state: 'visible'});
    assert.equal(
        await page.locator('#figCount').innerText(),
        new Intl.NumberFormat('fr-FR').format(10104) + ' tickets');
    const wrapped = await page.evaluate(() => Array.from(document.querySelectorAll('.board-grid dd'))
        .filter((dd) => {
          const lineHeight = parseFloat(getComputedStyle(dd).lineHeight) ||
              1.2 * parseFloat(getComputedStyle(dd).fontSize);
          return dd.getBoundingClientRect().height > 1.5 * lineHeight ||
              dd.scrollWidth > dd.clientWidth + 1;
        })
        .map((dd) => dd.id + ' ' + dd.textContent));
    assert.deepEqual(wrapped, [], `${width} px`);
  }
});

// The boxes of the visible elements of the top bar, by id or text.
function headerBoxes() {
  const limit = document.documentElement.clientWidth;
  return Array.from(document.querySelectorAll('#topBar, #topBar *'))
      .filter((e) => e.checkVisibility())
      .map((e) => {
        const box = e.getBoundingClientRect();
        return {name: e.id || e.textContent.trim().slice(0, 20) || e.className, box, limit};
      });
}

test('from 768 to 1 024 pixels the header fits, its dot stays round and its buttons stay put',
     async () => {
       const page = await openShop();
       const buttonsAt = () => page.evaluate(() => Array.from(
           document.querySelectorAll('#topBar button')).filter((b) => b.checkVisibility())
           .map((b) => {
             const box = b.getBoundingClientRect();
             return `${b.id || b.textContent} ${Math.round(box.left)},${Math.round(box.top)}`;
           }));
       // The status line as the sync banner writes it, short and long.
       const sayStatus = (text) => page.evaluate((t) => {
         document.getElementById('who').textContent = t;
       }, text);
       for (const width of [768, 800, 900, 1024]) {
         await page.setViewportSize({width, height: 700});
         await sayStatus('Propriétaire');
         const outside = (await page.evaluate(headerBoxes))
             .filter(({box, limit}) => box.left < -0.5 || box.right > limit + 0.5)
             .map(({name}) => name);
         assert.deepEqual(outside, [], `${width} px`);
         for (const id of ['#lock', '#fabAdd']) {
           assert.equal(await page.locator(id).isVisible(), true, `${id} at ${width} px`);
         }
         const dot = await page.locator('#statusDot').boundingBox();
         const before = await buttonsAt();
         await sayStatus('Propriétaire · Première synchronisation en attente depuis ce matin');
         assert.deepEqual(await buttonsAt(), before, `${width} px`);
         const longDot = await page.locator('#statusDot').boundingBox();
         for (const box of [dot, longDot]) {
           assert.ok(box.width > 0 && Math.abs(box.width - box.height) < 0.5,
                     `the dot at ${width} px is ${box.width} × ${box.height}`);
         }
       }
     });

test('every column of the stock and journal lists shows, or scrolls inside the list', async () => {
  const page = await openShop();
  // What widens a column in a real shop: a long name and category, several maker codes, a
  // supplier named in the reason, a delivery note.
  await page.evaluate(async () => {
    let answer;
    for (let i = 0; i < 3; i++) {
      answer = await call('Création', {
        request: 'wide-' + i, sku: 'REF-FOURNISSEUR-' + i,
        name: 'Savon liquide antibactérien parfum citron vert '.repeat(3).slice(0, 100),
        category: 'Produits d’entretien ménager', unit: 'flacon', cost: 1250, price: 1990,
        threshold: 2, qty: 12, codes: [1, 2, 3, 4].map((k) => k + '23456789012' + i).join(', '),
      });
    }
    const p = answer.products[0];
    update(await call('Entrée', {
      id: p.id, rev: p.rev, request: 'wide-move', qty: 3, doc: 'BL-2027-000123',
      reason: 'Livraison du fournisseur Établissements Diallo et fils',
    }));
  });
  const cases = [
    {tab: 'stock', width: 800, shows: false},
    {tab: 'history', width: 800, shows: false},
    {tab: 'stock', width: 1024, shows: true},
    {tab: 'history', width: 1200, shows: true},
    {tab: 'stock', width: 1200, shows: true},
  ];
  for (const c of cases) {
    await page.setViewportSize({width: c.width, height: 700});
    await page.evaluate((tab) => setTab(tab), c.tab);
    const seen = await page.evaluate(() => {
      const wrap = document.querySelector('.list-wrap');
      return {
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        list: wrap.scrollWidth - wrap.clientWidth,
        scrolls: getComputedStyle(wrap).overflowX === 'auto',
      };
    });
    const name = `${c.tab} at ${c.width} px`;
    assert.equal(seen.page, 0, `${name}: the page scrolls sideways`);
    assert.ok(seen.scrolls, name);
    if (c.shows) assert.ok(seen.list <= 1, `${name}: ${seen.list} px of the list hidden`);
  }
});

test('one appearance button on every screen names the appearance in force, stored or not',
     async () => {
       const page = await openShop('system');
       for (const tab of ['stock', 'pos', 'vault']) {
         await page.evaluate((t) => setTab(t), tab);
         assert.equal(await page.locator('.theme-switch:visible').count(), 1, tab);
       }
       for (const storage of ['kept', 'refused']) {
         if (storage === 'refused') {
           // As a web view that gives the page no storage: every read and write throws.
           await page.evaluate(() => {
             const refuse = () => {
               throw new DOMException('refused', 'SecurityError');
             };
             Storage.prototype.getItem = refuse;
             Storage.prototype.setItem = refuse;
           });
         }
         // Chromium's own appearance here is light, so "Système" reads light.
         for (const [name, theme] of [['Clair', 'light'], ['Sombre', 'dark'], ['Système', 'light']]) {
           const button = page.locator('.theme-switch:visible');
           await button.click();
           assert.equal(await button.getAttribute('aria-label'), 'Apparence · ' + name, storage);
           assert.ok((await button.innerText()).includes(name), storage);
           assert.equal(await page.getAttribute('html', 'data-theme'), theme, `${storage}, ${name}`);
         }
       }
     });

test('at 800×600 and 1024×600 the basket and Encaisser stay in view beside the articles',
     async () => {
       const page = await openShop();
       const long = 'Lait concentré sucré en boîte de 397 grammes, carton de vingt-quatre boîtes, '
           .repeat(2).slice(0, 100);
       await page.evaluate(async (longName) => {
         let answer;
         for (let i = 0; i < 12; i++) {
           answer = await call('Création', {
             request: 'grid-' + i, sku: 'ART' + i, name: i === 0 ? longName : 'Article ' + i,
             category: 'Divers', unit: 'pièce', cost: 100, price: 500 + i, threshold: 0, qty: 9,
             codes: '',
           });
         }
         update(answer);
       }, long);
       for (const [width, height] of [[800, 600], [1024, 600]]) {
         await page.setViewportSize({width, height});
         await page.evaluate(() => setTab('pos'));
         await page.fill('#lookup', 'lait');
         await page.locator('#lookupResults [data-pick]').first().click();
         await page.keyboard.type('ART5');
         await page.keyboard.press('Enter');
         const seen = await page.evaluate(() => {
           const inView = (e) => {
             const box = e.getBoundingClientRect();
             return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
           };
           const [longLine, shortLine] = document.querySelectorAll('#basketLines .basket-line');
           return {
             lines: Array.from(document.querySelectorAll('#basketLines .basket-line')).map(inView),
             pay: inView(document.getElementById('payBtn')),
             balance: inView(document.getElementById('balanceLine')),
             // The articles scroll in their own box, which ends on screen.
             grid: inView(document.getElementById('lookupResults')) &&
                 getComputedStyle(document.getElementById('lookupResults')).overflowY === 'auto',
             taller: longLine.getBoundingClientRect().height - shortLine.getBoundingClientRect().height,
             textLine: parseFloat(getComputedStyle(longLine).lineHeight),
           };
         });
         const name = `${width}×${height}`;
         assert.deepEqual(
             {lines: seen.lines, pay: seen.pay, balance: seen.balance, grid: seen.grid},
             {lines: [true, true], pay: true, balance: true, grid: true}, name);
         assert.ok(seen.taller <= 1.5 * seen.textLine,
                   `${name}: the long name's line is ${seen.taller} px taller`);
         // Every payment's fields keep a usable width in the basket's column.
         for (const method of ['Espèces', 'Mobile Money', 'Mixte', 'Crédit']) {
           await page.selectOption('#payMethod', method);
           const narrow = await page.evaluate(() => Array.from(
               document.querySelectorAll('.till-pay input, .till-pay select'))
               .filter((e) => e.checkVisibility() && e.getBoundingClientRect().width < 128)
               .map((e) => e.id));
           assert.deepEqual(narrow, [], `${name}, ${method}`);
         }
         await page.selectOption('#payMethod', 'Espèces');
         await page.click('#basketLines .basket-line [data-remove]');
         await page.click('#basketLines .basket-line [data-remove]');
       }
     });

test('the dashboard figures are terms each followed by their values, as a description list wants',
     async () => {
       const page = await openShop();
       await page.click('#openBoard');
       await page.locator('#boardFigures').waitFor({state: 'visible'});
       const wrong = await page.evaluate(() => Array.from(document.querySelectorAll('#board dl'))
           .flatMap((dl) => Array.from(dl.children).flatMap((group) => {
             const parts = group.tagName === 'DIV' ? Array.from(group.children) : [group];
             const tags = parts.map((e) => e.tagName);
             const ok = tags.every((t) => t === 'DT' || t === 'DD') && tags[0] === 'DT' &&
                 tags.includes('DD');
             return ok ? [] : [group.textContent.trim() + ': ' + tags.join(' ')];
           })));
       assert.deepEqual(wrong, []);
       assert.match(await page.locator('#figCount').innerText(), /^0 ticket$/);
     });
