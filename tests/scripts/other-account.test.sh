#!/usr/bin/env bash
# Another account of the machine (nobody, through tests/tools/foreign-port.py) and the till's web
# ports. A port it bound before the start (a socket no table of listeners shows) and listens on once
# the till's servers start is never loaded nor announced: the till names the port and the account.
# On a running till, its requests to 127.0.0.1:8090 are refused whatever they ask, and nothing is
# stored; a web port it takes after the till's server ended stops the till, the watch does not
# restart into it and the shop is no longer told the till's address.
. "$(dirname "$0")/lib/e2e.sh"
need_other
trap 'other close >/dev/null 2>&1; cleanup' EXIT

# probe: the discovery answer to "BORVEK-RARE?" on 127.0.0.1:8096, "" when none comes in 2 seconds
probe() { python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
s.sendto(b"BORVEK-RARE?", ("127.0.0.1", 8096))
try:
    print(s.recv(512).decode())
except OSError:
    print("")
PY
}
# every connection the other account's listener saw sent nothing (the boot's port probes)
nothing_sent() { python3 -c 'import json, sys; sys.exit(0 if all(c == "" for c in json.loads(sys.argv[1])) else 1)' "$1"; }

# --- a web port bound before the start, listened on once the servers start ----------------------
# port, address of the other account's socket, tag of the till's server on that port
for row in "8090 127.0.0.1 php" "8095 0.0.0.0 php-lan"; do
  read -r port address tag <<<"$row"
  mark_log
  [ "$(other bind "$port" "$address")" = ok ] || fail "başka hesap $port'u bağlayamadı"
  start_till --arkaplan
  wait_log "$tag(\.err)?\] .*Failed to listen on ${address//./\\.}:$port" 120
  [ "$(other listen "$port" "$address")" = ok ] || fail "başka hesap $port'u dinleyemedi"
  wait_log "HATA: $port portu bu bilgisayardaki başka bir kullanıcının \(nobody\) uygulaması tarafından kullanılıyor, Borvek başlatılamadı\." 120
  dismiss_alert
  seen=$(other report)
  nothing_sent "$seen" || fail "$port: kasa başka hesabın sunucusuna istek gönderdi: $seen"
  for line in "8090 hazır" "ağda bulunma açık" "yerel hizmetler gözetleniyor" "$port web sunucusu yeniden başlatılıyor"; do
    [ "$(after_mark | grep -c "\] $line")" = 0 ] || fail "$port: günlükte '$line' var"
  done
  other close >/dev/null
  pass "önceden bağlanıp sonra dinlenen $port: hiçbir şey yüklenmedi ya da duyurulmadı, uyarı portu ve hesabı adlandırdı"
done

# --- a running till: the other account's requests on 8090 ---------------------------------------
mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
sale=$(cat /proc/sys/kernel/random/uuid)
# what, method, path, content type, body (no spaces)
requests=(
  "giriş|POST|/public/pos/login.php|application/x-www-form-urlencoded|ad=Yabanci"
  "satış ekranı|GET|/public/pos/index.php||"
  "satış|POST|/public/pos/api.php?islem=satis|application/json|{\"uuid\":\"$sale\",\"odeme\":\"nakit\",\"satirlar\":[{\"kod\":\"EKM-01\",\"miktar\":2}]}"
  "PIN sayfası|GET|/public/pos/kasiyerler.php||"
  "PIN verme|POST|/public/pos/kasiyerler.php|application/x-www-form-urlencoded|islem=ayarla&ad=Deneme&pin=135792&pin2=135792"
  "terazi ayarı|POST|/public/pos/api.php?islem=terazi|application/json|{\"port\":\"/dev/ttyS0\",\"baud\":9600,\"bagli\":true}"
)
for r in "${requests[@]}"; do
  IFS='|' read -r what method path kind body <<<"$r"
  args=("$method" 8090 "$path")
  [ -z "$kind" ] || args+=("$kind" "$body")
  answer=$(other http "${args[@]}")
  [ "${answer%% *}" = 403 ] || fail "başka hesabın $what isteği: $answer"
done
[ "$(count_log "php\.err\] .*yönlendirici: 8090 portunda başka bir hesabın isteği reddedildi \(403\): nobody \(uid [0-9]+\)")" = "${#requests[@]}" ] ||
  fail "her reddedilen istek için bir günlük satırı yok"
db() {
  PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) PGSSLMODE=verify-full \
    PGSSLROOTCERT=$DATA/pgdata/borvek-ca.crt /usr/lib/postgresql/15/bin/psql -h 127.0.0.1 -p 5437 -U postgres -d borvek \
    -XAtq -v ON_ERROR_STOP=1 -c "$1"
}
[ "$(db "SELECT count(*) FROM satislar WHERE uuid = '$sale'")" = 0 ] || fail "başka hesabın satışı kaydedildi"
[ "$(db "SELECT count(*) FROM kasiyerler")" = 0 ] || fail "başka hesabın PIN'i kaydedildi"
[ "$(db "SELECT count(*) FROM ayarlar WHERE anahtar = 'terazi'")" = 0 ] || fail "başka hesabın terazi ayarı kaydedildi"
pass "başka hesap 8090'da: giriş, satış, PIN ve terazi ayarı 403, hiçbiri kaydedilmedi"

# the till's own account is served as before
[ "$(sales_page 8090)" = 200 ] || fail "kasanın hesabı satış ekranını açamadı"
[ "$(post_sale 8090 "$sale")" = 200 ] && [ "$(db "SELECT count(*) FROM satislar WHERE uuid = '$sale'")" = 1 ] ||
  fail "kasanın hesabının satışı: $(cat "$E2E_ROOT/sale.json")"
[ "$(set_pin Deneme 482915)" = 303 ] && [ "$(db "SELECT count(*) FROM kasiyerler")" = 1 ] || fail "kasanın hesabı PIN veremedi"
pass "kasanın kendi hesabı 8090'da: satış ekranı, satış ve PIN"

# --- the shop's port taken while the till runs -------------------------------------------------
[ -n "$(probe)" ] || fail "ağda bulunma yanıt vermiyor"
mark_log
# the till is held still meanwhile: its watch would start the server again before the other account
kill -STOP "$TILL_PID"
lan=$(pgrep -u "$(id -u)" -f "^$RARE_BUNDLE/resources/php/php .*-S 0\.0\.0\.0:8095 " | tr '\n' ' ')
[ -n "$lan" ] || { kill -CONT "$TILL_PID"; fail "8095 sunucusu bulunamadı"; }
kill -KILL $lan
end=$((SECONDS + 20))
until port_closed 8095; do [ $SECONDS -lt $end ] || { kill -CONT "$TILL_PID"; fail "8095 kapanmadı"; }; sleep 0.2; done
taken=$(other listen 8095 0.0.0.0)
kill -CONT "$TILL_PID"
[ "$taken" = ok ] || fail "başka hesap 8095'i alamadı"
wait_log "HATA: 8095 portu bu bilgisayardaki başka bir kullanıcının \(nobody\) uygulaması tarafından kullanılıyor, Borvek başlatılamadı\." 20
[ -z "$(probe)" ] || fail "başka hesabın portu duyurulmaya devam ediyor"
dismiss_alert
[ "$(count_log "8095 web sunucusu yeniden başlatılıyor")" = 0 ] || fail "başka hesabın portuna sunucu başlatıldı"
pass "çalışırken başka hesabın aldığı 8095: duyuru kesildi, yeniden başlatma yok, uyarı port ve hesapla"
