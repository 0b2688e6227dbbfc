#!/usr/bin/env bash
# Signed releases that cannot run here, each newer than the last: 1.0.1 whose program ends at once,
# 1.0.2 whose window library cannot load, 1.0.3 whose boot fails. Each time the watcher puts 1.0.0 back
# within the time a new version has to prove itself, the log says why, 1.0.0 sells again, the failed
# version is not offered again and nothing is left beside the bundle. Then a power cut during a trial;
# 1.0.5, whose pages load but whose database preparation leaves the till's password refused (its
# sales page loads, its database does not answer); a working 1.0.6 that the cashier quits before it
# has proved itself: put back without counting as failed, it is installed again at the next start and
# proves itself through the sales application's health address; and 1.0.7, whose sales layer has a
# syntax error (its login page loads and its database answers, but it cannot store a sale).
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

PROOF=60  # seconds a new version has to show its sales page (three minutes in a shop)
export RARE_UPDATE_PROOF=$PROOF
upd_setup
cp -a "$RARE_BUNDLE" "$UPD/eski.app"

# broken_package CASE VERSION: a signed release broken the way CASE says, offered by the feed.
broken_package() {
  local stage=$UPD/paket-$1 app
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -a "$BUILT_BUNDLE" "$stage/BorvekRare.app"
  app=$stage/BorvekRare.app
  upd_info "$app" "$2"
  cp "$UPD/imza.pub" "$app/resources/update.pub"
  case $1 in
    cikis) printf '#!/bin/sh\nexit 3\n' >"$app/bin/borvek-rare" ;;
    kitaplik) echo "bozuk" >"$app/lib/librare-ui.so" ;;
    acilis) rm -rf "$app/resources/app" ;;
    satis) echo 'function bozuk( {' >>"$app/resources/app/sys/lib/Sales.php" ;;
    veritabani)
      # a database preparation that sets another password than the one the till keeps
      cat >"$app/resources/app/sys/init.sys" <<'PHP'
<?php
$c = pg_connect('host=127.0.0.1 port=5437 dbname=postgres user=postgres');
exit($c !== false && pg_query($c, "ALTER ROLE postgres PASSWORD 'baska-bir-parola'") !== false ? 0 : 1);
PHP
      ;;
  esac
  rm -f "$WWW/rare-$1.zip"
  bsdtar --format zip -cf "$WWW/rare-$1.zip" -C "$stage" BorvekRare.app
  upd_feed "$2" "rare-$1.zip" "$(upd_sign "rare-$1.zip")"
}

# try_case CASE VERSION WHY: 1.0.0 finds the broken release, installs it and is back on 1.0.0, selling.
try_case() {
  local name=$1 v=$2 why=$3 started re
  re=${2//./\\.}
  [ -z "$TILL_PID" ] || upd_stop "$TILL_PID"
  TILL_PID=
  rm -rf "$RARE_BUNDLE" "$RARE_BUNDLE.onceki" "$RARE_BUNDLE.yeni"
  cp -a "$UPD/eski.app" "$RARE_BUNDLE"
  broken_package "$name" "$v"
  mark_log
  start_till --arkaplan
  wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
  wait_log "Güncelleme $re doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 150
  wait_gone "$TILL_PID" 120
  TILL_PID=
  wait_log "Güncelleme $re deneniyor: satış ekranı 1 dk içinde açılmazsa önceki sürüm geri konacak$" 60
  started=$SECONDS
  wait_log "Güncelleme $re kendini kanıtlayamadı: $why$" $((PROOF + 100))
  wait_log "Güncelleme $re geri alındı; kasa 1\.0\.0 sürümüyle açılıyor$" 10
  # from here on only the restored 1.0.0: the broken release may have announced its own 8090
  mark_at "Güncelleme $re geri alındı"
  [ $((SECONDS - started)) -le $((PROOF + 100)) ] || fail "geri alma sınırı aştı ($name)"
  upd_wait_restart 30
  TILL_PID=$NEW_PID
  NEW_PID=
  wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
  [ "$(upd_version "$RARE_BUNDLE")" = 1.0.0 ] || fail "1.0.0 geri gelmedi ($name)"
  wait_log "8090 hazır" 120
  [ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok ($name)"
  [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] || fail "satış: $(cat "$E2E_ROOT/sale.json")"
  wait_log "Güncelleme $re daha önce kurulamadı; daha yeni bir sürüm bekleniyor$" 120
  [ ! -e "$RARE_BUNDLE.onceki" ] && [ ! -e "$RARE_BUNDLE.yeni" ] || fail "paketin yanında kalıntı ($name)"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı ($name): $(ls -A "$TMPDIR")"
  pass "$name: $((SECONDS - started)) sn içinde 1.0.0 geri geldi ve satıyor"
}

try_case cikis 1.0.1 "program çıkış kodu 3 ile bitti"
try_case kitaplik 1.0.2 "program çıkış kodu 1 ile bitti"
grep -q "HATA: pencere kitaplığı yüklenemedi" "$LOG" || fail "kitaplık hatası günlükte yok"
try_case acilis 1.0.3 "satış ekranı ve veritabanı 1 dk içinde hazır olmadı"
grep -q "HATA: Uygulama dosyaları eksik" "$LOG" || fail "açılış hatası günlükte yok"

# A power cut right after the swap of 1.0.4: nobody watches it and the replaced bundle still has the copy's
# name; the next start of 1.0.4 keeps it as the previous version and puts it back.
upd_stop "$TILL_PID"
TILL_PID=
rm -rf "$RARE_BUNDLE.onceki" "$RARE_BUNDLE.yeni"
mv "$RARE_BUNDLE" "$RARE_BUNDLE.yeni"
upd_package 1.0.4 rare-1.0.4.zip
bsdtar -xf "$WWW/rare-1.0.4.zip" -C "$APPS"
printf 1.0.4 >"$DATA/guncelleme-denemesi"
mark_log
start_till --arkaplan
wait_log "Borvek Rare 1\.0\.4 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
wait_log "değiştirilen paket .*\.yeni önceki sürüm olarak saklandı$" 10
wait_log "Güncelleme 1\.0\.4 kendini kanıtlayamadı: deneme yarıda kaldı \(kasa kapandı ya da elektrik kesildi\)$" 10
wait_log "Güncelleme 1\.0\.4 geri alındı; kasa 1\.0\.0 sürümüyle açılıyor$" 10
mark_at "Güncelleme 1\.0\.4 geri alındı"
wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
kill -0 "$TILL_PID" || fail "1.0.0 aynı süreçte açılmadı"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.0 ] && [ ! -e "$RARE_BUNDLE.onceki" ] && [ ! -e "$RARE_BUNDLE.yeni" ] \
  || fail "kesilen deneme geri alınmadı"
wait_log "8090 hazır" 120
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok (kesilen deneme)"
pass "kesilen deneme: sonraki açılış 1.0.0'a döndü"

try_case veritabani 1.0.5 "satış ekranı ve veritabanı 1 dk içinde hazır olmadı"
grep -Eq "\] Güncelleme 1\.0\.5 henüz kanıtlanmadı: satış ekranı açıldı, satış uygulaması veritabanıyla çalışmıyor \(sağlık adresi 503 yanıtı verdi: veritabanına bağlanılamadı .*password authentication failed.*\); yeniden denenecek$" "$LOG" \
  || fail "veritabanı yanıtsızlığı günlükte yok"

# A working 1.0.6 that the cashier quits (SIGTERM, as at log-out) before it has proved itself.
watchers() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | sed -n 2p)" = --guncelleme-dene ] && echo "${p#/proc/}"
  done
  return 0
}
upd_stop "$TILL_PID"
TILL_PID=
rm -rf "$RARE_BUNDLE" "$RARE_BUNDLE.onceki" "$RARE_BUNDLE.yeni"
cp -a "$UPD/eski.app" "$RARE_BUNDLE"
upd_package 1.0.6 rare-1.0.6.zip
upd_feed 1.0.6 rare-1.0.6.zip "$(upd_sign rare-1.0.6.zip)"
mark_log
start_till --arkaplan
wait_log "Güncelleme 1\.0\.6 doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 150
wait_gone "$TILL_PID" 120
TILL_PID=
wait_log "Güncelleme 1\.0\.6 deneniyor: satış ekranı 1 dk içinde açılmazsa önceki sürüm geri konacak$" 60
# the new till, as soon as it runs (a warm start shows the sales page within seconds): only the few
# processes named borvek-rare are looked at
end=$((SECONDS + 30))
until [ -n "$NEW_PID" ]; do
  [ $SECONDS -lt $end ] || fail "1.0.6 başlamadı"
  for p in $(pgrep -u "$(id -u)" -x borvek-rare); do
    args=$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline") || continue
    [ "$(sed -n 1p <<<"$args")" = "$RARE_BIN" ] && [[ "$(sed -n 2p <<<"$args")" != --guncelleme-* ]] && NEW_PID=$p
  done
  [ -n "$NEW_PID" ] || sleep 0.05
done
kill -TERM "$NEW_PID"  # as at log-out: before it listens for the signal, or an orderly quit
wait_gone "$NEW_PID" 90
NEW_PID=
wait_log "Güncelleme 1\.0\.6 kanıtlanmadan kapatıldı: program (çıkış kodu 0 ile|15 sinyaliyle) bitti$" 30
! grep -q "Güncelleme 1\.0\.6 kendini kanıtladı" "$LOG" || fail "1.0.6 kapatılmadan kendini kanıtladı"
wait_log "Güncelleme 1\.0\.6 geri alındı; önceki sürüm 1\.0\.0 yerinde, güncelleme sonraki açılışta yeniden denenecek$" 10
end=$((SECONDS + 30))
while [ -n "$(watchers)" ]; do
  [ $SECONDS -lt $end ] || fail "gözcü bitmedi"
  sleep 0.2
done
[ -z "$(pids_of "$RARE_BIN")" ] || fail "kapatılan kasa yeniden başlatıldı"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.0 ] && [ ! -e "$RARE_BUNDLE.onceki" ] || fail "1.0.0 geri konmadı"
[ ! -e "$DATA/guncelleme-notu" ] && [ "$(cat "$DATA/kanitlanamayan-surum")" != 1.0.6 ] \
  || fail "kapatılan sürüm başarısız sayıldı"
[ ! -e "$DATA/guncelleme-denemesi-kapatildi" ] || fail "kapatma notu kaldı"
pass "kanıtlanmadan kapatılan 1.0.6: 1.0.0 geri kondu, başarısız sayılmadı, kasa kapalı kaldı"

mark_log
start_till --arkaplan
wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
wait_log "Güncelleme 1\.0\.6 doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 150
wait_gone "$TILL_PID" 120
TILL_PID=
upd_wait_restart 60
TILL_PID=$NEW_PID
NEW_PID=
wait_log "Güncelleme 1\.0\.6 kendini kanıtladı \(satış ekranı açıldı, satış uygulaması veritabanıyla çalışıyor\); önceki sürüm siliniyor$" $((PROOF + 60))
after_mark | grep -Eq "php\.err\] .*\[200\]: GET /public/pos/saglik\.php" || fail "1.0.6 sağlık adresinden kanıtlanmadı"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.6 ] || fail "1.0.6 yerinde kalmadı"
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok (1.0.6)"
[ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] || fail "1.0.6 satış: $(cat "$E2E_ROOT/sale.json")"
pass "sonraki açılışta 1.0.6 yeniden kuruldu, sağlık adresi yanıt verince kendini kanıtladı ve satıyor"

try_case satis 1.0.7 "satış ekranı ve veritabanı 1 dk içinde hazır olmadı"
grep -Eq "\] Güncelleme 1\.0\.7 henüz kanıtlanmadı: satış ekranı açıldı, satış uygulaması veritabanıyla çalışmıyor \(sağlık adresi 503 yanıtı verdi.*\); yeniden denenecek$" "$LOG" \
  || fail "satış katmanı bozuk sürümün sağlık yanıtı günlükte yok"
no_injection
