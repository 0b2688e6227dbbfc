# Helpers of the tests where the till heals itself: a cashier who keeps selling, and what the
# database kept of it. Sourced after e2e.sh.
# shellcheck shell=bash

# the back-off's waits a tenth as long (0,2 / 0,5 / 1,5 / 6 s), the disk looked at every 1,5 s; the
# limit's window stays ten minutes
export RARE_WATCH_SCALE=10
PG=$RARE_BUNDLE/resources/pgsql/bin
dbpass() { secret-tool lookup service com.zenarteks.borvekkasa account postgres; }
q() { PGPASSWORD=$(dbpass) PGPASSFILE=/dev/null "$PG/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -c "$1" 2>&1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# less A B: the decimal A is below B
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
# count_since REGEX: log messages after the mark that match
count_since() { after_mark | grep -Ec "$LOG_ENTRY$1" || true; }

# the web server of ADDRESS that the till started (not a worker of it)
PHP_RE="^$(sed 's/[.[\*^$]/\\&/g' <<<"$RARE_BUNDLE")/resources/php/php"
server_of() { pgrep -u "$(id -u)" -P "$TILL_PID" -f "$PHP_RE .*-S ${1//./\\.} "; }
# the backends of the sales application's database connections
backends() { q "SELECT pid FROM pg_stat_activity WHERE application_name = 'borvek' AND backend_type = 'client backend'"; }
# till_children NAME: the till's descendants whose process name begins with NAME (WebKit's web and
# network processes, which it may start through a sandbox helper)
till_children() {
  ps -u "$(id -u)" -o pid=,ppid=,comm= | awk -v top="$TILL_PID" -v name="$1" '
    { parent[$1] = $2; comm[$1] = $3 }
    END { for (p in comm) if (index(comm[p], name) == 1) { q = p; while (q in parent && q != top) q = parent[q]; if (q == top) print p } }'
}

SOLD=$E2E_ROOT/satilan.txt
SELLER=
# A cashier logged in on the sales screen sells one loaf every 0.2 s: "time status uuid" per sale, the
# time when the sale was sent.
seller() {
  local u code t
  while [ ! -e "$E2E_ROOT/dur" ]; do
    u=$(cat /proc/sys/kernel/random/uuid)
    t=$(now)
    code=$(curl -s -o /dev/null -w '%{http_code}' -b "$E2E_ROOT/jar-8090" --max-time 10 -H 'Content-Type: application/json' \
      --data-binary '{"uuid":"'"$u"'","odeme":"nakit","satirlar":[{"kod":"EKM-01","miktar":1}]}' \
      "http://127.0.0.1:8090/public/pos/api.php?islem=satis") || true
    echo "$t $code $u" >>"$SOLD"
    sleep 0.2
  done
}
start_selling() {
  [ "$(sales_page 8090)" = 200 ] || fail "satış ekranı açılmadı"
  seller &
  SELLER=$!
  sells_again 0 10 >/dev/null || fail "satış alınamadı: $(tail -n 3 "$SOLD")"
}
stop_selling() {
  touch "$E2E_ROOT/dur"
  [ -z "$SELLER" ] || wait "$SELLER" || true
  SELLER=
}
# sells_again T LIMIT: seconds from T to the first sale sent after it and acknowledged, within LIMIT
sells_again() {
  local end=$((SECONDS + $2 + 1)) first
  while [ $SECONDS -lt $end ]; do
    first=$(awk -v t="$1" '$1 > t && $2 == 200 { print $1; exit }' "$SOLD" 2>/dev/null)
    if [ -n "$first" ]; then
      awk -v a="$1" -v b="$first" 'BEGIN { printf "%.1f", b - a }'
      return 0
    fi
    sleep 0.2
  done
  return 1
}
refused_since() { awk -v t="$1" '$1 > t && $2 != 200' "$SOLD" | wc -l; }
# most sale requests that failed one after another since T
worst_row() { awk -v t="$1" '$1 > t { if ($2 != 200) { n++; if (n > m) m = n } else n = 0 } END { print m + 0 }' "$SOLD"; }
# Every sale the till acknowledged is in the database, once; prints how many were acknowledged.
all_stored_once() {
  local acked n list
  acked=$(awk '$2 == 200 { print $3 }' "$SOLD")
  n=$(wc -l <<<"$acked")
  list=$(sed "s/.*/'&'/" <<<"$acked" | paste -sd,)
  [ "$(q "SELECT count(*) FROM satislar WHERE uuid IN ($list)")" = "$n" ] || fail "onaylanan satış eksik"
  [ "$(q "SELECT count(*) FROM (SELECT uuid FROM satislar GROUP BY uuid HAVING count(*) > 1) d")" = 0 ] ||
    fail "iki kez kaydedilen satış"
  echo "$n"
}
