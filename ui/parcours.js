'use strict';

// Keyboard shortcuts and in-page jumps. Uses the globals of app.js.
(function () {
  function usable(event) {
    if (!key || $('app').hidden || document.querySelector('dialog[open]')) return false;
    return !(event.ctrlKey || event.altKey || event.metaKey || event.shiftKey);
  }

  function focusSearch() {
    var field = activeTab === 'pos' ? $('lookup') : $('search');
    if (!field || (activeTab !== 'pos' && activeTab !== 'stock' && activeTab !== 'history')) return;
    field.focus();
    if (field.select) field.select();
  }

  document.addEventListener('keydown', function (event) {
    if (!usable(event)) return;
    if (event.key === 'F2') {
      event.preventDefault();
      if (!cashier) setTab('pos');
    } else if (event.key === 'F3') {
      event.preventDefault();
      focusSearch();
    }
  });

  document.addEventListener('click', function (event) {
    var jump = event.target.closest('[data-jump]');
    if (jump) {
      var target = $(jump.dataset.jump);
      if (!target) return;
      if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
      target.scrollIntoView({block: 'start'});
      target.focus({preventScroll: true});
      return;
    }
    var toggle = event.target.closest('#filtersBtn');
    if (toggle) {
      var panel = $('extraFilters');
      if (!panel) return;
      panel.hidden = !panel.hidden;
      toggle.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
      return;
    }
    if (event.target.closest('#filtersReset')) {
      $('category').value = '';
      filterIdx = 0;
      renderFilterChips();
      render(true);
    }
  });
})();
