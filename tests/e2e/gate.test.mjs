// The login gate and the session frame, in Chromium against the real core and cloud service.

import {test} from 'node:test';
import assert from 'node:assert/strict';
import {OWNER_PASSWORD, openRecordedPage, recordCommands, registerShop, setHidden, unifiedOps, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const openPage = () => openRecordedPage(context, harness);

// Waits, on the test's own clock, until the condition holds.
async function until(condition, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const text = (page, id) => page.locator('#' + id).textContent();

test('a fresh device opens on the gate in login mode', async () => {
  const {page} = await openPage();
  await page.locator('#welcome', {hasText: 'Connexion propriétaire'}).waitFor();
  assert.ok(await page.evaluate(() => document.body.classList.contains('gate-open')));
  assert.equal(await page.locator('#app').isHidden(), true);
  assert.equal(await page.locator('#phoneRow').isVisible(), true);
  assert.equal(await page.locator('#authModeBar').isVisible(), true);
  assert.equal(await page.locator('#shopNameRow').isHidden(), true);
  assert.equal(await text(page, 'enter'), 'Se connecter');
  assert.equal(await page.locator('#enter').isEnabled(), true);
});

test('register, lock, a wrong password, then unlock', async () => {
  const {page, sent} = await openPage();
  await registerShop(page, {shop: 'Chez Awa', owner: '  Awa '});

  // The names are sent trimmed.
  const [registration] = unifiedOps(sent, 'registerShop');
  assert.equal(registration.args.payload.ownerName, 'Awa');
  assert.equal(registration.args.payload.shopName, 'Chez Awa');
  assert.equal(await page.evaluate(() => document.body.dataset.page), 'stock');
  assert.equal(await page.evaluate(() => document.body.classList.contains('gate-open')), false);
  await page.waitForFunction(() => document.getElementById('who').textContent.startsWith('Propriétaire · '));

  await page.click('#lock');
  await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
  assert.equal(await page.locator('#phoneRow').isHidden(), true);
  assert.equal(await page.locator('#authModeBar').isHidden(), true);
  assert.equal(await page.locator('#switchAccountBtn').isVisible(), true);
  assert.equal(await text(page, 'enter'), 'Déverrouiller le cockpit');
  assert.equal(await text(page, 'intro'), 'Propriétaire · 770000001');
  assert.equal(await page.evaluate(() => key), '');
  // The lock screen asks for one thing: the password, typed at once.
  await page.waitForFunction(() => document.activeElement === document.getElementById('pass'));

  await page.fill('#pass', 'pas-le-bon-mot');
  await page.click('#enter');
  await page.locator('#authErr', {hasText: 'Mot de passe incorrect.'}).waitFor();
  assert.equal(await page.locator('#app').isHidden(), true);

  await page.fill('#pass', OWNER_PASSWORD);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});
  assert.equal(await page.locator('#gateWrap').isHidden(), true);
  assert.match(await page.evaluate(() => key), /^[0-9a-f]{64}$/);
  await page.waitForFunction(() => document.getElementById('who').textContent.startsWith('Propriétaire · '));
});

test('a password typed on the lock screen is not carried into the login form', async () => {
  const {page} = await openPage();
  await registerShop(page);
  await page.click('#lock');
  await page.locator('#switchAccountBtn').waitFor({state: 'visible'});
  await page.fill('#pass', 'pas-le-bon-mot');
  await page.click('#enter');
  await page.locator('#authErr', {hasText: 'Mot de passe incorrect.'}).waitFor();

  await page.click('#switchAccountBtn');
  await page.locator('#welcome', {hasText: 'Connexion propriétaire'}).waitFor();
  assert.equal(await page.inputValue('#pass'), '');
  assert.equal(await page.locator('#authErr').isHidden(), true);
  assert.equal(await page.inputValue('#shopPhone'), '770000001');
});

test('a locked answer to any request reloads the page to the gate', async () => {
  const {page} = await openPage();
  await registerShop(page);

  // Another window of the same device opens a session: the first one's key is no longer valid.
  const other = await context.newPage();
  await other.goto(harness.url);
  await other.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
  await other.fill('#pass', OWNER_PASSWORD);
  await other.click('#enter');
  await other.locator('#app').waitFor({state: 'visible'});

  await page.evaluate(() => {
    window.beforeReload = true;
    call('state').catch(() => {});
  });
  await page.waitForFunction(() => window.beforeReload === undefined && document.getElementById('welcome'));
  await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
  assert.equal(await page.locator('#gateWrap').isVisible(), true);
  assert.equal(await page.locator('#app').isHidden(), true);
  assert.equal(await page.evaluate(() => key), '');
});

test('the header counts the operations the core keeps while the cloud is unreachable', async () => {
  const {page} = await openPage();
  await registerShop(page);
  await harness.setCloud(false);

  for (const sku of ['A1', 'A2', 'A3']) {
    await page.evaluate((sku) => call('Création', {
      request: 'r-' + sku, sku, name: 'Article ' + sku, unit: 'pièce', category: '',
      cost: 100, price: 150, threshold: 2, qty: 0, codes: '',
    }), sku);
  }
  await page.click('#nav [data-tab="vault"]');
  await page.evaluate(() => unified.refreshSyncBanner(false));

  assert.equal(await text(page, 'who'), 'Propriétaire · Synchro · 3 en cours');
  assert.equal(await text(page, 'vaultSyncState'), '3 en attente');
  assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot warn');
  assert.equal(await text(page, 'vaultShopTitle'), 'Chez Awa');
  assert.equal(await text(page, 'vaultPhone'), '770000001');
});

// The banner's rows for status answers the core gives in other situations (a failed round, a
// finished one), the rest of each answer being the real one of this device.
test('the sync banner reads every state of the status', async () => {
  const {page} = await openPage();
  await registerShop(page);
  await page.evaluate(() => {
    const realInvoke = invoke;
    window.invoke = (command, args) => {
      const answer = realInvoke(command, args);
      if (command !== 'unified_request' || args.payload.op !== 'status' || !window.statusPatch) {
        return answer;
      }
      return answer.then((status) => Object.assign({}, status, window.statusPatch));
    };
  });
  const lastSync = 1700000000;
  const localTime = await page.evaluate((t) => new Date(t * 1000).toLocaleString('fr-FR'), lastSync);
  const cases = [
    {name: 'not linked', patch: {linked: false}, header: 'Local', vault: 'Mode local', dot: 'dot warn'},
    {name: 'offline with 3 pending', patch: {error: 'Connexion Internet indisponible.', pendingCount: 3},
     header: 'Hors ligne · 3 en attente', vault: 'Hors ligne (3 op. conservées en local)', dot: 'dot warn'},
    {name: 'offline, nothing pending', patch: {error: 'Connexion Internet indisponible.', pendingCount: 0},
     header: 'Hors ligne', vault: 'Hors ligne', dot: 'dot warn'},
    {name: 'pending, no error', patch: {error: null, pendingCount: 1200},
     header: 'Synchro · 1200 en cours', vault: '1 200 en attente', dot: 'dot warn'},
    {name: 'synced', patch: {error: null, pendingCount: 0, lastSync},
     header: 'Cloud synchronisé', vault: '✓ Cloud à jour (' + localTime + ')', dot: 'dot'},
    {name: 'never synced', patch: {error: null, pendingCount: 0, lastSync: 0},
     header: 'Première synchronisation en attente', vault: 'Première synchronisation en attente',
     dot: 'dot warn'},
  ];
  for (const c of cases) {
    await page.evaluate((patch) => {
      window.statusPatch = patch;
      return unified.refreshSyncBanner(false);
    }, c.patch);
    assert.equal(await text(page, 'who'), 'Propriétaire · ' + c.header, c.name);
    assert.equal(await text(page, 'vaultSyncState'), c.vault, c.name);
    assert.equal(await page.getAttribute('#statusDot', 'class'), c.dot, c.name);
  }

  // A pending device approval is announced at every refresh outside the vault, never inside it.
  const approval = 'Nouvel appareil en attente d’autorisation dans Coffre → Appareils.';
  for (const tab of ['stock', 'vault', 'stock']) {
    await page.click(`#nav [data-tab="${tab}"]`);
    await page.evaluate(() => {
      document.getElementById('toast').hidden = true;
      window.statusPatch = {pendingApprovals: 1};
      return unified.refreshSyncBanner(false);
    });
    const toast = page.locator('#toast');
    if (tab === 'vault') assert.equal(await toast.isHidden(), true, tab);
    else assert.equal(await toast.textContent(), approval, tab);
  }
});

test('a hidden page runs no poll; a visible one does', async () => {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.clock.install();
  await page.goto(harness.url);
  await registerShop(page);
  const polls = () => unifiedOps(sent, 'status').length;

  await setHidden(page, true);
  const beforeHidden = polls();
  await page.clock.runFor(6000 * 4);
  assert.equal(polls(), beforeHidden);

  // Coming back refreshes once at once, then the timer polls again.
  await setHidden(page, false);
  await until(() => polls() > beforeHidden);
  const afterReturn = polls();
  await page.clock.runFor(6000 * 2);
  await until(() => polls() > afterReturn);
});

test('a return after more than a minute hidden locks the session', async () => {
  const cases = [
    {name: '59 s hidden keeps the session', hiddenMs: 59000, locks: false},
    {name: '61 s hidden locks', hiddenMs: 61000, locks: true},
  ];
  for (const c of cases) {
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(harness.url);
    await page.waitForFunction(() => unified.isActive());
    if (await page.locator('#modeRegister').isVisible()) {
      await registerShop(page);
    } else {
      await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
      await page.fill('#pass', OWNER_PASSWORD);
      await page.click('#enter');
      await page.locator('#app').waitFor({state: 'visible'});
    }
    await page.evaluate(() => { window.beforeReload = true; });
    await setHidden(page, true);
    await page.clock.runFor(c.hiddenMs);
    await setHidden(page, false);
    if (c.locks) {
      await page.waitForFunction(() => window.beforeReload === undefined && document.getElementById('welcome'));
      await page.locator('#gateWrap').waitFor({state: 'visible'});
      // The reloaded page's scripts load one by one: wait for the frame's globals.
      await page.waitForFunction(() => typeof key !== 'undefined');
      assert.equal(await page.evaluate(() => key), '', c.name);
    } else {
      // One more round trip through the core proves nothing was queued to lock the page.
      await page.evaluate(() => call('state'));
      assert.equal(await page.evaluate(() => document.body.hidden), false, c.name);
      assert.equal(await page.evaluate(() => window.beforeReload), true, c.name);
      assert.equal(await page.locator('#app').isVisible(), true, c.name);
    }
    await page.close();
  }
});
