'use strict';

// Credit, contacts and returns of the till tab: the owner's panel of customer and supplier
// cards, the customer choice of the payment form and the return form under each ticket.
// Uses the globals of app.js; every list comes from the last state answer.
var commerce = (function() {
  var KIND_CUSTOMER = 'Client';
  var KIND_SUPPLIER = 'Fournisseur';
  var KIND_RECEPTION = 'Réception';
  var METHOD_CREDIT = 'Crédit';

  // Cards drawn at first and at each step of scrolling: enough to fill a tall window with
  // folded cards, few enough that an answer of a large shop redraws at once.
  var CARD_STEP = 10;

  var contacts = [];
  var purchases = [];
  var repayments = [];
  var refunds = [];
  var tickets = [];
  // Indexes of the last answer, built once per answer instead of a scan per card.
  var purchasesBy = new Map();
  var repaymentsBy = new Map();
  var dueBy = new Map();
  var searchText = new Map();
  var contactsById = new Map();
  // Receptions by the reason they carry, built from the journal when a supplier card needs them.
  var receptionsFrom = null;
  var receptionsBy = new Map();
  // What the panel drew last: the cards matching the search, how many of them are drawn, and the
  // data they show, so that an answer that changes none of it redraws nothing.
  var shown = [];
  var drawnCards = CARD_STEP;
  // The till's customer choice as last drawn: its element and the customers it lists.
  var choiceSelect = null;
  var choiceDrawn = '';
  var drawnQuery = null;
  var drawnData = '';
  var dataKey = '';
  var moreWatcher = null;

  function list(value) { return Array.isArray(value) ? value : []; }

  function big(value) {
    var n = Number(value);
    return Number.isSafeInteger(n) ? BigInt(n) : 0n;
  }

  function money(value) { return fmt(value) + ' F'; }

  function day(ts) { return new Date(Number(ts) * 1000).toLocaleDateString('fr-FR'); }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // Due dates are stored as year-month-day text, so a plain text comparison orders them.
  function isoOf(date) {
    return date.getFullYear() + '-' + pad2(date.getMonth() + 1) + '-' + pad2(date.getDate());
  }

  function today() { return isoOf(new Date()); }

  function newRequestId() {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }

  function errorMessage(error) { return error instanceof Error ? error.message : String(error); }

  function cardLabel(contact) {
    var label = contact.name + ' · nº ' + contact.id;
    if (contact.kind === KIND_CUSTOMER && contact.phone) label += ' · ' + contact.phone;
    return label;
  }

  function ticketsOf(contact) { return purchasesBy.get(contact.id) || []; }

  function balanceSum(rows) {
    return rows.reduce(function(sum, p) { return sum + big(p.balance); }, 0n);
  }

  function grouped(rows, field) {
    var out = new Map();
    rows.forEach(function(row) {
      var group = out.get(row[field]);
      if (group)
        group.push(row);
      else
        out.set(row[field], [row]);
    });
    return out;
  }

  function index() {
    purchasesBy = grouped(purchases, 'customer');
    repaymentsBy = grouped(repayments, 'ticket');
    dueBy = new Map();
    purchasesBy.forEach(function(rows, customer) { dueBy.set(customer, balanceSum(rows)); });
    searchText = new Map();
    contactsById = new Map();
    contacts.forEach(function(c) {
      contactsById.set(c.id, c);
      searchText.set(c, (cardLabel(c) + ' ' + (c.phone || '')).toLowerCase());
    });
  }

  function receptionsOf(label) {
    var journal = list(logs);
    if (receptionsFrom !== journal) {
      receptionsFrom = journal;
      receptionsBy =
          grouped(journal.filter(function(row) { return row.kind === KIND_RECEPTION; }), 'reason');
    }
    return receptionsBy.get(label) || [];
  }

  // ---- Panel ----

  function cardTitle(contact) {
    var title = contact.kind + ' · ' + cardLabel(contact);
    if (contact.kind === KIND_SUPPLIER && contact.phone) title += ' · ' + contact.phone;
    if (contact.kind === KIND_CUSTOMER) {
      var due = dueBy.get(contact.id) || 0n;
      if (due > 0n) title += ' · Dû ' + money(due);
    }
    return title;
  }

  function repaymentLines(ticketId) {
    return (repaymentsBy.get(ticketId) || [])
        .map(function(r) {
          return (
              '<li class="repayment">Reçu le ' + esc(day(r.ts)) + ' · ' + esc(money(r.amount)) +
              ' · ' + esc(r.author) + '</li>');
        })
        .join('');
  }

  function purchaseMarkup(p) {
    var balance = big(p.balance);
    var line = ticketLabel(p.id) + ' · ' + day(p.ts) + ' · ' + money(p.total);
    if (balance > 0n) {
      var late = String(p.dueDate) < today();
      line += ' · Reste ' + money(balance) + ' · ' + (late ? 'En retard depuis le ' : 'Échéance ') +
          dayText(p.dueDate);
    } else {
      line += ' · Soldé';
    }
    var html = '<li class="purchase' + (balance > 0n ? ' open' : '') + '">' +
        '<span class="purchase-line">' + esc(line) + '</span>';
    var paid = repaymentLines(p.id);
    if (paid) html += '<ul class="repayments">' + paid + '</ul>';
    if (balance > 0n) {
      html += '<form class="repay-form" data-ticket="' + esc(p.id) + '" data-key="repay-' +
          esc(p.id) + '">' +
          '<label>Remboursement en espèces (FCFA)' +
          '<input type="number" name="amount" min="1" max="' + esc(balance) +
          '" step="1" inputmode="numeric" required></label>' +
          '<button type="submit">Enregistrer le règlement</button></form>';
    }
    return html + '</li>';
  }

  function receptionMarkup(contact) {
    return receptionsOf(cardLabel(contact))
        .map(function(row) {
          var value = big(row.cost) * big(row.delta);
          return (
              '<li class="reception">' + esc(day(row.ts)) + ' · ' + esc(row.name) + ' × ' +
              esc(fmt(row.delta)) + ' · ' + esc(money(value)) + ' · ' + esc(row.doc) + '</li>');
        })
        .join('');
  }

  function bodyMarkup(contact) {
    var body = contact.kind === KIND_CUSTOMER ? ticketsOf(contact).map(purchaseMarkup).join('') :
                                                receptionMarkup(contact);
    return body ? '<ul class="contact-ops">' + body + '</ul>' :
                  '<p class="empty">Aucune opération associée.</p>';
  }

  // A folded card is drawn as its title; what it lists follows when the page is idle, or at once
  // when it is opened. A card open or holding what the owner typed is drawn whole.
  function cardMarkup(contact, whole) {
    return (
        '<details class="contact-card" data-contact="' + esc(contact.id) + '" data-key="contact-' +
        esc(contact.id) + '"' + (whole ? '' : ' data-later') + '><summary>' +
        esc(cardTitle(contact)) + '</summary>' + (whole ? bodyMarkup(contact) : '') + '</details>');
  }

  function fillCard(card) {
    if (!card.hasAttribute('data-later')) return;
    card.removeAttribute('data-later');
    var contact = contactsById.get(Number(card.dataset.contact));
    if (contact) card.insertAdjacentHTML('beforeend', bodyMarkup(contact));
  }

  function fillLater(box) {
    var fill = function() { box.querySelectorAll('details[data-later]').forEach(fillCard); };
    if (typeof requestIdleCallback === 'function')
      requestIdleCallback(fill, {timeout: 500});
    else
      setTimeout(fill);
  }

  function matches(contact, query) { return !query || searchText.get(contact).indexOf(query) >= 0; }

  function cardsMarkup(from, to, whole) {
    var html = shown.slice(from, to)
                   .map(function(c) { return cardMarkup(c, whole && whole.has(c.id)); })
                   .join('');
    return to < shown.length ? html + '<p class="more-cards" data-more></p>' : html;
  }

  // The cards to draw whole: those open, and those holding a value the owner typed.
  function wholeCards(box) {
    var whole = new Set();
    box.querySelectorAll('details.contact-card').forEach(function(card) {
      var typed = Array.prototype.some.call(card.querySelectorAll('input'), typedIn);
      if (card.open || typed) whole.add(Number(card.dataset.contact));
    });
    return whole;
  }

  // The cards below those drawn are drawn when the owner scrolls near the end of the list.
  function watchMore(box) {
    if (moreWatcher) moreWatcher.disconnect();
    var mark = box.querySelector('[data-more]');
    if (!mark || typeof IntersectionObserver !== 'function') return;
    moreWatcher = new IntersectionObserver(function(seen) {
      if (!seen.some(function(entry) { return entry.isIntersecting; })) return;
      moreWatcher.disconnect();
      var from = drawnCards;
      drawnCards += CARD_STEP;
      mark.remove();
      box.insertAdjacentHTML('beforeend', cardsMarkup(from, drawnCards));
      fillLater(box);
      watchMore(box);
    }, {rootMargin: '600px 0px'});
    moreWatcher.observe(mark);
  }

  function renderPanel() {
    var box = $('contactList');
    if (!box) return;
    var query = $('contactSearch').value.trim().toLowerCase();
    if (query === drawnQuery && dataKey === drawnData) return;
    if (query !== drawnQuery) drawnCards = CARD_STEP;
    drawnQuery = query;
    drawnData = dataKey;
    $('creditTotal').textContent = 'Crédits à recouvrer · ' + money(balanceSum(purchases));
    shown = contacts.filter(function(c) { return matches(c, query); });
    // The cards the owner had opened stay open and what was typed in them stays (a repayment
    // being typed survives a state answer); the drawn part of the list keeps its length.
    redrawKeeping(
        box,
        shown.length ? cardsMarkup(0, drawnCards, wholeCards(box)) :
                       '<p class="empty">Aucune fiche.</p>');
    fillLater(box);
    watchMore(box);
  }

  // ---- Payment form of the till ----

  function hideCreditMethod(hidden) {
    var method = $('payMethod');
    if (!method) return;
    Array.prototype.forEach.call(method.options || [], function(option) {
      if (option.value === METHOD_CREDIT) {
        option.hidden = hidden;
        option.disabled = hidden;
      }
    });
  }

  function rebuildCustomerChoice() {
    var select = $('customer');
    if (!select) return;
    var kept = select.value;
    var customers = contacts.filter(function(c) { return c.kind === KIND_CUSTOMER; });
    // Thousands of options drawn again on every answer would slow every op of the till: the
    // list is rebuilt only when the customers it names have changed.
    var labels = customers.map(function(c) { return [c.id, cardLabel(c)]; });
    var drawn = JSON.stringify(labels);
    if (select !== choiceSelect || drawn !== choiceDrawn) {
      choiceSelect = select;
      choiceDrawn = drawn;
      select.replaceChildren(new Option('Vente anonyme', ''));
      labels.forEach(function(l) { select.appendChild(new Option(l[1], String(l[0]))); });
    }
    var still = customers.some(function(c) { return String(c.id) === kept; });
    select.value = still ? kept : '';
    if (select.value !== kept) select.dispatchEvent(new Event('change', {bubbles: true}));
  }

  function sync(state) {
    contacts = list(state.contacts);
    purchases = list(state.purchases);
    repayments = list(state.repayments);
    refunds = list(state.refunds);
    tickets = list(state.tickets);
    index();
    // What the cards draw; of the journal, only the supplier cards' receptions, and since it only
    // ever grows at its head, a new reception is the first one found. A sale or a stock move
    // leaves the cards as they are.
    var latest = list(logs).find(function(row) { return row.kind === KIND_RECEPTION; });
    dataKey = JSON.stringify([contacts, purchases, repayments, today()]) + ':' +
        (latest ? latest.id : '');
    if ($('commercePanel')) $('commercePanel').hidden = cashier;
    if ($('customerRow')) $('customerRow').hidden = cashier;
    hideCreditMethod(cashier);
    rebuildCustomerChoice();
    if ($('dueDate')) $('dueDate').min = today();
    renderPanel();
  }

  function suppliers() {
    return contacts.filter(function(c) { return c.kind === KIND_SUPPLIER; })
        .map(function(c) { return '<option value="' + esc(cardLabel(c)) + '"></option>'; })
        .join('');
  }

  // ---- Due date field ----

  // A browser's own date field writes the day in the machine's order (02/15/2027 on an American
  // system), shows a faint date when empty and takes no typed digits in WebKitGTK. The due date is
  // a plain text field instead, masked as dd/mm/yyyy, with a calendar of our own in French.
  var MONTHS = ['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août',
    'septembre', 'octobre', 'novembre', 'décembre'];
  var WEEKDAYS = ['lu', 'ma', 'me', 'je', 've', 'sa', 'di'];
  var calendarMonth = null;  // the first day of the month shown

  // The digits typed, at most eight, with the slashes put back; the caret stays after the same
  // digit, so a digit corrected in the middle does not send it to the end.
  function maskDueDate(field) {
    var typed = String(field.value);
    var iso = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typed.trim());
    if (iso) typed = iso[3] + iso[2] + iso[1];
    var caret = field.selectionStart === null ? typed.length : field.selectionStart;
    var before = typed.slice(0, caret).replace(/\D/g, '').length;
    var digits = typed.replace(/\D/g, '').slice(0, 8);
    var masked = digits.slice(0, 2) + (digits.length > 2 ? '/' + digits.slice(2, 4) : '') +
        (digits.length > 4 ? '/' + digits.slice(4) : '');
    if (masked === field.value) return;
    field.value = masked;
    var at = 0;
    for (var seen = 0; at < masked.length && seen < before; at++) {
      if (masked[at] !== '/') seen++;
    }
    if (document.activeElement === field) field.setSelectionRange(at, at);
  }

  function calendarHtml(field) {
    var first = calendarMonth;
    var min = field.min || today();
    var chosen = dayFromText(field.value);
    var minMonth = min.slice(0, 7);
    var shownMonth = isoOf(first).slice(0, 7);
    var html = '<div class="calendar-head">' +
        '<button type="button" data-step="-1" aria-label="Mois précédent"' +
        (shownMonth <= minMonth ? ' disabled' : '') + '>‹</button>' +
        '<strong class="calendar-title" aria-live="polite">' +
        esc(MONTHS[first.getMonth()] + ' ' + first.getFullYear()) + '</strong>' +
        '<button type="button" data-step="1" aria-label="Mois suivant">›</button></div>' +
        '<table><thead><tr>' +
        WEEKDAYS.map(function(d) { return '<th scope="col">' + d + '</th>'; }).join('') +
        '</tr></thead><tbody><tr>';
    // Weeks start on Monday.
    var lead = (first.getDay() + 6) % 7;
    for (var i = 0; i < lead; i++) html += '<td></td>';
    var cell = lead;
    var last = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
    for (var d = 1; d <= last; d++, cell++) {
      if (cell && cell % 7 === 0) html += '</tr><tr>';
      var iso = isoOf(new Date(first.getFullYear(), first.getMonth(), d));
      html += '<td><button type="button" data-day="' + iso + '"' +
          (iso === today() ? ' class="today"' : '') +
          (iso === chosen ? ' aria-pressed="true"' : '') + (iso < min ? ' disabled' : '') + '>' +
          d + '</button></td>';
    }
    return html + '</tr></tbody></table>';
  }

  function drawCalendar() { $('dueCalendar').innerHTML = calendarHtml($('dueDate')); }

  function openCalendar() {
    var chosen = dayFromText($('dueDate').value);
    var from = chosen ? new Date(Number(chosen.slice(0, 4)), Number(chosen.slice(5, 7)) - 1, 1) :
                        new Date();
    calendarMonth = new Date(from.getFullYear(), from.getMonth(), 1);
    drawCalendar();
    $('dueCalendar').hidden = false;
    $('dueCalendarBtn').setAttribute('aria-expanded', 'true');
    var focus = $('dueCalendar').querySelector('[aria-pressed="true"], .today, [data-day]:enabled');
    if (focus) focus.focus();
  }

  function closeCalendar(refocus) {
    if ($('dueCalendar').hidden) return;
    $('dueCalendar').hidden = true;
    $('dueCalendarBtn').setAttribute('aria-expanded', 'false');
    if (refocus) refocus.focus();
  }

  function calendarClick(event) {
    var step = event.target.closest('[data-step]');
    if (step && !step.disabled) {
      calendarMonth = new Date(
          calendarMonth.getFullYear(), calendarMonth.getMonth() + Number(step.dataset.step), 1);
      drawCalendar();
      var again = $('dueCalendar').querySelector('[data-step="' + step.dataset.step + '"]');
      if (again && !again.disabled) again.focus();
      return;
    }
    var day = event.target.closest('[data-day]');
    if (!day || day.disabled) return;
    var field = $('dueDate');
    field.value = dayText(day.dataset.day);
    closeCalendar(field);
    // The till reads the field on its input events, as for a typed date.
    field.dispatchEvent(new Event('input', {bubbles: true}));
  }

  function bindDueDate() {
    var field = $('dueDate');
    if (!field || !$('dueCalendar')) return;
    field.addEventListener('input', function() { maskDueDate(field); });
    $('dueCalendarBtn').addEventListener('click', function() {
      if ($('dueCalendar').hidden)
        openCalendar();
      else
        closeCalendar(field);
    });
    $('dueCalendar').addEventListener('click', calendarClick);
    $('dueCalendar').addEventListener('keydown', function(event) {
      if (event.key === 'Escape') {
        event.preventDefault();
        closeCalendar($('dueCalendarBtn'));
      }
    });
    // A click elsewhere closes it; the month buttons are redrawn under the click, hence the
    // path of the event rather than where its target is now.
    document.addEventListener('click', function(event) {
      var box = $('dueCalendar').parentNode;
      if (event.composedPath().indexOf(box) < 0) closeCalendar(null);
    });
  }

  // ---- Returns ----

  function ticketByNumber(number) {
    for (var i = 0; i < tickets.length; i++) {
      if (tickets[i].number === number) return tickets[i];
    }
    return null;
  }

  // The core refunds the first line carrying the product, so the page does the same.
  function lineOf(ticket, product) {
    var lines = list(ticket && ticket.lines);
    for (var i = 0; i < lines.length; i++) {
      if (lines[i].id === product) return lines[i];
    }
    return null;
  }

  function ticketRefunds(number) {
    return refunds.filter(function(r) { return r.ticket === number; });
  }

  function refundedQty(number, product) {
    return ticketRefunds(number).reduce(
        function(sum, r) { return r.product === product ? sum + big(r.qty) : sum; }, 0n);
  }

  function openDebt(number) {
    for (var i = 0; i < purchases.length; i++) {
      if (purchases[i].id === number) return big(purchases[i].balance);
    }
    return 0n;
  }

  // The amount the core will accept for M more units of a line: the units' price less the part
  // of the line discount that falls on them, as the difference of the cumulative shares, so that
  // every refund of a line adds up to exactly its sold total. Null when the quantity is wrong.
  function quote(number, product, asked) {
    var ticket = ticketByNumber(number);
    var line = lineOf(ticket, product);
    var text = String(asked === undefined || asked === null ? '' : asked).trim();
    if (!line || !/^\d+$/.test(text)) return null;
    var m = BigInt(text);
    var s = big(line.qty);
    var r = refundedQty(number, product);
    if (m < 1n || s < 1n || r + m > s) return null;
    var p = big(line.price);
    var d = big(line.discount);
    var amount = m * p - ((r + m) * d) / s + (r * d) / s;
    var debt = openDebt(number);
    var reduction = amount < debt ? amount : debt;
    if (reduction < 0n) reduction = 0n;
    return {qty: m, amount: amount, reduction: reduction, cash: amount - reduction};
  }

  function previewText(q) {
    if (!q) return 'Vérifiez la quantité.';
    return 'Dette réduite de ' + money(q.reduction) +
        ' · Espèces à rendre par la propriétaire hors caisse vendeur · ' + money(q.cash);
  }

  function refundLine(ticket, refund) {
    var line = lineOf(ticket, refund.product);
    return (
        '<li class="refund">Retour · ' + esc(day(refund.ts)) + ' · ' + esc(fmt(refund.qty)) +
        ' × ' + esc(line ? line.name : '') + ' · ' + esc(money(refund.amount)) + ' · ' +
        esc(refund.reason) + '</li>');
  }

  function returns(ticket) {
    if (cashier || !ticket) return '';
    var number = ticket.number;
    var done = ticketRefunds(number);
    var html = '<div class="returns" data-ticket="' + esc(number) + '">';
    if (done.length) {
      html += '<ul class="refund-list">' +
          done.map(function(r) { return refundLine(ticket, r); }).join('') + '</ul>';
    }
    var seen = {};
    var options = [];
    list(ticket.lines).forEach(function(line) {
      if (seen[line.id]) return;
      seen[line.id] = true;
      var left = big(line.qty) - refundedQty(number, line.id);
      if (left > 0n) {
        options.push(
            '<option value="' + esc(line.id) + '">' + esc(line.name) + ' · ' + esc(fmt(left)) +
            ' disponible(s)</option>');
      }
    });
    if (!options.length)
      return html + '<p class="returned">Ticket intégralement retourné.</p></div>';
    var first = list(ticket.lines).filter(function(line) {
      return big(line.qty) - refundedQty(number, line.id) > 0n;
    })[0];
    var q = quote(number, first.id, '1');
    return (
        html + '<details class="return-box" data-key="return-box-' + esc(number) +
        '"><summary>Retour sur ce ticket</summary>' +
        '<form class="return-form" data-ticket="' + esc(number) + '" data-key="return-' +
        esc(number) + '">' +
        '<label>Article<select name="product" required>' + options.join('') + '</select></label>' +
        '<label>Quantité<input type="number" name="qty" min="1" step="1" value="1" ' +
        'inputmode="numeric" required></label>' +
        '<label>Motif<input name="reason" maxlength="100" required></label>' +
        '<label>État<select name="restock" required><option value="">—</option>' +
        '<option value="1">Revendable · remettre en stock</option>' +
        '<option value="0">Non revendable · perte</option></select></label>' +
        '<p class="return-preview">' + esc(previewText(q)) + '</p>' +
        '<button type="submit" class="primary"' + (q ? '' : ' disabled') +
        '>Valider le retour</button></form></details></div>');
  }

  function formQuote(form) {
    return quote(
        Number(form.dataset.ticket), Number(form.elements.product.value), form.elements.qty.value);
  }

  function refreshReturnForm(form) {
    var q = formQuote(form);
    form.querySelector('.return-preview').textContent = previewText(q);
    form.querySelector('button[type=submit]').disabled = !q;
  }

  // The refund the owner is asked to confirm: the form it came from and what it will send.
  var pendingReturn = null;

  function confirmText(payload, q) {
    var line = lineOf(ticketByNumber(payload.ticket), payload.product);
    return fmt(q.qty) + ' × ' + (line ? line.name : '') + ' · Retour de ' + money(q.amount) +
        ' · Dette réduite de ' + money(q.reduction) + ' · À rendre ' + money(q.cash);
  }

  // Money leaves the drawer: as a sale does, the refund is sent only once the owner has read the
  // amount and confirmed it.
  function submitReturn(form) {
    var button = form.querySelector('button[type=submit]');
    var q = formQuote(form);
    if (button.disabled || cashier || !q) return;
    if (!form.dataset.request) form.dataset.request = newRequestId();
    var payload = {
      ticket: Number(form.dataset.ticket),
      product: Number(form.elements.product.value),
      qty: Number(q.qty),
      amount: Number(q.amount),
      reduction: Number(q.reduction),
      reason: form.elements.reason.value,
      restock: form.elements.restock.value === '1',
      request: form.dataset.request
    };
    pendingReturn = {form: form, payload: payload, q: q};
    $('refundConfirmText').textContent = confirmText(payload, q);
    $('refundConfirm').showModal();
    $('refundOk').focus();
  }

  function confirmReturn() {
    var pending = pendingReturn;
    if (!pending) return;
    pendingReturn = null;
    $('refundConfirm').close();
    var form = pending.form;
    var button = form.querySelector('button[type=submit]');
    button.disabled = true;
    call('refund', pending.payload)
        .then(
            function(answer) {
              form.reset();
              delete form.dataset.request;
              update(answer);
              if (typeof register !== 'undefined' && register.open) register.open();
              toast('Retour enregistré · À rendre ' + money(pending.q.cash));
            },
            function(error) {
              button.disabled = false;
              toast(errorMessage(error), true);
            });
  }

  // ---- Panel forms: one submit handler for the new card and every repayment ----

  function submitPanel(form) {
    var button = form.querySelector('button[type=submit]');
    if (!button || button.disabled || cashier) return;
    var sending;
    var done;
    if (form.classList.contains('repay-form')) {
      // Kept on the form, so a retry after a failure is the same repayment for the core.
      if (!form.dataset.request) form.dataset.request = newRequestId();
      sending = call('repay', {
        ticket: Number(form.dataset.ticket),
        amount: Number(form.elements.amount.value),
        request: form.dataset.request
      });
      done = 'Règlement enregistré.';
    } else if (form.id === 'contactForm') {
      sending = call('addContact', {
                  kind: form.elements.kind.value,
                  name: form.elements.name.value,
                  phone: form.elements.phone.value
                }).then(function(answer) {
        form.reset();
        return answer;
      });
      done = 'Fiche enregistrée.';
    } else {
      return;
    }
    button.disabled = true;
    sending.then(
        function(answer) {
          button.disabled = false;
          // Done: what the redraw keeps of this form must not be sent a second time.
          form.reset();
          delete form.dataset.request;
          update(answer);
          toast(done);
        },
        function(error) {
          button.disabled = false;
          toast(errorMessage(error), true);
        });
  }

  function bind() {
    bindDueDate();
    var panel = $('commercePanel');
    if (panel) {
      panel.addEventListener('submit', function(event) {
        event.preventDefault();
        submitPanel(event.target);
      });
      $('contactSearch').addEventListener('input', function() { renderPanel(); });
      // Toggle events do not bubble: the list listens in the capture phase.
      $('contactList').addEventListener('toggle', function(event) {
        if (event.target.open) fillCard(event.target);
      }, true);
    }
    // The till screen draws the tickets, so the return forms are reached through the document.
    ['input', 'change'].forEach(function(type) {
      document.addEventListener(type, function(event) {
        var form = event.target.closest && event.target.closest('form.return-form');
        if (form) refreshReturnForm(form);
      });
    });
    document.addEventListener('submit', function(event) {
      if (!event.target.classList || !event.target.classList.contains('return-form')) return;
      event.preventDefault();
      submitReturn(event.target);
    });
    if ($('refundConfirm')) {
      $('refundOk').addEventListener('click', confirmReturn);
      $('refundBack').addEventListener('click', function() { $('refundConfirm').close(); });
      // However it closes (Retour, Escape), a refund not confirmed is dropped.
      $('refundConfirm').addEventListener('close', function() { pendingReturn = null; });
    }
  }

  bind();

  return {sync: sync, returns: returns, suppliers: suppliers};
})();
