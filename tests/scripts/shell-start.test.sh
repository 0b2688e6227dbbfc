#!/usr/bin/env bash
# Start-up presentation. Normal start: the window with the loading page is on screen before the
# stack is up, the sales screen follows and the window is active, filling the work area.
# Background start ("--arkaplan"): nothing is shown, the log says the screen is ready hidden, and
# a later ordinary start shows the page already loaded (no new request), sized from
# "pencereBoyutu".
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell-pages/lib.sh"

start_collector
use_bundle_copy
# The shipped loading script, and beside it a note to the test when the page shows it.
{
  cat "$RARE_SOURCE_DIR/resources/borvek-loading.js"
  sed "s#__COLLECTOR__#http://127.0.0.1:$COLLECTOR_PORT#" "$PAGES/loading-note.js"
} >"$RARE_BUNDLE/resources/borvek-loading.js"

workarea() { xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}'; }
geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width/{w=$NF} /Height/{h=$NF} END{print x, y, w, h}'; }
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
sales_requests() { count_log 'php.err\] .*GET /public/pos/(index|login)\.php'; }

# ---- normal start
start_till
wait_visible 20
[ "$(count_log '8090 hazır')" -eq 0 ] || fail "pencere yığın hazır olduktan sonra göründü"
wait_result loading.show 20
expect_result loading.show ok "visible,true"
pass "yükleme sayfası yığın hazır olmadan görünüyor"

wait_log "8090 hazır" 120
wait_log "php.err\] .*GET /public/pos/login\.php" 60
win=$(main_window)
end=$((SECONDS + 20))
until active_is "$win"; do [ $SECONDS -lt $end ] || fail "kasa penceresi etkin değil"; sleep 0.2; done
read -r ax ay aw ah < <(workarea)
[ "$(geometry "$win")" = "$ax $ay $aw $ah" ] || fail "pencere çalışma alanını doldurmuyor: $(geometry "$win") / $ax $ay $aw $ah"
[ "$(count_log 'rare ekranı arkada hazır')" -eq 0 ] || fail "normal açılışta arka plan satırı"
pass "satış ekranı geldi, pencere etkin ve çalışma alanını dolduruyor"
stop_till

# ---- background start, opened later with a preferred size
printf '[BorvekRare]\ngirisOgesiSoruldu=true\npencereBoyutu=1024x768\n' >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
: >"$RESULTS"
before=$(count_log 'rare ekranı arkada hazır \(gizli\)')
start_till --arkaplan
end=$((SECONDS + 120))
until [ "$(count_log 'rare ekranı arkada hazır \(gizli\)')" -gt "$before" ]; do
  [ -z "$(till_windows --onlyvisible)" ] || fail "arka plan açılışında pencere göründü"
  [ $SECONDS -lt $end ] || fail "arka planda hazır satırı gelmedi"
  sleep 0.2
done
sleep 2
[ -z "$(till_windows --onlyvisible)" ] || fail "hazır olduktan sonra pencere göründü"
pass "arka plan açılışı: hiçbir şey gösterilmedi, günlükte hazır satırı"

requests=$(sales_requests)
"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
wait_visible 15
win=$(main_window)
end=$((SECONDS + 20))
until active_is "$win"; do [ $SECONDS -lt $end ] || fail "açılan pencere etkin değil"; sleep 0.2; done
read -r ax ay aw ah < <(workarea)
want="$((ax + (aw - 1024) / 2)) $((ay + (ah - 768) / 2)) 1024 768"
[ "$(geometry "$win")" = "$want" ] || fail "pencere 1024x768 ortalanmadı: $(geometry "$win") / $want"
sleep 2
[ "$(sales_requests)" -eq "$requests" ] || fail "açılışta sayfa yeniden yüklendi"
pass "ikinci açılış yüklü sayfayı gösterdi (yeniden yüklemeden), 1024x768 ortada"
