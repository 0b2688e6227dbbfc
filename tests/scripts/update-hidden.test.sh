#!/usr/bin/env bash
# Self-update of a till running hidden (started at login): no dialog at all, the till quits with
# its stack stopped, the bundle is replaced and 1.0.1 starts hidden again; the update folder goes, and
# the previous bundle once 1.0.1 has loaded its sales page.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

upd_setup
upd_package 1.0.1 rare-1.0.1.zip
upd_feed 1.0.1 rare-1.0.1.zip "$(upd_sign rare-1.0.1.zip)" "Notlar gizli kasada gösterilmez"

start_till --arkaplan
wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
wait_log "Güncelleme bulundu: 1\.0\.1 \(mevcut 1\.0\.0\)$" 120
# no dialog holds it: the update goes through on its own
wait_log "Güncelleme 1\.0\.1 doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 120
[ -z "$(till_windows --onlyvisible)" ] || fail "gizli kasada pencere açıldı"
wait_log "tamamen kapatılıyor" 30
wait_gone "$TILL_PID" 120
port_closed 8090 || fail "eski kasanın sunucusu açık kaldı"
wait_log "PostgreSQL durduruldu \(0\)" 1
pass "gizli kasa penceresiz güncellendi, yığın durdu"

upd_wait_restart 120
tr '\0' '\n' <"/proc/$NEW_PID/cmdline" | sed -n 2p | grep -qx -- "--arkaplan" || fail "yeni kasa --arkaplan almadı"
wait_log "Borvek Rare 1\.0\.1 başlıyor \(arka planda, oturum açılışı\)\. paket=" 60
grep -qF "] Borvek Rare 1.0.1 başlıyor (arka planda, oturum açılışı). paket=$RARE_BUNDLE" "$LOG" || fail "paket yolu"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.1 ] || fail "paket değişmedi"
[ ! -e "$RARE_BUNDLE.eski" ] || fail "yedek kaldı"
[ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı: $(ls -A "$TMPDIR")"
wait_log "8090 hazır" 120
# the previous bundle waits beside the new one until its sales page has loaded
wait_log "Güncelleme 1\.0\.1 kendini kanıtladı \(satış ekranı açıldı, satış uygulaması veritabanıyla çalışıyor\); önceki sürüm siliniyor$" 120
grep -Eq "php\.err\] .*\[200\]: GET /public/pos/saglik\.php" "$LOG" || fail "1.0.1 sağlık adresinden kanıtlanmadı"
end=$((SECONDS + 30))
while [ -e "$RARE_BUNDLE.onceki" ]; do
  [ $SECONDS -lt $end ] || fail "önceki sürüm silinmedi"
  sleep 0.2
done
grep -q "Güncelleme 1\.0\.1 deneniyor: satış ekranı 3 dk içinde açılmazsa önceki sürüm geri konacak$" "$LOG" \
  || fail "deneme başlamadı"
wait_log "Güncelleme yok \(sürüm 1\.0\.1\)$" 120
[ -z "$(xdotool search --onlyvisible --pid "$NEW_PID" 2>/dev/null)" ] || fail "yeni kasa görünür açıldı"
no_injection
pass "1.0.1 gizli başladı, güncelleme klasörü silindi"
