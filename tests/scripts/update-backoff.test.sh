#!/usr/bin/env bash
# A release whose package the server does not have (404), on a visible till: the cashier sees the
# update dialog and the error dialog once; the four failures after them show nothing, each is
# logged with its reason, and the tries come further and further apart (the back-off, shortened
# here 600 times: 3, 6, 12, 24 s instead of 30 min, 1, 2, 4 h).
. "$(dirname "$0")/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/tools/update-e2e.sh"

export RARE_UPDATE_SCALE=600
upd_setup
upd_package 1.0.1 rare-1.0.1.zip
upd_feed 1.0.1 rare-1.0.1.zip "$(upd_sign rare-1.0.1.zip)"
mv "$WWW/rare-1.0.1.zip" "$UPD/rare-1.0.1.zip"

start_till
a11y wait "$TILL_PID" entry "Adınız" 120 || fail "giriş sayfası yok"
a11y dialog "$TILL_PID" "Borvek Rare güncellemesi" 120 --press "Güncelle" || fail "güncelleme penceresi"
reason="sunucu beklenmeyen bir yanıt verdi (HTTP 404)"
a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 60 --text "Güncelleme şu an yapılamadı" \
  --text "$(printf '%s\n\nRare çalışmaya devam ediyor; bir sonraki denetimde yeniden denenecek.' "$reason")" \
  || fail "hata penceresi"
a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 5 --press "OK" || a11y dialog "$TILL_PID" "Güncelleme şu an yapılamadı" 5 --press "_OK" \
  || fail "hata penceresi kapanmadı"
pass "ilk hatada iki pencere"

failures() { count_log "Güncelleme hatası: sunucu beklenmeyen bir yanıt verdi \(HTTP 404\)$"; }
end=$((SECONDS + 150))
while [ "$(failures)" -lt 5 ]; do
  [ $SECONDS -lt $end ] || fail "beş hata olmadı ($(failures))"
  for title in "Borvek Rare güncellemesi" "Güncelleme şu an yapılamadı"; do
    a11y none "$TILL_PID" "$title" 1 || fail "aynı sürüm için yeniden pencere: $title"
  done
done
kill -0 "$TILL_PID" || fail "kasa kapandı"
[ "$(grep -c "GET /rare-1.0.1.zip" "$UPD/istekler.log")" -ge 5 ] || fail "paket beş kez istenmedi"
[ "$(count_log "Güncelleme 1\.0\.1 bekletiliyor: [0-9]+ kez alınamadı$")" -ge 3 ] || fail "bekletilen denetim yok"
pass "dört hata daha, pencere yok"

# The log's times: each failure is followed by its back-off line, and the next try comes no sooner
# than that wait (the log has whole seconds), each wait twice the one before.
/usr/bin/python3 - "$LOG" <<'PY' || fail "geri çekilme günlükte görünmüyor"
import datetime, re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
def at(line):
    return datetime.datetime.strptime(line[1:20], "%Y-%m-%d %H:%M:%S")
fails = [at(l) for l in lines if l.endswith("] Güncelleme hatası: sunucu beklenmeyen bir yanıt verdi (HTTP 404)")]
waits = [int(m.group(2)) for l in lines
         for m in [re.search(r"\] Güncelleme 1\.0\.1 (\d+)\. kez alınamadı; en erken (\d+) sn sonra yeniden denenecek$", l)] if m]
print("hatalar:", [f.strftime("%H:%M:%S") for f in fails], "bekleme:", waits)
assert len(fails) >= 5 and len(waits) >= 5, "eksik satır"
assert waits[:5] == [3, 6, 12, 24, 48], waits
gaps = [(b - a).total_seconds() for a, b in zip(fails, fails[1:5])]
print("aralıklar:", gaps)
for gap, wait in zip(gaps, waits):
    assert gap >= wait - 1, (gap, wait)
# the first gap also holds the time the error dialog stayed open
assert gaps[1] < gaps[2] < gaps[3] and gaps[3] >= 2 * gaps[1], gaps
PY
no_injection
pass "her hata günlükte, denemeler giderek seyreliyor"
