#!/usr/bin/env bash
# The till brings back what dies while sales come in: the database server killed again and again
# (the sixth time within ten minutes the cashier is warned, once), each web server killed, a web
# server whose port another program holds (the back-off in the log's times, one warning, an idle
# till), and an ordered stop during a back-off that restarts nothing.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/lib/heal.sh"
HOLDER=
trap 'stop_selling; [ -z "$HOLDER" ] || kill "$HOLDER" 2>/dev/null || true; kill -CONT "$TILL_PID" 2>/dev/null || true
  cleanup' EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$TILL_PID/stat"; }

start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "yerel hizmetler gözetleniyor" 5
start_selling

# --- the database server killed five times in a row: back every time, no warning ----------------
for i in 1 2 3 4 5; do
  mark_log
  pid=$(head -n 1 "$DATA/pgdata/postmaster.pid")
  t=$(now)
  kill -KILL "$pid"
  wait_log "PostgreSQL durdu \(süreç $pid; ayrı çalıştığından çıkış durumu bilinmiyor\)" 10
  wait_log "PostgreSQL yeniden çalışıyor" 30
  d=$(sells_again "$t" 15) || fail "$i. öldürmeden sonra 15 sn içinde satış yok: $(tail -n 3 "$SOLD")"
  [ "$(head -n 1 "$DATA/pgdata/postmaster.pid")" != "$pid" ] || fail "kilit dosyası eski sunucunun"
  echo "  $i. öldürme: $d sn sonra satış ($(refused_since "$t") satış arada reddedildi)"
done
[ "$(count_log "UYARI: ")" = 0 ] || fail "sınır aşılmadan uyarı"
[ "$(count_log "PostgreSQL başlatılamadı")" = 0 ] || fail "bir yeniden başlatma başarısız"
pass "PostgreSQL beş kez öldürüldü: her seferinde geri geldi, satış 15 sn içinde"

# --- a sixth time within the window: the warning, once, and back at the slowest pace -------------
mark_log
t=$(now)
kill -KILL "$(head -n 1 "$DATA/pgdata/postmaster.pid")"
wait_log "UYARI: Yerel veritabanı sunucusu \(PostgreSQL\) tekrar tekrar durdu ya da başlatılamıyor\..*Borvek Rare'yı tamamen kapatıp yeniden başlatın\." 10
wait_log "PostgreSQL 6,0 sn sonra yeniden denenecek" 1
wait_log "PostgreSQL yeniden çalışıyor" 40
d=$(sells_again "$t" 30) || fail "altıncı öldürmeden sonra satış yok"
[ "$(count_log "UYARI: Yerel veritabanı sunucusu")" = 1 ] || fail "uyarı birden çok"
pass "altıncı öldürme: uyarı bir kez, sunucu en yavaş adımla geri geldi ($d sn sonra satış)"

# --- each web server killed: back within 5 s on its port --------------------------------------
# the sales server's main process only (its workers are left holding the port), the shop network's
# whole group
for port in 8090 8095; do
  mark_log
  if [ $port = 8090 ]; then
    pid=$(server_of 127.0.0.1:8090) || fail "8090 sunucusu bulunamadı"
    t=$(now)
    kill -KILL "$pid"
  else
    t=$(now)
    pkill -KILL -u "$(id -u)" -f "$PHP_RE .*-S 0\.0\.0\.0:8095 "
  fi
  wait_log "$port web sunucusu durdu \(sinyal 9 \(SIGKILL\)\)" 10
  wait_log "$port web sunucusu yeniden çalışıyor" 10
  d=$(since "$t")
  less "$d" 5 || fail "$port $d sn'de döndü"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/public/pos/login.php")" = 200 ] ||
    fail "$port yanıt vermiyor"
  pass "$port web sunucusu öldürüldü: $d sn'de aynı portta geri"
done
sells_again "$(now)" 15 >/dev/null || fail "web sunucusundan sonra satış yok"

# --- the shop network's port held by another program: back-off, one warning, idle till ----------
# The till is held still while its server is ended and the port taken, so that the watch cannot win
# the race for the port.
hold_8095() {
  kill -STOP "$TILL_PID"
  pkill -KILL -u "$(id -u)" -f "$PHP_RE .*-S 0\.0\.0\.0:8095 "
  local end=$((SECONDS + 10))
  until port_closed 8095; do [ $SECONDS -lt $end ] || fail "8095 kapanmadı"; sleep 0.1; done
  python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8095)); s.listen(8); print("ok", flush=True)
while True: s.accept()[0].close()' >"$E2E_ROOT/tutucu.txt" &
  HOLDER=$!
  until grep -q ok "$E2E_ROOT/tutucu.txt" 2>/dev/null; do kill -0 $HOLDER 2>/dev/null || fail "8095 tutulamadı"; sleep 0.1; done
  kill -CONT "$TILL_PID"
}
mark_log
hold_8095
wait_log "8095 web sunucusu durdu" 10
wait_log "UYARI: Garson terminallerinin web sunucusu \(8095 portu\) tekrar tekrar durdu ya da başlatılamıyor\." 30
wait_log "8095 web sunucusu başlatılamadı: 8095 portu başka bir uygulama tarafından kullanılıyor" 1
a=$(ticks)
sleep 30
b=$(ticks)
cpu=$(awk -v d=$((b - a)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", d / hz / 30 * 100 }')
echo "  kasanın işlemci kullanımı, sunucu başlatılamazken 30 sn: %$cpu ($((b - a)) tik)"
less "$cpu" 5 || fail "kasa boşta değil: %$cpu"
waits=$(after_mark | sed -nE 's/^\[.{19}\] 8095 web sunucusu ([0-9,]+) sn sonra yeniden denenecek$/\1/p' | tr '\n' ' ')
echo "  bekleme sırası: $waits"
[[ "$waits" == "0,2 0,5 1,5 6,0 6,0 6,0 "* ]] || fail "geri çekilme sırası: $waits"
times=$(after_mark | sed -nE 's/^\[(.{19})\] 8095 web sunucusu yeniden başlatılıyor$/\1/p')
echo "  denemeler: $(tr '\n' ' ' <<<"$times")"
secs=$(while read -r ts; do date -d "$ts" +%s; done <<<"$times")
slow=$(awk 'NR > 1 && $1 - prev >= 5 { n++ } { prev = $1 } END { print n + 0 }' <<<"$secs")
[ "$slow" -ge 4 ] || fail "en yavaş adımda (6 sn) deneme aralığı görünmüyor: $(tr '\n' ' ' <<<"$secs")"
[ "$(count_log "UYARI: Garson terminallerinin")" = 1 ] || fail "uyarı birden çok"
pass "8095 başka programda: geri çekilme günlükte, uyarı bir kez, kasa boşta (%$cpu)"

kill "$HOLDER"
HOLDER=
mark_log
wait_log "8095 web sunucusu yeniden çalışıyor" 15
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:8095/public/pos/login.php")" = 200 ] ||
  fail "8095 yanıt vermiyor"
pass "port boşalınca 8095 geri geldi"

# --- every acknowledged sale stored once --------------------------------------------------------
stop_selling
n=$(all_stored_once)
pass "$n onaylı satışın her biri bir kez kayıtlı ($(awk '$2 != 200' "$SOLD" | wc -l) reddedildi)"

# --- an ordered stop during a back-off: nothing started again, PostgreSQL stopped in order --------
mark_log
hold_8095
wait_log "8095 web sunucusu 6,0 sn sonra yeniden denenecek" 15
t=$(now)
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 60
d=$(since "$t")
less "$d" 15 || fail "kapanış $d sn sürdü"
wait_log "PostgreSQL durduruldu \(0\)" 1
[ "$(count_since "(8090 web sunucusu|8095 web sunucusu|PostgreSQL) yeniden başlatılıyor")" = 0 ] || fail "kapanırken yeniden başlatıldı"
[ ! -e "$DATA/pgdata/postmaster.pid" ] || fail "postmaster.pid kaldı"
port_closed 8090 && port_closed 5437 || fail "yığın açık kaldı"
pass "geri çekilme sırasında SIGTERM: $d sn'de kapandı, hiçbir şey yeniden başlatılmadı, PostgreSQL sırayla durdu"
