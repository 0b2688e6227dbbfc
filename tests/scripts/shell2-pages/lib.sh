# Helpers of the pop-up, mini-mode and tray end-to-end tests (after lib/e2e.sh): an X display of
# the test's own with two screens, a driver page that runs the test's scripts in the till's
# sales view, window geometry, the tray's exported menu, screenshots.
# shellcheck shell=bash

S2=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$S2/../lib/pages.sh"
CMDS=$E2E_ROOT/cmds
# Screenshots are kept beside the build (the documentation's pictures come from here).
SHOTS=${RARE_SHOTS_DIR:-${RARE_BUILD_DIR:-$E2E_ROOT}/screenshots}
COLLECTOR_PID= XVNC_PID= WM_PID=
OTHER_PIDS=()
mkdir -p "$CMDS" "$SHOTS"
SENT=0

s2_cleanup() {
  set +e
  # the till first, while its display is still there
  if [ -n "$TILL_PID" ] && kill -0 "$TILL_PID" 2>/dev/null; then
    kill -TERM "$TILL_PID"
    for _ in $(seq 150); do kill -0 "$TILL_PID" 2>/dev/null || break; sleep 0.2; done
  fi
  for p in "${OTHER_PIDS[@]}" $COLLECTOR_PID $WM_PID $XVNC_PID; do kill "$p" 2>/dev/null; done
  cleanup
}
trap s2_cleanup EXIT

# ---------------------------------------------------------------- display

# own_display: an X server of the test's own (Xvnc: one output per screen a viewer asks for,
# here two), and a window manager whose work area leaves 30 pixels at the top and 12 at the right.
own_display() {
  local n=$((300 + RANDOM % 300)) end
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvnc ":$n" -geometry 1920x1080 -depth 24 -SecurityTypes None -rfbport -1 -rfbunixpath "$E2E_ROOT/vnc.sock" \
    -AcceptSetDesktopSize=1 -nolisten tcp >"$E2E_ROOT/xvnc.log" 2>&1 &
  XVNC_PID=$!
  export DISPLAY=:$n
  end=$((SECONDS + 15))
  until xdpyinfo >/dev/null 2>&1 && [ -S "$E2E_ROOT/vnc.sock" ]; do
    [ $SECONDS -lt $end ] || fail "Xvnc açılmadı: $(tail -3 "$E2E_ROOT/xvnc.log")"
    sleep 0.1
  done
  php "$S2/rfb.php" "$E2E_ROOT/vnc.sock" 1920 1080 0,0,960,1080 960,0,960,1080 || fail "ikinci ekran çıkışı yok"
  xrandr | grep -q '^VNC-1 connected' || fail "ikinci ekran çıkışı yok: $(xrandr | grep -E '^VNC')"
  sed -e '/<margins>/,/<\/margins>/{s#<top>0</top>#<top>30</top>#;s#<right>0</right>#<right>12</right>#}' \
    /etc/xdg/openbox/rc.xml >"$E2E_ROOT/openbox.xml"
  openbox --config-file "$E2E_ROOT/openbox.xml" >/dev/null 2>&1 &
  WM_PID=$!
  end=$((SECONDS + 15))
  until [ "$(xprop -root _NET_WORKAREA 2>/dev/null | sed 's/.*= //' | cut -d, -f2 | tr -d ' ')" = 30 ]; do
    [ $SECONDS -lt $end ] || fail "pencere yöneticisi çalışma alanını ayarlamadı"
    sleep 0.1
  done
}

# layout left|above: two monitors made on the two outputs, "Ana" the primary one; the other is
# left of it (960x1080 each) or above it (1920x540 each).
layout() {
  local m
  for m in Ana Yan Ust; do xrandr --delmonitor "$m" >/dev/null 2>&1 || true; done
  case $1 in
    left)
      xrandr --setmonitor '*Ana' 960/254x1080/286+960+0 VNC-0 >/dev/null
      xrandr --setmonitor Yan 960/254x1080/286+0+0 VNC-1 >/dev/null ;;
    above)
      xrandr --setmonitor '*Ana' 1920/508x540/143+0+540 VNC-0 >/dev/null
      xrandr --setmonitor Ust 1920/508x540/143+0+0 VNC-1 >/dev/null ;;
  esac
  [ "$(xrandr --listmonitors | head -1)" = "Monitors: 2" ] || fail "iki ekran yok: $(xrandr --listmonitors)"
}

# two_screens [SETTING...]: the usual start of these tests: the display with the second screen left
# of the primary, the collector, and the till's settings file with the start-at-login question
# already answered, plus each KEY=VALUE line given.
two_screens() {
  own_display
  layout left
  start_collector
  mkdir -p "$XDG_CONFIG_HOME/BorvekRare"
  {
    printf '[BorvekRare]\ngirisOgesiSoruldu=true\n'
    [ $# -eq 0 ] || printf '%s\n' "$@"
  } >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
}

# geometry WINDOW: "x y width height" of a window on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^  Width/{w=$NF} /^  Height/{h=$NF} END{print x, y, w, h}'
}

# Visible windows of the till with exactly this geometry ("x y w h").
windows_at() {
  local w
  for w in $(till_windows --onlyvisible); do
    [ "$(geometry "$w")" = "$1" ] && echo "$w"
  done
  return 0
}

# Visible windows of the till other than the main window, as "id x y w h" lines.
other_windows() {
  local w main
  main=$(main_id)
  for w in $(till_windows --onlyvisible); do
    [ "$w" = "$main" ] && continue
    echo "$w $(geometry "$w")"
  done
  return 0
}

# wait_until SECONDS MESSAGE COMMAND...: polls the command until it succeeds.
wait_until() {
  local limit=$1 what=$2 end
  shift 2
  end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what ($limit sn); kasa pencereleri:$(describe_windows)"
    sleep 0.2
  done
}

# holds OP N COMMAND...: the number the command prints now compares (-eq, -gt, ...) with N.
holds() {
  local op=$1 n=$2
  shift 2
  [ "$("$@")" "$op" "$n" ]
}

# new_window BEFORE: prints the first visible window of the till not in BEFORE (a list of ids);
# fails when there is none.
new_window() {
  local w
  for w in $(till_windows --onlyvisible); do
    grep -qx "$w" <<<"$1" || { echo "$w"; return 0; }
  done
  return 1
}
window_gone() { ! till_windows --onlyvisible | grep -qx "$1"; }

# refuse_quit COMMAND...: the command asks for the full quit; the question comes, "Hayır" (Return)
# closes it and the till goes on with nothing quit.
# The question is the one window shown that was not there before (a window that was still going
# away when the command ran would upset a count of windows).
refuse_quit() {
  local before
  before=$(till_windows --onlyvisible)
  "$@"
  wait_until 10 "tam kapatma sorusu gelmedi" new_window "$before"
  local question
  question=$(new_window "$before")
  sleep 0.5
  xdotool key Return
  wait_until 10 "soru kapanmadı" window_gone "$question"
  sleep 1
  kill -0 "$TILL_PID" || fail "Hayır kasayı kapattı"
  [ "$(count_log 'tamamen kapatılıyor')" -eq 0 ] || fail "Hayır tam kapattı"
}

# The till's visible windows: id, name, geometry.
describe_windows() {
  local w
  for w in $(till_windows --onlyvisible); do
    printf '\n  %s "%s" %s' "$w" "$(xdotool getwindowname "$w" 2>/dev/null)" "$(geometry "$w")"
  done
}

# The till's visible main window (titled exactly "Borvek Rare"; xdotool's own name search is
# looser than that; the tray icon docked in an old-style tray bears that title too), or nothing.
main_id() {
  local w
  for w in $(till_windows --onlyvisible); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Borvek Rare" ] || continue
    xprop -id "$w" _XEMBED_INFO 2>/dev/null | grep -q '=' && continue
    echo "$w"
    return
  done
  return 0
}
visible() { [ -n "$(main_id)" ]; }

main_window() {
  local w
  w=$(main_id)
  [ -n "$w" ] || fail "görünür kasa penceresi yok"
  echo "$w"
}
hidden() { ! visible; }

# shot NAME [WINDOW]: a PNG of the whole screen or of one window into the screenshot folder.
shot() {
  import -window "${2:-root}" "$SHOTS/$1.png" || fail "ekran görüntüsü alınamadı: $1"
  echo "ekran görüntüsü: $SHOTS/$1.png"
}

# ---------------------------------------------------------------- driver page

# The collector: results, the queue of the driver's scripts and the sync target, on the loopback
# address, another origin than the sales server.
start_collector() {
  local www=$E2E_ROOT/www
  mkdir -p "$www"
  cp "$S2/router.php" "$www/"
  COLLECTOR_PORT=$(free_port)
  RESULTS=$RESULTS CMDS=$CMDS php -S "127.0.0.1:$COLLECTOR_PORT" -t "$www" "$www/router.php" \
    >"$E2E_ROOT/collector.log" 2>&1 &
  COLLECTOR_PID=$!
  wait_port "$COLLECTOR_PORT" 10
}

# The driver page in the installed application copy; the entry page leads to it.
install_driver() {
  [ -f "$DATA/app/public/pos/index.php" ] || fail "uygulama kopyası yok"
  mkdir -p "$DATA/app/public/test"
  cp "$S2/drive.html" "$S2/drive.js" "$DATA/app/public/test/"
  printf '<?php\nheader("Location: /public/test/drive.html?c=%s", true, 302);\n' "$COLLECTOR_PORT" \
    >"$DATA/app/public/pos/index.php"
}

# drive NAME JS: queues the body of an async function for the driver page; its result comes as
# the line "NAME<TAB>ok<TAB>JSON" (or "NAME<TAB>err<TAB>message").
drive() {
  SENT=$((SENT + 1))
  php -r 'echo json_encode(["name" => $argv[1], "js" => $argv[2]]);' "$1" "$2" >"$CMDS/.$SENT.json"
  mv "$CMDS/.$SENT.json" "$CMDS/$SENT.json"
}

# result NAME [SECONDS]: waits for the result and prints "ok<TAB>value" or "err<TAB>message".
result() {
  local end=$((SECONDS + ${2:-30})) line
  while :; do
    line=$(grep -F "$1	" "$RESULTS" | grep "^$(printf '%s' "$1" | sed 's/[.[\*^$]/\\&/g')	" | tail -n 1)
    [ -n "$line" ] && { printf '%s\n' "${line#*	}"; return; }
    [ $SECONDS -lt $end ] || fail_results "sonuç gelmedi: $1"
    sleep 0.2
  done
}

# expect NAME VALUE: the script NAME resolved with exactly this JSON value.
expect() {
  local got
  got=$(result "$1" "${3:-30}")
  [ "$got" = "ok	$2" ] || fail_results "$1: beklenen ok $2, gelen $got"
}

# hellos: how many times the driver page has (re)started.
hellos() { grep -c "^hello	" "$RESULTS" || true; }

wait_hellos() {
  local want=$1 end=$((SECONDS + ${2:-60}))
  until [ "$(hellos)" -ge "$want" ]; do
    [ $SECONDS -lt $end ] || fail_results "sürücü sayfası açılmadı ($want. kez)"
    sleep 0.2
  done
}

# json VALUE PATH: a member of a JSON text ("0.left"); booleans as true/false.
json() {
  php -r '$d = json_decode($argv[1], true);
    foreach (explode(".", $argv[2]) as $k) { if ($k === "") continue; $d = is_array($d) && array_key_exists($k, $d) ? $d[$k] : null; }
    echo is_bool($d) ? ($d ? "true" : "false") : (is_null($d) ? "null" : (is_array($d) ? json_encode($d, JSON_UNESCAPED_UNICODE) : $d));' "$1" "$2"
}

# A first start installs the application copy; the driver takes the entry page from then on.
first_start() {
  start_till "$@"
  wait_log "rare ekranı arkada hazır \(gizli\)|php.err\] .*GET /public/pos/login\.php" 120
  kill -TERM "$TILL_PID"
  wait_gone "$TILL_PID" 90
  install_driver
}
