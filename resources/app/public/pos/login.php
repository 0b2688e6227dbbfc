<?php
// Cashier login. On the till's own screen (127.0.0.1:8090) the name is enough;
// on the shop's network (8095) the cashier's PIN is asked too, and failures
// are limited per address and cashier and per cashier across all addresses
// (Cashiers::login). ?logout=1 ends the session and shows
// the form again. Every GET answers at once and never touches the database:
// the till's error page polls this address to learn that the local server is back.
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/../../sys/lib/Web.php';
require_once __DIR__ . '/../../sys/lib/Cashiers.php';

$note = '';
$error = '';
$name = '';
$status = 200;
$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
$hasCookie = isset($_COOKIE[session_name()]);
$onTill = Web::onTill();

/** The PIN check of the shop's network: null when it passes, else [status, message]. */
function pinRefusal(string $name, mixed $pin): ?array
{
    $pin = Cashiers::cleanPin($pin);
    try {
        $c = Db::kept();
        $result = Cashiers::login($c, (string) ($_SERVER['REMOTE_ADDR'] ?? ''), $name, $pin ?? '');
    } catch (Hata $e) {
        error_log('login: ' . $e->getMessage());
        return [503, 'Veritabanına şu an ulaşılamıyor; biraz sonra yeniden deneyin.'];
    }
    return match ($result) {
        'tamam' => null,
        'kilitli' => [429, 'Çok fazla hatalı deneme. 10 dakika sonra yeniden deneyin.'],
        default => [401, 'Ad ya da PIN yanlış.'],
    };
}

if (isset($_GET['logout'])) {
    if ($hasCookie) {
        Web::session(true);
        $_SESSION = [];
        session_destroy();
        setcookie(session_name(), '', ['expires' => 1, 'path' => '/', 'httponly' => true, 'samesite' => 'Strict']);
    }
    $note = 'Çıkış yapıldı.';
} elseif ($method === 'POST') {
    $name = is_string($_POST['ad'] ?? null) ? $_POST['ad'] : '';
    $clean = Web::cleanName($name);
    $refusal = $clean === null ? [422, 'Adınızı yazın (en fazla 40 karakter).']
        : ($onTill ? null : pinRefusal($clean, $_POST['pin'] ?? null));
    if ($refusal === null) {
        Web::session(true);
        Web::signIn($clean);
        session_write_close();
        header('Location: index.php', true, 303);
        exit;
    }
    [$status, $error] = $refusal;
} elseif ($hasCookie) {
    // Only a browser that already has a session: the error page's polls start none.
    Web::session(false);
}
$current = Web::cashier();

Web::pageHead($status, 'Borvek Kasa · Giriş');
?><body class="giris-sayfasi">
<main class="giris">
  <img class="giris-logo" src="/public/shared/assets/logo/zenarteks-logo.webp" alt="Borvek">
  <h1>Kasiyer girişi</h1>
<?php if ($note !== ''): ?>
  <p class="bilgi" role="status"><?= Web::h($note) ?></p>
<?php endif; ?>
<?php if ($current !== null): ?>
  <p class="bilgi"><?= Web::h($current) ?> olarak giriş yapılmış.</p>
  <p><a class="dugme birincil" href="index.php">Satış ekranına dön</a>
     <a class="dugme" href="login.php?logout=1">Çıkış yap</a></p>
<?php else: ?>
  <form method="post" action="login.php" autocomplete="off">
    <label for="ad">Adınız</label>
    <input id="ad" name="ad" type="text" maxlength="40" required autofocus value="<?= Web::h($name) ?>">
<?php if (!$onTill): ?>
    <label for="pin">PIN</label>
    <input id="pin" name="pin" type="password" inputmode="numeric" maxlength="12" required autocomplete="off">
<?php endif; ?>
<?php if ($error !== ''): ?>
    <p class="hata" role="alert"><?= Web::h($error) ?></p>
<?php endif; ?>
    <button class="dugme birincil" type="submit">Giriş</button>
  </form>
<?php endif; ?>
  <p class="surum"><span id="bv-app-ver"></span></p>
</main>
</body>
</html>
