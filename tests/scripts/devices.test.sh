#!/usr/bin/env bash
# The counter's devices from the sales page. A thermal printer of the test's own on loopback in
# each state (ready, paper near its end, out of paper, cover open, silent): printer_status and
# print_receipt as the page gets them, nothing of a refused receipt reaching the printer; a CUPS
# queue whose backend (the test's own, in the private cupsd) runs out of paper, and a job followed
# to its completion. A pseudo-terminal as the pole display: its bytes for both command sets against
# the fixtures, a regular file refused. A pseudo-terminal as the barcode scanner: every scan reaches
# the page once, in order, with the focus in a text field and with the till window hidden in its
# badge, while the scale is read on a pseudo-terminal of its own; an over-long and a binary line are
# dropped with one log line each, and no scan reaches the log.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell-pages/lib.sh"
. "$(dirname "$0")/lib/cups.sh"
PIDS=
trap 'set +e; [ -n "$COLLECTOR_PID" ] && kill "$COLLECTOR_PID" 2>/dev/null; for p in $PIDS; do kill "$p" 2>/dev/null; done; stop_cups; cleanup' EXIT
TOOLS=$RARE_SOURCE_DIR/tests/tools
FIXTURE=$RARE_SOURCE_DIR/tests/data/fis-escpos.bin
DEV=$E2E_ROOT/cihaz
mkdir -p "$DEV"

# the printers: name, status bytes to DLE EOT 1..4
declare -A ANSWER=([hazir]=12121212 [azaldi]=1212121e [bitti]=1a321272 [kapak]=1a161212 [sessiz]=)
declare -A PORT
states=
for s in hazir azaldi bitti kapak sessiz; do
  python3 "$TOOLS/escpos-printer.py" "$DEV/$s" "${ANSWER[$s]}" >"$DEV/$s.port" &
  PIDS="$PIDS $!"
  end=$((SECONDS + 10))
  until [ -s "$DEV/$s.port" ]; do [ $SECONDS -lt $end ] || fail "yazıcı benzeri başlamadı"; sleep 0.05; done
  PORT[$s]=$(cat "$DEV/$s.port")
  states="$states{name:'$s',port:${PORT[$s]}},"
done
# the pole display, the scanner and the scale
for d in direk barkod; do python3 "$TOOLS/pty-device.py" "$DEV" "$d" & PIDS="$PIDS $!"; done
python3 "$TOOLS/pty-device.py" "$DEV" terazi --scale & PIDS="$PIDS $!"
end=$((SECONDS + 10))
until [ -s "$DEV/direk.path" ] && [ -s "$DEV/barkod.path" ] && [ -s "$DEV/terazi.path" ]; do
  [ $SECONDS -lt $end ] || fail "sözde uçbirimler açılmadı"; sleep 0.05
done
: >"$DEV/ekran-dosyasi"

start_collector
CUPSDIR=$E2E_ROOT/cups
start_cups "$CUPSDIR" "$TOOLS/kagitsiz" || fail "CUPS başlamadı"
RAW=$(free_port)
socat -u "TCP-LISTEN:$RAW,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
PIDS="$PIDS $!"
/usr/sbin/lpadmin -p kagitsiz -E -v kagitsiz:/ -m raw 2>/dev/null || fail "kagitsiz kuyruğu kurulamadı"
/usr/sbin/lpadmin -p termal -E -v "socket://127.0.0.1:$RAW" -m raw 2>/dev/null || fail "termal kuyruğu kurulamadı"

start_till --arkaplan
wait_log "rare ekranı arkada hazır \(gizli\)" 120
stop_till
install_test_pages devices.html
{
  printf 'var FIXTURE = "%s";\n' "$(base64 -w0 "$FIXTURE")"
  printf 'var STATES = [%s];\n' "$states"
  printf 'var POLE = "%s", SCANNER = "%s", SCALE = "%s", FILE = "%s";\n' "$(cat "$DEV/direk.path")" \
    "$(cat "$DEV/barkod.path")" "$(cat "$DEV/terazi.path")" "$DEV/ekran-dosyasi"
} >"$DATA/app/public/test/fixture.js"
echo '' >"$E2E_ROOT/www/flag.js"

start_till
wait_visible 60
wait_result scan.ready 180

# The printers in each state.
request=$(printf '\020\004\001\020\004\002\020\004\003\020\004\004' | od -An -tx1 | tr -d ' \n')
hex() { od -An -tx1 "$1" | tr -d ' \n'; }
status_of() {  # NAME ONLINE PAPER COVER ERROR REASONS SOURCE
  printf '{"address":"127.0.0.1:%s","cover":"%s","error":%s,"online":%s,"paper":"%s","reasons":%s,"source":"%s"}' \
    "${PORT[$1]}" "$4" "$5" "$2" "$3" "$6" "$7"
}
while read -r s online paper cover error reasons source refused; do
  st=$(status_of "$s" "$online" "$paper" "$cover" "$error" "$reasons" "$source")
  expect_result "status.$s" ok "$st"
  if [ "$refused" = - ]; then
    expect_result "print.$s" ok "{\"address\":\"127.0.0.1:${PORT[$s]}\",\"state\":\"sent\",\"status\":$st}"
    want="$request$(hex "$FIXTURE")"
  else
    expect_result "print.$s" err "${refused//ADDR/127.0.0.1:${PORT[$s]}}"
    want=$request
  fi
  end=$((SECONDS + 10))
  until [ -f "$DEV/$s/baglanti-2.bin" ]; do [ $SECONDS -lt $end ] || fail "$s: bağlantı gelmedi"; sleep 0.1; done
  [ "$(hex "$DEV/$s/baglanti-1.bin")" = "$request" ] || fail "$s: durum isteği yanlış: $(hex "$DEV/$s/baglanti-1.bin")"
  [ "$(hex "$DEV/$s/baglanti-2.bin")" = "$want" ] || fail "$s: yazıcıya gelen yanlış: $(hex "$DEV/$s/baglanti-2.bin" | cut -c1-80)"
  [ ! -e "$DEV/$s/baglanti-3.bin" ] || fail "$s: fazladan bağlantı"
  [ "$(grep -F "status.$s.ms	" "$RESULTS" | cut -f3)" -lt 2000 ] || fail_results "$s: durum yavaş"
done <<'TABLE'
hazir true var kapalı false [] yazıcı -
azaldi true azaldı kapalı false ["media-low-warning"] yazıcı -
bitti false yok kapalı false ["offline-report","media-empty-error"] yazıcı Yazıcıda kâğıt yok: ADDR. Fiş gönderilmedi; kâğıdı takıp yeniden yazdırın
kapak false var açık false ["offline-report","cover-open-error"] yazıcı Yazıcının kapağı açık: ADDR. Fiş gönderilmedi; kapağı kapatıp yeniden yazdırın
sessiz null bilinmiyor bilinmiyor null [] bilinmiyor -
TABLE
pass "yazıcı her durumda: printer_status ve print_receipt yanıtları, reddedilen fişin hiçbir baytı gitmedi"

# The CUPS queue out of paper: the job stops and is canceled, then the next receipt never becomes a job.
expect_result cups.before ok '{"cover":"kapalı","error":false,"online":true,"paper":"var","printer":"kagitsiz","reasons":[],"source":"cups"}'
expect_result cups.stops err "Yazıcıda kâğıt yok: kagitsiz. İş iptal edildi; yeniden yazdırın"
expect_result cups.after ok '{"cover":"kapalı","error":true,"online":false,"paper":"yok","printer":"kagitsiz","reasons":["media-empty-error","paused"],"source":"cups"}'
expect_result cups.refused err "Yazıcıda kâğıt yok: kagitsiz. Fiş gönderilmedi; kâğıdı takıp yeniden yazdırın"
[ "$(lpstat -W all -o kagitsiz | wc -l)" -eq 1 ] || fail "kâğıtsız kuyruğa birden çok iş: $(lpstat -W all -o kagitsiz)"
[ -z "$(lpstat -o kagitsiz)" ] || fail "durmuş iş iptal edilmedi: $(lpstat -o kagitsiz)"
expect_result_re cups.done ok '\{"job":[0-9]+,"printer":"termal","state":"completed"\}'
job=$(grep -F 'cups.done	ok	' "$RESULTS" | grep -oE '"job":[0-9]+' | cut -d: -f2)
lpstat -W completed -o termal | grep -q "^termal-$job " || fail "termal-$job tamamlanmış değil: $(lpstat -W all -o)"
pass "CUPS: kâğıt bitince iş durdu ve iptal edildi, sonraki fiş iş olmadı; iş tamamlanana dek izlendi (termal-$job)"

# The pole display: both command sets, in CP857, and no regular file.
for set in escpos cd5220; do
  expect_result "pole.show.$set" ok '{"ok":true}'
  expect_result "pole.clear.$set" ok '{"ok":true}'
done
cat "$RARE_SOURCE_DIR/tests/data/direk-escpos.bin" "$RARE_SOURCE_DIR/tests/data/direk-cd5220.bin" >"$E2E_ROOT/direk-beklenen.bin"
end=$((SECONDS + 10))
until cmp -s "$DEV/direk.out" "$E2E_ROOT/direk-beklenen.bin"; do
  [ $SECONDS -lt $end ] || fail "direk ekrana gelen farklı: $(od -An -c "$DEV/direk.out" | head -5)"
  sleep 0.1
done
expect_result pole.file err "'$DEV/ekran-dosyasi' bir seri port değil; müşteri ekranı yalnızca seri port aygıtına yazılır"
[ ! -s "$DEV/ekran-dosyasi" ] || fail "düz dosyaya yazıldı"
pass "direk ekran: escpos ve cd5220 baytları fikstürle aynı (CP857), düz dosya reddedildi"

# The scanner, the focus in a text field; then the window hidden in the badge.
expect_result scan.ready ok alan
scan() { printf '%b' "$1" >"$DEV/barkod.in"; }
mark_log
for i in 1 2 3 4 5; do scan "869050400000$i\r\n"; done
scan "$(printf '9%.0s' $(seq 129))\r"   # too long
scan '12\0013\r'                        # a control byte
for i in 1 2 3 4 5; do wait_result "scan.$i" 10; done
echo 'window.HIDE = true;' >"$E2E_ROOT/www/flag.js"
wait_result hidden.ready 30
# the till's shown main window, titled exactly "Borvek Rare" (a tray icon docked in an old-style tray
# bears that title too)
main_shown() {
  local w
  for w in $(till_windows --onlyvisible); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "Borvek Rare" ] || continue
    xprop -id "$w" _XEMBED_INFO 2>/dev/null | grep -q '=' && continue
    return 0
  done
  return 1
}
end=$((SECONDS + 10))
while main_shown; do
  [ $SECONDS -lt $end ] || fail "kasa penceresi rozete inince gizlenmedi"
  sleep 0.1
done
for i in 6 7 8 9; do scan "KOD-$i\r"; done
scan 'KOD-10\n'
for i in 6 7 8 9 10; do wait_result "scan.$i" 10; done
echo 'window.DONE = true;' >"$E2E_ROOT/www/flag.js"
wait_result done 30
for i in 1 2 3 4 5; do expect_result "scan.$i" ok "869050400000$i alan visible []"; done
for i in 6 7 8 9 10; do expect_result_re "scan.$i" ok "KOD-$i alan (hidden|visible) \[\]"; done
grep -F 'scan.' "$RESULTS" | grep -vE '^scan\.(ready|set)' | grep -cv '\.ms	' | grep -qx 10 || fail_results "taramalar bir kez değil"
[ "$(count_log 'barkod okuyucu: 128 bayttan uzun bir satır atıldı')" -eq 1 ] || fail "uzun satır günlükte bir kez değil"
[ "$(count_log 'barkod okuyucu: yazdırılabilir olmayan bayt içeren bir satır atıldı')" -eq 1 ] || fail "ikili satır günlükte bir kez değil"
[ "$(count_log "barkod okuyucu açıldı: $(cat "$DEV/barkod.path") \(9600 baud\)")" -eq 1 ] || fail "okuyucu açılışı günlükte bir kez değil"
grep -qE '8690504|KOD-' "$LOG" && fail "tarama günlüğe yazıldı"
read -r reads bad < <(grep -F 'scale.reads	ok	' "$RESULTS" | cut -f3)
[ "$reads" -ge 3 ] && [ "$bad" -eq 0 ] || fail_results "terazi taramalar sırasında okunmadı ($reads okuma, $bad yanlış)"
expect_result badge ok null
expect_result settings ok "{\"barcodeBaud\":9600,\"barcodePort\":\"$(cat "$DEV/barkod.path")\",\"poleBaud\":9600,\"poleCommands\":\"cd5220\",\"polePort\":\"$DEV/ekran-dosyasi\"}"
grep -q "^barkodPortu=$(cat "$DEV/barkod.path")$" "$XDG_CONFIG_HOME/BorvekRare/defaults.ini" || fail "barkod ayarı defaults.ini'de yok"
pass "barkod: 10 tarama sırayla birer kez (odak metin alanında, pencere gizliyken de), terazi $reads kez okundu; uzun ve ikili satırlar atıldı"
stop_till
