#!/usr/bin/env bash
# Pop-ups, load failures and the screen list with two screens: the sales screen (with a scale
# set-up that names the installed login page: refused from the shop's network, refused by the
# till when it comes from the database, the page unchanged); the screen list
# with the second screen left of and above the primary; the customer display on the second screen
# (replaced by a later one, closed by its own page, sizes out of range, no features); other pop-ups
# in the sales view itself; the page's alert and confirm; the editing shortcuts, whose keydown the
# page gets first; zoom keys, Ctrl+wheel, a pinch and a zoom level that leave the page at its size;
# the web process killed; the sales server stopped and started again. Screenshots of the sales
# screen and of the error page.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"

# A window size that cannot make a window: the till fills the work area.
two_screens 'pencereBoyutu=-5x10'
WORK="960 30 948 1050"  # the primary screen's work area

# ---- the real sales screen
start_till
wait_log "php.err\] .*GET /public/pos/login\.php" 120
# ... with the scale attack: a set-up whose port is the installed login page and whose request is
# PHP code. A PIN session of the shop's network cannot store it; stored in the database as if it
# had slipped in, the page's scale_open is refused by the till and login.php stays as it was.
target=$DATA/app/public/pos/login.php
before=$(sha256sum <"$target")
wait_port 8095 30
[ "$(set_pin Deneme 482915)" = 303 ] && [ "$(sales_page 8095 482915)" = 200 ] || fail "ağ oturumu açılamadı"
attack='{"port":"'$target'","baud":9600,"format":"","komut":"<?php system('"'id'"'); ?>","bagli":true}'
code=$(curl -s -o "$E2E_ROOT/terazi.json" -w '%{http_code}' -b "$E2E_ROOT/jar-8095" -H 'Content-Type: application/json' \
  --data-binary "$attack" "http://127.0.0.1:8095/public/pos/api.php?islem=terazi")
[ "$code" = 403 ] || fail "terazi ayarı ağdan kaydedildi: $code $(cat "$E2E_ROOT/terazi.json")"
printf "INSERT INTO ayarlar (anahtar, deger) VALUES ('terazi', :'v');\n" |
  PGPASSWORD=$(secret-tool lookup service com.zenarteks.borvekkasa account postgres) \
  "$RARE_BUNDLE/resources/pgsql/bin/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 \
    -v v="$attack" >/dev/null || fail "terazi ayarı veritabanına yazılamadı"
wait_until 20 "kasa penceresi görünmedi" visible
win=$(main_window)
[ "$(geometry "$win")" = "$WORK" ] || fail "pencereBoyutu=-5x10: pencere çalışma alanını doldurmuyor: $(geometry "$win")"
sleep 1
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool type --delay 40 "Ayşe Kasiyer"
xdotool key Return
wait_log "php.err\] .*\[200\]: GET /public/pos/index\.php" 30
wait_log "php.err\] .*GET /public/pos/assets/pos\.js" 30
wait_log "komut hatası: scale_open: '$target' bir seri port değil; terazi yalnızca seri port aygıtından okunur" 30
sleep 2
[ "$(sha256sum <"$target")" = "$before" ] || fail "terazi ayarı login.php'yi değiştirdi"
pass "terazi saldırısı: ağdan 403, veritabanından gelen ayarı kasa reddetti, login.php aynı"
# a few goods in the cart
for at in "98 220" "273 220" "273 220" "98 525"; do
  xdotool mousemove --window "$win" $at click 1
  sleep 0.4
done
sleep 1
shot satis-ekrani "$win"
pass "satış ekranı (pencereBoyutu -5x10: çalışma alanı)"
stop_till
install_driver

# ---- the driver page instead of the sales screen
sed -i 's/^pencereBoyutu=.*/pencereBoyutu=0x0/' "$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
# the test's GTK module tries, on SIGUSR2, to magnify the till's web views from the inside
ZOOM_LOG=$E2E_ROOT/zoom.log
GTK_MODULES=$RARE_TOOLS_DIR/librare_zoom.so RARE_ZOOM_LOG=$ZOOM_LOG start_till
wait_hellos 1 120
wait_until 20 "kasa penceresi görünmedi" visible
win=$(main_window)
[ "$(geometry "$win")" = "$WORK" ] || fail "pencereBoyutu=0x0: pencere çalışma alanını doldurmuyor: $(geometry "$win")"
pass "pencereBoyutu 0x0: çalışma alanı"

# ---- screen list, second screen on the left
drive screens "return await window.__TAURI__.core.invoke('screen_list');"
list=$(result screens)
[ "${list%%	*}" = ok ] || fail_results "screen_list: $list"
list=${list#*	}
[ "$(json "$list" "")" != null ] || fail "screen_list JSON değil: $list"
check_screen() {  # INDEX key=value...
  local i=$1 kv k v got
  shift
  for kv in "$@"; do
    k=${kv%%=*} v=${kv#*=}
    got=$(json "$list" "$i.$k")
    [ "$got" = "$v" ] || fail "screen_list[$i].$k = $got, beklenen $v ($list)"
  done
}
[ "$(json "$list" "2")" = null ] && [ "$(json "$list" "1")" != null ] || fail "iki ekran beklenirdi: $list"
check_screen 0 left=0 top=0 width=960 height=1080 availLeft=0 availTop=30 availWidth=948 availHeight=1050 \
  isPrimary=true isInternal=false devicePixelRatio=1 label=VNC-0
check_screen 1 left=-960 top=0 width=960 height=1080 availLeft=-960 availTop=0 availWidth=960 availHeight=1080 \
  isPrimary=false isInternal=false devicePixelRatio=1 label=VNC-1
drive details "var d = await window.getScreenDetails(); return d.screens.map(function (s) { return s.left + ',' + s.top + ',' + s.isPrimary; }).join(' ');"
expect details '"0,0,true -960,0,false"'
pass "ekran listesi: birincil önce, soldaki ekran left -960"

# ---- customer display on the second screen
customer_count() { other_windows | wc -l; }
customer_at() { [ -n "$(windows_at "$1")" ] && [ "$(customer_count)" -eq 1 ]; }
drive open1 "opened.a = window.open('/public/pos/customer.html', '_blank', 'left=-960,top=0,width=960,height=1080'); return !!opened.a;"
expect open1 true
wait_until 15 "müşteri ekranı ikinci ekranda açılmadı" customer_at "0 0 960 1080"
cust=$(windows_at "0 0 960 1080")
[ "$(xdotool getactivewindow 2>/dev/null)" = "$win" ] || fail "müşteri ekranı klavyeyi aldı"
visible || fail "satış penceresi kayboldu"
drive custpage "await new Promise(function (r) { if (opened.a.document.readyState === 'complete') r(); else opened.a.addEventListener('load', r); }); return opened.a.location.pathname;"
expect custpage '"/public/pos/customer.html"'
before=$(count_log 'mini_ping: mini sayfası çalışıyor')
drive custbridge "var w = opened.a; return [typeof w.__TAURI__, typeof w.__APP_VERSION__, await w.__TAURI__.core.invoke('mini_ping')];"
expect custbridge '["object","string",null]'
[ "$(count_log 'mini_ping: mini sayfası çalışıyor')" -gt "$before" ] || fail "müşteri ekranının komutu günlükte yok"
pass "müşteri ekranı ikinci ekranda (0,0 960x1080), etkin değil; betikler ve köprü onda da var"

drive open2 "opened.b = window.open('/public/pos/customer.html', '_blank', 'left=-900,top=100,width=800,height=600'); return !!opened.b;"
expect open2 true
wait_until 15 "ikinci istek eskisinin yerini almadı" customer_at "60 100 800 600"
drive firstclosed "return opened.a.closed;"
expect firstclosed true
pass "ikinci müşteri ekranı birincinin yerini aldı (60,100 800x600), tek pencere"

drive closeself "opened.b.postMessage({tip: 'kapat'}, location.origin); for (var i = 0; i < 50 && !opened.b.closed; i++) await new Promise(function (r) { setTimeout(r, 100); }); return opened.b.closed;"
expect closeself true
wait_until 10 "sayfası kapanan müşteri ekranı açık kaldı" holds -eq 0 customer_count
pass "müşteri sayfası kendini kapatınca pencere kapandı"

drive open3 "opened.c = window.open('/public/pos/customer.html'); return !!opened.c;"
expect open3 true
# no features: 1024x768 at the primary's corner (moved left to stay on the desktop) would lie mostly
# on the till window's screen: it goes onto the other one, cut to its width (the window manager may
# keep it below its top margin)
on_second() {
  local _id x y w h
  read -r _id x y w h <<<"$(other_windows)"
  [ "$(customer_count)" -eq 1 ] && [ "$x" -eq 0 ] && [ "$w" -eq 960 ] && [ "$h" -eq 768 ] && [ "$y" -le 30 ]
}
wait_until 15 "özelliksiz müşteri ekranı yanlış yerde" on_second
# far off to the left, wider than the desktop, a negative height: on the desktop, as wide as it,
# the default height
drive open4 "opened.d = window.open('/public/pos/customer.html', '_blank', 'left=-5000,top=200,width=99999999,height=-7'); return !!opened.d;"
expect open4 true
wait_until 15 "sınır dışı ölçüler düzeltilmedi" customer_at "0 200 1920 768"
drive open5 "opened.e = window.open('/public/pos/customer.html', 'musteri', 'left=-960,top=0,width=960,height=1080'); opened.f = window.open('/public/pos/customer.html', 'musteri', 'left=-900,top=100,width=800,height=600'); return opened.e === opened.f;"
expect open5 true
wait_until 15 "aynı adla iki açılış tek pencere bırakmadı" holds -eq 1 customer_count
drive close5 "opened.f.close(); return true;"
expect close5 true
wait_until 10 "müşteri ekranı kapanmadı" holds -eq 0 customer_count
pass "özelliksiz: kasanın olmadığı ekranda; eksi ve dev ölçüler: masaüstüne sığdırıldı; aynı adla iki açılış: tek pencere"

# ---- other pop-ups: the sales view goes there itself; no address: nothing
drive nourl "return window.open() === null && window.open('', '_blank') === null;"
expect nourl true
sleep 1
[ "$(customer_count)" -eq 0 ] || fail "adressiz açılış pencere açtı: $(other_windows)"
h=$(hellos)
drive other "window.open('/public/test/drive.html' + location.search + '&yine=1', '_blank', 'width=300,height=200'); return true;"
wait_hellos $((h + 1)) 30
grep -q '^hello	ok	".*yine=1"' "$RESULTS" || fail_results "açılır pencere satış görünümünde açılmadı"
[ "$(customer_count)" -eq 0 ] || fail "başka adres ikinci pencere açtı: $(other_windows)"
pass "başka adresler satış görünümünde açılıyor; adressiz istek reddedildi"

# ---- the page's dialogs
dialog_up() { [ "$(till_windows --onlyvisible | wc -l)" -ge 2 ]; }
dialog_gone() { [ "$(till_windows --onlyvisible | wc -l)" -eq 1 ]; }
answer() {  # NAME JS KEY VALUE
  drive "$1" "$2"
  wait_until 15 "$1: pencere açılmadı" dialog_up
  sleep 0.5
  xdotool key $3  # one or more keys
  expect "$1" "$4"
  wait_until 10 "$1: pencere kapanmadı" dialog_gone
}
answer alert "alert('Satış kaydedildi'); return 'tamam';" Return '"tamam"'
answer confirm.return "return confirm('Sepet silinsin mi?');" Return true
answer confirm.escape "return confirm('Sepet silinsin mi?');" Escape false
answer confirm.vazgec "return confirm('Sepet silinsin mi?');" "Right Return" false
drive prompt "return prompt('Ad?', 'öntanımlı');"
prompt=$(result prompt 10)
dialog_gone || fail "prompt bir pencere açtı"
pass "alert ve confirm yerel pencerede (Tamam: true, Vazgeç/Escape: false); prompt: $prompt"

# ---- editing shortcuts in the page's field: the page gets their keydown first, and may take
# Ctrl+V for itself
xdotool windowactivate --sync "$win" 2>/dev/null || true
drive focus "var a = document.getElementById('alan'); a.value = ''; a.focus(); window.keys = []; document.addEventListener('keydown', function (e) { if (e.ctrlKey && e.key !== 'Control') keys.push(e.key); if (window.ownPaste && e.key === 'v') { e.preventDefault(); a.value += '[kendi]'; } }); return document.activeElement === a;"
expect focus true
xdotool type --delay 50 "elma"
xdotool key ctrl+a ctrl+c End ctrl+v
drive copied "return document.getElementById('alan').value;"
expect copied '"elmaelma"'
xdotool key ctrl+z
drive undone "return document.getElementById('alan').value;"
expect undone '"elma"'
xdotool key ctrl+a ctrl+x
drive cut "return document.getElementById('alan').value;"
expect cut '""'
drive own "window.ownPaste = true; return true;"
expect own true
xdotool key ctrl+v
drive owned "return [document.getElementById('alan').value, keys];"
expect owned '["[kendi]",["a","c","v","z","a","x","v"]]'
drive notown "window.ownPaste = false; return true;"
expect notown true
xdotool key ctrl+v
drive pasted "return document.getElementById('alan').value;"
expect pasted '"[kendi]elma"'
pass "Ctrl+A/C/V/Z/X sayfanın alanında; sayfa tuşları duydu, Ctrl+V'yi kendisi de karşılayabildi"

# ---- the page keeps its size: zoom keys, Ctrl and the wheel, a touchpad pinch and a change of the
# view's zoom level from inside the program leave it at 1
size="return [visualViewport.scale, window.devicePixelRatio, window.innerWidth];"
drive size0 "$size"
expect size0 '[1,1,948]'
xdotool mousemove --window "$win" 400 500
xdotool key ctrl+plus ctrl+plus ctrl+equal ctrl+KP_Add
xdotool keydown ctrl click --repeat 5 --delay 50 4 keyup ctrl
sleep 0.5
drive size1 "$size"
expect size1 '[1,1,948]'
kill -USR2 "$TILL_PID"
wait_until 10 "yakınlaştırma denemesi yapılmadı" grep -q '^done$' "$ZOOM_LOG"
[ "$(grep -vc '^done$' "$ZOOM_LOG")" -ge 1 ] || fail "web görünümü bulunamadı: $(cat "$ZOOM_LOG")"
grep -v '^done$' "$ZOOM_LOG" | grep -qvx 1 && fail "yakınlaştırma düzeyi 1'de kalmadı: $(cat "$ZOOM_LOG")"
sleep 0.5
drive size2 "$size"
expect size2 '[1,1,948]'
pass "yakınlaştırma tuşları, Ctrl+tekerlek, iki parmak ve yakınlaştırma düzeyi sayfayı büyütmedi"

# ---- the web process dies: the page is loaded again
h=$(hellos)
procs=$(pgrep -u "$(id -u)" -f WebKitWebProcess | while read -r p; do
  a=$p
  while [ "$a" -gt 1 ]; do
    [ "$a" = "$TILL_PID" ] && { echo "$p"; break; }
    a=$(ps -o ppid= -p "$a" | tr -d ' ')
    [ -n "$a" ] || break
  done
done)
[ -n "$procs" ] || fail "kasanın web süreci bulunamadı"
kill -KILL $procs
wait_log "WebKit içerik süreci çöktü, sayfa yeniden yükleniyor" 15
wait_hellos $((h + 1)) 30
pass "web süreci öldürülünce sayfa yeniden yüklendi"

# ---- the sales server stops, and the till brings it back
# Its document root is moved aside first, so that the till's restarts fail (the server ends at once)
# until it is back: meanwhile the page shows the error page.
mv "$DATA/app" "$DATA/app.kenar"
pkill -u "$(id -u)" -f "^$RARE_BUNDLE/resources/php/php .*-S 127\.0\.0\.1:8090 "
wait_until 10 "8090 kapanmadı" port_closed 8090
wait_log "8090 web sunucusu başlatılamadı: başlar başlamaz bitti \(çıkış kodu 1\)" 20
h=$(hellos)
drive reload "location.reload(); return true;"
wait_log "sayfa açılamadı: -?[0-9]+ .+ \(http://127\.0\.0\.1:8090/public/test/drive\.html\?c=$COLLECTOR_PORT[^)]*\) → kasa hata ekranı" 20
failed=$(grep -E "\] sayfa açılamadı: " "$LOG" | tail -n 1 | sed -E 's/.* \((.*)\) → kasa hata ekranı$/\1/')
sleep 7  # two polls find nobody
[ "$(hellos)" -eq "$h" ] || fail "sunucu yokken sayfa açıldı"
shot hata-ekrani "$win"
pass "sunucu durunca hata ekranı ve günlük satırı"

mark_log
mv "$DATA/app.kenar" "$DATA/app"
wait_log "8090 web sunucusu yeniden çalışıyor" 90
wait_hellos $((h + 1)) 15
# what the server the till started again was asked, in its order
after_mark | grep -E '\] php\.err\] ' >"$E2E_ROOT/php-again.log"
grep -q "GET /public/pos/login\.php" "$E2E_ROOT/php-again.log" || fail "hata ekranı sunucuyu yoklamadı"
first_poll=$(grep -n "GET /public/pos/login\.php" "$E2E_ROOT/php-again.log" | head -n 1 | cut -d: -f1)
first_page=$(grep -n "GET /public/test/drive\.html" "$E2E_ROOT/php-again.log" | head -n 1 | cut -d: -f1)
[ -n "$first_page" ] && [ "$first_page" -gt "$first_poll" ] || fail "sayfa ilk başarılı yoklamadan sonra açılmadı"
# the page goes back as soon as a poll gets an answer, not at some later poll
at() { date -d "$(sed -n "${1}p" "$E2E_ROOT/php-again.log" | sed -E 's/.*\[[A-Za-z]{3} ([A-Za-z]{3} +[0-9]+ [0-9:]+ [0-9]{4})\].*/\1/')" +%s; }
gap=$(($(at "$first_page") - $(at "$first_poll")))
[ "$gap" -le 2 ] || fail "ilk başarılı yoklamadan $gap sn sonra döndü"
[ "$(grep '^hello	' "$RESULTS" | tail -n 1)" = "hello	ok	\"$failed\"" ] ||
  fail_results "hata ekranı başarısız sayfaya ($failed) dönmedi"
pass "sunucu dönünce hata ekranı kendiliğinden sayfaya döndü"
stop_till

# ---- the second screen above the primary
layout above
: >"$RESULTS"
start_till
wait_hellos 1 120
drive screens2 "return (await window.__TAURI__.core.invoke('screen_list')).map(function (s) { return [s.left, s.top, s.width, s.height, s.availTop, s.isPrimary]; });"
expect screens2 '[[0,0,1920,540,0,true],[0,-540,1920,540,-540,false]]'
drive open6 "opened.g = window.open('/public/pos/customer.html', '_blank', 'left=0,top=-540,width=1920,height=540'); return !!opened.g;"
expect open6 true
wait_until 15 "müşteri ekranı üstteki ekranda açılmadı" customer_at "0 0 1920 540"
pass "üstteki ikinci ekran: top -540; müşteri ekranı orada"
