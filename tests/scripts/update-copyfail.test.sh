#!/usr/bin/env bash
# The copy of the new bundle fails half-way (a file of the package the till's user cannot read):
# the half-made copy is removed, 1.0.0 never left its place and starts again; the update folder
# goes, and the restarted till does not try 1.0.1 again (it would only quit and fail once more).
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

upd_setup
upd_package 1.0.1 rare-1.0.1.zip
printf '[{"name":"BorvekRare.app/resources/zz-okunamaz.bin","data":"gizli","mode":"000"}]' >"$UPD/ek.json"
/usr/bin/python3 "$TOOLS/make-zip.py" "$WWW/rare-1.0.1.zip" "$UPD/ek.json"
upd_feed 1.0.1 rare-1.0.1.zip "$(upd_sign rare-1.0.1.zip)"
before=$(cd "$RARE_BUNDLE" && find . -printf '%p %m %l\n' | sort | sha1sum)

start_till --arkaplan
wait_log "Güncelleme 1\.0\.1 doğrulandı, kuruluyor \(kasa gizli açılacak\)$" 150
wait_gone "$TILL_PID" 120
wait_log "PostgreSQL durduruldu \(0\)" 1

upd_wait_restart 120
end=$((SECONDS + 60))
until [ "$(grep -c "] Borvek Rare 1.0.0 başlıyor (arka planda, oturum açılışı)" "$LOG")" -ge 2 ]; do
  [ $SECONDS -lt $end ] || fail "1.0.0 yeniden başlamadı"
  sleep 0.3
done
[ "$(grep -c "] Borvek Rare 1.0.1 başlıyor" "$LOG")" -eq 0 ] || fail "yarım 1.0.1 başladı"
[ "$(upd_version "$RARE_BUNDLE")" = 1.0.0 ] || fail "eski paket yerinde değil"
after=$(cd "$RARE_BUNDLE" && find . -printf '%p %m %l\n' | sort | sha1sum)
[ "$before" = "$after" ] || fail "eski paket değişmiş geri geldi"
[ ! -e "$RARE_BUNDLE.eski" ] && [ ! -e "$RARE_BUNDLE.yeni" ] || fail "yedek ya da yarım kopya kaldı"
[ ! -e "$RARE_BUNDLE/BorvekRare.app.eski" ] || fail "yedek paketin içine taşındı"
[ -z "$(ls -A "$TMPDIR")" ] || fail "güncelleme klasörü kaldı: $(ls -A "$TMPDIR")"
wait_log "8090 hazır" 120
grep -q "] Güncelleme yerine konamadı: yeni paket kopyalanamadı$" "$LOG" || fail "kopya hatası günlükte yok"
wait_log "Güncelleme 1\.0\.1 daha önce kurulamadı; daha yeni bir sürüm bekleniyor$" 120
[ "$(count_log "Güncelleme 1\.0\.1 doğrulandı, kuruluyor")" -eq 1 ] || fail "1.0.1 yeniden kuruldu"
kill -0 "$(pids_of "$RARE_BIN" | head -n 1)" || fail "kasa çalışmıyor"
no_injection
pass "kopya yarıda kaldı: 1.0.0 yerinde ve yeniden çalışıyor"
