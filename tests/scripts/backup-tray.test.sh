#!/usr/bin/env bash
# The backup set up from the tray, as the owner does it: with no target the tray's line says the
# backup is off; "Yedekleme…" opens a folder chooser; "Vazgeç" changes nothing; the chosen folder
# gets the first full backup with its progress on the screen, then the recovery key once, with the
# offer to print it on the receipt printer, which prints it there (raw bytes through a private
# CUPS server on the loopback address); the tray's line then shows the backup, and "Yedeği şimdi
# doğrula" runs the drill at once and says so. The target here is a folder on the test's own disk;
# a second device, pulled out and full, is backup.test.sh's.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/shell2-pages/lib.sh"
. "$(dirname "$0")/lib/tray.sh"
. "$(dirname "$0")/lib/cups.sh"
trap 'set +e; [ -n "$LISTENER" ] && kill "$LISTENER" 2>/dev/null; stop_cups; cleanup' EXIT
a11y() { /usr/bin/python3 "$RARE_SOURCE_DIR/tests/tools/a11y.py" "$@"; }
TARGET=$E2E_ROOT/yedek-diski
LISTENER=

# the receipt printer: a raw queue whose device is a port of the test's, each job into a file
start_cups "$E2E_ROOT/cups" || fail "CUPS başlamadı"
RAW=$(free_port)
mkdir -p "$E2E_ROOT/fis" "$TARGET"
socat -u "TCP-LISTEN:$RAW,bind=127.0.0.1,reuseaddr,fork" SYSTEM:"cat >$E2E_ROOT/fis/is-\$\$.bin" &
LISTENER=$!
wait_port "$RAW" 10
sleep 0.2
rm -f "$E2E_ROOT"/fis/*.bin
/usr/sbin/lpadmin -p termal -E -v "socket://127.0.0.1:$RAW" -m raw 2>/dev/null || fail "termal kuyruğu kurulamadı"
mkdir -p "$XDG_CONFIG_HOME/BorvekRare"
printf '[BorvekRare]\nfisYazici=termal\n' >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"

# a message dialog's one button (its label comes from GTK's translations, or not)
press_ok() { a11y dialog "$TILL_PID" "$1" 5 --press "OK" || a11y dialog "$TILL_PID" "$1" 5 --press "_OK" || fail "$1: düğme yok"; }
line() { menu | awk -F'|' '$2 ~ /^(Yedekleme kapalı|Son yedek: )/ { print $2; exit }'; }
line_is() { [[ "$(line)" =~ $1 ]]; }

start_till --arkaplan
wait_log "8090 hazır" 120
find_tray
about_to_show
[ "$(line)" = "Yedekleme kapalı" ] || fail "hedefsiz tepsi satırı: $(line)"

# "Vazgeç" in the chooser: nothing changes
click "Yedekleme…"
a11y dialog "$TILL_PID" "Yedek klasörünü seçin" 20 --press "Vazgeç" || fail "klasör seçici açılmadı"
sleep 1
[ ! -e "$DATA/yedek/pgbackrest.conf" ] || fail "vazgeçilen seçim bir yedek ayarladı"
[ -z "$(ls -A "$TARGET")" ] || fail "vazgeçilen seçim hedefe yazdı"
pass "Yedekleme…: klasör seçici açıldı, Vazgeç hiçbir şeyi değiştirmedi"

# the folder typed into the chooser, as a path
click "Yedekleme…"
a11y dialog "$TILL_PID" "Yedek klasörünü seçin" 20 || fail "klasör seçici yeniden açılmadı"
chooser=$(xdotool search --sync --onlyvisible --name '^Yedek klasörünü seçin$' | head -n 1)
xdotool windowactivate --sync "$chooser" 2>/dev/null || true
xdotool key ctrl+l
sleep 0.3
xdotool type --delay 20 "$TARGET/"
sleep 0.5
# the progress shows only while the first backup runs: watched from before the choice
a11y wait "$TILL_PID" frame "Borvek Rare yedekleme" 60 >/dev/null 2>&1 &
progress=$!
xdotool key Return
sleep 0.5
# Return in the location takes the folder; a chooser still open takes it with "Seç"
a11y press "$TILL_PID" "Seç" 2 >/dev/null 2>&1 || true
win=$(xdotool search --onlyvisible --name "^Borvek Rare yedekleme$" 2>/dev/null | head -n 1 || true)
# the progress as the owner sees it (the window may already be gone: a small database is quick)
[ -z "$win" ] || timeout 5 import -window "$win" "$SHOTS/yedek-ilerleme.png" 2>/dev/null || true
a11y dialog "$TILL_PID" "İlk tam yedek alındı" 180 || fail "ilk tam yedek bitti denmedi: $(grep -E 'yedek' "$LOG" | tail -3)"
wait "$progress" || fail "ilk tam yedeğin ilerlemesi görünmedi"
press_ok "İlk tam yedek alındı"
[ -d "$TARGET/borvek-yedek/backup/kasa" ] || fail "seçilen klasörde yedek yok"
pass "seçilen klasöre ilk tam yedek alındı, ilerlemesi gösterildi"

# the key once, printed on the receipt printer on request, then put away
stored=$(secret-tool lookup service com.zenarteks.borvekkasa account yedek)
[ -n "$stored" ] || fail "yedek anahtarı anahtar deposunda yok"
a11y dialog "$TILL_PID" "Kurtarma anahtarı" 20 --press "Fiş yazıcısında yazdır" ||
  fail "kurtarma anahtarı gösterilmedi"
wait_log "kurtarma anahtarı fiş yazıcısına gönderildi" 30
end=$((SECONDS + 20))
until grep -qa "KURTARMA ANAHTARI" "$E2E_ROOT"/fis/*.bin 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "anahtar fiş yazıcısına ulaşmadı"
  sleep 0.2
done
printed=$(cat "$E2E_ROOT"/fis/*.bin | tr -d '\n-' | grep -ao '[A-Z2-7]\{52\}' | head -n 1)
[ "$printed" = "$stored" ] || fail "fişteki anahtar ($printed) saklananla ($stored) aynı değil: $(cat -v "$E2E_ROOT"/fis/*.bin)"
a11y dialog "$TILL_PID" "Kurtarma anahtarı" 20 --press "Sakladım" ||
  fail "anahtar penceresi yazdırmadan sonra yeniden gösterilmedi"
a11y none "$TILL_PID" "Kurtarma anahtarı" 3 || fail "Sakladım'dan sonra pencere kaldı"
pass "kurtarma anahtarı bir kez gösterildi, fiş yazıcısında yazdırıldı (saklananla aynı)"

about_to_show
wait_until 10 "tepsi satırı yedeği göstermiyor: $(line)" line_is "^Son yedek: [0-9]{2}:[0-9]{2}"
shown=$(line)

# the drill on demand
mark_log
click "Yedeği şimdi doğrula"
a11y dialog "$TILL_PID" "Yedek doğrulandı" 180 ||
  fail "isteğe bağlı deneme bitmedi: $(after_mark | grep -E 'yedek|Yedek' | tail -3)"
press_ok "Yedek doğrulandı"
after_mark | grep -q "yedek doğrulandı: " || fail "deneme günlükte yok"
about_to_show
wait_until 10 "tepsi satırı denemeyi göstermiyor: $(line)" line_is "doğrulandı: bugün"
pass "tepsi: \"$shown\", isteğe bağlı deneme: \"$(line)\""
