<?php
declare(strict_types=1);

namespace Borvek;

require_once __DIR__ . '/Db.php';
require_once __DIR__ . '/Clean.php';

/**
 * Finished sales. The page sends only product codes and amounts: names and
 * prices come from the database, and the line amounts and the total are
 * computed there. Each sale carries a UUID chosen by the page, so a sale that
 * is sent again (after a lost answer) is stored once. A UUID stored with one
 * basket is never acknowledged for another: the page may have lost the answer
 * and changed its cart since, and an acknowledgement would leave the change unstored.
 */
final class Sales
{
    public const MAX_LINES = 200;
    private const UUID = '/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/D';

    /** The status of a sale sent again under a stored UUID with another basket. */
    public const OTHER_BASKET = 409;

    /**
     * Stores a sale. Returns ['no' => sale number, 'toplam' => "12.50", 'tekrar' => true
     * when the same sale (the same lines, amounts and payment) had been stored before].
     * Another basket under a stored UUID fails with OTHER_BASKET and changes nothing.
     */
    public static function record(\PgSql\Connection $c, string $cashier, array $data): array
    {
        $uuid = is_string($data['uuid'] ?? null) ? strtolower($data['uuid']) : '';
        if (!preg_match(self::UUID, $uuid)) {
            throw new IstekHatasi('Satış numarası (uuid) geçersiz');
        }
        $pay = $data['odeme'] ?? null;
        if ($pay !== 'nakit' && $pay !== 'kart') {
            throw new IstekHatasi('Ödeme türü nakit ya da kart olmalı');
        }
        $lines = $data['satirlar'] ?? null;
        if (!is_array($lines) || !array_is_list($lines) || $lines === []) {
            throw new IstekHatasi('Sepet boş');
        }
        if (count($lines) > self::MAX_LINES) {
            throw new IstekHatasi('Sepette çok fazla satır var');
        }
        $clean = [];
        foreach ($lines as $i => $line) {
            $code = is_array($line) ? ($line['kod'] ?? null) : null;
            $qty = is_array($line) ? self::quantity($line['miktar'] ?? null) : null;
            if (!is_string($code) || $code === '' || strlen($code) > 32) {
                throw new IstekHatasi(sprintf('%d. satırın ürün kodu geçersiz', $i + 1));
            }
            if ($qty === null) {
                throw new IstekHatasi(sprintf('%d. satırın miktarı geçersiz', $i + 1));
            }
            $clean[] = [$code, $qty];
        }

        return Db::transaction($c, function (\PgSql\Connection $c) use ($uuid, $pay, $cashier, $clean): array {
            $id = Db::value($c, 'INSERT INTO satislar (uuid, kasiyer, odeme) VALUES ($1, $2, $3)
                                 ON CONFLICT (uuid) DO NOTHING RETURNING id', [$uuid, $cashier, $pay]);
            if ($id === null) {
                $old = self::stored($c, $uuid);
                if ($old === null || $old['odeme'] !== $pay || $old['satirlar'] !== $clean) {
                    throw new IstekHatasi('Bu satış numarası başka bir sepetle kaydedilmiş; bu sepet kaydedilmedi. '
                        . 'Sayfayı yenileyip sepeti yeni bir satış olarak gönderin.', self::OTHER_BASKET);
                }
                return ['no' => $old['no'], 'toplam' => $old['toplam'], 'tekrar' => true];
            }
            $codes = json_encode(array_values(array_unique(array_column($clean, 0))), JSON_THROW_ON_ERROR);
            $products = [];
            foreach (Db::all($c, 'SELECT kod, ad, fiyat, birim FROM urunler
                                   WHERE aktif AND kod IN (SELECT jsonb_array_elements_text($1::jsonb))', [$codes]) as $p) {
                $products[$p['kod']] = $p;
            }
            foreach ($clean as $i => [$code, $qty]) {
                $p = $products[$code] ?? null;
                if ($p === null) {
                    throw new IstekHatasi('Ürün bulunamadı ya da satıştan kalktı: ' . $code, 422);
                }
                if ($p['birim'] === 'adet' && !str_ends_with($qty, '.000')) {
                    throw new IstekHatasi($p['ad'] . ' adetle satılır; miktar tam sayı olmalı', 422);
                }
                Db::run($c, 'INSERT INTO satis_satirlari
                               (satis_id, sira, urun_kod, urun_ad, birim, miktar, birim_fiyat, tutar)
                             VALUES ($1, $2, $3, $4, $5, $6::numeric, $7::numeric, round($7::numeric * $6::numeric, 2))',
                    [$id, $i + 1, $code, $p['ad'], $p['birim'], $qty, $p['fiyat']]);
            }
            $total = Db::value($c, 'UPDATE satislar
                                       SET toplam = (SELECT sum(tutar) FROM satis_satirlari WHERE satis_id = $1)
                                     WHERE id = $1 RETURNING toplam', [$id]);
            return ['no' => (int) $id, 'toplam' => $total, 'tekrar' => false];
        });
    }

    /**
     * The sale stored under $uuid as the page sent it (['no', 'toplam', 'odeme', 'satirlar' =>
     * list of [code, amount with three decimals]] in the page's order), or null.
     */
    public static function stored(\PgSql\Connection $c, string $uuid): ?array
    {
        $sale = Db::one($c, 'SELECT id, toplam, odeme FROM satislar WHERE uuid = $1', [$uuid]);
        if ($sale === null) {
            return null;
        }
        $lines = array_map(static fn (array $l) => [$l['urun_kod'], $l['miktar']],
            Db::all($c, 'SELECT urun_kod, miktar::text AS miktar FROM satis_satirlari WHERE satis_id = $1 ORDER BY sira',
                [$sale['id']]));
        return ['no' => (int) $sale['id'], 'toplam' => $sale['toplam'], 'odeme' => $sale['odeme'], 'satirlar' => $lines];
    }

    /** Whether a sale is stored under the page's UUID: ['kayitli' => false] or its number and total. */
    public static function lookup(\PgSql\Connection $c, mixed $uuid): array
    {
        $uuid = is_string($uuid) ? strtolower($uuid) : '';
        if (!preg_match(self::UUID, $uuid)) {
            throw new IstekHatasi('Satış numarası (uuid) geçersiz');
        }
        $sale = Db::one($c, 'SELECT id, toplam FROM satislar WHERE uuid = $1', [$uuid]);
        return $sale === null ? ['kayitli' => false]
            : ['kayitli' => true, 'no' => (int) $sale['id'], 'toplam' => $sale['toplam']];
    }

    /** An amount as text with three decimals ("1.250"), above 0 and below 10000, or null. */
    public static function quantity(mixed $v): ?string
    {
        $text = Clean::decimal($v, 4, 3);
        return $text === '0.000' ? null : $text;
    }

    /** Number and sum of today's sales (local day). */
    public static function today(\PgSql\Connection $c): array
    {
        $row = Db::one($c, "SELECT count(*) AS adet, coalesce(sum(toplam), 0) AS toplam FROM satislar
                             WHERE olusturuldu >= (date_trunc('day', now() AT TIME ZONE $1) AT TIME ZONE $1)",
            [date_default_timezone_get()]);
        return ['adet' => (int) $row['adet'], 'toplam' => $row['toplam']];
    }

    public static function waitingCount(\PgSql\Connection $c): int
    {
        return (int) Db::value($c, 'SELECT count(*) FROM satislar WHERE senkronlandi IS NULL');
    }

    /** The oldest sales not yet synced, with their lines, as the sync sends them. */
    public static function waiting(\PgSql\Connection $c, int $limit): array
    {
        $sales = Db::all($c, "SELECT id, uuid, kasiyer, odeme, toplam,
                                     to_char(olusturuldu AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS zaman
                                FROM satislar WHERE senkronlandi IS NULL ORDER BY id LIMIT $1", [$limit]);
        if ($sales === []) {
            return [];
        }
        $ids = json_encode(array_map('intval', array_column($sales, 'id')), JSON_THROW_ON_ERROR);
        $byId = [];
        foreach (Db::all($c, 'SELECT satis_id, urun_kod, urun_ad, birim, miktar, birim_fiyat, tutar
                                FROM satis_satirlari
                               WHERE satis_id IN (SELECT jsonb_array_elements_text($1::jsonb)::bigint)
                               ORDER BY satis_id, sira', [$ids]) as $l) {
            $byId[$l['satis_id']][] = ['kod' => $l['urun_kod'], 'ad' => $l['urun_ad'], 'birim' => $l['birim'],
                                       'miktar' => $l['miktar'], 'birim_fiyat' => $l['birim_fiyat'],
                                       'tutar' => $l['tutar']];
        }
        return array_map(static fn (array $s) => [
            'id' => (int) $s['id'], 'uuid' => $s['uuid'], 'kasiyer' => $s['kasiyer'], 'odeme' => $s['odeme'],
            'toplam' => $s['toplam'], 'zaman' => $s['zaman'], 'satirlar' => $byId[$s['id']] ?? [],
        ], $sales);
    }

    /** @param list<int> $ids */
    public static function markSynced(\PgSql\Connection $c, array $ids): int
    {
        $r = Db::run($c, 'UPDATE satislar SET senkronlandi = now()
                           WHERE senkronlandi IS NULL AND id IN (SELECT jsonb_array_elements_text($1::jsonb)::bigint)',
            [json_encode(array_map('intval', $ids), JSON_THROW_ON_ERROR)]);
        return pg_affected_rows($r);
    }
}
