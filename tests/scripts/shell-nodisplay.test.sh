#!/usr/bin/env bash
# A till whose display cannot be opened (a login whose X authority is stale, an X server that is
# gone, no display at all) ends at once with a reason in error.log, and no server of its stack is
# left behind: no web server, database or agent runs, no port of the stack is held.
. "$(dirname "$0")/lib/e2e.sh"

XVFB_PID=
trap 'set +e; [ -z "$XVFB_PID" ] || kill "$XVFB_PID"; cleanup' EXIT

# an X server that lets in only the holders of its cookie
n=$((600 + RANDOM % 300))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
xauth -q -f "$E2E_ROOT/good" add ":$n" . "$(openssl rand -hex 16)"
xauth -q -f "$E2E_ROOT/stale" add ":$n" . "$(openssl rand -hex 16)"
Xvfb ":$n" -auth "$E2E_ROOT/good" -screen 0 1024x768x24 -nolisten tcp >"$E2E_ROOT/xvfb.log" 2>&1 &
XVFB_PID=$!
end=$((SECONDS + 15))
until DISPLAY=:$n XAUTHORITY=$E2E_ROOT/good xdpyinfo >/dev/null 2>&1; do
  [ $SECONDS -lt $end ] || fail "Xvfb açılmadı"
  sleep 0.1
done
! DISPLAY=:$n XAUTHORITY=$E2E_ROOT/stale xdpyinfo >/dev/null 2>&1 || fail "eski yetkiyle ekran açıldı"

nothing_left() {
  local p
  for p in 8090 8095 5437 8631; do port_closed "$p" || fail "$1: port $p tutuluyor"; done
  ! pgrep -u "$(id -u)" -f "^$RARE_BUNDLE/resources/" >/dev/null || fail "$1: yığından süreç kaldı: $(pgrep -af "^$RARE_BUNDLE/resources/")"
  ! pgrep -u "$(id -u)" -f "$DATA/agent/" >/dev/null || fail "$1: ajan çalışıyor"
  [ ! -e "$DATA/pgdata/postmaster.pid" ] || fail "$1: veritabanı çalışıyor"
}

# CASE DISPLAY XAUTHORITY: the till started with them ends with 1 and says why
for row in "eski X yetkisi|:$n|$E2E_ROOT/stale" "kapanmış X sunucusu|:$((n + 1))|$E2E_ROOT/good" "DISPLAY yok||"; do
  IFS='|' read -r name display auth <<<"$row"
  mark_log
  code=0
  env -u DISPLAY -u XAUTHORITY ${display:+DISPLAY=$display} ${auth:+XAUTHORITY=$auth} "$RARE_BIN" \
    >"$E2E_ROOT/out.txt" 2>&1 || code=$?
  [ "$code" -eq 1 ] || fail "$name: çıkış kodu $code"
  want="HATA: ekran açılamadı (DISPLAY=$display${auth:+, XAUTHORITY=$auth}): yığın başlatılmadı, kasa kapanıyor"
  after_mark | grep -qF "] $want" || fail "$name: günlükte neden yok: $(after_mark)"
  grep -qF "$want" "$E2E_ROOT/out.txt" || fail "$name: hata çıktısında neden yok"
  nothing_left "$name"
  pass "$name: kasa 1 ile bitti, günlükte neden, yığından hiçbir şey çalışmıyor"
done
