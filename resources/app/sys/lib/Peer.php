<?php
declare(strict_types=1);

namespace Borvek;

/**
 * The account behind a connection from this machine. On loopback both ends of a
 * connection are this machine's sockets, and the kernel's socket tables
 * (/proc/net/tcp, /proc/net/tcp6) list the client's end with the account (uid)
 * that owns it: the row whose local end is the client's address and port and
 * whose remote end is this server.
 */
final class Peer
{
    /** An address as text, an IPv4 address mapped into IPv6 written as plain IPv4. */
    public static function plain(string $address): string
    {
        $address = strtolower($address);
        return str_starts_with($address, '::ffff:') && str_contains($address, '.') ? substr($address, 7) : $address;
    }

    /**
     * One end of a table row ("0100007F:1F9A", or 32 hex digits for IPv6) as
     * [address, port]; null when it is not one. Each 32-bit word of the address
     * is written in the machine's byte order.
     *
     * @return array{0: string, 1: int}|null
     */
    public static function endpoint(string $field): ?array
    {
        $parts = explode(':', $field);
        if (count($parts) !== 2 || strlen($parts[1]) !== 4 || !ctype_xdigit($parts[1])) {
            return null;
        }
        [$hex, $port] = $parts;
        if ((strlen($hex) !== 8 && strlen($hex) !== 32) || !ctype_xdigit($hex)) {
            return null;
        }
        $little = pack('L', 1) === "\x01\x00\x00\x00";
        $bytes = '';
        foreach (str_split($hex, 8) as $word) {
            $b = (string) hex2bin($word);
            $bytes .= $little ? strrev($b) : $b;
        }
        $text = inet_ntop($bytes);
        return $text === false ? null : [self::plain($text), (int) hexdec($port)];
    }

    /**
     * The owner of the socket whose local end is $client:$clientPort and whose
     * remote end is $server:$serverPort, from the text of the tables; null when
     * no row matches.
     */
    public static function ownerIn(string $tables, string $client, int $clientPort, string $server, int $serverPort): ?int
    {
        $local = [self::plain($client), $clientPort];
        $remote = [self::plain($server), $serverPort];
        foreach (explode("\n", $tables) as $line) {
            $f = preg_split('/\s+/', trim($line));
            if ($f === false || count($f) < 8 || !str_ends_with($f[0], ':') || !ctype_digit($f[7])) {
                continue;
            }
            if (self::endpoint($f[1]) === $local && self::endpoint($f[2]) === $remote) {
                return (int) $f[7];
            }
        }
        return null;
    }

    /** The account this server runs as. */
    public static function self(): int
    {
        return function_exists('posix_geteuid') ? posix_geteuid() : (int) fileowner('/proc/self');
    }

    /** The account of this request's client, when it connected from this machine; null when unknown. */
    public static function client(): ?int
    {
        static $owner = false;
        if ($owner === false) {
            $tables = (string) @file_get_contents('/proc/net/tcp') . "\n" . (string) @file_get_contents('/proc/net/tcp6');
            $owner = self::ownerIn($tables, (string) ($_SERVER['REMOTE_ADDR'] ?? ''), (int) ($_SERVER['REMOTE_PORT'] ?? 0),
                (string) ($_SERVER['SERVER_NAME'] ?? ''), (int) ($_SERVER['SERVER_PORT'] ?? 0));
        }
        return $owner;
    }

    /** The client is a program of the server's own account (the till's window, its scripts). */
    public static function ownAccount(): bool
    {
        return self::client() === self::self();
    }

    /** An account for the log: its name and number, or the number alone. */
    public static function describe(?int $uid): string
    {
        if ($uid === null) {
            return 'bilinmeyen hesap';
        }
        $entry = function_exists('posix_getpwuid') ? posix_getpwuid($uid) : false;
        return is_array($entry) ? sprintf('%s (uid %d)', $entry['name'], $uid) : sprintf('uid %d', $uid);
    }
}
