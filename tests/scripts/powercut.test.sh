#!/usr/bin/env bash
# Power cuts while sales come in: the whole till (program, database server, web servers, agent) is
# killed at once at random moments, during sales or during its start. After each cut the till
# starts again, and in the end every sale that was answered with success is in the database
# exactly once, and a sale sent again is never stored twice. After the first cut the database
# server's lock file names a live process of the cashier, as after a reboot: it is set aside and
# the server starts.
. "$(dirname "$0")/lib/e2e.sh"

ROUNDS=${RARE_POWERCUT_ROUNDS:-20}
PG_BIN=$RARE_BUNDLE/resources/pgsql/bin
SENT=$E2E_ROOT/sent    # every sale sent, one id a line
ACKED=$E2E_ROOT/acked  # the sales answered with success
: >"$SENT"; : >"$ACKED"
SLEEPER=
trap '[ -n "$SLEEPER" ] && kill "$SLEEPER" 2>/dev/null; cleanup' EXIT

psql_q() {
  PGPASSWORD="$(secret-tool lookup service com.zenarteks.borvekkasa account postgres)" "$PG_BIN/psql" -h 127.0.0.1 -p 5437 -U postgres -d borvek -XAtq -v ON_ERROR_STOP=1 -c "$1"; }

# Sells until the file "dur" appears.
sell() {
  local u
  while [ ! -e "$E2E_ROOT/dur" ]; do
    u=$(cat /proc/sys/kernel/random/uuid)
    echo "$u" >>"$SENT"
    if [ "$(post_sale 8090 "$u")" = 200 ] && grep -q '"ok":true' "$E2E_ROOT/sale.json"; then echo "$u" >>"$ACKED"; fi
  done
}

# Every process of the till at this moment: the program and all it started, the database server
# with its processes, the agent.
till_tree() {
  local roots
  roots="$TILL_PID $(pgrep -u "$(id -u)" -f -- "-D $DATA/pgdata( |$)" | tr '\n' ' ') \
$(pgrep -u "$(id -u)" -f "$DATA/agent/borvek-agent.js" | tr '\n' ' ')"
  ps -e -o pid=,ppid= | awk -v r="$roots" '
    BEGIN { n = split(r, a, " "); for (i = 1; i <= n; i++) keep[a[i]] = 1 }
    { parent[$1] = $2 }
    END { grown = 1
          while (grown) { grown = 0; for (k in parent) if (!(k in keep) && (parent[k] in keep)) { keep[k] = 1; grown = 1 } }
          for (k in keep) print k }'
}

# The power cut: everything at once, the program first (it would log what it sees of the rest
# dying, which a real cut never lets it do).
cut() {
  local tree
  tree=$(till_tree)
  kill -KILL "$TILL_PID" 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -KILL $tree 2>/dev/null || true
}

# A random moment of A to B milliseconds from now, as seconds.
pause() { local ms=$(($1 + RANDOM % ($2 - $1))); printf '%d.%03d' $((ms / 1000)) $((ms % 1000)); }

for round in $(seq "$ROUNDS"); do
  mark_log
  start_till --arkaplan
  if [ "$round" -gt 1 ] && [ $((RANDOM % 3)) -eq 0 ]; then
    sleep "$(pause 200 2500)"  # a cut while the till is still starting
  else
    wait_log "8090 hazır" 300
    [ "$(sales_page 8090)" = 200 ] || fail "tur $round: satış ekranı yok"
    rm -f "$E2E_ROOT/dur"
    sell &
    seller=$!
    sleep "$(pause 300 3000)"
  fi
  cut
  touch "$E2E_ROOT/dur"
  [ -n "${seller:-}" ] && { wait "$seller" || true; seller=; }
  wait_gone "$TILL_PID" 10
  for p in 8090 8095 5437; do
    for _ in $(seq 50); do port_closed $p && break; sleep 0.1; done
    port_closed $p || fail "tur $round: kesintiden sonra $p açık"
  done

  if [ "$round" -eq 1 ]; then
    # after the reboot the old server's number belongs to another process of the cashier
    [ -f "$DATA/pgdata/postmaster.pid" ] || fail "kesinti kilit dosyası bırakmadı"
    sleep 600 &
    SLEEPER=$!
    sed -i "1s/.*/$SLEEPER/" "$DATA/pgdata/postmaster.pid"
    mark_log
    start_till --arkaplan
    wait_log "PostgreSQL kilit dosyası bayat \(pid $SLEEPER: sleep\), kenara alındı: $DATA/postmaster\.pid\.bayat-[0-9]{14}$" 120
    wait_log "8090 hazır" 120
    [ "$(head -n1 "$DATA"/postmaster.pid.bayat-*)" = "$SLEEPER" ] || fail "kenara alınan kilit dosyası"
    kill -0 "$SLEEPER" || fail "kilit dosyasındaki süreç öldürüldü"
    pass "bayat kilit dosyası kenara alındı, PostgreSQL başladı, başka süreç yaşıyor"
    cut
    wait_gone "$TILL_PID" 10
  fi
done
[ "$(count_log "HATA: ")" = 0 ] || fail "ölümcül hata: $(grep "HATA: " "$LOG")"
pass "$ROUNDS kesinti, her seferinde yeniden açıldı"

mark_log
start_till --arkaplan
wait_log "8090 hazır" 300
psql_q "SELECT uuid FROM satislar" | sort >"$E2E_ROOT/db"
acked=$(sort -u "$ACKED" | wc -l)
[ "$acked" -ge "$ROUNDS" ] || fail "yalnız $acked satış yanıtlandı"
lost=$(sort -u "$ACKED" | comm -23 - <(sort -u "$E2E_ROOT/db") | wc -l)
doubled=$(uniq -d "$E2E_ROOT/db" | wc -l)
echo "gönderilen $(sort -u "$SENT" | wc -l), yanıtlanan $acked, kayıtlı $(wc -l <"$E2E_ROOT/db"), kayıp $lost, çift $doubled"
[ "$lost" -eq 0 ] && [ "$doubled" -eq 0 ] || fail "kayıp $lost, çift $doubled"
pass "yanıtlanan her satış bir kez kayıtlı"

# the page sends a sale again when its answer was lost: every sale once more, none is stored twice
[ "$(sales_page 8090)" = 200 ] || fail "satış ekranı yok"
while read -r u; do
  [ "$(post_sale 8090 "$u")" = 200 ] || fail "yeniden gönderilen satış: $(cat "$E2E_ROOT/sale.json")"
  if grep -qx "$u" "$ACKED"; then grep -q '"tekrar":true' "$E2E_ROOT/sale.json" || fail "$u ikinci kez kaydedildi"; fi
done < <(sort -u "$SENT")
read -r rows distinct < <(psql_q "SELECT count(*), count(DISTINCT uuid) FROM satislar" | tr '|' ' ')
[ "$rows" = "$distinct" ] && [ "$rows" = "$(sort -u "$SENT" | wc -l)" ] || fail "satır $rows, ayrı $distinct"
pass "yeniden gönderilen satışlar bir kez kayıtlı"
