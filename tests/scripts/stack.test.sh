#!/usr/bin/env bash
# The real stack through the till: first start, shutdown, a start after a crash, a new version
# with an uploaded picture, secrets kept out of every file, and ports the till must refuse.
. "$(dirname "$0")/lib/e2e.sh"

VERSION=$(php -n -r 'echo json_decode(file_get_contents($argv[1]))->version;' "$RARE_BUNDLE/Info.json")
SHIPPED_OLD=$(od -An -tx1 -v "$RARE_BUNDLE/resources/app/sys/key.bin" | tr -d ' \n')
[ ${#SHIPPED_OLD} -eq 64 ] || fail "pakette key.bin yok"

secret() { secret-tool lookup service com.zenarteks.borvekkasa account bpack; }
secret-tool clear service com.zenarteks.borvekkasa account bpack 2>/dev/null || true

# status code and body of GET http://127.0.0.1:PORT/PATH
http() { curl -s -o "$E2E_ROOT/body" -w '%{http_code}' --path-as-is --max-time 10 "http://127.0.0.1:$1$2" || true; }

# --- first start on an empty data folder -----------------------------------------------------
start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "uygulama dosyaları veri klasörüne kopyalanıyor \(sürüm $VERSION\)" 1
wait_log "PostgreSQL veri klasörü kuruluyor \(initdb\)" 1
wait_log "PostgreSQL başlatılıyor \(5437\)" 1
wait_log "PostgreSQL hazır" 1
wait_log "İlk açılış: data\.bpk cihaz anahtarıyla yeniden şifreleniyor" 1
wait_log "Cihaz anahtarı üretildi \(sistem anahtarlığı\), key\.bin silindi" 1
wait_log "init\.sys bitti: 0" 1
wait_log "Borvek Agent başlatıldı" 1
[ "$(cat "$DATA/app/.surum")" = "$VERSION" ] || fail ".surum"
[ "$(cat "$DATA/pgdata/borvek-init.txt")" = "$VERSION" ] || fail "hazırlık işareti"
[ ! -e "$DATA/app/sys/key.bin" ] || fail "key.bin silinmedi"
[ ! -e "$DATA/app.yeni" ] || fail "ara klasör kaldı"
KEY=$(secret)
[[ "$KEY" =~ ^[0-9a-fA-F]{64}$ ]] || fail "anahtar deposunda anahtar yok"
# read whole first: grep -q would leave secret-tool writing into a closed pipe (pipefail)
found=$(secret-tool search --all service com.zenarteks.borvekkasa account bpack 2>&1)
grep -q "label = Borvek Rare paket anahtarı" <<<"$found" \
  || fail "anahtar etiketi"
pass "ilk açılış: dosyalar, küme, anahtar, hazırlık"

# the package opens with the new key only
run_init() {
  env -i PATH="$PATH" HOME="$HOME" PHPRC="$RARE_BUNDLE/resources/php" BORVEK_DB_HOST=127.0.0.1 BORVEK_DB_PORT=5437 \
    BORVEK_PG_BIN="$RARE_BUNDLE/resources/pgsql/bin" PGCLIENTENCODING=UTF8 BORVEK_BPK_KEY="$1" \
    PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" \
    "$RARE_BUNDLE/resources/php/php" "$DATA/app/sys/init.sys" >/dev/null 2>&1
}
run_init "$KEY" || fail "yeni anahtar paketi açmıyor"
! run_init "$SHIPPED_OLD" || fail "eski anahtar paketi hâlâ açıyor"
pass "data.bpk yalnız yeni anahtarla açılıyor"

[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
grep -q "Amasya Elması" "$E2E_ROOT/body" || fail "katalog satış ekranında yok"
[ "$(sales_page 8095)" = 303 ] || fail "8095 PIN'siz girişe izin verdi"
[ "$(set_pin Deneme 482915)" = 303 ] || fail "PIN kaydedilemedi"
[ "$(sales_page 8095 482915)" = 200 ] || fail "8095 yanıt vermiyor"
ss -ltn | grep -Eq '0\.0\.0\.0:8095 ' || fail "8095 bütün arayüzlerde dinlemiyor"
ss -ltn | grep -Eq '127\.0\.0\.1:8090 ' || fail "8090 yalnız 127.0.0.1'de dinlemeli"
curl -sf --max-time 5 http://127.0.0.1:8631/health | grep -q '"ok":true' || fail "agent yanıt vermiyor"
pass "8090, 8095, agent"

for port in 8090 8095; do
  for p in /sys/key.bin /sys/init.sys /sys/srv.sys /data.bpk /.surum /.tamam /%2e%73urum //sys/init.sys /public/../sys/init.sys; do
    code=$(http $port "$p")
    [[ "$code" =~ ^40[34]$ ]] || fail "$port$p: $code"
    ! grep -q "BORVEK_BPK\|<?php\|BPK1" "$E2E_ROOT/body" || fail "$port$p içerik verdi"
  done
done
pass "korunan yollar içerik vermiyor"

reply=$(printf 'BORVEK-RARE?\n' | socat -t 3 - UDP:127.0.0.1:8096)
echo "$reply" | grep -q '"app":"borvek-kasa"' || fail "bulunma yanıtı: $reply"
echo "$reply" | grep -q '"port":8095' || fail "bulunma portu"
echo "$reply" | grep -q "\"version\":\"$VERSION\"" || fail "bulunma sürümü"
[ -z "$(printf 'borvek-rare?' | socat -t 1 - UDP:127.0.0.1:8096)" ] || fail "küçük harfli yoklama yanıtlandı"
pass "ağda bulunma"

# a flood of probes: at most 50 answers a second (plus the first 50), and the till goes on
flood=$(python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("127.0.0.1", 0))
s.setblocking(False)
t0, got = time.monotonic(), 0
def drain():
    global got
    while True:
        try:
            s.recv(2048)
            got += 1
        except BlockingIOError:
            return
for i in range(100000):
    while True:
        try:
            s.sendto(b"BORVEK-RARE?", ("127.0.0.1", 8096))
            break
        except BlockingIOError:
            time.sleep(0.001)
    if i % 500 == 0:
        drain()
time.sleep(0.5)
drain()
print(got, time.monotonic() - t0)
PY
)
read -r answered seconds <<<"$flood"
awk -v n="$answered" -v t="$seconds" 'BEGIN { exit !(n >= 1 && n <= 50 + 50 * t + 5 && t < 60) }' \
  || fail "yoklama seli: $answered yanıt, $seconds sn"
sleep 1.1
reply=$(printf 'BORVEK-RARE?' | socat -t 3 - UDP:127.0.0.1:8096)
echo "$reply" | grep -q '"app":"borvek-kasa"' || fail "seliden sonra bulunma yanıtı yok"
[ "$(sales_page 8090)" = 200 ] && grep -q "Amasya Elması" "$E2E_ROOT/body" || fail "seliden sonra satış ekranı yok"
[ "$(count_log "ağda bulunma")" -le 2 ] || fail "sel günlüğe yazıldı"
pass "100000 yoklamalık sel: $answered yanıt ($seconds sn), kasa yanıt vermeye ve satışa devam ediyor"

wait_log "arka plan senkronu başladı \(dakikada bir\)" 1
wait_log "arka plan senkronu: .+ \(kod 0\)" 60
pass "ilk senkron özeti"

# --- full quit: the stack stops, the agent stays -------------------------------------------
mark_log
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 90
wait_log "uygulama kapanıyor" 1
# every worker of the till asked and joined before the servers go: the update thread, the boot, the
# watch, the sync loop, the responder
wait_log "güncelleme denetimi durduruldu" 1
wait_log "iş parçacıkları durdu: sunucu gözetimi, açılış, arka plan senkronu$" 1
wait_log "ağda bulunma kapandı" 1
! after_mark | grep -q "durmadı" || fail "bir iş parçacığı durmadı: $(after_mark | grep durmadı)"
wait_log "PostgreSQL durduruldu \(0\)" 1
[ ! -e "$DATA/pgdata/postmaster.pid" ] || fail "postmaster.pid kaldı"
port_closed 8090 && port_closed 8095 || fail "web sunucuları kapanmadı"
curl -sf --max-time 5 http://127.0.0.1:8631/health >/dev/null || fail "agent durdurulmamalıydı"
pass "kapanış"

# --- a crash, then a start that reuses the running database server ---------------------------
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
kill -KILL "$TILL_PID"
wait_gone "$TILL_PID" 10
copies=$(count_log "uygulama dosyaları veri klasörüne kopyalanıyor")
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
[ "$(count_log "uygulama dosyaları veri klasörüne kopyalanıyor")" = "$copies" ] || fail "ikinci açılışta kopyalandı"
wait_log "BPack anahtarı sistem anahtarlığından okundu" 1
wait_log "PostgreSQL zaten çalışıyor, kullanılıyor" 1
wait_log "Borvek Agent zaten çalışıyor \(8631\)" 1
wait_log "veritabanı bu sürümde hazır, hazırlık 45 sn sonra arka planda" 1
wait_log "init\.sys \(arka plan\) bitti: 0" 75
pass "ikinci açılış: anahtar deposu, çalışan sunucu, gecikmeli hazırlık"
kill -TERM "$TILL_PID"; wait_gone "$TILL_PID" 90

# --- a new version keeps the uploaded picture ------------------------------------------------
mkdir -p "$DATA/app/uploads"
printf 'RIFF-resim' >"$DATA/app/uploads/urun.webp"
printf 'x' >"$DATA/app/elle-eklenen.txt"
NEW=$E2E_ROOT/Yeni.app
cp -a "$RARE_BUNDLE" "$NEW"
php -n -r '$f=$argv[1]; $j=json_decode(file_get_contents($f), true); $j["version"]="99.0.0"; file_put_contents($f, json_encode($j));' "$NEW/Info.json"
mark_log
"$NEW/bin/borvek-rare" --arkaplan >>"$E2E_ROOT/stdout.txt" 2>&1 &
TILL_PID=$!
wait_log "8090 hazır" 300
wait_log "uygulama dosyaları veri klasörüne kopyalanıyor \(sürüm 99\.0\.0\)" 1
[ "$(cat "$DATA/app/uploads/urun.webp")" = "RIFF-resim" ] || fail "resim kayboldu"
[ ! -e "$DATA/app/elle-eklenen.txt" ] || fail "elle eklenen dosya kaldı"
[ "$(cat "$DATA/pgdata/borvek-init.txt")" = "99.0.0" ] || fail "yeni sürüm hazırlanmadı"
KEY2=$(secret)
pass "sürüm değişimi: uploads korundu"
kill -TERM "$TILL_PID"; wait_gone "$TILL_PID" 90
pkill -f "^$NEW/resources/php/php " 2>/dev/null || true

# --- no key in any file of the data folder ----------------------------------------------------
for k in "$KEY" "$KEY2" "$SHIPPED_OLD"; do
  if grep -rIlsF -- "$k" "$DATA" >/dev/null 2>&1 || grep -rlsaF -- "$k" "$DATA" | grep -q .; then
    fail "anahtar veri klasöründe: $(grep -rlsaF -- "$k" "$DATA" | head -3)"
  fi
done
pass "anahtarlar hiçbir dosyada yok"

# --- 8090 held: by our own leftover (cleared) and by another program (fatal) ------------------
"$RARE_BUNDLE/resources/php/php" -S 127.0.0.1:8090 -t "$E2E_ROOT" >/dev/null 2>&1 &
wait_port 8090 10
mark_log
start_till --arkaplan
wait_log "8090 hazır" 120
wait_log "Borvek Rare .* başlıyor" 1
[ "$(count_log "HATA: ")" = 0 ] || fail "artık sunucu temizlenmedi"
pass "önceki çalışmadan kalan 8090 temizlendi"
kill -TERM "$TILL_PID"; wait_gone "$TILL_PID" 90

socat TCP-LISTEN:8090,bind=127.0.0.1,reuseaddr,fork /dev/null &
squatter=$!
wait_port 8090 10
mark_log
start_till --arkaplan
wait_log "HATA: 8090 portu başka bir uygulama tarafından kullanılıyor, Borvek başlatılamadı\. +Sistem İzleyicisi" 120
# the critical alert waits for the cashier; dismissing it ends the till
dismiss_alert
kill "$squatter"
pass "başka programın tuttuğu 8090: ölümcül uyarı, onaydan sonra çıkış"
