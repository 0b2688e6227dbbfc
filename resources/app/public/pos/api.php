<?php
// JSON interface of the sales screen and the customer display.
//   POST ?islem=satis  {uuid, odeme, satirlar: [{kod, miktar}]}  stores a finished sale
//   GET  ?islem=kayit&uuid=…                                    whether a sale is stored under that UUID
//   POST ?islem=ekran  {satirlar, toplam, durum, kapat}           what the customer display shows
//   GET  ?islem=ekran                                             read by the customer display
//   POST ?islem=terazi {port, baud, format, komut, bagli}         the till's scale set-up (on the till only)
//   GET  ?islem=terazi                                            read by the sales screen at its start
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/../../sys/lib/Web.php';
require_once __DIR__ . '/../../sys/lib/Sales.php';

/** The display state as the customer display may show it: short texts only. */
function displayState(array $in, ?array $old): array
{
    $text = static function (mixed $v, int $max): string {
        if (!is_string($v) && !is_int($v) && !is_float($v)) {
            return '';
        }
        $v = preg_replace('/[\x00-\x1F\x7F]/', '', (string) $v) ?? '';
        if (!preg_match('//u', $v)) {
            return '';
        }
        preg_match('/^.{0,' . $max . '}/us', $v, $m);
        return $m[0];
    };
    $lines = [];
    foreach (array_slice(is_array($in['satirlar'] ?? null) ? array_values($in['satirlar']) : [], 0, Sales::MAX_LINES) as $l) {
        if (is_array($l)) {
            $lines[] = ['ad' => $text($l['ad'] ?? '', 100), 'miktar' => $text($l['miktar'] ?? '', 20),
                        'tutar' => $text($l['tutar'] ?? '', 24)];
        }
    }
    $state = in_array($in['durum'] ?? '', ['satis', 'tamam'], true) ? $in['durum'] : 'satis';
    $now = microtime(true);
    return [
        'satirlar' => $lines,
        'toplam' => $text($in['toplam'] ?? '', 24),
        'durum' => $state,
        'mesaj' => $text($in['mesaj'] ?? '', 80),
        'guncellendi' => $now,
        // A close request is kept with its time, so that a display opened later
        // does not take an old request for its own.
        'kapat' => ($in['kapat'] ?? false) === true ? $now : ($old['kapat'] ?? 0),
    ];
}

/**
 * The scale set-up as the sales screen sends it, checked field by field. The till
 * opens the port read-write and sends the request to it at every page load: the
 * port must be one the till's port list can offer (a serial device of
 * /dev/ttyUSB*, /dev/ttyACM* or /dev/ttyS*, or none), the request printable ASCII
 * with the escapes the till knows (\n \r \t \xHH and \\ for a backslash).
 */
function scaleSettings(array $in): array
{
    $port = $in['port'] ?? '';
    $baud = $in['baud'] ?? 9600;
    $format = $in['format'] ?? '';
    $request = $in['komut'] ?? '';
    $open = $in['bagli'] ?? false;
    $bad = match (true) {
        !is_string($port) || !preg_match('#^(?:/dev/tty(?:USB|ACM|S)[0-9]{1,3})?$#D', $port) => 'port',
        !is_int($baud) || $baud < 300 || $baud > 4000000 => 'hız',
        !is_string($format) || !preg_match('/^(?:|8N[12]|7E[12]|7O[12]|8E[12]|8O[12])$/D', $format) => 'hat biçimi',
        // the request keeps its blanks: they are sent to the scale
        !is_string($request) || strlen($request) > 200
            || !preg_match('/^(?:[\x20-\x5B\x5D-\x7E]|\\\\(?:[nrt\\\\]|x[0-9A-Fa-f]{2}))*$/D', $request) => 'istek metni',
        !is_bool($open) => 'bağlantı',
        default => null,
    };
    if ($bad !== null) {
        throw new IstekHatasi('Terazi ayarı geçersiz: ' . $bad);
    }
    return ['port' => $port, 'baud' => $baud, 'format' => $format, 'komut' => $request, 'bagli' => $open];
}

try {
    $op = $_GET['islem'] ?? '';
    if ($op === 'satis') {
        Web::session(false);
        $cashier = Web::cashier();
        if ($cashier === null) {
            throw new IstekHatasi('Oturum kapalı; yeniden giriş yapın', 401);
        }
        $data = Web::body();
        $c = Db::kept();
        $result = Sales::record($c, $cashier, $data);
        $result['gun'] = Sales::today($c);
        Web::json(200, ['ok' => true] + $result);
    }
    if ($op === 'kayit') {
        // asked by a page restored mid-sale before it lets its cart change
        Web::session(false);
        if (Web::cashier() === null) {
            throw new IstekHatasi('Oturum kapalı; yeniden giriş yapın', 401);
        }
        Web::json(200, ['ok' => true] + Sales::lookup(Db::kept(), $_GET['uuid'] ?? null));
    }
    if ($op === 'ekran' && ($_SERVER['REQUEST_METHOD'] ?? '') === 'POST') {
        $data = Web::body();
        Web::session(true);
        if (Web::cashier() === null) {
            session_write_close();
            throw new IstekHatasi('Oturum kapalı; yeniden giriş yapın', 401);
        }
        $_SESSION['ekran'] = displayState($data, $_SESSION['ekran'] ?? null);
        session_write_close();
        Web::json(200, ['ok' => true]);
    }
    if ($op === 'ekran') {
        $open = isset($_COOKIE[session_name()]);
        if ($open) {
            Web::session(false);
        }
        Web::json(200, ['ok' => true, 'oturum' => $open && Web::cashier() !== null, 'simdi' => microtime(true),
                        'ekran' => $open ? ($_SESSION['ekran'] ?? null) : null]);
    }
    if ($op === 'terazi') {
        Web::session(false);
        if (Web::cashier() === null) {
            throw new IstekHatasi('Oturum kapalı; yeniden giriş yapın', 401);
        }
        $post = ($_SERVER['REQUEST_METHOD'] ?? '') === 'POST';
        if ($post && !Web::onTill()) {
            // the set-up names a device the till writes to: it is made on the till itself
            throw new IstekHatasi('Terazi ayarı yalnızca kasanın kendi ekranından değiştirilebilir', 403);
        }
        $settings = $post ? scaleSettings(Web::body()) : null;
        $c = Db::kept();
        if ($post) {
            Db::run($c, 'INSERT INTO ayarlar (anahtar, deger) VALUES ($1, $2)
                         ON CONFLICT (anahtar) DO UPDATE SET deger = EXCLUDED.deger, guncellendi = now()',
                ['terazi', json_encode($settings, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR)]);
        } else {
            $saved = Db::setting($c, 'terazi');
            $settings = $saved === null ? null : json_decode($saved, true);
        }
        Web::json(200, ['ok' => true, 'terazi' => $settings]);
    }
    throw new IstekHatasi('Bilinmeyen işlem', 404);
} catch (IstekHatasi $e) {
    Web::json($e->status, ['ok' => false, 'hata' => $e->getMessage()]);
} catch (Hata $e) {
    error_log('api: ' . $e->getMessage());
    Web::json(503, ['ok' => false, 'hata' => 'Veritabanına şu an ulaşılamıyor']);
}
