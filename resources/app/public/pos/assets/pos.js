// Sales screen of the till: cart, payment, sales kept until the server has them,
// the scale, the customer display and mini mode. Works in a plain browser too;
// the till's bridge (window.__TAURI__) only adds the scale, mini mode and hiding.
'use strict';

var Pos = (function () {
  var SEPET_KEY = 'borvek.sepet.v1';
  var BEKLEYEN_KEY = 'borvek.bekleyen.v1';
  var TERAZI_KEY = 'borvek.terazi.v1';
  var ISTEK_SURESI = 15000;
  var TEKRAR_ARALIGI = 10000;
  var OKUMA_ARALIGI = 500;

  // ---------------------------------------------------------------- helpers

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function uyu(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function hataMetni(e) {
    if (!e) return 'Bilinmeyen hata';
    if (typeof e === 'string') return e;
    return e.message || String(e);
  }

  function depoOku(key, yedek) {
    try {
      var v = window.localStorage.getItem(key);
      return v ? JSON.parse(v) : yedek;
    } catch (e) {
      return yedek;
    }
  }

  function depoYaz(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
      return true;
    } catch (e) {
      return false;
    }
  }

  /** A v4 UUID; crypto.randomUUID exists only on secure origins, getRandomValues everywhere. */
  function yeniUuid() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.prototype.map.call(b, function (x) { return (x + 0x100).toString(16).slice(1); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  // Money is counted in kuruş and amounts in thousandths, so sums are exact.
  function para(kurus) {
    var n = Math.round(Math.abs(kurus));
    var tl = String(Math.floor(n / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    var k = n % 100;
    return (kurus < 0 ? '-' : '') + tl + ',' + (k < 10 ? '0' : '') + k + ' ₺';
  }

  function miktarMetni(milli) {
    var f = String(milli % 1000);
    return Math.floor(milli / 1000) + '.' + '000'.slice(f.length) + f;
  }

  function kgGoster(milli) { return miktarMetni(milli).replace('.', ',') + ' kg'; }

  function satirTutari(satir) { return Math.round(satir.kurus * satir.milli / 1000); }

  /** "1,25" or "1.250" as 1250 thousandths; null unless 0 < amount < 10000 with at most 3 decimals. */
  function kgOku(text) {
    var m = /^\s*(\d{1,4})(?:[.,](\d{1,3}))?\s*$/.exec(String(text));
    if (!m) return null;
    var milli = parseInt(m[1], 10) * 1000 + parseInt(((m[2] || '') + '000').slice(0, 3), 10);
    return milli > 0 ? milli : null;
  }

  // ---------------------------------------------------------------- bridge

  function kopru() {
    var t = window.__TAURI__;
    return t && t.core && typeof t.core.invoke === 'function' ? t.core.invoke : null;
  }

  function komut(cmd, args) {
    var invoke = kopru();
    if (!invoke) return Promise.reject(new Error('Bu işlem yalnızca kasa uygulamasında yapılabilir'));
    return Promise.resolve(invoke(cmd, args || {}));
  }

  /** Scale commands answer JSON text. */
  function komutJson(cmd, args) {
    return komut(cmd, args).then(function (r) { return typeof r === 'string' ? JSON.parse(r) : r; });
  }

  // ---------------------------------------------------------------- products and cart

  var urunler = [];
  var urunByKod = {};
  // gonderildi: the cart was sent as a sale and no answer has been handled yet, so its number may
  // be stored on the server.
  var sepet = { uuid: null, satirlar: [], gonderildi: false };
  var durumZamanlayici = null;

  function urunleriYukle() {
    try {
      urunler = JSON.parse($('urun-verisi').textContent || '[]');
    } catch (e) {
      urunler = [];
    }
    urunler.forEach(function (u) { urunByKod[u.kod] = u; });
  }

  function sepetiYukle() {
    var s = depoOku(SEPET_KEY, null);
    if (!s || !Array.isArray(s.satirlar)) return;
    var cikan = [];
    sepet.uuid = typeof s.uuid === 'string' ? s.uuid : null;
    // a cart kept by an earlier version says nothing about it: it may have been sent
    sepet.gonderildi = s.gonderildi !== false;
    s.satirlar.forEach(function (l) {
      var u = urunByKod[l && l.kod];
      if (!u) {
        if (l && l.ad) cikan.push(l.ad);
        return;
      }
      if (!(l.milli > 0)) return;
      // Names and prices follow the catalogue as it is now.
      sepet.satirlar.push({ kod: u.kod, ad: u.ad, birim: u.birim, kurus: u.kurus, milli: l.milli });
    });
    if (!sepet.satirlar.length) sepet = { uuid: null, satirlar: [], gonderildi: false };
    if (cikan.length) durum('Artık satılmayan ürünler sepetten çıkarıldı: ' + cikan.join(', '), 'uyari');
  }

  function sepetDegisti(degisen) {
    if (sepet.satirlar.length && !sepet.uuid) sepet.uuid = yeniUuid();
    if (!sepet.satirlar.length) sepet = { uuid: null, satirlar: [], gonderildi: false };
    depoYaz(SEPET_KEY, sepet);
    sepetiCiz();
    Ekran.gonder();
    Direk.sepet(degisen);
    rozet();
  }

  /** The mini badge shows how many lines the cart has (a scan while in the badge adds one). */
  function rozet() {
    if (kopru()) komut('mini_count', { count: sepet.satirlar.length }).catch(function () {});
  }

  function sepetToplami() {
    return sepet.satirlar.reduce(function (t, l) { return t + satirTutari(l); }, 0);
  }

  function miktarGoster(l) {
    return l.birim === 'kg' ? kgGoster(l.milli) : String(l.milli / 1000) + ' adet';
  }

  function sepetiCiz() {
    var tbody = $('sepet').tBodies[0];
    tbody.textContent = '';
    sepet.satirlar.forEach(function (l, i) {
      var tr = el('tr');
      tr.appendChild(el('td', 'sepet-ad', l.ad));
      var tdM = el('td', 'sepet-miktar');
      if (l.birim === 'adet') {
        var eksi = el('button', 'kucuk', '−');
        eksi.type = 'button';
        eksi.title = 'Bir azalt';
        eksi.addEventListener('click', function () { adetDegistir(i, -1); });
        var arti = el('button', 'kucuk', '+');
        arti.type = 'button';
        arti.title = 'Bir artır';
        arti.addEventListener('click', function () { adetDegistir(i, 1); });
        tdM.appendChild(eksi);
        tdM.appendChild(el('span', 'adet', String(l.milli / 1000)));
        tdM.appendChild(arti);
      } else {
        var kg = el('button', 'baglanti', kgGoster(l.milli));
        kg.type = 'button';
        kg.title = 'Miktarı değiştir';
        kg.addEventListener('click', function () { Tarti.ac(urunByKod[l.kod], i); });
        tdM.appendChild(kg);
      }
      tr.appendChild(tdM);
      tr.appendChild(el('td', 'sepet-tutar', para(satirTutari(l))));
      var tdS = el('td', 'sepet-sil');
      var sil = el('button', 'kucuk sil', '✕');
      sil.type = 'button';
      sil.title = 'Satırı sil';
      sil.addEventListener('click', function () {
        if (kilitli()) return;
        sepet.satirlar.splice(i, 1);
        sepetDegisti();
      });
      tdS.appendChild(sil);
      tr.appendChild(tdS);
      tbody.appendChild(tr);
    });
    $('sepet-bos').hidden = sepet.satirlar.length > 0;
    $('toplam').textContent = para(sepetToplami());
    var bos = sepet.satirlar.length === 0 || kilitli();
    $('btn-nakit').disabled = bos;
    $('btn-kart').disabled = bos;
    $('btn-temizle').disabled = sepet.satirlar.length === 0 || kilitli();
  }

  function adetDegistir(i, fark) {
    var l = sepet.satirlar[i];
    if (!l || kilitli()) return;
    var yeni = l.milli + fark * 1000;
    if (yeni <= 0) sepet.satirlar.splice(i, 1);
    else if (yeni <= 9999000) l.milli = yeni;
    sepetDegisti(yeni > 0 ? l : null);
  }

  // While a payment is on its way the cart stays as it was sent.
  function urunEkle(kod) {
    var u = urunByKod[kod];
    if (!u || kilitli()) return;
    if (u.birim === 'kg') {
      Tarti.ac(u, -1);
      return;
    }
    var l = sepet.satirlar.find(function (x) { return x.kod === kod; });
    if (l) {
      if (l.milli + 1000 <= 9999000) l.milli += 1000;
    } else {
      l = { kod: u.kod, ad: u.ad, birim: u.birim, kurus: u.kurus, milli: 1000 };
      sepet.satirlar.push(l);
    }
    sepetDegisti(l);
  }

  /** A weighed amount: a new line, or a new amount for line i. */
  function tartiliEkle(u, milli, i) {
    if (kilitli()) return;
    var l;
    if (i >= 0 && sepet.satirlar[i] && sepet.satirlar[i].kod === u.kod) {
      l = sepet.satirlar[i];
      l.milli = milli;
    } else {
      l = { kod: u.kod, ad: u.ad, birim: u.birim, kurus: u.kurus, milli: milli };
      sepet.satirlar.push(l);
    }
    sepetDegisti(l);
  }

  function durum(text, tur) {
    var p = $('durum');
    p.textContent = text;
    p.className = 'durum' + (tur ? ' ' + tur : '');
    if (durumZamanlayici) clearTimeout(durumZamanlayici);
    if (tur !== 'hata') {
      durumZamanlayici = setTimeout(function () { p.textContent = ''; p.className = 'durum'; }, 15000);
    }
  }

  // ---------------------------------------------------------------- sending sales

  var odemeSuruyor = false;
  // A cart restored after a reload may be a sale the server stored while the page went away: until
  // the server has said whether its number is stored, the cart neither changes nor is paid.
  var kontrolSuruyor = false;

  function kilitli() { return odemeSuruyor || kontrolSuruyor; }

  /** GET ?islem=kayit: resolves {status, data}; status 0 when the server was not reached. */
  function kayitGetir(uuid) {
    return fetch('api.php?islem=kayit&uuid=' + encodeURIComponent(uuid), { credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (d) { return { status: r.status, data: d }; });
      }, function () { return { status: 0, data: {} }; });
  }

  /** Asks whether the restored cart's number is stored: stored, the sale is done; not stored, the cart goes on. */
  function kayitSor() {
    var uuid = sepet.uuid;
    if (!uuid) return;
    kontrolSuruyor = true;
    sepetiCiz();
    kayitGetir(uuid).then(function (r) {
      if (sepet.uuid !== uuid) return;
      if (r.status === 200 && r.data && r.data.ok === true && typeof r.data.kayitli === 'boolean') {
        kontrolSuruyor = false;
        if (r.data.kayitli) {
          sepetiBosalt();
          durum('Bu sepet zaten kaydedilmiş · No ' + r.data.no + ' · ' + para(Math.round(parseFloat(r.data.toplam) * 100)) +
            ' · yeni satışa geçildi', 'tamam');
        } else {
          // known not stored: the number is free, whatever the cart becomes
          sepet.gonderildi = false;
          depoYaz(SEPET_KEY, sepet);
          sepetiCiz();
        }
        return;
      }
      if (!sepet.gonderildi) {
        // never sent: its number cannot be stored
        kontrolSuruyor = false;
        sepetiCiz();
        return;
      }
      durum('Sepetin kaydedilip kaydedilmediği sunucuya sorulamadı; sepet yanıt gelene kadar değiştirilemez. Yeniden soruluyor…', 'uyari');
      setTimeout(kayitSor, 3000);
    });
  }

  /** POST a sale; resolves {status, data}; status 0 when the server was not reached. */
  function satisGonder(satis) {
    var ctl = typeof AbortController === 'function' ? new AbortController() : null;
    var t = ctl ? setTimeout(function () { ctl.abort(); }, ISTEK_SURESI) : null;
    return fetch('api.php?islem=satis', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ uuid: satis.uuid, odeme: satis.odeme, satirlar: satis.satirlar }),
      credentials: 'same-origin',
      cache: 'no-store',
      signal: ctl ? ctl.signal : undefined
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (d) { return { status: r.status, data: d }; });
    }, function () {
      return { status: 0, data: {} };
    }).finally(function () { if (t) clearTimeout(t); });
  }

  /** Answers worth sending again later: no answer, server trouble, session gone. */
  function tekrarDenenir(status) {
    return status === 0 || status === 401 || status === 408 || status === 429 || status >= 500;
  }

  function odemeYap(odeme) {
    if (kilitli() || !sepet.satirlar.length) return;
    if (!sepet.uuid) sepet.uuid = yeniUuid();
    var satis = {
      uuid: sepet.uuid,
      odeme: odeme,
      satirlar: sepet.satirlar.map(function (l) { return { kod: l.kod, miktar: miktarMetni(l.milli) }; }),
      ozet: sepet.satirlar.map(function (l) { return { kod: l.kod, ad: l.ad, birim: l.birim, kurus: l.kurus, milli: l.milli }; }),
      toplamKurus: sepetToplami(),
      zaman: new Date().toISOString()
    };
    odemeSuruyor = true;
    // kept before the request leaves: a page that goes away meanwhile asks about this number first
    sepet.gonderildi = true;
    depoYaz(SEPET_KEY, sepet);
    sepetiCiz();
    durum('Satış kaydediliyor…');
    satisGonder(satis).then(function (r) {
      odemeSuruyor = false;
      if (r.status === 200 && r.data && r.data.ok) {
        satisBitti(satis, r.data);
      } else if (tekrarDenenir(r.status)) {
        // Kept on this till and sent again until the server has it; the UUID makes the retry safe.
        Bekleyen.ekle(satis);
        sepetiBosalt();
        durum(r.status === 401
          ? 'Oturum kapanmış. Satış kasada saklandı; yeniden giriş yapınca gönderilecek.'
          : 'Sunucuya ulaşılamadı. Satış kasada saklandı ve kendiliğinden gönderilecek.', 'uyari');
      } else if (r.status === 409) {
        // this number is stored with another basket: that sale is done, this cart is a new one
        sepet.gonderildi = false;
        sepet.uuid = yeniUuid();
        depoYaz(SEPET_KEY, sepet);
        sepetiCiz();
        durum('Satış kaydedilemedi: ' + ((r.data && r.data.hata) || 'numara başka bir satışta') +
          ' Sepeti kontrol edip yeniden ödeyin.', 'hata');
      } else {
        // refused: nothing was stored under this number
        sepet.gonderildi = false;
        depoYaz(SEPET_KEY, sepet);
        sepetiCiz();
        durum('Satış kaydedilemedi: ' + ((r.data && r.data.hata) || ('hata ' + r.status)), 'hata');
      }
    });
  }

  function satisBitti(satis, sonuc) {
    var toplam = Math.round(parseFloat(sonuc.toplam) * 100);
    var alinan = satis.odeme === 'nakit' ? kurusOku($('alinan').value) : null;
    $('alinan').value = '';
    sepetiBosalt();
    if (satis.odeme === 'nakit') Direk.paraUstu(toplam, alinan);
    durum('Satış kaydedildi · No ' + sonuc.no + ' · ' + para(toplam) + ' (' + (satis.odeme === 'kart' ? 'Kart' : 'Nakit') + ')', 'tamam');
    gunuGoster(sonuc.gun);
    Ekran.tesekkur(toplam);
    Fis.satisBitti(satis, sonuc);
  }

  function sepetiBosalt() {
    sepet = { uuid: null, satirlar: [], gonderildi: false };
    depoYaz(SEPET_KEY, sepet);
    sepetiCiz();
    Ekran.gonder();
    Direk.sepet(null);
    rozet();
  }

  /** "12,50" or "12.5" as kuruş; null for an empty or unreadable text. */
  function kurusOku(text) {
    var t = String(text || '').trim().replace(/\./g, '').replace(',', '.');
    if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
    return Math.round(parseFloat(t) * 100);
  }

  // ---------------------------------------------------------------- pole display and scanner

  /** The customer pole display (two lines of 20): the line just changed and the total; the change
   *  after a cash sale; blank with an empty cart. Only when a display is set up. */
  var Direk = (function () {
    var acik = false, bekleyen = null, paraUstuZamani = null;
    function tl(kurus) { return para(kurus).replace(' ₺', ' TL'); }
    function gonder(cmd, args) {
      if (!acik) return;
      // one command at a time; the latest picture wins
      if (bekleyen) { bekleyen.sonraki = [cmd, args]; return; }
      bekleyen = {};
      komut(cmd, args).catch(function (e) { durum('Müşteri ekranı: ' + hataMetni(e), 'uyari'); }).finally(function () {
        var s = bekleyen.sonraki;
        bekleyen = null;
        if (s) gonder(s[0], s[1]);
      });
    }
    // named apart from the cart: a function "sepet" here would hide it
    function sepetGoster(l) {
      if (!acik) return;
      if (paraUstuZamani && !sepet.satirlar.length) return;  // the change stays until the next sale begins
      if (paraUstuZamani) { clearTimeout(paraUstuZamani); paraUstuZamani = null; }
      if (!sepet.satirlar.length) return gonder('pole_clear');
      var toplam = 'TOPLAM ' + tl(sepetToplami());
      var ust = l ? l.ad + ' ' + (l.birim === 'kg' ? kgGoster(l.milli) : String(l.milli / 1000)) + ' × ' + tl(l.kurus) : '';
      gonder('pole_show', { lines: [ust, toplam] });
    }
    function paraUstu(toplam, alinan) {
      var satir2 = alinan !== null && alinan >= toplam ? 'PARA ÜSTÜ ' + tl(alinan - toplam) : 'TEŞEKKÜRLER';
      gonder('pole_show', { lines: ['TOPLAM ' + tl(toplam), satir2] });
      if (paraUstuZamani) clearTimeout(paraUstuZamani);
      paraUstuZamani = setTimeout(function () { paraUstuZamani = null; if (!sepet.satirlar.length) gonder('pole_clear'); }, 30000);
    }
    function ayarla(a) { acik = !!(a && a.polePort); }
    function baslat() {
      if (!kopru()) return;
      komutJson('device_settings').then(ayarla, function () {});
    }
    return { baslat: baslat, sepet: sepetGoster, paraUstu: paraUstu, ayarla: ayarla };
  })();

  /** A serial barcode scanner: every scan adds its product, whatever has the focus. */
  function barkodOkundu(e) {
    var kod = e && e.detail && typeof e.detail.code === 'string' ? e.detail.code : '';
    if (!kod) return;
    var u = urunler.find(function (x) { return x.kod.toLocaleLowerCase('tr') === kod.toLocaleLowerCase('tr'); });
    if (!u) {
      durum('Barkod bulunamadı: ' + kod, 'uyari');
      return;
    }
    urunEkle(u.kod);
    durum(u.ad + ' sepete eklendi (' + sepet.satirlar.length + ' satır)', 'tamam');
  }

  function gunuGoster(gun) {
    if (!gun) return;
    $('gun').textContent = 'Bugün: ' + gun.adet + ' satış · ' + para(Math.round(parseFloat(gun.toplam) * 100));
  }

  var Bekleyen = (function () {
    var liste = depoOku(BEKLEYEN_KEY, []);
    if (!Array.isArray(liste)) liste = [];
    var gonderiliyor = false;

    function kaydet() { depoYaz(BEKLEYEN_KEY, liste); ciz(); }

    function ekle(satis) { liste.push(satis); kaydet(); }

    function ciz() {
      var kutu = $('bekleyen');
      kutu.textContent = '';
      var bekleyen = liste.filter(function (s) { return !s.hata; });
      var reddedilen = liste.filter(function (s) { return s.hata; });
      kutu.hidden = liste.length === 0;
      if (bekleyen.length) {
        kutu.appendChild(el('p', 'bekleyen-sayi', bekleyen.length + ' satış sunucuya gönderilmeyi bekliyor.'));
      }
      reddedilen.forEach(function (s) {
        var p = el('p', 'bekleyen-hata', 'Kaydedilemeyen satış (' + para(s.toplamKurus || 0) + '): ' + s.hata + ' ');
        var geri = el('button', 'kucuk', 'Sepete geri al');
        geri.type = 'button';
        geri.addEventListener('click', function () { geriAl(s); });
        var sil = el('button', 'kucuk sil', 'Sil');
        sil.type = 'button';
        sil.addEventListener('click', function () {
          if (window.confirm('Bu satış silinsin mi? Geri alınamaz.')) {
            liste = liste.filter(function (x) { return x !== s; });
            kaydet();
          }
        });
        p.appendChild(geri);
        p.appendChild(sil);
        kutu.appendChild(p);
      });
    }

    function geriAl(s) {
      if (sepet.satirlar.length) {
        durum('Önce açık satışı bitirin ya da sepeti boşaltın.', 'uyari');
        return;
      }
      liste = liste.filter(function (x) { return x !== s; });
      kaydet();
      sepet = { uuid: null, satirlar: [], gonderildi: false };
      (s.ozet || []).forEach(function (l) {
        var u = urunByKod[l.kod];
        if (u) sepet.satirlar.push({ kod: u.kod, ad: u.ad, birim: u.birim, kurus: u.kurus, milli: l.milli });
      });
      sepetDegisti();
    }

    /** Sends the waiting sales one by one, oldest first. */
    function gonder() {
      if (gonderiliyor) return;
      var s = liste.find(function (x) { return !x.hata; });
      if (!s) return;
      gonderiliyor = true;
      satisGonder(s).then(function (r) {
        gonderiliyor = false;
        if (r.status === 200 && r.data && r.data.ok) {
          liste = liste.filter(function (x) { return x !== s; });
          kaydet();
          gunuGoster(r.data.gun);
          durum('Bekleyen satış kaydedildi · No ' + r.data.no, 'tamam');
          gonder();
        } else if (!tekrarDenenir(r.status)) {
          s.hata = (r.data && r.data.hata) || ('hata ' + r.status);
          kaydet();
          gonder();
        }
      });
    }

    return { ekle: ekle, ciz: ciz, gonder: gonder };
  })();

  // ---------------------------------------------------------------- customer display

  var Ekran = (function () {
    var pencere = null;
    var zamanlayici = null;
    var tesekkurZamani = null;
    var ekranlar = null;

    function durumu(ek) {
      var s = {
        durum: 'satis',
        satirlar: sepet.satirlar.map(function (l) { return { ad: l.ad, miktar: miktarGoster(l), tutar: para(satirTutari(l)) }; }),
        toplam: para(sepetToplami())
      };
      if (ek) Object.keys(ek).forEach(function (k) { s[k] = ek[k]; });
      return s;
    }

    function yolla(s) {
      if (pencere && !pencere.closed) {
        try { pencere.postMessage({ tip: 'ekran', ekran: s }, window.location.origin); } catch (e) { /* closed meanwhile */ }
      }
      fetch('api.php?islem=ekran', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(s),
        credentials: 'same-origin',
        cache: 'no-store'
      }).catch(function () { /* the display keeps its last state */ });
    }

    function gonder() {
      if (tesekkurZamani && !sepet.satirlar.length) return;
      if (tesekkurZamani) { clearTimeout(tesekkurZamani); tesekkurZamani = null; }
      if (zamanlayici) clearTimeout(zamanlayici);
      zamanlayici = setTimeout(function () { zamanlayici = null; yolla(durumu()); }, 150);
    }

    function tesekkur(toplamKurus) {
      if (zamanlayici) { clearTimeout(zamanlayici); zamanlayici = null; }
      yolla(durumu({ durum: 'tamam', toplam: para(toplamKurus), mesaj: 'Teşekkür ederiz, yine bekleriz!' }));
      if (tesekkurZamani) clearTimeout(tesekkurZamani);
      tesekkurZamani = setTimeout(function () { tesekkurZamani = null; yolla(durumu()); }, 8000);
    }

    /** The screens, from the browser or from the till's bridge; null when unknown. */
    function ekranlariAl() {
      if (typeof window.getScreenDetails !== 'function') return Promise.resolve(null);
      return Promise.race([
        Promise.resolve().then(function () { return window.getScreenDetails(); }),
        uyu(1500).then(function () { return null; })
      ]).then(function (d) {
        ekranlar = d && Array.isArray(d.screens) ? d.screens : (d && d.screens ? Array.from(d.screens) : null);
        return ekranlar;
      }, function () { return null; });
    }

    /** window.open features: the whole usable area of a second screen, else a default window. */
    function ozellikler(list) {
      var ikinci = (list || []).find(function (s) { return s && s.isPrimary === false; });
      if (!ikinci) return 'left=0,top=0,width=1024,height=768';
      function n(v, yedek) { v = Number(v); return isFinite(v) ? Math.round(v) : yedek; }
      return 'left=' + n(ikinci.availLeft, n(ikinci.left, 0)) + ',top=' + n(ikinci.availTop, n(ikinci.top, 0)) +
        ',width=' + n(ikinci.availWidth, n(ikinci.width, 1024)) + ',height=' + n(ikinci.availHeight, n(ikinci.height, 768));
    }

    function ac() {
      var acVe = function (list) {
        pencere = window.open('/public/pos/customer.html', 'musteri', ozellikler(list));
        $('btn-musteri-kapat').hidden = false;
        yolla(durumu());
      };
      // Open inside the click when the screens are already known, so no pop-up blocker interferes.
      if (ekranlar) {
        acVe(ekranlar);
        ekranlariAl();
      } else {
        ekranlariAl().then(acVe);
      }
    }

    function kapat() {
      if (pencere && !pencere.closed) {
        try { pencere.postMessage({ tip: 'kapat' }, window.location.origin); } catch (e) { /* already gone */ }
      }
      pencere = null;
      yolla(durumu({ kapat: true }));
      $('btn-musteri-kapat').hidden = true;
    }

    function baslat() {
      $('btn-musteri').addEventListener('click', ac);
      var k = el('button', '', 'Müşteri ekranını kapat');
      k.type = 'button';
      k.id = 'btn-musteri-kapat';
      k.hidden = true;
      k.addEventListener('click', kapat);
      $('btn-musteri').insertAdjacentElement('afterend', k);
      // In the till the screen list comes from the bridge without asking; a browser would ask the user.
      if (kopru()) ekranlariAl();
    }

    return { baslat: baslat, gonder: gonder, tesekkur: tesekkur };
  })();

  // ---------------------------------------------------------------- scale

  var Terazi = (function () {
    var ayar = depoOku(TERAZI_KEY, {}) || {};
    var bagli = false;
    var donuyor = false;
    var son = null;
    var dinleyiciler = [];

    /** The set-up is kept in the till's settings (and in the browser as a spare copy). */
    function kaydet() {
      ayar.bagli = bagli;
      depoYaz(TERAZI_KEY, ayar);
      fetch('api.php?islem=terazi', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ port: ayar.port || '', baud: ayar.baud || 9600, format: ayar.format || '',
                               komut: ayar.komut || '', bagli: bagli }),
        credentials: 'same-origin',
        cache: 'no-store'
      }).then(function (r) {
        if (!r.ok) return r.json().then(function (d) { hata('Terazi ayarı kaydedilemedi: ' + (d.hata || r.status)); });
      }).catch(function () { hata('Terazi ayarı kaydedilemedi: sunucuya ulaşılamadı'); });
    }

    /** The set-up the till keeps, or null when it keeps none or cannot be reached. */
    function kayitliAyar() {
      return fetch('api.php?islem=terazi', { credentials: 'same-origin', cache: 'no-store' })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (d) { return d && d.terazi && typeof d.terazi === 'object' ? d.terazi : null; }, function () { return null; });
    }

    function formuDoldur() {
      var sec = $('terazi-port');
      if (ayar.port && !Array.prototype.some.call(sec.options, function (o) { return o.value === ayar.port; })) {
        // The last port stays chosen until the list is read again.
        var o = el('option', '', ayar.port);
        o.value = ayar.port;
        sec.appendChild(o);
      }
      if (ayar.port) sec.value = ayar.port;
      $('terazi-baud').value = String(ayar.baud || 9600);
      $('terazi-bicim').value = ayar.format || '';
      $('terazi-komut').value = ayar.komut || '';
    }

    /** The session with the kept set-up, as when the owner pressed Bağlan. */
    function ayarlaAc() {
      var a = { port: ayar.port, baud: ayar.baud || 9600 };
      if (ayar.format) a.format = ayar.format;
      if (ayar.komut) a.command = ayar.komut;
      return komutJson('scale_open', a).then(function () {
        bagli = true;
        goster();
        dongu();
      }, function (e) {
        // The set-up stays kept: the next start tries again.
        hata(hataMetni(e));
        goster();
      });
    }

    function args() {
      var a = { port: $('terazi-port').value || '', baud: parseInt($('terazi-baud').value, 10) || 9600 };
      var f = $('terazi-bicim').value;
      if (f) a.format = f;
      var k = $('terazi-komut').value;
      if (k !== '') a.command = k;
      return a;
    }

    function hata(text) { $('terazi-hata').textContent = text || ''; }

    function okumaMetni() {
      if (!bagli) return 'Bağlı değil';
      if (!son) return 'Bağlı · okunuyor…';
      if (son.weight === null || son.weight === undefined) return 'Bağlı · ağırlık okunamadı';
      return kgGoster(Math.round(son.weight * 1000)) + (son.stable ? ' · sabit' : ' · oynuyor');
    }

    function goster() {
      $('terazi-okuma').textContent = okumaMetni();
      var ozet = $('terazi-ozet');
      ozet.hidden = !bagli;
      ozet.textContent = 'Terazi: ' + okumaMetni();
      $('terazi-baglan').disabled = bagli;
      $('terazi-kes').disabled = !bagli;
      $('terazi-dene').disabled = bagli;
      dinleyiciler.forEach(function (f) { f(); });
    }

    /** The stable weight in thousandths of a kilogram, or null. */
    function sabitMilli() {
      if (!bagli || !son || !son.stable || typeof son.weight !== 'number') return null;
      var m = Math.round(son.weight * 1000);
      return m > 0 && m < 10000000 ? m : null;
    }

    function dongu() {
      if (donuyor) return;
      donuyor = true;
      (async function () {
        while (bagli) {
          var t0 = Date.now();
          try {
            son = await komutJson('scale_read');
            hata('');
          } catch (e) {
            son = null;
            var m = hataMetni(e);
            hata(m);
            if (/kapandı/.test(m)) {
              bagli = false;
              kaydet();
            }
          }
          goster();
          var bekle = OKUMA_ARALIGI - (Date.now() - t0);
          if (bekle > 0) await uyu(bekle);
        }
        donuyor = false;
        goster();
      })();
    }

    function portlar() {
      var sec = $('terazi-port');
      return komutJson('com_list').then(function (list) {
        sec.textContent = '';
        (Array.isArray(list) ? list : []).forEach(function (p) {
          var o = el('option', '', p.desc ? p.name + ' — ' + p.desc : p.name);
          o.value = p.name;
          sec.appendChild(o);
        });
        if (ayar.port) {
          if (!Array.prototype.some.call(sec.options, function (o) { return o.value === ayar.port; })) {
            var o = el('option', '', ayar.port + ' (listede yok)');
            o.value = ayar.port;
            sec.appendChild(o);
          }
          sec.value = ayar.port;
        }
        if (!sec.options.length) hata('Seri port bulunamadı.');
      }, function (e) { hata(hataMetni(e)); });
    }

    function ayariAl() {
      var a = args();
      ayar.port = a.port;
      ayar.baud = a.baud;
      ayar.format = a.format || '';
      ayar.komut = a.command || '';
      return a;
    }

    function dene() {
      var a = ayariAl();
      if (!a.port) { hata('Önce bir port seçin.'); return; }
      hata('');
      $('terazi-okuma').textContent = 'Deneniyor…';
      $('terazi-ornek').textContent = '';
      komutJson('com_probe', a).then(function (r) {
        $('terazi-okuma').textContent = r.bytes + ' bayt alındı · ağırlık: ' + (r.weight_raw === null ? 'okunamadı' : r.weight_raw);
        $('terazi-ornek').textContent = r.sample || '';
      }, function (e) {
        goster();
        hata(hataMetni(e));
      });
    }

    function baglan() {
      var a = ayariAl();
      if (!a.port) { hata('Önce bir port seçin.'); return; }
      hata('');
      komutJson('scale_open', a).then(function () {
        bagli = true;
      }, function (e) {
        var m = hataMetni(e);
        // A session left open by an earlier page: take it over.
        if (/Zaten açık/.test(m)) bagli = true;
        else hata(m);
      }).then(function () {
        kaydet();
        goster();
        if (bagli) dongu();
      });
    }

    function kes() {
      bagli = false;
      son = null;
      kaydet();
      komut('scale_close').catch(function (e) { hata(hataMetni(e)); }).then(goster);
    }

    function baslat() {
      formuDoldur();
      $('btn-terazi').addEventListener('click', function () {
        var dlg = $('terazi-dlg');
        if (typeof dlg.showModal === 'function') dlg.showModal();
        else dlg.setAttribute('open', '');
        if (kopru()) portlar();
      });
      $('terazi-yenile').addEventListener('click', portlar);
      $('terazi-dene').addEventListener('click', dene);
      $('terazi-baglan').addEventListener('click', baglan);
      $('terazi-kes').addEventListener('click', kes);
      if (!kopru()) {
        $('terazi-kopru').textContent = 'Terazi yalnızca kasa uygulamasında kullanılabilir. Tartılı ürünlerin miktarını elle yazabilirsiniz.';
        ['terazi-yenile', 'terazi-dene', 'terazi-baglan', 'terazi-kes'].forEach(function (id) { $(id).disabled = true; });
        return;
      }
      goster();
      kayitliAyar().then(function (k) {
        if (k) {
          ['port', 'baud', 'format', 'komut', 'bagli'].forEach(function (f) { if (f in k) ayar[f] = k[f]; });
          depoYaz(TERAZI_KEY, ayar);
          formuDoldur();
        }
        if (!ayar.bagli || !ayar.port) return;
        // The till keeps the scale session across page loads: resume it when it is still open,
        // open it with the kept set-up when the till has just started.
        komutJson('scale_read').then(function (r) {
          son = r;
          bagli = true;
          goster();
          dongu();
        }, function (e) {
          if (/kapandı/.test(hataMetni(e))) return ayarlaAc();
          bagli = false;
          kaydet();
          goster();
        });
      });
    }

    return {
      baslat: baslat,
      sabitMilli: sabitMilli,
      bagliMi: function () { return bagli; },
      metin: okumaMetni,
      dinle: function (f) { dinleyiciler.push(f); }
    };
  })();

  // ---------------------------------------------------------------- weighing dialog

  var Tarti = (function () {
    var urun = null;
    var satir = -1;

    function canli() {
      if (!urun) return;
      var kopruVar = !!kopru();
      $('tarti-al').hidden = !kopruVar;
      $('tarti-al').disabled = Terazi.sabitMilli() === null;
      $('tarti-canli').textContent = kopruVar ? 'Terazi: ' + Terazi.metin() : '';
    }

    function ac(u, i) {
      if (!u) return;
      urun = u;
      satir = i;
      $('tarti-baslik').textContent = u.ad;
      $('tarti-fiyat').textContent = para(u.kurus) + ' / kg';
      $('tarti-hata').textContent = '';
      var onceki = i >= 0 && sepet.satirlar[i] ? sepet.satirlar[i].milli : Terazi.sabitMilli();
      $('tarti-kg').value = onceki ? miktarMetni(onceki).replace('.', ',') : '';
      canli();
      var dlg = $('tarti-dlg');
      if (typeof dlg.showModal === 'function') {
        dlg.showModal();
        $('tarti-kg').focus();
      } else {
        var v = window.prompt(u.ad + ' — miktar (kg)', $('tarti-kg').value);
        var milli = v === null ? null : kgOku(v);
        if (milli) tartiliEkle(u, milli, i);
      }
    }

    function baslat() {
      Terazi.dinle(canli);
      $('tarti-al').addEventListener('click', function () {
        var m = Terazi.sabitMilli();
        if (m) $('tarti-kg').value = miktarMetni(m).replace('.', ',');
      });
      $('tarti-vazgec').addEventListener('click', function () { $('tarti-dlg').close('vazgec'); });
      $('tarti-form').addEventListener('submit', function (e) {
        var milli = kgOku($('tarti-kg').value);
        if (!milli) {
          e.preventDefault();
          $('tarti-hata').textContent = 'Geçerli bir miktar yazın (örn. 1,250).';
          return;
        }
        tartiliEkle(urun, milli, satir);
      });
      $('tarti-dlg').addEventListener('close', function () { urun = null; });
    }

    return { ac: ac, baslat: baslat };
  })();

  // ---------------------------------------------------------------- product grid

  function filtrele() {
    var q = $('ara').value.trim().toLocaleLowerCase('tr');
    var kat = document.querySelector('.kategori.secili');
    var k = kat ? kat.getAttribute('data-kategori') : '';
    Array.prototype.forEach.call(document.querySelectorAll('#izgara .urun'), function (b) {
      var u = urunByKod[b.getAttribute('data-kod')];
      var metinUyar = !q || (u && (u.ad.toLocaleLowerCase('tr').indexOf(q) >= 0 || u.kod.toLocaleLowerCase('tr') === q));
      b.hidden = !(metinUyar && (!k || b.getAttribute('data-kategori') === k));
    });
  }

  function aramaEnter() {
    var q = $('ara').value.trim();
    if (!q) return;
    var tam = urunler.find(function (u) { return u.kod.toLocaleLowerCase('tr') === q.toLocaleLowerCase('tr'); });
    var gorunen = Array.prototype.filter.call(document.querySelectorAll('#izgara .urun'), function (b) { return !b.hidden; });
    var kod = tam ? tam.kod : (gorunen.length === 1 ? gorunen[0].getAttribute('data-kod') : null);
    if (!kod) {
      durum('“' + q + '” için tek bir ürün bulunamadı.', 'uyari');
      return;
    }
    $('ara').value = '';
    filtrele();
    urunEkle(kod);
  }


  // ---------------------------------------------------------------- receipt and drawer

  var Fis = (function () {
    var SON_KEY = 'borvek.sonfis.v1';
    var DUKKAN = 'BORVEK KASA';
    var GENISLIK = { 80: 42, 58: 32 };  // characters on a line of the thermal printer's font A
    var son = depoOku(SON_KEY, null);

    function h(t) {
      return String(t).replace(/[&<>"']/g, function (c) { return '&#' + c.charCodeAt(0) + ';'; });
    }

    function zamanMetni(iso) {
      var d = new Date(iso);
      function iki(n) { return (n < 10 ? '0' : '') + n; }
      return iki(d.getDate()) + '.' + iki(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + iki(d.getHours()) + ':' + iki(d.getMinutes());
    }

    function satirMetni(l) {
      return l.birim === 'kg' ? kgGoster(l.milli) + ' x ' + para(l.kurus) : Math.round(l.milli / 1000) + ' x ' + para(l.kurus);
    }

    /** The receipt as HTML for an ordinary printer. */
    function html(f) {
      var satirlar = f.satirlar.map(function (l) {
        return '<tr><td>' + h(l.ad) + '<br><small>' + h(satirMetni(l)) + '</small></td><td class="t">' + h(para(satirTutari(l))) + '</td></tr>';
      }).join('');
      return '<!doctype html><html lang="tr"><head><meta charset="utf-8"><style>' +
        'body{font:11pt sans-serif;margin:0;color:#000}h1{font-size:14pt;text-align:center;margin:0 0 4px}' +
        'table{width:100%;border-collapse:collapse}td{vertical-align:top;padding:2px 0}td.t{text-align:right;white-space:nowrap}' +
        '.toplam td{border-top:1px solid #000;font-weight:bold;font-size:12pt}p{margin:4px 0}.orta{text-align:center}' +
        '</style></head><body><h1>' + h(DUKKAN) + '</h1><p class="orta">' + h(zamanMetni(f.zaman)) + ' · Satış no ' + h(f.no) + '</p>' +
        '<table>' + satirlar + '<tr class="toplam"><td>TOPLAM</td><td class="t">' + h(para(f.toplamKurus)) + '</td></tr></table>' +
        '<p>Ödeme: ' + (f.odeme === 'kart' ? 'Kart' : 'Nakit') + '</p><p>Kasiyer: ' + h(f.kasiyer) + '</p>' +
        '<p class="orta">Teşekkür ederiz</p></body></html>';
    }

    // Code page 857 (Turkish) for the thermal printer; other characters become '?'.
    var CP857 = { 'Ç': 0x80, 'ü': 0x81, 'é': 0x82, 'â': 0x83, 'ä': 0x84, 'à': 0x85, 'ç': 0x87, 'ê': 0x88, 'ë': 0x89,
      'è': 0x8a, 'ï': 0x8b, 'î': 0x8c, 'ı': 0x8d, 'Ä': 0x8e, 'É': 0x90, 'ô': 0x93, 'ö': 0x94, 'û': 0x96, 'ù': 0x97,
      'İ': 0x98, 'Ö': 0x99, 'Ü': 0x9a, 'Ş': 0x9e, 'ş': 0x9f, 'á': 0xa0, 'í': 0xa1, 'ó': 0xa2, 'ú': 0xa3, 'ñ': 0xa4,
      'Ñ': 0xa5, 'Ğ': 0xa6, 'ğ': 0xa7, '₺': null };
    function kodla(metin, out) {
      Array.from(metin.replace(/₺/g, 'TL')).forEach(function (c) {
        var k = c.charCodeAt(0);
        out.push(k < 0x80 ? k : (CP857[c] || 0x3f));
      });
    }
    function ikiUc(sol, sag, n) {
      var bosluk = Math.max(1, n - Array.from(sol).length - Array.from(sag).length);
      return sol + new Array(bosluk + 1).join(' ') + sag + '\n';
    }

    /** The receipt as ESC/POS bytes (Base64) for a thermal printer. */
    function escpos(f, kagit) {
      var n = GENISLIK[kagit] || 42, b = [0x1b, 0x40, 0x1b, 0x74, 0x0d];  // init, code page 857
      b.push(0x1b, 0x61, 1, 0x1b, 0x45, 1); kodla(DUKKAN + '\n', b); b.push(0x1b, 0x45, 0);
      kodla(zamanMetni(f.zaman) + '  Satış no ' + f.no + '\n', b);
      b.push(0x1b, 0x61, 0);
      kodla(new Array(n + 1).join('-') + '\n', b);
      f.satirlar.forEach(function (l) {
        kodla(l.ad + '\n', b);
        kodla(ikiUc('  ' + satirMetni(l), para(satirTutari(l)), n), b);
      });
      kodla(new Array(n + 1).join('-') + '\n', b);
      b.push(0x1b, 0x45, 1); kodla(ikiUc('TOPLAM', para(f.toplamKurus), n), b); b.push(0x1b, 0x45, 0);
      kodla('Ödeme: ' + (f.odeme === 'kart' ? 'Kart' : 'Nakit') + '\nKasiyer: ' + f.kasiyer + '\n', b);
      b.push(0x1b, 0x61, 1); kodla('Teşekkür ederiz\n', b); b.push(0x1b, 0x61, 0);
      b.push(0x0a, 0x0a, 0x0a, 0x1d, 0x56, 0x42, 0x00);  // feed and cut
      return btoa(String.fromCharCode.apply(null, b));
    }

    /** Thermal (raw) printers get ESC/POS, the others HTML; the drawer opens with a cash sale. */
    function yazdir(f) {
      if (!f) return Promise.resolve();
      return Promise.all([komutJson('printer_settings'), komutJson('printer_list')]).then(function (r) {
        var ayar = r[0], liste = r[1];
        var secili = liste.find(function (p) { return ayar.printer ? p.name === ayar.printer : p['default']; });
        var ham = ayar.address !== '' || (secili && secili.raw);
        var args = ham ? { bytes: escpos(f, ayar.paperMm) } : { html: html(f) };
        args.title = 'Satış ' + f.no;
        args.drawer = f.odeme === 'nakit';
        return komutJson('print_receipt', args);
      }).then(function (r) {
        if (r && r.state === 'waiting') {
          uyar('Fiş No ' + f.no + ' yazıcı kuyruğunda bekliyor. Yazıcıyı denetleyin; basılmazsa “Fiş yazdır” ile yeniden basın.');
          return;
        }
        uyar('');
        // the receipt is out even when the drawer's kick after it was not: never printed again for that
        if (r && r.drawer === false) {
          durum('Fiş yazdırıldı · No ' + f.no + ' · çekmece açılamadı: ' + (r.drawerError || ''), 'uyari');
          return;
        }
        var kagit = r && r.status && r.status.paper === 'azaldı' ? ' · Yazıcının kâğıdı azaldı' : '';
        durum('Fiş yazdırıldı · No ' + f.no + kagit, kagit ? 'uyari' : 'tamam');
      }, function (e) {
        // the receipt stays for a reprint once the printer is ready again
        uyar('Fiş yazdırılamadı: ' + hataMetni(e) + ' Fiş No ' + f.no + ' saklandı: “Fiş yazdır” ile yeniden basın.');
      });
    }

    function uyar(text) {
      var p = $('yazici-uyari');
      p.textContent = text;
      p.hidden = !text;
    }

    var KAGIT = { var: 'var', 'azaldı': 'azaldı', yok: 'YOK', bilinmiyor: 'bilinmiyor' };
    function durumMetni(d) {
      var nereden = d.source === 'yazıcı' ? 'yazıcının kendi yanıtı' : d.source === 'cups' ? 'CUPS kuyruğu' : 'yazıcı durum bildirmiyor';
      return (d.printer || d.address || 'Yazıcı') + ': ' + (d.online === null ? 'bağlantı bilinmiyor' : d.online ? 'çevrimiçi' : 'çevrimdışı') +
        ' · kâğıt ' + (KAGIT[d.paper] || d.paper) + ' · kapak ' + d.cover + (d.reasons.length ? ' · ' + d.reasons.join(', ') : '') + ' (' + nereden + ')';
    }
    function durumSor() {
      $('yazici-durum').textContent = 'Yazıcıya soruluyor…';
      komutJson('printer_status').then(function (d) {
        $('yazici-durum').textContent = durumMetni(d);
        if (d.paper === 'yok') uyar('Yazıcıda kâğıt yok: ' + (d.printer || d.address) + '. Kâğıdı takıp fişi yeniden yazdırın.');
      }, function (e) { $('yazici-durum').textContent = 'Durum alınamadı: ' + hataMetni(e); });
    }

    function satisBitti(satis, sonuc) {
      son = {
        no: sonuc.no, odeme: satis.odeme, zaman: satis.zaman, kasiyer: (document.querySelector('.kasiyer b') || {}).textContent || '',
        toplamKurus: Math.round(parseFloat(sonuc.toplam) * 100),
        satirlar: satis.ozet
      };
      depoYaz(SON_KEY, son);
      $('btn-fis').disabled = !kopru();
      if (kopru()) komutJson('printer_settings').then(function (a) { if (a.autoPrint) yazdir(son); }, function () {});
    }

    function ayarlariGoster() {
      $('yazici-hata').textContent = '';
      Promise.all([komutJson('printer_settings'), komutJson('printer_list')]).then(function (r) {
        var ayar = r[0], sec = $('yazici-ad');
        sec.textContent = '';
        var bos = el('option', null, 'Sistemin varsayılan yazıcısı');
        bos.value = '';
        sec.appendChild(bos);
        r[1].forEach(function (p) {
          var o = el('option', null, p.name + (p.raw ? ' (termal, ham)' : '') + (p.state === 'durdu' ? ' — durdu' : ''));
          o.value = p.name;
          sec.appendChild(o);
        });
        sec.value = ayar.printer;
        $('yazici-genislik').value = String(ayar.paperMm);
        $('yazici-adres').value = ayar.address;
        $('yazici-pin').value = String(ayar.drawerPin);
        $('yazici-otomatik').checked = ayar.autoPrint;
      }).catch(function (e) { $('yazici-hata').textContent = hataMetni(e); });
    }

    function kaydet() {
      komutJson('printer_settings', { set: {
        printer: $('yazici-ad').value, paperMm: Number($('yazici-genislik').value), address: $('yazici-adres').value.trim(),
        drawerPin: Number($('yazici-pin').value), autoPrint: $('yazici-otomatik').checked
      } }).then(function () { $('yazici-dlg').close(); durum('Yazıcı ayarları kaydedildi', 'tamam'); },
        function (e) { $('yazici-hata').textContent = hataMetni(e); });
    }

    function baslat() {
      var fis = $('btn-fis'), cekmece = $('btn-cekmece'), ayar = $('btn-yazici');
      if (!kopru()) {
        [fis, cekmece, ayar].forEach(function (b) { b.disabled = true; b.title = 'Yalnızca kasa uygulamasında'; });
        return;
      }
      fis.disabled = !son;
      fis.addEventListener('click', function () { yazdir(son); });
      cekmece.addEventListener('click', function () {
        komut('drawer_open').then(function () { durum('Çekmece açıldı', 'tamam'); }, function (e) { durum('Çekmece açılamadı: ' + hataMetni(e), 'hata'); });
      });
      ayar.addEventListener('click', function () {
        var dlg = $('yazici-dlg');
        if (typeof dlg.showModal === 'function') dlg.showModal();
        else dlg.setAttribute('open', '');
        ayarlariGoster();
        durumSor();
      });
      $('yazici-kaydet').addEventListener('click', kaydet);
      $('yazici-sor').addEventListener('click', durumSor);
    }

    return { baslat: baslat, satisBitti: satisBitti, html: html, escpos: escpos };
  })();

  // ---------------------------------------------------------------- device settings

  var Cihazlar = (function () {
    function goster() {
      $('cihaz-hata').textContent = '';
      Promise.all([komutJson('device_settings'), komutJson('com_list')]).then(function (r) {
        var a = r[0], liste = $('cihaz-portlar');
        liste.textContent = '';
        r[1].forEach(function (p) {
          var o = el('option');
          o.value = p.name;
          o.label = p.desc ? p.name + ' (' + p.desc + ')' : p.name;
          liste.appendChild(o);
        });
        $('direk-port').value = a.polePort;
        $('direk-hiz').value = String(a.poleBaud);
        $('direk-komut').value = a.poleCommands;
        $('barkod-port').value = a.barcodePort;
        $('barkod-hiz').value = String(a.barcodeBaud);
      }).catch(function (e) { $('cihaz-hata').textContent = hataMetni(e); });
    }
    function kaydet() {
      return komutJson('device_settings', { set: {
        polePort: $('direk-port').value.trim(), poleBaud: Number($('direk-hiz').value), poleCommands: $('direk-komut').value,
        barcodePort: $('barkod-port').value.trim(), barcodeBaud: Number($('barkod-hiz').value)
      } }).then(function (a) { Direk.ayarla(a); return a; });
    }
    function baslat() {
      var b = $('btn-cihazlar');
      if (!kopru()) { b.disabled = true; b.title = 'Yalnızca kasa uygulamasında'; return; }
      b.addEventListener('click', function () {
        var dlg = $('cihaz-dlg');
        if (typeof dlg.showModal === 'function') dlg.showModal();
        else dlg.setAttribute('open', '');
        goster();
      });
      $('cihaz-kaydet').addEventListener('click', function () {
        kaydet().then(function () { $('cihaz-dlg').close(); durum('Cihaz ayarları kaydedildi', 'tamam'); },
          function (e) { $('cihaz-hata').textContent = hataMetni(e); });
      });
      $('direk-dene').addEventListener('click', function () {
        kaydet().then(function () { return komut('pole_show', { lines: ['Borvek Kasa', 'Çay 2 × 12,50 TL'] }); })
          .then(function () { $('cihaz-hata').textContent = ''; }, function (e) { $('cihaz-hata').textContent = hataMetni(e); });
      });
    }
    return { baslat: baslat };
  })();

  // ---------------------------------------------------------------- start

  function baslat() {
    urunleriYukle();
    sepetiYukle();
    $('izgara').addEventListener('click', function (e) {
      var b = e.target.closest('.urun');
      if (b) urunEkle(b.getAttribute('data-kod'));
    });
    $('kategoriler').addEventListener('click', function (e) {
      var b = e.target.closest('.kategori');
      if (!b) return;
      Array.prototype.forEach.call(document.querySelectorAll('.kategori'), function (x) { x.classList.toggle('secili', x === b); });
      filtrele();
    });
    $('ara').addEventListener('input', filtrele);
    $('ara').addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); aramaEnter(); } });
    $('btn-nakit').addEventListener('click', function () { odemeYap('nakit'); });
    $('btn-kart').addEventListener('click', function () { odemeYap('kart'); });
    $('btn-temizle').addEventListener('click', function () {
      if (!kilitli() && sepet.satirlar.length && window.confirm('Sepetteki tüm ürünler silinsin mi?')) sepetiBosalt();
    });
    var mini = $('btn-mini');
    if (kopru()) {
      mini.addEventListener('click', function () { komut('mini_enter').catch(function (e) { durum(hataMetni(e), 'hata'); }); });
    } else {
      mini.disabled = true;
      mini.title = 'Yalnızca kasa uygulamasında';
    }
    Ekran.baslat();
    Terazi.baslat();
    Tarti.baslat();
    Fis.baslat();
    Direk.baslat();
    Cihazlar.baslat();
    // the scanner's codes come from the till, whatever element has the focus
    window.addEventListener('rare-barcode', barkodOkundu);
    sepetiCiz();
    Bekleyen.ciz();
    Ekran.gonder();
    // before anything else: a restored cart's number may be stored already
    if (sepet.uuid) kayitSor();
    Bekleyen.gonder();
    setInterval(Bekleyen.gonder, TEKRAR_ARALIGI);
    window.addEventListener('online', Bekleyen.gonder);
  }

  return {
    baslat: baslat,
    acikSatisVar: function () { return sepet.satirlar.length > 0; },
    satirSayisi: function () { return sepet.satirlar.length; }
  };
})();

/** True while the cart has lines (the till does not update itself then). */
function posHasOpenCart() {
  return Pos.acikSatisVar();
}

/**
 * Asked by the till when the cashier closes it: with an open sale the cashier
 * confirms first; then the till hides (its services keep running).
 */
window.__POS_EXIT_GUARD__ = function () {
  var t = window.__TAURI__;
  var w = t && t.window && typeof t.window.getCurrentWindow === 'function' ? t.window.getCurrentWindow() : null;
  if (!w || typeof w.destroy !== 'function') return;
  if (posHasOpenCart() &&
      !window.confirm('Açık bir satış var (' + Pos.satirSayisi() + ' satır). Kasa yine de gizlensin mi? Sepet bu kasada saklanır.')) {
    return;
  }
  w.destroy();
};

document.addEventListener('DOMContentLoaded', Pos.baslat);
