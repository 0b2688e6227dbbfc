#!/usr/bin/env bash
# Mini mode: the sales page asks for it, the till window hides and a 240x90 badge sits at the
# top-right corner of the primary screen's work area, above a window of another program and on
# every workspace. A double-click, Enter, Escape or Space on it (or the page's mini_exit) brings
# the till back; other keys do not. A second entry reuses the one badge. Ctrl+Q in mini mode asks
# for the full quit. Screenshot of the badge.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"

two_screens
first_start
start_till
wait_hellos 1 120
wait_until 20 "kasa penceresi görünmedi" visible

# the primary's work area is 960,30 948x1050: the badge's corner is (960 + 948 - 240, 30)
BADGE="1668 30 240 90"
badge() { windows_at "$BADGE"; }
has_badge() { [ -n "$(badge)" ]; }
no_badge() { [ -z "$(badge)" ]; }
# every window of the till that has the badge's size, shown or not
badges() {
  local w n=0
  for w in $(till_windows); do
    xwininfo -id "$w" | grep -q '^  Width: 240$' && xwininfo -id "$w" | grep -q '^  Height: 90$' && n=$((n + 1))
  done
  echo $n
}
# The screen shows the badge's own picture where the badge is.
badge_on_top() {
  import -window "$1" "$E2E_ROOT/badge.png" && import -window root -crop 240x90+1668+30 +repage "$E2E_ROOT/there.png" &&
    [ "$(compare -metric AE "$E2E_ROOT/badge.png" "$E2E_ROOT/there.png" null: 2>&1)" = 0 ]
}
enter_mini() {  # NAME
  local n
  n=$(count_log 'mini gösterildi, ana ekran gizlendi')
  drive "$1" "await window.__TAURI__.core.invoke('mini_enter'); return true;"
  expect "$1" true
  wait_until 10 "mini satırı yok" holds -gt "$n" count_log 'mini gösterildi, ana ekran gizlendi'
  wait_until 10 "rozet köşede görünmedi" has_badge
  wait_until 10 "ana pencere gizlenmedi" hidden
}
back_to_main() {  # WHAT
  local n=$1
  wait_until 10 "$2: mini → ana ekran satırı yok" holds -gt "$n" count_log 'mini → ana ekran'
  wait_until 10 "$2: ana pencere gelmedi" visible
  wait_until 10 "$2: rozet gizlenmedi" no_badge
}

enter_mini mini1
b=$(badge)
props=$(xprop -id "$b" _NET_WM_STATE _NET_WM_WINDOW_TYPE _NET_WM_DESKTOP)
# (openbox shows "on every workspace" as the desktop 0xFFFFFFFF, not as a sticky state)
for p in _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_SKIP_PAGER \
         _NET_WM_WINDOW_TYPE_UTILITY; do
  grep -q "$p" <<<"$props" || fail "rozette $p yok: $props"
done
grep -q '_NET_WM_DESKTOP(CARDINAL) = 4294967295' <<<"$props" || fail "rozet her masaüstünde değil: $props"
[ "$(xdotool getactivewindow 2>/dev/null)" = "$b" ] || fail "rozet klavyeyi almadı"
sleep 1
shot mini "$b"
pass "rozet çalışma alanının sağ üst köşesinde ($BADGE), üstte, her masaüstünde, görev çubuğunda yok"

# a window of another program over the corner, and active: the badge stays above it
xmessage -geometry 700x300+1300+0 "Başka bir program" >"$E2E_ROOT/xmessage.log" 2>&1 &
OTHER_PIDS+=($!)
xmessage_window() { xdotool search --onlyvisible --classname '^xmessage$' 2>/dev/null | head -n 1; }
xmessage_up() { [ -n "$(xmessage_window)" ]; }
wait_until 10 "xmessage açılmadı" xmessage_up
xm=$(xmessage_window)
xdotool windowactivate --sync "$xm" 2>/dev/null || true
sleep 0.5
[ "$(xdotool getactivewindow 2>/dev/null)" = "$xm" ] || fail "öteki pencere etkinleşmedi"
stack=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,//g')
pos() { local i=0 w; for w in $stack; do [ $((w)) = $(($1)) ] && { echo $i; return; }; i=$((i + 1)); done; echo -1; }
[ "$(pos "$b")" -gt "$(pos "$xm")" ] || fail "rozet öteki pencerenin altında: $stack"
badge_on_top "$b" || fail "köşede rozet görünmüyor"
pass "rozet etkin başka bir pencerenin üstünde"

# another workspace
desktops=$(xdotool get_num_desktops)
[ "$desktops" -ge 2 ] || fail "masaüstü sayısı: $desktops"
xdotool set_desktop 1
sleep 1
xwininfo -id "$b" | grep -q 'Map State: IsViewable' || fail "rozet 2. masaüstünde görünmüyor"
badge_on_top "$b" || fail "2. masaüstünde köşede rozet yok"
xdotool set_desktop 0
kill "${OTHER_PIDS[-1]}"
pass "rozet öteki masaüstünde de görünüyor"

# double-click: back to the till
n=$(count_log 'mini → ana ekran')
xdotool mousemove 1788 75 click --repeat 2 --delay 80 1
back_to_main "$n" "çift tık"
pass "çift tık satış ekranına döndürdü"

# a single click does nothing; keys: Enter, Escape, Space return, others do not
enter_mini mini2
[ "$(badges)" -eq 1 ] || fail "ikinci girişte ikinci bir rozet: $(badges)"
[ "$(count_log 'mini gösterildi, ana ekran gizlendi')" -eq 2 ] || fail "iki giriş iki satır yazmadı"
xdotool mousemove 1788 75 click 1
xdotool key a Tab BackSpace
sleep 1.5
hidden && has_badge || fail "tek tık ya da başka tuş rozeti kapattı"
for key in Return Escape space; do
  n=$(count_log 'mini → ana ekran')
  xdotool key "$key"
  back_to_main "$n" "$key"
  enter_mini "mini.$key"
done
[ "$(badges)" -eq 1 ] || fail "birden çok rozet penceresi: $(badges)"
pass "Enter, Escape, Boşluk döndürdü; tek tık ve başka tuşlar döndürmedi; tek rozet"

# the page's own way back
n=$(count_log 'mini → ana ekran')
drive back "await window.__TAURI__.core.invoke('mini_exit'); return true;"
expect back true
back_to_main "$n" "mini_exit"
pass "mini_exit satış ekranına döndürdü"

# Ctrl+Q in mini mode asks for the full quit; "Hayır" keeps everything
enter_mini mini3
refuse_quit xdotool key ctrl+q
has_badge || fail "rozet kayboldu"
pass "mini kipte Ctrl+Q tam kapatma sorusunu açtı, Hayır her şeyi bıraktı"
