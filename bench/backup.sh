#!/usr/bin/env bash
# The backup's cost and what it keeps. The target is a folder of the benchmark's own (on the same
# disk here; a second device in a shop).
#  1. A sale with the backup on against off: the till started alternately without and with a
#     target ("yedekKlasoru"), sales timed on its sales server. Goal: at most 1.05x.
#  2. At 10 sales a second, the whole till (program, database server, archiving tool) is killed
#     right after an acknowledged sale; the backup is restored into a new data folder: the seconds of
#     acknowledged sales it misses. Goal: at most 1 s.
#  3. A database of 200,000 sales: its first full backup against pg_basebackup of the same cluster
#     into the same folder (goal: at most 1.2x), and its restore with `borvek-rare --geri-yukle`
#     (goal: at most 60 s).
set -euo pipefail
: "${RARE_BUNDLE:?run through scripts/bench.sh}"
SALES=${SALES:-200}
ROUNDS=${ROUNDS:-2}
BIG=${BIG:-200000}
res=$RARE_BUNDLE/resources
. "$(dirname "$0")/lib/stack.sh"
if { exec 9>>/tmp/rare-e2e.lock; } 2>/dev/null; then flock 9; fi
bench_data_folder
target=$root/hedef
mkdir -p "$target" "$XDG_CONFIG_HOME/BorvekRare"
pg=$res/pgsql/bin

wait_for() {  # wait_for REGEX SECONDS: a message in the till's log
  local end=$((SECONDS + $2))
  until grep -qE "$1" "$data/error.log" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "günlükte yok: $1" >&2; exit 1; }
    sleep 0.1
  done
}
start_till() {  # start_till on|off
  if [ "$1" = on ]; then
    printf '[BorvekRare]\nyedekKlasoru=%s\n' "$target" >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
  else
    : >"$XDG_CONFIG_HOME/BorvekRare/defaults.ini"
    rm -f "$data/yedek/durum.json"
  fi
  if [ -f "$data/error.log" ]; then : >"$data/error.log"; fi
  "$RARE_BUNDLE/bin/borvek-rare" --arkaplan >/dev/null 2>&1 &
  till=$!
  wait_for '8090 hazır' 300
  if [ "$1" = on ]; then wait_for 'yedek alındı|yedek hedefi yerinde' 300; fi
}
psql_q() {
  PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" PGSSLMODE=verify-full \
    PGSSLROOTCERT="$data/pgdata/borvek-ca.crt" "$pg/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq \
    -v ON_ERROR_STOP=1 -c "$1"
}
# the whole till at once: the program, the database server with its processes, the tool
kill_all() {
  local roots tree
  roots="$till $(pgrep -u "$(id -u)" -f -- "-D $data/pgdata( |$)" | tr '\n' ' ')"
  tree=$(ps -e -o pid=,ppid= | awk -v r="$roots" '
    BEGIN { n = split(r, a, " "); for (i = 1; i <= n; i++) keep[a[i]] = 1 }
    { parent[$1] = $2 }
    END { grown = 1
          while (grown) { grown = 0; for (k in parent) if (!(k in keep) && (parent[k] in keep)) { keep[k] = 1; grown = 1 } }
          for (k in keep) print k }')
  # shellcheck disable=SC2086
  kill -KILL $tree $(pgrep -u "$(id -u)" -f "pgbackrest --config=$data/" | tr '\n' ' ') 2>/dev/null || true
  while kill -0 "$till" 2>/dev/null; do sleep 0.05; done
  till=
}

# Sales on 8090: `sales.py N [RATE]` prints the median in ms (RATE a second: one sale each 1/RATE s,
# each acknowledged sale's id and time into acked.txt).
cat >"$root/sales.py" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse, uuid
n = int(sys.argv[1]); rate = float(sys.argv[2]) if len(sys.argv) > 2 else 0
out = open(sys.argv[3], "a") if len(sys.argv) > 3 else None
def request(method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
    c.request(method, path, body, headers or {})
    r = c.getresponse(); data = r.read(); c.close()
    return r, data
r, _ = request("POST", "/public/pos/login.php", urllib.parse.urlencode({"ad": "Olcum"}),
               {"Content-Type": "application/x-www-form-urlencoded"})
cookie = r.getheader("Set-Cookie").split(";")[0]
times = []
start = time.monotonic()
for i in range(n):
    if rate:
        wait = start + i / rate - time.monotonic()
        if wait > 0: time.sleep(wait)
    u = str(uuid.uuid4())
    body = json.dumps({"uuid": u, "odeme": "nakit", "satirlar": [{"kod": "EKM-01", "miktar": 1}]})
    t = time.perf_counter()
    r, data = request("POST", "/public/pos/api.php?islem=satis", body,
                      {"Content-Type": "application/json", "Cookie": cookie})
    times.append(time.perf_counter() - t)
    if r.status != 200 or b'"ok":true' not in data:
        raise SystemExit("satış alınmadı: %s" % data[:200])
    if out:
        out.write("%s %.3f\n" % (u, time.time())); out.flush()
print("%.3f" % (statistics.median(times) * 1000))
PY

# --- 1. a sale with the backup on against off ---
on=() off=()
PARTS=${PARTS:-123}
[[ $PARTS == *1* ]] || ROUNDS=0
for round in $(seq "$ROUNDS"); do
  for mode in off on; do
    start_till $mode
    python3 "$root/sales.py" 20 >/dev/null  # warm-up
    m=$(python3 "$root/sales.py" "$SALES")
    if [ $mode = on ]; then on+=("$m"); else off+=("$m"); fi
    stop_all
  done
done
med() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
if [[ $PARTS == *1* ]]; then
mon=$(med "${on[@]}") moff=$(med "${off[@]}")
echo "satış, yedek kapalı (medyan, $ROUNDS tur × $SALES): $moff ms"
echo "satış, yedek açık                          : $mon ms"
echo "oran açık / kapalı                         : $(echo "scale=3; $mon / $moff" | bc)x  (hedef <= 1.05x)"
fi

# --- 2. seconds lost at 10 sales a second after a kill ---
if [[ $PARTS == *2* ]]; then
start_till on
: >"$root/acked.txt"
python3 "$root/sales.py" 150 10 "$root/acked.txt" >/dev/null
kill_all
killed=$(date +%s.%N)
last_acked=$(tail -1 "$root/acked.txt" | cut -d' ' -f2)
key=$(secret-tool lookup service com.zenarteks.borvekkasa account yedek)
export XDG_DATA_HOME=$root/yeni
"$RARE_BUNDLE/bin/borvek-rare" --geri-yukle "$target" <<<"$key" >"$root/restore1.txt" 2>&1 ||
  { cat "$root/restore1.txt" >&2; exit 1; }
new=$XDG_DATA_HOME/BorvekRare
echo "local all postgres trust" >"$root/hba"
"$pg/pg_ctl" start -D "$new/pgdata" -l "$root/pg-new.log" -w \
  -o "-p 5439 -c listen_addresses='' -c unix_socket_directories='$root' -c archive_mode=off -c hba_file='$root/hba'" >/dev/null
"$pg/psql" -h "$root" -p 5439 -U postgres -d borvek -XAtq -c "SELECT uuid FROM satislar" | sort >"$root/restored.txt"
"$pg/pg_ctl" stop -D "$new/pgdata" -m fast -w >/dev/null
lost=$(sort "$root/acked.txt" | join -v1 - "$root/restored.txt" | wc -l)
first_lost=$(sort -k2 -n "$root/acked.txt" | awk 'NR==FNR { have[$1] = 1; next } !($1 in have) { print $2; exit }' "$root/restored.txt" -)
if [ -n "$first_lost" ]; then secs=$(echo "$last_acked - $first_lost + 0.1" | bc); else secs=0; fi
echo "10 satış/sn, öldürmeden önce onaylanan $(wc -l <"$root/acked.txt") satış: geri yüklemede eksik $lost ($secs sn)  (hedef <= 1 sn)"
echo "  (son onay ile öldürme arası $(echo "$killed - $last_acked" | bc) sn)"
export XDG_DATA_HOME=$root/data
rm -rf "$root/yeni"
fi

# --- 3. 200,000 sales: first full backup against pg_basebackup, and the restore ---
start_till on
psql_q "INSERT INTO satislar (uuid, kasiyer, odeme, toplam, olusturuldu)
        SELECT md5(g::text)::uuid, 'Olcum', 'nakit', 25.00, now() - g * interval '1 minute' FROM generate_series(1, $BIG) g;
        INSERT INTO satis_satirlari (satis_id, sira, urun_kod, urun_ad, birim, miktar, birim_fiyat, tutar)
        SELECT id, 1, 'EKM-01', 'Ekmek', 'adet', 2, 12.50, 25.00 FROM satislar WHERE kasiyer = 'Olcum'" >/dev/null
size=$(psql_q "SELECT pg_size_pretty(pg_database_size('borvek'))")
key=$(secret-tool lookup service com.zenarteks.borvekkasa account yedek)
passphrase=$key
fresh=$root/ilk-tam
mkdir -p "$fresh"
mkdir -p "$root/ilk-is/gunluk"
sed -e "s#^repo1-path=.*#repo1-path=$fresh/borvek-yedek#" -e "s#^\(spool\|lock\|log\)-path=.*/\(.*\)#\1-path=$root/ilk-is/\2#" \
  "$data/yedek/pgbackrest.conf" >"$root/ilk.conf"
export PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)"
PGBACKREST_REPO1_CIPHER_PASS=$passphrase pgbackrest --config="$root/ilk.conf" --stanza=kasa stanza-create >/dev/null
# meanwhile the cluster's log goes to that repository too (the backup waits for its last piece there)
archive() { psql_q "ALTER SYSTEM SET archive_command = '/usr/bin/pgbackrest --config=$1 --stanza=kasa archive-push \"%p\"'" >/dev/null; psql_q "SELECT pg_reload_conf()" >/dev/null; }
archive "$root/ilk.conf"
t0=$(date +%s.%N)
PGBACKREST_REPO1_CIPHER_PASS=$passphrase pgbackrest --config="$root/ilk.conf" --stanza=kasa --type=full backup >/dev/null
t1=$(date +%s.%N)
PGSSLMODE=verify-full PGSSLROOTCERT="$data/pgdata/borvek-ca.crt" "$pg/pg_basebackup" -h 127.0.0.1 -p 5437 -U postgres \
  -D "$fresh/pg_basebackup" -X stream -c fast
t2=$(date +%s.%N)
unset PGPASSWORD
full=$(echo "$t1 - $t0" | bc) base=$(echo "$t2 - $t1" | bc)
echo "$BIG satışlık veritabanı ($size): ilk tam yedek $full sn, pg_basebackup $base sn, oran $(echo "scale=2; $full / $base" | bc)x  (hedef <= 1.2x)"
archive "$data/yedek/pgbackrest.conf"
# the restore reads the backup the till keeps: a backup that has the 200,000 sales
PGBACKREST_REPO1_CIPHER_PASS=$passphrase PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" \
  pgbackrest --config="$data/yedek/pgbackrest.conf" --stanza=kasa --type=incr backup >/dev/null
stop_all
export XDG_DATA_HOME=$root/yeni
t0=$(date +%s.%N)
"$RARE_BUNDLE/bin/borvek-rare" --geri-yukle "$target" <<<"$key" >"$root/restore2.txt" 2>&1 ||
  { cat "$root/restore2.txt" >&2; exit 1; }
t1=$(date +%s.%N)
echo "geri yükleme ($(grep -o 'Geri yükleme tamam: [0-9]* satış' "$root/restore2.txt")): $(echo "$t1 - $t0" | bc) sn  (hedef <= 60 sn)"
export XDG_DATA_HOME=$root/data
