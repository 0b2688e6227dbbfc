#!/usr/bin/python3
"""Drives the sales pages in a real WebKitGTK view (run by app.test.sh under Xvfb).

    app-page.py BASE_URL LOADING_JS LOGO_WEBP

Checks the loading script in a page built the way the till builds it, the sales
screen in a plain view (no bridge: selling must work) and in a view whose
window.__TAURI__ bridge is a recording stand-in (scale, mini mode, exit guard,
customer display placement), and the customer display following the cart.
Prints one line per failed check; exit 0 when all pass.
"""
import base64
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

BASE, LOADING_JS, LOGO = sys.argv[1], sys.argv[2], sys.argv[3]
POS = BASE + "/public/pos"
FAILS = []
CHECKS = 0

# Collects script errors of every page so that a check can demand there were none.
ERRORS_JS = """
window.__testErrors = [];
window.addEventListener('error', function (e) { window.__testErrors.push(String(e.message)); });
window.addEventListener('unhandledrejection', function (e) {
  window.__testErrors.push('rejection: ' + String(e.reason && e.reason.message || e.reason));
});
"""

# The till's bridge as the sales page sees it, recording every call. The scale
# answers what window.__scale says; window.__failRead makes scale_read fail until
# a session is opened. localStorage "__restart" starts a page as after a till
# start: no session is open.
BRIDGE_JS = """
window.__calls = [];
window.__scale = { weight: 1.25, stable: true };
window.__failRead = localStorage.getItem('__restart') ? 'Terazi oturumu kapandı' : null;
localStorage.removeItem('__restart');
window.__confirms = [];
window.__confirmAnswer = true;
window.confirm = function (m) { window.__confirms.push(String(m)); return window.__confirmAnswer; };
window.__TAURI__ = {
  core: {
    invoke: function (cmd, args) {
      window.__calls.push([cmd, args || {}]);
      switch (cmd) {
        case 'com_list':
          return Promise.resolve(JSON.stringify([{ name: '/dev/ttyS0', desc: '' }, { name: '/dev/ttyUSB0', desc: 'CH340 USB-seri' }]));
        case 'com_probe':
          return Promise.resolve(JSON.stringify({ ok: true, bytes: 14, weight_raw: '001.250', sample: 'ST,GS,001.250kg' }));
        case 'scale_open': window.__failRead = null; return Promise.resolve('{"ok":true}');
        case 'scale_read':
          if (window.__failRead) return Promise.reject(new Error(window.__failRead));
          return Promise.resolve(JSON.stringify({ ok: true, connected: true, weight: window.__scale.weight, stable: window.__scale.stable }));
        case 'scale_close': return Promise.resolve('{"ok":true}');
        case 'mini_enter': return Promise.resolve(null);
        default: return Promise.reject(new Error('Bilinmeyen komut: ' + cmd));
      }
    }
  },
  window: {
    getCurrentWindow: function () {
      return {
        destroy: function () { window.__calls.push(['destroy', {}]); },
        close: function () { window.__calls.push(['close', {}]); }
      };
    }
  }
};
window.getScreenDetails = function () {
  return Promise.resolve({ screens: [
    { left: 0, top: 0, width: 1920, height: 1080, availLeft: 0, availTop: 32, availWidth: 1920, availHeight: 1048, isPrimary: true },
    { left: 1920, top: 0, width: 1280, height: 1024, availLeft: 1920, availTop: 0, availWidth: 1280, availHeight: 1000, isPrimary: false }
  ] });
};
window.__opened = [];
window.open = function (u, n, f) { window.__opened.push([u, n, f]); return null; };
"""


def check(name, ok, detail=""):
    global CHECKS
    CHECKS += 1
    if not ok:
        FAILS.append(name)
        print("FAIL: %s %s" % (name, detail), flush=True)


def pump(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        Gtk.main_iteration_do(False)
        time.sleep(0.01)


def new_view(ctx, scripts):
    ucm = WebKit2.UserContentManager()
    for src in scripts:
        ucm.add_script(WebKit2.UserScript.new(src, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(web_context=ctx, user_content_manager=ucm)
    win = Gtk.OffscreenWindow()
    win.set_default_size(1280, 800)
    win.add(view)
    win.show_all()
    view.closed = False
    view.connect("close", lambda v: setattr(v, "closed", True))
    return view


def wait_load(view, start, timeout=20):
    state = {"done": False}

    def changed(v, ev):
        if ev == WebKit2.LoadEvent.FINISHED:
            state["done"] = True

    hid = view.connect("load-changed", changed)
    start()
    end = time.monotonic() + timeout
    while not state["done"] and time.monotonic() < end:
        Gtk.main_iteration_do(False)
        time.sleep(0.005)
    view.disconnect(hid)
    return state["done"]


def js(view, code, timeout=10):
    """Value of a JavaScript expression, through JSON."""
    state = {}

    def done(v, res):
        try:
            state["v"] = json.loads(v.evaluate_javascript_finish(res).to_json(0) or "null")
        except GLib.Error as e:
            state["e"] = e.message

    view.evaluate_javascript("(function(){ return (%s); })()" % code, -1, None, None, None, done)
    end = time.monotonic() + timeout
    while not state and time.monotonic() < end:
        Gtk.main_iteration_do(False)
        time.sleep(0.005)
    if "e" in state:
        raise RuntimeError("%s: %s" % (code[:80], state["e"]))
    return state.get("v")


def wait_js(view, code, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if js(view, code):
            return True
        pump(0.05)
    return False


def click(view, selector):
    return js(view, "(function(){ var e = document.querySelector(%s); if (!e) return false; e.click(); return true; })()"
              % json.dumps(selector))


def text(view, selector):
    return js(view, "(document.querySelector(%s) || {}).textContent || ''" % json.dumps(selector))


def errors(view):
    return js(view, "window.__testErrors || []")


# ---------------------------------------------------------------- loading page

def loading_page(ctx):
    script = open(LOADING_JS, encoding="utf-8").read()
    logo = "data:image/webp;base64," + base64.b64encode(open(LOGO, "rb").read()).decode()
    head = ('<!doctype html><html lang="tr"><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;'
            'background:#fff;overflow:hidden}</style><script data-delay="3000000">')
    tail = ("</script></head><body><script>window.addEventListener('load',function(){if(window.BorvekLoading)"
            "BorvekLoading.show();});</script></body></html>")
    for name, src in (("logo", script.replace("/public/shared/assets/logo/zenarteks-logo.webp", logo)),
                      ("logosuz", script)):
        view = new_view(ctx, [ERRORS_JS])
        html = head + src.replace("</script", "<\\/script") + tail
        check("yükleme sayfası açıldı (%s)" % name, wait_load(view, lambda: view.load_html(html, None)))
        check("yükleme: kutu (%s)" % name, wait_js(view, "!!document.getElementById('bv-yukleniyor')"))
        check("yükleme: beyaz (%s)" % name,
              js(view, "getComputedStyle(document.getElementById('bv-yukleniyor')).backgroundColor") == "rgb(255, 255, 255)")
        check("yükleme: dönen (%s)" % name, js(view, "!!document.querySelector('#bv-yukleniyor .bv-donen')"))
        if name == "logo":
            check("yükleme: logo görünür", wait_js(view, "(function(){ var i = document.querySelector('#bv-yukleniyor img');"
                                                        " return !!i && i.complete && i.naturalWidth > 0; })()"))
        else:
            check("yükleme: logo yerine ad", wait_js(view, "(document.querySelector('.bv-ad') || {}).textContent === 'Borvek'"))
        js(view, "BorvekLoading.step('Veritabanı başlatılıyor'), 0")
        check("yükleme: adım metni (%s)" % name, text(view, "#bv-yukleniyor .bv-adim") == "Veritabanı başlatılıyor")
        js(view, "BorvekLoading.show(), 0")
        check("yükleme: show iki kez tek kutu (%s)" % name, js(view, "document.querySelectorAll('#bv-yukleniyor').length") == 1)
        check("yükleme: hata yok (%s)" % name, errors(view) == [], errors(view))


# ---------------------------------------------------------------- plain browser

def login(view, name):
    wait_load(view, lambda: view.load_uri(POS + "/login.php"))
    wait_load(view, lambda: js(view, "(document.getElementById('ad').value = %s, document.querySelector('form').submit(), 0)"
                              % json.dumps(name)))
    return view.get_uri()


def plain(ctx):
    view = new_view(ctx, [ERRORS_JS])
    uri = login(view, "Zeynep")
    check("giriş sonrası satış ekranı", uri == POS + "/index.php", uri)
    check("sözleşme: posHasOpenCart", js(view, "typeof posHasOpenCart === 'function' && posHasOpenCart() === false"))
    check("sözleşme: __POS_EXIT_GUARD__", js(view, "typeof window.__POS_EXIT_GUARD__ === 'function'"))
    js(view, "window.__POS_EXIT_GUARD__(), 0")
    check("köprüsüz: Mini kapalı", js(view, "document.getElementById('btn-mini').disabled"))
    click(view, "#btn-terazi")
    check("köprüsüz: terazi uyarısı", "yalnızca kasa uygulamasında" in text(view, "#terazi-kopru"))
    js(view, "document.getElementById('terazi-dlg').close(), 0")

    click(view, '.urun[data-kod="EKM-01"]')
    click(view, '.urun[data-kod="EKM-01"]')
    check("adetli ürün birleşir", js(view, "document.querySelectorAll('#sepet tbody tr').length") == 1)
    check("toplam 20,00", text(view, "#toplam") == "20,00 ₺", text(view, "#toplam"))
    check("açık satış var", js(view, "posHasOpenCart()") is True)

    click(view, '.urun[data-kod="DMT-01"]')
    check("tartı penceresi", js(view, "document.getElementById('tarti-dlg').open"))
    js(view, "document.getElementById('tarti-kg').value = 'abc', 0")
    click(view, "#tarti-ekle")
    check("geçersiz miktar reddedilir", js(view, "document.getElementById('tarti-dlg').open") and text(view, "#tarti-hata") != "")
    js(view, "document.getElementById('tarti-kg').value = '1,255', 0")
    click(view, "#tarti-ekle")
    check("tartı penceresi kapandı", wait_js(view, "!document.getElementById('tarti-dlg').open"))
    check("toplam 63,80 (1,255 kg × 34,90)", text(view, "#toplam") == "63,80 ₺", text(view, "#toplam"))

    js(view, "(function(){ var a = document.getElementById('ara'); a.value = 'smt-01';"
             " a.dispatchEvent(new Event('input'));"
             " a.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return 0; })()")
    check("kodla ekleme", text(view, "#toplam") == "78,80 ₺", text(view, "#toplam"))
    js(view, "document.querySelectorAll('#sepet tbody tr')[2].querySelector('.sepet-miktar button').click(), 0")
    check("eksi ile satır gider", js(view, "document.querySelectorAll('#sepet tbody tr').length") == 2)

    wait_load(view, lambda: view.reload())
    check("yenilemede sepet korunur", js(view, "posHasOpenCart()") is True and text(view, "#toplam") == "63,80 ₺")

    # A refused sale keeps the cart and says why.
    js(view, "(function(){ window.__realFetch = window.fetch; window.fetch = function (u, o) {"
             " if (String(u).indexOf('islem=satis') >= 0) return Promise.resolve(new Response("
             " JSON.stringify({ ok: false, hata: 'deneme reddi' }), { status: 422 }));"
             " return window.__realFetch(u, o); }; return 0; })()")
    click(view, "#btn-kart")
    check("reddedilen satışta sepet kalır", wait_js(view, "document.getElementById('durum').textContent.indexOf('deneme reddi') >= 0")
          and js(view, "posHasOpenCart()") is True)

    # No server: the sale waits on the till and goes out when the server is back.
    js(view, "(function(){ window.fetch = function (u, o) {"
             " if (String(u).indexOf('islem=satis') >= 0) return Promise.reject(new TypeError('ağ yok'));"
             " return window.__realFetch(u, o); }; return 0; })()")
    click(view, "#btn-nakit")
    check("ağ yokken satış kasada bekler", wait_js(view, "!posHasOpenCart() && !document.getElementById('bekleyen').hidden"))
    check("bekleyen sayısı", "1 satış" in text(view, "#bekleyen"), text(view, "#bekleyen"))
    check("bekleyen satış tarayıcı deposunda", js(view, "JSON.parse(localStorage.getItem('borvek.bekleyen.v1') || '[]').length") == 1)
    # The page that could not send it is gone; the reloaded one finds it and sends it.
    wait_load(view, lambda: view.reload())
    check("bekleyen satış yenilemeden sonra gönderildi",
          wait_js(view, "document.getElementById('bekleyen').hidden"
                        " && document.getElementById('durum').textContent.indexOf('Bekleyen satış kaydedildi') >= 0", 20),
          text(view, "#durum"))
    check("bekleyen liste boşaldı", js(view, "JSON.parse(localStorage.getItem('borvek.bekleyen.v1') || '[]').length") == 0)

    click(view, '.urun[data-kod="AYR-01"]')
    click(view, "#btn-nakit")
    check("satış kaydedildi", wait_js(view, "!posHasOpenCart() && document.getElementById('durum').textContent.indexOf('Satış kaydedildi') >= 0"))
    check("satış tutarı ekranda", "17,50 ₺" in text(view, "#durum"), text(view, "#durum"))
    check("sade görünümde hata yok", errors(view) == [], errors(view))
    # Leave the page: its own display updates (the thank-you reset) must not mix with the next view's.
    wait_load(view, lambda: view.load_uri("about:blank"))


# ---------------------------------------------------------------- with the till's bridge

def calls(view, cmd):
    return js(view, "window.__calls.filter(function (c) { return c[0] === %s; })" % json.dumps(cmd))


def bridged(ctx):
    view = new_view(ctx, [ERRORS_JS, BRIDGE_JS])
    wait_load(view, lambda: view.load_uri(POS + "/index.php"))
    check("köprülü: Mini açık", js(view, "!document.getElementById('btn-mini').disabled"))
    click(view, "#btn-mini")
    check("Mini → mini_enter", wait_js(view, "window.__calls.some(function (c) { return c[0] === 'mini_enter'; })"))

    js(view, "window.__POS_EXIT_GUARD__(), 0")
    check("boş sepette gizlenir, sormadan", len(calls(view, "destroy")) == 1 and js(view, "window.__confirms.length") == 0)
    click(view, '.urun[data-kod="EKM-01"]')
    js(view, "(window.__confirmAnswer = false, window.__POS_EXIT_GUARD__(), 0)")
    check("açık satışta sorar", js(view, "window.__confirms.length") == 1
          and "Açık bir satış var" in js(view, "window.__confirms[0]"))
    check("vazgeçince gizlenmez", len(calls(view, "destroy")) == 1)
    js(view, "(window.__confirmAnswer = true, window.__POS_EXIT_GUARD__(), 0)")
    check("onaylanınca gizlenir", len(calls(view, "destroy")) == 2)

    click(view, "#btn-terazi")
    check("portlar listelendi", wait_js(view, "document.getElementById('terazi-port').options.length === 2"))
    check("port açıklaması", "CH340 USB-seri" in text(view, "#terazi-port"))
    js(view, "document.getElementById('terazi-port').value = '/dev/ttyUSB0', 0")
    click(view, "#terazi-dene")
    check("deneme sonucu", wait_js(view, "document.getElementById('terazi-okuma').textContent.indexOf('14 bayt') >= 0"))
    probe = calls(view, "com_probe")
    check("deneme argümanları", probe and probe[0][1] == {"port": "/dev/ttyUSB0", "baud": 9600}, probe)
    js(view, "(document.getElementById('terazi-komut').value = 'W\\\\r', document.getElementById('terazi-baud').value = '4800', 0)")
    click(view, "#terazi-baglan")
    check("bağlan argümanları", wait_js(view, "window.__calls.some(function (c) { return c[0] === 'scale_open'; })")
          and calls(view, "scale_open")[0][1] == {"port": "/dev/ttyUSB0", "baud": 4800, "command": "W\\r"},
          calls(view, "scale_open"))
    check("ağırlık okunuyor", wait_js(view, "window.__calls.filter(function (c) { return c[0] === 'scale_read'; }).length >= 3"))
    check("üstte ağırlık", wait_js(view, "document.getElementById('terazi-ozet').textContent.indexOf('1,250 kg · sabit') >= 0"),
          text(view, "#terazi-ozet"))
    js(view, "document.getElementById('terazi-dlg').close(), 0")

    click(view, '.urun[data-kod="DMT-01"]')
    check("sabit ağırlık hazır gelir", js(view, "document.getElementById('tarti-kg').value") == "1,250")
    js(view, "window.__scale.stable = false, 0")
    check("oynarken teraziden alınmaz", wait_js(view, "document.getElementById('tarti-al').disabled"))
    js(view, "(window.__scale.stable = true, window.__scale.weight = 2.5, 0)")
    check("sabitlenince teraziden alınır", wait_js(view, "!document.getElementById('tarti-al').disabled"
                                                        " && document.getElementById('tarti-canli').textContent.indexOf('2,500') >= 0"))
    click(view, "#tarti-al")
    check("teraziden alınan miktar", js(view, "document.getElementById('tarti-kg').value") == "2,500")
    click(view, "#tarti-ekle")
    check("tartılan sepete girdi (10,00 + 2,5 × 34,90)", wait_js(view, "document.getElementById('toplam').textContent === '97,25 ₺'"),
          text(view, "#toplam"))

    opens = len(calls(view, "scale_open"))
    wait_load(view, lambda: view.reload())
    check("yenilemede oturum sürer", wait_js(view, "window.__calls.filter(function (c) { return c[0] === 'scale_read'; }).length >= 2")
          and len(calls(view, "scale_open")) == 0 and opens == 1)
    js(view, "window.__failRead = 'Terazi oturumu kapandı', 0")
    check("kapanan oturumda okuma durur", wait_js(view, "document.getElementById('terazi-ozet').hidden"))
    reads = len(calls(view, "scale_read"))
    pump(1.2)
    check("okuma durdu", len(calls(view, "scale_read")) == reads)
    js(view, "window.__failRead = null, 0")
    click(view, "#btn-terazi")
    check("kayıtlı port seçili", wait_js(view, "document.getElementById('terazi-port').value === '/dev/ttyUSB0'"))
    click(view, "#terazi-baglan")
    check("yeniden bağlandı", wait_js(view, "!document.getElementById('terazi-ozet').hidden"))
    click(view, "#terazi-kes")
    check("bağlantı kesildi", wait_js(view, "window.__calls.some(function (c) { return c[0] === 'scale_close'; })"))
    pump(0.7)
    reads = len(calls(view, "scale_read"))
    pump(1.2)
    check("kesince okuma durur", len(calls(view, "scale_read")) == reads)

    # The set-up is kept in the till's settings: a start of the till opens the session with it.
    kept = {"port": "/dev/ttyUSB0", "baud": 4800, "command": "W\\r", "format": "7E1"}
    js(view, "document.getElementById('terazi-bicim').value = '7E1', 0")
    for cmd, button in (("com_probe", "#terazi-dene"), ("scale_open", "#terazi-baglan")):
        before = len(calls(view, cmd))
        click(view, button)
        check("hat biçimiyle: " + cmd, wait_js(view, "window.__calls.filter(function (c) { return c[0] === %s; }).length > %d"
                                                     % (json.dumps(cmd), before))
              and calls(view, cmd)[-1][1] == kept, calls(view, cmd))
    pump(1.0)  # the set-up reaches the server
    js(view, "(localStorage.removeItem('borvek.terazi.v1'), localStorage.setItem('__restart', '1'), 0)")
    wait_load(view, lambda: view.reload())
    check("açılışta kayıtlı ayarla bağlanır", wait_js(view, "window.__calls.some(function (c) { return c[0] === 'scale_open'; })")
          and calls(view, "scale_open")[0][1] == kept, calls(view, "scale_open"))
    check("açılışta okuma sürer", wait_js(view, "document.getElementById('terazi-ozet').textContent.indexOf('1,250 kg') >= 0"),
          text(view, "#terazi-ozet"))
    check("kayıtlı ayar formda", js(view, "[document.getElementById('terazi-bicim').value, document.getElementById('terazi-baud').value,"
                                         " document.getElementById('terazi-komut').value]") == ["7E1", "4800", "W\\r"])
    click(view, "#terazi-kes")
    check("kesince bağlanmaz", wait_js(view, "document.getElementById('terazi-ozet').hidden"))

    click(view, "#btn-musteri")
    check("müşteri ekranı ikinci ekranda",
          wait_js(view, "window.__opened.length === 1")
          and js(view, "window.__opened[0]") == ["/public/pos/customer.html", "musteri", "left=1920,top=0,width=1280,height=1000"],
          js(view, "window.__opened"))
    check("köprülü görünümde hata yok", errors(view) == [], errors(view))
    return view


# ---------------------------------------------------------------- customer display

def customer(ctx, seller):
    view = new_view(ctx, [ERRORS_JS])
    wait_load(view, lambda: view.load_uri(POS + "/customer.html"))
    click(seller, "#btn-temizle")
    click(seller, '.urun[data-kod="CAY-01"]')
    click(seller, '.urun[data-kod="CAY-01"]')
    check("müşteri ekranı sepeti gösterir",
          wait_js(view, "document.querySelectorAll('#satirlar tr').length === 1"
                        " && document.getElementById('toplam').textContent === '20,00 ₺'", 8),
          text(view, "#toplam"))
    check("müşteri ekranı satırı", "Çay (bardak)" in text(view, "#satirlar") and "2 adet" in text(view, "#satirlar"))
    click(seller, "#btn-nakit")
    check("müşteri ekranı teşekkür", wait_js(view, "!document.getElementById('tesekkur').hidden", 8))
    click(seller, "#btn-musteri-kapat")
    errs = errors(view)
    check("müşteri ekranı kapanır", _wait_closed(view, 8))
    check("müşteri ekranında hata yok", errs == [], errs)


def _wait_closed(view, timeout):
    end = time.monotonic() + timeout
    while not view.closed and time.monotonic() < end:
        pump(0.05)
    return view.closed


def main():
    dm = WebKit2.WebsiteDataManager.new_ephemeral()
    ctx = WebKit2.WebContext.new_with_website_data_manager(dm)
    loading_page(ctx)
    plain(ctx)
    seller = bridged(ctx)
    customer(ctx, seller)
    if FAILS:
        print("%d / %d sayfa denetimi başarısız" % (len(FAILS), CHECKS), flush=True)
        return 1
    print("sayfa denetimleri tamam: %d" % CHECKS, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
