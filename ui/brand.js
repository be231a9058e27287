'use strict';

// Brand settings of this build and the active shop title. Loaded before app.js, so it reaches the
// page with document.getElementById rather than the frame's helpers.
var KUV_BRAND = Object.freeze({
  productName: 'KUV POS',
  makerName: 'KUV Factory',
  tagline: 'Cockpit Caisse, Stock & IA · KUV Factory',
  // The service's public address, shown after the maker's name once the service has one.
  serviceAddress: '',
  assistantName: 'KUV Assist',
  receiptFooter: 'Caisse sécurisée · Propulsé par KUV Factory',
  version: '1.0.5'
});

var brandShopTitle = '';

// The title the shop's receipts and labels carry: its name, or the product's until one is known.
function activeShopTitle() { return brandShopTitle || KUV_BRAND.productName; }

function applyBrandUI(shopTitle) {
  function setText(id, text) {
    var element = document.getElementById(id);
    if (element) element.textContent = text;
  }

  brandShopTitle = String(shopTitle === undefined || shopTitle === null ? '' : shopTitle).trim();
  setText('topBrandName', activeShopTitle());
  setText('gateProduct', KUV_BRAND.productName);
  setText('gateTagline', KUV_BRAND.tagline);
  setText('quroOpen', KUV_BRAND.assistantName + ' ›');
  setText('quroName', KUV_BRAND.assistantName);
  setText(
      'versionFoot',
      KUV_BRAND.productName + ' v' + KUV_BRAND.version + ' · Propulsé par ' + KUV_BRAND.makerName +
          (KUV_BRAND.serviceAddress ? ' (' + KUV_BRAND.serviceAddress + ')' : ''));
  document.title = brandShopTitle ? brandShopTitle + ' · ' + KUV_BRAND.productName :
                                    KUV_BRAND.productName + ' · ' + KUV_BRAND.makerName;
}
