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

function reloadPage() {
  window.location.reload();
}

function armAutoLock() {
  clearTimeout(lockTimer);
  lockTimer = setTimeout(lockNow, AUTO_LOCK_MS);
}

function call(op, data) {
  var payload = Object.assign({}, data || {}, {key: key, op: op});
  return invoke('stock_request', {payload: payload}).then(
    function (answer) {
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

function enterSession(answer) {
  // 1.
  key = String(answer.key || '');
  cashier = answer.role === 'cashier';
  ownerName = answer.name ? String(answer.name) : '';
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

// The stock and journal screens draw into these; the frame only calls them.
function render() {}

function renderKpis() {}

function renderVault() {}

function renderFilterChips() {}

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

function updatePassMeter() {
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

$('lock').addEventListener('click', lockNow);
$('vaultLock').addEventListener('click', lockNow);
