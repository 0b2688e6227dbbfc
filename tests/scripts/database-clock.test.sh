#!/usr/bin/env bash
# A clock that is behind (a dead CMOS battery before network time, a date set by hand) must not
# stop the till: its database certificates hold whatever the clock says. The cluster is made with
# the right time; the till then starts with the clock three days behind (libfaketime, which reaches
# every child through the environment the till hands on), after the cluster's certificates were
# put back the way an earlier version made them (valid from a day before they were made): they are
# signed again with the same keys, the till starts and sells.
. "$(dirname "$0")/lib/e2e.sh"

FAKE=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
[ -r "$FAKE" ] || fail "libfaketime yok (faketime paketi)"
PG=$RARE_BUNDLE/resources/pgsql/bin
D=$DATA/pgdata
dbpass() { secret-tool lookup service com.zenarteks.borvekkasa account postgres; }
q() { PGPASSWORD=$(dbpass) PGPASSFILE=/dev/null "$PG/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -c "$1" 2>&1; }
# validity dates of a certificate, as openssl prints them
dates() { openssl x509 -noout -startdate -enddate -in "$1" | tr '\n' ' '; }
# verify CERT [CLOCK]: the server certificate against the cluster's authority, for 127.0.0.1, at
# the real time or with the clock moved by CLOCK (libfaketime's offset, e.g. -3d)
verify() {
  ${2:+env LD_PRELOAD=$FAKE FAKETIME=$2} openssl verify -CAfile "$D/borvek-ca.crt" -purpose sslserver \
    -verify_ip 127.0.0.1 "$1" >/dev/null 2>&1
}
secret-tool clear service com.zenarteks.borvekkasa account postgres 2>/dev/null || true

# --- the cluster's first start, with the right time ------------------------------------------
start_till --arkaplan
wait_log "8090 hazır" 300
[ "$(sales_page 8090)" = 200 ] && [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] \
  || fail "ilk açılışta satış alınamadı: $(cat "$E2E_ROOT/sale.json")"
timeless="notBefore=Jan  1 00:00:00 1950 GMT notAfter=Dec 31 23:59:59 9999 GMT "
for c in borvek-ca.crt borvek-sunucu.crt; do
  [ "$(dates "$D/$c")" = "$timeless" ] || fail "$c geçerlilik aralığı: $(dates "$D/$c")"
done
verify "$D/borvek-sunucu.crt" -3d || fail "sertifika saat geriyken geçmiyor"
stop_till

# --- the certificates as an earlier version made them: valid from a day before, ten years -------
keys=$(cat "$D/borvek-ca.key" "$D/borvek-sunucu.key" | sha256sum)
old=$E2E_ROOT/eski-sertifika
mkdir -p "$old"
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$old/ext"
LD_PRELOAD=$FAKE FAKETIME=-1d openssl req -x509 -new -key "$D/borvek-ca.key" -days 3650 \
  -subj "/O=Borvek Rare/CN=Borvek Rare veritabani yetkilisi" -out "$old/ca.crt" 2>/dev/null || fail "eski yetkili"
LD_PRELOAD=$FAKE FAKETIME=-1d openssl req -new -key "$D/borvek-sunucu.key" -subj "/O=Borvek Rare/CN=127.0.0.1" \
  -out "$old/sunucu.csr" 2>/dev/null || fail "eski istek"
LD_PRELOAD=$FAKE FAKETIME=-1d openssl x509 -req -in "$old/sunucu.csr" -CA "$old/ca.crt" -CAkey "$D/borvek-ca.key" \
  -CAcreateserial -days 3650 -extfile "$old/ext" -out "$old/sunucu.crt" 2>/dev/null || fail "eski sunucu sertifikası"
install -m 600 "$old/sunucu.crt" "$D/borvek-sunucu.crt"
install -m 600 "$old/ca.crt" "$D/borvek-ca.crt"
verify "$D/borvek-sunucu.crt" || fail "eski sertifika doğru saatte geçmiyor"
! verify "$D/borvek-sunucu.crt" -3d || fail "eski sertifika saat üç gün geriyken de geçiyor (sınama anlamsız)"

# --- the till with its clock three days behind -------------------------------------------------
mark_log
LD_PRELOAD=$FAKE FAKETIME=-3d FAKETIME_DONT_FAKE_MONOTONIC=1 "$RARE_BIN" --arkaplan >>"$E2E_ROOT/stdout.txt" 2>&1 &
TILL_PID=$!
wait_log "veritabanının TLS sertifikaları saatten bağımsız olarak yeniden imzalandı \(anahtarlar aynı\)" 120
wait_log "8090 hazır" 300
# the clock the till itself uses
behind=$(date -u -d '3 days ago' +%Y-%m-%d)  # the database's dates are in UTC here
after_mark | grep "^\[$(date -d '3 days ago' +%Y-%m-%d) " >/dev/null || fail "kasanın saati geri değil"
# and the clock of its children: the web server's environment, the database server's now()
php_pid=$(pgrep -u "$(id -u)" -f "^$RARE_BUNDLE/resources/php/php .*-S 127\.0\.0\.1:8090 " | head -n 1)
[ -n "$php_pid" ] && tr '\0' '\n' <"/proc/$php_pid/environ" | grep -x "FAKETIME=-3d" >/dev/null \
  || fail "web sunucusunun saati geri değil"
[ "$(q "SELECT (now() AT TIME ZONE 'UTC')::date")" = "$behind" ] || fail "veritabanı sunucusunun saati geri değil: $(q 'SELECT now()')"
SALE=$(cat /proc/sys/kernel/random/uuid)
[ "$(sales_page 8090)" = 200 ] && grep -q "Ekmek" "$E2E_ROOT/body" || fail "saat geriyken satış ekranı veritabanına ulaşmıyor"
[ "$(post_sale 8090 "$SALE")" = 200 ] || fail "saat geriyken satış alınamadı: $(cat "$E2E_ROOT/sale.json")"
[ "$(q "SELECT (olusturuldu AT TIME ZONE 'UTC')::date FROM satislar WHERE uuid = '$SALE'")" = "$behind" ] \
  || fail "satış kaydı yok ya da saati geri değil"
[ "$(count_log "HATA:")" = 0 ] || fail "açılışta hata"
for c in borvek-ca.crt borvek-sunucu.crt; do
  [ "$(dates "$D/$c")" = "$timeless" ] || fail "$c yeniden imzalanmadı: $(dates "$D/$c")"
done
[ "$(cat "$D/borvek-ca.key" "$D/borvek-sunucu.key" | sha256sum)" = "$keys" ] || fail "anahtarlar değişti"
verify "$D/borvek-sunucu.crt" -3d || fail "yeni sertifika saat geriyken geçmiyor"
pass "saat üç gün geride: eski sertifikalar aynı anahtarlarla yeniden imzalandı, kasa açıldı ve satış aldı"
stop_till
wait_log "PostgreSQL durduruldu \(0\)" 5
