'use strict';

// Asks the core whether the shop is set up and shows what it answered.
(function () {
  var answer = document.getElementById('answer');
  window.kuvShell.invoke('stock_request', {payload: {op: 'start'}}).then(function (value) {
    answer.textContent = JSON.stringify(value);
  }, function (sentence) {
    answer.textContent = String(sentence);
  });
})();
