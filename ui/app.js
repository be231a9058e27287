'use strict';

// The page's shared state. Every feature script reads these globals; only the frame below and
// the screens named beside each one write them.
var key = '';
var cashier = false;
var mobile = false;
var setup = false;
var ownerName = '';
var backupOk = true;
var items = [];
var logs = [];
var activeTab = 'stock';
// List state of the stock and journal screens.
var filterIdx = 0;
var historyKind = '';
var rows = [];
var heads = [];
var offset = 0;
var action = null;

var AUTO_LOCK_MS = 890000;
var HIDDEN_LOCK_MS = 60000;
var TOAST_MS = 3500;
var WIDE_MIN_PX = 768;
var TABS = ['stock', 'pos', 'board', 'history', 'vault'];
var CASHIER_TABS = ['pos', 'stock'];

var lockTimer = 0;
var toastTimer = 0;
var hiddenSince = 0;

function $(id) {
  return document.getElementById(id);
}

function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

var frenchNumber = new Intl.NumberFormat('fr-FR');

function fmt(value) {
  return frenchNumber.format(value);
}

function invoke(command, args) {
  return window.kuvShell.invoke(command, args);
}

function showErr(element, message) {
  if (!element) return;
  element.textContent = message || '';
  element.hidden = !message;
}

// A stored "yyyy-mm-dd" day as every date of the page reads, dd/mm/yyyy; other text as it is.
function dayText(stored) {
  var text = stored === null || stored === undefined ? '' : String(stored);
  var parts = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return parts ? parts[3] + '/' + parts[2] + '/' + parts[1] : text;
}

// The other way: a day typed as dd/mm/yyyy, as the core keeps it (yyyy-mm-dd); empty when the
// text is not a day of the calendar (31/02, a year of three digits).
function dayFromText(typed) {
  var parts = /^(\d{2})\/(\d{2})\/(\d{4})$/.exec(String(typed || '').trim());
  if (!parts) return '';
  var day = Number(parts[1]), month = Number(parts[2]), year = Number(parts[3]);
  var date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day)
    return '';
  return parts[3] + '-' + parts[2] + '-' + parts[1];
}

// A ticket number as the till, the receipts and the credit panel name it: "V-000005".
function ticketLabel(number) { return 'V-' + String(number).padStart(6, '0'); }

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function avail(product) {
  return (Number(product.qty) || 0) - (Number(product.reserved) || 0);
}

function active(product) {
  return !product.archived;
}

function setShown(id, shown) {
  var element = $(id);
  if (element) element.hidden = !shown;
}

// ---- Redraws that keep what the user is doing ----

// A block's markup is redrawn whole; what the user was doing in it survives wherever the same
// thing is drawn again: the values typed, the folds opened or closed, a form's request id (a
// retry stays the same request), the focus with its caret, and the block's and page's scroll.
// Things are matched by the `data-key` of their nearest marked ancestor (or their own), and
// fields within it by name.
function keyOf(element) {
  var owner = element.closest('[data-key]');
  return owner ? owner.dataset.key + '|' + (element.name || element.id || element.tagName) : '';
}

function typedIn(field) {
  if (field.type === 'checkbox' || field.type === 'radio')
    return field.checked !== field.defaultChecked;
  if (field.tagName === 'SELECT') {
    var drawn =
        Array.prototype.findIndex.call(field.options, function(o) { return o.defaultSelected; });
    return field.selectedIndex !== Math.max(drawn, 0);
  }
  return field.value !== field.defaultValue;
}

function caretOf(field) {
  // Number and date fields have no caret: reading it gives null, setting it throws.
  return typeof field.selectionStart === 'number' ?
      {start: field.selectionStart, end: field.selectionEnd} :
      null;
}

// Markup that is already on screen is not drawn again, so a reload that changes nothing keeps
// the focus and the hover where they were.
var drawnMarkup = new WeakMap();

function drawIfChanged(element, html) {
  if (drawnMarkup.get(element) === html) return;
  element.innerHTML = html;
  drawnMarkup.set(element, html);
}

function redrawKeeping(box, html) {
  var typed = {};
  box.querySelectorAll('input, select, textarea').forEach(function(field) {
    var k = keyOf(field);
    if (k && typedIn(field))
      typed[k] = field.type === 'checkbox' || field.type === 'radio' ? {checked: field.checked} :
                                                                       {value: field.value};
  });
  var folds = {};
  box.querySelectorAll('details[data-key]').forEach(function(d) { folds[d.dataset.key] = d.open; });
  var requests = {};
  box.querySelectorAll('form[data-key][data-request]')
      .forEach(function(form) { requests[form.dataset.key] = form.dataset.request; });
  var focused = document.activeElement;
  var focusKey = focused && box.contains(focused) ? keyOf(focused) : '';
  var caret = focusKey ? caretOf(focused) : null;
  var boxTop = box.scrollTop;
  var pageTop = window.scrollY;

  box.innerHTML = html;

  box.querySelectorAll('details[data-key]').forEach(function(d) {
    var open = folds[d.dataset.key];
    if (open !== undefined && d.open !== open) d.open = open;
  });
  box.querySelectorAll('form[data-key]').forEach(function(form) {
    if (requests[form.dataset.key]) form.dataset.request = requests[form.dataset.key];
  });
  box.querySelectorAll('input, select, textarea').forEach(function(field) {
    var k = keyOf(field);
    var kept = k ? typed[k] : undefined;
    if (!kept) return;
    if ('checked' in kept)
      field.checked = kept.checked;
    else
      field.value = kept.value;
    // Whatever the field drives (a preview, a total) follows the value put back.
    field.dispatchEvent(new Event('input', {bubbles: true}));
  });
  // The focus may have been on a field, a button or a card's title.
  var again = null;
  if (focusKey) {
    box.querySelectorAll(focused.tagName).forEach(function(element) {
      if (!again && keyOf(element) === focusKey) again = element;
    });
  }
  if (again) {
    again.focus({preventScroll: true});
    if (caret && typeof again.selectionStart === 'number')
      again.setSelectionRange(caret.start, caret.end);
  }
  if (box.scrollTop !== boxTop) box.scrollTop = boxTop;
  if (window.scrollY !== pageTop) window.scrollTo(window.scrollX, pageTop);
}

// Long lists of the dashboard and the assistant show at most a screenful of lines, then how
// many others there are; a single other line is shown rather than counted.
var SCREENFUL_LINES = 20;

function screenful(list) {
  return list.length > SCREENFUL_LINES + 1 ? list.slice(0, SCREENFUL_LINES) : list;
}

function othersText(list) {
  return list.length > SCREENFUL_LINES + 1 ?
      'et ' + fmt(list.length - SCREENFUL_LINES) + ' autres' :
      '';
}

function reloadPage() {
  window.location.reload();
}

function armAutoLock() {
  clearTimeout(lockTimer);
  lockTimer = setTimeout(lockNow, AUTO_LOCK_MS);
}

// Each answer leaves a mark when it is handed to the page, so that a trace or the page
// benchmark can tell the time spent before it (bridge and parsing) from the drawing after it.
var ANSWER_MARK = 'kuv-answer';

function call(op, data) {
  var payload = Object.assign({}, data || {}, {key: key, op: op});
  return invoke('stock_request', {payload: payload}).then(
    function (answer) {
      performance.clearMarks(ANSWER_MARK);
      performance.mark(ANSWER_MARK, {detail: op});
      if (answer && answer.locked === true) {
        reloadPage();
        throw new Error('Session terminée');
      }
      if (answer && answer.error) throw new Error(String(answer.error));
      if (key) armAutoLock();
      return answer;
    },
    function (sentence) {
      throw new Error(String(sentence));
    }
  );
}

function lockNow() {
  document.body.hidden = true;
  clearTimeout(lockTimer);
  lockTimer = 0;
  invoke('stock_request', {payload: {key: key, op: 'lock'}}).then(reloadPage, reloadPage);
}

function toast(message, isError) {
  var element = $('toast');
  element.textContent = message;
  element.className = isError ? 'toast err' : 'toast';
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    element.hidden = true;
  }, TOAST_MS);
}

function start() {
  var refuse = function () {
    $('enter').disabled = true;
    showErr($('authErr'), 'Profil KUV POS indisponible. Fermez puis relancez l’application.');
    return false;
  };
  return unified.init().then(function (ready) {
    return ready ? true : refuse();
  }, refuse);
}

// The name a cashier's tickets and journal rows carry: "Name (@login)". The online answers give
// the name and the login apart; a name that already ends with its login is kept as it is.
function authorLabel(name, login) {
  var text = name ? String(name) : '';
  if (!login) return text;
  var suffix = ' (@' + login + ')';
  return text.slice(-suffix.length) === suffix ? text : (text || login) + suffix;
}

function enterSession(answer) {
  // 1.
  key = String(answer.key || '');
  cashier = answer.role === 'cashier';
  ownerName = cashier ? authorLabel(answer.name, answer.login) :
                        answer.name ? String(answer.name) : '';
  if (typeof applyBrandUI === 'function') applyBrandUI(answer.shopName || '');
  // 2.
  setShown('quroOpen', !cashier);
  $('gate').reset();
  $('who').textContent = cashier ? ownerName : 'Propriétaire';
  // 3.
  return call('state').then(function (state) {
    update(state);
    document.body.classList.remove('gate-open');
    setShown('gateWrap', false);
    ['nav', 'app', 'lock', 'bottomNav', 'openBoard'].forEach(function (id) {
      setShown(id, true);
    });
    // 4.
    if (cashier) {
      setShown('openBoard', false);
      setShown('discountRow', false);
      document.body.classList.add('cashier');
    } else {
      document.body.classList.remove('cashier');
    }
    // 5.
    setTab(cashier ? 'pos' : 'stock');
    unified.refreshSyncBanner(false);
    // Work the profile just left could not send stays for that profile's next login: say so.
    if (answer.notice) toast(String(answer.notice), true);
  });
}

function rebuildCategories() {
  var select = $('category');
  var kept = select.value;
  var seen = [];
  items.forEach(function (product) {
    var category = product.category ? String(product.category) : '';
    if (category && seen.indexOf(category) < 0) seen.push(category);
  });
  select.replaceChildren(new Option('Toutes catégories', ''));
  seen.forEach(function (category) {
    select.appendChild(new Option(category, category));
  });
  select.value = seen.indexOf(kept) >= 0 ? kept : '';
  setShown('catRow', activeTab === 'stock' && seen.length > 0);
}

function rebuildAuthors() {
  var select = $('authorFilter');
  var kept = select.value;
  var authors = [];
  logs.forEach(function (entry) {
    var author = entry.author ? String(entry.author) : '';
    if (author && authors.indexOf(author) < 0) authors.push(author);
  });
  authors.sort();
  select.replaceChildren(new Option('Tous les auteurs', ''));
  authors.forEach(function (author) {
    select.appendChild(new Option(author, author));
  });
  select.value = authors.indexOf(kept) >= 0 ? kept : '';
}

function update(answer) {
  // 1.
  items = Array.isArray(answer.products) ? answer.products : [];
  logs = Array.isArray(answer.journal) ? answer.journal : [];
  if (typeof commerce !== 'undefined' && commerce.sync) commerce.sync(answer);
  if (typeof register !== 'undefined' && register.sync) register.sync(answer);
  if (typeof tills !== 'undefined' && tills.sync) tills.sync(answer);
  backupOk = !!answer.backup;
  // 2.
  rebuildCategories();
  // 3.
  if (cashier) return;
  rebuildAuthors();
  $('statusDot').className = backupOk ? 'dot' : 'dot warn';
  $('backupBadge').textContent = backupOk ? '✓ Copie locale' : '! Copie en attente';
  $('vaultBackupText').textContent = backupOk
    ? 'Copie locale du jour vérifiée'
    : 'Sauvegarde à vérifier';
  renderKpis();
  renderVault();
}

// ---- Stock and journal screens, product sheet, CSV export ----

var PAGE_ROWS = 30;
var MAX_WHOLE = 999999999;
var STOCK_FILTERS = [
  {label: 'Actifs', keep: active},
  {label: 'Stock bas', keep: function(p) { return active(p) && isLow(p); }},
  {label: 'Ruptures', keep: function(p) { return active(p) && avail(p) <= 0; }},
  {label: 'Réservations', keep: function(p) { return active(p) && (Number(p.reserved) || 0) > 0; }},
  {label: 'Archives', keep: function(p) { return !active(p); }},
];
var MOVE_KINDS = [
  'Vente', 'Réception', 'Entrée', 'Sortie', 'Inventaire', 'Réservation', 'Libération',
  'Retour fournisseur', 'Perte', 'Casse'
];
var JOURNAL_KINDS = MOVE_KINDS.concat([
  'Retour client', 'Retour sur ticket', 'Code-barres', 'Création', 'Modification', 'Archivage',
  'Réactivation'
]);
var STOCK_HEADS = [
  'Référence', 'Article', 'Catégorie', 'Unité', 'Physique', 'Réservé', 'Disponible', 'Seuil',
  'Coût FCFA', 'Prix FCFA', 'Codes-barres', 'État'
];
var JOURNAL_HEADS = [
  'Date locale', 'Référence', 'Article', 'Opération', 'Écart physique', 'Stock après',
  'Réservé après', 'Unité', 'Motif', 'Pièce', 'Auteur', 'Coût FCFA'
];
var NUMBER_FIELDS = ['qty', 'cost', 'price', 'threshold', 'purchaseCost'];
// The product just created without a code of its own, which the label dialog offers first.
var freshProductId = 0;
var formBusy = false;

function isLow(p) {
  var left = avail(p);
  return left > 0 && left <= (Number(p.threshold) || 0);
}

function statusOf(p) {
  if (!active(p)) return 'Archivé';
  if (avail(p) <= 0) return 'Rupture';
  if (isLow(p)) return 'Stock bas';
  return 'Disponible';
}

var STATUS_CLASS = {Archivé: 'off', Rupture: 'bad', 'Stock bas': 'warn', Disponible: 'ok'};

function codesOf(p) { return p.codes ? String(p.codes).split(', ') : []; }

function localTime(ts) { return new Date(Number(ts) * 1000).toLocaleString('fr-FR'); }

function wholeOrNull(text) {
  var value = String(text).trim();
  if (!/^\d+$/.test(value)) return null;
  var n = Number(value);
  return n <= MAX_WHOLE ? n : null;
}

function newRequest() { return Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-'); }

// The searched text of each row, made once: a key press then only compares texts, even over a
// journal of a million rows. Journal rows never change, so theirs outlive the answer that brought
// them; a product's is kept for as long as its answer is.
var journalTexts = new Map();
var productTexts = new WeakMap();
var JOURNAL_TEXTS_MAX = 400000;

// The cache holds at least the texts of every row the journal lists: emptying it when full would
// make a journal longer than the bound rebuild every text at every key press. Only texts of rows
// the current journal no longer lists are let go, once the cache is twice the journal's size.
function rememberJournalText(id, hay) {
  if (journalTexts.size >= Math.max(JOURNAL_TEXTS_MAX, 2 * logs.length)) {
    var kept = new Map();
    logs.forEach(function(row) {
      var text = journalTexts.get(row.id);
      if (text !== undefined) kept.set(row.id, text);
    });
    journalTexts = kept;
  }
  journalTexts.set(id, hay);
}

function searchTextOf(row) {
  var journal = row.rev === undefined;
  var hay = journal ? journalTexts.get(row.id) : productTexts.get(row);
  if (hay !== undefined) return hay;
  hay = [row.name, row.sku, row.codes, row.doc, row.reason]
            .map(function(v) { return v === null || v === undefined ? '' : String(v); })
            .join(' ')
            .toLowerCase();
  if (!journal) {
    productTexts.set(row, hay);
    return hay;
  }
  rememberJournalText(row.id, hay);
  return hay;
}

// The journal's texts in the journal's order, for the scan of a key press: looking a million
// rows up by id at every key costs more than the search itself. An answer's journal is the last
// one with its newest rows in front (rows are never changed nor removed), so only those are added.
var journalScan = {rows: [], texts: []};

function journalSearchTexts() {
  if (journalScan.rows === logs) return journalScan.texts;
  var old = journalScan.rows;
  var added = logs.length - old.length;
  var grewAtHead = old.length > 0 && added >= 0 && logs[added].id === old[0].id &&
      logs[logs.length - 1].id === old[old.length - 1].id;
  var texts = grewAtHead ? logs.slice(0, added).map(searchTextOf).concat(journalScan.texts) :
                           logs.map(searchTextOf);
  journalScan = {rows: logs, texts: texts};
  return texts;
}

// The texts of the screen's rows are made as soon as its search field takes the focus, so that
// the first key press does not pay for them.
function warmSearchTexts() {
  if (activeTab === 'history')
    journalSearchTexts();
  else
    items.forEach(searchTextOf);
}

function matchesSearch(row, needle) {
  return !needle || searchTextOf(row).indexOf(needle) >= 0;
}

function listedRows() {
  var needle = String($('search').value).trim().toLowerCase();
  if (activeTab === 'history') {
    var author = $('authorFilter').value;
    var texts = needle ? journalSearchTexts() : null;
    var found = [];
    for (var i = 0; i < logs.length; i++) {
      var entry = logs[i];
      if ((!needle || texts[i].indexOf(needle) >= 0) &&
          (!historyKind || entry.kind === historyKind) && (!author || entry.author === author))
        found.push(entry);
    }
    return found;
  }
  var category = $('category').value;
  var filter = STOCK_FILTERS[filterIdx] || STOCK_FILTERS[0];
  return items.filter(function(p) {
    return matchesSearch(p, needle) && (!category || p.category === category) && filter.keep(p);
  });
}

function cellHtml(value, className) {
  return '<td' + (className ? ' class="' + className + '"' : '') + '>' + esc(value) + '</td>';
}

function pill(p) {
  var status = statusOf(p);
  return '<span class="pill ' + STATUS_CLASS[status] + '">' + esc(status) + '</span>';
}

function actionButtons(p) {
  var id = esc(p.id);
  if (!active(p))
    return '<button type="button" data-act="reactivate" data-id="' + id + '">Réactiver</button>';
  var html = '<button type="button" data-act="move" data-id="' + id + '">Mouvement</button>' +
      '<button type="button" data-act="edit" data-id="' + id + '">Modifier</button>';
  if (Number(p.qty) === 0)
    html += '<button type="button" data-act="archive" data-id="' + id + '">Archiver</button>';
  return html;
}

function articleHtml(p) {
  return '<strong class="name">' + esc(p.name) + '</strong><small>' + esc(p.sku) + ' · ' +
      esc(p.category || 'Sans catégorie') + '</small>';
}

function availHtml(p) {
  var html = '<strong>' + esc(fmt(avail(p))) + ' ' + esc(p.unit) + '</strong>';
  if (!cashier) html += '<small>Seuil ' + esc(fmt(Number(p.threshold) || 0)) + '</small>';
  return html;
}

function codesText(p) { return p.codes ? String(p.codes) : '—'; }

function productRowHtml(p) {
  var html = '<tr data-id="' + esc(p.id) + '"><td class="article">' + articleHtml(p) + '</td>' +
      '<td class="num">' + availHtml(p) + '</td><td>' + pill(p) + '</td>';
  if (cashier)
    return html + cellHtml(fmt(Number(p.price) || 0), 'num') + cellHtml(codesText(p)) + '</tr>';
  return html + '<td class="acts">' + actionButtons(p) + '</td>' +
      cellHtml(fmt(Number(p.qty) || 0), 'num') + cellHtml(fmt(Number(p.reserved) || 0), 'num') +
      cellHtml(fmt(Number(p.cost) || 0), 'num') + cellHtml(fmt(Number(p.price) || 0), 'num') +
      cellHtml(codesText(p)) + '</tr>';
}

function productCardHtml(p) {
  var html = '<article class="item-card" data-id="' + esc(p.id) + '"><div class="article">' +
      articleHtml(p) + '</div><div class="figures">' + availHtml(p) + pill(p) + '</div>' +
      '<div class="money">Prix ' + esc(fmt(Number(p.price) || 0)) + ' FCFA · ' + esc(codesText(p)) +
      '</div>';
  if (!cashier) html += '<div class="acts">' + actionButtons(p) + '</div>';
  return html + '</article>';
}

function journalValues(entry) {
  return [
    localTime(entry.ts), entry.sku, entry.name, entry.kind, entry.delta, entry.balance, entry.held,
    entry.unit, entry.reason, entry.doc, entry.author, entry.cost
  ];
}

function journalRowHtml(entry) {
  return '<tr>' +
      journalValues(entry)
          .map(function(value, i) {
            return cellHtml(
                typeof value === 'number' ? fmt(value) : value,
                i >= 4 && i <= 6 || i === 11 ? 'num' : '');
          })
          .join('') +
      '</tr>';
}

// A card says at a glance which way the stock went.
function journalMark(entry) {
  var delta = Number(entry.delta) || 0;
  if (delta > 0) return {cls: 'up', text: '+' + fmt(delta)};
  if (delta < 0) return {cls: 'down', text: fmt(delta)};
  if (entry.kind === 'Réservation' || entry.kind === 'Libération')
    return {cls: 'held', text: '⇄ Réserv.'};
  return {cls: 'flat', text: entry.kind};
}

function journalCardHtml(entry) {
  var mark = journalMark(entry);
  return '<article class="item-card journal-card"><span class="delta ' + mark.cls + '">' +
      esc(mark.text) + '</span><div class="article"><strong class="name">' + esc(entry.name) +
      '</strong><small>' + esc(entry.sku) + ' · ' + esc(entry.kind) + ' · ' +
      esc(localTime(entry.ts)) + '</small><small>' + esc(entry.reason) +
      (entry.doc ? ' · ' + esc(entry.doc) : '') + ' · ' + esc(entry.author) +
      '</small></div><div class="figures"><strong>' + esc(fmt(Number(entry.balance) || 0)) + ' ' +
      esc(entry.unit) + '</strong></div></article>';
}

function screenHeads() {
  if (activeTab === 'history') return JOURNAL_HEADS;
  if (cashier) return ['Article', 'Disponible', 'État', 'Prix FCFA', 'Codes-barres'];
  return [
    'Article', 'Disponible', 'État', 'Actions', 'Physique', 'Réservé', 'Coût FCFA', 'Prix FCFA',
    'Codes-barres'
  ];
}

function pagerText(total) {
  if (!total) return '0 résultat';
  return fmt(offset + 1) + ' – ' + fmt(Math.min(offset + PAGE_ROWS, total)) + ' sur ' + fmt(total);
}

function render(reset) {
  if (reset) offset = 0;
  var history = activeTab === 'history';
  rows = listedRows();
  heads = screenHeads();
  if (offset >= rows.length)
    offset = Math.max(0, Math.floor((rows.length - 1) / PAGE_ROWS) * PAGE_ROWS);
  var page = rows.slice(offset, offset + PAGE_ROWS);
  drawIfChanged($('listHead'),
      '<tr>' + heads.map(function(h) { return '<th>' + esc(h) + '</th>'; }).join('') + '</tr>');
  drawIfChanged($('listBody'), page.map(history ? journalRowHtml : productRowHtml).join(''));
  drawIfChanged($('listCards'), page.map(history ? journalCardHtml : productCardHtml).join(''));
  $('listTable').classList.toggle('journal', history);
  $('pagerText').textContent = pagerText(rows.length);
  $('prevPage').disabled = offset === 0;
  $('nextPage').disabled = offset + PAGE_ROWS >= rows.length;
  setShown('csvBtn', !cashier);
  setShown('labelsOpen', !history && !cashier);
  setShown('scanOpen', !history);
}

function renderKpis() {
  var value = 0n;
  var counts = [0, 0, 0];
  items.forEach(function(p) {
    if (!active(p)) return;
    value += BigInt(Number(p.qty) || 0) * BigInt(Number(p.cost) || 0);
    counts[0] += 1;
    if (isLow(p)) counts[1] += 1;
    if (avail(p) <= 0) counts[2] += 1;
  });
  var figures = [
    {label: 'Valeur du stock', value: fmt(value) + ' FCFA', filter: 0},
    {label: 'Articles actifs', value: fmt(counts[0]), filter: 0},
    {label: 'Stock bas', value: fmt(counts[1]), filter: 1},
    {label: 'Ruptures', value: fmt(counts[2]), filter: 2},
  ];
  drawIfChanged($('kpis'), figures
                            .map(function(f) {
                              return '<button type="button" class="kpi" data-filter="' + f.filter +
                                  '"><span>' + esc(f.label) + '</span><strong>' + esc(f.value) +
                                  '</strong></button>';
                            })
                            .join(''));
}

function countText(count, one, many) { return fmt(count) + (count > 1 ? many : one); }

function renderVault() {
  $('vaultSummary').textContent = (ownerName || 'Propriétaire') + ' · ' +
      countText(items.length, ' article · ', ' articles · ') +
      countText(logs.length, ' opération', ' opérations');
}

function chipHtml(label, attr, value, pressed) {
  return '<button type="button" class="chip" ' + attr + '="' + esc(value) + '" aria-pressed="' +
      (pressed ? 'true' : 'false') + '">' + esc(label) + '</button>';
}

function renderFilterChips() {
  if (activeTab === 'history') {
    $('filterChips').innerHTML = chipHtml('Toutes les opérations', 'data-kind', '', !historyKind) +
        JOURNAL_KINDS
            .map(function(kind) { return chipHtml(kind, 'data-kind', kind, kind === historyKind); })
            .join('');
    return;
  }
  $('filterChips').innerHTML =
      STOCK_FILTERS
          .map(function(f, i) { return chipHtml(f.label, 'data-filter', i, i === filterIdx); })
          .join('');
}

function productById(id) {
  return items.find(function(p) { return String(p.id) === String(id); });
}

function handleActionClick(event) {
  var button = event.target.closest('button[data-act]');
  if (!button || cashier) return;
  var p = productById(button.dataset.id);
  if (!p) return;
  var act = button.dataset.act;
  if (act === 'move')
    move(p);
  else if (act === 'edit')
    edit(p);
  else if (act === 'archive')
    confirmOp('Archivage', p);
  else if (act === 'reactivate')
    confirmOp('Réactivation', p);
}

// The named fields of the open form; the amounts travel as JSON numbers.
function values(form) {
  var out = {};
  Array.from(form.elements).forEach(function(field) {
    if (!field.name || field.disabled) return;
    out[field.name] = NUMBER_FIELDS.indexOf(field.name) >= 0 ? Number(field.value) : field.value;
  });
  return out;
}

function hint(kind) {
  switch (kind) {
    case 'Inventaire':
      return 'Saisissez le total physique compté, y compris les unités réservées. Le logiciel calcule l’écart.';
    case 'Réception':
      return 'Bon obligatoire, unique pour cet article. Incluez le nom du fournisseur dans la référence.';
    case 'Réservation':
      return 'Diminue le disponible sans changer le stock physique.';
    case 'Libération':
      return 'Rend les unités réservées disponibles.';
    case 'Vente':
      return 'Sortie de stock uniquement. Aucun encaissement. Libérez d’abord les unités réservées si nécessaire.';
    default:
      return 'Le journal conserve le motif, le solde et votre nom.';
  }
}

function fieldHtml(label, html) { return '<label class="field">' + esc(label) + html + '</label>'; }

function textInput(name, value, attrs) {
  return '<input name="' + name + '" value="' + esc(value) + '" ' + (attrs || 'maxlength="100"') +
      '>';
}

function numberInput(name, value, extra) {
  return '<input name="' + name + '" type="number" inputmode="numeric" min="0" max="' + MAX_WHOLE +
      '" step="1" required value="' + esc(value) + '"' + (extra || '') + '>';
}

function stockLine(p) {
  if (!p) return 'Les quantités sont saisies en unités entières.';
  return p.sku + ' · ' + fmt(Number(p.qty) || 0) + ' en stock · ' + fmt(Number(p.reserved) || 0) +
      ' réservé(s) · ' + fmt(avail(p)) + ' disponible(s)';
}

function openForm(title, op, p, body) {
  action = {id: p ? p.id : 0, rev: p ? p.rev : 0, op: op, request: newRequest()};
  $('formTitle').textContent = title;
  $('formHead').textContent = stockLine(p);
  $('formBody').innerHTML = body;
  showErr($('formErr'), '');
  formBusy = false;
  $('formSave').disabled = false;
  var dialog = $('formDlg');
  if (!dialog.open) dialog.showModal();
  var first = $('formBody').querySelector('input');
  if (first) first.focus();
}

// The sheet's text fields hold 100 characters. A browser's own length limit cuts a pasted text
// without a word; the sheet cuts it itself and says so.
var SHEET_TEXT_MAX = 100;

function sheetText(name, label, value, attrs) {
  return fieldHtml(label, textInput(name, value, 'data-limit="' + SHEET_TEXT_MAX +
                                    '" data-label="' + esc(label) + '"' + (attrs ? ' ' + attrs : '')));
}

function cutToLimit(field) {
  var chars = Array.from(field.value);
  var limit = Number(field.dataset.limit);
  if (chars.length <= limit) return false;
  field.value = chars.slice(0, limit).join('');
  return true;
}

// A price of 0 is allowed (a free article), but the till cannot sell it: said while it is typed.
function showPriceNote() {
  var price = $('formBody').querySelector('[name="price"]');
  var note = $('fPriceNote');
  if (price && note) note.hidden = !/^\s*0+\s*$/.test(price.value);
}

function sheetInput(event) {
  if (!sheetOpen()) return;
  var field = event.target;
  if (field.dataset && field.dataset.limit) {
    var note = $('fCutNote');
    if (cutToLimit(field)) {
      note.textContent = field.dataset.label + ' : ' + field.dataset.limit +
          ' caractères au plus, la fin a été coupée.';
      note.dataset.field = field.name;
      note.hidden = false;
      // Said under the field it concerns, where the eyes are.
      field.closest('label').after(note);
    } else if (note.dataset.field === field.name) {
      note.hidden = true;
    }
  }
  if (field.name === 'price') showPriceNote();
}

function edit(p) {
  if (cashier) return;
  var label = p && p.labelCode ? String(p.labelCode) : '';
  var shownCodes = p ? codesOf(p).filter(function(c) { return c !== label; }).join(', ') : '';
  var body = sheetText('name', 'Nom du produit', p ? p.name : '', 'required') +
      sheetText('sku', 'Référence unique', p ? p.sku : '', 'required id="fSku"') +
      '<div class="field-row">' +
      fieldHtml('Codes fabricant (séparés par virgule)',
                textInput('codes', shownCodes, 'maxlength="300" id="fCodes"')) +
      '<button type="button" id="fScan" class="scan-btn">Scanner un code</button></div>' +
      (label ? '<p class="hint" id="fLabelCode">' + esc('Code interne · ' + label) + '</p>' : '') +
      sheetText('category', 'Catégorie', p ? p.category : '') +
      sheetText('unit', 'Unité', p ? p.unit : 'pièce', 'required') +
      fieldHtml('Seuil d’alerte', numberInput('threshold', p ? p.threshold : 2)) +
      fieldHtml('Coût unitaire (FCFA)', numberInput('cost', p ? p.cost : '')) +
      fieldHtml('Prix de vente (FCFA)', numberInput('price', p ? p.price : '')) +
      '<p class="hint field-note" id="fPriceNote" role="status" hidden>' +
      'Prix 0 : cet article ne pourra pas être vendu en caisse (« Prix manquant »).</p>' +
      (p ? '' : fieldHtml('Quantité initiale', numberInput('qty', 0))) +
      '<p class="hint field-note" id="fCutNote" role="status" hidden></p>';
  openForm(p ? 'Modifier · ' + p.name : 'Nouvel article', p ? 'Modification' : 'Création', p, body);
  showPriceNote();
  $('fScan').addEventListener('click', function() {
    if (typeof openScan === 'function') openScan('field');
  });
}

// Whether the product sheet (not the move or confirmation form) is the open form.
function sheetOpen() {
  return $('formDlg').open && !!action &&
      (action.op === 'Création' || action.op === 'Modification');
}

function selectedKind() {
  var chip = $('formBody').querySelector('[data-move][aria-pressed="true"]');
  return chip ? chip.dataset.move : MOVE_KINDS[0];
}

function suppliersHtml() {
  return typeof commerce !== 'undefined' && commerce.suppliers ? commerce.suppliers() : '';
}

function countLine(p) {
  var counted = $('mQty').value;
  if (String(counted).trim() === '') return 'Saisissez le stock compté.';
  var n = wholeOrNull(counted);
  if (n === null) return 'Vérifiez la quantité comptée.';
  var diff = n - (Number(p.qty) || 0);
  return 'Écart physique · ' + (diff > 0 ? '+' : '') + fmt(diff) + ' ' + p.unit + ' · ' +
      fmt(BigInt(diff) * BigInt(Number(p.cost) || 0)) + ' FCFA au coût actuel';
}

function showMoveKind(p) {
  var kind = selectedKind();
  var receipt = kind === 'Réception';
  $('formBody').querySelectorAll('[data-move]').forEach(function(chip) {
    chip.setAttribute('aria-pressed', chip.dataset.move === kind ? 'true' : 'false');
  });
  $('mHint').textContent = hint(kind);
  $('mCostRow').hidden = !receipt;
  $('mCost').disabled = !receipt;
  $('mDocLabel').textContent =
      receipt ? 'Référence du bon obligatoire' : 'Pièce / bon (facultatif)';
  $('mDoc').required = receipt;
  if (receipt)
    $('mReason').setAttribute('list', 'supplierList');
  else
    $('mReason').removeAttribute('list');
  $('mCount').hidden = kind !== 'Inventaire';
  if (kind === 'Inventaire') $('mCount').textContent = countLine(p);
}

function move(p) {
  if (cashier || !p) return;
  var chips = MOVE_KINDS
                  .map(function(kind, i) {
                    return '<button type="button" class="chip" data-move="' + esc(kind) +
                        '" aria-pressed="' + (i === 0 ? 'true' : 'false') + '">' + esc(kind) +
                        '</button>';
                  })
                  .join('');
  var body = '<div class="chips move-kinds">' + chips + '</div>' +
      '<p class="hint" id="mHint"></p>' +
      '<label class="field"><span id="mQtyLabel">' + esc('Quantité en ' + p.unit) + '</span>' +
      numberInput('qty', 1, ' id="mQty"') + '</label>' +
      '<p class="live" id="mCount" hidden></p>' +
      fieldHtml('Motif ou fournisseur',
                textInput('reason', '', 'maxlength="300" id="mReason" required')) +
      '<datalist id="supplierList">' + suppliersHtml() + '</datalist>' +
      '<label class="field" id="mCostRow" hidden>Coût unitaire reçu (met à jour le coût du stock)' +
      numberInput('purchaseCost', Number(p.cost) || 0, ' id="mCost" disabled') + '</label>' +
      '<label class="field"><span id="mDocLabel">Pièce / bon (facultatif)</span>' +
      textInput('doc', '', 'maxlength="300" id="mDoc"') + '</label>';
  openForm('Mouvement · ' + p.name, MOVE_KINDS[0], p, body);
  $('formBody').querySelectorAll('[data-move]').forEach(function(chip) {
    chip.addEventListener('click', function() {
      $('formBody').querySelectorAll('[data-move]').forEach(function(other) {
        other.setAttribute('aria-pressed', other === chip ? 'true' : 'false');
      });
      showMoveKind(p);
    });
  });
  // Selected, so that a count typed at once (after a scanned code and its Enter) replaces the 1.
  $('mQty').select();
  $('mQty').addEventListener('input', function() {
    if (selectedKind() === 'Inventaire') $('mCount').textContent = countLine(p);
  });
  showMoveKind(p);
}

function confirmOp(op, p) {
  openForm(op + ' · ' + p.name, op, p, '<p>La fiche et son historique seront conservés.</p>');
}

function submitForm(event) {
  event.preventDefault();
  if (formBusy || !action) return;
  var isMove = !!$('formBody').querySelector('[data-move]');
  var op = isMove ? selectedKind() : action.op;
  var data = Object.assign(
      values($('stockForm')), {id: action.id, rev: action.rev, request: action.request});
  var created = op === 'Création';
  var withoutCodes = created && !String(data.codes || '').trim();
  var newSku = String(data.sku || '').trim().toUpperCase();
  formBusy = true;
  $('formSave').disabled = true;
  showErr($('formErr'), '');
  call(op, data).then(
      function(answer) {
        formBusy = false;
        $('formSave').disabled = false;
        update(answer);
        $('formDlg').close();
        toast(op + ' · Enregistrement effectué.');
        if (withoutCodes) {
          var made = items.find(function(p) { return String(p.sku) === newSku; });
          freshProductId = made ? made.id : 0;
        }
        if (created || op === 'Réactivation') {
          filterIdx = 0;
          setTab('stock');
        } else {
          renderFilterChips();
          render();
        }
      },
      function(error) {
        formBusy = false;
        $('formSave').disabled = false;
        showErr($('formErr'), errorText(error));
      });
}

// The product whose sku or one of whose codes is the code, among those `keep` accepts (all when
// absent). A UPC-A symbol reads as the same number with or without a leading zero, depending on
// the reader, so the other form is tried when the code itself finds nothing.
function productByCode(code, keep) {
  var matches = function(candidate) {
    return items.find(function(p) {
      return (!keep || keep(p)) &&
          (String(p.sku).toUpperCase() === candidate ||
           codesOf(p).some(function(c) { return c.trim().toUpperCase() === candidate; }));
    });
  };
  var found = matches(code);
  if (!found && /^0\d{12}$/.test(code)) found = matches(code.slice(1));
  if (!found && /^\d{12}$/.test(code)) found = matches('0' + code);
  return found;
}

function findExact(code) { return productByCode(code, active); }

function searchKey(event) {
  if (event.key !== 'Enter' || activeTab !== 'stock' || cashier) return;
  event.preventDefault();
  var p = findExact(String($('search').value).trim().toUpperCase());
  if (p)
    move(p);
  else
    toast('Code exact introuvable. Vérifiez la référence.', true);
}

function refresh() {
  return call('state').then(
      function(answer) {
        update(answer);
        render();
        toast('Stock actualisé et vérifié.');
      },
      function(error) { toast(errorText(error), true); });
}

function stockValues(p) {
  return [
    p.sku, p.name, p.category, p.unit, Number(p.qty) || 0, Number(p.reserved) || 0, avail(p),
    p.threshold, p.cost, p.price, p.codes, statusOf(p)
  ];
}

// Quoted, and a text that a spreadsheet would take for a formula is defused with an apostrophe.
function csvCell(value) {
  var text = value === null || value === undefined ? '' : String(value);
  if (typeof value === 'string' && /^[=+@-]/.test(text)) text = '\'' + text;
  return '"' + text.replace(/"/g, '""') + '"';
}

function csvText(history, list) {
  var lines = [history ? JOURNAL_HEADS : STOCK_HEADS].concat(
      list.map(history ? journalValues : stockValues));
  return '\uFEFF' + lines.map(function(line) { return line.map(csvCell).join(';'); }).join('\r\n');
}

// `listed` exports the rows the screen lists; otherwise every product or every journal row.
function csv(history, listed) {
  var list = listed ? rows : history ? logs : items;
  return invoke('export_csv', {key: key, history: history, text: csvText(history, list)})
      .then(
          function(path) { toast('Export enregistré · ' + path); },
          function(sentence) { toast(String(sentence), true); });
}

function bindStockScreens() {
  $('search').addEventListener('input', function() { render(true); });
  $('search').addEventListener('keydown', searchKey);
  $('search').addEventListener('focus', function() { setTimeout(warmSearchTexts); });
  $('formBody').addEventListener('input', sheetInput);
  $('category').addEventListener('change', function() { render(true); });
  $('authorFilter').addEventListener('change', function() { render(true); });
  $('filterChips').addEventListener('click', function(event) {
    var chip = event.target.closest('button.chip');
    if (!chip) return;
    if (chip.dataset.kind !== undefined)
      historyKind = chip.dataset.kind;
    else
      filterIdx = Number(chip.dataset.filter) || 0;
    renderFilterChips();
    render(true);
  });
  $('kpis').addEventListener('click', function(event) {
    var figure = event.target.closest('[data-filter]');
    if (!figure) return;
    filterIdx = Number(figure.dataset.filter) || 0;
    renderFilterChips();
    render(true);
  });
  $('listBody').addEventListener('click', handleActionClick);
  $('listCards').addEventListener('click', handleActionClick);
  $('prevPage').addEventListener('click', function() {
    offset = Math.max(0, offset - PAGE_ROWS);
    render();
  });
  $('nextPage').addEventListener('click', function() {
    if (offset + PAGE_ROWS < rows.length) offset += PAGE_ROWS;
    render();
  });
  $('fabAdd').addEventListener('click', function() { edit(null); });
  $('stockForm').addEventListener('submit', submitForm);
  $('formCancel').addEventListener('click', function() { $('formDlg').close(); });
  $('csvBtn').addEventListener('click', function() { csv(activeTab === 'history', true); });
  $('exportStockBtn').addEventListener('click', function() { csv(false, false); });
  $('exportJournalBtn').addEventListener('click', function() { csv(true, false); });
  $('refreshBtn').addEventListener('click', refresh);
}


var TAB_AREAS = {stock: 'mainView', history: 'mainView', pos: 'pos', board: 'board', vault: 'vaultView'};

function setTab(tab) {
  // 1.
  if (TABS.indexOf(tab) < 0) return;
  if (cashier && CASHIER_TABS.indexOf(tab) < 0) return;
  // 2.
  var changed = tab !== activeTab;
  activeTab = tab;
  document.body.dataset.page = tab;
  if (changed) window.scrollTo(0, 0);
  ['mainView', 'pos', 'board', 'vaultView'].forEach(function (id) {
    setShown(id, TAB_AREAS[tab] === id);
  });
  setShown('kpis', tab !== 'history' && tab !== 'vault' && !cashier);
  setShown('fabAdd', tab === 'stock' && !cashier);
  document.querySelectorAll('#nav [data-tab], #bottomNav [data-tab]').forEach(function (button) {
    var current = button.dataset.tab === tab;
    button.classList.toggle('active', current);
    if (current) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  });
  // 3.
  if (tab === 'pos') {
    if (typeof register !== 'undefined' && register.open) register.open();
  } else if (tab === 'board') {
    if (typeof dashboard !== 'undefined' && dashboard.refresh) dashboard.refresh();
  } else if (tab === 'vault') {
    if (typeof team !== 'undefined' && team.load) team.load();
    if (unified.loadDevices) unified.loadDevices();
    unified.refreshSyncBanner(false);
    renderVault();
  } else {
    // 4.
    $('search').value = '';
    $('category').value = '';
    setShown('catRow', tab === 'stock' && $('category').options.length > 1);
    var history = tab === 'history';
    $('pageTitle').textContent = history
      ? 'Journal du stock'
      : cashier ? 'Stock disponible' : 'Gestion du stock';
    $('pageSub').textContent = history
      ? 'Mouvements et modifications, du plus récent au plus ancien.'
      : cashier
        ? 'Consultation des articles et prix de vente en boutique.'
        : 'Sélectionnez un indicateur pour filtrer les articles.';
    setShown('authorFilter', history);
    renderFilterChips();
    render(true);
    if (window.innerWidth > WIDE_MIN_PX) $('search').focus();
  }
}

var MIN_PASSWORD_CHARS = 10;

// The password rule while a shop is being created: how far the typed password is from it.
function updatePassMeter() {
  var typed = Array.from(String($('pass').value)).length;
  $('passMeter').textContent = typed >= MIN_PASSWORD_CHARS ?
      '✓ Longueur suffisante' :
      typed + ' / ' + MIN_PASSWORD_CHARS + ' caractères au minimum';
  setShown('passMeter', setup);
}

// A return after more than a minute hidden needs the password again, as the auto-lock would.
function watchVisibility() {
  if (document.visibilityState === 'hidden') {
    hiddenSince = Date.now();
    return;
  }
  var away = hiddenSince ? Date.now() - hiddenSince : 0;
  hiddenSince = 0;
  if (key && away > HIDDEN_LOCK_MS) lockNow();
}

document.addEventListener('visibilitychange', watchVisibility);

$('gate').addEventListener('submit', function (event) {
  event.preventDefault();
  var button = $('enter');
  showErr($('authErr'), '');
  button.disabled = true;
  Promise.resolve()
    .then(function () {
      return unified.submitGate();
    })
    .then(
      function () {
        button.disabled = false;
      },
      function (error) {
        button.disabled = false;
        showErr($('authErr'), errorText(error));
      }
    );
});

document.querySelectorAll('#nav [data-tab], #bottomNav [data-tab], #openBoard').forEach(
  function (button) {
    button.addEventListener('click', function () {
      setTab(button.dataset.tab);
    });
  }
);

$('pass').addEventListener('input', updatePassMeter);
$('lock').addEventListener('click', lockNow);
$('vaultLock').addEventListener('click', lockNow);
bindStockScreens();
