#!/usr/bin/env bash
# A feed server that sends one byte every few seconds cannot hold the update thread: the check
# gives up at the feed's overall limit (60 s), logs why, and the next check runs at its time
# (the interval shortened here 180 times, to 10 s) and reads the feed that answers again.
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

export RARE_UPDATE_SCALE=180
upd_setup
printf '%-200s' '{"version":"1.0.0"}' >"$WWW/borvek-rare/latest.json"
echo 3 >"$WWW/borvek-rare/latest.json.trickle"

start_till --arkaplan
wait_log "Borvek Rare 1\.0\.0 başlıyor \(arka planda, oturum açılışı\)\. paket=" 30
end=$((SECONDS + 150))
until grep -q "GET /borvek-rare/latest.json" "$UPD/istekler.log" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "besleme istenmedi"
  sleep 0.2
done
asked=$SECONDS
wait_log "Güncelleme denetimi yapılamadı \(çevrimdışı olabilir\): .*imed out after 6[0-9]{4} milliseconds" 90
took=$((SECONDS - asked))
[ "$took" -ge 58 ] && [ "$took" -le 68 ] || fail "denetim $took sn sürdü"
[ "$(grep -c "GET /borvek-rare/latest.json" "$UPD/istekler.log")" -eq 1 ] || fail "besleme bir kez istenmedi"
pass "yavaş besleme $took sn sonra bırakıldı"

# the feed answers again: the next check reads it an interval later
rm "$WWW/borvek-rare/latest.json.trickle"
gave_up=$SECONDS
mark_log
wait_log "Güncelleme yok \(sürüm 1\.0\.0\)$" 40
[ $((SECONDS - gave_up)) -ge 8 ] || fail "sonraki denetim aralığı beklemedi"
[ "$(grep -c "GET /borvek-rare/latest.json" "$UPD/istekler.log")" -eq 2 ] || fail "sonraki denetim beslemeyi istemedi"
kill -0 "$TILL_PID" || fail "kasa kapandı"
no_injection
pass "sonraki denetim $((SECONDS - gave_up)) sn sonra çalıştı"
