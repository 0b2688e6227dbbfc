#!/usr/bin/env bash
# Packages that must not be installed, on a visible till: one signed by another key, and the
# running version's own package replayed as 1.0.2. Each is refused with the error dialog after the
# update dialog; the till keeps running, its bundle stays as it was and no update folder is left.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

upd_setup
before=$(cd "$RARE_BUNDLE" && find . -printf '%p %m %s %l\n' | sort | sha1sum)
unchanged() {
  [ "$(cd "$RARE_BUNDLE" && find . -printf '%p %m %s %l\n' | sort | sha1sum)" = "$before" ] || fail "paket değişti ($1)"
  [ ! -e "$RARE_BUNDLE.eski" ] || fail "yedek oluştu ($1)"
  [ -z "$(find "$TMPDIR" -name kur.sh)" ] || fail "kurulum betiği yazıldı ($1)"
  kill -0 "$TILL_PID" 2>/dev/null || fail "kasa kapandı ($1)"
  [ "$(pids_of "$RARE_BIN" | wc -l)" -eq 1 ] || fail "ikinci kasa başladı ($1)"
}
# run_refused VERSION ERROR: one visible run through both dialogs; the error dialog must carry ERROR
run_refused() {
  start_till
  upd_login "$TILL_PID"
  wait_log "Güncelleme bulundu: ${1//./\\.} \(mevcut 1\.0\.0\)$" 120
  a11y dialog "$TILL_PID" "Borvek Rare güncellemesi" 60 --press "Güncelle" || fail "güncelleme penceresi ($1)"
  a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 120 --text "Güncelleme şu an yapılamadı" \
    --text "$(printf '%s\n\nRare çalışmaya devam ediyor; bir sonraki denetimde yeniden denenecek.' "$2")" \
    || fail "hata penceresi ($1)"
  wait_log "Güncelleme hatası: $2$" 5
  unchanged "$1"
  a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 5 --press "OK" || a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 5 --press "_OK" \
    || fail "hata penceresi kapanmadı"
  sleep 2
  a11y wait "$TILL_PID" "push button" "Nakit" 10 || fail "satış ekranı gitti ($1)"
  unchanged "$1"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı ($1): $(ls -A "$TMPDIR")"
  upd_stop "$TILL_PID"
  TILL_PID=
}

# 1. the right bundle, signed by a key the till does not trust
upd_package 1.0.1 rare-1.0.1.zip
upd_feed 1.0.1 rare-1.0.1.zip "$(upd_sign rare-1.0.1.zip baska)"
run_refused 1.0.1 "Güncelleme dosyasının imzası doğrulanamadı; kurulmadı."
! grep -q "] Güncelleme 1.0.1 doğrulandı" "$LOG" || fail "başka anahtarın imzası doğrulandı"
pass "başka anahtarla imzalı paket reddedildi"

# 2. the running version's own package, genuinely signed, replayed as a newer release
upd_package 1.0.0 rare-1.0.0.zip
upd_feed 1.0.2 rare-1.0.0.zip "$(upd_sign rare-1.0.0.zip)"
run_refused 1.0.2 "Güncelleme paketi açılamadı"
grep -q "GET /rare-1.0.0.zip" "$UPD/istekler.log" || fail "paket indirilmedi"
[ -z "$(ls -A "$TMPDIR")" ] || fail "reddedilen paketin güncelleme klasörü kaldı: $(ls -A "$TMPDIR")"
no_injection
pass "1.0.2 diye sunulan 1.0.0 paketi reddedildi"
