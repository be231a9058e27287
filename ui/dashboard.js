'use strict';

// The owner's dashboard: the period, the report's figures, the latest expenses and the expense
// dialog. Report amounts arrive as decimal text and are only ever read as BigInt.
var dashboard = (function() {
  var DATES_ERROR = 'Vérifiez les dates de début et de fin.';
  // Raised by every refresh; an answer whose number is no longer the latest is dropped.
  var generation = 0;
  var expenseRequest = '';
  var expenseBusy = false;

  function big(value) {
    if (typeof value === 'bigint') return value;
    if (typeof value === 'number' && Number.isInteger(value)) return BigInt(value);
    if (typeof value === 'string' && /^-?\d+$/.test(value)) return BigInt(value);
    return 0n;
  }

  function requestId() {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.join.call(words, '-');
  }

  function dayInput(d) {
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
        String(d.getDate()).padStart(2, '0');
  }

  function parseDay(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
    if (!m) return null;
    var d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    return d.getDate() === Number(m[3]) ? d : null;
  }

  function seconds(d) { return Math.floor(d.getTime() / 1000); }

  function dayLabel(d) { return d.toLocaleDateString('fr-FR'); }

  // The first and last day of the chosen period, in local time; `to` is the midnight after the
  // last day, so week, month and year run to the end of today.
  function interval() {
    var now = new Date();
    var today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    var first = today, last = today;
    switch ($('boardPeriod').value) {
      case 'yesterday':
        first = last = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
        break;
      case 'week':
        first = new Date(
            today.getFullYear(), today.getMonth(), today.getDate() - (today.getDay() + 6) % 7);
        break;
      case 'month':
        first = new Date(today.getFullYear(), today.getMonth(), 1);
        break;
      case 'year':
        first = new Date(today.getFullYear(), 0, 1);
        break;
      case 'custom':
        first = parseDay($('boardFrom').value);
        last = parseDay($('boardTo').value);
        if (!first || !last || first > last) throw new Error(DATES_ERROR);
        break;
    }
    var after = new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1);
    return {from: seconds(first), to: seconds(after)};
  }

  function rangeLabel(dates) {
    var first = dayLabel(new Date(dates.from * 1000));
    var last = dayLabel(new Date((dates.to - 1) * 1000));
    return first === last ? first : first + ' – ' + last;
  }

  function setMoney(id, value) {
    var el = $(id);
    var v = big(value);
    el.textContent = v.toLocaleString('fr-FR') + ' FCFA';
    el.classList.toggle('neg', v < 0n);
  }

  function setIncomplete(id) {
    var el = $(id);
    el.textContent = 'Incomplet';
    el.classList.remove('neg');
  }

  function fillSellers(report) {
    var select = $('boardSeller');
    var previous = select.value;
    var names = [];
    (report.sellers || []).forEach(function(s) {
      if (s.name && names.indexOf(s.name) < 0) names.push(s.name);
    });
    (report.shifts || []).forEach(function(s) {
      if (s.author && names.indexOf(s.author) < 0) names.push(s.author);
    });
    select.innerHTML = '<option value="">Tous les vendeurs</option>' +
        names.map(function(n) { return '<option value="' + esc(n) + '">' + esc(n) + '</option>'; })
            .join('');
    select.value = names.indexOf(previous) >= 0 ? previous : '';
  }

  function fillFigures(r) {
    $('figCount').textContent = fmt(r.count) + (r.count > 1 ? ' tickets' : ' ticket');
    setMoney('figSales', r.sales);
    setMoney('figDiscount', r.discount);
    if (r.incomplete) {
      setIncomplete('figSoldCost');
      setIncomplete('figGross');
    } else {
      setMoney('figSoldCost', r.soldCost);
      setMoney('figGross', r.gross);
    }
    setMoney('figExpenses', r.expenses);
    if (r.unknownLoss)
      setIncomplete('figLosses');
    else
      setMoney('figLosses', r.losses);
    if (r.incomplete || r.unknownLoss)
      setIncomplete('figNet');
    else
      setMoney('figNet', r.net);
    setMoney('figStock', r.stock);
    setMoney('figPotential', r.potential);
    if (r.missing)
      setIncomplete('figMargin');
    else
      setMoney('figMargin', r.margin);
    $('boardMissing').hidden = !r.missing;
  }

  function fillNotes(r) {
    var notes = [];
    if (r.manual === 1) {
      notes.push('Un mouvement de vente ou de retour sans ticket est exclu du calcul.');
    } else if (r.manual > 1) {
      notes.push(r.manual + ' mouvements de vente ou de retour sans ticket sont exclus du calcul.');
    }
    if (r.incomplete || r.unknownLoss) {
      notes.push('Coût nul dans l’historique. Le bénéfice ne peut pas être déterminé.');
    }
    var box = $('boardNotes');
    box.innerHTML = notes.map(function(n) { return '<p>' + esc(n) + '</p>'; }).join('');
    box.hidden = !notes.length;
  }

  function fillRecent(r) {
    var recent = r.recent || [];
    $('boardRecent').innerHTML = recent.length ?
        recent
            .map(function(e) {
              return '<li><div><strong>' + esc(e.category) + '</strong><small>' +
                  esc(dayLabel(new Date(e.ts * 1000)) + ' · ' + e.note) + '</small></div><b>' +
                  esc(big(e.amount).toLocaleString('fr-FR') + ' FCFA') + '</b></li>';
            })
            .join('') :
        '<li class="board-empty">Aucune dépense enregistrée.</li>';
  }

  // The report and period last drawn; a refresh that brings the same back draws nothing.
  var drawnKey = '';

  // `keep` (a reload of the sync poll) leaves the figures on screen while the report is computed,
  // so the page neither blinks nor jumps back to its top.
  function refresh(keep) {
    var mine = ++generation;
    var status = $('boardStatus');
    var quiet = keep === true && !$('boardFigures').hidden;
    if (!quiet) {
      status.textContent = 'Calcul en cours…';
      status.classList.remove('err');
      $('boardFigures').hidden = true;
      $('boardRange').textContent = '';
      drawnKey = '';
      if (typeof quroDigest === 'function') quroDigest(null, null, false);
    }
    $('boardCustom').hidden = $('boardPeriod').value !== 'custom';
    var dates;
    try {
      dates = interval();
    } catch (e) {
      status.textContent = e.message;
      status.classList.add('err');
      $('boardFigures').hidden = true;
      return Promise.resolve();
    }
    return call('report', {from: dates.from, to: dates.to})
        .then(
            function(report) {
              if (mine !== generation) return;
              // The monitored hours count too: the till control flags openings by them.
              var now = JSON.stringify([
                report, dates, $('boardSeller').value, $('tillStart').value, $('tillEnd').value
              ]);
              if (quiet && now === drawnKey) return;
              drawnKey = now;
              fillSellers(report);
              if (typeof tills !== 'undefined') {
                tills.paint('tillControl', report, dates, $('boardSeller').value);
              }
              if (typeof quroDigest === 'function') quroDigest(report, dates, false);
              fillFigures(report);
              fillNotes(report);
              fillRecent(report);
              $('boardRange').textContent = rangeLabel(dates);
              status.textContent = '';
              $('boardFigures').hidden = false;
            },
            function(err) {
              if (mine !== generation) return;
              status.textContent = err.message;
              status.classList.add('err');
            });
  }

  // ---- expenses ----

  function openExpense() {
    expenseRequest = requestId();
    $('expenseForm').reset();
    showErr($('expenseErr'), '');
    $('expenseDialog').showModal();
    $('expenseNote').focus();
  }

  function closeExpense() {
    if ($('expenseDialog').open) $('expenseDialog').close();
  }

  function saveExpense(event) {
    event.preventDefault();
    if (expenseBusy) return;
    expenseBusy = true;
    $('expenseSave').disabled = true;
    showErr($('expenseErr'), '');
    var payload = {
      request: expenseRequest,
      category: $('expenseCategory').value,
      note: $('expenseNote').value,
      amount: Number($('expenseAmount').value),
    };
    call('expense', payload)
        .then(
            function(answer) {
              update(answer);
              closeExpense();
              $('boardPeriod').value = 'today';
              refresh();
              if (answer.backup)
                toast('Dépense enregistrée.');
              else
                toast('Dépense enregistrée. Copie en attente.', true);
            },
            function(err) { showErr($('expenseErr'), err.message); })
        .finally(function() {
          expenseBusy = false;
          $('expenseSave').disabled = false;
        });
  }

  function bind() {
    if (!$('boardPeriod')) return;
    var today = dayInput(new Date());
    $('boardFrom').value = today;
    $('boardTo').value = today;
    ['boardPeriod', 'boardFrom', 'boardTo', 'boardSeller'].forEach(function(
        id) { $(id).addEventListener('change', function() { refresh(); }); });
    $('expenseOpen').addEventListener('click', openExpense);
    $('expenseCancel').addEventListener('click', closeExpense);
    $('expenseForm').addEventListener('submit', saveExpense);
    $('expenseDialog').addEventListener('cancel', function(event) {
      if (expenseBusy) event.preventDefault();
    });
  }

  bind();
  return {
    refresh: refresh,
    interval: interval,
    rangeLabel: rangeLabel,
    choice: function() { return $('boardPeriod') ? $('boardPeriod').value : ''; },
  };
})();
