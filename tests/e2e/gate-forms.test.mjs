// The gate's forms as a new user fills them: registration refuses what it lacks before sending
// anything, the QR join takes a pasted invitation when there is no camera, and the offline
// header does not repeat the device approval toast.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {OWNER_PASSWORD, openRecordedPage, registerShop, unifiedOps, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

async function openPage() {
  const opened = await openRecordedPage(context, harness);
  await opened.page.waitForFunction(() => unified.isActive());
  return opened;
}

test('registration needs the shop name and the owner name before anything is sent', async () => {
  const {page, sent} = await openPage();
  await page.click('#modeRegister');
  // No empty line stands in the form: even without height, it takes its place in the gaps.
  const empty = await page.locator('#gate p').evaluateAll(
      (lines) => lines.filter((p) => p.checkVisibility() && !p.textContent.trim())
                     .map((p) => p.id));
  assert.deepEqual(empty, []);
  const cases = [
    {name: 'no shop name', shop: '   ', owner: 'Awa', refusal: 'Indiquez le nom de la boutique.'},
    {name: 'no owner name', shop: 'Chez Awa', owner: ' ', refusal: 'Indiquez votre nom.'},
  ];
  for (const c of cases) {
    await page.fill('#shopTitle', c.shop);
    await page.fill('#owner', c.owner);
    await page.fill('#shopPhone', '770000001');
    await page.fill('#pass', OWNER_PASSWORD);
    await page.fill('#confirmPass', OWNER_PASSWORD);
    await page.click('#enter');
    await page.locator('#authErr', {hasText: c.refusal}).waitFor();
    assert.deepEqual(unifiedOps(sent, 'registerShop'), [], c.name);
  }
});

test('without a camera the invitation can be pasted, and goes the road of a read', async () => {
  const {page, sent} = await openPage();
  await page.click('#scanQrOpen');
  await page.locator('#qrJoinDialog[open]').waitFor();
  await page.fill('#qrJoinCode', '{"kuv": 2, "code": "x", "login": "y"}');
  await page.click('#qrJoinManual button[type="submit"]');
  assert.equal(await page.locator('#qrJoinForm').isHidden(), true);
  const invitation = {kuv: 1, code: 'c0de', login: 'aida', shop: 'Chez Awa', phone: '770000001'};
  await page.fill('#qrJoinCode', JSON.stringify(invitation));
  await page.press('#qrJoinCode', 'Enter');
  await page.locator('#qrJoinForm').waitFor({state: 'visible'});
  assert.equal(
      await page.locator('#qrJoinNote').innerText(),
      'Invitation reconnue : @aida · Boutique Chez Awa (770000001)');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'qrJoinPass');
  await page.fill('#qrJoinPass', 'mon-mot-de-passe');
  await page.fill('#qrJoinConfirm', 'mon-mot-de-passe');
  await page.click('#qrJoinSubmit');
  await page.locator('#qrJoinErr').waitFor({state: 'visible'});
  assert.equal(unifiedOps(sent, 'joinQr')[0].args.payload.code, 'c0de');
});

test('offline, the device approval toast does not come back at every poll', async () => {
  const {page} = await openPage();
  await registerShop(page);
  // The status as an offline device reads it, with an approval learnt before the cut.
  await page.route('**/__bridge', async (route) => {
    const sent = route.request().postDataJSON();
    if (sent.command !== 'unified_request' || sent.args.payload.op !== 'status') return route.continue();
    const status = {
      linked: true, revoked: false, error: 'Service injoignable.', pendingCount: 0,
      pendingApprovals: 1, lastSync: 1767225600, phone: '770000001', shopName: 'Chez Awa',
    };
    return route.fulfill({contentType: 'application/json', body: JSON.stringify({ok: status})});
  });
  const shown = await page.evaluate(async () => {
    const seen = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => seen.push(toast.textContent))
        .observe(toast, {childList: true, characterData: true, subtree: true});
    for (let i = 0; i < 3; i++) await unified.refreshSyncBanner(false);
    return seen.filter((t) => t.startsWith('Nouvel appareil'));
  });
  assert.ok(shown.length <= 1, JSON.stringify(shown));
});

test('a login that leaves the previous profile\'s work waiting says so', async () => {
  const {page} = await openPage();
  const notice =
      'Des ventes de l’ancien profil attendent l’envoi : elles partiront à sa prochaine connexion.';
  // The core adds `notice` to the session answer when the profile being left still holds
  // events; the page must show it once the session opens.
  await page.route('**/__bridge', async (route) => {
    const sent = route.request().postDataJSON();
    if (sent.command !== 'unified_request' || sent.args.payload.op !== 'registerShop') {
      return route.continue();
    }
    const response = await route.fetch();
    const reply = await response.json();
    if (reply.ok) reply.ok.notice = notice;
    return route.fulfill({response, body: JSON.stringify(reply)});
  });
  const seen = page.evaluate(() => new Promise((resolve) => {
    const toast = document.getElementById('toast');
    setTimeout(() => resolve(null), 8000);
    new MutationObserver(() => {
      if (toast.textContent.startsWith('Des ventes')) resolve(toast.textContent);
    }).observe(toast, {childList: true, characterData: true, subtree: true});
  }));
  await registerShop(page);
  assert.equal(await seen, notice);
});
