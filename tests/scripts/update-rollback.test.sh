#!/usr/bin/env bash
# Signed 1.0.1 releases that cannot run here: a program that ends at once, a window library that
# cannot load, a boot that fails. Each time the watcher puts 1.0.0 back within the time a new version
# has to prove itself, the log says why, 1.0.0 sells again, 1.0.1 is not offered again in that run and
# nothing is left beside the bundle.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

PROOF=60  # seconds a new version has to show its sales page (three minutes in a shop)
export RARE_UPDATE_PROOF=$PROOF
upd_setup
cp -a "$RARE_BUNDLE" "$UPD/eski.app"

# broken_package CASE: a signed 1.0.1 broken the way CASE says, offered by the feed.
broken_package() {
  local stage=$UPD/paket-$1 app
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -a "$BUILT_BUNDLE" "$stage/BorvekRare.app"
  app=$stage/BorvekRare.app
  upd_info "$app" 1.0.1
  cp "$UPD/imza.pub" "$app/resources/update.pub"
  case $1 in
    cikis) printf '#!/bin/sh\nexit 3\n' >"$app/bin/borvek-rare" ;;
    kitaplik) echo "bozuk" >"$app/lib/librare-ui.so" ;;
    acilis) rm -rf "$app/resources/app" ;;
  esac
  rm -f "$WWW/rare-$1.zip"
  bsdtar --format zip -cf "$WWW/rare-$1.zip" -C "$stage" BorvekRare.app
  upd_feed 1.0.1 "rare-$1.zip" "$(upd_sign "rare-$1.zip")"
}

# case WHY-REGEX: 1.0.0 finds the broken 1.0.1, installs it and is back on 1.0.0, selling.
try_case() {
  local name=$1 why=$2 started
  [ -z "$TILL_PID" ] || upd_stop "$TILL_PID"
  TILL_PID=
  rm -rf "$RARE_BUNDLE" "$RARE_BUNDLE.onceki" "$RARE_BUNDLE.yeni"
  cp -a "$UPD/eski.app" "$RARE_BUNDLE"
  broken_package "$name"
  mark_log
  start_till --arkaplan
  wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
  wait_log "Güncelleme 1\.0\.1 doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 150
  wait_gone "$TILL_PID" 120
  TILL_PID=
  wait_log "Güncelleme 1\.0\.1 deneniyor: satış ekranı 1 dk içinde açılmazsa önceki sürüm geri konacak$" 60
  started=$SECONDS
  wait_log "Güncelleme 1\.0\.1 kendini kanıtlayamadı: $why$" $((PROOF + 100))
  wait_log "Güncelleme 1\.0\.1 geri alındı; kasa 1\.0\.0 sürümüyle açılıyor$" 10
  [ $((SECONDS - started)) -le $((PROOF + 100)) ] || fail "geri alma sınırı aştı ($name)"
  upd_wait_restart 30
  TILL_PID=$NEW_PID
  NEW_PID=
  wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
  [ "$(upd_version "$RARE_BUNDLE")" = 1.0.0 ] || fail "1.0.0 geri gelmedi ($name)"
  wait_log "8090 hazır" 120
  [ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok ($name)"
  [ "$(post_sale 8090 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] || fail "satış: $(cat "$E2E_ROOT/sale.json")"
  wait_log "Güncelleme 1\.0\.1 daha önce kurulamadı; daha yeni bir sürüm bekleniyor$" 120
  [ ! -e "$RARE_BUNDLE.onceki" ] && [ ! -e "$RARE_BUNDLE.yeni" ] || fail "paketin yanında kalıntı ($name)"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı ($name): $(ls -A "$TMPDIR")"
  pass "$name: $((SECONDS - started)) sn içinde 1.0.0 geri geldi ve satıyor"
}

try_case cikis "program çıkış kodu 3 ile bitti"
try_case kitaplik "program çıkış kodu 1 ile bitti"
grep -q "HATA: pencere kitaplığı yüklenemedi" "$LOG" || fail "kitaplık hatası günlükte yok"
try_case acilis "satış ekranı 1 dk içinde açılmadı"
grep -q "Uygulama dosyaları hazırlanamadı" "$LOG" || fail "açılış hatası günlükte yok"
no_injection
