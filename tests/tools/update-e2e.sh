# Shared by the self-update end-to-end tests (tests/scripts/update*.test.sh); sourced after
# tests/scripts/lib/e2e.sh.
#
# Each test runs a copy of the built bundle as version 1.0.0, in an application folder and with a
# temporary folder whose names the shell would misread if the installer quoted them badly. The
# copy trusts a signing key made here and asks a local HTTPS server (node, certificate of a
# throw-away CA trusted through SSL_CERT_FILE) for its feed.
# shellcheck shell=bash

TOOLS=$RARE_SOURCE_DIR/tests/tools
BUILT_BUNDLE=$RARE_BUNDLE
UPD=$E2E_ROOT/guncelleme
WWW=$UPD/www
SERVER_PID=
NEW_PID=
A11Y_BUS_PID=

a11y() { /usr/bin/python3 "$TOOLS/a11y.py" "$@"; }

upd_setup() {
  # An accessibility bus of this test's own, for the tills and for a11y.py: the session's may
  # belong to a test that has ended.
  export AT_SPI_BUS_ADDRESS="unix:path=$E2E_ROOT/a11y-bus"
  dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --address="$AT_SPI_BUS_ADDRESS" \
    --nofork >/dev/null 2>&1 &
  A11Y_BUS_PID=$!
  APPS="$E2E_ROOT/Uygulamalar 'tek' \$(touch SIZINTI) \`touch SIZINTI2\` \\ yol"
  export TMPDIR="$E2E_ROOT/geçici \"çift\" \$HOME/"
  mkdir -p "$WWW/borvek-rare" "$APPS" "$TMPDIR"
  sh "$TOOLS/make-test-ca.sh" "$UPD/ca"
  export SSL_CERT_FILE=$UPD/ca/ca.pem
  local k
  for k in imza baska; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$UPD/$k.key" 2>/dev/null
  done
  openssl pkey -in "$UPD/imza.key" -pubout -out "$UPD/imza.pub"
  node "$TOOLS/update-server.js" "$UPD/ca/server.pem" "$UPD/ca/server.key" "$WWW" "$UPD/port" \
    "$UPD/istekler.log" >>"$UPD/sunucu.txt" 2>&1 &
  SERVER_PID=$!
  local end=$((SECONDS + 20))
  until [ -s "$UPD/port" ]; do
    [ $SECONDS -lt $end ] || fail "güncelleme sunucusu açılmadı"
    sleep 0.1
  done
  FEED=https://127.0.0.1:$(cat "$UPD/port")/borvek-rare/latest.json

  cp -a "$BUILT_BUNDLE" "$APPS/BorvekRare.app"
  RARE_BUNDLE=$APPS/BorvekRare.app
  RARE_BIN=$RARE_BUNDLE/bin/borvek-rare
  upd_info "$RARE_BUNDLE" 1.0.0
  cp "$UPD/imza.pub" "$RARE_BUNDLE/resources/update.pub"
  trap upd_cleanup EXIT
}

# upd_info BUNDLE VERSION: the bundle's information file with that version and the test feed.
upd_info() {
  /usr/bin/python3 -c 'import json,sys
p=sys.argv[1]+"/Info.json"; d=json.load(open(p)); d["version"]=sys.argv[2]; d["feed"]=sys.argv[3]
open(p,"w").write(json.dumps(d, ensure_ascii=False, indent=4)+"\n")' "$1" "$2" "$FEED"
}

upd_version() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]+"/Info.json"))["version"])' "$1"; }

# upd_package VERSION NAME: a package of the built bundle as VERSION, served as NAME.
upd_package() {
  local stage=$UPD/paket-$2
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -a "$BUILT_BUNDLE" "$stage/BorvekRare.app"
  upd_info "$stage/BorvekRare.app" "$1"
  cp "$UPD/imza.pub" "$stage/BorvekRare.app/resources/update.pub"
  bsdtar --format zip -cf "$WWW/$2" -C "$stage" BorvekRare.app
}

# upd_sign NAME [KEY]: the Base64 signature of a served package (by the trusted key unless told).
upd_sign() { openssl dgst -sha256 -sign "$UPD/${2:-imza}.key" "$WWW/$1" | openssl base64 -A; }

# upd_feed VERSION NAME SIGNATURE [NOTES]: the feed offers that package for this platform.
upd_feed() {
  /usr/bin/python3 -c 'import json,sys
v,url,sig,notes,plat,out=sys.argv[1:]
open(out,"w").write(json.dumps({"version":v,"notes":notes,"platforms":{plat:{"url":url,"signature":sig},
  "darwin-universal":{"url":url+".mac","signature":sig}}}))' \
    "$1" "https://127.0.0.1:$(cat "$UPD/port")/$2" "$3" "${4:-}" "linux-$(uname -m)" "$WWW/borvek-rare/latest.json"
}

# upd_login PID: a cashier logs in on the sales page of that till (typing into its window).
upd_login() {
  a11y wait "$1" entry "Adınız" 120 || fail "giriş sayfası yok"
  sleep 1  # the page's load has finished and the till has brought its window forward
  local w
  w=$(xdotool search --onlyvisible --pid "$1" --name 'Borvek Rare' 2>/dev/null | head -n 1)
  [ -n "$w" ] || fail "kasa penceresi yok"
  xdotool windowactivate --sync "$w" 2>/dev/null || true
  xdotool type --delay 40 "Deneme"
  xdotool key Return
  a11y wait "$1" "push button" "Nakit" 60 || fail "satış ekranı açılmadı"
}

# Pids of processes whose program is exactly PATH (no pattern: the path holds regex characters).
pids_of() {
  local p a0
  for p in /proc/[0-9]*; do
    a0=$(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | head -n 1) || continue
    [ "$a0" = "$1" ] || continue
    # the agent's keeper runs the same program for the session; it is no till
    [ "$(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | sed -n 2p)" != --ajan ] && echo "${p#/proc/}"
  done
  return 0
}

# upd_wait_restart SECONDS: the till the installer started (another pid running the bundle's program,
# not the placement of the new bundle).
upd_wait_restart() {
  local end=$((SECONDS + $1)) p a1
  while [ $SECONDS -lt $end ]; do
    for p in $(pids_of "$RARE_BIN"); do
      a1=$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | sed -n 2p) || continue
      if [ "$p" != "$TILL_PID" ] && [ "$a1" != "--guncelleme-yerlestir" ]; then
        NEW_PID=$p
        return 0
      fi
    done
    sleep 0.3
  done
  fail "yeni kasa başlamadı"
}

# The till's full quit through SIGTERM, as at log-out; waits until it has stopped its stack.
upd_stop() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || return 0
  local end=$((SECONDS + 90))
  while kill -0 "$p" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { kill -KILL "$p"; break; }
    sleep 0.2
  done
}

# Nothing the hostile folder names spell out may ever run.
no_injection() {
  local d
  for d in "$E2E_ROOT" "$APPS" "$TMPDIR" "$PWD" "$HOME" "$DATA"; do
    [ ! -e "$d/SIZINTI" ] && [ ! -e "$d/SIZINTI2" ] || fail "klasör adındaki komut çalıştı ($d)"
  done
}

upd_cleanup() {
  set +e
  [ -n "$NEW_PID" ] && upd_stop "$NEW_PID"
  [ -n "$TILL_PID" ] && upd_stop "$TILL_PID"
  # whatever still runs from the bundle under test (found by exact path, ended by pid)
  local p a0
  for p in /proc/[0-9]*; do
    a0=$(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | head -n 1)
    case "$a0" in "$RARE_BUNDLE"/*) kill -TERM "${p#/proc/}" 2>/dev/null ;; esac
  done
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
  [ -n "$A11Y_BUS_PID" ] && kill "$A11Y_BUS_PID" 2>/dev/null
  cleanup
}
