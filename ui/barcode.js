'use strict';

// Labels and scanning: reads barcodes with the camera and prints the shop's internal codes on A4
// label sheets. Uses the globals of app.js; ZXing decodes, JsBarcode gives the Code 128 modules.

(function() {

var SCAN_TITLES = {
  stock: 'Retrouver un article',
  sale: 'Scanner pour vendre',
  field: 'Associer un code'
};
var SCAN_EVERY_MS = 155;
var SCAN_MAX_WIDTH = 1080;
var MAX_CODE_BYTES = 80;
var MAX_CODES_BYTES = 300;
var LABEL_CELLS = 24;
var CATALOGUE_ROWS = 12;
var MAX_COPIES = 480;
var BAR_HEIGHT = 28;
var QUIET_MODULES = 12;
var NOT_A_REFERENCE = 'Ce code ne correspond pas à une référence produit.';
var CAMERA_DENIED =
    'Accès caméra refusé. Autorisez la caméra dans les réglages ou saisissez le code.';
var CAMERA_UNAVAILABLE = 'Caméra indisponible. Utilisez la recherche ou un lecteur USB.';
var PRINT_FAILED = 'Impression impossible. Vérifiez le format ou réduisez la sélection.';

var scanKind = '';
var scanning = false;
// Each opening gets a number; a camera or decode result of an older opening is dropped.
var scanRun = 0;
// A code was read or typed in this opening: the camera's late news must not cover its answer.
var codeHandled = false;
var scanStream = null;
var scanTimer = 0;
var scanSound = null;
var scanReader = null;
var lastRead = '';
var scanCount = 0;
var pendingCode = '';

function utf8Bytes(text) { return new TextEncoder().encode(text).length; }

function scanMessage(text, isError) {
  var line = $('scanMsg');
  line.textContent = text;
  line.classList.toggle('err', !!isError);
}

function resetScanResult() {
  setShown('scanCreate', false);
  setShown('scanCart', false);
  setShown('scanAgain', false);
}

function canScan(kind) {
  if (scanning || !key || !SCAN_TITLES[kind]) return false;
  if (kind === 'field') return !cashier && typeof sheetOpen === 'function' && sheetOpen();
  if (kind === 'sale') {
    if (activeTab !== 'pos') return false;
    if (cashier && typeof register !== 'undefined' && register.canScan && !register.canScan())
      return false;
  }
  return true;
}

function scanReaderFor() {
  if (scanReader) return scanReader;
  var formats = ZXing.BarcodeFormat;
  var hints = new Map();
  hints.set(ZXing.DecodeHintType.POSSIBLE_FORMATS, [
    formats.CODE_128, formats.EAN_13, formats.EAN_8, formats.UPC_A, formats.UPC_E, formats.QR_CODE
  ]);
  scanReader = new ZXing.MultiFormatReader();
  scanReader.setHints(hints);
  return scanReader;
}

function openScan(kind) {
  if (!canScan(kind)) return false;
  scanning = true;
  scanKind = kind;
  scanRun += 1;
  lastRead = '';
  pendingCode = '';
  scanCount = 0;
  codeHandled = false;
  $('scanTitle').textContent = SCAN_TITLES[kind];
  $('scanManual').value = '';
  resetScanResult();
  scanMessage('Ouverture de la caméra…');
  if (kind === 'sale' && window.AudioContext) scanSound = new AudioContext();
  $('scanDlg').showModal();
  startCamera(scanRun);
  return true;
}

// The camera's own messages, unless a code has already been answered in this opening.
function cameraMessage(text, isError) {
  if (!codeHandled) scanMessage(text, isError);
}

function startCamera(run) {
  var media = navigator.mediaDevices;
  if (!media || !media.getUserMedia) {
    cameraMessage(CAMERA_UNAVAILABLE, true);
    return;
  }
  media
      .getUserMedia({
        audio: false,
        video: {facingMode: {ideal: 'environment'}, width: {ideal: 1280}, height: {ideal: 720}},
      })
      .then(
          function(stream) {
            if (run !== scanRun || !scanning) {
              stopTracks(stream);
              return;
            }
            scanStream = stream;
            stream.getVideoTracks().forEach(function(track) {
              track.addEventListener('ended', function() {
                if (run === scanRun && scanning)
                  scanMessage('Caméra arrêtée. Fermez puis rouvrez le scanner.', true);
              });
            });
            var video = $('scanVideo');
            video.srcObject = stream;
            video.play().catch(function() {});
            cameraMessage('Centrez le code dans le cadre.');
            scanTimer = setInterval(function() { decodeFrame(run); }, SCAN_EVERY_MS);
          },
          function(error) {
            if (run !== scanRun) return;
            var denied =
                error && (error.name === 'NotAllowedError' || error.name === 'SecurityError');
            cameraMessage(denied ? CAMERA_DENIED : CAMERA_UNAVAILABLE, true);
          });
}

// The centre of the frame, 3:2, where the dialog's frame asks the code to be.
function decodeFrame(run) {
  var video = $('scanVideo');
  if (run !== scanRun || !scanning || video.readyState < 2 || !video.videoWidth) return;
  var width = Math.min(video.videoWidth, 1.5 * video.videoHeight);
  var height = width / 1.5;
  var scale = Math.min(1, SCAN_MAX_WIDTH / width);
  var canvas = $('scanCanvas');
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  canvas.getContext('2d', {willReadFrequently: true})
      .drawImage(
          video, (video.videoWidth - width) / 2, (video.videoHeight - height) / 2, width, height, 0,
          0, canvas.width, canvas.height);
  var text = decodeCanvas(canvas);
  if (text && run === scanRun) accept(text);
}

// The text of the code on the canvas, or '' when it holds none that the reader takes.
function decodeCanvas(canvas) {
  try {
    var source = new ZXing.HTMLCanvasElementLuminanceSource(canvas);
    // decode() would replace the hints set once for the reader; decodeWithState keeps them.
    return scanReaderFor()
        .decodeWithState(new ZXing.BinaryBitmap(new ZXing.HybridBinarizer(source)))
        .getText();
  } catch (notFound) {
    return '';  // most frames hold no readable code
  }
}

function stopTracks(stream) {
  stream.getTracks().forEach(function(track) { track.stop(); });
}

function stopScan() {
  scanning = false;
  scanRun += 1;
  clearInterval(scanTimer);
  scanTimer = 0;
  if (scanStream) stopTracks(scanStream);
  scanStream = null;
  $('scanVideo').srcObject = null;
  if (scanSound) scanSound.close().catch(function() {});
  scanSound = null;
}

function closeScan() {
  if ($('scanDlg').open)
    $('scanDlg').close();
  else
    stopScan();
}

function beep() {
  if (!scanSound) return;
  var oscillator = scanSound.createOscillator();
  var gain = scanSound.createGain();
  oscillator.frequency.value = 950;
  gain.gain.value = 0.06;
  oscillator.connect(gain);
  gain.connect(scanSound.destination);
  oscillator.start();
  oscillator.stop(scanSound.currentTime + 0.09);
}

function looksLikeReference(code) {
  if (/[,\u0000-\u001f\u007f-\u009f]/.test(code)) return false;
  if (utf8Bytes(code) > MAX_CODE_BYTES) return false;
  return !/^[A-Z][A-Z0-9+.-]*:\/\//.test(code);
}

function attachToSheet(code) {
  var owner = productByCode(code);
  if (owner && String(owner.id) !== String(action.id)) {
    scanMessage('Code déjà attribué à ' + owner.name, true);
    return;
  }
  var sku = $('fSku');
  var skuText = String(sku.value).trim().toUpperCase();
  if (!skuText) {
    sku.value = code;
    closeScan();
    return;
  }
  var field = $('fCodes');
  var list = String(field.value)
                 .split(',')
                 .map(function(piece) { return piece.trim().toUpperCase(); })
                 .filter(function(piece) { return piece; });
  var mine = productById(action.id);
  var label = mine && mine.labelCode ? String(mine.labelCode) : '';
  if (list.indexOf(code) < 0 && code !== skuText && code !== label) list.push(code);
  var joined = list.join(', ');
  if (utf8Bytes(joined) > MAX_CODES_BYTES) {
    scanMessage('La liste des codes est trop longue.', true);
    return;
  }
  field.value = joined;
  closeScan();
}

function findInStock(p) {
  closeScan();
  $('search').value = p.sku;
  $('category').value = '';
  filterIdx = 0;
  renderFilterChips();
  render(true);
}

function sell(p) {
  var refusal = register.scan(p);
  if (refusal) {
    scanMessage(refusal, true);
    return;
  }
  beep();
  scanCount += 1;
  scanMessage('✓ ' + p.name + ' · ' + fmt(Number(p.price) || 0) + ' FCFA');
  $('scanCount').textContent = String(scanCount);
  var due = $('basketDue') ? $('basketDue').textContent : '';
  $('scanCart').textContent = 'Voir le panier · ' + due;
  setShown('scanCart', true);
  setShown('scanAgain', true);
}

function accept(read) {
  if (!scanning) return;
  // 1.
  var code = String(read === null || read === undefined ? '' : read).trim().toUpperCase();
  if (!code || code === lastRead) return;
  lastRead = code;
  codeHandled = true;
  resetScanResult();
  // 2.
  if (!looksLikeReference(code)) {
    scanMessage(NOT_A_REFERENCE, true);
    return;
  }
  // 3.
  if (scanKind === 'field') {
    attachToSheet(code);
    return;
  }
  var p = productByCode(code);
  // 4.
  if (!p) {
    scanMessage('Code inconnu · ' + code, true);
    pendingCode = code;
    setShown('scanCreate', scanKind === 'stock' && !cashier);
    return;
  }
  // 5.
  if (!active(p)) {
    scanMessage('Article archivé.', true);
    return;
  }
  // 6 and 7.
  if (scanKind === 'stock')
    findInStock(p);
  else
    sell(p);
}

function createFromScan() {
  var code = pendingCode;
  closeScan();
  edit(null);
  $('fSku').value = code;
  $('fCodes').value = code;
}

// ---- Label sheets ----

var labelsFor = [];

function labelMode() { return $('labelCatalogue').checked ? 'catalogue' : 'labels'; }

function selectedLabelProducts() {
  if (labelMode() === 'labels') {
    var p = productById($('labelProduct').value);
    return p && active(p) ? [p] : [];
  }
  var source = $('labelScope').value === 'filtered' ? rows : items;
  return source.filter(function(p) { return active(p); });
}

function wholeIn(text, low, high) {
  var value = String(text).trim();
  if (!/^\d+$/.test(value)) return null;
  var n = Number(value);
  return n >= low && n <= high ? n : null;
}

function openLabels() {
  if (cashier || activeTab !== 'stock') return;
  var choices = items.filter(function(p) { return active(p); });
  if (!choices.length) {
    toast('Créez un article pour imprimer son code.', true);
    return;
  }
  $('labelProduct').innerHTML =
      choices
          .map(function(p) {
            return '<option value="' + esc(p.id) + '">' + esc(p.name + ' · ' + p.sku) + '</option>';
          })
          .join('');
  var listed = rows.filter(function(p) { return active(p); });
  var preferred = listed.length === 1 ? listed[0] : productById(freshProductId);
  if (preferred && active(preferred)) $('labelProduct').value = String(preferred.id);
  showErr($('labelErr'), '');
  $('labelsDlg').showModal();
  preview();
}

function pagesOf(count, perPage) { return Math.ceil(count / perPage); }

function preview() {
  var single = labelMode() === 'labels';
  setShown('labelSingleRows', single);
  setShown('labelScopeRow', !single);
  setShown('labelGenerate', false);
  setShown('labelPrint', false);
  showErr($('labelErr'), '');
  var copies = wholeIn($('labelCopies').value, 1, MAX_COPIES);
  var first = wholeIn($('labelFirst').value, 1, LABEL_CELLS);
  if (single && (copies === null || first === null)) {
    $('labelSummary').textContent = 'Choisissez de 1 à 480 copies et une case de 1 à 24.';
    $('labelNote').textContent = '';
    return null;
  }
  labelsFor = selectedLabelProducts();
  var missing = labelsFor.filter(function(p) { return !p.labelCode; });
  $('labelNote').textContent =
      (single ? '24 cases de 63,5 × 33,9 mm. Numérotation de gauche à droite.' :
                '12 références par page.') +
      ' A4 portrait · taille réelle 100 % · sans marges ni en-têtes. Faites un essai sur papier ordinaire.';
  if (missing.length) {
    $('labelSummary').textContent =
        countText(missing.length, ' code interne à créer.', ' codes internes à créer.') +
        ' Les codes fabricant seront conservés.';
    setShown('labelGenerate', true);
    return null;
  }
  var pages =
      single ? pagesOf(copies + first - 1, LABEL_CELLS) : pagesOf(labelsFor.length, CATALOGUE_ROWS);
  $('labelSummary').textContent =
      (single ? countText(copies, ' étiquette', ' étiquettes') :
                countText(labelsFor.length, ' référence', ' références')) +
      ' · ' + countText(pages, ' page A4', ' pages A4');
  setShown('labelPrint', labelsFor.length > 0);
  return {single: single, copies: copies, first: first};
}

function generateMissing() {
  var ids =
      labelsFor.filter(function(p) { return !p.labelCode; }).map(function(p) { return p.id; });
  if (!ids.length) return;
  $('labelGenerate').disabled = true;
  call('generateLabels', {ids: ids})
      .then(
          function(answer) {
            $('labelGenerate').disabled = false;
            update(answer);
            render();
            preview();
          },
          function(error) {
            $('labelGenerate').disabled = false;
            showErr($('labelErr'), errorText(error));
          });
}

// The Code 128 modules as one SVG path: each run of dark modules is one rectangle.
function symbol(code) {
  var text = String(code);
  if (!/^(KUV|QX)\d{6,19}$/.test(text)) throw new Error('Code interne invalide');
  var encoded = {};
  JsBarcode(encoded, text, {format: 'CODE128'});
  var bits = encoded.encodings.map(function(e) { return e.data; }).join('');
  var path = '';
  var run = 0;
  for (var i = 0; i <= bits.length; i += 1) {
    if (bits[i] === '1') {
      run += 1;
    } else if (run) {
      path += 'M' + (QUIET_MODULES + i - run) + ' 0h' + run + 'v' + BAR_HEIGHT + 'h-' + run + 'z';
      run = 0;
    }
  }
  return '<svg class="bars" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' +
      (2 * QUIET_MODULES + bits.length) + ' ' + BAR_HEIGHT +
      '" preserveAspectRatio="none" aria-hidden="true"><path d="' + path + '"/></svg>';
}

function shopTitle() {
  return $('topBrandName') ? String($('topBrandName').textContent).trim() : '';
}

function stickerHtml(p, withShop, withPrice) {
  return '<div class="label">' +
      (withShop ? '<div class="l-shop">' + esc(shopTitle().toUpperCase()) + '</div>' : '') +
      '<div class="l-name">' + esc(p.name) + '</div>' + symbol(p.labelCode) +
      '<div class="l-code">' + esc(p.labelCode) + '</div>' +
      (withPrice ? '<div class="l-price">' + esc(fmt(Number(p.price) || 0) + ' FCFA') + '</div>' :
                   '') +
      '</div>';
}

function singleSheets(p, copies, first, withPrice) {
  var cells = [];
  for (var e = 1; e < first; e += 1) cells.push('<div class="label empty"></div>');
  var sticker = stickerHtml(p, true, withPrice);
  for (var c = 0; c < copies; c += 1) cells.push(sticker);
  var sheets = [];
  for (var i = 0; i < cells.length; i += LABEL_CELLS) {
    sheets.push(
        '<section class="sheet single">' + cells.slice(i, i + LABEL_CELLS).join('') + '</section>');
  }
  return sheets.join('');
}

function catalogueSheets(list, withPrice) {
  var pages = pagesOf(list.length, CATALOGUE_ROWS);
  var sheets = [];
  for (var page = 0; page < pages; page += 1) {
    var labels = list.slice(page * CATALOGUE_ROWS, (page + 1) * CATALOGUE_ROWS)
                     .map(function(p) { return stickerHtml(p, false, withPrice); });
    sheets.push(
        '<section class="sheet catalogue"><header class="sheet-head">' +
        esc(shopTitle() + ' · Catalogue de caisse · ' + (page + 1) + ' / ' + pages) + '</header>' +
        labels.join('') + '</section>');
  }
  return sheets.join('');
}

function undoPrint() {
  document.body.classList.remove('printing-labels');
  $('a4Sheet').disabled = true;
  $('paper').hidden = true;
  $('paper').innerHTML = '';
}

function printLabels() {
  var plan = preview();
  if (!plan || !labelsFor.length) return;
  var withPrice = $('includePrice').checked;
  try {
    $('paper').innerHTML = plan.single ?
        singleSheets(labelsFor[0], plan.copies, plan.first, withPrice) :
        catalogueSheets(labelsFor, withPrice);
    $('a4Sheet').disabled = false;
    document.body.classList.add('printing-labels');
    $('paper').hidden = false;
    // The web view may print after print() returns, so the sheets stay until it says it is done.
    window.addEventListener('afterprint', undoPrint, {once: true});
    window.print();
  } catch (failure) {
    window.removeEventListener('afterprint', undoPrint);
    undoPrint();
    toast(PRINT_FAILED, true);
  }
}

function bindBarcode() {
  $('scanDlg').addEventListener('close', function() {
    stopScan();
    // The till's search field takes a keyboard scanner's next read.
    if (scanKind === 'sale' && typeof register !== 'undefined') register.focusSearch();
  });
  $('scanClose').addEventListener('click', closeScan);
  $('scanManualForm').addEventListener('submit', function(event) {
    event.preventDefault();
    accept($('scanManual').value);
    $('scanManual').value = '';
  });
  $('scanAgain').addEventListener('click', function() {
    lastRead = '';
    resetScanResult();
    scanMessage('Centrez le code dans le cadre.');
  });
  $('scanCart').addEventListener('click', closeScan);
  $('scanCreate').addEventListener('click', createFromScan);
  $('scanOpen').addEventListener('click', function() { openScan('stock'); });
  if ($('posScanOpen'))
    $('posScanOpen').addEventListener('click', function() { openScan('sale'); });
  document.addEventListener('visibilitychange', function() {
    if (document.visibilityState === 'hidden') closeScan();
  });
  window.addEventListener('pagehide', closeScan);
  $('labelsOpen').addEventListener('click', openLabels);
  $('labelsClose').addEventListener('click', function() { $('labelsDlg').close(); });
  ['labelSingle', 'labelCatalogue', 'labelProduct', 'labelScope', 'includePrice'].forEach(function(
      id) { $(id).addEventListener('change', preview); });
  ['labelCopies', 'labelFirst'].forEach(function(id) { $(id).addEventListener('input', preview); });
  $('labelGenerate').addEventListener('click', generateMissing);
  $('labelPrint').addEventListener('click', printLabels);
}

bindBarcode();

window.openScan = openScan;
window.accept = accept;
window.openLabels = openLabels;
window.preview = preview;
window.symbol = symbol;
window.decodeCanvas = decodeCanvas;
})();
