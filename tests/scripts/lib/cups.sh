# A private CUPS server on the loopback address for the printing tests and benchmark: its own
# configuration, spool, log and state folders under DIR, run as the current user, never the
# machine's. After start_cups, CUPS_SERVER points libcups (and the till) at it.
# shellcheck shell=bash

CUPS_PID=

# start_cups DIR [BACKEND...]: starts cupsd in the foreground of a child; sets CUPS_PORT and exports
# CUPS_SERVER. The server's programs are the machine's, and each BACKEND (a program of the test's
# own) is one more backend beside Debian's, under its own file name.
start_cups() {
  local dir=$1 p f
  shift
  mkdir -p "$dir"/{spool,log,state,cache,out} "$dir/spool/tmp" "$dir/bin/backend"
  for f in /usr/lib/cups/*; do
    [ "$(basename "$f")" = backend ] || ln -sfn "$f" "$dir/bin/"
  done
  for f in /usr/lib/cups/backend/*; do ln -sfn "$f" "$dir/bin/backend/"; done
  for f in "$@"; do install -m 0755 "$f" "$dir/bin/backend/"; done
  chmod 0710 "$dir/spool"
  while :; do
    p=$((20000 + RANDOM % 20000))
    ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break
  done
  CUPS_PORT=$p
  cat >"$dir/cupsd.conf" <<CONF
Listen 127.0.0.1:$CUPS_PORT
LogLevel warn
Browsing No
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat >"$dir/cups-files.conf" <<CONF
User $(id -un)
Group $(id -gn)
SystemGroup $(id -gn)
ServerRoot $dir
ServerBin $dir/bin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
FileDevice Yes
Sandboxing Relaxed
CONF
  /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/stdout" 2>&1 &
  CUPS_PID=$!
  export CUPS_SERVER=127.0.0.1:$CUPS_PORT
  local end=$((SECONDS + 20))
  until lpstat -r >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ] || ! kill -0 "$CUPS_PID" 2>/dev/null; then
      cat "$dir/log/stdout" "$dir/log/error_log" >&2 2>/dev/null
      echo "cupsd başlamadı" >&2
      return 1
    fi
    sleep 0.1
  done
}

stop_cups() {
  [ -n "$CUPS_PID" ] || return 0
  kill "$CUPS_PID" 2>/dev/null
  wait "$CUPS_PID" 2>/dev/null
  CUPS_PID=
}
