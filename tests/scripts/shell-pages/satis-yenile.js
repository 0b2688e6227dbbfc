// Drives the real sales screen for sale-reload.test.sh, one step per load of the page (the step is
// kept in the page's storage), and reports to the same-origin collector r.php.
'use strict';
(function () {
  function report(name, value) {
    return fetch('/public/test/r.php', { method: 'POST', body: name + '\tok\t' + JSON.stringify(value) })
      .catch(function () {});
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function until(test, ms) {
    for (var end = Date.now() + ms; !test(); await sleep(50)) if (Date.now() > end) throw new Error('zaman aşımı');
  }
  function cart() { try { return JSON.parse(localStorage.getItem('borvek.sepet.v1')) || {}; } catch (e) { return {}; } }
  function status() { return document.getElementById('durum').textContent; }
  function ring(code) { document.querySelector('.urun[data-kod="' + code + '"]').click(); }

  var name = document.querySelector('form input[name="ad"]');
  if (name) {  // the login page
    name.value = 'Deneme';
    name.form.submit();
    return;
  }
  window.addEventListener('load', async function () {
    var step = localStorage.getItem('test.adim') || 'ilk';
    try {
      if (step === 'ilk') {
        ring('EKM-01');
        ring('EKM-01');
        ring('SMT-01');
        localStorage.setItem('test.adim', 'yenilendi');
        await report('sepet1', cart());
        // the sale goes; the test holds the server's answer (and reports sent now could wait behind
        // it in the same web server worker)
        document.getElementById('btn-nakit').click();
      } else if (step === 'yenilendi') {
        localStorage.setItem('test.adim', 'bitti');
        var pay = document.getElementById('btn-nakit');
        // the restored cart: told it is stored, or left to sell (the fault this test is about)
        await until(function () { return /kaydedilmiş/.test(status()) || !pay.disabled; }, 20000);
        await report('yuklendi', { durum: status(), sepet: cart() });
        ring('PGC-01');
        await report('sepet2', cart());
        pay.click();
        await until(function () { return /^Satış kaydedildi/.test(status()); }, 20000);
        await report('bitti', status());
      }
    } catch (e) {
      await report('hata', step + ': ' + e.message + ' · ' + status());
    }
  });
})();
