<?php
// The till's proof that this release can sell: 200 only after a round trip through the sales layer
// and the connection the sales server keeps (a read of the sales tables); anything else is 503
// with the reason. Asked by the till after an update; served on the till's own server only.
declare(strict_types=1);

namespace Borvek;

// 503 until the round trip below has been made: PHP's built-in server answers a fatal error in a
// file loaded here (a syntax error in the sales layer) with the status already set
http_response_code(503);
header('Content-Type: text/plain; charset=utf-8');
header('Cache-Control: no-store');
header('X-Content-Type-Options: nosniff');

require_once __DIR__ . '/../../sys/lib/Web.php';
require_once __DIR__ . '/../../sys/lib/Sales.php';

if (!Web::onTill()) {
    http_response_code(404);
    echo "Bulunamadı\n";
    exit;
}
try {
    $c = Db::kept();
    Sales::waiting($c, 1);
    Sales::today($c);
    http_response_code(200);
    echo "tamam\n";
} catch (\Throwable $e) {
    echo preg_replace('/[\x00-\x1F\x7F]+/', ' ', $e->getMessage()), "\n";
}
