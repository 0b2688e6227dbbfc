#!/usr/bin/env bash
# A till installed from the vendor's signed repository updates itself: the root side of the test
# command (tests/tools/repo-e2e.sh) installs the package from a repository on loopback HTTP, this
# side starts the till from its launcher as the cashier's user and opens a sale; the next release
# is then installed by the package's own daily upgrade. The till keeps serving while the sale is open,
# and once it is closed tells the cashier and restarts on the new version, with its data and the
# earlier sale kept. Finally a wrongly signed and an unsigned repository are refused by apt, and the
# till stays on its version. (Only the test command, as root, runs the root side; until then this
# test has nothing to check.)
. "$(dirname "$0")/lib/e2e.sh"

S=${RARE_REPO_E2E:-}
[ -n "$S" ] && [ -d "$S" ] || { echo "depo testi yok (scripts/test.sh root olarak çalıştırır)"; exit 77; }
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"
RARE_BUNDLE=/opt/BorvekRare.app
A11Y_BUS_PID=

done_here() {
  touch "$S/bitti"
  [ -n "$A11Y_BUS_PID" ] && kill "$A11Y_BUS_PID" 2>/dev/null
  cleanup
}
trap done_here EXIT

# await FLAG SECONDS: the root side got that far; prints what it wrote.
await() {
  local end=$((SECONDS + $2))
  until [ -e "$S/$1" ]; do
    [ ! -e "$S/hata" ] || fail "root tarafı: $(cat "$S/hata")"
    [ $SECONDS -lt $end ] || fail "root tarafı gelmedi: $1"
    sleep 1
  done
  cat "$S/$1"
}
flag() { touch "$S/$1"; }

# the cashier's till started from its launcher (the data folder is this test's own)
start_packaged() {
  gtk-launch com.zenarteks.borvekkasa >/dev/null 2>&1 || fail "başlatıcıdan açılamadı"
  for _ in $(seq 100); do TILL_PID=$(pgrep -n -u "$(id -u)" -x borvek-rare) && [ -n "$TILL_PID" ] && break; sleep 0.1; done
  [ -n "$TILL_PID" ] || fail "kasa süreci yok"
}

old=$(await kurulu 300)
[ "$(dpkg-query -W -f='${Version}' borvek-rare)" = "$old" ] || fail "depodan kurulu sürüm yok"
export AT_SPI_BUS_ADDRESS="unix:path=$E2E_ROOT/a11y-bus"
dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --address="$AT_SPI_BUS_ADDRESS" \
  --nofork >/dev/null 2>&1 &
A11Y_BUS_PID=$!

mkdir -p "$DATA"
start_packaged
wait_log "Borvek Rare ${old//./\\.} başlıyor\. paket=/opt/BorvekRare\.app$" 30
wait_log "8090 hazır" 300
SALE=$(cat /proc/sys/kernel/random/uuid)
[ "$(sales_page 8090)" = 200 ] && [ "$(post_sale 8090 "$SALE")" = 200 ] && grep -q '"tekrar":false' "$E2E_ROOT/sale.json" \
  || fail "satış kaydedilmedi: $(cat "$E2E_ROOT/sale.json" 2>/dev/null)"
# the web processes load the till's own copy of its extension, not the package's file
ls "$DATA/eklenti" | grep -qx "$old" || fail "web eklentisinin kopyası yok"
upd_login "$TILL_PID"
a11y press "$TILL_PID" "Ekmek 10,00 ₺" 60 || fail "ürün düğmesi yok"
a11y wait "$TILL_PID" "push button" "✕" 10 || fail "sepette satır yok"
grep -qsF "$DATA/eklenti/$old/librare-webext.so" /proc/[0-9]*/maps \
  || fail "web süreci eklentinin kendi kopyasını yüklemedi"
pass "depodan kurulan $old açık satışla çalışıyor"
flag satis-acik

new=$(await yukseltildi 900)
v=${new//./\\.}
wait_log "Paket yöneticisi $v sürümünü kurdu \(çalışan ${old//./\\.}\); kasa yeni sürümle yeniden başlatılacak$" 30
wait_log "Açık satış var: kasa satış kapanınca yeniden başlatılacak$" 30
# the old till keeps selling on what it loaded, while the package under it is the new one
a11y none "$TILL_PID" "Borvek Rare güncellendi" 15 || fail "açık satışta yeniden başlatma penceresi çıktı"
kill -0 "$TILL_PID" || fail "açık satışta kasa kapandı"
[ "$(sales_page 8090)" = 200 ] || fail "yükseltmeden sonra satış ekranı yok"
a11y wait "$TILL_PID" "push button" "✕" 5 || fail "açık satış gitti"
pass "günlük güncelleme $new kurdu; açık satış sürerken eski kasa çalışıyor"

a11y press "$TILL_PID" "✕" 10 || fail "satır silinemedi"
mark_log  # what follows is the restart's
info=$(printf 'Yeni sürüm %s kuruldu.\n\nKasa şimdi kapanıp yeni sürümle kendiliğinden yeniden açılacak. Verileriniz ve ayarlarınız korunur.' "$new")
a11y dialog "$TILL_PID" "Borvek Rare güncellendi" 100 --text "Borvek Rare güncellendi" --text "$info" \
  --press "Yeniden başlat" || fail "yeniden başlatma penceresi"
wait_log "Kasa yeni sürüm $v ile yeniden başlatılıyor$" 20
wait_log "tamamen kapatılıyor" 20
wait_gone "$TILL_PID" 120
wait_log "PostgreSQL durduruldu \(0\)" 5
pass "satış kapanınca kasaya söyledi ve sırayla kapandı"

wait_log "Borvek Rare $v başlıyor\. paket=/opt/BorvekRare\.app$" 60
TILL_PID=$(pgrep -n -u "$(id -u)" -x borvek-rare) || fail "yeni sürüm başlamadı"
wait_log "8090 hazır" 300
[ "$(sales_page 8090)" = 200 ] && grep -q "Ramazan Pidesi" "$E2E_ROOT/body" || fail "yeni sürümün kataloğu yok"
[ "$(post_sale 8090 "$SALE")" = 200 ] && grep -q '"tekrar":true' "$E2E_ROOT/sale.json" \
  || fail "eski sürümün satışı yok: $(cat "$E2E_ROOT/sale.json")"
[ "$(ls "$DATA/eklenti")" = "$new" ] || fail "eklenti kopyaları: $(ls "$DATA/eklenti")"
pass "$new kendiliğinden açıldı; satış ve veriler yerinde"
flag yeniden-basladi

kept=$(await reddedildi 300)
[ "$kept" = "$new" ] || fail "reddedilen depodan $kept kuruldu"
sleep 12  # more than two looks of the till at what is installed
[ "$(count_log "Paket yöneticisi")" = 1 ] && kill -0 "$TILL_PID" || fail "reddedilen depodan sonra kasa yeniden başladı"
[ "$(dpkg-query -W -f='${Version}' borvek-rare)" = "$new" ] || fail "kurulu sürüm değişti"
pass "imzasız ve yanlış imzalı depo reddedildi; kasa $new sürümünde"

mark_log
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 90
wait_log "PostgreSQL durduruldu \(0\)" 5
