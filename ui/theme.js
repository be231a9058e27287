'use strict';

// Appearance: the stored "system", "light" or "dark" choice. It runs in the head so the page is
// drawn in the right colours from the first frame; the one selector joins the top bar once the
// page is parsed, and always names the appearance in force.
(function() {
var STORAGE_KEY = 'kuv.pos.appearance';
var CHOICES = ['system', 'light', 'dark'];
var ICONS = {system: '◐', light: '☀', dark: '☾'};
var NAMES = {system: 'Système', light: 'Clair', dark: 'Sombre'};
var THEME_COLORS = {dark: '#090d16', light: '#f5f7fb'};
// The top bar is on every screen, so one selector at the head of its buttons serves them all.
var HOST = '#topBar .top-actions';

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

// The choice in force: a web view that refuses storage still gets the appearance it was asked.
var choice = stored();

function apply() {
  var theme = resolved(choice);
  document.documentElement.setAttribute('data-theme', theme);
  var meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', THEME_COLORS[theme]);
  // The name is written on the button rather than in a tooltip, which would still show the name
  // it had when the pointer came to rest over it.
  document.querySelectorAll('.theme-switch').forEach(function(button) {
    button.querySelector('.theme-icon').textContent = ICONS[choice];
    button.querySelector('.theme-name').textContent = NAMES[choice];
    button.setAttribute('aria-label', 'Apparence · ' + NAMES[choice]);
    button.dataset.choice = choice;
  });
}

function choose(next) {
  choice = next;
  try {
    window.localStorage.setItem(STORAGE_KEY, choice);
  } catch (ignored) {
    // Not kept across reloads, but this page still shows the choice.
  }
  apply();
}

function next(choice) { return CHOICES[(CHOICES.indexOf(choice) + 1) % CHOICES.length]; }

function placeSelector() {
  var host = document.querySelector(HOST);
  if (host && !host.querySelector('.theme-switch')) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'theme-switch';
    ['theme-icon', 'theme-name'].forEach(function(part) {
      var span = document.createElement('span');
      span.className = part;
      if (part === 'theme-icon') span.setAttribute('aria-hidden', 'true');
      button.appendChild(span);
    });
    button.addEventListener('click', function() { choose(next(choice)); });
    host.insertBefore(button, host.firstChild);
  }
  apply();
}

apply();
if (darkQuery) {
  var follow = function() {
    if (choice === 'system') apply();
  };
  if (darkQuery.addEventListener)
    darkQuery.addEventListener('change', follow);
  else if (darkQuery.addListener)
    darkQuery.addListener(follow);
}
window.addEventListener('storage', function(event) {
  if (event.key !== null && event.key !== STORAGE_KEY) return;
  choice = stored();
  apply();
});
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', placeSelector);
} else {
  placeSelector();
}
})();
