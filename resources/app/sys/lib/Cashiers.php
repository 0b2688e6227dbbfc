<?php
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/Db.php';

/**
 * Cashier PINs. The owner sets them on the till's own screen; on the shop's
 * network a cashier logs in with name and PIN. Only password_hash() of a PIN is
 * stored. Failed logins are counted per address and cashier in the database:
 * the sixth within ten minutes is refused without looking at the PIN. A device
 * that takes many addresses of the shop's network is capped per cashier: twenty
 * failures within ten minutes, from whatever addresses, close that cashier's
 * login on the network for ten minutes (a row of the address 'kilit' marks the
 * start; setting the PIN again lifts it). The till's own screen asks for no PIN.
 */
final class Cashiers
{
    public const MAX_FAILS = 5;
    public const MAX_CASHIER_FAILS = 20;
    public const WINDOW = '10 minutes';
    /** The address of the row that marks a blocked cashier (never a client's address). */
    private const BLOCK = 'kilit';
    private const PIN = '/^[0-9]{6,12}$/D';

    /** A PIN as typed: 6 to 12 digits, or null. */
    public static function cleanPin(mixed $v): ?string
    {
        return is_string($v) && preg_match(self::PIN, $v) ? $v : null;
    }

    public static function setPin(\PgSql\Connection $c, string $name, string $pin): void
    {
        Db::run($c, 'INSERT INTO kasiyerler (ad, pin_ozeti) VALUES ($1, $2)
                     ON CONFLICT (ad) DO UPDATE SET pin_ozeti = EXCLUDED.pin_ozeti, guncellendi = now()',
            [$name, password_hash($pin, PASSWORD_DEFAULT)]);
        Db::run($c, 'DELETE FROM giris_denemeleri WHERE kasiyer = $1', [$name]);
    }

    public static function removePin(\PgSql\Connection $c, string $name): bool
    {
        return pg_affected_rows(Db::run($c, 'DELETE FROM kasiyerler WHERE ad = $1', [$name])) > 0;
    }

    /** @return list<array{ad: string, guncellendi: string}> */
    public static function all(\PgSql\Connection $c): array
    {
        return Db::all($c, "SELECT ad, to_char(guncellendi, 'DD.MM.YYYY HH24:MI') AS guncellendi
                              FROM kasiyerler ORDER BY ad");
    }

    /**
     * Checks a login from the shop's network: 'tamam', 'yanlis' (wrong name or
     * PIN, counted) or 'kilitli' (too many failures from this address for this
     * cashier, or for this cashier from all addresses). A cashier without a PIN
     * never logs in here.
     */
    public static function login(\PgSql\Connection $c, string $address, string $name, string $pin): string
    {
        return Db::transaction($c, static function (\PgSql\Connection $c) use ($address, $name, $pin): string {
            // one check at a time per cashier, so parallel guesses from any addresses are counted too
            Db::run($c, 'SELECT pg_advisory_xact_lock(hashtext($1))', ["giris\n" . $name]);
            Db::run($c, 'DELETE FROM giris_denemeleri WHERE zaman < now() - $1::interval', [self::WINDOW]);
            $blocked = Db::value($c, 'SELECT 1 FROM giris_denemeleri
                                       WHERE adres = $1 AND kasiyer = $2 AND zaman >= now() - $3::interval LIMIT 1',
                [self::BLOCK, $name, self::WINDOW]);
            $fails = (int) Db::value($c, 'SELECT count(*) FROM giris_denemeleri
                                           WHERE adres = $1 AND kasiyer = $2 AND zaman >= now() - $3::interval',
                [$address, $name, self::WINDOW]);
            if ($blocked !== null || $fails >= self::MAX_FAILS) {
                return 'kilitli';
            }
            $hash = Db::value($c, 'SELECT pin_ozeti FROM kasiyerler WHERE ad = $1', [$name]);
            // an unknown name costs the same time as a wrong PIN (the stand-in is hex: bcrypt
            // refuses a password with a NUL byte, which raw random bytes often contain)
            $ok = password_verify($pin, $hash ?? password_hash(bin2hex(random_bytes(16)), PASSWORD_DEFAULT))
                && $hash !== null;
            if (!$ok) {
                Db::run($c, 'INSERT INTO giris_denemeleri (adres, kasiyer) VALUES ($1, $2)', [$address, $name]);
                self::capCashier($c, $name);
                return 'yanlis';
            }
            Db::run($c, 'DELETE FROM giris_denemeleri WHERE adres = $1 AND kasiyer = $2', [$address, $name]);
            return 'tamam';
        });
    }

    /** Blocks the cashier's network login when the failures of all addresses reach the cap. */
    private static function capCashier(\PgSql\Connection $c, string $name): void
    {
        $row = Db::one($c, 'SELECT count(*) AS n, count(DISTINCT adres) AS adresler FROM giris_denemeleri
                             WHERE adres <> $1 AND kasiyer = $2 AND zaman >= now() - $3::interval',
            [self::BLOCK, $name, self::WINDOW]);
        if ((int) $row['n'] < self::MAX_CASHIER_FAILS) {
            return;
        }
        Db::run($c, 'INSERT INTO giris_denemeleri (adres, kasiyer) VALUES ($1, $2)', [self::BLOCK, $name]);
        error_log(sprintf('giriş: "%s" kasiyerinin ağdan girişi 10 dakika kapatıldı: 10 dakikada %d hatalı PIN, %d adresten',
            $name, (int) $row['n'], (int) $row['adresler']));
    }
}
