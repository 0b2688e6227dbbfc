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
     * An end as the tables write it ("0100007F:1F9A"): the address's 32-bit words
     * in the machine's byte order, then the port; an IPv4 address as IPv6 writes
     * it when $mapped. Null when the address is not one.
     */
    public static function field(string $address, int $port, bool $mapped = false): ?string
    {
        $bytes = @inet_pton(self::plain($address));
        if ($bytes === false) {
            return null;
        }
        if ($mapped) {
            if (strlen($bytes) !== 4) {
                return null;
            }
            $bytes = str_repeat("\x00", 10) . "\xff\xff" . $bytes;
        }
        $little = pack('L', 1) === "\x01\x00\x00\x00";
        $hex = '';
        foreach (str_split($bytes, 4) as $word) {
            $hex .= strtoupper(bin2hex($little ? strrev($word) : $word));
        }
        return sprintf('%s:%04X', $hex, $port);
    }

    /**
     * The owner of the socket whose local end is $client:$clientPort and whose
     * remote end is $server:$serverPort, from the text of the tables; null when
     * no row matches. The row is found by its two ends as the kernel writes
     * them, not by reading every row: on a busy server the tables hold a row
     * for each recent connection.
     */
    public static function ownerIn(string $tables, string $client, int $clientPort, string $server, int $serverPort): ?int
    {
        foreach ([false, true] as $mapped) {
            $local = self::field($client, $clientPort, $mapped);
            $remote = self::field($server, $serverPort, $mapped);
            if ($local === null || $remote === null) {
                continue;
            }
            $ends = ' ' . $local . ' ' . $remote . ' ';
            for ($at = strpos($tables, $ends); $at !== false; $at = strpos($tables, $ends, $at + 1)) {
                if ($at === 0 || $tables[$at - 1] !== ':') {
                    continue;  // the two ends of a row follow its number ("12:")
                }
                $end = strpos($tables, "\n", $at);
                $f = preg_split('/\s+/', trim(substr($tables, $at, $end === false ? null : $end - $at)));
                // local, remote, state, queues, timer, retransmits, uid
                if ($f !== false && count($f) >= 7 && ctype_digit($f[6])) {
                    return (int) $f[6];
                }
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
            $ends = [(string) ($_SERVER['REMOTE_ADDR'] ?? ''), (int) ($_SERVER['REMOTE_PORT'] ?? 0),
                (string) ($_SERVER['SERVER_NAME'] ?? ''), (int) ($_SERVER['SERVER_PORT'] ?? 0)];
            // an IPv4 connection is in the first table (or, mapped, in the second)
            $owner = self::ownerIn((string) @file_get_contents('/proc/net/tcp'), ...$ends)
                ?? self::ownerIn((string) @file_get_contents('/proc/net/tcp6'), ...$ends);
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
