#!/usr/bin/env bash
# The exit flow with the real sales pages: a cashier logs in, Ctrl+Q runs the sales page's own
# exit guard and the till goes to the window list (this desktop has no tray) with the services
# answering; a later start shows it again. Before the sales page has loaded, Ctrl+Q asks for the full quit: "Hayır" (the default)
# keeps everything running; a sales page that does not answer within 60 seconds gives way to the
# error page (still not loaded); "Kapat" then stops the stack and ends the process.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell-pages/lib.sh"

visible_count() { till_windows --onlyvisible | wc -l; }
wait_count() {
  local want=$1 end=$((SECONDS + ${2:-15}))
  until [ "$(visible_count)" -eq "$want" ]; do
    [ $SECONDS -lt $end ] || fail "görünür pencere sayısı $(visible_count), beklenen $want"
    sleep 0.2
  done
}
focus_main() { timeout 5 xdotool windowactivate --sync "$(main_window)" 2>/dev/null || true; }

# ---- the sales page's guard
start_till
wait_log "php.err\] .*GET /public/pos/login\.php" 120
wait_visible 20
sleep 1
focus_main
xdotool type --delay 40 "Kasiyer Bir"
xdotool key Return
wait_log "php.err\] .*\[200\]: GET /public/pos/index\.php" 30
wait_log "php.err\] .*GET /public/pos/assets/pos\.js" 30
sleep 2
focus_main
xdotool key ctrl+q
wait_log 'komut: exit_decision \{"canExit":true\}' 15
# this desktop has no tray: the till goes to the window list, minimized
wait_log "çıkış → tepsi yok, pencere listesine küçültüldü \(yerel hizmetler çalışıyor\)" 15
wait_hidden 15
wait_log "php.err\] .*GET /public/pos/login\.php\?logout=1" 15
[ "$(count_log 'tamamen kapatılıyor')" -eq 0 ] || fail "gizlenirken tam kapatma"
curl -fsS -o /dev/null "http://127.0.0.1:8090/public/pos/login.php" || fail "8090 yanıt vermiyor"
wait_port 5437 5
pass "satış sayfasının koruması: kasa gizlendi, kasiyer çıkış yaptı, hizmetler çalışıyor"

"$RARE_BIN" || fail "ikinci açılış 0 ile bitmedi"
wait_visible 15
pass "gizli kasa yeniden açıldı"
stop_till

# ---- before the sales page has loaded: the full-quit question
mkdir -p "$DATA/app/public/test"
printf '<?php\nsleep(80);\nheader("Location: login.php", true, 303);\n' >"$DATA/app/public/pos/index.php"
start_till
wait_log "php.err\] .*Accepted" 60
wait_visible 20
sleep 1
wait_count 1
focus_main
xdotool key ctrl+q
wait_count 2
sleep 0.5
xdotool key Return
wait_count 1
sleep 1
kill -0 "$TILL_PID" || fail "Hayır sonrası kasa kapandı"
[ "$(count_log 'tamamen kapatılıyor')" -eq 0 ] || fail "Hayır sonrası tam kapatma"
wait_port 8090 5
pass "tam kapatma sorusu: Hayır her şeyi çalışır bıraktı"

wait_log "sayfa açılamadı: [0-9]+ İstek zaman aşımına uğradı \(http://127\.0\.0\.1:8090/public/pos/index\.php\) → kasa hata ekranı" 90
pass "60 saniyede yanıt vermeyen satış sayfası hata ekranına düştü"

focus_main
xdotool key ctrl+q
wait_count 2
sleep 0.5
xdotool key Tab Return
wait_gone "$TILL_PID" 90
code=0; wait "$TILL_PID" || code=$?
[ "$code" -eq 0 ] || fail "çıkış kodu $code"
# this run's lines only (after its launch line)
awk '/\] Borvek Rare .* başlıyor/{n=NR} {l[NR]=$0} END{for(i=n;i<=NR;i++) print l[i]}' "$LOG" |
  grep -E "\] (tamamen kapatılıyor|uygulama kapanıyor)$" | sed 's/^\[[^]]*\] //' | tr '\n' '|' |
  grep -qx "tamamen kapatılıyor|uygulama kapanıyor|" || fail "günlük sırası yanlış"
port_closed 8090 || fail "8090 açık kaldı"
port_closed 5437 || fail "veritabanı durmadı"
pass "Kapat: tamamen kapatılıyor, uygulama kapanıyor, yığın durdu, süreç bitti"
