#!/usr/bin/env bash
# What a bad day of a small till PC kills (sales coming in, from the second section on):
# - the page's web process killed again and again: reloaded at once the first time, then after
#   1, 2 and 5 s, as the log says.
# - (the till started again, its children's freed memory scribbled over: MALLOC_PERTURB_ with PHP's
#   own allocator off, so that a use of freed memory crashes at once) the database backends of the
#   web workers' kept connections, ended one at a time and all at once, by the server
#   (pg_terminate_backend) and by SIGKILL (which makes the cluster restart every backend): no web
#   server ends, no sale request fails twice in a row.
# - the database server killed again and again, each time after it ran a while: started again at
#   once every time, no back-off, no warning.
# - one worker of each web server killed: the server started again at its full number of workers,
#   no zombie left, no sale request fails twice in a row.
# - a quit while the watch waits in a database restart that hangs: the till ends within seconds.
. "$(dirname "$0")/lib/e2e.sh"
. "$(dirname "$0")/lib/heal.sh"
# a server counts as having run a while after 3 s (30 s in a real till)
export RARE_WATCH_STEADY=3
trap 'stop_selling; cleanup' EXIT

web_processes() { till_children WebKitWebProces; }

start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "yerel hizmetler gözetleniyor" 5

# --- the page's web process killed again and again --------------------------------------------------
wait_web() {
  local end=$((SECONDS + $1)) p
  until p=$(web_processes) && [ -n "$p" ]; do
    [ $SECONDS -lt $end ] || fail "WebKit içerik süreci yok"
    sleep 0.1
  done
  echo "$p"
}
mark_log
first=$LOG_MARK
expect=(
  "WebKit içerik süreci çöktü, sayfa yeniden yükleniyor"
  "WebKit içerik süreci çöktü \(art arda 2\. kez\), sayfa 1 sn sonra yeniden yüklenecek"
  "WebKit içerik süreci çöktü \(art arda 3\. kez\), sayfa 2 sn sonra yeniden yüklenecek"
  "WebKit içerik süreci çöktü \(art arda 4\. kez\), sayfa 5 sn sonra yeniden yüklenecek"
)
for i in "${!expect[@]}"; do
  pids=$(wait_web 30)
  mark_log
  kill -KILL $pids
  wait_log "${expect[$i]}" 10
  [ "$i" = 0 ] || wait_log "WebKit içerik süreci bekleme sonrası: sayfa yeniden yükleniyor" 10
  # the reloaded page asked the sales server (WebKit itself does not bear a kill of a web process
  # that is still being set up)
  wait_log "php\.err\] .*\[[0-9]{3}\]: GET /public/pos/" 30
done
LOG_MARK=$first
waits=$(after_mark | sed -nE 's/^\[(.{19})\] WebKit içerik süreci (çöktü \(art arda [0-9]\. kez\), sayfa ([0-9]+) sn sonra yeniden yüklenecek|bekleme sonrası: sayfa yeniden yükleniyor)$/\1 \3/p')
echo "  $(tr '\n' ' ' <<<"$waits")"
# each reload at least its wait after the crash (times in whole seconds)
awk '{ split($2, c, ":"); s = c[1] * 3600 + c[2] * 60 + c[3] } NF == 3 { due = s + $3 - 1; n++ } NF == 2 && s < due { bad = 1 }
  END { exit !(n == 3 && !bad) }' <<<"$waits" || fail "bekleme süreleri tutmuyor: $waits"
[ "$(count_since "WebKit içerik süreci .*yeniden yükleniyor")" = 4 ] || fail "sayfa fazla yeniden yüklendi"
wait_web 30 >/dev/null
kill -0 "$TILL_PID" || fail "kasa bitti"
pass "içerik süreci art arda öldürüldü: ilk seferde hemen, sonra 1, 2, 5 sn sonra yeniden yüklendi"

# --- the till again, freed memory scribbled over (after the web process's part: the till's WebKit ---
# --- traps on a reload under it) -----------------------------------------------------------------
stop_till
export USE_ZEND_ALLOC=0 MALLOC_PERTURB_=165
mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "yerel hizmetler gözetleniyor" 5
start_selling

# --- the kept connections' backends ---------------------------------------------------------------
web8090=$(server_of 127.0.0.1:8090) || fail "8090 sunucusu bulunamadı"
web8095=$(server_of 0.0.0.0:8095) || fail "8095 sunucusu bulunamadı"
# how each case ends the backends: NAME|HOW|WHICH
cases=(
  "pg_terminate_backend, biri|terminate|one"
  "pg_terminate_backend, hepsi|terminate|all"
  "SIGKILL, biri|kill|one"
  "SIGKILL, hepsi|kill|all"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name how which <<<"$c"
  mark_log
  # every web worker has its connection: enough sales since the last case
  sells_again "$(now)" 15 >/dev/null || fail "$name: öncesinde satış yok"
  pids=$(backends)
  [ -n "$pids" ] || fail "$name: satış uygulamasının bağlantısı yok"
  [ "$which" = all ] || pids=$(head -n 1 <<<"$pids")
  t=$(now)
  for pid in $pids; do
    # (a backend may have ended meanwhile: the cluster's restart ends them all)
    if [ "$how" = kill ]; then
      kill -KILL "$pid" 2>/dev/null || true
    else
      q "SELECT pg_terminate_backend($pid)" >/dev/null
    fi
  done
  d=$(sells_again "$t" 15) || fail "$name: 15 sn içinde satış yok: $(tail -n 3 "$SOLD")"
  # a few more sales through every worker
  for _ in 1 2 3; do sells_again "$(now)" 10 >/dev/null || fail "$name: satışlar sürmüyor"; done
  [ "$(count_since "(8090|8095) web sunucusu durdu")" = 0 ] || fail "$name: bir web sunucusu bitti"
  # A worker that died with its connection (it happens now and then under the scribbled memory) was
  # invisible while its server served on with one fewer: now the watch says so and starts the server
  # again at its full number of workers. Nothing else may start a server again.
  if [ "$(count_since "(8090|8095) web sunucusu işçisi eksik")" = 0 ]; then
    [ "$(server_of 127.0.0.1:8090)" = "$web8090" ] && [ "$(server_of 0.0.0.0:8095)" = "$web8095" ] ||
      fail "$name: web sunucusu yeniden başlatılmış"
  else
    wait_log "(8090|8095) web sunucusu yeniden çalışıyor" 10
    echo "  $name: bir web işçisi bitti: $(after_mark | grep -Eo "(8090|8095) web sunucusu işçisi eksik.*" | head -n 1), sunucu yeniden başlatıldı"
    web8090=$(server_of 127.0.0.1:8090) && web8095=$(server_of 0.0.0.0:8095) || fail "$name: sunucu geri gelmedi"
  fi
  row=$(worst_row "$t")
  [ "$row" -lt 2 ] || fail "$name: art arda $row satış isteği reddedildi"
  echo "  $name ($(wc -w <<<"$pids") bağlantı): $d sn sonra satış, $(refused_since "$t") istek reddedildi"
done
pass "web işçilerinin veritabanı bağlantıları koptu: sunucular ayakta, art arda iki ret yok"

# --- the database server killed after it ran a while, more often than the crash-loop limit ---------
mark_log
for i in 1 2 3 4 5 6; do
  # it runs a while (the steady time) before it is killed again
  sleep 3.5
  pid=$(head -n 1 "$DATA/pgdata/postmaster.pid")
  t=$(now)
  mark_log
  kill -KILL "$pid"
  wait_log "PostgreSQL durdu \(süreç $pid;" 10
  wait_log "PostgreSQL yeniden başlatılıyor" 3
  wait_log "PostgreSQL yeniden çalışıyor" 30
  [ "$(count_since "PostgreSQL .* sn sonra yeniden denenecek")" = 0 ] || fail "$i. öldürmede geri çekilme"
  d=$(sells_again "$t" 15) || fail "$i. öldürmeden sonra 15 sn içinde satış yok"
  echo "  $i. öldürme: $d sn sonra satış"
done
[ "$(count_log "UYARI: ")" = 0 ] || fail "bir süre çalışmış sunucu için uyarı"
pass "bir süre çalışan PostgreSQL altı kez öldürüldü: her seferinde hemen yeniden başlatıldı, uyarı yok"

# --- one worker of each web server killed (as the out-of-memory killer would): started again -------
# --- while no request is in flight, back at its full number of workers, no zombie left --------------
# workers SERVER: its children that run; zombies: our runtime's processes that ended and nobody reaped
workers() { ps -o stat= --ppid "$1" | grep -vc '^Z' || true; }
zombies() { ps -u "$(id -u)" -o stat=,pid=,ppid=,comm= | awk '$1 ~ /^Z/ && $4 ~ /^php/'; }
for addr in 127.0.0.1:8090 0.0.0.0:8095; do
  port=${addr#*:}
  mark_log
  server=$(server_of "$addr") || fail "$port sunucusu bulunamadı"
  n=$(workers "$server")
  [ "$n" -ge 2 ] || fail "$port sunucusunun işçisi yok ($n)"
  t=$(now)
  kill -KILL "$(ps -o pid= --ppid "$server" | head -n 1)"
  wait_log "$port web sunucusu işçisi eksik \($n işçiden $((n - 1)) tanesi çalışıyor\)" 5
  wait_log "$port web sunucusu yeniden çalışıyor" 10
  again=$(server_of "$addr") || fail "$port sunucusu geri gelmedi"
  [ "$again" != "$server" ] || fail "$port sunucusu yeniden başlatılmadı"
  end=$((SECONDS + 5))
  until [ "$(workers "$again")" = "$n" ] && [ -z "$(zombies)" ]; do
    [ $SECONDS -lt $end ] || fail "$port: $(workers "$again")/$n işçi, ölü süreçler: $(zombies | tr '\n' ' ')"
    sleep 0.1
  done
  d=$(since "$t")
  sells_again "$(now)" 10 >/dev/null || fail "$port işçisinden sonra satış yok"
  row=$(worst_row "$t")
  [ "$row" -lt 2 ] || fail "$port işçisi öldürüldü: art arda $row satış isteği reddedildi"
  pass "$port sunucusunun bir işçisi öldürüldü: $d sn'de $n işçiyle geri, ölü süreç yok, $(refused_since "$t") satış reddedildi"
done


stop_selling
n=$(all_stored_once)
pass "$n onaylı satışın her biri bir kez kayıtlı"

# --- a quit while the watch is inside a slow database restart: the window is not held -------------
# The server's log made a pipe nobody reads: the restarted server's shell waits for ever to open it,
# and pg_ctl start waits with it (up to its 90 s). The quit ends that run and the till at once.
mark_log
kill -STOP "$TILL_PID"
pid=$(head -n 1 "$DATA/pgdata/postmaster.pid")
kill -KILL "$pid"
mv "$DATA/pg.log" "$DATA/pg.log.tam"
mkfifo "$DATA/pg.log"
kill -CONT "$TILL_PID"
wait_log "PostgreSQL yeniden başlatılıyor" 15
wait_log "PostgreSQL başlatılıyor \(5437\)" 15
end=$((SECONDS + 15))
until pgrep -u "$(id -u)" -f "/pg_ctl start -D $DATA/pgdata" >/dev/null; do
  [ $SECONDS -lt $end ] || fail "pg_ctl start görünmedi"
  sleep 0.1
done
t=$(now)
kill -TERM "$TILL_PID"
wait_gone "$TILL_PID" 120
d=$(since "$t")
pkill -KILL -u "$(id -u)" -f "$DATA/pgdata" || true # the server's shell, still at the pipe
rm -f "$DATA/pg.log"
mv "$DATA/pg.log.tam" "$DATA/pg.log"
wait_log "iş parçacıkları durdu: .*sunucu gözetimi" 1
[ "$(count_since "durmadı")" = 0 ] || fail "bir iş parçacığı durmadı"
less "$d" 5 || fail "yavaş veritabanı yeniden başlatması sırasında kapanış $d sn sürdü"
pass "veritabanı yeniden başlatılırken kapanış: $d sn (pg_ctl start beklenmeden durduruldu)"
