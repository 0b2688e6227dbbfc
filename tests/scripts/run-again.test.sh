#!/usr/bin/env bash
# The run command as a user without a desktop session, twice: the first run makes its private session,
# the till reaches the sales screen and takes a sale; ^C ends the till in order and the session with
# it; the second run finds the package key the first one kept in the user's keyring and reaches the
# sales screen with that sale still there.
. "$(dirname "$0")/lib/e2e.sh"

# a user of its own for the run command: home, data and settings (and so its login keyring) in this
# test's folder
RUN_HOME=$E2E_ROOT/home
mkdir -p "$RUN_HOME"
RUN_PID=

# Processes left of the run command: everything started under its home, but the agent, which the
# till leaves running at every exit (the next start finds it).
left_behind() {
  local p
  for p in $(pgrep -u "$(id -u)"); do
    { tr '\0' '\n' <"/proc/$p/environ" | grep -qxF "HOME=$RUN_HOME"; } 2>/dev/null || continue
    { tr '\0' ' ' <"/proc/$p/cmdline" | grep -qF "$DATA/agent/borvek-agent.js"; } 2>/dev/null && continue
    echo "$p:$(cat "/proc/$p/comm" 2>/dev/null)"
  done
  return 0
}

# The run command in a process group of its own, as a terminal would start it, without a desktop
# session (the build it does finds nothing to do).
run_command() {
  setsid env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u GNOME_KEYRING_CONTROL HOME="$RUN_HOME" \
    bash "$RARE_SOURCE_DIR/scripts/run.sh" >>"$E2E_ROOT/run.txt" 2>&1 9>&- &
  RUN_PID=$!
  for _ in $(seq 300); do
    TILL_PID=$(pgrep -u "$(id -u)" -g "$RUN_PID" -x borvek-rare) && break
    kill -0 "$RUN_PID" 2>/dev/null || { cat "$E2E_ROOT/run.txt" >&2; fail "çalıştırma komutu bitti"; }
    sleep 0.2
  done
  [ -n "$TILL_PID" ] || fail "çalıştırma komutu kasayı başlatmadı"
}

# ^C in the run command's terminal: the whole process group gets SIGINT.
stop_run() {
  kill -INT -- "-$RUN_PID"
  wait_gone "$TILL_PID" 90
  local code=0
  wait "$RUN_PID" || code=$?
  [ "$code" -eq 0 ] || fail "çalıştırma komutu $code ile bitti: $(tail -5 "$E2E_ROOT/run.txt")"
  wait_log "PostgreSQL durduruldu \(0\)" 5
  port_closed 8090 && port_closed 5437 || fail "sunucular açık kaldı"
  local left
  left=$(left_behind)
  [ -z "$left" ] || fail "çalıştırma komutundan geriye kalan süreçler: $left"
}

cleanup_run() {
  [ -z "$RUN_PID" ] || kill -INT -- "-$RUN_PID" 2>/dev/null || true
  sleep 1
  for p in $(left_behind); do kill -KILL "${p%%:*}" 2>/dev/null || true; done
  cleanup
}
trap cleanup_run EXIT

SALE=$(cat /proc/sys/kernel/random/uuid)
run_command
wait_log "Cihaz anahtarı üretildi \(sistem anahtarlığı\), key\.bin silindi" 120
wait_log "8090 hazır" 300
wait_log "php.err\] .*GET /public/pos/login\.php" 60
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
[ "$(post_sale 8090 "$SALE")" = 200 ] && grep -q '"tekrar":false' "$E2E_ROOT/sale.json" \
  || fail "satış kaydedilmedi: $(cat "$E2E_ROOT/sale.json")"
[ -s "$XDG_DATA_HOME/keyrings/login.keyring" ] || fail "oturumun anahtarlığı kullanıcının anahtarlık klasöründe değil"
pass "ilk çalıştırma: giriş sayfası, satış alındı"
stop_run
pass "Ctrl+C: kasa yığınını sırayla durdurdu, oturum kapandı"

mark_log
run_command
wait_log "BPack anahtarı sistem anahtarlığından okundu" 120
wait_log "8090 hazır" 300
wait_log "php.err\] .*GET /public/pos/login\.php" 60
[ "$(count_log 'HATA:')" -eq 0 ] || fail "hata: $(grep 'HATA:' "$LOG" | tail -1)"
[ "$(sales_page 8090)" = 200 ] || fail "ikinci çalıştırmada satış ekranı yok"
[ "$(post_sale 8090 "$SALE")" = 200 ] && grep -q '"tekrar":true' "$E2E_ROOT/sale.json" \
  || fail "ilk çalıştırmanın satışı yok: $(cat "$E2E_ROOT/sale.json")"
pass "ikinci çalıştırma: paket anahtarı anahtarlıktan okundu, satış ekranında ilk satış yerinde"
stop_run
RUN_PID=
pass "ikinci çalıştırma da sırayla kapandı"
