#!/usr/bin/env bash
# The session manager asks whether the session may end; another program objects and the log-out
# is cancelled: the till has kept its stack and serves on. When the session then really ends, the
# till stops its stack the orderly way.
. "$(dirname "$0")/lib/e2e.sh"

/usr/bin/python3 "$RARE_SOURCE_DIR/tests/tools/session-manager.py" >"$E2E_ROOT/sm.txt" 2>&1 &
SM_PID=$!
trap 'kill "$SM_PID" 2>/dev/null; cleanup' EXIT
sm() {
  gdbus call --session --dest org.gnome.SessionManager --object-path /org/gnome/SessionManager \
    --method "org.gnome.SessionManager.Test.$1" 2>&1 || true
}
end=$((SECONDS + 20))
until grep -q hazır "$E2E_ROOT/sm.txt"; do [ $SECONDS -lt $end ] || fail "oturum yöneticisi yok: $(cat "$E2E_ROOT/sm.txt")"; sleep 0.2; done

start_till --arkaplan
wait_log "8090 hazır" 300
end=$((SECONDS + 20))
until [ "$(sm Registered)" = "(uint32 1,)" ]; do [ $SECONDS -lt $end ] || fail "kasa oturuma kaydolmadı"; sleep 0.2; done
pass "kasa oturum yöneticisine kayıtlı"

[ "$(sm QueryEnd)" = "(true,)" ] || fail "oturum kapanışı sorusuna evet denmedi"
wait_log "oturum kapanışı soruldu; kasa kapanmaya hazır" 5
sm Cancel >/dev/null
sleep 3
kill -0 "$TILL_PID" 2>/dev/null || fail "iptal edilen oturum kapanışında kasa kapandı"
[ "$(count_log "uygulama kapanıyor")" = 0 ] || fail "yığın durduruldu"
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yanıt vermiyor"
[ "$(sales_page 8095)" = 200 ] || fail "terminallerin sunucusu (8095) yanıt vermiyor"
[ "$(post_sale 8095 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] || fail "satış alınmadı: $(cat "$E2E_ROOT/sale.json")"
pass "oturum kapanışı iptal: kasa ve terminaller çalışıyor"

[ "$(sm End)" = "(true,)" ] || fail "oturum sonu yanıtlanmadı"
wait_gone "$TILL_PID" 90
code=0; wait "$TILL_PID" || code=$?
[ "$code" -eq 0 ] || fail "oturum sonunda çıkış kodu $code"
wait_log "uygulama kapanıyor" 1
wait_log "PostgreSQL durduruldu \(0\)" 1
port_closed 8090 && port_closed 8095 && port_closed 5437 || fail "yığın açık kaldı"
pass "oturum sonu: yığın durdu, çıkış 0"
