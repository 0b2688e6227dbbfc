#!/usr/bin/env bash
# Receipts and the cash drawer from the sales page, through a private CUPS server on the loopback
# address (its own configuration, spool and logs; never the machine's): the printers listed with
# their flags; an HTML receipt laid out off screen and printed as a PDF of the receipt's width, with
# no window and no request or script of the receipt's own; ESC/POS bytes byte for byte to a raw
# queue and straight to a printer's port, the drawer kick once each; failures with their Turkish
# reason within 5 seconds while the window keeps answering, nothing printed twice; a receipt whose
# drawer kick fails after CUPS took it is reported printed, the drawer apart; link hints of a
# receipt (preconnect, dns-prefetch, prefetch, preload) reach no listener; a CUPS that takes the
# connection and never answers: every print call ends with its Turkish reason within its time limit
# and the scale still reads; no PDF or temporary folder of the till is left. The till prints
# through a gate in front of the test's CUPS (tests/tools/cups-gate.py) that can cut off the
# drawer's job or hang. The foreign frames' refusal of the printing commands is in
# shell-bridge.test.sh.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell-pages/lib.sh"
. "$(dirname "$0")/lib/cups.sh"
trap 'set +e; [ -n "$COLLECTOR_PID" ] && kill "$COLLECTOR_PID" 2>/dev/null; for p in $LISTENERS; do kill "$p" 2>/dev/null; done; stop_cups; cleanup' EXIT
SHOTS=${RARE_SHOTS_DIR:-${RARE_BUILD_DIR:-$E2E_ROOT}/screenshots}
FIXTURE=$RARE_SOURCE_DIR/tests/data/fis-escpos.bin
LISTENERS=

# listen PORT DIR: every connection to the port goes into a file of its own in DIR.
listen() {
  mkdir -p "$2"
  socat -u "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" SYSTEM:"cat >$2/baglanti-\$\$.bin" &
  LISTENERS="$LISTENERS $!"
  wait_port "$1" 10
  # the look at the port was a connection too: its empty file goes
  local end=$((SECONDS + 10))
  until compgen -G "$2/*.bin" >/dev/null; do
    [ $SECONDS -lt $end ] || fail "dinleyici bağlantıyı yazmadı"
    sleep 0.05
  done
  rm -f "$2"/*.bin
}

start_collector
CUPSDIR=$E2E_ROOT/cups
start_cups "$CUPSDIR" || fail "CUPS başlamadı"
RAW=$(free_port); listen "$RAW" "$E2E_ROOT/termal"
DIRECT=$(free_port); listen "$DIRECT" "$E2E_ROOT/dogrudan"
DEAD=$(free_port)
HINTS=$(free_port); listen "$HINTS" "$E2E_ROOT/ipucu"
GATE=$(free_port)
STALL=$E2E_ROOT/durgun
python3 "$RARE_SOURCE_DIR/tests/tools/cups-gate.py" "$GATE" "$CUPS_PORT" "$STALL" >"$E2E_ROOT/gate.log" 2>&1 &
LISTENERS="$LISTENERS $!"
wait_port "$GATE" 10
# a scale on a pseudo-terminal that sends its weight all the time
printf '%s\n' 'while :; do printf "ST,GS,  1.250kg\r\n"; sleep 0.2; done' >"$E2E_ROOT/terazi.sh"
socat PTY,rawer,link="$E2E_ROOT/terazi" EXEC:"sh $E2E_ROOT/terazi.sh" &
LISTENERS="$LISTENERS $!"
end=$((SECONDS + 10))
until [ -L "$E2E_ROOT/terazi" ]; do [ $SECONDS -lt $end ] || fail "terazi yok"; sleep 0.05; done
SCALE=$(readlink -f "$E2E_ROOT/terazi")
TILL_TMP=$E2E_ROOT/tmp
mkdir -p "$TILL_TMP"
/usr/sbin/lpadmin -p kagit -E -v "file://$CUPSDIR/out/kagit.pdf" -P "$RARE_SOURCE_DIR/tests/data/fis-pdf.ppd" 2>/dev/null ||
  fail "kagit kuyruğu kurulamadı"
/usr/sbin/lpadmin -p termal -E -v "socket://127.0.0.1:$RAW" -m raw 2>/dev/null || fail "termal kuyruğu kurulamadı"
/usr/sbin/lpadmin -p durmus -E -v "socket://127.0.0.1:$RAW" -m raw 2>/dev/null || fail "durmus kuyruğu kurulamadı"
/usr/sbin/cupsdisable durmus
/usr/sbin/lpadmin -d kagit

# First start: the application copy; then the test page in it.
start_till --arkaplan
wait_log "rare ekranı arkada hazır \(gizli\)" 120
stop_till
install_test_pages print.html
{
  printf 'var FIXTURE = "%s";\n' "$(base64 -w0 "$FIXTURE")"
  printf 'var DIRECT = %s, DEAD = %s, HINTS = %s, SCALE = "%s";\n' "$DIRECT" "$DEAD" "$HINTS" "$SCALE"
} >"$DATA/app/public/test/fixture.js"

windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }
CUPS_SERVER=127.0.0.1:$GATE TMPDIR=$TILL_TMP start_till
wait_result settings.get 120
wait_visible 30
before=$(windows)
echo 'window.GO = true;' >"$E2E_ROOT/www/go.js"
wait_result stall.ready 120
touch "$STALL"
echo 'window.GO = true; window.STALL = true;' >"$E2E_ROOT/www/go.js"
wait_result done 120

# The list: the system's printers with their flags.
php -r '
$l = json_decode(explode("\t", $argv[1])[2], true);
$by = array_column($l, null, "name");
$want = ["kagit" => [true, false, "hazır"], "termal" => [false, true, "hazır"], "durmus" => [false, true, "durdu"]];
foreach ($want as $n => [$def, $raw, $state]) {
  $p = $by[$n] ?? null;
  if (!$p || $p["default"] !== $def || $p["raw"] !== $raw || $p["state"] !== $state) { fwrite(STDERR, "$n: " . json_encode($p) . "\n"); exit(1); }
}
exit(count($l) === 3 ? 0 : 1);' "$(grep -F 'list	ok	' "$RESULTS")" || fail_results "yazıcı listesi yanlış"
expect_result settings.get ok '{"address":"","autoPrint":false,"drawerOffMs":500,"drawerOnMs":50,"drawerPin":2,"paperMm":58,"printer":"kagit"}'
grep -q '^fisYazici=kagit$' "$XDG_CONFIG_HOME/BorvekRare/defaults.ini" || fail "ayar defaults.ini'de yok"
pass "yazıcılar bayraklarıyla listelendi; ayarlar defaults.ini'de"

# The HTML receipt: one job, a PDF 58 mm wide, no window, nothing of the receipt's own ran.
expect_result_re html ok '\{"job":[0-9]+,"printer":"kagit","state":"completed"\}'
job=$(grep -F 'html	ok	' "$RESULTS" | grep -oE '"job":[0-9]+' | cut -d: -f2)
expect_result during ok null
[ "$(grep -F 'during.ms	' "$RESULTS" | cut -f3)" -lt 500 ] || fail_results "fiş yazdırılırken pencere yanıt vermedi"
end=$((SECONDS + 30))
# this receipt and the one whose drawer stayed shut
until lpstat -W completed -o kagit | grep -q "^kagit-$job " && [ "$(lpstat -W completed -o kagit | wc -l)" -eq 2 ]; do
  [ $SECONDS -lt $end ] || fail "kagit-$job tamamlanmadı: $(lpstat -o; tail -5 "$CUPSDIR/log/error_log")"
  sleep 0.2
done
[ "$(lpstat -W all -o kagit | wc -l)" -eq 2 ] || fail "kagit kuyruğunda fazla iş: $(lpstat -W all -o kagit)"
size=$(pdfinfo "$CUPSDIR/out/kagit.pdf" | sed -n 's/^Page size: *\([0-9.]*\) x \([0-9.]*\) pts.*/\1 \2/p')
[ "$(pdfinfo "$CUPSDIR/out/kagit.pdf" | sed -n 's/^Pages: *//p')" = 1 ] || fail "fiş tek sayfa değil"
awk -v s="$size" 'BEGIN { split(s, a, " "); w = a[1] * 25.4 / 72; exit !(w > 57.5 && w < 58.5 && a[2] > 60) }' ||
  fail "PDF sayfası 58 mm değil: $size pt"
pdftotext "$CUPSDIR/out/kagit.pdf" - | grep -q "BORVEK BAKKAL" || fail "PDF'te fiş metni yok"
[ "$(windows)" = "$before" ] || fail "yazdırırken pencere açıldı: $before / $(windows)"
has_result script.ran && fail "fişin betiği çalıştı"
grep -q izleme "$E2E_ROOT/collector.log" && fail "fiş ağa çıktı: $(grep izleme "$E2E_ROOT/collector.log")"
compgen -G "$E2E_ROOT/ipucu/*" >/dev/null && fail "fişin bağlantı ipuçları dinleyiciye ulaştı: $(ls "$E2E_ROOT/ipucu")"
mkdir -p "$SHOTS"
pdftoppm -png -r 150 -singlefile "$CUPSDIR/out/kagit.pdf" "$SHOTS/fis-ornegi"
pass "HTML fiş: iş $job, tek sayfa, $size pt (58 mm), pencere açılmadı, fişin betiği, ağ isteği ve bağlantı ipucu yok"

# The receipt taken by CUPS, the drawer's kick after it refused: printed, the drawer apart.
expect_result_re html.drawer ok '\{"drawer":false,"drawerError":"[^"]+","job":[0-9]+,"printer":"kagit","state":"completed"\}'
[ "$(count_log 'çekmece açılamadı: kagit \(fiş basıldı, iş [0-9]+\)')" -eq 1 ] || fail "çekmecenin açılamadığı günlükte yok"
pass "çekmece açılmayınca fiş basılmış, çekmece açılmamış olarak ayrı bildirildi"

# ESC/POS: the fixture byte for byte, with the drawer kick once, through CUPS and straight.
kick=$(printf '\033p\000\031\372' | base64)
expect_result_re raw.cups ok '\{"job":[0-9]+,"printer":"termal","state":"completed"\}'
expect_result_re drawer ok '\{"job":[0-9]+,"printer":"termal","state":"completed"\}'
# the listener tells no state: the receipt goes after the status request (unanswered: "bilinmiyor")
unknown="{\"address\":\"127.0.0.1:$DIRECT\",\"cover\":\"bilinmiyor\",\"error\":null,\"online\":null,\"paper\":\"bilinmiyor\",\"reasons\":[],\"source\":\"bilinmiyor\"}"
expect_result raw.direct ok "{\"address\":\"127.0.0.1:$DIRECT\",\"state\":\"sent\",\"status\":$unknown}"
end=$((SECONDS + 30))
until [ "$(lpstat -W completed -o termal | wc -l)" -eq 2 ]; do
  [ $SECONDS -lt $end ] || fail "termal işleri tamamlanmadı: $(lpstat -o)"
  sleep 0.2
done
{ cat "$FIXTURE"; printf '\033p\000\031\372'; } >"$E2E_ROOT/beklenen.bin"
printf '\033p\000\031\372' >"$E2E_ROOT/cekmece.bin"
same_as() { cmp -s "$1" "$2"; }
got=("$E2E_ROOT"/termal/*.bin)
[ ${#got[@]} -eq 2 ] || fail "termal yazıcıya ${#got[@]} bağlantı geldi: $(wc -c "${got[@]}")"
receipts=0 kicks=0
for f in "${got[@]}"; do
  if same_as "$f" "$E2E_ROOT/beklenen.bin"; then receipts=$((receipts + 1));
  elif same_as "$f" "$E2E_ROOT/cekmece.bin"; then kicks=$((kicks + 1));
  else fail "termal yazıcıya gelen baytlar farklı: $(od -An -tx1 "$f" | head -3)"; fi
done
[ $receipts -eq 1 ] && [ $kicks -eq 1 ] || fail "fiş $receipts, çekmece $kicks kez"
{ printf '\020\004\001\020\004\002\020\004\003\020\004\004'; cat "$E2E_ROOT/beklenen.bin"; } >"$E2E_ROOT/dogrudan-beklenen.bin"
got=("$E2E_ROOT"/dogrudan/*.bin)
[ ${#got[@]} -eq 1 ] && same_as "${got[0]}" "$E2E_ROOT/dogrudan-beklenen.bin" || fail "doğrudan gelen baytlar farklı"
[ "$(count_log 'çekmece açıldı')" -eq 3 ] || fail "çekmece günlükte $(count_log 'çekmece açıldı') kez"
grep -q "$(base64 -w0 "$FIXTURE" | cut -c1-40)" "$LOG" && fail "fişin içeriği günlüğe yazıldı"
pass "ESC/POS: CUPS ham kuyruğu ve doğrudan port, bayt bayt aynı, çekmece birer kez ($kick)"

# Failures: the Turkish reason within 5 s, the window answers, nothing printed.
expect_result fail.unknown err "Yazıcı bulunamadı: yok"
expect_result fail.unknown.raw err "Yazıcı bulunamadı: yok"
expect_result fail.stopped err "Yazıcı durdurulmuş: durmus"
expect_result fail.stopped.html err "Yazıcı durdurulmuş: durmus"
expect_result fail.down err "Yazıcıya ulaşılamıyor: 127.0.0.1:$DEAD"
expect_result fail.drawer.down err "Yazıcıya ulaşılamıyor: 127.0.0.1:$DEAD"
expect_result fail.big err "Fiş çok büyük (262145 bayt; en çok 262144 bayt)"
expect_result fail.bad err "bytes geçerli bir Base64 metni değil"
for f in fail.unknown fail.unknown.raw fail.stopped fail.stopped.html fail.down fail.drawer.down fail.big fail.bad; do
  [ "$(grep -F "$f.ms	" "$RESULTS" | cut -f3)" -lt 5000 ] || fail_results "$f 5 sn içinde yanıtlanmadı"
done
expect_result after ok null
[ "$(grep -F 'after.ms	' "$RESULTS" | cut -f3)" -lt 500 ] || fail_results "hatalardan sonra pencere yavaş"
[ -z "$(lpstat -W all -o durmus)" ] || fail "durmuş kuyruğa iş gitti"
[ "$(lpstat -W all -o kagit | wc -l)" -eq 2 ] && [ "$(lpstat -W all -o termal | wc -l)" -eq 2 ] || fail "bir iş iki kez gitti"
[ "$(ls "$E2E_ROOT"/termal | wc -l)" -eq 2 ] && [ "$(ls "$E2E_ROOT"/dogrudan | wc -l)" -eq 1 ] || fail "bir fiş iki kez basıldı"
[ "$(count_log 'komut hatası: print_receipt: Yazıcı durdurulmuş: durmus')" -eq 2 ] || fail "hata günlükte yok"
pass "hatalar Türkçe nedeniyle 5 sn içinde; pencere yanıt veriyor; hiçbir şey iki kez basılmadı"

# CUPS takes the connection and never answers: ten print calls at once (more than the till's
# workers) each end with the reason within their time limit, and the scale still reads meanwhile.
expect_result_re scale.before ok '\{.*"weight":1\.25.*\}'
for i in $(seq 0 9); do
  expect_result "stall.$i" err "Yazdırma hizmeti (CUPS) yanıt vermiyor"
  [ "$(grep -F "stall.$i.ms	" "$RESULTS" | cut -f3)" -lt 15000 ] || fail_results "stall.$i süresi içinde bitmedi"
done
expect_result_re scale.stalled ok '\{.*"weight":1\.25.*\}'
[ "$(grep -F 'scale.stalled.ms	' "$RESULTS" | cut -f3)" -lt 15000 ] || fail_results "CUPS yanıt vermezken terazi okunamadı"
compgen -G "$TILL_TMP/rare-fis-*/*.pdf" >/dev/null && fail "geçici PDF kaldı: $(ls "$TILL_TMP"/rare-fis-*)"
pass "yanıt vermeyen CUPS: on yazdırma da Türkçe nedeniyle süresinde bitti, terazi okundu; geride PDF yok"
stop_till
compgen -G "$TILL_TMP/rare-fis-*" >/dev/null && fail "kasanın geçici yazdırma klasörü kaldı: $(ls "$TILL_TMP")"
pass "kasa kapanınca geçici yazdırma klasörü kaldırıldı"
