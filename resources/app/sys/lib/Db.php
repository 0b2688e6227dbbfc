<?php
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/Hata.php';

/** Connections to the till's own database server; every statement goes out with parameters. */
final class Db
{
    public const NAME = 'borvek';
    public const USER = 'postgres';

    /** Connection text for a database on the server named by BORVEK_DB_HOST/BORVEK_DB_PORT. */
    public static function conninfo(string $dbname, int $timeout): string
    {
        $host = trim((string) getenv('BORVEK_DB_HOST'));
        $port = trim((string) getenv('BORVEK_DB_PORT'));
        if ($host === '') {
            $host = '127.0.0.1';
        }
        if ($port === '') {
            $port = '5437';
        }
        if (!ctype_digit($port) || (int) $port < 1 || (int) $port > 65535) {
            throw new Hata('BORVEK_DB_PORT geçerli bir port değil');
        }
        $parts = ['host' => $host, 'port' => $port, 'dbname' => $dbname, 'user' => self::USER,
                  'connect_timeout' => (string) $timeout, 'application_name' => 'borvek',
                  'client_encoding' => 'UTF8', 'options' => '-c client_min_messages=warning'];
        $text = [];
        foreach ($parts as $k => $v) {
            $text[] = $k . "='" . str_replace(['\\', "'"], ['\\\\', "\\'"], $v) . "'";
        }
        return implode(' ', $text);
    }

    /**
     * The server answers but takes no connections for a moment: it is recovering after one of its
     * backends was killed, or starting up. Worth a short wait, unlike a server that is not there.
     */
    public static function comingBack(string $why): bool
    {
        return (bool) preg_match('/the database system is (in recovery mode|starting up|not yet accepting connections)/',
            $why);
    }

    /**
     * Opens a new connection or fails with a Turkish message naming the server. A server that is
     * coming back (see comingBack) is waited for, up to $timeout seconds in all.
     */
    public static function connect(string $dbname = self::NAME, int $timeout = 5): \PgSql\Connection
    {
        $info = self::conninfo($dbname, $timeout);
        $until = microtime(true) + $timeout;
        while (true) {
            $c = @pg_connect($info, PGSQL_CONNECT_FORCE_NEW);
            $why = $c === false ? (string) (error_get_last()['message'] ?? '') : '';
            if ($c !== false || !self::comingBack($why) || microtime(true) + 0.1 >= $until) {
                break;
            }
            usleep(100000);
        }
        if ($c === false) {
            $why = trim(preg_replace('/^pg_connect\(\): Unable to connect to PostgreSQL server: /', '', $why));
            throw new Hata(sprintf('veritabanına bağlanılamadı (%s:%s/%s)%s', getenv('BORVEK_DB_HOST') ?: '127.0.0.1',
                getenv('BORVEK_DB_PORT') ?: '5437', $dbname, $why === '' ? '' : ': ' . $why));
        }
        pg_set_client_encoding($c, 'UTF8');
        return $c;
    }

    /**
     * The connection this web worker keeps between its requests (the database's TLS handshake is paid
     * once, not for every sale). It is checked with a round trip before each use: one to a server that
     * was restarted meanwhile is opened again. PHP rolls back a transaction a request left open.
     * Statements that take session-wide locks use connect(), never this one.
     */
    public static function kept(string $dbname = self::NAME, int $timeout = 5): \PgSql\Connection
    {
        $c = @pg_pconnect(self::conninfo($dbname, $timeout));
        if ($c !== false && !@pg_ping($c)) {
            $c = false;
        }
        if ($c === false) {
            return self::connect($dbname, $timeout);  // fails with the reason, or gives a working one
        }
        pg_set_client_encoding($c, 'UTF8');
        return $c;
    }

    /** Runs one statement with its parameters; a failure raises Hata with the server's message. */
    public static function run(\PgSql\Connection $c, string $sql, array $params = []): \PgSql\Result
    {
        $r = @pg_query_params($c, $sql, $params);
        if ($r === false) {
            throw new Hata('veritabanı hatası: ' . trim(pg_last_error($c)));
        }
        return $r;
    }

    /** @return list<array<string, ?string>> */
    public static function all(\PgSql\Connection $c, string $sql, array $params = []): array
    {
        return pg_fetch_all(self::run($c, $sql, $params), PGSQL_ASSOC);
    }

    /** @return array<string, ?string>|null */
    public static function one(\PgSql\Connection $c, string $sql, array $params = []): ?array
    {
        $row = pg_fetch_assoc(self::run($c, $sql, $params));
        return $row === false ? null : $row;
    }

    public static function value(\PgSql\Connection $c, string $sql, array $params = []): ?string
    {
        $row = pg_fetch_row(self::run($c, $sql, $params));
        return $row === false ? null : $row[0];
    }

    /**
     * Runs $fn inside a transaction: committed when it returns, rolled back when it throws.
     * @template T
     * @param callable(\PgSql\Connection): T $fn
     * @return T
     */
    public static function transaction(\PgSql\Connection $c, callable $fn): mixed
    {
        self::run($c, 'BEGIN');
        try {
            $result = $fn($c);
            self::run($c, 'COMMIT');
            return $result;
        } catch (\Throwable $e) {
            @pg_query_params($c, 'ROLLBACK', []);
            throw $e;
        }
    }

    /** The settings row $key, or null. */
    public static function setting(\PgSql\Connection $c, string $key): ?string
    {
        return self::value($c, 'SELECT deger FROM ayarlar WHERE anahtar = $1', [$key]);
    }
}
