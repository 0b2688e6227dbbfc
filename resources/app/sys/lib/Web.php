<?php
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/Hata.php';
require_once __DIR__ . '/Clean.php';
require_once __DIR__ . '/Peer.php';

/** Shared helpers of the pages: session, cashier, escaping, JSON answers. */
final class Web
{
    /** Upper limit of a JSON request body. */
    private const MAX_BODY = 262144;

    /**
     * Starts the session. Sessions live in the scripts folder of the installed
     * application (never served); $write false reads it and releases the lock at once.
     */
    public static function session(bool $write = true): void
    {
        if (session_status() === PHP_SESSION_ACTIVE) {
            return;
        }
        $dir = dirname(__DIR__) . '/oturum';
        if (is_dir($dir) || @mkdir($dir, 0700)) {
            session_save_path($dir);
        }
        session_set_cookie_params(['lifetime' => 0, 'path' => '/', 'httponly' => true, 'samesite' => 'Strict']);
        session_start($write ? [] : ['read_and_close' => true]);
    }

    /**
     * The cashier of the session. A session opened on the till's own screen
     * (name only) is not taken on the shop's network, which asks for the PIN.
     */
    public static function cashier(): ?string
    {
        $name = $_SESSION['kasiyer'] ?? null;
        if (!is_string($name) || $name === '') {
            return null;
        }
        return self::onTill() || ($_SESSION['kanal'] ?? '') === 'ag' ? $name : null;
    }

    /** Logs $name in for this session (the session must be open for writing). */
    public static function signIn(string $name): void
    {
        session_regenerate_id(true);
        $_SESSION = ['kasiyer' => $name, 'kanal' => self::onTill() ? 'kasa' : 'ag'];
    }

    private static function loopback(string $address): bool
    {
        $address = strtolower($address);
        if (str_starts_with($address, '::ffff:')) {
            $address = substr($address, 7);
        }
        return $address === '::1' || $address === 'localhost' || str_starts_with($address, '127.');
    }

    /**
     * The request came to the till's own web server (the one bound to the
     * loopback address) from a program of the till's own account: its window,
     * its scripts. Another account of this machine is not the till, though it
     * reaches the loopback address too. The server for the shop's network is
     * bound to every interface, whatever address a client used to reach it.
     */
    public static function onTill(): bool
    {
        return self::loopback((string) ($_SERVER['SERVER_NAME'] ?? ''))
            && self::loopback((string) ($_SERVER['REMOTE_ADDR'] ?? ''))
            && Peer::ownAccount();
    }

    /** The form token of this session (made on first use; the session must be open for writing). */
    public static function csrfToken(): string
    {
        if (!is_string($_SESSION['csrf'] ?? null)) {
            $_SESSION['csrf'] = bin2hex(random_bytes(32));
        }
        return $_SESSION['csrf'];
    }

    /** A posted form token that matches the session's. */
    public static function csrfValid(mixed $token): bool
    {
        $mine = $_SESSION['csrf'] ?? null;
        return is_string($mine) && is_string($token) && hash_equals($mine, $token);
    }

    /** A cashier name typed at the login: spaces folded, 1 to 40 characters, one line. */
    public static function cleanName(mixed $v): ?string
    {
        $name = Clean::line(is_string($v) ? preg_replace('/\s+/u', ' ', $v) : null, 40);
        return $name === '' ? null : $name;
    }

    public static function h(?string $s): string
    {
        return htmlspecialchars((string) $s, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
    }

    /** Headers of every page: no caching, no framing by other sites, no outside resources. */
    public static function pageHeaders(): void
    {
        header('Content-Type: text/html; charset=utf-8');
        header('Cache-Control: no-store');
        header('X-Content-Type-Options: nosniff');
        header('Referrer-Policy: no-referrer');
        header("Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; "
            . "script-src 'self'; connect-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'");
    }

    // Status, headers and the document's head up to </head>, the same on every page; $extra is
    // markup of the page's own (already escaped).
    public static function pageHead(int $status, string $title, string $extra = ''): void
    {
        http_response_code($status);
        self::pageHeaders();
        echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n",
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n",
            '<title>', self::h($title), "</title>\n",
            "<link rel=\"stylesheet\" href=\"assets/pos.css\">\n", $extra, "</head>\n";
    }

    public static function json(int $status, array $data): never
    {
        http_response_code($status);
        header('Content-Type: application/json; charset=utf-8');
        header('Cache-Control: no-store');
        header('X-Content-Type-Options: nosniff');
        echo json_encode($data, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
        exit;
    }

    /**
     * The JSON object of a POST body. Only application/json is taken: a page of
     * another site cannot send that type without asking first, which this server
     * never allows.
     */
    public static function body(): array
    {
        if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
            throw new IstekHatasi('Bu işlem POST ile yapılır', 405);
        }
        $type = strtolower(trim(explode(';', (string) ($_SERVER['CONTENT_TYPE'] ?? ''))[0]));
        if ($type !== 'application/json') {
            throw new IstekHatasi('İstek JSON olmalı', 415);
        }
        $raw = file_get_contents('php://input', false, null, 0, self::MAX_BODY + 1);
        if ($raw === false || strlen($raw) > self::MAX_BODY) {
            throw new IstekHatasi('İstek çok büyük', 413);
        }
        $data = json_decode($raw, true, 32);
        if (!is_array($data) || ($data !== [] && array_is_list($data))) {
            throw new IstekHatasi('İstek geçerli bir JSON nesnesi değil');
        }
        return $data;
    }
}
