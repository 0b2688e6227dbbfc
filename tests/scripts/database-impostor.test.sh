#!/usr/bin/env bash
# Another account of the machine that takes the database port gets no password: before the start
# the till names the port and starts nothing; after the cluster was killed, the sync loop and a
# login on the shop's network find a server that cannot prove the cluster's key and send nothing
# but their request for TLS.
. "$(dirname "$0")/lib/e2e.sh"

# the other account's listener, served by the test command as root (tests/tools/foreign-port.py)
need_other
# every connection the listener saw sent at most requests for encryption (SSLRequest, GSSENCRequest)
only_tls_requests() {
  python3 -c '
import json, sys
seen = json.loads(sys.argv[1])
ok = {"0000000804d2162f", "0000000804d21630"}
bad = [c for c in seen if any(c[i:i + 16] not in ok for i in range(0, len(c), 16))]
print(len(seen), len(bad))
sys.exit(1 if bad else 0)' "$1"
}
trap 'other close >/dev/null 2>&1; cleanup' EXIT

# --- the port is taken before the start --------------------------------------------------------
[ "$(other listen 5437)" = ok ] || fail "başka hesap 5437'yi dinleyemedi"
owner=$(ss -ltnH 'sport = :5437' -e | grep -o 'uid:[0-9]*' | head -1)
[ -n "$owner" ] && [ "$owner" != "uid:$(id -u)" ] || fail "dinleyici başka hesabın değil ($owner)"
start_till --arkaplan
wait_log "HATA: 5437 portu bu bilgisayardaki başka bir kullanıcının \(nobody\) uygulaması tarafından kullanılıyor, Borvek başlatılamadı\." 120
dismiss_alert
[ "$(other report)" = "[]" ] || fail "kasa başka hesabın 5437'sine bağlandı: $(other report)"
port_closed 8090 && port_closed 8095 || fail "web sunucuları başlatıldı"
pass "başka hesabın tuttuğu 5437: port adıyla uyarı, hiçbir alt süreç bağlanmadı"
other close >/dev/null

# --- the cluster dies; the other account takes its port -----------------------------------------
mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
[ "$(set_pin Deneme 482915)" = 303 ] && [ "$(sales_page 8095 482915)" = 200 ] || fail "8095 girişi"
[ "$(post_sale 8095 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] || fail "satış: $(cat "$E2E_ROOT/sale.json")"
wait_log "arka plan senkronu: .+ \(kod 0\)" 90
# the till is held still meanwhile: its watch would otherwise start the server again before the other
# account takes the port
mark_log
kill -STOP "$TILL_PID"
kill -KILL "$(head -1 "$DATA/pgdata/postmaster.pid")"
end=$((SECONDS + 20))
until port_closed 5437; do [ $SECONDS -lt $end ] || { kill -CONT "$TILL_PID"; fail "5437 kapanmadı"; }; sleep 0.2; done
taken=$(other listen 5437)
kill -CONT "$TILL_PID"
[ "$taken" = ok ] || fail "başka hesap 5437'yi alamadı"
# the watch does not start the server into the other account's port, and keeps to its back-off
wait_log "PostgreSQL durdu" 10
wait_log "PostgreSQL başlatılamadı: 5437 portu başka bir kullanıcının \(nobody\) soketinde; yerel hizmetler başlatılmıyor" 10
wait_log "PostgreSQL 2,0 sn sonra yeniden denenecek" 1
[ "$(count_log "PostgreSQL başlatılıyor \(5437\)")" = 1 ] || fail "başka hesabın portuna sunucu başlatıldı"
mark_log
rm -f "$E2E_ROOT/jar-8095"
sales_page 8095 482915 >/dev/null
wait_log "arka plan senkronu: .+ \(kod [1-9][0-9]*\)" 90
seen=$(other report)
counts=$(only_tls_requests "$seen") || fail "başka hesap parola isteği ya da açılış paketi aldı: $seen"
[ "${counts% *}" -ge 2 ] || fail "giriş ve senkron başka hesaba hiç uğramadı: $seen"
pass "öldürülen kümenin portunu alan başka hesap: $counts (bağlantı, şüpheli) — yalnızca TLS isteği, parola yok"
