'use strict';

// Appearance: the stored "system", "light" or "dark" choice. It runs in the head so the page is
// drawn in the right colours from the first frame; the selectors join the page once it is parsed.
(function() {
var STORAGE_KEY = 'kuv.pos.appearance';
var CHOICES = ['system', 'light', 'dark'];
var ICONS = {system: '◐', light: '☀', dark: '☾'};
var NAMES = {system: 'Système', light: 'Clair', dark: 'Sombre'};
var THEME_COLORS = {dark: '#090d16', light: '#f5f7fb'};
// Where a selector goes, first inside each: the vault header, the top bar's right part and the
// top navigation; each lists its candidates in order of preference.
var HOSTS = [
  ['#vaultView .vault-head', '#vaultView > .card'],
  ['#topBar .top-actions'],
  ['#nav'],
];

var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function stored() {
  var value = null;
  try {
    value = window.localStorage.getItem(STORAGE_KEY);
  } catch (ignored) {
    // Storage refused by the web view: the page simply follows the system.
  }
  return CHOICES.indexOf(value) >= 0 ? value : 'system';
}

function resolved(choice) {
  if (choice !== 'system') return choice;
  return darkQuery && !darkQuery.matches ? 'light' : 'dark';
}

function apply() {
  var choice = stored();
  var theme = resolved(choice);
  document.documentElement.setAttribute('data-theme', theme);
  var meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', THEME_COLORS[theme]);
  document.querySelectorAll('.theme-switch').forEach(function(button) {
    button.textContent = ICONS[choice];
    button.title = 'Apparence · ' + NAMES[choice];
    button.setAttribute('aria-label', button.title);
    button.dataset.choice = choice;
  });
}

function choose(choice) {
  try {
    window.localStorage.setItem(STORAGE_KEY, choice);
  } catch (ignored) {
    // Not kept across reloads, but this page still shows the choice.
  }
  apply();
}

function next(choice) { return CHOICES[(CHOICES.indexOf(choice) + 1) % CHOICES.length]; }

function placeSelectors() {
  HOSTS.forEach(function(candidates) {
    var host = null;
    candidates.some(function(selector) {
      host = document.querySelector(selector);
      return host !== null;
    });
    if (!host || host.querySelector('.theme-switch')) return;
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'theme-switch';
    button.addEventListener('click', function() { choose(next(stored())); });
    host.insertBefore(button, host.firstChild);
  });
  apply();
}

apply();
if (darkQuery) {
  var follow = function() {
    if (stored() === 'system') apply();
  };
  if (darkQuery.addEventListener)
    darkQuery.addEventListener('change', follow);
  else if (darkQuery.addListener)
    darkQuery.addListener(follow);
}
window.addEventListener('storage', function(event) {
  if (event.key === null || event.key === STORAGE_KEY) apply();
});
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', placeSelectors);
} else {
  placeSelectors();
}
})();
