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
        // A locked device asks for the password alone: it takes the keyboard at once.
        if (authMode === 'unlock') $('pass').focus();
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
      var owner = $('owner').value.trim();
      // The shop's name is on every receipt and the owner's on every operation: both are asked
      // for here, since the cloud keeps them for good.
      if (!shopName) return Promise.reject(new Error('Indiquez le nom de la boutique.'));
      if (!owner) return Promise.reject(new Error('Indiquez votre nom.'));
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
          if (typeof dashboard !== 'undefined' && dashboard.refresh) dashboard.refresh(true);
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
          // Offline, the count is the one learnt before the cut: the toast waits for the service.
          if (status.pendingApprovals > 0 && activeTab !== 'vault' && !status.error) {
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

  // ---- Devices, invitations and recovery ----
  // The vault's device list and approvals, the cashier invitation QR, the cashier's QR join on the
  // gate, the owner's recovery sheet and the forgot-password dialog, with the camera and QR helpers
  // they share.
  var QR_SIZE = 520;
  // The text of the recovery sheet's QR, kept to draw it again.
  var sheetQrText = '';
  var SCAN_EVERY_MS = 220;
  var SCAN_MAX_SIDE = 720;
  var INVITE_LIFETIME_MS = 600000;
  var APPROVAL_POLL_MS = 3000;
  var SHEET_QR = /^KUVR:([^:]*):([A-Za-z0-9-]+)$/i;
  var BARE_CODE = /^KUVR-[A-Za-z0-9-]{16,}$/i;

  var cameraStop = null;
  var inviteTimer = 0;
  var approvalTimer = 0;
  var scannedInvite = null;
  var forgotTab = 'sheet';

  function rememberedPhone() {
    return linkedInfo && linkedInfo.phone ? String(linkedInfo.phone) : '';
  }

  function rememberedShopName() {
    return linkedInfo && linkedInfo.shopName ? String(linkedInfo.shopName) : '';
  }

  // The core's refusals arrive as plain sentences; anything else thrown here is an Error.
  function sentence(error) { return error instanceof Error ? error.message : String(error); }

  function charCount(text) { return Array.from(String(text)).length; }

  function openDialog(id) {
    var dialog = $(id);
    if (!dialog.open) dialog.showModal();
  }

  function closeDialog(id) {
    var dialog = $(id);
    if (dialog.open) dialog.close();
  }

  function drawQr(canvas, text) {
    var matrix = new ZXing.QRCodeWriter().encode(
        text, ZXing.BarcodeFormat.QR_CODE, QR_SIZE, QR_SIZE, new Map());
    canvas.width = QR_SIZE;
    canvas.height = QR_SIZE;
    var context = canvas.getContext('2d');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, QR_SIZE, QR_SIZE);
    context.fillStyle = '#000000';
    for (var y = 0; y < matrix.getHeight(); y++) {
      for (var x = 0; x < matrix.getWidth(); x++) {
        if (matrix.get(x, y)) context.fillRect(x, y, 1, 1);
      }
    }
    canvas.hidden = false;
  }

  function stopCamera() {
    var stop = cameraStop;
    cameraStop = null;
    if (stop) stop();
  }

  function decodeFrame(reader, canvas) {
    var bitmap = new ZXing.BinaryBitmap(
        new ZXing.HybridBinarizer(new ZXing.HTMLCanvasElementLuminanceSource(canvas)));
    try {
      return reader.decode(bitmap).getText();
    } catch (first) {
      // A code that fills the frame has no finder patterns to detect; read it as a pure code.
      reader.reset();
      var hints = new Map([[ZXing.DecodeHintType.PURE_BARCODE, true]]);
      return reader.decode(bitmap, hints).getText();
    }
  }

  function openQrScanner(videoEl, statusEl, onDecoded) {
    // 1.
    stopCamera();
    statusEl.textContent = 'Ouverture de la caméra…';
    // 2.
    var media = navigator.mediaDevices;
    // Without the QR library no frame could be read, so the camera is not even opened.
    if (typeof ZXing === 'undefined' || !media || typeof media.getUserMedia !== 'function') {
      statusEl.textContent = 'Caméra indisponible';
      return Promise.reject(new Error('Caméra indisponible'));
    }
    var stream = null;
    var timer = 0;
    var stopped = false;
    var stop = function() {
      if (stopped) return;
      stopped = true;
      clearInterval(timer);
      if (stream) {
        stream.getTracks().forEach(function(track) { track.stop(); });
      }
      videoEl.pause();
      videoEl.srcObject = null;
      videoEl.hidden = true;
    };
    cameraStop = stop;
    return media
        .getUserMedia({
          video: {facingMode: {ideal: 'environment'}, width: {ideal: 1280}, height: {ideal: 720}},
          audio: false
        })
        .then(function(opened) {
          stream = opened;
          if (stopped) {
            stop();
            return;
          }
          // 3.
          videoEl.srcObject = stream;
          videoEl.hidden = false;
          return Promise.resolve(videoEl.play()).then(function() {
            statusEl.textContent = 'Placez le QR code bien au centre.';
            // 4.
            var reader = new ZXing.QRCodeReader();
            var work = document.createElement('canvas');
            timer = setInterval(function() {
              var alive =
                  stream.getTracks().some(function(track) { return track.readyState === 'live'; });
              var w = videoEl.videoWidth;
              var h = videoEl.videoHeight;
              if (stopped || !alive || !w || !h || videoEl.readyState < 2) return;
              var scale = Math.min(1, SCAN_MAX_SIDE / Math.max(w, h));
              work.width = Math.max(1, Math.round(w * scale));
              work.height = Math.max(1, Math.round(h * scale));
              work.getContext('2d').drawImage(videoEl, 0, 0, work.width, work.height);
              var text = null;
              try {
                text = decodeFrame(reader, work);
              } catch (ignored) {
                // No code in this frame: the next tick tries again.
              }
              reader.reset();
              if (text !== null && onDecoded(text) === true && cameraStop === stop) stopCamera();
            }, SCAN_EVERY_MS);
          });
        })
        .catch(function(error) {
          // 5.
          if (cameraStop === stop)
            stopCamera();
          else
            stop();
          var refused =
              error && (error.name === 'NotAllowedError' || error.name === 'SecurityError');
          statusEl.textContent = refused ?
              'Accès caméra refusé. Autorisez la caméra dans les réglages.' :
              'Caméra indisponible sur cet appareil.';
        });
  }

  // -- Vault: devices and approvals --

  function shortDateTime(seconds) {
    return new Date(Number(seconds) * 1000)
        .toLocaleString('fr-FR', {dateStyle: 'short', timeStyle: 'short'});
  }

  function approvalCard(approval) {
    return (
        '<div class="device-card approval">' +
        '<strong>' + esc(approval.label) + '</strong>' +
        '<p>Vérifiez ce code sur l’autre écran : <b class="verify-code">' +
        esc(approval.verifyCode) + '</b></p>' +
        '<div class="device-actions">' +
        // Approving hands the account to the new device's password: the service asks for the
        // owner's current one, so that a copied device token alone cannot do it.
        '<input type="password" class="approval-pass" data-key="approval-pass-' + esc(approval.id) +
        '" placeholder="Mot de passe actuel" aria-label="Mot de passe actuel"' +
        ' autocomplete="current-password">' +
        '<button type="button" class="primary" data-approve="' + esc(approval.id) +
        '">Autoriser</button>' +
        '<button type="button" data-refuse="' + esc(approval.id) + '">Refuser</button>' +
        '</div></div>');
  }

  function deviceCard(device) {
    var who = device.role === 'owner' ? 'Propriétaire' : 'Caissier · ' + (device.userName || '');
    var end = device.current === true ?
        '<span class="badge current">Cet appareil</span>' :
        '<button type="button" data-revoke="' + esc(device.id) + '">Déconnecter</button>';
    return (
        '<div class="device-card' + (device.current === true ? ' current' : '') + '">' +
        '<div><strong>' + esc(who) + '</strong>' +
        '<p class="muted">' + esc(device.label) + ' · Actif ' +
        esc(shortDateTime(device.lastSeen)) + '</p></div>' + end + '</div>');
  }

  function loadDevices() {
    if (!active || !key || cashier) return Promise.resolve();
    // 1.
    $('devicesStatus').textContent = 'Chargement des appareils…';
    return rpc('devices')
        .then(function(answer) {
          // 2.
          var approvals = Array.isArray(answer && answer.approvals) ? answer.approvals : [];
          $('approvalsBox').hidden = approvals.length === 0;
          $('approvalsBox').innerHTML = approvals.length ?
              '<h3>Demande de connexion sur un nouveau téléphone</h3>' +
                  approvals.map(approvalCard).join('') :
              '';
          // 3.
          var devices = Array.isArray(answer && answer.devices) ? answer.devices : [];
          $('revokeOthersBtn').hidden = !devices.some(function(d) { return d.current === false; });
          $('devicesList').innerHTML = devices.map(deviceCard).join('');
          // 4.
          var n = devices.length;
          $('devicesStatus').textContent =
              n === 0 ? '' : n + (n > 1 ? ' appareils connectés' : ' appareil connecté');
        })
        .catch(function() {
          // 5.
          $('devicesStatus').textContent =
              'Hors ligne · Liste des appareils disponible dès le retour d’Internet.';
        });
  }

  function deviceAction(op, data, done) {
    return rpc(op, data).then(
        function() {
          toast(done);
          return loadDevices();
        },
        function(error) { toast(sentence(error), true); });
  }

  // -- Cashier invitation --

  function closeInvite() {
    clearTimeout(inviteTimer);
    inviteTimer = 0;
    var canvas = $('staffQrCanvas');
    canvas.hidden = true;
    canvas.width = 1;
    closeDialog('staffQrDialog');
  }

  function inviteCashierQr(login, name) {
    // 1.
    clearTimeout(inviteTimer);
    inviteTimer = 0;
    $('staffQrCanvas').hidden = true;
    $('staffQrTitle').textContent = 'QR privé · @' + login;
    $('staffQrNote').textContent = 'Création du QR sécurisé…';
    openDialog('staffQrDialog');
    // 2.
    return rpc('inviteCashier', {login: login})
        .then(
            function(answer) {
              if (!$('staffQrDialog').open) return;
              // 3.
              try {
                drawQr($('staffQrCanvas'), JSON.stringify(answer.qrPayload));
              } catch (unavailable) {
                // Without the QR library the page cannot draw the invitation.
                $('staffQrCanvas').hidden = true;
                $('staffQrNote').textContent = 'QR indisponible sur cet appareil.';
                return;
              }
              $('staffQrNote').textContent = (name || '@' + login) +
                  ' peut scanner ce QR pendant 10 minutes pour ouvrir sa caisse et choisir son mot de passe personnel.';
              inviteTimer = setTimeout(closeInvite, INVITE_LIFETIME_MS);
            },
            function(error) {
              // 4.
              $('staffQrNote').textContent = sentence(error);
            });
  }

  // -- Recovery sheet --

  function drawSheetQr() {
    try {
      drawQr($('recQrCanvas'), sheetQrText);
    } catch (unreadable) {
      // The code in letters is what the owner must keep; the sheet opens without its QR.
      $('recQrCanvas').hidden = true;
    }
  }

  function showRecoverySheet(code, phone, shopLabel) {
    var label = shopLabel || rememberedShopName() || ownerName || '';
    $('recCodeText').textContent = code;
    $('recMetaText').textContent = 'Boutique ' + label + (phone ? ' · ' + phone : '');
    sheetQrText = 'KUVR:' + (phone || rememberedPhone()) + ':' + code;
    drawSheetQr();
    openDialog('recoverySheetDialog');
  }

  // Printing lays the page out again without the dialog, and the window's engine may hand the
  // canvas back blank: the QR is drawn anew once the print dialog has closed.
  function afterSheetPrint() {
    var printed = $('receiptQr');
    printed.hidden = true;
    printed.removeAttribute('src');
    if ($('recoverySheetDialog').open) drawSheetQr();
  }

  function printRecoverySheet() {
    var product = (typeof KUV_BRAND !== 'undefined' && KUV_BRAND.productName) || 'KUV POS';
    var lines = [
      product.toUpperCase() + ' · FICHE DE SECOURS PROPRIÉTAIRE', $('recMetaText').textContent, '',
      'Code de récupération (« Mot de passe oublié ») :', $('recCodeText').textContent, '',
      'IMPORTANT : Gardez cette fiche en lieu sûr.', 'Ne la donnez jamais à un caissier.',
      'Elle permet de réinitialiser votre mot de passe',
      'ou de récupérer votre boutique sur un nouveau téléphone.'
    ];
    var sheet = $('receiptPrint');
    sheet.textContent = lines.join('\n');
    // The paper carries the QR that the forgotten-password dialog offers to scan.
    var canvas = $('recQrCanvas');
    if (!canvas.hidden) {
      $('receiptQr').src = canvas.toDataURL('image/png');
      $('receiptQr').hidden = false;
    }
    window.addEventListener('afterprint', afterSheetPrint, {once: true});
    window.print();
  }

  function copyRecoveryCode() {
    var code = $('recCodeText').textContent;
    var copying = navigator.clipboard && navigator.clipboard.writeText ?
        navigator.clipboard.writeText(code) :
        Promise.reject(new Error('clipboard'));
    copying.then(
        function() { toast('Code de secours copié.'); },
        function() { toast('Notez ou imprimez le code affiché.', true); });
  }

  function rotateRecovery() {
    var button = $('newRecoveryBtn');
    button.disabled = true;
    return rpc('rotateRecovery', {password: $('newRecoveryPass').value})
        .then(
            function(answer) {
              button.disabled = false;
              $('newRecoveryPass').value = '';
              showRecoverySheet(
                  answer.recoveryCode, rememberedPhone(), rememberedShopName() || ownerName);
            },
            function(error) {
              button.disabled = false;
              toast(sentence(error), true);
            });
  }

  // -- QR join of a cashier --

  function readInvitation(text) {
    var invite;
    try {
      invite = JSON.parse(text);
    } catch (ignored) {
      return null;
    }
    if (!invite || typeof invite !== 'object' || invite.kuv !== 1) return null;
    if (typeof invite.code !== 'string' || !invite.code) return null;
    if (typeof invite.login !== 'string' || !invite.login) return null;
    return invite;
  }

  function openQrJoin() {
    // 1.
    scannedInvite = null;
    var form = $('qrJoinForm');
    form.reset();
    form.hidden = true;
    showErr($('qrJoinErr'), '');
    openDialog('qrJoinDialog');
    $('qrJoinCode').value = '';
    openQrScanner($('qrJoinVideo'), $('qrJoinNote'), takeInvitation).catch(function() {
      // The status line already tells what happened to the camera.
    });
  }

  // A decoded or pasted text: kept when it is an invitation, ignored otherwise.
  function takeInvitation(text) {
    // 2.
    var invite = readInvitation(text);
    if (!invite) return false;
    scannedInvite = invite;
    $('qrJoinNote').textContent = 'Invitation reconnue : @' + invite.login + ' · Boutique ' +
        (invite.shop || '') + ' (' + (invite.phone || '') + ')';
    $('qrJoinForm').hidden = false;
    $('qrJoinPass').focus();
    return true;
  }

  // The invitation typed or pasted, for a device without a camera: the same road as a read.
  function takeTypedInvitation() {
    if (takeInvitation(String($('qrJoinCode').value).trim())) {
      stopCamera();
      return;
    }
    showErr($('qrJoinErr'), 'Invitation non reconnue. Collez le texte complet de l’invitation.');
  }

  function closeQrJoin() {
    stopCamera();
    scannedInvite = null;
    closeDialog('qrJoinDialog');
  }

  function submitQrJoin() {
    // 3.
    if (!scannedInvite) return;
    var password = $('qrJoinPass').value;
    if (charCount(password) < MIN_PASSWORD_CHARS) {
      showErr($('qrJoinErr'), 'Choisissez au moins 10 caractères.');
      return;
    }
    if (password !== $('qrJoinConfirm').value) {
      showErr($('qrJoinErr'), 'Les mots de passe diffèrent.');
      return;
    }
    showErr($('qrJoinErr'), '');
    var button = $('qrJoinSubmit');
    button.disabled = true;
    rpc('joinQr', {
      code: scannedInvite.code,
      password: password,
      phone: scannedInvite.phone,
      login: scannedInvite.login
    })
        .then(function(answer) {
          closeQrJoin();
          return enterSession(answer);
        })
        .catch(function(error) { showErr($('qrJoinErr'), sentence(error)); })
        .then(function() { button.disabled = false; });
  }

  // -- Forgot password --

  function stopApprovalPoll() {
    clearTimeout(approvalTimer);
    approvalTimer = 0;
  }

  function setForgotTab(tab) {
    forgotTab = tab;
    var sheet = tab === 'sheet';
    $('forgotTabSheet').setAttribute('aria-pressed', sheet ? 'true' : 'false');
    $('forgotTabDevice').setAttribute('aria-pressed', sheet ? 'false' : 'true');
    $('forgotCodeBox').hidden = !sheet;
    $('forgotCode').required = sheet;
    $('forgotSubmit').textContent =
        sheet ? 'Réinitialiser mon mot de passe' : 'Demander l’autorisation';
    $('forgotApprovalBox').hidden = true;
    showErr($('forgotErr'), '');
    stopCamera();
  }

  function openForgot() {
    // 1.
    stopApprovalPoll();
    $('forgotForm').reset();
    $('forgotScanNote').textContent = '';
    $('forgotPhone').value = rememberedPhone() || $('shopPhone').value;
    setForgotTab('sheet');
    openDialog('forgotDialog');
  }

  function closeForgot() {
    // 5.
    stopCamera();
    stopApprovalPoll();
    closeDialog('forgotDialog');
  }

  function scanRecoverySheet() {
    // 3.
    openQrScanner($('recScanVideo'), $('forgotScanNote'), function(text) {
      var trimmed = String(text).trim();
      var sheet = SHEET_QR.exec(trimmed);
      if (sheet) {
        if (sheet[1] && !$('forgotPhone').value) $('forgotPhone').value = sheet[1];
        $('forgotCode').value = sheet[2].toUpperCase();
        $('forgotScanNote').textContent =
            '✓ Fiche de secours lue. Choisissez votre nouveau mot de passe.';
        return true;
      }
      if (BARE_CODE.test(trimmed)) {
        $('forgotCode').value = trimmed.toUpperCase();
        $('forgotScanNote').textContent = '✓ Code de secours lu.';
        return true;
      }
      return false;
    }).catch(function() {
      // The scan note already tells what happened to the camera.
    });
  }

  function pollApprovalSoon() {
    approvalTimer = setTimeout(function() {
      approvalTimer = 0;
      if (!$('forgotDialog').open) return;
      rpc('pollApproval')
          .then(
              function(answer) {
                if (!$('forgotDialog').open) return;
                if (answer && answer.status === 'approved') {
                  closeForgot();
                  return Promise.resolve(enterSession(answer))
                      .then(function() { toast('Nouveau téléphone connecté et synchronisé.'); });
                }
                pollApprovalSoon();
              },
              function(error) {
                $('forgotApprovalBox').hidden = true;
                showErr($('forgotErr'), sentence(error));
              });
    }, APPROVAL_POLL_MS);
  }

  function submitForgot() {
    // 4.
    showErr($('forgotErr'), '');
    var phone = $('forgotPhone').value.trim();
    var password = $('forgotNewPass').value;
    if (charCount(password) < MIN_PASSWORD_CHARS) {
      showErr($('forgotErr'), 'Choisissez au moins 10 caractères.');
      return;
    }
    if (password !== $('forgotConfirm').value) {
      showErr($('forgotErr'), 'Les mots de passe diffèrent.');
      return;
    }
    var button = $('forgotSubmit');
    button.disabled = true;
    var sending;
    if (forgotTab === 'sheet') {
      sending = rpc('recoverPassword', {
                  phone: phone,
                  recoveryCode: $('forgotCode').value.trim(),
                  newPassword: password
                }).then(function(answer) {
        closeForgot();
        return Promise.resolve(enterSession(answer)).then(function() {
          if (answer.recoveryCode) {
            toast('Mot de passe mis à jour. Voici votre nouvelle fiche de secours.');
            showRecoverySheet(
                answer.recoveryCode, answer.phone, answer.shopName || answer.ownerName);
          }
        });
      });
    } else {
      stopApprovalPoll();
      sending =
          rpc('requestApproval', {phone: phone, newPassword: password}).then(function(answer) {
            $('verifyDigits').textContent = answer && answer.verifyCode ? answer.verifyCode : '';
            $('forgotApprovalBox').hidden = false;
            pollApprovalSoon();
          });
    }
    sending.catch(function(error) { showErr($('forgotErr'), sentence(error)); })
        .then(function() { button.disabled = false; });
  }

  function bindDevices() {
    $('devicesRefresh').addEventListener('click', loadDevices);
    $('revokeOthersBtn').addEventListener('click', function() {
      deviceAction(
          'revokeDevice', {allOthers: true}, 'Tous les autres appareils ont été déconnectés.');
    });
    $('devicesList').addEventListener('click', function(event) {
      var button = event.target.closest('button[data-revoke]');
      if (button) {
        deviceAction(
            'revokeDevice', {deviceId: button.dataset.revoke}, 'Appareil déconnecté à distance.');
      }
    });
    $('approvalsBox').addEventListener('click', function(event) {
      var yes = event.target.closest('button[data-approve]');
      var no = event.target.closest('button[data-refuse]');
      if (yes) {
        var password = yes.closest('.device-card').querySelector('input.approval-pass');
        deviceAction(
            'decideApproval',
            {approvalId: yes.dataset.approve, approve: true, password: password.value},
            'Nouvel appareil autorisé.');
      } else if (no) {
        deviceAction(
            'decideApproval', {approvalId: no.dataset.refuse, approve: false}, 'Demande refusée.');
      }
    });
    $('newRecoveryBtn').addEventListener('click', rotateRecovery);

    $('staffQrClose').addEventListener('click', closeInvite);
    $('staffQrDialog').addEventListener('cancel', function(event) {
      event.preventDefault();
      closeInvite();
    });

    $('recCopy').addEventListener('click', copyRecoveryCode);
    $('recPrint').addEventListener('click', printRecoverySheet);
    $('recDone').addEventListener('click', function() { closeDialog('recoverySheetDialog'); });

    $('scanQrOpen').addEventListener('click', openQrJoin);
    $('qrJoinClose').addEventListener('click', closeQrJoin);
    $('qrJoinDialog').addEventListener('cancel', function(event) {
      event.preventDefault();
      closeQrJoin();
    });
    $('qrJoinForm').addEventListener('submit', function(event) {
      event.preventDefault();
      submitQrJoin();
    });
    $('qrJoinManual').addEventListener('submit', function(event) {
      event.preventDefault();
      showErr($('qrJoinErr'), '');
      takeTypedInvitation();
    });

    $('forgotOpen').addEventListener('click', openForgot);
    $('forgotTabSheet').addEventListener('click', function() { setForgotTab('sheet'); });
    $('forgotTabDevice').addEventListener('click', function() { setForgotTab('device'); });
    $('recScanOpen').addEventListener('click', scanRecoverySheet);
    $('forgotCancel').addEventListener('click', closeForgot);
    $('forgotDialog').addEventListener('cancel', function(event) {
      event.preventDefault();
      closeForgot();
    });
    $('forgotForm').addEventListener('submit', function(event) {
      event.preventDefault();
      submitForgot();
    });
  }

  api.loadDevices = loadDevices;
  api.inviteCashierQr = inviteCashierQr;
  api.showRecoverySheet = showRecoverySheet;
  api.closeCamera = stopCamera;
  bindDevices();
  // ---- End of devices, invitations and recovery ----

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
    // What was typed to unlock this account is not the password of whichever account comes next.
    $('pass').value = '';
    $('shopPhone').value = linkedInfo && linkedInfo.phone ? linkedInfo.phone : '';
    applyAuthLayout();
  });

  return api;
})();
