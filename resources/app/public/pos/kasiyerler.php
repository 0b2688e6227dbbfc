<?php
// Cashier PINs, set by the owner on the till's own screen only (127.0.0.1:8090):
// the shop's network asks for them at login. Every form carries the session's token.
//   POST islem=ayarla {ad, pin, pin2}   sets or replaces a cashier's PIN
//   POST islem=sil    {ad}              removes it (the cashier can no longer log in on the network)
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/../../sys/lib/Web.php';
require_once __DIR__ . '/../../sys/lib/Cashiers.php';

if (!Web::onTill()) {
    http_response_code(404);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    echo "Bulunamadı\n";
    exit;
}
Web::session(true);
if (Web::cashier() === null) {
    session_write_close();
    header('Location: login.php', true, 303);
    exit;
}

$status = 200;
$note = match ($_GET['tamam'] ?? '') {
    'ayarla' => 'PIN kaydedildi.',
    'sil' => 'PIN silindi.',
    default => '',
};
$error = '';
$name = '';
$list = [];
try {
    $c = Db::kept();
    if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
        $op = $_POST['islem'] ?? '';
        $name = is_string($_POST['ad'] ?? null) ? $_POST['ad'] : '';
        $clean = Web::cleanName($name);
        $pin = Cashiers::cleanPin($_POST['pin'] ?? null);
        if (!Web::csrfValid($_POST['csrf'] ?? null)) {
            [$status, $error] = [403, 'Form süresi doldu; sayfayı yenileyip yeniden deneyin.'];
        } elseif ($clean === null) {
            [$status, $error] = [422, 'Kasiyerin adını yazın (en fazla 40 karakter).'];
        } elseif ($op === 'ayarla' && $pin === null) {
            [$status, $error] = [422, 'PIN 6 ile 12 arasında rakamdan oluşmalı.'];
        } elseif ($op === 'ayarla' && ($_POST['pin2'] ?? null) !== $pin) {
            [$status, $error] = [422, 'İki PIN aynı değil.'];
        } elseif ($op === 'ayarla' || $op === 'sil') {
            if ($op === 'ayarla') {
                Cashiers::setPin($c, $clean, $pin);
            } else {
                Cashiers::removePin($c, $clean);
            }
            session_write_close();
            header('Location: kasiyerler.php?tamam=' . $op, true, 303);
            exit;
        } else {
            [$status, $error] = [400, 'Bilinmeyen işlem.'];
        }
    }
    $list = Cashiers::all($c);
} catch (Hata $e) {
    error_log('kasiyerler: ' . $e->getMessage());
    [$status, $error] = [503, 'Veritabanına ulaşılamıyor; biraz sonra yeniden deneyin.'];
}
$token = Web::csrfToken();
session_write_close();

Web::pageHead($status, "Borvek Kasa · Kasiyer PIN'leri");
?><body class="giris-sayfasi">
<main class="giris kasiyerler">
  <h1>Kasiyer PIN'leri</h1>
  <p class="bilgi">Dükkânın ağındaki terminallerden giriş, kasiyerin adı ve PIN'iyle yapılır. PIN'i olmayan kasiyer yalnız bu kasanın ekranından girebilir.</p>
<?php if ($note !== ''): ?>
  <p class="bilgi" role="status"><?= Web::h($note) ?></p>
<?php endif; ?>
<?php if ($error !== ''): ?>
  <p class="hata" role="alert"><?= Web::h($error) ?></p>
<?php endif; ?>
<?php if ($list !== []): ?>
  <table>
<?php foreach ($list as $row): ?>
    <tr><td><?= Web::h($row['ad']) ?></td><td class="bilgi"><?= Web::h($row['guncellendi']) ?></td>
      <td><form method="post" action="kasiyerler.php">
        <input type="hidden" name="csrf" value="<?= Web::h($token) ?>">
        <input type="hidden" name="islem" value="sil">
        <input type="hidden" name="ad" value="<?= Web::h($row['ad']) ?>">
        <button type="submit" class="sil">PIN'i sil</button>
      </form></td></tr>
<?php endforeach; ?>
  </table>
<?php endif; ?>
  <form method="post" action="kasiyerler.php" autocomplete="off">
    <input type="hidden" name="csrf" value="<?= Web::h($token) ?>">
    <input type="hidden" name="islem" value="ayarla">
    <label for="ad">Kasiyerin adı</label>
    <input id="ad" name="ad" type="text" maxlength="40" required value="<?= Web::h($name) ?>">
    <label for="pin">Yeni PIN (6–12 rakam)</label>
    <input id="pin" name="pin" type="password" inputmode="numeric" maxlength="12" required>
    <label for="pin2">Yeni PIN (tekrar)</label>
    <input id="pin2" name="pin2" type="password" inputmode="numeric" maxlength="12" required>
    <button class="dugme birincil" type="submit">PIN'i kaydet</button>
  </form>
  <p><a class="dugme" href="index.php">Satış ekranına dön</a></p>
</main>
</body>
</html>
