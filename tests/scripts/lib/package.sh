# Helpers of the tests of the installed Debian package (after lib/e2e.sh): the till user's data
# folder that outlives the tests (the package's removal and upgrade must leave it alone), and the
# till started from its launcher.
# shellcheck shell=bash

export XDG_DATA_HOME=$HOME/.local/share/BorvekRare-paket
DATA=$XDG_DATA_HOME/BorvekRare
LOG=$DATA/error.log
MARKER=$XDG_DATA_HOME/paket-testi  # installed version and the sale's id; the test command checks it

# Starts the till from its launcher name, as the desktop does; its pid in TILL_PID.
launch_packaged() {
  gtk-launch com.zenarteks.borvekkasa >/dev/null 2>&1 || fail "başlatıcıdan açılamadı"
  for _ in $(seq 100); do TILL_PID=$(pgrep -n -u "$(id -u)" -x borvek-rare) && [ -n "$TILL_PID" ] && break; sleep 0.1; done
  [ -n "$TILL_PID" ] || fail "kasa süreci yok"
}

# The till's orderly end at log-out: it stops its database.
stop_packaged() {
  kill -TERM "$TILL_PID"
  wait_gone "$TILL_PID" 90
  wait_log "PostgreSQL durduruldu \(0\)" 5
  pass "kapandı"
}
