#!/usr/bin/env bash
# Self-update of a visible till: the feed offers 1.0.1; while a sale is open the till waits; once
# the sale is closed the update dialog shows. A sale opened after "Güncelle", while the package is
# still coming, holds the quit until it is closed too. Then the till quits with its stack stopped,
# the bundle is replaced, 1.0.1 starts visible and the update folder is gone.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

# the till asks again about an open sale every 6 s instead of every minute
export RARE_UPDATE_SCALE=10
upd_setup
upd_package 1.0.1 rare-1.0.1.zip
upd_feed 1.0.1 rare-1.0.1.zip "$(upd_sign rare-1.0.1.zip)" "Yeni rapor ekranı"
# the server holds the package back for a while: time for a new sale during the download
echo 20 >"$WWW/rare-1.0.1.zip.delay"

start_till
wait_log "Borvek Rare 1\.0\.0 başlıyor\. paket=" 30
grep -qF "] Borvek Rare 1.0.0 başlıyor. paket=$RARE_BUNDLE" "$LOG" || fail "paket yolu"

# a cashier logs in and puts a loaf of bread into the cart: a sale is open
upd_login "$TILL_PID"
a11y press "$TILL_PID" "Ekmek 10,00 ₺" 60 || fail "ürün düğmesi yok"
a11y wait "$TILL_PID" "push button" "✕" 10 || fail "sepette satır yok"
pass "açık satış"

wait_log "Güncelleme bulundu: 1\.0\.1 \(mevcut 1\.0\.0\)$" 120
# the open sale holds the update: no dialog, no download
a11y none "$TILL_PID" "Borvek Rare güncellemesi" 20 || fail "açık satışta güncelleme penceresi çıktı"
! grep -q "rare-1.0.1.zip" "$UPD/istekler.log" || fail "açık satışta paket indirildi"
kill -0 "$TILL_PID" || fail "kasa kapandı"
pass "açık satış sürerken güncelleme bekliyor"

a11y press "$TILL_PID" "✕" 10 || fail "satır silinemedi"
info=$(printf 'Yeni sürüm 1.0.1 hazır.\n\nYeni rapor ekranı\n\nGüncelleme birkaç dakika sürer; kasa kapanıp kendiliğinden yeniden açılır. Verileriniz ve ayarlarınız korunur.')
a11y dialog "$TILL_PID" "Borvek Rare güncellemesi" 100 --text "Borvek Rare güncellemesi" --text "$info" \
  || fail "güncelleme penceresi"
# nothing is downloaded before the cashier has seen the dialog
! grep -q "rare-1.0.1.zip" "$UPD/istekler.log" || fail "pencere kapanmadan paket indirildi"
a11y dialog "$TILL_PID" "Borvek Rare güncellemesi" 5 --press "Güncelle" || fail "Güncelle"
pass "satış kapanınca güncelleme penceresi"

# the cashier sells again while the package is still coming
a11y press "$TILL_PID" "Ekmek 10,00 ₺" 20 || fail "ürün düğmesi yok (indirme sırasında)"
a11y wait "$TILL_PID" "push button" "✕" 10 || fail "sepette satır yok (indirme sırasında)"
[ "$(count_log "Güncelleme 1\.0\.1 doğrulandı")" -eq 0 ] || fail "paket satış açılmadan indi"
wait_log "Güncelleme 1\.0\.1 doğrulandı, kuruluyor$" 120
wait_log "Güncelleme 1\.0\.1 kurulmaya hazır; açık satış kapanınca kasa kapanıp güncellenecek$" 60
sleep 20  # the till asks three times more meanwhile
kill -0 "$TILL_PID" || fail "açık satışta kasa kapandı"
[ "$(count_log "tamamen kapatılıyor")" -eq 0 ] || fail "açık satışta kasa kapanmaya başladı"
[ -z "$(find "$TMPDIR" -name kur.sh)" ] || fail "açık satışta kurulum betiği başladı"
a11y wait "$TILL_PID" "push button" "✕" 5 || fail "açık satış gitti"
pass "indirme sırasında açılan satış kapanmayı bekletiyor"

a11y press "$TILL_PID" "✕" 10 || fail "satır silinemedi (indirme sonrası)"
wait_log "Güncelleme 1\.0\.1: kasa boşta, kuruluyor$" 30
wait_log "tamamen kapatılıyor" 30
wait_gone "$TILL_PID" 120
port_closed 8090 || fail "eski kasanın sunucusu açık kaldı"
wait_log "uygulama kapanıyor" 1
wait_log "PostgreSQL durduruldu \(0\)" 1
pass "kasa yığını durdurarak kapandı"

upd_wait_restart 120
wait_log "Borvek Rare 1\.0\.1 başlıyor\. paket=" 60
grep -qF "] Borvek Rare 1.0.1 başlıyor. paket=$RARE_BUNDLE" "$LOG" || fail "yeni sürüm başka yerden başladı"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.1 ] || fail "paket değişmedi"
[ ! -e "$RARE_BUNDLE.eski" ] || fail "yedek kaldı"
[ ! -e "$RARE_BUNDLE/BorvekRare.app" ] || fail "yeni paket eskinin içine kopyalandı"
[ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı: $(ls -A "$TMPDIR")"
end=$((SECONDS + 120))
until [ -n "$(xdotool search --onlyvisible --pid "$NEW_PID" --name 'Borvek Rare' 2>/dev/null)" ]; do
  [ $SECONDS -lt $end ] || fail "yeni kasa görünmedi"
  sleep 0.5
done
pass "1.0.1 görünür başladı, güncelleme klasörü silindi"

wait_log "Güncelleme yok \(sürüm 1\.0\.1\)$" 120
no_injection
pass "yeni sürüm kendi denetimini yapıyor"
