#!/usr/bin/env bash
# The agent outlives the till but not the desktop session it was started in: kept across a full
# quit and a restart of the till, it ends when that session ends, though no till runs any more,
# so that the next account's till finds port 8631 free.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/../../scripts/lib.sh"

# a desktop session of its own (session bus and keyring, on the test's screen) that the test ends
# by creating the file "bitir"
SESSION_PID=
trap '[ -z "$SESSION_PID" ] || { touch "$E2E_ROOT/bitir"; wait "$SESSION_PID"; }; cleanup' EXIT
(
  unset XDG_RUNTIME_DIR
  private_session bash -c 'printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS" >"$1/oturum.tmp" && mv "$1/oturum.tmp" "$1/oturum"
    until [ -e "$1/bitir" ]; do sleep 0.2; done' - "$E2E_ROOT"
) &
SESSION_PID=$!
end=$((SECONDS + 30))
until [ -s "$E2E_ROOT/oturum" ]; do [ $SECONDS -lt $end ] || fail "özel oturum açılmadı"; sleep 0.2; done
BUS=$(cat "$E2E_ROOT/oturum")

agent_pids() { pgrep -u "$(id -u)" -f "$DATA/agent/borvek-agent\.js" | tr '\n' ' '; }
agent_up() { curl -sf --max-time 5 http://127.0.0.1:8631/health | grep -q '"ok":true'; }

DBUS_SESSION_BUS_ADDRESS=$BUS start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "Borvek Agent başlatıldı" 1
agent_up || fail "agent yanıt vermiyor"
first=$(agent_pids)
stop_till
agent_up || fail "kasa kapanınca agent da durdu"
[ "$(agent_pids)" = "$first" ] || fail "agent süreçleri değişti: $first -> $(agent_pids)"
pass "tamamen kapanan kasanın agent'ı çalışıyor"

mark_log
DBUS_SESSION_BUS_ADDRESS=$BUS start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "Borvek Agent zaten çalışıyor \(8631\)" 1
stop_till
agent_up && [ "$(agent_pids)" = "$first" ] || fail "yeniden açılan kasadan sonra agent yok ya da başka"
pass "yeniden açılan kasa aynı agent'ı buldu ve bıraktı"

# the session ends with no till running: the agent goes with it
touch "$E2E_ROOT/bitir"
wait "$SESSION_PID" || true
SESSION_PID=
end=$((SECONDS + 20))
until port_closed 8631 && [ -z "$(agent_pids)" ]; do
  [ $SECONDS -lt $end ] || fail "oturum bitti, agent sürüyor: $(agent_pids)"
  sleep 0.2
done
pass "başlatıldığı oturum bitince agent da bitti; 8631 boş"
