#!/usr/bin/env bash
# The till's own session ("Borvek Rare kasa oturumu"), started as a display manager starts a
# session (bin/borvek-rare-oturum on a two-screen X display, the primary on the right): it brings
# its window manager, the sales window covers the whole primary screen, a customer display opens on
# the second screen; closing the window does not hide the till but asks about the full quit, on top
# of the sales window, and "Hayır" keeps it; the badge stays off; the full quit ends the session
# with the stack stopped. Screenshot of both screens.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"

PRIMARY="960 0 960 1080" SECOND="0 0 960 1080"
SESSION_PID=
trap 'set +e; [ -z "$SESSION_PID" ] || kill "$SESSION_PID"; s2_cleanup' EXIT

# the window's place in the window manager's stacking order (higher is above)
stack_pos() {
  xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/, /\n/g' |
    awk -v w="$(printf '0x%x' "$1")" 'tolower($0) == tolower(w) { print NR }'
}
customers() { other_windows; }
# the session (a child of this script) has ended, reaped or not
session_over() { ! kill -0 "$SESSION_PID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$SESSION_PID/stat" 2>/dev/null)" = Z ]; }
customer_at() { [ "$(customers | wc -l)" -eq 1 ] && [ "$(customers | cut -d' ' -f2-)" = "$1" ]; }

two_screens
first_start
# the display of a login with no window manager yet: the session brings its own
kill "$WM_PID" && wait "$WM_PID" 2>/dev/null || true
WM_PID=
"$RARE_BUNDLE/bin/borvek-rare-oturum" >>"$E2E_ROOT/session.txt" 2>&1 &
SESSION_PID=$!
end=$((SECONDS + 30))
until TILL_PID=$(pgrep -u "$(id -u)" -xf "$RARE_BIN --kasa-oturumu"); do
  [ $SECONDS -lt $end ] || fail "oturum kasayı başlatmadı: $(cat "$E2E_ROOT/session.txt")"
  sleep 0.2
done
pgrep -u "$(id -u)" -f "openbox --config-file $RARE_BUNDLE/resources/kasa/openbox.xml" >/dev/null ||
  fail "oturumun pencere yöneticisi çalışmıyor"
wait_hellos 1 120
wait_until 20 "satış penceresi görünmedi" visible
wait_until 10 "satış penceresi birincil ekranı kaplamıyor: $(geometry "$(main_window)")" \
  eval '[ "$(geometry "$(main_window)")" = "$PRIMARY" ]'
xprop -id "$(main_window)" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN || fail "satış penceresi tam ekran değil"
pass "kasa oturumu: pencere yöneticisi oturumun, satış penceresi birincil ekranda tam ekran ($PRIMARY)"

drive open "opened.a = window.open('/public/pos/customer.html', '_blank', 'left=-960,top=0,width=960,height=1080'); return !!opened.a;"
expect open true
wait_until 15 "müşteri ekranı ikinci ekranda açılmadı" customer_at "$SECOND"
sleep 2
import -window root "$SHOTS/kasa-oturumu.png" || fail "ekran görüntüsü alınamadı"
pass "müşteri ekranı ikinci ekranda ($SECOND); ekran görüntüsü $SHOTS/kasa-oturumu.png"

# ---- no badge in this session
drive mini "await window.__TAURI__.core.invoke('mini_enter'); return true;"
expect mini true
wait_log "kasa oturumu: mini kapalı, satış ekranı açık kalıyor" 10
visible || fail "mini satış penceresini gizledi"
[ -z "$(other_windows | awk '$4 == 240 && $5 == 90')" ] || fail "kasa oturumunda rozet açıldı"
pass "kasa oturumunda rozet yok, satış penceresi açık"

# ---- closing the window: the page is asked, then the full quit (on top); "Hayır" keeps the till
win=$(main_window)
before=$(till_windows --onlyvisible)
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key ctrl+q
wait_log "kasa oturumu: kapatma gizlemez, tam kapatma soruluyor" 15
wait_until 10 "tam kapatma sorusu gelmedi" new_window "$before"
question=$(new_window "$before")
wait_until 10 "soru satış penceresinin üstünde değil" eval '[ "$(stack_pos "$question")" -gt "$(stack_pos "$win")" ]'
shot kasa-oturumu-soru
sleep 0.5
xdotool key Return
wait_until 10 "soru kapanmadı" window_gone "$question"
visible || fail "kapatma satış penceresini gizledi"
[ "$(count_log 'çıkış → ')" -eq 0 ] || fail "kasa oturumunda kasa gizlendi"
kill -0 "$SESSION_PID" || fail "Hayır oturumu bitirdi"
pass "kapatma gizlemedi: sayfa soruldu, tam kapatma sorusu satış penceresinin üstünde, Hayır kasayı açık bıraktı"

# ---- the full quit ends the session
before=$(till_windows --onlyvisible)
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key ctrl+q
wait_until 10 "tam kapatma sorusu gelmedi" new_window "$before"
sleep 0.5
xdotool key Tab Return
wait_gone "$TILL_PID" 90
wait_until 15 "kasa bitince oturum bitmedi" session_over
code=0
wait "$SESSION_PID" || code=$?
[ "$code" -eq 0 ] || fail "oturum $code ile bitti"
SESSION_PID=
! pgrep -u "$(id -u)" -f "openbox --config-file $RARE_BUNDLE/resources/kasa/openbox.xml" >/dev/null ||
  fail "oturumun pencere yöneticisi kaldı"
port_closed 8090 || fail "8090 açık kaldı"
port_closed 5437 || fail "veritabanı durmadı"
wait_log "PostgreSQL durduruldu \(0\)" 10
pass "Kapat: kasa yığınıyla durdu, oturum bitti (pencere yöneticisi de)"
