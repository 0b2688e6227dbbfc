#!/usr/bin/env bash
# Another account and the discovery port, on a shop network of the test's own: a user namespace
# of the till user (its own account, an inner root that sets the network up, and "nobody" as the
# other account, from the user's subordinate ids) with a network namespace in which the till's LAN
# address is 10.77.0.1, and a terminal in a second network namespace at 10.77.0.2 at the other end
# of a virtual cable. The other account binds UDP 8096 on the till's LAN address with address
# reuse (the more specific socket would get every probe sent there and could answer with a false
# server): the bind fails, and the terminal's probe is answered by the till with its own address.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/../../scripts/lib.sh"

me=$(id -un) uid=$(id -u) gid=$(id -g)
sub=$(awk -F: -v u="$me" '$1 == u && $3 >= 65535 { print $2; exit }' /etc/subuid 2>/dev/null) || true
subg=$(awk -F: -v u="$me" '$1 == u && $3 >= 65535 { print $2; exit }' /etc/subgid 2>/dev/null) || true
if ! command -v newuidmap >/dev/null || [ -z "$sub" ] || [ -z "$subg" ]; then
  echo "newuidmap ya da $me için alt kimlikler (/etc/subuid, /etc/subgid) yok" >&2
  exit 77
fi

HOLDERS=() SESSION=
finish() {
  set +e
  [ -z "${RARE_FOREIGN:-}" ] || other close >/dev/null 2>&1
  cleanup_lan
  cleanup
}
cleanup_lan() {
  set +e
  if [ -n "$TILL_PID" ] && kill -0 "$TILL_PID" 2>/dev/null; then
    kill -TERM "$TILL_PID"
    for _ in $(seq 150); do kill -0 "$TILL_PID" 2>/dev/null || break; sleep 0.2; done
  fi
  # the private session inside ends its servers once the till is gone
  [ -z "$SESSION" ] || { for _ in $(seq 100); do kill -0 "$SESSION" 2>/dev/null || break; sleep 0.1; done; kill "$SESSION"; }
  [ -z "${FOREIGN_PID:-}" ] || kill "$FOREIGN_PID" 2>/dev/null
  # a holder ends with its sleep (unshare itself ignores the signal)
  for h in "${HOLDERS[@]}"; do kill "$h" 2>/dev/null; done
}
trap finish EXIT

# hold CMD...: CMD (an unshare or an nsenter into one) keeps a new namespace open; its pid in HELD
# (it keeps neither the test's output nor the end-to-end lock open)
hold() {
  "$@" --fork --kill-child sleep infinity >/dev/null 2>&1 9>&- &
  local p=$! end=$((SECONDS + 10))
  HELD=
  until HELD=$(pgrep -P "$p" -x sleep); do [ $SECONDS -lt $end ] || fail "ad alanı açılmadı: $*"; sleep 0.1; done
  HOLDERS+=("$HELD")
}
hold unshare --user --net
NS=$HELD
# inner root (network set-up), the till's own account, and nobody as the other account
newuidmap "$NS" 0 "$sub" 1 "$uid" "$uid" 1 65534 $((sub + 65534)) 1 || fail "newuidmap"
newgidmap "$NS" 0 "$subg" 1 "$gid" "$gid" 1 65534 $((subg + 65534)) 1 || fail "newgidmap"
as_root() { nsenter -t "$NS" -U -n -- "$@"; }
as_till() { nsenter -t "$NS" -U -n -S "$uid" -G "$gid" -- "$@"; }
# the terminal's network: a second network namespace of the same user namespace
hold nsenter -t "$NS" -U -n -- unshare --net
TERMINAL=$HELD
as_root sh -e -c '
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip link set v0 up
  ip link set v1 netns "$1"' - "$TERMINAL" || fail "kasanın ağı kurulamadı"
nsenter -t "$TERMINAL" -U -n -- sh -e -c '
  ip link set lo up
  ip addr add 10.77.0.2/24 dev v1
  ip link set v1 up' || fail "terminalin ağı kurulamadı"
as_till ip -br addr | grep -q '10\.77\.0\.1/24' || fail "kasanın LAN adresi yok"

# probe ADDRESS: the terminal's probe to ADDRESS:8096 and the first answer, "" when none comes in 2 s
probe() { nsenter -t "$TERMINAL" -U -n -S "$uid" -G "$gid" -- python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
s.sendto(b"BORVEK-RARE?", (sys.argv[1], 8096))
try:
    print(s.recv(512).decode())
except OSError:
    print("")
PY
}
# the other account: the listener of the end-to-end tests, started by the inner root, as nobody
RARE_FOREIGN=$E2E_ROOT/yabanci.sock
nsenter -t "$NS" -U -n -- python3 "$RARE_SOURCE_DIR/tests/tools/foreign-port.py" "$RARE_FOREIGN" nobody \
  >>"$E2E_ROOT/yabanci.txt" 2>&1 9>&- &
FOREIGN_PID=$!
end=$((SECONDS + 20))
until [ -S "$RARE_FOREIGN" ] && [ "$(other datagrams 2>/dev/null)" = 0 ]; do
  [ $SECONDS -lt $end ] || fail "başka hesabın dinleyicisi açılmadı"; sleep 0.2
done

# --- the till in the namespace, in a desktop session of its own there --------------------------
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
as_till env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR bash -c '. "$1"; shift; private_session "$@"' - \
  "$RARE_SOURCE_DIR/scripts/lib.sh" "$RARE_BIN" --arkaplan >>"$E2E_ROOT/stdout.txt" 2>&1 9>&- &
SESSION=$!
end=$((SECONDS + 60))
until [ -n "$TILL_PID" ]; do
  [ $SECONDS -lt $end ] || fail "kasa başlamadı"
  sleep 0.2
  for p in $(pgrep -u "$uid" -x borvek-rare); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "XDG_DATA_HOME=$XDG_DATA_HOME" && TILL_PID=$p
  done
done
wait_log "8090 hazır" 300
wait_log "ağda bulunma açık \(UDP 8096\)" 5
reply=$(probe 10.77.0.1)
echo "$reply" | grep -q '"ip":"10\.77\.0\.1"' || fail "terminal kasayı bulamadı: $reply"
pass "terminal 10.77.0.2'den kasayı 10.77.0.1'de buldu"

# --- the other account on the till's LAN address -----------------------------------------------
bound=$(other udp 8096 10.77.0.1)
case $bound in
  hata*Errno\ 98*) ;;
  ok) ;;  # bound after all: then it must receive nothing
  *) fail "başka hesabın bağlanma denemesi: $bound" ;;
esac
for _ in 1 2 3; do
  reply=$(probe 10.77.0.1)
  echo "$reply" | grep -q '"app":"borvek-kasa"' && echo "$reply" | grep -q '"ip":"10\.77\.0\.1"' ||
    fail "yoklamayı kasa yanıtlamadı: $reply"
done
[ "$(other datagrams)" = 0 ] || fail "başka hesabın soketi yoklama aldı: $(other datagrams)"
pass "başka hesabın SO_REUSEADDR ile 10.77.0.1:8096'ya bağlanması: $([ "$bound" = ok ] && echo "hiçbir şey almadı" || echo "reddedildi"); yoklamaları kasa yanıtladı"
kill -0 "$TILL_PID" || fail "kasa kapandı"
