# Helpers of the end-to-end tests. Each test runs the built bundle as the current (unprivileged)
# user inside the private desktop session of the test command (DISPLAY, D-Bus, keyring).
# shellcheck shell=bash
set -euo pipefail

: "${RARE_BUNDLE:?run through ctest}"
RARE_BIN=$RARE_BUNDLE/bin/borvek-rare

if [ "$(id -u)" -eq 0 ]; then
  echo "uçtan uca testler root olarak çalışmaz (scripts/test.sh kullanın)" >&2
  exit 77
fi
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "masaüstü oturumu yok (scripts/test.sh kullanın)" >&2
  exit 77
fi

# The stack's ports are fixed: one end-to-end test at a time on this machine, across build trees.
if { exec 9>>/tmp/rare-e2e.lock; } 2>/dev/null; then
  flock 9
fi

E2E_ROOT=$(mktemp -d /tmp/rare-e2e-XXXXXX)
export XDG_DATA_HOME=$E2E_ROOT/data XDG_CONFIG_HOME=$E2E_ROOT/config XDG_CACHE_HOME=$E2E_ROOT/cache
DATA=$XDG_DATA_HOME/BorvekRare
LOG=$DATA/error.log
TILL_PID=

fail() {
  echo "BAŞARISIZ: $*" >&2
  if [ -f "$LOG" ]; then
    echo "--- error.log (web sunucusu istek satırları hariç) ---" >&2
    grep -vE '\] php(-lan)?\.err\] \[[0-9]+\] \[' "$LOG" | tail -n 60 >&2
  fi
  echo "--- dinlenen portlar ---" >&2
  ss -ltnp 2>/dev/null | grep -E ':(8090|8095|5437|8631) ' >&2 || true
  exit 1
}
pass() { echo "tamam: $*"; }

# Starts the till in the background: start_till [ARGS...]; its pid in TILL_PID.
start_till() {
  "$RARE_BIN" "$@" >>"$E2E_ROOT/stdout.txt" 2>&1 &
  TILL_PID=$!
}

# mark_log: from now on wait_log looks only at lines written after this point.
LOG_MARK=0
mark_log() { LOG_MARK=$( (wc -l <"$LOG") 2>/dev/null || echo 0); }
# after_mark: the log's lines after the mark.
after_mark() { tail -n "+$((LOG_MARK + 1))" "$LOG"; }
# the start of a log message: its time, [YYYY-MM-DD HH:MM:SS]
LOG_ENTRY='^\[[0-9: -]{19}\] '

# mark_at REGEX: moves the mark to the last message (after the mark) matching the extended regex,
# so that the waits after it see only what came later (e.g. a second start's "8090 hazır", not the
# first one's).
mark_at() {
  local n
  n=$(after_mark | grep -nE "$LOG_ENTRY$1" | tail -1 | cut -d: -f1) || true
  [ -n "$n" ] || fail "günlükte yok: $1"
  LOG_MARK=$((LOG_MARK + n))
}

# wait_log REGEX [SECONDS]: waits for a log message (after the mark) matching the extended regex.
wait_log() {
  local re=$1 limit=${2:-60} end=$((SECONDS + ${2:-60}))
  while [ $SECONDS -lt $end ]; do
    # grep reads to the end: a grep -q that stops at the match leaves tail to die of SIGPIPE, and
    # pipefail makes that a miss when much was logged after the match
    [ -f "$LOG" ] && after_mark | grep -E "$LOG_ENTRY$re" >/dev/null && return 0
    sleep 0.2
  done
  fail "günlükte yok ($limit sn): $re"
}

# count_log REGEX: how many log messages match.
count_log() {
  local n
  n=$(grep -Ec "$LOG_ENTRY$1" "$LOG" 2>/dev/null) || true
  echo "${n:-0}"
}

# wait_gone PID [SECONDS]
wait_gone() {
  local end=$((SECONDS + ${2:-60}))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "süreç $1 bitmedi"
    sleep 0.2
  done
}

# The till's full quit through SIGTERM, as at log-out; it must have stopped its stack within 90 s.
stop_till() {
  kill -TERM "$TILL_PID"
  wait_gone "$TILL_PID" 90
}

# wait_port PORT [SECONDS]
wait_port() {
  local end=$((SECONDS + ${2:-60}))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "port $1 açılmadı"
    sleep 0.2
  done
}

# sales_page PORT [PIN]: logs the cashier Deneme in (on the shop's network port 8095 with the
# PIN set_pin gave) and fetches the sales screen into $E2E_ROOT/body; prints the status.
sales_page() {
  local jar=$E2E_ROOT/jar-$1
  curl -s -o /dev/null -c "$jar" -b "$jar" --max-time 10 -d ad=Deneme ${2:+-d pin=$2} \
    "http://127.0.0.1:$1/public/pos/login.php" || true
  curl -s -o "$E2E_ROOT/body" -w '%{http_code}' -b "$jar" --max-time 10 "http://127.0.0.1:$1/public/pos/index.php" || true
}

# set_pin NAME PIN: the owner sets a cashier's PIN on the till's own screen; prints the status.
set_pin() {
  local jar=$E2E_ROOT/jar-sahip u=http://127.0.0.1:8090/public/pos token
  curl -s -o /dev/null -c "$jar" -b "$jar" --max-time 10 -d ad=Sahip "$u/login.php" || true
  token=$(curl -s -b "$jar" --max-time 10 "$u/kasiyerler.php" | sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p' | head -n 1)
  curl -s -o /dev/null -w '%{http_code}' -b "$jar" --max-time 10 --data-urlencode "csrf=$token" -d islem=ayarla \
    --data-urlencode "ad=$1" --data-urlencode "pin=$2" --data-urlencode "pin2=$2" "$u/kasiyerler.php" || true
}

# post_sale PORT UUID: the cashier logged in by sales_page sells two loaves; prints the status,
# the answer is in $E2E_ROOT/sale.json.
post_sale() {
  curl -s -o "$E2E_ROOT/sale.json" -w '%{http_code}' -b "$E2E_ROOT/jar-$1" --max-time 10 \
    -H 'Content-Type: application/json' --data-binary '{"uuid":"'"$2"'","odeme":"nakit","satirlar":[{"kod":"EKM-01","miktar":2}]}' \
    "http://127.0.0.1:$1/public/pos/api.php?islem=satis" || true
}

# dismiss_alert: the till's critical alert waits for the cashier; it is confirmed, and the till then
# ends (wait_gone).
dismiss_alert() {
  local end=$((SECONDS + 20)) w
  until w=$(xdotool search --sync --onlyvisible --pid "$TILL_PID" --name 'Borvek Rare' 2>/dev/null | tail -1) && [ -n "$w" ]; do
    [ $SECONDS -lt $end ] || fail "uyarı penceresi yok"
    sleep 0.3
  done
  kill -0 "$TILL_PID" || fail "uyarı kapanmadan çıktı"
  xdotool windowactivate --sync "$w" key Return 2>/dev/null || xdotool key --window "$w" Return
  wait_gone "$TILL_PID" 60
}

port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# other COMMAND...: asks the listener of another account of the machine (tests/tools/foreign-port.py,
# served by the test command as root) and prints its answer; need_other skips a test without it.
need_other() {
  if [ -z "${RARE_FOREIGN:-}" ] || [ ! -S "$RARE_FOREIGN" ]; then
    echo "başka hesabın dinleyicisi yok (scripts/test.sh root olarak başlatır)" >&2
    exit 77
  fi
}
other() { python3 - "$RARE_FOREIGN" "$*" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode()); print(s.makefile().readline().strip())
PY
}

# Windows of the till on the X display (visible ones only with --onlyvisible).
till_windows() { xdotool search --pid "$TILL_PID" "$@" 2>/dev/null || true; }

# Stops everything a test may have left: the till, its web servers, the agent and the database.
cleanup() {
  set +e
  if [ -n "$TILL_PID" ] && kill -0 "$TILL_PID" 2>/dev/null; then
    kill -TERM "$TILL_PID"
    for _ in $(seq 150); do kill -0 "$TILL_PID" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$TILL_PID" 2>/dev/null
  fi
  pkill -f "^$RARE_BUNDLE/resources/php/php " 2>/dev/null
  pkill -f "$DATA/agent/borvek-agent.js" 2>/dev/null
  if [ -f "$DATA/pgdata/postmaster.pid" ]; then
    "$RARE_BUNDLE/resources/pgsql/bin/pg_ctl" stop -D "$DATA/pgdata" -m immediate -w -t 30 >/dev/null 2>&1
  fi
  rm -rf "$E2E_ROOT"
}
trap cleanup EXIT
