#!/usr/bin/env bash
# A bad day of a small till PC: for RARE_CHAOS_SECONDS (ten minutes unless set), every 6-15 s one
# part of the till's tree is SIGKILLed at random (the database server, one of its backends, either
# web server, the page's web process, WebKit's network process) while a cashier sells without pause
# (one sale every 0.2 s). Prints the kills, the sales acknowledged and stored (equal, none twice), the
# longest pause in selling (goal <= 15 s) and the till's memory and descriptors before and after.
set -euo pipefail
: "${RARE_BUNDLE:?run through scripts/bench.sh}"
: "${RARE_SOURCE_DIR:?run through scripts/bench.sh}"
# the end-to-end tests' helpers: the till on the fixed ports (their lock taken), the cashier, the
# database's count
. "$RARE_SOURCE_DIR/tests/scripts/lib/e2e.sh"
. "$RARE_SOURCE_DIR/tests/scripts/lib/heal.sh"
unset RARE_WATCH_SCALE # the real pace of the watch
DURATION=${RARE_CHAOS_SECONDS:-600}
trap 'stop_selling; cleanup' EXIT

# the till process: resident memory (kB) and open descriptors
sample() { echo "$(awk '/^VmRSS:/ { print $2 }' "/proc/$TILL_PID/status") $(find "/proc/$TILL_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)"; }
# every part a kill may take: NAME and how its process is found now
part_pid() {
  case $1 in
    PostgreSQL) head -n 1 "$DATA/pgdata/postmaster.pid" 2>/dev/null ;;
    backend) backends 2>/dev/null | grep -E '^[0-9]+$' | shuf -n 1 ;;
    8090) server_of 127.0.0.1:8090 ;;
    8095) server_of 0.0.0.0:8095 ;;
    web-process) till_children WebKitWebProces | head -n 1 ;;
    network-process) till_children WebKitNetworkPr | head -n 1 ;;
  esac
}
parts=(PostgreSQL backend 8090 8095 web-process network-process)

start_till --arkaplan
wait_log "8090 hazır" 300
wait_log "yerel hizmetler gözetleniyor" 5
start_selling
end=$((SECONDS + 30))
until [ -n "$(part_pid web-process)" ]; do
  [ $SECONDS -lt $end ] || fail "sayfanın içerik süreci yok"
  sleep 0.2
done
# a warm-up: every path has run once
sleep 10
before=$(sample)
mark_log
t0=$(now)
echo "$DURATION sn boyunca her 6-15 sn'de bir parça öldürülüyor"
declare -A killed=()
kills=0
stop=$((SECONDS + DURATION))
while :; do
  wait_s=$((6 + RANDOM % 10))
  [ $((SECONDS + wait_s)) -le $stop ] || break
  sleep "$wait_s"
  kill -0 "$TILL_PID" 2>/dev/null || fail "kasa bitti"
  part=${parts[RANDOM % ${#parts[@]}]}
  pid=$(part_pid "$part" || true)
  if [ -z "$pid" ] || ! kill -KILL "$pid" 2>/dev/null; then
    echo "  $(date +%T) $part: süreci yok (yeniden başlatılıyor), atlandı"
    continue
  fi
  kills=$((kills + 1))
  killed[$part]=$((${killed[$part]:-0} + 1))
  echo "  $(date +%T) $part ($pid) öldürüldü"
done
t1=$(now)
# the till settles: the sales flow again, the page has its web process
sells_again "$(now)" 60 >/dev/null || fail "kaos bittikten sonra satış yok"
end=$((SECONDS + 60))
until [ -n "$(part_pid web-process)" ]; do
  [ $SECONDS -lt $end ] || fail "sayfanın içerik süreci geri gelmedi"
  sleep 0.2
done
sleep 10
after=$(sample)
stop_selling
stored=$(all_stored_once)

echo "öldürmeler: $kills ($(for p in "${parts[@]}"; do printf '%s %s, ' "$p" "${killed[$p]:-0}"; done | sed 's/, $//'))"
echo "satış: $stored onaylandı, $stored kayıtlı (her biri bir kez), $(awk -v a="$t0" -v b="$t1" '$1 > a && $1 < b && $2 != 200' "$SOLD" | wc -l) istek reddedildi"
# the longest time between two acknowledged sales while the kills went on (from the send times)
awk -v a="$t0" -v b="$t1" '$2 == 200 && $1 > a - 5 { if (prev && $1 - prev > gap) { gap = $1 - prev; at = prev } prev = $1; if ($1 > b) exit }
  END { printf "en uzun satış arası: %.1f sn (hedef <= 15 sn), %s başlayarak\n", gap, strftime("%T", at) }' "$SOLD"
read -r rss0 fd0 <<<"$before"
read -r rss1 fd1 <<<"$after"
echo "kasa belleği (RSS): $((rss0 / 1024)) MB → $((rss1 / 1024)) MB; açık tanıtıcı: $fd0 → $fd1"
echo "web sunucusu çökmesi (SIGSEGV): $(count_since "(8090|8095) web sunucusu durdu \(sinyal 11")"
echo "günlükte: $(count_since "(8090 web sunucusu|8095 web sunucusu|PostgreSQL) yeniden çalışıyor") yeniden başlatma, $(count_since "UYARI: ") uyarı, $(count_since ".* sn sonra yeniden denenecek") geri çekilme, $(count_since "WebKit içerik süreci") içerik süreci satırı"
