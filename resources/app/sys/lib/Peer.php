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

    /**
     * The owner of the socket whose local end is $client:$clientPort and whose
     * remote end is $server:$serverPort, asked of the kernel's socket tables
     * through its socket diagnostics (netlink, one socket looked up by its
     * ends): the text tables take the kernel a walk over its whole connection
     * table, milliseconds on every request. Null when the kernel could not be
     * asked or knows no such IPv4 socket (an IPv4 address mapped into an IPv6
     * socket is not one): the text tables answer then.
     */
    public static function diagOwner(string $client, int $clientPort, string $server, int $serverPort): ?int
    {
        $c = @inet_pton(self::plain($client));
        $s = @inet_pton(self::plain($server));
        if ($c === false || $s === false || strlen($c) !== strlen($s) || !class_exists('FFI', false)) {
            return null;
        }
        try {
            $libc = \FFI::cdef('int socket(int, int, int); long send(int, const void *, unsigned long, int);
                long recv(int, void *, unsigned long, int); int close(int);', 'libc.so.6');
        } catch (\Throwable) {
            return null;
        }
        // AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG
        $fd = $libc->socket(16, 2 | 0x80000, 4);
        if ($fd < 0) {
            return null;
        }
        // inet_diag_req_v2: family, TCP, no extensions, every state; the socket's ends (ports and
        // addresses in network order), any interface, no cookie
        $request = pack('CCCCV', strlen($c) === 4 ? 2 : 10, 6, 0, 0, 0xFFFFFFFF)
            . pack('nn', $clientPort, $serverPort) . str_pad($c, 16, "\0") . str_pad($s, 16, "\0")
            . pack('VVV', 0, 0xFFFFFFFF, 0xFFFFFFFF);
        // nlmsghdr: SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST
        $message = pack('VvvVV', 16 + strlen($request), 20, 1, 1, 0) . $request;
        $answer = $libc->new('char[1024]');
        // the kernel answers within the send: the answer is read without waiting (MSG_DONTWAIT)
        $got = $libc->send($fd, $message, strlen($message), 0) === strlen($message) ? $libc->recv($fd, $answer, 1024, 0x40) : -1;
        $libc->close($fd);
        if ($got < 84) {
            return null;  // NLMSG_ERROR (no such socket) or nothing
        }
        $reply = \FFI::string($answer, $got);
        // SOCK_DIAG_BY_FAMILY's answer: after the header the inet_diag_msg (family, state, timer,
        // retransmits, the ends, expires, queues, then the owner)
        return unpack('v', $reply, 4)[1] === 20 ? unpack('V', $reply, 80)[1] : null;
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
            // an IPv4 connection is in the first text table (or, mapped, in the second)
            $owner = self::diagOwner(...$ends)
                ?? self::ownerIn((string) @file_get_contents('/proc/net/tcp'), ...$ends)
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
