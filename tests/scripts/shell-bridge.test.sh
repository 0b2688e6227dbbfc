#!/usr/bin/env bash
# The command bridge in the real web view: the page contract of the sales server's pages, every
# command's reply, a flood of messages, and the refusal ("izin yok") of the loading page, of
# frames of other origins inside the sales page, of a page on another port and of the sales
# server reached by a host name. Then real mouse and keyboard input, Ctrl+Q through the page's
# exit guard to the tray with the services still answering, and SIGTERM without a dialog.
#
# The test pages report to a small collector on the loopback address. They reach the till as
# pages of the installed application copy in the data folder, whose entry page the test points
# at them; the loading page is driven through a copy of the bundle with a test loading script.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell-pages/lib.sh"

start_collector
use_bundle_copy
sed "s#__COLLECTOR__#http://127.0.0.1:$COLLECTOR_PORT#" "$PAGES/loading.js" >"$RARE_BUNDLE/resources/borvek-loading.js"

# First start (in the background): installs the application copy; the loading page asks the till.
start_till --arkaplan
wait_log "rare ekranı arkada hazır \(gizli\)" 120
wait_result loading.invoke 30
expect_result loading.raw err "izin yok"
expect_result loading.invoke err "izin yok"
[ -z "$(till_windows --onlyvisible)" ] || fail "arka plan açılışında pencere göründü"
pass "yükleme sayfası: izin yok"
stop_till

install_test_pages bridge.html

# Second start: the sales server's entry leads to the test pages.
start_till
wait_result final 120

version=$(php -r 'echo json_decode(file_get_contents($argv[1]), true)["version"];' "$RARE_BUNDLE/Info.json")
expect_result early.version ok string
expect_result early.tauri ok object
expect_result global.version ok "\"$version\""
expect_result_re global.serial ok '"BV-[0-9A-Fa-f]{16}"'
expect_result global.bgsync ok 1
expect_result global.appver ok "v$version"
expect_result global.invoke ok function
expect_result global.window ok "function,function"
expect_result global.screens ok function
pass "sayfa sözleşmesi: sürüm, seri, senkron, bv-app-ver, __TAURI__, getScreenDetails"

for f in main same port name; do
  expect_result "$f.select.body" ok none
  expect_result "$f.select.input" ok text
  expect_result "$f.contextmenu" ok true
  expect_result "$f.dragstart" ok true
  expect_result "$f.drop" ok true
done
for f in same port name; do
  expect_result "$f.tauri" ok undefined
  expect_result "$f.version" ok undefined
done
pass "bütün çerçevelerde sağ tık, sürükleme ve seçim kapalı; köprü yalnızca ana çerçevede"

expect_result com_list ok true
expect_result_re com_probe err "'/nonexistent/ttyRARE' açılamadı: .+"
expect_result_re scale_open err "'/nonexistent/ttyRARE' açılamadı: .+"
expect_result scale_read err "Terazi oturumu kapandı"
expect_result scale_close ok '"{\"ok\":true}"'
expect_result screen_list ok true
expect_result screen_details ok true
expect_result mini_ping ok null
expect_result exit_decision.false ok null
expect_result exit_decision.text ok null
expect_result exit_decision.none ok null
expect_result wrong_case err "Bilinmeyen komut: Com_List"
expect_result unknown err "Bilinmeyen komut: kasa_ac"
for r in string array null undefined function numbercmd; do expect_result "raw.$r" err "geçersiz komut"; done
expect_result raw.argsarray ok null
expect_result raw.argstext ok null
expect_result flood ok "10000/10000"
expect_result after_flood ok '"{\"ok\":true}"'
expect_result exit_app ok null
expect_result guard.bridge ok called
expect_result same.mini_ping ok null
[ "$(count_log 'çıkış → ')" -eq 0 ] || fail "canExit true olmadan gizlendi"
grep -q "komut: scale_read" "$LOG" && fail "scale_read günlüğe yazıldı"
[ "$(count_log 'komut hatası: scale_read: Terazi oturumu kapandı')" -ge 1 ] || fail "scale_read hatası günlükte yok"
[ "$(count_log 'komut: com_probe \{"baud":"hızlı","port":"/nonexistent/ttyRARE"\}')" -eq 1 ] || fail "komut satırı yok"
pass "her komut yanıtını aldı; 10 000 ileti sonrası kasa yanıt veriyor"

for who in port name other host; do
  for c in exit_app exit_decision mini_enter mini_exit mini_ping screen_list com_list com_probe scale_open \
           scale_read scale_close printer_list printer_settings print_receipt drawer_open printer_status pole_show \
           pole_clear device_settings mini_count nope; do
    expect_result "$who.$c" err "izin yok"
  done
done
expect_result other.invoke err "izin yok"
expect_result host.invoke err "izin yok"
expect_result attack.own ok null
expect_result attack.kept err "izin yok"
expect_result final.invoke ok null
grep -qE "fisYazici|barkodPortu|direkEkranPortu" "$XDG_CONFIG_HOME/BorvekRare/defaults.ini" 2>/dev/null &&
  fail "başka köken yazıcı ya da cihaz ayarını değiştirdi"
[ "$(count_log 'komut: (printer_|print_receipt|drawer_open|device_settings)')" -eq 0 ] || fail "başka kökenin yazdırma komutu işlendi"
expect_result csp.select.body ok none
expect_result csp.select.input ok text
expect_result csp.contextmenu ok true
expect_result csp.appver ok "v$version"
expect_result csp.invoke ok null
pass "satış sayfalarının güvenlik politikası altında da betikler ve köprü çalışıyor"
pass "başka kökenler izin yok aldı: çerçeveler, başka port, localhost, eski belgeden kalan kanal"

# Real input on the till window: a right click shows no menu, text outside inputs is not
# selected, the editing shortcuts work in the focused field.
win=$(main_window)
timeout 5 xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool mousemove --window "$win" 300 250 click 3
wait_result rightclick 15
expect_result rightclick ok true
xdotool mousemove --window "$win" 300 160 click --repeat 3 --delay 80 1
wait_result textselect 15
expect_result textselect ok '""'
xdotool mousemove --window "$win" 100 40 click 1
xdotool type --delay 60 "elma"
wait_result_value input.insertText '"elma"' 15
xdotool key ctrl+a
wait_result input.select 15
expect_result input.select ok "0-4"
xdotool key ctrl+x
wait_result_value input.deleteByCut '""' 15
xdotool key ctrl+v
wait_result_value input.insertFromPaste '"elma"' 15
pass "sağ tık menüsü yok, metin seçilmiyor, Ctrl+A/X/V alanda çalışıyor"

# Ctrl+Q: the page's guard lets the till hide (to the window list: no tray here); the services keep answering.
timeout 5 xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key ctrl+q
wait_result guard.final 15
# this desktop has no tray: the till goes to the window list, minimized
wait_log "çıkış → tepsi yok, pencere listesine küçültüldü \(yerel hizmetler çalışıyor\)" 15
wait_hidden 15
wait_log "php.err\] .*GET /public/pos/login.php\?logout=1" 15
kill -0 "$TILL_PID" || fail "kasa kapandı"
curl -fsS -o /dev/null "http://127.0.0.1:8090/public/pos/login.php" || fail "8090 yanıt vermiyor"
wait_port 5437 5
wait_port 8095 5
pass "Ctrl+Q: koruma çalıştı, kasa gizlendi, hizmetler çalışıyor"

# SIGTERM (session end) passes without a dialog and stops the stack.
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 90
[ "$(count_log 'tamamen kapatılıyor')" -eq 0 ] || fail "SIGTERM sonrası tam kapatma sorusu"
wait_log "uygulama kapanıyor" 5
port_closed 8090 || fail "8090 açık kaldı"
port_closed 5437 || fail "veritabanı durmadı"
pass "SIGTERM: soru yok, hizmetler durdu"
