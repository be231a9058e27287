'use strict';

// The till tab: finding articles, the basket and its payment, parked baskets and the latest
// tickets. Every amount is a whole number of FCFA; the core checks everything again, so the
// page only keeps the cashier from sending what it would refuse anyway.
var register = (function() {
  var MAX_AMOUNT = 999999999;
  var QUICK_AMOUNTS = [500, 1000, 2000, 5000, 10000, 15000, 20000, 25000, 50000, 100000];
  var OWNER_RESULTS = 6;
  // A cashier sees every match, but only once typing pauses: a barcode scanner types a whole code
  // in a few milliseconds, and drawing hundreds of results for each of its key presses would
  // make every scanned article wait.
  var FULL_LIST_PAUSE_MS = 300;
  var NO_TILL = 'Ouvrez votre caisse avant de scanner.';

  var lines = [];
  var waiting = [];
  var sales = [];
  var request = newRequest();
  var busy = false;
  var pending = null;  // what the review dialog's button sends
  var fullListTimer = 0;

  function newRequest() {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }

  function money(n) { return fmt(n) + ' FCFA'; }

  function short(n) { return fmt(n) + ' F'; }

  function isAmount(n) { return Number.isInteger(n) && n >= 0 && n <= MAX_AMOUNT; }

  // An empty field reads as NaN, so that "nothing typed" never passes for 0 received.
  function fieldNumber(id) {
    var el = $(id);
    var text = el ? String(el.value).trim() : '';
    return text === '' ? NaN : Number(text);
  }

  function product(id) {
    return (items || []).find(function(p) { return p.id === id; });
  }

  function inBasket(id) {
    var line = lines.find(function(l) { return l.id === id; });
    return line ? line.qty : 0;
  }

  function remaining(p) { return avail(p) - inBasket(p.id); }

  function method() { return $('payMethod').value; }

  function customer() {
    var el = $('customer');
    if (cashier || !el || el.value === '') return null;
    var id = Number(el.value);
    return Number.isInteger(id) ? id : null;
  }

  function customerName() {
    var el = $('customer');
    if (customer() === null) return '';
    var option = el.options[el.selectedIndex];
    return option ? option.textContent : '';
  }

  function today() {
    var d = new Date();
    return (
        d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
        String(d.getDate()).padStart(2, '0'));
  }

  function validDueDate(text) { return /^\d{4}-\d{2}-\d{2}$/.test(text) && text >= today(); }

  function tillShift() {
    return typeof tills !== 'undefined' && tills.current ? tills.current() : null;
  }

  function noOpenTill() { return cashier && tillShift() === null; }

  // The figures of the basket as the payment form stands; everything the form shows and every
  // button's state comes from this one reading.
  function totals() {
    var subtotal = lines.reduce(function(s, l) { return s + l.price * l.qty; }, 0);
    // A cleared discount field means no discount; a cashier never gives one.
    var discountText = String($('discount').value).trim();
    var discount = cashier || discountText === '' ? 0 : Number(discountText);
    var total = subtotal - discount;
    var m = method();
    var cash = m === 'Mobile Money' ? total : fieldNumber('cash');
    var t = {
      subtotal: subtotal,
      discount: discount,
      total: total,
      method: m,
      cash: cash,
      mobile: fieldNumber('mobilePart'),
      reference: String($('payRef').value).trim(),
      dueDate: dayFromText($('dueDate').value),
      customer: customer(),
    };
    t.valid = isAmount(subtotal) && isAmount(total) && total > 0 && total <= subtotal &&
        !Number.isNaN(discount);
    t.cashOk = isAmount(cash);
    return t;
  }

  function payBlocked(t) {
    if ((t.method === 'Mobile Money' || t.method === 'Mixte') && t.reference === '') return true;
    if (!t.valid || !t.cashOk) return true;
    if (t.method === 'Crédit') {
      return cashier || t.customer === null || !validDueDate(t.dueDate) || t.cash >= t.total;
    }
    if (t.method === 'Mixte') {
      return (!isAmount(t.mobile) || t.mobile <= 0 || t.cash <= 0 || t.cash + t.mobile !== t.total);
    }
    return t.cash < t.total;
  }

  function balanceText(t) {
    var cash = t.cashOk ? t.cash : 0;
    if (t.method === 'Crédit') {
      return 'Crédit à la vente · ' + money(t.total - cash) + ' · Client et échéance obligatoires';
    }
    if (t.method === 'Mixte') {
      var mobile = isAmount(t.mobile) ? t.mobile : 0;
      return (
          'À répartir · ' + money(t.total - cash - mobile) +
          ' · Vérifiez le transfert avant validation.');
    }
    if (t.method === 'Mobile Money') {
      return 'Vérifiez le transfert sur le compte de la boutique avant de valider.';
    }
    if (!lines.length) return 'Ajoutez un article.';
    if (!t.valid) return 'Vérifiez le total et la remise.';
    if (!t.cashOk) return 'Montant reçu invalide.';
    if (t.cash < t.total) return 'Reste à payer · ' + money(t.total - t.cash);
    return 'Monnaie à rendre · ' + money(t.cash - t.total);
  }

  // A parked basket keeps its lines and discount only: a payment split or on credit, or a named
  // customer, would be lost on the way, so such a basket is not parked. The greyed button says so.
  function parkRefusal(t) {
    if (t.method === 'Crédit' || t.method === 'Mixte') {
      return 'Mise en attente impossible en ' + t.method +
          ' : un panier en attente se reprend en Espèces ou Mobile Money.';
    }
    if (t.customer !== null) {
      return 'Mise en attente impossible avec un client : un panier en attente reste anonyme.';
    }
    return '';
  }

  function show(id, visible) {
    var el = $(id);
    if (el) el.hidden = !visible;
  }

  function recompute() {
    var t = totals();
    var m = t.method;
    if (m === 'Mobile Money') $('cash').value = t.valid ? String(t.total) : '';
    show('cashRow', m !== 'Mobile Money');
    show('refRow', m === 'Mobile Money' || m === 'Mixte');
    show('mobileRow', m === 'Mixte');
    show('dueRow', m === 'Crédit');
    $('cashLabel').textContent = m === 'Mixte' ? 'Part espèces (FCFA)' :
        m === 'Crédit'                         ? 'Acompte espèces (0 si aucun)' :
                                                 'Montant reçu (FCFA)';
    show('exactCash', m !== 'Mixte' && m !== 'Crédit' && m !== 'Mobile Money');

    var quick = $('quickCash');
    if (m === 'Espèces' && t.valid) {
      quick.innerHTML =
          QUICK_AMOUNTS.filter(function(n) { return n > t.total; })
              .slice(0, 3)
              .map(function(n) {
                return '<button type="button" data-cash="' + n + '">' + esc(short(n)) + '</button>';
              })
              .join('');
    } else {
      quick.innerHTML = '';
    }
    quick.hidden = quick.innerHTML === '';

    var needApproval = t.subtotal > t.total;
    if (!needApproval) $('approval').value = '';
    show('approvalRow', needApproval);

    var why = t.valid ? parkRefusal(t) : '';
    $('parkBtn').disabled = !t.valid || why !== '';
    $('parkWhy').textContent = why;
    show('parkWhy', why !== '');
    var pay = $('payBtn');
    pay.disabled = payBlocked(t);
    pay.textContent = (m === 'Crédit' ? 'Enregistrer le crédit' : 'Encaisser') +
        (t.valid ? ' · ' + money(t.total) : '');
    $('balanceLine').textContent = balanceText(t);

    var units = lines.reduce(function(s, l) { return s + l.qty; }, 0);
    $('basketCount').textContent =
        units === 0 ? 'Panier vide' : units + (units === 1 ? ' article' : ' articles');
    $('basketDue').textContent =
        t.valid || !lines.length ? money(lines.length ? t.total : 0) : 'Montant invalide';
    return t;
  }

  function resetBasket() {
    lines = [];
    request = newRequest();
    ['discount', 'approval', 'cash', 'payRef', 'mobilePart', 'dueDate'].forEach(function(id) {
      if ($(id)) $(id).value = '';
    });
    $('discount').value = '0';
    $('payMethod').selectedIndex = 0;
    if ($('customer')) $('customer').value = '';
  }

  function drawChoices(whole) {
    clearTimeout(fullListTimer);
    var box = $('lookupResults');
    var query = String($('lookup').value).trim().toUpperCase();
    var found = (items || []).filter(function(p) {
      if (!active(p)) return false;
      var hay = [p.name, p.sku, p.codes].map(function(s) { return String(s || '').toUpperCase(); });
      return hay.some(function(s) { return s.indexOf(query) >= 0; });
    });
    var leftOut = 0;
    if (found.length > OWNER_RESULTS && !(cashier && whole === true)) {
      if (cashier)
        fullListTimer = setTimeout(drawChoices, FULL_LIST_PAUSE_MS, true);
      else
        leftOut = found.length - OWNER_RESULTS;
      found = found.slice(0, OWNER_RESULTS);
    }
    if (!found.length) {
      box.innerHTML = '<p class="muted">Aucun article trouvé.</p>';
      return;
    }
    box.innerHTML = found
                        .map(function(p) {
                          var left = remaining(p);
                          var price = Number(p.price) || 0;
                          var off = left <= 0 || price === 0;
                          return (
                              '<button type="button" class="pick" data-pick="' + esc(p.id) + '"' +
                              (off ? ' disabled' : '') + '><span class="pick-name">' + esc(p.name) +
                              '</span><span class="pick-meta">' + esc(p.sku) + ' · ' +
                              esc(fmt(left)) + ' dispo.</span><strong>' +
                              esc(price ? short(price) : 'Prix manquant') + '</strong></button>');
                        })
                        .join('') +
        moreResults(leftOut);
  }

  // The owner's tiles stop at six: the rest are counted, and a closer search or the code reaches
  // them.
  function moreResults(count) {
    if (count <= 0) return '';
    return '<p class="muted more-results">et ' + esc(fmt(count)) +
        (count === 1 ? ' autre article' : ' autres articles') +
        ' : précisez la recherche ou scannez le code.</p>';
  }

  function drawLines() {
    var box = $('basketLines');
    if (!lines.length) {
      box.innerHTML = '';
      return;
    }
    box.innerHTML =
        lines
            .map(function(l, i) {
              return (
                  '<div class="basket-line" data-line="' + i + '"><span class="line-name">' +
                  esc(l.name) +
                  '</span><span class="stepper"><button type="button" data-step="-1" aria-label="Moins">−</button>' +
                  '<input type="number" inputmode="numeric" min="1" step="1" class="line-qty" value="' +
                  esc(l.qty) +
                  '" aria-label="Quantité"><button type="button" data-step="1" aria-label="Plus">+</button></span>' +
                  '<span class="line-sum">' + esc(money(l.price * l.qty)) +
                  '</span><button type="button" class="line-remove" data-remove>Retirer</button></div>');
            })
            .join('');
  }

  function row(label, value) {
    return '<div class="ticket-row"><span>' + esc(label) + '</span><span>' + esc(value) +
        '</span></div>';
  }

  // The same rows for the review of a basket and for a stored ticket.
  function ticketHtml(t) {
    var html = (t.lines || [])
                   .map(function(l) { return row(l.name + ' × ' + l.qty, money(l.qty * l.price)); })
                   .join('');
    html += row('Remise', money(t.discount || 0));
    html += row('Total', money(t.total));
    if (t.customerName) html += row('Client', t.customerName);
    if (t.method === 'Crédit') {
      html += row('Acompte', money(t.cash));
      html += row('Crédit initial', money(t.debt));
      html += row('Échéance', dayText(t.dueDate));
    } else if (t.method === 'Mixte') {
      html += row('Espèces', money(t.cash));
      html += row('Mobile Money', money(t.mobile));
      html += row('Référence', t.reference);
    } else if (t.method === 'Mobile Money') {
      html += row('Mobile Money', money(t.total) + ' · ' + t.reference);
    } else {
      html += row('Espèces reçues', money(t.cash));
      html += row('À rendre', money(t.change || 0));
    }
    return '<div class="ticket">' + html + '</div>';
  }

  function drawWaiting() {
    var box = $('parkedList');
    box.innerHTML = waiting.length ?
        waiting
            .map(function(b, i) {
              var first = b.lines && b.lines[0] ? b.lines[0].name : '';
              return (
                  '<div class="parked-item" data-parked="' + i + '"><span>' + esc(first) +
                  '</span><strong>' + esc(money((b.subtotal || 0) - (b.discount || 0))) +
                  '</strong><button type="button" data-resume>Reprendre</button>' +
                  '<button type="button" class="danger" data-drop>Supprimer</button></div>');
            })
            .join('') :
        '';
    show('parkedBox', waiting.length > 0);
  }

  // The sales list as last drawn: an answer that changes none of it leaves it alone, and one that
  // does keeps the tickets opened and the return being typed.
  var drawnSales = null;

  function drawSales() {
    var box = $('salesList');
    var html = salesHtml();
    if (html === drawnSales) return;
    drawnSales = html;
    redrawKeeping(box, html);
  }

  function salesHtml() {
    if (!sales.length) return '<p class="muted">Aucune vente en caisse.</p>';
    return sales
        .map(function(t, i) {
          var when = t.ts ? new Date(t.ts * 1000).toLocaleString('fr-FR') : '';
          var returns =
              typeof commerce !== 'undefined' && commerce.returns ? commerce.returns(t) : '';
          return (
              '<details class="sale" data-sale="' + i + '" data-key="sale-' + esc(t.number) +
              '"><summary><strong>' + esc(ticketLabel(t.number) + ' · ' + money(t.total)) +
              '</strong><span class="muted">' + esc(when + ' · ' + (t.author || '')) +
              '</span></summary>' + ticketHtml(t) +
              '<div class="sale-actions"><button type="button" data-print="receipt">Imprimer le reçu</button>' +
              '<button type="button" data-print="invoice">Facture / PDF</button></div>' + returns +
              '</details>');
        })
        .join('');
  }

  function redraw() {
    if (!$('tillScreen')) return;
    show('discountRow', !cashier);
    drawLines();
    recompute();
    if (!busy) drawChoices();
    drawWaiting();
    drawSales();
  }

  // `message` is the refusal for a product the basket cannot take, or '' once it is in.
  function add(p, priceMessage) {
    if (noOpenTill()) return NO_TILL;
    if (!p || !active(p) || !(Number(p.price) > 0) || remaining(p) <= 0) {
      return 'Stock ou prix indisponible.';
    }
    var line = lines.find(function(l) { return l.id === p.id; });
    if (line && line.price !== p.price) return priceMessage;
    if (line)
      line.qty += 1;
    else
      lines.push({id: p.id, name: p.name, price: p.price, qty: 1});
    $('lookup').value = '';
    $('cash').value = '';
    redraw();
    return '';
  }

  // A tap on a tile leaves the focus on the page once the tiles are redrawn: the search field takes
  // it back, so that the scanner's next code lands there and not nowhere.
  function pick(p) {
    var message = add(p, 'Prix modifié. Retirez puis ajoutez cet article.');
    if (message) toast(message, true);
    focusSearch();
  }

  // Enter in the search field, typed by hand or by a barcode scanner: whatever the outcome, the
  // field is emptied so that the next read does not land behind this one; a refusal stays in the
  // toast.
  function exactCode() {
    var code = String($('lookup').value).trim().toUpperCase();
    var p = code ? productByCode(code, active) : null;
    if (p)
      pick(p);
    else
      toast('Scannez un code exact ou touchez un résultat.', true);
    if ($('lookup').value !== '') {
      $('lookup').value = '';
      drawChoices();
    }
  }

  // The search field gets the focus back whenever the till is ready for the next article.
  function focusSearch() {
    if (activeTab !== 'pos' || noOpenTill() || document.querySelector('dialog[open]')) return;
    var field = $('lookup');
    if (field && document.activeElement !== field) field.focus();
  }

  function setQty(index, qty) {
    var line = lines[index];
    if (!line) return;
    var p = product(line.id);
    if (!p || !active(p) || !Number.isInteger(qty) || qty < 1 || qty > avail(p)) {
      toast('Vérifiez la quantité disponible.', true);
      drawLines();
      return;
    }
    if (qty !== line.qty) {
      line.qty = qty;
      $('cash').value = '';
    }
    redraw();
  }

  function removeLine(index) {
    lines.splice(index, 1);
    if (!lines.length) resetBasket();
    redraw();
  }

  function payload(op, req) {
    var t = totals();
    return {
      request: req || request,
      lines:
          lines.map(function(l) { return {id: l.id, name: l.name, price: l.price, qty: l.qty}; }),
      discount: t.discount,
      customer: t.customer,
      mobile: t.method === 'Mixte' ? t.mobile : null,
      dueDate: t.method === 'Crédit' ? t.dueDate : null,
      shift: tillShift(),
      method: t.method,
      reference: $('payRef').value,
      cash: t.cash,
      approval: op === 'checkout' ? $('approval').value : '',
    };
  }

  function review(title, body, button, action) {
    pending = action;
    $('reviewTitle').textContent = title;
    $('reviewBody').innerHTML = body;
    $('reviewOk').textContent = button;
    showErr($('reviewErr'), '');
    var dialog = $('reviewDialog');
    if (!dialog.open) dialog.showModal();
  }

  function closeReview() {
    var dialog = $('reviewDialog');
    if (dialog.open) dialog.close();
    pending = null;
  }

  function pay() {
    var t = recompute();
    if ($('payBtn').disabled) return;
    if (t.discount > 0 && $('approval').value === '') {
      $('approval').focus();
      toast('Mot de passe du gérant requis.', true);
      return;
    }
    var preview = {
      lines: lines,
      discount: t.discount,
      total: t.total,
      customerName: customerName(),
      method: t.method,
      cash: t.cash,
      debt: t.total - t.cash,
      dueDate: t.dueDate,
      mobile: t.mobile,
      reference: t.reference.toUpperCase(),
      change: Math.max(0, t.cash - t.total),
    };
    review(
        'Confirmer la vente', ticketHtml(preview), 'Valider la vente',
        function() { save('checkout'); });
  }

  function hold(on) {
    busy = on;
    var dialog = $('reviewDialog');
    $('reviewOk').disabled = on;
    $('reviewCancel').disabled = on;
    $('tillScreen').inert = on && !dialog.open;
  }

  function save(op, parkedRequest) {
    if (busy) return Promise.resolve();
    var body = payload(op, op === 'discard' ? parkedRequest : null);
    hold(true);
    return call(op, body)
        .then(
            function(answer) {
              if (op !== 'discard') resetBasket();
              update(answer);
              closeReview();
              window.scrollTo(0, 0);
              if (op === 'checkout') {
                var sold =
                    (answer.tickets || []).find(function(t) { return t.number === answer.number; });
                toast(
                    'Vente ' + ticketLabel(answer.number) + ' enregistrée · À rendre ' +
                    money(sold ? sold.change || 0 : 0));
              } else {
                toast(op === 'park' ? 'Panier en attente.' : 'Panier supprimé.');
              }
            },
            function(error) {
              var message = errorText(error);
              if ($('reviewDialog').open)
                showErr($('reviewErr'), message);
              else
                toast(message, true);
            })
        .then(function() {
          $('approval').value = '';
          hold(false);
          redraw();
          focusSearch();
        });
  }

  function resume(index) {
    var b = waiting[index];
    if (!b) return;
    if (lines.length) {
      toast('Mettez d’abord le panier actuel en attente.', true);
      return;
    }
    lines = (b.lines ||
             []).map(function(l) { return {id: l.id, name: l.name, price: l.price, qty: l.qty}; });
    $('discount').value = String(b.discount || 0);
    request = b.request;
    redraw();
  }

  function drop(index) {
    var b = waiting[index];
    if (!b) return;
    if (b.request === request) {
      toast('Panier déjà ouvert.', true);
      return;
    }
    var first = b.lines && b.lines[0] ? b.lines[0].name : '';
    review(
        'Supprimer le panier en attente ?', '<p>' + esc(first) + '</p>', 'Supprimer',
        function() { save('discard', b.request); });
  }

  function bind() {
    if (!$('tillScreen')) return;
    $('lookup').addEventListener('input', function() { drawChoices(); });
    $('lookup').addEventListener('keydown', function(e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        exactCode();
      }
    });
    $('lookupResults').addEventListener('click', function(e) {
      var b = e.target.closest('[data-pick]');
      if (b && !b.disabled) pick(product(Number(b.dataset.pick)));
    });
    $('basketLines').addEventListener('click', function(e) {
      var at = e.target.closest('[data-line]');
      if (!at) return;
      var index = Number(at.dataset.line);
      var step = e.target.closest('[data-step]');
      if (step)
        setQty(index, lines[index].qty + Number(step.dataset.step));
      else if (e.target.closest('[data-remove]'))
        removeLine(index);
      else
        return;
      focusSearch();
    });
    $('basketLines').addEventListener('change', function(e) {
      var at = e.target.closest('[data-line]');
      if (at && e.target.classList.contains('line-qty')) {
        // Confirmed with Enter, the field still has the focus and the search takes it back; left
        // by a click elsewhere, the focus goes where that click sent it.
        var confirmed = document.activeElement === e.target;
        var text = String(e.target.value).trim();
        setQty(Number(at.dataset.line), text === '' ? NaN : Number(text));
        if (confirmed) focusSearch();
      }
    });
    ['discount', 'cash', 'payRef', 'mobilePart', 'dueDate', 'approval'].forEach(function(
        id) { $(id).addEventListener('input', recompute); });
    $('payMethod').addEventListener('change', recompute);
    if ($('customer')) {
      $('customer').addEventListener('change', function() {
        recompute();
        focusSearch();
      });
    }
    $('exactCash').addEventListener('click', function() {
      var t = totals();
      if (t.valid) $('cash').value = String(t.total);
      recompute();
    });
    $('quickCash').addEventListener('click', function(e) {
      var b = e.target.closest('[data-cash]');
      if (!b) return;
      $('cash').value = b.dataset.cash;
      recompute();
    });
    $('parkBtn').addEventListener('click', function() {
      if (!$('parkBtn').disabled) save('park');
    });
    $('payBtn').addEventListener('click', pay);
    $('parkedList').addEventListener('click', function(e) {
      var at = e.target.closest('[data-parked]');
      if (!at) return;
      var index = Number(at.dataset.parked);
      if (e.target.closest('[data-resume]'))
        resume(index);
      else if (e.target.closest('[data-drop]'))
        drop(index);
    });
    $('salesList').addEventListener('click', function(e) {
      var b = e.target.closest('[data-print]');
      if (!b) return;
      var t = sales[Number(b.closest('[data-sale]').dataset.sale)];
      if (t && typeof printReceipt === 'function') printReceipt(t, b.dataset.print === 'invoice');
    });
    $('reviewOk').addEventListener('click', function() {
      if (!busy && pending) pending();
    });
    $('reviewCancel').addEventListener('click', function() {
      if (!busy) closeReview();
    });
    $('reviewDialog').addEventListener('cancel', function(e) {
      if (busy)
        e.preventDefault();
      else
        pending = null;
    });
    $('reviewDialog').addEventListener('close', focusSearch);
    resetBasket();
  }

  bind();

  return {
    // The basket's lines, read by the till panel before it closes a till.
    get lines() {
      return lines;
    },
    sync: function(state) {
      waiting = (state && state.parked) || [];
      sales = (state && state.tickets) || [];
      if ($('tillScreen')) {
        drawWaiting();
        drawSales();
        recompute();
      }
    },
    open: function() {
      redraw();
      window.scrollTo(0, 0);
      var field = noOpenTill() ? $('tillAmount') : $('lookup');
      if (field && !field.hidden) field.focus();
    },
    // Whether a sale may take articles now: a cashier sells only with an open till.
    canScan: function() { return !noOpenTill(); },
    focusSearch: focusSearch,
    refreshChoices: function() {
      if (!busy && $('tillScreen')) drawChoices();
    },
    scan: function(p) {
      return add(p, 'Prix modifié. Retirez la ligne du panier.');
    },
  };
})();

start();
