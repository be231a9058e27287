'use strict';

// The cashier's till panel on the till tab, and the owner's till-control card that the dashboard
// paints from the period report. Amounts of the report are decimal text: they are read as
// BigInt so that no total ever passes through a float.
var tills = (function() {
  var shift = null;
  var saving = false;
  // The closing payload waiting for the cashier's confirmation.
  var pending = null;
  // The hours live in local storage; when storage refuses them they still hold for this page.
  var hours = {start: readHour('tillStart'), end: readHour('tillEnd')};
  // Session entries of the till journal that the owner unfolded, per card, kept across repaints.
  var unfolded = {};

  function readHour(name) {
    try {
      var value = window.localStorage.getItem(name);
      return /^\d\d:\d\d$/.test(value || '') ? value : '00:00';
    } catch (e) {
      return '00:00';
    }
  }

  function big(value) {
    if (typeof value === 'bigint') return value;
    if (typeof value === 'number' && Number.isInteger(value)) return BigInt(value);
    if (typeof value === 'string' && /^-?\d+$/.test(value)) return BigInt(value);
    return 0n;
  }

  function abs(value) { return value < 0n ? -value : value; }

  function money(value) { return big(value).toLocaleString('fr-FR') + ' F'; }

  function when(ts) {
    return new Date(ts * 1000).toLocaleString('fr-FR', {dateStyle: 'short', timeStyle: 'short'});
  }

  function clock(ts) {
    var d = new Date(ts * 1000);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  function requestId() {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }

  function basketHasLines() {
    return typeof register !== 'undefined' && register && Array.isArray(register.lines) &&
        register.lines.length > 0;
  }

  function isClosed(s) { return s.closed !== null && s.closed !== undefined; }

  function inPeriod(ts, dates) {
    return typeof ts === 'number' && ts >= dates.from && ts < dates.to;
  }

  // Equal hours switch the check off; a start after the end is a window across midnight.
  function outsideHours(ts) {
    var start = hours.start, end = hours.end;
    if (!start || !end || start === end) return false;
    var t = clock(ts);
    if (start < end) return t < start || t >= end;
    return t < start && t >= end;
  }

  function difference(s) { return big(s.counted) - big(s.expected); }

  function gapText(diff) { return (diff < 0n ? 'Manquant ' : 'Excédent ') + money(abs(diff)); }

  // What repeats more often than this is folded into one line.
  var GROUP_FROM = 3;

  // List items of texts, a screenful of them.
  function items(texts) {
    var others = othersText(texts);
    return screenful(texts).map(function(t) { return '<li>' + esc(t) + '</li>'; }).join('') +
        (others ? '<li class="till-more">' + esc(others) + '</li>' : '');
  }

  function more(list) {
    var others = othersText(list);
    return others ? '<p class="till-more">' + esc(others) + '</p>' : '';
  }

  function row(label, value, cls) {
    return '<div class="till-row' + (cls ? ' ' + cls : '') + '"><span>' + esc(label) +
        '</span><b>' + esc(value) + '</b></div>';
  }

  // ---- the cashier's panel ----

  function layout() {
    var panel = $('tillPanel');
    if (!panel) return;
    panel.hidden = !cashier;
    document.body.classList.toggle('till-closed', !!cashier && shift === null);
    if (!cashier) return;
    var open = shift !== null;
    var form = $('tillForm');
    form.reset();
    $('tillPanelTitle').textContent = open ? 'Caisse ouverte · nº ' + shift : 'Ouvrir ma caisse';
    $('tillToggle').hidden = !open;
    $('tillToggle').setAttribute('aria-expanded', 'false');
    form.hidden = open;
    $('tillAmountLabel').textContent =
        open ? 'Espèces comptées, fond inclus (FCFA)' : 'Fond de départ en espèces (FCFA)';
    $('tillAmount').max = open ? '9000000000000' : '999999999';
    $('tillNoteRow').hidden = !open;
    $('tillSubmit').textContent = open ? 'Vérifier le comptage' : 'Ouvrir ma caisse';
  }

  // The panel as last laid out; an answer that leaves the till as it was keeps the form, what is
  // typed in it and whether it is unfolded.
  var laidOut = '';

  function sync(state) {
    var id = state && state.shift;
    shift = typeof id === 'number' ? id : null;
    var now = String(cashier) + ':' + shift;
    if (now === laidOut) return;
    laidOut = now;
    layout();
  }

  function toggle() {
    if (basketHasLines()) {
      toast('Terminez ou mettez en attente votre panier.', true);
      return;
    }
    var form = $('tillForm');
    form.hidden = !form.hidden;
    $('tillToggle').setAttribute('aria-expanded', String(!form.hidden));
    if (!form.hidden) $('tillAmount').focus();
  }

  function send(op, payload) {
    saving = true;
    $('tillSubmit').disabled = true;
    $('tillClose').disabled = true;
    call(op, payload)
        .then(
            function(answer) {
              closeDialog();
              update(answer);
              if (typeof register !== 'undefined') register.open();
              toast(op === 'closeTill' ? 'Clôture enregistrée.' : 'Caisse ouverte.');
            },
            function(err) {
              closeDialog();
              toast(err.message, true);
            })
        .finally(function() {
          saving = false;
          $('tillSubmit').disabled = false;
          $('tillClose').disabled = false;
        });
  }

  function closeDialog() {
    var dialog = $('tillConfirm');
    if (dialog.open) dialog.close();
  }

  function submit(event) {
    event.preventDefault();
    if (saving) return;
    if (shift !== null && basketHasLines()) {
      toast('Terminez le panier en cours.', true);
      return;
    }
    var payload = {
      amount: Number($('tillAmount').value),
      shift: shift,
      note: $('tillNote').value,
      request: requestId(),
    };
    if (shift === null) {
      send('openTill', payload);
      return;
    }
    pending = payload;
    $('tillConfirmText').textContent =
        'Vous déclarez ' + money(payload.amount) + ' en espèces. Ce comptage sera définitif.';
    $('tillConfirm').showModal();
  }

  function confirmClose() {
    if (saving || !pending) return;
    send('closeTill', pending);
  }

  // ---- monitored hours ----

  function changeHours() {
    hours.start = $('tillStart').value || '00:00';
    hours.end = $('tillEnd').value || '00:00';
    try {
      window.localStorage.setItem('tillStart', hours.start);
      window.localStorage.setItem('tillEnd', hours.end);
    } catch (e) {
      toast('Horaires valables pour cette session.', true);
    }
    // The hours are typed in the middle of the dashboard: its figures stay while it recomputes.
    if (typeof dashboard !== 'undefined') dashboard.refresh(true);
  }

  // ---- the owner's till-control card ----

  function sessionEntry(s, open) {
    var closed = isClosed(s);
    var diff = closed ? difference(s) : 0n;
    var status = !closed ? 'Ouverte' : diff === 0n ? 'Équilibrée' : gapText(diff);
    var cash = big(s.cash), mobile = big(s.mobile);
    var expected = closed ? big(s.expected) : big(s.float) + cash;
    var count = typeof s.count === 'number' ? s.count : 0;
    var html = '<details class="till-session" data-id="' + esc(String(s.id)) + '"' +
        (open ? ' open' : '') + '><summary><span>' + esc(s.author + ' · nº ' + s.id) +
        '</span><b class="till-status' + (closed && diff !== 0n ? ' neg' : '') + '">' +
        esc(status) + '</b><small>' + esc(when(s.opened) + (closed ? ' → ' + when(s.closed) : '')) +
        '</small></summary>';
    html += row('Fond de départ', money(s.float));
    html += row('Espèces vendues', money(cash));
    html += row('Mobile Money déclaré', money(mobile));
    html += row(count + (count > 1 ? ' ventes' : ' vente'), money(cash + mobile));
    html += row('Espèces attendues', money(expected));
    if (closed) {
      html += row('Espèces comptées', money(s.counted));
      html += row('Écart', (diff > 0n ? '+' : '') + money(diff), diff < 0n ? 'neg' : '');
    }
    if (s.note) html += '<p class="till-note">' + esc(s.note) + '</p>';
    return html + '</details>';
  }

  function paint(elementId, report, dates, seller) {
    var el = $(elementId);
    if (!el || !report) return;
    seller = seller || '';
    var mine = function(author) { return seller === '' || author === seller; };
    var kept = (report.shifts || []).filter(function(s) {
      return mine(s.author) && (!isClosed(s) || inPeriod(s.closed, dates));
    });
    var gaps = kept.filter(function(s) { return isClosed(s) && difference(s) !== 0n; });
    var events = (report.events ||
                  []).filter(function(e) { return inPeriod(e.ts, dates) && mine(e.author); });
    var returns = events.filter(function(e) { return e.kind === 'refund'; });
    var discards = events.filter(function(e) { return e.kind === 'discard'; });
    var refundedCash = 0n, reductions = 0n;
    returns.forEach(function(e) {
      refundedCash += big(e.value) - big(e.reduction);
      reductions += big(e.reduction);
    });

    var warnings = [];
    var inventories = [];
    events.forEach(function(e) {
      if (e.kind !== 'inventory') return;
      var v = big(e.value);
      inventories.push(
          'Inventaire · ' + e.name + ' · ' + (v > 0n ? '+' : '') + v.toLocaleString('fr-FR') +
          ' · ' + when(e.ts));
    });
    // A day of counting gives hundreds of corrections: they fold into one line.
    var inventoryGroup = inventories.length > GROUP_FROM;
    if (!inventoryGroup) warnings = inventories.slice();
    var discardsBy = new Map();
    discards.forEach(function(
        e) { discardsBy.set(e.author, (discardsBy.get(e.author) || 0) + 1); });
    discardsBy.forEach(function(n, author) {
      if (n >= 3)
        warnings.push(author + ' · ' + n + ' paniers en attente supprimés sur la période');
    });
    kept.forEach(function(s) {
      if (outsideHours(s.opened)) {
        warnings.push(s.author + ' · ouverture hors horaires · ' + when(s.opened));
      }
    });

    var html = '<h3>Contrôle des caisses</h3>';
    if (gaps.length) {
      html += '<div class="till-alert" role="alert"><strong>' + gaps.length +
          (gaps.length > 1 ? ' clôtures avec écart à vérifier' : ' clôture avec écart à vérifier') +
          '</strong><ul>' +
          items(gaps.map(function(
              s) { return s.author + ' · nº ' + s.id + ' · ' + gapText(difference(s)); })) +
          '</ul></div>';
    }
    if (warnings.length || inventoryGroup) {
      html += '<ul class="till-warnings">';
      if (inventoryGroup) {
        html += '<li><details class="till-group" data-key="inventories"><summary>' +
            esc(fmt(inventories.length) + ' inventaires') + '</summary><ul>' + items(inventories) +
            '</ul></details></li>';
      }
      html += items(warnings) + '</ul>';
    }
    if (discards.length) {
      html += '<details class="till-discards" data-key="discards">' +
          '<summary>Paniers en attente supprimés</summary>';
      screenful(discards).forEach(function(
          e) { html += row(e.author + ' · ' + when(e.ts), money(e.value)); });
      html += more(discards) + '</details>';
    }
    if (report.cash !== undefined) {
      var cash = big(report.cash), collected = big(report.collected);
      html += '<section class="till-block"><h4>Encaissements de la période</h4>';
      html += row('Espèces sur ventes', money(cash));
      html += row('Remboursements clients', money(collected));
      html += row('Espèces totales reçues', money(cash + collected));
      html += row('Mobile Money déclaré', money(report.mobile));
      html += row('Crédit accordé', money(report.debt));
      html += row('Remises accordées', money(report.discounts));
      html += '</section>';
    }
    if (returns.length) {
      html += '<section class="till-block"><h4>Retours validés par la propriétaire</h4>';
      screenful(returns).forEach(function(e) {
        html += row(ticketLabel(e.ticket) + ' · ' + e.author + ' · ' + when(e.ts), money(e.value));
      });
      html += more(returns);
      html += row('Espèces remboursées hors caisse vendeur', money(refundedCash));
      html += row('Réduction de dettes', money(reductions));
      html += '</section>';
    }
    var sellers = (report.sellers || []).filter(function(s) { return mine(s.name); });
    html += '<section class="till-block"><h4>Ventes avant retours</h4>';
    if (!sellers.length) html += '<p class="till-empty">Aucune vente.</p>';
    sellers.forEach(function(s) {
      var total = big(s.total), mobile = big(s.mobile), debt = big(s.debt);
      html += row(s.name + ' · ' + s.count + (s.count > 1 ? ' ventes' : ' vente'), money(total));
      html += '<p class="till-sub">' +
          esc('Espèces ' + money(total - mobile - debt) + ' · Mobile Money ' + money(mobile) +
              (debt > 0n ? ' · Crédit accordé ' + money(debt) : '')) +
          '</p>';
    });
    html += '</section>';
    html += '<section class="till-block"><h4>Journal des caisses</h4><p class="till-sub">' +
        'Caisses ouvertes et clôtures de la période. Les montants couvrent chaque session ' +
        'entière.</p>';
    var open = unfolded[elementId] || (unfolded[elementId] = new Set());
    if (!kept.length) html += '<p class="till-empty">Aucune session sur cette période.</p>';
    screenful(kept).forEach(function(s) { html += sessionEntry(s, open.has(String(s.id))); });
    html += more(kept) + '</section>';
    // A repaint keeps the folds the owner opened and the page where it was.
    redrawKeeping(el, html);
    el.querySelectorAll('details.till-session').forEach(function(d) {
      d.addEventListener('toggle', function() {
        if (d.open)
          open.add(d.dataset.id);
        else
          open.delete(d.dataset.id);
      });
    });
  }

  function current() { return shift; }

  function bind() {
    var form = $('tillForm');
    if (form) {
      form.addEventListener('submit', submit);
      $('tillToggle').addEventListener('click', toggle);
      $('tillBack').addEventListener('click', closeDialog);
      $('tillClose').addEventListener('click', confirmClose);
      $('tillConfirm').addEventListener('cancel', function(event) {
        if (saving) event.preventDefault();
      });
    }
    var start = $('tillStart'), end = $('tillEnd');
    if (start && end) {
      start.value = hours.start;
      end.value = hours.end;
      start.addEventListener('change', changeHours);
      end.addEventListener('change', changeHours);
    }
  }

  bind();
  return {sync: sync, current: current, paint: paint};
})();
