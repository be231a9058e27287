'use strict';

// The vault's cashier accounts, the gate's role switch and the receipt text. A cashier is always
// named by the author label the core gives ("Name (@login)"), the same text the journal and the
// tickets carry, so the "Historique" button can filter the journal on it.
var team = (function() {
  var MIN_PASSWORD = 10;
  var accounts = [];
  var action = null;  // {op, account}
  var sending = false;

  var DIALOG = {
    createCashier: {title: 'Nouveau caissier', button: 'Créer'},
    resetCashier: {title: 'Changer le mot de passe', button: 'Enregistrer'},
    disableCashier: {title: 'Désactiver ce compte ?', button: 'Désactiver'},
    enableCashier: {title: 'Réactiver ce compte ?', button: 'Réactiver'},
  };

  function online() {
    return typeof unified !== 'undefined' && unified.isActive && unified.isActive();
  }

  function chars(text) { return Array.from(text).length; }

  function draw(answer) {
    accounts = (answer && answer.accounts) || [];
    var status = answer && answer.backup === false ?
        'Compte enregistré. Copie de sauvegarde en attente.' :
        accounts.length ? '' :
                          'Aucun caissier enregistré pour le moment.';
    $('staffStatus').textContent = status;
    $('staffStatus').hidden = status === '';
    var qr = online() && typeof unified.inviteCashierQr === 'function';
    $('staffList').innerHTML =
        accounts
            .map(function(a, i) {
              return (
                  '<div class="staff-card' + (a.enabled ? '' : ' off') + '" data-account="' + i +
                  '"><div class="staff-id"><strong>' + esc(a.name) + '</strong><span class="pill' +
                  (a.enabled ? ' ok' : ' warn') + '">' + (a.enabled ? 'Actif' : 'Désactivé') +
                  '</span><span class="muted">@' + esc(a.login) +
                  '</span></div><div class="staff-actions">' +
                  (a.enabled && qr ? '<button type="button" data-staff="qr">QR privé</button>' :
                                     '') +
                  '<button type="button" data-staff="history">Historique</button>' +
                  '<button type="button" data-staff="resetCashier">Mot de passe</button>' +
                  (a.enabled ?
                       '<button type="button" class="danger" data-staff="disableCashier">Désactiver</button>' :
                       '<button type="button" data-staff="enableCashier">Réactiver</button>') +
                  '</div></div>');
            })
            .join('');
  }

  function load() {
    return call('accounts').then(draw, function(error) {
      $('staffStatus').hidden = false;
      $('staffStatus').textContent = errorText(error);
    });
  }

  function history(account) {
    var rows = (logs || []).filter(function(r) { return r.author === account.author; });
    if (!rows.length) {
      toast('Aucune opération pour ce compte.');
      return;
    }
    setTab('history');
    var filter = $('authorFilter');
    if (filter) {
      filter.value = account.author;
      filter.dispatchEvent(new Event('change'));
    }
  }

  function open(op, account) {
    action = {op: op, account: account || null};
    var create = op === 'createCashier';
    var withPassword = create || op === 'resetCashier';
    $('staffForm').reset();
    $('staffTitle').textContent = DIALOG[op].title;
    $('staffSubmit').textContent = DIALOG[op].button;
    $('staffNameRow').hidden = !create;
    $('staffLoginRow').hidden = !create;
    $('staffName').required = create;
    $('staffLogin').required = create;
    $('staffPassRow').hidden = !withPassword;
    $('staffConfirmRow').hidden = !withPassword;
    // Without the online part nobody could ever reach an account created without a password.
    var passwordRequired = op === 'resetCashier' || (create && !online());
    $('staffPass').required = passwordRequired;
    $('staffConfirm').required = passwordRequired;
    $('staffWho').hidden = create;
    $('staffWho').textContent =
        create ? '' : account.author + ' · Les anciennes ventes restent dans le journal.';
    $('staffNote').hidden = !create;
    $('staffNote').textContent = !create ?
        '' :
        online() ?
        'Choisissez un identifiant unique dans la boutique, par exemple « awa.caisse ». Laissez le mot de passe vide si le caissier scannera votre QR code pour choisir le sien.' :
        'Choisissez un identifiant personnel et un mot de passe distinct du vôtre.';
    showErr($('staffErr'), '');
    $('staffSubmit').disabled = false;
    $('staffCancel').disabled = false;
    $('staffDialog').showModal();
    (create ? $('staffName') : withPassword ? $('staffPass') : $('staffSubmit')).focus();
  }

  function submit() {
    if (sending || !action) return;
    var op = action.op;
    var create = op === 'createCashier';
    var password = $('staffPass').value;
    var checked = op === 'resetCashier' || password !== '' || (create && !online());
    if (checked && password !== $('staffConfirm').value) {
      showErr($('staffErr'), 'Les mots de passe diffèrent.');
      return;
    }
    if (checked && chars(password.trim()) < MIN_PASSWORD) {
      showErr($('staffErr'), 'Choisissez au moins 10 caractères.');
      return;
    }
    var login = create ? $('staffLogin').value.trim().toLowerCase() : action.account.login;
    var name = create ? $('staffName').value.trim() : action.account.name;
    sending = true;
    $('staffSubmit').disabled = true;
    $('staffCancel').disabled = true;
    showErr($('staffErr'), '');
    call(op, {
      login: login,
      name: name,
      password: op === 'createCashier' || op === 'resetCashier' ? password : ''
    })
        .then(
            function(answer) {
              draw(answer);
              $('staffDialog').close();
              action = null;
              toast('Compte caissier enregistré.');
              if (online()) {
                unified.refreshSyncBanner(true);
                if (create && password === '' && unified.inviteCashierQr)
                  unified.inviteCashierQr(login, name);
              }
            },
            function(error) { showErr($('staffErr'), errorText(error)); })
        .then(function() {
          sending = false;
          $('staffSubmit').disabled = false;
          $('staffCancel').disabled = false;
        });
  }

  function bind() {
    if (!$('staffList')) return;
    $('staffAdd').addEventListener('click', function() { open('createCashier'); });
    $('staffList').addEventListener('click', function(e) {
      var b = e.target.closest('[data-staff]');
      if (!b) return;
      var account = accounts[Number(b.closest('[data-account]').dataset.account)];
      if (!account) return;
      var what = b.dataset.staff;
      if (what === 'qr')
        unified.inviteCashierQr(account.login, account.name);
      else if (what === 'history')
        history(account);
      else
        open(what, account);
    });
    $('staffForm').addEventListener('submit', function(e) {
      e.preventDefault();
      submit();
    });
    $('staffCancel').addEventListener('click', function() {
      if (!sending) $('staffDialog').close();
    });
    $('staffDialog').addEventListener('cancel', function(e) {
      if (sending) e.preventDefault();
    });
  }

  bind();

  return {load: load};
})();

// The gate's two role buttons: the online part decides which fields the chosen role needs.
function chooseProfile(isCashier) {
  var owner = $('ownerRole');
  var cashierButton = $('cashierRole');
  if (owner) owner.setAttribute('aria-pressed', String(!isCashier));
  if (cashierButton) cashierButton.setAttribute('aria-pressed', String(!!isCashier));
  if ($('pass')) $('pass').value = '';
  if ($('loginId')) $('loginId').value = '';
  if (typeof unified !== 'undefined') unified.applyAuthLayout();
}

(function() {
if ($('ownerRole')) {
  $('ownerRole').addEventListener('click', function() { chooseProfile(false); });
}
if ($('cashierRole')) {
  $('cashierRole').addEventListener('click', function() { chooseProfile(true); });
}
if ($('authorFilter')) {
  $('authorFilter').addEventListener('change', function() { render(true); });
}
})();

function receiptTitle() {
  var shown = $('topBrandName') ? $('topBrandName').textContent.trim() : '';
  if (shown) return shown;
  return (typeof KUV_BRAND !== 'undefined' && KUV_BRAND.productName) || 'KUV POS';
}

function receiptFooter() {
  return (typeof KUV_BRAND !== 'undefined' && KUV_BRAND.receiptFooter) || '';
}

// The plain text of a ticket as it prints: one fact per line, so that it reads the same on a
// narrow receipt printer and on an A4 page saved as PDF.
function receiptText(ticket, invoice) {
  function amount(n) { return fmt(n || 0) + ' FCFA'; }
  var out = [];
  out.push(receiptTitle());
  out.push((invoice ? 'FACTURE · ' : 'REÇU · ') + ticketLabel(ticket.number));
  out.push(ticket.ts ? new Date(ticket.ts * 1000).toLocaleString('fr-FR') : '');
  out.push('Vendeur : ' + (ticket.author || ''));
  if (ticket.shift !== undefined && ticket.shift !== null) out.push('Caisse nº ' + ticket.shift);
  out.push('');
  (ticket.lines || []).forEach(function(l) {
    out.push(l.name);
    out.push(l.qty + ' × ' + amount(l.price) + ' = ' + amount(l.qty * l.price));
  });
  out.push('');
  out.push('Remise : ' + amount(ticket.discount));
  out.push('TOTAL : ' + amount(ticket.total));
  if (ticket.customerName) out.push('Client : ' + ticket.customerName);
  if (ticket.mobile !== undefined && ticket.mobile !== null) {
    out.push('Espèces : ' + amount(ticket.cash));
    out.push('Mobile Money : ' + amount(ticket.mobile));
    out.push('Référence : ' + (ticket.reference || ''));
  } else if (ticket.method === 'Mobile Money') {
    out.push('Mobile Money : ' + amount(ticket.total));
    out.push('Référence : ' + (ticket.reference || ''));
  } else {
    out.push('Espèces : ' + amount(ticket.cash));
    out.push('Monnaie : ' + amount(ticket.change));
  }
  out.push('Reste dû à la vente : ' + amount(ticket.debt));
  if (ticket.debt) out.push('Échéance : ' + dayText(ticket.dueDate));
  out.push('');
  out.push('Merci de votre visite !');
  out.push(receiptFooter() || 'Merci de votre visite !');
  return out.join('\n');
}

function printReceipt(ticket, invoice) {
  $('receiptPrint').textContent = receiptText(ticket, invoice);
  window.print();
}
