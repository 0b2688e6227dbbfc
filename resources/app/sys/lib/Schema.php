<?php
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/Db.php';

/**
 * Creation and upgrade of the database and its schema, and the load of the catalogue.
 *
 * init.sys may run several times at once and beside sync.sys: the database is
 * created under a session lock on the "postgres" database, the schema and the
 * catalogue change under an exclusive transaction lock, and sync.sys reads under
 * the shared form of the same lock.
 */
final class Schema
{
    /** Advisory lock keys ("Borv" + a number). */
    public const LOCK_CREATE = 0x426f727601;
    public const LOCK_SCHEMA = 0x426f727602;

    /**
     * Numbered steps; a database at version n gets the steps above n, in order,
     * in the same transaction as the version update. Never change a published step:
     * add a new one.
     */
    private const STEPS = [
        1 => [
            'CREATE TABLE ayarlar (
                anahtar text PRIMARY KEY,
                deger text NOT NULL,
                guncellendi timestamptz NOT NULL DEFAULT now())',
            "CREATE TABLE urunler (
                kod text PRIMARY KEY,
                ad text NOT NULL,
                fiyat numeric(12,2) NOT NULL CHECK (fiyat >= 0),
                birim text NOT NULL CHECK (birim IN ('adet', 'kg')),
                kategori text NOT NULL DEFAULT '',
                sira integer NOT NULL DEFAULT 0,
                aktif boolean NOT NULL DEFAULT true,
                guncellendi timestamptz NOT NULL DEFAULT now())",
            "CREATE TABLE satislar (
                id bigserial PRIMARY KEY,
                uuid uuid NOT NULL UNIQUE,
                kasiyer text NOT NULL,
                odeme text NOT NULL CHECK (odeme IN ('nakit', 'kart')),
                toplam numeric(14,2) NOT NULL DEFAULT 0,
                olusturuldu timestamptz NOT NULL DEFAULT now(),
                senkronlandi timestamptz)",
            'CREATE TABLE satis_satirlari (
                id bigserial PRIMARY KEY,
                satis_id bigint NOT NULL REFERENCES satislar (id) ON DELETE CASCADE,
                sira integer NOT NULL,
                urun_kod text NOT NULL,
                urun_ad text NOT NULL,
                birim text NOT NULL,
                miktar numeric(10,3) NOT NULL CHECK (miktar > 0),
                birim_fiyat numeric(12,2) NOT NULL,
                tutar numeric(14,2) NOT NULL)',
            'CREATE INDEX satis_satirlari_satis ON satis_satirlari (satis_id)',
            'CREATE INDEX satislar_bekleyen ON satislar (id) WHERE senkronlandi IS NULL',
        ],
        2 => [
            'CREATE TABLE kasiyerler (
                ad text PRIMARY KEY,
                pin_ozeti text NOT NULL,
                guncellendi timestamptz NOT NULL DEFAULT now())',
            'CREATE TABLE giris_denemeleri (
                id bigserial PRIMARY KEY,
                adres text NOT NULL,
                kasiyer text NOT NULL,
                zaman timestamptz NOT NULL DEFAULT now())',
            'CREATE INDEX giris_denemeleri_anahtar ON giris_denemeleri (adres, kasiyer, zaman)',
        ],
    ];

    public static function latest(): int
    {
        return max(array_keys(self::STEPS));
    }

    /** Creates the application database when it is missing. */
    public static function ensureDatabase(int $timeout): void
    {
        $c = Db::connect('postgres', $timeout);
        try {
            Db::run($c, 'SELECT pg_advisory_lock($1)', [self::LOCK_CREATE]);
            $exists = Db::value($c, 'SELECT 1 FROM pg_database WHERE datname = $1', [Db::NAME]);
            if ($exists === null) {
                // A constant name: statements on databases take no parameters.
                Db::run($c, "CREATE DATABASE borvek WITH TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
            }
            Db::run($c, 'SELECT pg_advisory_unlock($1)', [self::LOCK_CREATE]);
        } finally {
            pg_close($c);
        }
    }

    /**
     * Brings the schema to the latest version and loads the catalogue when it
     * differs from the loaded one. Returns the number of steps applied.
     */
    public static function prepare(\PgSql\Connection $c, array $catalog, string $digest): int
    {
        return Db::transaction($c, function (\PgSql\Connection $c) use ($catalog, $digest): int {
            Db::run($c, 'SELECT pg_advisory_xact_lock($1)', [self::LOCK_SCHEMA]);
            Db::run($c, 'CREATE TABLE IF NOT EXISTS sema_surumu (
                tek boolean PRIMARY KEY DEFAULT true CHECK (tek),
                surum integer NOT NULL)');
            $current = (int) (Db::value($c, 'SELECT surum FROM sema_surumu') ?? 0);
            if ($current > self::latest()) {
                throw new Hata(sprintf('veritabanı şeması bu uygulamadan yeni (%d > %d)', $current, self::latest()));
            }
            $applied = 0;
            foreach (self::STEPS as $version => $statements) {
                if ($version <= $current) {
                    continue;
                }
                foreach ($statements as $sql) {
                    Db::run($c, $sql);
                }
                $applied++;
            }
            Db::run($c, 'INSERT INTO sema_surumu (tek, surum) VALUES (true, $1)
                         ON CONFLICT (tek) DO UPDATE SET surum = EXCLUDED.surum', [self::latest()]);
            self::loadCatalog($c, $catalog, $digest);
            return $applied;
        });
    }

    /** Shared form of the schema lock, for readers that need the schema to stay put. */
    public static function lockShared(\PgSql\Connection $c): void
    {
        Db::run($c, 'SELECT pg_advisory_xact_lock_shared($1)', [self::LOCK_SCHEMA]);
    }

    private static function loadCatalog(\PgSql\Connection $c, array $catalog, string $digest): void
    {
        if (Db::setting($c, 'katalog_ozeti') === $digest) {
            return;
        }
        $rows = json_encode($catalog['urunler'], JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR);
        Db::run($c, 'INSERT INTO urunler (kod, ad, fiyat, birim, kategori, sira, aktif, guncellendi)
                     SELECT kod, ad, fiyat, birim, kategori, sira, true, now()
                       FROM jsonb_to_recordset($1::jsonb)
                         AS x(kod text, ad text, fiyat numeric, birim text, kategori text, sira integer)
                     ON CONFLICT (kod) DO UPDATE
                        SET ad = EXCLUDED.ad, fiyat = EXCLUDED.fiyat, birim = EXCLUDED.birim,
                            kategori = EXCLUDED.kategori, sira = EXCLUDED.sira, aktif = true,
                            guncellendi = now()', [$rows]);
        // Products that left the catalogue stay for the sales that name them, but are no longer sold.
        Db::run($c, 'UPDATE urunler SET aktif = false, guncellendi = now()
                      WHERE aktif AND kod NOT IN (SELECT x->>\'kod\' FROM jsonb_array_elements($1::jsonb) AS x)',
            [$rows]);
        foreach (['katalog_ozeti' => $digest, 'katalog_surumu' => $catalog['surum']] as $k => $v) {
            Db::run($c, 'INSERT INTO ayarlar (anahtar, deger) VALUES ($1, $2)
                         ON CONFLICT (anahtar) DO UPDATE SET deger = EXCLUDED.deger, guncellendi = now()', [$k, $v]);
        }
    }
}
