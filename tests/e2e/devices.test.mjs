// The vault's device list and the owner's recovery sheet, in Chromium against the real core and
// cloud service.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {
  OWNER_PASSWORD,
  recordCommands,
  registerShop,
  unifiedOps,
  useFreshHarness,
} from './support.mjs';

let browser;
let harness;
let context;
useFreshHarness((fresh) => ({browser, harness, context} = fresh));

const RECOVERY_CODE = /^KUVR-[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/;
const NEW_PASSWORD = 'nouveau-mot-de-passe';
const text = (page, id) => page.locator('#' + id).textContent();

// The QR library as the build copies it from the project's pinned packages.
async function serveQrLibrary(page) {
  const file =
      fileURLToPath(new URL('../../node_modules/@zxing/library/umd/index.min.js', import.meta.url));
  const body = readFileSync(file);
  await page.route(
      '**/vendor/zxing-library.min.js',
      (route) => route.fulfill({body, contentType: 'text/javascript; charset=utf-8'}));
}

// Reads the QR code shown by a canvas or an image. The code is drawn once the library has
// loaded: on a busy machine the canvas may still be blank when the sheet shows, so the read is
// tried again for a few seconds.
function readQr(page, selector) {
  return page.evaluate(async (selector) => {
    const end = Date.now() + 5000;
    for (;;) {
      const shown = document.querySelector(selector);
      let canvas = shown;
      if (shown instanceof HTMLImageElement) {
        canvas = document.createElement('canvas');
        canvas.width = shown.naturalWidth;
        canvas.height = shown.naturalHeight;
        canvas.getContext('2d').drawImage(shown, 0, 0);
      }
      try {
        const bitmap = new ZXing.BinaryBitmap(
            new ZXing.HybridBinarizer(new ZXing.HTMLCanvasElementLuminanceSource(canvas)));
        return {
          width: canvas.width,
          height: canvas.height,
          text: new ZXing.QRCodeReader().decode(bitmap).getText()
        };
      } catch (error) {
        if (Date.now() > end) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }, selector);
}

async function openPage({withQrLibrary}) {
  const page = await context.newPage();
  const sent = recordCommands(page);
  if (withQrLibrary) {
    await serveQrLibrary(page);
  } else {
    // A device whose copy of the library is missing: the sheet must still open.
    await page.route('**/vendor/zxing-library.min.js', (route) => route.fulfill({status: 404}));
  }
  await page.goto(harness.url);
  return {page, sent};
}

test(
    'the recovery sheet carries a QR that reads back as phone and code, on screen and on paper',
    async () => {
      const {page} = await openPage({withQrLibrary: true});
      await registerShop(page, {shop: 'Chez Awa', phone: '770000001', keepRecoverySheet: true});

      const code = await text(page, 'recCodeText');
      assert.match(code, RECOVERY_CODE);
      assert.equal(await text(page, 'recMetaText'), 'Boutique Chez Awa · 770000001');
      assert.equal(await page.locator('#recQrCanvas').isVisible(), true);
      const drawn = await readQr(page, '#recQrCanvas');
      assert.deepEqual(drawn, {width: 520, height: 520, text: 'KUVR:770000001:' + code});

      // Printed, the sheet carries the same QR under its text; once the print dialog closes
      // (printed or cancelled, the window says so alike), the QR is still on screen.
      await page.evaluate(() => {
        window.print = () => {};
      });
      await page.click('#recPrint');
      await page.emulateMedia({media: 'print'});
      const printedImages = page.locator('body > img');
      assert.equal(await printedImages.count(), 1);
      assert.equal(await printedImages.isVisible(), true);
      assert.match(await text(page, 'receiptPrint'), new RegExp(code));
      assert.equal((await readQr(page, 'body > img')).text, 'KUVR:770000001:' + code);
      await page.emulateMedia({media: 'screen'});
      await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
      await page.emulateMedia({media: 'print'});
      assert.equal(await printedImages.isVisible(), false);
      await page.emulateMedia({media: 'screen'});
      assert.equal(await page.locator('#recQrCanvas').isVisible(), true);
      assert.equal((await readQr(page, '#recQrCanvas')).text, 'KUVR:770000001:' + code);

      await page.click('#recDone');
      await page.locator('#recoverySheetDialog').waitFor({state: 'hidden'});
    });

test('the device list, a new recovery sheet, and recovering the password with it', async () => {
  // Without the QR library the sheet still opens: the code in letters is what matters.
  const {page, sent} = await openPage({withQrLibrary: false});
  await registerShop(page, {shop: 'Chez Awa', phone: '770000001', keepRecoverySheet: true});
  const first = await text(page, 'recCodeText');
  assert.match(first, RECOVERY_CODE);
  assert.equal(await page.locator('#recQrCanvas').isHidden(), true);
  await page.click('#recDone');

  await page.click('#nav [data-tab="vault"]');
  await page.locator('#devicesStatus', {hasText: '1 appareil connecté'}).waitFor();
  const card = page.locator('#devicesList .device-card');
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator('strong').textContent(), 'Propriétaire');
  assert.match(
      await card.locator('p').textContent(),
      /^Appareil boutique · Actif \d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/);
  assert.equal(await card.locator('.badge').textContent(), 'Cet appareil');
  assert.equal(await card.locator('button[data-revoke]').count(), 0);
  assert.equal(await page.locator('#revokeOthersBtn').isHidden(), true);
  assert.equal(await page.locator('#approvalsBox').isHidden(), true);

  // A new sheet replaces the old one: only the new code recovers the password. It takes the
  // owner's password, and a wrong one is told.
  await page.fill('#newRecoveryPass', 'pas-le-bon-1');
  await page.click('#newRecoveryBtn');
  await page.locator('#toast.err', {hasText: 'Mot de passe incorrect.'}).waitFor();
  await page.fill('#newRecoveryPass', OWNER_PASSWORD);
  await page.click('#newRecoveryBtn');
  await page.locator('#recoverySheetDialog').waitFor({state: 'visible'});
  const second = await text(page, 'recCodeText');
  assert.match(second, RECOVERY_CODE);
  assert.notEqual(second, first);
  assert.equal(await text(page, 'recMetaText'), 'Boutique Chez Awa · 770000001');
  assert.equal(await page.locator('#newRecoveryBtn').isEnabled(), true);
  await page.click('#recDone');

  await page.click('#lock');
  await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
  await page.click('#forgotOpen');
  assert.equal(await page.inputValue('#forgotPhone'), '770000001');
  assert.equal(await text(page, 'forgotSubmit'), 'Réinitialiser mon mot de passe');
  await page.fill('#forgotNewPass', NEW_PASSWORD);
  await page.fill('#forgotConfirm', NEW_PASSWORD);

  const refusals = [
    {name: 'the code of the first sheet', code: first},
    {name: 'the same code typed in small letters', code: first.toLowerCase()},
  ];
  for (const c of refusals) {
    await page.fill('#forgotCode', c.code);
    await page.click('#forgotSubmit');
    await page.locator('#forgotErr').waitFor({state: 'visible'});
    assert.notEqual(await text(page, 'forgotErr'), '', c.name);
    assert.equal(await page.locator('#forgotDialog').isVisible(), true, c.name);
    assert.equal(await page.locator('#forgotSubmit').isEnabled(), true, c.name);
  }
  // A typed code is sent trimmed and as typed, never upper-cased.
  const sentCodes = unifiedOps(sent, 'recoverPassword').map((m) => m.args.payload.recoveryCode);
  assert.deepEqual(sentCodes, [first, first.toLowerCase()]);

  await page.fill('#forgotCode', '  ' + second + ' ');
  await page.click('#forgotSubmit');
  await page.locator('#app').waitFor({state: 'visible'});
  await page
      .locator(
          '#toast', {hasText: 'Mot de passe mis à jour. Voici votre nouvelle fiche de secours.'})
      .waitFor();
  await page.locator('#recoverySheetDialog').waitFor({state: 'visible'});
  assert.equal(unifiedOps(sent, 'recoverPassword').at(-1).args.payload.recoveryCode, second);
  const third = await text(page, 'recCodeText');
  assert.match(third, RECOVERY_CODE);
  assert.notEqual(third, second);
  await page.click('#recDone');

  await page.click('#lock');
  await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
  await page.fill('#pass', NEW_PASSWORD);
  await page.click('#enter');
  await page.locator('#app').waitFor({state: 'visible'});
});

test('the forgot dialog checks the new password before asking anyone', async () => {
  const {page, sent} = await openPage({withQrLibrary: false});
  await page.waitForFunction(() => unified.isActive());
  await page.fill('#shopPhone', '770000009');
  await page.click('#forgotOpen');
  assert.equal(await page.inputValue('#forgotPhone'), '770000009');
  await page.fill('#forgotCode', 'KUVR-AAAA-BBBB-CCCC-DDDD');
  const cases = [
    {
      name: 'nine characters',
      password: '123456789',
      confirm: '123456789',
      error: 'Choisissez au moins 10 caractères.'
    },
    {
      name: 'a different confirmation',
      password: NEW_PASSWORD,
      confirm: NEW_PASSWORD + 'x',
      error: 'Les mots de passe diffèrent.'
    },
  ];
  for (const c of cases) {
    await page.fill('#forgotNewPass', c.password);
    await page.fill('#forgotConfirm', c.confirm);
    await page.click('#forgotSubmit');
    assert.equal(await text(page, 'forgotErr'), c.error, c.name);
  }
  assert.equal(unifiedOps(sent, 'recoverPassword').length, 0);

  await page.click('#forgotTabDevice');
  assert.equal(await page.locator('#forgotCodeBox').isHidden(), true);
  assert.equal(await page.locator('#forgotErr').isHidden(), true);
  assert.equal(await text(page, 'forgotSubmit'), 'Demander l’autorisation');
  await page.click('#forgotCancel');
  await page.click('#forgotOpen');
  assert.equal(await page.locator('#forgotCodeBox').isVisible(), true);
  assert.equal(await page.getAttribute('#forgotTabSheet', 'aria-pressed'), 'true');
});

test('the device list falls back to its offline line', async () => {
  const {page} = await openPage({withQrLibrary: false});
  await registerShop(page);
  await page.click('#nav [data-tab="vault"]');
  await page.locator('#devicesStatus', {hasText: '1 appareil connecté'}).waitFor();
  await harness.setCloud(false);
  await page.click('#devicesRefresh');
  await page
      .locator('#devicesStatus', {
        hasText: 'Hors ligne · Liste des appareils disponible dès le retour d’Internet.',
      })
      .waitFor();
});

test('approving a new device takes the owner\'s current password, refusing takes none', async () => {
  const {page, sent} = await openPage({withQrLibrary: false});
  await registerShop(page);
  // Another device asks, as a new phone would from the gate's forgot dialog.
  const ask = async () => {
    await page.click('#lock');
    await page.locator('#welcome', {hasText: 'Chez Awa'}).waitFor();
    await page.click('#forgotOpen');
    await page.click('#forgotTabDevice');
    await page.fill('#forgotNewPass', NEW_PASSWORD);
    await page.fill('#forgotConfirm', NEW_PASSWORD);
    await page.click('#forgotSubmit');
    await page.locator('#forgotApprovalBox').waitFor({state: 'visible'});
    const code = await text(page, 'verifyDigits');
    await page.click('#forgotCancel');
    await page.fill('#pass', OWNER_PASSWORD);
    await page.click('#enter');
    await page.locator('#app').waitFor({state: 'visible'});
    await page.click('#nav [data-tab="vault"]');
    return code;
  };

  const code = await ask();
  const card = page.locator('#approvalsBox .device-card', {hasText: code});
  await card.waitFor();
  const password = card.locator('input[type="password"]');
  assert.equal(await password.getAttribute('placeholder'), 'Mot de passe actuel');
  await password.fill('pas-le-bon-1');
  await card.locator('button[data-approve]').click();
  await page.locator('#toast.err', {hasText: 'Mot de passe incorrect.'}).waitFor();
  assert.equal(await card.isVisible(), true, 'the request still waits');

  await password.fill(OWNER_PASSWORD);
  await card.locator('button[data-approve]').click();
  await page.locator('#toast', {hasText: 'Nouvel appareil autorisé.'}).waitFor();
  await page.locator('#approvalsBox').waitFor({state: 'hidden'});

  const refused = await ask();
  const other = page.locator('#approvalsBox .device-card', {hasText: refused});
  await other.locator('button[data-refuse]').click();
  await page.locator('#toast', {hasText: 'Demande refusée.'}).waitFor();

  const decisions = unifiedOps(sent, 'decideApproval').map((m) => m.args.payload);
  assert.deepEqual(decisions.map((d) => [d.approve, d.password]), [
    [true, 'pas-le-bon-1'],
    [true, OWNER_PASSWORD],
    [false, undefined],
  ]);
});
