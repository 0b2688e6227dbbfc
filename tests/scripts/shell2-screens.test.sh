#!/usr/bin/env bash
# Screens that come and go, with the two-screen display of these tests (the primary on the right,
# the second screen on its left): the second screen is unplugged and plugged in again (its output
# disconnected and connected, as a cable does). The main window on the screen that goes is fitted
# onto the primary's work area; the customer display on it moves to the primary, and back to the
# second screen when that returns; the badge moved away goes back to the primary's corner; a
# customer display asked for where no screen is left lands on the primary. Screenshot of the
# customer display after the screen came back.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"

WORK="960 30 948 1050"     # the primary's work area
BADGE="1668 30 240 90"     # its top-right corner
SECOND="0 0 960 1080"      # the whole second screen
PRIMARY="960 0 960 1080"   # the whole primary

# unplug / replug: the X server loses or regains the second screen's output; then the till has
# laid its windows out for the screens left (and once more after the window manager's new work area).
unplug() {
  mark_log
  php "$S2/rfb.php" "$E2E_ROOT/vnc.sock" 1920 1080 960,0,960,1080 || fail "ekran çıkarılamadı"
  wait_log "ekran düzeni değişti \(1 ekran\)" 15
  sleep 2
}
replug() {
  mark_log
  php "$S2/rfb.php" "$E2E_ROOT/vnc.sock" 1920 1080 0,0,960,1080 960,0,960,1080 || fail "ekran takılamadı"
  wait_log "ekran düzeni değişti \(2 ekran\)" 15
  sleep 2
}
customers() { other_windows | awk '!($4 == 240 && $5 == 90)' | wc -l; }  # all but the badge
customer_at() { [ -n "$(windows_at "$1")" ] && [ "$(customers)" -eq 1 ]; }
badge_at() { [ -n "$(windows_at "$1")" ]; }
screen_count() {  # NAME N: the page's screen list has N screens
  drive "$1" "return (await window.__TAURI__.core.invoke('screen_list')).length;"
  expect "$1" "$2"
}

two_screens
first_start
start_till
wait_hellos 1 120
wait_until 20 "kasa penceresi görünmedi" visible
win=$(main_window)
[ "$(geometry "$win")" = "$WORK" ] || fail "pencere çalışma alanında değil: $(geometry "$win")"

# ---- the main window on the second screen when it goes
xdotool windowmove --sync "$win" 0 0 2>/dev/null || true
on_second() { [ "$(geometry "$win" | cut -d' ' -f1)" -lt 960 ]; }
wait_until 10 "pencere ikinci ekrana taşınamadı" on_second
unplug
wait_until 10 "ana pencere birincil ekrana sığdırılmadı" eval '[ "$(geometry "$win")" = "$WORK" ]'
screen_count list1 1
replug
[ "$(geometry "$win")" = "$WORK" ] || fail "ekran takılınca ana pencere kaydı: $(geometry "$win")"
screen_count list2 2
pass "ikinci ekrandaki ana pencere ekran çıkınca birincilin çalışma alanına sığdırıldı"

# ---- customer display on the second screen, badge moved onto it, then unplug and replug
drive open1 "opened.a = window.open('/public/pos/customer.html', '_blank', 'left=-960,top=0,width=960,height=1080'); return !!opened.a;"
expect open1 true
wait_until 15 "müşteri ekranı ikinci ekranda açılmadı" customer_at "$SECOND"
drive mini "await window.__TAURI__.core.invoke('mini_enter'); return true;"
expect mini true
wait_until 10 "rozet köşede görünmedi" badge_at "$BADGE"
badge=$(windows_at "$BADGE")
xdotool windowmove --sync "$badge" 200 400 2>/dev/null || true
wait_until 10 "rozet taşınamadı" badge_at "200 400 240 90"
unplug
wait_until 10 "müşteri ekranı birincil ekrana geçmedi" customer_at "$PRIMARY"
wait_until 10 "rozet birincilin köşesine dönmedi" badge_at "$BADGE"
hidden || fail "ekran çıkınca ana pencere göründü"
pass "ekran çıkınca: müşteri ekranı birincilde ($PRIMARY), rozet köşede ($BADGE)"

replug
wait_until 10 "müşteri ekranı geri takılan ekrana dönmedi" customer_at "$SECOND"
wait_until 10 "rozet köşede değil" badge_at "$BADGE"
sleep 2
cust=$(windows_at "$SECOND")
import -window root -crop 960x1080+0+0 +repage "$SHOTS/musteri-ekrani.png" || fail "ekran görüntüsü alınamadı"
# the picture is the customer display's own, not an empty screen
import -window "$cust" "$E2E_ROOT/cust.png"
[ "$(compare -metric AE "$E2E_ROOT/cust.png" "$SHOTS/musteri-ekrani.png" null: 2>&1)" = 0 ] ||
  fail "ekran görüntüsünde müşteri ekranı yok"
pass "ekran geri takılınca müşteri ekranı yine ikinci ekranda; ekran görüntüsü: $SHOTS/musteri-ekrani.png"

# ---- with the second screen gone, a display asked for there lands on the primary
unplug
drive open2 "opened.b = window.open('/public/pos/customer.html', '_blank', 'left=-960,top=0,width=960,height=1080'); return !!opened.b;"
expect open2 true
wait_until 15 "ekranı olmayan yere istenen müşteri ekranı birincile açılmadı" customer_at "$PRIMARY"
drive back "await window.__TAURI__.core.invoke('mini_exit'); return true;"
expect back true
wait_until 10 "ana pencere gelmedi" visible
[ "$(geometry "$(main_window)")" = "$WORK" ] || fail "ana pencere: $(geometry "$(main_window)")"
pass "ikinci ekran yokken istenen müşteri ekranı birincilde; mini'den dönüş çalışma alanında"
