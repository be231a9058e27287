// The assistant's reading of the team's cash and of questions about cash gaps.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

// French grouping separates thousands with a narrow no-break space; compare with plain blanks.
const plain = (s) => s.replace(/[\u202f\u00a0]/g, ' ');

test('the gap topic answers questions about gaps, not words that only contain its letters',
     async () => {
       const page = await context.newPage();
       await page.goto(harness.url);
       const cases = [
         {question: 'Quelle est l’évolution des ventes ?', gaps: false},
         {question: 'Quel volume de riz cette semaine ?', gaps: false},
         {question: 'Y a-t-il eu un vol hier ?', gaps: true},
         {question: 'Des articles volés ce mois ?', gaps: true},
         {question: 'Des écarts de caisse ?', gaps: true},
         {question: 'Un contrôle des caissiers', gaps: true},
       ];
       for (const c of cases) {
         const topics = await page.evaluate((q) => quro.plan(q).topics, c.question);
         assert.equal(topics.includes('gaps'), c.gaps, `${c.question}: ${topics}`);
       }
     });

test('the team topic counts credit sales apart from the cash, as the till card does', async () => {
  const page = await context.newPage();
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  // One seller's sales of the period: 9 000 in all, 2 000 by Mobile Money, 3 000 left on credit.
  await page.evaluate(() => {
    const real = window.call;
    window.call = (op, data) => op !== 'assistant' ? real(op, data) : real(op, data).then((r) =>
      Object.assign(r, {sellers: [{name: 'Awa', count: 3, total: '9000', mobile: '2000', debt: '3000'}]}));
  });
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
  await page.click('#quroOpen');
  await page.locator('#quroFeed .quro-a').waitFor();
  await page.locator('#quroChips button', {hasText: 'Caissiers'}).click();
  const answer = page.locator('#quroFeed .quro-a').nth(1);
  await answer.waitFor();
  assert.ok(
      plain(await answer.innerText()).includes('3 tickets · Espèces 4 000 FCFA · Mobile Money 2 000 FCFA'),
      plain(await answer.innerText()));
});

test('the answers fill the dialog, and scrolling them never scrolls the page behind', async () => {
  const page = await context.newPage();
  await page.setViewportSize({width: 1024, height: 800});
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa'});
  await page.click('#openBoard');
  await page.locator('#boardFigures').waitFor({state: 'visible'});
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight + 200),
            'the dashboard is taller than the window');
  await page.click('#quroOpen');
  await page.locator('#quroFeed .quro-a').waitFor();
  for (const [i, chip] of ['Bilan', 'Bénéfices', 'Écarts', 'Évolution'].entries()) {
    await page.locator('#quroChips button', {hasText: chip}).click();
    await page.locator('#quroFeed .quro-a').nth(i + 1).waitFor();
  }
  const feed = page.locator('#quroFeed');
  const box = await feed.boundingBox();
  assert.ok(box.height >= 0.45 * 800, `the answers get ${box.height} px of 800`);

  for (const over of ['#quroFeed', '.quro-head']) {
    const at = await page.locator(over).boundingBox();
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
    for (let i = 0; i < 15; i++) await page.mouse.wheel(0, 400);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.scrollY), 0, `wheel over ${over}`);
  }
  assert.ok(await feed.evaluate((f) => f.scrollTop > 0 && f.scrollTop + f.clientHeight >= f.scrollHeight - 1),
            'the wheel reached the last answer');
});
