<?php
// The sales screen: the products of the database, the cart, payment, the scale,
// the customer display and mini mode. The cart and the sales not yet stored
// live in the browser's storage until the server has stored them.
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/../../sys/lib/Web.php';
require_once __DIR__ . '/../../sys/lib/Sales.php';

if (isset($_COOKIE[session_name()])) {
    Web::session(false);
}
$cashier = Web::cashier();
if ($cashier === null) {
    header('Location: login.php', true, 303);
    exit;
}

/** 1234.5 as "1.234,50 ₺". */
function money(string $amount): string
{
    return number_format((float) $amount, 2, ',', '.') . ' ₺';
}

$products = [];
$today = null;
$dbError = null;
try {
    $c = Db::kept();
    $products = Db::all($c, 'SELECT kod, ad, fiyat, birim, kategori FROM urunler WHERE aktif ORDER BY sira, ad');
    $today = Sales::today($c);
} catch (Hata $e) {
    error_log('index: ' . $e->getMessage());
    $dbError = 'Veritabanına ulaşılamıyor. Kasa hizmeti hazırlanıyor olabilir; sayfa birkaç saniyede bir kendiliğinden yenilenir.';
}

$categories = array_values(array_unique(array_filter(array_column($products, 'kategori'), 'strlen')));
$forScript = array_map(static fn (array $p) => [
    'kod' => $p['kod'], 'ad' => $p['ad'], 'birim' => $p['birim'], 'kategori' => $p['kategori'],
    'kurus' => (int) str_replace('.', '', $p['fiyat']), // numeric(12,2) always reads back as "d.dd"
], $products);

Web::pageHead(
    $dbError === null ? 200 : 503,
    'Borvek Kasa',
    // without the database the page looks again by itself
    ($dbError === null ? '' : "<meta http-equiv=\"refresh\" content=\"5\">\n")
        . "<script src=\"assets/pos.js\" defer></script>\n",
);
?><body>
<header class="ust">
  <img class="logo" src="/public/shared/assets/logo/zenarteks-logo.webp" alt="Borvek">
  <span class="kasiyer">Kasiyer: <b><?= Web::h($cashier) ?></b></span>
  <span class="gun" id="gun"><?php if ($today !== null): ?>Bugün: <?= (int) $today['adet'] ?> satış · <?= Web::h(money($today['toplam'])) ?><?php endif; ?></span>
  <span class="terazi-ozet" id="terazi-ozet" hidden></span>
  <nav class="araclar">
    <button type="button" id="btn-terazi">Terazi</button>
    <button type="button" id="btn-yazici">Yazıcı</button>
    <button type="button" id="btn-cihazlar">Cihazlar</button>
    <button type="button" id="btn-musteri">Müşteri ekranı</button>
    <button type="button" id="btn-mini">Mini</button>
<?php if (Web::onTill()): ?>
    <a class="dugme" href="kasiyerler.php">PIN'ler</a>
<?php endif; ?>
    <a class="dugme" href="login.php?logout=1">Çıkış</a>
  </nav>
  <span class="surum" id="bv-app-ver"></span>
</header>

<main class="satis">
  <section class="urunler" aria-label="Ürünler">
<?php if ($dbError !== null): ?>
    <p class="hata" role="alert"><?= Web::h($dbError) ?></p>
<?php endif; ?>
    <input type="search" id="ara" placeholder="Ürün ara ya da kod okut" autocomplete="off">
    <div class="kategoriler" id="kategoriler">
      <button type="button" class="kategori secili" data-kategori="">Tümü</button>
<?php foreach ($categories as $cat): ?>
      <button type="button" class="kategori" data-kategori="<?= Web::h($cat) ?>"><?= Web::h($cat) ?></button>
<?php endforeach; ?>
    </div>
    <div class="izgara" id="izgara">
<?php foreach ($products as $p): ?>
      <button type="button" class="urun<?= $p['birim'] === 'kg' ? ' tartili' : '' ?>" data-kod="<?= Web::h($p['kod']) ?>" data-kategori="<?= Web::h($p['kategori']) ?>">
        <span class="ad"><?= Web::h($p['ad']) ?></span>
        <span class="fiyat"><?= Web::h(money($p['fiyat'])) ?><?= $p['birim'] === 'kg' ? ' / kg' : '' ?></span>
      </button>
<?php endforeach; ?>
    </div>
  </section>

  <aside class="sepet" aria-label="Sepet">
    <h2>Sepet</h2>
    <p class="sepet-bos" id="sepet-bos">Sepet boş. Eklemek için bir ürüne dokunun.</p>
    <table class="sepet-tablo" id="sepet"><tbody></tbody></table>
    <div class="toplam">Toplam <b id="toplam">0,00 ₺</b></div>
    <label class="alinan" for="alinan">Alınan nakit</label>
    <input id="alinan" type="text" inputmode="decimal" autocomplete="off" placeholder="0,00 (boş: tam)">
    <div class="odeme">
      <button type="button" class="dugme birincil" id="btn-nakit">Nakit</button>
      <button type="button" class="dugme birincil" id="btn-kart">Kart</button>
    </div>
    <div class="odeme">
      <button type="button" class="dugme" id="btn-fis" disabled>Fiş yazdır</button>
      <button type="button" class="dugme" id="btn-cekmece">Çekmeceyi aç</button>
    </div>
    <button type="button" class="dugme ikincil" id="btn-temizle">Sepeti boşalt</button>
    <p class="durum" id="durum" role="status"></p>
    <p class="hata" id="yazici-uyari" role="alert" hidden></p>
    <div class="bekleyen" id="bekleyen" hidden></div>
  </aside>
</main>

<dialog id="tarti-dlg" aria-labelledby="tarti-baslik">
  <form method="dialog" id="tarti-form">
    <h2 id="tarti-baslik">Tartılı ürün</h2>
    <p class="tarti-fiyat" id="tarti-fiyat"></p>
    <label for="tarti-kg">Miktar (kg)</label>
    <input id="tarti-kg" type="text" inputmode="decimal" autocomplete="off" placeholder="0,000">
    <p class="tarti-canli" id="tarti-canli"></p>
    <p class="hata" id="tarti-hata" role="alert"></p>
    <div class="dugmeler">
      <button type="button" class="dugme" id="tarti-al">Teraziden al</button>
      <button type="submit" class="dugme birincil" value="ekle" id="tarti-ekle">Sepete ekle</button>
      <button type="button" class="dugme ikincil" id="tarti-vazgec">Vazgeç</button>
    </div>
  </form>
</dialog>

<dialog id="terazi-dlg" aria-labelledby="terazi-baslik">
  <form method="dialog">
    <h2 id="terazi-baslik">Terazi</h2>
    <p class="bilgi" id="terazi-kopru"></p>
    <div class="terazi-ayar">
      <label for="terazi-port">Port</label>
      <select id="terazi-port"></select>
      <button type="button" class="dugme" id="terazi-yenile">Portları yenile</button>
      <label for="terazi-baud">Hız (baud)</label>
      <select id="terazi-baud">
        <option>2400</option><option>4800</option><option selected>9600</option><option>19200</option>
        <option>38400</option><option>57600</option><option>115200</option>
      </select>
      <label for="terazi-bicim">Hat biçimi</label>
      <select id="terazi-bicim">
        <option value="" selected>8N1 (varsayılan)</option>
        <option>7E1</option><option>7O1</option><option>8E1</option><option>8O1</option>
        <option>8N2</option><option>7E2</option><option>7O2</option><option>8E2</option><option>8O2</option>
      </select>
      <label for="terazi-komut">İstek metni</label>
      <input id="terazi-komut" type="text" autocomplete="off" placeholder="Örn. W\r (boş: terazi kendisi gönderiyor)">
    </div>
    <div class="dugmeler">
      <button type="button" class="dugme" id="terazi-dene">Dene</button>
      <button type="button" class="dugme birincil" id="terazi-baglan">Bağlan</button>
      <button type="button" class="dugme" id="terazi-kes">Bağlantıyı Kes</button>
    </div>
    <p class="terazi-okuma" id="terazi-okuma">Bağlı değil</p>
    <pre class="terazi-ornek" id="terazi-ornek"></pre>
    <p class="hata" id="terazi-hata" role="alert"></p>
    <div class="dugmeler">
      <button type="submit" class="dugme ikincil" value="kapat">Kapat</button>
    </div>
  </form>
</dialog>

<dialog id="yazici-dlg" aria-labelledby="yazici-baslik">
  <form method="dialog">
    <h2 id="yazici-baslik">Fiş yazıcısı</h2>
    <p class="bilgi" id="yazici-kopru"></p>
    <div class="terazi-ayar">
      <label for="yazici-ad">Yazıcı</label>
      <select id="yazici-ad"></select>
      <label for="yazici-genislik">Kâğıt</label>
      <select id="yazici-genislik"><option value="80">80 mm</option><option value="58">58 mm</option></select>
      <label for="yazici-adres">Doğrudan adres</label>
      <input id="yazici-adres" type="text" autocomplete="off" placeholder="Örn. 192.168.1.50:9100 ya da /dev/usb/lp0 (boş: CUPS)">
      <label for="yazici-pin">Çekmece pini</label>
      <select id="yazici-pin"><option value="2">2</option><option value="5">5</option></select>
      <label for="yazici-otomatik">Her satışta yazdır</label>
      <input id="yazici-otomatik" type="checkbox">
    </div>
    <p class="bilgi" id="yazici-durum"></p>
    <p class="hata" id="yazici-hata" role="alert"></p>
    <div class="dugmeler">
      <button type="button" class="dugme" id="yazici-sor">Durumu sor</button>
      <button type="button" class="dugme birincil" id="yazici-kaydet">Kaydet</button>
      <button type="submit" class="dugme ikincil" value="kapat">Kapat</button>
    </div>
  </form>
</dialog>

<dialog id="cihaz-dlg" aria-labelledby="cihaz-baslik">
  <form method="dialog">
    <h2 id="cihaz-baslik">Cihazlar</h2>
    <datalist id="cihaz-portlar"></datalist>
    <div class="terazi-ayar">
      <label for="direk-port">Müşteri ekranı portu</label>
      <input id="direk-port" type="text" list="cihaz-portlar" autocomplete="off" placeholder="Örn. /dev/ttyUSB1 (boş: yok)">
      <label for="direk-hiz">Hız (baud)</label>
      <select id="direk-hiz"><option>2400</option><option>4800</option><option selected>9600</option><option>19200</option><option>38400</option><option>115200</option></select>
      <label for="direk-komut">Komut takımı</label>
      <select id="direk-komut"><option value="escpos">ESC/POS müşteri ekranı</option><option value="cd5220">CD5220</option></select>
      <label for="barkod-port">Barkod okuyucu portu</label>
      <input id="barkod-port" type="text" list="cihaz-portlar" autocomplete="off" placeholder="Örn. /dev/ttyACM0 (boş: yok)">
      <label for="barkod-hiz">Hız (baud)</label>
      <select id="barkod-hiz"><option>2400</option><option>4800</option><option selected>9600</option><option>19200</option><option>38400</option><option>115200</option></select>
    </div>
    <p class="hata" id="cihaz-hata" role="alert"></p>
    <div class="dugmeler">
      <button type="button" class="dugme" id="direk-dene">Ekranı dene</button>
      <button type="button" class="dugme birincil" id="cihaz-kaydet">Kaydet</button>
      <button type="submit" class="dugme ikincil" value="kapat">Kapat</button>
    </div>
  </form>
</dialog>

<script type="application/json" id="urun-verisi"><?= json_encode($forScript, JSON_UNESCAPED_UNICODE | JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT) ?></script>
</body>
</html>
