#!/usr/bin/env bash
# Another account of the machine (nobody, through tests/tools/foreign-port.py) on the till's port
# numbers where it takes nothing of the till's: listening on [::]:8095 with IPv6 only, on
# 127.0.0.2:8090 and on [::1]:8090, before the start and while the till runs. The till starts,
# keeps running (its watch restarts a server among them) and sells. A listener on the sales
# server's own address is still refused with the alert. Another account's listener on the agent's
# port: the till starts and sells without the agent, says so once (log and tray title), and starts
# the agent once the port is free.
. "$(dirname "$0")/lib/e2e.sh"
need_other
trap 'other close >/dev/null 2>&1; cleanup' EXIT

db() {
  PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) PGSSLMODE=verify-full \
    PGSSLROOTCERT=$DATA/pgdata/borvek-ca.crt /usr/lib/postgresql/15/bin/psql -h 127.0.0.1 -p 5437 -U postgres -d borvek \
    -XAtq -v ON_ERROR_STOP=1 -c "$1"
}
# sell: one sale through the till's own sales server, stored once
sell() {
  local sale
  sale=$(cat /proc/sys/kernel/random/uuid)
  [ "$(sales_page 8090)" = 200 ] || fail "$1: satış ekranı açılmadı"
  [ "$(post_sale 8090 "$sale")" = 200 ] && [ "$(db "SELECT count(*) FROM satislar WHERE uuid = '$sale'")" = 1 ] ||
    fail "$1: satış kaydedilmedi: $(cat "$E2E_ROOT/sale.json" 2>/dev/null)"
}
# tray_title: the title of the till's tray item (what tray hosts show over it), as its bus exports it
tray_title() {
  local n pid item
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -oE ":[0-9]+\.[0-9]+"); do
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -n 1) || true
    [ "$pid" = "$TILL_PID" ] || continue
    item=$(gdbus introspect --session --dest "$n" --object-path / --recurse 2>/dev/null |
      sed -n 's#^ *node \(/org/ayatana/NotificationItem/[^ /]*\) {.*#\1#p' | head -n 1)
    [ -n "$item" ] || continue
    gdbus call --session --dest "$n" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierItem Title | sed -n "s/^(<'\(.*\)'>,)$/\1/p"
    return
  done
}
# wait_title TEXT: the tray item's title becomes TEXT within 20 seconds
wait_title() {
  local end=$((SECONDS + 20)) t
  until t=$(tray_title) && [ "$t" = "$1" ]; do
    [ $SECONDS -lt $end ] || fail "tepsi başlığı '$t', beklenen '$1'"
    sleep 0.3
  done
}
agent_up() { curl -sf --max-time 5 http://127.0.0.1:8631/health | grep -q '"ok":true'; }
held_alert='HATA: [0-9]+ portu bu bilgisayardaki başka bir kullanıcının'

# --- a listener on the sales server's own address is still another account's port --------------
[ "$(other listen 8090 127.0.0.1)" = ok ] || fail "başka hesap 127.0.0.1:8090'ı dinleyemedi"
mark_log
start_till --arkaplan
wait_log "HATA: 8090 portu bu bilgisayardaki başka bir kullanıcının \(nobody\) uygulaması tarafından kullanılıyor, Borvek başlatılamadı\." 120
dismiss_alert
[ "$(after_mark | grep -c "\] 8090 hazır")" = 0 ] || fail "başka hesabın 127.0.0.1:8090'ı varken kasa açıldı"
other close >/dev/null
pass "127.0.0.1:8090'da başka hesap: kasa başlamadı, uyarı portu ve hesabı adlandırdı"

# --- before the start: IPv6 only on 8095, another loopback address on 8090, the agent's port -----
for listener in "8095 :: v6only" "8090 127.0.0.2" "8631 127.0.0.1"; do
  # shellcheck disable=SC2086
  [ "$(other listen $listener)" = ok ] || fail "başka hesap dinleyemedi: $listener"
done
mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "UYARI: Borvek Agent başlatılamadı: 8631 portu bu bilgisayardaki başka bir kullanıcının \(nobody\) soketinde; kasa agent'sız satışa devam ediyor, port boşalınca başlatılacak" 1
wait_log "ağda bulunma açık \(UDP 8096\)" 1
wait_log "yerel hizmetler gözetleniyor" 1
sell "başka hesap [::]:8095 (yalnız IPv6), 127.0.0.2:8090 ve 8631'de"
[ "$(count_log "Borvek Agent başlatıldı")" = 0 ] || fail "agent başka hesabın portuna başlatıldı"
wait_title "Borvek Rare – Borvek Agent çalışmıyor: 8631 portu başka bir kullanıcıda"
pass "açılıştan önce [::]:8095 (yalnız IPv6), 127.0.0.2:8090 ve 8631 başka hesapta: kasa açıldı ve satıyor, agent'ın yokluğu günlükte ve tepside"

# --- while the till runs: more of the kind, and the watch at work among them --------------------
[ "$(other listen 8090 ::1 v6only)" = ok ] || fail "başka hesap [::1]:8090'ı dinleyemedi"
[ "$(other listen 8631 ::1 v6only)" = ok ] || fail "başka hesap [::1]:8631'i dinleyemedi"
mark_log
lan=$(pgrep -u "$(id -u)" -f "^$RARE_BUNDLE/resources/php/php .*-S 0\.0\.0\.0:8095 " | tr '\n' ' ')
[ -n "$lan" ] || fail "8095 sunucusu bulunamadı"
# shellcheck disable=SC2086
kill -KILL $lan
wait_log "8095 web sunucusu yeniden çalışıyor" 60
kill -0 "$TILL_PID" || fail "kasa kapandı"
[ "$(after_mark | grep -cE "$LOG_ENTRY$held_alert")" = 0 ] || fail "başka hesabın bir şey almayan soketi uyarı verdirdi"
sell "çalışırken [::1]:8090 da başka hesapta"
pass "çalışırken başka hesap [::1]:8090 ve [::1]:8631'de: gözetim 8095'i yeniden başlattı, kasa çalışıyor ve satıyor"

# --- the agent's port freed ---------------------------------------------------------------------
[ "$(other close 8631 127.0.0.1)" = ok ] || fail "başka hesap 8631'i bırakamadı"
wait_log "8631 portu boşaldı; Borvek Agent başlatılıyor" 20
wait_log "Borvek Agent başlatıldı" 10
end=$((SECONDS + 30))
until agent_up; do [ $SECONDS -lt $end ] || fail "agent yanıt vermiyor"; sleep 0.3; done
wait_title "Borvek Rare"
[ "$(count_log "UYARI: Borvek Agent başlatılamadı")" = 1 ] || fail "agent'ın yokluğu birden çok kez söylendi"
sell "agent başladıktan sonra"
pass "8631 boşalınca agent başladı, tepsi başlığı eski haline döndü; yokluğu bir kez söylendi"
