#!/usr/bin/env bash
# The stack with damaged parts: a half-made cluster folder, no agent, an older application without
# sync.sys, and a database preparation that fails. The till still opens; nothing is lost.
. "$(dirname "$0")/lib/e2e.sh"

# a bundle of our own with the damage
B=$E2E_ROOT/Hasarli.app
cp -a "$RARE_BUNDLE" "$B"
rm -f "$B/resources/agent/borvek-agent.js"
rm -f "$B/resources/app/sys/sync.sys"
printf '<?php\nfwrite(STDERR, "hazırlık bozuk\\n");\nexit(2);\n' >"$B/resources/app/sys/init.sys"

# a cluster folder that an interrupted first start left behind
mkdir -p "$DATA/pgdata"
printf 'yarım' >"$DATA/pgdata/kalinti.txt"
mkdir -p "$DATA/pgdata.yarim-20200101000000"

"$B/bin/borvek-rare" --arkaplan >>"$E2E_ROOT/stdout.txt" 2>&1 &
TILL_PID=$!
wait_log "8090 hazır" 300

wait_log "yarım veri klasörü kenara alındı: $DATA/pgdata\.yarim-[0-9]{14}$" 1
aside=$(ls -d "$DATA"/pgdata.yarim-* | grep -v 20200101000000)
[ "$(cat "$aside/kalinti.txt")" = "yarım" ] || fail "kenara alınan klasörde kalıntı yok"
[ -d "$DATA/pgdata.yarim-20200101000000" ] || fail "önceki kenara alınan klasör silindi"
[ -f "$DATA/pgdata/PG_VERSION" ] || fail "yeni küme kurulmadı"
pass "yarım küme kenara alındı"

wait_log "UYARI: agent eksik, başlatılmıyor" 1
wait_log "sync\.sys yok: arka plan senkronu kapalı \(eski paket\)" 1
[ "$(count_log "arka plan senkronu başladı")" = 0 ] || fail "senkron yine başladı"
pass "agent ve sync.sys olmadan açıldı"

wait_log "init\.err\] hazırlık bozuk" 1
wait_log "init\.sys bitti: 2" 1
wait_log "UYARI: Yerel veritabanı tam hazırlanamadı\. Rare açılacak ancak bazı işlemler hata verebilir\.  Tanı günlüğü: $LOG  Bu dosyayı destekle paylaşın\." 1
[ ! -e "$DATA/pgdata/borvek-init.txt" ] || fail "başarısız hazırlık işaret yazdı"
[ "$(count_log "HATA: ")" = 0 ] || fail "ölümcül hata"
pass "başarısız hazırlık: uyarı, işaret yok, kasa açık"

# a log-out while the warning is still open: the till stops its stack and ends all the same
end=$((SECONDS + 20))
until [ -n "$(xdotool search --onlyvisible --pid "$TILL_PID" --name 'Borvek Rare' 2>/dev/null)" ]; do
  [ $SECONDS -lt $end ] || fail "uyarı penceresi yok"
  sleep 0.3
done
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 90
wait_log "uygulama kapanıyor" 1
wait_log "PostgreSQL durduruldu \(0\)" 5
pkill -f "^$B/resources/php/php " 2>/dev/null || true
pass "uyarı açıkken SIGTERM: yığın durdu, süreç bitti"

# a bundle without its window side: the till says why, brings the stack it started down again and
# ends with 1 (a till that cannot show itself must not keep the ports and the database)
rm -f "$B/lib/librare-ui.so"
mark_log
code=0
"$B/bin/borvek-rare" --arkaplan >"$E2E_ROOT/arayuz.txt" 2>&1 || code=$?
[ "$code" -eq 1 ] || fail "pencere kitaplığı yokken çıkış kodu $code"
grep -q "HATA: pencere kitaplığı yüklenemedi: .*librare-ui\.so" "$E2E_ROOT/arayuz.txt" || fail "sebep yazılmadı"
wait_log "HATA: pencere kitaplığı yüklenemedi: .*librare-ui\.so" 1
wait_log "8090 hazır" 1
wait_log "PostgreSQL durduruldu \(0\)" 1
port_closed 8090 && port_closed 8095 && port_closed 5437 || fail "yığın açık kaldı"
pass "pencere kitaplığı yok: sebep günlükte, yığın kapandı, çıkış 1"
