#!/usr/bin/env bash
# The till's database opens with its password only: a program without it is refused, the till,
# its scripts and the sales application get in; a cluster of an earlier version (no password) is
# moved over with its sales, and a password the Secret Service lost is replaced. The cluster speaks
# TLS with a key of its own authority, and clusters of earlier versions are moved over to it.
. "$(dirname "$0")/lib/e2e.sh"

PG=$RARE_BUNDLE/resources/pgsql/bin
dbpass() { secret-tool lookup service com.zenarteks.borvekkasa account postgres; }
# q PASSWORD SQL: one query as the superuser over 127.0.0.1, never with ~/.pgpass
q() { PGPASSWORD=$1 PGPASSFILE=/dev/null "$PG/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -c "$2" 2>&1; }
refused() { ! env -u PGPASSWORD PGPASSFILE=/dev/null "$PG/psql" -h 127.0.0.1 -p 5437 -U postgres -d postgres -XAtq -w -c 'SELECT 1' >/dev/null 2>&1; }
# the server proves the cluster's key, the way the till's children check it
tls_ok() {
  [ "$(PGSSLMODE=verify-full PGSSLROOTCERT="$DATA/pgdata/borvek-ca.crt" PGCHANNELBINDING=require q "$(dbpass)" 'SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()')" = t ]
}
no_trust() { ! grep -Ev '^\s*(#|$)' "$DATA/pgdata/pg_hba.conf" | grep -qw trust; }
sales() { q "$(dbpass)" "SELECT count(*) FROM satislar WHERE uuid = '$1'"; }
stop() { kill -TERM "$TILL_PID"; wait_gone "$TILL_PID" 90; }
secret-tool clear service com.zenarteks.borvekkasa account bpack 2>/dev/null || true
secret-tool clear service com.zenarteks.borvekkasa account postgres 2>/dev/null || true

# --- a new cluster: the password from the Secret Service, required for every connection -----
start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "veritabanı parolası üretildi \(anahtar deposu\)" 1
P1=$(dbpass)
[[ "$P1" =~ ^[0-9a-f]{64}$ ]] || fail "anahtar deposunda veritabanı parolası yok"
# read whole first: grep -q would leave secret-tool writing into a closed pipe (pipefail)
found=$(secret-tool search --all service com.zenarteks.borvekkasa account postgres 2>&1)
grep -q "label = Borvek Rare veritabanı parolası" <<<"$found" \
  || fail "parola etiketi"
no_trust || fail "pg_hba.conf parolasız bağlantıya izin veriyor"
grep -Eq '^local\s+all\s+all\s+scram-sha-256' "$DATA/pgdata/pg_hba.conf" || fail "yerel satırı scram değil"
refused || fail "parolasız bağlantı kabul edildi"
[[ "$(q wrong-password 'SELECT 1')" == *"password authentication failed"* ]] || fail "yanlış parola kabul edildi"
[ "$(q "$P1" "SELECT rolpassword LIKE 'SCRAM-SHA-256\$%' FROM pg_authid WHERE rolname = 'postgres'")" = t ] || fail "parola scram değil"
[ "$(sales_page 8090)" = 200 ] && grep -q "Ekmek" "$E2E_ROOT/body" || fail "satış ekranı veritabanına ulaşmıyor"
SALE1=$(cat /proc/sys/kernel/random/uuid)
[ "$(post_sale 8090 "$SALE1")" = 200 ] || fail "satış kaydedilmedi: $(cat "$E2E_ROOT/sale.json")"
[ "$(sales "$SALE1")" = 1 ] || fail "satış veritabanında yok"
wait_log "init\.sys bitti: 0" 1
wait_log "arka plan senkronu: .+ \(kod 0\)" 60
pass "yeni küme: parolasız ve yanlış parolayla kapalı; kasa, betikleri ve satış uygulaması açıyor"
tls_ok || fail "sunucu kümenin anahtarıyla TLS konuşmuyor"
[ "$(stat -c %a "$DATA/pgdata/borvek-ca.key")" = 600 ] || fail "yetkili anahtarı herkese açık"
[[ "$(PGSSLMODE=verify-full PGSSLROOTCERT=/etc/ssl/certs/ca-certificates.crt q "$P1" 'SELECT 1')" == *"certificate verify failed"* ]] \
  || fail "başka bir yetkiliyle de doğrulandı"
pass "küme TLS konuşuyor; sertifikası yalnızca kendi yetkilisiyle doğrulanıyor"
stop

# --- a cluster of an earlier version: made with trust, holding a sale; no password stored ----
mv "$DATA/pgdata" "$E2E_ROOT/pgdata-yeni"
"$PG/initdb" -D "$DATA/pgdata" -U postgres -A trust -E UTF8 --no-locale >/dev/null 2>&1 || fail "eski küme kurulamadı"
"$PG/pg_ctl" start -D "$DATA/pgdata" -l "$DATA/pg.log" -w -t 60 \
  -o "-p 5437 -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c jit=off" >/dev/null || fail "eski küme başlamadı"
env -i PATH="$PATH" HOME="$HOME" PHPRC="$RARE_BUNDLE/resources/php" BORVEK_DB_HOST=127.0.0.1 BORVEK_DB_PORT=5437 \
  PGCLIENTENCODING=UTF8 BORVEK_BPK_KEY="$(secret-tool lookup service com.zenarteks.borvekkasa account bpack)" \
  "$RARE_BUNDLE/resources/php/php" "$DATA/app/sys/init.sys" || fail "eski kümede init.sys"
SALE2=$(cat /proc/sys/kernel/random/uuid)
env -u PGPASSWORD "$PG/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 \
  -c "INSERT INTO satislar (uuid, kasiyer, odeme, toplam) VALUES ('$SALE2', 'Eski', 'nakit', 12.50)" >/dev/null \
  || fail "eski kümeye satış yazılamadı"
"$PG/pg_ctl" stop -D "$DATA/pgdata" -m fast -w -t 30 >/dev/null
printf '%s' "$(cat "$DATA/app/.surum")" >"$DATA/pgdata/borvek-init.txt"
secret-tool clear service com.zenarteks.borvekkasa account postgres

mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
wait_log "veritabanı parolasız bağlantı kabul ediyor; parola korumasına geçiriliyor" 1
wait_log "veritabanı parola korumasına geçirildi" 1
P2=$(dbpass)
[[ "$P2" =~ ^[0-9a-f]{64}$ ]] || fail "geçişte parola saklanmadı"
[ "$(sales "$SALE2")" = 1 ] || fail "eski satış kayboldu"
[ "$(q "$P2" "SELECT kasiyer || ' ' || toplam FROM satislar WHERE uuid = '$SALE2'")" = "Eski 12.50" ] || fail "eski satış değişti"
no_trust || fail "geçişten sonra pg_hba.conf parolasız"
refused || fail "geçişten sonra parolasız bağlantı kabul edildi"
[ "$(sales_page 8090)" = 200 ] && [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] \
  || fail "geçişten sonra satış alınamadı"
wait_log "veritabanı için TLS anahtarı ve yetkili sertifikası yapıldı" 1
tls_ok || fail "eski küme TLS'e geçmedi"
pass "eski (parolasız) küme satışlarıyla parola korumasına ve TLS'e geçti"
stop

# --- a cluster of the version before TLS (password, no key of its own) ---------------------------
rm -f "$DATA"/pgdata/borvek-ca.* "$DATA"/pgdata/borvek-sunucu.*
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
wait_log "veritabanı için TLS anahtarı ve yetkili sertifikası yapıldı" 1
tls_ok || fail "parolalı küme TLS'e geçmedi"
[ "$(sales "$SALE2")" = 1 ] || fail "TLS geçişinde satış kayboldu"
[ "$(sales_page 8090)" = 200 ] && [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] \
  || fail "TLS geçişinden sonra satış alınamadı"
pass "TLS'siz parolalı küme satışlarıyla TLS'e geçti"
stop

# --- the Secret Service lost the password: a new one is set through the private socket -------
secret-tool clear service com.zenarteks.borvekkasa account postgres
touch "$E2E_ROOT/yenileme-oncesi"  # the temporary folders of this renewal are the ones made after it
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
wait_log "veritabanı parolayı kabul etmiyor; parola kümenin özel soketi üzerinden yenileniyor" 1
wait_log "veritabanı parolası yenilendi" 1
P3=$(dbpass)
[[ "$P3" =~ ^[0-9a-f]{64}$ && "$P3" != "$P2" ]] || fail "yeni parola yok"
[ "$(sales "$SALE2")" = 1 ] || fail "yenilemede satış kayboldu"
[[ "$(q "$P2" 'SELECT 1')" == *"password authentication failed"* ]] || fail "eski parola hâlâ geçiyor"
refused && no_trust || fail "yenilemeden sonra parolasız bağlantı açık"
ss -lx | grep -q 'rare-pg-' && fail "geçici soket kaldı"
[ -z "$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'rare-pg-*' -user "$(id -u)" -newer "$E2E_ROOT/yenileme-oncesi" 2>/dev/null)" ] ||
  fail "geçici klasör kaldı"
[ "$(set_pin Deneme 482915)" = 303 ] && [ "$(sales_page 8095 482915)" = 200 ] || fail "yenilemeden sonra 8095 açılmıyor"
pass "kaybolan parola: özel soketten yenilendi, satışlar yerinde"
stop

# --- another account fills the server's connection slots: waited out, the password is not touched --
"$PG/pg_ctl" start -D "$DATA/pgdata" -l "$DATA/pg.log" -w -t 60 -o "-p 5437 -c listen_addresses=127.0.0.1 \
  -c unix_socket_directories='' -c jit=off -c ssl=on -c ssl_cert_file='borvek-sunucu.crt' \
  -c ssl_key_file='borvek-sunucu.key' -c max_connections=4 -c superuser_reserved_connections=0" >/dev/null \
  || fail "küme elle başlamadı"
python3 - <<'PY' &
import socket, time
held = []
for _ in range(80):  # connections that never send a startup packet, as long as the server keeps them
    try:
        held.append(socket.create_connection(("127.0.0.1", 5437), timeout=2))
    except OSError:
        pass
time.sleep(15)
PY
staller=$!
sleep 1
mark_log
start_till --arkaplan
wait_log "veritabanına bağlanılamadı, 2 sn sonra yeniden denenecek: " 60
wait "$staller"
wait_log "8090 hazır" 120
[ "$(count_log "veritabanı parolayı kabul etmiyor; parola kümenin özel soketi üzerinden yenileniyor")" = 1 ] || fail "dolu sunucu parola kurtarmasına yol açtı"
[ "$(dbpass)" = "$P3" ] || fail "parola değişti"
[ "$(sales_page 8090)" = 200 ] && [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] \
  || fail "bağlantı yuvaları boşalınca satış alınamadı"
pass "bağlantı yuvalarını dolduran başka hesap: beklendi, kurtarma yok, parola aynı"
stop

# --- no password in any file of the data folder (server log and diagnostics log included) -----
for p in "$P1" "$P2" "$P3"; do
  ! grep -rlsaF -- "$p" "$DATA" | grep -q . || fail "parola veri klasöründe: $(grep -rlsaF -- "$p" "$DATA" | head -3)"
done
! grep -qi "ALTER ROLE" "$DATA/pg.log" || fail "parola komutu sunucu günlüğünde"
pass "parola hiçbir dosyada ve günlükte yok"

# --- the terminal the till was started from gets nothing from libpq ------------------------------
# (its connections name a password file that can never exist: no "password file ... is not a plain
# file" at every start)
! grep -q "password file" "$E2E_ROOT/stdout.txt" || fail "libpq uçbirime yazdı: $(grep "password file" "$E2E_ROOT/stdout.txt" | head -1)"
pass "uçbirimde libpq uyarısı yok"
