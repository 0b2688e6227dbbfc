#!/usr/bin/env bash
# The shop makes the other monitor the primary one (two-screen display of these tests: the primary
# on the right, the second screen on its left; then the left one becomes primary): the main window
# and the badge move to the new primary; a customer display, whether the page asks with the new
# screen list or with the one it read before the change, opens on the monitor without the main
# window and above the till's windows.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"

RIGHT="960 0 960 1080"   # the whole right screen (the primary at first)
on_left() {  # the window lies on the left screen, in its work area (below the 30-pixel margin)
  read -r x y w h < <(geometry "$1")
  [ "$x" -eq 0 ] && [ "$y" -eq 30 ] && [ $((x + w)) -le 960 ] && [ "$w" -ge 900 ] && [ "$h" -eq 1050 ]
}
customers() { other_windows | awk '!($4 == 240 && $5 == 90)'; }  # all but the badge
customer_at() { [ "$(customers | wc -l)" -eq 1 ] && [ "$(customers | cut -d' ' -f2-)" = "$1" ]; }
# the window's place in the window manager's stacking order (higher is above)
stack_pos() {
  xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/, /\n/g' |
    awk -v w="$(printf '0x%x' "$1")" 'tolower($0) == tolower(w) { print NR }'
}
above_main() {
  local c m
  c=$(stack_pos "$1") m=$(stack_pos "$(main_window)")
  [ -n "$c" ] && [ -n "$m" ] && [ "$c" -gt "$m" ]
}

two_screens
first_start
start_till
wait_hellos 1 120
wait_until 20 "kasa penceresi görünmedi" visible
win=$(main_window)
[ "$(geometry "$win")" = "960 30 948 1050" ] || fail "pencere birincilin çalışma alanında değil: $(geometry "$win")"
# the page reads the screen list while the right screen is still the primary
drive before "return (await window.__TAURI__.core.invoke('screen_list')).map(s => s.left + ',' + s.isPrimary).join(' ');"
expect before '"0,true -960,false"'

# ---- the left screen becomes the primary
# (as the display settings do: the outputs' own monitors, the left output made primary)
mark_log
for m in Ana Yan; do xrandr --delmonitor "$m" >/dev/null; done
left=$(xrandr | awk '/ connected/ && /[0-9]+x[0-9]+\+0\+0/ { print $1; exit }')
[ -n "$left" ] || fail "soldaki çıkış yok: $(xrandr)"
xrandr --output "$left" --primary
wait_log "birincil ekran değişti: kasa penceresi yeni birincil ekrana taşınıyor" 15
wait_until 10 "ana pencere yeni birincil ekrana geçmedi: $(geometry "$win")" on_left "$win"
drive after "return (await window.__TAURI__.core.invoke('screen_list')).map(s => s.left + ',' + s.isPrimary).join(' ');"
expect after '"0,true 960,false"'
pass "birincil değişince ana pencere yeni birincilde: $(geometry "$win")"

drive mini "await window.__TAURI__.core.invoke('mini_enter'); return true;"
expect mini true
badge_on_left() {
  local b
  b=$(other_windows | awk '$4 == 240 && $5 == 90 { print $2, $3 }')
  read -r bx by <<<"$b"
  [ -n "$b" ] && [ "$by" -eq 30 ] && [ $((bx + 240)) -le 960 ] && [ $((bx + 240)) -ge 948 ]
}
wait_until 10 "rozet yeni birincilin köşesinde değil" badge_on_left
drive back "await window.__TAURI__.core.invoke('mini_exit'); return true;"
expect back true
wait_until 10 "ana pencere gelmedi" visible
on_left "$(main_window)" || fail "mini'den dönen pencere: $(geometry "$(main_window)")"
pass "rozet yeni birincilin köşesinde, mini'den dönüş yeni birincilde"

# ---- customer displays: asked with the new list, and with the stale one (which points at the
# screen the till's window is on now); both go to the other monitor, above the till
drive open1 "opened.a = window.open('/public/pos/customer.html', '_blank', 'left=960,top=0,width=960,height=1080'); return !!opened.a;"
expect open1 true
wait_until 15 "yeni listeyle istenen müşteri ekranı diğer ekranda açılmadı" customer_at "$RIGHT"
wait_until 10 "müşteri ekranı kasanın üstünde değil" above_main "$(customers | cut -d' ' -f1)"
# a new display takes the place of the one before
drive open2 "opened.b = window.open('/public/pos/customer.html', '_blank', 'left=-960,top=0,width=960,height=1080'); return !!opened.b;"
expect open2 true
wait_until 15 "eski listeyle istenen müşteri ekranı kasanın ekranında açıldı" customer_at "$RIGHT"
wait_until 10 "müşteri ekranı kasanın üstünde değil" above_main "$(customers | cut -d' ' -f1)"
pass "müşteri ekranı iki istekte de kasanın olmadığı ekranda ($RIGHT), kasanın üstünde"
