'use strict';

// The page's online part: the login gate in its three modes and the sync status in the header,
// the status dot and the vault's shop card. Uses the globals of app.js.
var unified = (function () {
  var POLL_MS = 6000;
  var REVOKED_RELOAD_MS = 600;
  var MODEL_MAX_CHARS = 48;
  var ANDROID_MODEL = /Android[^;]*;\s*([^;)]*?)(?:\s+Build\/|\))/;

  var active = false;
  var linkedInfo = null;
  var authMode = 'login';
  var pollBusy = false;

  function rpc(op, data) {
    var payload = Object.assign({op: op, deviceLabel: deviceLabel()}, data || {});
    return invoke('unified_request', {key: key, payload: payload});
  }

  function deviceLabel() {
    var agent = String(navigator.userAgent || '');
    if (agent.indexOf('Android') >= 0) {
      var match = ANDROID_MODEL.exec(agent);
      if (match) {
        var model = match[1].trim().slice(0, MODEL_MAX_CHARS);
        if (model) return model;
      }
    }
    if (/android/i.test(agent)) return 'Téléphone Android';
    if (/windows/i.test(agent)) return 'PC Windows';
    return 'Appareil boutique';
  }

  function applyBrand(title) {
    if (typeof applyBrandUI === 'function') applyBrandUI(title);
  }

  function pressed(id) {
    return $(id).getAttribute('aria-pressed') === 'true';
  }

  function setPressed(id, on) {
    $(id).setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  function rememberedCashier() {
    return !!linkedInfo && linkedInfo.role === 'cashier';
  }

  function init() {
    return rpc('status').then(
      function (status) {
        // 1.
        if (!status || typeof status.linked !== 'boolean') return false;
        // 2.
        active = true;
        linkedInfo = status.linked ? status : null;
        mobile = status.mobile === true;
        // 3.
        if (status.linked && !status.revoked) {
          authMode = 'unlock';
          if (status.shopName) applyBrand(status.shopName);
        } else {
          authMode = 'login';
          if (status.phone) $('shopPhone').value = status.phone;
        }
        // 4.
        applyAuthLayout();
        if (status.revoked === true) {
          showErr($('authErr'), 'Cet appareil a été déconnecté à distance par la propriétaire.');
        }
        // 5.
        return true;
      },
      function () {
        return false;
      }
    );
  }

  function gateTexts(unlock, register, asCashier) {
    if (unlock) {
      var info = linkedInfo || {};
      return {
        welcome: info.shopName || info.phone || '',
        intro:
          (rememberedCashier() ? 'Caisse @' + (info.login || '') : 'Propriétaire') +
          ' · ' +
          (info.phone || ''),
        enter: 'Déverrouiller le cockpit',
        pass: 'Votre mot de passe'
      };
    }
    if (register) {
      return {
        welcome: 'Créer votre boutique',
        intro:
          'Votre enseigne sur vos reçus, vos caissiers sur smartphone et votre bilan en direct.',
        enter: 'Créer ma boutique',
        pass: 'Au moins 10 caractères'
      };
    }
    if (asCashier) {
      return {
        welcome: 'Connexion caissier',
        intro: 'Entrez le numéro de la boutique et votre identifiant, ou scannez le QR.',
        enter: 'Ouvrir ma caisse',
        pass: 'Votre mot de passe'
      };
    }
    return {
      welcome: 'Connexion propriétaire',
      intro: 'Connectez-vous avec votre numéro de téléphone et votre mot de passe.',
      enter: 'Se connecter',
      pass: 'Votre mot de passe'
    };
  }

  function applyAuthLayout() {
    if (!active) return;
    var unlock = authMode === 'unlock';
    var register = authMode === 'register';
    var asCashier = !unlock && !register && pressed('cashierRole');

    $('authModeBar').hidden = unlock;
    setPressed('modeLogin', !register);
    setPressed('modeRegister', register);
    $('roleRow').hidden = unlock || register;
    $('shopNameRow').hidden = !register;
    $('profile').hidden = !register;
    $('shopTitle').required = register;
    $('owner').required = register;
    $('phoneRow').hidden = unlock;
    $('shopPhone').required = !unlock;
    $('loginRow').hidden = !asCashier;
    $('loginId').required = asCashier;
    $('loginId').readOnly = false;
    $('repeat').hidden = !register;
    $('confirmPass').required = register;
    setup = register;
    updatePassMeter();
    $('switchAccountBtn').hidden = !unlock;
    $('scanQrOpen').hidden = unlock || register;
    $('forgotOpen').hidden = register || asCashier || (unlock && rememberedCashier());

    var texts = gateTexts(unlock, register, asCashier);
    $('welcome').textContent = texts.welcome;
    $('intro').textContent = texts.intro;
    $('enter').textContent = texts.enter;
    $('pass').placeholder = texts.pass;

    showErr($('authErr'), '');
    $('enter').disabled = false;
  }

  function setMode(mode) {
    authMode = mode;
    applyAuthLayout();
  }

  function submitGate() {
    if (!active) return Promise.resolve();
    var password = $('pass').value;
    if (authMode === 'register') {
      if (password !== $('confirmPass').value) {
        return Promise.reject(new Error('Les mots de passe diffèrent.'));
      }
      var shopName = $('shopTitle').value.trim();
      var owner = $('owner').value.trim() || shopName;
      return rpc('registerShop', {
        shopName: shopName,
        ownerName: owner,
        phone: $('shopPhone').value.trim(),
        password: password
      }).then(function (answer) {
        return enterSession(answer).then(function () {
          if (answer.recoveryCode && typeof api.showRecoverySheet === 'function') {
            api.showRecoverySheet(answer.recoveryCode, answer.phone,
                                  answer.shopName || answer.ownerName);
          }
        });
      });
    }
    if (authMode === 'unlock') {
      return rpc('unlock', {password: password}).then(enterSession);
    }
    return rpc('loginOnline', {
      role: pressed('cashierRole') ? 'cashier' : 'owner',
      phone: $('shopPhone').value.trim(),
      login: $('loginId').value.trim(),
      password: password
    }).then(enterSession);
  }

  // The header's state and the vault's line for one status answer; the first row that holds.
  function syncTexts(status) {
    var pending = Number(status.pendingCount) || 0;
    if (!status.linked) return {header: 'Local', vault: 'Mode local'};
    if (status.error) {
      if (pending > 0) {
        return {
          header: 'Hors ligne · ' + pending + ' en attente',
          vault: 'Hors ligne (' + fmt(pending) + ' op. conservées en local)'
        };
      }
      return {header: 'Hors ligne', vault: 'Hors ligne'};
    }
    if (pending > 0) {
      return {header: 'Synchro · ' + pending + ' en cours', vault: fmt(pending) + ' en attente'};
    }
    if (status.lastSync > 0) {
      return {
        header: 'Cloud synchronisé',
        vault: '✓ Cloud à jour (' + new Date(status.lastSync * 1000).toLocaleString('fr-FR') + ')'
      };
    }
    return {
      header: 'Première synchronisation en attente',
      vault: 'Première synchronisation en attente'
    };
  }

  function reloadState(status, manual) {
    return invoke('stock_request', {payload: {op: 'state', key: key}}).then(function (answer) {
      if (answer && answer.locked === true) {
        window.location.reload();
        return;
      }
      if (answer && answer.products) {
        update(answer);
        if (activeTab === 'stock' || activeTab === 'history') {
          render(false);
        } else if (activeTab === 'board' && !cashier && !document.querySelector('dialog[open]')) {
          if (typeof dashboard !== 'undefined' && dashboard.refresh) dashboard.refresh();
        }
      }
      if (!manual) return;
      var pending = Number(status.pendingCount) || 0;
      if (status.error) toast(String(status.error), true);
      else if (pending > 0 || !(status.lastSync > 0)) toast('Synchronisation en attente.');
      else toast('Boutique synchronisée avec le cloud.');
    });
  }

  function refreshSyncBanner(manual) {
    if (!active || !key) return Promise.resolve();
    // 1.
    return (manual ? rpc('syncNow') : rpc('status'))
      .then(function (status) {
        // 2.
        if (status.revoked === true) {
          toast('Appareil déconnecté à distance.', true);
          setTimeout(function () {
            window.location.reload();
          }, REVOKED_RELOAD_MS);
          return;
        }
        // 3 and 4.
        if (status.linked) {
          linkedInfo = status;
          if (status.shopName) applyBrand(status.shopName);
          if (!cashier) {
            $('vaultShopName').textContent = status.shopName || ownerName || '—';
            $('vaultShopTitle').textContent = status.shopName || 'Ma boutique';
          }
        }
        // 5.
        var texts = syncTexts(status);
        $('who').textContent = (cashier ? ownerName : 'Propriétaire') + ' · ' + texts.header;
        if (!cashier) $('vaultSyncState').textContent = texts.vault;
        // 6.
        var calm = status.linked && !status.error && !(Number(status.pendingCount) > 0) &&
                   status.lastSync > 0 && backupOk;
        $('statusDot').className = calm ? 'dot' : 'dot warn';
        // 7.
        if (!cashier) {
          $('vaultPhone').textContent = status.phone || '—';
          if (status.pendingApprovals > 0 && activeTab !== 'vault') {
            toast('Nouvel appareil en attente d’autorisation dans Coffre → Appareils.');
          }
        }
        // 8.
        if (status.updated === true || manual) return reloadState(status, manual);
      })
      .catch(function (error) {
        // 9.
        if (manual) toast(errorText(error), true);
      });
  }

  function closeCamera() {
    if (typeof api.closeCamera === 'function') api.closeCamera();
  }

  var api = {
    isActive: function () {
      return active;
    },
    init: init,
    applyAuthLayout: applyAuthLayout,
    submitGate: submitGate,
    refreshSyncBanner: refreshSyncBanner
  };

  if (typeof applyBrandUI === 'function') applyBrandUI('');

  setInterval(function () {
    if (!active || !key || document.visibilityState !== 'visible' || pollBusy) return;
    pollBusy = true;
    refreshSyncBanner(false).then(function () {
      pollBusy = false;
    });
  }, POLL_MS);

  window.addEventListener('online', function () {
    if (active && key) refreshSyncBanner(true);
  });

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      closeCamera();
    } else if (active && key && !pollBusy) {
      refreshSyncBanner(false);
    }
  });

  $('syncNowBtn').addEventListener('click', function () {
    refreshSyncBanner(true);
  });
  $('modeLogin').addEventListener('click', function () {
    setMode('login');
  });
  $('modeRegister').addEventListener('click', function () {
    setMode('register');
  });
  $('switchAccountBtn').addEventListener('click', function () {
    authMode = 'login';
    $('shopPhone').value = linkedInfo && linkedInfo.phone ? linkedInfo.phone : '';
    applyAuthLayout();
  });

  return api;
})();
