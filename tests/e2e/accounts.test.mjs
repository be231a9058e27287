// The vault's cashier accounts in Chromium against the real core and cloud service, and what a
// cashier session then sees.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {recordCommands, registerShop, useFreshHarness} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const PHONE = '770000042';
const text = (page, selector) => page.locator(selector).innerText();

async function openVault() {
  const page = await context.newPage();
  const sent = recordCommands(page);
  await page.addInitScript(recordToasts);
  await page.goto(harness.url);
  await registerShop(page, {shop: 'Chez Awa', owner: 'Awa', phone: PHONE});
  await page.click('#nav [data-tab="vault"]');
  await page.locator('#staffCard').waitFor({state: 'visible'});
  return {page, sent};
}

// Every text the toast showed, in order: a change of the cashier list is followed at once by a
// sync refresh whose own toast may replace the first before a check could see it.
function recordToasts() {
  window.shownToasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const toast = document.getElementById('toast');
    new MutationObserver(() => window.shownToasts.push(toast.textContent))
        .observe(toast, {childList: true, characterData: true, subtree: true});
  });
}

async function toastSays(page, message) {
  await page.waitForFunction(
      (text) => (window.shownToasts || []).includes(text), message, {timeout: 30000});
}

async function coreAccounts(page) { return (await page.evaluate(() => call('accounts'))).accounts; }

function card(page, login) {
  return page.locator('#staffList .staff-card', {hasText: '@' + login});
}

async function createCashier(page, {name, login, password, confirm = password}) {
  await page.click('#staffAdd');
  await page.locator('#staffDialog[open]').waitFor();
  await page.fill('#staffName', name);
  await page.fill('#staffLogin', login);
  await page.fill('#staffPass', password);
  await page.fill('#staffConfirm', confirm);
  await page.click('#staffSubmit');
}

test('create a cashier, refuse bad passwords and a taken login', async () => {
  const {page, sent} = await openVault();
  await page.locator('#staffStatus', {hasText: 'Aucun caissier enregistré pour le moment.'})
      .waitFor();

  await page.click('#staffAdd');
  assert.equal(await text(page, '#staffTitle'), 'Nouveau caissier');
  assert.equal(await text(page, '#staffSubmit'), 'Créer');
  await page.click('#staffCancel');

  const cases = [
    {
      name: 'confirmation differs',
      password: 'caisse-bonjour',
      confirm: 'caisse-bonsoir',
      error: 'Les mots de passe diffèrent.'
    },
    {
      name: 'nine characters',
      password: 'neuf-car9',
      confirm: 'neuf-car9',
      error: 'Choisissez au moins 10 caractères.'
    },
    {
      name: 'blanks do not count',
      password: '  court-9  ',
      confirm: '  court-9  ',
      error: 'Choisissez au moins 10 caractères.'
    },
  ];
  for (const c of cases) {
    await createCashier(
        page, {name: 'Binta', login: 'binta', password: c.password, confirm: c.confirm});
    assert.equal(await text(page, '#staffErr'), c.error, c.name);
    assert.equal(await page.locator('#staffDialog').getAttribute('open'), '', c.name);
    await page.click('#staffCancel');
  }
  assert.deepEqual(await coreAccounts(page), []);

  // The login goes out trimmed and in lower case; the password as typed.
  await createCashier(
      page, {name: ' Binta Ba ', login: ' Caisse.Un ', password: ' caisse-binta-1 '});
  await toastSays(page, 'Compte caissier enregistré.');
  assert.equal(await page.locator('#staffDialog').isHidden(), true);
  const create =
      sent.find((m) => m.args.payload && m.args.payload.op === 'createCashier').args.payload;
  assert.equal(create.login, 'caisse.un');
  assert.equal(create.name, 'Binta Ba');
  assert.equal(create.password, ' caisse-binta-1 ');
  const shown = await card(page, 'caisse.un').innerText();
  assert.ok(shown.includes('Binta Ba') && shown.includes('Actif'), shown);
  assert.equal(await page.locator('#staffStatus').isHidden(), true);
  assert.deepEqual(await coreAccounts(page), [
    {login: 'caisse.un', name: 'Binta Ba', enabled: true, author: 'Binta Ba (@caisse.un)'},
  ]);

  // The core's refusal stays in the dialog.
  await createCashier(page, {name: 'Autre', login: 'caisse.un', password: 'caisse-autre-1'});
  await page.locator('#staffErr', {hasText: 'Identifiant déjà utilisé.'}).waitFor();
  assert.equal(await page.locator('#staffSubmit').isEnabled(), true);
  await page.click('#staffCancel');

  await card(page, 'caisse.un').locator('button', {hasText: 'Historique'}).click();
  await toastSays(page, 'Aucune opération pour ce compte.');
});

test('disable and enable an account', async () => {
  const {page} = await openVault();
  await createCashier(page, {name: 'Moussa', login: 'moussa', password: 'caisse-moussa-1'});
  await toastSays(page, 'Compte caissier enregistré.');

  await card(page, 'moussa').locator('button', {hasText: 'Désactiver'}).click();
  assert.equal(await text(page, '#staffTitle'), 'Désactiver ce compte ?');
  assert.equal(
      await text(page, '#staffWho'),
      'Moussa (@moussa) · Les anciennes ventes restent dans le journal.');
  assert.equal(await page.locator('#staffPass').isHidden(), true);
  await page.click('#staffSubmit');
  await page.locator('#staffDialog').waitFor({state: 'hidden'});
  assert.ok((await card(page, 'moussa').innerText()).includes('Désactivé'));
  assert.equal((await coreAccounts(page))[0].enabled, false);

  await card(page, 'moussa').locator('button', {hasText: 'Réactiver'}).click();
  assert.equal(await text(page, '#staffTitle'), 'Réactiver ce compte ?');
  await page.click('#staffSubmit');
  await page.locator('#staffDialog').waitFor({state: 'hidden'});
  assert.ok((await card(page, 'moussa').innerText()).includes('Actif'));
  assert.equal((await coreAccounts(page))[0].enabled, true);
});

test('a reset password opens a cashier session that sees only the till and the stock', async () => {
  const {page} = await openVault();
  await page.evaluate(async () => {
    let answer = null;
    for (let i = 0; i < 7; i += 1) {
      answer = await call('Création', {
        request: 'seed-' + i,
        sku: 'BISC' + i,
        name: 'Biscuit ' + i,
        category: 'Divers',
        unit: 'paquet',
        cost: 100,
        price: 250,
        threshold: 0,
        qty: 5,
      });
    }
    update(answer);
  });
  await createCashier(page, {name: 'Aïda', login: 'aida', password: 'premier-mot-1'});
  await toastSays(page, 'Compte caissier enregistré.');

  await card(page, 'aida').locator('button', {hasText: 'Mot de passe'}).click();
  assert.equal(await text(page, '#staffTitle'), 'Changer le mot de passe');
  assert.equal(await text(page, '#staffSubmit'), 'Enregistrer');
  await page.fill('#staffPass', 'second-mot-22');
  await page.fill('#staffConfirm', 'second-mot-2');
  await page.click('#staffSubmit');
  assert.equal(await text(page, '#staffErr'), 'Les mots de passe diffèrent.');
  await page.fill('#staffConfirm', 'second-mot-22');
  await page.click('#staffSubmit');
  await page.locator('#staffDialog').waitFor({state: 'hidden'});

  // The cloud learns the account and its password before the cashier logs in.
  await page.click('#syncNowBtn');
  await toastSays(page, 'Boutique synchronisée avec le cloud.');
  await page.click('#lock');
  await page.locator('#switchAccountBtn').waitFor({state: 'visible'});
  await page.click('#switchAccountBtn');
  await page.click('#cashierRole');
  assert.equal(await page.locator('#cashierRole').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#ownerRole').getAttribute('aria-pressed'), 'false');
  await page.fill('#shopPhone', PHONE);
  await page.fill('#loginId', 'aida');
  await page.fill('#pass', 'premier-mot-1');
  await page.click('#enter');
  await page.locator('#authErr').waitFor({state: 'visible'});
  await page.fill('#pass', 'second-mot-22');
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});

  assert.equal(await page.evaluate(() => document.body.classList.contains('cashier')), true);
  assert.equal(await page.evaluate(() => document.body.dataset.page), 'pos');
  assert.equal(await page.locator('#discountRow').isHidden(), true);
  assert.equal(await page.locator('#openBoard').isHidden(), true);
  for (const tab of ['history', 'vault', 'pos']) {
    await page.evaluate((name) => setTab(name), tab);
    assert.equal(await page.evaluate(() => document.body.dataset.page), 'pos', tab);
  }
  await page.click('#nav [data-tab="stock"]');
  assert.equal(await page.evaluate(() => document.body.dataset.page), 'stock');
  await page.click('#nav [data-tab="pos"]');

  // Scanning waits for an open till.
  const scanned = await page.evaluate(() => register.scan(items[0]));
  assert.equal(scanned, 'Ouvrez votre caisse avant de scanner.');
  // With the till open, a cashier sees every match, not the owner's six.
  await page.fill('#tillAmount', '0');
  await page.click('#tillSubmit');
  await page.fill('#lookup', 'biscuit');
  await page.waitForFunction(
      () => document.querySelectorAll('#lookupResults button').length === 7);
});
