#!/usr/bin/env bash
# A log-out under the desktop's session manager (gnome-session): the till registers with it and
# says yes to "may the session end?"; another program objects, the cashier cancels in the
# shell's log-out dialog, and the till with its servers keeps serving the shop (a waiter's sale
# on 8095). The log-out that really ends the session then stops the stack in order, and the
# session waits for it.
#
# Ending a session makes every program registered in it quit (the accessibility bus too), so the
# test runs in a desktop session of its own: its own session bus, keyring and runtime folder on
# the same screen.
if [ -z "${RARE_OWN_SESSION:-}" ] && [ "$(id -u)" -ne 0 ]; then
  . "$(dirname "$0")/../../scripts/lib.sh"
  export RARE_OWN_SESSION=1
  unset XDG_RUNTIME_DIR
  private_session bash "$0"
  exit $?
fi
. "$(dirname "$0")/lib/e2e.sh"

GS_PID= SYSBUS_PID= INHIBIT_PID= DIALOG_PID=
session_cleanup() {
  local p
  for p in $INHIBIT_PID $DIALOG_PID $GS_PID; do kill "$p" 2>/dev/null; done
  cleanup
  [ -z "$SYSBUS_PID" ] || kill "$SYSBUS_PID" 2>/dev/null
}
trap session_cleanup EXIT
gs_fail() {
  echo "--- gnome-session ---" >&2
  grep -v "cross-namespace" "$E2E_ROOT/gnome-session.log" | tail -n 40 >&2
  fail "$@"
}

sm() { gdbus call --session -d org.gnome.SessionManager "$@" 2>/dev/null; }
# gs_wait SECONDS MESSAGE COMMAND...: waits for the command to succeed, else fails with the message
gs_wait() {
  local end=$((SECONDS + $1)) why=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || gs_fail "$why"
    sleep 0.2
  done
}
inhibited() { [ "$(sm -o /org/gnome/SessionManager -m org.gnome.SessionManager.IsInhibited 1)" = "($1,)" ]; }
# the session manager's client object that was started with this start-up id
client_with_startup_id() {
  local c
  for c in $(sm -o /org/gnome/SessionManager -m org.gnome.SessionManager.GetClients | grep -o "/org/gnome/SessionManager/Client[0-9]*"); do
    [ "$(sm -o "$c" -m org.gnome.SessionManager.Client.GetStartupId)" = "('$1',)" ] && echo "$c"
  done
  return 0
}

# ---- the session: gnome-session with a session of no components of its own and no autostart
# entries but the user's (none yet). It also needs a system bus to start: one of the test's.
mkdir -p "$E2E_ROOT/xdg-data/gnome-session/sessions" "$E2E_ROOT/xdg-config"
printf '[GNOME Session]\nName=Kasa deneme\nRequiredComponents=\n' >"$E2E_ROOT/xdg-data/gnome-session/sessions/rare-test.session"
sysbus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null)
SYSBUS_PID=$(sed -n 2p <<<"$sysbus")
DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 1p <<<"$sysbus") XDG_DATA_DIRS="$E2E_ROOT/xdg-data:/usr/share" \
  XDG_CONFIG_DIRS="$E2E_ROOT/xdg-config" gnome-session --builtin --session=rare-test --debug \
  >"$E2E_ROOT/gnome-session.log" 2>&1 &
GS_PID=$!
session_running() {
  kill -0 "$GS_PID" 2>/dev/null || gs_fail "gnome-session başlamadı"
  sm -o /org/gnome/SessionManager -m org.gnome.SessionManager.IsSessionRunning | grep -q true
}
gs_wait 30 "oturum 30 sn'de çalışır olmadı" session_running

# ---- the till, started as the session manager starts an autostart entry
ID=rare-test-$RANDOM$RANDOM
DESKTOP_AUTOSTART_ID=$ID start_till --arkaplan
wait_log "8090 hazır" 120
wait_port 8095 30
wait_port 5437 30
registered() { CLIENT=$(client_with_startup_id "$ID") && [ -n "$CLIENT" ]; }
gs_wait 20 "kasa oturum yöneticisine kaydolmadı" registered
[ "$(sm -o "$CLIENT" -m org.gnome.SessionManager.Client.GetAppId)" = "('com.zenarteks.borvekkasa',)" ] ||
  gs_fail "kaydın uygulama kimliği yanlış"
[ "$(sm -o "$CLIENT" -m org.gnome.SessionManager.Client.GetUnixProcessId)" = "(uint32 $TILL_PID,)" ] ||
  gs_fail "kaydolan süreç kasa değil"
# the servers the till started do not carry its start-up id
others=$(grep -lsa "DESKTOP_AUTOSTART_ID=$ID" /proc/[0-9]*/environ | grep -vx "/proc/$TILL_PID/environ" || true)
[ -z "$others" ] || fail "başlangıç kimliği kasanın başlattıklarına geçti: $others"
pass "kasa, oturumun verdiği başlangıç kimliğiyle oturum yöneticisine kaydoldu"

# ---- a log-out that another program objects to, cancelled in the shell's dialog
gnome-session-inhibit --inhibit logout --app-id rare-test-inhibitor --reason "kaydedilmemiş belge" --inhibit-only \
  >/dev/null 2>&1 &
INHIBIT_PID=$!
/usr/bin/python3 "$RARE_SOURCE_DIR/tests/tools/end-session-dialog.py" cancel >"$E2E_ROOT/dialog.txt" 2>&1 &
DIALOG_PID=$!
objection_ready() { grep -q "^hazır$" "$E2E_ROOT/dialog.txt" && inhibited true; }
gs_wait 15 "itiraz eden program ya da kapanış penceresi hazır değil" objection_ready
mark_log
gnome-session-quit --logout --no-prompt || gs_fail "gnome-session-quit"
wait_log "oturum kapanışı soruldu; kasa kapanmaya hazır" 10
gs_wait 15 "kapanış penceresi açılmadı" grep -q "^açıldı" "$E2E_ROOT/dialog.txt"
# the dialog lists the objecting program only: the till had already said yes
[ "$(grep "^açıldı" "$E2E_ROOT/dialog.txt")" = "açıldı 0 rare-test-inhibitor" ] ||
  gs_fail "kapanış penceresi: $(cat "$E2E_ROOT/dialog.txt")"
wait_log "oturum kapanışı iptal edildi; kasa çalışmaya devam ediyor" 10
sleep 2
kill -0 "$GS_PID" 2>/dev/null || gs_fail "iptalden sonra oturum bitti"
kill -0 "$TILL_PID" 2>/dev/null || fail "iptalden sonra kasa kapandı"
[ "$(count_log '(oturum sona eriyor|uygulama kapanıyor|PostgreSQL durduruldu)')" -eq 0 ] ||
  fail "iptal edilen çıkışta yığın durduruldu"
[ -n "$(client_with_startup_id "$ID")" ] || gs_fail "iptalden sonra kasa oturumda kayıtlı değil"
[ "$(set_pin Deneme 482915)" = 303 ] || fail "iptalden sonra PIN kaydedilemedi"
[ "$(sales_page 8095 482915)" = 200 ] || fail "iptalden sonra garson ekranı (8095) açılmıyor"
[ "$(post_sale 8095 "$(cat /proc/sys/kernel/random/uuid)")" = 200 ] && grep -q '"ok":true' "$E2E_ROOT/sale.json" ||
  fail "iptalden sonra satış alınamadı: $(cat "$E2E_ROOT/sale.json")"
wait_port 5437 1
pass "iptal edilen çıkış: soruya evet, iptalden sonra kasa, 8090/8095/5437 ve satış çalışıyor"

# ---- the real end of the session
kill "$INHIBIT_PID"
wait "$INHIBIT_PID" 2>/dev/null || true
INHIBIT_PID=
gs_wait 10 "itiraz kalkmadı" inhibited false
mark_log
gnome-session-quit --logout --no-prompt || gs_fail "gnome-session-quit"
wait_log "oturum sona eriyor; kasa kapanıyor" 15
# the session waits for the till: when gnome-session has ended, the till has ended before it
end=$((SECONDS + 90))
while kill -0 "$TILL_PID" 2>/dev/null; do
  if ! kill -0 "$GS_PID" 2>/dev/null && kill -0 "$TILL_PID" 2>/dev/null; then
    gs_fail "oturum, kasanın kapanmasını beklemeden bitti"
  fi
  [ $SECONDS -lt $end ] || fail "kasa 90 sn'de kapanmadı"
  sleep 0.1
done
code=0; wait "$TILL_PID" || code=$?
[ "$code" -eq 0 ] || fail "oturum sonunda çıkış kodu $code"
wait_gone "$GS_PID" 30
GS_PID=
after_mark | sed -n 's/^\[[^]]*\] //p' |
  grep -E "^(oturum sona eriyor; kasa kapanıyor|uygulama kapanıyor|PostgreSQL durduruldu \(0\)|oturum bitiyor; Borvek Agent durduruldu \(0\))$" |
  tr '\n' '|' |
  grep -qx "oturum sona eriyor; kasa kapanıyor|uygulama kapanıyor|PostgreSQL durduruldu (0)|oturum bitiyor; Borvek Agent durduruldu (0)|" ||
  fail "kapanış günlüğü sırası yanlış"
[ ! -e "$DATA/pgdata/postmaster.pid" ] || fail "postmaster.pid kaldı"
# the agent, which outlives a quit of the till, ends with the session
end=$((SECONDS + 10))
until port_closed 8631; do [ $SECONDS -lt $end ] || fail "oturum sonunda agent sürüyor"; sleep 0.2; done
port_closed 8090 && port_closed 8095 && port_closed 5437 || fail "oturum sonunda portlar açık kaldı"
[ "$(grep -c "^açıldı" "$E2E_ROOT/dialog.txt")" -eq 1 ] || gs_fail "itirazsız çıkışta kapanış penceresi açıldı"
pass "oturumun sonu: yığın ve agent sırayla durdu, portlar kapandı, oturum kasayı bekledi"
