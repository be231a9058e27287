'use strict';

// The assistant panel. Every answer is drawn from the period report computed on this device; the
// optional online model only turns a free question into a plan (topics, period, tip) and never
// sees a figure. Nothing of the conversation or of the model settings is kept once the dialog
// closes.
var quro = (function() {
  var TITLES = {
    summary: 'Bilan',
    sales: 'Ventes',
    team: 'Ventes par caissier',
    profit: 'Bénéfices',
    gaps: 'Écarts de caisse',
    stock: 'Réapprovisionnement',
    products: 'Produits',
    trends: 'Évolution',
    help: 'Aide',
  };
  var CHIPS = [
    ['Bilan', 'summary'],
    ['Caissiers', 'team'],
    ['Écarts', 'gaps'],
    ['Bénéfices', 'profit'],
    ['Produits', 'products'],
    ['À commander', 'stock'],
    ['Évolution', 'trends'],
  ];
  var ADVICE = {
    count: 'Recomptez les espèces avec le caissier et vérifiez le fond de départ.',
    mobile: 'Comparez chaque référence avec le relevé Mobile Money de la boutique.',
    margin: 'Comparez les prix d’achat et les remises avant de modifier les prix.',
    reorder: 'Vérifiez les commandes en cours et les délais du fournisseur avant de commander.',
    inventory: 'Faites un inventaire physique pour vérifier les quantités.',
  };
  var IDLE = 'Lecture seule · Chiffres calculés sur l’appareil';
  var BUSY = 'Analyse en cours…';
  var FAILED = 'Bilan indisponible. Vérifiez la période ou reconnectez-vous.';
  var HELP = 'Je consulte les données sans les modifier. Essayez « Combien chaque caissier a ' +
      'vendu hier ? » ou utilisez un raccourci.';

  // Raised at each closing so that an answer to a closed dialog is dropped.
  var epoch = 0;
  var busy = false;
  var last = {topics: ['summary'], period: 'selected'};

  // ---- small helpers ----

  function big(value) {
    if (typeof value === 'bigint') return value;
    if (typeof value === 'number' && Number.isInteger(value)) return BigInt(value);
    if (typeof value === 'string' && /^-?\d+$/.test(value)) return BigInt(value);
    return 0n;
  }

  function money(value) { return big(value).toLocaleString('fr-FR') + ' FCFA'; }

  function signed(value) { return (value > 0n ? '+' : '') + money(value); }

  function stamp(ts) {
    return new Date(ts * 1000).toLocaleString('fr-FR', {dateStyle: 'short', timeStyle: 'short'});
  }

  function plural(n, one, many) { return n + (n > 1 ? many : one); }

  function clean(text) {
    return String(text || '').toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  }

  function isOpen() {
    var dialog = $('quro');
    return !!dialog && dialog.open;
  }

  // ---- periods ----

  function interval(period) {
    if (period === 'selected') return dashboard.interval();
    var now = new Date();
    var a = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    if (period === 'yesterday') a = new Date(a.getFullYear(), a.getMonth(), a.getDate() - 1);
    var b = new Date(a.getFullYear(), a.getMonth(), a.getDate() + 1);
    if (period === 'week')
      a = new Date(a.getFullYear(), a.getMonth(), a.getDate() - (a.getDay() + 6) % 7);
    if (period === 'month') a = new Date(a.getFullYear(), a.getMonth(), 1);
    if (period === 'year') a = new Date(a.getFullYear(), 0, 1);
    return {from: Math.floor(a.getTime() / 1000), to: Math.floor(b.getTime() / 1000)};
  }

  function label(dates) {
    var first = new Date(dates.from * 1000).toLocaleDateString('fr-FR');
    var end = new Date((dates.to - 1) * 1000).toLocaleDateString('fr-FR');
    return first === end ? first : first + ' – ' + end;
  }

  // ---- the local plan of a free question ----

  function localPlan(question) {
    var q = clean(question);
    var period = null;
    if (q.indexOf('hier') >= 0)
      period = 'yesterday';
    else if (q.indexOf('semaine') >= 0)
      period = 'week';
    else if (q.indexOf('mois') >= 0)
      period = 'month';
    else if (q.indexOf('annee') >= 0)
      period = 'year';
    else if (q.indexOf('aujourd') >= 0 || q.indexOf('du jour') >= 0)
      period = 'today';

    // A request to change anything is answered with what the assistant can do: it only reads.
    if (/supprim|modifi|effac|annul|cree |ajout|desactiv|enregistre |passe (une |la )?commande/
            .test(q)) {
      return {topics: ['help'], period: 'selected', tip: 'none'};
    }
    var topics = [];
    var add = function(topic, re, onlyFirst) {
      if (onlyFirst && topics.length) return;
      if (re.test(q)) topics.push(topic);
    };
    // Whole words: "vol" is a theft, not the middle of "evolution" or "volume".
    add('gaps', /\b(ecart|manqu|suspec|anomal|alerte|control|fraude)|\bvol(s|e|es|ee|ees)?\b/);
    add('team', /caissi|vendeu|employ|equipe|par qui|qui a|mobile money|espece|combien .+ a vendu/);
    add('trends', /evol|compar|tendance|pourquoi|baisse|hausse/);
    add('products', /produit|article|plus vendu|rapporte|rentable/);
    add('stock', /stock|command|approvisi|rupture|inventaire|rachet/);
    add('summary', /recap|total/, true);
    add('profit', /benef|marge|gagn|profit|depens|perte/);
    add('sales', /vente|vend|chiffre|encaisse|recette|caisse/, true);
    add('summary', /bilan|resume|rapport|bonjour|salut|situation/, true);

    if (!topics.length) topics = period ? last.topics.slice() : ['help'];
    if (!period)
      period = q.indexOf('et ') === 0 || q.indexOf('aussi') === 0 ? last.period : 'selected';
    return {topics: topics, period: period, tip: 'none'};
  }

  function onlinePlan(question) {
    var payload = {
      question: question,
      consent: true,
      url: $('quroUrl').value.trim(),
      model: $('quroModel').value.trim(),
      secret: $('quroSecret').value,
    };
    return invoke('assistant_request', {key: key, payload: payload})
        .then(function(answer) {
          if (answer && Array.isArray(answer.topics) && answer.topics.length) {
            return {
              plan: {topics: answer.topics, period: answer.period, tip: answer.tip},
              mode: 'IA en ligne'
            };
          }
          throw new Error('');
        })
        .catch(function() {
          return {plan: localPlan(question), mode: 'IA indisponible · réponse locale'};
        });
  }

  // ---- the conversation log ----

  function feed(html, cls) {
    var item = document.createElement('div');
    item.className = cls;
    item.innerHTML = html;
    $('quroFeed').appendChild(item);
    return item;
  }

  function line(labelText, value, note, cls) {
    return '<div class="quro-line' + (cls ? ' ' + cls : '') + '"><span>' + esc(labelText) +
        '</span>' + (value === undefined ? '' : '<b>' + esc(value) + '</b>') +
        (note ? '<small>' + esc(note) + '</small>' : '') + '</div>';
  }

  // What repeats more often than this is folded into one line.
  var GROUP_FROM = 3;

  function others(list) {
    var rest = othersText(list);
    return rest ? para(rest, 'quro-more') : '';
  }

  function para(text, cls) {
    return '<p' + (cls ? ' class="' + cls + '"' : '') + '>' + esc(text) + '</p>';
  }

  function setBusy(on) {
    busy = on;
    $('quroChips').querySelectorAll('button').forEach(function(b) { b.disabled = on; });
    $('quroSend').disabled = on;
    $('quroStatus').textContent = on ? BUSY : IDLE;
  }

  // ---- drawing an answer ----

  function sellerInQuestion(question, r) {
    var words = clean(question).split(/[^a-z0-9_.-]+/).filter(Boolean);
    var names = [];
    (r.sellers || []).forEach(function(s) {
      if (s.name && names.indexOf(s.name) < 0) names.push(s.name);
    });
    (r.shifts || []).forEach(function(s) {
      if (s.author && names.indexOf(s.author) < 0) names.push(s.author);
    });
    var hits = names.filter(function(name) {
      return clean(name)
          .split(/[^a-z0-9_.-]+/)
          .some(function(w) { return w.length >= 3 && words.indexOf(w) >= 0; });
    });
    return hits.length === 1 ? hits[0] : null;
  }

  function draw(plan, question, r, dates, previous) {
    var seller = question ? sellerInQuestion(question, r) : null;
    var topics = plan.topics.slice();
    if (seller) {
      topics = topics.map(function(t) { return t === 'sales' ? 'team' : t; });
      if (topics.length === 1 && topics[0] === 'help' && clean(question).indexOf('et ') === 0) {
        topics = ['team'];
      }
    }
    var hasSummary = topics.indexOf('summary') >= 0;
    var closedShifts = (r.shifts || []).filter(function(s) {
      return s.closed !== null && s.closed !== undefined && s.closed >= dates.from &&
          s.closed < dates.to && (hasSummary || !seller || s.author === seller);
    });
    var gaps = closedShifts.filter(function(s) { return big(s.counted) !== big(s.expected); });
    var analysis = r.analysis || {};
    var html = '';
    if (r.manual > 0)
      html += para('Les mouvements manuels sans ticket sont exclus du bilan.', 'quro-note');

    var seen = [];
    topics.forEach(function(topic) {
      if (seen.indexOf(topic) >= 0 || !TITLES[topic]) return;
      seen.push(topic);
      html += '<h4>' + esc(TITLES[topic]) + '</h4>';
      if (topic === 'summary' || topic === 'sales') {
        html += line('Ventes · ' + plural(r.count, ' ticket', ' tickets'), money(r.sales));
        html += line('Remises', money(r.discount));
      }
      if (topic === 'summary' || topic === 'profit') {
        html += line(
            'Bénéfice brut', r.incomplete ? 'Coûts manquants' : money(r.gross), null,
            !r.incomplete && big(r.gross) < 0n ? 'neg' : '');
        if (topic === 'profit') {
          html += line('Dépenses', money(r.expenses));
          html += line('Pertes et casse', money(r.losses));
        }
        var netUnknown = r.incomplete || r.unknownLoss;
        html += line(
            'Net estimé', netUnknown ? 'Incomplet' : money(r.net), null,
            !netUnknown && big(r.net) < 0n ? 'neg' : '');
      }
      if (topic === 'summary' || topic === 'team') html += team(topic, r, seller);
      if (topic === 'summary' || topic === 'gaps')
        html += gapLines(topic, r, dates, seller, closedShifts, gaps);
      if (topic === 'summary') {
        var low = (analysis.low || []).length;
        if (low)
          html += para(
              plural(low, ' référence à réapprovisionner.', ' références à réapprovisionner.'));
      }
      if (topic === 'stock') html += stock(analysis);
      if (topic === 'products') html += products(analysis);
      if (topic === 'trends' && previous) html += trends(r, previous.report, previous.dates);
      if (topic === 'help') html += para(HELP);
    });
    if (ADVICE[plan.tip]) html += para(ADVICE[plan.tip], 'quro-tip');
    return html;
  }

  function team(topic, r, seller) {
    var sellers =
        (r.sellers ||
         []).filter(function(s) { return topic !== 'team' || !seller || s.name === seller; });
    var html = '';
    sellers.forEach(function(s) {
      // The till card's rule: what was left on credit is not cash.
      var total = big(s.total), mobile = big(s.mobile), debt = big(s.debt);
      var note = topic === 'team' ? plural(s.count, ' ticket', ' tickets') + ' · Espèces ' +
              money(total - mobile - debt) + ' · Mobile Money ' + money(mobile) +
              (debt > 0n ? ' · Crédit accordé ' + money(debt) : '') :
                                    null;
      html += line(s.name, money(total), note);
    });
    if (topic === 'team' && !sellers.length) {
      html += para((seller ? 'Pour ' + seller + ' · ' : '') + 'Aucun ticket sur cette période.');
    }
    return html;
  }

  function gapLines(topic, r, dates, seller, closedShifts, gaps) {
    var html = '';
    if (!closedShifts.length)
      html += para('Aucune clôture sur cette période.');
    else if (!gaps.length)
      html += para('Aucun écart déclaré sur les clôtures de la période.');
    screenful(gaps).forEach(function(s) {
      var diff = big(s.counted) - big(s.expected);
      var note = topic === 'gaps' ?
          stamp(s.closed) + ' · Attendu ' + money(s.expected) + ' · Déclaré ' + money(s.counted) :
          null;
      html += line(
          s.author + ' · nº ' + s.id,
          (diff < 0n ? 'Manquant ' : 'Excédent ') + money(diff < 0n ? -diff : diff), note, 'neg');
    });
    html += others(gaps);
    if (gaps.length) {
      html +=
          para('Vérifiez le comptage et les justificatifs. Un écart seul ne prouve pas un vol.');
    }
    if (topic !== 'gaps') return html;
    var mine = function(author) { return !seller || author === seller; };
    var open = [];
    (r.shifts || []).forEach(function(s) {
      if ((s.closed === null || s.closed === undefined) && mine(s.author) &&
          open.indexOf(s.author) < 0) {
        open.push(s.author);
      }
    });
    if (open.length) html += para('Encore ouvertes sur cette copie · ' + open.join(', '));
    var events = (r.events || []).filter(function(e) {
      return e.ts >= dates.from && e.ts < dates.to && mine(e.author);
    });
    var discards = new Map();
    var inventories = [];
    events.forEach(function(e) {
      if (e.kind === 'inventory') {
        var v = big(e.value);
        inventories.push(
            line('Inventaire · ' + e.name, (v > 0n ? '+' : '') + v.toLocaleString('fr-FR')));
      }
      if (e.kind === 'discard') discards.set(e.author, (discards.get(e.author) || 0) + 1);
    });
    html += inventories.length > GROUP_FROM ?
        '<details class="quro-group"><summary>' + esc(fmt(inventories.length) + ' inventaires') +
            '</summary>' + screenful(inventories).join('') + others(inventories) + '</details>' :
        inventories.join('');
    discards.forEach(function(n, author) {
      if (n >= 3) html += line(author, n + ' paniers supprimés');
    });
    return html;
  }

  function stock(analysis) {
    var low = analysis.low || [];
    var html = para(
        'Stock actuel, réservations déduites. ' +
        plural(
            low.length, ' référence au seuil ou en dessous.',
            ' références au seuil ou en dessous.'));
    low.slice(0, 12).forEach(function(
        p) { html += line(p.name, p.available + ' ' + p.unit + ' · seuil ' + p.threshold); });
    if (low.length > 12) {
      html += para('Les 12 premières sont affichées. Retrouvez la liste complète dans Stock.');
    }
    var slow = analysis.slow || [];
    if (slow.length) {
      var rest = othersText(slow);
      html += para(
          'En stock sans vente sur la période, à vérifier avant réassort · ' +
          screenful(slow).join(', ') + (rest ? ' ' + rest : ''));
    }
    return html;
  }

  function products(analysis) {
    var articles = analysis.articles || {};
    var best = articles.best || [];
    if (!best.length) return para('Aucun produit vendu sur la période.');
    var html = '<h5>Meilleures ventes en quantité</h5>';
    screenful(best).forEach(function(
        a) { html += line(a.name, big(a.qty).toLocaleString('fr-FR')); });
    html += others(best);
    if (articles.margins === null || articles.margins === undefined) {
      return html + para('Classement des marges indisponible. Vérifiez les coûts.');
    }
    html += '<h5>Marges brutes cumulées après remises</h5>';
    screenful(articles.margins).forEach(function(a) {
      html += line(a.name, money(a.margin), null, big(a.margin) < 0n ? 'neg' : '');
    });
    return html + others(articles.margins);
  }

  function trends(r, p, prevDates) {
    var html = para(
        'Variation par rapport au ' + label(prevDates) +
        '. La période actuelle peut être en cours.');
    var diff = function(title, key) {
      var d = big(r[key]) - big(p[key]);
      html += line(title, signed(d), null, d < 0n ? 'neg' : '');
    };
    diff('Ventes', 'sales');
    if (!r.incomplete && !p.incomplete) diff('Bénéfice brut', 'gross');
    diff('Dépenses', 'expenses');
    diff('Pertes', 'losses');
    if (!r.incomplete && !p.incomplete && !r.unknownLoss && !p.unknownLoss)
      diff('Net estimé', 'net');
    return html;
  }

  // ---- asking ----

  function ask(question, topic) {
    if (!key || cashier || busy || !isOpen()) return;
    var mine = epoch;
    setBusy(true);
    feed(esc(question === null ? TITLES[topic] : question), 'quro-q');
    $('quroText').value = '';
    var planned;
    if (question === null) {
      planned = Promise.resolve(
          {plan: {topics: [topic], period: 'selected', tip: 'none'}, mode: 'Local'});
    } else if ($('quroConsent').checked) {
      planned = onlinePlan(question);
    } else {
      planned = Promise.resolve({plan: localPlan(question), mode: 'Local'});
    }
    planned
        .then(function(chosen) {
          if (mine !== epoch) return null;
          var plan = chosen.plan;
          var dates = interval(plan.period);
          var asks = [call('assistant', {from: dates.from, to: dates.to})];
          var prevDates = null;
          if (plan.topics.indexOf('trends') >= 0) {
            prevDates = {from: dates.from - (dates.to - dates.from), to: dates.from};
            asks.push(call('assistant', prevDates));
          }
          return Promise.all(asks).then(function(reports) {
            if (mine !== epoch) return;
            last = {topics: plan.topics.slice(), period: plan.period};
            var previous = prevDates ? {report: reports[1], dates: prevDates} : null;
            var block = feed(
                para(chosen.mode + ' · ' + label(dates), 'quro-mode') +
                    draw(plan, question, reports[0], dates, previous),
                'quro-a');
            block.scrollIntoView({block: 'nearest'});
          });
        })
        .catch(function() {
          if (mine !== epoch) return;
          feed(para(FAILED), 'quro-a quro-err').scrollIntoView({block: 'nearest'});
        })
        .finally(function() {
          if (mine === epoch) setBusy(false);
        });
  }

  // ---- the dialog ----

  function open() {
    var dialog = $('quro');
    if (cashier || !key || activeTab !== 'board' || dialog.open) return;
    dialog.showModal();
    setBusy(false);
    ask(null, 'summary');
  }

  function reset() {
    epoch++;
    setBusy(false);
    $('quroFeed').innerHTML = '';
    $('quroText').value = '';
    $('quroUrl').value = '';
    $('quroModel').value = '';
    $('quroSecret').value = '';
    $('quroConsent').checked = false;
    modeLine();
    $('quroSettings').open = false;
    last = {topics: ['summary'], period: 'selected'};
  }

  function modeLine() {
    $('quroMode').textContent = $('quroConsent').checked ?
        'IA en ligne · Questions envoyées au fournisseur' :
        'Mode local · Configurer l’IA en ligne';
  }

  // The evening button: today's takings and the gaps of today's closings, after 20:00.
  function digest(report, dates, remote) {
    var button = $('quroEvening');
    if (!button) return;
    button.hidden = true;
    if (!report || !dates || remote || cashier || !key || activeTab !== 'board') return;
    var now = new Date();
    var midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    if (now.getHours() < 20 || dashboard.choice() !== 'today' ||
        dates.from !== Math.floor(midnight.getTime() / 1000)) {
      return;
    }
    var gaps = (report.shifts || [])
                   .filter(function(s) {
                     return s.closed !== null && s.closed !== undefined && s.closed >= dates.from &&
                         s.closed < dates.to && big(s.counted) !== big(s.expected);
                   })
                   .length;
    button.textContent = 'Résumé du soir · ' + big(report.sales).toLocaleString('fr-FR') +
        ' FCFA de ventes' +
        (gaps ? ' · ' + plural(gaps, ' écart', ' écarts') + ' à vérifier' : '') + ' ›';
    button.hidden = false;
  }

  function bind() {
    var dialog = $('quro');
    if (!dialog) return;
    $('quroSource').textContent = 'Cette caisse';
    $('quroChips').innerHTML = CHIPS
                                   .map(function(c) {
                                     return '<button type="button" class="chip" data-topic="' +
                                         c[1] + '">' + esc(c[0]) + '</button>';
                                   })
                                   .join('');
    $('quroChips').addEventListener('click', function(event) {
      var b = event.target.closest('button[data-topic]');
      if (b) ask(null, b.dataset.topic);
    });
    $('quroForm').addEventListener('submit', function(event) {
      event.preventDefault();
      var text = $('quroText').value.trim();
      if (text) ask(text, null);
    });
    $('quroConsent').addEventListener('change', modeLine);
    ['quroUrl', 'quroModel', 'quroSecret'].forEach(function(id) {
      $(id).addEventListener('input', function() {
        $('quroConsent').checked = false;
        modeLine();
      });
    });
    $('quroExit').addEventListener('click', function() { dialog.close(); });
    // Escape closes the dialog too; both ways end in the same reset.
    dialog.addEventListener('close', reset);
    ['quroOpen', 'quroEvening'].forEach(function(id) {
      if ($(id)) $(id).addEventListener('click', open);
    });
    modeLine();
    $('quroStatus').textContent = IDLE;
  }

  bind();
  return {open: open, ask: ask, plan: localPlan, digest: digest};
})();

function quroDigest(report, dates, remote) { quro.digest(report, dates, remote); }
