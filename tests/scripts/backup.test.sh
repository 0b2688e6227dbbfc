#!/usr/bin/env bash
# The backup to a second device, end to end. The target is a small ext4 file system of its own that
# the test command's root side mounts (tests/tools/backup-e2e.sh) and, on the user side's request,
# pulls out and puts back, also under another mount path. A till started with "yedekKlasoru" makes
# its first full backup by itself; under a stream of sales the target is pulled out (every sale is
# acknowledged, none waits, the kept log stays bounded, one warning after a "day"), put back under
# another path (recognised, caught up), filled up and freed (the same); the drill passes, fails with
# its reason after one byte of the backup was changed and passes again once it is mended. Finally the
# whole till is killed one second after the last acknowledged sale, its data folder deleted, and the
# backup restored as a new account would: a new data and settings folder, a session bus of its own
# and an empty keyring. A wrong key is refused with the folder untouched, the right one from
# standard input brings every acknowledged sale back exactly once and goes into the new keyring, and
# the restored till sells with a database password of the new keyring's. (The same user id: a stick
# written by another uid would first need its files handed over.)
. "$(dirname "$0")/lib/e2e.sh"

TARGET_FS=${RARE_BACKUP_FS:-}
CTL=${RARE_BACKUP_CTL:-}
if [ -z "$TARGET_FS" ] || [ -z "$CTL" ] || ! mountpoint -q "$TARGET_FS"; then
  echo "yedek hedefi dosya sistemi yok (scripts/test.sh root olarak bağlar)" >&2
  exit 77
fi
OTHER_FS=$TARGET_FS-2
PG_BIN=$RARE_BUNDLE/resources/pgsql/bin
ACKED=$E2E_ROOT/acked TIMES=$E2E_ROOT/times
: >"$ACKED"; : >"$TIMES"
seller=
# the target goes back where it was, empty, whatever happened
root_does() {
  rm -f "$CTL/$1.tamam"; touch "$CTL/$1"
  for _ in $(seq 100); do [ -e "$CTL/$1.tamam" ] && return 0; sleep 0.1; done
  return 0
}
put_back() {
  if mountpoint -q "$OTHER_FS"; then root_does cikar; fi
  if ! mountpoint -q "$TARGET_FS"; then root_does tak; fi
  if mountpoint -q "$TARGET_FS"; then rm -rf "$TARGET_FS/kasa" "$TARGET_FS/dolgu"; fi
  return 0
}
NEW_BUS=
trap '[ -z "$seller" ] || kill "$seller" 2>/dev/null; put_back || true; cleanup; [ -z "$NEW_BUS" ] || kill "$NEW_BUS"' EXIT
rm -rf "$TARGET_FS/kasa" "$TARGET_FS/dolgu"

# The root side does REQUEST (cikar, tak, baska-yere-tak) and says so.
ask_root() {
  rm -f "$CTL/$1.tamam"
  touch "$CTL/$1"
  local end=$((SECONDS + 30))
  until [ -e "$CTL/$1.tamam" ]; do [ $SECONDS -lt $end ] || fail "kök tarafı yapmadı: $1"; sleep 0.1; done
}

psql_q() {
  PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" PGSSLMODE=verify-full \
    PGSSLROOTCERT="$DATA/pgdata/borvek-ca.crt" "$PG_BIN/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq \
    -v ON_ERROR_STOP=1 -c "$1"
}

# Sells until the file "dur" appears; each acknowledged sale's id, and every sale's time in ms.
sell() {
  local u t0 t1 code
  while [ ! -e "$E2E_ROOT/dur" ]; do
    u=$(cat /proc/sys/kernel/random/uuid)
    t0=$(date +%s%N)
    code=$(post_sale 8090 "$u")
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000)) >>"$TIMES"
    if [ "$code" = 200 ] && grep -q '"ok":true' "$E2E_ROOT/sale.json"; then echo "$u" >>"$ACKED"; else echo "$u $code" >>"$E2E_ROOT/refused"; fi
    sleep 0.05
  done
}
start_selling() { rm -f "$E2E_ROOT/dur"; sell & seller=$!; }
stop_selling() { touch "$E2E_ROOT/dur"; wait "$seller" || true; seller=; }
# every sale acknowledged, and none took much longer than the others
sales_fine() {
  [ ! -s "$E2E_ROOT/refused" ] || fail "$1: reddedilen satış: $(head -3 "$E2E_ROOT/refused")"
  local median max
  median=$(sort -n "$TIMES" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  max=$(sort -n "$TIMES" | tail -1)
  [ "$max" -le $((median * 10 > 1500 ? median * 10 : 1500)) ] || fail "$1: bir satış $max ms sürdü (ortanca $median ms)"
  pass "$1: $(wc -l <"$TIMES") satış onaylandı, en uzunu $max ms (ortanca $median ms)"
  : >"$TIMES"
}
# the log the cluster keeps back for an absent target: what is waiting to be archived; and the
# tool's limit for it
kept_mib() { echo $(($(ls "$DATA/pgdata/pg_wal/archive_status" | grep -c '\.ready$' || true) * 16)); }
# the pieces of log the tool let go (it says so in the database's log or its own)
drops() { cat "$DATA/pg.log" "$DATA"/yedek/gunluk/*.log 2>/dev/null | grep -c "dropped WAL file" || true; }
queue_mib() { sed -n 's/^archive-push-queue-max=\([0-9]*\)MiB$/\1/p' "$DATA/yedek/pgbackrest.conf"; }
# the tool lets go one piece a call of the archiver, the oldest first: after its first drop the kept
# log comes down to its limit within a few calls
settle_kept() {
  for _ in $(seq 40); do [ "$(kept_mib)" -le $(($(queue_mib) + 32)) ] && return; sleep 0.25; done
}
# more log than the tool may keep back: pieces of 16 MiB, each with a little of the database in it
more_log() {
  for _ in $(seq $(($(queue_mib) / 16 + 4))); do
    psql_q "CREATE TEMP TABLE t AS SELECT g FROM generate_series(1, 2000) g; SELECT pg_switch_wal()" >/dev/null
  done
}

mkdir -p "$XDG_CONFIG_HOME/BorvekRare" "$TARGET_FS/kasa"
printf '[BorvekRare]\nyedekKlasoru=%s\n' "$TARGET_FS/kasa" >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
export RARE_BACKUP_DAY=3
REPO=$TARGET_FS/kasa/borvek-yedek

mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
wait_log "yedek alındı" 300
[ -d "$REPO/backup/kasa" ] && [ -d "$REPO/archive/kasa" ] || fail "hedefte yedek deposu yok"
# nothing on the target gives the sales away: the backup's files are encrypted
if grep -rqa "satislar" "$REPO" 2>/dev/null; then fail "hedefte şifrelenmemiş veri var"; fi
pass "ayarlardaki hedefe ilk tam yedek kendiliğinden alındı, şifreli"

# the recovery key is shown once, as soon as the first backup has made it (screenshot for the guide)
SHOTS=${RARE_SHOTS_DIR:-${RARE_BUILD_DIR:-$E2E_ROOT}/screenshots}
mkdir -p "$SHOTS"
end=$((SECONDS + 30))
until w=$(xdotool search --onlyvisible --pid "$TILL_PID" --name '^Borvek Rare$' 2>/dev/null | tail -1) && [ -n "$w" ]; do
  [ $SECONDS -lt $end ] || fail "kurtarma anahtarı gösterilmedi"
  sleep 0.3
done
import -window "$w" "$SHOTS/yedek-anahtar.png" || fail "ekran görüntüsü alınamadı"
xdotool windowactivate --sync "$w" key Escape 2>/dev/null || xdotool key --window "$w" Escape
pass "kurtarma anahtarı bir kez gösterildi ($SHOTS/yedek-anahtar.png)"

# the recovery key to a terminal only, the same as the Secret Service holds
key=$(script -qec "$RARE_BIN --kurtarma-anahtari" /dev/null | tr -d '\r' | tail -1)
stored=$(secret-tool lookup service com.zenarteks.borvekkasa account yedek)
[ "$(tr -d '-' <<<"$key")" = "$stored" ] || fail "kurtarma anahtarı ($key) anahtar deposundakiyle aynı değil"
if "$RARE_BIN" --kurtarma-anahtari >"$E2E_ROOT/key-out" 2>&1; then fail "anahtar bir dosyaya yazıldı"; fi
grep -q "$stored" "$E2E_ROOT/key-out" && fail "anahtar dosyada"
grep -rq "$stored" "$DATA" "$XDG_CONFIG_HOME" 2>/dev/null && fail "anahtar bir dosyada"
pass "kurtarma anahtarı yalnızca uçbirime yazılıyor"

# a drill on a good backup
wait_log "yedek doğrulandı: [0-9]+ satış, son satış numarası [0-9]+" 120
pass "deneme geri yüklemesi geçti: $(after_mark | grep -oE 'yedek doğrulandı: .*' | tail -1)"

# --- the target pulled out under a stream of sales ---
start_selling
for _ in $(seq 20); do [ "$(wc -l <"$ACKED")" -ge 10 ] && break; sleep 0.2; done
mark_log
ask_root cikar
wait_log "yedek hedefi yok" 30
# a minute that begins while the target is away: the tool lets its log go below (the oldest kept
# first), so a restore to that time is refused
gap_minute=$((($(date +%s) / 60 + 1) * 60))
while [ "$(date +%s)" -le "$gap_minute" ]; do sleep 0.5; done
# the cluster goes on writing its log while the target is away: more than the tool may keep back
more_log
wait_log "UYARI: Yedek hedefine bir gündür ulaşılamıyor" 30
for _ in $(seq 40); do [ "$(drops)" -gt 0 ] && break; sleep 0.5; done
[ "$(drops)" -gt 0 ] || fail "araç günlüğü tutmayı bırakmadı"
settle_kept
kept=$(kept_mib)
[ "$kept" -le $(($(queue_mib) + 32)) ] || fail "hedef yokken $kept MiB günlük tutuldu (sınır $(queue_mib) MiB)"
sleep $((RARE_BACKUP_DAY * 2))  # two more "days" away: a warning a day at most
warned=$(after_mark | grep -E "${LOG_ENTRY}UYARI: Yedek hedefine bir gündür" | cut -c2-20 | while read -r t; do date -d "$t" +%s; done)
[ -n "$warned" ] || fail "uyarı yok"
awk -v day="$RARE_BACKUP_DAY" 'NR > 1 && $1 - last < day { bad = 1 } { last = $1 } END { exit bad }' <<<"$warned" ||
  fail "günde birden çok uyarı: $(tr '\n' ' ' <<<"$warned")"
sales_fine "hedef yokken"
pass "hedef yokken tutulan günlük $kept MiB (sınır $(queue_mib) MiB), günde bir uyarı ($(wc -l <<<"$warned") uyarı)"

# back under another mount path: recognised by its own mark, caught up with a backup
mark_log
ask_root baska-yere-tak
wait_log "yedek hedefi başka bir yerde bulundu: $OTHER_FS/kasa/borvek-yedek" 30
wait_log "yedek alındı" 300
grep -q "repo1-path=$OTHER_FS/kasa/borvek-yedek" "$DATA/yedek/pgbackrest.conf" || fail "ayar yeni yolu göstermiyor"
REPO=$OTHER_FS/kasa/borvek-yedek
pass "başka bir yola takılan hedef tanındı, yedek yetişti"

# --- the target fills up ---
mark_log
dropped=$(drops)
fallocate -l "$(($(df --output=avail -B1 "$OTHER_FS" | tail -1) - 65536))" "$OTHER_FS/dolgu" 2>/dev/null ||
  dd if=/dev/zero of="$OTHER_FS/dolgu" bs=1M status=none 2>/dev/null || true
more_log
for _ in $(seq 40); do [ "$(drops)" -gt "$dropped" ] && break; sleep 0.5; done
[ "$(drops)" -gt "$dropped" ] || fail "hedef doluyken araç günlüğü tutmayı bırakmadı"
settle_kept
kept=$(kept_mib)
[ "$kept" -le $(($(queue_mib) + 32)) ] || fail "hedef doluyken $kept MiB günlük tutuldu (sınır $(queue_mib) MiB)"
sales_fine "hedef doluyken"
rm -f "$OTHER_FS/dolgu"
before=$(psql_q "SELECT last_archived_wal FROM pg_stat_archiver")
seg=$(psql_q "SELECT pg_walfile_name(pg_switch_wal())")
for _ in $(seq 150); do
  now=$(psql_q "SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver")
  [[ ! "$now" < "$seg" ]] && break
  sleep 0.2
done
[[ ! "$now" < "$seg" ]] || fail "hedef boşalınca günlük yetişmedi ($before → $now, beklenen $seg)"
# what the tool let go while the target was full is in no backup: a new one covers it
wait_log "yedek alındı" 120
pass "hedef doluyken satışlar sürdü (tutulan $kept MiB), boşalınca günlük yetişti"

# --- the drill fails with its reason after one byte of the backup changed, passes once mended ---
file=$(find "$REPO/backup/kasa" -path '*/pg_data/base/*' -type f -size +4k -print -quit)
[ -n "$file" ] || fail "yedekte dosya yok"
off=$(($(stat -c %s "$file") / 2))
orig=$(dd if="$file" bs=1 skip="$off" count=1 status=none | od -An -tu1 | tr -d ' ')
printf "\\$(printf '%03o' $(((orig + 1) % 256)))" | dd of="$file" bs=1 seek="$off" count=1 conv=notrunc status=none
mark_log
wait_log "UYARI: Yedek doğrulanamadı: doğrulama başarısız: .*(checksum|invalid)" 120
reason=$(after_mark | grep -oE 'UYARI: Yedek doğrulanamadı: .*' | head -1)
printf "\\$(printf '%03o' "$orig")" | dd of="$file" bs=1 seek="$off" count=1 conv=notrunc status=none
wait_log "yedek doğrulandı" 300
[ "$(after_mark | grep -c 'UYARI: Yedek doğrulanamadı')" -eq 1 ] || fail "bozuk yedek için birden çok uyarı"
pass "bozulan bir bayt denemeyi düşürdü ($reason), düzelince geçti"

# --- the whole till killed one second after the last acknowledged sale ---
stop_selling
start_selling
sleep 3
# a minute that begins inside this stream, with the target there: the restore to a chosen time
# stops at its start
point_minute=$((($(date +%s) / 60 + 1) * 60))
while [ "$(date +%s)" -lt $((point_minute + 2)) ]; do sleep 0.5; done
stop_selling
sleep 1
# where the archiving stands at that moment, and the tool's own log, for a failure's message
at_kill=$(psql_q "SELECT coalesce(last_archived_wal, '-') || ' arşivde (' || coalesce(to_char(clock_timestamp() - last_archived_time, 'SS.MS'), '-') || ' sn önce), ' || pg_walfile_name(pg_current_wal_insert_lsn()) || ' yazılıyor' FROM pg_stat_archiver" 2>&1 || true)
cp -r "$DATA/yedek/gunluk" "$E2E_ROOT/arac-gunlugu" 2>/dev/null || true
# everything at once: the program and all it started, the database server with its processes and
# the archiving tool they started, and the scratch server of a drill that may be under way
roots="$TILL_PID $(pgrep -u "$(id -u)" -f -- "-D $DATA/(pgdata|yedek/deneme)( |$)" | tr '\n' ' ')"
tree=$(ps -e -o pid=,ppid= | awk -v r="$roots" '
  BEGIN { n = split(r, a, " "); for (i = 1; i <= n; i++) keep[a[i]] = 1 }
  { parent[$1] = $2 }
  END { grown = 1
        while (grown) { grown = 0; for (k in parent) if (!(k in keep) && (parent[k] in keep)) { keep[k] = 1; grown = 1 } }
        for (k in keep) print k }')
# shellcheck disable=SC2086
kill -KILL $tree $(pgrep -u "$(id -u)" -f "pgbackrest --config=$DATA/" | tr '\n' ' ') 2>/dev/null || true
wait_gone "$TILL_PID" 10
for _ in $(seq 50); do port_closed 5437 && break; sleep 0.1; done
acked=$(wc -l <"$ACKED")
rm -rf "$DATA"

# a new data and settings folder, as on a new PC; a cluster already there stays untouched
export XDG_DATA_HOME=$E2E_ROOT/yeni-veri XDG_CONFIG_HOME=$E2E_ROOT/yeni-ayar
DATA=$XDG_DATA_HOME/BorvekRare LOG=$DATA/error.log
# and the session of a new account: a session bus and runtime folder of its own, an empty keyring
# (no recovery key, no database password) as its Secret Service
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 </dev/null 2>/dev/null)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out") NEW_BUS=$(sed -n 2p <<<"$out")
export DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=$E2E_ROOT/yeni-calisma
mkdir -p "$XDG_RUNTIME_DIR" "$E2E_ROOT/yeni-anahtarlik/keyrings"
chmod 700 "$XDG_RUNTIME_DIR" "$E2E_ROOT/yeni-anahtarlik/keyrings"
eval "$(printf yeni | XDG_DATA_HOME=$E2E_ROOT/yeni-anahtarlik gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" >/dev/null
export GNOME_KEYRING_CONTROL
[ -z "$(secret-tool lookup service com.zenarteks.borvekkasa account yedek 2>/dev/null)" ] || fail "yeni anahtarlık boş değil"
mkdir -p "$DATA/pgdata"
echo eski >"$DATA/pgdata/isaret"
wrong=$(tr 'A-Z2-7' 'B-Z2-7A' <<<"$stored")
if "$RARE_BIN" --geri-yukle "$(dirname "$REPO")" <<<"$wrong" >"$E2E_ROOT/wrong.txt" 2>&1; then fail "yanlış anahtar kabul edildi"; fi
grep -q "Kurtarma anahtarı bu yedeği açmıyor" "$E2E_ROOT/wrong.txt" || fail "yanlış anahtar iletisi yok: $(cat "$E2E_ROOT/wrong.txt")"
[ "$(cat "$DATA/pgdata/isaret")" = eski ] && [ "$(ls "$DATA" | grep -c pgdata)" -eq 1 ] || fail "yanlış anahtar veri klasörünü değiştirdi"
pass "yanlış anahtar reddedildi, veri klasörü değişmedi"

start_s=$SECONDS
"$RARE_BIN" --geri-yukle "$(dirname "$REPO")" <<<"$key" >"$E2E_ROOT/restore.txt" 2>&1 || fail "geri yükleme: $(cat "$E2E_ROOT/restore.txt")"
grep -q "Geri yükleme tamam" "$E2E_ROOT/restore.txt" || fail "geri yükleme bitmedi"
[ -e "$DATA"/pgdata.geri-yukleme-oncesi-*/isaret ] || fail "var olan küme kenara alınmadı"
[ "$(secret-tool lookup service com.zenarteks.borvekkasa account yedek)" = "$stored" ] ||
  fail "geri yükleme anahtarı yeni hesabın anahtarlığına koymadı"
pass "geri yükleme $((SECONDS - start_s)) sn: $(grep 'Geri yükleme tamam' "$E2E_ROOT/restore.txt"); anahtar yeni anahtarlıkta"

mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
psql_q "SELECT uuid FROM satislar" | sort >"$E2E_ROOT/restored"
missing=$(sort "$ACKED" | comm -23 - "$E2E_ROOT/restored" | wc -l)
if [ "$missing" -ne 0 ]; then
  tail -n 40 "$E2E_ROOT"/arac-gunlugu/*archive-push* 2>/dev/null | grep -vi "debug" >&2 || true
  fail "$missing onaylanmış satış geri yüklenmedi (onaylanan $acked; öldürülürken $at_kill)"
fi
dup=$(psql_q "SELECT count(*) - count(DISTINCT uuid) FROM satislar")
[ "$dup" -eq 0 ] || fail "geri yüklenen satışlarda çift kayıt"
[ "$(sales_page 8090)" = 200 ] || fail "geri yüklenen kasada satış ekranı yok"
u=$(cat /proc/sys/kernel/random/uuid)
[ "$(post_sale 8090 "$u")" = 200 ] && grep -q '"ok":true' "$E2E_ROOT/sale.json" || fail "geri yüklenen kasa satmıyor"
pass "onaylanan $acked satışın hepsi bir kez geri geldi (öldürülürken $at_kill), geri yüklenen kasa satıyor"
stop_till

# a time inside the log the tool let go while the target was away: refused, nothing changed
before_gap=$(ls -d "$DATA"/pgdata* | sort)
gap=$(date -d "@$gap_minute" '+%Y-%m-%d %H:%M')
if "$RARE_BIN" --geri-yukle "$(dirname "$REPO")" --zaman "$gap" <<<"$key" >"$E2E_ROOT/restore-gap.txt" 2>&1; then
  fail "günlüğü bırakılmış bir zamana geri yükleme kabul edildi"
fi
grep -q "seçilen zamana kadar süren bir kayıt yok" "$E2E_ROOT/restore-gap.txt" ||
  fail "boşluktaki zaman iletisi yok: $(grep -v WARNING "$E2E_ROOT/restore-gap.txt"); günlüğün sonu: $(tail -c 1500 "$LOG")"
[ "$(ls -d "$DATA"/pgdata* | sort)" = "$before_gap" ] || fail "reddedilen geri yükleme veri klasörünü değiştirdi"
pass "günlüğü bırakılmış bir zamana ($gap) geri yükleme nedeniyle reddedildi, veri klasörü değişmedi"

# a chosen point: a minute that began inside the last stream, nothing after it
point=$(date -d "@$point_minute" '+%Y-%m-%d %H:%M')
"$RARE_BIN" --geri-yukle "$(dirname "$REPO")" --zaman "$point" <<<"$key" >"$E2E_ROOT/restore2.txt" 2>&1 ||
  fail "zamana geri yükleme: $(cat "$E2E_ROOT/restore2.txt")"
grep -q "WARNING" "$E2E_ROOT/restore2.txt" && fail "geri yükleme uçbirime libpq uyarısı yazdı"
[ "$(ls -d "$DATA"/pgdata.geri-yukleme-oncesi-* | wc -l)" -ge 1 ] || fail "önceki küme kenara alınmadı"
mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
later=$(psql_q "SELECT count(*) FROM satislar WHERE olusturuldu >= to_timestamp($point_minute)")
[ "$later" -eq 0 ] || fail "$point anına geri yüklenen veritabanında sonraki $later satış var"
earlier=$(psql_q "SELECT count(*) FROM satislar WHERE olusturuldu >= to_timestamp($point_minute - 60)")
[ "$earlier" -gt 0 ] || fail "$point anına geri yüklenen veritabanında son dakikanın satışları yok"
pass "$point anına geri yükleme: $(grep -o 'Geri yükleme tamam: [0-9]* satış' "$E2E_ROOT/restore2.txt"), sonrası yok"
stop_till
